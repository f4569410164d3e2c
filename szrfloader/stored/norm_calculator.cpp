/*
 * Converts doubles, one at a time or in place in a SAFEARRAY, through a linearization that a COM
 * client sets first. SetLinearizationInfo builds the linearization from the client's parameters
 * and swaps it in under the object lock. The conversion methods funnel into ApplyToArray and
 * ApplyToValue, which take their own shared reference through Current, so a later set does not
 * pull the object away from a running conversion. Converting before the first successful set
 * fails, whereas a set that produced a null linearization passes values through unchanged.
 */
#include "szrfloader/norm_calculator.h"

#include <cstdint>
#include <limits>
#include <vector>

namespace sorv::szrf {

namespace {

// The elements of every bound pair together; false for an array of anything
// but doubles or a count beyond what memory can hold.
bool DoubleElements(SAFEARRAY* array, size_t* count) {
  *count = 0;
  if (array == nullptr || array->cbElements != sizeof(double)) return false;
  VARTYPE vt = VT_EMPTY;
  if (FAILED(SafeArrayGetVartype(array, &vt)) || vt != VT_R8) return false;
  uint64_t n = 1;
  for (USHORT d = 0; d < array->cDims; ++d) {
    const uint64_t elements = array->rgsabound[d].cElements;
    // Dividing instead of multiplying keeps the test itself from overflowing, and an empty
    // dimension is let through because it would divide by zero. A 3 x 4 array gives n = 12; with a
    // 64-bit size_t, 2^31 x 2^31 is refused.
    if (elements != 0 && n > std::numeric_limits<size_t>::max() / sizeof(double) / elements) return false;
    n *= elements;
  }
  *count = array->cDims == 0 ? 0 : static_cast<size_t>(n);
  return true;
}

// Holds a SafeArrayAccessData for a scope.
class DataAccess {
 public:
  explicit DataAccess(SAFEARRAY* array) : array_(array) {
    hr_ = SafeArrayAccessData(array, reinterpret_cast<void**>(&data_));
  }
  ~DataAccess() {
    if (SUCCEEDED(hr_)) SafeArrayUnaccessData(array_);
  }
  // A copy would call SafeArrayUnaccessData a second time for one access.
  DataAccess(const DataAccess&) = delete;
  DataAccess& operator=(const DataAccess&) = delete;
  HRESULT result() const { return hr_; }
  double* data() const { return data_; }

 private:
  SAFEARRAY* array_;
  double* data_ = nullptr;
  HRESULT hr_;
};

constexpr const OLECHAR* kNotDoubles = u"The values must be an array of doubles (VT_R8).";
constexpr const OLECHAR* kNotSet = u"No linearization has been set.";

}  // namespace

bool ComNormCalculator::Current(std::shared_ptr<const model::CLinearization>* out) {
  ObjectLock lock(this);
  *out = linearization_;
  return set_;
}

STDMETHODIMP ComNormCalculator::SetLinearizationInfo(NormalizationType normType, SAFEARRAY* info) {
  return Guard(IID_INormCalculator, [&]() -> HRESULT {
    size_t count = 0;
    if (!DoubleElements(info, &count)) return Error(kNotDoubles, IID_INormCalculator, E_INVALIDARG);
    std::shared_ptr<const model::CLinearization> made;
    {
      // The inner scope ends the array access before the object lock is taken; a failure here
      // leaves the earlier linearization in force.
      DataAccess values(info);
      if (FAILED(values.result())) return values.result();
      made = model::CreateLinearization(normType, values.data(), count * sizeof(double));
    }
    ObjectLock lock(this);
    linearization_ = std::move(made);
    // Kept apart from the pointer, since null is a valid setting meaning "no change".
    set_ = true;
    return S_OK;
  });
}

HRESULT ComNormCalculator::ApplyToArray(SAFEARRAY** values, bool forward) {
  return Guard(IID_INormCalculator, [&]() -> HRESULT {
    size_t count = 0;
    if (values == nullptr || !DoubleElements(*values, &count))
      return Error(kNotDoubles, IID_INormCalculator, E_INVALIDARG);
    std::shared_ptr<const model::CLinearization> linearization;
    if (!Current(&linearization)) return Error(kNotSet, IID_INormCalculator, E_FAIL);
    if (!linearization) return S_OK;
    DataAccess data(*values);
    if (FAILED(data.result())) return data.result();
    // Source and destination are the same buffer, so the client's array is overwritten.
    if (forward)
      linearization->ForwardArray(data.data(), data.data(), count);
    else
      linearization->InverseArray(data.data(), data.data(), count);
    return S_OK;
  });
}

HRESULT ComNormCalculator::ApplyToValue(double value, double* result, bool forward) {
  if (result == nullptr) return E_POINTER;
  *result = 0;
  std::shared_ptr<const model::CLinearization> linearization;
  if (!Current(&linearization)) return Error(kNotSet, IID_INormCalculator, E_FAIL);
  *result = !linearization ? value : forward ? linearization->Forward(value) : linearization->Inverse(value);
  return S_OK;
}

STDMETHODIMP ComNormCalculator::NormalizeSamples(SAFEARRAY** pVals) { return ApplyToArray(pVals, true); }
STDMETHODIMP ComNormCalculator::DenormalizeSamples(SAFEARRAY** pVals) { return ApplyToArray(pVals, false); }
STDMETHODIMP ComNormCalculator::NormalizeSample(double dSample, double* dResult) {
  return ApplyToValue(dSample, dResult, true);
}
STDMETHODIMP ComNormCalculator::DenormalizeSample(double dSample, double* dResult) {
  return ApplyToValue(dSample, dResult, false);
}

}  // namespace sorv::szrf
