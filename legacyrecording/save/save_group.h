// The writer of channel groups and channels (docs/zrf-format.md, "Writing"):
// a CSaveChannelGroup copies one source group's selected norm sets, its
// channels' descriptions and vertical norm sets, the multiplexed samples and
// the reduced (max, min) stream into one "ChGroup<n>" storage. The save
// engine (save_threads.h) runs its phases on worker threads, one phase of a
// group at a time; bytes written, the full stream's sizes and the error slot
// are atomics that the progress snapshot reads from another thread.
#pragma once

#include <atomic>
#include <array>
#include <memory>
#include <vector>

#include "save/save_object.h"

namespace sorv::legacy {

class CWriterThread;

// Phases a worker runs on a group (CSaveChannelGroup::Execute).
inline constexpr int kPhaseSelectNormSets = 1;
inline constexpr int kPhaseSaveInternals = 2;
inline constexpr int kPhaseAllocateStreams = 3;
inline constexpr int kPhaseSaveData = 4;
inline constexpr int kPhaseClose = 5;
inline constexpr int kPhaseCloseAfterAbort = -1;

// The reduction factor of the reduced stream the writer makes.
inline constexpr int32_t kSavedReduction = 500;

struct SavedHNorm {
  double startTime;
  double xStep;
  int32_t length;
};
struct SavedVNorm {
  double startTime;
  double y0;
  double yStep;
};

class CSaveChannelInfo : public CSaveObject {
 public:
  // channel: the source; its Index is the channel id.
  CSaveChannelInfo(IChannelInfo* channel, LONG id);

  LONG Id() const noexcept { return id_; }
  bool IsEvent() const noexcept { return event_; }
  // Reads the event flag of the source (before phase 4 folds its data).
  void LoadKind();
  // Phase 1: the vertical norm sets from the one in force at the range
  // start until one starts after the range end (times + offset).
  void CollectVNorms(double rangeStart, double rangeEnd, double offset, CThreadBase* thread);
  // Phase 2: "Channel<id>" with "Intern01" and "VNorms01" in group. The
  // first failure (storage, stream, write or commit).
  HRESULT Save(IStorage* group) override;
  const std::vector<SavedVNorm>& VNorms() const noexcept { return vnorms_; }

 private:
  LONG id_;
  bool event_ = false;
  std::vector<SavedVNorm> vnorms_;
};

class CSaveChannelGroup : public CSaveObject {
 public:
  CSaveChannelGroup(IChannelGroup* group, int id, int sourceIndex);
  ~CSaveChannelGroup() override;

  // The channel object for channel's Index: the existing one, else a new
  // one kept in id order.
  CSaveChannelInfo* AddChannel(IChannelInfo* channel);
  // Finds the 1-based position of the channel with this id; 0 when none.
  LONG PositionOf(LONG id) const;
  const std::vector<std::unique_ptr<CSaveChannelInfo>>& Channels() const noexcept { return channels_; }

  int Id() const noexcept { return id_; }
  int SourceIndex() const noexcept { return sourceIndex_; }
  void SetFlags(LONG flags) noexcept { flags_ = flags; }
  void SetWriter(CWriterThread* writer, bool removable) noexcept {
    writer_ = writer;
    removable_ = removable;
  }

  // Before phase 1, on the main save thread: "ChGroup<id>" with its two
  // data streams in data, registered for the workers. A failure is recorded
  // in the error slot and returned.
  HRESULT CreateStreams(IStorage* data);
  // [max(start, group start + offset), min(end, group end + offset)].
  void ClampRange(double start, double end);
  // Keeps no range: nothing of the group's data is saved.
  void ClearRange() noexcept { hasRange_ = false; }
  void Execute(int phase, CThreadBase* thread) override;

  // IStream::Write then Commit; a failure (a short write too) is recorded;
  // the bytes written are counted. Used by the writer.
  HRESULT Write(IStream* stream, const void* bytes, ULONG count) override;

  // Estimated bytes of the group's data streams (0 before phase 1).
  int64_t EstimateSize() const noexcept;
  int64_t BytesWritten() const noexcept { return bytesWritten_.load(); }
  int64_t FullTotal() const noexcept { return fullTotal_.load(); }
  int64_t FullAllocated() const noexcept { return fullAllocated_.load(); }
  const std::vector<SavedHNorm>& Selected() const noexcept { return selected_; }
  int64_t SkippedSamples() const noexcept { return skip_; }
  // Block size in frames of phase 4 for C channels; on a removable target
  // the paced size.
  static LONG BlockFrames(size_t channels, bool removable) noexcept;

 private:
  void SelectNormSets(CThreadBase* thread);
  void SaveInternals();
  void AllocateStreams(CThreadBase* thread);
  void SaveData(CThreadBase* thread);
  void Close(bool keep);
  // Folds frames (C values each) into the reduced buffer, item by item of
  // 500 frames of the norm set; a full buffer goes to the writer.
  void BuildReducedData(const int16_t* frames, size_t count, IStream* reduced);
  // Ends the norm set's last reduced item into the buffer.
  void FinishReducedItem(IStream* reduced);
  void FlushReduced(IStream* reduced);
  // Hands frames (owned) of the full stream to the writer.
  void QueueFrames(IStream* full, std::vector<int16_t> frames);
  bool Stopped(CThreadBase* thread) const;

  int id_;
  int sourceIndex_;
  LONG flags_ = 0;
  bool hasRange_ = true;
  std::vector<std::unique_ptr<CSaveChannelInfo>> channels_;
  std::vector<SavedHNorm> selected_;
  std::vector<LONG> sourceIndices_;
  std::atomic<int64_t> totalFrames_{-1};
  int64_t skip_ = 0;
  DWORD storageCookie_ = 0, fullCookie_ = 0, reducedCookie_ = 0;
  uint64_t fullDataPos_ = 0, reducedDataPos_ = 0;
  std::atomic<int64_t> fullTotal_{0}, fullAllocated_{0};
  bool removable_ = false;
  CWriterThread* writer_ = nullptr;
  std::atomic<int64_t> bytesWritten_{0};
  // Reduced frames (C pairs each) not yet handed to the writer, their
  // capacity, and the reduced item being folded.
  std::vector<int16_t> reduced_;
  size_t reducedCapacity_ = 0;
  std::vector<int16_t> itemMax_, itemMin_;
  // Positions of the event channels and their OR and AND of the item.
  std::vector<size_t> eventChannels_;
  std::vector<int16_t> itemOr_, itemAnd_;
  size_t itemFill_ = 0;
};

}  // namespace sorv::legacy
