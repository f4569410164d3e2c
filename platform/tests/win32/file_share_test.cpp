// Share modes: the platform's conflict table between two handles of one
// process and between two processes, for opening, deleting and moving.
#include <gtest/gtest.h>

#include <string>

#include "platform/files.h"
#include "platform/utf.h"
#include "testing/child_process.h"
#include "testing/temp_dir.h"
#include "testing/win32_calls.h"

namespace {

using sorv::testing::W;

constexpr DWORD kRW = GENERIC_READ | GENERIC_WRITE;
constexpr DWORD kAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

class FileShareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = W(dir_.File("shared"));
    HANDLE h = CreateFileW(path_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    CloseHandle(h);
  }
  HANDLE Open(DWORD access, DWORD share, DWORD disposition = OPEN_EXISTING) {
    return CreateFileW(path_.c_str(), access, share, nullptr, disposition, 0, nullptr);
  }
  sorv::testing::TempDir dir_;
  std::u16string path_;
};

// Whether a second open succeeds while a first is held: the second must
// share every access the first has, and the first every access the second
// asks for.
TEST_F(FileShareTest, SecondOpenFollowsTheConflictTable) {
  struct Case {
    DWORD access1, share1, access2, share2;
    bool second;
  };
  const Case cases[] = {
      {GENERIC_READ, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ, true},
      {GENERIC_READ, FILE_SHARE_READ, kRW, FILE_SHARE_READ, false},  // first does not share write
      {kRW, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ, false},  // second does not share write
      {kRW, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, true},
      {kRW, 0, GENERIC_READ, kAll, false},
      {kRW, FILE_SHARE_READ | FILE_SHARE_WRITE, kRW, FILE_SHARE_READ | FILE_SHARE_WRITE, true},
      {GENERIC_WRITE, FILE_SHARE_WRITE, GENERIC_WRITE, FILE_SHARE_WRITE, true},
      {GENERIC_WRITE, FILE_SHARE_WRITE, GENERIC_READ, kAll, false},
      {GENERIC_READ, 0, 0, 0, true},  // attributes only: no sharing check at all
      {0, 0, kRW, kAll, true},
      {GENERIC_READ, FILE_SHARE_READ, DELETE, kAll, false},
      {GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, DELETE, kAll, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.access1 << "/" << c.share1 << " then " << c.access2 << "/"
                                    << c.share2);
    HANDLE first = Open(c.access1, c.share1);
    ASSERT_NE(INVALID_HANDLE_VALUE, first);
    HANDLE second = Open(c.access2, c.share2);
    EXPECT_EQ(c.second, second != INVALID_HANDLE_VALUE);
    if (second == INVALID_HANDLE_VALUE) {
      EXPECT_EQ(DWORD(ERROR_SHARING_VIOLATION), GetLastError());
    } else {
      CloseHandle(second);
    }
    CloseHandle(first);
    // Closing the first frees the file again.
    HANDLE again = Open(c.access2, c.share2);
    EXPECT_NE(INVALID_HANDLE_VALUE, again);
    CloseHandle(again);
  }
}

TEST_F(FileShareTest, ARefusedCreateAlwaysLeavesTheContentAlone) {
  HANDLE writer = Open(kRW, FILE_SHARE_READ);
  ASSERT_NE(INVALID_HANDLE_VALUE, writer);
  DWORD n;
  ASSERT_TRUE(WriteFile(writer, "keep", 4, &n, nullptr));
  EXPECT_EQ(INVALID_HANDLE_VALUE, Open(kRW, kAll, CREATE_ALWAYS));
  EXPECT_EQ(DWORD(ERROR_SHARING_VIOLATION), GetLastError());
  LARGE_INTEGER size;
  ASSERT_TRUE(GetFileSizeEx(writer, &size));
  EXPECT_EQ(4, size.QuadPart);
  CloseHandle(writer);
}

TEST_F(FileShareTest, DeleteAndMoveNeedDeleteSharing) {
  HANDLE reader = Open(GENERIC_READ, FILE_SHARE_READ);
  ASSERT_NE(INVALID_HANDLE_VALUE, reader);
  EXPECT_FALSE(DeleteFileW(path_.c_str()));
  EXPECT_EQ(DWORD(ERROR_SHARING_VIOLATION), GetLastError());
  std::u16string moved = W(dir_.File("moved"));
  EXPECT_FALSE(MoveFileExW(path_.c_str(), moved.c_str(), 0));
  EXPECT_EQ(DWORD(ERROR_SHARING_VIOLATION), GetLastError());
  CloseHandle(reader);

  reader = Open(GENERIC_READ, kAll);
  ASSERT_NE(INVALID_HANDLE_VALUE, reader);
  EXPECT_TRUE(MoveFileExW(path_.c_str(), moved.c_str(), 0));
  EXPECT_TRUE(DeleteFileW(moved.c_str()));
  // The open handle still reads the removed file.
  LARGE_INTEGER size;
  EXPECT_TRUE(GetFileSizeEx(reader, &size));
  CloseHandle(reader);
}

TEST_F(FileShareTest, DeleteOnCloseNeedsAndKeepsDeleteSharing) {
  auto openDeleteOnClose = [&] {
    return CreateFileW(path_.c_str(), kRW, kAll, nullptr, OPEN_EXISTING, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  };
  // A holder that does not share delete keeps a delete-on-close open out...
  HANDLE reader = Open(GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
  ASSERT_NE(INVALID_HANDLE_VALUE, reader);
  EXPECT_EQ(INVALID_HANDLE_VALUE, openDeleteOnClose());
  EXPECT_EQ(DWORD(ERROR_SHARING_VIOLATION), GetLastError());
  CloseHandle(reader);
  // ...and a delete-on-close handle keeps out opens that do not share delete.
  HANDLE temp = openDeleteOnClose();
  ASSERT_NE(INVALID_HANDLE_VALUE, temp);
  EXPECT_EQ(INVALID_HANDLE_VALUE, Open(GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE));
  EXPECT_EQ(DWORD(ERROR_SHARING_VIOLATION), GetLastError());
  HANDLE sharing = Open(GENERIC_READ, kAll);
  EXPECT_NE(INVALID_HANDLE_VALUE, sharing);
  CloseHandle(sharing);
  CloseHandle(temp);
  EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(path_.c_str()));
}

TEST_F(FileShareTest, DeleteOnCloseNeverRemovesAnotherFileOfTheSameName) {
  HANDLE temp = CreateFileW(path_.c_str(), kRW, kAll, nullptr, OPEN_EXISTING, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, temp);
  // The file moves away and a new file takes its name.
  std::u16string moved = W(dir_.File("moved"));
  ASSERT_TRUE(MoveFileExW(path_.c_str(), moved.c_str(), 0));
  HANDLE fresh = Open(kRW, FILE_SHARE_READ, CREATE_NEW);
  ASSERT_NE(INVALID_HANDLE_VALUE, fresh);
  DWORD n;
  ASSERT_TRUE(WriteFile(fresh, "keep", 4, &n, nullptr));
  CloseHandle(fresh);
  CloseHandle(temp);
  EXPECT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(path_.c_str())) << "the new file was removed";
}

TEST_F(FileShareTest, DuplicatedHandlesShareOneHolder) {
  HANDLE writer = Open(kRW, 0);
  ASSERT_NE(INVALID_HANDLE_VALUE, writer);
  HANDLE copy = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), writer, GetCurrentProcess(), &copy, 0, FALSE,
                              DUPLICATE_SAME_ACCESS));
  CloseHandle(writer);
  // The file stays held while the duplicate is open.
  EXPECT_EQ(INVALID_HANDLE_VALUE, Open(GENERIC_READ, kAll));
  CloseHandle(copy);
  HANDLE after = Open(GENERIC_READ, kAll);
  EXPECT_NE(INVALID_HANDLE_VALUE, after);
  CloseHandle(after);
}

using sorv::testing::ForkedChild;

TEST_F(FileShareTest, AnotherProcessHoldingTheFileForWritingRefusesAWriter) {
  std::u16string path = path_;
  ForkedChild child([&] {
    HANDLE h = CreateFileW(path.c_str(), kRW, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    return h == INVALID_HANDLE_VALUE ? 1 : 0;  // kept open until the child exits
  });
  ASSERT_TRUE(child.WaitReady());
  EXPECT_EQ(INVALID_HANDLE_VALUE, Open(kRW, FILE_SHARE_READ | FILE_SHARE_WRITE));
  EXPECT_EQ(DWORD(ERROR_SHARING_VIOLATION), GetLastError());
  // A reader that shares writing gets in; one that does not share it does not.
  HANDLE reader = Open(GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
  EXPECT_NE(INVALID_HANDLE_VALUE, reader);
  CloseHandle(reader);
  EXPECT_EQ(INVALID_HANDLE_VALUE, Open(GENERIC_READ, FILE_SHARE_READ));
  EXPECT_EQ(0, child.Finish());
  // With the child gone, the file is free.
  HANDLE writer = Open(kRW, 0);
  EXPECT_NE(INVALID_HANDLE_VALUE, writer);
  CloseHandle(writer);
}

TEST_F(FileShareTest, AnotherProcessIsRefusedWhileThisOneHoldsTheFile) {
  HANDLE writer = Open(kRW, FILE_SHARE_READ);
  ASSERT_NE(INVALID_HANDLE_VALUE, writer);
  std::u16string path = path_;
  ForkedChild child([&] {
    HANDLE h = CreateFileW(path.c_str(), kRW, kAll, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) return 1;
    if (GetLastError() != ERROR_SHARING_VIOLATION) return 2;
    if (DeleteFileW(path.c_str())) return 3;
    h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                    nullptr);
    return h == INVALID_HANDLE_VALUE ? 4 : 0;
  });
  ASSERT_TRUE(child.WaitReady());
  EXPECT_EQ(0, child.Finish());
  CloseHandle(writer);
}

}  // namespace
