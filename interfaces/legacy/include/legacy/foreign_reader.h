// The contract of an outside reader library of a foreign format, which a
// loader finds beside itself ("OrbZelRecording.dll" -> libOrbZelRecording.so)
// and binds by name, and the log that this project's stand-ins of those
// libraries (outside/readers, docs/foreign-formats.md) keep for tests.
#pragma once

#include <cstdint>

#include "platform/unknwn.h"

namespace legacy {

// CreateIRecording: the file at path (a null-terminated string in the
// thread's ANSI code page, which is UTF-8 here; may be null) read into a
// legacy recording model. Returns an object that gives the legacy
// IRecording, holding one reference for the caller; null when the library
// cannot read the file (or path is null). Any thread.
using CreateIRecordingFn = IUnknown* (*)(const char* path);
inline constexpr char kCreateIRecordingExport[] = "CreateIRecording";

// One GetMuxData call as a stand-in reader saw it: the group's Index, the
// arguments and what the call returned.
struct ForeignMuxCall {
  int32_t group;
  int32_t normSet;
  int32_t firstSample;
  int32_t itemCount;
  int32_t reduction;
  int32_t channels;  // elements of the channel list
  HRESULT result;
};

// ForeignReaderMuxCalls (export of the stand-ins): copies the first
// min(capacity, total) calls logged since the library loaded (or since the
// last clear) into calls (which may be null when capacity is 0) and returns
// the total. Any thread; the log keeps at most 65536 calls (later ones are
// counted, not kept).
using ForeignReaderMuxCallsFn = int32_t (*)(ForeignMuxCall* calls, int32_t capacity);
inline constexpr char kForeignReaderMuxCallsExport[] = "ForeignReaderMuxCalls";
// ForeignReaderClearLog: empties the log and zeroes the counts below.
using ForeignReaderClearLogFn = void (*)();
inline constexpr char kForeignReaderClearLogExport[] = "ForeignReaderClearLog";
// ForeignReaderCount: what (one of the kinds below) counted since the
// library loaded or the log was last cleared; live recordings are never
// cleared.
using ForeignReaderCountFn = int32_t (*)(int32_t what);
inline constexpr char kForeignReaderCountExport[] = "ForeignReaderCount";
inline constexpr int32_t kForeignCountRemoveCalls = 1;    // IRecording::Remove
inline constexpr int32_t kForeignCountLiveRecordings = 2;  // recordings not yet destroyed

}  // namespace legacy
