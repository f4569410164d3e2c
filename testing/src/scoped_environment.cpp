/*
 * Sets an environment variable for the life of an object, then puts the earlier value back, or
 * unsets the variable if there was none.
 */
#include "testing/scoped_environment.h"

#include <cstdlib>

namespace sorv::testing {

ScopedEnvironment::ScopedEnvironment(const char* name, const std::string& value) : name_(name) {
  const char* previous = std::getenv(name);
  hadPrevious_ = previous != nullptr;
  // Copied before setenv, which may invalidate the text getenv returned.
  if (hadPrevious_) previous_ = previous;
  setenv(name, value.c_str(), 1);
}

ScopedEnvironment::~ScopedEnvironment() {
  if (hadPrevious_)
    setenv(name_.c_str(), previous_.c_str(), 1);
  else
    unsetenv(name_.c_str());
}

}  // namespace sorv::testing
