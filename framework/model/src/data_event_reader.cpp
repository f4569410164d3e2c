// The event-bit reader.
#include "model/data_event_reader.h"

#include <type_traits>

#include "model/sample_processor.h"
#include "platform/oleauto.h"
#include "reader_arrays.h"
#include "runtime/diagnostics.h"

namespace sorv::model {

namespace {

uint64_t MaskOfIndex(int32_t channelIndex) {
  if (channelIndex < 1) {
    SORV_ASSERT_MESSAGE(kAssertInternal, "Event channel index %d below 1", channelIndex);
    return 0;
  }
  return uint64_t{1} << ((channelIndex - 1) % 64);
}

template <class T>
void ExtractBit(const T* words, int16_t* bits, size_t n, uint64_t mask) {
  // The mask at the element's width.
  using U = std::make_unsigned_t<T>;
  const U narrow = static_cast<U>(mask);
  for (size_t i = 0; i < n; ++i) bits[i] = (static_cast<U>(words[i]) & narrow) != 0 ? 1 : 0;
}

}  // namespace

DataEventReaderBase::DataEventReaderBase(DataReaderBase* inner, int32_t channelIndex)
    : inner_(inner), mask_(MaskOfIndex(channelIndex)) {}

HRESULT DataEventReaderBase::ReadData(DataSourceResultType type, int64_t first, int32_t count, int32_t reduction,
                                      int64_t last, IDataSegment* owner, VARIANT* out) {
  if (out == nullptr) return E_POINTER;
  VariantInit(out);
  if (!inner_) return S_OK;
  const HRESULT hr = inner_->ReadData(type, first, count, reduction, last, owner, out);
  if (FAILED(hr)) return hr;
  const VARTYPE vt = detail::ArrayTypeOf(*out);
  if (vt != VT_I2 && vt != VT_I4 && vt != VT_I8) return hr;
  detail::ArrayHolder bits(detail::CreateSameShape(out->parray, VT_I2));
  if (bits.get() == nullptr) {
    VariantClear(out);
    return E_OUTOFMEMORY;
  }
  {
    detail::ArrayAccess words(out->parray);
    if (words.data() == nullptr) {
      VariantClear(out);
      return E_UNEXPECTED;
    }
    const size_t n = detail::ElementCount(out->parray);
    auto* target = static_cast<int16_t*>(bits.get()->pvData);
    if (vt == VT_I2)
      ExtractBit(words.as<int16_t>(), target, n, mask_);
    else if (vt == VT_I4)
      ExtractBit(words.as<int32_t>(), target, n, mask_);
    else
      ExtractBit(words.as<int64_t>(), target, n, mask_);
  }
  VariantClear(out);
  out->vt = VT_ARRAY | VT_I2;
  out->parray = bits.release();
  return hr;
}

int64_t DataEventReaderBase::SampleIndexAtTime(double time) { return inner_ ? inner_->SampleIndexAtTime(time) : 0; }

HRESULT DataEventReaderBase::BestReductionFactor(int32_t* reduction) {
  return inner_ ? inner_->BestReductionFactor(reduction) : S_OK;
}

bool DataEventReaderBase::GetSampleCount(int64_t* count) {
  if (inner_) return inner_->GetSampleCount(count);
  if (count) *count = 0;
  return false;
}

const CDataSampleProcessor& DataEventReaderBase::GetSampleProcessor() { return CDataEventSampleProcessor::Instance(); }

}  // namespace sorv::model
