// Tracked event handles and the handle administration file.
//
// Events made through CreateTrackedEvent are recorded with the source file,
// line, a running allocation number and their owner, until
// CloseTrackedHandle closes them. When the module is unloaded (or the
// process ends), the handles still open are appended to the handle
// administration file:
//
//   <common application-data folder>/Ostrevin/Sorvana/Diagnostics/handleAdministration.txt
//
// The common application-data folder is the one the environment variable
// SORV_COMMON_APPDATA names, else /var/lib (the machine-wide counterpart of
// the platform's common application-data folder). That folder is created
// when it is missing; the three below it are not: a report is written only
// where someone has made the Diagnostics folder. docs/diagnostics.md
// describes the file.
//
// The administration is this module's (every server has its own) and is
// guarded by one lock; every function may be called from any thread.
#pragma once

#include <cstddef>

#include "platform/sync.h"

namespace sorv::runtime {

// Creates an event with CreateEventW and records it under the caller's
// source file (a static string; SORV_SOURCE_FILE), line and owner (any
// pointer; null allowed). Returns the handle, or null with CreateEventW's
// error, recording nothing.
HANDLE CreateTrackedEvent(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState, LPCWSTR name,
                          const char* sourceFile, int line, const void* owner);
#define CREATE_TRACKED_EVENT(attributes, manualReset, initialState, name, owner)                                       \
  ::sorv::runtime::CreateTrackedEvent((attributes), (manualReset), (initialState), (name), SORV_SOURCE_FILE, __LINE__, \
                                      (owner))

// Records a handle made elsewhere (a thread, a mutex), with an owner class
// name for the report (a static string; null for none). Returns FALSE with
// ERROR_INVALID_HANDLE for a null handle.
//
// A handle value recorded already (both functions) was closed without
// CloseTrackedHandle and handed out again by now: that is asserted ("handle
// recorded twice") and the stale record replaced.
BOOL TrackHandle(HANDLE handle, const char* sourceFile, int line, const char* ownerClass, const void* owner);

// Closes a recorded handle and removes its record. A handle that is not
// recorded (never was, or was closed already) is asserted "it !=
// s_handles.end()" and not closed: its value may name another object by now.
// Returns CloseHandle's result (a failure is asserted "closeSucces != 0"), or
// FALSE with ERROR_INVALID_HANDLE for a handle not recorded.
BOOL CloseTrackedHandle(HANDLE handle);

// Appends the report of the handles still recorded to the handle
// administration file (see above): a heading with the local time, one line
// per handle in ascending handle order, and the peak number of records. With
// no handle recorded the file is only created or touched. Writes nothing when
// the file cannot be opened. Run at unload; tests may call it.
void WriteHandleAdministration();

// The number of handles recorded now, and the most recorded at one time.
size_t TrackedHandleCount();
size_t TrackedHandlePeak();

}  // namespace sorv::runtime
