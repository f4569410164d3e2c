// SZRFRWSweep and the live reader's decoupled events.
#include "szrfloader/live/writer_values.h"
#include "szrfloader/live/szrf_rw_sweep.h"

#include <algorithm>
#include <cmath>

#include "ErrorCodes.h"
#include "runtime/diagnostics.h"
#include "runtime/error_reporting.h"
#include "szrfloader/live/live_records.h"
#include "szrfloader/live/szrf_rw_channels.h"
#include "szrfloader/live/szrf_rw_data_reader.h"
#include "szrfloader/live/szrf_rw_recorder.h"
#include "szrfloader/live/szrf_rw_recording.h"

namespace sorv::szrf {

using ATL::ComPtr;
using runtime::CriticalSectionGuard;

namespace {

// The low half goes through uint32_t so that its top bit is not spread over the high half: low -1
// with high 0 gives 4294967295, not -1. With high -1 as well the result is -1, so negative counts
// can come out of here.
int64_t Join(LONG low, LONG high) {
  return static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(high)) << 32) | static_cast<uint32_t>(low));
}

// This cast is valid because Attach registers the sweep itself, as its IDiscardable, as the
// receiver's owner.
SZRFRWSweep* SweepOf(const ComPtr<IDiscardable>& owner) { return static_cast<SZRFRWSweep*>(owner.Get()); }

}  // namespace

// ---- Receiver --------------------------------------------------------------------------

HRESULT CRWDataEventReceiver::OnItemChanged() {
  // The reference is taken and dropped again; the sweep is told nothing about this event.
  ComPtr<IDiscardable> owner = TakeOwner();
  return S_OK;
}

HRESULT CRWDataEventReceiver::OnDataAdded(LONG channel, LONG countLow, LONG countHigh) {
  // The local reference keeps the sweep alive while it handles the event. With no owner left the
  // event is dropped, and the writer still gets S_OK.
  if (ComPtr<IDiscardable> owner = TakeOwner())
    HandleWriterEvent([&] { SweepOf(owner)->OnDataAdded(channel, Join(countLow, countHigh)); });
  return S_OK;
}

HRESULT CRWDataEventReceiver::OnSweepFinished() {
  // The sweep raises its count and queues an event here; listeners are told later, when that event
  // is executed.
  if (ComPtr<IDiscardable> owner = TakeOwner()) HandleWriterEvent([&] { SweepOf(owner)->OnSweepFinished(); });
  return S_OK;
}

HRESULT CRWDataEventReceiver::OnDataDiscarded(LONG countLow, LONG countHigh, double time) {
  // The count arrives as two halves and is the total discarded so far, not the number added by
  // this event.
  if (ComPtr<IDiscardable> owner = TakeOwner())
    HandleWriterEvent([&] { SweepOf(owner)->OnDataDiscarded(Join(countLow, countHigh), time); });
  return S_OK;
}

// ---- Sweep -------------------------------------------------------------------------------

SZRFRWSweep::SZRFRWSweep(model::DataRecorderSweepsBase* parent, SZRFRWRecorder* recorder)
    : model::DataRecorderSweepBase(parent), recorder_(recorder) {
  // countLock_ makes reading and then raising the sample count or the discarded count one step.
  // fieldsLock_ guards item_ and receiver_ and is held just long enough to copy or move them.
  InitializeCriticalSection(&countLock_);
  InitializeCriticalSection(&fieldsLock_);
  SetFinished(false);
}

SZRFRWSweep::~SZRFRWSweep() {
  // After FinalRelease this finds nothing left to do, since Detach empties both fields. The locks
  // may be deleted only after it, because it enters fieldsLock_.
  Detach();
  DeleteCriticalSection(&fieldsLock_);
  DeleteCriticalSection(&countLock_);
}

void SZRFRWSweep::FinalRelease() {
  Detach();
  ReleaseReaders();
}

void SZRFRWSweep::Attach(IRWData* item, LONG kind) {
  kind_ = kind;
  {
    CriticalSectionGuard guard(fieldsLock_);
    item_ = item;
  }
  // The subscription to an earlier item ends before a new one starts, so one sweep does not keep
  // two receivers. A null item stops here, with the sweep unsubscribed.
  Unsubscribe();
  if (item == nullptr) return;
  SZRFRWRecording* recording = recorder_ ? recorder_->GetLiveRecording() : nullptr;
  // A recording that is being torn down gets no new subscriptions. A sweep without a recording is
  // subscribed as usual.
  if (recording == nullptr || !recording->IsTornDown()) {
    ComPtr<CRWDataEventReceiver> receiver;
    ATL::ThrowIfFailed(CRWDataEventReceiver::Create(receiver));
    ATL::ThrowIfFailed(receiver->Advise(item, static_cast<IDiscardable*>(this)));
    // The teardown may have begun between the first test and Advise, and could then have missed
    // this receiver. The second test takes the subscription back in that case.
    if (recording && recording->IsTornDown()) {
      receiver->Unadvise();
    } else {
      CriticalSectionGuard guard(fieldsLock_);
      receiver_ = receiver;
    }
  }
  VARIANT_BOOL can = VARIANT_FALSE;
  item->CanDiscard(&can);
  // The flag is only set here, not cleared; MarkFinished sets it as well once the sweep has
  // finished.
  if (can != VARIANT_FALSE) discardable_ = true;
}

void SZRFRWSweep::Unsubscribe() {
  ComPtr<CRWDataEventReceiver> receiver;
  {
    CriticalSectionGuard guard(fieldsLock_);
    // Moving the receiver out under the lock means that of two concurrent callers just one ends
    // the subscription. Unadvise runs after the lock is left, because an event under way may need
    // the same lock in Item.
    receiver = std::move(receiver_);
  }
  if (receiver && FAILED(receiver->Unadvise())) SORV_ASSERT_MESSAGE(runtime::kAssertInternal, "%s", "");
}

void SZRFRWSweep::Detach() {
  Unsubscribe();
  // Declared before the guard and so destroyed after it: the writer's item is released when the
  // lock is already free.
  ComPtr<IRWData> item;
  CriticalSectionGuard guard(fieldsLock_);
  item = std::move(item_);
}

// Hands out a reference of its own, so a caller can go on using the item when Detach runs on
// another thread. The result is null once detached.
ComPtr<IRWData> SZRFRWSweep::Item() {
  CriticalSectionGuard guard(fieldsLock_);
  return item_;
}

// Answers from the sweep's own timing, which OnDataDiscarded keeps up to date, without asking the
// writer.
int64_t SZRFRWSweep::GetDiscardedCount() { return GetTiming().firstSampleOffset; }

int64_t SZRFRWSweep::WriterHeldCount() {
  ComPtr<IRWData> item = Item();
  WriterTiming timing;
  // A sweep without an item, or a failed read, counts as holding nothing. RaiseSampleCount then
  // leaves the count where it is.
  if (!item || FAILED(ReadWriterTiming(item.Get(), &timing))) return 0;
  return timing.count > 0 ? timing.count : 0;
}

void SZRFRWSweep::RaiseSampleCount(int64_t held) {
  CriticalSectionGuard counts(countLock_);
  const model::SweepTiming timing = GetTiming();
  // The count includes discarded samples: 50 held after 100 discarded give 150. If 20 more are
  // discarded, 30 held plus 120 give 150 again.
  const int64_t count = std::max<int64_t>(held, 0) + timing.firstSampleOffset;
  // The count never falls: what was announced stays readable.
  if (count > timing.count) SetSampleCount(count);
}

double SZRFRWSweep::GetEndTime() {
  const model::SweepTiming timing = GetTiming();
  const int64_t n = timing.Samples();
  // The end is the time of the last sample, not one interval after it: start 2.0, interval 0.1 and
  // 11 samples give 3.0. Without samples it is the start.
  const double end = n <= 0 ? timing.start : timing.start + static_cast<double>(n - 1) * timing.interval;
  const double processed = recorder_ ? recorder_->GetCurrentEndTime() : std::nan("");
  if (std::isnan(processed)) return end;
  // The end is held back to what the recorder has processed, but not before the start. For a sweep
  // from 2.0 to 3.0, processed 2.5 gives 2.5 and processed 1.0 gives 2.0.
  return std::min(end, std::max(timing.start, processed));
}

model::DataReaderBase* SZRFRWSweep::CreateDataReader(model::DataReaderBase** reader, DataSourceSelect type,
                                                     model::DataChannelBase* channel) {
  if (reader) *reader = nullptr;
  if (type != DataSourceSelect_Continuous && type != DataSourceSelect_Sweeps) return nullptr;
  const LONG k = channel ? channel->GetIndex() : 0;
  // Channel numbers start at 1, while the reader cache is indexed from 0, hence k - 1 below.
  if (k <= 0 || reader == nullptr) return nullptr;
  // Held from the cache lookup until the new reader is stored, so two callers can't both create
  // one for the same channel. OnDataDiscarded takes the same lock to update the cached readers.
  CriticalSectionGuard guard(GetSweepLock());
  model::CRefCountedPtr<model::DataReaderBase> made = GetCachedReader(k - 1);
  if (!made) {
    ComPtr<IRWData> item = Item();
    if (!item || recorder_ == nullptr) return nullptr;
    const double t = recorder_->GetTimeOffset();
    HRESULT hr = E_FAIL;
    // The event test comes first, so an event channel gets the plain reader with its flag set
    // whatever its type code is. A channel that is neither an event channel nor a live one keeps
    // E_FAIL and yields no reader.
    if (channel->GetChannelType() == DataChannelType_Event) {
      hr = SZRFRWDataReader::Create(item.Get(), k, t, true, &made);
    } else if (auto* live = dynamic_cast<ISZRFRWChannel*>(channel)) {
      const int code = live->GetChannelTypeCode();
      if (static_cast<unsigned>(code) > 99u)
        SORV_ASSERT_MESSAGE(runtime::kAssertInternal, "Unexpected channelType = %d", code);
      if (code == kChannelTimer || code == kChannelTimerUni) {
        const auto dataType = static_cast<uint32_t>(channel->GetDataTypeCode());
        // Data type 0x40004 selects the angle reader. The other timer channels get the counter
        // reader, which also takes the channel's gate time and pulse timeout.
        hr = dataType == 0x40004u
                 ? SZRFRWTimerCounterAngleDataReader::Create(item.Get(), k, t, code, dataType, &made)
                 : SZRFRWTimerCounterDataReader::Create(item.Get(), k, t, code, dataType, live->GetGateTimeSetting(),
                                                        live->GetPulseTimeoutSetting(), &made);
      } else if (code == kChannelCalculated) {
        hr = SZRFRWAsyncDataReader::Create(item.Get(), k, t, &made);
      } else {
        hr = SZRFRWDataReader::Create(item.Get(), k, t, false, &made);
      }
    }
    if (FAILED(hr) || !made) return nullptr;
    // The discarded count is set before the reader enters the cache, so nobody gets a reader that
    // still numbers its samples from the first held one.
    if (auto* live = dynamic_cast<SZRFRWDataReader*>(made.get())) live->SetDiscardedCount(GetDiscardedCount());
    CacheReader(k - 1, made.get());
  }
  *reader = made.Detach();
  return *reader;
}

void SZRFRWSweep::OnDataAdded(LONG channel, int64_t count) {
  // The smaller of the announced count and what the writer holds now is used, so the sweep does
  // not promise samples that can't be read yet.
  RaiseSampleCount(std::min(count, WriterHeldCount()));
  model::QueueDecoupledEvent(new CRWDataAddedEvent(this, channel));
}

void SZRFRWSweep::OnSweepFinished() {
  // The final count is in place before the finishing event is queued, so its listeners find the
  // last samples.
  RaiseSampleCount(WriterHeldCount());
  // The exchange lets the first call through and no other, so a repeated notice from the writer
  // queues no second event.
  if (!finishedQueued_.exchange(true)) model::QueueDecoupledEvent(new CRWSweepFinishedEvent(this));
}

void SZRFRWSweep::OnDataDiscarded(int64_t count, double time) {
  if (count < 0) {
    SORV_ASSERT_MESSAGE(runtime::kAssertInput, "Negative discarded count %lld left out", static_cast<long long>(count));
    return;
  }
  CriticalSectionGuard counts(countLock_);
  const model::SweepTiming timing = GetTiming();
  // Discards only grow; the count (held + discarded) stays, so no held
  // sample changes its number.
  if (count <= timing.firstSampleOffset) return;
  const double offset = recorder_ ? recorder_->GetTimeOffset() : 0.0;
  // The timing first, without the sweep lock (the list's lock follows it);
  // a reader made from now on takes the new count, and the sweep lock
  // orders the cached ones after it.
  if (timing.count < count) SetSampleCount(count);
  SetFirstSampleOffset(count, offset + time);
  CriticalSectionGuard guard(GetSweepLock());
  for (const auto& reader : GetCachedReaders())
    if (auto* live = dynamic_cast<SZRFRWDataReader*>(reader.get())) live->SetDiscardedCount(count);
}

void SZRFRWSweep::NotifyDataAdded(LONG channel) {
  if (recorder_ == nullptr) return;
  const model::SweepTiming timing = GetTiming();
  // Announces the range from the sweep's start to its current end, not just the newly added
  // samples.
  recorder_->NotifyDataAdded(kind_, timing.start, GetEndTime(), channel);
}

void SZRFRWSweep::MarkFinished() {
  // Set before the finished state, so whoever sees the sweep finished finds it discardable too.
  discardable_ = true;
  SetFinished(true);
}

STDMETHODIMP SZRFRWSweep::Discard() {
  return ATL::ComGuard([&]() -> HRESULT {
    // Permission is checked before the item, so a sweep that may not be discarded yet gives that
    // answer even when it is already detached.
    if (!discardable_) return runtime::ReportErrorInfo(ResultError_DiscardNotAllowed, GUID_NULL, IID_IDiscardable);
    ComPtr<IRWData> item = Item();
    if (!item) return runtime::ReportErrorInfo(E_INVALIDARG, GUID_NULL, IID_IDiscardable);
    ComPtr<IRWDiscard> discard;
    const HRESULT hr = item->QueryInterface(IID_IRWDiscard, reinterpret_cast<void**>(&discard));
    // An item without the discard interface gives E_INVALIDARG, the same as a detached sweep;
    // other query failures are reported with their own code.
    if (hr == E_NOINTERFACE || (SUCCEEDED(hr) && !discard))
      return runtime::ReportErrorInfo(E_INVALIDARG, GUID_NULL, IID_IDiscardable);
    if (FAILED(hr)) return runtime::ReportErrorInfo(hr, GUID_NULL, IID_IDiscardable);
    return discard->RequestDiscard(static_cast<LONG>(0x80000000u));
  });
}

// ---- Decoupled events ---------------------------------------------------------------------

CRWDataAddedEvent::CRWDataAddedEvent(SZRFRWSweep* sweep, LONG channel) : sweep_(sweep), channel_(channel) {
  // The queue may run the event long after it was created, so the event holds a reference to the
  // sweep until it is destroyed.
  if (sweep_) static_cast<IDiscardable*>(sweep_)->AddRef();
}

CRWDataAddedEvent::~CRWDataAddedEvent() {
  if (sweep_) static_cast<IDiscardable*>(sweep_)->Release();
}

model::DecoupledEventKey CRWDataAddedEvent::GetMergeKey() {
  model::DataRecorderBase* recorder = sweep_ ? sweep_->GetRecorder() : nullptr;
  if (recorder == nullptr) {
    SORV_ASSERT_MESSAGE(runtime::kAssertInternal, "%s", "");
    return {};
  }
  // The sweep is not part of the key: events for the same channel from two sweeps of one recorder
  // have equal keys.
  return {channel_, recorder->GetIndex(), recorder->GetMainframe()};
}

void CRWDataAddedEvent::Execute() {
  if (sweep_) HandleWriterEvent([&] { sweep_->NotifyDataAdded(channel_); });
}

void CRWSweepFinishedEvent::Execute() {
  if (sweep_) HandleWriterEvent([&] {
      // The state changes before the notice goes out, so listeners already see a finished sweep.
      // The notice carries -1 in place of a channel number.
      sweep_->MarkFinished();
      sweep_->NotifyDataAdded(-1);
    });
}

CRWRecorderEvent::CRWRecorderEvent(SZRFRWRecorder* recorder) : recorder_(recorder) {
  // Keeps the recorder alive while the event waits. The destructor gives the reference back unless
  // the event has already done so and cleared the pointer.
  if (recorder_) recorder_->AddRef();
}

CRWRecorderEvent::~CRWRecorderEvent() {
  if (recorder_) recorder_->Release();
}

void CRWRecorderDataProcessedToEvent::Execute() {
  // The range was fixed when the event was made; what the recorder has processed since then is not
  // added.
  if (recorder_) HandleWriterEvent([&] { recorder_->NotifyDataAdded(DataSourceSelect_Mixed, first_, last_, -1); });
}

void CRWRecorderFinishedEvent::Execute() {
  if (recorder_) HandleWriterEvent([&] { recorder_->ProcessFinished(DataSourceStatus_Static); });
}

void CRWRecorderSweepCountChanged::Execute() {
  if (recorder_) HandleWriterEvent([&] { recorder_->NotifySweepCountChanged(); });
}

void CRWRecorderTriggerInfoChangedEvent::Execute() {
  if (recorder_ == nullptr) return;
  HandleWriterEvent([&] {
    const TriggerRecord record = DecodeTriggerInfoRecord(record_);
    int flags = 0;
    recorder_->AddTriggerFlags(record, &flags);
    // The range notice takes precedence: with both flags set, the time mark notice is not sent.
    // Offset 100 and record time 2.5 announce the range 102.5 to 112.5.
    if (flags & kTriggerFlagAnnounceRange) {
      const double x = recorder_->GetTimeOffset() + record.time;
      if (model::DataRecordingBase* recording = recorder_->GetRecording()) recording->NotifyRangeChanged(x, x + 10);
    } else if (flags & kTriggerFlagSweepsChanged) {
      recorder_->FireTimeMarksChanged();
    }
  });
  // The recorder goes early: its last reference may end the recording.
  SZRFRWRecorder* recorder = recorder_;
  // Cleared before the release, so that the base destructor does not release the recorder a second
  // time.
  recorder_ = nullptr;
  recorder->Release();
}

}  // namespace sorv::szrf
