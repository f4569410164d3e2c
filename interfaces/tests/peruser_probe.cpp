// A module that links per-user registration as every server does, with
// entry points for the tests to drive and watch it.
#include "peruser/per_user_registration.h"

using namespace sorv::peruser;

STDAPI ProbeHandleDllInstallCommand(LPCWSTR command) { return HandleDllInstallCommand(command); }
STDAPI ProbeCheckPerUserRegistration() { return CheckPerUserRegistration(); }
PLATFORM_API BOOL ProbeIsPerUser() { return IsPerUserRegistration() ? TRUE : FALSE; }
