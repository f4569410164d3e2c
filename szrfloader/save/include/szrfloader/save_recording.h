// SaveRecording ("Sorvana Save Recording"): what a client uses to save a
// loaded recording, or parts of it, into a new SZRF file. The client sets the
// target name, the kinds of data and the flags, describes the parts to keep as
// save segments and calls Save; the recording's own saver (ISupportSave) is
// driven in a counting and a saving pass with this object as the request and
// as the progress sink. Progress is kept as the bytes to process, the bytes
// processed and a short history for the remaining-time estimate, and every
// increment is passed on to the client's callback.
//
// Free-threaded. One Save at a time: a second Save, or a new file name,
// while a save runs is refused (HRESULT_FROM_WIN32(ERROR_BUSY)). The counters,
// the history and the status are guarded by one process-wide progress lock,
// never held while the client's callback runs; segments and settings by the
// object's own lock.
#pragma once

#include <atomic>
#include <deque>
#include <vector>

#include "RecordingInterface.h"
#include "model/recording_dispatch.h"
#include "platform/atl.h"
#include "platform/sync.h"
#include "szrfloader/registry_scripts.h"

namespace sorv::szrf {

// {EC8A08C8-998F-4092-8D73-22C96EFB78EA}
inline constexpr CLSID CLSID_SaveRecording = {
    0xEC8A08C8, 0x998F, 0x4092, {0x8D, 0x73, 0x22, 0xC9, 0x6E, 0xFB, 0x78, 0xEA}};

// One part of a save: a sweep by number (and trigger time unless unset) or a
// time area. Made only by SaveRecording::CreateSegment. Accessors of the other
// kind assert and answer the unset value (0 for the sweep number).
class ATL_NO_VTABLE SaveSegment : public CComObjectRootEx<CComMultiThreadModel>,
                                  public model::RecordingDispatch<ISaveSegment>,
                                  public model::SupportErrorInfoFor<IID_ISaveSegment> {
 public:
  SaveSegment();

  BEGIN_COM_MAP(SaveSegment)
  COM_INTERFACE_ENTRY(ISaveSegment)
  COM_INTERFACE_ENTRY(IDispatch)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  void SetType(SaveSegmentType type) { type_ = type; }

  STDMETHOD(get_SegmentType)(SaveSegmentType* pVal) override;
  STDMETHOD(get_SweepNumber)(LONG* pVal) override;
  STDMETHOD(put_SweepNumber)(LONG value) override;
  STDMETHOD(get_SweepTriggerTime)(DOUBLE* pVal) override;
  STDMETHOD(put_SweepTriggerTime)(DOUBLE value) override;
  STDMETHOD(get_AreaStartTime)(DOUBLE* pVal) override;
  STDMETHOD(put_AreaStartTime)(DOUBLE value) override;
  STDMETHOD(get_AreaEndTime)(DOUBLE* pVal) override;
  STDMETHOD(put_AreaEndTime)(DOUBLE value) override;

 private:
  bool Is(SaveSegmentType type) const;

  SaveSegmentType type_ = SaveSegmentType_TimeArea;
  LONG sweepNumber_ = 1;
  double sweepTriggerTime_;
  double areaStart_;
  double areaEnd_;
};

class ATL_NO_VTABLE SaveRecording : public CComObjectRootEx<CComMultiThreadModel>,
                                    public CComCoClass<SaveRecording, &CLSID_SaveRecording>,
                                    public model::RecordingDispatch<ISaveRecording>,
                                    public model::RecordingDispatch<ISaveRecordingCallback>,
                                    public model::SupportErrorInfoFor<IID_ISaveRecording> {
 public:
  DECLARE_REGISTRY_SCRIPT(SZRFLoaderRegistryScript(208))

  BEGIN_COM_MAP(SaveRecording)
  COM_INTERFACE_ENTRY(ISaveRecording)
  COM_INTERFACE_ENTRY(ISaveRecordingCallback)
  COM_INTERFACE_ENTRY2(IDispatch, ISaveRecording)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  SaveRecording();
  virtual ~SaveRecording();
  HRESULT FinalConstruct() { return S_OK; }
  void FinalRelease();

  // The most progress points kept for the estimate.
  static constexpr size_t kMaxHistory = 100;

  // ISaveRecording
  STDMETHOD(get_Filename)(BSTR* pVal) override;
  // Refused while a save runs.
  STDMETHOD(put_Filename)(BSTR value) override;
  // Drives the recording's ISupportSave: Initialize (counting), then Save.
  // A recording without it needs the outside recording writer, which is not
  // part of this library yet: E_NOTIMPL with error info. E_POINTER for a
  // null recording; refused while another save of this object runs.
  STDMETHOD(Save)(IRecording* Recording, ISaveRecordingCallback* Callback) override;
  STDMETHOD(get_DataType)(SaveDataType* pVal) override;
  STDMETHOD(put_DataType)(SaveDataType value) override;
  STDMETHOD(CreateSegment)(SaveSegmentType SegmentType, ISaveSegment** Segment) override;
  STDMETHOD(get_SegmentCount)(LONG* pVal) override;
  // 1-based; E_INVALIDARG (null result) outside 1 .. SegmentCount.
  STDMETHOD(GetSegment)(LONG Index, ISaveSegment** pVal) override;
  STDMETHOD(GetProgress)(SaveStatus* Status, DOUBLE* ToProcess, DOUBLE* Processed, LONG* ElapsedSeconds,
                         LONG* RemainingSeconds) override;
  STDMETHOD(Abort)() override;
  STDMETHOD(get_Aborted)(VARIANT_BOOL* pVal) override;
  STDMETHOD(get_Flags)(SaveRecordingFlags* pVal) override;
  STDMETHOD(put_Flags)(SaveRecordingFlags value) override;

  // ISaveRecordingCallback: counts the increment and passes it on.
  STDMETHOD(Increment)(SaveStatusValue Value, LONGLONG Increment) override;

  // The remaining-time estimate from the oldest and newest progress points
  // (times in ms, wrapping) and the bytes still to process.
  struct ProgressPoint {
    DWORD time;
    double processed;
  };
  static LONG EstimateRemaining(const ProgressPoint& first, const ProgressPoint& last, double toProcess);

 private:
  CRITICAL_SECTION lock_;  // settings and segments
  std::atomic<bool> aborted_{false};
  std::atomic<bool> saving_{false};
  SaveDataType dataType_ = SaveDataType_ContinuousAndSweep;
  SaveRecordingFlags flags_ = SaveRecordingFlags_Default;
  ATL::Bstr filename_;
  ATL::ComPtr<IRecording> recording_;
  ATL::ComPtr<ISaveRecordingCallback> callback_;
  std::vector<ATL::ComPtr<ISaveSegment>> segments_;
  // Under the process-wide progress lock.
  double processed_ = 0;
  double toProcess_ = 0;
  SaveStatus status_ = SaveStatus_Initializing;
  DWORD startTime_ = 0;
  std::deque<ProgressPoint> history_;
};

}  // namespace sorv::szrf
