// OutputDebugStringW: text for a debugger. There is no debugger to attach
// here, so the text goes to the receiver a test installs, else, when the
// environment variable SORV_DEBUG_OUTPUT is set (any value), to standard
// error as one UTF-8 line; otherwise it is dropped, as on a machine without
// a debugger. Every function may be called from any thread.
#pragma once

#include "platform/types.h"

// Hands text (null: nothing) to the debug output described above.
PLATFORM_API void OutputDebugStringW(LPCWSTR text);

// Receives every OutputDebugStringW text of the process from now on (null:
// back to the default). The receiver runs on the caller's thread and must
// not call OutputDebugStringW itself.
typedef void (*PlatformDebugOutputReceiver)(LPCWSTR text);
PLATFORM_API void PlatformSetDebugOutputForTesting(PlatformDebugOutputReceiver receiver);
