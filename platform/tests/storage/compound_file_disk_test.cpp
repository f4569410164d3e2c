// Compound files on disk: names and modes of the root, share modes through
// the platform's files, read-only files, temporary files.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/files.h"
#include "platform/utf.h"
#include "storage/storage_test_support.h"
#include "testing/bytes.h"
#include "testing/temp_dir.h"

namespace storage_test {
namespace {

class CompoundFileDisk : public ::testing::Test {
 protected:
  std::u16string Path(const char* name) { return platform::ToUtf16(dir_.File(name)); }
  sorv::testing::TempDir dir_;
};

TEST_F(CompoundFileDisk, CreateOpenAndStatTheRoot) {
  const std::u16string path = Path("a.cfb");
  ComPtr<IStorage> root;
  EXPECT_EQ(STG_E_FILENOTFOUND, StgOpenStorage(path.c_str(), nullptr, kRead, nullptr, 0, &root));
  EXPECT_EQ(STG_E_FILENOTFOUND, StgIsStorageFile(path.c_str()));
  ASSERT_EQ(S_OK, StgCreateDocfile(path.c_str(), kCreate, 0, &root));
  ASSERT_EQ(S_OK, WriteStream(root, u"s", {1, 2, 3}));
  STATSTG stat{};
  ASSERT_EQ(S_OK, root->Stat(&stat, STATFLAG_DEFAULT));
  EXPECT_EQ(path, stat.pwcsName);
  EXPECT_EQ(kCreate, stat.grfMode);
  CoTaskMemFree(stat.pwcsName);
  // Exclusive: a second open is a sharing violation.
  ComPtr<IStorage> second;
  EXPECT_EQ(STG_E_SHAREVIOLATION, StgOpenStorage(path.c_str(), nullptr, kRead, nullptr, 0, &second));
  root = nullptr;
  EXPECT_EQ(S_OK, StgIsStorageFile(path.c_str()));
  EXPECT_EQ(STG_E_FILEALREADYEXISTS, StgCreateDocfile(path.c_str(), kReadWrite, 0, &root));
  // Readers that deny writing share the file with each other.
  constexpr DWORD kShared = STGM_READ | STGM_SHARE_DENY_WRITE;
  ASSERT_EQ(S_OK, StgOpenStorage(path.c_str(), nullptr, kShared, nullptr, 0, &root));
  ASSERT_EQ(S_OK, StgOpenStorage(path.c_str(), nullptr, kShared, nullptr, 0, &second));
  EXPECT_EQ((std::vector<BYTE>{1, 2, 3}), ReadStream(second, u"s"));
  ComPtr<IStorage> writer;
  EXPECT_EQ(STG_E_SHAREVIOLATION, StgOpenStorage(path.c_str(), nullptr, kReadWrite, nullptr, 0, &writer));
  ASSERT_EQ(S_OK, root->Stat(&stat, STATFLAG_NONAME));
  EXPECT_EQ(kShared, stat.grfMode);
}

TEST_F(CompoundFileDisk, AReadOnlyFileOpensForReadingOnly) {
  const std::u16string path = Path("ro.cfb");
  {
    ComPtr<IStorage> root;
    ASSERT_EQ(S_OK, StgCreateDocfile(path.c_str(), kCreate, 0, &root));
    ASSERT_EQ(S_OK, WriteStream(root, u"s", {7}));
  }
  std::filesystem::permissions(dir_.File("ro.cfb"), std::filesystem::perms::owner_read);
  ASSERT_TRUE(GetFileAttributesW(path.c_str()) & FILE_ATTRIBUTE_READONLY);
  ComPtr<IStorage> root;
  // The loader's retry: read/write is denied (root included), read-only works.
  EXPECT_EQ(STG_E_ACCESSDENIED, StgOpenStorage(path.c_str(), nullptr, kReadWrite, nullptr, 0, &root));
  ASSERT_EQ(S_OK, StgOpenStorage(path.c_str(), nullptr, kRead, nullptr, 0, &root));
  EXPECT_EQ(std::vector<BYTE>{7}, ReadStream(root, u"s"));
  EXPECT_EQ(STG_E_ACCESSDENIED, StgCreateDocfile(path.c_str(), kCreate, 0, &root));
}

TEST_F(CompoundFileDisk, NotACompoundFile) {
  sorv::testing::WriteFileText(dir_.File("text.txt"), "just some text, long enough to have a header's size");
  const std::u16string path = Path("text.txt");
  EXPECT_EQ(S_FALSE, StgIsStorageFile(path.c_str()));
  ComPtr<IStorage> root;
  EXPECT_EQ(STG_E_FILEALREADYEXISTS, StgOpenStorage(path.c_str(), nullptr, kRead, nullptr, 0, &root));
}

TEST_F(CompoundFileDisk, ATemporaryFileGoesWithItsRoot) {
  ComPtr<IStorage> root;
  ASSERT_EQ(S_OK, StgCreateDocfile(nullptr, kReadWrite, 0, &root));
  STATSTG stat{};
  ASSERT_EQ(S_OK, root->Stat(&stat, STATFLAG_DEFAULT));
  const std::string path = platform::ToUtf8(stat.pwcsName);
  CoTaskMemFree(stat.pwcsName);
  EXPECT_TRUE(std::filesystem::exists(path));
  ASSERT_EQ(S_OK, WriteStream(root, u"s", sorv::testing::Pattern(5000, 1)));
  EXPECT_EQ(sorv::testing::Pattern(5000, 1), ReadStream(root, u"s"));
  root = nullptr;
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace storage_test
