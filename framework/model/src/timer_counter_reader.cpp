// The framework's timer/counter reader. Compiled with -ffp-contract=off.
#include "model/timer_counter_reader.h"

#include <vector>

#include "platform/oleauto.h"
#include "reader_arrays.h"
#include "runtime/diagnostics.h"

namespace sorv::model {

namespace {

// The chunks of a reduced read, decoded within the read's context.
class DecodedChunks final : public ChunkSource {
 public:
  DecodedChunks(DataTimerCounterReaderBase& reader, TimerCounterReadContext& context)
      : reader_(reader), context_(context) {}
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

DataTimerCounterReaderBase::DataTimerCounterReaderBase(DataReaderBase* inner) : inner_(inner) {}

HRESULT DataTimerCounterReaderBase::ReadData(DataSourceResultType type, int64_t first, int32_t count,
                                             int32_t reduction, int64_t last, IDataSegment* owner, VARIANT* out) {
  TimerCounterReadContext context;
  return ReadDecoded(context, type, first, count, reduction, last, owner, out);
}

HRESULT DataTimerCounterReaderBase::ReadDecoded(TimerCounterReadContext& context, DataSourceResultType type,
                                                int64_t first, int32_t count, int32_t reduction, int64_t last,
                                                IDataSegment* owner, VARIANT* out) {
  if (out == nullptr) return E_POINTER;
  VariantInit(out);
  if (!inner_) return S_OK;
  if (type == DataSourceResultType_Original)
    return inner_->ReadData(DataSourceResultType_Original, first, count, 1, last, owner, out);

  HRESULT hr;
  if (reduction >= 2) {
    if (inner_->HasTimerCounterParameter(reduction)) {
      hr = inner_->ReadData(DataSourceResultType_Double64, first, count, reduction, last, owner, out);
    } else {
      int32_t level = -1;
      int32_t step = GetStoredReduction(reduction, &level);
      if (step < 1 || step == reduction || reduction % step != 0) step = 1;
      DecodedChunks chunks(*this, context);
      return ReadSamplesFrom(chunks, first, count, reduction / step, step, last, owner, out);
    }
  } else {
    hr = inner_->ReadData(type, first, count, 1, last, owner, out);
  }
  if (FAILED(hr) || !context.decode) return hr;
  if (inner_->GetSampleFormat() == kAngleSampleFormat) {
    const HRESULT scaled = ScaleTimerCounterValues(owner, out);
    return FAILED(scaled) ? scaled : hr;
  }

  const VARTYPE vt = detail::ArrayTypeOf(*out);
  if (vt != VT_I2 && vt != VT_I4 && vt != VT_R8 && vt != VT_I8) return hr;
  const double gateTime = inner_->GetGateTime();
  const int32_t pulseTimeout = inner_->GetPulseTimeout();
  const int32_t holdTimeout = inner_->GetHoldTimeout();
  const int32_t channelType = inner_->GetChannelType();
  double y0 = 0.0, yStep = 1.0, interval = 1.0;
  if (owner) {
    owner->YRange(&y0, &yStep);
    owner->get_SampleInterval(&interval);
  }
  const int64_t gate = GateLengthInSamples(gateTime, interval);

  detail::ArrayHolder values(detail::CreateSameShape(out->parray, VT_R8));
  if (values.get() == nullptr) {
    VariantClear(out);
    return E_OUTOFMEMORY;
  }
  {
    detail::ArrayAccess raw(out->parray);
    if (raw.data() == nullptr) {
      VariantClear(out);
      return E_UNEXPECTED;
    }
    const size_t n = detail::ElementCount(out->parray);
    auto* target = static_cast<double*>(values.get()->pvData);
    double carriedTicks = 0.0;
    int64_t carriedCount = 0;
    bool fillStart = true;
    if (gate > 0 && vt != VT_R8) {
      if (channelType > 99) SORV_ASSERT_MESSAGE(kAssertInternal, "Unexpected channelType = %d", channelType);
      FindCarryIn(context, first, last, owner, vt, raw.data(), n, channelType, pulseTimeout, holdTimeout, gate,
                  &carriedTicks, &carriedCount, &fillStart);
    }
    ConvertSamples(context, vt, raw.data(), target, n, channelType, pulseTimeout, gate, y0, yStep, 1, carriedTicks,
                   carriedCount, true, gate > 0);
    if (gate > 0 && context.fill && vt != VT_R8)
      HoldValues(context, first, last, owner, n, holdTimeout, gate, target, fillStart);
  }
  VariantClear(out);
  out->vt = VT_ARRAY | VT_R8;
  out->parray = values.release();
  return hr;
}

HRESULT DataTimerCounterReaderBase::ReadRawWords(int64_t first, int32_t count, int64_t last, IDataSegment* owner,
                                                 VARIANT* out) {
  if (out == nullptr) return E_POINTER;
  VariantInit(out);
  if (!inner_) return S_OK;
  return inner_->ReadData(DataSourceResultType_Double64, first, count, 1, last, owner, out);
}

HRESULT DataTimerCounterReaderBase::ReadValuesWithoutFill(const TimerCounterReadContext& context, int64_t first,
                                                          int32_t count, int64_t last, IDataSegment* owner,
                                                          VARIANT* out) {
  TimerCounterReadContext ahead = context;
  ahead.fill = false;
  return ReadDecoded(ahead, DataSourceResultType_Double64, first, count, 1, last, owner, out);
}

int64_t DataTimerCounterReaderBase::SampleIndexAtTime(double time) {
  return inner_ ? inner_->SampleIndexAtTime(time) : 0;
}

HRESULT DataTimerCounterReaderBase::BestReductionFactor(int32_t* reduction) {
  return inner_ ? inner_->BestReductionFactor(reduction) : S_OK;
}

int32_t DataTimerCounterReaderBase::GetStoredReduction(int32_t request, int32_t* level) {
  if (inner_) return inner_->GetStoredReduction(request, level);
  return DataReaderBase::GetStoredReduction(request, level);
}

void DataTimerCounterReaderBase::GetParameterInfo(int32_t level, int32_t* firstRecordCount, uint32_t* layout) {
  if (inner_)
    inner_->GetParameterInfo(level, firstRecordCount, layout);
  else
    DataReaderBase::GetParameterInfo(level, firstRecordCount, layout);
}

bool DataTimerCounterReaderBase::GetSampleCount(int64_t* count) {
  if (inner_) return inner_->GetSampleCount(count);
  if (count) *count = 0;
  return false;
}

HRESULT DataTimerCounterReaderBase::ReadParameter(int32_t level, int32_t recordBytes, int64_t firstRecord,
                                                  int32_t recordCount, VARIANT* out) {
  if (inner_ && inner_->IsTimerCounterParameter(level))
    return inner_->ReadParameter(level, recordBytes, firstRecord, recordCount, out);
  return S_OK;
}

HRESULT DataTimerCounterReaderBase::ProcessRange(IDataSegment* owner, uint32_t layout, int64_t first, int64_t count,
                                                 int64_t last, void* record, bool sums) {
  // The inner reader reads its own words: nothing passes through this
  // reader's decoding meanwhile.
  if (inner_) inner_->ProcessRange(owner, layout, first, count, last, record, sums);
  return S_OK;
}

}  // namespace sorv::model
