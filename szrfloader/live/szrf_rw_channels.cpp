// Live channels: descriptions applied, subscriptions, sources.
#include "szrfloader/live/szrf_rw_channels.h"

#include "model/xml_nodes.h"
#include "runtime/diagnostics.h"
#include "szrfloader/async_sample_extractors.h"
#include "szrfloader/szrf_calculated_channel.h"
#include "szrfloader/szrf_data_sources.h"

namespace sorv::szrf {

using ATL::Bstr;
using ATL::ComPtr;
using ATL::Variant;
using runtime::CriticalSectionGuard;

namespace {

// The elements below root that the XPath selects, in document order.
std::vector<ComPtr<IXMLDOMElement>> SelectElements(IXMLDOMElement* root, const OLECHAR* path) {
  std::vector<ComPtr<IXMLDOMElement>> elements;
  for (const auto& node : model::SelectNodes(root, path)) {
    ComPtr<IXMLDOMElement> element;
    // Nodes that do not answer as elements are skipped, so callers can use each entry without a
    // null check.
    if (node && SUCCEEDED(node->QueryInterface(IID_IXMLDOMElement, reinterpret_cast<void**>(&element))) && element)
      elements.push_back(element);
  }
  return elements;
}

// The one entry of a channel whose words are handed out unscaled.
void AddIdentityVNorm(model::DataChannelBase* channel) {
  channel->AddVNorm(-1, -1e20, 0, 1, 0, 1, 0, 1, 1, 0, nullptr, 0);
}

// Makes a source of class Source for each of Sweeps and Continuous, then the
// Mixed source, all Dynamic.
template <class Source>
HRESULT MakeDynamicSources(model::DataChannelBase* channel) {
  for (LONG type : {DataSourceSelect_Sweeps, DataSourceSelect_Continuous}) {
    auto* source = model::ParentChildImpl<Source, model::DataChannelBase>::Create(channel);
    // A failure at the second type returns with the first source already in its slot. A missing
    // Mixed source, by contrast, is not treated as an error.
    if (source == nullptr) return E_OUTOFMEMORY;
    source->SetSourceType(type);
    source->SetStatus(DataSourceStatus_Dynamic);
    channel->SetDataSource(type, source);  // the slot takes the creation reference
  }
  if (model::DataSourceBase* mixed = channel->CreateMixedDataSource()) mixed->SetStatus(DataSourceStatus_Dynamic);
  return S_OK;
}

// The logical channels of physical, in collection order, of class C.
template <class C>
std::vector<C*> LogicalChannelsOf(model::DataChannelBase* physical) {
  // The match is by class and by identity of the physical channel; collection positions count from
  // 1. The pointers carry no reference of their own, so they are good only while the collection
  // keeps the channels.
  std::vector<C*> found;
  model::DataChannelsBase* channels = physical->GetParent();
  if (channels == nullptr) return found;
  for (long i = 1; i <= channels->GetCount(); ++i) {
    auto* logical = dynamic_cast<C*>(channels->GetChannel(i));
    if (logical && logical->GetPhysicalChannel() == physical) found.push_back(logical);
  }
  return found;
}

// The logical channel with index own of physical (class C), or a new one
// appended to the collection; null when it cannot be made. *made tells.
template <class C>
C* FindOrMakeLogical(model::DataChannelBase* physical, LONG own, bool* made) {
  *made = false;
  model::DataChannelsBase* channels = physical->GetParent();
  if (channels == nullptr) return nullptr;
  // Looking up by physical index and own index lets a repeated description update the channel it
  // made before instead of adding a second one.
  if (auto* found = dynamic_cast<C*>(channels->FindLogicalChannel(physical->GetIndex(), own))) return found;
  auto* channel = model::ParentChildImpl<C, model::DataChannelsBase>::Create(channels);
  if (channel == nullptr) return nullptr;
  // The new channel knows its physical channel and index but is not in the collection yet. The
  // caller describes it first and then passes it to AppendMade.
  channel->SetPhysicalChannel(physical);
  channel->SetInfo(own, nullptr, nullptr);
  *made = true;
  return channel;
}

// Appends a channel FindOrMakeLogical made and drops the creation reference.
void AppendMade(model::DataChannelBase* physical, model::DataChannelBase* channel) {
  // Added before the creation reference goes; in the other order the channel could be destroyed
  // before the collection has it.
  if (model::DataChannelsBase* channels = physical->GetParent()) channels->Add(channel);
  model::InternalReleaseOf(channel);
}

}  // namespace

// ---- Common description steps ----------------------------------------------------

Bstr ApplyCommonChannelInfo(model::DataChannelBase* channel, IXMLDOMElement* element) {
  // Numbers that the description lacks leave the channel's setting alone, while name and units are
  // set in any case. The physical name is not applied here but returned to the caller.
  Bstr physical = AttributeText(element, u"PhysicalName");
  const Bstr name = AttributeText(element, u"Name");
  const Bstr units = AttributeText(element, u"TechnicalUnits");
  int dataType = 0;
  if (AttributeInt(element, u"DataType", &dataType)) channel->SetDataTypeCode(dataType);
  // The index is handed back unchanged: a description can rename a channel but not renumber it.
  channel->SetInfo(channel->GetIndex(), name, units);
  double delay = 0;
  if (AttributeDouble(element, u"Delay", &delay)) channel->SetTimeShift(delay);
  for (const OLECHAR* color : {u"PrimaryColor", u"SecondaryColor"}) {
    int value = 0;
    if (AttributeInt(element, color, &value)) channel->AddSourceProperty(color, Variant(static_cast<LONG>(value)));
  }
  for (const OLECHAR* unitsName : {u"Units0", u"Units1"}) {
    const Bstr text = AttributeText(element, unitsName);
    if (text.m_str && !text.IsEmpty()) channel->AddSourceProperty(unitsName, Variant(text));
  }
  // The path reaches Property elements at any depth, so those inside nested elements are added to
  // this channel as well.
  for (const auto& property : SelectElements(element, u".//Property")) {
    const Bstr key = AttributeText(property.Get(), u"Key");
    int type = 0;
    if (key.m_str == nullptr || !AttributeInt(property.Get(), u"Type", &type)) continue;
    Variant value;
    // Type holds a VARIANT type code, but values are stored by how they are read: VT_I8 goes
    // through an int and ends as a LONG, VT_DATE ends as a plain double.
    switch (type) {
      case VT_I4:
      case VT_I8: {
        int number = 0;
        if (AttributeInt(property.Get(), u"Value", &number)) value = Variant(static_cast<LONG>(number));
        break;
      }
      case VT_R8:
      case VT_DATE: {
        double number = 0;
        if (AttributeDouble(property.Get(), u"Value", &number)) value = Variant(number);
        break;
      }
      case VT_BSTR: {
        const Bstr text = AttributeText(property.Get(), u"Value");
        if (text.m_str) value = Variant(text);
        break;
      }
      default:
        SORV_ASSERT_MESSAGE(runtime::kAssertInput, "Unknown property type read from channel.");
        // Continues the loop over the properties, not the switch, so nothing is added for this
        // one.
        continue;
    }
    // Still empty when the Value attribute was missing or unreadable; such a property is left out
    // rather than added without a value.
    if (value.vt != VT_EMPTY) channel->AddSourceProperty(key, value);
  }
  return physical;
}

// ---- Receiver and subscription ------------------------------------------------------

HRESULT CRWChannelEventReceiver::OnChannelChanged() {
  // The owner is held by a reference for the length of the callback. When there is none left to
  // take, the event is dropped and still answered S_OK.
  if (ComPtr<IRWChannelEventReceiverCallback> owner = TakeOwner()) {
    HandleWriterEvent([&] { owner->OnChannelChanged(); });
  }
  return S_OK;
}

ChannelSubscription::ChannelSubscription() {
  InitializeCriticalSection(&callbackLock_);
  InitializeCriticalSection(&fieldsLock_);
}

ChannelSubscription::~ChannelSubscription() {
  // Must come before the locks are deleted, because Shutdown enters fieldsLock_.
  Shutdown(true);
  DeleteCriticalSection(&fieldsLock_);
  DeleteCriticalSection(&callbackLock_);
}

void ChannelSubscription::Subscribe(IRWChannelBase* channel, IRWChannelEventReceiverCallback* owner, bool tornDown) {
  ComPtr<CRWChannelEventReceiver> old;
  {
    CriticalSectionGuard guard(fieldsLock_);
    // Stored before the early return, so Writer() answers even after a teardown, when no events
    // are subscribed any more.
    writer_ = channel;
  }
  if (channel == nullptr || tornDown) return;
  ComPtr<CRWChannelEventReceiver> receiver;
  ATL::ThrowIfFailed(CRWChannelEventReceiver::Create(receiver));
  // The new receiver is advised before the old one is replaced. If this raises, the old
  // subscription is still in place; if it succeeds, both overlap briefly, so no change falls
  // between them.
  ATL::ThrowIfFailed(receiver->Advise(channel, owner));
  {
    CriticalSectionGuard guard(fieldsLock_);
    old = std::move(receiver_);
    receiver_ = receiver;
  }
  // Done after the lock is left, because it calls out to the writer and a callback from there
  // could need fieldsLock_.
  if (old) old->Unadvise();
}

// The pointers are moved out under the lock, and the unadvise and the last releases happen outside
// it. A second call finds no receiver and does nothing, so the destructor may follow an earlier
// Shutdown. Without dropWriter, Writer() keeps answering.
void ChannelSubscription::Shutdown(bool dropWriter) {
  ComPtr<CRWChannelEventReceiver> receiver;
  ComPtr<IRWChannelBase> writer;
  {
    CriticalSectionGuard guard(fieldsLock_);
    receiver = std::move(receiver_);
    if (dropWriter) writer = std::move(writer_);
  }
  if (receiver) receiver->Unadvise();
}

// Returns a counted copy, so the caller can go on using the writer's channel while another thread
// shuts the subscription down.
ComPtr<IRWChannelBase> ChannelSubscription::Writer() {
  CriticalSectionGuard guard(fieldsLock_);
  return writer_;
}

// ---- Analog, timer/counter and calculated channels ----------------------------------

LONG PruneLiveSources(model::DataChannelBase* channel, bool byReader) {
  // The sources that stay and the Mixed one are published to once.
  model::DataChannelBase::PublishingDeferral once(channel);
  // Collects the types that keep their source. If only the sweeps have data, the Continuous slot
  // is emptied and the answer is DataSourceSelect_Sweeps; 0 means that neither has any.
  LONG mask = 0;
  bool hadSource = false;
  for (LONG type : {DataSourceSelect_Continuous, DataSourceSelect_Sweeps}) {
    model::CModelPtr<model::DataSourceBase> source = channel->GetDataSourceSlot(type);
    if (!source) continue;
    hadSource = true;
    bool hasData = false;
    if (!byReader) {
      // Without byReader the source itself is asked. With it, a source counts as filled only when
      // a reader can be made for the last sweep of its list; an empty or missing list counts as no
      // data.
      hasData = source->HasSweeps();
    } else if (model::DataRecorderSweepsBase* list = channel->GetSweepList(type)) {
      const long count = list->GetCount();
      if (model::DataRecorderSweepBase* last = count > 0 ? list->GetSweep(count) : nullptr) {
        model::DataReaderBase* made = nullptr;
        channel->GetDataReader(&made, type, last);
        model::CRefCountedPtr<model::DataReaderBase> reader;
        reader.Attach(made);  // GetDataReader handed over one reference
        hasData = reader.get() != nullptr;
      }
    }
    // The local reference goes first, so that it does not keep the source alive while its slot is
    // emptied.
    source = nullptr;
    if (hasData)
      mask |= type;
    else
      channel->SetDataSource(type, nullptr);
  }
  // The Mixed source builds on the other two and has to follow what was removed; a channel that
  // had neither is left alone.
  if (hadSource) channel->RefreshMixedDataSource();
  return mask;
}

HRESULT SZRFRWChannel::FinalConstruct() { return MakeDynamicSources<SZRFDataSource>(this); }

void SZRFRWChannel::FinalRelease() {
  Shutdown();
  ReleaseDataSources();
}

void SZRFRWChannel::ApplyChannelInfo(IXMLDOMElement* element) {
  SZRFRWChannelBase::ApplyChannelInfo(element);
  // Starts at 0 and is set in any case, so a description without ChannelType gives type code 0,
  // unlike the optional numbers of the common step.
  int type = 0;
  AttributeInt(element, u"ChannelType", &type);
  SetTypeCode(type);
}

// The same steps as MakeDynamicSources, but with a source class that has its own object type and
// takes the timer channel as its parent. A change to the steps there belongs here too.
HRESULT SZRFRWTimerChannel::FinalConstruct() {
  for (LONG type : {DataSourceSelect_Sweeps, DataSourceSelect_Continuous}) {
    auto* source = SZRFTimerCounterDataSourceObject::Create(this);
    if (source == nullptr) return E_OUTOFMEMORY;
    source->SetSourceType(type);
    source->SetStatus(DataSourceStatus_Dynamic);
    SetDataSource(type, source);
  }
  if (model::DataSourceBase* mixed = CreateMixedDataSource()) mixed->SetStatus(DataSourceStatus_Dynamic);
  return S_OK;
}

void SZRFRWTimerChannel::ApplyChannelInfo(IXMLDOMElement* element) {
  SZRFRWChannel::ApplyChannelInfo(element);
  double gate = 0;
  // A description without GateTime leaves both the stored value and the base's gate time as they
  // were.
  if (AttributeDouble(element, u"GateTime", &gate)) {
    gateTime_ = gate;
    SetGateTime(gate);
  }
  int timeout = 0;
  if (AttributeInt(element, u"PulseTimeout", &timeout)) pulseTimeout_ = timeout;
}

SZRFRWCalculatedChannel::SZRFRWCalculatedChannel(model::DataChannelsBase* parent) : SZRFRWChannel(parent) {
  SetTimeInfo(DataSourceTimeInfo_Explicit);
}

HRESULT SZRFRWCalculatedChannel::FinalConstruct() {
  model::CRefCountedPtr<IAsyncSampleExtractor> extractor;
  // Attach takes over the reference the new object starts with, so the pointer releases it on
  // every return, the failing one included.
  extractor.Attach(new CAsyncSampleExtractor());
  const HRESULT hr = CreateCalculatedSources(this, extractor.get());
  if (FAILED(hr)) return hr;
  for (LONG type : {DataSourceSelect_Sweeps, DataSourceSelect_Continuous, DataSourceSelect_Mixed})
    if (model::CModelPtr<model::DataSourceBase> source = GetDataSourceSlot(type))
      source->SetStatus(DataSourceStatus_Dynamic);
  return S_OK;
}

void SZRFRWCalculatedChannel::ApplyChannelInfo(IXMLDOMElement* element) {
  SZRFRWChannel::ApplyChannelInfo(element);
  // Has to follow the base step, which has just set the type code from ChannelType and would
  // otherwise overwrite this one.
  SetTypeCode(kChannelCalculated);
  // Only direct children count, and of those only the first is used. Without one, the earlier
  // expression and resample type stay and are handed to the sources again.
  const auto calculations = SelectElements(element, u"Calculation");
  if (!calculations.empty()) {
    expression_ = AttributeText(calculations.front().Get(), u"Expression");
    int resample = 0;
    if (AttributeInt(calculations.front().Get(), u"ResampleType", &resample)) resampleType_ = resample;
  }
  // Reads the members rather than the element, so the sources get the values in force. The Mixed
  // source is not given the calculation here.
  for (LONG type : {DataSourceSelect_Continuous, DataSourceSelect_Sweeps})
    if (model::CModelPtr<model::DataSourceBase> source = GetDataSourceSlot(type))
      source->SetCalculation(expression_.m_str, resampleType_);
}

// ---- Event and packed channels ---------------------------------------------------------

void SZRFRWEventChannel::ApplyDescription(IXMLDOMElement* root) {
  ApplyChannelInfo(root);
  for (const auto& element : SelectElements(root, u".//EventBit")) {
    int startBit = 0;
    // Bits count from 0 in the description and own indexes from 1: StartBit 5 becomes index 6. A
    // missing StartBit gives -1.
    const LONG own = AttributeInt(element.Get(), u"StartBit", &startBit) ? startBit + 1 : -1;
    bool made = false;
    SZRFRWEventBitChannel* bit = FindOrMakeLogical<SZRFRWEventBitChannel>(this, own, &made);
    if (bit == nullptr) continue;
    // A new bit is described before it is appended, so that the collection does not show a channel
    // without name or type.
    bit->ApplyChannelInfo(element.Get());
    if (made) AppendMade(this, bit);
  }
  AddIdentityVNorm(this);
}

void SZRFRWEventChannel::FireInfoChanged(LONG type, LONG mask) {
  // The change is fired on the bit channels only, not on the physical channel, whose words they
  // interpret.
  for (auto* bit : LogicalChannelsOf<SZRFRWEventBitChannel>(this)) bit->FireInfoChanged(type, mask);
}

void SZRFRWPackedChannel::ApplyDescription(IXMLDOMElement* root) {
  ApplyChannelInfo(root);
  LONG n = 0;
  for (const auto& element : SelectElements(root, u".//LogicalChannel")) {
    // Fields are matched by their position in the description. Counting before anything can fail
    // keeps the numbers steady: if the second field cannot be made, the third is still 3.
    ++n;
    bool made = false;
    SZRFRWPackedLogicalChannel* field = FindOrMakeLogical<SZRFRWPackedLogicalChannel>(this, n, &made);
    if (field == nullptr) continue;
    field->ApplyChannelInfo(element.Get());
    field->ApplyField(element.Get());
    if (made) AppendMade(this, field);
  }
  AddIdentityVNorm(this);
}

void SZRFRWPackedChannel::FireInfoChanged(LONG type, LONG mask) {
  for (auto* field : LogicalChannelsOf<SZRFRWPackedLogicalChannel>(this)) field->FireInfoChanged(type, mask);
}

HRESULT SZRFRWEventBitChannel::FinalConstruct() { return MakeDynamicSources<SZRFEventDataSource>(this); }

void SZRFRWEventBitChannel::Shutdown() {
  // A bit passes the call on to the physical channel it shares with the other bits, so shutting
  // down one bit shuts down the channel of them all.
  if (auto* physical = dynamic_cast<SZRFRWEventChannel*>(GetPhysicalChannel())) physical->Shutdown();
}

HRESULT SZRFRWPackedLogicalChannel::FinalConstruct() { return MakeDynamicSources<SZRFPackedDataSource>(this); }

void SZRFRWPackedLogicalChannel::Shutdown() {
  if (auto* physical = dynamic_cast<SZRFRWPackedChannel*>(GetPhysicalChannel())) physical->Shutdown();
}

void SZRFRWPackedLogicalChannel::ApplyField(IXMLDOMElement* element) {
  // Starting from the current values lets a partial description change one attribute; the check
  // below then judges the combination of old and new.
  int start = startBit_.load(), count = bitCount_.load(), kind = fieldKind_.load();
  AttributeInt(element, u"StartBit", &start);
  AttributeInt(element, u"BitCount", &count);
  AttributeInt(element, u"DataType", &kind);
  // Writer values are outside input: a field must lie inside a 64-bit word.
  if (start < 0 || count < 0 || count > 64 || start > 64 - std::max(count, 1)) {
    SORV_ASSERT_MESSAGE(runtime::kAssertInput, "Packed field %d (start bit %d, %d bits) left as it was", GetIndex(),
                        start, count);
    return;
  }
  startBit_ = start;
  bitCount_ = count;
  fieldKind_ = kind;
  // bitCount_ keeps a 0 as it was given, but the sources are told at least one bit.
  for (LONG type : {DataSourceSelect_Continuous, DataSourceSelect_Sweeps})
    if (model::CModelPtr<model::DataSourceBase> source = GetDataSourceSlot(type))
      if (auto* packed = dynamic_cast<model::PackedDataSourceBase*>(source.get()))
        packed->SetPackedChannelInfo(start, std::max(count, 1), kind);
}

// ---- Aliases --------------------------------------------------------------------------

void SZRFRWHarmonicAnalysisChannel::Attach(LONG number, IRWChannelBase* channel) {
  if (channel == nullptr) ATL::ThrowIfFailed(E_POINTER);
  ComPtr<IXMLDOMElement> root;
  ATL::ThrowIfFailed(LoadChannelDescription(channel, root));
  // The loader can succeed without delivering a root element; that is raised as a failure too.
  if (!root) ATL::ThrowIfFailed(E_FAIL);
  // Has to run before the loop below, which reaches only the item channels that are in the
  // collection by then.
  ATL::ThrowIfFailed(LoadProperties(number, root.Get()));
  // The item channels follow the writer as every live source does.
  for (CCompositeItemChannel* item : LogicalChannelsOf<CCompositeItemChannel>(this))
    for (LONG type : {DataSourceSelect_Continuous, DataSourceSelect_Sweeps, DataSourceSelect_Mixed})
      if (model::CModelPtr<model::DataSourceBase> source = item->GetDataSourceSlot(type))
        source->SetStatus(DataSourceStatus_Dynamic);
}

model::CModelPtr<model::DataSourceBase> SZRFRWAliasChannel::GetDataSourceSlot(LONG type) {
  // The reference is looked up on demand: as long as it cannot be resolved, each call tries again,
  // and once found the lookup and its lock are skipped.
  if (!found_.load()) {
    std::lock_guard<std::mutex> guard(lookupLock_);
    // Checked again under the lock, because another thread may have finished the lookup while this
    // one waited; the null then skips the block.
    model::DataChannelBase* reference = found_.load() ? nullptr : ResolveReference();
    if (reference != nullptr) {
      // The sources are taken over now; each starts with the status of the
      // source it forwards to, so that the change to static is announced.
      for (LONG slot : {DataSourceSelect_Continuous, DataSourceSelect_Sweeps, DataSourceSelect_Mixed}) {
        // The qualified call reads the alias's own slot. Calling this override instead would lock
        // lookupLock_ a second time on the same thread, which std::mutex does not allow.
        model::CModelPtr<model::DataSourceBase> own = SZRFAliasChannel::GetDataSourceSlot(slot);
        model::CModelPtr<model::DataSourceBase> target = reference->GetDataSourceSlot(slot);
        DataSourceStatus status = DataSourceStatus_Static;
        if (own && target && SUCCEEDED(target->get_Status(&status))) own->model::DataSourceBase::SetStatus(status);
      }
      // Set before found_, so that a thread that sees found_ without taking the lock also sees the
      // reference and the copied statuses.
      referenced_ = reference;
      found_ = true;
    }
  }
  return SZRFAliasChannel::GetDataSourceSlot(type);
}

}  // namespace sorv::szrf
