// DataReaderBase: default operations and the framework's reduction
// algorithms. Compiled with -ffp-contract=off: the statistics are scaled by
// the formulas as written.
#include "model/data_reader.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "ErrorCodes.h"
#include "model/sample_processor.h"
#include "platform/oleauto.h"
#include "platform/utf.h"
#include "model/reader_arrays.h"
#include "runtime/diagnostics.h"
#include "runtime/error_reporting.h"
#include "runtime/sample_converter.h"

namespace sorv::model {

using detail::AddSaturated;
using detail::ArrayAccess;
using detail::ArrayHolder;
using detail::MulSaturated;

namespace {

// The units of a step: unit 0 holds samples 1 .. h, unit k >= 1 holds
// h + (k - 1) s + 1 .. h + k s. Unit 0 counts as starting at h - s + 1, so
// that it is complete only when h = s.
struct Units {
  // Samples in unit 0; FindLevel accepts a stored value only within 1 .. step.
  int64_t h;
  // Samples in each later unit, which is the step itself.
  int64_t s;
  // With h = 3 and s = 10, samples 1 .. 3 are in unit 0, 4 .. 13 in unit 1 and 14 starts unit 2:
  // (14 - 3 - 1) / 10 + 1 = 2.
  int64_t UnitOf(int64_t a) const { return a <= h ? 0 : (a - h - 1) / s + 1; }
  // For h = 3, s = 10 unit 0 starts at -6, which no valid sample number equals. HeadLength
  // therefore treats even a read from sample 1 as starting inside the unit.
  int64_t Start(int64_t unit) const { return unit == 0 ? h - s + 1 : h + (unit - 1) * s + 1; }
  int64_t End(int64_t unit) const { return h + unit * s; }
  // The samples from a to the end of its unit when a does not start it.
  int64_t HeadLength(int64_t a) const {
    const int64_t unit = UnitOf(a);
    // With h = 3, s = 10 a read from sample 6 has a head of 13 - 6 + 1 = 8 samples, a read from
    // sample 1 one of 3, and a read from sample 4 none.
    return a == Start(unit) ? 0 : End(unit) - a + 1;
  }
};

// A stored level as the algorithms use it.
struct Level {
  // Stays -1 while no stored level matches the step; the record readers test this before they use
  // the layout or the record size.
  int32_t level = -1;
  int32_t step = 1;
  Units units{1, 1};
  uint32_t layout = 0;
  // Taken from the upper 16 bits of the layout code. FindLevel compares it with the known record
  // size only when needLayout is set, so callers that pass false must not rely on it.
  size_t recordBytes = 0;
};

HRESULT ReportBadLevel(int32_t level) {
  SORV_ASSERT_MESSAGE(runtime::kAssertInput, "Stored reduction level %d has no valid first-record count or layout", level);
  const std::u16string name = u"reduced level " + platform::ToUtf16(std::to_string(level));
  const platform::FormatArg inserts[] = {name};
  runtime::LoadErrorMessageLibrary();
  return runtime::ReportErrorInfo(RecordingError_BadSampleLayout, GUID_NULL, IID_IDataSegment, inserts);
}

// The stored level of `step` with its units. Without a level of exactly that
// step the units are those of plain steps (h = step) and level stays -1.
// A level whose first-record count lies outside 1 .. step, or (needLayout)
// whose layout is unknown, fails with 0x81048006.
HRESULT FindLevel(DataReaderBase& reader, int32_t step, bool needLayout, Level* out) {
  Level level;
  level.step = step;
  level.units = Units{step, step};
  int32_t index = -1;
  const int32_t stored = reader.GetStoredReduction(step, &index);
  // Both tests are needed: a reader may answer with a different step than the one requested, and
  // the default GetStoredReduction echoes the request but sets the index to -1.
  if (index > 0 && stored == step) {
    int32_t h = 0;
    uint32_t layout = 0;
    reader.GetParameterInfo(index, &h, &layout);
    const std::optional<RecordLayout> info = LayoutOfCode(layout);
    // A first-record count outside 1 .. step would make the unit arithmetic wrong, so it fails
    // even for callers that need just the units. The layout is checked only for callers that
    // decode records.
    if (h < 1 || h > step || (needLayout && (!info || info->bytes != (layout >> 16)))) return ReportBadLevel(index);
    level.level = index;
    level.units.h = h;
    level.layout = layout;
    level.recordBytes = layout >> 16;
  }
  *out = level;
  return S_OK;
}

// Widens a chunk's values into `scratch` as type `to`; false when that is
// not an exact widening (the chunk then cannot join the result).
bool WidenChunk(const SampleChunk& chunk, VARTYPE to, std::vector<uint64_t>& scratch) {
  const VARTYPE from = chunk.vt();
  // Exact means that each source value has a representation in the target. VT_I4 to VT_R4 and
  // VT_I8 to VT_R8 are left out because the significand of the floating type has fewer bits than
  // the integer.
  const bool exact = (from == VT_I2 && (to == VT_I4 || to == VT_I8 || to == VT_R4 || to == VT_R8)) ||
                     (from == VT_I4 && (to == VT_I8 || to == VT_R8)) || (from == VT_R4 && to == VT_R8);
  if (!exact) return false;
  // Counts single values, not items, so that both halves of each pair are widened.
  const size_t n = chunk.values();
  // One 64-bit slot per value is enough for each target type and keeps the buffer aligned for it;
  // narrower targets fill just the front part.
  scratch.resize(n);
  // The arguments are dummies whose types select the conversion; their values are not used.
  auto widen = [&](auto source, auto target) {
    using S = decltype(source);
    using D = decltype(target);
    const S* in = static_cast<const S*>(chunk.data());
    D* outValues = reinterpret_cast<D*>(scratch.data());
    for (size_t i = 0; i < n; ++i) outValues[i] = static_cast<D>(in[i]);
  };
  auto toTarget = [&](auto source) {
    switch (to) {
      case VT_I4: widen(source, int32_t{}); break;
      case VT_I8: widen(source, int64_t{}); break;
      case VT_R4: widen(source, float{}); break;
      default: widen(source, double{}); break;
    }
  };
  if (from == VT_I2)
    toTarget(int16_t{});
  else if (from == VT_I4)
    toTarget(int32_t{});
  else
    toTarget(float{});
  return true;
}

// Rounds floating samples to the integer extremes type of a layout
// (nearest, clamped; NaN samples left out), so that records of integer
// layouts can be built from readers that deliver doubles.
template <class R, class F>
size_t RoundInto(const F* in, size_t n, std::vector<uint64_t>& scratch) {
  scratch.resize(n);
  R* out = reinterpret_cast<R*>(scratch.data());
  size_t kept = 0;
  for (size_t i = 0; i < n; ++i) {
    const double v = static_cast<double>(in[i]);
    // Skipping NaN makes the output shorter than the input, so the caller must go on with the
    // returned count and not with n.
    if (std::isnan(v)) continue;
    const double lo = static_cast<double>(std::numeric_limits<R>::min());
    const double hi = static_cast<double>(std::numeric_limits<R>::max());
    const double r = std::nearbyint(v);
    // The limits are tested before the cast, because casting a double outside the integer's range
    // is undefined. For int64_t, hi rounds up to 2^63, which does not fit itself, hence >= and not
    // >. For int16_t, 40000.0 becomes 32767.
    out[kept++] = r <= lo ? std::numeric_limits<R>::min() : r >= hi ? std::numeric_limits<R>::max() : static_cast<R>(r);
  }
  return kept;
}

// Feeds one chunk into a record. Floating samples for a layout with integer extremes go through
// RoundInto first; other combinations, and a layout code that is not known, reach the processor
// unchanged. The record must have been initialised, as ProcessRange does, because the samples are
// added to what it already holds.
void AccumulateChunk(const CDataSampleProcessor& processor, uint32_t layout, const SampleChunk& chunk, void* record,
                     bool sums, std::vector<uint64_t>& scratch) {
  const std::optional<RecordLayout> info = LayoutOfCode(layout);
  const bool floating = chunk.vt() == VT_R4 || chunk.vt() == VT_R8;
  if (info && floating && info->extremes != RecordLayout::Field::kFloat &&
      info->extremes != RecordLayout::Field::kDouble) {
    auto round = [&](auto tag) -> size_t {
      using R = decltype(tag);
      if (chunk.vt() == VT_R4) return RoundInto<R>(static_cast<const float*>(chunk.data()), chunk.values(), scratch);
      return RoundInto<R>(static_cast<const double*>(chunk.data()), chunk.values(), scratch);
    };
    // The count first: rounding fills (and may move) the scratch buffer.
    size_t kept = 0;
    // The starting value serves the last branch, where the extremes are neither 16-bit nor 32-bit
    // integers.
    VARTYPE type = VT_I8;
    if (info->extremes == RecordLayout::Field::kInt16) {
      kept = round(int16_t{});
      type = VT_I2;
    } else if (info->extremes == RecordLayout::Field::kInt32) {
      kept = round(int32_t{});
      type = VT_I4;
    } else {
      kept = round(int64_t{});
    }
    // Passes the number of samples kept, so that left-out NaN samples count neither in the
    // extremes nor in the sums.
    processor.Accumulate(layout, static_cast<int64_t>(kept), type, scratch.data(), record, sums);
    return;
  }
  processor.Accumulate(layout, static_cast<int64_t>(chunk.values()), chunk.vt(), chunk.data(), record, sums);
}

// The reader's own ReadChunk as a chunk source.
class OwnChunks final : public ChunkSource {
 public:
  // Keeps a reference without owning the reader, which must outlive this object; ReadSamples
  // creates it on its own stack for the length of one call.
  explicit OwnChunks(DataReaderBase& reader) : reader_(reader) {}
  HRESULT ReadChunk(DataSourceResultType type, int64_t first, int32_t count, int32_t reduction, int64_t last,
                    IDataSegment* owner, SampleChunk& chunk) override {
    return reader_.ReadChunk(type, first, count, reduction, last, owner, chunk);
  }

 private:
  DataReaderBase& reader_;
};

// Puts a result array into out (shrunk to `made` of `bound` items), or
// nothing when nothing was made.
void HandOut(ArrayHolder& result, VARTYPE vt, int64_t made, int64_t bound, VARIANT* out) {
  if (result.get() == nullptr) return;
  // Leaves out as the caller initialised it, so an empty variant with success is how the reads say
  // that there was no data.
  if (made <= 0) {
    result.reset();
    return;
  }
  // The arrays are allocated for the largest possible result before the number of items is known.
  // If the surplus cannot be cut off, the whole result is dropped rather than handed out with
  // unfilled items at its end.
  if (made < bound && FAILED(detail::ShrinkItems(result.get(), static_cast<uint32_t>(made)))) {
    result.reset();
    return;
  }
  out->vt = static_cast<VARTYPE>(VT_ARRAY | vt);
  // Ownership moves to the variant here; from now on the caller has to clear it.
  out->parray = result.release();
}

void SetEmpty(VARIANT* v) {
  // Accepts null so that optional outputs can be passed straight in. VariantInit does not free
  // earlier contents, so a caller that reuses a variant has to clear it first.
  if (v == nullptr) return;
  VariantInit(v);
}

}  // namespace

// ---- Defaults ----------------------------------------------------------------

DataReaderBase::DataReaderBase() { InitializeCriticalSection(&lock_); }

// The section is created in the constructor and lives as long as the reader, so no thread may
// still be inside it at this point.
DataReaderBase::~DataReaderBase() { DeleteCriticalSection(&lock_); }

bool DataReaderBase::HasTimerCounterParameter(int32_t) { return false; }
bool DataReaderBase::IsTimerCounterParameter(int32_t) { return false; }

// The default says that nothing is stored. ReadSamples then works with plain steps,
// ReadSampleBlock returns an empty result and ReadReducedSamples fails with E_FAIL.
int32_t DataReaderBase::GetStoredReduction(int32_t request, int32_t* level) {
  if (level) *level = -1;
  return request;
}

// A reader that reports a stored level must override this too: a first-record count of 0 lies
// outside 1 .. step and makes FindLevel fail.
void DataReaderBase::GetParameterInfo(int32_t, int32_t* firstRecordCount, uint32_t* layout) {
  if (firstRecordCount) *firstRecordCount = 0;
  if (layout) *layout = 0;
}

// An empty result counts as no stored records, and ReadReducedSamples then computes the first one
// from samples.
HRESULT DataReaderBase::ReadParameter(int32_t, int32_t, int64_t, int32_t, VARIANT* out) {
  SetEmpty(out);
  return S_OK;
}

// NaN compares unequal even to itself, so callers have to test this default with isnan and not
// with ==.
double DataReaderBase::GetGateTime() { return std::numeric_limits<double>::quiet_NaN(); }
int32_t DataReaderBase::GetPulseTimeout() { return 0; }
int32_t DataReaderBase::GetHoldTimeout() { return -1; }
int32_t DataReaderBase::GetChannelType() { return -1; }
uint32_t DataReaderBase::GetSampleFormat() { return kNoSampleFormat; }
bool DataReaderBase::IsEventReader() { return false; }
// The reductions and record functions here fetch their processor through this virtual method, so
// overriding it, as DataEventReaderBase does, changes how they all combine samples.
const CDataSampleProcessor& DataReaderBase::GetSampleProcessor() { return CDataSampleProcessor::Instance(); }

// Fetches the chunk through ReadData. A ReadData that itself calls ReadFullRate, ReadSamples or
// another chunk-based method would come back here with no end, unless ReadChunk is overridden or
// the inner call reaches a case that ReadData answers directly. DataPackedReaderBase does the
// latter: its reduced reads call ReadSamples with step 1, which returns to it with reduction 1.
HRESULT DataReaderBase::ReadChunk(DataSourceResultType type, int64_t first, int32_t count, int32_t reduction,
                                  int64_t last, IDataSegment* owner, SampleChunk& chunk) {
  chunk.Clear();
  VARIANT result;
  VariantInit(&result);
  const HRESULT hr = ReadData(type, first, count, reduction, last, owner, &result);
  if (FAILED(hr)) {
    // A failing ReadData may have left something in the variant, so it is cleared before the code
    // is passed on.
    VariantClear(&result);
    return hr;
  }
  return chunk.Take(&result);
}

// ---- Reduced pairs on the fly ------------------------------------------------

HRESULT DataReaderBase::ReadSamples(int64_t first, int32_t resultCount, int32_t factor, int32_t step, int64_t last,
                                    IDataSegment* owner, VARIANT* out) {
  OwnChunks source(*this);
  return ReadSamplesFrom(source, first, resultCount, factor, step, last, owner, out);
}

// Builds resultCount pairs, each over factor items of step samples. If the range starts inside a
// unit, the rest of that unit is read first as one shorter item, so that later reads start on unit
// borders and can match stored records. The items then pass in chunks through the sample
// processor, which condenses them into the result.
HRESULT DataReaderBase::ReadSamplesFrom(ChunkSource& source, int64_t first, int32_t resultCount, int32_t factor,
                                        int32_t step, int64_t last, IDataSegment* owner, VARIANT* out) {
  if (out == nullptr) return E_POINTER;
  SetEmpty(out);
  // Invalid or empty ranges are no error: they succeed with an empty variant. The tests also keep
  // last - first + 1 from overflowing, since first is at least 1.
  if (resultCount <= 0 || factor <= 0 || step <= 0 || first < 1 || last < first) return S_OK;
  Level level;
  if (HRESULT hr = FindLevel(*this, step, false, &level); FAILED(hr)) return hr;
  const Units& units = level.units;

  // The product can exceed 64 bits for large arguments. It saturates, and the length of the range
  // then sets the limit.
  int64_t wanted = std::min(MulSaturated(MulSaturated(factor, resultCount), step), last - first + 1);
  // A head longer than the range is cut to it, so that nothing past the
  // range is read.
  const int64_t head = std::min(units.HeadLength(first), wanted);
  wanted -= head;
  // Both divisions round up. With h = 3, step 10, first = 1, last = 100, factor 2 and resultCount
  // 4, wanted is 80; the head takes 3, the other 77 make 8 items, so there are 9 items and 5
  // result pairs. A head can thus give one pair more than resultCount.
  const int64_t items = (wanted > 0 ? (wanted - 1) / step + 1 : 0) + (head > 0 ? 1 : 0);
  const int64_t bound = (items - 1) / factor + 1;
  if (bound > INT32_MAX) return E_OUTOFMEMORY;

  const CDataSampleProcessor& processor = GetSampleProcessor();
  ArrayHolder result;
  VARTYPE resultType = VT_EMPTY;
  void* position = nullptr;
  // These two and position carry the state of the reduction from chunk to chunk, so that a group
  // of factor items may begin in one chunk and end in the next.
  int64_t blockPosition = 0, produced = 0;
  bool processed = false;
  HRESULT failure = S_OK;
  SampleChunk chunk;
  std::vector<uint64_t> scratch;
  int64_t a = first;
  int64_t left = items;
  bool headPending = head > 0;
  while (left > 0) {
    const int32_t ask = headPending ? 1 : static_cast<int32_t>(std::min<int64_t>(left, kMaxChunkItems));
    // The head is requested as a single item whose reduction is its own length; the items after it
    // use the full step.
    const int32_t reduction = headPending ? static_cast<int32_t>(head) : step;
    const HRESULT hr = source.ReadChunk(DataSourceResultType_Double64, a, ask, reduction, last, owner, chunk);
    if (FAILED(hr)) {
      failure = hr;
      break;
    }
    // An empty chunk ends the read without an error, and what was reduced up to here is still
    // handed out.
    if (chunk.empty()) break;
    if (chunk.items() > static_cast<size_t>(ask)) {
      SORV_ASSERT(chunk.items() <= static_cast<size_t>(ask) && "lWorkResultCount <= lGetCount");
      // Items beyond those requested would push the output past the bound for which the result was
      // allocated.
      chunk.Truncate(static_cast<size_t>(ask));
    }
    const void* data = chunk.data();
    // The result can be allocated only now, because its type is that of the first chunk that
    // arrives.
    if (result.get() == nullptr) {
      resultType = chunk.vt();
      if (SampleTypeBytes(resultType) == 0) {
        SORV_ASSERT_MESSAGE(runtime::kAssertInternal, "Unexpected sample type %u of a read", resultType);
        break;
      }
      result.reset(detail::CreatePairs(resultType, static_cast<uint32_t>(bound)));
      if (result.get() == nullptr) {
        failure = E_OUTOFMEMORY;
        break;
      }
      position = result.get()->pvData;
    } else if (chunk.vt() != resultType) {
      // A chunk of another type is widened to the first one; one that
      // cannot be widened exactly ends the read.
      SORV_ASSERT_MESSAGE(runtime::kAssertInternal, "Sample type changed");
      if (!WidenChunk(chunk, resultType, scratch)) break;
      data = scratch.data();
    }
    const int64_t received = static_cast<int64_t>(chunk.items());
    // A source may deliver min/max pairs or plain samples, and the two have different widths in
    // memory, so each needs its own reduction.
    if (chunk.pairs())
      position = processor.ReducePairs(resultType, data, position, received, factor, &blockPosition, &produced);
    else
      position = processor.ReduceRawSamples(resultType, data, position, received, factor, &blockPosition, &produced);
    processed = true;
    if (headPending) {
      // Advances by the head's length, which brings a to the first sample of the next unit; step
      // would overshoot it.
      a += head;
      left -= 1;
      headPending = false;
    } else {
      a = AddSaturated(a, MulSaturated(step, received));
      // A source may deliver fewer items than requested. Position and remainder follow the number
      // received, so the next pass asks for the rest.
      left -= received;
    }
  }
  chunk.Clear();
  HandOut(result, resultType, produced, bound, out);
  // A failure after the first processed chunk is not reported: the caller gets the shorter result
  // with S_OK. The failure code comes back only when nothing was processed.
  return processed ? S_OK : failure;
}

// ---- Statistics records ------------------------------------------------------

HRESULT DataReaderBase::ReadSampleBlock(int64_t first, int32_t resultCount, int32_t factor, int32_t step, int64_t last,
                                        IDataSegment* owner, VARIANT* out) {
  if (out == nullptr) return E_POINTER;
  SetEmpty(out);
  if (resultCount <= 0 || factor <= 0 || step <= 0 || first < 1 || last < first) return S_OK;
  int32_t index = -1;
  const int32_t stored = GetStoredReduction(step, &index);
  // Without stored records the result is empty with success. MathCalculations relies on this and
  // leaves its outputs empty.
  if (index <= 0 || stored < 1) return S_OK;
  Level level;
  // The layout is required here, since the records are decoded and not just counted.
  if (HRESULT hr = FindLevel(*this, stored, true, &level); FAILED(hr)) return hr;
  if (level.level <= 0) return S_OK;
  const Units& units = level.units;

  int64_t wanted = std::min(MulSaturated(factor, resultCount), last - first + 1);
  const int64_t head = std::min(units.HeadLength(first), wanted);
  wanted -= head;
  const int64_t records = (wanted > 0 ? (wanted - 1) / units.s + 1 : 0) + (head > 0 ? 1 : 0);
  const int64_t bound = (records - 1) / factor + 1;
  if (bound > INT32_MAX) return E_OUTOFMEMORY;
  // Four doubles per item hold one ResultRecord: minimum, maximum, sum and sum of squares.
  ArrayHolder result(detail::CreatePairs(VT_R8, static_cast<uint32_t>(bound), 4));
  if (result.get() == nullptr) return E_OUTOFMEMORY;

  const CDataSampleProcessor& processor = GetSampleProcessor();
  auto* position = static_cast<ResultRecord*>(result.get()->pvData);
  int64_t blockPosition = 0, produced = 0;
  bool processed = false;
  HRESULT failure = S_OK;
  int64_t a = first;
  int64_t left = records;
  if (head > 0) {
    alignas(8) std::byte record[kMaxRecordBytes] = {};
    // The stored record of this unit would include samples before first, or belongs to a shortened
    // unit 0, so the record for the head is accumulated from the samples themselves.
    const HRESULT hr = ProcessRange(owner, level.layout, a, head, last, record, true);
    if (FAILED(hr)) {
      failure = hr;
      // Skips the loop below, so that the failure is returned with nothing processed.
      left = 0;
    } else {
      position = processor.ReduceToResult(level.layout, record, position, 1, factor, &blockPosition, &produced);
      processed = true;
      a += head;
      left -= 1;
    }
  }
  while (left > 0) {
    const int32_t ask = static_cast<int32_t>(std::min<int64_t>(left, kMaxChunkItems));
    uint32_t layout = 0;
    VARIANT bytes;
    VariantInit(&bytes);
    const HRESULT hr = ReadReducedSamples(a, ask, units.s, last, owner, &layout, &bytes);
    if (FAILED(hr)) {
      failure = hr;
      break;
    }
    // The holder takes over the array and frees it at the end of each pass; the variant is cleared
    // only when it holds no array, which avoids a double release.
    ArrayHolder held(detail::ArrayTypeOf(bytes) != VT_EMPTY ? bytes.parray : nullptr);
    if (held.get() == nullptr) VariantClear(&bytes);
    int64_t got = static_cast<int64_t>(detail::ElementCount(held.get()) / level.recordBytes);
    // Records of another layout cannot be decoded with this level's layout, so they end the read
    // just as missing records do.
    if (held.get() == nullptr || layout != level.layout || got == 0) break;
    if (got > ask) {
      SORV_ASSERT(got <= ask && "lWorkResultCount <= lGetCount");
      got = ask;
    }
    {
      ArrayAccess data(held.get());
      if (data.data() == nullptr) break;
      position = processor.ReduceToResult(level.layout, data.data(), position, got, factor, &blockPosition, &produced);
    }
    processed = true;
    a = AddSaturated(a, MulSaturated(units.s, got));
    left -= got;
  }
  HandOut(result, VT_R8, produced, bound, out);
  return processed ? S_OK : failure;
}

// ---- Stored records of a range -----------------------------------------------

HRESULT DataReaderBase::ReadReducedSamples(int64_t first, int32_t count, int32_t step, int64_t last,
                                           IDataSegment* owner, uint32_t* layout, VARIANT* out) {
  if (out == nullptr) return E_POINTER;
  SetEmpty(out);
  if (layout) *layout = 0;
  int32_t index = -1;
  const int32_t stored = GetStoredReduction(step, &index);
  // Fails where ReadSampleBlock would return empty, so a caller can tell a step without stored
  // records from a range without data.
  if (stored <= 1 || index <= 0) return E_FAIL;
  Level level;
  if (HRESULT hr = FindLevel(*this, stored, true, &level); FAILED(hr)) return hr;
  if (level.level <= 0) return E_FAIL;
  // Set before the range is tested, so an empty range still reports the layout.
  if (layout) *layout = level.layout;
  if (count <= 0 || step <= 0 || first < 1 || last < first) return S_OK;
  const Units& u = level.units;
  const size_t recordBytes = level.recordBytes;

  const int64_t l = u.UnitOf(first);
  const int64_t m = AddSaturated(first, MulSaturated(step, count)) - 1;
  // The end is extended to its unit's border but not past last. With h = 3, step 10, first = 4,
  // count = 2 and last = 20, m is 23 and r is 20; units 1 and 2 are requested, and unit 2 is
  // recomputed over samples 14 .. 20.
  const int64_t r = std::min(last, u.End(u.UnitOf(m)));
  const int64_t t = u.UnitOf(r);
  const int64_t asked = t - l + 1;
  // Keeps the byte count within 32 bits, with room for one more record; asked is also narrowed to
  // int32_t below.
  if (asked > INT32_MAX / static_cast<int64_t>(recordBytes) - 1) return E_OUTOFMEMORY;

  VARIANT storedRecords;
  VariantInit(&storedRecords);
  // Stored records are addressed by unit number, so record 0 is the one that covers the first h
  // samples.
  if (HRESULT hr = ReadParameter(level.level, static_cast<int32_t>(recordBytes), l, static_cast<int32_t>(asked),
                                 &storedRecords);
      FAILED(hr)) {
    VariantClear(&storedRecords);
    return hr;
  }
  ArrayHolder received;
  const VARTYPE receivedType = detail::ArrayTypeOf(storedRecords);
  // Only a one-dimensional byte array is accepted. Then received owns it and the variant must not
  // be cleared; anything else is cleared and counts as no records.
  if ((receivedType == VT_I1 || receivedType == VT_UI1) && storedRecords.parray->cDims == 1)
    received.reset(storedRecords.parray);
  else
    VariantClear(&storedRecords);
  // The division drops an incomplete record at the end of the data.
  int64_t w = static_cast<int64_t>(detail::ElementCount(received.get()) / recordBytes);
  if (w > asked) {
    SORV_ASSERT(w <= asked && "lWorkResultCount <= lGetCount");
    w = asked;
  }

  // The stored records, and one more when fewer came than were asked.
  int64_t records = w < asked ? w + 1 : w;
  ArrayHolder result(SafeArrayCreateVector(VT_I1, 0, static_cast<ULONG>(records * recordBytes)));
  if (result.get() == nullptr) return E_OUTOFMEMORY;
  auto* bytes = static_cast<std::byte*>(result.get()->pvData);
  if (w > 0) {
    ArrayAccess data(received.get());
    if (data.data() == nullptr) return E_UNEXPECTED;
    std::memcpy(bytes, data.data(), static_cast<size_t>(w) * recordBytes);
  }
  received.reset();

  // The part of unit k inside [first, r].
  auto rangeOf = [&](int64_t k, int64_t* from, int64_t* to) {
    *from = std::max(first, std::max<int64_t>(1, u.Start(k)));
    *to = std::min(u.End(k), r);
  };
  // Replaces the record completely, because ProcessRange initialises it before it adds samples. A
  // unit that has no samples inside the range gives E_FAIL.
  auto recompute = [&](int64_t record) {
    int64_t from, to;
    rangeOf(l + record, &from, &to);
    if (to < from) return E_FAIL;
    return ProcessRange(owner, level.layout, from, to - from + 1, last, bytes + record * recordBytes, true);
  };
  // The last record: the extra one, or a stored one that passes r.
  if (records > 0 && (records > w || u.End(l + records - 1) > r)) {
    // Without enough samples the last record is dropped, and the result ends with the record
    // before it.
    if (FAILED(recompute(records - 1))) --records;
  }
  // The first record, when the range starts inside its unit (or unit 0 is
  // partial). When it is also the last one, it was recomputed above.
  const bool firstPartial = first != u.Start(l) || (l == 0 && u.h != u.s);
  // Repeats the condition of the last-record step for the case that first and last are the same
  // record, which saves reading its samples twice.
  const bool firstDone = records == 1 && (records > w || u.End(l) > r);
  if (records > 0 && firstPartial && !firstDone) recompute(0);

  // If the single record could not be computed, the call still succeeds with an empty variant,
  // though the layout is already set.
  if (records == 0) return S_OK;
  if (static_cast<size_t>(records) * recordBytes < detail::ElementCount(result.get()) &&
      FAILED(detail::ShrinkItems(result.get(), static_cast<uint32_t>(records * recordBytes))))
    return E_OUTOFMEMORY;
  out->vt = VT_ARRAY | VT_I1;
  out->parray = result.release();
  return S_OK;
}

HRESULT DataReaderBase::ReadStoredPairs(int64_t first, int32_t count, int32_t step, int64_t last, IDataSegment* owner,
                                        VARIANT* out) {
  if (out == nullptr) return E_POINTER;
  SetEmpty(out);
  uint32_t layout = 0;
  VARIANT records;
  VariantInit(&records);
  // The layout travels with the bytes because the records cannot be interpreted without it; the
  // conversion below needs both.
  HRESULT hr = ReadReducedSamples(first, count, step, last, owner, &layout, &records);
  if (SUCCEEDED(hr)) hr = StoredRecordsToPairs(records, layout, out);
  // Runs on success and failure alike, since the records are just an intermediate result.
  VariantClear(&records);
  return hr;
}

// ---- Range accumulation, counts and statistics -------------------------------

HRESULT DataReaderBase::ProcessRange(IDataSegment* owner, uint32_t layout, int64_t first, int64_t count, int64_t last,
                                     void* record, bool sums) {
  const CDataSampleProcessor& processor = GetSampleProcessor();
  // Starts the record afresh, so its earlier contents do not matter. ReadReducedSamples relies on
  // this when it overwrites stored records.
  processor.InitAccumulator(layout, record);
  SampleChunk chunk;
  std::vector<uint64_t> scratch;
  int64_t a = first;
  int64_t left = count;
  while (left > 0) {
    const int32_t ask = static_cast<int32_t>(std::min<int64_t>(left, kMaxChunkItems));
    // Reduction 1 asks for single samples, since exact sums cannot be formed from reduced pairs.
    const HRESULT hr = ReadChunk(DataSourceResultType_Double64, a, ask, 1, last, owner, chunk);
    if (FAILED(hr)) return hr;
    // The record must cover the whole range. Running out of samples is therefore a failure here,
    // unlike in the reads that hand out a shorter result.
    if (chunk.empty()) return E_FAIL;
    // Must come before the accumulation, or surplus samples from beyond the range would enter the
    // record.
    chunk.Truncate(static_cast<size_t>(ask));
    AccumulateChunk(processor, layout, chunk, record, sums, scratch);
    a += static_cast<int64_t>(chunk.items());
    left -= static_cast<int64_t>(chunk.items());
  }
  return S_OK;
}

// Adds to a record that the caller has already initialised. The array goes to the processor as it
// is, without the rounding that AccumulateChunk applies to floating samples, and a variant without
// an array leaves the record unchanged.
void DataReaderBase::AccumulateBlock(uint32_t layout, const VARIANT& array, void* record, bool sums) {
  const VARTYPE vt = detail::ArrayTypeOf(array);
  if (vt == VT_EMPTY) return;
  ArrayAccess data(array.parray);
  if (data.data() == nullptr) return;
  GetSampleProcessor().Accumulate(layout, static_cast<int64_t>(detail::ElementCount(array.parray)), vt, data.data(),
                                  record, sums);
}

int64_t DataReaderBase::ReducedCount(int64_t first, int32_t reduction) {
  if (reduction < 1) return 0;
  int32_t level = -1;
  const int32_t step = GetStoredReduction(reduction, &level);
  if (level < 1) return 0;
  int32_t h = 0;
  uint32_t layout = 0;
  GetParameterInfo(level, &h, &layout);
  const int64_t units = first <= h ? 0 : (first - h - 1) / reduction + 1;
  // Gives the number of samples from first to the end of its unit. With h = 3, a step and
  // reduction of 10 and first = 6, units is 1 and the result is 10 + 3 - 6 + 1 = 8, that is
  // samples 6 .. 13.
  return MulSaturated(step, units) + h - first + 1;
}

HRESULT DataReaderBase::MathCalculations(int64_t first, int32_t resultCount, int32_t reduction, int64_t last,
                                         IDataSegment* owner, VARIANT* min, VARIANT* max, VARIANT* sum,
                                         VARIANT* sumOfSquares) {
  SetEmpty(min);
  SetEmpty(max);
  SetEmpty(sum);
  SetEmpty(sumOfSquares);
  // A count of 0 is a query: min receives a plain 64-bit integer from ReducedCount, not an array,
  // and the other outputs stay empty.
  if (resultCount == 0) {
    if (min) {
      min->vt = VT_I8;
      min->llVal = ReducedCount(first, reduction);
    }
    return S_OK;
  }
  if (resultCount != 1 || reduction < 1 || first + reduction < last) return S_OK;
  const int64_t n = last - first + 1;
  VARIANT block;
  VariantInit(&block);
  int32_t level = -1;
  const int32_t step = GetStoredReduction(reduction, &level);
  // Failures are not passed on: the caller sees S_OK and has to recognise from the empty outputs
  // that no statistics are available.
  if (FAILED(ReadSampleBlock(first, 2, reduction, step, last, owner, &block)) ||
      detail::ArrayTypeOf(block) != VT_R8 || detail::ElementCount(block.parray) < 4) {
    VariantClear(&block);
    return S_OK;
  }
  ResultRecord record;
  {
    ArrayAccess data(block.parray);
    if (data.data()) std::memcpy(&record, data.data(), sizeof record);
  }
  VariantClear(&block);
  double y0 = 0.0, yStep = 1.0;
  if (owner) owner->YRange(&y0, &yStep);
  const double count = static_cast<double>(n);
  // The record holds raw values, and y = raw x yStep + y0 is applied to the finished statistics.
  // For raw samples 1, 2, 3 with yStep 2 and y0 1 the values are 3, 5, 7: the sum is 6 x 2 + 3 x 1
  // = 15, and the sum of squares is 14 x 4 + 2 x 2 x 1 x 6 + 3 x 1 = 83.
  const double values[4] = {
      record.minimum * yStep + y0,
      record.maximum * yStep + y0,
      record.sum * yStep + count * y0,
      record.sumOfSquares * (yStep * yStep) + 2.0 * yStep * y0 * record.sum + count * (y0 * y0),
  };
  VARIANT* outs[4] = {min, max, sum, sumOfSquares};
  for (int k = 0; k < 4; ++k) {
    // Callers may pass null for statistics they do not need.
    if (outs[k] == nullptr) continue;
    SAFEARRAY* one = SafeArrayCreateVector(VT_R8, 0, 1);
    if (one == nullptr) continue;
    static_cast<double*>(one->pvData)[0] = values[k];
    outs[k]->vt = VT_ARRAY | VT_R8;
    outs[k]->parray = one;
  }
  return S_OK;
}

// ---- Pairs into buffers ------------------------------------------------------

BYTE* DataReaderBase::ReadSamplesToBuffer(int64_t first, int32_t n, int64_t last, IDataSegment* owner, BYTE* buffer,
                                          size_t elementBytes) {
  // Cuts n to the samples in the range; for an empty range it becomes 0 and nothing is written.
  if (last - first + 1 < n) n = static_cast<int32_t>(std::max<int64_t>(0, last - first + 1));
  if (n <= 0 || buffer == nullptr) return buffer;
  VARIANT result;
  VariantInit(&result);
  BYTE* next = buffer;
  // Asks for a single result with reduction n, so the n samples are condensed into one pair.
  if (SUCCEEDED(ReadData(DataSourceResultType_Double64, first, 1, n, last, owner, &result)))
    next = CopySafeArrayData(result, buffer, elementBytes);
  VariantClear(&result);
  // Points behind the pair written, so that calls can be chained through one buffer; an unchanged
  // pointer tells the caller that nothing was written.
  return next;
}

BYTE* DataReaderBase::CopySafeArrayData(const VARIANT& array, BYTE* buffer, size_t elementBytes) {
  if (detail::ArrayTypeOf(array) == VT_EMPTY || buffer == nullptr) return buffer;
  SAFEARRAY* values = array.parray;
  // The buffer is laid out for values of elementBytes, so an array of another width is refused
  // rather than converted.
  if (SafeArrayGetElemsize(values) != elementBytes || detail::ElementCount(values) == 0) return buffer;
  ArrayAccess data(values);
  if (data.data() == nullptr) return buffer;
  // SAFEARRAY stores its bounds in reverse order, so index 1 is the first dimension, the one with
  // the two values of a pair. They lie next to each other in memory. An array without such pairs
  // supplies its first value twice, as both minimum and maximum.
  const bool twoRows = values->cDims == 2 && values->rgsabound[1].cElements == 2;
  std::memcpy(buffer, data.data(), elementBytes);
  std::memcpy(buffer + elementBytes, static_cast<const BYTE*>(data.data()) + (twoRows ? elementBytes : 0),
              elementBytes);
  return buffer + 2 * elementBytes;
}

// ---- Full-rate reads ---------------------------------------------------------

namespace {

// Scales one chunk's samples into target: integers as raw x yStep + y0,
// floating-point samples widened and copied, or scaled like integers.
// False for another sample type.
bool ScaleChunk(const SampleChunk& chunk, double* target, double y0, double yStep, FloatSamples floats) {
  // Counts items and not values, so a chunk of pairs would be scaled only in part. ForEachChunk
  // keeps pairs away from the callers of this function.
  const size_t items = chunk.items();
  const void* data = chunk.data();
  const bool scaled = floats == FloatSamples::kScaled;
  switch (chunk.vt()) {
    case VT_I2: runtime::ConvertInt16ToDouble(static_cast<const int16_t*>(data), target, items, y0, yStep); return true;
    case VT_I4: runtime::ConvertInt32ToDouble(static_cast<const int32_t*>(data), target, items, y0, yStep); return true;
    case VT_I8: runtime::ConvertInt64ToDouble(static_cast<const int64_t*>(data), target, items, y0, yStep); return true;
    case VT_R4: {
      const float* in = static_cast<const float*>(data);
      if (scaled)
        for (size_t i = 0; i < items; ++i) target[i] = static_cast<double>(in[i]) * yStep + y0;
      else
        for (size_t i = 0; i < items; ++i) target[i] = in[i];
      return true;
    }
    case VT_R8:
      if (scaled) {
        const double* in = static_cast<const double*>(data);
        for (size_t i = 0; i < items; ++i) target[i] = in[i] * yStep + y0;
      } else {
        std::memcpy(target, data, items * sizeof(double));
      }
      return true;
    default:
      SORV_ASSERT_MESSAGE(runtime::kAssertInternal, "Unexpected sample type %u of a read", chunk.vt());
      return false;
  }
}

// Bytes per value of a full-rate read: the sample types, and the unsigned
// counts and ticks of timer/counter pairs.
size_t FullRateValueBytes(VARTYPE vt) { return vt == VT_UI4 ? 4 : SampleTypeBytes(vt); }

// Reads n samples from first in chunks of at most kMaxChunkItems through one
// chunk buffer, handing each chunk of samples to take(chunk, samples taken
// so far), which answers false to end the read. A chunk of pairs ends the
// read unless `pairs` is set (one pair per sample: timer/counter words at
// DataSourceResultType_Original). *done gets the samples taken; the result
// is the failure that ended the read (S_OK otherwise).
template <class Take>
HRESULT ForEachChunk(DataReaderBase& reader, DataSourceResultType type, int64_t first, int64_t n, int64_t last,
                     IDataSegment* owner, int64_t* done, Take&& take, bool pairs = false) {
  SampleChunk chunk;
  *done = 0;
  while (*done < n) {
    const int32_t ask = static_cast<int32_t>(std::min<int64_t>(n - *done, kMaxChunkItems));
    const HRESULT hr = reader.ReadChunk(type, first + *done, ask, 1, last, owner, chunk);
    // Earlier chunks are still counted in *done, and the callers return this failure only when
    // that count is 0.
    if (FAILED(hr)) return hr;
    if (chunk.empty() || (chunk.pairs() && !pairs)) break;
    chunk.Truncate(static_cast<size_t>(ask));
    // A refused chunk is not counted, so whatever take wrote for it lies outside the samples
    // handed out.
    if (!take(chunk, *done)) break;
    *done += static_cast<int64_t>(chunk.items());
  }
  return S_OK;
}

}  // namespace

HRESULT DataReaderBase::ReadScaled(int64_t first, int32_t count, int64_t last, IDataSegment* owner, double y0,
                                   double yStep, VARIANT* out, ScaledChunkHook* hook, FloatSamples floats) {
  if (out == nullptr) return E_POINTER;
  SetEmpty(out);
  if (count <= 0 || first < 1 || last < first) return S_OK;
  const int64_t n = std::min<int64_t>(count, last - first + 1);
  // Allocated for the whole range at once so that chunks can be scaled straight into place;
  // HandOut cuts it if fewer samples arrive.
  ArrayHolder result(SafeArrayCreateVector(VT_R8, 0, static_cast<ULONG>(n)));
  if (result.get() == nullptr) return E_OUTOFMEMORY;
  double* values = static_cast<double*>(result.get()->pvData);
  VARTYPE firstType = VT_EMPTY;
  int64_t done = 0;
  const HRESULT failure = ForEachChunk(*this, DataSourceResultType_Double64, first, n, last, owner, &done,
                                       [&](const SampleChunk& chunk, int64_t at) {
                                         if (firstType == VT_EMPTY)
                                           firstType = chunk.vt();
                                         else if (chunk.vt() != firstType)
                                           SORV_ASSERT_MESSAGE(runtime::kAssertInternal, "Sample type changed");
                                         if (!ScaleChunk(chunk, values + at, y0, yStep, floats)) return false;
                                         // The hook works in place on the scaled values and sees
                                         // the chunks in sample order, so it can carry state from
                                         // one chunk to the next.
                                         if (hook) hook->Apply(values + at, chunk.items());
                                         return true;
                                       });
  // A failure is reported only if no sample was read; otherwise the shorter result is returned
  // with S_OK.
  if (done == 0) return failure;
  HandOut(result, VT_R8, done, n, out);
  return S_OK;
}

// Scales the samples like ReadScaled but hands them just to the hook. Memory is bounded by the
// largest chunk, so the 64-bit count can cover ranges that would not fit into one array.
HRESULT DataReaderBase::ScanScaled(int64_t first, int64_t count, int64_t last, IDataSegment* owner, double y0,
                                   double yStep, ScaledChunkHook& hook, int64_t* read, FloatSamples floats) {
  if (read) *read = 0;
  if (count <= 0 || first < 1 || last < first) return S_OK;
  std::vector<double> buffer;
  int64_t done = 0;
  const HRESULT failure = ForEachChunk(*this, DataSourceResultType_Double64, first, std::min(count, last - first + 1),
                                       last, owner, &done, [&](const SampleChunk& chunk, int64_t) {
                                         // The buffer only grows and is overwritten by the next
                                         // chunk, so a hook must not keep the pointer it is given.
                                         if (buffer.size() < chunk.items()) buffer.resize(chunk.items());
                                         if (!ScaleChunk(chunk, buffer.data(), y0, yStep, floats)) return false;
                                         hook.Apply(buffer.data(), chunk.items());
                                         return true;
                                       });
  // Tells the caller how far the scan came, which S_OK alone does not show when the read stopped
  // early.
  if (read) *read = done;
  return done == 0 ? failure : S_OK;
}

// Returns the samples in the type in which they arrive, without scaling. The first chunk fixes
// type, shape and width of the result, and later chunks must match it or be widened to it.
HRESULT DataReaderBase::ReadFullRate(DataSourceResultType type, int64_t first, int32_t count, int64_t last,
                                     IDataSegment* owner, VARIANT* out) {
  if (out == nullptr) return E_POINTER;
  SetEmpty(out);
  if (count <= 0 || first < 1 || last < first) return S_OK;
  const int64_t n = std::min<int64_t>(count, last - first + 1);
  ArrayHolder result;
  VARTYPE resultType = VT_EMPTY;
  bool pairs = false;
  size_t width = 0;  // bytes per sample (both values of a pair)
  std::vector<uint64_t> scratch;
  // The callback can only answer false, so it leaves an allocation failure here to tell it from an
  // ordinary end of data.
  HRESULT made = S_OK;
  int64_t done = 0;
  auto take = [&](const SampleChunk& chunk, int64_t at) {
    const void* data = chunk.data();
    if (result.get() == nullptr) {
      resultType = chunk.vt();
      pairs = chunk.pairs();
      // A pair of VT_UI4 values takes 2 x 4 = 8 bytes per sample; a type of unknown size gives 0
      // and ends the read.
      width = FullRateValueBytes(resultType) * (pairs ? 2 : 1);
      if (width == 0) {
        SORV_ASSERT_MESSAGE(runtime::kAssertInternal, "Unexpected sample type %u of a read", resultType);
        return false;
      }
      result.reset(pairs ? detail::CreatePairs(resultType, static_cast<uint32_t>(n))
                         : SafeArrayCreateVector(resultType, 0, static_cast<ULONG>(n)));
      if (result.get() == nullptr) {
        made = E_OUTOFMEMORY;
        return false;
      }
    } else if (chunk.pairs() != pairs) {
      SORV_ASSERT_MESSAGE(runtime::kAssertInternal, "Sample shape changed");
      return false;
    } else if (chunk.vt() != resultType) {
      SORV_ASSERT_MESSAGE(runtime::kAssertInternal, "Sample type changed");
      if (!WidenChunk(chunk, resultType, scratch)) return false;
      data = scratch.data();
    }
    // The offset uses the width of the result's type, which also holds for a widened chunk, since
    // its data has that type by now.
    std::memcpy(static_cast<std::byte*>(result.get()->pvData) + static_cast<size_t>(at) * width, data,
                chunk.items() * width);
    return true;
  };
  // The final argument admits chunks of pairs, which ReadScaled and ScanScaled leave out.
  HRESULT failure = ForEachChunk(*this, type, first, n, last, owner, &done, take, true);
  if (done == 0) return FAILED(made) ? made : failure;
  HandOut(result, resultType, done, n, out);
  return S_OK;
}

}  // namespace sorv::model
