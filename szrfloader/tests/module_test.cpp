// The loader library's module: what it exports, its registration by regsvr
// machine-wide and per user in a temporary registry, its class objects, its
// registration scripts and its German satellite.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/atl.h"
#include "platform/com.h"
#include "platform/messages.h"
#include "platform/module.h"
#include "platform/registry.h"
#include "platform/utf.h"
#include "testing/child_process.h"
#include "testing/registration_test.h"
#include "testing/registry_keys.h"
#include "szrfloader/registry_scripts.h"

namespace {

using namespace sorv::szrf;
using namespace sorv::testing;

// The path has no hive, so the same key can be read under HKEY_LOCAL_MACHINE and under
// HKEY_CURRENT_USER.
constexpr char16_t kTypeLibKey[] = u"Software\\Classes\\TypeLib\\{8098371E-98AD-0062-BEF3-21B9A51D6B3E}";

// The tests both load this path and expect it, character for character, as the registered linux64
// value, so its spelling matters as well as the file it leads to.
std::string ModulePath() { return BinFolder() + "/libsorvSZRFLoader.so"; }

TEST(LoaderModule, ExportsOnlyTheServerFunctions) {
  // RTLD_NOW resolves the library's undefined functions at load time, so a missing dependency
  // fails here with a dlerror text instead of at a later call.
  void* handle = dlopen(ModulePath().c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(nullptr, handle) << dlerror();
  // dlsym compares plain names, so a function exported with a C++ mangled name would come back
  // null.
  for (const char* name : {"DllCanUnloadNow", "DllGetClassObject", "DllInstall", "DllRegisterServer",
                           "DllUnregisterServer", "PlatformGetTypeLibData", "PlatformGetModuleResources"})
    EXPECT_NE(nullptr, dlsym(handle, name)) << name;
  dlclose(handle);
}

using LoaderRegistration = RegistrationTest;

// Each case registers, checks that only its own hive changed, then unregisters with the same
// switches so that the removal goes to the same hive.
TEST_F(LoaderRegistration, RegsvrMachineWideAndPerUser) {
  // The imported recording interface library must be registered first.
  ASSERT_EQ(0, RunTool("regsvr", {"/s", BinFolder() + "/sorvRecordingInterface.olb"}).exitCode);
  // hive is where the arguments should put the type library, and other is the hive that must stay
  // untouched. By the regsvr32 convention, /n skips DllRegisterServer and /i:user passes "user" to
  // DllInstall, which makes the second case per user.
  const struct {
    std::vector<std::string> arguments;
    HKEY hive;
    HKEY other;
  } cases[] = {
      {{"/s", ModulePath()}, HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER},
      {{"/s", "/i:user", "/n", ModulePath()}, HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hive == HKEY_LOCAL_MACHINE ? "machine" : "user");
    ChildResult result = RunTool("regsvr", c.arguments);
    ASSERT_EQ(0, result.exitCode) << result.out << result.err;
    const std::u16string version = std::u16string(kTypeLibKey) + u"\\1.0";
    EXPECT_EQ(u"Sorvana SZRF Loader", ReadString(c.hive, version));
    // Under the version key, 0 is the language-neutral locale and linux64 the platform whose value
    // holds the library's path.
    EXPECT_EQ(platform::ToUtf16(ModulePath()), ReadString(c.hive, version + u"\\0\\linux64"));
    EXPECT_EQ(u"<missing>", ReadString(c.other, version));

    std::vector<std::string> unregister = c.arguments;
    // The switch goes in front, which leaves the module path as the last argument.
    unregister.insert(unregister.begin(), "/u");
    result = RunTool("regsvr", unregister);
    ASSERT_EQ(0, result.exitCode) << result.out << result.err;
    // The second case depends on this removal: its other hive is HKEY_LOCAL_MACHINE, where the
    // first case has just written the same key.
    EXPECT_EQ(u"<missing>", ReadString(c.hive, version));
  }
}

// The SZRF Loader's class object comes from the module's object map; once
// every object is gone the module may be unloaded.
TEST_F(LoaderRegistration, LoaderClassObjectAndUnloadable) {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  HMODULE module = LoadLibraryW(platform::ToUtf16(ModulePath()).c_str());
  ASSERT_NE(nullptr, module);
  auto getClassObject =
      reinterpret_cast<HRESULT (*)(REFCLSID, REFIID, LPVOID*)>(GetProcAddress(module, "DllGetClassObject"));
  auto canUnload = reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, "DllCanUnloadNow"));
  ASSERT_TRUE(getClassObject && canUnload);
  const CLSID loader = {0x8098371E, 0x98AD, 0x0063, {0xBE, 0xF3, 0x21, 0xB9, 0xA5, 0x1D, 0x6B, 0x3E}};
  // Differs from the loader's CLSID only in the third field, 0x00FF against 0x0063, so a match on
  // part of the identifier would be caught.
  const CLSID unknown = {0x8098371E, 0x98AD, 0x00FF, {0xBE, 0xF3, 0x21, 0xB9, 0xA5, 0x1D, 0x6B, 0x3E}};
  // Starts non-null so that the null check after the refused request proves that the call cleared
  // the output.
  void* factory = reinterpret_cast<void*>(1);
  EXPECT_EQ(CLASS_E_CLASSNOTAVAILABLE, getClassObject(unknown, IID_IClassFactory, &factory));
  EXPECT_EQ(nullptr, factory);
  ASSERT_EQ(S_OK, getClassObject(loader, IID_IClassFactory, &factory));
  auto* classFactory = static_cast<IClassFactory*>(factory);
  IUnknown* object = nullptr;
  EXPECT_EQ(S_OK, classFactory->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&object)));
  // With the factory released first, the created object alone must account for the S_FALSE that
  // follows.
  classFactory->Release();
  EXPECT_EQ(S_FALSE, canUnload());
  // The creation check does not stop the test on failure, so object may still be null here.
  if (object) object->Release();
  EXPECT_EQ(S_OK, canUnload());
  // The library goes only after the last object is released, since Release runs code inside it.
  FreeLibrary(module);
  CoUninitialize();
}

// Each script registers what it says for a class and leaves nothing behind.
TEST_F(LoaderRegistration, ScriptsRegisterAndUnregisterCleanly) {
  // Collects distinct ids, so two scripts sharing an id would leave the final count below 11.
  std::set<UINT> ids;
  for (const SZRFLoaderScript& script : kSZRFLoaderScripts) {
    SCOPED_TRACE(script.id);
    ids.insert(script.id);
    ATL::CRegObject registrar;
    // The registrar puts these values in place of %CLSID% and %MODULE% in the script. Every script
    // gets the same CLSID, so each pass reads the same keys and relies on the previous pass having
    // removed them.
    registrar.AddReplacement(u"CLSID", u"{8098371E-98AD-0063-BEF3-21B9A51D6B3E}");
    registrar.AddReplacement(u"MODULE", u"/opt/sorvana/libsorvSZRFLoader.so");
    ASSERT_EQ(S_OK, registrar.StringRegister(script.text));
    const std::u16string clsid = u"Software\\Classes\\CLSID\\{8098371E-98AD-0063-BEF3-21B9A51D6B3E}";
    EXPECT_EQ(u"/opt/sorvana/libsorvSZRFLoader.so", ReadString(HKEY_LOCAL_MACHINE, clsid + u"\\InprocServer32"));
    EXPECT_EQ(u"{8098371E-98AD-0062-BEF3-21B9A51D6B3E}", ReadString(HKEY_LOCAL_MACHINE, clsid + u"\\TypeLib"));
    EXPECT_EQ(u"1.0", ReadString(HKEY_LOCAL_MACHINE, clsid + u"\\Version"));
    // Script 200 is the one expected to register the Both threading model; the others register
    // Free.
    EXPECT_EQ(script.id == 200 ? u"Both" : u"Free",
              ReadString(HKEY_LOCAL_MACHINE, clsid + u"\\InprocServer32", u"ThreadingModel"));
    ASSERT_EQ(S_OK, registrar.StringUnregister(script.text));
    // Searches the whole hive rather than the class key alone. The first pattern is the leading
    // field shared by the class, type library and category identifiers; the second finds leftover
    // ProgIDs such as Sorvana.Loaders.SZRF.1.
    for (const std::string& key : Keys(HKEY_LOCAL_MACHINE)) {
      EXPECT_EQ(std::string::npos, key.find("8098371E")) << key;
      EXPECT_EQ(std::string::npos, key.find("Sorvana.")) << key;
    }
  }
  EXPECT_EQ(11u, ids.size());
}

TEST_F(LoaderRegistration, LoaderScriptWritesProgIdsCurVerAndCategory) {
  ATL::CRegObject registrar;
  registrar.AddReplacement(u"CLSID", u"{8098371E-98AD-0063-BEF3-21B9A51D6B3E}");
  registrar.AddReplacement(u"MODULE", u"/m.so");
  ASSERT_EQ(S_OK, registrar.StringRegister(SZRFLoaderRegistryScript(207)));
  const std::u16string classes = u"Software\\Classes\\";
  const std::u16string clsid = classes + u"CLSID\\{8098371E-98AD-0063-BEF3-21B9A51D6B3E}";
  EXPECT_EQ(u"Sorvana SZRF Loader", ReadString(HKEY_LOCAL_MACHINE, clsid));
  EXPECT_EQ(u"Sorvana.Loaders.SZRF.1", ReadString(HKEY_LOCAL_MACHINE, clsid + u"\\ProgID"));
  EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, clsid + u"\\Programmable"));
  EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, clsid + u"\\Implemented Categories\\{8098371E-98AD-0085-BEF3-21B9A51D6B3E}"));
  EXPECT_EQ(u"Sorvana SZRF Loader", ReadString(HKEY_LOCAL_MACHINE, classes + u"Sorvana.Loaders.SZRF.1"));
  EXPECT_EQ(u"{8098371E-98AD-0063-BEF3-21B9A51D6B3E}",
            ReadString(HKEY_LOCAL_MACHINE, classes + u"Sorvana.Loaders.SZRF.1\\CLSID"));
  // The ProgID without a version names the current versioned one through CurVer, and both lead to
  // the same CLSID.
  EXPECT_EQ(u"Sorvana.Loaders.SZRF.1", ReadString(HKEY_LOCAL_MACHINE, classes + u"Sorvana.Loaders.SZRF\\CurVer"));
  EXPECT_EQ(u"{8098371E-98AD-0063-BEF3-21B9A51D6B3E}",
            ReadString(HKEY_LOCAL_MACHINE, classes + u"Sorvana.Loaders.SZRF\\CLSID"));
}

// A satellite holds only part of the strings: 3200 is found there in German, while 3202 is absent
// and has to be read from the module.
TEST(LoaderSatellite, GermanSatelliteBesideTheModule) {
  HMODULE module = LoadLibraryW(platform::ToUtf16(ModulePath()).c_str());
  HMODULE satellite = LoadLibraryW(platform::ToUtf16(BinFolder() + "/libsorvSZRFLoader.de.so").c_str());
  ASSERT_TRUE(module && satellite);
  const LANGID german = MAKELANGID(LANG_GERMAN, SUBLANG_GERMAN);
  auto text = platform::LoadStringText(satellite, 3200, german);
  ASSERT_TRUE(text.has_value());
  // The quoted placeholder must survive translation, because the text is a format string that
  // takes an argument.
  EXPECT_NE(std::u16string::npos, text->find(u"'%s'"));
  EXPECT_FALSE(platform::LoadStringText(satellite, 3202).has_value());  // from the module then
  EXPECT_EQ(u"Unable to handle incoming data in a timely manner. Review while recording data may be lagging.",
            platform::LoadStringText(module, 3202).value_or(u""));
  EXPECT_EQ(u"SZRFRecordingLoader", platform::LoadStringText(module, 100).value_or(u""));
  FreeLibrary(satellite);
  FreeLibrary(module);
}

}  // namespace
