// Walking the legacy library's collections and reading its properties, as
// every class of the wrapper does: elements through the collection's
// enumerator, each asked for the wanted interface; property reads whose
// failure leaves a default.
#pragma once

#include <algorithm>
#include <string>

#include "LegacyRecording.h"
#include "platform/atl.h"

namespace sorv::adapters {

namespace legacy = ::LegacyRecording;

// The most enumerator elements asked for in one Next call: a collection's
// Count is the outside library's word, so elements are fetched in batches
// of at most this many until the enumerator ends or Count is reached.
inline constexpr LONG kEnumBatch = 256;

// Calls f(I*) for each element of the collection's enumerator, up to its
// Count, in enumerator order; stops at f's first failure and returns it.
// No enumerator: E_POINTER (or the failure of _NewEnum). An element that is
// no object or does not answer I: E_POINTER; an element whose query fails
// otherwise: that failure.
template <class I, class Collection, class F>
HRESULT ForEachElement(Collection* collection, F&& f) {
  if (collection == nullptr) return E_POINTER;
  LONG count = 0;
  if (FAILED(collection->get_Count(&count)) || count <= 0) return S_OK;
  ATL::ComPtr<IUnknown> unknown;
  HRESULT hr = collection->get__NewEnum(&unknown);
  if (FAILED(hr)) return hr;
  if (!unknown) return E_POINTER;
  ATL::ComPtr<IEnumVARIANT> items;
  hr = unknown->QueryInterface(IID_IEnumVARIANT, reinterpret_cast<void**>(&items));
  if (FAILED(hr)) return hr;
  if (!items) return E_POINTER;
  LONG done = 0;
  while (done < count) {
    const LONG want = std::min(kEnumBatch, count - done);
    ATL::Variant batch[kEnumBatch];
    ULONG fetched = 0;
    hr = items->Next(static_cast<ULONG>(want), batch, &fetched);
    if (FAILED(hr)) return hr;
    fetched = std::min<ULONG>(fetched, static_cast<ULONG>(want));
    for (ULONG i = 0; i < fetched; ++i) {
      const VARIANT& item = batch[i];
      IUnknown* object = (item.vt == VT_DISPATCH || item.vt == VT_UNKNOWN) ? item.punkVal : nullptr;
      if (object == nullptr) return E_POINTER;
      ATL::ComPtr<I> element;
      hr = object->QueryInterface(PLATFORM_UUIDOF(I), reinterpret_cast<void**>(&element));
      if (hr == E_NOINTERFACE || (SUCCEEDED(hr) && !element)) return E_POINTER;
      if (FAILED(hr)) return hr;
      hr = f(element.Get());
      if (FAILED(hr)) return hr;
    }
    done += static_cast<LONG>(fetched);
    if (fetched < static_cast<ULONG>(want)) break;
  }
  return S_OK;
}

// The recording's collection of a kind as interface I: S_OK and null when
// Collection gives none; the query's failure when it gives no I.
template <class I>
HRESULT LegacyCollection(legacy::IRecording* recording, legacy::zelRecordingCollection kind, ATL::ComPtr<I>& result) {
  result = nullptr;
  ATL::ComPtr<IUnknown> unknown;
  if (recording == nullptr || FAILED(recording->get_Collection(kind, &unknown)) || !unknown) return S_OK;
  HRESULT hr = unknown->QueryInterface(PLATFORM_UUIDOF(I), reinterpret_cast<void**>(&result));
  if (FAILED(hr)) result = nullptr;
  return hr;
}

// A BSTR property as text ("" when the read fails).
template <class O, class Getter>
std::u16string TextOf(O* object, Getter getter) {
  ATL::Bstr text;
  if (object == nullptr || FAILED((object->*getter)(&text)) || text.m_str == nullptr) return std::u16string();
  return std::u16string(text.m_str, SysStringLen(text.m_str));
}

// A number property (0 when the read fails).
template <class T, class O, class Getter>
T NumberOf(O* object, Getter getter) {
  T value{};
  if (object == nullptr || FAILED((object->*getter)(&value))) return T{};
  return value;
}

// The legacy channel's Name of a bit (0: the channel's own name).
inline std::u16string ChannelNameOf(legacy::IChannelInfo* info, LONG bit) {
  ATL::Bstr text;
  if (info == nullptr || FAILED(info->get_Name(ATL::Variant(static_cast<int>(bit)), &text)) || text.m_str == nullptr)
    return std::u16string();
  return std::u16string(text.m_str, SysStringLen(text.m_str));
}

}  // namespace sorv::adapters
