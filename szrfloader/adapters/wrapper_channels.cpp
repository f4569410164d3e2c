// Wrapped channels and their sources.
#include "szrfloader/adapters/wrapper_channels.h"

#include <atomic>
#include <cmath>

#include "legacy_walk.h"
#include "model/recording.h"
#include "platform/utf.h"

namespace sorv::adapters {

using ATL::ComPtr;
using ATL::Variant;

namespace {

// The process-wide position of the colour cycle, in pairs.
std::atomic<uint32_t> g_colourPairs{0};

// The legacy recording's x unit, through the channel's group.
std::u16string XUnitsOf(legacy::IChannelInfo* info) {
  // An empty answer, given when a step on the way to the recording fails, counts as seconds in
  // IsSecondsUnit, so such a channel is not marked as having external time.
  ComPtr<legacy::IChannelGroup> group;
  ComPtr<legacy::IRecording> recording;
  if (info == nullptr || FAILED(info->get_ChannelGroup(&group)) || !group || FAILED(group->get_Recording(&recording)))
    return std::u16string();
  return TextOf(recording.Get(), &legacy::IRecording::get_XUnits);
}

// Fills the sweeps and continuous slots first and makes the mixed source last. A failure midway
// leaves the slots filled so far in the channel.
template <class Source>
HRESULT MakeSources(model::DataChannelBase* channel) {
  for (LONG type : {DataSourceSelect_Sweeps, DataSourceSelect_Continuous}) {
    Source* source = model::ParentChildImpl<Source, model::DataChannelBase>::Create(channel);
    if (source == nullptr) return E_OUTOFMEMORY;
    source->SetSourceType(type);
    channel->SetDataSource(type, source);  // the slot takes the creation reference
  }
  return channel->CreateMixedDataSource() ? S_OK : E_OUTOFMEMORY;
}

void SetColourProperties(model::DataChannelBase* channel, ColourPair colours) {
  channel->AddSourceProperty(u"PrimaryColor", Variant(static_cast<unsigned int>(colours.primary), VT_UI4));
  channel->AddSourceProperty(u"SecondaryColor", Variant(static_cast<unsigned int>(colours.secondary), VT_UI4));
}

}  // namespace

ColourPair NextColourPair() {
  // The atomic step gives concurrent callers different positions; relaxed order is enough because
  // no other data is published through the counter. Position 8 gives pair 8 % 7 = 1, which is
  // colours 2 and 3 of the table.
  const uint32_t pair = g_colourPairs.fetch_add(1, std::memory_order_relaxed) % 7;
  return {kChannelColours[2 * pair], kChannelColours[2 * pair + 1]};
}

// A null or empty unit counts as seconds. The single letter is compared exactly, so "S" is not
// seconds, while the longer spellings match in either case, as "SEC" does.
bool IsSecondsUnit(const OLECHAR* unit) {
  if (unit == nullptr || *unit == 0) return true;
  const std::u16string_view text(unit);
  if (text == u"s") return true;
  for (const OLECHAR* name : {u"sec", u"second", u"seconds"})
    if (platform::EqualsIgnoreCase(unit, name)) return true;
  return false;
}

// The casts also accept a null channel and then answer null, so callers need to test just the
// result.
legacy::IChannelInfo* LegacyInfoOf(model::DataChannelBase* channel) {
  if (auto* analog = dynamic_cast<IRecordingChannel*>(channel)) return analog->Info();
  if (auto* event = dynamic_cast<IRecordingEventChannel*>(channel)) return event->Info();
  return nullptr;
}

// ---- Sources ----------------------------------------------------------------------------

STDMETHODIMP IRecordingDataSource::GetValueAtTime(DOUBLE Time, VARIANT* Data) {
  if (Data == nullptr) return E_POINTER;
  VariantInit(Data);
  auto* channel = dynamic_cast<IRecordingChannel*>(GetChannel());
  // Without a legacy info the call succeeds and leaves Data as VT_EMPTY, so a caller has to look
  // at the type as well as the HRESULT.
  if (channel == nullptr || channel->Info() == nullptr) return S_OK;
  double value = 0;
  const HRESULT hr = channel->Info()->GetValueAtTime(Time, &value);
  if (FAILED(hr)) return hr;
  Data->vt = VT_R8;
  Data->dblVal = value;
  return hr;
}

// ---- Analog channel -------------------------------------------------------------------

HRESULT IRecordingChannel::CreateDataSources() { return MakeSources<IRecordingDataSource>(this); }

HRESULT IRecordingChannel::Init(LONG index, legacy::IChannelInfo* info, const OLECHAR* name) {
  if (info == nullptr) return E_POINTER;
  info_ = info;
  const std::u16string yUnits = TextOf(info, &legacy::IChannelInfo::get_YUnits);
  if (!IsSecondsUnit(XUnitsOf(info).c_str())) SetTimeInfo(DataSourceTimeInfo_External);
  HRESULT hr = SetInfo(index, name, yUnits.c_str());
  if (FAILED(hr)) return hr;
  // Drawn after SetInfo has succeeded, so a channel that fails there does not use up a pair of the
  // cycle.
  colours_ = NextColourPair();
  SetColourProperties(this, colours_);

  ComPtr<legacy::IVNorms> vnorms;
  // A missing norm collection is no error: the channel just gets no norms here. A failure while
  // walking an existing collection does end Init.
  if (SUCCEEDED(info->get_VNorms(&vnorms)) && vnorms) {
    hr = ForEachElement<legacy::IVNorm>(vnorms.Get(), [&](legacy::IVNorm* vnorm) {
      const double start = NumberOf<double>(vnorm, &legacy::IVNorm::get_StartTime);
      const double y0 = NumberOf<double>(vnorm, &legacy::IVNorm::get_Y0);
      const double yStep = NumberOf<double>(vnorm, &legacy::IVNorm::get_YStep);
      // A norm with a NaN step is still added, flagged as not valid, instead of being dropped or
      // failing the channel.
      const SHORT valid = std::isnan(yStep) ? 0 : VARIANT_TRUE;
      // The limits lie 30000 steps to either side of the offset: y0 = 2 and yStep = 0.001 give 32
      // and -28.
      return AddVNorm(valid, start, 0.0, 1.0, y0, yStep, y0, yStep, y0 + 30000 * yStep, y0 - 30000 * yStep, nullptr,
                      0);
    });
    if (FAILED(hr)) return hr;
  }

  // The recording's UTC time reaches the mixed source only if its slot is already filled; an empty
  // slot or a channel without a recording is passed over.
  if (model::DataRecordingBase* recording = GetRecording()) {
    LONG year = 0, day = 0;
    double seconds = 0;
    recording->GetUTCTime(&year, &day, &seconds);
    if (model::CModelPtr<model::DataSourceBase> mixed = GetDataSourceSlot(DataSourceSelect_Mixed))
      mixed->SetUTCTime(static_cast<SHORT>(year), static_cast<SHORT>(day), seconds);
  }
  return S_OK;
}

// ---- Event channel and bits --------------------------------------------------------------

HRESULT IRecordingEventChannel::Init(LONG index, legacy::IChannelInfo* info) {
  if (info == nullptr) return E_POINTER;
  info_ = info;
  if (!IsSecondsUnit(XUnitsOf(info).c_str())) SetTimeInfo(DataSourceTimeInfo_External);
  HRESULT hr = SetInfo(index, nullptr, nullptr);
  if (FAILED(hr)) return hr;
  // A single norm with offset 0 and step 1 leaves event values unscaled. Its start of -1e20 lies
  // before any practical sample time, so it applies from the beginning.
  return AddVNorm(VARIANT_TRUE, -1e20, 0.0, 1.0, 0.0, 1.0, 0.0, 1.0, 1.0, 0.0, nullptr, 0);
}

HRESULT IRecordingEventBit::CreateDataSources() { return MakeSources<IRecordingEventDataSource>(this); }

// Bits draw from the same cycle as analog channels, so the colours depend on the order in which
// channels of both kinds are built.
void IRecordingEventBit::TakeColours() {
  colours_ = NextColourPair();
  SetColourProperties(this, colours_);
}

}  // namespace sorv::adapters
