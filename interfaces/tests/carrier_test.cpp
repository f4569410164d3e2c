// The carrier, sorvRecordingInterface.olb: its exports and string table, and
// its registration by regsvr (a child process, like any installer) and by a
// host that loads it, machine-wide and per user, in a temporary registry:
// exactly the TypeLib and Interface entries of the library afterwards, and
// none after unregistering.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/com.h"
#include "platform/messages.h"
#include "platform/module.h"
#include "platform/oleauto.h"
#include "platform/registry.h"
#include "platform/typelib.h"
#include "platform/utf.h"
#include "recording_interface_contract.h"
#include "testing/child_process.h"
#include "testing/registration_test.h"
#include "testing/registry_keys.h"

namespace {

using namespace sorv::testing;

// CarrierPath appends this name to the bin folder; the resulting path is also the text expected as
// the linux64 value in the registry.
constexpr char kCarrierFile[] = "sorvRecordingInterface.olb";
// ExpectValues expects this CLSID as the proxy of a row whose dispatchOnly is false, and
// kDispatchMarshaler where it is true.
constexpr const char16_t* kAutomationMarshaler = u"{00020424-0000-0000-C000-000000000046}";
constexpr const char16_t* kDispatchMarshaler = u"{00020420-0000-0000-C000-000000000046}";

// Every key below Software of one hive once the library is registered there.
std::vector<std::string> RegisteredKeys() {
  const std::u16string typeLib = std::u16string(u"Software\\Classes\\TypeLib\\") + contract::kLibid;
  // The containers stand beside the library's own keys because ExpectRegistered compares the whole
  // hive with this list: a missing parent fails as surely as an extra key.
  std::vector<std::u16string> keys = {
      u"Software",
      u"Software\\Classes",
      u"Software\\Classes\\Interface",
      u"Software\\Classes\\TypeLib",
      typeLib,
      typeLib + u"\\1.0",
      typeLib + u"\\1.0\\409",
      typeLib + u"\\1.0\\409\\linux64",
      typeLib + u"\\1.0\\FLAGS",
      typeLib + u"\\1.0\\HELPDIR",
  };
  // An interface adds four keys, so n rows of the contract give 10 + 4n keys in all.
  for (const contract::InterfaceRow& row : contract::kInterfaces) {
    const std::u16string key = std::u16string(u"Software\\Classes\\Interface\\") + row.iid;
    // The empty suffix adds the interface's own key; the other three are its children.
    for (const char16_t* sub : {u"", u"\\ProxyStubClsid", u"\\ProxyStubClsid32", u"\\TypeLib"})
      keys.push_back(key + sub);
  }
  std::vector<std::string> out;
  for (const std::u16string& key : keys) out.push_back(platform::ToUtf8(key));
  // EXPECT_EQ compares vectors element by element, so the order has to be the one in which Keys
  // lists the hive.
  std::sort(out.begin(), out.end());
  return out;
}

// What is left of a hive after unregistering: the containers, nothing of ours.
const std::vector<std::string> kLeftAfterUnregistering = {"Software", "Software\\Classes",
                                                          "Software\\Classes\\Interface", "Software\\Classes\\TypeLib"};

// The path is compared as text in ExpectValues, so what regsvr or LoadLibraryW is given must reach
// the registry unchanged.
std::string CarrierPath() { return BinFolder() + "/" + kCarrierFile; }

enum class Where { kMachine, kUser };

// Both checking methods look at the two hives on each call, so a registration that lands in the
// wrong hive, or in both, fails even when the expected entries are right.
class Carrier : public sorv::testing::RegistrationTest {
 protected:
  // Checks that the library's entries are where expected and nowhere else.
  void ExpectRegistered(Where where) {
    for (HKEY hive : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
      // True for one of the two hives: with kUser the pass over the machine hive gives false and
      // goes to the search for strays.
      const bool here = (where == Where::kMachine && hive == HKEY_LOCAL_MACHINE) ||
                        (where == Where::kUser && hive == HKEY_CURRENT_USER);
      SCOPED_TRACE(hive == HKEY_LOCAL_MACHINE ? "machine hive" : "user hive");
      std::vector<std::string> keys = Keys(hive);
      if (here) {
        EXPECT_EQ(RegisteredKeys(), keys);
        ExpectValues(hive);
      } else {
        // Containers are tolerated here, since an earlier case of the same test may have left
        // them. The trailing backslash in the patterns makes the difference:
        // "Software\Classes\TypeLib" passes, while a key below it fails.
        for (const std::string& key : keys) {
          EXPECT_EQ(std::string::npos, key.find("Classes\\TypeLib\\")) << key;
          EXPECT_EQ(std::string::npos, key.find("Classes\\Interface\\")) << key;
        }
      }
    }
  }

  // Compares the texts behind the keys. ExpectRegistered calls it after the key list, which
  // already covers that the keys exist.
  void ExpectValues(HKEY hive) {
    const std::u16string version = std::u16string(u"Software\\Classes\\TypeLib\\") + contract::kLibid + u"\\1.0";
    EXPECT_EQ(u"Sorvana Recording Interface", ReadString(hive, version));
    EXPECT_EQ(platform::ToUtf16(CarrierPath()), ReadString(hive, version + u"\\409\\linux64"));
    EXPECT_EQ(u"8", ReadString(hive, version + u"\\FLAGS"));  // LIBFLAG_FHASDISKIMAGE
    EXPECT_EQ(u"", ReadString(hive, version + u"\\HELPDIR"));
    for (const contract::InterfaceRow& row : contract::kInterfaces) {
      SCOPED_TRACE(platform::ToUtf8(row.name));
      const std::u16string key = std::u16string(u"Software\\Classes\\Interface\\") + row.iid;
      // Both ProxyStubClsid keys must carry the same marshaler, chosen per row.
      const char16_t* marshaler = row.dispatchOnly ? kDispatchMarshaler : kAutomationMarshaler;
      EXPECT_EQ(row.name, ReadString(hive, key));
      EXPECT_EQ(marshaler, ReadString(hive, key + u"\\ProxyStubClsid"));
      EXPECT_EQ(marshaler, ReadString(hive, key + u"\\ProxyStubClsid32"));
      EXPECT_EQ(contract::kLibid, ReadString(hive, key + u"\\TypeLib"));
      // "Version" is a named value beside the key's default value, the LIBID. Together they lead
      // from the interface to the library's "1.0" key.
      EXPECT_EQ(u"1.0", ReadString(hive, key + u"\\TypeLib", u"Version"));
    }
  }

  void ExpectNothingLeft() {
    for (HKEY hive : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
      std::vector<std::string> keys = Keys(hive);
      // A hive that was never written has no keys at all, which is as good as one reduced to its
      // containers.
      if (!keys.empty()) {
        EXPECT_EQ(kLeftAfterUnregistering, keys);
      }
    }
  }

};

// ---- regsvr ----

TEST_F(Carrier, RegsvrRegistersMachineWideAndUnregisters) {
  // Without switches the registration has to go to the machine hive.
  ChildResult reg = RunTool("regsvr", {CarrierPath()});
  ASSERT_EQ(0, reg.exitCode) << reg.err;
  ExpectRegistered(Where::kMachine);
  ChildResult unreg = RunTool("regsvr", {"/u", "/s", CarrierPath()});
  ASSERT_EQ(0, unreg.exitCode) << unreg.err;
  ExpectNothingLeft();
}

TEST_F(Carrier, RegsvrRegistersPerUserOrMachineWide) {
  const struct {
    std::vector<std::string> install;  // regsvr's switches
    std::vector<std::string> uninstall;
    // "User" and "user" mean the user hive but "users" the machine hive: the word must match as a
    // whole, in upper or lower case.
    Where where;
  } cases[] = {
      // The host switch (any case), which regsvr also passes to DllInstall.
      {{"/I:USER"}, {"/u", "/n", "/i:user"}, Where::kUser},
      // DllInstall's command alone ("-i" keeps "/i:user" off the command line).
      {{"/n", "-i:User"}, {"/u", "/n", "-i:user"}, Where::kUser},
      {{"/n", "-i:users"}, {"/u", "/n", "-i:users"}, Where::kMachine},
  };
  // The cases share one temporary registry, so each has to end with nothing left before the next
  // starts.
  for (const auto& c : cases) {
    // Copies, because the table is const and the path has to follow the switches.
    std::vector<std::string> install = c.install, uninstall = c.uninstall;
    std::string trace;
    for (const std::string& s : install) trace += s + " ";
    SCOPED_TRACE(trace);
    install.push_back(CarrierPath());
    uninstall.push_back(CarrierPath());
    ChildResult reg = RunTool("regsvr", install);
    ASSERT_EQ(0, reg.exitCode) << reg.err;
    ExpectRegistered(c.where);
    ChildResult unreg = RunTool("regsvr", uninstall);
    ASSERT_EQ(0, unreg.exitCode) << unreg.err;
    ExpectNothingLeft();
  }
}

TEST_F(Carrier, RegsvrReportsAPerUserSwitchThatCannotBeMade) {
  // A user hive that cannot be read: HKCU\Software\Classes cannot be opened.
  const std::string userHive = registry_.folder() + "/HKCU.reg";
  // An ofstream does not create folders, and the write below would fail silently without this one.
  // An existing folder is no error.
  std::filesystem::create_directories(registry_.folder());
  // The temporary stream is closed at the end of the statement, so the child finds the file
  // complete.
  std::ofstream(userHive) << "this is not a registry file\n";
  ChildResult reg = RunTool("regsvr", {"/i:user", CarrierPath()});
  EXPECT_EQ(5, reg.exitCode);
  EXPECT_NE(std::string::npos, reg.err.find("DllRegisterServer")) << reg.err;
  // The HRESULT form of the Win32 code: ERROR_BADDB is 1009, or 0x3F1, placed under 0x80070000.
  EXPECT_NE(std::string::npos, reg.err.find("0x800703F1")) << reg.err;  // ERROR_BADDB
  // The failed switch must not fall back to the machine hive; a missing file proves that more
  // strongly than an empty key list.
  EXPECT_FALSE(std::filesystem::exists(registry_.folder() + "/HKLM.reg")) << "nothing written machine-wide";
}

// ---- Loaded by a host ----

typedef HRESULT(STDAPICALLTYPE* DllInstallFn)(BOOL, LPCWSTR);

// The carrier loaded into this process, fresh: static initialisation runs
// again, so the per-user mode is decided anew.
class LoadedCarrier {
 public:
  // If the carrier is already loaded, module_ stays null and the tests stop at their ASSERT_NE.
  // Loading again would just add a reference, and static initialisation would not run.
  LoadedCarrier() : path_(platform::ToUtf16(CarrierPath())) {
    if (GetModuleHandleW(path_.c_str()) == nullptr) module_ = LoadLibraryW(path_.c_str());
  }
  // Frees what the constructor loaded, then checks that this was the last reference. Otherwise the
  // next LoadedCarrier in this process would not be fresh.
  ~LoadedCarrier() {
    if (module_) FreeLibrary(module_);
    EXPECT_EQ(nullptr, GetModuleHandleW(path_.c_str())) << "the carrier stays loaded";
  }
  HMODULE module() const { return module_; }
  // For exports that take no parameters and return an HRESULT. The address is called as it comes,
  // so `name` has to be an export of the carrier.
  HRESULT Call(const char* name) {
    return reinterpret_cast<HRESULT(STDAPICALLTYPE*)()>(GetProcAddress(module_, name))();
  }
  // `command` goes through unchanged and may be null, which DllInstallCommands uses.
  HRESULT Install(BOOL install, LPCWSTR command) {
    return reinterpret_cast<DllInstallFn>(GetProcAddress(module_, "DllInstall"))(install, command);
  }

 private:
  std::u16string path_;
  HMODULE module_ = nullptr;
};

TEST_F(Carrier, ExportsAndStrings) {
  LoadedCarrier carrier;
  ASSERT_NE(nullptr, carrier.module());
  for (const char* name : {"DllCanUnloadNow", "DllGetClassObject", "DllRegisterServer", "DllUnregisterServer",
                           "DllInstall", "PlatformGetTypeLibData", "PlatformGetModuleResources"})
    EXPECT_NE(nullptr, GetProcAddress(carrier.module(), name)) << name;
  EXPECT_EQ(nullptr, GetProcAddress(carrier.module(), "RegisterModuleTypeLib")) << "helpers stay hidden";
  EXPECT_EQ(S_OK, carrier.Call("DllCanUnloadNow"));

  typedef HRESULT(STDAPICALLTYPE * GetClassObjectFn)(REFCLSID, REFIID, void**);
  auto getClassObject = reinterpret_cast<GetClassObjectFn>(GetProcAddress(carrier.module(), "DllGetClassObject"));
  // An interface's IID, the null GUID and the library's LIBID: the carrier has no class to offer
  // for any of them.
  for (const GUID* clsid : {&IID_IRecording, &GUID_NULL, &LIBID_RecordingInterface}) {
    // Starts as a non-null marker, so that the null afterwards shows that DllGetClassObject
    // cleared it on failure.
    void* object = reinterpret_cast<void*>(1);
    EXPECT_EQ(CLASS_E_CLASSNOTAVAILABLE, getClassObject(*clsid, IID_IClassFactory, &object));
    EXPECT_EQ(nullptr, object);
  }

  char16_t text[64] = {};
  // LoadStringW returns the length without the terminator: "Recording" and "Interface" have 9
  // characters each, 18 together.
  EXPECT_EQ(18, LoadStringW(carrier.module(), 100, text, 64));
  EXPECT_EQ(std::u16string(u"RecordingInterface"), text);

  // LoadTypeLib on the module's path gives the library.
  ITypeLib* lib = nullptr;
  ASSERT_EQ(S_OK, LoadTypeLib(platform::ToUtf16(CarrierPath()).c_str(), &lib));
  TLIBATTR* attr = nullptr;
  ASSERT_EQ(S_OK, lib->GetLibAttr(&attr));
  EXPECT_EQ(LIBID_RecordingInterface, attr->guid);
  // The attributes belong to the library and have to go back before its last reference is
  // released.
  lib->ReleaseTLibAttr(attr);
  lib->Release();
}

TEST_F(Carrier, HostSwitchRegistersPerUserWithoutDllInstall) {
  // Has to come before the carrier is loaded, because its static initialisation reads the switch.
  PlatformSetCommandLineForTesting(u"C:/host/host.exe -embedding /I:USER");
  {
    // The inner scope unloads the carrier before WhereClassesGo is asked below.
    LoadedCarrier carrier;
    ASSERT_NE(nullptr, carrier.module());
    ASSERT_EQ(S_OK, carrier.Call("DllRegisterServer"));
    ExpectRegistered(Where::kUser);
    ASSERT_EQ(S_OK, carrier.Call("DllUnregisterServer"));
    ExpectNothingLeft();
  }
  EXPECT_EQ("machine", WhereClassesGo()) << "the override ends with the module";
}

TEST_F(Carrier, DllInstallCommands) {
  const struct {
    const char16_t* command;
    Where where;
  } cases[] = {
      {u"User", Where::kUser},
      {u"users", Where::kMachine},
      {nullptr, Where::kMachine},
  };
  for (const auto& c : cases) {
    // A null command cannot be converted to UTF-8, so it gets a name of its own in the trace.
    SCOPED_TRACE(c.command ? platform::ToUtf8(c.command) : std::string("(null)"));
    // A fresh load per case keeps a mode chosen by one command from reaching the next.
    LoadedCarrier carrier;
    ASSERT_NE(nullptr, carrier.module());
    ASSERT_EQ(S_OK, carrier.Install(TRUE, c.command));
    ExpectRegistered(c.where);
    // Uninstalling returns what DllUnregisterServer returns: S_OK, then the
    // failure of removing what is not registered.
    EXPECT_EQ(S_OK, carrier.Install(FALSE, c.command));
    ExpectNothingLeft();
    EXPECT_EQ(TYPE_E_REGISTRYACCESS, carrier.Install(FALSE, c.command));
  }
}

TEST_F(Carrier, PerUserInstallThatCannotOpenTheUsersClassesWritesNothing) {
  // HKEY_CURRENT_USER stands for a read-only key without Software\Classes.
  HKEY readOnly = nullptr;
  // KEY_READ gives a handle through which no subkey can be created, so opening the user's classes
  // for writing is denied.
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\ReadOnlyUser", 0, nullptr, 0, KEY_READ,
                                           nullptr, &readOnly, nullptr));
  // From here until the override is lifted, HKEY_CURRENT_USER leads to that handle's key; the
  // calls below rely on this after the handle itself is closed.
  ASSERT_EQ(ERROR_SUCCESS, RegOverridePredefKey(HKEY_CURRENT_USER, readOnly));
  RegCloseKey(readOnly);
  const HRESULT denied = HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
  LoadedCarrier carrier;
  ASSERT_NE(nullptr, carrier.module());
  EXPECT_EQ(denied, carrier.Install(TRUE, u"user"));
  // Same loaded module as the failed DllInstall, so this shows that the failure is remembered and
  // plain registration does not turn to the machine hive.
  EXPECT_EQ(denied, carrier.Call("DllRegisterServer")) << "a per-user switch asked for and not made stops registration";
  // Null lifts the override. It has to happen before the user hive is listed, or Keys would look
  // at the read-only key.
  ASSERT_EQ(ERROR_SUCCESS, RegOverridePredefKey(HKEY_CURRENT_USER, nullptr));
  // The test's own key and its parent are all that the machine hive may hold.
  std::vector<std::string> machine = Keys(HKEY_LOCAL_MACHINE);
  EXPECT_EQ((std::vector<std::string>{"Software", "Software\\ReadOnlyUser"}), machine) << "nothing machine-wide";
  EXPECT_TRUE(Keys(HKEY_CURRENT_USER).empty());

  // With the user's classes back, the same call registers per user.
  ASSERT_EQ(S_OK, carrier.Install(TRUE, u"User"));
  ExpectRegistered(Where::kUser);
  // ExpectNothingLeft cannot follow here: the machine hive still holds Software\ReadOnlyUser,
  // which is not in its list. ExpectRegistered accepts that key because it looks for TypeLib and
  // Interface entries alone in the other hive.
  EXPECT_EQ(S_OK, carrier.Install(FALSE, u"user"));
}

}  // namespace
