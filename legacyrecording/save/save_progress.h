// SaveRecordingProgress: the progress of one save, made only by the
// SaveRecording export (not creatable by clients). Its getters answer
// ISaveRecordingProgress and IRecordingProgress alike from a snapshot of the
// main save thread; it holds the thread (one reference) until a final
// status has been read, then keeps the last snapshot.
//
// Lock order: the progress object's lock, then the main save thread's
// (save_threads.h).
#pragma once

#include "save/save_threads.h"

namespace sorv::legacy {

class ATL_NO_VTABLE CSaveProgress : public CComObjectRootEx<CComMultiThreadModel>,
                                    public CComCoClass<CSaveProgress, &CLSID_SaveRecordingProgress>,
                                    public LegacyDispatch<ISaveRecordingProgress>,
                                    public LegacyDispatch<IRecordingProgress> {
 public:
  BEGIN_COM_MAP(CSaveProgress)
  COM_INTERFACE_ENTRY(ISaveRecordingProgress)
  COM_INTERFACE_ENTRY(IRecordingProgress)
  COM_INTERFACE_ENTRY2(IDispatch, ISaveRecordingProgress)
  END_COM_MAP()

  void FinalRelease();

  // Takes over one reference of thread.
  void Attach(CMainSaveThread* thread);

  STDMETHOD(get_Status)(zelSaveRecordingStatus* pVal) override;
  STDMETHOD(get_Status)(zelRecordingProgressStatus* pVal) override;
  STDMETHOD(get_ErrorCode)(LONG* pVal) override;
  STDMETHOD(get_Completion)(LONG* pVal) override;
  STDMETHOD(get_EstimatedTimeLeft)(LONG* pVal) override;
  STDMETHOD(get_ActiveTime)(LONG* pVal) override;
  STDMETHOD(Abort)() override;
  STDMETHOD(get_SizeMultiplier)(LONG* pVal) override;
  STDMETHOD(get_EstimatedSize)(LONG* pVal) override;
  STDMETHOD(get_BytesProcessed)(LONG* pVal) override;

  // Threads the save runs (tests): workers and whether the writer started.
  int WorkerCount();
  bool WriterStarted();

 private:
  // Copies the thread's snapshot in while the thread is held; the copy.
  SaveSnapshot Refresh();
  static LONG Multiplier(int64_t size);

  CMainSaveThread* thread_ = nullptr;
  SaveSnapshot snapshot_;
  bool aborted_ = false;
  int workers_ = 0;
  bool writer_ = false;
};

// StartSaveRecording of the export: the model, the target, the root and
// "Data" storages, and the main save thread handed to progress.
HRESULT StartSaveRecording(CSaveProgress* progress, BSTR fileName, SAFEARRAY* channels, double startTime,
                           double endTime, LONG options);

}  // namespace sorv::legacy
