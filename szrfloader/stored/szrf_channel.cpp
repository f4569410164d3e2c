// SZRF channels: the analog channel and the catalogue entries derived from it.
#include "szrfloader/szrf_channel.h"

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <utility>

#include "platform/oleauto.h"
#include "platform/utf.h"
#include "runtime/diagnostics.h"
#include "szrfloader/host_switch.h"
#include "szrfloader/szrf_recorder.h"
#include "szrfloader/szrf_zss.h"
#include "xml_reading.h"

namespace sorv::szrf {

using ATL::Bstr;

// ---- ChannelIndex -----------------------------------------------------------

void ChannelIndex::Add(model::DataChannelBase* channel, bool physical, int64_t number) {
  std::vector<Entry>& entries = physical ? physical_ : others_;
  if (!entries.empty() && number < entries.back().number) ordered_ = false;
  entries.push_back({number, channel});
  lastIn_ = nullptr;
}

model::DataChannelBase* ChannelIndex::Find(int64_t number) const {
  const auto before = [](const Entry& entry, int64_t n) { return entry.number < n; };
  if (!ordered_) {
    // The first of a number stays first, so it is the one found.
    for (std::vector<Entry>* entries : {&physical_, &others_})
      std::stable_sort(entries->begin(), entries->end(),
                       [](const Entry& a, const Entry& b) { return a.number < b.number; });
    ordered_ = true;
  }
  for (const std::vector<Entry>* entries : {&physical_, &others_}) {
    // The entry after the last one found is the first of its number when
    // the last one's number is below it.
    size_t at = lastIn_ == entries ? lastAt_ + 1 : entries->size();
    if (at >= entries->size() || (*entries)[at].number != number || (*entries)[at - 1].number >= number)
      at = static_cast<size_t>(std::lower_bound(entries->begin(), entries->end(), number, before) - entries->begin());
    if (at < entries->size() && (*entries)[at].number == number) {
      lastIn_ = entries;
      lastAt_ = at;
      return (*entries)[at].channel;
    }
  }
  return nullptr;
}

Bstr ReadInternalName(IXMLDOMNode* element) { return ClippedInternalName(ChildText(element, u"PhysicalName")); }

Bstr ClippedInternalName(Bstr physical) {
  if (physical.Length() > kMaxInternalName) {
    const Bstr cut(static_cast<int>(kMaxInternalName), physical);
    SORV_ASSERT_MESSAGE(runtime::kAssertInternal, "Physical name too long, clipping from '%s' to '%s'",
                        physical.ToUtf8().c_str(), cut.ToUtf8().c_str());
    physical = cut;
  }
  return physical;
}

// ---- SZRFChannel ------------------------------------------------------------------

HRESULT SZRFChannel::FinalConstruct() {
  // Every catalogue channel is checked for data once the catalogue is read
  // (CheckDataSources), which makes the sources a list can fill.
  sourcesToMake_ = true;
  return S_OK;
}

SZRFChannel::~SZRFChannel() {
  if (keptProperties_) keptProperties_->Release();
}

void SZRFChannel::SetSourceProperty(const OLECHAR* name, const VARIANT& value) {
  const model::DataSourceBase::PropertySetting one{name, &value};
  SetSourceProperties(std::span(&one, 1));
}

void SZRFChannel::SetSourceProperties(std::span<const model::DataSourceBase::PropertySetting> settings) {
  {
    ObjectLock lock(this);
    if (KeepSourceProperties(settings)) return;
  }
  for (const model::DataSourceBase::PropertySetting& setting : settings)
    AddSourceProperty(setting.name, *setting.value);
}

bool SZRFChannel::KeepSourceProperties(std::span<const model::DataSourceBase::PropertySetting> settings) {
  if (!sourcesToMake_) return false;
  // Without memory a property is left out, as a set that cannot be stored
  // is; the catalogue goes on.
  for (const model::DataSourceBase::PropertySetting& setting : settings)
    model::PropertyPairs::Set(&keptProperties_, setting.name, *setting.value);
  return true;
}

void SZRFChannel::MakeSources(ListCounts* counts) {
  model::PropertyPairs* kept = nullptr;
  {
    ObjectLock lock(this);
    if (!sourcesToMake_) return;
    sourcesToMake_ = false;
    std::swap(kept, keptProperties_);
  }
  // A list without items leaves its source out, as the check would remove
  // it. Each new source takes its type, the kept properties (one list they
  // share until one changes its own) and the published values (of the
  // check's round) before its slot holds it, while no other thread reaches
  // it. No Mixed source is made yet: the check makes it from these.
  constexpr LONG kTypes[] = {DataSourceSelect_Sweeps, DataSourceSelect_Continuous};
  long listed[2] = {};
  SZRFDataSourceObject* made[2] = {};
  for (size_t i = 0; i < 2; ++i) {
    model::DataRecorderSweepsBase* list = GetSweepList(kTypes[i]);
    listed[i] = list ? list->GetCount() : 0;
    if (listed[i] == 0) continue;
    made[i] = SZRFDataSourceObject::Create(this);
    if (made[i] != nullptr) made[i]->InitializeNew(kTypes[i], kept);  // else no data of this type
  }
  // The sources hold the kept list alone before they are published to, so
  // the published texts join it instead of a copy (where one source holds
  // it).
  if (kept) kept->Release();
  const LONG filled = PutPublishedNewSources(made[0], made[1]);  // the slots take the creation references
  if (counts) {
    counts->sweeps = listed[0];
    counts->continuous = listed[1];
    counts->made = filled;
  }
}

HRESULT ISZRFChannel::ReadChannelInfo(LONG n, IXMLDOMNode* element) {
  ChannelFields fields(element);
  return ReadChannelFields(n, element, fields);
}

HRESULT SZRFChannel::ReadCommonInfo(LONG n, IXMLDOMNode* element, ChannelFields& fields) {
  using enum ChannelFields::Field;
  int color = 0;
  fields.Int(kPrimaryColor, &color);
  VARIANT primary;  // numbers: nothing to clear
  V_VT(&primary) = VT_I4;
  V_I4(&primary) = color;
  fields.Int(kSecondaryColor, &color);
  VARIANT secondary;
  V_VT(&secondary) = VT_I4;
  V_I4(&secondary) = color;
  const model::DataSourceBase::PropertySetting colors[] = {{u"PrimaryColor", &primary},
                                                           {u"SecondaryColor", &secondary}};
  double delay = 0;
  const bool delayed = fields.Real(kDelay, &delay);
  int type = 0;
  const LONG storedType = fields.Int(kChannelType, &type) ? type : 0;
  // The texts the walk made are kept, not copied.
  Bstr internalName = ClippedInternalName(fields.TakeString(kPhysicalName));
  bool colorsKept = false;
  {
    // One entry of the channel's lock for what it stores; the setters
    // below only count their re-entries.
    ObjectLock lock(this);
    internalName_ = std::move(internalName);
    const HRESULT hr = SetInfo(n, fields.TakeString(kName), fields.TakeString(kUnits));
    if (FAILED(hr)) return hr;
    colorsKept = KeepSourceProperties(colors);
    if (delayed) SetTimeShift(delay);
    storedType_ = storedType;
  }
  if (!colorsKept) SetSourceProperties(colors);
  if (fields.Has(kHasProperties)) ReadProperties(element);
  return S_OK;
}

HRESULT SZRFChannel::ReadChannelFields(LONG n, IXMLDOMNode* element, ChannelFields& fields) {
  return ReadCommonInfo(n, element, fields);
}

void SZRFChannel::ReadProperties(IXMLDOMNode* element) {
  for (const auto& property : SelectNodes(element, u".//Property")) {
    const Bstr key = ChildText(property, u"Key");
    int type = -1;
    if (key.m_str == nullptr || !ChildInt(property, u"Type", &type)) continue;
    ATL::Variant value;
    switch (type) {
      case VT_I4:
      case VT_I8: {
        int number = 0;
        if (ChildInt(property, u"Value", &number)) value = ATL::Variant(static_cast<LONG>(number));
        break;
      }
      case VT_R8:
      case VT_DATE: {
        double number = 0;
        if (ChildDouble(property, u"Value", &number)) value = ATL::Variant(number);
        break;
      }
      case VT_BSTR: {
        const Bstr text = ChildText(property, u"Value");
        if (text.m_str) value = ATL::Variant(static_cast<const OLECHAR*>(text));
        break;
      }
      default:
        SORV_ASSERT_MESSAGE(runtime::kAssertInput, "Unknown property type read from channel.");
        continue;
    }
    if (value.vt != VT_EMPTY) SetSourceProperty(key, value);
  }
}

LONG CheckSourcesByReader(model::DataChannelBase* channel, bool stored, ItemsLooked items, uint32_t* format,
                          const ListCounts& known) {
  if (format) *format = 0;
  // The sources that stay and the new Mixed one get the properties in one
  // round, after the sources without data are gone.
  // The channels checked here keep their Continuous and Sweeps sources in
  // their slots (none answers GetDataSourceSlot otherwise), so the slots
  // are looked at as the deferral begins: no client call changes a slot,
  // and while the catalogue is checked only this check does. Slots known
  // from the put just made (known.made) need no look and, while none is
  // emptied, neither a deferral nor a refresh of the Mixed slot: the put
  // published to its sources and left the Mixed slot as the refresh would.
  std::array<bool, 3> filled{};
  std::optional<model::DataChannelBase::PublishingDeferral> once;
  if (known.made >= 0) {
    filled[DataSourceSelect_Continuous - 1] = (known.made & DataSourceSelect_Continuous) != 0;
    filled[DataSourceSelect_Sweeps - 1] = (known.made & DataSourceSelect_Sweeps) != 0;
  } else {
    once.emplace(channel, &filled);
  }
  bool emptied = false;
  LONG mask = 0;
  for (LONG type : {DataSourceSelect_Continuous, DataSourceSelect_Sweeps}) {
    if (!filled[type - 1]) continue;
    model::DataRecorderSweepsBase* list = stored ? channel->GetSweepList(type) : nullptr;
    const long knownCount = type == DataSourceSelect_Continuous ? known.continuous : known.sweeps;
    const long count = list == nullptr ? 0 : knownCount >= 0 ? knownCount : list->GetCount();
    uint32_t found = 0;
    std::optional<bool> everyItem;  // asked once, past the last item
    for (long i = count; i >= 1 && found == 0; --i) {
      if (i < count) {
        if (items == ItemsLooked::kLast) break;
        if (!everyItem) everyItem = kRecoverSwitch.IsSet();
        if (!*everyItem) break;
      }
      // The item knows its streams (SZRFSweep::GetStoredFormat).
      if (model::DataRecorderSweepBase* item = list->GetSweep(i))
        found = item->GetStoredFormat(static_cast<DataSourceSelect>(type), channel->GetPhysicalChannel());
    }
    if (found != 0) {
      mask |= type;
      if (format) *format = found;
    } else {
      if (!once) once.emplace(channel);
      channel->SetDataSource(type, nullptr);
      emptied = true;
    }
  }
  if (known.made < 0 || emptied) channel->RefreshMixedDataSource(/*makeWhenAsked=*/true);
  // A type found keeps its source, whose type's list (the one looked at)
  // holds items: that source has sweep data (DataSourceBase::HasSweeps;
  // the sources of these channels keep it), so it need not be asked.
  return mask;
}

LONG SZRFChannel::CheckDataSources() {
  // The lists' counts MakeSources reads serve the check: a stored
  // recorder's lists are complete before its catalogue is read.
  ListCounts counts;
  MakeSources(&counts);
  return CheckSourcesByReader(this, true, ItemsLooked::kEveryUnderRecover, nullptr, counts);
}

// ---- Timer/counter channels -----------------------------------------------------------

HRESULT SZRFTimerCounterChannel::FinalConstruct() {
  for (LONG type : {DataSourceSelect_Sweeps, DataSourceSelect_Continuous})
    if (!PutNewSource<SZRFTimerCounterDataSource>(this, type)) return E_OUTOFMEMORY;
  return S_OK;
}

HRESULT SZRFTimerCounterChannel::ReadChannelFields(LONG n, IXMLDOMNode* element, ChannelFields& fields) {
  HRESULT hr = ReadCommonInfo(n, element, fields);
  if (FAILED(hr)) return hr;
  double gate = 0;
  if (ChildDouble(element, u"GateTime", &gate)) SetGateTime(gate);
  int timeout = 0;
  if (ChildInt(element, u"PulseTimeout", &timeout)) pulseTimeout_ = timeout;
  return S_OK;
}

// ---- Alias channels ----------------------------------------------------------------------

void SZRFAliasChannel::ReadAliasProperties(IXMLDOMNode* element) {
  ATL::ComPtr<IXMLDOMNode> alias = SelectNode(element, u"Alias");
  if (!alias) return;
  int value = 0;
  if (ChildInt(alias, u"RecorderIndex", &value)) recorderIndex_ = value;
  if (ChildInt(alias, u"ChannelIndex", &value)) channelIndex_ = value;
  if (ChildInt(alias, u"BitIndex", &value)) bitIndex_ = value;
}

model::DataChannelBase* SZRFAliasChannel::ResolveReference() {
  {
    ObjectLock lock(this);
    if (reference_) return reference_.get();
  }
  model::DataRecorderBase* recorder = GetRecorder();
  if (recorder && recorderIndex_ != -1) {
    auto* recorders = recorder->GetParent();
    recorder = recorders ? recorders->FindByIndex(recorder->GetMainframe(), recorderIndex_) : nullptr;
  }
  model::DataChannelsBase* channels = nullptr;
  if (recorder) channels = recorder == GetRecorder() ? GetParent() : recorder->GetChannels();
  if (channels == nullptr) return nullptr;
  model::DataChannelBase* found =
      bitIndex_ < 0 ? channels->FindByIndex(channelIndex_) : channels->FindLogicalChannel(channelIndex_, bitIndex_);
  if (found != nullptr && dynamic_cast<SZRFAliasChannel*>(found) != nullptr) {
    // An alias of an alias (or of itself) would wait on itself.
    SORV_ASSERT_MESSAGE(runtime::kAssertInput, "Alias channel %d refers to an alias channel", GetIndex());
    return nullptr;
  }
  ObjectLock lock(this);
  if (!reference_) reference_ = found;
  return reference_.get();
}

void SZRFAliasChannel::AdoptReferenceSources() {
  model::CModelPtr<model::DataChannelBase> reference;
  {
    ObjectLock lock(this);
    reference = std::move(reference_);
  }
  if (!reference) return;
  for (LONG type : {DataSourceSelect_Sweeps, DataSourceSelect_Continuous, DataSourceSelect_Mixed}) {
    model::CModelPtr<model::DataSourceBase> source = reference->GetDataSourceSlot(type);
    if (!source) continue;
    SZRFAliasDataSourceObject* alias = SZRFAliasDataSourceObject::Create(this);
    if (alias == nullptr) continue;
    alias->SetReference(source.get());
    alias->SetSourceType(type);
    SetDataSource(type, alias);
  }
}

model::CModelPtr<model::DataSourceBase> SZRFAliasChannel::GetDataSourceSlot(LONG type) {
  bool held = false;
  {
    ObjectLock lock(this);
    held = static_cast<bool>(reference_);
  }
  if (held) AdoptReferenceSources();
  return SZRFChannel::GetDataSourceSlot(type);
}

LONG SZRFAliasChannel::CheckDataSources() {
  model::DataChannelBase* reference = ResolveReference();
  if (reference == nullptr) return 0;
  const LONG mask = reference->CheckDataSources();
  if (mask != 0) AdoptReferenceSources();
  return mask;
}

}  // namespace sorv::szrf
