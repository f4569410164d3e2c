// The platform's test server, written with the class library the way the
// system's own servers are: a module object, one creatable class registered
// by script, dispatch from the type library the module carries, a
// collection with an enumerator, events through a connection point, and
// failures that reach the caller as HRESULTs with error info. See
// test_server.h for what it registers.
#include "test_server.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/atl.h"
#include "platform/module.h"
#include "platform/utf.h"

namespace {

// A GUID in registry form, "{...}", for the registration replacements.
struct GuidText {
  explicit GuidText(REFGUID guid) noexcept { StringFromGUID2(guid, text, 39); }
  OLECHAR text[39] = {};
};

// The full path of this module. Throws ComException on failure.
std::u16string ServerModulePath() {
  static const char anchor = 0;
  std::u16string path;
  ThrowIfFailed(AtlGetModulePath(&anchor, &path));
  return path;
}

// "a op b" as the name of a result.
std::u16string Expression(LONG a, const char* op, LONG b) {
  return platform::ToUtf16(std::to_string(a) + op + std::to_string(b));
}

std::u16string_view View(BSTR text) { return std::u16string_view(text ? text : u"", SysStringLen(text)); }

struct Result {
  std::u16string expression;
  LONG value;
};

// Errors of the collection name the server's class as their source: the
// collection itself has no ProgID.
inline constexpr const CLSID& kErrorSource = CLSID_Calculator;

// The collection a calculator's Results property hands out: a snapshot of
// the results when it was made, never changed afterwards, so it needs no
// lock. Any thread.
class ATL_NO_VTABLE CResults : public CComObjectRootEx<CComMultiThreadModel>,
                               public IDispatchImpl<IResults, &IID_IResults, &LIBID_PlatformTestServerLib, 1, 0>,
                               public ISupportErrorInfoImpl<&IID_IResults> {
 public:
  BEGIN_COM_MAP(CResults)
  COM_INTERFACE_ENTRY(IResults)
  COM_INTERFACE_ENTRY(IDispatch)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  // A new collection over results. Throws ComException on failure.
  static ComPtr<IResults> Create(std::vector<Result> results) {
    CComObject<CResults>* object = nullptr;
    ThrowIfFailed(CComObject<CResults>::CreateInstance(&object));
    ComPtr<IResults> collection(object);  // owns the object from here on
    object->m_results = std::move(results);
    return collection;
  }

  STDMETHOD(get_Count)(LONG* count) override {
    if (count == nullptr) return E_POINTER;
    *count = static_cast<LONG>(m_results.size());
    return S_OK;
  }

  // index: a number from 1 to Count, or the expression of a result (the
  // oldest one when several have the same). E_INVALIDARG for a position or
  // name that is not there, DISP_E_TYPEMISMATCH for an index that is
  // neither; both with error info.
  STDMETHOD(get_Item)(VARIANT index, LONG* value) override {
    if (value == nullptr) return E_POINTER;
    *value = 0;
    return ComGuard(kErrorSource, IID_IResults, [&] {
      Variant key;
      ThrowIfFailed(VariantCopyInd(&key, &index));
      if (key.vt == VT_BSTR) {
        for (const Result& r : m_results) {
          if (r.expression == View(key.bstrVal)) {
            *value = r.value;
            return;
          }
        }
        AtlThrow(E_INVALIDARG, u"No result is named '" + std::u16string(View(key.bstrVal)) + u"'.");
      }
      if (FAILED(key.ChangeType(VT_I4)))
        AtlThrow(DISP_E_TYPEMISMATCH, u"An index is a position from 1 to Count or the expression of a result.");
      if (key.lVal < 1 || static_cast<size_t>(key.lVal) > m_results.size()) {
        AtlThrow(E_INVALIDARG, platform::ToUtf16("No result at position " + std::to_string(key.lVal) + " (there are " +
                                                 std::to_string(m_results.size()) + ")."));
      }
      *value = m_results[static_cast<size_t>(key.lVal) - 1].value;
    });
  }

  // An IEnumVARIANT over the values (VT_I4), oldest first.
  STDMETHOD(get__NewEnum)(IUnknown** enumerator) override {
    if (enumerator == nullptr) return E_POINTER;
    *enumerator = nullptr;
    return ComGuard(kErrorSource, IID_IResults, [&] {
      std::vector<Variant> values;
      values.reserve(m_results.size());
      for (const Result& r : m_results) values.emplace_back(r.value);
      return CComEnumVariant::Create(values, reinterpret_cast<IEnumVARIANT**>(enumerator));
    });
  }

 private:
  std::vector<Result> m_results;  // set before the object is handed out
};

// The registration script of the calculator. %LIBID%, %CATID%, %CATNAME%,
// %PROGID% and %VIPROGID% come from GetRegistryReplacements, %CLSID% and
// %MODULE% from the class library. NoRemove keeps the shared CLSID and
// Component Categories keys when the server is unregistered.
inline constexpr OLECHAR kCalculatorScript[] =
    uR"(
HKCR
{
  NoRemove CLSID
  {
    ForceRemove %CLSID% = s 'Platform Test Server Calculator'
    {
      InprocServer32 = s '%MODULE%'
      {
        val ThreadingModel = s 'Free'
      }
      ProgID = s '%PROGID%'
      VersionIndependentProgID = s '%VIPROGID%'
      TypeLib = s '%LIBID%'
      Version = s '1.0'
      'Implemented Categories'
      {
        %CATID%
      }
    }
  }
  %PROGID% = s 'Platform Test Server Calculator'
  {
    CLSID = s '%CLSID%'
  }
  %VIPROGID% = s 'Platform Test Server Calculator'
  {
    CLSID = s '%CLSID%'
    CurVer = s '%PROGID%'
  }
  NoRemove 'Component Categories'
  {
    %CATID%
    {
      val 409 = s '%CATNAME%'
    }
  }
}
)";

// The server's class. Its own state (name, results) is guarded by the
// object's lock; events are fired outside it. Any thread.
class ATL_NO_VTABLE CCalculator
    : public CComObjectRootEx<CComMultiThreadModel>,
      public CComCoClass<CCalculator, &CLSID_Calculator>,
      public IDispatchImpl<ICalculator, &IID_ICalculator, &LIBID_PlatformTestServerLib, 1, 0>,
      public IServerModule,
      public ISupportErrorInfoImpl<&IID_ICalculator>,
      public IConnectionPointContainerImpl<CCalculator>,
      public IConnectionPointImpl<CCalculator, &DIID__ICalculatorEvents> {
 public:
  DECLARE_REGISTRY_SCRIPT(kCalculatorScript)
  static const _ATL_REGMAP_ENTRY* GetRegistryReplacements() {
    static const GuidText libid(LIBID_PlatformTestServerLib), catid(CATID_PlatformTestServers);
    static const _ATL_REGMAP_ENTRY map[] = {{u"LIBID", libid.text},
                                            {u"CATID", catid.text},
                                            {u"CATNAME", kTestServerCategoryName},
                                            {u"PROGID", kTestServerProgId},
                                            {u"VIPROGID", kTestServerCurrentProgId},
                                            {nullptr, nullptr}};
    return map;
  }

  BEGIN_COM_MAP(CCalculator)
  COM_INTERFACE_ENTRY(ICalculator)
  COM_INTERFACE_ENTRY(IDispatch)
  COM_INTERFACE_ENTRY(IServerModule)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  COM_INTERFACE_ENTRY(IConnectionPointContainer)
  END_COM_MAP()

  BEGIN_CONNECTION_POINT_MAP(CCalculator)
  CONNECTION_POINT_ENTRY(DIID__ICalculatorEvents)
  END_CONNECTION_POINT_MAP()

  CCalculator() : m_name(u"Calculator") {}

  // ICalculator

  STDMETHOD(get_Name)(BSTR* name) override {
    if (name == nullptr) return E_POINTER;
    *name = nullptr;
    ObjectLock lock(this);
    return m_name.CopyTo(name);
  }
  // A null name is the empty one.
  STDMETHOD(put_Name)(BSTR name) override {
    return Guard(IID_ICalculator, [&] {
      Bstr copy(static_cast<int>(SysStringLen(name)), name);
      ObjectLock lock(this);
      m_name = std::move(copy);
    });
  }

  // DISP_E_OVERFLOW with error info when the sum does not fit in a long.
  STDMETHOD(Add)(LONG a, LONG b, LONG* sum) override {
    if (sum == nullptr) return E_POINTER;
    *sum = 0;
    return Guard(IID_ICalculator, [&] {
      const int64_t exact = int64_t{a} + b;
      if (exact != static_cast<LONG>(exact))
        AtlThrow(DISP_E_OVERFLOW, Expression(a, " + ", b) + u" does not fit in a long.");
      *sum = Record(Expression(a, " + ", b), static_cast<LONG>(exact));
    });
  }

  // A zero divisor is E_INVALIDARG with error info, reported without an
  // exception; the one quotient that does not fit (-2147483648 / -1) is
  // DISP_E_OVERFLOW.
  STDMETHOD(Divide)(LONG dividend, LONG divisor, LONG* quotient) override {
    if (quotient == nullptr) return E_POINTER;
    *quotient = 0;
    if (divisor == 0) return Error(u"Division by zero: the divisor must not be 0.", IID_ICalculator, E_INVALIDARG);
    return Guard(IID_ICalculator, [&] {
      if (dividend == INT32_MIN && divisor == -1)
        AtlThrow(DISP_E_OVERFLOW, Expression(dividend, " / ", divisor) + u" does not fit in a long.");
      *quotient = Record(Expression(dividend, " / ", divisor), dividend / divisor);
    });
  }

  // Always fails: the std::runtime_error thrown here comes back as
  // E_UNEXPECTED with text as the error info's description.
  STDMETHOD(ThrowInside)(BSTR text) override {
    return Guard(IID_ICalculator, [&] { throw std::runtime_error(platform::ToUtf8(View(text))); });
  }

  STDMETHOD(get_Results)(IResults** results) override {
    if (results == nullptr) return E_POINTER;
    *results = nullptr;
    return Guard(IID_ICalculator, [&] {
      std::vector<Result> snapshot;
      {
        ObjectLock lock(this);
        snapshot = m_results;
      }
      *results = CResults::Create(std::move(snapshot)).Detach();
    });
  }

  // IServerModule

  STDMETHOD(GetModulePath)(BSTR* path) override {
    if (path == nullptr) return E_POINTER;
    *path = nullptr;
    return Guard(IID_IServerModule, [&] { *path = Bstr(ServerModulePath()).Detach(); });
  }

  // Fails with HRESULT_FROM_WIN32(GetLastError()) of the failed load.
  STDMETHOD(LoadFromServer)(BSTR name, BSTR* path) override {
    if (path == nullptr) return E_POINTER;
    *path = nullptr;
    return Guard(IID_IServerModule, [&]() -> HRESULT {
      const std::u16string file(View(name));
      HMODULE module = LoadLibraryW(file.c_str());
      if (module == nullptr) return HRESULT_FROM_WIN32(GetLastError());
      OLECHAR buffer[4096];
      DWORD n = GetModuleFileNameW(module, buffer, 4096);
      HRESULT hr = n == 0 || n >= 4096 ? E_FAIL : S_OK;
      if (SUCCEEDED(hr)) {
        *path = SysAllocStringLen(buffer, n);
        if (*path == nullptr) hr = E_OUTOFMEMORY;
      }
      FreeLibrary(module);
      return hr;
    });
  }

 private:
  // Keeps a result, tells the sinks (outside the lock) and returns value.
  // A sink's failure is its own business and does not fail the call.
  LONG Record(std::u16string expression, LONG value) {
    {
      ObjectLock lock(this);
      m_results.push_back(Result{std::move(expression), value});
    }
    FireEvent<_ICalculatorEvents>([value](IDispatch* sink) {
      Variant argument(static_cast<int>(value));
      DISPPARAMS params = {&argument, nullptr, 1, 0};
      return sink->Invoke(kDispidComputed, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, nullptr, nullptr,
                          nullptr);
    });
    return value;
  }

  Bstr m_name;                    // guarded by the object's lock
  std::vector<Result> m_results;  // guarded by the object's lock
};

OBJECT_ENTRY_AUTO(CLSID_Calculator, CCalculator)

class CTestServerModule : public CAtlDllModuleT<CTestServerModule> {
 public:
  DECLARE_LIBID(LIBID_PlatformTestServerLib)
};

CTestServerModule _AtlModule;

}  // namespace

ATL_DLL_EXPORTS(_AtlModule)
