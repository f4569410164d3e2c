// The platform's test server, written by hand: one class that supports
// aggregation, its class factory, and the five entry points of an in-process
// server. Everything else is hidden.
#include "test_server.h"

#include <atomic>
#include <cstring>
#include <new>
#include <string>

#include "platform/com.h"
#include "platform/module.h"
#include "platform/registry.h"
#include "platform/utf.h"

namespace {

std::atomic<long> g_objects{0};
std::atomic<long> g_locks{0};

LPOLESTR CoTaskMemString(const std::u16string& text) {
  auto* copy = static_cast<LPOLESTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(OLECHAR)));
  if (copy != nullptr) {
    std::memcpy(copy, text.data(), text.size() * sizeof(OLECHAR));
    copy[text.size()] = 0;
  }
  return copy;
}

// The path of a module, or "" when it cannot be had.
std::u16string ModulePath(HMODULE module) {
  std::u16string buffer(256, u'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(module, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return std::u16string();
    if (n < buffer.size()) {
      buffer.resize(n);
      return buffer;
    }
    if (buffer.size() > 65536) return std::u16string();
    buffer.resize(buffer.size() * 2);
  }
}

class TestCalc final : public ITestCalc {
 public:
  explicit TestCalc(IUnknown* outer) : inner_(this), outer_(outer != nullptr ? outer : &inner_) { ++g_objects; }
  ~TestCalc() { --g_objects; }

  // The object's own IUnknown: the one an aggregating outer object holds.
  IUnknown* Inner() { return &inner_; }

  // Delegating IUnknown of ITestCalc: to the outer object when aggregated.
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override { return outer_->QueryInterface(riid, ppv); }
  STDMETHODIMP_(ULONG) AddRef() override { return outer_->AddRef(); }
  STDMETHODIMP_(ULONG) Release() override { return outer_->Release(); }

  STDMETHODIMP Add(LONG a, LONG b, LONG* result) override {
    if (result == nullptr) return E_POINTER;
    *result = static_cast<LONG>(static_cast<ULONG>(a) + static_cast<ULONG>(b));
    return S_OK;
  }

  STDMETHODIMP GetModulePath(LPOLESTR* path) override {
    if (path == nullptr) return E_POINTER;
    *path = nullptr;
    try {
      std::u16string text = ModulePath(PlatformGetCurrentModule());
      if (text.empty()) return E_FAIL;
      *path = CoTaskMemString(text);
      return *path != nullptr ? S_OK : E_OUTOFMEMORY;
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
  }

  STDMETHODIMP LoadFromServer(LPCOLESTR name, LPOLESTR* path) override {
    if (path == nullptr) return E_POINTER;
    *path = nullptr;
    HMODULE module = LoadLibraryW(name);
    if (module == nullptr) return HRESULT_FROM_WIN32(GetLastError());
    HRESULT hr = S_OK;
    try {
      std::u16string text = ModulePath(module);
      *path = text.empty() ? nullptr : CoTaskMemString(text);
      if (*path == nullptr) hr = E_FAIL;
    } catch (const std::bad_alloc&) {
      hr = E_OUTOFMEMORY;
    }
    FreeLibrary(module);
    return hr;
  }

 private:
  struct InnerUnknown final : public IUnknown {
    explicit InnerUnknown(TestCalc* self) : self(self) {}
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
      if (ppv == nullptr) return E_POINTER;
      *ppv = nullptr;
      if (riid == IID_IUnknown) {
        *ppv = static_cast<IUnknown*>(this);
      } else if (riid == IID_ITestCalc) {
        *ppv = static_cast<ITestCalc*>(self);
      } else {
        return E_NOINTERFACE;
      }
      static_cast<IUnknown*>(*ppv)->AddRef();
      return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
    STDMETHODIMP_(ULONG) Release() override {
      ULONG left = --refs;
      if (left == 0) delete self;
      return left;
    }
    TestCalc* self;
    std::atomic<ULONG> refs{1};
  };

  InnerUnknown inner_;
  IUnknown* outer_;
};

class Factory final : public IClassFactory {
 public:
  // The factory is static; references held by clients keep the server loaded.
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (riid != IID_IUnknown && riid != IID_IClassFactory) return E_NOINTERFACE;
    *ppv = static_cast<IClassFactory*>(this);
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(++g_locks); }
  STDMETHODIMP_(ULONG) Release() override { return static_cast<ULONG>(--g_locks); }

  STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    // An aggregated object must hand its own IUnknown to the outer object.
    if (outer != nullptr && riid != IID_IUnknown) return CLASS_E_NOAGGREGATION;
    auto* object = new (std::nothrow) TestCalc(outer);
    if (object == nullptr) return E_OUTOFMEMORY;
    HRESULT hr = object->Inner()->QueryInterface(riid, ppv);
    object->Inner()->Release();
    return hr;
  }
  STDMETHODIMP LockServer(BOOL lock) override {
    if (lock)
      ++g_locks;
    else
      --g_locks;
    return S_OK;
  }
};

Factory g_factory;

std::u16string ClsidText() {
  OLECHAR text[39];
  StringFromGUID2(CLSID_PlatformTestServer, text, 39);
  return text;
}

bool SetString(const std::u16string& subKey, LPCWSTR name, const std::u16string& value) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_CLASSES_ROOT, subKey.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr,
                      &key, nullptr) != ERROR_SUCCESS)
    return false;
  LONG status = RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                  static_cast<DWORD>((value.size() + 1) * sizeof(OLECHAR)));
  RegCloseKey(key);
  return status == ERROR_SUCCESS;
}

HRESULT Register() {
  try {
    std::u16string path = ModulePath(PlatformGetCurrentModule());
    if (path.empty()) return SELFREG_E_CLASS;
    const std::u16string clsidKey = u"CLSID\\" + ClsidText();
    const std::u16string progId = kTestServerProgId, currentProgId = kTestServerCurrentProgId;
    bool ok = SetString(clsidKey, nullptr, u"Platform test server") &&
              SetString(clsidKey + u"\\InprocServer32", nullptr, path) &&
              SetString(clsidKey + u"\\InprocServer32", u"ThreadingModel", u"Free") &&
              SetString(clsidKey + u"\\ProgID", nullptr, progId) &&
              SetString(clsidKey + u"\\VersionIndependentProgID", nullptr, currentProgId) &&
              SetString(progId, nullptr, u"Platform test server") &&
              SetString(progId + u"\\CLSID", nullptr, ClsidText()) &&
              SetString(currentProgId, nullptr, u"Platform test server") &&
              SetString(currentProgId + u"\\CurVer", nullptr, progId);
    return ok ? S_OK : SELFREG_E_CLASS;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

HRESULT Unregister() {
  try {
    const std::u16string keys[] = {u"CLSID\\" + ClsidText(), kTestServerProgId, kTestServerCurrentProgId};
    HRESULT hr = S_OK;
    for (const std::u16string& key : keys) {
      LONG status = RegDeleteTreeW(HKEY_CLASSES_ROOT, key.c_str());
      if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) hr = SELFREG_E_CLASS;
    }
    return hr;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

}  // namespace

STDAPI DllGetClassObject(REFCLSID clsid, REFIID riid, LPVOID* ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  if (clsid != CLSID_PlatformTestServer) return CLASS_E_CLASSNOTAVAILABLE;
  return g_factory.QueryInterface(riid, ppv);
}

STDAPI DllCanUnloadNow() { return g_objects == 0 && g_locks == 0 ? S_OK : S_FALSE; }

STDAPI DllRegisterServer() { return Register(); }

STDAPI DllUnregisterServer() { return Unregister(); }

// Command lines: "user" (any case) for the current user, empty for the
// machine; anything else is refused with E_INVALIDARG.
STDAPI DllInstall(BOOL install, LPCWSTR commandLine) {
  const bool perUser = commandLine != nullptr && platform::EqualsIgnoreCase(commandLine, u"user");
  if (!perUser && commandLine != nullptr && commandLine[0] != 0) return E_INVALIDARG;
  if (!perUser) return install ? Register() : Unregister();
  // Per user: HKCR stands for HKCU\Software\Classes while registering.
  HKEY classes = nullptr;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Classes", 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_ALL_ACCESS, nullptr, &classes, nullptr) != ERROR_SUCCESS)
    return SELFREG_E_CLASS;
  HRESULT hr = SELFREG_E_CLASS;
  if (RegOverridePredefKey(HKEY_CLASSES_ROOT, classes) == ERROR_SUCCESS) {
    hr = install ? Register() : Unregister();
    RegOverridePredefKey(HKEY_CLASSES_ROOT, nullptr);
  }
  RegCloseKey(classes);
  return hr;
}
