// Shared by the parts of the COM run time.
#pragma once

#include <string>

#include "platform/objidl.h"

namespace platform::detail {

// Whether COM may be used on the calling thread: it is initialised, or some
// thread of the process holds a multithreaded initialisation (the implicit
// multithreaded apartment of the platform).
bool ComUsable();

// The process's global interface table. It lives until the process ends and
// does not count references.
IGlobalInterfaceTable* GlobalInterfaceTable();

// The string value valueName (nullptr: the default value) of
// HKEY_CLASSES_ROOT\subKey; REG_EXPAND_SZ is expanded. False when the key or
// value is missing, is not a string, or is implausibly large.
bool ReadClassesRootString(const std::u16string& subKey, LPCWSTR valueName, std::u16string* value);

}  // namespace platform::detail
