// The document classes: platform::CreateXmlDocument, their class object, and
// their place among the layer's built-in classes.
#include "com/builtin_classes.h"
#include "xml/xml_dom.h"

namespace platform {

HRESULT CreateXmlDocument(REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  return ATL::ComGuard([&] {
    ATL::ComPtr<xml::DocumentObject> doc = xml::DocumentObject::Create();
    return doc->QueryInterface(riid, ppv);
  });
}

namespace {

// The class object of the document classes: one static object, never destroyed.
class DocumentClassFactory final : public IClassFactory {
 public:
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (riid != IID_IUnknown && riid != IID_IClassFactory) return E_NOINTERFACE;
    *ppv = static_cast<IClassFactory*>(this);
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    return CreateXmlDocument(riid, ppv);
  }
  STDMETHODIMP LockServer(BOOL) override { return S_OK; }
};

// The document classes are part of the layer, as they are part of the system
// on the platform: CoGetClassObject hands out their class object without
// loading a server.
[[maybe_unused]] const bool kDocumentClassesRegistered =
    detail::RegisterBuiltInClass(CLSID_FreeThreadedDOMDocument60, &GetXmlDocumentClassObject) &&
    detail::RegisterBuiltInClass(CLSID_DOMDocument60, &GetXmlDocumentClassObject);

}  // namespace

bool IsXmlDocumentClass(REFCLSID clsid) {
  return clsid == CLSID_FreeThreadedDOMDocument60 || clsid == CLSID_DOMDocument60;
}

HRESULT GetXmlDocumentClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  if (!IsXmlDocumentClass(clsid)) return CLASS_E_CLASSNOTAVAILABLE;
  static DocumentClassFactory factory;
  return factory.QueryInterface(riid, ppv);
}

}  // namespace platform
