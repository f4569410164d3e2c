// A wrapped recorder: its channels, triggers and sweeps built once from the
// legacy channel group, and its readers.
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <limits>

#include "ErrorCodes.h"
#include "build_result.h"
#include "legacy_walk.h"
#include "model/triggers.h"
#include "model/xml_helpers.h"
#include "platform/utf.h"
#include "szrfloader/adapters/wrapper_reader.h"
#include "szrfloader/adapters/wrapper_recording.h"

namespace sorv::adapters {

using ATL::Bstr;
using ATL::ComPtr;

namespace {

std::u16string Formatted(const char* format, long long n) {
  // Text beyond 47 characters is cut, so a format must leave room for the number; it must hold
  // exactly one %lld.
  char text[48];
  std::snprintf(text, sizeof text, format, n);
  return platform::ToUtf16(text);
}

TriggerSourceInfo TriggerSourceOf(legacy::zelTriggerSource source) {
  switch (source) {
    case legacy::zelTriggerSrcExternal: return TriggerSource_External;
    case legacy::zelTriggerSrcManual: return TriggerSource_Manual;
    case legacy::zelTriggerSrcChannel: return TriggerSource_Channel;
    default: return TriggerSource_Unknown;
  }
}

}  // namespace

IRecordingRecorder::IRecordingRecorder(model::DataRecordersBase* parent) : DataRecorderBase(parent) {}

IRecordingRecorder::~IRecordingRecorder() {
  // Destroying the array also releases the channel info references it holds.
  if (channelInfos_) SafeArrayDestroy(channelInfos_);
}

HRESULT IRecordingRecorder::Init(legacy::IChannelGroup* channelGroup, model::DataGroupBase* group) {
  if (channelGroup == nullptr) return E_POINTER;
  channelGroup_ = channelGroup;
  const LONG index = NumberOf<LONG>(channelGroup, &legacy::IChannelGroup::get_Index);
  // The name comes from the legacy index and serves for both names: index 1 gives "Recorder1".
  // Channels are not built here.
  const std::u16string name = Formatted("Recorder%lld", index);
  return SetNames(name.c_str(), name.c_str(), group);
}

// Asks the group afresh on each call instead of keeping the recording; callers have to handle a
// null answer.
ComPtr<legacy::IRecording> IRecordingRecorder::LegacyRecording() {
  ComPtr<legacy::IRecording> recording;
  if (!channelGroup_ || FAILED(channelGroup_->get_Recording(&recording))) recording = nullptr;
  return recording;
}

// ---- The build --------------------------------------------------------------------------

void IRecordingRecorder::BuildChannels() {
  // This function returns nothing, so a failure is stored in pendingFailure_, from which
  // get_Channels reports it.
  const HRESULT hr = ATL::ComGuard([&] { return EnsureChannels(); });
  if (FAILED(hr)) pendingFailure_ = hr;  // under the object lock (the framework's build)
}

STDMETHODIMP IRecordingRecorder::get_Channels(IDataChannels** pVal) {
  ObjectLock lock(this);
  return AnswerAfterBuild(*this, DataRecorderBase::get_Channels(pVal), pendingFailure_, pVal);
}

// Builds channels first, then triggers, then sweeps, and stops at the first failure. Channels
// added before the failure stay in the collection.
HRESULT IRecordingRecorder::EnsureChannels() {
  if (GetOrCreateChannelCollection() == nullptr) return E_OUTOFMEMORY;
  if (!channelGroup_) return E_POINTER;
  ComPtr<legacy::IChannelInfos> infos;
  HRESULT hr = channelGroup_->get_ChannelInfos(&infos);
  if (FAILED(hr)) return hr;
  if (!infos) return E_POINTER;
  const LONG count = NumberOf<LONG>(infos.Get(), &legacy::IChannelInfos::get_Count);
  // One element per channel info; the count is the outside library's, so
  // the array grows with the infos that really come.
  const LONG reserve = std::max<LONG>(0, std::min<LONG>(count, 4096));
  SAFEARRAYBOUND bound = {static_cast<ULONG>(reserve), 1};
  channelInfos_ = SafeArrayCreate(VT_UNKNOWN, 1, &bound);
  if (channelInfos_ == nullptr) return E_OUTOFMEMORY;
  for (LONG i = 1; i <= count; ++i) {
    ComPtr<legacy::IChannelInfo> info;
    hr = infos->get_Item(i, &info);
    if (FAILED(hr)) return hr;
    if (!info) return E_POINTER;
    if (static_cast<ULONG>(i) > channelInfos_->rgsabound[0].cElements) {
      // The lower bound stays 1, so the element count is also the highest valid index. A count of
      // 10000 reserves 4096 elements; info 4097 grows the array to 8193 and info 8194 to 16387. It
      // is not trimmed afterwards, so trailing elements can be null.
      SAFEARRAYBOUND grown = {channelInfos_->rgsabound[0].cElements * 2 + 1, 1};
      if (FAILED(SafeArrayRedim(channelInfos_, &grown))) return E_OUTOFMEMORY;
    }
    LONG at = i;
    // The array takes its own reference, so the info outlives this turn's ComPtr.
    hr = SafeArrayPutElement(channelInfos_, &at, static_cast<IUnknown*>(info.Get()));
    if (FAILED(hr)) return hr;
    hr = AddChannelInfo(i, info.Get());
    if (FAILED(hr)) return hr;
  }
  hr = AddLegacyTriggers();
  if (FAILED(hr)) return hr;
  return BuildSweeps();
}

HRESULT IRecordingRecorder::AddChannelInfo(LONG index, legacy::IChannelInfo* info) {
  model::DataChannelsBase* channels = GetOrCreateChannelCollection();
  VARIANT_BOOL event = VARIANT_FALSE;
  // The result is not checked: a call that fails without writing leaves VARIANT_FALSE, and the
  // info becomes an analog channel.
  info->get_EventChannel(&event);
  if (event == VARIANT_FALSE) {
    const std::u16string name = MakeUniqueChannelName(ChannelNameOf(info, 0));
    auto* channel = IRecordingChannelObject::Create(channels);
    if (channel == nullptr) return E_OUTOFMEMORY;
    HRESULT hr = channel->Init(index, info, name.c_str());
    if (SUCCEEDED(hr) && !AddChannel(channel)) hr = E_OUTOFMEMORY;
    // Drops the creation reference on success and failure alike, so the channel pointer must not
    // be used after this.
    channel->InternalRelease();
    if (SUCCEEDED(hr)) {
      // The name is recorded only once the channel is in the collection. Bit 0 in the key stands
      // for an analog channel, which keeps it apart from the event bits 1 to 16.
      names_.insert(name);
      wrappedNames_[{index, 0}] = name;
    }
    return hr;
  }
  auto* physical = IRecordingEventChannelObject::Create(channels);
  if (physical == nullptr) return E_OUTOFMEMORY;
  HRESULT hr = physical->Init(index, info);
  if (SUCCEEDED(hr) && !AddChannel(physical)) hr = E_OUTOFMEMORY;
  // From here the collection's reference keeps the physical channel alive for the bits below,
  // which is why a failed add returns before the loop.
  physical->InternalRelease();
  if (FAILED(hr)) return hr;
  for (LONG bit = 1; bit <= 16; ++bit) {
    const std::u16string legacyName = ChannelNameOf(info, bit);
    // A bit without a legacy name gets no channel, and the others keep their numbers: if bits 1
    // and 3 are named, the channels have indices 1 and 3.
    if (legacyName.empty()) continue;
    const std::u16string name = MakeUniqueChannelName(legacyName);
    auto* channel = IRecordingEventBitObject::Create(channels);
    if (channel == nullptr) return E_OUTOFMEMORY;
    channel->SetPhysicalChannel(physical);
    // Each step runs only if the one before succeeded, and colours come last so that a failing bit
    // takes none from the cycle. A bit that fails after the add stays in the collection.
    hr = channels->Add(channel) ? S_OK : E_OUTOFMEMORY;
    if (SUCCEEDED(hr)) hr = channel->CreateDataSources();
    if (SUCCEEDED(hr)) hr = channel->SetInfo(bit, name.c_str(), nullptr);
    if (SUCCEEDED(hr)) channel->TakeColours();
    channel->InternalRelease();
    if (FAILED(hr)) return hr;
    names_.insert(name);
    wrappedNames_[{index, bit}] = name;
  }
  return S_OK;
}

// Callers insert the returned name into names_ themselves once the channel is made; until then the
// same name could be given out again.
std::u16string IRecordingRecorder::MakeUniqueChannelName(const std::u16string& name) {
  // The names given out mirror the collection's (every named channel comes
  // through here); the suffix search resumes where the last one for this
  // name stopped, since names are only ever added.
  if (!names_.contains(name)) return name;
  // A new entry starts at 0 and is raised to 1. Three channels called "A" become "A", "A_1" and
  // "A_2"; if a channel was itself called "A_1", the search passes over it.
  int& next = nextSuffix_[name];
  if (next < 1) next = 1;
  for (;; ++next) {
    std::u16string candidate = name + Formatted("_%lld", next);
    if (!names_.contains(candidate)) {
      // Moves past the suffix just given, so the next search for this name does not test it again.
      ++next;
      return candidate;
    }
  }
}

HRESULT IRecordingRecorder::AddLegacyTriggers() {
  ComPtr<legacy::IRecording> recording = LegacyRecording();
  if (!recording) return E_POINTER;
  ComPtr<legacy::ITriggerInfos> triggers;
  HRESULT hr = LegacyCollection(recording.Get(), legacy::zelRecColTriggers, triggers);
  if (FAILED(hr)) return hr;
  if (!triggers) return E_POINTER;
  return ForEachElement<legacy::ITriggerInfo>(triggers.Get(), [&](legacy::ITriggerInfo* trigger) -> HRESULT {
    const double time = NumberOf<double>(trigger, &legacy::ITriggerInfo::get_Time);
    const auto source = NumberOf<legacy::zelTriggerSource>(trigger, &legacy::ITriggerInfo::get_Source);
    const TriggerSourceInfo info = TriggerSourceOf(source);
    // Only channel triggers carry their legacy name; for other sources, and for an empty name,
    // AddTrigger gets null.
    const std::u16string name =
        info == TriggerSource_Channel ? TextOf(trigger, &legacy::ITriggerInfo::get_Name) : std::u16string();
    AddTrigger(time, info, name.empty() ? nullptr : name.c_str(), time, model::UnsetDouble());
    return S_OK;
  });
}

HRESULT IRecordingRecorder::BuildSweeps() {
  ObjectLock lock(this);
  if (sweepsBuilt_) return S_OK;
  // Set before the work, so the build runs once whether EnsureChannels or get_Sweeps comes first.
  // After a failed build, later calls answer S_OK with the sweeps made so far.
  sweepsBuilt_ = true;
  if (!channelGroup_) return E_POINTER;
  ComPtr<legacy::IHNorms> hnorms;
  HRESULT hr = channelGroup_->get_HNorms(&hnorms);
  if (FAILED(hr)) return hr;
  if (!hnorms) return E_POINTER;
  ComPtr<legacy::IRecording> recording = LegacyRecording();
  if (!recording) return E_POINTER;
  ComPtr<legacy::ITriggerInfos> triggers;
  hr = LegacyCollection(recording.Get(), legacy::zelRecColTriggers, triggers);
  if (FAILED(hr)) return hr;
  if (!triggers) return E_POINTER;
  // Holds the error of the first unreadable norm set while the walk goes on, so readable sets
  // still become sweeps.
  HRESULT badSet = S_OK;
  hr = ForEachElement<legacy::IHNorm>(hnorms.Get(), [&](legacy::IHNorm* hnorm) -> HRESULT {
    const double start = NumberOf<double>(hnorm, &legacy::IHNorm::get_StartTime);
    // The test below is written as !(step > 0) so that a NaN step is refused as well.
    const double step = NumberOf<double>(hnorm, &legacy::IHNorm::get_XStep);
    const LONG length = NumberOf<LONG>(hnorm, &legacy::IHNorm::get_Length);
    const LONG index = NumberOf<LONG>(hnorm, &legacy::IHNorm::get_Index);
    const double end = NumberOf<double>(hnorm, &legacy::IHNorm::get_EndTime);
    // Sample numbers are (t - start) / step: a set whose step is not a
    // positive number or whose length is negative cannot be read.
    if (!(step > 0) || !std::isfinite(step) || !std::isfinite(start) || length < 0) {
      // Later bad sets are skipped without a report of their own; the S_OK returned below is what
      // keeps the walk going.
      if (SUCCEEDED(badSet)) {
        Bstr recorderName;
        get_Name(&recorderName);
        char text[160];
        std::snprintf(text, sizeof text, " norm set %ld (start %g, XStep %g, Length %ld)", static_cast<long>(index),
                      start, step, static_cast<long>(length));
        std::u16string what = recorderName.m_str ? std::u16string(recorderName.m_str) : std::u16string();
        what += platform::ToUtf16(text);
        badSet = ReportError(RecordingError_BadSampleLayout, what.c_str());
      }
      return S_OK;
    }
    // Both stay -1 when no trigger lies between start and end. A failing lookup is treated the
    // same way, and the set then counts as continuous.
    LONG first = -1, last = -1;
    model::DataTriggerBase* trigger = nullptr;
    if (SUCCEEDED(triggers->GetIndicesFromTime(start, end, &first, &last)) && first != -1) {
      ComPtr<IUnknown> item;
      // If several triggers fall into the set, the first one becomes the sweep's trigger.
      hr = triggers->get_Item(first, &item);
      if (FAILED(hr)) return hr;
      if (!item) return E_POINTER;
      ComPtr<legacy::ITriggerInfo> info;
      hr = item->QueryInterface(PLATFORM_UUIDOF(legacy::ITriggerInfo), reinterpret_cast<void**>(&info));
      // An item that is no trigger info is reported like a missing one, with E_POINTER; other
      // failures pass through unchanged.
      if (hr == E_NOINTERFACE || (SUCCEEDED(hr) && !info)) return E_POINTER;
      if (FAILED(hr)) return hr;
      const double time = NumberOf<double>(info.Get(), &legacy::ITriggerInfo::get_Time);
      trigger = AddTrigger(time, TriggerSource_Unknown, nullptr, time, model::UnsetDouble());
    }
    // The trigger decides the list: sets with one go to the sweeps, the others to the continuous
    // data.
    model::DataRecorderSweepsBase* list =
        GetSweepList(trigger ? DataSourceSelect_Sweeps : DataSourceSelect_Continuous);
    if (list == nullptr) return E_OUTOFMEMORY;
    auto* sweep = IRecordingSweepObject::Create(list);
    if (sweep == nullptr) return E_OUTOFMEMORY;
    // CreateDataReader later takes this index from the sweep to tell the legacy group which norm
    // set to read.
    sweep->SetNormSet(index);
    sweep->SetTiming(start, step, length, trigger);
    const bool added = list->Add(sweep);
    // The outcome of the add is kept in a variable because the sweep may be gone after this
    // release.
    sweep->InternalRelease();
    return added ? S_OK : E_OUTOFMEMORY;
  });
  // A failure that ended the walk takes precedence over a bad set that was only skipped.
  return FAILED(hr) ? hr : badSet;
}

STDMETHODIMP IRecordingRecorder::get_Sweeps(ISweeps** pVal) {
  if (pVal == nullptr) return ReportError(E_POINTER);
  *pVal = nullptr;
  return ATL::ComGuard([&] { return BuildSweeps(); });
}

STDMETHODIMP IRecordingRecorder::get_XUnits(BSTR* pVal) {
  if (pVal == nullptr) return ReportError(E_POINTER);
  *pVal = nullptr;
  ComPtr<legacy::IRecording> recording = LegacyRecording();
  // No recording answers success with a null string, which by BSTR convention means empty.
  if (!recording) return S_OK;
  return recording->get_XUnits(pVal);
}

bool IRecordingRecorder::WrappedChannelName(LONG index, LONG bit, std::u16string* name) {
  // Asking for the channels first lets their build run, since wrappedNames_ is filled only there.
  // The lock then covers the lookup and the copy of the name.
  GetChannels();
  ObjectLock lock(this);
  const auto found = wrappedNames_.find({index, bit});
  if (found == wrappedNames_.end()) return false;
  if (name) *name = found->second;
  return true;
}

// ---- Readers ------------------------------------------------------------------------------

model::DataReaderBase* IRecordingRecorder::CreateDataReader(model::DataReaderBase** reader, DataSourceSelect type,
                                                            model::DataChannelBase* channel,
                                                            model::DataRecorderSweepBase* sweep) {
  if (reader) *reader = nullptr;
  auto* item = dynamic_cast<IRecordingSweep*>(sweep);
  if (reader == nullptr || item == nullptr || channel == nullptr) return nullptr;
  // Mixed and other source types get no reader here; a legacy read needs one sweep with one norm
  // set.
  if (type != DataSourceSelect_Continuous && type != DataSourceSelect_Sweeps) return nullptr;
  // Legacy channel infos are numbered from 1, so a zero or negative index has none behind it.
  if (channel->GetIndex() <= 0) return nullptr;
  legacy::IChannelInfo* info = LegacyInfoOf(channel);
  if (info == nullptr) return nullptr;
  const model::SweepTiming timing = item->GetTiming();
  // The two reader types need the common base named on one branch for the conditional to compile.
  // The sweep's start and interval become the reader's time origin and step.
  model::DataReaderBase* made =
      channel->GetChannelType() == DataChannelType_Analog
          ? static_cast<model::DataReaderBase*>(new model::CRefCountedObjectImpl<IRecordingDataReader>(
                item->NormSet(), timing.start, timing.interval, info))
          : new model::CRefCountedObjectImpl<IRecordingEventDataReader>(item->NormSet(), timing.start,
                                                                        timing.interval, info);
  // This reference belongs to *reader; the returned pointer is the same object and carries no
  // reference of its own.
  made->AddRef();
  *reader = made;
  return made;
}

}  // namespace sorv::adapters
