// ComNormCalculator ("Normalization calculator"): applies a transducer
// characteristic (a polynomial or linear segments, model/linearization.h) to
// scaled values, forward (NormalizeSamples, NormalizeSample) or back
// (DenormalizeSamples, DenormalizeSample). A data segment creates one by
// CLSID when its scaling entry carries a linearization and hands it the
// record's numbers.
//
// Free-threaded: the characteristic is replaced under the object's lock and
// every computation works on the characteristic it took under that lock, so
// a SetLinearizationInfo on one thread never frees the curve another thread
// is using. Creatable and aggregatable; joins the loader module's object map
// with registration script 210.
#pragma once

#include <memory>

#include "RecordingLoaders.h"
#include "model/linearization.h"
#include "platform/atl.h"
#include "szrfloader/registry_scripts.h"

namespace sorv::szrf {

class ATL_NO_VTABLE ComNormCalculator
    : public CComObjectRootEx<CComMultiThreadModel>,
      public CComCoClass<ComNormCalculator, &CLSID_ComNormCalculator>,
      public IDispatchImpl<INormCalculator, &IID_INormCalculator, &LIBID_RecordingLoaders, 1, 0>,
      public ISupportErrorInfoImpl<&IID_INormCalculator> {
 public:
  DECLARE_REGISTRY_SCRIPT(SZRFLoaderRegistryScript(210))

  BEGIN_COM_MAP(ComNormCalculator)
  COM_INTERFACE_ENTRY(INormCalculator)
  COM_INTERFACE_ENTRY(IDispatch)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  HRESULT FinalConstruct() { return S_OK; }

  // Replaces the characteristic by the one of normType made from the
  // doubles of info (every element): a polynomial of n coefficients (type
  // 1) or n / 4 segments (type 2); any other type leaves none, after which
  // every method is the identity. E_INVALIDARG (error info) unless info is
  // an array of VT_R8; the failure of SafeArrayAccessData; E_OUTOFMEMORY.
  STDMETHOD(SetLinearizationInfo)(NormalizationType normType, SAFEARRAY* info) override;
  // Forward (Normalize) or inverse (Denormalize) of every element of
  // *pVals, in place: the array keeps its descriptor and memory (arrays
  // that borrow memory, FADF_STATIC, work too). E_INVALIDARG (error info)
  // unless pVals and *pVals are set and the array's elements are VT_R8;
  // E_FAIL (error info) before the first SetLinearizationInfo; the failure
  // of SafeArrayAccessData.
  STDMETHOD(NormalizeSamples)(SAFEARRAY** pVals) override;
  STDMETHOD(DenormalizeSamples)(SAFEARRAY** pVals) override;
  // *dResult = the forward or inverse value of dSample. E_POINTER for a
  // null dResult; E_FAIL (error info) before the first
  // SetLinearizationInfo. The inverse of a polynomial that Newton's method
  // cannot invert is the unset value (model/linearization.h).
  STDMETHOD(NormalizeSample)(double dSample, double* dResult) override;
  STDMETHOD(DenormalizeSample)(double dSample, double* dResult) override;

 private:
  // The characteristic in force (null: identity) taken under the lock;
  // false before the first SetLinearizationInfo.
  bool Current(std::shared_ptr<const model::CLinearization>* out);
  HRESULT ApplyToArray(SAFEARRAY** values, bool forward);
  HRESULT ApplyToValue(double value, double* result, bool forward);

  bool set_ = false;  // a SetLinearizationInfo has succeeded
  std::shared_ptr<const model::CLinearization> linearization_;
};

}  // namespace sorv::szrf
