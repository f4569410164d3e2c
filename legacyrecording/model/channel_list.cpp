// Checking and making channel lists.
#include "model/channel_list.h"

namespace sorv::legacy {

// Converts between COM arrays of interface pointers and typed channel pointers. Reading tests the
// array's shape and element type before it touches the data, and one unsuitable element empties
// the whole result, so callers never see a partial list.
HRESULT ChannelListItems(SAFEARRAY* list, std::vector<ComPtr<IChannelInfo>>* items) {
  items->clear();
  if (list == nullptr || SafeArrayGetDim(list) != 1 || list->cbElements != sizeof(IUnknown*)) return E_INVALIDARG;
  VARTYPE vt = VT_EMPTY;
  if (FAILED(SafeArrayGetVartype(list, &vt)) || (vt != VT_DISPATCH && vt != VT_UNKNOWN)) return E_INVALIDARG;
  const ULONG count = list->rgsabound[0].cElements;
  if (count > 0 && list->pvData == nullptr) return E_INVALIDARG;
  items->resize(count);
  for (ULONG i = 0; i < count; ++i) {
    IUnknown* element = static_cast<IUnknown**>(list->pvData)[i];
    if (element == nullptr) continue;
    ComPtr<IChannelInfo>& channel = (*items)[i];
    if (FAILED(element->QueryInterface(IID_IChannelInfo, reinterpret_cast<void**>(&channel))) || !channel) {
      items->clear();
      return E_INVALIDARG;
    }
  }
  return S_OK;
}

// The array owns one reference to the channel, hence the AddRef; SafeArrayDestroy releases it.
HRESULT MakeChannelList(IChannelInfo* channel, SAFEARRAY** list) noexcept {
  *list = SafeArrayCreateVector(VT_UNKNOWN, 0, 1);
  if (*list == nullptr) return E_OUTOFMEMORY;
  IUnknown* element = channel;
  if (element) element->AddRef();
  static_cast<IUnknown**>((*list)->pvData)[0] = element;
  return S_OK;
}

}  // namespace sorv::legacy
