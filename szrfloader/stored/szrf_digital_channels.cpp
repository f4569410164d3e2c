// The event and packed channels of an SZRF catalogue.
#include "szrfloader/szrf_digital_channels.h"

#include "model/data_packed_reader.h"
#include "runtime/diagnostics.h"
#include "xml_reading.h"

namespace sorv::szrf {

using ATL::Bstr;

namespace {

// The concrete types that the two creation loops below build with the channel collection as
// parent. A loop creates an object, links it to its word channel, reads its XML, offers it to the
// collection and the index, and then drops its own reference.
typedef model::ParentChildImpl<SZRFEventBitChannel, model::DataChannelsBase> EventBitObject;
typedef model::ParentChildImpl<SZRFPackedLogicalChannel, model::DataChannelsBase> PackedLogicalObject;

// The one entry of a channel whose words are handed out unscaled.
void AddUnscaledVNorm(model::DataChannelBase* channel) {
  // Matched against the call in SZRFRecorder::ReadVNorms, this is a valid entry at time -1e20, far
  // ahead of recorded data, with three offset and step pairs of 0 and 1, display limits 1 and 0,
  // and no linearization. With offset 0 and step 1 a word of 5 stays 5.
  channel->AddVNorm(-1, -1e20, 0, 1, 0, 1, 0, 1, 1, 0, nullptr, 0);
}

// A colour ("PrimaryColor", "SecondaryColor") as a source property, when
// read.
void ReadColor(model::DataChannelBase* channel, IXMLDOMNode* element, const OLECHAR* name) {
  int color = 0;
  if (ChildInt(element, name, &color)) channel->AddSourceProperty(name, ATL::Variant(static_cast<LONG>(color)));
}

// "Units0" / "Units1" as text source properties, when read (and, with
// skipEmpty, not empty).
void ReadUnitTexts(model::DataChannelBase* channel, IXMLDOMNode* element, bool skipEmpty) {
  for (const OLECHAR* name : {u"Units0", u"Units1"}) {
    const Bstr text = ChildText(element, name);
    // Event bits pass skipEmpty as false and keep an empty unit text as a property; packed fields
    // pass true and drop it. A null m_str means the text was not read.
    if (text.m_str && !(skipEmpty && text.IsEmpty())) channel->AddSourceProperty(name, ATL::Variant(text));
  }
}

}  // namespace

void SZRFEventChannel::CreateEventBits(LONG n, IXMLDOMNode* element, ChannelIndex* index) {
  Bstr physical = ReadInternalName(element);
  // Replaced only when a name was read, so an element without one keeps the earlier internal name.
  if (physical.m_str) internalName_ = physical;
  SetInfo(n, u"EventChannel", nullptr);
  model::DataChannelsBase* channels = GetParent();
  for (const auto& bitElement : SelectNodes(element, u".//EventBit")) {
    EventBitObject* bit = EventBitObject::Create(channels);
    if (bit == nullptr) continue;
    bit->SetPhysicalChannel(this);
    // The order of the conditions matters: a bit refused by ReadProperties is not offered to the
    // collection, and one the collection did not take stays out of the index, through which
    // scaling records later find their channel.
    if (bit->ReadProperties(bitElement) && channels->Add(bit) && index) index->Add(bit, false, model::LogicalChannelNumber(bit->GetIndex(), n));
    bit->InternalRelease();
  }
  AddUnscaledVNorm(this);
}

HRESULT SZRFEventBitChannel::FinalConstruct() {
  // Both kinds of source are created up front, before it is known which of them the recording
  // holds; CheckDataSources finds that out later.
  for (LONG type : {DataSourceSelect_Sweeps, DataSourceSelect_Continuous})
    if (!PutNewSource<SZRFEventDataSource>(this, type)) return E_OUTOFMEMORY;
  CreateMixedDataSource();
  return S_OK;
}

// A result of 0 makes SZRFRecorder::RemoveChannelsWithoutData drop the channel.
LONG SZRFEventBitChannel::CheckDataSources() { return CheckSourcesByReader(this, stored_, ItemsLooked::kLast); }

bool SZRFEventBitChannel::ReadProperties(IXMLDOMNode* element) {
  int stored = 0;
  // Without a "Storage" element stored_ keeps its default, whereas a packed field without one
  // counts as not stored.
  if (ChildInt(element, u"Storage", &stored)) stored_ = stored != 0;
  const Bstr name = ChildText(element, u"Name");
  ReadUnitTexts(this, element, false);
  const Bstr units = ChildText(element, u"TechnicalUnits");
  int startBit = 0;
  ChildInt(element, u"StartBit", &startBit);
  // The word has 64 bits, so 0 to 63 pass. Returning false makes CreateEventBits leave this bit
  // out and go on with the next.
  if (startBit < 0 || startBit > 63) {
    SORV_ASSERT_MESSAGE(runtime::kAssertInput, "Event bit %d lies outside the event word: left out", startBit);
    return false;
  }
  // Channel numbers start at 1: bit 0 becomes 1 and bit 63 becomes 64.
  SetInfo(startBit + 1, name, units);
  ReadColor(this, element, u"PrimaryColor");
  ReadColor(this, element, u"SecondaryColor");
  return true;
}

void SZRFPackedChannel::CreateLogicalChannels(LONG n, IXMLDOMNode* element, ChannelIndex* index) {
  internalName_ = ReadInternalName(element);
  ReadColor(this, element, u"PrimaryColor");
  ReadColor(this, element, u"SecondaryColor");
  SetInfo(n, u"PackedChannel", nullptr);
  model::DataChannelsBase* channels = GetParent();
  LONG i = 0;
  for (const auto& fieldElement : SelectNodes(element, u".//LogicalChannel")) {
    // Counts elements, not accepted fields, so a refused field leaves a gap: if the second of
    // three is left out, the others keep the numbers 1 and 3.
    ++i;
    PackedLogicalObject* field = PackedLogicalObject::Create(channels);
    if (field == nullptr) continue;
    field->SetPhysicalChannel(this);
    if (field->ReadProperties(i, fieldElement) && channels->Add(field) && index) index->Add(field, false, model::LogicalChannelNumber(i, n));
    field->InternalRelease();
  }
  AddUnscaledVNorm(this);
}

HRESULT SZRFPackedLogicalChannel::FinalConstruct() {
  for (LONG type : {DataSourceSelect_Sweeps, DataSourceSelect_Continuous})
    if (!PutNewSource<SZRFPackedDataSource>(this, type)) return E_OUTOFMEMORY;
  CreateMixedDataSource();
  return S_OK;
}

LONG SZRFPackedLogicalChannel::CheckDataSources() {
  uint32_t format = 0;
  const LONG mask = CheckSourcesByReader(this, stored_, ItemsLooked::kLast, &format);
  // Without data there is no usable stream format, and the width check below would measure the
  // field against it.
  if (mask == 0) return 0;
  // The field must lie inside the words of the stream that holds it.
  model::PackedChannelCalculator field;
  field.SetPackedChannelInfo(startBit_, bitCount_, fieldKind_);
  // The upper 16 bits of format are the word size in bytes: 0x00020001 gives 8 * 2 = 16 bits,
  // which has room for bits 12..15 but not for 12..16.
  const uint32_t bits = 8 * (format >> 16);
  if (!field.FieldFits(static_cast<int>(bits))) {
    SORV_ASSERT_MESSAGE(runtime::kAssertInput, "Packed field %d (bits %d..%d) does not fit its %u-bit word", GetIndex(),
                        startBit_, startBit_ + bitCount_ - 1, bits);
    return 0;
  }
  return mask;
}

bool SZRFPackedLogicalChannel::ReadProperties(LONG i, IXMLDOMNode* element) {
  int value = 0;
  stored_ = ChildInt(element, u"Storage", &value) && value != 0;
  if (ChildInt(element, u"DataType", &value)) fieldKind_ = value;
  const Bstr name = ChildText(element, u"Name");
  physicalName_ = ChildText(element, u"PhysicalName");
  const Bstr units = ChildText(element, u"TechnicalUnits");
  SetInfo(i, name, units);
  ReadColor(this, element, u"PrimaryColor");
  ReadColor(this, element, u"SecondaryColor");
  if (ChildInt(element, u"StartBit", &value)) startBit_ = value;
  if (ChildInt(element, u"BitCount", &value)) bitCount_ = value;
  ReadUnitTexts(this, element, true);
  // By the time of the last test bitCount_ is known to be 1 to 64, so the subtraction cannot
  // overflow, as startBit_ + bitCount_ could with a huge start bit. Start 60 with 4 bits passes
  // (60 > 60 is false); with 5 bits it is refused (60 > 59).
  if (startBit_ < 0 || bitCount_ < 1 || bitCount_ > 64 || startBit_ > 64 - bitCount_) {
    SORV_ASSERT_MESSAGE(runtime::kAssertInput, "Packed field %d (start bit %d, %d bits) left out", i, startBit_,
                        bitCount_);
    return false;
  }
  // FinalConstruct made the sources before the XML was read, so the checked field layout is handed
  // to them here.
  for (LONG type : {DataSourceSelect_Sweeps, DataSourceSelect_Continuous})
    if (model::CModelPtr<model::DataSourceBase> source = GetDataSourceSlot(type))
      if (auto* packed = dynamic_cast<model::PackedDataSourceBase*>(source.get()))
        packed->SetPackedChannelInfo(startBit_, bitCount_, fieldKind_);
  return true;
}

DataChannelType SZRFPackedLogicalChannel::GetChannelType() {
  // A one-bit field counts as an event whatever its kind, and so does kind 0. ReadVNorms passes
  // over event channels, so such fields get no scaling records.
  return fieldKind_ != 0 && bitCount_ != 1 ? DataChannelType_Analog : DataChannelType_Event;
}

}  // namespace sorv::szrf
