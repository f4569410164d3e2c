/*
 * Runs a module with four registered classes through the life of an in-process COM server: class
 * objects, lock counts, registration and aggregation. OBJECT_ENTRY_AUTO puts the classes in the
 * module's map, and the tests reach them through _AtlModule's Dll functions as a client would. The
 * lock count and g_thingAlive are shared by the whole program, so each test has to release its
 * objects before the next one counts. Tests that register declare a TempRegistry before their
 * first registry call.
 */
#include <gtest/gtest.h>

#include <string>

#include "atl_test_support.h"
#include "platform/module.h"
#include "platform/registry.h"
#include "testing/registry_keys.h"
#include "testing/temp_registry.h"

using atltest::ModuleLocks;
using atltest::RefCount;

// The test program's module, as a server defines it.
class CTestModule : public ATL::CAtlDllModuleT<CTestModule> {};
CTestModule _AtlModule;

inline constexpr CLSID CLSID_TestThing = {0x6A1E1001, 0x51C3, 0x4C4B, {0x9A, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x01}};
inline constexpr CLSID CLSID_TestSolo = {0x6A1E1002, 0x51C3, 0x4C4B, {0x9A, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x02}};
inline constexpr CLSID CLSID_TestPart = {0x6A1E1003, 0x51C3, 0x4C4B, {0x9A, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x03}};
inline constexpr CLSID CLSID_TestRegistered = {
    0x6A1E1004, 0x51C3, 0x4C4B, {0x9A, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x04}};

namespace {

using sorv::testing::KeyExists;
using sorv::testing::ReadString;

// Raised by ObjectMain(true) and lowered by ObjectMain(false), so 1 means started once and not yet
// ended.
int g_thingStarted = 0;
// Counts living CTestThing objects, which lets the aggregation tests see exactly when an inner
// object dies.
int g_thingAlive = 0;

// Aggregatable (the default of CComCoClass).
class ATL_NO_VTABLE CTestThing : public CComObjectRootEx<CComMultiThreadModel>,
                                 public CComCoClass<CTestThing, &CLSID_TestThing>,
                                 public ITestBar {
 public:
  CTestThing() { ++g_thingAlive; }
  ~CTestThing() { --g_thingAlive; }
  DECLARE_NO_REGISTRY()
  BEGIN_COM_MAP(CTestThing)
  COM_INTERFACE_ENTRY(ITestBar)
  END_COM_MAP()
  static void WINAPI ObjectMain(bool starting) { g_thingStarted += starting ? 1 : -1; }
  STDMETHOD(Bar)(LONG* value) override {
    *value = 42;
    return S_OK;
  }
};
OBJECT_ENTRY_AUTO(CLSID_TestThing, CTestThing)

class ATL_NO_VTABLE CTestSolo : public CComObjectRootEx<CComMultiThreadModel>,
                                public CComCoClass<CTestSolo, &CLSID_TestSolo>,
                                public ITestFoo {
 public:
  // Creation with an outer unknown is refused with CLASS_E_NOAGGREGATION, as
  // FactoryRulesForAnOuterUnknown checks.
  DECLARE_NOT_AGGREGATABLE(CTestSolo)
  DECLARE_NO_REGISTRY()
  BEGIN_COM_MAP(CTestSolo)
  COM_INTERFACE_ENTRY(ITestFoo)
  END_COM_MAP()
  STDMETHOD(Foo)(LONG* value) override {
    *value = 7;
    return S_OK;
  }
};
OBJECT_ENTRY_AUTO(CLSID_TestSolo, CTestSolo)

class ATL_NO_VTABLE CTestPart : public CComObjectRootEx<CComMultiThreadModel>,
                                public CComCoClass<CTestPart, &CLSID_TestPart>,
                                public ITestFoo {
 public:
  // The opposite rule: creation without an outer unknown fails, with E_FAIL.
  DECLARE_ONLY_AGGREGATABLE(CTestPart)
  DECLARE_NO_REGISTRY()
  BEGIN_COM_MAP(CTestPart)
  COM_INTERFACE_ENTRY(ITestFoo)
  END_COM_MAP()
  STDMETHOD(Foo)(LONG* value) override {
    *value = 8;
    return S_OK;
  }
};
OBJECT_ENTRY_AUTO(CLSID_TestPart, CTestPart)

// A class that registers itself by script, with a replacement of its own.
class ATL_NO_VTABLE CTestRegistered : public CComObjectRootEx<CComMultiThreadModel>,
                                      public CComCoClass<CTestRegistered, &CLSID_TestRegistered>,
                                      public ITestFoo {
 public:
  // NoRemove keeps the shared CLSID key when the class unregisters, and ForceRemove clears the
  // class's own key before writing it. %PROGID% comes from the map below; %CLSID% and %MODULE% are
  // not in it and are supplied by the registration code.
  DECLARE_REGISTRY_SCRIPT(
      u"HKCR\n"
      u"{\n"
      u"  NoRemove CLSID\n"
      u"  {\n"
      u"    ForceRemove %CLSID% = s 'Registered Test Class'\n"
      u"    {\n"
      u"      InprocServer32 = s '%MODULE%' { val ThreadingModel = s 'Free' }\n"
      u"      ProgID = s '%PROGID%'\n"
      u"    }\n"
      u"  }\n"
      u"  %PROGID% = s 'Registered Test Class' { CLSID = s '%CLSID%' }\n"
      u"}\n")
  static const ATL::_ATL_REGMAP_ENTRY* GetRegistryReplacements() {
    // The pair of nulls ends the list. The array is static because the caller gets a pointer to
    // it.
    static const ATL::_ATL_REGMAP_ENTRY map[] = {{u"PROGID", u"AtlTest.Registered.1"}, {nullptr, nullptr}};
    return map;
  }
  BEGIN_COM_MAP(CTestRegistered)
  COM_INTERFACE_ENTRY(ITestFoo)
  END_COM_MAP()
  STDMETHOD(Foo)(LONG* value) override { return Error(u"always fails", IID_ITestFoo, E_ABORT); }
};
OBJECT_ENTRY_AUTO(CLSID_TestRegistered, CTestRegistered)

ComPtr<IClassFactory> Factory(REFCLSID clsid) {
  ComPtr<IClassFactory> cf;
  // A failure is recorded, but the function still returns, with a null pointer; callers that go on
  // to use the factory depend on this call having worked.
  EXPECT_EQ(S_OK, _AtlModule.DllGetClassObject(clsid, IID_IClassFactory, reinterpret_cast<void**>(&cf)));
  return cf;
}

TEST(AtlModule, ObjectMainRanForEveryMappedClass) { EXPECT_EQ(1, g_thingStarted); }

TEST(AtlModule, ClassObjectCreatesTheClass) {
  ComPtr<IClassFactory> cf = Factory(CLSID_TestThing);
  ASSERT_TRUE(cf);
  ComPtr<ITestBar> bar;
  ASSERT_EQ(S_OK, cf->CreateInstance(nullptr, IID_ITestBar, reinterpret_cast<void**>(&bar)));
  LONG value = 0;
  EXPECT_EQ(S_OK, bar->Bar(&value));
  EXPECT_EQ(42, value);
  // The factory keeps no reference to what it creates, so the client's is the only one.
  EXPECT_EQ(1u, RefCount(bar));
  ComPtr<ITestFoo> foo;
  // The class lacks ITestFoo; the instance made for the attempt must not leak, which the lock
  // count in a later test would show.
  EXPECT_EQ(E_NOINTERFACE, cf->CreateInstance(nullptr, IID_ITestFoo, reinterpret_cast<void**>(&foo)));
  EXPECT_EQ(nullptr, foo.p);
}

TEST(AtlModule, UnknownClassIsNotAvailable) {
  // Starts as a non-null value so that the null check proves the call cleared it on failure.
  void* out = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(CLASS_E_CLASSNOTAVAILABLE, _AtlModule.DllGetClassObject(IID_ITestFoo, IID_IClassFactory, &out));
  EXPECT_EQ(nullptr, out);
  EXPECT_EQ(E_POINTER, _AtlModule.DllGetClassObject(CLSID_TestThing, IID_IClassFactory, nullptr));
}

TEST(AtlModule, LockCountFollowsObjectsAndLockServer) {
  LONG base = ModuleLocks();
  // DllCanUnloadNow answers for the whole module, so the absolute numbers below hold only from
  // zero.
  ASSERT_EQ(0, base) << "objects of an earlier test are still alive";
  EXPECT_EQ(S_OK, _AtlModule.DllCanUnloadNow());
  ComPtr<IClassFactory> cf = Factory(CLSID_TestThing);
  // A class factory a client holds keeps the module: its code must stay.
  EXPECT_EQ(1, ModuleLocks());
  EXPECT_EQ(S_FALSE, _AtlModule.DllCanUnloadNow());
  ComPtr<ITestBar> a, b;
  ASSERT_EQ(S_OK, cf->CreateInstance(nullptr, IID_ITestBar, reinterpret_cast<void**>(&a)));
  ASSERT_EQ(S_OK, cf->CreateInstance(nullptr, IID_ITestBar, reinterpret_cast<void**>(&b)));
  // One for the factory and one for each of the two objects.
  EXPECT_EQ(3, ModuleLocks());
  a = nullptr;
  b = nullptr;
  EXPECT_EQ(1, ModuleLocks());
  EXPECT_EQ(S_OK, cf->LockServer(TRUE));
  EXPECT_EQ(2, ModuleLocks());
  cf = nullptr;
  EXPECT_EQ(1, ModuleLocks()) << "LockServer outlives the factory";
  EXPECT_EQ(S_FALSE, _AtlModule.DllCanUnloadNow());
  // The lock belongs to the module and not to a factory, so a new factory can undo it: the count
  // goes from 1 to 2 with the factory, to 1 with the unlock and to 0 when the factory goes.
  cf = Factory(CLSID_TestThing);
  EXPECT_EQ(S_OK, cf->LockServer(FALSE));
  cf = nullptr;
  EXPECT_EQ(S_OK, _AtlModule.DllCanUnloadNow());
}

// --- Registration -----------------------------------------------------------


std::u16string ThisProgramPath() {
  char16_t path[4096];
  // The result is the length without the terminating null, which is what the string constructor
  // needs.
  DWORD n = GetModuleFileNameW(nullptr, path, 4096);
  return std::u16string(path, n);
}

// CLSID_TestRegistered in registry spelling; the two must be changed together. The path is
// relative to HKCR, so tests that read a hive directly put Software\Classes in front.
const std::u16string kRegisteredKey = u"CLSID\\{6A1E1004-51C3-4C4B-9A10-111213141504}";

TEST(AtlModuleRegistration, RegisterServerRunsEveryClassScript) {
  sorv::testing::TempRegistry registry;
  ASSERT_EQ(S_OK, _AtlModule.DllRegisterServer());
  EXPECT_EQ(u"Registered Test Class", ReadString(HKEY_CLASSES_ROOT, kRegisteredKey));
  // %MODULE% was replaced by the path of the module, which here is the test program itself.
  EXPECT_EQ(ThisProgramPath(), ReadString(HKEY_CLASSES_ROOT, kRegisteredKey + u"\\InprocServer32"));
  EXPECT_EQ(u"AtlTest.Registered.1", ReadString(HKEY_CLASSES_ROOT, kRegisteredKey + u"\\ProgID"));
  EXPECT_EQ(u"{6A1E1004-51C3-4C4B-9A10-111213141504}", ReadString(HKEY_CLASSES_ROOT, u"AtlTest.Registered.1\\CLSID"));
  // Read from the machine hive directly, as HKCR is a merged view and would not tell which hive
  // was written.
  EXPECT_NE(u"<missing>", ReadString(HKEY_LOCAL_MACHINE, u"Software\\Classes\\" + kRegisteredKey));

  // Errors of the class name its ProgID as their source.
  ComPtr<ITestFoo> foo;
  ASSERT_EQ(S_OK, CTestRegistered::CreateInstance(&foo));
  LONG v = 0;
  EXPECT_EQ(E_ABORT, foo->Foo(&v));
  ComPtr<IErrorInfo> info;
  // GetErrorInfo hands over the error and clears it for the thread, so it comes right after the
  // failing call.
  ASSERT_EQ(S_OK, GetErrorInfo(0, &info));
  Bstr source;
  ASSERT_EQ(S_OK, info->GetSource(&source));
  EXPECT_EQ(u"AtlTest.Registered.1", source.View());

  // Comes after the source was read, because the ProgID lookup needs the class's registry entries.
  ASSERT_EQ(S_OK, _AtlModule.DllUnregisterServer());
  EXPECT_EQ(u"<missing>", ReadString(HKEY_CLASSES_ROOT, kRegisteredKey));
  EXPECT_EQ(u"<missing>", ReadString(HKEY_CLASSES_ROOT, u"AtlTest.Registered.1\\CLSID"));
}

// The source's ProgID is looked up when a client reads it: the lookup
// leaves the thread's current error alone, and a source set before wins.
TEST(AtlModuleRegistration, AnErrorsSourceIsLookedUpWhenRead) {
  sorv::testing::TempRegistry registry;
  ASSERT_EQ(S_OK, _AtlModule.DllRegisterServer());
  ComPtr<ITestFoo> foo;
  ASSERT_EQ(S_OK, CTestRegistered::CreateInstance(&foo));
  LONG v = 0;
  // Two failures of the same kind: first is read as it is, second gets a source set before it is
  // read.
  ComPtr<IErrorInfo> first, second, current;
  EXPECT_EQ(E_ABORT, foo->Foo(&v));
  // Taken before Foo fails again, since the next failure would replace the thread's error.
  ASSERT_EQ(S_OK, GetErrorInfo(0, &first));
  EXPECT_EQ(E_ABORT, foo->Foo(&v));
  ASSERT_EQ(S_OK, GetErrorInfo(0, &second));
  // An unrelated error becomes the thread's current one, so a change made by the lookup below
  // would be noticed.
  ComPtr<ICreateErrorInfo> marker;
  ASSERT_EQ(S_OK, CreateErrorInfo(&marker));
  ComPtr<IErrorInfo> markerInfo;
  ASSERT_EQ(S_OK, marker->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&markerInfo)));
  ASSERT_EQ(S_OK, SetErrorInfo(0, markerInfo));

  Bstr source;
  // The source is asked for while the class is still registered and a different error is current.
  ASSERT_EQ(S_OK, first->GetSource(&source));
  EXPECT_EQ(u"AtlTest.Registered.1", source.View());
  ASSERT_EQ(S_OK, GetErrorInfo(0, &current));
  // The same pointer comes back, so the lookup neither replaced nor consumed the current error.
  EXPECT_EQ(markerInfo.Get(), current.Get());

  ComPtr<ICreateErrorInfo> set;
  ASSERT_EQ(S_OK, second->QueryInterface(IID_ICreateErrorInfo, reinterpret_cast<void**>(&set)));
  // SetSource takes a non-const string by its declaration, hence the cast.
  ASSERT_EQ(S_OK, set->SetSource(const_cast<LPOLESTR>(u"Explicit")));
  Bstr explicitSource;
  ASSERT_EQ(S_OK, second->GetSource(&explicitSource));
  EXPECT_EQ(u"Explicit", explicitSource.View());
  ASSERT_EQ(S_OK, _AtlModule.DllUnregisterServer());
}

TEST(AtlModuleRegistration, InstallForTheUserWritesTheUserHive) {
  sorv::testing::TempRegistry registry;
  // Installing for the user sends the scripts' HKCR writes to the user hive for the duration of
  // the call, so the machine hive must stay without the key.
  ASSERT_EQ(S_OK, _AtlModule.DllInstall(TRUE, u"user"));
  EXPECT_NE(u"<missing>", ReadString(HKEY_CURRENT_USER, u"Software\\Classes\\" + kRegisteredKey));
  EXPECT_EQ(u"<missing>", ReadString(HKEY_LOCAL_MACHINE, u"Software\\Classes\\" + kRegisteredKey));
  // The override ended with the call: HKCR writes reach the machine hive again.
  ASSERT_EQ(ERROR_SUCCESS, RegSetKeyValueW(HKEY_CLASSES_ROOT, u"AtlTest.Probe", nullptr, REG_SZ, u"p", 4));
  EXPECT_EQ(u"p", ReadString(HKEY_LOCAL_MACHINE, u"Software\\Classes\\AtlTest.Probe"));
  // Upper case here and lower case above: the word is compared without regard to case.
  ASSERT_EQ(S_OK, _AtlModule.DllInstall(FALSE, u"USER"));
  EXPECT_EQ(u"<missing>", ReadString(HKEY_CURRENT_USER, u"Software\\Classes\\" + kRegisteredKey));
  // An unknown word is an error and not silently treated as a machine-wide install.
  EXPECT_EQ(E_INVALIDARG, _AtlModule.DllInstall(TRUE, u"everyone"));
}

// --- Aggregation ----------------------------------------------------------

// An outer unknown that counts what reaches it and answers ITestBaz itself.
class FakeOuter : public ITestBaz {
 public:
  // Counts the query before deciding, so refused ones are included. A successful answer adds a
  // reference, as COM requires, and the caller must release it.
  STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
    ++queries;
    lastIid = riid;
    if (IsEqualIID(riid, IID_IUnknown)) {
      *ppv = static_cast<ITestBaz*>(this);
    } else if (IsEqualIID(riid, IID_ITestBaz)) {
      *ppv = static_cast<ITestBaz*>(this);
    } else {
      *ppv = nullptr;
      return E_NOINTERFACE;
    }
    ++refs;
    return S_OK;
  }
  STDMETHOD_(ULONG, AddRef)() override { return ++refs; }
  // Does not delete at zero, because the object lives on the test's stack.
  STDMETHOD_(ULONG, Release)() override { return --refs; }
  STDMETHOD(Baz)() override { return S_OK; }
  // Starts at 1 for the test itself, so a balanced test ends at 1.
  ULONG refs = 1;
  int queries = 0;
  IID lastIid = GUID_NULL;
};

TEST(AtlAggregation, InnerDelegatesToTheOuterUnknown) {
  FakeOuter outer;
  int alive = g_thingAlive;
  ComPtr<IClassFactory> cf = Factory(CLSID_TestThing);
  IUnknown* inner = nullptr;  // the inner's non-delegating unknown
  // An aggregated object is created with IID_IUnknown, since that is how the outer gets the
  // inner's own unknown. It is held as a raw pointer here so that the count returned by its
  // Release can be checked.
  ASSERT_EQ(S_OK, cf->CreateInstance(&outer, IID_IUnknown, reinterpret_cast<void**>(&inner)));
  ASSERT_NE(nullptr, inner);
  EXPECT_NE(static_cast<IUnknown*>(&outer), inner);
  EXPECT_EQ(1u, outer.refs) << "creating the inner must not count on the outer";

  // Interfaces of the inner, obtained through the non-delegating unknown,
  // count on the outer.
  ITestBar* bar = nullptr;
  // The query goes to the inner, but the reference lands on the outer, which goes from 1 to 2.
  ASSERT_EQ(S_OK, inner->QueryInterface(IID_ITestBar, reinterpret_cast<void**>(&bar)));
  EXPECT_EQ(2u, outer.refs);
  bar->AddRef();
  EXPECT_EQ(3u, outer.refs);
  bar->Release();
  // QueryInterface on an inner interface is the outer's.
  int queries = outer.queries;
  ITestBaz* baz = nullptr;
  ASSERT_EQ(S_OK, bar->QueryInterface(IID_ITestBaz, reinterpret_cast<void**>(&baz)));
  EXPECT_EQ(queries + 1, outer.queries);
  EXPECT_EQ(static_cast<ITestBaz*>(&outer), baz);
  baz->Release();
  IUnknown* identity = nullptr;
  ASSERT_EQ(S_OK, bar->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)));
  // Identity of the whole is the outer's, even when asked through an interface of the inner.
  EXPECT_EQ(static_cast<IUnknown*>(&outer), identity);
  identity->Release();
  bar->Release();
  EXPECT_EQ(1u, outer.refs);

  // The non-delegating unknown keeps the inner alive on its own.
  EXPECT_EQ(alive + 1, g_thingAlive);
  // bar was released first: its Release goes through the outer, and the inner's code must still
  // exist for that. This last reference then destroys the inner.
  EXPECT_EQ(0u, inner->Release());
  EXPECT_EQ(alive, g_thingAlive);
  // The factory counts as a module lock, so it has to go before the check for zero.
  cf = nullptr;
  EXPECT_EQ(0, ModuleLocks());
}

TEST(AtlAggregation, FactoryRulesForAnOuterUnknown) {
  FakeOuter outer;
  struct Case {
    const CLSID* clsid;
    IUnknown* outer;
    const IID* iid;
    HRESULT expected;
  };
  // CTestPart appears with and without an outer, and the same class gives E_FAIL or S_OK. The
  // first row fails for its interface id although CTestThing allows aggregation.
  const Case cases[] = {
      // With an outer unknown only IID_IUnknown may be asked for.
      {&CLSID_TestThing, &outer, &IID_ITestBar, CLASS_E_NOAGGREGATION},
      {&CLSID_TestSolo, &outer, &IID_IUnknown, CLASS_E_NOAGGREGATION},
      {&CLSID_TestSolo, nullptr, &IID_ITestFoo, S_OK},
      {&CLSID_TestPart, nullptr, &IID_ITestFoo, E_FAIL},
      {&CLSID_TestPart, &outer, &IID_IUnknown, S_OK},
  };
  for (const Case& c : cases) {
    ComPtr<IClassFactory> cf = Factory(*c.clsid);
    // Non-null at the start, so the failing rows prove that the factory clears it.
    void* out = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(c.expected, cf->CreateInstance(c.outer, *c.iid, &out));
    if (SUCCEEDED(c.expected)) {
      ASSERT_NE(nullptr, out);
      // In the aggregated row this is the inner's own unknown, so the release destroys the object
      // without touching the outer's count.
      static_cast<IUnknown*>(out)->Release();
    } else {
      EXPECT_EQ(nullptr, out);
    }
  }
  // Neither the refused calls nor the aggregated one left a reference on the outer.
  EXPECT_EQ(1u, outer.refs);
  EXPECT_EQ(0, ModuleLocks());
}

// An outer class that aggregates CTestThing, the way servers compose.
class ATL_NO_VTABLE COuter : public CComObjectRootEx<CComMultiThreadModel>, public ITestFoo {
 public:
  // Holds a reference during FinalConstruct. The count is still zero then, and a matched AddRef
  // and Release by the inner would otherwise destroy the object while it is being built.
  DECLARE_PROTECT_FINAL_CONSTRUCT()
  DECLARE_GET_CONTROLLING_UNKNOWN()
  BEGIN_COM_MAP(COuter)
  COM_INTERFACE_ENTRY(ITestFoo)
  COM_INTERFACE_ENTRY_AGGREGATE(IID_ITestBar, m_inner.p)
  END_COM_MAP()
  HRESULT FinalConstruct() {
    // Goes through the creator class because an outer unknown has to be passed. The inner's own
    // unknown is stored, so m_inner adds no reference to this object and forms no cycle.
    return CTestThing::_CreatorClass::CreateInstance(GetControllingUnknown(), IID_IUnknown,
                                                     reinterpret_cast<void**>(&m_inner));
  }
  // Lets the inner go while this object is still complete, since the inner may call its outer as
  // it is torn down.
  void FinalRelease() { m_inner = nullptr; }
  STDMETHOD(Foo)(LONG* value) override {
    *value = 1;
    return S_OK;
  }
  ComPtr<IUnknown> m_inner;
};

TEST(AtlAggregation, OuterClassExposesTheInnerInterfaces) {
  int alive = g_thingAlive;
  {
    CComObject<COuter>* raw = nullptr;
    ASSERT_EQ(S_OK, CComObject<COuter>::CreateInstance(&raw));
    // The object starts with a count of zero and this is its first reference.
    ComPtr<ITestFoo> foo(raw);
    ComPtr<ITestBar> bar;
    ASSERT_EQ(S_OK, foo.QueryInterface(&bar));
    LONG value = 0;
    EXPECT_EQ(S_OK, bar->Bar(&value));
    EXPECT_EQ(42, value);
    // bar belongs to the inner and foo to the outer, yet both must lead to the same IUnknown.
    EXPECT_TRUE(bar.IsEqualObject(foo));
    ComPtr<ITestFoo> back;
    EXPECT_EQ(S_OK, bar.QueryInterface(&back));
    EXPECT_EQ(foo.p, back.p);
    // foo, bar and back each hold one reference, and bar's is counted on the outer although the
    // inner implements it.
    EXPECT_EQ(3u, RefCount(foo));
    EXPECT_EQ(alive + 1, g_thingAlive);
  }
  // Leaving the block released the outer, which must have taken its inner with it.
  EXPECT_EQ(alive, g_thingAlive);
  EXPECT_EQ(0, ModuleLocks());
}

// CComPolyObject: the same class standalone or aggregated.
class ATL_NO_VTABLE CPoly : public CComObjectRootEx<CComMultiThreadModel>,
                            public CComCoClass<CPoly, &CLSID_TestPart>,
                            public ITestFoo {
 public:
  // Borrows CTestPart's CLSID but has no OBJECT_ENTRY_AUTO, so the module's map still leads to
  // CTestPart and this class is created directly.
  DECLARE_POLY_AGGREGATABLE(CPoly)
  BEGIN_COM_MAP(CPoly)
  COM_INTERFACE_ENTRY(ITestFoo)
  END_COM_MAP()
  STDMETHOD(Foo)(LONG* value) override {
    *value = 9;
    return S_OK;
  }
};

TEST(AtlAggregation, PolyObjectWorksBothWays) {
  ComPtr<ITestFoo> solo;
  ASSERT_EQ(S_OK, CPoly::CreateInstance(&solo));
  ComPtr<IUnknown> identity;
  ASSERT_EQ(S_OK, solo.QueryInterface(&identity));
  ComPtr<ITestFoo> again;
  ASSERT_EQ(S_OK, identity.QueryInterface(&again));
  EXPECT_EQ(solo.p, again.p);
  // solo, identity and again count on the same object when it stands alone.
  EXPECT_EQ(3u, RefCount(solo));

  FakeOuter outer;
  ComPtr<IUnknown> inner;
  ASSERT_EQ(S_OK, CPoly::_CreatorClass::CreateInstance(&outer, IID_IUnknown, reinterpret_cast<void**>(&inner)));
  ComPtr<ITestFoo> foo;
  ASSERT_EQ(S_OK, inner.QueryInterface(&foo));
  // The test's own reference plus the one foo holds through the inner.
  EXPECT_EQ(2u, outer.refs);
  // foo goes before inner: its Release passes through the inner object, which ends with the next
  // line.
  foo = nullptr;
  inner = nullptr;
  EXPECT_EQ(1u, outer.refs);
}

}  // namespace
