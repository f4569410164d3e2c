// The committed seed corpus of the Jss fuzz target is what the builder
// writes, and every seed opens and reads back.
#include <filesystem>

#include "jss_test_support.h"
#include "testing/jss_seeds.h"

namespace sorv::jss::test {
namespace {

TEST(JssFuzzSeeds, TheCommittedSeedsAreWhatTheBuilderWritesAndTheyOpen) {
  for (const auto& [name, bytes] : sorv::testing::JssFuzzSeeds()) {
    SCOPED_TRACE(name);
    const std::string path = std::string(SORV_SOURCE_DIR) + "/fuzz/seeds/jss_open/" + name;
    ASSERT_TRUE(std::filesystem::exists(path)) << "regenerate with: build/asan/bin/jss_fuzz_seeds fuzz/seeds/jss_open";
    const std::vector<BYTE> committed = sorv::testing::FileBytes(path);
    EXPECT_EQ(bytes, Bytes(committed.begin(), committed.end()));
    CZssPtr<CMemoryByteArray> array = Memory(bytes);
    HRESULT hr = E_FAIL;
    CZssPtr<CRootStorage> root = OpenBytes(array.get(), true, &hr);
    ASSERT_EQ(S_OK, hr);
    ExpectSameTree(root.get(), sorv::testing::ReadJss(bytes).root);
  }
}

}  // namespace
}  // namespace sorv::jss::test
