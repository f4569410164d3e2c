// Test support of the runtime tests: the diagnostics gate started anew for
// each test, with the diagnostics library beside the test program writing
// into a fresh folder.
#pragma once

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/module.h"
#include "runtime/diagnostics.h"
#include "testing/bytes.h"
#include "testing/diagnostics_log.h"

namespace sorv::runtime::test {

using sorv::testing::LogRecord;

// Points the diagnostics library at a fresh folder and starts the gate anew;
// the records written during the test are in Records().
class DiagnosticsTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetDiagnosticsGateForTesting(); }
  void TearDown() override {
    PlatformSetModuleFolderOverride(nullptr);
    ResetDiagnosticsGateForTesting();
  }

  const std::string& LogFolder() const { return logs_.path(); }
  std::string LogFile() const { return logs_.LogFile(); }
  std::vector<LogRecord> Records() const { return logs_.Records(); }
  std::vector<LogRecord> Records(const std::string& kind) const { return logs_.Records(kind); }

 private:
  sorv::testing::DiagnosticsFolder logs_;
};

}  // namespace sorv::runtime::test
