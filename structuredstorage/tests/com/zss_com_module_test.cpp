// The server module: what regsvr registers, the exports, when the module can
// be unloaded, aggregation, the interfaces each object answers, and
// dispatch through the type library.
#include <set>

#include "platform/module.h"
#include "platform/registry.h"
#include "testing/elf_exports.h"
#include "testing/registry_keys.h"
#include "testing/temp_registry.h"
#include "zss_com_test_support.h"

namespace sorv::zss::server::test {
namespace {

constexpr char16_t kClassKey[] = u"CLSID\\{8098371E-98AD-0195-BEF3-21B9A51D6B3E}";

// A string value of HKCR\subKey ("<missing>" when the key or value is missing).
std::u16string ReadValue(const std::u16string& subKey, const char16_t* name = nullptr) {
  // HKEY_CLASSES_ROOT merges the user's and the machine's classes, so a value found here does not
  // tell which of the two holds it. A null name reads the key's default value.
  return sorv::testing::ReadString(HKEY_CLASSES_ROOT, subKey, name);
}

bool KeyExists(const std::u16string& subKey) { return sorv::testing::KeyExists(HKEY_CLASSES_ROOT, subKey); }

using ZssModule = ZssComTest;

// The body runs no regsvr itself: it reads a registration that must already be in place when it
// starts.
TEST_F(ZssModule, RegsvrRegistersTheClassItsProgIdsAndTheTypeLibrary) {
  const std::u16string clsidText = u"{8098371E-98AD-0195-BEF3-21B9A51D6B3E}";
  struct Case {
    std::u16string key;
    const char16_t* value;
    std::u16string expected;
  };
  // Each row is key, value name and expected text. Only ThreadingModel is a named value; the null
  // rows read the default value of their key.
  const Case cases[] = {
      {u"Sorvana.StructuredStorage.ZSSFiles.1", nullptr, u"ZSSFiles Class"},
      {u"Sorvana.StructuredStorage.ZSSFiles.1\\CLSID", nullptr, clsidText},
      {u"Sorvana.StructuredStorage.ZSSFiles", nullptr, u"ZSSFiles Class"},
      {u"Sorvana.StructuredStorage.ZSSFiles\\CLSID", nullptr, clsidText},
      {u"Sorvana.StructuredStorage.ZSSFiles\\CurVer", nullptr, u"Sorvana.StructuredStorage.ZSSFiles.1"},
      {kClassKey, nullptr, u"ZSSFiles Class"},
      {std::u16string(kClassKey) + u"\\ProgID", nullptr, u"Sorvana.StructuredStorage.ZSSFiles.1"},
      {std::u16string(kClassKey) + u"\\VersionIndependentProgID", nullptr, u"Sorvana.StructuredStorage.ZSSFiles"},
      {std::u16string(kClassKey) + u"\\InprocServer32", nullptr, platform::ToUtf16(ServerPath())},
      {std::u16string(kClassKey) + u"\\InprocServer32", u"ThreadingModel", u"Free"},
      {std::u16string(kClassKey) + u"\\TypeLib", nullptr, u"{8098371E-98AD-0190-BEF3-21B9A51D6B3E}"},
  };
  // The key is added to the message because several rows expect the same text, such as "ZSSFiles
  // Class", and the values alone would not show which row failed.
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, ReadValue(c.key, c.value)) << platform::ToUtf8(c.key);
  }
  EXPECT_TRUE(KeyExists(std::u16string(kClassKey) + u"\\Programmable"));
  // Nothing for marshalling: no proxy/stub classes, no interface keys.
  EXPECT_FALSE(KeyExists(u"CLSID\\{8098371E-98AD-0191-BEF3-21B9A51D6B3E}"));
  EXPECT_FALSE(KeyExists(u"Interface\\{8098371E-98AD-0191-BEF3-21B9A51D6B3E}"));

  ComPtr<ITypeLib> library;
  // Loading by LIBID goes through the registry, so this proves the type library's own
  // registration, which the class's TypeLib value checked above only points to.
  ASSERT_EQ(S_OK, LoadRegTypeLib(LIBID_StructuredStorage, 1, 0, 0x409, &library));
  Bstr name, help;
  // Member id -1 asks for the documentation of the library itself, not of one of its types.
  ASSERT_EQ(S_OK, library->GetDocumentation(-1, &name, &help, nullptr, nullptr));
  EXPECT_EQ(u"StructuredStorage", name.View());
  EXPECT_EQ(u"Structured Storage", help.View());
}

// Takes the registration away, checks that lookups fail, then registers again. The second half
// also shows that registering works from the state that unregistering leaves.
TEST_F(ZssModule, UnregistrationRemovesWhatRegistrationWrote) {
  ChildResult unreg = RunTool("regsvr", {"/u", "/s", ServerPath()});
  ASSERT_EQ(0, unreg.exitCode) << unreg.err;
  EXPECT_FALSE(KeyExists(kClassKey));
  EXPECT_FALSE(KeyExists(u"Sorvana.StructuredStorage.ZSSFiles"));
  EXPECT_FALSE(KeyExists(u"Sorvana.StructuredStorage.ZSSFiles.1"));
  ComPtr<ITypeLib> library;
  // FAILED is enough here, as only the lookup's failure matters; the class lookup below is held to
  // one exact code.
  EXPECT_TRUE(FAILED(LoadRegTypeLib(LIBID_StructuredStorage, 1, 0, 0x409, &library)));
  ComPtr<IZSSFiles> files;
  // REGDB_E_CLASSNOTREG means the lookup itself failed. A class key left behind with a broken
  // server path would give another error.
  EXPECT_EQ(REGDB_E_CLASSNOTREG, CoCreateInstance(CLSID_ZSSFiles, nullptr, CLSCTX_INPROC_SERVER, IID_IZSSFiles,
                                                  reinterpret_cast<void**>(&files)));
  ChildResult reg = RunTool("regsvr", {"/s", ServerPath()});
  ASSERT_EQ(0, reg.exitCode) << reg.err;
  // The server path stands for the whole registration here; the full list of keys is compared in
  // the first test.
  EXPECT_EQ(platform::ToUtf16(ServerPath()), ReadValue(std::u16string(kClassKey) + u"\\InprocServer32"));
}

TEST_F(ZssModule, PerUserRegistrationLandsInTheUsersClasses) {
  sorv::testing::TempRegistry own;  // a registry without the machine-wide registration
  // As with regsvr32, /n leaves out DllRegisterServer and /i:user hands "user" to DllInstall, so
  // only the per-user path of the server runs.
  ASSERT_EQ(0, RunTool("regsvr", {"/s", "/i:user", "/n", ServerPath()}).exitCode);
  HKEY key = nullptr;
  // Opened under HKEY_CURRENT_USER by name, since the merged HKEY_CLASSES_ROOT could not prove
  // which hive was written.
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_CURRENT_USER,
                                         (u"Software\\Classes\\" + std::u16string(kClassKey) + u"\\InprocServer32").c_str(),
                                         0, KEY_READ, &key));
  RegCloseKey(key);
  // Opens the class key itself and not a subkey, so anything written below it for the machine
  // would show. A failed open gives no handle, so there is nothing to close.
  EXPECT_NE(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, (u"Software\\Classes\\" + std::u16string(kClassKey)).c_str(),
                                         0, KEY_READ, &key));
  ComPtr<ITypeLib> library;
  EXPECT_EQ(S_OK, LoadRegTypeLib(LIBID_StructuredStorage, 1, 0, 0x409, &library)) << "registered for the user";
  // The same client call is made before and after unregistering, in a process of its own: exit
  // code 0 while the user's registration exists, 1 once it is gone.
  ChildResult client = RunTool("zss_client", {"progid"});
  EXPECT_EQ(0, client.exitCode) << client.err;

  ASSERT_EQ(0, RunTool("regsvr", {"/s", "/u", "/i:user", "/n", ServerPath()}).exitCode);
  EXPECT_FALSE(KeyExists(kClassKey));
  EXPECT_EQ(1, RunTool("zss_client", {"progid"}).exitCode);
}

TEST_F(ZssModule, ExportsOnlyTheServerFunctionsTypeLibraryAndResources) {
  const std::set<std::string> expected = {"DllCanUnloadNow",     "DllGetClassObject",
                                          "DllInstall",          "DllRegisterServer",
                                          "DllUnregisterServer", "PlatformGetModuleResources",
                                          "PlatformGetTypeLibData"};
  // Whole sets are compared, so an extra export fails the test just as a missing one does.
  EXPECT_EQ(expected, sorv::testing::DynamicExports(ServerPath()));
  // GetModuleHandleW neither loads the server nor adds a reference. It finds the module only
  // because it is already in this process, and the handle must not be freed.
  HMODULE module = GetModuleHandleW(platform::ToUtf16(ServerPath()).c_str());
  ASSERT_NE(nullptr, module);
  char16_t name[64] = {};
  // LoadStringW returns the length without the terminator: "sorv" 4, "Structured" 10 and "Storage"
  // 7 make 21.
  EXPECT_EQ(21, LoadStringW(module, 100, name, 64));
  EXPECT_EQ(u"sorvStructuredStorage", std::u16string(name));
}

// Peels the live objects off one kind at a time and asks the module after each stage.
// DllCanUnloadNow only answers and unloads nothing, so the function pointer stays usable
// throughout.
TEST_F(ZssModule, CanUnloadOnlyWhenNoObjectIsLeft) {
  HMODULE module = GetModuleHandleW(platform::ToUtf16(ServerPath()).c_str());
  ASSERT_NE(nullptr, module);
  auto canUnload = reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, "DllCanUnloadNow"));
  ASSERT_NE(nullptr, canUnload);

  EXPECT_EQ(S_FALSE, canUnload()) << "the fixture's ZSSFiles";
  ComPtr<IZSSStorage> root = CreateFile("unload.zss");
  ComPtr<IZSSStream> stream = NewStream(root, u"s");
  // The factory object and the root go first, so that the stream is the only reference the test
  // still holds. The S_FALSE that follows must then come from the stream or from what it keeps
  // alive.
  files_.Release();
  root.Release();
  EXPECT_EQ(S_FALSE, canUnload()) << "a stream is left";
  stream.Release();
  EXPECT_EQ(S_OK, canUnload());
}

// An outer object that aggregates ZSSFiles and answers everything through it.
class Outer final : public IUnknown {
 public:
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    // IUnknown must be answered here and not passed on: the inner object would return its private
    // IUnknown, and the aggregate would have two identities.
    if (IsEqualIID(riid, IID_IUnknown)) {
      *ppv = static_cast<IUnknown*>(this);
      AddRef();
      return S_OK;
    }
    // Until inner is set, other interfaces get E_NOINTERFACE. The inner object does the counting
    // for what it returns, so there is no AddRef here.
    return inner ? inner->QueryInterface(riid, ppv) : E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
  // Counts only and never deletes, because the object lives on the test's stack.
  STDMETHODIMP_(ULONG) Release() override { return --refs; }
  // The private IUnknown that aggregated creation returns. The test owns this reference and
  // releases it by hand.
  IUnknown* inner = nullptr;
  // Starts at 1 for the test's own hold, the value the count must come back to.
  ULONG refs = 1;
};

TEST_F(ZssModule, ZssFilesCanBeAggregated) {
  Outer outer;
  IZSSFiles* refused = nullptr;
  // COM lets an aggregated object be created only through IUnknown, since the outer object needs
  // the private one. Asking for IZSSFiles directly must be refused.
  EXPECT_EQ(CLASS_E_NOAGGREGATION, CoCreateInstance(CLSID_ZSSFiles, &outer, CLSCTX_INPROC_SERVER, IID_IZSSFiles,
                                                    reinterpret_cast<void**>(&refused)));
  ASSERT_EQ(S_OK, CoCreateInstance(CLSID_ZSSFiles, &outer, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                   reinterpret_cast<void**>(&outer.inner)));
  IZSSFiles* files = nullptr;
  // References on the inner object's other interfaces are counted by the outer one. The count goes
  // from 1 to 2 here and to 3 with identity below, then back to 2 and 1 as the two are released.
  ASSERT_EQ(S_OK, outer.QueryInterface(IID_IZSSFiles, reinterpret_cast<void**>(&files)));
  IUnknown* identity = nullptr;
  ASSERT_EQ(S_OK, files->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)));
  EXPECT_EQ(static_cast<IUnknown*>(&outer), identity) << "the aggregate's identity is the outer object";
  identity->Release();
  LONGLONG size = -1;
  // No file of this name is created in the test. Size starts at -1, so the 0 expected below must
  // have been written by the call.
  EXPECT_EQ(S_OK, files->GetStorageSize(BPath("nothing"), &size));
  EXPECT_EQ(0, size);
  files->Release();
  // Released last: this gives up the reference that keeps the inner object alive, and files points
  // into that object.
  outer.inner->Release();
  EXPECT_EQ(1u, outer.refs);
}

// Releases what it gets, so that probing an object leaves its reference count as it was.
bool Answers(IUnknown* object, REFIID iid) {
  IUnknown* result = nullptr;
  HRESULT hr = object->QueryInterface(iid, reinterpret_cast<void**>(&result));
  if (result) result->Release();
  return hr == S_OK;
}

TEST_F(ZssModule, EachObjectAnswersItsInterfacesAndErrorInfoForItsMainOne) {
  ComPtr<IZSSStorage> root = CreateFile("itf.zss");
  ComPtr<IZSSStorage> storage = NewStorage(root, u"sub");
  ComPtr<IZSSStream> stream = NewStream(root, u"s");
  ComPtr<IPhysicalByteArray> array;
  ASSERT_EQ(S_OK, files_->CreateByteArray(BPath("raw"), zssFlags_AccessReadWrite, &array));

  struct Case {
    const char* object;
    // Borrowed pointers: the ComPtr variables above and files_ hold the references and must
    // outlive the table.
    IUnknown* unknown;
    std::vector<IID> answered, refused;
    IID errorInfo;
  };
  const Case cases[] = {
      {"ZSSFiles", files_, {IID_IZSSFiles, IID_IDispatch, IID_ISupportErrorInfo}, {IID_IStorage, IID_IZSSStorage},
       IID_IZSSFiles},
      {"root", root, {IID_IZSSStorage, IID_IDispatch, IID_ISupportErrorInfo, IID_IStorage, IID_IZSSStatistics},
       {IID_IStream, IID_IZSSFiles}, IID_IZSSStorage},
      {"storage", storage, {IID_IZSSStorage, IID_IDispatch, IID_ISupportErrorInfo, IID_IStorage},
       {IID_IZSSStatistics, IID_IStream}, IID_IZSSStorage},
      {"stream", stream, {IID_IZSSStream, IID_ISupportErrorInfo, IID_IStream, IID_ISequentialStream},
       {IID_IDispatch, IID_IStorage}, IID_IZSSStream},
      {"byte array", array, {IID_IPhysicalByteArray, IID_ISupportErrorInfo, IID_IZSSStatistics},
       {IID_IStream, IID_IZSSStream}, IID_IPhysicalByteArray},
  };
  for (const Case& c : cases) {
    for (const IID& iid : c.answered) EXPECT_TRUE(Answers(c.unknown, iid)) << c.object;
    for (const IID& iid : c.refused) EXPECT_FALSE(Answers(c.unknown, iid)) << c.object;
    ComPtr<ISupportErrorInfo> support;
    ASSERT_EQ(S_OK, c.unknown->QueryInterface(IID_ISupportErrorInfo, reinterpret_cast<void**>(&support)));
    EXPECT_EQ(S_OK, support->InterfaceSupportsErrorInfo(c.errorInfo)) << c.object;
    // IStorage is nobody's main interface. The root and the storage answer it through
    // QueryInterface, yet must still say S_FALSE for its error info.
    EXPECT_EQ(S_FALSE, support->InterfaceSupportsErrorInfo(IID_IStorage)) << c.object;
  }
  // One identity per object, whichever interface is asked.
  IUnknown* a = nullptr;
  IUnknown* b = nullptr;
  ComPtr<IStorage> view;
  ASSERT_EQ(S_OK, root->QueryInterface(IID_IStorage, reinterpret_cast<void**>(&view)));
  ASSERT_EQ(S_OK, root->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&a)));
  // COM promises equal pointers only for IUnknown, so both sides are asked for it; root and view
  // themselves may differ.
  ASSERT_EQ(S_OK, view->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&b)));
  EXPECT_EQ(a, b);
  a->Release();
  b->Release();
}

// A failed lookup is reported here and the caller goes on with DISPID_UNKNOWN, or whatever the
// call stored, which then fails the comparison with the expected id.
DISPID IdOf(IDispatch* dispatch, const char16_t* name) {
  DISPID id = DISPID_UNKNOWN;
  LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
  EXPECT_EQ(S_OK, dispatch->GetIDsOfNames(IID_NULL, names, 1, 0x409, &id)) << platform::ToUtf8(name);
  return id;
}

TEST_F(ZssModule, DispatchFollowsTheTypeLibrary) {
  ComPtr<IDispatch> dispatch;
  ASSERT_EQ(S_OK, files_->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch)));
  const char16_t* members[] = {u"OpenStorage",   u"CreateStorage",   u"DeleteStorage",
                               u"GetStorageSize", u"GetStorageSize32", u"OpenByteArray",
                               u"CreateByteArray", u"SetFileTime",     u"CreateStorageOnInterface",
                               u"OpenStorageOnInterface"};
  // The ids follow the order of the array, starting at 1: GetStorageSize at index 3 has id 4, the
  // one used with Invoke below.
  for (DISPID i = 0; i < 10; ++i) EXPECT_EQ(i + 1, IdOf(dispatch, members[i]));

  // GetStorageSize(name, [out] size) through Invoke: arguments in reverse.
  ComPtr<IZSSStorage> root = CreateFile("dispatch.zss");
  // Drops the only reference held here before the size is asked for by name.
  root.Release();
  LONGLONG size = -1;
  VARIANT args[2];
  VariantInit(&args[0]);
  VariantInit(&args[1]);
  // args[0] is the last parameter, the out size, passed by reference so that the result lands in
  // size.
  args[0].vt = VT_I8 | VT_BYREF;
  args[0].pllVal = &size;
  Bstr path = BPath("dispatch.zss");
  args[1].vt = VT_BSTR;
  // Borrows the string that path holds, so args[1] must not be cleared with VariantClear.
  args[1].bstrVal = path;
  DISPPARAMS params = {args, nullptr, 2, 0};
  EXPECT_EQ(S_OK, dispatch->Invoke(4, IID_NULL, 0x409, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr));
  // A new container made with CreateFile's default flags measures 2 * 8192 = 16384 bytes.
  EXPECT_EQ(8192 * 2, size);

  ComPtr<ITypeInfo> info;
  ASSERT_EQ(S_OK, dispatch->GetTypeInfo(0, 0x409, &info));
  Bstr doc;
  // Id 1 is OpenStorage in the list above, so this is the help text of that method.
  ASSERT_EQ(S_OK, info->GetDocumentation(1, nullptr, &doc, nullptr, nullptr));
  EXPECT_EQ(u"Opens a file and returns a storage interface", doc.View());
}

TEST_F(ZssModule, StorageDispatchRefusesThePropertyBufferMembers) {
  ComPtr<IZSSStorage> root = CreateFile("dispatch2.zss");
  // The returned stream is dropped at once, but the element stays in the storage. It is the 1 that
  // GetElementCount reports below.
  NewStream(root, u"a");
  ComPtr<IDispatch> dispatch;
  ASSERT_EQ(S_OK, root->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch)));
  EXPECT_EQ(7, IdOf(dispatch, u"GetElementCount"));
  EXPECT_EQ(14, IdOf(dispatch, u"Flush"));
  INT count = -1;
  VARIANT arg;
  VariantInit(&arg);
  arg.vt = VT_INT | VT_BYREF;
  arg.pintVal = &count;
  DISPPARAMS params = {&arg, nullptr, 1, 0};
  EXPECT_EQ(S_OK, dispatch->Invoke(7, IID_NULL, 0x409, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr));
  EXPECT_EQ(1, count);

  // 24 property bytes cannot travel in a VARIANT: refused before the call.
  for (DISPID id = 10; id <= 13; ++id) {
    // The params of the call above are reused for the four ids. The expected code is about a type,
    // so the refusal does not depend on suitable arguments.
    EXPECT_EQ(DISP_E_BADVARTYPE, dispatch->Invoke(id, IID_NULL, 0x409, DISPATCH_METHOD, &params, nullptr, nullptr,
                                                  nullptr))
        << id;
  }

  // IZSSStatistics keeps its own dispatch.
  ComPtr<IZSSStatistics> statistics;
  ASSERT_EQ(S_OK, root->QueryInterface(IID_IZSSStatistics, reinterpret_cast<void**>(&statistics)));
  // The interface pointer itself serves as the IDispatch here, so the name is looked up among the
  // members of IZSSStatistics and not those of the storage.
  EXPECT_EQ(5, IdOf(statistics, u"GetTotalTime"));
}

}  // namespace
}  // namespace sorv::zss::server::test
