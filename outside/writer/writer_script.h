// The writer stand-in's script: parsed once, then run against a recording
// (docs/live-reader.md, "The writer stand-in's script", describes it). The
// set-up part runs on the caller's thread at Begin; each "thread" block runs
// on a thread of its own at Run.
#pragma once

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/atl.h"
#include "writer_tree.h"

namespace sorv::writer {

struct Command {
  int line = 0;
  std::vector<std::u16string> words;  // the command, then its arguments
};

struct Script {
  std::vector<Command> setup;
  struct Thread {
    std::u16string name;
    std::vector<Command> commands;
  };
  std::vector<Thread> threads;
};

// Limits that keep a hostile script cheap.
inline constexpr size_t kMaxScriptLines = 100000;
inline constexpr size_t kMaxThreads = 16;
inline constexpr int64_t kMaxBlockSamples = 10000000;
inline constexpr int64_t kMaxSleepMilliseconds = 10000;

// Parses text into *script. S_OK; E_INVALIDARG with *line and *message for
// the first line that is not a command of the script (an unknown command, a
// wrong number of arguments, a number that does not read, a wait without a
// signal of its name, a limit passed).
HRESULT ParseScript(std::u16string_view text, Script* script, int* line, std::u16string* message);

// Signals between the script's threads, and the stop that ends every wait.
class ScriptSignals {
 public:
  void Signal(const std::u16string& name);
  // Waits for the signal; false when stopped first.
  bool Wait(const std::u16string& name);
  // Sleeps; false when stopped first.
  bool Sleep(int64_t milliseconds);
  void Stop();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<std::u16string> signalled_;  // guarded by mutex_
  bool stopped_ = false;                // guarded by mutex_
};

// Runs one command against the recording. S_OK, or the failure with
// *message (a name that is not in the recording, a writer call's failure).
HRESULT RunCommand(const Command& command, CComObject<CRWRecording>* recording, ScriptSignals& signals,
                   std::u16string* message);

}  // namespace sorv::writer
