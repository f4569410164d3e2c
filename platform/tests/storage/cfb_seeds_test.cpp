// The committed seed corpus of the compound-file fuzz target is what the
// builder writes, and every seed opens and reads.
#include <gtest/gtest.h>

#include <filesystem>

#include "storage/storage_test_support.h"
#include "testing/bytes.h"
#include "testing/cfb_builder.h"

namespace storage_test {
namespace {

TEST(CfbFuzzSeeds, TheCommittedSeedsAreWhatTheBuilderWritesAndTheyOpen) {
  for (const auto& [name, bytes] : sorv::testing::CfbSeeds()) {
    SCOPED_TRACE(name);
    const std::string path = std::string(SORV_SOURCE_DIR) + "/fuzz/seeds/cfb_open/" + name;
    ASSERT_TRUE(std::filesystem::exists(path)) << "regenerate with: build/asan/bin/cfb_fuzz_seeds fuzz/seeds/cfb_open";
    EXPECT_EQ(bytes, sorv::testing::FileBytes(path));
    auto array = MemoryBytes(bytes);
    ComPtr<IStorage> root;
    EXPECT_EQ(S_OK, StgOpenStorageOnILockBytes(array, nullptr, kRead, nullptr, 0, &root));
  }
}

}  // namespace
}  // namespace storage_test
