// SZRFRWSweep: one sweep or continuous segment of a live recorder, standing
// for one data item (IRWData) of the outside writer. It follows the item's
// data events, hands out the live readers of its channels
// (szrf_rw_data_reader.h), knows its end while it grows and asks the writer
// to discard its data. Also the decoupled events with which the live reader
// moves work from the writer's threads to the loader's worker.
//
// Sample numbers: the item's reader numbers samples from 1 at the first
// sample ever written; with d discarded and n held, the item's count is
// n + d and its first-sample offset d, so the framework reads d + 1 .. n + d
// (model/recorder_sweeps.h) and its start is the first held sample's time.
//
// Locks, outer first: the count lock (one update of the count or the
// discarded count at a time, so neither falls; taken by the writer's data
// and discard events with no other lock held); the sweep lock (the framework item's: the reader
// cache and the cached readers' discarded counts); the timing sits under the
// item's object lock (a leaf). The timing's setters tell the item list
// (its lock) after leaving the object lock, so they are never called under
// the sweep lock: the list's release takes the sweep lock under its own.
// Data events update the count under the count lock only and queue the
// announcement.
#pragma once

#include <array>
#include <atomic>

#include "RecordingWriter.h"
#include "model/decoupled_events.h"
#include "model/recording_model.h"
#include "szrfloader/live/event_receiver.h"

namespace sorv::szrf {

class SZRFRWRecorder;
class SZRFRWSweep;

// Reaches its sweep through the sweep's IDiscardable (counted as the sweep).
class ATL_NO_VTABLE CRWDataEventReceiver
    : public CEventReceiverBase<CRWDataEventReceiver, IDiscardable, &DIID__IRWDataEvents> {
 public:
  BEGIN_SINK_MAP(CRWDataEventReceiver)
  SINK_ENTRY_EX(1, DIID__IRWDataEvents, 2, &CRWDataEventReceiver::OnItemChanged)
  SINK_ENTRY_EX(1, DIID__IRWDataEvents, 3, &CRWDataEventReceiver::OnDataAdded)
  SINK_ENTRY_EX(1, DIID__IRWDataEvents, 4, &CRWDataEventReceiver::OnSweepFinished)
  SINK_ENTRY_EX(1, DIID__IRWDataEvents, 6, &CRWDataEventReceiver::OnDataDiscarded)
  END_SINK_MAP()

  // Each takes the sweep under the receiver lock and answers S_OK; errors
  // are asserted, never handed back to the writer.
  HRESULT OnItemChanged();
  HRESULT OnDataAdded(LONG channel, LONG countLow, LONG countHigh);
  HRESULT OnSweepFinished();
  HRESULT OnDataDiscarded(LONG countLow, LONG countHigh, double time);
};

class ATL_NO_VTABLE SZRFRWSweep : public model::DataRecorderSweepBase, public model::RecordingDispatch<IDiscardable> {
 public:
  BEGIN_COM_MAP(SZRFRWSweep)
  COM_INTERFACE_ENTRY(IDiscardable)
  COM_INTERFACE_ENTRY_CHAIN(model::DataRecorderSweepBase)
  END_COM_MAP()

  // parent: the recorder's sweep or fragment list; recorder: its owner
  // (outlives the item).
  SZRFRWSweep(model::DataRecorderSweepsBase* parent, SZRFRWRecorder* recorder);
  ~SZRFRWSweep() override;
  void FinalRelease();

  // Holds the item, subscribes to its data events (not once the recording
  // is torn down) and asks whether it may be discarded. kind:
  // DataSourceSelect_Sweeps or DataSourceSelect_Continuous. Raises a failed
  // subscription.
  void Attach(IRWData* item, LONG kind);
  // Ends the subscription; the item stays.
  void Unsubscribe();
  // Unsubscribes and drops the item: no new readers, end and save E_POINTER.
  void Detach();

  LONG GetKind() const { return kind_; }
  ATL::ComPtr<IRWData> Item();
  // Samples discarded from the item's start (the first-sample offset).
  int64_t GetDiscardedCount();

  // The last held sample's time, never past the recorder's processed-to
  // time (but not before the start) while the recorder runs.
  double GetEndTime() override;
  model::DataReaderBase* CreateDataReader(model::DataReaderBase** reader, DataSourceSelect type,
                                          model::DataChannelBase* channel) override;
  // Copies samples firstSample .. + count - 1 (of the held ones) of every
  // physical channel once into a new item of the save (szrf_rw_save.cpp):
  // the index record from the writer's timing, the samples through the live
  // readers, from the writer's first held sample on. E_POINTER once
  // detached; the first failure.
  HRESULT SaveToStorage(LONG kind, ISaveRecording* request, model::SaveInfoBase* info,
                        ISaveRecordingCallback* callback, int64_t firstSample, int64_t count) override;

  // Writer data events (any writer thread).
  void OnDataAdded(LONG channel, int64_t count);
  void OnSweepFinished();
  void OnDataDiscarded(int64_t count, double time);

  // Worker: announces the sweep's data for a channel index (-1: every
  // channel).
  void NotifyDataAdded(LONG channel);
  // Worker: the finished event ran.
  void MarkFinished();

  // IDiscardable: 0x8100401C before the sweep may be discarded, E_INVALIDARG
  // when the item cannot discard, else the writer's answer.
  STDMETHOD(Discard)() override;

 private:
  // The item's held count (GetTiming), 0 when it answers nothing usable.
  int64_t WriterHeldCount();
  // Held count + discarded, capped by the writer's current count.
  void RaiseSampleCount(int64_t held);

  SZRFRWRecorder* const recorder_;
  LONG kind_ = DataSourceSelect_Sweeps;
  std::atomic<bool> discardable_{false};
  std::atomic<bool> finishedQueued_{false};
  CRITICAL_SECTION countLock_;
  CRITICAL_SECTION fieldsLock_;  // a leaf: item and receiver
  ATL::ComPtr<IRWData> item_;
  ATL::ComPtr<CRWDataEventReceiver> receiver_;
};

typedef model::ParentChildImpl<SZRFRWSweep, model::DataRecorderSweepsBase> SZRFRWSweepObject;

// ---- Decoupled events ---------------------------------------------------------------

// New data of a sweep for a channel index; merged per {channel, recorder,
// mainframe}, the end read at run time.
class CRWDataAddedEvent : public model::CDecoupledEvent {
 public:
  CRWDataAddedEvent(SZRFRWSweep* sweep, LONG channel);
  ~CRWDataAddedEvent() override;
  bool IsMergeable() override { return true; }
  model::DecoupledEventKey GetMergeKey() override;
  void Execute() override;

 protected:
  SZRFRWSweep* sweep_;  // one COM reference
  LONG channel_;
};

// The sweep is finished: discardable, then announced for every channel.
class CRWSweepFinishedEvent : public CRWDataAddedEvent {
 public:
  explicit CRWSweepFinishedEvent(SZRFRWSweep* sweep) : CRWDataAddedEvent(sweep, -1) {}
  bool IsMergeable() override { return false; }
  void Execute() override;
};

// Events that act on a recorder (held with a COM reference).
class CRWRecorderEvent : public model::CDecoupledEvent {
 public:
  explicit CRWRecorderEvent(SZRFRWRecorder* recorder);
  ~CRWRecorderEvent() override;

 protected:
  SZRFRWRecorder* recorder_;
};

// The Mixed range [first, last] is announced to every channel.
class CRWRecorderDataProcessedToEvent : public CRWRecorderEvent {
 public:
  CRWRecorderDataProcessedToEvent(SZRFRWRecorder* recorder, double first, double last)
      : CRWRecorderEvent(recorder), first_(first), last_(last) {}
  void Execute() override;

 private:
  double first_, last_;
};

class CRWRecorderFinishedEvent : public CRWRecorderEvent {
 public:
  using CRWRecorderEvent::CRWRecorderEvent;
  void Execute() override;
};

class CRWRecorderSweepCountChanged : public CRWRecorderEvent {
 public:
  using CRWRecorderEvent::CRWRecorderEvent;
  void Execute() override;
};

// A writer trigger record joins the recorder's triggers and is announced.
class CRWRecorderTriggerInfoChangedEvent : public CRWRecorderEvent {
 public:
  CRWRecorderTriggerInfoChangedEvent(SZRFRWRecorder* recorder, const std::array<uint8_t, 40>& record)
      : CRWRecorderEvent(recorder), record_(record) {}
  void Execute() override;

 private:
  std::array<uint8_t, 40> record_;
};

}  // namespace sorv::szrf
