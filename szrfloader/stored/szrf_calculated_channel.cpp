// Calculated and harmonic-analysis channels and the item channels of the
// harmonic analyses.
#include "szrfloader/szrf_calculated_channel.h"

#include <cmath>
#include <string>

#include "xml_reading.h"

namespace sorv::szrf {

using ATL::Bstr;

namespace {

// A storage mask of 1 (an old writer's "continuous") means continuous data.
constexpr LONG kStorageOldContinuous = 1;
// Keeps the bit of 1 and adds 4. CheckDataSources shifts the mask right by two before testing for
// continuous data: 5 becomes 1, while an unconverted 1 would become 0 and lose the source.
constexpr LONG kStorageContinuousAndOld = 5;

}  // namespace

// The sweeps and continuous sources share one extractor. The mixed source is built over both, so
// it has to come after the loop. If a source cannot be made, those already in their slots stay
// with the channel.
HRESULT CreateCalculatedSources(model::DataChannelBase* channel, IAsyncSampleExtractor* extractor) {
  for (LONG type : {DataSourceSelect_Sweeps, DataSourceSelect_Continuous}) {
    SZRFCalculatedDataSourceObject* source = SZRFCalculatedDataSourceObject::Create(channel, extractor);
    if (source == nullptr) return E_OUTOFMEMORY;
    source->SetSourceType(type);
    channel->SetDataSource(type, source);  // the slot takes the creation reference
  }
  channel->CreateMixedDataSource();
  return S_OK;
}

// ---- SZRFCalculatedChannel ------------------------------------------------------------

SZRFCalculatedChannel::SZRFCalculatedChannel(model::DataChannelsBase* parent) : SZRFChannel(parent) {
  SetTimeInfo(DataSourceTimeInfo_Explicit);
}

HRESULT SZRFCalculatedChannel::FinalConstruct() {
  // Made with the creator's reference, which the sources' own references
  // replace.
  model::CRefCountedPtr<IAsyncSampleExtractor> extractor;
  extractor.Attach(new CAsyncSampleExtractor());
  return CreateCalculatedSources(this, extractor.get());
}

HRESULT SZRFCalculatedChannel::ReadChannelFields(LONG n, IXMLDOMNode* element, ChannelFields& fields) {
  // The calculation is read even if the common fields failed; the result still reports that
  // failure.
  const HRESULT hr = SZRFChannel::ReadChannelFields(n, element, fields);
  ReadCalculation(element);
  return hr;
}

void SZRFCalculatedChannel::ReadCalculation(IXMLDOMNode* element) {
  // Each member is replaced only when its child is present, so a missing element keeps the earlier
  // value.
  if (ATL::ComPtr<IXMLDOMNode> calculation = SelectNode(element, u"Calculation")) {
    Bstr expression = ChildText(calculation, u"Expression");
    if (expression.m_str) expression_ = expression;
    int value = 0;
    if (ChildInt(calculation, u"ResampleType", &value)) resampleType_ = value;
    if (ChildInt(calculation, u"AsyncDataType", &value)) asyncDataType_ = value;
  }
  // Runs even without a Calculation element, so both sources end up with the channel's current
  // expression. FinalConstruct must have made them by now; an empty slot is skipped.
  for (LONG type : {DataSourceSelect_Continuous, DataSourceSelect_Sweeps})
    if (model::CModelPtr<model::DataSourceBase> source = GetDataSourceSlot(type))
      source->SetCalculation(GetExpression(), resampleType_);
}

// ---- SZRFHarmonicAnalysisChannel --------------------------------------------------------

SZRFHarmonicAnalysisChannel::SZRFHarmonicAnalysisChannel(model::DataChannelsBase* parent)
    : model::DataPhysicalChannelBase(parent) {}

HRESULT SZRFHarmonicAnalysisChannel::ReadChannelFields(LONG n, IXMLDOMNode* element, ChannelFields&) {
  return ATL::ComGuard([&] { return LoadProperties(n, element); });
}

// Describes where each value sits in a harmonic record; no data is read here. The values are
// 4-byte floats, and successive samples of one field lie recordSize bytes apart.
std::vector<model::CRefCountedPtr<ICompositeFieldInfo>> SZRFHarmonicAnalysisChannel::ReadHarmonicInfo(
    LONGLONG recordSize, LONGLONG firstHarmonic) {
  std::vector<model::CRefCountedPtr<ICompositeFieldInfo>> fields;
  fields.reserve(3 + 2 * kHarmonics);
  auto add = [&](const OLECHAR* name, const OLECHAR* units, const OLECHAR* group, LONGLONG offset) {
    fields.emplace_back(new CCompositeFieldInfo(name, units, group, offset, VT_R4, recordSize));
  };
  // LoadProperties adds the items in the order of this list, which is not the order of the
  // offsets.
  add(u"FundamentalFrequency", u"FundamentalUnits", nullptr, 12);
  add(u"THD", u"THDUnits", nullptr, 20);
  add(u"DC", u"DCUnits", nullptr, 16);
  for (int i = 1; i <= kHarmonics; ++i) {
    std::u16string name;
    for (char digit : std::to_string(i)) name += static_cast<char16_t>(digit);
    // Amplitude and phase lie side by side, 8 bytes per harmonic. Harmonic 3 has its amplitude at
    // firstHarmonic + 16 and its phase at firstHarmonic + 20.
    const LONGLONG offset = firstHarmonic + 8 * (i - 1);
    add(name.c_str(), u"AmplitudeUnits", u"Harmonic.Amplitude", offset);
    add(name.c_str(), u"PhaseUnits", u"Harmonic.Phase", offset + 4);
  }
  return fields;
}

HRESULT SZRFHarmonicAnalysisChannel::LoadProperties(LONG n, IXMLDOMNode* element) {
  model::DataChannelsBase* channels = GetParent();
  // The items join the collection while it is kept here.
  ATL::ComPtr<IDataChannels> holder;
  if (channels) channels->QueryInterface(IID_IDataChannels, reinterpret_cast<void**>(&holder));
  const auto fields = ReadHarmonicInfo(kHarmonicRecordSize, kFirstHarmonicOffset);

  int storage = 0;
  ChildInt(element, u"Storage", &storage);
  storageMask_ = storage == kStorageOldContinuous ? kStorageContinuousAndOld : storage;
  const Bstr name = ChildText(element, u"Name");
  const Bstr units = ChildText(element, u"Units");
  physicalName_ = ReadInternalName(element);
  // NaN marks a missing Delay, so a stored 0 is still applied to the items as a time shift.
  double delay = std::nan("");
  ChildDouble(element, u"Delay", &delay);
  int primary = 0;
  ChildInt(element, u"PrimaryColor", &primary);
  // Without its own colour the secondary takes the primary one, so PrimaryColor must be read
  // first.
  int secondary = primary;
  ChildInt(element, u"SecondaryColor", &secondary);
  HRESULT hr = SetInfo(n, name, units);
  if (FAILED(hr)) return hr;
  // With nothing stored, or no collection to join, the channel keeps its own properties but gets
  // no items. That is not an error.
  if (GetStorageMask() == 0 || channels == nullptr) return S_OK;

  const ATL::Variant primaryColor(static_cast<LONG>(primary)), secondaryColor(static_cast<LONG>(secondary));
  for (const auto& field : fields) {
    CCompositeItemChannelObject* item = CreateCompositeItemChannel(channels, field.get(), this, 1);
    // One item that cannot be made is left out and the others still follow.
    if (item == nullptr) continue;
    if (channels->Add(item)) {
      item->AddSourceProperty(u"PrimaryColor", primaryColor);
      item->AddSourceProperty(u"SecondaryColor", secondaryColor);
      if (!std::isnan(delay)) item->SetTimeShift(delay);
      item->SetTimeInfo(DataSourceTimeInfo_Explicit);
    }
    // Drops the creation reference whether or not the item was added. An accepted item lives on
    // through the collection; a refused one ends here.
    model::InternalReleaseOf(item);
  }
  return S_OK;
}

// The stored mask has its continuous bit two places higher than DataSourceSelect_Continuous, while
// the sweeps bit is already in place.
LONG SZRFHarmonicAnalysisChannel::CheckDataSources() {
  const LONG mask = GetStorageMask();
  return (mask & DataSourceSelect_Sweeps) | ((mask >> 2) & DataSourceSelect_Continuous);
}

// ---- CCompositeItemChannel ----------------------------------------------------------------

CCompositeItemChannel::CCompositeItemChannel(model::DataChannelsBase* parent, ICompositeFieldInfo* field)
    : model::DataLogicalChannelBase(parent), field_(field) {}

HRESULT CCompositeItemChannel::CreateCompositeDataSource() {
  model::CRefCountedPtr<IAsyncSampleExtractor> extractor(new CCompositeAsyncSampleExtractor(field_.get()));
  HRESULT hr = CreateCalculatedSources(this, extractor.get());
  if (FAILED(hr)) return hr;
  model::DataChannelBase* physical = GetPhysicalChannel();
  // A channel that is its own physical channel has no other name to group under, so no Group
  // property is set.
  if (physical == nullptr || physical == this) return S_OK;
  Bstr group;
  hr = physical->get_Name(&group);
  if (FAILED(hr)) return hr;
  Bstr category;
  if (field_) field_->GetCategory(&category);
  std::u16string text(group.View());
  // A physical channel "Power" and category "Harmonic.Amplitude" give the group
  // "Power.Harmonic.Amplitude"; without a category it is just "Power".
  if (category.Length() > 0) text += u"." + std::u16string(category.View());
  AddSourceProperty(u"Group", ATL::Variant(text.c_str()));
  return S_OK;
}

// An item has no data of its own, so it keeps only the sources its physical channel has. Without
// one the mask is 0 and both are removed. The test against this prevents endless recursion.
LONG CCompositeItemChannel::CheckDataSources() {
  model::DataChannelBase* physical = GetPhysicalChannel();
  const LONG mask = physical && physical != this ? physical->CheckDataSources() : 0;
  if ((mask & DataSourceSelect_Continuous) == 0) SetDataSource(DataSourceSelect_Continuous, nullptr);
  if ((mask & DataSourceSelect_Sweeps) == 0) SetDataSource(DataSourceSelect_Sweeps, nullptr);
  // The Mixed source was built over both; it must not keep a removed one.
  RefreshMixedDataSource();
  return mask;
}

// The norm also comes from the physical channel, with the same guard against calling itself.
const model::CDataVNorm* CCompositeItemChannel::GetVNorm(int index) {
  model::DataChannelBase* physical = GetPhysicalChannel();
  return physical && physical != this ? physical->GetVNorm(index) : nullptr;
}

CCompositeItemChannelObject* CreateCompositeItemChannel(model::DataChannelsBase* channels, ICompositeFieldInfo* field,
                                                        model::DataChannelBase* physical, LONG index) {
  if (field == nullptr) return nullptr;
  CCompositeItemChannelObject* item = CCompositeItemChannelObject::Create(channels, field);
  if (item == nullptr) return nullptr;
  // Must come before CreateCompositeDataSource, which takes the group name from the physical
  // channel.
  item->SetPhysicalChannel(physical);
  Bstr name, units;
  HRESULT hr = field->GetFieldName(&name);
  if (SUCCEEDED(hr)) hr = field->GetUnitsName(&units);
  if (SUCCEEDED(hr)) hr = item->SetInfo(index, name, units);
  if (SUCCEEDED(hr)) hr = ATL::ComGuard([&] { return item->CreateCompositeDataSource(); });
  // The first failing step skips the rest, and the half-built item is released here so the caller
  // sees only null. On success the caller receives the creation reference and must drop it, as
  // LoadProperties does.
  if (FAILED(hr)) {
    model::InternalReleaseOf(item);
    return nullptr;
  }
  return item;
}

}  // namespace sorv::szrf
