// The framework's timer/counter reader. Compiled with -ffp-contract=off.
#include "model/timer_counter_reader.h"

#include <vector>

#include "platform/oleauto.h"
#include "model/reader_arrays.h"
#include "runtime/diagnostics.h"

namespace sorv::model {

namespace {

// The chunks of a reduced read, decoded within the read's context.
class DecodedChunks final : public ChunkSource {
 public:
  DecodedChunks(DataTimerCounterReaderBase& reader, TimerCounterReadContext& context)
      : reader_(reader), context_(context) {}
  // Goes back into ReadDecoded with the context of the outer read, so each chunk is decoded under
  // the same decode and fill settings as the read that asked for it.
  HRESULT ReadChunk(DataSourceResultType type, int64_t first, int32_t count, int32_t reduction, int64_t last,
                    IDataSegment* owner, SampleChunk& chunk) override {
    chunk.Clear();
    VARIANT result;
    VariantInit(&result);
    const HRESULT hr = reader_.ReadDecoded(context_, type, first, count, reduction, last, owner, &result);
    if (FAILED(hr)) {
      VariantClear(&result);
      return hr;
    }
    return chunk.Take(&result);
  }

 private:
  DataTimerCounterReaderBase& reader_;
  TimerCounterReadContext& context_;
};

}  // namespace

DataTimerCounterReaderBase::DataTimerCounterReaderBase(DataReaderBase* inner) : DataWrappingReaderBase(inner) {}

HRESULT DataTimerCounterReaderBase::ReadData(DataSourceResultType type, int64_t first, int32_t count,
                                             int32_t reduction, int64_t last, IDataSegment* owner, VARIANT* out) {
  TimerCounterReadContext context;
  return ReadDecoded(context, type, first, count, reduction, last, owner, out);
}

// Fetches a block from the inner reader and turns it into values in place. Original data passes
// straight through, a reduction with no timer/counter parameter is rebuilt from decoded chunks,
// and the remaining reads are decoded here when context.decode is set. ReadChunk and
// ReadValuesWithoutFill also enter here, so the method has to stay re-entrant: what one read
// carries to the next lives in the context and the arguments.
HRESULT DataTimerCounterReaderBase::ReadDecoded(TimerCounterReadContext& context, DataSourceResultType type,
                                                int64_t first, int32_t count, int32_t reduction, int64_t last,
                                                IDataSegment* owner, VARIANT* out) {
  if (out == nullptr) return E_POINTER;
  // VariantInit frees nothing, so out must not still own an array. Doing it first means that a
  // reader without an inner reader returns S_OK with an empty VARIANT.
  VariantInit(out);
  if (!inner()) return S_OK;
  if (type == DataSourceResultType_Original)
    return inner()->ReadData(DataSourceResultType_Original, first, count, 1, last, owner, out);

  HRESULT hr;
  if (reduction >= 2) {
    if (inner()->HasTimerCounterParameter(reduction)) {
      hr = inner()->ReadData(DataSourceResultType_Double64, first, count, reduction, last, owner, out);
    } else {
      int32_t level = -1;
      int32_t step = GetStoredReduction(reduction, &level);
      // Falls back to single samples unless the stored step divides the request evenly. For a
      // reduction of 100, a stored step of 10 gives a factor of 10, while 30 leaves a remainder
      // and becomes step 1 with factor 100. A step equal to the request would leave a factor of 1
      // and nothing to reduce.
      if (step < 1 || step == reduction || reduction % step != 0) step = 1;
      DecodedChunks chunks(*this, context);
      return ReadSamplesFrom(chunks, first, count, reduction / step, step, last, owner, out);
    }
  } else {
    // Reductions below 2, zero and negative ones included, are read as 1.
    hr = inner()->ReadData(type, first, count, 1, last, owner, out);
  }
  if (FAILED(hr) || !context.decode) return hr;
  if (inner()->GetSampleFormat() == kAngleSampleFormat) {
    const HRESULT scaled = ScaleTimerCounterValues(owner, out);
    return FAILED(scaled) ? scaled : hr;
  }

  const VARTYPE vt = detail::ArrayTypeOf(*out);
  // Other element types, and an empty result, go back as the inner reader gave them.
  if (vt != VT_I2 && vt != VT_I4 && vt != VT_R8 && vt != VT_I8) return hr;
  const double gateTime = inner()->GetGateTime();
  const int32_t pulseTimeout = inner()->GetPulseTimeout();
  const int32_t holdTimeout = inner()->GetHoldTimeout();
  const int32_t channelType = inner()->GetChannelType();
  // These values stand when there is no owner: offset 0 and step 1 leave the scale unchanged, and
  // the interval of 1 still lets the gate be computed.
  double y0 = 0.0, yStep = 1.0, interval = 1.0;
  if (owner) {
    owner->YRange(&y0, &yStep);
    owner->get_SampleInterval(&interval);
  }
  const int64_t gate = GateLengthInSamples(gateTime, interval);

  const HRESULT replaced = detail::ReplaceArray(out, VT_R8, [&](const void* raw, void* values, size_t n) {
    auto* target = static_cast<double*>(values);
    double carriedTicks = 0.0;
    int64_t carriedCount = 0;
    bool fillStart = true;
    // Carry-in is looked up just for integer words with a gate. Otherwise the block starts from
    // zero ticks, zero counts and fillStart true.
    if (gate > 0 && vt != VT_R8) {
      if (channelType > 99) SORV_ASSERT_MESSAGE(runtime::kAssertInternal, "Unexpected channelType = %d", channelType);
      FindCarryIn(context, first, last, owner, vt, raw, n, channelType, pulseTimeout, holdTimeout, gate,
                  &carriedTicks, &carriedCount, &fillStart);
    }
    ConvertSamples(context, vt, raw, target, n, channelType, pulseTimeout, gate, y0, yStep, 1, carriedTicks,
                   carriedCount, true, gate > 0);
    // Has to follow ConvertSamples, because it works on the converted values in target. It is
    // skipped when fill is off, as in ReadValuesWithoutFill.
    if (gate > 0 && context.fill && vt != VT_R8)
      HoldValues(context, first, last, owner, n, holdTimeout, gate, target, fillStart);
  });
  if (FAILED(replaced)) return replaced;
  // Returns the inner reader's own code, so a success code other than S_OK survives the
  // conversion.
  return hr;
}

// Unlike ReadDecoded, this hands back what the inner reader delivers at reduction 1 with no
// conversion at all.
HRESULT DataTimerCounterReaderBase::ReadRawWords(int64_t first, int32_t count, int64_t last, IDataSegment* owner,
                                                 VARIANT* out) {
  if (out == nullptr) return E_POINTER;
  VariantInit(out);
  if (!inner()) return S_OK;
  return inner()->ReadData(DataSourceResultType_Double64, first, count, 1, last, owner, out);
}

HRESULT DataTimerCounterReaderBase::ReadValuesWithoutFill(const TimerCounterReadContext& context, int64_t first,
                                                          int32_t count, int64_t last, IDataSegment* owner,
                                                          VARIANT* out) {
  // Works on a copy, so the caller's context keeps its fill setting. With fill off, ReadDecoded
  // does not reach HoldValues, and this read cannot start another round of holding.
  TimerCounterReadContext ahead = context;
  ahead.fill = false;
  return ReadDecoded(ahead, DataSourceResultType_Double64, first, count, 1, last, owner, out);
}

int32_t DataTimerCounterReaderBase::GetStoredReduction(int32_t request, int32_t* level) {
  if (inner()) return inner()->GetStoredReduction(request, level);
  return DataReaderBase::GetStoredReduction(request, level);
}

void DataTimerCounterReaderBase::GetParameterInfo(int32_t level, int32_t* firstRecordCount, uint32_t* layout) {
  if (inner())
    inner()->GetParameterInfo(level, firstRecordCount, layout);
  else
    DataReaderBase::GetParameterInfo(level, firstRecordCount, layout);
}

// For a level that is not a timer/counter parameter, or without an inner reader, this succeeds and
// leaves out untouched, so the caller must have initialised it.
HRESULT DataTimerCounterReaderBase::ReadParameter(int32_t level, int32_t recordBytes, int64_t firstRecord,
                                                  int32_t recordCount, VARIANT* out) {
  if (inner() && inner()->IsTimerCounterParameter(level))
    return inner()->ReadParameter(level, recordBytes, firstRecord, recordCount, out);
  return S_OK;
}

HRESULT DataTimerCounterReaderBase::ProcessRange(IDataSegment* owner, uint32_t layout, int64_t first, int64_t count,
                                                 int64_t last, void* record, bool sums) {
  // The inner reader reads its own words: nothing passes through this
  // reader's decoding meanwhile.
  if (inner()) inner()->ProcessRange(owner, layout, first, count, last, record, sums);
  return S_OK;
}

}  // namespace sorv::model
