// Per-user registration, the same in every server of the system: a host that
// runs with "/i:user" on its command line, or a DllInstall call with the
// command "user", makes the server register into the current user's classes
// (HKEY_CURRENT_USER\Software\Classes) instead of the machine's.
//
// Every server links this static library (built with hidden visibility, so
// each server has its own copy and its own state) and
//  - starts DllRegisterServer and DllUnregisterServer with
//    CheckPerUserRegistration(), so that a per-user switch that could not be
//    made stops the registration instead of letting it land machine-wide;
//  - implements DllInstall with RunDllInstall (HandleDllInstallCommand
//    first, then registration or unregistration);
//  - registers its type library with RegisterModuleTypeLib.
// The per-user mode of a module is decided at load (command line) and at each
// DllInstall; once on it stays on until the module unloads.
#pragma once

#include <mutex>

#include "platform/guid.h"
#include "platform/hresult.h"
#include "platform/registry.h"
#include "platform/types.h"

namespace sorv::peruser {

// The per-user state of one module. The module's instance is built by its
// static initialisation (when the library is loaded) and destroyed when it
// unloads. Any thread; registration itself is not meant to run concurrently.
class CEnablePerUserRegistration {
 public:
  // Checks the process command line (GetCommandLineW) for "/i:user", without
  // regard to case and anywhere in the line, and if found calls EnablePerUser;
  // a failure is kept for Failure().
  CEnablePerUserRegistration() noexcept;
  // Takes away this module's override of HKEY_CLASSES_ROOT, if it made one:
  // the override in force before it comes back (another module's, the host's,
  // or none), and an override pushed later by another module stays in force.
  // Closes the key.
  virtual ~CEnablePerUserRegistration();
  CEnablePerUserRegistration(const CEnablePerUserRegistration&) = delete;
  CEnablePerUserRegistration& operator=(const CEnablePerUserRegistration&) = delete;

  // DllInstall's command: "user" in any case, and nothing longer ("users"
  // does not match), calls EnablePerUser; anything else, null and "" included,
  // changes nothing and returns S_OK. Otherwise EnablePerUser's result.
  HRESULT HandleDllInstallCommand(LPCWSTR command) noexcept;

  // Switches per-user mode on: opens (creating it if needed)
  // HKEY_CURRENT_USER\Software\Classes, overrides HKEY_CLASSES_ROOT with it for
  // the whole process (PlatformPushPredefKeyOverride) and sets the per-user
  // flag. S_OK, also when the mode is on already. When the key cannot be opened
  // or the override made, the mode stays off, the failure (an HRESULT made from
  // the registry's error) is returned and kept for Failure() until a later call
  // succeeds, and the thread's error info says what went wrong.
  HRESULT EnablePerUser() noexcept;

  // The per-user flag: true once EnablePerUser succeeded.
  bool IsPerUser() const noexcept;
  // S_OK, or the failure of the last per-user switch asked for while the mode
  // is still off.
  HRESULT Failure() const noexcept;

 private:
  mutable std::mutex mutex_;
  HKEY key_ = nullptr;  // HKCU\Software\Classes while per-user mode is on
  DWORD overrideCookie_ = 0;
  HRESULT failure_ = S_OK;
};

// The calling module's instance (see above).
CEnablePerUserRegistration& ModulePerUserRegistration() noexcept;

// ModulePerUserRegistration().HandleDllInstallCommand(command).
HRESULT HandleDllInstallCommand(LPCWSTR command) noexcept;
// The module's per-user flag.
bool IsPerUserRegistration() noexcept;
// S_OK, or the failure of a per-user switch that was asked for (command line
// or DllInstall) and could not be made, with the thread's error info set.
// Registration must stop on it: going on would write machine-wide what was
// meant for the user.
HRESULT CheckPerUserRegistration() noexcept;

// The body of a server's DllInstall: HandleDllInstallCommand(command) first
// (its failure is returned); install: registerServer(), and on failure
// unregisterServer() (its result ignored) and the registration's failure;
// uninstall: unregisterServer().
HRESULT RunDllInstall(BOOL install, LPCWSTR command, HRESULT (*registerServer)(),
                      HRESULT (*unregisterServer)()) noexcept;

// Registers (registering) or unregisters the type library carried by the module
// that holds address: loads it from the module's own path, or, when that
// fails, from the same path with the extension replaced by ".tlb"; with
// expectedLibid set, a library with another LIBID is refused with
// E_UNEXPECTED. The library's help file names the help folder. In per-user mode
// RegisterTypeLibForUser / UnRegisterTypeLibForUser, else RegisterTypeLib /
// UnRegisterTypeLib. S_OK, or the failure of loading or (un)registering.
HRESULT RegisterModuleTypeLib(const void* address, bool registering, const GUID* expectedLibid = nullptr) noexcept;

}  // namespace sorv::peruser
