/*
 * Implements the channels and recorders of a written recording, both the COM methods clients call
 * and the internal ones behind the script's commands. A recorder owns the lists of its channels,
 * sweeps and segments, and numbers from 1 are positions in them. Its scaling table is shared with
 * its channels, so AddScaling and AddVNorm append to the same bytes. Model fields are guarded by
 * the recording lock in the shared state; methods ending in Locked expect the caller to hold it,
 * and changes that are announced fire their event after it is left. Finish writes the lists to the
 * administration storage, if there is one.
 */
#include "writer_tree.h"

#include "writer_file.h"
#include "writer_log.h"

namespace sorv::writer {

// ---- Channels ---------------------------------------------------------------------

std::u16string CRWChannel::DescriptionLocked() const {
  // Returns the element without an XML declaration, so that GetChannelInfo can join several under
  // one declaration. bitsXml and extraXml are inserted as they stand and so must already be
  // well-formed fragments. The caller holds the recording lock.
  std::u16string xml = u"<Channel>" + Element(u"ChannelType", type) + Element(u"Name", name) +
                       Element(u"PhysicalName", physicalName) + Element(u"TechnicalUnits", unit) +
                       Element(u"DataType", format) + Element(u"PrimaryColor", primaryColor) +
                       Element(u"SecondaryColor", secondaryColor) + bitsXml + extraXml;
  // A harmonic analysis is described as a stored file holds it (after what
  // the script added, which comes first to a reader): its record kind and
  // both kinds of items stored.
  if (format == kFormatHarmonic)
    xml += u"<Calculation>" + Element(u"AsyncDataType", kFormatHarmonic) + u"</Calculation>" + Element(u"Storage", 6L);
  return xml + u"</Channel>";
}

STDMETHODIMP CRWChannel::GetChannelDescription(BSTR* description) {
  if (description == nullptr) return E_POINTER;
  *description = nullptr;
  // Failure takes and releases the lock itself, before the lock for the text is taken. The out
  // pointer is cleared first, so a demanded failure leaves null behind.
  HRESULT hr = state->Failure(u"GetChannelDescription");
  if (FAILED(hr)) return hr;
  return ComGuard([&] {
    std::lock_guard<std::recursive_mutex> guard(state->lock);
    return ReturnText(kDeclaration + DescriptionLocked(), description);
  });
}

STDMETHODIMP CRWChannel::SetChannelInfo(BSTR n, BSTR u, BSTR p) {
  LogCall(u"SetChannelInfo", {LogArg(n), LogArg(u), LogArg(p)});
  return ComGuard([&] {
    std::lock_guard<std::recursive_mutex> guard(state->lock);
    // A null name or unit empties the field, while a null or empty physical name keeps the old
    // one: AddItem derives the stream names from physicalName.
    name = n ? n : u"";
    unit = u ? u : u"";
    if (p && *p) physicalName = p;
  });
}

STDMETHODIMP CRWChannel::SetColors(LONG primary, LONG secondary) {
  LogCall(u"SetColors", {LogArg(static_cast<long>(primary)), LogArg(static_cast<long>(secondary))});
  std::lock_guard<std::recursive_mutex> guard(state->lock);
  primaryColor = primary;
  secondaryColor = secondary;
  return S_OK;
}

STDMETHODIMP CRWChannel::AddScaling(LONG channel, LONG valid, double startTime, double y0, double yStep,
                                    double y0Intern, double yStepIntern, double y0User, double yStepUser,
                                    double displayFrom, double displayTo, IUnknown** scaling) {
  // scaling is optional: the record is appended whether or not the caller wants an object back.
  if (scaling) *scaling = nullptr;
  LogCall(u"AddScaling", {LogArg(static_cast<long>(channel)), LogArg(static_cast<long>(valid)), LogArg(startTime),
                          LogArg(y0), LogArg(yStep), LogArg(y0Intern), LogArg(yStepIntern), LogArg(y0User),
                          LogArg(yStepUser), LogArg(displayFrom), LogArg(displayTo)});
  return ComGuard([&]() -> HRESULT {
    {
      std::lock_guard<std::recursive_mutex> guard(state->lock);
      // The record is 84 bytes: two 32-bit integers (8), nine doubles (72) and the linearization
      // id (4), here 0. GetVNormCount, GetVNorms and the VNorms stream all count in 84s, so a
      // change to the fields must change them and AddVNorm too.
      std::vector<uint8_t>& out = recorderData->vnorms;
      Put<int32_t>(out, channel);
      Put<int32_t>(out, valid);
      for (double v : {startTime, y0, yStep, y0Intern, yStepIntern, y0User, yStepUser, displayFrom, displayTo})
        Put<double>(out, v);
      Put<uint32_t>(out, 0);
    }
    if (scaling) {
      // The object handed back carries just the start time. QueryInterface takes the caller's
      // reference, and the local one goes at the end of the scope.
      auto value = NewObject<CRWTopDeadCenter>();
      value->value = startTime;
      return value->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(scaling));
    }
    return S_OK;
  });
}

namespace {

// One column of the bit table: a rank-1 array of vt by value with count
// elements (count -1: any, set to the array's). E_INVALIDARG otherwise.
HRESULT BitColumn(const VARIANT& column, VARTYPE vt, LONG* count) {
  // The comparison is exact, so an array passed by reference (VT_BYREF) is refused as well.
  if (column.vt != (VT_ARRAY | vt) || column.parray == nullptr || SafeArrayGetDim(column.parray) != 1)
    return E_INVALIDARG;
  // The type in the VARIANT is the caller's claim; the array's own type is asked too, because
  // BitValue casts its memory directly.
  VARTYPE stored = VT_EMPTY;
  if (FAILED(SafeArrayGetVartype(column.parray, &stored)) || stored != vt) return E_INVALIDARG;
  LONG lower = 0, upper = -1;
  SafeArrayGetLBound(column.parray, 1, &lower);
  SafeArrayGetUBound(column.parray, 1, &upper);
  // Bounds are inclusive: 0 to 7 is 8 elements, and an empty array from 0 to -1 gives 0. The first
  // column sets *count, and the later ones must match it.
  const LONG n = upper - lower + 1;
  if (n < 0 || (*count >= 0 && n != *count)) return E_INVALIDARG;
  *count = n;
  return S_OK;
}

// Element i (0-based from the lower bound) of a checked column.
template <class T>
T BitValue(const VARIANT& column, LONG i) {
  // pvData points at the first element whatever the lower bound is, so i needs no correction.
  // There is no check here: the column must have passed BitColumn with the same type, and i must
  // be below its count.
  return static_cast<const T*>(column.parray->pvData)[i];
}

// A column's elements as the log shows them: [a; b; ...].
std::u16string LogColumn(const VARIANT& column, VARTYPE vt, LONG count) {
  std::u16string text = u"[";
  for (LONG i = 0; i < count; ++i) {
    if (i) text += u"; ";
    text += vt == VT_BSTR ? LogArg(BitValue<BSTR>(column, i)) : LogArg(static_cast<long>(BitValue<LONG>(column, i)));
  }
  return text + u"]";
}

}  // namespace

STDMETHODIMP CRWChannel::SetEventBits(VARIANT names, VARIANT descriptions, VARIANT lowTexts, VARIANT highTexts,
                                      VARIANT primaryColors, VARIANT secondaryColors, VARIANT used,
                                      VARIANT bitNumbers, LONG reserved1, LONG reserved2) {
  return ComGuard([&]() -> HRESULT {
    // The columns are outside input: every one of its type and of one length.
    const std::pair<const VARIANT*, VARTYPE> columns[] = {
        {&names, VT_BSTR},     {&descriptions, VT_BSTR},    {&lowTexts, VT_BSTR}, {&highTexts, VT_BSTR},
        {&primaryColors, VT_I4}, {&secondaryColors, VT_I4}, {&used, VT_I4},       {&bitNumbers, VT_I4}};
    // -1 lets the first column fix the length. After a failure the remaining columns are not
    // looked at, and the first error is the one returned.
    LONG count = -1;
    HRESULT hr = S_OK;
    for (const auto& [column, vt] : columns)
      if (SUCCEEDED(hr)) hr = BitColumn(*column, vt, &count);
    if (FAILED(hr)) {
      LogCall(u"SetEventBits", {u"(bad arrays)"});
      return hr;
    }
    std::u16string logged;
    // The order of columns is that of the parameters, so the logged line reads like the call.
    // Logging waits until the columns are checked, because it reads their elements.
    for (const auto& [column, vt] : columns) logged += LogColumn(*column, vt, count) + u", ";
    LogCall(u"SetEventBits", {logged + LogArg(static_cast<long>(reserved1)), LogArg(static_cast<long>(reserved2))});
    std::u16string xml;
    for (LONG i = 0; i < count; ++i) {
      const LONG bit = BitValue<LONG>(bitNumbers, i);
      // A bad bit number returns before bitsXml is touched, so the earlier description stays
      // whole.
      if (bit < 1 || bit > 64) return E_INVALIDARG;
      auto text = [&](const VARIANT& column) {
        BSTR value = BitValue<BSTR>(column, i);
        return std::u16string(value ? value : u"");
      };
      // Bits are numbered from 1 in the call and from 0 in the XML: bit 1 becomes StartBit 0 and
      // bit 64 becomes 63. A used value other than 0 becomes Storage 1.
      xml += u"<EventBit>" + Element(u"Name", text(names)) + Element(u"Description", text(descriptions)) +
             Element(u"Units0", text(lowTexts)) + Element(u"Units1", text(highTexts)) +
             Element(u"PrimaryColor", static_cast<long>(BitValue<LONG>(primaryColors, i))) +
             Element(u"SecondaryColor", static_cast<long>(BitValue<LONG>(secondaryColors, i))) +
             Element(u"Storage", BitValue<LONG>(used, i) != 0 ? 1L : 0L) + Element(u"StartBit", bit - 1L) +
             u"</EventBit>";
    }
    {
      std::lock_guard<std::recursive_mutex> guard(state->lock);
      // Only channels of type 1 take event bits. The type is read under the same lock that covers
      // the assignment.
      if (type != 1) return E_UNEXPECTED;
      // Replaces the bits of an earlier call, whereas ChangeDescription appends.
      bitsXml = std::move(xml);
    }
    // The lock has been left here, so a sink may call back into the writer. ChangeDescription
    // fires the same event 3.
    return FireDispEvent<_IRWChannelBaseEvents>(this, 3);
  });
}

STDMETHODIMP CRWChannel::GetDataType(LONG, LONG* f, LONG* reducedFormat) {
  if (f) *f = 0;
  if (reducedFormat) *reducedFormat = 0;
  // The script's fault for this method goes by the name "GetDataInfo". Both outputs are optional
  // and have been set to 0 before the fault is answered.
  HRESULT hr = state->Failure(u"GetDataInfo");
  if (FAILED(hr)) return hr;
  std::lock_guard<std::recursive_mutex> guard(state->lock);
  if (f) *f = format;
  if (reducedFormat) *reducedFormat = ReducedLayout(format);
  return S_OK;
}

HRESULT CRWChannel::ChangeDescription(const std::u16string& xml) {
  {
    std::lock_guard<std::recursive_mutex> guard(state->lock);
    // Fragments pile up in the order of the calls, behind the channel's own elements and its event
    // bits.
    extraXml += xml;
  }
  return FireDispEvent<_IRWChannelBaseEvents>(this, 3);
}

// ---- Recorders ------------------------------------------------------------------------

STDMETHODIMP CRWRecorder::SetRecorderNames(BSTR n, BSTR p) {
  LogCall(u"SetRecorderNames", {LogArg(n), LogArg(p)});
  return ComGuard([&] {
    std::lock_guard<std::recursive_mutex> guard(state->lock);
    // Null or empty arguments leave a name unchanged. Items keep the recorder name they were given
    // at their start, so a new name shows in items added later.
    if (n && *n) name = n;
    if (p && *p) physicalName = p;
  });
}

STDMETHODIMP CRWRecorder::GetChannelByName(BSTR channelName, LONG kind, IRWChannelBase** channel) {
  if (channel == nullptr) return E_POINTER;
  *channel = nullptr;
  LogCall(u"GetChannelByName", {LogArg(channelName), LogArg(static_cast<long>(kind))});
  return ComGuard([&]() -> HRESULT {
    const std::u16string wanted = channelName ? channelName : u"";
    {
      std::lock_guard<std::recursive_mutex> guard(state->lock);
      HRESULT hr = CallFault(u"GetChannelByName", name);
      // S_FALSE from CallFault means a null object was asked for: the call succeeds and *channel
      // stays null.
      if (hr == S_FALSE) return S_OK;
      if (FAILED(hr)) return hr;
      // An existing channel of that name is returned whatever kind was asked for; kind matters
      // only when a channel is made.
      for (auto& c : channels)
        if (c->name == wanted) return HandOut(c, channel);
    }
    // Kind 1 makes a channel of type 1 with 16-bit integers, other kinds one of type 0 with
    // doubles. AddItem goes through the channels when an item starts, so channels should be asked
    // for before the first item.
    return HandOut(AddChannel(wanted, kind == 1 ? 1 : 0, kind == 1 ? kFormatInt16 : kFormatDouble, u""), channel);
  });
}

STDMETHODIMP CRWRecorder::GetChannelCount(LONG* count) {
  if (count == nullptr) return E_POINTER;
  std::lock_guard<std::recursive_mutex> guard(state->lock);
  *count = static_cast<LONG>(channels.size());
  // Counts are logged just for recordings that a client fills itself.
  if (state->fileWriter) LogCall(u"GetChannelCount", {LogArg(static_cast<long>(*count))});
  return S_OK;
}

STDMETHODIMP CRWRecorder::GetChannel(LONG number, IRWChannelBase** channel) {
  if (channel == nullptr) return E_POINTER;
  *channel = nullptr;
  // The null fault is tested before the range, so a number past the last channel can answer null
  // with S_OK as well. NullObject takes the lock itself.
  if (state->NullObject(u"GetChannel", number)) return S_OK;
  std::lock_guard<std::recursive_mutex> guard(state->lock);
  if (number < 1 || number > static_cast<LONG>(channels.size())) return E_INVALIDARG;
  // Numbers start at 1, so channel 1 is element 0. AddChannel numbers by position, which means
  // that removing or reordering entries would break this lookup.
  return HandOut(channels[static_cast<size_t>(number - 1)], channel);
}

STDMETHODIMP CRWRecorder::GetSweepItems(IUnknown** items) {
  if (items == nullptr) return E_POINTER;
  *items = nullptr;
  LogCall(u"GetSweepItems", {});
  return ComGuard([&] {
    auto list = NewObject<CRWItemList>();
    // The list holds a counted reference, so the recorder lives as long as a client keeps the
    // list. The downcast is valid only for a recorder created as CComObject<CRWRecorder>.
    list->recorder = ComPtr<CComObject<CRWRecorder>>(static_cast<CComObject<CRWRecorder>*>(this));
    list->sweeps = true;
    return list->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(items));
  });
}

STDMETHODIMP CRWRecorder::GetSegmentItems(IUnknown** items) {
  if (items == nullptr) return E_POINTER;
  *items = nullptr;
  LogCall(u"GetSegmentItems", {});
  return ComGuard([&] {
    // Same object as in GetSweepItems, with the sweeps flag left at its default.
    auto list = NewObject<CRWItemList>();
    list->recorder = ComPtr<CComObject<CRWRecorder>>(static_cast<CComObject<CRWRecorder>*>(this));
    return list->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(items));
  });
}

STDMETHODIMP CRWRecorder::GetSweepCount(LONG* count) {
  if (count == nullptr) return E_POINTER;
  std::lock_guard<std::recursive_mutex> guard(state->lock);
  *count = static_cast<LONG>(sweeps.size());
  if (state->fileWriter) LogCall(u"GetSweepCount", {LogArg(static_cast<long>(*count))});
  return S_OK;
}

STDMETHODIMP CRWRecorder::GetSegmentCount(LONG* count) {
  if (count == nullptr) return E_POINTER;
  std::lock_guard<std::recursive_mutex> guard(state->lock);
  *count = static_cast<LONG>(segments.size());
  if (state->fileWriter) LogCall(u"GetSegmentCount", {LogArg(static_cast<long>(*count))});
  return S_OK;
}

STDMETHODIMP CRWRecorder::GetSweep(LONG number, IUnknown** item) {
  if (item == nullptr) return E_POINTER;
  *item = nullptr;
  // As in GetChannel, the fault comes before the range check; a number outside 1 to the count
  // gives E_INVALIDARG with a null item.
  if (state->NullObject(u"GetSweep", number)) return S_OK;
  std::lock_guard<std::recursive_mutex> guard(state->lock);
  if (number < 1 || number > static_cast<LONG>(sweeps.size())) return E_INVALIDARG;
  return sweeps[static_cast<size_t>(number - 1)]->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(item));
}

STDMETHODIMP CRWRecorder::GetSegment(LONG number, IUnknown** item) {
  if (item == nullptr) return E_POINTER;
  *item = nullptr;
  if (state->NullObject(u"GetSegment", number)) return S_OK;
  std::lock_guard<std::recursive_mutex> guard(state->lock);
  if (number < 1 || number > static_cast<LONG>(segments.size())) return E_INVALIDARG;
  return segments[static_cast<size_t>(number - 1)]->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(item));
}

STDMETHODIMP CRWRecorder::GetChannelInfo(BSTR* info) {
  if (info == nullptr) return E_POINTER;
  *info = nullptr;
  return ComGuard([&] {
    std::lock_guard<std::recursive_mutex> guard(state->lock);
    std::u16string xml = std::u16string(kDeclaration) + u"<ChannelInfo><Channels>";
    // All descriptions are taken under one lock, so the text shows the channels at a single
    // moment, in the order of their numbers. WriteAdministrationLocked stores this same text in
    // the file.
    for (auto& c : channels) xml += c->DescriptionLocked();
    xml += u"</Channels></ChannelInfo>";
    return ReturnText(xml, info);
  });
}

STDMETHODIMP CRWRecorder::GetVNormCount(LONG* count) {
  if (count == nullptr) return E_POINTER;
  std::lock_guard<std::recursive_mutex> guard(state->lock);
  *count = static_cast<LONG>(data->vnorms.size() / 84);
  return S_OK;
}

STDMETHODIMP CRWRecorder::GetVNorms(LONG first, LONG count, VARIANT* records) {
  if (records == nullptr) return E_POINTER;
  VariantInit(records);
  return ComGuard([&]() -> HRESULT {
    std::lock_guard<std::recursive_mutex> guard(state->lock);
    const LONG total = static_cast<LONG>(data->vnorms.size() / 84);
    // Compared by subtraction so that a large count cannot overflow a sum. With 5 records, first 4
    // and count 2 pass (3 > 3 is false), while first 5 and count 2 fail (4 > 3). A count of 0 is
    // accepted up to first 6 and gives an empty array.
    if (first < 1 || count < 0 || first - 1 > total - count) return E_INVALIDARG;
    const size_t size = static_cast<size_t>(count) * 84;
    const bool wrong = state->faults.wrongTypes;
    // Wrong types: the same bytes as an array of 16-bit words.
    SAFEARRAY* array = SafeArrayCreateVector(wrong ? VT_I2 : VT_UI1, 0, static_cast<ULONG>(wrong ? size / 2 : size));
    if (array == nullptr) return E_OUTOFMEMORY;
    // Record numbers start at 1, so record 2 begins at byte 84. The copy is skipped for size 0,
    // when data() may be null.
    if (size) std::memcpy(array->pvData, data->vnorms.data() + static_cast<size_t>(first - 1) * 84, size);
    // The VARIANT is filled in last, so it stays empty on the failures above; from here the caller
    // owns the array and must clear it.
    records->vt = VT_ARRAY | (wrong ? VT_I2 : VT_UI1);
    records->parray = array;
    return S_OK;
  });
}

STDMETHODIMP CRWRecorder::GetIdentity(BSTR* n, BSTR* s, BSTR* p) {
  if (n) *n = nullptr;
  if (s) *s = nullptr;
  if (p) *p = nullptr;
  return ComGuard([&]() -> HRESULT {
    std::lock_guard<std::recursive_mutex> guard(state->lock);
    // Each output is optional. ThrowIfFailed leaves the lambda at the first text that cannot be
    // returned.
    if (n) ThrowIfFailed(ReturnText(name, n));
    if (s) ThrowIfFailed(ReturnText(serial, s));
    if (p) ThrowIfFailed(ReturnText(physicalName, p));
    return S_OK;
  });
}

STDMETHODIMP CRWRecorder::IsFinished(VARIANT_BOOL* f) {
  if (f == nullptr) return E_POINTER;
  // Finish holds this lock while it sets the flag and writes the administration, so another thread
  // reads true only after that write has ended, whether it succeeded or not.
  std::lock_guard<std::recursive_mutex> guard(state->lock);
  *f = finished ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

STDMETHODIMP CRWRecorder::GetSweepSettings(double* duration, double* pre, LONG* mode) {
  std::lock_guard<std::recursive_mutex> guard(state->lock);
  if (duration) *duration = sweepDuration;
  if (pre) *pre = preTrigger;
  if (mode) *mode = storageMode;
  return S_OK;
}

STDMETHODIMP CRWRecorder::GetLinearization(ULONG id, IRWLinearization** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  return ComGuard([&]() -> HRESULT {
    std::lock_guard<std::recursive_mutex> guard(state->lock);
    // An id that is not in the table gives S_OK with a null object, so callers must test the
    // pointer. AddLinearization does not check for duplicates, and the first entry with the id is
    // the one found.
    for (auto& l : data->linearizations) {
      if (l.id != id) continue;
      auto object = NewObject<CRWLinearization>();
      object->state = state;
      object->type = l.type;
      // The values are copied, so the object stays valid without the lock and does not follow
      // later changes.
      object->values = l.values;
      return HandOut(object, out);
    }
    return S_OK;
  });
}

STDMETHODIMP CRWRecorder::GetCurrentEndTime(double* time) {
  if (time == nullptr) return E_POINTER;
  std::lock_guard<std::recursive_mutex> guard(state->lock);
  *time = processedTo;
  return S_OK;
}

ComPtr<CComObject<CRWChannel>> CRWRecorder::AddChannel(const std::u16string& channelName, LONG type, LONG format,
                                                       const std::u16string& unit) {
  auto channel = NewObject<CRWChannel>();
  std::lock_guard<std::recursive_mutex> guard(state->lock);
  channel->state = state;
  // Shared, not copied: AddScaling on the channel must land in the table that this recorder
  // reports and writes.
  channel->recorderData = data;
  // The number is taken under the same lock as the push_back below, so two threads cannot get the
  // same one. Names are not checked for duplicates here.
  channel->number = static_cast<LONG>(channels.size() + 1);
  channel->type = type;
  channel->format = format;
  channel->name = channelName;
  channel->physicalName = channelName;
  channel->unit = unit;
  channels.push_back(channel);
  return channel;
}

ComPtr<CComObject<CRWItem>> CRWRecorder::Newest(bool sweep) {
  std::lock_guard<std::recursive_mutex> guard(state->lock);
  auto& list = sweep ? sweeps : segments;
  // Items are appended as they start, so the last one is the newest. An empty list gives a null
  // pointer, which the caller must test.
  return list.empty() ? ComPtr<CComObject<CRWItem>>() : list.back();
}

ComPtr<CComObject<CRWItem>> CRWRecorder::AddItem(bool sweep, double start, double interval, double triggerTime,
                                                 LONG triggerSource, LONG triggerChannel, LONGLONG itemNumber,
                                                 bool canDiscard) {
  auto item = NewObject<CRWItem>();
  {
    std::lock_guard<std::recursive_mutex> guard(state->lock);
    auto& list = sweep ? sweeps : segments;
    item->state = state;
    item->sweep = sweep;
    // Sweeps and segments are numbered apart, each from 1, because the count comes from the list
    // chosen above.
    item->number = static_cast<LONG>(list.size() + 1);
    item->storageNumber = item->number;
    item->start = start;
    item->interval = interval;
    item->triggerTime = triggerTime;
    item->triggerTime2 = triggerTime;
    item->triggerValue = triggerTime;
    item->itemNumber = itemNumber;
    item->triggerSource = triggerSource;
    item->triggerChannel = triggerChannel;
    // The item takes the reductions set up so far; a reduce line that comes later applies to the
    // items after it.
    item->reductions = reductions;
    item->recorderName = name;
    item->canDiscard = canDiscard;
    // Without a storage the item has no streams. The folder is made for the first item of its kind
    // and reused, so the third sweep becomes "Sweep 3" inside "Sweeps".
    if (storage) {
      ComPtr<IZSSStorage>& folder = sweep ? sweepFolder : segmentFolder;
      if (!folder) folder = MakeStorage(storage, sweep ? u"Sweeps" : u"Continuous Data");
      item->storage =
          MakeStorage(folder, (sweep ? u"Sweep " : u"Segment ") + Text(static_cast<long>(item->storageNumber)));
    }
    for (auto& c : channels) {
      if (c->type == 6 || BytesPerSample(c->format) <= 0) continue;  // aliases hold no samples
      ItemChannel ic;
      // Skipped channels leave gaps, so a position in item->channels is not a channel number: with
      // channels 1, 2 and 3, where 2 has type 6, the item holds numbers 1 and 3.
      ic.number = c->number;
      ic.type = c->type;
      ic.format = c->format;
      ic.streamName = ElementName(c->physicalName);
      if (item->storage) {
        Bstr element(ic.streamName);
        ThrowIfFailed(item->storage->CreateStream(element, zssFlags_CreateStream, &ic.stream));
        SetSampleProperties(ic.stream, c->type, c->format);
      }
      item->channels.push_back(std::move(ic));
    }
    // Added after the storage and streams exist: if one of those steps throws, the list has no
    // half-made item.
    list.push_back(item);
  }
  // Event 3 announces a sweep and event 4 a segment. The result of the event is ignored, and the
  // item is returned regardless.
  FireDispEvent<_IRWRecorderEvents>(this, sweep ? 3 : 4);
  return item;
}

HRESULT CRWRecorder::AddVNorm(LONG channel, double time, double y0, double yStep, ULONG linearization) {
  {
    std::lock_guard<std::recursive_mutex> guard(state->lock);
    std::vector<uint8_t>& out = data->vnorms;
    Put<int32_t>(out, channel);
    Put<int32_t>(out, 1);
    // Same layout as in CRWChannel::AddScaling, with the valid field set to 1. The one pair y0,
    // yStep fills all three pairs of the record, and the display range is fixed from 10 to -10.
    for (double v : {time, y0, yStep, y0, yStep, y0, yStep, 10.0, -10.0}) Put<double>(out, v);
    Put<uint32_t>(out, linearization);
  }
  return FireDispEvent<_IRWRecorderEvents>(this, 5);
}

HRESULT CRWRecorder::AddLinearization(ULONG id, LONG type, std::vector<double> values) {
  std::lock_guard<std::recursive_mutex> guard(state->lock);
  data->linearizations.push_back({id, type, std::move(values)});
  return S_OK;
}

HRESULT CRWRecorder::ProcessedTo(double time) {
  {
    std::lock_guard<std::recursive_mutex> guard(state->lock);
    // The time is stored as given, without a check that it grows. Event 7 carries it, and
    // GetCurrentEndTime reports it.
    processedTo = time;
  }
  return FireDispEvent<_IRWRecorderEvents>(this, 7, {Variant(time)});
}

HRESULT CRWRecorder::Finish() {
  HRESULT hr = ComGuard([&] {
    std::lock_guard<std::recursive_mutex> guard(state->lock);
    finished = true;
    return WriteAdministrationLocked();
  });
  // Event 6 goes out only when the administration was written, or when there was none to write;
  // otherwise the caller gets the error and sinks hear nothing.
  if (FAILED(hr)) return hr;
  return FireDispEvent<_IRWRecorderEvents>(this, 6);
}

std::u16string CRWRecorder::InfoElementLocked() const {
  // A fragment without a declaration, to be placed in a larger document. The caller holds the
  // recording lock, as the name says.
  return u"<Recorder>" + Element(u"PhysicalName", physicalName) + Element(u"Name", name) +
         Element(u"SerialNumber", serial) + Element(u"StorageMode", storageMode) + u"</Recorder>";
}

HRESULT CRWRecorder::WriteAdministrationLocked() {
  // A recording without a file has no administration storage, and then there is nothing to write.
  if (!administration) return S_OK;
  return ComGuard([&] {
    BSTR info = nullptr;
    // GetChannelInfo takes the lock again, which works because it is recursive. The text is copied
    // so that the BSTR can be freed before the write.
    ThrowIfFailed(GetChannelInfo(&info));
    std::u16string text = info ? info : u"";
    SysFreeString(info);
    WriteStream(administration, u"ChannelInfo.xml", Utf16Bytes(text));
    // Segments are written first, then sweeps, each to a stream of its own; an empty list still
    // writes its stream.
    for (bool sweep : {false, true}) {
      std::vector<uint8_t> records;
      for (auto& item : sweep ? sweeps : segments) {
        // The file holds the samples after the discarded head.
        Put<double>(records, item->start + static_cast<double>(item->discarded) * item->interval);
        Put<double>(records, item->interval);
        // The start above moves with the discarded samples: start 2.0, interval 0.5 and 4
        // discarded samples give 4.0.
        Put<int64_t>(records, item->CountLocked());
        Put<int64_t>(records, item->storageNumber);
        PutTrigger(records, item->triggerTime, item->itemNumber, item->triggerSource, item->triggerChannel,
                   item->triggerTime2, item->triggerValue);
      }
      std::vector<uint8_t> properties;
      Put<int32_t>(properties, 72);
      // Duration and pre-trigger belong to sweeps, so the stream for segments gets zeros in the
      // same places.
      Put<double>(properties, sweep ? sweepDuration : 0.0);
      Put<double>(properties, sweep ? preTrigger : 0.0);
      WriteStream(administration, sweep ? u"SweepInfo" : u"ContinuousDataInfo", records, kTagSWPI, properties);
    }
    std::vector<uint8_t> vnormProperties;
    Put<int32_t>(vnormProperties, 84);
    // The table goes out as it is held in memory, with its record size of 84 as the property.
    WriteStream(administration, u"VNorms", data->vnorms, kTagVNRM, vnormProperties);
    if (!data->linearizations.empty()) {
      std::vector<uint8_t> records;
      for (auto& l : data->linearizations) {
        // The length counts the 16 bytes of the four integers, itself among them, and 8 for each
        // value: 8 values give 80. A reader can use it to step to the next record.
        Put<int32_t>(records, static_cast<int32_t>(16 + 8 * l.values.size()));
        Put<uint32_t>(records, l.id);
        Put<int32_t>(records, l.type);
        // For type 2 the values count in groups of four, so 8 values are written as 2; for other
        // types the count is the number of values.
        Put<int32_t>(records, static_cast<int32_t>(l.type == 2 ? l.values.size() / 4 : l.values.size()));
        for (double v : l.values) Put<double>(records, v);
      }
      WriteStream(administration, u"Linearization", records);
    }
  });
}

}  // namespace sorv::writer
