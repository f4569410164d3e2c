// An environment variable set for a scope of a test.
#pragma once

#include <string>

namespace sorv::testing {

// Sets the variable name to value for the life of the object, then restores
// the value it had, or removes it when it had none. It changes the process's
// environment: make it while no other thread reads the environment.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const std::string& value);
  ~ScopedEnvironment();
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::string name_;
  std::string previous_;
  bool hadPrevious_ = false;
};

}  // namespace sorv::testing
