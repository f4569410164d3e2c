/*
 * Pulls doubles out of packed sample records into Automation types, either a VT_R8 vector for a
 * batch or a single VARIANT. Both extractors run CheckArguments first, which leaves *out as
 * VT_EMPTY, and the batch paths then have MakeVector create and lock the array, fill it, and
 * unlock it last. The plain extractor reads at a fixed place in 16-byte records, while the
 * composite one asks its field description for offset and type through Read, which bounds each
 * access.
 */
#include "szrfloader/async_sample_extractors.h"

#include <algorithm>
#include <cstring>

#include "runtime/diagnostics.h"

namespace sorv::szrf {

using runtime::kAssertInternal;

namespace {

constexpr LONG kAsyncRecordSize = 16;

// A new VT_R8 vector of `count` zeros in *out, its data locked in *data.
HRESULT MakeVector(LONG count, VARIANT* out, double** data) {
  SAFEARRAY* array = SafeArrayCreateVector(VT_R8, 0, static_cast<ULONG>(count));
  if (array == nullptr) return E_OUTOFMEMORY;
  void* raw = nullptr;
  HRESULT hr = SafeArrayAccessData(array, &raw);
  if (FAILED(hr)) {
    SafeArrayDestroy(array);
    return hr;
  }
  // *out takes the array only once the lock has succeeded, so a failure leaves it VT_EMPTY. The
  // array is returned still locked, and the caller must end with SafeArrayUnaccessData.
  out->vt = VT_ARRAY | VT_R8;
  out->parray = array;
  *data = static_cast<double*>(raw);
  return S_OK;
}

HRESULT CheckArguments(const BYTE* records, LONG count, VARIANT* out) {
  if (out == nullptr) return E_POINTER;
  VariantInit(out);
  // Null records are accepted with count 0, which yields an empty vector. The single-value methods
  // pass count 1, so a null record fails there.
  if (count < 0 || (count > 0 && records == nullptr)) return E_INVALIDARG;
  return S_OK;
}

}  // namespace

CCompositeFieldInfoRoot::CCompositeFieldInfoRoot(const OLECHAR* name, const OLECHAR* unitsName,
                                                 const OLECHAR* category, LONGLONG offset, VARTYPE valueType,
                                                 LONGLONG recordSize)
    : offset_(offset), valueType_(valueType), recordSize_(recordSize) {
  if (name) name_.emplace(name);
  if (unitsName) unitsName_.emplace(unitsName);
  if (category) category_.emplace(category);
}

HRESULT CCompositeFieldInfoRoot::Copy(const std::optional<std::u16string>& text, BSTR* out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  // An absent string is a success with a null BSTR, so null from SysAllocStringLen below can only
  // mean that memory ran out.
  if (!text) return S_OK;
  *out = SysAllocStringLen(text->data(), static_cast<UINT>(text->size()));
  return *out ? S_OK : E_OUTOFMEMORY;
}

HRESULT CAsyncSampleExtractorRoot::ExtractValues(const BYTE* records, LONG count, LONG recordSize, VARIANT* out) {
  HRESULT hr = CheckArguments(records, count, out);
  if (FAILED(hr)) return hr;
  if (recordSize != kAsyncRecordSize)
    SORV_ASSERT_MESSAGE(kAssertInternal, "Incorrect sample size passed to AsyncSampleExtractor");
  double* data = nullptr;
  hr = MakeVector(count, out, &data);
  if (FAILED(hr)) return hr;
  // Sample i = 2 has its value in bytes 40 to 47. Widening i to size_t first keeps the product out
  // of 32-bit arithmetic, and memcpy needs no alignment of the records.
  for (LONG i = 0; i < count; ++i) std::memcpy(&data[i], records + size_t(i) * kAsyncRecordSize + 8, 8);
  return SafeArrayUnaccessData(out->parray);
}

HRESULT CAsyncSampleExtractorRoot::ExtractValue(const BYTE* record, LONG recordSize, VARIANT* out) {
  HRESULT hr = CheckArguments(record, 1, out);
  if (FAILED(hr)) return hr;
  if (recordSize != kAsyncRecordSize)
    SORV_ASSERT_MESSAGE(kAssertInternal, "Incorrect sample size passed to AsyncSampleExtractor");
  out->vt = VT_R8;
  std::memcpy(&out->dblVal, record + 8, 8);
  return S_OK;
}

bool CCompositeAsyncSampleExtractorRoot::Read(const BYTE* record, LONGLONG size, double* value) {
  if (!field_) return false;
  const LONGLONG offset = field_->GetOffset();
  const VARTYPE type = field_->GetValueType();
  const LONGLONG width = type == VT_R4 ? 4 : type == VT_R8 ? 8 : 0;
  // Testing size < width first keeps size - width from going negative, and subtracting avoids an
  // overflow in offset + width. With VT_R8 and size 16, offset 8 passes and 9 is refused.
  if (width == 0 || offset < 0 || size < width || offset > size - width) return false;
  if (type == VT_R4) {
    float f;
    std::memcpy(&f, record + offset, 4);
    *value = f;
  } else {
    std::memcpy(value, record + offset, 8);
  }
  return true;
}

HRESULT CCompositeAsyncSampleExtractorRoot::ExtractValues(const BYTE* records, LONG count, LONG recordSize,
                                                          VARIANT* out) {
  HRESULT hr = CheckArguments(records, count, out);
  if (FAILED(hr)) return hr;
  double* data = nullptr;
  hr = MakeVector(count, out, &data);
  if (FAILED(hr)) return hr;
  // The field must lie inside its record as described and inside the
  // stride: the bytes of a record end where the next one starts (the last
  // record's where the buffer ends).
  const LONGLONG stride = recordSize < 0 ? 0 : recordSize;
  // With a described size of 24 but a stride of 16, a VT_R8 field at offset 16 is refused instead
  // of being read from the next record.
  const LONGLONG size = std::min<LONGLONG>(field_ ? field_->GetRecordSize() : 0, stride);
  for (LONG i = 0; i < count; ++i) {
    double v = 0;
    // A refused read leaves the zero that the new vector already holds.
    if (Read(records + size_t(i) * static_cast<size_t>(stride), size, &v)) data[i] = v;
  }
  return SafeArrayUnaccessData(out->parray);
}

HRESULT CCompositeAsyncSampleExtractorRoot::ExtractValue(const BYTE* record, LONG recordSize, VARIANT* out) {
  // This must precede CheckArguments, whose VariantInit resets the type without freeing what the
  // VARIANT held.
  if (out != nullptr) VariantClear(out);
  HRESULT hr = CheckArguments(record, 1, out);
  if (FAILED(hr)) return hr;
  double v = 0;
  // Only recordSize bounds the field here. A refused read still returns S_OK, with *out left
  // VT_EMPTY.
  if (Read(record, recordSize, &v)) {
    out->vt = VT_R8;
    out->dblVal = v;
  }
  return S_OK;
}

}  // namespace sorv::szrf
