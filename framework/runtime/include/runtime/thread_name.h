// Thread names for debuggers and process tools.
#pragma once

#include "platform/types.h"

namespace sorv::runtime {

// Names a thread of this process with at most the first 8 bytes of name (the
// first 8 characters of ASCII text; a UTF-8 sequence is never cut), as the
// platform's debugger naming does ("SZRFLoader_Decoupled" shows as
// "SZRFLoad"). threadId is a thread id as GetCurrentThreadId returns it;
// (DWORD)-1 means the calling thread. The calling thread is named through
// SetThreadDescription (GetThreadDescription reads it back); another thread
// of the process through the operating system's name of that thread
// (/proc/self/task/<id>/comm). Nothing happens for a null name or an id that
// names no thread of this process. Any thread.
void SetThreadName(DWORD threadId, const char* name);

}  // namespace sorv::runtime
