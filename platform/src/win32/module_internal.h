// Shared by the module loader and the COM run time: where a loaded module's
// file is, by the same rules GetModuleFileNameW uses.
#pragma once

#include <mutex>
#include <string>

#include "platform/types.h"

namespace platform::detail {

// The absolute path (UTF-8) of the loaded module containing address, or ""
// when no module contains it.
std::string ModulePathFromAddress(const void* address);

// True when path (UTF-8) names an existing regular file.
bool IsRegularFile(const std::string& path);

// True when module is the handle of a module loaded now (checked against the
// loader's list, never dereferenced). Any thread.
bool IsLoadedModule(HMODULE module);

// The value (UTF-8) of an environment variable, read under the lock that
// SetEnvironmentVariableW writes under; false when it is not set. Any thread.
bool GetEnvironmentUtf8(const char* name, std::string* value);

// Whether GetProcAddress is to find no export `name` in the platform's own
// module ("kernel32"): IsWow64Process on a 32-bit system (sysinfo.cpp).
bool IsHiddenExport(const char* name);

// The lock that SetEnvironmentVariableW writes the environment under. Held
// by readers of the C library that consult the environment themselves (the
// time zone). Take no other lock while holding it.
std::mutex& EnvironmentMutex();

}  // namespace platform::detail
