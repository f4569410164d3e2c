// A registry of its own for a test: a fresh temporary folder that this process
// (PlatformSetRegistryFolder) and the child processes it starts
// (SORV_REGISTRY_DIR) use as registry folder while the object lives. The
// destructor restores the previous folder and environment and removes the
// folder. It changes the environment: create it while no other thread runs.
#pragma once

#include <string>

#include "testing/temp_dir.h"

namespace sorv::testing {

class TempRegistry {
 public:
  TempRegistry();
  ~TempRegistry();
  TempRegistry(const TempRegistry&) = delete;
  TempRegistry& operator=(const TempRegistry&) = delete;

  // The registry folder (it holds HKLM.reg and HKCU.reg once written).
  const std::string& folder() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::string previousFolder_;
  bool hadEnvironment_ = false;
  std::string previousEnvironment_;
};

}  // namespace sorv::testing
