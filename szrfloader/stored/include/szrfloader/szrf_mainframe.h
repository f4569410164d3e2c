// Mainframes and timebases of an SZRF recording.
//
// SZRFMainframeBase is one acquisition mainframe: its index (its position
// among the "StorageInfo" elements of "RecordingInfo.xml", from 1; 0 when its
// element names no "NetworkName") and its network name. SZRFMainFrame, the
// mainframe of a stored recording, adds the name of its storage in the root
// and the open storage. SZRFTimebase is an external timebase of a mainframe
// that recorders share.
//
// The recording owns its mainframes and timebases (SZRFBaseRecording) and
// makes them while it builds its recorders, under its object lock; after
// that they are read only, from any thread.
#pragma once

#include <string>

#include "RecordingInterface.h"
#include "StructuredStorage.h"
#include "platform/atl.h"

namespace sorv::szrf {

class SZRFBaseRecording;

class SZRFMainframeBase {
 public:
  explicit SZRFMainframeBase(SZRFBaseRecording* owner) : owner_(owner) {}
  virtual ~SZRFMainframeBase() = default;
  SZRFMainframeBase(const SZRFMainframeBase&) = delete;
  SZRFMainframeBase& operator=(const SZRFMainframeBase&) = delete;

  void SetIndex(LONG index) { index_ = index; }
  LONG GetIndex() const { return index_; }
  // A copy of name; null clears.
  void SetName(const OLECHAR* name) { name_ = name; }
  // A copy of the name (null when none) in *name. E_POINTER for null.
  HRESULT GetName(BSTR* name) const;
  const ATL::Bstr& Name() const { return name_; }
  // The time offset of the first recorder of the recording whose mainframe
  // number is this index (the recorders are built first); 0.0 when none.
  double GetTimeOffset();
  SZRFBaseRecording* Owner() const { return owner_; }

  // ---- Saving (szrf_save.cpp) ------------------------------------------------------

  // The mainframe's step of a save: its storage and "Administration" in
  // target (the new root; null in the counting pass, which only reports
  // sizes), then its recorders. The first failure; S_OK for a mainframe
  // that holds nothing to save (the base's answer).
  virtual HRESULT CopyAdministration(ISaveRecording* request, ISaveRecordingCallback* callback,
                                     IZSSStorage* target);
  // The recorders of this mainframe into storage (the target mainframe
  // storage; null when counting) through one mainframe save information,
  // whose saved ranges become "Timemarks" records at the end. The first
  // failure of a recorder.
  HRESULT SaveRecorders(ISaveRecording* request, ISaveRecordingCallback* callback, IZSSStorage* storage);
  // Whether the time t (without the mainframe's time offset) lies in a part
  // of this mainframe that the request saves.
  bool IsTimeInSavedSegments(ISaveRecording* request, double t);

 private:
  LONG index_ = 0;
  ATL::Bstr name_;
  SZRFBaseRecording* owner_;  // not referenced: the recording owns this object
};

class SZRFMainFrame final : public SZRFMainframeBase {
 public:
  using SZRFMainframeBase::SZRFMainframeBase;

  void SetStorageName(const OLECHAR* name) { storageName_ = name; }
  const ATL::Bstr& GetStorageName() const { return storageName_; }
  // Keeps the storage with one reference (the previous one is released).
  void SetStorage(IZSSStorage* storage) { storage_ = storage; }
  IZSSStorage* GetStorage() const { return storage_.Get(); }

  // Copies "Administration" (its triggers cut to the saved parts) into a
  // storage of the same name in target, then saves the recorders. Nothing
  // without a storage of its own.
  HRESULT CopyAdministration(ISaveRecording* request, ISaveRecordingCallback* callback,
                             IZSSStorage* target) override;

 private:
  ATL::Bstr storageName_;
  ATL::ComPtr<IZSSStorage> storage_;
};

// An external timebase of a mainframe, named in its recorders'
// "TimebaseSource".
struct SZRFTimebase {
  std::u16string name;
  std::u16string units;
  double topDeadCenter = 0.0;  // seconds; NaN when the file says "NaN"
  LONG mainframe = -1;
};

}  // namespace sorv::szrf
