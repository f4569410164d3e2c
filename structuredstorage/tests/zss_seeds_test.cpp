// The committed seed corpus of the ZSS fuzz target is what the builder
// writes, and every seed opens.
#include <gtest/gtest.h>

#include <filesystem>

#include "testing/zss_seeds.h"
#include "zss_test_support.h"

namespace sorv::zss::test {
namespace {

TEST(ZssFuzzSeeds, TheCommittedSeedsAreWhatTheBuilderWritesAndTheyOpen) {
  for (const auto& [name, bytes] : sorv::testing::ZssFuzzSeeds()) {
    SCOPED_TRACE(name);
    const std::string path = std::string(SORV_SOURCE_DIR) + "/fuzz/seeds/zss_open/" + name;
    ASSERT_TRUE(std::filesystem::exists(path)) << "regenerate with: build/asan/bin/zss_fuzz_seeds fuzz/seeds/zss_open";
    std::vector<BYTE> committed = sorv::testing::FileBytes(path);
    EXPECT_EQ(bytes, committed);
    auto array = MemoryArray(bytes);
    HRESULT hr = E_FAIL;
    EXPECT_TRUE(Open(array.get(), true, &hr));
    EXPECT_EQ(S_OK, hr);
  }
}

}  // namespace
}  // namespace sorv::zss::test
