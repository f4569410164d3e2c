// The packed-field reader. Compiled with -ffp-contract=off: field x YStep
// + Y0 rounds as written.
#include "model/data_packed_reader.h"

#include "platform/oleauto.h"
#include "model/reader_arrays.h"
#include "runtime/diagnostics.h"

namespace sorv::model {

void PackedChannelCalculator::SetPackedChannelInfo(int32_t startBit, int32_t bitCount, int32_t kind) {
  startBit_ = startBit;
  bitCount_ = bitCount;
  kind_ = kind;
}

bool PackedChannelCalculator::FieldFits(int wordBits) const {
  return startBit_ >= 0 && bitCount_ >= 1 && bitCount_ <= wordBits && startBit_ <= wordBits - bitCount_ &&
         (kind_ == kBit || kind_ == kSigned || kind_ == kUnsigned);
}

template <class T>
void PackedChannelCalculator::ExtractFields(const T* words, size_t n, double y0, double yStep, double* values) const {
  // The shifts at the word's width w put bits b .. b + c - 1 at the top of
  // the word and bring them down with their sign; at 64 bits the same
  // shifts by (64 - b - c) and (64 - c) give the same field, without the
  // promotion of narrow words to int that would lose the sign.
  const unsigned left = static_cast<unsigned>(64 - startBit_ - bitCount_);
  const unsigned right = static_cast<unsigned>(64 - bitCount_);
  uint64_t mask = ~uint64_t{0};
  if (kind_ == kBit)
    mask = 1;
  else if (kind_ == kUnsigned && bitCount_ < 64)
    mask = (uint64_t{1} << bitCount_) - 1;
  for (size_t i = 0; i < n; ++i) {
    const uint64_t word = static_cast<uint64_t>(static_cast<int64_t>(words[i]));
    const int64_t field = static_cast<int64_t>(word << left) >> right;
    const int64_t masked = static_cast<int64_t>(static_cast<uint64_t>(field) & mask);
    values[i] = static_cast<double>(masked) * yStep + y0;
  }
}

template void PackedChannelCalculator::ExtractFields<int16_t>(const int16_t*, size_t, double, double, double*) const;
template void PackedChannelCalculator::ExtractFields<int32_t>(const int32_t*, size_t, double, double, double*) const;
template void PackedChannelCalculator::ExtractFields<int64_t>(const int64_t*, size_t, double, double, double*) const;

DataPackedReaderBase::DataPackedReaderBase(DataReaderBase* inner) : DataWrappingReaderBase(inner) {}

HRESULT DataPackedReaderBase::ReadData(DataSourceResultType type, int64_t first, int32_t count, int32_t reduction,
                                       int64_t last, IDataSegment* owner, VARIANT* out) {
  if (out == nullptr) return E_POINTER;
  VariantInit(out);
  if (reduction > 1) return ReadSamples(first, count, reduction, 1, last, owner, out);
  if (!inner()) return S_OK;
  const HRESULT hr = inner()->ReadData(type, first, count, 1, last, owner, out);
  if (FAILED(hr)) return hr;
  const VARTYPE vt = detail::ArrayTypeOf(*out);
  if (vt != VT_I2 && vt != VT_I4 && vt != VT_I8) return hr;
  const int wordBits = vt == VT_I2 ? 16 : vt == VT_I4 ? 32 : 64;
  if (!FieldFits(wordBits)) {
    SORV_ASSERT_MESSAGE(runtime::kAssertInput, "Packed field (start bit %d, %d bits, kind %d) outside a %d-bit word",
                        startBit(), bitCount(), kind(), wordBits);
    VariantClear(out);
    return S_OK;
  }
  double y0 = 0.0, yStep = 1.0;
  if (owner) owner->YRange(&y0, &yStep);
  const HRESULT replaced = detail::ReplaceArray(out, VT_R8, [&](const void* words, void* values, size_t n) {
    auto* target = static_cast<double*>(values);
    if (vt == VT_I2)
      ExtractFields(static_cast<const int16_t*>(words), n, y0, yStep, target);
    else if (vt == VT_I4)
      ExtractFields(static_cast<const int32_t*>(words), n, y0, yStep, target);
    else
      ExtractFields(static_cast<const int64_t*>(words), n, y0, yStep, target);
  });
  if (FAILED(replaced)) return replaced;
  return hr;
}

}  // namespace sorv::model
