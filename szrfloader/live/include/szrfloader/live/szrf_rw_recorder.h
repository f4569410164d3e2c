// SZRFRWRecorder: one recorder of a live recording, standing for one
// recorder object of the outside writer (IRWRecorder). It makes its live
// channels from the writer's channels on the first request for them, then
// follows the writer's recorder events: new sweeps and segments
// (SZRFRWSweep), scaling records, the processed-to time and the finish.
//
// Items and scaling records are taken over only once the top dead centre is
// known (it starts unknown, NaN: the mainframe's event or the finish sets
// it); the known counts only advance over what was taken, so an item whose
// interval is still 0 is asked for again on the next event.
//
// Locks, outer first: the recorder lock (the framework's object lock: the
// channel build, which runs CreateChannels and its catch-ups, and every
// take-over of items, triggers and scaling records); the reader lock
// (reader creation and unsubscribing); a sweep's lock. Writer calls are
// made under the recorder lock; the writer fires its events outside its own
// locks. No lock of ours is held when the recorder lock is taken, since the
// channel build and the triggers' collection take it from inside.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "RecordingWriter.h"
#include "szrfloader/live/event_receiver.h"
#include "szrfloader/szrf_recorder.h"

namespace sorv::szrf {

class SZRFRWRecorder;
class SZRFRWRecording;

class ATL_NO_VTABLE CRWRecorderEventReceiver
    : public CEventReceiverBase<CRWRecorderEventReceiver, SZRFRWRecorder, &DIID__IRWRecorderEvents> {
 public:
  BEGIN_SINK_MAP(CRWRecorderEventReceiver)
  SINK_ENTRY_EX(1, DIID__IRWRecorderEvents, 3, &CRWRecorderEventReceiver::OnSweepsAdded)
  SINK_ENTRY_EX(1, DIID__IRWRecorderEvents, 4, &CRWRecorderEventReceiver::OnSegmentsAdded)
  SINK_ENTRY_EX(1, DIID__IRWRecorderEvents, 5, &CRWRecorderEventReceiver::OnVNormsAdded)
  SINK_ENTRY_EX(1, DIID__IRWRecorderEvents, 6, &CRWRecorderEventReceiver::OnFinished)
  SINK_ENTRY_EX(1, DIID__IRWRecorderEvents, 7, &CRWRecorderEventReceiver::OnDataProcessedTo)
  END_SINK_MAP()

  // Each answers S_OK; errors are asserted.
  HRESULT OnSweepsAdded();
  HRESULT OnSegmentsAdded();
  HRESULT OnVNormsAdded();
  HRESULT OnFinished();
  HRESULT OnDataProcessedTo(double time);
};

class ATL_NO_VTABLE SZRFRWRecorder : public SZRFRecorderBase {
 public:
  explicit SZRFRWRecorder(model::DataRecordersBase* parent);
  ~SZRFRWRecorder() override;
  // Detach, then the framework's release of the channels.
  void FinalRelease();

  // Keeps the writer recorder, reads its identity (name, serial number,
  // physical name) and storage mode and enters the group. Null does
  // nothing.
  void Attach(IRWRecorder* writer, model::DataGroupBase* group);
  // The writer's serial number and physical name (for the recording's
  // lookup of the recorder's element).
  const ATL::Bstr& SerialNumber() const { return serial_; }
  const ATL::Bstr& PhysicalNameText() const { return physical_; }

  // ---- Framework overrides --------------------------------------------------------

  // CreateChannels, once, under the recorder lock.
  void BuildChannels() override;
  // Catches the sweeps up; S_OK and null.
  STDMETHOD(get_Sweeps)(ISweeps** pVal) override;
  // Under the reader lock: the live sweep's reader for Continuous and
  // Sweeps; none otherwise.
  model::DataReaderBase* CreateDataReader(model::DataReaderBase** reader, DataSourceSelect type,
                                          model::DataChannelBase* channel, model::DataRecorderSweepBase* sweep) override;
  // NaN once finished, else the processed-to time.
  double GetCurrentEndTime() override;
  // Stores it; when it is known, catches scaling records and items up and
  // announces every channel's range.
  void SetTopDeadCenter(double seconds) override;

  // ---- Writer events and the worker ------------------------------------------------

  // Takes over new items: kind 0 sweeps, 1 segments. E_FAIL for another
  // kind.
  HRESULT OnItemsAdded(LONG kind);
  void OnVNormsAdded();
  void OnFinished();
  void OnDataProcessedTo(double time);
  // Worker: the finish (once): sources static, the recording told.
  void ProcessFinished(DataSourceStatus status);
  // Worker: every channel's Mixed and Sweeps sources fire the sweep count.
  void NotifySweepCountChanged();
  // The framework's announcement to the channels of physical index
  // physicalIndex (-1: all), then the same to the live aliases (of any
  // recorder) that refer to them. Hides DataRecorderBase::NotifyDataAdded
  // for the live model's callers.
  void NotifyDataAdded(LONG type, double start, double end, LONG physicalIndex);
  // f(alias) for each live alias of the recording found to refer to a
  // channel of this recorder of physical index physicalIndex (-1: any).
  void ForEachAliasOf(LONG physicalIndex, const std::function<void(model::DataChannelBase*)>& f);

  // Ends the recorder's, its channels' and its items' subscriptions.
  void UnadviseAll();
  // UnadviseAll, then drops the writer recorder, every writer channel and
  // every item.
  void Detach();

  bool IsFinishProcessed() const { return finishProcessed_.load(); }
  SZRFRWRecording* GetLiveRecording();

  // ---- Saving (szrf_rw_save.cpp) ----------------------------------------------------

  // The recorder's storage (its physical name) and "Administration" in the
  // mainframe target of info, the recorder information, then the requested
  // segments and sweeps. Without a target, only counts. The first failure.
  HRESULT SaveToStorage(ISaveRecording* request, ISaveRecordingCallback* callback,
                        SZRFMainframeSaveInfo* info) override;
  // "ChannelInfo.xml", "VNorms" and "Linearization" into administration
  // (null: only the bytes are reported). The first failure of a write.
  HRESULT WriteRecorderInfo(ISaveRecordingCallback* callback, IZSSStorage* administration);
  // The linearization record of the writer's linearization id (empty when
  // the writer has none usable).
  std::vector<uint8_t> WriterLinearization(IRWRecorderInfo* info, uint32_t id);

 private:
  void CreateChannels();
  void CreateChannel(LONG number, IRWChannelBase* channel);
  void UpdateSweepSettings();
  // Each live channel of the collection, the physical ones standing apart
  // from the list (event and packed) included.
  template <class F>
  void ForEachLiveChannel(F&& f);
  ATL::ComPtr<IRWRecorder> Writer();

  CRITICAL_SECTION fieldsLock_;  // a leaf: writer, receiver, processed-to time
  ATL::ComPtr<IRWRecorder> writer_;
  ATL::ComPtr<CRWRecorderEventReceiver> receiver_;
  ATL::Bstr serial_, physical_;
  double processedTo_;
  // Under the recorder lock.
  LONG knownVNorms_ = 0;
  LONG knownSweeps_ = 0;
  LONG knownSegments_ = 0;
  // The writer said finished (its event, or at channel creation); the
  // finish once queued; the finish processed (the end actions once).
  std::atomic<bool> finished_{false};
  std::atomic<bool> finishQueued_{false};
  std::atomic<bool> finishProcessed_{false};
};

typedef model::ParentChildImpl<SZRFRWRecorder, model::DataRecordersBase> SZRFRWRecorderObject;

}  // namespace sorv::szrf
