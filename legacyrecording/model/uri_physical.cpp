// Physical channels.
#include "model/uri_physical.h"

#include "model/recording_error.h"
#include "model/uri_recording.h"

namespace sorv::legacy {

CURIPhysicalChannel::CURIPhysicalChannel(CURIPhysicalChannels* collection)
    : CURIChild(static_cast<IPhysicalChannels*>(collection)), collection_(collection) {}

// Each call fills one of the 17 name slots but overwrites the four numbers, so repeated calls for
// one channel must pass the same numbers. An n outside 0 to 16 still sets the numbers and leaves
// the names alone.
void CURIPhysicalChannel::SetInfo(LONG board, LONG channel, LONG groupIndex, LONG channelIndex, const OLECHAR* name,
                                  int n) {
  board_ = board;
  channel_ = channel;
  groupIndex_ = groupIndex;
  channelIndex_ = channelIndex;
  if (n >= 0 && n < 17) names_[n] = Bstr(name ? name : u"");
}

STDMETHODIMP CURIPhysicalChannel::get_Channel(LONG* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = channel_;
  return S_OK;
}

STDMETHODIMP CURIPhysicalChannel::get_Board(LONG* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = board_;
  return S_OK;
}

STDMETHODIMP CURIPhysicalChannel::get_Name(VARIANT BitNumber, BSTR* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  LONG n = 0;
  // COM Automation passes an omitted optional argument as VT_ERROR with DISP_E_PARAMNOTFOUND; that
  // selects name 0. Other values are converted, so the string "3" selects name 3. A value that
  // can't be converted raises the same error as a number out of range.
  if (!(BitNumber.vt == VT_ERROR && BitNumber.scode == DISP_E_PARAMNOTFOUND)) {
    Variant number;
    if (FAILED(VariantChangeType(&number, &BitNumber, 0, VT_I4))) {
      return RaiseRecordingError(kErrorBitNumberOutOfRange, IID_IPhysicalChannel);
    }
    n = number.lVal;
  }
  if (n < 0 || n >= 17) return RaiseRecordingError(kErrorBitNumberOutOfRange, IID_IPhysicalChannel);
  return names_[n].CopyTo(pVal);
}

STDMETHODIMP CURIPhysicalChannel::get_Parent(IPhysicalChannels** pVal) {
  if (pVal == nullptr) return E_POINTER;
  return HandOut(collection_, pVal);
}

STDMETHODIMP CURIPhysicalChannel::get_StorageEnabled(VARIANT_BOOL* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = channelIndex_ != 0 ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

STDMETHODIMP CURIPhysicalChannel::get_ChannelInfo(IChannelInfo** pVal) {
  if (pVal == nullptr) return E_POINTER;
  // The lookup goes by board and channel number, so if two entries share both, the first in the
  // collection decides the answer.
  return collection_->FindChannelInfo(board_, channel_, pVal);
}

CURIPhysicalChannels::CURIPhysicalChannels(CURIRecording* recording)
    : CURICollection(recording->Interface()), recording_(recording) {}

STDMETHODIMP CURIPhysicalChannels::FindChannelInfo(LONG Board, LONG Channel, IChannelInfo** pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  CURIPhysicalChannel* found = nullptr;
  for (LONG i = 1, n = Count(); i <= n && found == nullptr; ++i) {
    CURIPhysicalChannel* channel = At(i);
    if (channel->Board() == Board && channel->ChannelNumber() == Channel) found = channel;
  }
  // A physical channel that is unknown or has no channel index is not an error: the caller gets
  // S_OK with null.
  if (found == nullptr || found->ChannelIndex() <= 0) return S_OK;
  // The channel is looked up afresh on each call, from the recording down: group index 2 and
  // channel index 3 give item 3 of group 2. A failure at any step also ends in S_OK with null, so
  // callers must test the pointer, not just the result.
  ComPtr<IChannelGroups> groups;
  if (FAILED(recording_->get_ChannelGroups(&groups)) || !groups) return S_OK;
  ComPtr<IChannelGroup> group;
  if (FAILED(groups->get_Item(found->GroupIndex(), &group)) || !group) return S_OK;
  ComPtr<IChannelInfos> channels;
  if (FAILED(group->get_ChannelInfos(&channels)) || !channels) return S_OK;
  ComPtr<IChannelInfo> result;
  if (FAILED(channels->get_Item(found->ChannelIndex(), &result))) return S_OK;
  *pVal = result.Detach();
  return S_OK;
}

}  // namespace sorv::legacy
