// The fixture of registration tests: a registry of the test's own, a host
// whose command line does not ask for per-user registration, and no
// override of HKEY_CLASSES_ROOT or HKEY_CURRENT_USER left behind.
#pragma once

#include <gtest/gtest.h>

#include "platform/module.h"
#include "platform/registry.h"
#include "testing/temp_registry.h"

namespace sorv::testing {

class RegistrationTest : public ::testing::Test {
 protected:
  // The host's command line while the test runs.
  explicit RegistrationTest(const char16_t* commandLine = u"host.exe") : commandLine_(commandLine) {}

  void SetUp() override { PlatformSetCommandLineForTesting(commandLine_); }
  void TearDown() override {
    PlatformSetCommandLineForTesting(nullptr);
    RegOverridePredefKey(HKEY_CLASSES_ROOT, nullptr);
    RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
  }

  TempRegistry registry_;

 private:
  const char16_t* commandLine_;
};

}  // namespace sorv::testing
