// Per-user registration: the host's "/i:user" switch and DllInstall's "user"
// command, the override of HKEY_CLASSES_ROOT, modules that unload in any
// order without undoing each other's override, and a switch that cannot be
// made failing instead of registering machine-wide.
#include "peruser/per_user_registration.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/module.h"
#include "platform/oleauto.h"
#include "testing/child_process.h"
#include "testing/error_info.h"
#include "testing/registration_test.h"
#include "testing/registry_keys.h"

namespace {

using sorv::peruser::CEnablePerUserRegistration;
using namespace sorv::testing;

class PerUserRegistration : public RegistrationTest {
 protected:
  PerUserRegistration() : RegistrationTest(u"host.exe /s") {}

  // Makes HKEY_CURRENT_USER stand for a key of the machine opened read-only,
  // where HKCU\Software\Classes does not exist and cannot be created.
  void MakeUserClassesUnopenable() {
    HKEY readOnly = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\ReadOnlyUser", 0, nullptr, 0, KEY_READ,
                                             nullptr, &readOnly, nullptr));
    ASSERT_EQ(ERROR_SUCCESS, RegOverridePredefKey(HKEY_CURRENT_USER, readOnly));
    RegCloseKey(readOnly);
  }
};

TEST_F(PerUserRegistration, HostSwitchAnywhereInTheCommandLineInAnyCase) {
  const struct {
    const char16_t* commandLine;
    bool perUser;
  } cases[] = {
      {u"regsvr /i:user server.so", true},
      {u"host.exe /I:USER", true},
      {u"host.exe --flag /I:uSeR --other", true},
      {u"host.exe \"C:/x/i:user/y\"", true},  // anywhere: inside an argument too
      {u"host.exe /i:users", true},           // the switch is found in the longer word
      {u"host.exe -i:user", false},
      {u"host.exe /i:use", false},
      {u"host.exe / i:user", false},
      {u"host.exe", false},
      {u"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(platform::ToUtf8(c.commandLine));
    PlatformSetCommandLineForTesting(c.commandLine);
    {
      CEnablePerUserRegistration registration;
      EXPECT_EQ(c.perUser, registration.IsPerUser());
      EXPECT_EQ(S_OK, registration.Failure());
      EXPECT_EQ(c.perUser ? "user" : "machine", WhereClassesGo());
    }
    EXPECT_EQ("machine", WhereClassesGo()) << "the override ends with the module";
  }
}

TEST_F(PerUserRegistration, DllInstallCommandIsUserExactly) {
  const struct {
    const char16_t* command;
    bool perUser;
  } cases[] = {
      {u"user", true}, {u"User", true},  {u"USER", true},   {u"uSeR", true},   {u"users", false},   {u"use", false},
      {u"", false},    {nullptr, false}, {u" user", false}, {u"user ", false}, {u"/i:user", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command ? platform::ToUtf8(c.command) : std::string("(null)"));
    CEnablePerUserRegistration registration;
    EXPECT_EQ(S_OK, registration.HandleDllInstallCommand(c.command));
    EXPECT_EQ(c.perUser, registration.IsPerUser());
    EXPECT_EQ(c.perUser ? "user" : "machine", WhereClassesGo());
  }
}

TEST_F(PerUserRegistration, OnceOnItStaysOnUntilTheModuleGoes) {
  {
    CEnablePerUserRegistration registration;
    ASSERT_EQ(S_OK, registration.HandleDllInstallCommand(u"user"));
    EXPECT_EQ(S_OK, registration.HandleDllInstallCommand(u""));
    EXPECT_EQ(S_OK, registration.HandleDllInstallCommand(nullptr));
    EXPECT_EQ(S_OK, registration.EnablePerUser());  // on already: nothing more
    EXPECT_TRUE(registration.IsPerUser());
    EXPECT_EQ("user", WhereClassesGo());
  }
  EXPECT_EQ("machine", WhereClassesGo());
}

TEST_F(PerUserRegistration, ModulesEndInAnyOrderWithoutUndoingEachOther) {
  for (bool firstEndsFirst : {true, false}) {
    SCOPED_TRACE(firstEndsFirst ? "first ends first" : "last ends first");
    auto first = std::make_unique<CEnablePerUserRegistration>();
    auto second = std::make_unique<CEnablePerUserRegistration>();
    ASSERT_EQ(S_OK, first->EnablePerUser());
    ASSERT_EQ(S_OK, second->EnablePerUser());
    (firstEndsFirst ? first : second).reset();
    EXPECT_EQ("user", WhereClassesGo()) << "the module still loaded keeps its per-user registration";
    (firstEndsFirst ? second : first).reset();
    EXPECT_EQ("machine", WhereClassesGo());
  }
}

TEST_F(PerUserRegistration, TheHostsOwnOverrideComesBack) {
  HKEY sandbox = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Sandbox", 0, nullptr, 0, KEY_ALL_ACCESS,
                                           nullptr, &sandbox, nullptr));
  ASSERT_EQ(ERROR_SUCCESS, RegOverridePredefKey(HKEY_CLASSES_ROOT, sandbox));
  RegCloseKey(sandbox);
  {
    CEnablePerUserRegistration registration;
    ASSERT_EQ(S_OK, registration.EnablePerUser());
    EXPECT_EQ("user", WhereClassesGo());
  }
  EXPECT_EQ("elsewhere", WhereClassesGo()) << "the host's sandbox again, not the merged view";
}

TEST_F(PerUserRegistration, UserClassesThatCannotBeOpenedFailTheSwitch) {
  MakeUserClassesUnopenable();
  if (HasFatalFailure()) return;
  const HRESULT denied = HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
  CEnablePerUserRegistration registration;
  EXPECT_EQ(denied, registration.HandleDllInstallCommand(u"user"));
  EXPECT_FALSE(registration.IsPerUser()) << "no per-user flag without the user's classes";
  EXPECT_EQ(denied, registration.Failure());
  const TakenErrorInfo info = TakeErrorInfo();
  ASSERT_TRUE(info.present);
  EXPECT_NE(std::u16string::npos, info.description.find(u"HKEY_CURRENT_USER\\Software\\Classes"));
  EXPECT_EQ("machine", WhereClassesGo()) << "no override was made";

  // Once the key can be had, the next attempt succeeds.
  ASSERT_EQ(ERROR_SUCCESS, RegOverridePredefKey(HKEY_CURRENT_USER, nullptr));
  EXPECT_EQ(S_OK, registration.HandleDllInstallCommand(u"USER"));
  EXPECT_TRUE(registration.IsPerUser());
  EXPECT_EQ(S_OK, registration.Failure());
}

TEST_F(PerUserRegistration, HostSwitchThatCannotBeMadeIsKept) {
  MakeUserClassesUnopenable();
  if (HasFatalFailure()) return;
  PlatformSetCommandLineForTesting(u"host.exe /i:user");
  CEnablePerUserRegistration registration;
  EXPECT_FALSE(registration.IsPerUser());
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), registration.Failure());
}

// ---- Across modules: two libraries that link it, as two servers do ----

typedef HRESULT (*HandleCommandFn)(LPCWSTR);
typedef HRESULT (*CheckFn)();
typedef BOOL (*IsPerUserFn)();

class Probe {
 public:
  explicit Probe(const char* name) : path_(platform::ToUtf16(BinFolder() + "/lib" + name + ".so")) {}
  ~Probe() { Unload(); }
  bool Load() {
    if (GetModuleHandleW(path_.c_str()) != nullptr) return false;  // must start fresh
    module_ = LoadLibraryW(path_.c_str());
    return module_ != nullptr;
  }
  // Unloads it; true when it is really gone (its static objects destroyed).
  bool Unload() {
    if (module_ == nullptr) return true;
    FreeLibrary(module_);
    module_ = nullptr;
    return GetModuleHandleW(path_.c_str()) == nullptr;
  }
  HRESULT HandleCommand(LPCWSTR command) {
    return reinterpret_cast<HandleCommandFn>(GetProcAddress(module_, "ProbeHandleDllInstallCommand"))(command);
  }
  HRESULT Check() { return reinterpret_cast<CheckFn>(GetProcAddress(module_, "ProbeCheckPerUserRegistration"))(); }
  bool IsPerUser() { return reinterpret_cast<IsPerUserFn>(GetProcAddress(module_, "ProbeIsPerUser"))() != FALSE; }

 private:
  std::u16string path_;
  HMODULE module_ = nullptr;
};

TEST_F(PerUserRegistration, ServersUnloadInAnyOrder) {
  for (bool aFirst : {true, false}) {
    SCOPED_TRACE(aFirst ? "a unloads first" : "b unloads first");
    Probe a("peruser_probe_a"), b("peruser_probe_b");
    ASSERT_TRUE(a.Load());
    ASSERT_TRUE(b.Load());
    ASSERT_EQ(S_OK, a.HandleCommand(u"user"));
    ASSERT_EQ(S_OK, b.HandleCommand(u"User"));
    EXPECT_TRUE(a.IsPerUser() && b.IsPerUser());
    ASSERT_TRUE((aFirst ? a : b).Unload());
    EXPECT_EQ("user", WhereClassesGo()) << "the server still loaded keeps its per-user registration";
    ASSERT_TRUE((aFirst ? b : a).Unload());
    EXPECT_EQ("machine", WhereClassesGo());
  }
}

TEST_F(PerUserRegistration, ServerLoadedUnderTheHostSwitch) {
  PlatformSetCommandLineForTesting(u"host.exe /I:USER");
  Probe a("peruser_probe_a"), b("peruser_probe_b");
  ASSERT_TRUE(a.Load());
  EXPECT_TRUE(a.IsPerUser()) << "without any DllInstall call";
  EXPECT_EQ(S_OK, a.Check());
  PlatformSetCommandLineForTesting(u"host.exe");
  ASSERT_TRUE(b.Load());
  EXPECT_FALSE(b.IsPerUser()) << "decided at load, by the command line then";
  ASSERT_TRUE(a.Unload());
  EXPECT_EQ("machine", WhereClassesGo());
}

TEST_F(PerUserRegistration, ServerWhoseSwitchFailedRefusesToRegister) {
  MakeUserClassesUnopenable();
  if (HasFatalFailure()) return;
  PlatformSetCommandLineForTesting(u"host.exe /i:user");
  Probe a("peruser_probe_a");
  ASSERT_TRUE(a.Load());
  EXPECT_FALSE(a.IsPerUser());
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), a.Check());
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), a.HandleCommand(u"user"));
}

}  // namespace
