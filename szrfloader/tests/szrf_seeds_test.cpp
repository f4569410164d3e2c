// The committed seed corpus of the SZRF load fuzz target is what the
// fixture builder writes, and each seed loads.
#include <gtest/gtest.h>

#include <filesystem>

#include "testing/bytes.h"
#include "testing/szrf_fixture.h"
#include "testing/szrf_fuzz_input.h"

namespace {

using namespace sorv::testing;
using SzrfFuzzSeeds = SzrfLoaderTest;

TEST_F(SzrfFuzzSeeds, TheCommittedSeedsAreWhatTheBuilderWritesAndTheyLoad) {
  for (const auto& [name, bytes] : sorv::testing::SzrfFuzzSeeds()) {
    SCOPED_TRACE(name);
    const std::string path = std::string(SORV_SOURCE_DIR) + "/fuzz/seeds/szrf_load/" + name;
    ASSERT_TRUE(std::filesystem::exists(path)) << "regenerate with: build/asan/bin/szrf_fuzz_seeds fuzz/seeds/szrf_load";
    EXPECT_EQ(bytes, FileBytes(path));
    EXPECT_FALSE(RecordersOf(Load(Write(SzrfTreeFromFuzzInput(bytes.data(), bytes.size())))).empty());
  }
}

}  // namespace
