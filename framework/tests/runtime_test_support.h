// Test support of the runtime tests: a fresh diagnostics folder for the
// diagnostics library beside the test program, and the records it receives.
#pragma once

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/module.h"
#include "runtime/diagnostics.h"
#include "testing/temp_dir.h"

namespace sorv::testing {

// One record of the diagnostics log, split at its tabs.
struct LogRecord {
  std::string time, pid, tid, thread, kind, level, place, text;
};

// Sets an environment variable for the life of the object, then restores it.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const std::string& value) : name_(name) {
    const char* previous = std::getenv(name);
    hadPrevious_ = previous != nullptr;
    if (hadPrevious_) previous_ = previous;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnvironment() {
    if (hadPrevious_)
      setenv(name_, previous_.c_str(), 1);
    else
      unsetenv(name_);
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  const char* name_;
  std::string previous_;
  bool hadPrevious_ = false;
};

// Points the diagnostics library at a fresh folder and starts the gate anew;
// the records written during the test are in Records().
class DiagnosticsTest : public ::testing::Test {
 protected:
  DiagnosticsTest() : diagnosticsDir_("SORV_DIAGNOSTICS_DIR", logs_.path()) {}
  void SetUp() override { runtime::ResetDiagnosticsGateForTesting(); }
  void TearDown() override {
    PlatformSetModuleFolderOverride(nullptr);
    runtime::ResetDiagnosticsGateForTesting();
  }

  const std::string& LogFolder() const { return logs_.path(); }
  std::string LogFile() const { return logs_.File("sorvLib32.log"); }

  std::vector<LogRecord> Records() const {
    std::vector<LogRecord> records;
    std::ifstream in(LogFile());
    std::string line;
    while (std::getline(in, line)) {
      std::vector<std::string> f;
      std::string::size_type start = 0;
      for (;;) {
        auto tab = line.find('\t', start);
        f.push_back(line.substr(start, tab - start));
        if (tab == std::string::npos) break;
        start = tab + 1;
      }
      EXPECT_EQ(f.size(), 8u) << line;
      if (f.size() == 8) records.push_back({f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7]});
    }
    return records;
  }

  // The records of one kind ("ASSERT", "LOG", "THREAD", "DUMP").
  std::vector<LogRecord> Records(const std::string& kind) const {
    std::vector<LogRecord> selected;
    for (const LogRecord& record : Records())
      if (record.kind == kind) selected.push_back(record);
    return selected;
  }

  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
  }

 private:
  TempDir logs_;
  ScopedEnvironment diagnosticsDir_;
};

}  // namespace sorv::testing
