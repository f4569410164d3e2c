// Start-up shared by the fuzz targets that load recordings through servers:
// a registry and diagnostics folder of the process's own, servers from the
// fuzzer's build folder registered into it, and a scratch file that is
// rewritten for each input. Everything is removed at exit.
#pragma once

#include <string>

namespace sorv::testing {

class FuzzProcess {
 public:
  // Makes /tmp/<name>_XXXXXX as the registry and diagnostics folder and a
  // scratch path /dev/shm/<name>_<pid><extension>; aborts when it cannot.
  FuzzProcess(const std::string& name, const std::string& extension);
  // Registers the server library `file` of the fuzzer's own folder (as
  // regsvr does); aborts when it cannot.
  void RegisterServer(const std::string& file) const;
  // The file each input is written to.
  const std::string& path() const { return path_; }

 private:
  std::string folder_;
  std::string path_;
};

}  // namespace sorv::testing
