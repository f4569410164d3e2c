// The model of a save (docs/zrf-format.md, "Writing"): the channels to save
// grouped by their source groups, the source recordings aligned on one time
// base, the marks that fall into the saved range, and the writers of the
// recording-level streams of "Data" and of the summary information. Built
// on the caller's thread by SaveRecording, then used by the save threads
// (save_threads.h); its groups' phases run on the workers.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "save/save_group.h"

namespace sorv::legacy {

class CSaveRecordingItf : public CSaveObject {
 public:
  explicit CSaveRecordingItf(IRecording* recording);
  // Reads StartTime, EndTime, TimePerDivisionHint and the UTC start and
  // XUnits of the source again.
  void LoadInfo();
  // The source's file path (folder, title and extension).
  std::u16string FilePath() const;

  double start_ = 0.0, end_ = 0.0, hint_ = 0.0, utcSeconds_ = 0.0;
  SHORT utcYear_ = 0, utcDay_ = 0;
  std::u16string xUnits_;
};

class CCollectionItem : public CSaveObject {
 public:
  explicit CCollectionItem(double time) : time_(time) {}
  ULONG SizeHint() const override { return 8; }
  double time_;
};

class CBookmarkItem : public CCollectionItem {
 public:
  CBookmarkItem(double time, std::u16string text) : CCollectionItem(time), text_(std::move(text)) {}
  ULONG SizeHint() const override { return static_cast<ULONG>(8 + 2 * (text_.size() + 1)); }
  std::u16string text_;
};

class CTriggerItem : public CCollectionItem {
 public:
  CTriggerItem(double time, ITriggerInfo* trigger) : CCollectionItem(time) { SetSource(trigger, IID_ITriggerInfo); }
};

class CVoicemarkItem : public CCollectionItem {
 public:
  CVoicemarkItem(double time, IVoiceMark* mark) : CCollectionItem(time) { SetSource(mark, IID_IVoiceMark); }
};

// Items kept in time order; an item goes after those of an equal time.
class CCollectionItems {
 public:
  void Insert(std::unique_ptr<CCollectionItem> item);
  const std::vector<std::unique_ptr<CCollectionItem>>& Items() const noexcept { return items_; }
  bool Empty() const noexcept { return items_.empty(); }

 private:
  std::vector<std::unique_ptr<CCollectionItem>> items_;
};

// Where a source channel went: its saved group id, its channel id and its
// 1-based position in the saved group.
struct SavedChannelPlace {
  LONG groupId = 0;
  LONG channelId = 0;
  LONG position = 0;
};

class CSaveRecording : public CSaveObject {
 public:
  // The group of source (the existing one, by COM identity), else a new one
  // (and a new source for its recording). Null on failure.
  CSaveChannelGroup* AddGroup(IChannelGroup* source);
  void SetFlags(LONG flags);
  LONG Flags() const noexcept { return flags_; }
  // E_INVALIDARG without sources or groups; else keeps the range.
  HRESULT SetRange(double start, double end);
  // Aligns the sources and settles every group's range (main save thread).
  HRESULT PrepareRange();
  // With zelSRF_TriggeredSegmentOnly, the range of the groups' ranges.
  void UnionTriggeredRange();
  // "Intern01", "Config01" and the mark streams of data. The first failure.
  HRESULT Save(IStorage* data) override;
  // The comment property of the summary information in root. The HRESULT.
  HRESULT WriteSummaryInformation(IStorage* root);
  // "PhysicalChannelInfo" in data (when there is any). The first failure.
  HRESULT SavePhysicalChannels(IStorage* data);
  bool FindSavedChannel(IChannelInfo* channel, SavedChannelPlace* place) const;
  // The new recording's UTC start as an OLE date.
  DATE StartDate() const;
  // Completion in percent for a status (its low 16 bits).
  LONG GetCompletion(LONG status) const;

  const std::vector<std::unique_ptr<CSaveRecordingItf>>& Sources() const noexcept { return sources_; }
  const std::vector<std::unique_ptr<CSaveChannelGroup>>& Groups() const noexcept { return groups_; }
  double RangeStart() const noexcept { return startTime_; }
  double RangeEnd() const noexcept { return endTime_; }
  // The new recording's start.
  SHORT utcYear_ = 0, utcDay_ = 0;
  double utcSeconds_ = 0.0, hint_ = 0.0;
  std::u16string xUnits_;

 private:
  void AlignRecordings();
  void CollectMarks();
  HRESULT SaveCollections(IStorage* data);
  HRESULT SaveVoicemarks(IStorage* data);

  std::vector<std::unique_ptr<CSaveRecordingItf>> sources_;
  std::vector<std::unique_ptr<CSaveChannelGroup>> groups_;
  CCollectionItems voicemarks_, triggers_, markers_, bookmarks_;
  LONG flags_ = 0;
  double requestedStart_ = VoidValue(), requestedEnd_ = VoidValue();
};

// The model of a channel list (SAFEARRAY of IDispatch*): every element a
// channel info of a channel group; null otherwise.
std::unique_ptr<CSaveRecording> CreateSaveRecording(SAFEARRAY* channels);

}  // namespace sorv::legacy
