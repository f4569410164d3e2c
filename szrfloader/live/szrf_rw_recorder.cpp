// SZRFRWRecorder: channels, items, scaling records and the finish of a live
// recorder.
#include "szrfloader/live/writer_values.h"
#include "szrfloader/live/szrf_rw_recorder.h"

#include <cmath>

#include "model/xml_helpers.h"
#include "runtime/diagnostics.h"
#include "szrfloader/live/channel_description.h"
#include "szrfloader/live/live_records.h"
#include "szrfloader/live/szrf_rw_channels.h"
#include "szrfloader/live/szrf_rw_recording.h"
#include "szrfloader/live/szrf_rw_sweep.h"

namespace sorv::szrf {

using ATL::Bstr;
using ATL::ComPtr;
using runtime::CriticalSectionGuard;

namespace {

// Every item of a recorder's list, with references.
std::vector<ComPtr<SZRFRWSweep>> LiveItems(model::DataRecorderSweepsBase* list) {
  std::vector<ComPtr<SZRFRWSweep>> items;
  for (long i = 1; list && i <= list->GetCount(); ++i)
    if (auto* sweep = dynamic_cast<SZRFRWSweep*>(list->GetSweep(i))) items.emplace_back(sweep);
  return items;
}

}  // namespace

// ---- Receiver ----------------------------------------------------------------------------

HRESULT CRWRecorderEventReceiver::OnSweepsAdded() {
  // TakeOwner yields a counted reference, so the recorder outlives the handling; without an owner
  // the event is dropped. The writer gets S_OK in either case, as it does from the other handlers
  // here, whatever happens on this side.
  if (ComPtr<SZRFRWRecorder> owner = TakeOwner()) HandleWriterEvent([&] { return owner->OnItemsAdded(0); });
  return S_OK;
}

HRESULT CRWRecorderEventReceiver::OnSegmentsAdded() {
  if (ComPtr<SZRFRWRecorder> owner = TakeOwner()) HandleWriterEvent([&] { return owner->OnItemsAdded(1); });
  return S_OK;
}

HRESULT CRWRecorderEventReceiver::OnVNormsAdded() {
  if (ComPtr<SZRFRWRecorder> owner = TakeOwner()) HandleWriterEvent([&] { owner->OnVNormsAdded(); });
  return S_OK;
}

HRESULT CRWRecorderEventReceiver::OnFinished() {
  if (ComPtr<SZRFRWRecorder> owner = TakeOwner()) HandleWriterEvent([&] { owner->OnFinished(); });
  return S_OK;
}

HRESULT CRWRecorderEventReceiver::OnDataProcessedTo(double time) {
  if (ComPtr<SZRFRWRecorder> owner = TakeOwner()) HandleWriterEvent([&] { owner->OnDataProcessedTo(time); });
  return S_OK;
}

// ---- Recorder ------------------------------------------------------------------------------

SZRFRWRecorder::SZRFRWRecorder(model::DataRecordersBase* parent)
    : SZRFRecorderBase(parent), processedTo_(std::nan("")) {
  InitializeCriticalSection(&fieldsLock_);
  // Nothing is taken over before the writer reports a top dead centre.
  SZRFRecorderBase::SetTopDeadCenter(std::nan(""));
}

SZRFRWRecorder::~SZRFRWRecorder() {
  DeleteCriticalSection(&fieldsLock_);
}

void SZRFRWRecorder::FinalRelease() {
  // Detach walks the channels, so it must come before ReleaseChannels.
  HandleWriterEvent([&] { Detach(); });
  ReleaseChannels();
}

SZRFRWRecording* SZRFRWRecorder::GetLiveRecording() { return dynamic_cast<SZRFRWRecording*>(GetRecording()); }

ComPtr<IRWRecorder> SZRFRWRecorder::Writer() {
  // Hands out a reference of its own, so callers can go on using the writer after the lock is
  // left, even if Detach empties the field meanwhile. Callers must expect null.
  CriticalSectionGuard guard(fieldsLock_);
  return writer_;
}

void SZRFRWRecorder::Attach(IRWRecorder* writer, model::DataGroupBase* group) {
  if (writer == nullptr) return;
  {
    CriticalSectionGuard guard(fieldsLock_);
    writer_ = writer;
  }
  Bstr name;
  writer->GetIdentity(&name, &serial_, &physical_);
  double duration = 0, preTrigger = 0;
  LONG mode = 0;
  writer->GetSweepSettings(&duration, &preTrigger, &mode);
  SetStorageMode(mode);
  ATL::ThrowIfFailed(SetNames(name, physical_, group));
}

// ---- Channels --------------------------------------------------------------------------------

void SZRFRWRecorder::BuildChannels() { HandleWriterEvent([&] { CreateChannels(); }); }

// Brings a newly attached recorder up to date: channels first, since scaling records are looked up
// by channel, then the subscription, then what the writer already holds.
void SZRFRWRecorder::CreateChannels() {
  ComPtr<IRWRecorder> writer = Writer();
  if (!writer || GetOrCreateChannelCollection() == nullptr) return;
  LONG count = 0;
  writer->GetChannelCount(&count);
  for (LONG i = 1; i <= count; ++i) {
    ComPtr<IRWChannelBase> channel;
    writer->GetChannel(i, &channel);
    // Each channel has its own HandleWriterEvent call, so that one that cannot be made does not
    // take the remaining ones with it.
    if (channel) HandleWriterEvent([&] { CreateChannel(i, channel.Get()); });
  }
  if (ComPtr<IRWRecorderInfo> info = QueryWriterInterface<IRWRecorderInfo>(writer.Get(), IID_IRWRecorderInfo)) {
    double end = std::nan("");
    info->GetCurrentEndTime(&end);
    CriticalSectionGuard guard(fieldsLock_);
    processedTo_ = end;
  }
  SZRFRWRecording* recording = GetLiveRecording();
  // No subscription is made for a recording already torn down. The test is repeated once receiver_
  // is set, because a teardown that ran in between had no receiver to remove yet.
  if (recording == nullptr || !recording->IsTornDown()) {
    ComPtr<CRWRecorderEventReceiver> receiver;
    ATL::ThrowIfFailed(CRWRecorderEventReceiver::Create(receiver));
    ATL::ThrowIfFailed(receiver->Advise(writer.Get(), this));
    CriticalSectionGuard guard(fieldsLock_);
    receiver_ = receiver;
  }
  if (recording && recording->IsTornDown()) UnadviseAll();
  // Subscribing comes before this catch-up: an item added in between raises an event, and the
  // known counters keep it from being taken twice. The other order would leave a gap in which
  // additions go unseen.
  OnVNormsAdded();
  OnItemsAdded(0);
  OnItemsAdded(1);
  // Starts as true, so a writer that leaves the flag untouched counts as finished.
  VARIANT_BOOL finished = VARIANT_TRUE;
  writer->IsFinished(&finished);
  if (finished != VARIANT_FALSE) OnFinished();
}

void SZRFRWRecorder::CreateChannel(LONG number, IRWChannelBase* channel) {
  model::DataChannelsBase* channels = GetOrCreateChannelCollection();
  // One live channel of class Object, bound before it joins the collection.
  auto make = [&](auto* object) {
    if (object == nullptr) ATL::ThrowIfFailed(E_OUTOFMEMORY);
    // A failure is held in hr until the creation reference has been given up and is thrown after
    // that, so a half-bound object neither leaks nor reaches the collection.
    const HRESULT hr = ATL::ComGuard([&] { object->Attach(number, channel); });
    if (SUCCEEDED(hr)) AddCatalogueChannel(object);
    model::InternalReleaseOf(object);
    ATL::ThrowIfFailed(hr);
  };
  const int type = ReadWriterChannelType(channel);
  switch (type) {
    case kChannelAnalog:
      make(SZRFRWChannelObject::Create(channels));
      break;
    case kChannelEvent:
      make(SZRFRWEventChannelObject::Create(channels));
      break;
    case kChannelPacked:
      make(SZRFRWPackedChannelObject::Create(channels));
      break;
    case kChannelTimer:
    case kChannelTimerUni:
      make(SZRFRWTimerChannelObject::Create(channels));
      break;
    case kChannelCalculated: {
      // Without IRWDataInfo the channel is taken for an ordinary calculated one. With it, format
      // is reset to 0 first, so a call that fills in nothing matches neither format and no channel
      // is made.
      LONG format = kAsyncCalculated, reduced = 0;
      if (ComPtr<IRWDataInfo> info = QueryWriterInterface<IRWDataInfo>(channel, IID_IRWDataInfo)) {
        format = 0;
        info->GetDataType(0, &format, &reduced);
      } else {
        SORV_ASSERT_MESSAGE(runtime::kAssertInternal,
                            "Error retrieving data info interface. Writer and reader are not compatible!");
      }
      if (format == kAsyncCalculated) make(SZRFRWCalculatedChannelObject::Create(channels));
      else if (format == kAsyncHarmonic)
        make(SZRFRWHarmonicAnalysisChannelObject::Create(channels));
      break;
    }
    case kChannelAlias: {
      ComPtr<IXMLDOMElement> root;
      // An alias whose description cannot be loaded or read is left out without an error, and the
      // other channels are still made.
      if (FAILED(LoadChannelDescription(channel, root)) || !root) break;
      auto* alias = SZRFRWAliasChannelObject::Create(channels);
      if (alias == nullptr) ATL::ThrowIfFailed(E_OUTOFMEMORY);
      if (SUCCEEDED(alias->ReadChannelInfo(number, root.Get()))) {
        alias->ReadAliasProperties(root.Get());
        AddCatalogueChannel(alias);
        // An alias may refer to a channel of another recorder. Listing it with the recording lets
        // that recorder's ForEachAliasOf find it.
        if (SZRFRWRecording* recording = GetLiveRecording()) recording->AddAlias(alias);
      }
      model::InternalReleaseOf(alias);
      break;
    }
    default:
      break;
  }
}

// ---- Items and scaling records -------------------------------------------------------------

HRESULT SZRFRWRecorder::OnItemsAdded(LONG kind) {
  if (kind != 0 && kind != 1) return E_FAIL;
  LONG n = 0;
  int flags = 0;
  double first = std::nan(""), last = std::nan(""), offset = 0;
  {
    // The recorder lock: the channel build and the triggers' collection
    // take it too, so no other lock of ours may stand before it here.
    ObjectLock lock(this);
    GetChannels();
    ComPtr<IRWRecorder> writer = Writer();
    if (!writer) return S_OK;
    LONG& known = kind == 0 ? knownSweeps_ : knownSegments_;
    // Until the top dead centre is valid, n stays 0 and the items wait for SetTopDeadCenter, as
    // their times depend on the offset. With 7 items reported and 5 known, n is 2 and numbers 6
    // and 7 are fetched.
    if (IsTDCValid()) {
      LONG total = 0;
      if (kind == 0)
        writer->GetSweepCount(&total);
      else
        writer->GetSegmentCount(&total);
      n = total - known;
    }
    if (kind == 0) UpdateSweepSettings();
    if (n < 1) return S_OK;
    offset = GetTimeOffset();
    model::DataRecorderSweepsBase* list =
        GetSweepList(kind == 0 ? DataSourceSelect_Sweeps : DataSourceSelect_Continuous);
    LONG taken = 0;
    for (LONG k = 0; k < n; ++k) {
      ComPtr<IUnknown> object;
      if (kind == 0)
        writer->GetSweep(known + k + 1, &object);
      else
        writer->GetSegment(known + k + 1, &object);
      ComPtr<IRWData> item = QueryWriterInterface<IRWData>(object.Get(), IID_IRWData);
      // Stops and does not skip: the counter can only express an unbroken run of items taken, so
      // going past a missing one would lose it.
      if (!item) break;
      WriterTiming timing;
      ReadWriterTiming(item.Get(), &timing);
      const ItemTiming use = ClassifyItemTiming(timing.interval, timing.count);
      if (use == ItemTiming::kLater) break;  // asked again on the next event
      // Counted before the usability test, so an item left out for its timing is not fetched and
      // reported again on the next event.
      ++taken;
      if (use == ItemTiming::kSkip) {
        SORV_ASSERT_MESSAGE(runtime::kAssertInput, "Item %d of recorder %d left out: unusable timing",
                            known + k + 1, GetIndex());
        continue;
      }
      LONGLONG discarded = 0;
      item->GetDiscardedCount(&discarded);
      if (discarded < 0) discarded = 0;
      const double start = timing.start + offset;
      model::DataTriggerBase* trigger = nullptr;
      if (kind == 0) {
        const TriggerRecord record = DecodeTriggerInfoRecord(EncodeTriggerRecord(TriggerOfItem(timing)));
        trigger = AddTriggerFlags(record, &flags);
        if (trigger) {
          // first and last hold trigger times without the time offset, which is added when the
          // range is announced.
          if (std::isnan(first)) first = record.time;
          last = record.time;
        }
      }
      if (list == nullptr) continue;
      SZRFRWSweepObject* sweep = SZRFRWSweepObject::Create(list, this);
      if (sweep == nullptr) ATL::ThrowIfFailed(E_OUTOFMEMORY);
      // Counted in the reader's numbering: held + discarded, from d + 1.
      sweep->SetTiming(start, timing.interval, timing.count + discarded, trigger);
      sweep->SetFirstSampleOffset(discarded, start);
      const HRESULT hr = ATL::ComGuard(
          [&] { sweep->Attach(item.Get(), kind == 0 ? DataSourceSelect_Sweeps : DataSourceSelect_Continuous); });
      // The item joins the list only once it is bound. The creation reference is given up in
      // either case, before a failure is thrown.
      if (SUCCEEDED(hr)) list->Add(sweep);
      sweep->InternalRelease();
      ATL::ThrowIfFailed(hr);
    }
    // Still under the lock, so a second call on another thread cannot take the same items.
    known += taken;
  }
  // first stays NaN if no sweep trigger was added, and then no range is announced. The lock is
  // left by now, so listeners are not called inside it.
  if (!std::isnan(first)) {
    if (flags & kTriggerFlagAnnounceRange)
      if (model::DataRecordingBase* recording = GetRecording())
        recording->NotifyRangeChanged(offset + first, offset + last);
    if (flags & kTriggerFlagSweepsChanged) FireTimeMarksChanged();
  }
  if (kind == 0) model::QueueDecoupledEvent(new CRWRecorderSweepCountChanged(this));
  return S_OK;
}

void SZRFRWRecorder::UpdateSweepSettings() {
  model::DataRecorderSweepsBase* list = GetSweepList(DataSourceSelect_Sweeps);
  ComPtr<IRWRecorder> writer = Writer();
  if (list == nullptr || !writer) return;
  double duration = std::nan(""), preTrigger = 0;
  list->GetSweepSettings(&duration, &preTrigger);
  // A duration already in the list is final, so the writer is not asked again. One of 0 or less is
  // not stored, which leaves the question open for the next call.
  if (!std::isnan(duration)) return;
  LONG mode = 0;
  duration = 0;
  writer->GetSweepSettings(&duration, &preTrigger, &mode);
  SetStorageMode(mode);
  if (duration > 0) list->SetSweepSettings(duration, preTrigger);
}

void SZRFRWRecorder::OnVNormsAdded() {
  // Record times need the offset, so nothing is taken before the top dead centre is valid;
  // SetTopDeadCenter calls here again then.
  if (!IsTDCValid()) return;
  ObjectLock lock(this);
  model::DataChannelsBase* channels = GetChannels();
  ComPtr<IRWRecorder> writer = Writer();
  if (!writer || channels == nullptr) return;
  LONG total = 0;
  writer->GetVNormCount(&total);
  const LONG wanted = total - knownVNorms_;
  if (wanted <= 0) return;
  ATL::Variant answer;
  writer->GetVNorms(knownVNorms_ + 1, wanted, &answer);
  const std::vector<VNormRecord> records = DecodeWriterVNorms(answer, wanted);
  const double offset = GetTimeOffset();
  ComPtr<IRWRecorderInfo> info = QueryWriterInterface<IRWRecorderInfo>(writer.Get(), IID_IRWRecorderInfo);
  for (const VNormRecord& record : records) {
    model::DataChannelBase* channel = channels->FindByIndex(record.channelIndex);
    if (channel == nullptr || channel->GetChannelType() == DataChannelType_Event) continue;
    std::vector<uint8_t> linearization;
    if (record.hasLinearization && record.linearizationId != 0)
      linearization = WriterLinearization(info.Get(), record.linearizationId);
    channel->AddVNorm(record.valid ? -1 : 0, record.time + offset, record.y0Intern, record.yStepIntern,
                      record.y0User, record.yStepUser, record.y0, record.yStep, record.displayFrom, record.displayTo,
                      linearization.empty() ? nullptr : linearization.data(), linearization.size());
  }
  // Counts the records decoded, not those wanted: if 3 of 5 came, the other 2 are asked for next
  // time. Records passed over for an unknown or event channel count as well.
  knownVNorms_ += static_cast<LONG>(records.size());
}

std::vector<uint8_t> SZRFRWRecorder::WriterLinearization(IRWRecorderInfo* info, uint32_t id) {
  if (info == nullptr) return {};
  ComPtr<IRWLinearization> values;
  info->GetLinearization(id, &values);
  if (!values) return {};
  LONG type = 0;
  values->GetLinearizationType(&type);
  SAFEARRAY* array = nullptr;
  values->GetValues(&array);
  std::vector<uint8_t> record = BuildLinearizationRecord(id, type, array);
  if (array) SafeArrayDestroy(array);
  return record;
}

// ---- Times, finish, announcements --------------------------------------------------------

double SZRFRWRecorder::GetCurrentEndTime() {
  // NaN means there is no end to report: the recorder has finished, or the writer has given no
  // time.
  if (finished_.load()) return std::nan("");
  CriticalSectionGuard guard(fieldsLock_);
  return processedTo_;
}

void SZRFRWRecorder::SetTopDeadCenter(double seconds) {
  SZRFRecorderBase::SetTopDeadCenter(seconds);
  if (!IsTDCValid()) return;
  // Events that came before a valid top dead centre took nothing over, so everything is caught up
  // here. After that the channels and aliases are told of the whole time range at once.
  OnVNormsAdded();
  OnItemsAdded(0);
  OnItemsAdded(1);
  const double first = GetFirstTime(), last = GetLastTime(), end = GetCurrentEndTime();
  if (model::DataChannelsBase* channels = GetChannels())
    for (long i = 1; i <= channels->GetCount(); ++i)
      if (model::CModelPtr<model::DataChannelBase> channel = channels->GetChannel(i))
        channel->NotifyDataAdded(DataSourceSelect_Mixed, first, last, end);
  ForEachAliasOf(-1, [&](model::DataChannelBase* alias) {
    alias->NotifyDataAdded(DataSourceSelect_Mixed, first, last, end);
  });
}

// Walks the recording's aliases and picks those whose target belongs to this recorder. A
// physicalIndex of -1 takes all of these; another value needs a target whose physical channel has
// that index.
void SZRFRWRecorder::ForEachAliasOf(LONG physicalIndex, const std::function<void(model::DataChannelBase*)>& f) {
  SZRFRWRecording* recording = GetLiveRecording();
  if (recording == nullptr) return;
  for (const auto& alias : recording->Aliases()) {
    model::DataChannelBase* target = alias->Referenced();
    if (target == nullptr || target->GetRecorder() != this) continue;
    model::DataChannelBase* physical = target->GetPhysicalChannel();
    if (physicalIndex != -1 && (physical == nullptr || physical->GetIndex() != physicalIndex)) continue;
    f(alias.get());
  }
}

void SZRFRWRecorder::NotifyDataAdded(LONG type, double start, double end, LONG physicalIndex) {
  model::DataRecorderBase::NotifyDataAdded(type, start, end, physicalIndex);
  if (std::isnan(start) || std::isnan(end)) return;
  const double limit = GetCurrentEndTime();
  // An alias of this recorder's own channels was told above already; the
  // announced end makes the second telling announce nothing.
  ForEachAliasOf(physicalIndex, [&](model::DataChannelBase* alias) {
    // The mixed source is told whatever the type; the test avoids telling it twice when type is
    // Mixed already.
    if (type != DataSourceSelect_Mixed) alias->NotifyDataAdded(type, start, end, limit);
    alias->NotifyDataAdded(DataSourceSelect_Mixed, start, end, limit);
  });
}

void SZRFRWRecorder::OnDataProcessedTo(double time) {
  // A time that arrives after the finish must not set an end again, since a finished recorder
  // reports NaN.
  if (finished_.load()) {
    CriticalSectionGuard guard(fieldsLock_);
    processedTo_ = std::nan("");
    return;
  }
  {
    CriticalSectionGuard guard(fieldsLock_);
    // Repeated reports of the same time queue no event. NaN equals nothing, so the first report
    // after a NaN goes through.
    if (processedTo_ == time) return;
    processedTo_ = time;
  }
  // The items' ends follow the processed-to time.
  for (LONG type : {DataSourceSelect_Continuous, DataSourceSelect_Sweeps})
    if (model::DataRecorderSweepsBase* list = GetSweepList(type))
      if (model::DataRecorderSweepBase* lastItem = list->GetSweep(list->GetCount())) lastItem->NotifyEndChanged();
  model::QueueDecoupledEvent(new CRWRecorderDataProcessedToEvent(this, GetFirstTime(), GetLastTime()));
}

void SZRFRWRecorder::OnFinished() {
  finished_ = true;
  {
    CriticalSectionGuard guard(fieldsLock_);
    processedTo_ = std::nan("");
  }
  // Can be reached twice, by the writer's event and by the IsFinished test in CreateChannels. The
  // exchange lets one caller queue the two events, with the processed-to event ahead of the
  // finish.
  if (!finishQueued_.exchange(true)) {
    model::QueueDecoupledEvent(new CRWRecorderDataProcessedToEvent(this, GetFirstTime(), GetLastTime()));
    model::QueueDecoupledEvent(new CRWRecorderFinishedEvent(this));
  }
  UnadviseAll();
}

void SZRFRWRecorder::ProcessFinished(DataSourceStatus status) {
  if (finishProcessed_.load()) return;
  {
    CriticalSectionGuard guard(fieldsLock_);
    processedTo_ = std::nan("");
  }
  // If no top dead centre was reported, 0 is used, because the items held back for it would
  // otherwise not be taken at all.
  if (!IsTDCValid()) SetTopDeadCenter(0.0);
  // Items whose interval the writer set after announcing them are taken
  // now: no later event would bring them.
  OnItemsAdded(0);
  OnItemsAdded(1);
  for (LONG type : {DataSourceSelect_Continuous, DataSourceSelect_Sweeps})
    for (const auto& item : LiveItems(GetSweepList(type))) item->SetFinished(true);
  // Counted finished and the recording told (the end mark, by the last
  // recorder) before the sources announce the finish: a client that waits
  // for them finds the end marked.
  if (finishProcessed_.exchange(true)) return;
  if (SZRFRWRecording* recording = GetLiveRecording()) HandleWriterEvent([&] { recording->OnRecorderFinished(); });
  if (model::DataChannelsBase* channels = GetChannels())
    for (long i = 1; i <= channels->GetCount(); ++i)
      if (model::CModelPtr<model::DataChannelBase> channel = channels->GetChannel(i)) channel->SetStatus(status);
  ForEachAliasOf(-1, [&](model::DataChannelBase* alias) { alias->SetStatus(status); });
}

void SZRFRWRecorder::NotifySweepCountChanged() {
  if (model::DataChannelsBase* channels = GetChannels())
    for (long i = 1; i <= channels->GetCount(); ++i)
      if (model::CModelPtr<model::DataChannelBase> channel = channels->GetChannel(i)) {
        channel->FireInfoChanged(DataSourceSelect_Mixed, DataSrcInfoMaskItem_SweepCount);
        channel->FireInfoChanged(DataSourceSelect_Sweeps, DataSrcInfoMaskItem_SweepCount);
      }
  ForEachAliasOf(-1, [](model::DataChannelBase* alias) {
    alias->FireInfoChanged(DataSourceSelect_Mixed, DataSrcInfoMaskItem_SweepCount);
    alias->FireInfoChanged(DataSourceSelect_Sweeps, DataSrcInfoMaskItem_SweepCount);
  });
}

// ---- Readers --------------------------------------------------------------------------------

STDMETHODIMP SZRFRWRecorder::get_Sweeps(ISweeps** pVal) {
  if (pVal == nullptr) return ReportError(E_POINTER);
  *pVal = nullptr;
  HandleWriterEvent([&] { return OnItemsAdded(0); });
  return S_OK;
}

model::DataReaderBase* SZRFRWRecorder::CreateDataReader(model::DataReaderBase** reader, DataSourceSelect type,
                                                        model::DataChannelBase* channel,
                                                        model::DataRecorderSweepBase* sweep) {
  if (reader) *reader = nullptr;
  // Answers null unless a live sweep is read as continuous or sweep data. Creation runs under the
  // reader lock, which UnadviseAll takes as well, so the two cannot overlap.
  if (type != DataSourceSelect_Continuous && type != DataSourceSelect_Sweeps) return nullptr;
  if (dynamic_cast<SZRFRWSweep*>(sweep) == nullptr || channel == nullptr) return nullptr;
  CriticalSectionGuard guard(GetReaderLock());
  return model::DataRecorderBase::CreateDataReader(reader, type, channel, sweep);
}

// ---- Subscriptions --------------------------------------------------------------------------

template <class F>
void SZRFRWRecorder::ForEachLiveChannel(F&& f) {
  // The channel list counts from 1 and the physical one from 0. Objects that are not live channels
  // drop out at the cast.
  model::DataChannelsBase* channels = GetOrCreateChannelCollection();
  if (channels == nullptr) return;
  for (long i = 1; i <= channels->GetCount(); ++i)
    if (auto* live = dynamic_cast<ISZRFRWChannel*>(channels->GetChannel(i))) f(live);
  // Event and packed channels stand apart from the list (physical).
  for (int i = 0; i < channels->GetPhysicalCount(); ++i)
    if (auto* physical = dynamic_cast<ISZRFRWChannel*>(channels->GetPhysicalAt(i))) f(physical);
}

// Can run more than once: receiver_ is moved out, so a second call finds none. The reader lock is
// taken before fieldsLock_, an order to keep. Unadvise runs with fieldsLock_ already left, so the
// field stays reachable for other threads meanwhile.
void SZRFRWRecorder::UnadviseAll() {
  CriticalSectionGuard guard(GetReaderLock());
  ComPtr<CRWRecorderEventReceiver> receiver;
  {
    CriticalSectionGuard fields(fieldsLock_);
    receiver = std::move(receiver_);
  }
  if (receiver) receiver->Unadvise();
  ForEachLiveChannel([](ISZRFRWChannel* channel) { channel->Shutdown(); });
  for (LONG type : {DataSourceSelect_Sweeps, DataSourceSelect_Continuous})
    for (const auto& item : LiveItems(GetSweepList(type))) item->Unsubscribe();
}

void SZRFRWRecorder::Detach() {
  // Subscriptions go first, so that events are switched off before the channels and items lose
  // what they are bound to.
  UnadviseAll();
  {
    // Declared ahead of the guard so that it is destroyed after it: the reference is released with
    // fieldsLock_ already free.
    ComPtr<IRWRecorder> writer;
    CriticalSectionGuard guard(fieldsLock_);
    writer = std::move(writer_);
  }
  ForEachLiveChannel([](ISZRFRWChannel* channel) { channel->Detach(); });
  for (LONG type : {DataSourceSelect_Sweeps, DataSourceSelect_Continuous})
    for (const auto& item : LiveItems(GetSweepList(type))) item->Detach();
}

}  // namespace sorv::szrf
