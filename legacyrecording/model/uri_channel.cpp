// Channel infos.
#include "model/uri_channel.h"

#include "model/export_binder.h"
#include "model/recording_error.h"
#include "model/uri_group.h"

namespace sorv::legacy {

// Answers a channel's names, unit, event flag and vertical norm sets from its own fields, and
// passes sample and value reads to the entries of the bound export table. The base gets the
// group's interface as parent, so references to a channel count on the group. Names, unit, event
// flag and the norm set collection share the object lock; the index is read without it.
CURIChannelInfo::CURIChannelInfo(CURIChannelGroup* group) noexcept : CURIChild(group->Interface()), group_(group) {}

// The collection keeps an uncounted pointer to this channel as its parent, so it must go with the
// channel.
CURIChannelInfo::~CURIChannelInfo() { DeleteVNorms(); }

bool CURIChannelInfo::IsEventChannel() {
  ObjectLock lock(this);
  return eventFlag_ != 0;
}

CURIVNorms* CURIChannelInfo::VNormCollection() {
  ObjectLock lock(this);
  if (vnorms_ == nullptr) vnorms_ = new CURIChildObject<CURIVNorms>(static_cast<IChannelInfo*>(this));
  return vnorms_;
}

void CURIChannelInfo::DeleteVNorms() {
  ObjectLock lock(this);
  delete vnorms_;
  vnorms_ = nullptr;
}

void CURIChannelInfo::AddVNorm(CURIVNorm* vnorm) { VNormCollection()->Append(vnorm); }

void CURIChannelInfo::CreateVNorm(double y0, double yStep, double startTime) {
  CURIVNorms* collection = VNormCollection();
  AddVNorm(new CURIChildObject<CURIVNorm>(static_cast<IChannelInfo*>(this), collection, y0, yStep, startTime));
}

// An accepted call overwrites the event flag whichever name it sets, while the unit changes only
// for n = 0. The strings are made before the lock is taken, leaving only moves and an assignment
// under it.
void CURIChannelInfo::SetName(const OLECHAR* text, const OLECHAR* units, LONG eventFlag, int n) {
  if (n < 0 || n >= kChannelNames) return;
  Bstr name(text ? text : u"");
  Bstr unit(units ? units : u"");
  ObjectLock lock(this);
  names_[n] = std::move(name);
  if (n == 0) units_ = std::move(unit);
  eventFlag_ = eventFlag;
}

STDMETHODIMP CURIChannelInfo::get_Name(VARIANT BitNumber, BSTR* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  LONG n = 0;
  // Automation passes an omitted optional argument as VT_ERROR with DISP_E_PARAMNOTFOUND; n then
  // stays 0, the channel's own name.
  if (!(BitNumber.vt == VT_ERROR && BitNumber.scode == DISP_E_PARAMNOTFOUND)) {
    Variant number;
    // Numeric strings convert too: "3" selects the name of event bit 3, while "17" converts but
    // fails the range check below.
    if (FAILED(VariantChangeType(&number, &BitNumber, 0, VT_I4))) {
      return RaiseRecordingError(kErrorBitNumberOutOfRange, IID_IChannelInfo);
    }
    n = number.lVal;
  }
  if (n < 0 || n >= kChannelNames) return RaiseRecordingError(kErrorBitNumberOutOfRange, IID_IChannelInfo);
  ObjectLock lock(this);
  return names_[n].CopyTo(pVal);
}

STDMETHODIMP CURIChannelInfo::get_Parent(IChannelInfos** pVal) {
  if (pVal == nullptr) return E_POINTER;
  return HandOut(group_->ChannelInfoCollection(), pVal);
}

STDMETHODIMP CURIChannelInfo::get_EventChannel(VARIANT_BOOL* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = IsEventChannel() ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

STDMETHODIMP CURIChannelInfo::get_SystemEventMask(zelSystemEvent /*SysEvent*/, SHORT* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = 0;
  return S_OK;
}

STDMETHODIMP CURIChannelInfo::get_VNorms(IVNorms** pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return ATL::ComGuard([&]() -> HRESULT {
    // Runs on every call and outside this object's lock, so an override that loads must itself
    // remember what it has loaded.
    const HRESULT hr = LoadVNormsFirst();
    if (FAILED(hr)) return hr;
    return HandOut(VNormCollection(), pVal);
  });
}

STDMETHODIMP CURIChannelInfo::get_YUnits(BSTR* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  ObjectLock lock(this);
  return units_.CopyTo(pVal);
}

STDMETHODIMP CURIChannelInfo::GetSampleAtTime(DOUBLE Time, SHORT* Value) {
  if (Value == nullptr) return E_POINTER;
  const RecordingApi& api = BindRecordingApi();
  // An entry missing from the table gives E_NOTIMPL and leaves Value untouched.
  if (api.getSampleAtTime == nullptr) return E_NOTIMPL;
  return api.getSampleAtTime(this, Time, Value);
}

STDMETHODIMP CURIChannelInfo::GetValueAtTime(DOUBLE Time, DOUBLE* Value) {
  if (Value == nullptr) return E_POINTER;
  const RecordingApi& api = BindRecordingApi();
  if (api.getValueAtTime == nullptr) return E_NOTIMPL;
  return api.getValueAtTime(this, Time, Value);
}

STDMETHODIMP CURIChannelInfo::get_ChannelGroup(IChannelGroup** pVal) {
  if (pVal == nullptr) return E_POINTER;
  return HandOut(group_, pVal);
}

STDMETHODIMP CURIChannelInfo::get_Index(LONG* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = index_;
  return S_OK;
}

}  // namespace sorv::legacy
