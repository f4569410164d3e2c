// Horizontal and vertical norm sets and their time searches.
#include "model/uri_norms.h"

namespace sorv::legacy {

// ---- CURIHNorm ------------------------------------------------------------------

STDMETHODIMP CURIHNorm::get_StartTime(DOUBLE* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = startTime_;
  return S_OK;
}

STDMETHODIMP CURIHNorm::get_Parent(IHNorms** pVal) {
  if (pVal == nullptr) return E_POINTER;
  return HandOut(collection_, pVal);
}

STDMETHODIMP CURIHNorm::get_Length(LONG* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = length_;
  return S_OK;
}

STDMETHODIMP CURIHNorm::get_Index(LONG* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = index_;
  return S_OK;
}

STDMETHODIMP CURIHNorm::get_XStep(DOUBLE* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = xStep_;
  return S_OK;
}

// Length samples have Length - 1 gaps between them: 5 samples at a step of 0.5 last 2.0, and a
// single sample lasts 0.
STDMETHODIMP CURIHNorm::get_Duration(DOUBLE* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = xStep_ * (length_ - 1.0);
  return S_OK;
}

STDMETHODIMP CURIHNorm::get_EndTime(DOUBLE* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = EndTime();
  return S_OK;
}

// ---- CURIHNorms -----------------------------------------------------------------

CURIHNorm* CURIHNorms::FirstEndingAfter(double dTime) {
  const LONG n = Count();
  LONG lo = 1, hi = n;
  // Needs end times that rise with the index. The halving stops at two candidates, because with
  // two left mid equals lo and lo = mid would loop forever. An empty collection starts with hi 0
  // and skips both loops.
  while (hi - lo + 1 > 2) {
    const LONG mid = lo + (hi - lo) / 2;
    if (dTime < At(mid)->EndTime())
      hi = mid;
    else
      lo = mid;
  }
  // A mid whose end equals dTime stays in the range as lo, and this scan accepts it. With ends 1,
  // 2, 3, 4 and dTime 2 the range narrows to 2..3 and set 2 is returned.
  for (LONG i = lo; i <= hi; ++i)
    if (dTime <= At(i)->EndTime()) return At(i);
  return nullptr;
}

// Mirror image of FirstEndingAfter, over start times and scanning down from hi. For sets covering
// 0 to 10 and 20 to 30, time 15 lies in the gap: this answers the first set, FirstEndingAfter the
// second.
CURIHNorm* CURIHNorms::LastStartingBefore(double dTime) {
  const LONG n = Count();
  LONG lo = 1, hi = n;
  while (hi - lo + 1 > 2) {
    const LONG mid = lo + (hi - lo) / 2;
    if (dTime > At(mid)->StartTime())
      lo = mid;
    else
      hi = mid;
  }
  for (LONG i = hi; i >= lo; --i)
    if (dTime >= At(i)->StartTime()) return At(i);
  return nullptr;
}

STDMETHODIMP CURIHNorms::GetFirstEndingAfter(DOUBLE dTime, IHNorm** pVal) {
  if (pVal == nullptr) return E_POINTER;
  return HandOut(FirstEndingAfter(dTime), pVal);
}

STDMETHODIMP CURIHNorms::GetLastStartingBefore(DOUBLE dTime, IHNorm** pVal) {
  if (pVal == nullptr) return E_POINTER;
  return HandOut(LastStartingBefore(dTime), pVal);
}

// ---- CURIVNorm ------------------------------------------------------------------

HRESULT CURIVNorm::EndTime(double* endTime) {
  // Relies on the 1-based index given by SetIndex and on At answering null past the end, which
  // marks this set as the last.
  if (CURIVNorm* next = collection_->At(index_ + 1)) {
    *endTime = next->StartTime();
    return S_OK;
  }
  return collection_->LastEndTime(endTime);
}

STDMETHODIMP CURIVNorm::get_StartTime(DOUBLE* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = startTime_;
  return S_OK;
}

STDMETHODIMP CURIVNorm::get_Parent(IVNorms** pVal) {
  if (pVal == nullptr) return E_POINTER;
  return HandOut(static_cast<IVNorms*>(collection_), pVal);
}

STDMETHODIMP CURIVNorm::get_Index(LONG* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = index_;
  return S_OK;
}

STDMETHODIMP CURIVNorm::get_Y0(DOUBLE* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = y0_;
  return S_OK;
}

STDMETHODIMP CURIVNorm::get_YStep(DOUBLE* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = yStep_;
  return S_OK;
}

STDMETHODIMP CURIVNorm::get_EndTime(DOUBLE* pVal) {
  if (pVal == nullptr) return E_POINTER;
  return EndTime(pVal);
}

// ---- CURIVNorms -----------------------------------------------------------------

HRESULT CURIVNorms::LastEndTime(double* endTime) {
  *endTime = 5.0;
  ComPtr<IChannelInfo> channel;
  HRESULT hr = HandOut(ParentUnknown(), &channel);
  // A call that succeeds but yields no object is turned into E_POINTER, so S_OK is never returned
  // without a group. endTime keeps the 5.0 set above.
  if (FAILED(hr) || !channel) return FAILED(hr) ? hr : E_POINTER;
  ComPtr<IChannelGroup> group;
  hr = channel->get_ChannelGroup(&group);
  if (FAILED(hr) || !group) return FAILED(hr) ? hr : E_POINTER;
  double groupEnd = 0.0;
  // A group ending at 120.0 gives 125.0. If the call fails and leaves groupEnd alone, endTime is
  // 5.0 and the failure is returned.
  hr = group->get_EndTime(&groupEnd);
  *endTime = groupEnd + 5.0;
  return hr;
}

CURIVNorm* CURIVNorms::FromTime(double dTime) {
  const LONG n = Count();
  auto endOf = [&](LONG i) {
    double end = 0.0;
    At(i)->EndTime(&end);
    return end;
  };
  LONG lo = 1, hi = n;
  // mid stays below hi here, as i does in the scan below, so endOf is never asked for the last set
  // and the search doesn't depend on the channel group's end time.
  while (hi - lo + 1 > 2) {
    const LONG mid = lo + (hi - lo) / 2;
    if (dTime < endOf(mid))
      hi = mid;
    else
      lo = mid;
  }
  // A set's end belongs to the next set: with starts 0, 10, 20, time 10 gives set 2. Times before
  // the first start give set 1, and times past the last start give set 3.
  LONG i = lo;
  while (i < hi && !(dTime < endOf(i))) ++i;
  return At(i < n ? i : n);
}

STDMETHODIMP CURIVNorms::GetFromTime(DOUBLE dTime, IVNorm** pVal) {
  if (pVal == nullptr) return E_POINTER;
  return HandOut(FromTime(dTime), pVal);
}

}  // namespace sorv::legacy
