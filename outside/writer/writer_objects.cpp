/*
 * Serves the items of a recording: takes in sample blocks, reads ranges back, condenses them into
 * low/high records and drops old ones. Samples arrive through WriteChannelData or AppendPattern,
 * and both end in AppendBytes, which stores them and fires the data event. Byte offsets count from
 * the first sample ever written; discarding moves a mark forward and renumbers nothing. Shared
 * state is guarded by the recording's recursive lock, which the methods here let go before they
 * fire an event. The item list passes its calls on to its recorder's newest item.
 */
#include "writer_objects.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "writer_file.h"
#include "writer_log.h"
#include "writer_tree.h"

namespace sorv::writer {
namespace {

// Frees an array not handed out.
struct ArrayDestroyer {
  void operator()(SAFEARRAY* array) const { SafeArrayDestroy(array); }
};

// A byte array VARIANT of the bytes; with wrong types, an array of BSTRs.
HRESULT ByteArray(const std::vector<uint8_t>& bytes, bool wrongType, VARIANT* out) {
  // Writes vt and parray without clearing what out held before, so callers run VariantInit on it
  // first.
  if (wrongType) {
    SAFEARRAY* array = SafeArrayCreateVector(VT_BSTR, 0, 1);
    if (array == nullptr) return E_OUTOFMEMORY;
    out->vt = VT_ARRAY | VT_BSTR;
    out->parray = array;
    return S_OK;
  }
  SAFEARRAY* array = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(bytes.size()));
  if (array == nullptr) return E_OUTOFMEMORY;
  // Skipped when empty, as the data pointer of an empty vector may be null.
  if (!bytes.empty()) std::memcpy(array->pvData, bytes.data(), bytes.size());
  out->vt = VT_ARRAY | VT_UI1;
  out->parray = array;
  return S_OK;
}

// One value as the format stores it.
void PutValue(std::vector<uint8_t>& out, LONG format, double value) {
  // The casts drop fractions and need a value within the target's range. WriteChannelData ensures
  // both by converting beforehand, and SampleValue yields whole numbers below 30000.
  switch (format) {
    case kFormatInt16:
      Put<int16_t>(out, static_cast<int16_t>(value));
      break;
    case kFormatInt32:
    case kFormatTimer:
      Put<int32_t>(out, static_cast<int32_t>(value));
      break;
    case kFormatFloat:
      Put<float>(out, static_cast<float>(value));
      break;
    case kFormatDouble:
      Put<double>(out, value);
      break;
    default:
      // A format without a plain value still takes its full record, filled with zeros, so that the
      // next sample lands at the right offset.
      out.resize(out.size() + static_cast<size_t>(BytesPerSample(format)), 0);
      break;
  }
}

// Value k of a sample stored in format at p.
double GetValue(LONG format, const uint8_t* p) {
  // Copies with memcpy because p points into a byte buffer and need not be aligned for the type.
  switch (format) {
    case kFormatInt16: {
      int16_t v;
      std::memcpy(&v, p, sizeof v);
      return v;
    }
    case kFormatInt32:
    case kFormatTimer: {
      int32_t v;
      std::memcpy(&v, p, sizeof v);
      return v;
    }
    case kFormatFloat: {
      float v;
      std::memcpy(&v, p, sizeof v);
      return v;
    }
    case kFormatDouble: {
      double v;
      std::memcpy(&v, p, sizeof v);
      return v;
    }
    default:
      return 0;
  }
}

// The VARTYPE a client's values are converted to for a format written by
// WriteChannelData; VT_EMPTY for formats it does not write.
VARTYPE SampleType(LONG format) {
  switch (format) {
    case kFormatInt16:
      return VT_I2;
    case kFormatInt32:
      return VT_I4;
    case kFormatFloat:
      return VT_R4;
    case kFormatDouble:
      return VT_R8;
    // kFormatTimer ends here too, although PutValue can store it: WriteChannelData therefore
    // refuses it, and it gets no reduced records.
    default:
      return VT_EMPTY;
  }
}

// Whether WriteChannelData takes arrays of vt: numbers, or VARIANTs holding
// them.
bool BlockType(VARTYPE vt) {
  constexpr VARTYPE kTaken[] = {VT_I1, VT_UI1, VT_I2,   VT_UI2,  VT_I4, VT_UI4, VT_INT,
                                VT_UINT, VT_I8, VT_UI8, VT_R4, VT_R8, VT_BOOL, VT_VARIANT};
  return std::find(std::begin(kTaken), std::end(kTaken), vt) != std::end(kTaken);
}

// Ties the reduced records to the formats that clients can write, so a format added to SampleType
// also needs a case in ReducedLayout.
bool Reducible(LONG format) { return SampleType(format) != VT_EMPTY; }

}  // namespace

// The high word is the size in bytes of one reduced record, and ReducedBytesLocked relies on it.
// 0x40001 gives 4, two int16 values; 0x80001 gives 8, two int32 values. 0x180007 gives 24, two
// floats and two doubles; 0x200002 gives 32, four doubles.
LONG ReducedLayout(LONG format) {
  switch (format) {
    case kFormatInt16:
      return 0x40001;
    case kFormatInt32:
      return 0x80001;
    case kFormatFloat:
      return 0x180007;
    case kFormatDouble:
      return 0x200002;
    default:
      return 0;
  }
}

// A repeatable test pattern: channel 2 has 2005 at sample 5 and is back at 0 at sample 28000. The
// remainder keeps values below 30000, which an int16 can hold.
double SampleValue(LONG channel, int64_t i) { return static_cast<double>((channel * 1000 + i) % 30000); }

std::vector<uint8_t> SampleBytes(LONG format, LONG channel, int64_t first, int64_t count, double start,
                                 double interval) {
  std::vector<uint8_t> out;
  const int size = BytesPerSample(format);
  // A format of unknown size or an empty range gives no bytes, not an error.
  if (size <= 0 || count <= 0) return out;
  out.reserve(static_cast<size_t>(count) * static_cast<size_t>(size));
  for (int64_t i = first; i < first + count; ++i) {
    const size_t at = out.size();
    if (format == kFormatTimestamped || format == kFormatHarmonic) {
      // Records start with their time, then values.
      Put<double>(out, start + static_cast<double>(i) * interval);
      while (out.size() < at + static_cast<size_t>(size)) Put<double>(out, SampleValue(channel, i));
      // The loop fills in steps of 8 bytes and may overshoot; a record of 20 bytes would be filled
      // to 24 and cut back here.
      out.resize(at + static_cast<size_t>(size));
    } else {
      PutValue(out, format, SampleValue(channel, i));
    }
  }
  return out;
}

// ---- Values ---------------------------------------------------------------------

STDMETHODIMP CRWTrigger::GetTriggerInfo(double* t, double* t2, double* value, LONGLONG* item, LONG* src,
                                        LONG* chan) {
  // Each output is optional; a null pointer skips that value.
  if (t) *t = time;
  if (t2) *t2 = time2;
  if (value) *value = triggerValue;
  if (item) *item = itemNumber;
  if (src) *src = source;
  if (chan) *chan = channel;
  return S_OK;
}

STDMETHODIMP CRWTopDeadCenter::GetTopDeadCenter(double* time) {
  if (time == nullptr) return E_POINTER;
  *time = value;
  return S_OK;
}

STDMETHODIMP CRWLinearization::GetLinearizationType(LONG* t) {
  if (t == nullptr) return E_POINTER;
  *t = type;
  return S_OK;
}

STDMETHODIMP CRWLinearization::GetValues(SAFEARRAY** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  // The flag is read under the lock and the lock released before the array is built. Without a
  // state there are no faults to apply.
  const bool wrong = state && [&] {
    std::lock_guard<std::recursive_mutex> guard(state->lock);
    return state->faults.wrongTypes;
  }();
  SAFEARRAY* array = SafeArrayCreateVector(wrong ? VT_I4 : VT_R8, 0, static_cast<ULONG>(values.size()));
  if (array == nullptr) return E_OUTOFMEMORY;
  for (size_t i = 0; i < values.size(); ++i) {
    // The fault keeps the element count and changes only the element type, with the fractions cut
    // off.
    if (wrong)
      static_cast<LONG*>(array->pvData)[i] = static_cast<LONG>(values[i]);
    else
      static_cast<double*>(array->pvData)[i] = values[i];
  }
  *out = array;
  return S_OK;
}

STDMETHODIMP CRWGroup::AddRecorder(IRWRecorder* recorder) {
  if (recorder == nullptr) return E_POINTER;
  BSTR recorderName = nullptr, serial = nullptr, physical = nullptr;
  // The three strings belong to this method once returned. SysFreeString accepts null, so the same
  // clean-up serves when GetIdentity fails, and its result is what the caller gets.
  HRESULT hr = recorder->GetIdentity(&recorderName, &serial, &physical);
  LogCall(u"AddRecorder", {LogArg(name.c_str()), LogArg(recorderName)});
  SysFreeString(recorderName);
  SysFreeString(serial);
  SysFreeString(physical);
  return hr;
}

// ---- Items ------------------------------------------------------------------------

ItemChannel* CRWItem::FindLocked(LONG channel) {
  // The caller holds state->lock, and the pointer is good only while it does, since it points into
  // channels.
  for (ItemChannel& c : channels)
    if (c.number == channel) return &c;
  return nullptr;
}

// The samples still held, where WrittenLocked also counts the discarded ones.
int64_t CRWItem::CountLocked() const { return WrittenLocked() - discarded; }

// The number of whole samples that every counted channel has, which is the smallest count. With
// int16 channels of 10 and 7 bytes the counts are 5 and 3, so the result is 3; the odd byte is not
// counted. The starting -1 means that no channel has counted yet.
int64_t CRWItem::WrittenLocked() const {
  int64_t count = -1;
  for (const ItemChannel& c : channels) {
    const int size = BytesPerSample(c.format);
    if (size <= 0) continue;
    const int64_t n = c.byteCount / size;
    if (n == 0 && state->fileWriter) continue;  // a channel its client left out
    count = count < 0 ? n : std::min(count, n);
  }
  return count < 0 ? 0 : count;
}

STDMETHODIMP CRWItem::GetDataType(LONG* f) {
  if (f == nullptr) return E_POINTER;
  // The item's own format comes first; without one the first channel's is given, and 0 for an item
  // without channels.
  std::lock_guard<std::recursive_mutex> guard(state->lock);
  *f = format != 0 ? format : channels.empty() ? 0 : channels.front().format;
  return S_OK;
}

STDMETHODIMP CRWItem::SetSampleFormat(LONG f) {
  std::lock_guard<std::recursive_mutex> guard(state->lock);
  LogCall(u"SetSampleFormat", {LogHex(f)});
  HRESULT hr = CallFault(u"SetSampleFormat", recorderName);
  if (FAILED(hr)) return hr;
  if (BytesPerSample(f) <= 0) return E_INVALIDARG;
  // Sample counts are byteCount divided by the format's size, so the format may change only while
  // no channel holds data.
  for (ItemChannel& c : channels)
    if (c.byteCount != 0) return E_UNEXPECTED;
  return ComGuard([&] {
    // The streams' properties say what they hold.
    for (ItemChannel& c : channels)
      if (c.stream) SetSampleProperties(c.stream, c.type, f);
    // The fields change last because marking a stream can throw; the item then keeps its old
    // format in memory.
    format = f;
    for (ItemChannel& c : channels) c.format = f;
  });
}

STDMETHODIMP CRWItem::GetTiming(double* s, double* i, LONGLONG* count, LONGLONG* n, double* tt, double* tt2,
                                double* tv, LONGLONG* in, LONG* src, LONG* chan) {
  HRESULT hr = state->Failure(u"GetTiming");
  if (FAILED(hr)) return hr;
  std::lock_guard<std::recursive_mutex> guard(state->lock);
  // The start of the first held sample, as the discard event and the file's
  // index give it; readers add the discarded head back.
  if (s) *s = start + static_cast<double>(discarded) * interval;
  if (i) *i = interval;
  // Leaves out the discarded samples, in step with s. With start 10, interval 0.5, 7 samples
  // written and 4 discarded, s is 12 and the count is 3.
  if (count) *count = CountLocked();
  if (n) *n = storageNumber;
  if (tt) *tt = triggerTime;
  if (tt2) *tt2 = triggerTime2;
  if (tv) *tv = triggerValue;
  if (in) *in = itemNumber;
  if (src) *src = triggerSource;
  if (chan) *chan = triggerChannel;
  return S_OK;
}

// Checks the block, logs the call, asks for the fault, looks up the channel's format, converts
// every value and only then appends. The lock is taken briefly for each lookup and is not held
// during the conversion, which may be long.
STDMETHODIMP CRWItem::WriteChannelData(LONG channel, VARIANT data, LONG* written) {
  if (written) *written = 0;
  return ComGuard([&]() -> HRESULT {
    // The block is outside input: a one-dimensional array by value whose
    // elements are of the type the VARIANT claims (the array's own type).
    VARTYPE stored = VT_EMPTY;
    const VARTYPE vt = static_cast<VARTYPE>(data.vt & VT_TYPEMASK);
    if ((data.vt & VT_ARRAY) == 0 || (data.vt & VT_BYREF) != 0 || data.parray == nullptr ||
        SafeArrayGetDim(data.parray) != 1 || !BlockType(vt) || FAILED(SafeArrayGetVartype(data.parray, &stored)) ||
        stored != vt)
      return E_INVALIDARG;
    // These starting values describe an empty array, so count is 0 if the bounds are not filled
    // in.
    LONG lower = 0, upper = -1;
    SafeArrayGetLBound(data.parray, 1, &lower);
    SafeArrayGetUBound(data.parray, 1, &upper);
    // Bounds need not start at 0: 1 to 4 gives 4 elements. The subtraction is done in 64 bits so
    // that extreme bounds do not overflow.
    const int64_t count = std::max<int64_t>(0, static_cast<int64_t>(upper) - lower + 1);
    LONG f = 0;
    std::u16string recorder;
    {
      std::lock_guard<std::recursive_mutex> guard(state->lock);
      recorder = recorderName;
    }
    LogCall(u"WriteChannelData", {LogArg(static_cast<long>(channel)), LogArg(static_cast<long>(count))});
    HRESULT fault = CallFault(u"WriteChannelData", recorder);
    if (FAILED(fault)) return fault;
    {
      std::lock_guard<std::recursive_mutex> guard(state->lock);
      ItemChannel* c = FindLocked(channel);
      if (c == nullptr) return E_INVALIDARG;
      f = c->format;
    }
    const VARTYPE target = SampleType(f);
    if (target == VT_EMPTY) return E_INVALIDARG;
    std::vector<uint8_t> bytes;
    if (vt == target && count > 0) {
      // Values of the channel's own type: the block's bytes as they are.
      const auto* first = static_cast<const uint8_t*>(data.parray->pvData);
      bytes.assign(first, first + count * BytesPerSample(f));
    }
    // If the block was copied whole above, k starts at count and the loop does not run.
    for (int64_t k = bytes.empty() ? 0 : count; k < count; ++k) {
      Variant element;
      LONG index = static_cast<LONG>(lower + k);
      if (vt == VT_VARIANT) {
        ThrowIfFailed(SafeArrayGetElement(data.parray, &index, &element));
      } else {
        // The element is written straight into the VARIANT's value. All the numeric members share
        // that address, so llVal serves for every type once vt is set.
        element.vt = vt;
        ThrowIfFailed(SafeArrayGetElement(data.parray, &index, &element.llVal));
      }
      // A value the format cannot hold fails the block (DISP_E_OVERFLOW),
      // rounding as the platform's conversion does.
      Variant value;
      // A throw here comes before AppendBytes, so a block with one bad value stores none of its
      // samples.
      ThrowIfFailed(VariantChangeType(&value, &element, 0, target));
      // Each of the four target types fits in a double exactly, so passing through PutValue loses
      // nothing.
      PutValue(bytes, f, target == VT_R8 ? value.dblVal : target == VT_R4 ? value.fltVal
                                                 : target == VT_I4 ? value.lVal : value.iVal);
    }
    HRESULT hr = AppendBytes(channel, bytes.data(), bytes.size());
    if (SUCCEEDED(hr) && written) *written = static_cast<LONG>(count);
    return hr;
  });
}

STDMETHODIMP CRWItem::ReadData(LONG channel, LONGLONG byteOffset, LONG byteCount, VARIANT* out) {
  if (out == nullptr) return E_POINTER;
  VariantInit(out);
  HRESULT hr = state->Failure(u"ReadData");
  if (FAILED(hr)) return hr;
  return ComGuard([&]() -> HRESULT {
    // The answer is built in place: large reads make no intermediate copy.
    std::unique_ptr<SAFEARRAY, ArrayDestroyer> array;
    {
      // Held through the copy: an append by another thread could move the channel's bytes or shift
      // the stream's position between Seek and Read.
      std::lock_guard<std::recursive_mutex> guard(state->lock);
      ItemChannel* c = FindLocked(channel);
      if (c == nullptr || byteOffset < 0 || byteCount < 0) return E_INVALIDARG;
      const int64_t discardedBytes = discarded * BytesPerSample(c->format);
      // Discarded samples are an error, while an offset beyond the end gives an empty array.
      if (byteOffset < discardedBytes) return E_INVALIDARG;
      if (state->faults.wrongTypes) return ByteArray({}, true, out);
      const int64_t held = c->byteCount;
      // With 100 bytes held, 20 bytes from offset 90 give 10, and from offset 120 give 0.
      int64_t n = std::min<int64_t>(byteCount, std::max<int64_t>(0, held - byteOffset));
      if (state->faults.shortData) n /= 2;
      // A file writer's samples are in its file only.
      if (n > 0 && state->fileWriter && !c->stream) n = 0;
      array.reset(SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(std::max<int64_t>(n, 0))));
      if (!array) return E_OUTOFMEMORY;
      if (n > 0 && !state->fileWriter) {
        std::memcpy(array->pvData, c->bytes.data() + byteOffset, static_cast<size_t>(n));
      } else if (n > 0) {
        LONGLONG position = 0;
        int done = 0;
        ThrowIfFailed(c->stream->Seek(byteOffset, zssSeekFlags_Begin, &position));
        ThrowIfFailed(c->stream->Read(static_cast<UCHAR*>(array->pvData), static_cast<int>(n), &done));
        // When the stream delivers less than asked, the array is shrunk so that its length tells
        // the caller how many bytes are real.
        if (done < n) {
          SAFEARRAYBOUND bound{static_cast<ULONG>(std::max(done, 0)), 0};
          ThrowIfFailed(SafeArrayRedim(array.get(), &bound));
        }
      }
    }
    out->vt = VT_ARRAY | VT_UI1;
    // Ownership passes to the caller only now; a return or throw before this point frees the
    // array.
    out->parray = array.release();
    return S_OK;
  });
}

STDMETHODIMP CRWItem::GetReducedDataCount(LONG* count) {
  if (count == nullptr) return E_POINTER;
  std::lock_guard<std::recursive_mutex> guard(state->lock);
  *count = static_cast<LONG>(reductions.size());
  return S_OK;
}

STDMETHODIMP CRWItem::GetReducedData(LONG n, IRWReducedData** reduced) {
  if (reduced == nullptr) return E_POINTER;
  *reduced = nullptr;
  return ComGuard([&]() -> HRESULT {
    Reduction r;
    {
      std::lock_guard<std::recursive_mutex> guard(state->lock);
      // Reductions are numbered from 1. A number out of range is no error: it returns S_OK with
      // *reduced null.
      if (n < 1 || n > static_cast<LONG>(reductions.size())) return S_OK;
      // Copied so that the new object can answer for its reduction without the lock, even if the
      // list changes later.
      r = reductions[static_cast<size_t>(n - 1)];
    }
    auto object = NewObject<CRWReducedData>();
    // The reference keeps the item, and with it the channels and their cached records, alive as
    // long as the client holds the reduced data.
    object->item = ComPtr<CComObject<CRWItem>>(static_cast<CComObject<CRWItem>*>(this));
    object->reduction = r;
    return object->QueryInterface(IID_IRWReducedData, reinterpret_cast<void**>(reduced));
  });
}

STDMETHODIMP CRWItem::GetDiscardedCount(LONGLONG* count) {
  if (count == nullptr) return E_POINTER;
  std::lock_guard<std::recursive_mutex> guard(state->lock);
  *count = discarded;
  return S_OK;
}

STDMETHODIMP CRWItem::CanDiscard(VARIANT_BOOL* can) {
  if (can == nullptr) return E_POINTER;
  std::lock_guard<std::recursive_mutex> guard(state->lock);
  *can = canDiscard ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

STDMETHODIMP CRWItem::GetDataType(LONG channel, LONG* f, LONG* reducedFormat) {
  if (f) *f = 0;
  if (reducedFormat) *reducedFormat = 0;
  // This overload asks for its fault as "GetDataInfo"; the one with a single argument asks for
  // none.
  HRESULT hr = state->Failure(u"GetDataInfo");
  if (FAILED(hr)) return hr;
  std::lock_guard<std::recursive_mutex> guard(state->lock);
  // Channel 0 stands for the item's first channel. An item without channels ends in E_INVALIDARG.
  const ItemChannel* c = channel == 0 && !channels.empty() ? &channels.front() : FindLocked(channel);
  if (c == nullptr) return E_INVALIDARG;
  if (f) *f = c->format;
  if (reducedFormat) *reducedFormat = ReducedLayout(c->format);
  return S_OK;
}

STDMETHODIMP CRWItem::GetExtent(LONG channel, LONGLONG* byteCount, LONGLONG* byteOffset) {
  if (byteCount) *byteCount = 0;
  if (byteOffset) *byteOffset = 0;
  std::lock_guard<std::recursive_mutex> guard(state->lock);
  const ItemChannel* c = FindLocked(channel);
  if (c == nullptr) return E_INVALIDARG;
  // Counts everything written, the discarded part included, so the readable range runs from
  // byteOffset up to byteCount. For int16 with 100 samples written and 10 discarded these are 20
  // and 200.
  if (byteCount) *byteCount = static_cast<LONGLONG>(c->byteCount);
  if (byteOffset) *byteOffset = discarded * BytesPerSample(c->format);
  return S_OK;
}

STDMETHODIMP CRWItem::RequestDiscard(LONG) {
  int64_t count = 0;
  {
    std::lock_guard<std::recursive_mutex> guard(state->lock);
    if (!canDiscard) return E_ACCESSDENIED;
    count = CountLocked();
  }
  // Drops all samples held at this moment. The time passed is that of the first sample still to
  // come: start 0, interval 0.1, 20 discarded and 30 held give 5. The call is made without the
  // lock because Discard fires an event.
  return Discard(count, start + static_cast<double>(discarded + count) * interval);
}

HRESULT CRWItem::AppendBytes(LONG channel, const uint8_t* data, size_t size) {
  int64_t total = 0;
  HRESULT hr = ComGuard([&]() -> HRESULT {
    std::lock_guard<std::recursive_mutex> guard(state->lock);
    ItemChannel* c = FindLocked(channel);
    if (c == nullptr) return E_INVALIDARG;
    if (!state->fileWriter) {
      // The limit covers the whole recording, not one channel. Comparing with the room left avoids
      // an overflow in the sum.
      if (static_cast<int64_t>(size) > kMaxRecordingBytes - state->bytesHeld) return E_OUTOFMEMORY;
      state->bytesHeld += static_cast<int64_t>(size);
      c->bytes.insert(c->bytes.end(), data, data + size);
    }
    c->byteCount += static_cast<int64_t>(size);
    total = c->byteCount / std::max(1, BytesPerSample(c->format)) - discarded;
    if (c->stream && size > 0) {
      LONGLONG position = 0;
      // ReadData moves the position of this same stream, so every write goes to the end first.
      ThrowIfFailed(c->stream->Seek(0, zssSeekFlags_End, &position));
      int done = 0;
      ThrowIfFailed(c->stream->Write(const_cast<uint8_t*>(data), static_cast<int>(size), &done));
    }
    return S_OK;
  });
  if (FAILED(hr)) return hr;
  // Fired after the lock is released, so a handler on another thread can call back in. The total
  // travels as two 32-bit halves: 5000000000 goes out as low 705032704 and high 1. A low half of
  // 0x80000000 or more arrives as a negative int.
  return FireDispEvent<_IRWDataEvents>(this, 3,
                                {Variant(static_cast<int>(channel)), Variant(static_cast<int>(total & 0xFFFFFFFF)),
                                 Variant(static_cast<int>(total >> 32))});
}

HRESULT CRWItem::AppendPattern(int64_t count) {
  // The blocks are built for all channels under one lock, from one consistent state, and appended
  // after it is released, since AppendBytes fires an event each time.
  std::vector<std::pair<LONG, std::vector<uint8_t>>> blocks;
  {
    std::lock_guard<std::recursive_mutex> guard(state->lock);
    const int64_t room = kMaxRecordingBytes - state->bytesHeld;
    for (const ItemChannel& c : channels) {
      const int size = BytesPerSample(c.format);
      if (size <= 0) continue;
      // Dividing the room avoids an overflow of count times size. The test looks at each channel
      // alone; AppendBytes checks again with what the earlier channels have used.
      if (count > room / size) return E_OUTOFMEMORY;
      // Continues after the samples already written, so values and record times run on without a
      // gap between calls.
      const int64_t first = c.byteCount / size;
      blocks.emplace_back(c.number, SampleBytes(c.format, c.number, first, count, start, interval));
    }
  }
  for (auto& [channel, bytes] : blocks) {
    HRESULT hr = AppendBytes(channel, bytes.data(), bytes.size());
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

HRESULT CRWItem::Discard(int64_t samples, double time) {
  int64_t total = 0;
  HRESULT hr = ComGuard([&]() -> HRESULT {
    std::lock_guard<std::recursive_mutex> guard(state->lock);
    // A negative number discards nothing, and the mark cannot pass what all channels have written:
    // 4 discarded, 10 written and a request for 20 give 10.
    const int64_t target = std::clamp<int64_t>(discarded + std::max<int64_t>(samples, 0), 0, WrittenLocked());
    for (ItemChannel& c : channels) {
      if (c.stream && target > discarded)
        ThrowIfFailed(c.stream->Discard((target - discarded) * BytesPerSample(c.format)));
    }
    // Moved only after every stream has accepted its discard. Samples held in memory stay where
    // they are, which keeps the offsets of ReadData and the reduced records valid.
    discarded = target;
    total = target;
    return S_OK;
  });
  if (FAILED(hr)) return hr;
  // Carries the new total of discarded samples, in two halves as in AppendBytes, and not the
  // number dropped by this call.
  return FireDispEvent<_IRWDataEvents>(this, 6,
                                {Variant(static_cast<int>(total & 0xFFFFFFFF)), Variant(static_cast<int>(total >> 32)),
                                 Variant(time)});
}

HRESULT CRWItem::Finish() { return FireDispEvent<_IRWDataEvents>(this, 4); }
HRESULT CRWItem::Changed() { return FireDispEvent<_IRWDataEvents>(this, 2); }

std::vector<uint8_t> CRWItem::ReducedBytesLocked(const ItemChannel& c, const Reduction& r, int64_t byteOffset,
                                                 int64_t byteCount) const {
  // Extends the channel's cached records as far as its samples in memory allow, then returns the
  // requested byte range of them. The caller holds the lock, as the cache is changed even though
  // the method is const.
  std::vector<uint8_t> out;
  const int size = BytesPerSample(c.format);
  if (!Reducible(c.format) || r.factor < 2 || size <= 0 || byteOffset < 0 || byteCount <= 0) return out;
  // An alignment outside 1 to factor counts as the factor itself, which makes the first group as
  // long as the rest.
  const int64_t align = r.alignment >= 1 && r.alignment <= r.factor ? r.alignment : r.factor;
  const int64_t samples = static_cast<int64_t>(c.bytes.size()) / size;
  const int64_t pairBytes = static_cast<int64_t>(static_cast<ULONG>(ReducedLayout(c.format)) >> 16);
  if (pairBytes <= 0) return out;
  // True for float (24 over 8) and double (32 over 16), false for int16 (4 over 4) and int32 (8
  // over 8).
  const bool sums = pairBytes > 2LL * size;  // floating records carry sum and sum of squares
  // Records of the groups not made yet, appended to the channel's cache.
  std::vector<uint8_t>& records = c.reduced[{r.factor, static_cast<LONG>(align)}];
  // Starts at the first record not in the cache, so repeated reads do not go over old samples
  // again. This relies on samples never changing once appended.
  for (int64_t p = static_cast<int64_t>(records.size()) / pairBytes;; ++p) {
    // The first group has align samples and the later ones factor samples. With factor 10 and
    // alignment 4 the groups are 0 to 3, 4 to 13 and 14 to 23; with 20 samples the third is left
    // for a later call.
    const int64_t from = p == 0 ? 0 : align + (p - 1) * r.factor;
    const int64_t to = p == 0 ? align : from + r.factor;
    if (to > samples) break;  // only whole groups
    // The infinities make the first sample set both high and low.
    double high = -HUGE_VAL, low = HUGE_VAL, sum = 0, squares = 0;
    for (int64_t i = from; i < to; ++i) {
      const double v = GetValue(c.format, c.bytes.data() + i * size);
      high = std::max(high, v);
      low = std::min(low, v);
      sum += v;
      squares += v * v;
    }
    // Readers depend on the order low, high, sum, squares. What is written here must add up to
    // pairBytes, or the record count taken from the cache size would be wrong.
    PutValue(records, c.format, low);
    PutValue(records, c.format, high);
    if (sums) {
      PutValue(records, kFormatDouble, sum);
      PutValue(records, kFormatDouble, squares);
    }
  }
  const int64_t available = static_cast<int64_t>(records.size());
  if (byteOffset >= available) return out;
  // Compares by subtraction, since adding a large byteCount to byteOffset could overflow. A range
  // that reaches past the end is cut to what is available.
  const int64_t end = available - byteOffset > byteCount ? byteOffset + byteCount : available;
  out.assign(records.begin() + byteOffset, records.begin() + end);
  return out;
}

// ---- Pre-reduced streams ------------------------------------------------------------

STDMETHODIMP CRWReducedData::GetDataType(LONG* format) {
  if (format == nullptr) return E_POINTER;
  // The item's channels are shared with its writers, so even this short look needs the recording's
  // lock.
  std::lock_guard<std::recursive_mutex> guard(item->state->lock);
  *format = item->channels.empty() ? 0 : ReducedLayout(item->channels.front().format);
  return S_OK;
}

STDMETHODIMP CRWReducedData::GetFactor(LONG* factor) {
  if (factor == nullptr) return E_POINTER;
  *factor = reduction.factor;
  return S_OK;
}

STDMETHODIMP CRWReducedData::GetAlignment(LONG* alignment) {
  if (alignment == nullptr) return E_POINTER;
  *alignment = reduction.alignment;
  return S_OK;
}

STDMETHODIMP CRWReducedData::ReadData(LONG channel, LONGLONG byteOffset, LONG byteCount, VARIANT* out) {
  if (out == nullptr) return E_POINTER;
  VariantInit(out);
  HRESULT hr = item->state->Failure(u"ReadReducedData");
  if (FAILED(hr)) return hr;
  return ComGuard([&]() -> HRESULT {
    std::vector<uint8_t> bytes;
    bool wrong = false;
    {
      std::lock_guard<std::recursive_mutex> guard(item->state->lock);
      ItemChannel* c = item->FindLocked(channel);
      if (c == nullptr) return E_INVALIDARG;
      // Returns a copy, so the array can be built after the lock is released. A range with no
      // records yet gives an empty array and S_OK.
      bytes = item->ReducedBytesLocked(*c, reduction, byteOffset, byteCount);
      wrong = item->state->faults.wrongTypes;
    }
    return ByteArray(bytes, wrong, out);
  });
}

// ---- Item lists -----------------------------------------------------------------------

#define RW_FORWARD(call)                                            \
  ComPtr<CComObject<CRWItem>> item = recorder->Newest(sweeps);      \
  if (!item) return E_UNEXPECTED;                                   \
  return item->call;

STDMETHODIMP CRWItemList::GetDataType(LONG* format) {
  // Outputs are cleared here because the macro returns E_UNEXPECTED without reaching the item when
  // there is none. It looks up the newest item on each call, so a list follows its recorder as
  // items are added.
  if (format) *format = 0;
  RW_FORWARD(GetDataType(format))
}
STDMETHODIMP CRWItemList::SetSampleFormat(LONG format) {
  // Written out instead of using the macro, because work remains after the item has accepted the
  // format.
  ComPtr<CComObject<CRWItem>> item = recorder->Newest(sweeps);
  if (!item) return E_UNEXPECTED;
  HRESULT hr = item->SetSampleFormat(format);
  if (FAILED(hr)) return hr;
  // The channels' descriptions name the format of their newest items.
  std::lock_guard<std::recursive_mutex> guard(recorder->state->lock);
  // Only channels that the item carries are updated; the recorder's others keep their format.
  for (auto& c : recorder->channels)
    if (item->FindLocked(c->number)) c->format = format;
  return hr;
}
STDMETHODIMP CRWItemList::GetTiming(double* s, double* i, LONGLONG* c, LONGLONG* n, double* tt, double* tt2,
                                    double* tv, LONGLONG* in, LONG* src, LONG* chan) {
  RW_FORWARD(GetTiming(s, i, c, n, tt, tt2, tv, in, src, chan))
}
STDMETHODIMP CRWItemList::WriteChannelData(LONG channel, VARIANT data, LONG* written) {
  if (written) *written = 0;
  RW_FORWARD(WriteChannelData(channel, data, written))
}
STDMETHODIMP CRWItemList::ReadData(LONG channel, LONGLONG offset, LONG count, VARIANT* bytes) {
  // The item would do this too, but with no item the caller must still get an empty VARIANT.
  if (bytes) VariantInit(bytes);
  RW_FORWARD(ReadData(channel, offset, count, bytes))
}
STDMETHODIMP CRWItemList::GetReducedDataCount(LONG* count) {
  if (count) *count = 0;
  RW_FORWARD(GetReducedDataCount(count))
}
STDMETHODIMP CRWItemList::GetReducedData(LONG number, IRWReducedData** reduced) {
  if (reduced) *reduced = nullptr;
  RW_FORWARD(GetReducedData(number, reduced))
}
STDMETHODIMP CRWItemList::GetDiscardedCount(LONGLONG* count) {
  if (count) *count = 0;
  RW_FORWARD(GetDiscardedCount(count))
}
STDMETHODIMP CRWItemList::CanDiscard(VARIANT_BOOL* can) {
  if (can) *can = VARIANT_FALSE;
  RW_FORWARD(CanDiscard(can))
}
#undef RW_FORWARD

STDMETHODIMP CRWItemList::AddItem(double start, double interval, LONGLONG count, LONGLONG number, double triggerTime,
                                  double triggerTime2, double triggerValue, LONGLONG itemNumber, LONG triggerSource,
                                  LONG triggerChannel) {
  LogCall(u"AddItem", {LogArg(start), LogArg(interval), LogArg(static_cast<long>(count)),
                       LogArg(static_cast<long>(number)), LogArg(triggerTime), LogArg(triggerTime2),
                       LogArg(triggerValue), LogArg(static_cast<long>(itemNumber)),
                       LogArg(static_cast<long>(triggerSource)), LogArg(static_cast<long>(triggerChannel))});
  return ComGuard([&]() -> HRESULT {
    std::u16string name;
    {
      std::lock_guard<std::recursive_mutex> guard(recorder->state->lock);
      // The name is copied under the lock and the fault looked up after it is released.
      name = recorder->name;
    }
    // Passing the name lets a test make AddItem fail for one recorder alone. The check comes
    // before the item is made, so a failing call adds nothing.
    HRESULT hr = CallFault(u"AddItem", name);
    if (FAILED(hr)) return hr;
    recorder->AddItem(sweeps, start, interval, triggerTime, triggerSource, triggerChannel, itemNumber);
    return S_OK;
  });
}

}  // namespace sorv::writer
