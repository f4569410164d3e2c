#include "writer_tree.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "platform/com.h"
#include "platform/utf.h"

namespace sorv::writer {
namespace {

constexpr char16_t kDeclaration[] = u"<?xml version=\"1.0\" encoding=\"UTF-16\"?>";

std::u16string Escape(std::u16string_view text) {
  std::u16string out;
  for (char16_t c : text) {
    switch (c) {
      case u'<':
        out += u"&lt;";
        break;
      case u'>':
        out += u"&gt;";
        break;
      case u'&':
        out += u"&amp;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::u16string Text(double value) {
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%.17g", value);
  return platform::ToUtf16(buffer);
}
std::u16string Text(long value) { return platform::ToUtf16(std::to_string(value)); }

std::u16string Element(std::u16string_view name, std::u16string_view text) {
  return u"<" + std::u16string(name) + u">" + Escape(text) + u"</" + std::u16string(name) + u">";
}
std::u16string Element(std::u16string_view name, long value) { return Element(name, Text(value)); }

HRESULT ReturnText(const std::u16string& text, BSTR* out) {
  *out = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  return *out ? S_OK : E_OUTOFMEMORY;
}

template <class Itf, class T>
HRESULT HandOut(const ComPtr<CComObject<T>>& object, Itf** out) {
  return object->QueryInterface(PLATFORM_UUIDOF(Itf), reinterpret_cast<void**>(out));
}

// The container's element names are at most 31 characters.
std::u16string ElementName(std::u16string_view name) { return std::u16string(name.substr(0, 31)); }

ComPtr<IZSSStorage> MakeStorage(IZSSStorage* parent, std::u16string_view name) {
  ComPtr<IZSSStorage> storage;
  if (parent == nullptr) return storage;
  Bstr element(ElementName(name));
  if (FAILED(parent->OpenStorage(element, zssFlags_OpenStorage, &storage)))
    ThrowIfFailed(parent->CreateStorage(element, zssFlags_CreateStorage, &storage));
  return storage;
}

// Replaces the stream name of storage with bytes, identifier and a property
// block (24 bytes or fewer; the rest zero).
void WriteStream(IZSSStorage* storage, std::u16string_view name, const std::vector<uint8_t>& bytes,
                 int identifier = 0, std::vector<uint8_t> properties = {}) {
  if (storage == nullptr) return;
  Bstr element(ElementName(name));
  storage->DestroyElement(element);
  ComPtr<IZSSStream> stream;
  ThrowIfFailed(storage->CreateStream(element, zssFlags_CreateStream, &stream));
  if (!bytes.empty()) {
    int done = 0;
    ThrowIfFailed(stream->Write(const_cast<uint8_t*>(bytes.data()), static_cast<int>(bytes.size()), &done));
  }
  properties.resize(24, 0);
  ThrowIfFailed(stream->SetProperties(identifier, properties.data()));
}

std::vector<uint8_t> Utf16Bytes(const std::u16string& text) {
  std::vector<uint8_t> out{0xFF, 0xFE};
  for (char16_t c : text) {
    out.push_back(static_cast<uint8_t>(c & 0xFF));
    out.push_back(static_cast<uint8_t>(c >> 8));
  }
  return out;
}

template <class T>
void Put(std::vector<uint8_t>& out, T value) {
  const size_t at = out.size();
  out.resize(at + sizeof(T));
  std::memcpy(out.data() + at, &value, sizeof(T));
}

// The 40-byte trigger record of the item's or trigger's values.
void PutTrigger(std::vector<uint8_t>& out, double time, LONGLONG itemNumber, LONG source, LONG channel, double time2,
                double triggerValue) {
  Put<double>(out, time);
  Put<LONGLONG>(out, itemNumber);
  Put<int32_t>(out, source);
  Put<int32_t>(out, channel);
  Put<double>(out, time2);
  Put<double>(out, triggerValue);
}

constexpr int32_t kTagSWPI = 0x49505753;
constexpr int32_t kTagVNRM = 0x4D524E56;
constexpr int32_t kTagTRGI = 0x49475254;

// The stream tag of a channel type's samples.
int32_t DataTag(LONG type) {
  switch (type) {
    case 1:
      return 0x4457454D;  // MEWD
    case 2:
      return 0x44574350;  // PCWD
    case 3:
    case 4:
      return 0x44574354;  // TCWD
    case 5:
      return 0x4454414D;  // MATD
    default:
      return 0x44574353;  // SCWD
  }
}

}  // namespace

// ---- Channels ---------------------------------------------------------------------

std::u16string CRWChannel::DescriptionLocked() const {
  std::u16string xml = u"<Channel>" + Element(u"ChannelType", type) + Element(u"Name", name) +
                       Element(u"PhysicalName", physicalName) + Element(u"TechnicalUnits", unit) +
                       Element(u"DataType", format) + Element(u"PrimaryColor", primaryColor) +
                       Element(u"SecondaryColor", secondaryColor) + extraXml + u"</Channel>";
  return xml;
}

STDMETHODIMP CRWChannel::GetChannelDescription(BSTR* description) {
  if (description == nullptr) return E_POINTER;
  *description = nullptr;
  HRESULT hr = state->Failure(u"GetChannelDescription");
  if (FAILED(hr)) return hr;
  return ComGuard([&] {
    std::lock_guard<std::recursive_mutex> guard(state->lock);
    return ReturnText(kDeclaration + DescriptionLocked(), description);
  });
}

STDMETHODIMP CRWChannel::SetChannelInfo(BSTR n, BSTR u, BSTR p) {
  return ComGuard([&] {
    std::lock_guard<std::recursive_mutex> guard(state->lock);
    name = n ? n : u"";
    unit = u ? u : u"";
    if (p && *p) physicalName = p;
  });
}

STDMETHODIMP CRWChannel::SetColors(LONG primary, LONG secondary) {
  std::lock_guard<std::recursive_mutex> guard(state->lock);
  primaryColor = primary;
  secondaryColor = secondary;
  return S_OK;
}

STDMETHODIMP CRWChannel::AddScaling(LONG channel, LONG valid, double startTime, double y0, double yStep,
                                    double y0Intern, double yStepIntern, double y0User, double yStepUser,
                                    double displayFrom, double displayTo, IUnknown** scaling) {
  if (scaling) *scaling = nullptr;
  return ComGuard([&]() -> HRESULT {
    {
      std::lock_guard<std::recursive_mutex> guard(state->lock);
      std::vector<uint8_t>& out = recorderData->vnorms;
      Put<int32_t>(out, channel);
      Put<int32_t>(out, valid);
      for (double v : {startTime, y0, yStep, y0Intern, yStepIntern, y0User, yStepUser, displayFrom, displayTo})
        Put<double>(out, v);
      Put<uint32_t>(out, 0);
    }
    if (scaling) {
      auto value = NewObject<CRWTopDeadCenter>();
      value->value = startTime;
      return value->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(scaling));
    }
    return S_OK;
  });
}

STDMETHODIMP CRWChannel::SetEventBits(VARIANT names, VARIANT, VARIANT, VARIANT, VARIANT, VARIANT, VARIANT,
                                      VARIANT bitNumbers, LONG, LONG) {
  return ComGuard([&]() -> HRESULT {
    if (names.vt != (VT_ARRAY | VT_BSTR) || bitNumbers.vt != (VT_ARRAY | VT_I4)) return E_INVALIDARG;
    LONG count = 0, bits = 0;
    SafeArrayGetUBound(names.parray, 1, &count);
    SafeArrayGetUBound(bitNumbers.parray, 1, &bits);
    std::u16string xml;
    for (LONG i = 0; i <= count && i <= bits; ++i) {
      BSTR bitName = nullptr;
      LONG bit = 0;
      ThrowIfFailed(SafeArrayGetElement(names.parray, &i, &bitName));
      SafeArrayGetElement(bitNumbers.parray, &i, &bit);
      xml += u"<EventBit>" + Element(u"Name", bitName ? bitName : u"") + Element(u"StartBit", bit) + u"</EventBit>";
      SysFreeString(bitName);
    }
    return ChangeDescription(xml);
  });
}

HRESULT CRWChannel::ChangeDescription(const std::u16string& xml) {
  {
    std::lock_guard<std::recursive_mutex> guard(state->lock);
    extraXml += xml;
  }
  return FireTo<_IRWChannelBaseEvents>(this, 3);
}

// ---- Recorders ------------------------------------------------------------------------

STDMETHODIMP CRWRecorder::SetRecorderNames(BSTR n, BSTR p) {
  return ComGuard([&] {
    std::lock_guard<std::recursive_mutex> guard(state->lock);
    if (n && *n) name = n;
    if (p && *p) physicalName = p;
  });
}

STDMETHODIMP CRWRecorder::GetChannelByName(BSTR channelName, LONG kind, IRWChannelBase** channel) {
  if (channel == nullptr) return E_POINTER;
  *channel = nullptr;
  return ComGuard([&]() -> HRESULT {
    const std::u16string wanted = channelName ? channelName : u"";
    {
      std::lock_guard<std::recursive_mutex> guard(state->lock);
      for (auto& c : channels)
        if (c->name == wanted) return HandOut(c, channel);
    }
    return HandOut(AddChannel(wanted, kind == 1 ? 1 : 0, kind == 1 ? kFormatInt16 : kFormatDouble, u""), channel);
  });
}

STDMETHODIMP CRWRecorder::GetChannelCount(LONG* count) {
  if (count == nullptr) return E_POINTER;
  std::lock_guard<std::recursive_mutex> guard(state->lock);
  *count = static_cast<LONG>(channels.size());
  return S_OK;
}

STDMETHODIMP CRWRecorder::GetChannel(LONG number, IRWChannelBase** channel) {
  if (channel == nullptr) return E_POINTER;
  *channel = nullptr;
  if (state->NullObject(u"GetChannel", number)) return S_OK;
  std::lock_guard<std::recursive_mutex> guard(state->lock);
  if (number < 1 || number > static_cast<LONG>(channels.size())) return E_INVALIDARG;
  return HandOut(channels[static_cast<size_t>(number - 1)], channel);
}

STDMETHODIMP CRWRecorder::GetSweepItems(IUnknown** items) {
  if (items == nullptr) return E_POINTER;
  *items = nullptr;
  return ComGuard([&] {
    auto list = NewObject<CRWItemList>();
    list->recorder = ComPtr<CComObject<CRWRecorder>>(static_cast<CComObject<CRWRecorder>*>(this));
    list->sweeps = true;
    return list->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(items));
  });
}

STDMETHODIMP CRWRecorder::GetSegmentItems(IUnknown** items) {
  if (items == nullptr) return E_POINTER;
  *items = nullptr;
  return ComGuard([&] {
    auto list = NewObject<CRWItemList>();
    list->recorder = ComPtr<CComObject<CRWRecorder>>(static_cast<CComObject<CRWRecorder>*>(this));
    return list->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(items));
  });
}

STDMETHODIMP CRWRecorder::GetSweepCount(LONG* count) {
  if (count == nullptr) return E_POINTER;
  std::lock_guard<std::recursive_mutex> guard(state->lock);
  *count = static_cast<LONG>(sweeps.size());
  return S_OK;
}

STDMETHODIMP CRWRecorder::GetSegmentCount(LONG* count) {
  if (count == nullptr) return E_POINTER;
  std::lock_guard<std::recursive_mutex> guard(state->lock);
  *count = static_cast<LONG>(segments.size());
  return S_OK;
}

STDMETHODIMP CRWRecorder::GetSweep(LONG number, IUnknown** item) {
  if (item == nullptr) return E_POINTER;
  *item = nullptr;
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
    if (first < 1 || count < 0 || first - 1 > total - count) return E_INVALIDARG;
    const size_t size = static_cast<size_t>(count) * 84;
    const bool wrong = state->faults.wrongTypes;
    // Wrong types: the same bytes as an array of 16-bit words.
    SAFEARRAY* array = SafeArrayCreateVector(wrong ? VT_I2 : VT_UI1, 0, static_cast<ULONG>(wrong ? size / 2 : size));
    if (array == nullptr) return E_OUTOFMEMORY;
    if (size) std::memcpy(array->pvData, data->vnorms.data() + static_cast<size_t>(first - 1) * 84, size);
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
    if (n) ThrowIfFailed(ReturnText(name, n));
    if (s) ThrowIfFailed(ReturnText(serial, s));
    if (p) ThrowIfFailed(ReturnText(physicalName, p));
    return S_OK;
  });
}

STDMETHODIMP CRWRecorder::IsFinished(VARIANT_BOOL* f) {
  if (f == nullptr) return E_POINTER;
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
    for (auto& l : data->linearizations) {
      if (l.id != id) continue;
      auto object = NewObject<CRWLinearization>();
      object->state = state;
      object->type = l.type;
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
  channel->recorderData = data;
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
  return list.empty() ? ComPtr<CComObject<CRWItem>>() : list.back();
}

ComPtr<CComObject<CRWItem>> CRWRecorder::AddItem(bool sweep, double start, double interval, double triggerTime,
                                                 LONG triggerSource, LONG triggerChannel, LONGLONG itemNumber) {
  auto item = NewObject<CRWItem>();
  {
    std::lock_guard<std::recursive_mutex> guard(state->lock);
    auto& list = sweep ? sweeps : segments;
    item->state = state;
    item->sweep = sweep;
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
    item->reductions = reductions;
    if (storage) {
      ComPtr<IZSSStorage> folder = MakeStorage(storage, sweep ? u"Sweeps" : u"Continuous Data");
      item->storage =
          MakeStorage(folder, (sweep ? u"Sweep " : u"Segment ") + Text(static_cast<long>(item->storageNumber)));
    }
    for (auto& c : channels) {
      if (c->type == 6 || BytesPerSample(c->format) <= 0) continue;  // aliases hold no samples
      ItemChannel ic;
      ic.number = c->number;
      ic.format = c->format;
      ic.streamName = ElementName(c->physicalName);
      if (item->storage) {
        Bstr element(ic.streamName);
        ThrowIfFailed(item->storage->CreateStream(element, zssFlags_CreateStream, &ic.stream));
        std::vector<uint8_t> properties;
        Put<int32_t>(properties, 1);
        Put<int32_t>(properties, c->format);
        properties.resize(24, 0);
        ThrowIfFailed(ic.stream->SetProperties(DataTag(c->type), properties.data()));
      }
      item->channels.push_back(std::move(ic));
    }
    list.push_back(item);
  }
  FireTo<_IRWRecorderEvents>(this, sweep ? 3 : 4);
  return item;
}

HRESULT CRWRecorder::AddVNorm(LONG channel, double time, double y0, double yStep, ULONG linearization) {
  {
    std::lock_guard<std::recursive_mutex> guard(state->lock);
    std::vector<uint8_t>& out = data->vnorms;
    Put<int32_t>(out, channel);
    Put<int32_t>(out, 1);
    for (double v : {time, y0, yStep, y0, yStep, y0, yStep, 10.0, -10.0}) Put<double>(out, v);
    Put<uint32_t>(out, linearization);
  }
  return FireTo<_IRWRecorderEvents>(this, 5);
}

HRESULT CRWRecorder::AddLinearization(ULONG id, LONG type, std::vector<double> values) {
  std::lock_guard<std::recursive_mutex> guard(state->lock);
  data->linearizations.push_back({id, type, std::move(values)});
  return S_OK;
}

HRESULT CRWRecorder::ProcessedTo(double time) {
  {
    std::lock_guard<std::recursive_mutex> guard(state->lock);
    processedTo = time;
  }
  return FireTo<_IRWRecorderEvents>(this, 7, {Variant(time)});
}

HRESULT CRWRecorder::Finish() {
  HRESULT hr = ComGuard([&] {
    std::lock_guard<std::recursive_mutex> guard(state->lock);
    finished = true;
    return WriteAdministrationLocked();
  });
  if (FAILED(hr)) return hr;
  return FireTo<_IRWRecorderEvents>(this, 6);
}

std::u16string CRWRecorder::InfoElementLocked() const {
  return u"<Recorder>" + Element(u"PhysicalName", physicalName) + Element(u"Name", name) +
         Element(u"SerialNumber", serial) + Element(u"StorageMode", storageMode) + u"</Recorder>";
}

HRESULT CRWRecorder::WriteAdministrationLocked() {
  if (!administration) return S_OK;
  return ComGuard([&] {
    BSTR info = nullptr;
    ThrowIfFailed(GetChannelInfo(&info));
    std::u16string text = info ? info : u"";
    SysFreeString(info);
    WriteStream(administration, u"ChannelInfo.xml", Utf16Bytes(text));
    for (bool sweep : {false, true}) {
      std::vector<uint8_t> records;
      for (auto& item : sweep ? sweeps : segments) {
        Put<double>(records, item->start);
        Put<double>(records, item->interval);
        Put<int64_t>(records, item->CountLocked());
        Put<int64_t>(records, item->storageNumber);
        PutTrigger(records, item->triggerTime, item->itemNumber, item->triggerSource, item->triggerChannel,
                   item->triggerTime2, item->triggerValue);
      }
      std::vector<uint8_t> properties;
      Put<int32_t>(properties, 72);
      Put<double>(properties, sweep ? sweepDuration : 0.0);
      Put<double>(properties, sweep ? preTrigger : 0.0);
      WriteStream(administration, sweep ? u"SweepInfo" : u"ContinuousDataInfo", records, kTagSWPI, properties);
    }
    std::vector<uint8_t> vnormProperties;
    Put<int32_t>(vnormProperties, 84);
    WriteStream(administration, u"VNorms", data->vnorms, kTagVNRM, vnormProperties);
    if (!data->linearizations.empty()) {
      std::vector<uint8_t> records;
      for (auto& l : data->linearizations) {
        Put<int32_t>(records, static_cast<int32_t>(16 + 8 * l.values.size()));
        Put<uint32_t>(records, l.id);
        Put<int32_t>(records, l.type);
        Put<int32_t>(records, static_cast<int32_t>(l.type == 2 ? l.values.size() / 4 : l.values.size()));
        for (double v : l.values) Put<double>(records, v);
      }
      WriteStream(administration, u"Linearization", records);
    }
  });
}

// ---- Mainframes -------------------------------------------------------------------------

STDMETHODIMP CRWMainframe::SetMainframeNames(BSTR k, BSTR n, BSTR g) {
  return ComGuard([&] {
    std::lock_guard<std::recursive_mutex> guard(state->lock);
    kind = k ? k : u"";
    if (n && *n) name = n;
    group = g ? g : u"";
  });
}

STDMETHODIMP CRWMainframe::CreateRecorder(BSTR recorderName, IRWRecorder** recorder) {
  if (recorder == nullptr) return E_POINTER;
  *recorder = nullptr;
  return ComGuard([&] {
    const std::u16string n = recorderName ? recorderName : u"";
    return HandOut(AddRecorder(n, n, group), recorder);
  });
}

STDMETHODIMP CRWMainframe::GetRecorderCount(LONG* count) {
  if (count == nullptr) return E_POINTER;
  std::lock_guard<std::recursive_mutex> guard(state->lock);
  *count = static_cast<LONG>(recorders.size());
  return S_OK;
}

STDMETHODIMP CRWMainframe::GetRecorder(LONG number, IRWRecorder** recorder) {
  if (recorder == nullptr) return E_POINTER;
  *recorder = nullptr;
  if (state->NullObject(u"GetRecorder", number)) return S_OK;
  std::lock_guard<std::recursive_mutex> guard(state->lock);
  if (number < 1 || number > static_cast<LONG>(recorders.size())) return E_INVALIDARG;
  return HandOut(recorders[static_cast<size_t>(number - 1)], recorder);
}

std::u16string CRWMainframe::InfoLocked() const {
  std::u16string xml = std::u16string(kDeclaration) + u"<MainframeInfo><Recorders>";
  for (auto& r : recorders) xml += r->InfoElementLocked();
  return xml + u"</Recorders></MainframeInfo>";
}

STDMETHODIMP CRWMainframe::GetMainframeInfo(BSTR* info) {
  if (info == nullptr) return E_POINTER;
  *info = nullptr;
  HRESULT hr = state->Failure(u"GetMainframeInfo");
  if (FAILED(hr)) return hr;
  return ComGuard([&] {
    std::lock_guard<std::recursive_mutex> guard(state->lock);
    return ReturnText(InfoLocked(), info);
  });
}

STDMETHODIMP CRWMainframe::GetTriggerCount(LONG* count) {
  if (count == nullptr) return E_POINTER;
  std::lock_guard<std::recursive_mutex> guard(state->lock);
  *count = static_cast<LONG>(triggers.size());
  return S_OK;
}

STDMETHODIMP CRWMainframe::GetTrigger(LONG number, IRWTrigger** trigger) {
  if (trigger == nullptr) return E_POINTER;
  *trigger = nullptr;
  if (state->NullObject(u"GetTrigger", number)) return S_OK;
  std::lock_guard<std::recursive_mutex> guard(state->lock);
  if (number < 1 || number > static_cast<LONG>(triggers.size())) return E_INVALIDARG;
  return HandOut(triggers[static_cast<size_t>(number - 1)], trigger);
}

STDMETHODIMP CRWMainframe::GetName(BSTR* n) {
  if (n == nullptr) return E_POINTER;
  *n = nullptr;
  std::lock_guard<std::recursive_mutex> guard(state->lock);
  return ReturnText(name, n);
}

STDMETHODIMP CRWMainframe::SetMainframeUTCTime(LONG year, LONG day, double seconds) {
  std::lock_guard<std::recursive_mutex> guard(state->lock);
  utcYear = year;
  utcDay = day;
  utcSeconds = seconds;
  return S_OK;
}

STDMETHODIMP CRWMainframe::GetEventCount(LONG* count) {
  if (count == nullptr) return E_POINTER;
  std::lock_guard<std::recursive_mutex> guard(state->lock);
  *count = static_cast<LONG>(events.size());
  return S_OK;
}

STDMETHODIMP CRWMainframe::GetEvent(LONG number, double* time, double* time2, LONG* k, VARIANT* value) {
  if (value) VariantInit(value);
  std::lock_guard<std::recursive_mutex> guard(state->lock);
  if (number < 1 || number > static_cast<LONG>(events.size())) return E_INVALIDARG;
  const Event& e = events[static_cast<size_t>(number - 1)];
  if (time) *time = e.time;
  if (time2) *time2 = e.time2;
  if (k) *k = e.kind;
  return value ? VariantCopy(value, &e.value) : S_OK;
}

ComPtr<CComObject<CRWRecorder>> CRWMainframe::AddRecorder(const std::u16string& recorderName,
                                                          const std::u16string& serial, const std::u16string& g) {
  auto recorder = NewObject<CRWRecorder>();
  std::lock_guard<std::recursive_mutex> guard(state->lock);
  recorder->state = state;
  recorder->name = recorderName;
  recorder->physicalName = recorderName;
  recorder->serial = serial;
  recorder->group = g;
  recorder->mainframeName = name;
  if (storage) {
    recorder->storage = MakeStorage(storage, recorderName);
    recorder->administration = MakeStorage(recorder->storage, u"Administration");
    MakeStorage(MakeStorage(recorder->storage, u"Continuous Data"), u"Parameters");
    MakeStorage(MakeStorage(recorder->storage, u"Sweeps"), u"Parameters");
  }
  recorders.push_back(recorder);
  return recorder;
}

ComPtr<CComObject<CRWRecorder>> CRWMainframe::FindRecorder(const std::u16string& recorderName) {
  std::lock_guard<std::recursive_mutex> guard(state->lock);
  for (auto& r : recorders)
    if (r->name == recorderName) return r;
  return {};
}

HRESULT CRWMainframe::AddTrigger(double time, double time2, LONG source, LONG channel) {
  ComPtr<CComObject<CRWTrigger>> trigger;
  HRESULT hr = ComGuard([&] {
    trigger = NewObject<CRWTrigger>();
    trigger->time = time;
    trigger->time2 = time2;
    trigger->triggerValue = time;
    trigger->source = source;
    trigger->channel = channel;
    std::lock_guard<std::recursive_mutex> guard(state->lock);
    trigger->itemNumber = static_cast<LONGLONG>(triggers.size() + 1);
    triggers.push_back(trigger);
  });
  if (FAILED(hr)) return hr;
  return FireTo<_IRWMainframeEvents>(this, 5, {Variant(static_cast<IDispatch*>(static_cast<IRWTrigger*>(trigger)))});
}

HRESULT CRWMainframe::AddEvent(double time, double time2, LONG k, const VARIANT& value) {
  HRESULT hr = ComGuard([&] {
    std::lock_guard<std::recursive_mutex> guard(state->lock);
    Event e;
    e.time = time;
    e.time2 = time2;
    e.kind = k;
    ThrowIfFailed(VariantCopy(&e.value, &value));
    events.push_back(std::move(e));
  });
  if (FAILED(hr)) return hr;
  return FireTo<_IRWMainframeEvents>(this, 8, {Variant(time), Variant(time2), Variant(static_cast<int>(k)), Variant(value)});
}

HRESULT CRWMainframe::TopDeadCenter(double value) {
  ComPtr<CComObject<CRWTopDeadCenter>> tdc;
  HRESULT hr = ComGuard([&] {
    tdc = NewObject<CRWTopDeadCenter>();
    tdc->value = value;
  });
  if (FAILED(hr)) return hr;
  return FireTo<_IRWMainframeEvents>(this, 7,
                                     {Variant(static_cast<IDispatch*>(static_cast<IRWTopDeadCenter*>(tdc)))});
}

HRESULT CRWMainframe::UtcStart(LONG year, LONG day, double seconds) {
  SetMainframeUTCTime(year, day, seconds);
  return FireTo<_IRWMainframeEvents>(this, 6,
                                     {Variant(static_cast<int>(year)), Variant(static_cast<int>(day)), Variant(seconds)});
}

HRESULT CRWMainframe::WriteAdministrationLocked() {
  if (!administration) return S_OK;
  return ComGuard([&] {
    WriteStream(administration, u"MainframeInfo.xml", Utf16Bytes(InfoLocked()));
    std::vector<uint8_t> records;
    for (auto& t : triggers) PutTrigger(records, t->time, t->itemNumber, t->source, t->channel, t->time2, t->triggerValue);
    std::vector<uint8_t> properties;
    Put<int32_t>(properties, 40);
    WriteStream(administration, u"TriggerInfo", records, kTagTRGI, properties);
    for (auto& r : recorders) ThrowIfFailed(r->WriteAdministrationLocked());
  });
}

// ---- The recording ------------------------------------------------------------------------

HRESULT CRWRecording::Create(const std::u16string& target, LONG flags) {
  return ComGuard([&]() -> HRESULT {
    ComPtr<IZSSFiles> files;
    HRESULT hr = CoCreateInstance(CLSID_ZSSFiles, nullptr, CLSCTX_ALL, IID_IZSSFiles, reinterpret_cast<void**>(&files));
    if (FAILED(hr)) return hr;
    const int zssFlags = zssFlags_CreateLargeFile | ((flags & 0x40000000) ? zssFlags_MinimumNumberOfFiles : 0);
    ComPtr<IZSSStorage> created;
    hr = files->CreateStorage(Bstr(target), static_cast<enum zssFlags>(zssFlags), &created);
    if (FAILED(hr)) return hr;
    std::lock_guard<std::recursive_mutex> guard(state->lock);
    path = target;
    root = created;
    system = MakeStorage(root, u"System");
    return S_OK;
  });
}

STDMETHODIMP CRWRecording::GetName(BSTR* n) {
  if (n == nullptr) return E_POINTER;
  *n = nullptr;
  std::lock_guard<std::recursive_mutex> guard(state->lock);
  return ReturnText(path, n);
}

STDMETHODIMP CRWRecording::CreateMainframe(BSTR groupName, IRWMainframe** mainframe) {
  if (mainframe == nullptr) return E_POINTER;
  *mainframe = nullptr;
  return ComGuard([&] {
    const std::u16string g = groupName ? groupName : u"";
    auto m = FindMainframe(g);
    if (!m) m = AddMainframe(g);
    m->group = g;
    return HandOut(m, mainframe);
  });
}

STDMETHODIMP CRWRecording::GetMainframeCount(LONG* count) {
  if (count == nullptr) return E_POINTER;
  std::lock_guard<std::recursive_mutex> guard(state->lock);
  *count = static_cast<LONG>(mainframes.size());
  return S_OK;
}

STDMETHODIMP CRWRecording::GetMainframe(LONG number, IRWMainframe** mainframe) {
  if (mainframe == nullptr) return E_POINTER;
  *mainframe = nullptr;
  if (state->NullObject(u"GetMainframe", number)) return S_OK;
  std::lock_guard<std::recursive_mutex> guard(state->lock);
  if (number < 1 || number > static_cast<LONG>(mainframes.size())) return E_INVALIDARG;
  return HandOut(mainframes[static_cast<size_t>(number - 1)], mainframe);
}

STDMETHODIMP CRWRecording::SetUTCTime(LONG year, LONG day, double seconds) {
  std::lock_guard<std::recursive_mutex> guard(state->lock);
  utcYear = year;
  utcDay = day;
  utcSeconds = seconds;
  return S_OK;
}

std::u16string CRWRecording::InfoLocked() const {
  std::u16string xml = std::u16string(kDeclaration) + u"<RecordingInfo>" + Element(u"Role", 0L) +
                       Element(u"UTCYear", static_cast<long>(utcYear)) + Element(u"UTCDay", static_cast<long>(utcDay)) +
                       Element(u"UTCTime", Text(utcSeconds)) + u"<Mainframes>";
  for (auto& m : mainframes) {
    xml += u"<Mainframe>" + Element(u"NetworkName", m->name) + Element(u"Role", 0L) +
           Element(u"UTCYear", static_cast<long>(m->utcYear)) + Element(u"UTCDay", static_cast<long>(m->utcDay)) +
           Element(u"UTCTime", Text(m->utcSeconds)) + u"<StorageInfo>" + Element(u"Location", u"Internal") +
           Element(u"Storage", ElementName(m->name)) + u"</StorageInfo><Groups>";
    for (auto& r : m->recorders)
      xml += u"<Group>" + Element(u"GroupName", r->group) + u"<Recorder>" + Element(u"SerialNumber", r->serial) +
             Element(u"MainframeNetworkName", m->name) + Element(u"PhysicalName", r->physicalName) +
             u"</Recorder></Group>";
    xml += u"</Groups></Mainframe>";
  }
  return xml + u"</Mainframes></RecordingInfo>";
}

STDMETHODIMP CRWRecording::GetRecordingInfo(BSTR* info) {
  if (info == nullptr) return E_POINTER;
  *info = nullptr;
  HRESULT hr = state->Failure(u"GetRecordingInfo");
  if (FAILED(hr)) return hr;
  return ComGuard([&]() -> HRESULT {
    std::lock_guard<std::recursive_mutex> guard(state->lock);
    if (state->faults.emptyInfo) return S_OK;
    return ReturnText(InfoLocked(), info);
  });
}

STDMETHODIMP CRWRecording::CreateGroup(BSTR name, IRWGroup** group) {
  if (group) *group = nullptr;
  return ComGuard([&]() -> HRESULT {
    auto object = NewObject<CRWGroup>();
    object->state = state;
    object->name = name ? name : u"";
    return group ? HandOut(object, group) : S_OK;
  });
}

STDMETHODIMP CRWRecording::AllRecordersFinished() {
  endNotices.fetch_add(1);
  return S_OK;
}

STDMETHODIMP CRWRecording::ReaderClosed() {
  closeNotices.fetch_add(1);
  return S_OK;
}

STDMETHODIMP CRWRecording::RequestDiscard(LONG) {
  std::lock_guard<std::recursive_mutex> guard(state->lock);
  discardRequested = true;
  return S_OK;
}

STDMETHODIMP CRWRecording::GetStorages(IUnknown** rootOut, IUnknown** systemOut) {
  if (rootOut) *rootOut = nullptr;
  if (systemOut) *systemOut = nullptr;
  HRESULT hr = state->Failure(u"GetStorages");
  if (FAILED(hr)) return hr;
  std::lock_guard<std::recursive_mutex> guard(state->lock);
  if (rootOut && root && !state->NullObject(u"GetStorages", 1))
    root->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(rootOut));
  if (systemOut && system && !state->NullObject(u"GetStorages", 2))
    system->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(systemOut));
  return S_OK;
}

ComPtr<CComObject<CRWMainframe>> CRWRecording::AddMainframe(const std::u16string& name) {
  auto mainframe = NewObject<CRWMainframe>();
  std::lock_guard<std::recursive_mutex> guard(state->lock);
  mainframe->state = state;
  mainframe->name = name;
  mainframe->storage = MakeStorage(root, name);
  mainframe->administration = MakeStorage(mainframe->storage, u"Administration");
  mainframes.push_back(mainframe);
  return mainframe;
}

ComPtr<CComObject<CRWMainframe>> CRWRecording::FindMainframe(const std::u16string& name) {
  std::lock_guard<std::recursive_mutex> guard(state->lock);
  for (auto& m : mainframes)
    if (m->name == name) return m;
  return {};
}

HRESULT CRWRecording::UtcStart(LONG year, LONG day, double seconds) {
  SetUTCTime(year, day, seconds);
  return FireTo<_IRWRecordingEvents>(this, 4,
                                     {Variant(static_cast<int>(year)), Variant(static_cast<int>(day)), Variant(seconds)});
}

HRESULT CRWRecording::WriteAll() {
  return ComGuard([&] {
    std::lock_guard<std::recursive_mutex> guard(state->lock);
    for (auto& m : mainframes) ThrowIfFailed(m->WriteAdministrationLocked());
    WriteStream(system, u"RecordingInfo.xml", Utf16Bytes(InfoLocked()));
    if (root) ThrowIfFailed(root->Flush());
  });
}

void CRWRecording::FinalRelease() {
  // The container is closed before the file goes.
  std::u16string file;
  bool remove = false;
  {
    std::lock_guard<std::recursive_mutex> guard(state->lock);
    file = path;
    remove = discardRequested;
    mainframes.clear();
    system = nullptr;
    root = nullptr;
  }
  if (!remove || file.empty()) return;
  ComPtr<IZSSFiles> files;
  if (SUCCEEDED(CoCreateInstance(CLSID_ZSSFiles, nullptr, CLSCTX_ALL, IID_IZSSFiles, reinterpret_cast<void**>(&files))))
    files->DeleteStorage(Bstr(file));
}

}  // namespace sorv::writer
