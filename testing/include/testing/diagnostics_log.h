// The log of the diagnostics library stand-in (sorvLib32) as the tests read
// it: a fresh diagnostics folder for a test, and the records written there.
// docs/diagnostics.md describes the log's lines.
#pragma once

#include <string>
#include <vector>

#include "testing/scoped_environment.h"
#include "testing/temp_dir.h"

namespace sorv::testing {

// One record (one line) of the log, split at its tabs.
struct LogRecord {
  std::string time, pid, tid, thread, kind, level, place, text;
};

// The records of "sorvLib32.log" in folder, in order; none when there is no
// such file. A line without the eight fields fails the calling test and is
// left out.
std::vector<LogRecord> ReadDiagnosticsLog(const std::string& folder);

// A fresh diagnostics folder, named by SORV_DIAGNOSTICS_DIR while the object
// lives (the library reads the variable at every record), removed with what
// was written there afterwards.
class DiagnosticsFolder {
 public:
  DiagnosticsFolder();

  const std::string& path() const { return dir_.path(); }
  // path() + "/" + name.
  std::string File(const std::string& name) const { return dir_.File(name); }
  // The log file's path.
  std::string LogFile() const { return dir_.File("sorvLib32.log"); }
  // The records written so far; those of one kind ("ASSERT", "LOG",
  // "THREAD", "DUMP").
  std::vector<LogRecord> Records() const { return ReadDiagnosticsLog(dir_.path()); }
  std::vector<LogRecord> Records(const std::string& kind) const;

 private:
  TempDir dir_;
  ScopedEnvironment variable_;
};

}  // namespace sorv::testing
