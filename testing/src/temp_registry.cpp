#include "testing/temp_registry.h"

#include <cstdlib>

#include "platform/registry.h"

namespace sorv::testing {

namespace {
constexpr char kVariable[] = "SORV_REGISTRY_DIR";
}

TempRegistry::TempRegistry() {
  previousFolder_ = PlatformGetRegistryFolder();
  if (const char* value = std::getenv(kVariable)) {
    hadEnvironment_ = true;
    previousEnvironment_ = value;
  }
  setenv(kVariable, dir_.path().c_str(), 1);
  PlatformSetRegistryFolder(dir_.path().c_str());
}

TempRegistry::~TempRegistry() {
  if (hadEnvironment_)
    setenv(kVariable, previousEnvironment_.c_str(), 1);
  else
    unsetenv(kVariable);
  PlatformSetRegistryFolder(nullptr);
  // An enclosing override (another TempRegistry, say) comes back as well.
  if (PlatformGetRegistryFolder() != previousFolder_) PlatformSetRegistryFolder(previousFolder_.c_str());
}

}  // namespace sorv::testing
