// A ZRF recording opened from a file: a compound file or, failing that, a
// ZSS container through the ZSS server. Opening reads the recording's
// "Intern01" and repairs files of the old acquisition system; channel
// groups, marks and physical channels load on first use, display pages on
// every request. docs/zrf-format.md describes the file.
//
// Locks, outer first: the recording's loading lock (recursive; every lazy
// load and the trigger rewrite), then the locks of its groups and channels,
// then the recording's object lock (names, comment, collections made on
// first use), which is a leaf.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "model/uri_recording.h"
#include "platform/objidl.h"

namespace sorv::legacy {

class CZrfChannelGroup;
class CZrfVoicemarks;

// Versions of a recording ("Intern01" item 20).
inline constexpr LONG kVersionNone = -1;
inline constexpr LONG kVersionCompound = 0x20000;
inline constexpr LONG kVersionZss = 0x30000;

class CZrfRecording : public CURIRecording {
 public:
  CZrfRecording() = default;
  ~CZrfRecording() override;

  // Opens the file at path (the constructor's work): a compound file read/
  // write, read-only when that is denied, else a ZSS container read/write,
  // then read-only. The result of the last attempt, STG_E_INVALIDNAME
  // without a "Data" storage, S_OK when the recording is open. Once.
  HRESULT Open(const OLECHAR* path);
  // Opens the recording on a root storage the caller made (its access mode
  // from Stat); zss: the root is a ZSS container's (version 0x30000 then).
  HRESULT OpenOnStorage(IStorage* root, bool zss);

  // What the groups and channels open their elements with.
  DWORD AccessMode() const noexcept { return accessMode_; }
  LONG Version() const noexcept { return version_.load(std::memory_order_relaxed); }
  IStorage* DataStorage() const noexcept { return data_; }
  const std::u16string& Path() const noexcept { return path_; }

  // The lazy loads, each once, under the loading lock.
  void LoadChannelGroups();
  void LoadMarkers();
  void LoadBookmarks();
  void LoadTriggers();
  void LoadVoicemarks();
  void LoadPhysicalChannels();
  // A new display-page collection read from "Display Setup" (null when it
  // is missing), as IUnknown.
  HRESULT LoadDisplayPages(IUnknown** pages);

  // IRecording.
  STDMETHOD(get_ChannelGroups)(IChannelGroups** pVal) override;
  // The summary information's comment on every call (it replaces the kept
  // one when present); put keeps a new one in memory. Under the object lock.
  STDMETHOD(get_Comment)(BSTR* pVal) override;
  STDMETHOD(put_Comment)(BSTR newVal) override;
  // The file's size in KB (through the ZSS server, which counts a
  // container's parts, else the file system); 0 when neither answers.
  STDMETHOD(get_TotalSize)(LONG* pVal) override;
  STDMETHOD(get_TimePerDivisionHint)(DOUBLE* pVal) override;
  STDMETHOD(get_Collection)(zelRecordingCollection rcType, IUnknown** pVal) override;

 private:
  HRESULT OpenDataStorage(HRESULT lastOpen);
  void LoadRecordingInfo();
  void LoadInternals();
  // Summary information: the string property id, or nothing.
  bool ReadSummaryString(ULONG id, std::u16string* text);
  bool IsAcquisitionSystemFile();
  void FixUpOldMainframeFile();
  void CreateTriggersFromSegments();
  void SaveTriggers();
  void SaveInternals();
  // Sets the file's three times to the recording's UTC start.
  void StampFileTimes();

  std::atomic<LONG> version_{kVersionNone};
  double timePerDivisionHint_ = 1.0;
  std::u16string path_;
  std::atomic<LONG> totalSize_{0};
  ComPtr<IStorage> root_;
  ComPtr<IStorage> data_;
  DWORD accessMode_ = STGM_READ | STGM_SHARE_EXCLUSIVE;
  bool opened_ = false;
  std::recursive_mutex loading_;
  // The summary property set opens exclusively: readers of it take turns.
  std::mutex summary_;
  CZrfVoicemarks* voicemarks_ = nullptr;  // under loading_
  bool groupsLoaded_ = false;             // under loading_
  bool markersLoaded_ = false;            // under loading_
  bool bookmarksLoaded_ = false;          // under loading_
  bool triggersLoaded_ = false;           // under loading_
  bool voicemarksLoaded_ = false;         // under loading_
  bool physicalLoaded_ = false;           // under loading_
  std::atomic<bool> modified_{false};
};

// A new recording opened from path (CZrfRecording::Open), handed out as
// IRecording; on failure the open's HRESULT and null.
HRESULT OpenZrfRecording(const OLECHAR* path, IRecording** recording);
// The same on a root storage the caller made (CZrfRecording::OpenOnStorage).
HRESULT OpenZrfRecordingOnStorage(IStorage* root, bool zss, IRecording** recording);

}  // namespace sorv::legacy
