// Class creation through the registry, written in a temporary registry: which
// registrations are refused, loading a server once, aggregation, class
// objects registered in the process, ProgIDs and unloading servers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "com_test_objects.h"
#include "platform/com.h"
#include "platform/module.h"
#include "platform/registry.h"
#include "platform/sync.h"
#include "platform/utf.h"
#include "testing/child_process.h"
#include "testing/temp_dir.h"
#include "testing/temp_registry.h"
#include "testserver/test_server.h"

namespace {

namespace fs = std::filesystem;
using sorv::comtest::CalcFactory;
using sorv::comtest::ComScope;

using platform::GuidText;
using sorv::testing::BinFolder;

const std::u16string kServerKey = u"CLSID\\" + GuidText(CLSID_Calculator);

// Writes a string value under HKEY_CLASSES_ROOT\subKey.
void SetClassesString(const std::u16string& subKey, LPCWSTR name, const std::u16string& value,
                      DWORD type = REG_SZ) {
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CLASSES_ROOT, subKey.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                           KEY_WRITE, nullptr, &key, nullptr));
  EXPECT_EQ(ERROR_SUCCESS, RegSetValueExW(key, name, 0, type, reinterpret_cast<const BYTE*>(value.c_str()),
                                          static_cast<DWORD>((value.size() + 1) * sizeof(OLECHAR))));
  RegCloseKey(key);
}

void RegisterServerPath(const std::u16string& path, DWORD type = REG_SZ) {
  SetClassesString(kServerKey + u"\\InprocServer32", nullptr, path, type);
}

ICalculator* CreateCalc(HRESULT* hr, DWORD context = CLSCTX_INPROC_SERVER) {
  ICalculator* calc = nullptr;
  *hr = CoCreateInstance(CLSID_Calculator, nullptr, context, IID_ICalculator, reinterpret_cast<void**>(&calc));
  return calc;
}

// The path of the module the server's object comes from, or "".
std::string ModulePathOf(ICalculator* calc) {
  IServerModule* module = nullptr;
  if (FAILED(calc->QueryInterface(IID_IServerModule, reinterpret_cast<void**>(&module)))) return std::string();
  BSTR path = nullptr;
  HRESULT hr = module->GetModulePath(&path);
  module->Release();
  std::string text = SUCCEEDED(hr) ? platform::ToUtf8(path) : std::string();
  SysFreeString(path);
  return text;
}

// A temporary registry, COM on this thread, and a folder with a copy of the
// test server (a path no other test loads).
class RegistryClasses : public ::testing::Test {
 protected:
  void SetUp() override {
    copy_ = dir_.File(kTestServerFile);
    fs::copy_file(BinFolder() + "/" + kTestServerFile, copy_);
  }
  sorv::testing::TempRegistry registry_;
  sorv::testing::TempDir dir_;
  ComScope com_;
  std::string copy_;
};

TEST_F(RegistryClasses, UnregisteredClass) {
  HRESULT hr = S_OK;
  EXPECT_EQ(nullptr, CreateCalc(&hr));
  EXPECT_EQ(REGDB_E_CLASSNOTREG, hr);
  void* object = &hr;
  EXPECT_EQ(REGDB_E_CLASSNOTREG,
            CoGetClassObject(CLSID_Calculator, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory, &object));
  EXPECT_EQ(nullptr, object);
  // A class key without an in-process server.
  SetClassesString(kServerKey, nullptr, u"no server");
  EXPECT_EQ(nullptr, CreateCalc(&hr));
  EXPECT_EQ(REGDB_E_CLASSNOTREG, hr);
}

TEST_F(RegistryClasses, UnusableServerPathsAreRefused) {
  {
    std::ofstream junk(dir_.File("libjunk.so"));
    junk << "not a shared library";
  }
  fs::copy_file(BinFolder() + "/" + kTestSiblingFile, dir_.File(kTestSiblingFile));
  // Relative names would find the server from the bin folder; they must not.
  const fs::path previous = fs::current_path();
  fs::current_path(BinFolder());
  struct Case {
    std::string path;
    HRESULT expected;
  };
  const Case cases[] = {
      {kTestServerFile, REGDB_E_CLASSNOTREG},
      {std::string("./") + kTestServerFile, REGDB_E_CLASSNOTREG},
      {"platform_testserver.dll", REGDB_E_CLASSNOTREG},
      {"", REGDB_E_CLASSNOTREG},
      {dir_.File("libnothere.so"), CO_E_DLLNOTFOUND},
      {dir_.path(), CO_E_DLLNOTFOUND},
      {dir_.File("libjunk.so"), CO_E_ERRORINDLL},
      {dir_.File(kTestSiblingFile), CO_E_ERRORINDLL},  // no DllGetClassObject
  };
  for (const Case& c : cases) {
    RegisterServerPath(platform::ToUtf16(c.path));
    HRESULT hr = S_OK;
    EXPECT_EQ(nullptr, CreateCalc(&hr)) << c.path;
    EXPECT_EQ(c.expected, hr) << c.path;
  }
  fs::current_path(previous);
}

TEST_F(RegistryClasses, CreatesFromTheRegisteredServerLoadedOnce) {
  RegisterServerPath(platform::ToUtf16(copy_));
  HRESULT hr = S_OK;
  ICalculator* first = CreateCalc(&hr);
  ASSERT_NE(nullptr, first) << std::hex << hr;
  ICalculator* second = CreateCalc(&hr, CLSCTX_ALL);
  ASSERT_NE(nullptr, second) << std::hex << hr;
  LONG sum = 0;
  EXPECT_EQ(S_OK, first->Add(-7, 10, &sum));
  EXPECT_EQ(3, sum);
  EXPECT_EQ(copy_, ModulePathOf(first));
  EXPECT_EQ(copy_, ModulePathOf(second));
  HMODULE loaded = GetModuleHandleW(platform::ToUtf16(copy_).c_str());
  EXPECT_NE(nullptr, loaded);
  first->Release();
  second->Release();

  // Only in-process servers exist.
  EXPECT_EQ(nullptr, CreateCalc(&hr, CLSCTX_LOCAL_SERVER));
  EXPECT_EQ(REGDB_E_CLASSNOTREG, hr);
}

TEST_F(RegistryClasses, ExpandsAnExpandableServerPath) {
  ASSERT_TRUE(SetEnvironmentVariableW(u"SORV_TEST_SERVER_DIR", platform::ToUtf16(dir_.path()).c_str()));
  RegisterServerPath(u"%SORV_TEST_SERVER_DIR%/" + platform::ToUtf16(kTestServerFile), REG_EXPAND_SZ);
  HRESULT hr = S_OK;
  ICalculator* calc = CreateCalc(&hr);
  SetEnvironmentVariableW(u"SORV_TEST_SERVER_DIR", nullptr);
  ASSERT_NE(nullptr, calc) << std::hex << hr;
  EXPECT_EQ(copy_, ModulePathOf(calc));
  calc->Release();
}

// An outer object that aggregates the test server's object.
class Outer : public IUnknown {
 public:
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    *ppv = nullptr;
    ++queries;
    if (riid == IID_IUnknown) {
      *ppv = static_cast<IUnknown*>(this);
      AddRef();
      return S_OK;
    }
    if (riid == IID_ICalculator && inner != nullptr) return inner->QueryInterface(riid, ppv);
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
  STDMETHODIMP_(ULONG) Release() override { return --refs; }
  ULONG refs = 1;
  int queries = 0;
  IUnknown* inner = nullptr;
};

TEST_F(RegistryClasses, AggregationIsPassedThroughToTheServer) {
  RegisterServerPath(platform::ToUtf16(copy_));
  Outer outer;
  ASSERT_EQ(S_OK, CoCreateInstance(CLSID_Calculator, &outer, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                   reinterpret_cast<void**>(&outer.inner)));
  EXPECT_EQ(1u, outer.refs) << "creating the inner object does not hold the outer one";

  ICalculator* calc = nullptr;
  ASSERT_EQ(S_OK, outer.QueryInterface(IID_ICalculator, reinterpret_cast<void**>(&calc)));
  EXPECT_EQ(2u, outer.refs) << "the inner object's interfaces count on the outer object";
  LONG sum = 0;
  EXPECT_EQ(S_OK, calc->Add(1, 1, &sum));
  const int before = outer.queries;
  IUnknown* identity = nullptr;
  ASSERT_EQ(S_OK, calc->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)));
  EXPECT_EQ(static_cast<IUnknown*>(&outer), identity) << "QueryInterface goes to the outer object";
  EXPECT_EQ(before + 1, outer.queries);
  identity->Release();
  calc->Release();
  EXPECT_EQ(1u, outer.refs);
  outer.inner->Release();

  // Asking an aggregated object for anything but IUnknown is the server's to refuse.
  HRESULT hr = CoCreateInstance(CLSID_Calculator, &outer, CLSCTX_INPROC_SERVER, IID_ICalculator,
                                reinterpret_cast<void**>(&calc));
  EXPECT_EQ(CLASS_E_NOAGGREGATION, hr);
  EXPECT_EQ(nullptr, calc);
}

TEST_F(RegistryClasses, ClassObjectsRegisteredInTheProcessComeFirst) {
  RegisterServerPath(platform::ToUtf16(copy_));
  CalcFactory local;
  local.calc.bias = 1000;
  DWORD cookie = 0;
  ASSERT_EQ(S_OK,
            CoRegisterClassObject(CLSID_Calculator, &local, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie));
  ITestCalc* mine = nullptr;
  ASSERT_EQ(S_OK, CoCreateInstance(CLSID_Calculator, nullptr, CLSCTX_INPROC_SERVER, IID_ITestCalc,
                                   reinterpret_cast<void**>(&mine)));
  LONG sum = 0;
  mine->Add(1, 2, &sum);
  EXPECT_EQ(1003, sum);
  mine->Release();
  EXPECT_EQ(nullptr, GetModuleHandleW(platform::ToUtf16(copy_).c_str())) << "the server was not needed";

  ASSERT_EQ(S_OK, CoRevokeClassObject(cookie));
  EXPECT_EQ(E_NOINTERFACE, CoCreateInstance(CLSID_Calculator, nullptr, CLSCTX_INPROC_SERVER, IID_ITestCalc,
                                            reinterpret_cast<void**>(&mine)))
      << "the registered server again, which has no ITestCalc";
  HRESULT hr = S_OK;
  ICalculator* calc = CreateCalc(&hr);
  ASSERT_NE(nullptr, calc);
  calc->Add(1, 2, &sum);
  EXPECT_EQ(3, sum);
  calc->Release();
}

TEST_F(RegistryClasses, ProgIdsAndCurVer) {
  const std::u16string clsid = GuidText(CLSID_Calculator);
  SetClassesString(u"Sorv.Test.1\\CLSID", nullptr, clsid);
  SetClassesString(u"Sorv.Test\\CurVer", nullptr, u"Sorv.Test.1");
  SetClassesString(u"Sorv.Chain\\CurVer", nullptr, u"Sorv.Test");
  SetClassesString(u"Sorv.LoopA\\CurVer", nullptr, u"Sorv.LoopB");
  SetClassesString(u"Sorv.LoopB\\CurVer", nullptr, u"Sorv.LoopA");
  SetClassesString(u"Sorv.Bad\\CLSID", nullptr, u"not a guid");
  SetClassesString(u"Sorv.Empty", nullptr, u"a ProgID key with nothing in it");
  SetClassesString(kServerKey + u"\\ProgID", nullptr, u"Sorv.Test.1");

  struct Case {
    const char16_t* progId;
    HRESULT expected;
  };
  const Case cases[] = {
      {u"Sorv.Test.1", S_OK},         {u"SORV.test.1", S_OK},           {u"Sorv.Test", S_OK},
      {u"Sorv.Chain", S_OK},          {u"Sorv.Missing", CO_E_CLASSSTRING}, {u"Sorv.LoopA", CO_E_CLASSSTRING},
      {u"Sorv.Bad", CO_E_CLASSSTRING}, {u"Sorv.Empty", CO_E_CLASSSTRING},   {u"Sorv.Test.1\\CLSID", CO_E_CLASSSTRING},
      {u"", CO_E_CLASSSTRING},
  };
  for (const Case& c : cases) {
    CLSID found = IID_ICalculator;  // anything but the answer
    EXPECT_EQ(c.expected, CLSIDFromProgID(c.progId, &found)) << platform::ToUtf8(c.progId);
    EXPECT_EQ(c.expected == S_OK ? CLSID_Calculator : GUID_NULL, found) << platform::ToUtf8(c.progId);
  }
  CLSID parsed{};
  EXPECT_EQ(S_OK, CLSIDFromString(u"Sorv.Test", &parsed));
  EXPECT_EQ(CLSID_Calculator, parsed);
  EXPECT_EQ(E_INVALIDARG, CLSIDFromProgID(nullptr, &parsed));
  EXPECT_EQ(E_INVALIDARG, CLSIDFromProgID(u"Sorv.Test", nullptr));

  LPOLESTR progId = nullptr;
  ASSERT_EQ(S_OK, ProgIDFromCLSID(CLSID_Calculator, &progId));
  EXPECT_EQ(std::u16string(u"Sorv.Test.1"), progId);
  CoTaskMemFree(progId);
  EXPECT_EQ(REGDB_E_CLASSNOTREG, ProgIDFromCLSID(IID_ICalculator, &progId));
  EXPECT_EQ(nullptr, progId);
  EXPECT_EQ(E_INVALIDARG, ProgIDFromCLSID(CLSID_Calculator, nullptr));
}

// Lookups are answered from what was read before only while the registry is
// the same: a value changed here, hive files put back by someone else and an
// override of HKEY_CLASSES_ROOT each give the new answer at once.
TEST_F(RegistryClasses, ClassLookupsFollowTheRegistry) {
  auto progIdOf = [] {
    LPOLESTR progId = nullptr;
    if (FAILED(ProgIDFromCLSID(CLSID_Calculator, &progId))) return std::u16string(u"(none)");
    std::u16string text = progId;
    CoTaskMemFree(progId);
    return text;
  };
  SetClassesString(kServerKey + u"\\ProgID", nullptr, u"Sorv.First");
  EXPECT_EQ(u"Sorv.First", progIdOf());
  // The hive files as they are now, kept aside to be put back from outside.
  std::vector<std::string> kept;
  for (const char* file : {"HKLM.reg", "HKCU.reg"}) {
    const std::string path = registry_.folder() + "/" + file;
    if (!fs::exists(path)) continue;
    fs::copy_file(path, path + ".kept");
    kept.push_back(path);
  }
  SetClassesString(kServerKey + u"\\ProgID", nullptr, u"Sorv.Second");
  EXPECT_EQ(u"Sorv.Second", progIdOf());
  for (const std::string& path : kept) fs::rename(path + ".kept", path);
  EXPECT_EQ(u"Sorv.First", progIdOf());

  HKEY elsewhere = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Elsewhere", 0, nullptr,
                                           REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &elsewhere, nullptr));
  ASSERT_EQ(ERROR_SUCCESS, RegOverridePredefKey(HKEY_CLASSES_ROOT, elsewhere));
  EXPECT_EQ(u"(none)", progIdOf());
  ASSERT_EQ(ERROR_SUCCESS, RegOverridePredefKey(HKEY_CLASSES_ROOT, nullptr));
  RegCloseKey(elsewhere);
  EXPECT_EQ(u"Sorv.First", progIdOf());
}

TEST_F(RegistryClasses, UnusedServersAreUnloadedOnlyWhenIdle) {
  RegisterServerPath(platform::ToUtf16(copy_));
  const std::u16string path = platform::ToUtf16(copy_);
  HRESULT hr = S_OK;
  ICalculator* calc = CreateCalc(&hr);
  ASSERT_NE(nullptr, calc);
  CoFreeUnusedLibrariesEx(0, 0);
  EXPECT_NE(nullptr, GetModuleHandleW(path.c_str())) << "an object is alive";

  IClassFactory* factory = nullptr;
  ASSERT_EQ(S_OK, CoGetClassObject(CLSID_Calculator, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                                   reinterpret_cast<void**>(&factory)));
  calc->Release();
  CoFreeUnusedLibrariesEx(0, 0);
  EXPECT_NE(nullptr, GetModuleHandleW(path.c_str())) << "its class object is held";
  factory->Release();

  CoFreeUnusedLibraries();
  EXPECT_NE(nullptr, GetModuleHandleW(path.c_str())) << "the default delay has not passed";
  CoFreeUnusedLibrariesEx(0, 0);
  EXPECT_EQ(nullptr, GetModuleHandleW(path.c_str()));

  calc = CreateCalc(&hr);
  ASSERT_NE(nullptr, calc) << "loaded again on demand";
  EXPECT_EQ(copy_, ModulePathOf(calc));
  calc->Release();
}

// A class object handed out while DllCanUnloadNow is being asked keeps its
// server loaded: the server's "yes" was given before the object existed.
TEST_F(RegistryClasses, AClassObjectTakenWhileUnloadingIsAskedKeepsTheServer) {
  const std::string pausing = dir_.File("libplatform_testpausing.so");
  fs::copy_file(BinFolder() + "/libplatform_testpausing.so", pausing);
  const std::u16string path = platform::ToUtf16(pausing);
  RegisterServerPath(path);
  HANDLE inGet = CreateEventW(nullptr, FALSE, FALSE, u"PausingServer.InGetClassObject");
  HANDLE returnGet = CreateEventW(nullptr, FALSE, FALSE, u"PausingServer.ReturnClassObject");
  HANDLE inCan = CreateEventW(nullptr, FALSE, FALSE, u"PausingServer.InCanUnloadNow");
  HANDLE returnCan = CreateEventW(nullptr, FALSE, FALSE, u"PausingServer.ReturnCanUnloadNow");

  // One thread asks for the class object and stops inside the server...
  struct Request {
    IClassFactory* factory = nullptr;
    HRESULT hr = E_FAIL;
  } request;
  HANDLE getter = CreateThread(
      nullptr, 0,
      [](LPVOID p) -> DWORD {
        auto* r = static_cast<Request*>(p);
        r->hr = CoGetClassObject(CLSID_Calculator, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                                 reinterpret_cast<void**>(&r->factory));
        return 0;
      },
      &request, 0, nullptr);
  ASSERT_NE(nullptr, getter);
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(inGet, INFINITE));
  // ...while another frees unused servers, which may ask the server whether
  // it can go (no object exists yet, so it says yes).
  HANDLE freer = CreateThread(
      nullptr, 0,
      [](LPVOID) -> DWORD {
        CoFreeUnusedLibrariesEx(0, 0);
        return 0;
      },
      nullptr, 0, nullptr);
  ASSERT_NE(nullptr, freer);
  HANDLE either[] = {inCan, freer};
  const DWORD first = WaitForMultipleObjects(2, either, FALSE, INFINITE);
  // The class object is handed out before the answer arrives.
  SetEvent(returnGet);
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(getter, INFINITE));
  ASSERT_EQ(S_OK, request.hr);
  if (first == WAIT_OBJECT_0) SetEvent(returnCan);
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(freer, INFINITE));

  EXPECT_NE(nullptr, GetModuleHandleW(path.c_str())) << "its class object is held";
  if (GetModuleHandleW(path.c_str()) != nullptr) request.factory->Release();
  // Without the pauses the server goes once its object is gone.
  for (HANDLE h : {inGet, returnGet, inCan, returnCan, getter, freer}) CloseHandle(h);
  CoFreeUnusedLibrariesEx(0, 0);
  EXPECT_EQ(nullptr, GetModuleHandleW(path.c_str()));
}

}  // namespace
