// An in-process server that stops inside DllGetClassObject and
// DllCanUnloadNow until the test lets it go, so that a test can interleave a
// class object request with CoFreeUnusedLibrariesEx exactly. The test and
// the server meet through named events (one namespace per process):
//   "PausingServer.InGetClassObject"  set by the server, then it waits for
//   "PausingServer.ReturnClassObject" set by the test;
//   "PausingServer.InCanUnloadNow"    set by the server after deciding its
//   answer, then it waits for
//   "PausingServer.ReturnCanUnloadNow" set by the test.
#include <atomic>

#include "platform/com.h"
#include "platform/sync.h"

namespace {

std::atomic<LONG> g_objects{0};  // class objects alive

class Factory final : public IClassFactory {
 public:
  Factory() { ++g_objects; }
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (riid != IID_IUnknown && riid != IID_IClassFactory) return E_NOINTERFACE;
    *ppv = static_cast<IClassFactory*>(this);
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  STDMETHODIMP_(ULONG) Release() override {
    const ULONG left = --refs_;
    if (left == 0) {
      delete this;
      --g_objects;
    }
    return left;
  }
  STDMETHODIMP CreateInstance(IUnknown*, REFIID, void** ppv) override {
    if (ppv) *ppv = nullptr;
    return E_NOTIMPL;
  }
  STDMETHODIMP LockServer(BOOL) override { return S_OK; }

 private:
  std::atomic<ULONG> refs_{1};
};

// Signals `reached`, then waits until the test signals `release` (when the
// test has made both events; otherwise goes straight on).
void Pause(const char16_t* reached, const char16_t* release) {
  HANDLE in = OpenEventW(EVENT_ALL_ACCESS, FALSE, reached);
  HANDLE out = OpenEventW(EVENT_ALL_ACCESS, FALSE, release);
  if (in != nullptr && out != nullptr) {
    SetEvent(in);
    WaitForSingleObject(out, INFINITE);
  }
  if (in != nullptr) CloseHandle(in);
  if (out != nullptr) CloseHandle(out);
}

}  // namespace

STDAPI DllGetClassObject(REFCLSID, REFIID riid, LPVOID* ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  Pause(u"PausingServer.InGetClassObject", u"PausingServer.ReturnClassObject");
  Factory* factory = new Factory();
  HRESULT hr = factory->QueryInterface(riid, ppv);
  factory->Release();
  return hr;
}

STDAPI DllCanUnloadNow() {
  const HRESULT answer = g_objects.load() == 0 ? S_OK : S_FALSE;
  Pause(u"PausingServer.InCanUnloadNow", u"PausingServer.ReturnCanUnloadNow");
  return answer;
}
