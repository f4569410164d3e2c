// Helpers the exports share.
#include "exports/exports.h"
#include "model/channel_list.h"
#include "model/recording_error.h"

namespace sorv::legacy {

// The pointer belongs to the array held here and is valid only as long as this MuxRead keeps it.
const int16_t* MuxRead::Data() const noexcept {
  const SAFEARRAY* psa = array.m_psa;
  return psa ? static_cast<const int16_t*>(psa->pvData) : nullptr;
}

HRESULT ReadMuxData(IChannelGroup* group, SAFEARRAY** list, LONG hnormIndex, LONG firstSample, LONG itemCount,
                    LONG reduction, MuxRead* read) {
  // Emptied before the call, so a MuxRead used again never shows the items of an earlier read
  // after a failure.
  read->array.Destroy();
  read->items = 0;
  SAFEARRAY* result = nullptr;
  const HRESULT hr = group->GetMuxData(list, hnormIndex, firstSample, itemCount, reduction, &result);
  // A call that succeeds without an array returns its success code, so callers must look at items
  // as well as the HRESULT.
  if (FAILED(hr) || result == nullptr) {
    if (result) SafeArrayDestroy(result);
    return hr;
  }
  const UINT dims = SafeArrayGetDim(result);
  // Once attached, the array is released through read; until then it is still owned here and must
  // be destroyed on failure.
  if (FAILED(read->array.Attach(result))) {
    SafeArrayDestroy(result);
    return E_UNEXPECTED;
  }
  // rgsabound[0] describes the last index, which counts items both in a vector and in a channels
  // by items array.
  read->items = dims >= 1 ? static_cast<LONG>(result->rgsabound[0].cElements) : 0;
  return hr;
}

HRESULT ListChannels(SAFEARRAY** list, std::vector<ComPtr<IChannelInfo>>* channels) {
  channels->clear();
  if (list == nullptr) return E_INVALIDARG;
  return ChannelListItems(*list, channels);
}

HRESULT GetHNorms(IChannelGroup* group, ComPtr<IHNorms>& hnorms) {
  hnorms = nullptr;
  const HRESULT hr = group->get_HNorms(&hnorms);
  if (FAILED(hr)) return hr;
  if (!hnorms) return RaiseRecordingError(kErrorNoHorizontalNormSets, IID_IChannelGroup);
  return S_OK;
}

// Stops at the first getter that fails, so facts may then be partly filled and must not be used.
HRESULT HNormFactsOf(IHNorm* hnorm, HNormFacts* facts) {
  HRESULT hr = hnorm->get_StartTime(&facts->startTime);
  if (SUCCEEDED(hr)) hr = hnorm->get_XStep(&facts->xStep);
  if (SUCCEEDED(hr)) hr = hnorm->get_Length(&facts->length);
  if (SUCCEEDED(hr)) hr = hnorm->get_Index(&facts->index);
  return hr;
}

// A null vnorms is accepted and gives false, so callers need not test what get_VNorms handed them.
bool ScalingAt(IVNorms* vnorms, double time, Scaling* scaling) {
  ComPtr<IVNorm> vnorm;
  if (vnorms == nullptr || FAILED(vnorms->GetFromTime(time, &vnorm)) || !vnorm) return false;
  vnorm->get_Y0(&scaling->y0);
  vnorm->get_YStep(&scaling->yStep);
  vnorm->get_EndTime(&scaling->endTime);
  vnorm->get_Index(&scaling->index);
  return true;
}

SAFEARRAY* NewArray(VARTYPE vt, ULONG rows, LONG lower0, ULONG cols, LONG lower1) {
  if (rows == 0) return SafeArrayCreateVector(vt, lower1, cols);
  // The bounds go in with the fastest index first. With 4 rows and lower bounds 0, element (r, c)
  // lies at r + 4 * c in the data block, which is the layout the exports write through pvData.
  SAFEARRAYBOUND bounds[2] = {{rows, lower0}, {cols, lower1}};
  return SafeArrayCreate(vt, 2, bounds);
}

HRESULT CutLastRange(SAFEARRAY* array, ULONG count) {
  const UINT dims = SafeArrayGetDim(array);
  if (dims == 0) return E_INVALIDARG;
  // The platform keeps the last range at rgsabound[0].
  SAFEARRAYBOUND bound = {count, array->rgsabound[0].lLbound};
  // SafeArrayRedim can change only the last index range. That range varies slowest, so the
  // elements kept stay in place; the lower bound is passed on unchanged.
  return SafeArrayRedim(array, &bound);
}

}  // namespace sorv::legacy
