// The legacy library's notices to the host and its thread names.
#pragma once

#include "platform/types.h"

namespace sorv::legacy {

// Posts string id of this module's string table as an error notice from
// "ZRFLoader" to the host's message service (runtime::PostHostMessage).
// Nothing is posted when the id has no text or the service cannot be
// reached; the call never fails visibly. The thread must have entered COM.
void PostLoaderMessage(UINT id) noexcept;

// Names a thread for debuggers with the first 8 characters of name
// (runtime::SetThreadName); threadId as GetCurrentThreadId gives it.
void SetDebuggerThreadName(DWORD threadId, const char* name) noexcept;

}  // namespace sorv::legacy
