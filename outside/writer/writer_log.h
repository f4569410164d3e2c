// The file writer's call log and faults (IRWCallLog): process-wide, so that
// a test reads what a client did through any writer object of the process.
// Every method of the file-writer path (making a recording and filling it:
// CreateRecording, SetUTCTime, CreateGroup, CreateMainframe, ...,
// AddScaling, WriteChannelData) logs one line with its arguments, and asks
// for its fault first. The fault "Complete" (logged by no call) keeps a
// released recording's file unfinished. Thread-safe: one lock of its own, a
// leaf.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/atl.h"

namespace sorv::writer {

// One logged argument, written as the log shows it.
std::u16string LogArg(double value);
std::u16string LogArg(long value);
std::u16string LogArg(const OLECHAR* text);
// A number in hexadecimal (flags and format words).
std::u16string LogHex(long value);

// Appends "method(arg, arg, ...)" to the log.
void LogCall(std::u16string_view method, std::initializer_list<std::u16string> arguments);
// The log's text, one line per call.
std::u16string CallLogText();
// Empties the log and removes every fault.
void ClearCallLog();
// Sets (S_OK: removes) the fault of call ("Method" or "Method@Recorder").
void SetCallFault(const std::u16string& call, HRESULT result);
// The fault of method on recorder (empty: none), by "Method@recorder" first,
// then "Method"; S_OK for none.
HRESULT CallFault(std::u16string_view method, std::u16string_view recorder = {});

}  // namespace sorv::writer
