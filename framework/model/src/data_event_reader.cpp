// The event-bit reader.
#include "model/data_event_reader.h"

#include <type_traits>

#include "model/sample_processor.h"
#include "platform/oleauto.h"
#include "model/reader_arrays.h"
#include "runtime/diagnostics.h"

namespace sorv::model {

namespace {

// Indexes count from 1: index 1 selects bit 0, index 64 bit 63, and index 65 wraps round to bit 0.
// An index below 1 gives an empty mask, with which ExtractBit writes 0 for each word.
uint64_t MaskOfIndex(int32_t channelIndex) {
  if (channelIndex < 1) {
    SORV_ASSERT_MESSAGE(runtime::kAssertInternal, "Event channel index %d below 1", channelIndex);
    return 0;
  }
  return uint64_t{1} << ((channelIndex - 1) % 64);
}

template <class T>
void ExtractBit(const T* words, int16_t* bits, size_t n, uint64_t mask) {
  // The mask at the element's width.
  using U = std::make_unsigned_t<T>;
  // The cast drops mask bits above the word. Index 17 stands for bit 16, which a 16-bit word does
  // not have, so the mask becomes 0 and VT_I2 data reads as constant 0.
  const U narrow = static_cast<U>(mask);
  for (size_t i = 0; i < n; ++i) bits[i] = (static_cast<U>(words[i]) & narrow) != 0 ? 1 : 0;
}

}  // namespace

DataEventReaderBase::DataEventReaderBase(DataReaderBase* inner, int32_t channelIndex)
    : DataWrappingReaderBase(inner), mask_(MaskOfIndex(channelIndex)) {}

HRESULT DataEventReaderBase::ReadData(DataSourceResultType type, int64_t first, int32_t count, int32_t reduction,
                                      int64_t last, IDataSegment* owner, VARIANT* out) {
  if (out == nullptr) return E_POINTER;
  VariantInit(out);
  if (!inner()) return S_OK;
  const HRESULT hr = inner()->ReadData(type, first, count, reduction, last, owner, out);
  if (FAILED(hr)) return hr;
  const VARTYPE vt = detail::ArrayTypeOf(*out);
  // Arrays of other types, and results without an array, pass through as the inner reader made
  // them.
  if (vt != VT_I2 && vt != VT_I4 && vt != VT_I8) return hr;
  const HRESULT replaced = detail::ReplaceArray(out, VT_I2, [&](const void* words, void* bits, size_t n) {
    auto* target = static_cast<int16_t*>(bits);
    if (vt == VT_I2)
      ExtractBit(static_cast<const int16_t*>(words), target, n, mask_);
    else if (vt == VT_I4)
      ExtractBit(static_cast<const int32_t*>(words), target, n, mask_);
    else
      ExtractBit(static_cast<const int64_t*>(words), target, n, mask_);
  });
  if (FAILED(replaced)) return replaced;
  // The inner reader's own success code is passed on, not replaced by S_OK.
  return hr;
}

const CDataSampleProcessor& DataEventReaderBase::GetSampleProcessor() { return CDataEventSampleProcessor::Instance(); }

}  // namespace sorv::model
