// Display pages.
#include "model/uri_display.h"

#include <memory>

#include "platform/storage.h"

namespace sorv::legacy {

// Keeps two settings streams for each page and hands out clones of them, never the streams
// themselves. A page is added with AddPage and filled through the two calls that create a missing
// stream; the getters use the same Clone without creating. References to a page count on its
// collection.
CURIDisplayPage::CURIDisplayPage(CURIDisplayPages* pages) : CURIChild(static_cast<IDisplayPages*>(pages)) {}

HRESULT CURIDisplayPage::Clone(ComPtr<IStream>* stream, bool create, IStream** clone) {
  *clone = nullptr;
  ObjectLock lock(this);
  if (!*stream) {
    if (!create) return S_OK;
    // TRUE makes the stream free its memory block on its last release.
    const HRESULT hr = CreateStreamOnHGlobal(nullptr, TRUE, &*stream);
    if (FAILED(hr)) return hr;
  }
  return (*stream)->Clone(clone);
}

// std::addressof is needed because & on a ComPtr yields the address of the raw pointer inside, as
// the CreateStreamOnHGlobal call uses it.
HRESULT CURIDisplayPage::PageSetupStream(IStream** stream) { return Clone(std::addressof(pageSetup_), true, stream); }

HRESULT CURIDisplayPage::TraceAssignmentStream(IStream** stream) {
  return Clone(std::addressof(traceAssignment_), true, stream);
}

STDMETHODIMP CURIDisplayPage::get_PageSetup(IUnknown** pVal) {
  if (pVal == nullptr) return E_POINTER;
  return Clone(std::addressof(pageSetup_), false, reinterpret_cast<IStream**>(pVal));
}

STDMETHODIMP CURIDisplayPage::get_TraceAssignment(IUnknown** pVal) {
  if (pVal == nullptr) return E_POINTER;
  return Clone(std::addressof(traceAssignment_), false, reinterpret_cast<IStream**>(pVal));
}

CURIDisplayPage* CURIDisplayPages::AddPage() {
  auto* page = new CURIChildObject<CURIDisplayPage>(this);
  ObjectLock lock(this);
  // Append sets the page's index, so the first page gets 1.
  pages_.Append(page);
  return page;
}

STDMETHODIMP CURIDisplayPages::get_Item(LONG Index, IDisplayPage** pVal) {
  if (pVal == nullptr) return E_POINTER;
  ObjectLock lock(this);
  return HandOut(pages_.At(Index), pVal);
}

STDMETHODIMP CURIDisplayPages::get_Count(LONG* pVal) {
  if (pVal == nullptr) return E_POINTER;
  ObjectLock lock(this);
  *pVal = pages_.Count();
  return S_OK;
}

}  // namespace sorv::legacy
