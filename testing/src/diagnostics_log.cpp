/*
 * Parses a tab-separated diagnostics log into records for tests, from a given folder or from the
 * temporary one that DiagnosticsFolder names in an environment variable.
 */
#include "testing/diagnostics_log.h"

#include <gtest/gtest.h>

#include <fstream>

namespace sorv::testing {

std::vector<LogRecord> ReadDiagnosticsLog(const std::string& folder) {
  std::vector<LogRecord> records;
  std::ifstream in(folder + "/sorvLib32.log");
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    for (std::string::size_type start = 0;;) {
      const std::string::size_type tab = line.find('\t', start);
      // Empty fields are kept. For the last field tab is npos, and substr cuts the huge count at
      // the line's end.
      f.push_back(line.substr(start, tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    EXPECT_EQ(f.size(), 8u) << line;
    // A malformed line fails the test but does not stop the reading.
    if (f.size() == 8) records.push_back({f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7]});
  }
  return records;
}

// dir_ must be declared before variable_, whose initializer reads its path.
DiagnosticsFolder::DiagnosticsFolder() : variable_("SORV_DIAGNOSTICS_DIR", dir_.path()) {}

std::vector<LogRecord> DiagnosticsFolder::Records(const std::string& kind) const {
  std::vector<LogRecord> selected;
  for (LogRecord& record : Records())
    if (record.kind == kind) selected.push_back(std::move(record));
  return selected;
}

}  // namespace sorv::testing
