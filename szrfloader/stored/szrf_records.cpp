// The binary records of an SZRF file (docs/szrf-format.md).
#include "szrfloader/szrf_records.h"

#include <cmath>
#include <cstring>
#include <new>
#include <utility>

#include "model/serialized_variant.h"
#include "platform/oleauto.h"

namespace sorv::szrf {

namespace {

// A stored size of 0 means that none was recorded and selects the fallback. Anything else must lie
// from the smallest size up to the cap; negative words fail the lower bound. Callers get no value
// for a refused size and must not divide or allocate by it.
std::optional<int32_t> AcceptSize(int32_t word, int32_t fallback, int32_t smallest) {
  if (word == 0) return fallback;
  if (word < smallest || word > kRecordSizeCap) return std::nullopt;
  return word;
}

void PutDouble(uint8_t* p, double value) { std::memcpy(p, &value, 8); }

// A read-only IZSSStream over the value bytes of one record, so that the
// values are decoded by the shared serialized-VARIANT reader and can never
// reach past their record.
class ByteSpanStream final : public IZSSStream {
 public:
  explicit ByteSpanStream(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    // Only the two interfaces implemented here are handed out, and the output is nulled before a
    // refusal.
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (riid != IID_IUnknown && riid != IID_IZSSStream) return E_NOINTERFACE;
    *ppv = static_cast<IZSSStream*>(this);
    AddRef();
    return S_OK;
  }
  // Lives on its user's stack.
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  // The counts are fixed and nothing is deleted, so a pointer kept beyond the decoding call would
  // dangle.
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  STDMETHODIMP Read(UCHAR* data, INT want, INT* got) override {
    if (got) *got = 0;
    if (data == nullptr || got == nullptr || want < 0) return E_INVALIDARG;
    // Reads are cut at the end of the span: with 10 bytes, position 8 and 4 wanted, 2 are copied.
    // At or past the end 0 bytes are given, still with S_OK, so the reader must look at the count.
    const size_t n = position_ < bytes_.size() ? std::min<size_t>(bytes_.size() - position_, size_t(want)) : 0;
    if (n) std::memcpy(data, bytes_.data() + position_, n);
    position_ += n;
    *got = static_cast<INT>(n);
    return S_OK;
  }
  STDMETHODIMP Write(UCHAR*, INT, INT* stored) override {
    if (stored) *stored = 0;
    return E_ACCESSDENIED;
  }
  STDMETHODIMP Seek(LONGLONG to, zssSeekFlags from, LONGLONG* now) override {
    const LONGLONG base = from == zssSeekFlags_Begin ? 0
                          : from == zssSeekFlags_Current ? static_cast<LONGLONG>(position_)
                                                         : static_cast<LONGLONG>(bytes_.size());
    const LONGLONG target = base + to;
    // A target before the start is refused and leaves the position as it was. A target past the
    // end is accepted, and the next Read then gives 0 bytes.
    if (target < 0) return E_INVALIDARG;
    position_ = static_cast<size_t>(target);
    if (now) *now = target;
    return S_OK;
  }
  STDMETHODIMP SetSize(LONGLONG) override { return E_ACCESSDENIED; }
  STDMETHODIMP Discard(LONGLONG) override { return E_ACCESSDENIED; }
  STDMETHODIMP GetInfo(BSTR* name, zssFlags* flags, LONGLONG* size, LONGLONG* discarded) override {
    if (name) *name = nullptr;
    if (flags) *flags = static_cast<zssFlags>(zssFlags_TypeStream | zssFlags_AccessReadOnly);
    if (size) *size = static_cast<LONGLONG>(bytes_.size());
    if (discarded) *discarded = 0;
    return S_OK;
  }
  STDMETHODIMP GetProperties(INT* identifier, UCHAR* properties) override {
    if (identifier) *identifier = 0;
    // The caller's buffer must hold 24 bytes, the size of a stream's property block here.
    if (properties) std::memset(properties, 0, 24);
    return S_OK;
  }
  STDMETHODIMP SetProperties(INT, UCHAR*) override { return E_ACCESSDENIED; }

  size_t Position() const { return position_; }

 private:
  std::span<const uint8_t> bytes_;
  size_t position_ = 0;
};

}  // namespace

double AbsentDouble() {
  // An exponent of all ones with a nonzero fraction is a NaN, so std::isnan recognizes the value.
  // The bits are copied rather than computed because arithmetic would not promise this exact
  // pattern.
  const uint64_t bits = 0x7FFFFFFFFFFFFFFFull;
  double value;
  std::memcpy(&value, &bits, 8);
  return value;
}

std::optional<int32_t> AcceptTriggerRecordSize(int32_t word) {
  return AcceptSize(word, kTriggerRecordDefault, kTriggerRecordDefault);
}
std::optional<int32_t> AcceptIndexRecordSize(int32_t word) {
  // The old size is let through first because AcceptSize takes the current default as its lower
  // bound.
  if (word == kIndexRecordOld) return word;
  return AcceptSize(word, kIndexRecordDefault, kIndexRecordDefault);
}
std::optional<int32_t> AcceptVNormRecordSize(int32_t word) {
  // Unlike the other records, this one has a minimum apart from its default, because a record may
  // lack the trailing linearization id.
  return AcceptSize(word, kVNormRecordDefault, kVNormRecordMin);
}
std::optional<int32_t> AcceptTimemarkHeadSize(int32_t word) {
  return AcceptSize(word, kTimemarkHeadDefault, kTimemarkHeadDefault);
}

namespace {

// The fields of a trigger part of at least 24 bytes; match and internal time
// from the bytes that hold them, else absent.
TriggerRecord DecodeTriggerFields(std::span<const uint8_t> bytes) {
  TriggerRecord record;
  record.time = DoubleAt(bytes.data());
  record.source = UInt32At(bytes.data() + 16);
  record.channel = UInt32At(bytes.data() + 20);
  // The size decides what is present: 24 bytes give a match time equal to the trigger time and an
  // absent internal time, 32 bytes add the stored match time, and 40 bytes add the internal time
  // too. Bytes 8 to 15 are not decoded.
  record.matchTime = bytes.size() >= 32 ? DoubleAt(bytes.data() + 24) : record.time;
  record.internalTime = bytes.size() >= 40 ? DoubleAt(bytes.data() + 32) : AbsentDouble();
  return record;
}

}  // namespace

TriggerRecord DecodeTriggerInfoRecord(std::span<const uint8_t> bytes) {
  TriggerRecord record = DecodeTriggerFields(bytes);
  // A stored NaN also stands for the trigger time. DecodeSweepIndexRecord leaves such a NaN in
  // place, so its users see the match time as stored.
  if (std::isnan(record.matchTime)) record.matchTime = record.time;
  return record;
}

// Needs at least 56 bytes: 32 for the sweep fields and 24 for the shortest trigger part. The
// trigger part is kept twice, decoded and as raw bytes.
SweepIndexRecord DecodeSweepIndexRecord(std::span<const uint8_t> bytes) {
  SweepIndexRecord record;
  record.start = DoubleAt(bytes.data());
  record.interval = DoubleAt(bytes.data() + 8);
  record.count = Int64At(bytes.data() + 16);
  record.storageNumber = Int64At(bytes.data() + 24);
  // Takes at most 40 bytes after the sweep fields, so a 56-byte record gives 24, a 72-byte record
  // gives 40, and anything longer is cut.
  const std::span<const uint8_t> trigger = bytes.subspan(32, std::min<size_t>(bytes.size() - 32, 40));
  record.trigger = DecodeTriggerFields(trigger);
  std::memcpy(record.triggerBytes.data(), trigger.data(), trigger.size());
  if (trigger.size() < 40) {
    // The old record: second time := first time, last field absent.
    PutDouble(record.triggerBytes.data() + 24, record.trigger.matchTime);
    // With this the raw bytes have the 40-byte layout whichever size was read. For an old record
    // with trigger time 5.0, bytes 24 to 31 hold 5.0 and bytes 32 to 39 hold the absent pattern.
    PutDouble(record.triggerBytes.data() + 32, record.trigger.internalTime);
  }
  return record;
}

// Needs at least 80 bytes. The linearization id behind them is read only if the record has the
// full default size, so check hasLinearization before using it.
VNormRecord DecodeVNormRecord(std::span<const uint8_t> bytes) {
  VNormRecord record;
  const uint8_t* p = bytes.data();
  record.channelIndex = Int32At(p);
  record.valid = Int32At(p + 4);
  record.time = DoubleAt(p + 8);
  record.y0 = DoubleAt(p + 16);
  record.yStep = DoubleAt(p + 24);
  record.y0Intern = DoubleAt(p + 32);
  record.yStepIntern = DoubleAt(p + 40);
  record.y0User = DoubleAt(p + 48);
  record.yStepUser = DoubleAt(p + 56);
  record.displayFrom = DoubleAt(p + 64);
  record.displayTo = DoubleAt(p + 72);
  record.hasLinearization = bytes.size() >= kVNormRecordDefault;
  if (record.hasLinearization) record.linearizationId = UInt32At(p + 80);
  return record;
}

// Reads the first 28 bytes; a longer head is allowed and its remaining bytes are ignored. The
// length is returned unchecked, and ReadMarkers tests it before using it.
TimemarkHead DecodeTimemarkHead(std::span<const uint8_t> bytes) {
  TimemarkHead head;
  head.length = Int32At(bytes.data());
  head.kind = Int32At(bytes.data() + 4);
  head.time = DoubleAt(bytes.data() + 8);
  head.rangeTime = DoubleAt(bytes.data() + 16);
  head.valueCount = Int32At(bytes.data() + 24);
  return head;
}

// The count sets the shape of the result: 0 gives an empty VARIANT, 1 the value itself, and 2 or
// more an array of VARIANTs. On success the caller owns the result and must clear it. The output
// is initialized without being cleared, so it must not hold anything on entry.
HRESULT DecodeTimemarkValues(std::span<const uint8_t> valueBytes, int32_t count, VARIANT* value) {
  VariantInit(value);
  // Every serialized value takes at least its 4-byte tag.
  if (count < 0 || static_cast<uint64_t>(count) * 4 > valueBytes.size()) return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
  if (count == 0) return S_OK;
  ByteSpanStream stream(valueBytes);
  if (count == 1) {
    const HRESULT hr = model::ReadVariantFromStream(&stream, value);
    if (FAILED(hr)) VariantClear(value);
    return hr;
  }
  SAFEARRAY* array = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(count));
  if (array == nullptr) return E_OUTOFMEMORY;
  VARIANT* items = nullptr;
  HRESULT hr = SafeArrayAccessData(array, reinterpret_cast<void**>(&items));
  for (int32_t i = 0; SUCCEEDED(hr) && i < count; ++i) hr = model::ReadVariantFromStream(&stream, &items[i]);
  // The access lock must be released before the array can be destroyed or handed out.
  if (items) SafeArrayUnaccessData(array);
  if (FAILED(hr)) {
    // Frees the values already read as well; the elements not reached are still empty from the
    // array's creation.
    SafeArrayDestroy(array);
    return hr;
  }
  value->vt = VT_ARRAY | VT_VARIANT;
  value->parray = array;
  return S_OK;
}

// Copies a one-dimensional array into separate VARIANTs. S_FALSE with an empty list means that the
// value is no array, while an array without elements gives S_OK with an empty list. On failure the
// list is left empty too.
HRESULT ArrayElements(const VARIANT& value, std::vector<ATL::Variant>* elements) {
  elements->clear();
  if (!(value.vt & VT_ARRAY)) return S_FALSE;
  SAFEARRAY* array = value.parray;
  if ((value.vt & VT_BYREF) || array == nullptr || SafeArrayGetDim(array) != 1) return E_INVALIDARG;
  const VARTYPE type = value.vt & VT_TYPEMASK;
  // The descriptor's own element type must be the one the VARIANT names, and
  // its elements must fit a VARIANT's value, or an element would be read as
  // something it is not.
  VARTYPE recorded = VT_EMPTY;
  if (FAILED(SafeArrayGetVartype(array, &recorded)) || recorded != type) return E_INVALIDARG;
  // Interface pointers and records are refused, and a DECIMAL takes more room than the 8-byte
  // value field that receives each element.
  if (type == VT_UNKNOWN || type == VT_DISPATCH || type == VT_RECORD || type == VT_DECIMAL) return E_INVALIDARG;
  const UINT size = SafeArrayGetElemsize(array);
  if (type == VT_VARIANT ? size != sizeof(VARIANT) : size == 0 || size > sizeof(value.llVal)) return E_INVALIDARG;
  LONG low = 0, high = -1;
  if (FAILED(SafeArrayGetLBound(array, 1, &low)) || FAILED(SafeArrayGetUBound(array, 1, &high)))
    return E_INVALIDARG;
  try {
    elements->reserve(high >= low ? static_cast<size_t>(static_cast<int64_t>(high) - low + 1) : 0);
    // The counter is 64 bits wide so that it can step past an upper bound equal to the largest
    // LONG and end the loop.
    for (int64_t i = low; i <= high; ++i) {
      LONG index = static_cast<LONG>(i);
      ATL::Variant element;
      HRESULT hr = S_OK;
      if (type == VT_VARIANT) {
        hr = SafeArrayGetElement(array, &index, &element);
      } else {
        hr = SafeArrayGetElement(array, &index, &element.llVal);
        // The type is set only after the copy succeeded, so a failed element stays empty and
        // nothing is freed that was not read. From here on the VARIANT owns a copied string.
        if (SUCCEEDED(hr)) element.vt = type;
      }
      if (FAILED(hr)) {
        elements->clear();
        return hr;
      }
      elements->push_back(std::move(element));
    }
  } catch (const std::bad_alloc&) {
    elements->clear();
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

}  // namespace sorv::szrf
