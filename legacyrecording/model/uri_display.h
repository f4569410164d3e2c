// The display pages of a legacy recording: for each page of the acquisition
// software's display, its page setup and trace assignment, copied byte for
// byte into memory streams (their content is opaque to the library). A new
// page collection is made for every request; it holds the recording while
// it lives and is deleted with its pages when its last reference goes.
#pragma once

#include "model/uri_collection.h"

namespace sorv::legacy {

class CURIDisplayPages;

class CURIDisplayPage : public CComObjectRootEx<CComMultiThreadModel>,
                        public CURIChild,
                        public LegacyDispatch<IDisplayPage> {
 public:
  // pages: the owner (references count on it).
  explicit CURIDisplayPage(CURIDisplayPages* pages);

  BEGIN_COM_MAP(CURIDisplayPage)
  COM_INTERFACE_ENTRY(IDisplayPage)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  void SetIndex(LONG index) noexcept { index_ = index; }
  // A clone of the page's page-setup (trace-assignment) stream, made empty
  // and growable first when the page has none. The reader fills it.
  HRESULT PageSetupStream(IStream** stream);
  HRESULT TraceAssignmentStream(IStream** stream);

  // A clone of the stream (its own seek pointer over the same bytes) as
  // IUnknown; S_OK with null when the page has none.
  STDMETHOD(get_PageSetup)(IUnknown** pVal) override;
  STDMETHOD(get_TraceAssignment)(IUnknown** pVal) override;

 private:
  // A clone of *stream, made first when create is set and there is none.
  HRESULT Clone(ComPtr<IStream>* stream, bool create, IStream** clone);

  ComPtr<IStream> pageSetup_;        // under the object lock
  ComPtr<IStream> traceAssignment_;  // under the object lock
  LONG index_ = 0;
};

class ATL_NO_VTABLE CURIDisplayPages : public CComObjectRootEx<CComMultiThreadModel>,
                                       public CMemoryRelease,
                                       public LegacyDispatch<IDisplayPages> {
 public:
  CURIDisplayPages() = default;

  BEGIN_COM_MAP(CURIDisplayPages)
  COM_INTERFACE_ENTRY(IDisplayPages)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  // A new empty page at the end.
  CURIDisplayPage* AddPage();

  // The page at the 1-based Index; out of range: S_OK with null.
  STDMETHOD(get_Item)(LONG Index, IDisplayPage** pVal) override;
  STDMETHOD(get_Count)(LONG* pVal) override;

 private:
  CURIItemArray<CURIDisplayPage> pages_;  // under the object lock
};

}  // namespace sorv::legacy
