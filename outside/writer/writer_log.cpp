/*
 * Keeps one process-wide record of calls and of results to inject, both behind a single mutex.
 * Callers turn arguments into strings with LogArg and LogHex, and LogCall joins them into a line
 * that CallLogText copies out. SetCallFault and CallFault write and search the fault map.
 */
#include "writer_log.h"

#include <cstdio>
#include <map>
#include <mutex>

#include "platform/utf.h"

namespace sorv::writer {
namespace {

struct Log {
  std::mutex lock;
  std::u16string text;                      // guarded by lock
  std::map<std::u16string, HRESULT> faults;  // guarded by lock
};

Log& TheLog() {
  static Log log;
  return log;
}

}  // namespace

std::u16string LogArg(double value) {
  char buffer[40];
  // 17 significant digits bring a double back exactly, so 0.1 logs as 0.10000000000000001.
  std::snprintf(buffer, sizeof buffer, "%.17g", value);
  return platform::ToUtf16(buffer);
}

std::u16string LogArg(long value) { return platform::ToUtf16(std::to_string(value)); }

std::u16string LogArg(const OLECHAR* text) { return text ? std::u16string(text) : std::u16string(); }

std::u16string LogHex(long value) {
  char buffer[24];
  // The cast shows a negative number as its 32-bit pattern: -1 logs as 0xFFFFFFFF.
  std::snprintf(buffer, sizeof buffer, "0x%X", static_cast<unsigned>(value));
  return platform::ToUtf16(buffer);
}

void LogCall(std::u16string_view method, std::initializer_list<std::u16string> arguments) {
  std::u16string line(method);
  line += u'(';
  bool first = true;
  for (const std::u16string& argument : arguments) {
    if (!first) line += u", ";
    line += argument;
    first = false;
  }
  line += u")\n";
  // The line is complete before the lock is taken, so calls from several threads never mix within
  // one line.
  Log& log = TheLog();
  std::lock_guard<std::mutex> guard(log.lock);
  log.text += line;
}

std::u16string CallLogText() {
  Log& log = TheLog();
  std::lock_guard<std::mutex> guard(log.lock);
  return log.text;
}

void ClearCallLog() {
  Log& log = TheLog();
  std::lock_guard<std::mutex> guard(log.lock);
  log.text.clear();
  log.faults.clear();
}

void SetCallFault(const std::u16string& call, HRESULT result) {
  Log& log = TheLog();
  std::lock_guard<std::mutex> guard(log.lock);
  if (result == S_OK)
    log.faults.erase(call);
  else
    log.faults[call] = result;
}

HRESULT CallFault(std::u16string_view method, std::u16string_view recorder) {
  Log& log = TheLog();
  std::lock_guard<std::mutex> guard(log.lock);
  if (log.faults.empty()) return S_OK;
  if (!recorder.empty()) {
    // With faults set for both "AddItem@R1" and "AddItem", recorder R1 gets the first and the
    // others the second.
    auto it = log.faults.find(std::u16string(method) + u"@" + std::u16string(recorder));
    if (it != log.faults.end()) return it->second;
  }
  auto it = log.faults.find(std::u16string(method));
  return it == log.faults.end() ? S_OK : it->second;
}

}  // namespace sorv::writer
