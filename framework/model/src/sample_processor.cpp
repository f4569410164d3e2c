// The sample processors: the block rule, record layouts and accumulation.
// Compiled with -ffp-contract=off, so that sums and squares round as
// written.
#include "model/sample_processor.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>

#include "model/reader_arrays.h"
#include "model/reduce_kernels.h"
#include "platform/oleauto.h"
#include "runtime/diagnostics.h"

namespace sorv::model {

namespace {

using Field = RecordLayout::Field;

// Reduces samples, pairs or stored records to one output per block, and folds samples into
// accumulator records whose byte layout is chosen by a code. Reductions run through BlockRule,
// which carries an unfinished block from call to call in the block position and the returned
// output pointer. LayoutOfCode supplies the offsets for result records and for InitAccumulator,
// which must prepare a record before Accumulate. The data processor compares and sums, while the
// event processor works with OR and AND. Record fields are copied with memcpy, so records need no
// alignment.
template <class T>
T Load(const void* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <class T>
void Store(void* p, T v) {
  std::memcpy(p, &v, sizeof v);
}
std::byte* At(void* record, size_t offset) { return static_cast<std::byte*>(record) + offset; }
const std::byte* At(const void* record, size_t offset) { return static_cast<const std::byte*>(record) + offset; }

// Runs the block rule over count inputs. start(i, out) starts the record at
// out from input i; mergeRun(i, n, out) merges inputs i .. i + n - 1 into it.
// Records lie stride elements of Out apart.
template <class Out, class Start, class MergeRun>
Out* BlockRule(Out* out, size_t stride, int64_t count, int64_t blockSize, int64_t* blockPosition,
               int64_t* produced, Start start, MergeRun mergeRun) {
  if (count <= 0) return out;
  // The position is the number of inputs already in the open block, and 0 means that the next
  // input starts a record. While it is not 0, out must point at that open record, so callers pass
  // the returned pointer and the position on together.
  int64_t position = *blockPosition;
  // A position equal to the block size is refused too, because the loop resets it to 0 before it
  // returns. On refusal neither counter changes.
  if (blockSize < 1 || position < 0 || position >= blockSize) {
    SORV_ASSERT_MESSAGE(runtime::kAssertInternal, "Block size %lld with block position %lld", static_cast<long long>(blockSize),
                        static_cast<long long>(position));
    return out;
  }
  int64_t made = *produced;
  int64_t i = 0;
  // With block size 4, position 3 and 6 inputs, input 0 completes the open record, inputs 1 to 4
  // fill the next one and input 5 starts a third. The call adds 2 to produced, leaves position 1
  // and returns out two strides further on.
  while (i < count) {
    if (position == 0) {
      start(i, out);
      // A record counts when it starts, so produced includes a record that is still open, and
      // continuing it in a later call does not count it twice.
      ++made;
      ++i;
      position = 1;
    } else {
      const int64_t run = std::min(count - i, blockSize - position);
      mergeRun(i, run, out);
      i += run;
      position += run;
    }
    // Tested after both branches, because with block size 1 a record is complete as soon as it has
    // started.
    if (position == blockSize) {
      out += stride;
      position = 0;
    }
  }
  *blockPosition = position;
  *produced = made;
  return out;
}

// Calls f with a value of the sample type of vt (modulo 0x1000); false for
// a type that is not served.
template <class F>
bool WithSampleType(VARTYPE vt, F&& f) {
  // The mask drops flags such as VT_ARRAY, so an array's type selects the same case as its element
  // type.
  switch (vt & 0x0FFF) {
    case VT_I2: f(int16_t{}); return true;
    case VT_I4: f(int32_t{}); return true;
    case VT_I8: f(int64_t{}); return true;
    case VT_R4: f(float{}); return true;
    case VT_R8: f(double{}); return true;
    default: return false;
  }
}
template <class F>
bool WithEventType(VARTYPE vt, F&& f) {
  // Floating-point types return false without calling f, so event reductions and accumulation
  // leave their output as it was for them.
  switch (vt & 0x0FFF) {
    case VT_I2: f(int16_t{}); return true;
    case VT_I4: f(int32_t{}); return true;
    case VT_I8: f(int64_t{}); return true;
    default: return false;
  }
}

// A field the layout lacks reads as NaN rather than 0, and adding to it keeps it NaN, so missing
// sums stay recognizable in a result record. 64-bit integers beyond 2^53 may be rounded.
double LoadAsDouble(const void* p, Field field) {
  switch (field) {
    case Field::kInt16: return Load<int16_t>(p);
    case Field::kInt32: return Load<int32_t>(p);
    case Field::kInt64: return static_cast<double>(Load<int64_t>(p));
    case Field::kFloat: return Load<float>(p);
    case Field::kDouble: return Load<double>(p);
    case Field::kNone: break;
  }
  return std::numeric_limits<double>::quiet_NaN();
}

// A record's values as the result record reads them: an integer sum of
// squares is a wrapped unsigned sum.
ResultRecord ReadResult(const void* record, const RecordLayout& layout) {
  ResultRecord r;
  r.minimum = LoadAsDouble(record, layout.extremes);
  r.maximum = LoadAsDouble(At(record, layout.maxOffset), layout.extremes);
  r.sum = LoadAsDouble(At(record, layout.sumOffset), layout.sum);
  // Field::kInt64 stands for a signed sum but for unsigned squares. Read as signed, a square sum
  // of 2^63 or more would turn negative.
  if (layout.sumOfSquares == Field::kInt64)
    r.sumOfSquares = static_cast<double>(Load<uint64_t>(At(record, layout.sumOfSquaresOffset)));
  else
    r.sumOfSquares = LoadAsDouble(At(record, layout.sumOfSquaresOffset), layout.sumOfSquares);
  return r;
}

// Minimum and maximum of a record of extremes type R over samples of type
// T: each sample is compared in C with the stored value, and stored as R.
template <class R, class C, class T>
void AccumulateExtremes(const T* input, int64_t count, void* record, size_t maxOffset) {
  // Works on local copies and writes back once at the end. The minimum lies at offset 0 in each
  // layout, so only the maximum needs an offset.
  R min = Load<R>(record), max = Load<R>(At(record, maxOffset));
  for (int64_t i = 0; i < count; ++i) {
    const C v = static_cast<C>(input[i]);
    // The two tests are independent because, after InitAccumulator, the first sample has to
    // replace both extremes. A NaN fails both and leaves them alone.
    if (v > static_cast<C>(max)) max = static_cast<R>(v);
    if (v < static_cast<C>(min)) min = static_cast<R>(v);
  }
  Store<R>(record, min);
  Store<R>(At(record, maxOffset), max);
}

// Integer sums, wrapping modulo 2^64.
template <class T>
void AccumulateIntegerSums(const T* input, int64_t count, void* record, size_t sumOffset, bool squaresInDouble) {
  // Unsigned arithmetic makes the wrap well defined. Samples are widened with sign first, so -3
  // becomes 2^64 - 3 and adding it subtracts 3. The squares are expected 8 bytes after the sum, as
  // in the layouts that have sums.
  uint64_t sum = Load<uint64_t>(At(record, sumOffset));
  if (squaresInDouble) {
    // Squares of 32-bit samples soon exceed 64 bits: four samples of -2^31 give 4 * 2^62 = 2^64,
    // which wraps to 0 as an integer. The double keeps the magnitude at the price of rounding.
    double squares = Load<double>(At(record, sumOffset + 8));
    for (int64_t i = 0; i < count; ++i) {
      sum += static_cast<uint64_t>(static_cast<int64_t>(input[i]));
      const double v = static_cast<double>(input[i]);
      squares += v * v;
    }
    Store<double>(At(record, sumOffset + 8), squares);
  } else {
    uint64_t squares = Load<uint64_t>(At(record, sumOffset + 8));
    for (int64_t i = 0; i < count; ++i) {
      const uint64_t v = static_cast<uint64_t>(static_cast<int64_t>(input[i]));
      sum += v;
      // The wrapped form of a negative value still squares correctly modulo 2^64: (2^64 - 3)^2
      // leaves 9.
      squares += v * v;
    }
    Store<uint64_t>(At(record, sumOffset + 8), squares);
  }
  Store<uint64_t>(At(record, sumOffset), sum);
}

// Samples are widened to double and added one by one in input order; another order could round
// differently. A NaN sample makes both sums NaN, although AccumulateExtremes ignores it.
template <class T>
void AccumulateDoubleSums(const T* input, int64_t count, void* record, size_t sumOffset) {
  double sum = Load<double>(At(record, sumOffset));
  double squares = Load<double>(At(record, sumOffset + 8));
  for (int64_t i = 0; i < count; ++i) {
    const double v = static_cast<double>(input[i]);
    sum += v;
    squares += v * v;
  }
  Store<double>(At(record, sumOffset), sum);
  Store<double>(At(record, sumOffset + 8), squares);
}

template <class T>
constexpr bool kIsInteger = std::numeric_limits<T>::is_integer;

// The block rule over raw samples or (first, second) pairs, merged by the
// measured values' kernels or, for event words, by OR and AND.
template <bool kEvents>
void* ReduceInputs(VARTYPE vt, bool pairs, const void* input, void* output, int64_t count, int64_t blockSize,
                   int64_t* blockPosition, int64_t* produced) {
  // Stays at output when the type is not served, so the caller sees no progress in the pointer or
  // the counters.
  void* result = output;
  auto reduce = [&](auto tag) {
    using T = decltype(tag);
    const T* in = static_cast<const T*>(input);
    const int64_t stride = pairs ? 2 : 1;
    result = BlockRule(
        static_cast<T*>(output), 2, count, blockSize, blockPosition, produced,
        [&](int64_t i, T* pair) {
          // A raw sample fills both halves, while a pair is copied as it stands: for i = 3 the raw
          // case reads in[3] twice, the pair case in[6] and in[7].
          pair[0] = in[stride * i];
          pair[1] = in[stride * i + stride - 1];
        },
        [&](int64_t i, int64_t n, T* pair) {
          const T* run = in + stride * i;
          const size_t length = static_cast<size_t>(n);
          // Decided at compile time, so the event kernels are not instantiated for the float and
          // double tags that measured values bring.
          if constexpr (kEvents)
            pairs ? kernels::MergeEventPairs(run, length, pair) : kernels::MergeEventWords(run, length, pair);
          else
            pairs ? kernels::MergePairs(run, length, pair) : kernels::MergeSamples(run, length, pair);
        });
  };
  if constexpr (kEvents)
    WithEventType(vt, reduce);
  else
    WithSampleType(vt, reduce);
  return result;
}

}  // namespace

// Each row gives the record size, the type of the extremes and the maximum's offset, then type and
// offset of the sum and of the squares. For kLayoutFloatSums that means floats at 0 and 4 and
// doubles at 8 and 16, 24 bytes in all. These offsets must agree with the literal ones in both
// Accumulate methods.
std::optional<RecordLayout> LayoutOfCode(uint32_t code) {
  switch (code) {
    case kLayoutInt16MinMax: return RecordLayout{code, 4, Field::kInt16, 2, Field::kNone, 0, Field::kNone, 0};
    case kLayoutInt32MinMax: return RecordLayout{code, 8, Field::kInt32, 4, Field::kNone, 0, Field::kNone, 0};
    case kLayoutFloatMinMax: return RecordLayout{code, 8, Field::kFloat, 4, Field::kNone, 0, Field::kNone, 0};
    case kLayoutInt64MinMax: return RecordLayout{code, 16, Field::kInt64, 8, Field::kNone, 0, Field::kNone, 0};
    case kLayoutInt32Sums:
    // Both codes share one byte layout but not one meaning: the extremes of kLayoutEventSums are
    // AND and OR words, so the data processor refuses that code.
    case kLayoutEventSums: return RecordLayout{code, 24, Field::kInt32, 4, Field::kInt64, 8, Field::kInt64, 16};
    case kLayoutInt32SumsDoubleSquares:
      return RecordLayout{code, 24, Field::kInt32, 4, Field::kInt64, 8, Field::kDouble, 16};
    case kLayoutFloatSums: return RecordLayout{code, 24, Field::kFloat, 4, Field::kDouble, 8, Field::kDouble, 16};
    case kLayoutDoubleSums: return RecordLayout{code, 32, Field::kDouble, 8, Field::kDouble, 16, Field::kDouble, 24};
    default: return std::nullopt;
  }
}

// Describes how StoredRecordsToPairs reads the extremes and which type it delivers. The two can
// differ: kLayoutFloatSums stores floats but yields VT_R8, and kLayoutInt32Sums stores 32-bit
// values but yields VT_I2.
StoredPairLayout PairLayoutOf(uint32_t layout) {
  using F = StoredPairLayout::Field;
  switch (layout) {
    case kLayoutInt16MinMax: return {VT_I2, 4, 2, F::kInt16};
    case kLayoutInt32MinMax: return {VT_I4, 8, 4, F::kInt32};
    case kLayoutFloatMinMax: return {VT_R4, 8, 4, F::kFloat};
    case kLayoutInt64MinMax: return {VT_I8, 16, 8, F::kInt64};
    // Reads just the first two bytes of each 32-bit field, the low half on a little-endian
    // machine. For -2, stored as FE FF FF FF, they give -2 again; values outside the 16-bit range
    // would be cut.
    case kLayoutInt32Sums: return {VT_I2, 24, 4, F::kLow16OfInt32};
    case kLayoutInt32SumsDoubleSquares: return {VT_I4, 24, 4, F::kInt32};
    case kLayoutEventSums: return {VT_I2, 24, 4, F::kInt16};
    case kLayoutFloatSums: return {VT_R8, 24, 4, F::kFloat};
    case kLayoutDoubleSums: return {VT_R8, 32, 8, F::kDouble};
    default: return {};
  }
}

// Converts an array of record bytes into a two-row array of extremes. Input of another type, an
// unknown layout or no complete record gives S_OK with an empty VARIANT, so callers must look at
// out->vt as well as the result.
HRESULT StoredRecordsToPairs(const VARIANT& records, uint32_t layout, VARIANT* out) {
  VariantInit(out);
  const StoredPairLayout pair = PairLayoutOf(layout);
  if (records.vt != (VT_ARRAY | VT_I1) || records.parray == nullptr || pair.vt == VT_EMPTY) return S_OK;
  // The type test above also keeps an unknown layout from reaching this division. An incomplete
  // record at the end is dropped: 50 bytes at 24 per record give 2.
  const size_t n = detail::ElementCount(records.parray) / pair.bytes;
  if (n == 0) return S_OK;
  if (n > UINT32_MAX) return E_OUTOFMEMORY;
  detail::ArrayHolder result(detail::CreatePairs(pair.vt, static_cast<uint32_t>(n)));
  if (result.get() == nullptr) return E_OUTOFMEMORY;
  {
    detail::ArrayAccess bytes(records.parray);
    detail::ArrayAccess values(result.get());
    if (bytes.data() == nullptr || values.data() == nullptr) return E_UNEXPECTED;
    const auto* p = static_cast<const std::byte*>(bytes.data());
    auto put = [&](auto* target) {
      using T = std::remove_pointer_t<decltype(target)>;
      auto element = [&](const std::byte* at) -> T {
        switch (pair.field) {
          case StoredPairLayout::Field::kInt16:
          case StoredPairLayout::Field::kLow16OfInt32: return static_cast<T>(Load<int16_t>(at));
          case StoredPairLayout::Field::kInt32: return static_cast<T>(Load<int32_t>(at));
          case StoredPairLayout::Field::kInt64: return static_cast<T>(Load<int64_t>(at));
          case StoredPairLayout::Field::kFloat: return static_cast<T>(Load<float>(at));
          case StoredPairLayout::Field::kDouble: return static_cast<T>(Load<double>(at));
        }
        return T{};
      };
      for (size_t k = 0; k < n; ++k) {
        const std::byte* record = p + k * pair.bytes;
        // The order is reversed here: records keep the minimum first, pairs the maximum first. A
        // 16-bit record holding -5 and 7 becomes 7, -5.
        target[2 * k] = element(record + pair.maxOffset);
        target[2 * k + 1] = element(record);
      }
    };
    switch (pair.vt) {
      case VT_I2: put(values.as<int16_t>()); break;
      case VT_I4: put(values.as<int32_t>()); break;
      case VT_I8: put(values.as<int64_t>()); break;
      case VT_R4: put(values.as<float>()); break;
      default: put(values.as<double>()); break;
    }
  }
  // Filled in only after the accesses above have gone out of scope and all values are written, so
  // the failure returns leave out empty.
  out->vt = static_cast<VARTYPE>(VT_ARRAY | pair.vt);
  out->parray = result.release();
  return S_OK;
}

// ---- CDataSampleProcessor ----------------------------------------------------

void* CDataSampleProcessor::ReduceRawSamples(VARTYPE vt, const void* input, void* output, int64_t count,
                                             int64_t blockSize, int64_t* blockPosition, int64_t* produced) const {
  return ReduceInputs<false>(vt, false, input, output, count, blockSize, blockPosition, produced);
}

void* CDataSampleProcessor::ReducePairs(VARTYPE vt, const void* input, void* output, int64_t count,
                                        int64_t blockSize, int64_t* blockPosition, int64_t* produced) const {
  // Here count and the block size are in pairs, not elements: a count of 3 reads 6 values.
  return ReduceInputs<false>(vt, true, input, output, count, blockSize, blockPosition, produced);
}

ResultRecord* CDataSampleProcessor::ReduceToResult(uint32_t layout, const void* input, ResultRecord* output,
                                                   int64_t count, int64_t blockSize, int64_t* blockPosition,
                                                   int64_t* produced) const {
  const std::optional<RecordLayout> info = LayoutOfCode(layout);
  // Returns before the block rule runs, so the position and the produced count stay unchanged.
  if (!info || layout == kLayoutEventSums) {
    SORV_ASSERT_MESSAGE(runtime::kAssertInternal, "Unexpected record layout 0x%X", layout);
    return output;
  }
  const auto* bytes = static_cast<const std::byte*>(input);
  return BlockRule(
      output, 1, count, blockSize, blockPosition, produced,
      [&](int64_t i, ResultRecord* out) { *out = ReadResult(bytes + i * info->bytes, *info); },
      [&](int64_t i, int64_t n, ResultRecord* out) {
        for (int64_t k = i; k < i + n; ++k) {
          const ResultRecord r = ReadResult(bytes + k * info->bytes, *info);
          if (r.minimum < out->minimum) out->minimum = r.minimum;
          if (r.maximum > out->maximum) out->maximum = r.maximum;
          // Each record's sum is already a double, so adding records rounds where adding integers
          // would wrap.
          out->sum += r.sum;
          out->sumOfSquares += r.sumOfSquares;
        }
      });
}

// Folds samples into one record that InitAccumulator or earlier calls have filled. A sample type
// that does not suit the layout is ignored without an assertion, and the record keeps its values.
void CDataSampleProcessor::Accumulate(uint32_t layout, int64_t count, VARTYPE vt, const void* input, void* record,
                                      bool sums) const {
  if (count <= 0) return;
  const VARTYPE type = vt & 0x0FFF;
  // The lambda is compiled for all five sample types, so each case must be valid for each of them;
  // the tests on type then pick the combinations that run.
  WithSampleType(type, [&](auto tag) {
    using T = decltype(tag);
    const T* in = static_cast<const T*>(input);
    switch (layout) {
      case kLayoutInt16MinMax:
        if (type == VT_I2) AccumulateExtremes<int16_t, int16_t>(in, count, record, 2);
        break;
      case kLayoutInt32MinMax:
        if (type == VT_I2 || type == VT_I4) AccumulateExtremes<int32_t, int32_t>(in, count, record, 4);
        break;
      case kLayoutInt64MinMax:
        // Integers of each width are accepted because they all fit in 64 bits; float and double
        // samples are skipped.
        if constexpr (kIsInteger<T>) AccumulateExtremes<int64_t, int64_t>(in, count, record, 8);
        break;
      case kLayoutInt32Sums:
      case kLayoutInt32SumsDoubleSquares:
        if (type == VT_I2 || type == VT_I4) {
          AccumulateExtremes<int32_t, int32_t>(in, count, record, 4);
          // The sums flag matters only for kLayoutInt32Sums. When it is false, the sums there keep
          // their previous values while the extremes still advance.
          if (layout == kLayoutInt32SumsDoubleSquares)
            AccumulateIntegerSums(in, count, record, 8, true);
          else if (sums)
            AccumulateIntegerSums(in, count, record, 8, false);
        }
        break;
      case kLayoutFloatMinMax:
        // Comparing in double means that a VT_R8 sample is judged before it is rounded to the
        // stored float.
        if (type == VT_R4 || type == VT_R8) AccumulateExtremes<float, double>(in, count, record, 4);
        break;
      case kLayoutFloatSums:
        // Integer samples are accepted here too, and large ones lose precision in the extremes:
        // 16777217 is stored as 16777216 in a float, while the double sum takes it exactly.
        AccumulateExtremes<float, double>(in, count, record, 4);
        AccumulateDoubleSums(in, count, record, 8);
        break;
      case kLayoutDoubleSums:
        AccumulateExtremes<double, double>(in, count, record, 8);
        AccumulateDoubleSums(in, count, record, 16);
        break;
      default:
        break;
    }
  });
}

// Starts the extremes inverted, minimum at the largest value and maximum at the smallest, so that
// the first ordinary sample replaces both. A record that received no samples can be told by a
// minimum above its maximum. An unexpected layout leaves the record untouched.
void CDataSampleProcessor::InitAccumulator(uint32_t layout, void* record) const {
  const std::optional<RecordLayout> info = LayoutOfCode(layout);
  if (!info || layout == kLayoutEventSums) {
    SORV_ASSERT_MESSAGE(runtime::kAssertInternal, "Unexpected record layout 0x%X", layout);
    return;
  }
  // Clears the sums for integer and double fields alike, since all-zero bytes are 0 in both.
  std::memset(record, 0, info->bytes);
  switch (info->extremes) {
    case Field::kInt16:
      Store<int16_t>(record, INT16_MAX);
      Store<int16_t>(At(record, 2), INT16_MIN);
      break;
    case Field::kInt32:
      Store<int32_t>(record, INT32_MAX);
      Store<int32_t>(At(record, 4), INT32_MIN);
      break;
    case Field::kInt64:
      Store<int64_t>(record, INT64_MAX);
      Store<int64_t>(At(record, 8), INT64_MIN);
      break;
    case Field::kFloat:
      Store<float>(record, FLT_MAX);
      // The lowest float is -FLT_MAX; FLT_MIN is the smallest positive normal value and would hide
      // negative maxima.
      Store<float>(At(record, 4), -FLT_MAX);
      break;
    case Field::kDouble:
      Store<double>(record, DBL_MAX);
      Store<double>(At(record, 8), -DBL_MAX);
      break;
    case Field::kNone:
      break;
  }
}

// The local static is constructed on first use, and only once even when threads call concurrently.
const CDataSampleProcessor& CDataSampleProcessor::Instance() {
  static const CDataSampleProcessor processor;
  return processor;
}

// ---- CDataEventSampleProcessor -----------------------------------------------

void* CDataEventSampleProcessor::ReduceRawSamples(VARTYPE vt, const void* input, void* output, int64_t count,
                                                  int64_t blockSize, int64_t* blockPosition,
                                                  int64_t* produced) const {
  return ReduceInputs<true>(vt, false, input, output, count, blockSize, blockPosition, produced);
}

void* CDataEventSampleProcessor::ReducePairs(VARTYPE vt, const void* input, void* output, int64_t count,
                                             int64_t blockSize, int64_t* blockPosition, int64_t* produced) const {
  return ReduceInputs<true>(vt, true, input, output, count, blockSize, blockPosition, produced);
}

namespace {

// ORs the words into the maximum field and ANDs them into the minimum
// field, both of type R (the words widened with sign).
template <class R, class T>
void AccumulateEventWords(const T* input, int64_t count, void* record, size_t maxOffset) {
  // For words 6 and 3, starting from a fresh record, OR gives 7 and AND gives 2: the bits set in
  // at least one word and the bits set in both.
  R andWord = Load<R>(record), orWord = Load<R>(At(record, maxOffset));
  for (int64_t i = 0; i < count; ++i) {
    // Widening copies the sign bit upwards, so the 16-bit word 0x8001 enters a 32-bit field as
    // 0xFFFF8001. The low 16 bits remain the original word.
    orWord = static_cast<R>(orWord | static_cast<R>(input[i]));
    andWord = static_cast<R>(andWord & static_cast<R>(input[i]));
  }
  Store<R>(record, andWord);
  Store<R>(At(record, maxOffset), orWord);
}

}  // namespace

// Updates only the AND and OR words; sum fields in the record keep the zeros from InitAccumulator,
// which is why the last parameter is unused.
void CDataEventSampleProcessor::Accumulate(uint32_t layout, int64_t count, VARTYPE vt, const void* input,
                                           void* record, bool /*sums*/) const {
  if (count <= 0) return;
  const VARTYPE type = vt & 0x0FFF;
  WithEventType(type, [&](auto tag) {
    using T = decltype(tag);
    const T* in = static_cast<const T*>(input);
    switch (layout) {
      case kLayoutInt16MinMax:
        if (type == VT_I2) AccumulateEventWords<int16_t>(in, count, record, 2);
        break;
      // These layouts share one case because all of them keep 32-bit extremes at offsets 0 and 4.
      case kLayoutInt32MinMax:
      case kLayoutInt32Sums:
      case kLayoutInt32SumsDoubleSquares:
      case kLayoutEventSums:
        // 64-bit words are left out, as their upper half would be lost in a 32-bit field.
        if (type != VT_I8) AccumulateEventWords<int32_t>(in, count, record, 4);
        break;
      case kLayoutInt64MinMax:
        AccumulateEventWords<int64_t>(in, count, record, 8);
        break;
      default:
        break;
    }
  });
}

void CDataEventSampleProcessor::InitAccumulator(uint32_t layout, void* record) const {
  const std::optional<RecordLayout> info = LayoutOfCode(layout);
  // Floating-point extremes cannot hold bit masks. Unlike the data processor, this one accepts
  // kLayoutEventSums.
  if (!info || info->extremes == Field::kFloat || info->extremes == Field::kDouble) {
    SORV_ASSERT_MESSAGE(runtime::kAssertInternal, "Unexpected record layout 0x%X", layout);
    return;
  }
  // The minimum field ends where the maximum begins, so maxOffset is also its width. For a 24-byte
  // record with 32-bit extremes, bytes 0 to 3 become 0xFF and the rest stay 0; the first word then
  // passes unchanged into both halves.
  std::memset(record, 0, info->bytes);
  // The AND half (the minimum field at offset 0) starts with all bits set.
  std::memset(record, 0xFF, info->maxOffset);
}

const CDataEventSampleProcessor& CDataEventSampleProcessor::Instance() {
  static const CDataEventSampleProcessor processor;
  return processor;
}

}  // namespace sorv::model
