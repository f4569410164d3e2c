// Channel groups.
#include "model/uri_group.h"

#include "model/channel_list.h"
#include "model/export_binder.h"
#include "model/recording_error.h"
#include "model/uri_recording.h"

namespace sorv::legacy {

// Ties channels to their shared horizontal norm sets and answers the group's times from the first
// and last set. Both collections are made here with the group as parent, so they exist before a
// load fills them and references to them climb through the group to the recording. The collection
// getters run a load hook first, and the time getters go through get_HNorms to get the same
// loading. Scaled, resampled and display data come from the bound export table, which receives
// this group as its first argument.
CURIChannelGroup::CURIChannelGroup(CURIRecording* recording)
    : CURIChild(recording->Interface()), recording_(recording) {
  channels_ = new CURIChildObject<CURIChannelInfos>(static_cast<IChannelGroup*>(this));
  hnorms_ = new CURIChildObject<CURIHNorms>(static_cast<IChannelGroup*>(this));
}

// Both collections hold uncounted pointers to this group, so they are deleted with it, and their
// items with them.
CURIChannelGroup::~CURIChannelGroup() {
  delete hnorms_;
  delete channels_;
}

void CURIChannelGroup::CreateHNorm(double startTime, double xStep, LONG length) {
  CURIHNorms* collection = HNormCollection();
  // The new set gets both the group and the collection as interfaces; appending then hands it over
  // to the collection and sets its index.
  AddHNorm(new CURIChildObject<CURIHNorm>(static_cast<IChannelGroup*>(this), static_cast<IHNorms*>(collection),
                                          startTime, xStep, length));
}

void CURIChannelGroup::AddHNorm(CURIHNorm* hnorm) { HNormCollection()->Append(hnorm); }

void CURIChannelGroup::AddChannelInfo(CURIChannelInfo* channel) { channels_->Append(channel); }

// A bad element does not stop the loop: its position stays -1, the others are still filled in, and
// the result is E_FAIL. Channel 3, null, channel 1 gives {3, -1, 1, -1}. When the list itself is
// refused, positions is left empty.
HRESULT CURIChannelGroup::MapChannelPositions(SAFEARRAY* list, std::vector<LONG>* positions) {
  positions->clear();
  std::vector<ComPtr<IChannelInfo>> items;
  HRESULT hr = ChannelListItems(list, &items);
  if (FAILED(hr)) return hr;
  // One entry more than the list has, so a final -1 always follows the last channel; an empty list
  // gives {-1}.
  positions->assign(items.size() + 1, -1);
  bool failed = false;
  for (size_t i = 0; i < items.size(); ++i) {
    IChannelInfo* item = items[i];
    LONG index = 0;
    ComPtr<IChannelInfos> parent;
    // A channel that was never appended to a collection still has index -1 and is refused here.
    if (item == nullptr || FAILED(item->get_Index(&index)) || index <= 0 || FAILED(item->get_Parent(&parent)) ||
        !parent) {
      failed = true;
      continue;
    }
    ComPtr<IUnknown> parentIdentity, ownIdentity;
    // COM guarantees a stable pointer only for IUnknown, so identity is compared through it. The
    // index alone is not enough: channel 2 of another group would otherwise pass for channel 2 of
    // this one.
    parent->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&parentIdentity));
    channels_->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&ownIdentity));
    CURIChannelInfo* own = channels_->FindOwnChannelInfo(index);
    if (parentIdentity.Get() != ownIdentity.Get() || own == nullptr) {
      failed = true;
      continue;
    }
    (*positions)[i] = own->Index();
  }
  return failed ? E_FAIL : S_OK;
}

STDMETHODIMP CURIChannelGroup::get_Parent(IChannelGroups** pVal) {
  if (pVal == nullptr) return E_POINTER;
  return HandOut(recording_->ChannelGroupCollection(), pVal);
}

STDMETHODIMP CURIChannelGroup::get_HNorms(IHNorms** pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return ATL::ComGuard([&]() -> HRESULT {
    const HRESULT hr = LoadHNormsFirst();
    if (FAILED(hr)) return hr;
    return HandOut(HNormCollection(), pVal);
  });
}

STDMETHODIMP CURIChannelGroup::get_ChannelInfos(IChannelInfos** pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return ATL::ComGuard([&]() -> HRESULT {
    // Runs on every call, so an override that loads must itself remember that it has done so. If
    // it fails, the caller gets its code and a null collection.
    const HRESULT hr = LoadChannelsFirst();
    if (FAILED(hr)) return hr;
    return HandOut(channels_, pVal);
  });
}

STDMETHODIMP CURIChannelGroup::GetBestReductionFactor(LONG /*HNormIndex*/, LONG* ReductionFactor) {
  return ReductionFactor == nullptr ? E_POINTER : S_OK;
}

HRESULT CURIChannelGroup::EdgeTime(bool first, double* time) {
  *time = 0.0;
  ComPtr<IHNorms> hnorms;
  // Going through the getter rather than hnorms_ runs the load hook, so the times are right even
  // when nobody has asked for the norm sets yet.
  HRESULT hr = get_HNorms(&hnorms);
  if (FAILED(hr)) return hr;
  LONG count = 0;
  if (hnorms) hnorms->get_Count(&count);
  ComPtr<IHNorm> hnorm;
  // Items are 1-based, so the last set is at count; with no sets hnorm stays null and error 10202
  // follows.
  if (count > 0) hnorms->get_Item(first ? 1 : count, &hnorm);
  if (!hnorm) return RaiseRecordingError(kErrorNoHorizontalNormSets, IID_IChannelGroup);
  return first ? hnorm->get_StartTime(time) : hnorm->get_EndTime(time);
}

STDMETHODIMP CURIChannelGroup::get_StartTime(DOUBLE* pVal) {
  if (pVal == nullptr) return E_POINTER;
  return EdgeTime(true, pVal);
}

STDMETHODIMP CURIChannelGroup::get_EndTime(DOUBLE* pVal) {
  if (pVal == nullptr) return E_POINTER;
  return EdgeTime(false, pVal);
}

// Measures from the start of the first set to the end of the last, gaps included: sets 0 to 10 and
// 20 to 30 give 30. Without norm sets both times stay 0.0, so the answer is 0.0 with S_OK.
STDMETHODIMP CURIChannelGroup::get_Duration(DOUBLE* pVal) {
  if (pVal == nullptr) return E_POINTER;
  double start = 0.0, end = 0.0;
  get_StartTime(&start);
  get_EndTime(&end);
  *pVal = end - start;
  return S_OK;
}

STDMETHODIMP CURIChannelGroup::GetMuxData(SAFEARRAY** /*ChInfo*/, LONG, LONG, LONG, LONG, SAFEARRAY** Result) {
  if (Result == nullptr) return E_POINTER;
  *Result = nullptr;
  return E_NOTIMPL;
}

STDMETHODIMP CURIChannelGroup::GetScaledMuxData(SAFEARRAY** ChInfo, LONG HNormIndex, LONG FirstSample, LONG ItemCount,
                                                LONG Reduction, SAFEARRAY** Result) {
  if (Result == nullptr) return E_POINTER;
  *Result = nullptr;
  const RecordingApi& api = BindRecordingApi();
  // Result is already null here, so a caller that gets E_NOTIMPL has no array to free.
  if (api.getScaledMuxData == nullptr) return E_NOTIMPL;
  return api.getScaledMuxData(this, ChInfo, HNormIndex, FirstSample, ItemCount, Reduction, Result);
}

STDMETHODIMP CURIChannelGroup::GetResampledMuxData(SAFEARRAY** ChInfo, LONG HNormIndex, LONG FirstSample,
                                                   LONG ItemCount, LONG Resample, SAFEARRAY** Result) {
  if (Result == nullptr) return E_POINTER;
  *Result = nullptr;
  const RecordingApi& api = BindRecordingApi();
  if (api.getResampledMuxData == nullptr) return E_NOTIMPL;
  return api.getResampledMuxData(this, ChInfo, HNormIndex, FirstSample, ItemCount, Resample, Result);
}

STDMETHODIMP CURIChannelGroup::GetDisplayData(IChannelInfo* ChInfo, DOUBLE StartTime, DOUBLE EndTime, LONG Count,
                                              SAFEARRAY** Result) {
  if (Result == nullptr) return E_POINTER;
  *Result = nullptr;
  const RecordingApi& api = BindRecordingApi();
  if (api.getDisplayData == nullptr) return E_NOTIMPL;
  return api.getDisplayData(this, ChInfo, StartTime, EndTime, Count, Result);
}

STDMETHODIMP CURIChannelGroup::get_Recording(IRecording** pVal) {
  if (pVal == nullptr) return E_POINTER;
  return HandOut(recording_->Interface(), pVal);
}

STDMETHODIMP CURIChannelGroup::get_Index(LONG* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = index_;
  return S_OK;
}

}  // namespace sorv::legacy
