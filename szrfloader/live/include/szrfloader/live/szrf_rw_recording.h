// SZRFRWRecording: a recording that an outside writer is still filling,
// offered as the object model of a stored SZRF recording. The loader's
// LoadRecordingFromInterface makes it (it joins no object map) and attaches
// it to the writer's IRWRecording; the model (mainframes, recorders,
// groups) is built once on the first request for the recorders, under the
// recording's object lock, and published complete. From then on the
// recording follows the writer's recording and mainframe events; recorders,
// sweeps and channels follow their own (szrf_rw_recorder.h,
// szrf_rw_sweep.h, szrf_rw_channels.h).
//
// Lifetime: every advised receiver holds its owner, and through the model's
// parent chain the recording, so the recording lives until the end actions
// (every recorder finished) or ITearDown removed the subscriptions. After
// ITearDown nothing is advised any more, so no writer event changes the
// model; it can still be read.
//
// Errors: client calls answer the HRESULT with error info; writer event
// handlers catch everything, assert it (level 2) and answer S_OK.
//
// Locks, outer first: the recording's object lock (the build; it calls the
// writer, which fires outside its own locks, so no writer event the build
// waits for needs it); a recorder's locks (szrf_rw_recorder.h); marksLock_
// (the one-time start and end marks and the end actions); a mainframe's
// catch-up lock (its triggers and events, each taken once); the document
// lock and the receivers' locks are leaves.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "RecordingWriter.h"
#include "szrfloader/live/event_receiver.h"
#include "szrfloader/live/szrf_rw_channels.h"
#include "szrfloader/szrf_base_recording.h"

namespace sorv::szrf {

class SZRFRWRecording;
class SZRFRWRecorder;

// The recording receivers reach their recording through its ITearDown (one
// IUnknown of the recording's, counted as the recording).
class ATL_NO_VTABLE CRWRecordingEventReceiver
    : public CEventReceiverBase<CRWRecordingEventReceiver, ITearDown, &DIID__IRWRecordingEvents> {
 public:
  BEGIN_SINK_MAP(CRWRecordingEventReceiver)
  SINK_ENTRY_EX(1, DIID__IRWRecordingEvents, 4, &CRWRecordingEventReceiver::OnUTCTimeChanged)
  END_SINK_MAP()
  HRESULT OnUTCTimeChanged(LONG year, LONG day, double seconds);
};

class ATL_NO_VTABLE CRWMainframeEventReceiver
    : public CEventReceiverBase<CRWMainframeEventReceiver, ITearDown, &DIID__IRWMainframeEvents> {
 public:
  BEGIN_SINK_MAP(CRWMainframeEventReceiver)
  SINK_ENTRY_EX(1, DIID__IRWMainframeEvents, 5, &CRWMainframeEventReceiver::OnTriggerInfoChanged)
  SINK_ENTRY_EX(1, DIID__IRWMainframeEvents, 6, &CRWMainframeEventReceiver::OnUTCTimeChanged)
  SINK_ENTRY_EX(1, DIID__IRWMainframeEvents, 7, &CRWMainframeEventReceiver::OnTopDeadCenterChanged)
  SINK_ENTRY_EX(1, DIID__IRWMainframeEvents, 8, &CRWMainframeEventReceiver::OnRecordingEvent)
  END_SINK_MAP()

  HRESULT OnTriggerInfoChanged(IRWTrigger* trigger);
  HRESULT OnUTCTimeChanged(LONG year, LONG day, double seconds);
  HRESULT OnTopDeadCenterChanged(IRWTopDeadCenter* topDeadCenter);
  HRESULT OnRecordingEvent(double time, double time2, LONG kind, VARIANT& value);

  LONG number = 0;  // the mainframe's, set before the advise
};

// A live mainframe: the writer's mainframe and what of its triggers and
// events was taken over.
class SZRFRWMainFrame final : public SZRFMainframeBase {
 public:
  SZRFRWMainFrame(SZRFBaseRecording* owner, IRWMainframe* writer);
  ~SZRFRWMainFrame() override;
  // The writer's mainframe (a reference); null once detached.
  ATL::ComPtr<IRWMainframe> Writer();
  // Drops the writer's mainframe (at the recording's release), so that the
  // writer's objects and its file are let go with the recording; the
  // catch-up takes nothing afterwards.
  void Detach();
  // Takes over the writer's events not taken yet (each once, however the
  // catch-up and the event handler meet): marks and their range notice.
  void TakeNewEvents(SZRFBaseRecording* recording);

  // ---- Saving (szrf_rw_save.cpp) ----------------------------------------------------

  // The mainframe's step of a save: its storage (StorageName) and
  // "Administration" in target (null when counting) with the writer's
  // mainframe information, the triggers in the saved parts and the writer's
  // events, then the recorders. The first failure (recorders are saved after
  // a failed administration too, never without their mainframe storage).
  HRESULT CopyAdministration(ISaveRecording* request, ISaveRecordingCallback* callback,
                             IZSSStorage* target) override;
  // The name of the mainframe's storage in a saved file: the "Storage" that
  // the recording information gives the mainframe, else "Mainframe n".
  std::u16string StorageName();
  // Each writes into administration, or, when it is null, only reports
  // the bytes to write (SaveStatusValue_ToProcess). The first failure of a
  // write; E_POINTER without a writer mainframe.
  HRESULT SaveMainframeInfo(ISaveRecordingCallback* callback, IZSSStorage* administration);
  // "TriggerInfo": 40-byte records of the triggers whose time lies in the
  // saved parts (the stream only when one does); reports every trigger.
  HRESULT SaveTriggerInfo(ISaveRecording* request, ISaveRecordingCallback* callback, IZSSStorage* administration);
  // "Timemarks": one record per writer event (none without events).
  HRESULT SaveTimemarks(ISaveRecordingCallback* callback, IZSSStorage* administration);

 private:
  CRITICAL_SECTION catchUpLock_;
  ATL::ComPtr<IRWMainframe> writer_;  // under catchUpLock_
  LONG eventsTaken_ = 0;  // under catchUpLock_
};

class ATL_NO_VTABLE SZRFRWRecording : public SZRFBaseRecording,
                                      public model::RecordingDispatch<IExperiment>,
                                      public ITearDown {
 public:
  BEGIN_COM_MAP(SZRFRWRecording)
  COM_INTERFACE_ENTRY(IExperiment)
  COM_INTERFACE_ENTRY(ITearDown)
  COM_INTERFACE_ENTRY_CHAIN(SZRFBaseRecording)
  END_COM_MAP()

  SZRFRWRecording();
  ~SZRFRWRecording() override;
  HRESULT FinalConstruct() { return model::DataRecordingBase::FinalConstruct(); }
  // Detach, then the base's release steps.
  void FinalRelease();

  // Called once by the loader. S_OK; TYPE_E_LIBNOTREGISTERED (error info)
  // when the writer's type library is not registered; a failed storage
  // query; the parse failure of the recording information (error info with
  // its position); E_FAIL (error info) when it gives no document. On
  // failure the caller releases the object, which gives the writer's
  // references back.
  HRESULT Attach(IRWRecording* writer);

  // ---- Framework overrides ----------------------------------------------------------

  // The model: mainframes, recorders, groups, subscriptions, catch-ups.
  void BuildRecorders() override;
  model::DataEventMarksBase* GetEventMarks() override;
  HRESULT GetSystemStorage(IZSSStorage** storage) override;
  // The save's system step (szrf_rw_save.cpp): "System" in target, a copy of
  // the writer's system storage and the held recording information as
  // "RecordingInfo.xml"; only the bytes reported without a target. The first
  // failure.
  HRESULT SaveSystemStorage(ISaveRecording* request, ISaveRecordingCallback* callback, IZSSStorage* target) override;
  // Retries the writer's recording information for up to 5 s while the
  // year is 0; after one such wait ran out, answers at once.
  STDMETHOD(GetUTCTime)(LONG* Year, LONG* YearDay, DOUBLE* Time) override;

  // IExperiment.
  STDMETHOD(get_ReadOnly)(VARIANT_BOOL* pVal) override;
  STDMETHOD(get_CanSave)(VARIANT_BOOL* pVal) override;
  STDMETHOD(GetStorages)(IUnknown** pRootStorage, IUnknown** pSystemStorage) override;
  // ITearDown: ends every subscription; nothing is advised afterwards.
  STDMETHOD(TearDown)() override;

  // ---- For recorders, mainframes and events ------------------------------------------

  bool IsTornDown() const { return tornDown_.load(); }
  // The start mark once every live recorder's top dead centre is known and
  // one has data.
  void UpdateStartTime();
  // A recorder's finish was processed: the end actions once every recorder
  // is a finished live recorder, the end mark.
  void OnRecorderFinished();
  // The held recording information document (a reference), or null.
  ATL::ComPtr<IXMLDOMDocument> GetRecordingInfoDocument();
  // The n-th "Mainframe" element (1-based); loads the information first
  // when there is no document.
  ATL::ComPtr<IXMLDOMNode> GetMainframeElement(LONG n);
  // The live mainframe of number n; null when none.
  SZRFRWMainFrame* FindLiveMainframe(LONG n);
  // Every live recorder of mainframe n (n 0: all), with references.
  std::vector<ATL::ComPtr<SZRFRWRecorder>> LiveRecorders(LONG n);
  // The live alias channels of every recorder, kept (an internal reference
  // each) until the recording detaches, so that a channel's recorder can
  // announce to them too. Any thread; the alias list lock is a leaf.
  void AddAlias(SZRFRWAliasChannel* alias);
  std::vector<model::CModelPtr<SZRFRWAliasChannel>> Aliases();
  // Advises a receiver of class R on source with this recording as owner,
  // unless torn down (then null); a failure is raised.
  template <class R>
  ATL::ComPtr<R> AdviseReceiver(IUnknown* source, LONG mainframe = 0);

 private:
  HRESULT LoadRecordingInfo();
  void SetUTCStartFromInfo();
  void BuildMainframe(LONG n, IRWMainframe* mainframe);
  void UnadviseAll();
  void Detach();
  void AddOnceMark(bool* added, double t, EventMarkType type);
  void AddStartMark(double t);
  void AddEndMark(double t);
  ATL::ComPtr<IRWRecording> Writer();

  CRITICAL_SECTION fieldsLock_;  // a leaf: writer, receivers
  ATL::ComPtr<IRWRecording> writer_;
  ATL::ComPtr<CRWRecordingEventReceiver> recordingReceiver_;
  std::vector<ATL::ComPtr<CRWMainframeEventReceiver>> mainframeReceivers_;
  std::vector<SZRFRWMainFrame*> liveMainframes_;  // owned by the base's list
  ATL::ComPtr<IXMLDOMDocument> info_;  // under the process-wide document lock
  std::atomic<bool> tornDown_{false};
  std::atomic<bool> built_{false};
  std::atomic<bool> utcWaitedOut_{false};
  std::mutex aliasesLock_;
  std::vector<model::CModelPtr<SZRFRWAliasChannel>> aliases_;  // under aliasesLock_
  std::atomic<bool> hasAliases_{false};
  std::recursive_mutex marksLock_;
  bool startMarkAdded_ = false;  // under marksLock_
  bool endMarkAdded_ = false;
  bool endActionsDone_ = false;
  bool marksAsked_ = false;
};

typedef ATL::CComObject<SZRFRWRecording> SZRFRWRecordingObject;

template <class R>
ATL::ComPtr<R> SZRFRWRecording::AdviseReceiver(IUnknown* source, LONG mainframe) {
  ATL::ComPtr<R> receiver;
  if (IsTornDown() || source == nullptr) return receiver;
  ATL::ThrowIfFailed(R::Create(receiver));
  if constexpr (requires { receiver->number; }) receiver->number = mainframe;
  ATL::ThrowIfFailed(receiver->Advise(source, static_cast<ITearDown*>(this)));
  // A teardown meanwhile: this one goes too.
  if (IsTornDown()) {
    receiver->Unadvise();
    receiver = nullptr;
  }
  return receiver;
}

}  // namespace sorv::szrf
