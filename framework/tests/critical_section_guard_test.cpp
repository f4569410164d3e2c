// The scoped lock: held for its scope, left early once, left by an exception.
#include "runtime/critical_section_guard.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "platform/sync.h"

namespace {

using namespace sorv::runtime;

// Whether another thread could enter the section now.
bool FreeForOthers(CRITICAL_SECTION* section) {
  bool entered = false;
  std::thread other([&] {
    entered = TryEnterCriticalSection(section) != FALSE;
    if (entered) LeaveCriticalSection(section);
  });
  other.join();
  return entered;
}

class CriticalSectionGuardTest : public ::testing::Test {
 protected:
  CriticalSectionGuardTest() { InitializeCriticalSection(&section_); }
  ~CriticalSectionGuardTest() override { DeleteCriticalSection(&section_); }
  CRITICAL_SECTION section_;
};

TEST_F(CriticalSectionGuardTest, HoldsTheSectionForItsScope) {
  {
    CriticalSectionGuard guard(&section_);
    EXPECT_TRUE(guard.IsLocked());
    EXPECT_FALSE(FreeForOthers(&section_));
    CriticalSectionGuard nested(section_);  // the owner may enter again
    EXPECT_FALSE(FreeForOthers(&section_));
  }
  EXPECT_TRUE(FreeForOthers(&section_));
}

TEST_F(CriticalSectionGuardTest, UnlockLeavesEarlyAndOnlyOnce) {
  CriticalSectionGuard outer(&section_);
  {
    CriticalSectionGuard guard(&section_);
    guard.Unlock();
    EXPECT_FALSE(guard.IsLocked());
    guard.Unlock();  // does nothing: the outer guard still holds its level
    EXPECT_FALSE(FreeForOthers(&section_));
  }
  EXPECT_FALSE(FreeForOthers(&section_));
  outer.Unlock();
  EXPECT_TRUE(FreeForOthers(&section_));
}

TEST_F(CriticalSectionGuardTest, ExceptionLeavesTheSection) {
  EXPECT_THROW(
      {
        CriticalSectionGuard guard(&section_);
        throw std::runtime_error("leave");
      },
      std::runtime_error);
  EXPECT_TRUE(FreeForOthers(&section_));
}

}  // namespace
