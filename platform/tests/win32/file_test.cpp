// Files: dispositions, reads and writes at the pointer and at an offset,
// size and pointer, times, attributes, deleting, moving, full path names,
// folder search and volume information.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/utf.h"
#include "testing/bytes.h"
#include "testing/temp_dir.h"
#include "testing/win32_calls.h"

namespace {

using sorv::testing::W;

using sorv::testing::FileText;
using sorv::testing::WriteFileText;

// GoogleTest builds a fresh fixture for each test, so every test works in a temporary folder of
// its own. Tests can therefore reuse names such as "a", "ro" or "sized" without seeing each
// other's files.
class FileTest : public ::testing::Test {
 protected:
  // The name is taken relative to the test's folder, and an empty name stands for the folder
  // itself. FILE_ATTRIBUTE_NORMAL is always added to the flags, so a caller passing
  // FILE_ATTRIBUTE_READONLY sends both bits and counts on the read-only one taking effect.
  HANDLE Open(const std::string& name, DWORD access, DWORD share, DWORD disposition, DWORD flags = 0) {
    return CreateFileW(W(dir_.File(name)).c_str(), access, share, nullptr, disposition,
                       flags | FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  sorv::testing::TempDir dir_;
};

// Runs each of the five dispositions twice, once on a missing file and once on a file holding
// "old", and checks the outcome, the last error and the content left behind.
TEST_F(FileTest, DispositionsCreateOpenAndTruncateAsTheyPromise) {
  struct Case {
    bool exists;
    DWORD disposition;
    bool opens;
    DWORD error;  // last error after the call
    // Not looked at in the two rows where the file is missing and the open fails, since no file
    // exists then.
    std::string contentAfter;
  };
  // The last error matters on success too: CREATE_ALWAYS and OPEN_ALWAYS open an existing file yet
  // report ERROR_ALREADY_EXISTS, which is how a caller tells a found file from a new one.
  // CREATE_NEW refuses with a different code, ERROR_FILE_EXISTS.
  const Case cases[] = {
      {false, CREATE_NEW, true, ERROR_SUCCESS, ""},
      {true, CREATE_NEW, false, ERROR_FILE_EXISTS, "old"},
      {false, CREATE_ALWAYS, true, ERROR_SUCCESS, ""},
      {true, CREATE_ALWAYS, true, ERROR_ALREADY_EXISTS, ""},
      {false, OPEN_EXISTING, false, ERROR_FILE_NOT_FOUND, ""},
      {true, OPEN_EXISTING, true, ERROR_SUCCESS, "old"},
      {false, OPEN_ALWAYS, true, ERROR_SUCCESS, ""},
      {true, OPEN_ALWAYS, true, ERROR_ALREADY_EXISTS, "old"},
      {false, TRUNCATE_EXISTING, false, ERROR_FILE_NOT_FOUND, ""},
      {true, TRUNCATE_EXISTING, true, ERROR_SUCCESS, ""},
  };
  int i = 0;
  for (const Case& c : cases) {
    // One name per row, "case0" to "case9", so a file left by an earlier row cannot make a later
    // "missing" row start with an existing one.
    std::string name = "case" + std::to_string(i++);
    if (c.exists) WriteFileText(dir_.File(name), "old");
    // An arbitrary value planted beforehand: the rows expecting ERROR_SUCCESS pass only if a
    // successful open resets the last error instead of leaving it as it was.
    SetLastError(12345);
    HANDLE h = Open(name, GENERIC_READ | GENERIC_WRITE, 0, c.disposition);
    EXPECT_EQ(c.opens, h != INVALID_HANDLE_VALUE) << name;
    // Read before the handle is closed and the content is fetched, as later calls may set the last
    // error again.
    EXPECT_EQ(DWORD(c.error), GetLastError()) << name;
    if (h != INVALID_HANDLE_VALUE) {
      EXPECT_TRUE(CloseHandle(h));
    }
    if (c.exists || c.opens) {
      EXPECT_EQ(c.contentAfter, FileText(dir_.File(name))) << name;
    }
  }
}

TEST_F(FileTest, BadArgumentsAndMissingFoldersAreRefused) {
  SetLastError(0);
  EXPECT_EQ(INVALID_HANDLE_VALUE, CreateFileW(nullptr, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  EXPECT_EQ(DWORD(ERROR_INVALID_PARAMETER), GetLastError());
  // Zero is not a disposition. The file "x" does not exist either, so the expected code also shows
  // that the arguments are judged before the file is looked up.
  EXPECT_EQ(INVALID_HANDLE_VALUE, Open("x", GENERIC_READ, 0, 0));
  EXPECT_EQ(DWORD(ERROR_INVALID_PARAMETER), GetLastError());
  // TRUNCATE_EXISTING needs write access. With read access alone the call is refused as a bad
  // parameter, not as a missing file.
  EXPECT_EQ(INVALID_HANDLE_VALUE, Open("x", GENERIC_READ, 0, TRUNCATE_EXISTING));
  EXPECT_EQ(DWORD(ERROR_INVALID_PARAMETER), GetLastError());
  // A missing folder on the way gives ERROR_PATH_NOT_FOUND, while a missing last component gives
  // ERROR_FILE_NOT_FOUND. The next call shows that a creating disposition does not make the
  // folders either.
  EXPECT_EQ(INVALID_HANDLE_VALUE, Open("no/such/folder/x", GENERIC_READ, 0, OPEN_EXISTING));
  EXPECT_EQ(DWORD(ERROR_PATH_NOT_FOUND), GetLastError());
  EXPECT_EQ(INVALID_HANDLE_VALUE, Open("no/x", GENERIC_WRITE, 0, CREATE_ALWAYS));
  EXPECT_EQ(DWORD(ERROR_PATH_NOT_FOUND), GetLastError());
  // A folder opens only with backup semantics, and then not for writing.
  EXPECT_EQ(INVALID_HANDLE_VALUE, Open("", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING));
  EXPECT_EQ(DWORD(ERROR_ACCESS_DENIED), GetLastError());
  HANDLE folder = Open("", 0, FILE_SHARE_READ, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  ASSERT_NE(INVALID_HANDLE_VALUE, folder);
  char byte;
  // Starts at a nonzero value so that the zero checked below proves the failed read wrote the
  // count.
  DWORD got = 7;
  EXPECT_FALSE(ReadFile(folder, &byte, 1, &got, nullptr));
  EXPECT_EQ(0u, got);
  CloseHandle(folder);
}

// Follows one handle whose pointer stands at 11 after the first write, then checks which later
// calls move it. The offsets and sizes below build on one another, so changing one write shifts
// the numbers after it.
TEST_F(FileTest, ReadsAndWritesMoveThePointerPositionedOnesDoNot) {
  HANDLE h = Open("data", GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW);
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(h, "hello world", 11, &n, nullptr));
  EXPECT_EQ(11u, n);
  LARGE_INTEGER pos = {};
  // Moving by zero from the current position is the way to query the pointer. The same variable
  // serves as distance and as result.
  ASSERT_TRUE(SetFilePointerEx(h, pos, &pos, FILE_CURRENT));
  EXPECT_EQ(11, pos.QuadPart);

  // Positioned write far past the end: the gap reads as zeros, the pointer stays.
  OVERLAPPED at = {};
  // Two bytes at offset 20 make the file 22 bytes long and leave a gap of nine bytes, 11 to 19,
  // behind "hello world".
  at.Offset = 20;
  ASSERT_TRUE(WriteFile(h, "XY", 2, &n, &at));
  // InternalHigh of the OVERLAPPED carries the number of bytes transferred.
  EXPECT_EQ(2u, at.InternalHigh);
  LARGE_INTEGER size;
  ASSERT_TRUE(GetFileSizeEx(h, &size));
  EXPECT_EQ(22, size.QuadPart);
  ASSERT_TRUE(SetFilePointerEx(h, LARGE_INTEGER{}, &pos, FILE_CURRENT));
  EXPECT_EQ(11, pos.QuadPart);

  char buffer[32] = {};
  OVERLAPPED from = {};
  from.Offset = 6;
  ASSERT_TRUE(ReadFile(h, buffer, sizeof(buffer), &n, &from));
  // The buffer has room for 32 bytes, but only 22 - 6 = 16 remain from offset 6: five of "world",
  // nine zeros of the gap and two of "XY".
  EXPECT_EQ(16u, n);
  // The explicit length is needed because the literal contains zeros; without it the string would
  // end after "world".
  EXPECT_EQ(std::string("world\0\0\0\0\0\0\0\0\0XY", 16), std::string(buffer, n));

  // At the end: the pointer read gives TRUE with nothing, the positioned one EOF.
  LARGE_INTEGER end;
  end.QuadPart = 0;
  ASSERT_TRUE(SetFilePointerEx(h, end, nullptr, FILE_END));
  EXPECT_TRUE(ReadFile(h, buffer, 4, &n, nullptr));
  EXPECT_EQ(0u, n);
  // Offset 22 equals the file size, so it is the first position with nothing to read.
  from.Offset = 22;
  EXPECT_FALSE(ReadFile(h, buffer, 4, &n, &from));
  EXPECT_EQ(DWORD(ERROR_HANDLE_EOF), GetLastError());

  LARGE_INTEGER back;
  // The pointer is at 22 after the seek to the end, and neither empty read moved it, so this asks
  // for position -78.
  back.QuadPart = -100;
  EXPECT_FALSE(SetFilePointerEx(h, back, nullptr, FILE_CURRENT));
  EXPECT_EQ(DWORD(ERROR_NEGATIVE_SEEK), GetLastError());
  EXPECT_TRUE(CloseHandle(h));
}

// The handle is newly opened and never positioned. A write at the start would cover all six bytes
// of "first\n" with the seven of "second\n", so the expected text shows that append access sends
// the write to the end.
TEST_F(FileTest, AppendAccessAloneNeverOverwrites) {
  WriteFileText(dir_.File("log"), "first\n");
  HANDLE h = Open("log", FILE_APPEND_DATA, FILE_SHARE_READ, OPEN_EXISTING);
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(h, "second\n", 7, &n, nullptr));
  EXPECT_TRUE(CloseHandle(h));
  EXPECT_EQ("first\nsecond\n", FileText(dir_.File("log")));
}

TEST_F(FileTest, SetEndOfFileCutsAndExtendsAtThePointer) {
  HANDLE h = Open("sized", GENERIC_READ | GENERIC_WRITE, 0, CREATE_ALWAYS);
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  DWORD n;
  ASSERT_TRUE(WriteFile(h, "0123456789", 10, &n, nullptr));
  // SetFilePointer returns the low half of the new position. The end of file is then set there,
  // cutting ten bytes to four.
  EXPECT_EQ(4u, SetFilePointer(h, 4, nullptr, FILE_BEGIN));
  ASSERT_TRUE(SetEndOfFile(h));
  // Preset to a nonzero value so that the zero below shows the high half was really written.
  DWORD high = 9;
  EXPECT_EQ(4u, GetFileSize(h, &high));
  EXPECT_EQ(0u, high);
  LARGE_INTEGER far;
  // Larger than 32 bits can hold: if the high half were lost, the size would come out as
  // 705032704. Seeking past the end does not change the size by itself; the SetEndOfFile that
  // follows does.
  far.QuadPart = 5000000000LL;
  ASSERT_TRUE(SetFilePointerEx(h, far, nullptr, FILE_BEGIN));
  ASSERT_TRUE(SetEndOfFile(h));
  LARGE_INTEGER size;
  ASSERT_TRUE(GetFileSizeEx(h, &size));
  EXPECT_EQ(5000000000LL, size.QuadPart);
  EXPECT_TRUE(FlushFileBuffers(h));
  CloseHandle(h);

  // The first handle was opened with no sharing, so it had to be closed before this open could
  // succeed. With read access only, writing, resizing and flushing are all refused.
  HANDLE reader = Open("sized", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  ASSERT_NE(INVALID_HANDLE_VALUE, reader);
  EXPECT_FALSE(WriteFile(reader, "x", 1, &n, nullptr));
  EXPECT_EQ(DWORD(ERROR_ACCESS_DENIED), GetLastError());
  EXPECT_FALSE(SetEndOfFile(reader));
  EXPECT_EQ(DWORD(ERROR_ACCESS_DENIED), GetLastError());
  EXPECT_FALSE(FlushFileBuffers(reader));
  CloseHandle(reader);
}

TEST_F(FileTest, HandlesAreCheckedNotTrusted) {
  DWORD n;
  char b;
  EXPECT_FALSE(ReadFile(INVALID_HANDLE_VALUE, &b, 1, &n, nullptr));
  EXPECT_EQ(DWORD(ERROR_INVALID_HANDLE), GetLastError());
  // A live handle of another kind: being open is not enough, it must also refer to a file.
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EXPECT_FALSE(WriteFile(event, &b, 1, &n, nullptr));
  EXPECT_EQ(DWORD(ERROR_INVALID_HANDLE), GetLastError());
  CloseHandle(event);
  HANDLE h = Open("closed", GENERIC_READ, 0, CREATE_NEW);
  ASSERT_TRUE(CloseHandle(h));
  EXPECT_FALSE(GetFileSizeEx(h, reinterpret_cast<PLARGE_INTEGER>(&n)));
  EXPECT_EQ(DWORD(ERROR_INVALID_HANDLE), GetLastError());
}

TEST_F(FileTest, TheOverlappedEventIsSignalledOnCompletion) {
  // Even with FILE_FLAG_OVERLAPPED the write below returns TRUE, so it has finished by the time
  // the call returns and no pending state needs handling.
  HANDLE h = Open("evented", GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW, FILE_FLAG_OVERLAPPED);
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  OVERLAPPED at = {};
  // Manual-reset and initially unsignalled, so the signalled state seen below can only come from
  // the write.
  at.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD n;
  ASSERT_TRUE(WriteFile(h, "abc", 3, &n, &at));
  // A timeout of zero only polls: the event has to be set already when WriteFile returns.
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(at.hEvent, 0));
  EXPECT_EQ(0u, at.Internal);
  EXPECT_EQ(3u, at.InternalHigh);
  CloseHandle(at.hEvent);
  CloseHandle(h);
}

TEST_F(FileTest, FileTimesRoundTripAndCreationIsReadable) {
  HANDLE h = Open("timed", GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW);
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  FILETIME t;
  // FILETIME counts 100-nanosecond steps from the start of 1601, so this is 13,200,000,000 seconds
  // after that. The value needs both 32-bit halves, which makes a swapped or dropped half show up.
  const ULONGLONG ticks = 132000000000000000ULL;  // 2019
  t.dwLowDateTime = static_cast<DWORD>(ticks);
  t.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  ASSERT_TRUE(SetFileTime(h, &t, &t, &t));
  FILETIME created, accessed, written;
  ASSERT_TRUE(GetFileTime(h, &created, &accessed, &written));
  EXPECT_EQ(t.dwLowDateTime, written.dwLowDateTime);
  EXPECT_EQ(t.dwHighDateTime, written.dwHighDateTime);
  EXPECT_EQ(t.dwLowDateTime, accessed.dwLowDateTime);
  // The creation time is only required to be present; it is not compared with the value set above.
  EXPECT_NE(0u, created.dwHighDateTime);
  // Null and zero leave a time alone.
  FILETIME zero = {0, 0};
  // The access time is given as zero and the other two as null. The access time read back must
  // still be the one set earlier.
  ASSERT_TRUE(SetFileTime(h, nullptr, &zero, nullptr));
  ASSERT_TRUE(GetFileTime(h, nullptr, &accessed, nullptr));
  EXPECT_EQ(t.dwLowDateTime, accessed.dwLowDateTime);
  CloseHandle(h);
}

TEST_F(FileTest, AttributesTellFoldersReadOnlyAndHiddenFiles) {
  WriteFileText(dir_.File("plain"), "x");
  WriteFileText(dir_.File(".dot"), "x");
  HANDLE ro = Open("ro", GENERIC_WRITE, 0, CREATE_NEW, FILE_ATTRIBUTE_READONLY);
  ASSERT_NE(INVALID_HANDLE_VALUE, ro);
  CloseHandle(ro);
  EXPECT_EQ(DWORD(FILE_ATTRIBUTE_NORMAL), GetFileAttributesW(W(dir_.File("plain")).c_str()));
  // The leading dot of the name alone makes the file hidden; nothing set an attribute on it.
  EXPECT_EQ(DWORD(FILE_ATTRIBUTE_HIDDEN), GetFileAttributesW(W(dir_.File(".dot")).c_str()));
  EXPECT_EQ(DWORD(FILE_ATTRIBUTE_DIRECTORY), GetFileAttributesW(W(dir_.path()).c_str()));
  ASSERT_EQ(0, mkfifo(dir_.File("fifo").c_str(), 0600));
  EXPECT_EQ(DWORD(FILE_ATTRIBUTE_DEVICE), GetFileAttributesW(W(dir_.File("fifo")).c_str()));
  // Tested as a bit, so other attributes may accompany it, unlike the exact comparison for the
  // FIFO above.
  EXPECT_TRUE(GetFileAttributesW(u"/dev/null") & FILE_ATTRIBUTE_DEVICE);
  // The read-only result is checked only for ordinary users; root is left out.
  if (geteuid() != 0) {
    EXPECT_EQ(DWORD(FILE_ATTRIBUTE_READONLY), GetFileAttributesW(W(dir_.File("ro")).c_str()));
  }
  EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(W(dir_.File("none")).c_str()));
  EXPECT_EQ(DWORD(ERROR_FILE_NOT_FOUND), GetLastError());
  // "none" itself is missing, so here a folder on the way is absent and the code differs from the
  // one for "none" above.
  EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(W(dir_.File("none/deeper")).c_str()));
  EXPECT_EQ(DWORD(ERROR_PATH_NOT_FOUND), GetLastError());
  // Backslashes separate folders too.
  std::u16string windowsStyle = W(dir_.path()) + u"\\plain";
  EXPECT_EQ(DWORD(FILE_ATTRIBUTE_NORMAL), GetFileAttributesW(windowsStyle.c_str()));

  // The attributes with times and size, without opening the file.
  WriteFileText(dir_.File("sized"), "twelve bytes");
  WIN32_FILE_ATTRIBUTE_DATA data{};
  ASSERT_TRUE(GetFileAttributesExW(W(dir_.File("sized")).c_str(), GetFileExInfoStandard, &data));
  EXPECT_EQ(DWORD(FILE_ATTRIBUTE_NORMAL), data.dwFileAttributes);
  EXPECT_EQ(0u, data.nFileSizeHigh);
  EXPECT_EQ(12u, data.nFileSizeLow);
  // The halves are joined because either one alone could be zero in a valid time.
  EXPECT_NE(0u, data.ftLastWriteTime.dwLowDateTime | data.ftLastWriteTime.dwHighDateTime);
  ASSERT_TRUE(GetFileAttributesExW(W(dir_.path()).c_str(), GetFileExInfoStandard, &data));
  EXPECT_EQ(DWORD(FILE_ATTRIBUTE_DIRECTORY), data.dwFileAttributes);
  EXPECT_EQ(0u, data.nFileSizeLow);
  EXPECT_FALSE(GetFileAttributesExW(W(dir_.File("none")).c_str(), GetFileExInfoStandard, &data));
  EXPECT_EQ(DWORD(ERROR_FILE_NOT_FOUND), GetLastError());
  // GetFileExMaxInfoLevel only marks the end of the enumeration and is not a level that can be
  // asked for, so an existing file does not help.
  EXPECT_FALSE(GetFileAttributesExW(W(dir_.File("sized")).c_str(), GetFileExMaxInfoLevel, &data));
  EXPECT_EQ(DWORD(ERROR_INVALID_PARAMETER), GetLastError());
  EXPECT_FALSE(GetFileAttributesExW(W(dir_.File("sized")).c_str(), GetFileExInfoStandard, nullptr));
  EXPECT_EQ(DWORD(ERROR_INVALID_PARAMETER), GetLastError());
}

// As on the platform, the read-only attribute refuses write access to every
// caller (root included, whom the system itself would let write), and
// nothing is truncated.
TEST_F(FileTest, AReadOnlyFileRefusesWriteAccessToEverybody) {
  // The attribute governs later opens. The handle that creates the file keeps its write access,
  // which is how "kept" gets in.
  HANDLE ro = Open("ro", GENERIC_WRITE, 0, CREATE_NEW, FILE_ATTRIBUTE_READONLY);
  ASSERT_NE(INVALID_HANDLE_VALUE, ro);
  DWORD done = 0;
  ASSERT_TRUE(WriteFile(ro, "kept", 4, &done, nullptr));
  CloseHandle(ro);
  // Every disposition that can act on an existing file. CREATE_NEW is left out because it would
  // fail on the existing name anyway. Two of these would empty the file if access were checked too
  // late, which the content check at the end would reveal.
  for (DWORD disposition : {OPEN_EXISTING, OPEN_ALWAYS, TRUNCATE_EXISTING, CREATE_ALWAYS}) {
    EXPECT_EQ(INVALID_HANDLE_VALUE, Open("ro", GENERIC_READ | GENERIC_WRITE, 0, disposition)) << disposition;
    EXPECT_EQ(DWORD(ERROR_ACCESS_DENIED), GetLastError()) << disposition;
  }
  HANDLE reader = Open("ro", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  ASSERT_NE(INVALID_HANDLE_VALUE, reader);
  CloseHandle(reader);
  EXPECT_EQ("kept", FileText(dir_.File("ro")));
}

TEST_F(FileTest, DeleteAndMoveFollowThePlatformRules) {
  WriteFileText(dir_.File("a"), "A");
  WriteFileText(dir_.File("b"), "B");
  // A folder is refused with ERROR_ACCESS_DENIED, unlike a missing name, which gives
  // ERROR_FILE_NOT_FOUND.
  EXPECT_FALSE(DeleteFileW(W(dir_.path()).c_str()));
  EXPECT_EQ(DWORD(ERROR_ACCESS_DENIED), GetLastError());
  EXPECT_FALSE(DeleteFileW(W(dir_.File("none")).c_str()));
  EXPECT_EQ(DWORD(ERROR_FILE_NOT_FOUND), GetLastError());

  EXPECT_FALSE(MoveFileExW(W(dir_.File("a")).c_str(), W(dir_.File("b")).c_str(), 0));
  EXPECT_EQ(DWORD(ERROR_ALREADY_EXISTS), GetLastError());
  EXPECT_TRUE(MoveFileExW(W(dir_.File("a")).c_str(), W(dir_.File("b")).c_str(),
                          MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH));
  EXPECT_EQ("A", FileText(dir_.File("b")));
  EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(W(dir_.File("a")).c_str()));
  EXPECT_TRUE(MoveFileExW(W(dir_.File("b")).c_str(), W(dir_.File("c")).c_str(), 0));
  // The refused move must leave "c" in place, since the deletion below still expects to find it.
  EXPECT_FALSE(MoveFileExW(W(dir_.File("c")).c_str(), W(dir_.File("d")).c_str(), MOVEFILE_DELAY_UNTIL_REBOOT));
  EXPECT_EQ(DWORD(ERROR_INVALID_PARAMETER), GetLastError());
  EXPECT_TRUE(DeleteFileW(W(dir_.File("c")).c_str()));
  EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(W(dir_.File("c")).c_str()));

  // A read-only file is refused until it is made writable again.
  WriteFileText(dir_.File("ro"), "keep");
  // POSIX lets a file be unlinked if its folder is writable, whatever the file's own mode. The
  // refusal therefore has to come from DeleteFileW checking the mode itself.
  ASSERT_EQ(0, chmod(dir_.File("ro").c_str(), 0444));
  EXPECT_FALSE(DeleteFileW(W(dir_.File("ro")).c_str()));
  EXPECT_EQ(DWORD(ERROR_ACCESS_DENIED), GetLastError());
  EXPECT_EQ("keep", FileText(dir_.File("ro")));
  ASSERT_EQ(0, chmod(dir_.File("ro").c_str(), 0644));
  EXPECT_TRUE(DeleteFileW(W(dir_.File("ro")).c_str()));

  // Delete-on-close removes the file with its last handle.
  HANDLE h = Open("temp", GENERIC_WRITE, FILE_SHARE_DELETE, CREATE_NEW, FILE_FLAG_DELETE_ON_CLOSE);
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  // While the handle is open the file can still be found by name; it goes at the close.
  EXPECT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(W(dir_.File("temp")).c_str()));
  CloseHandle(h);
  EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(W(dir_.File("temp")).c_str()));
}

// Moves to another file system copy the file: an existing target is
// replaced only when asked and only by a whole copy; no temporary is left.
TEST_F(FileTest, MovesAcrossFileSystemsCopyAndReplaceWhole) {
  // The other file system: memory, or disk when the temporary folder is in
  // memory.
  struct stat here;
  ASSERT_EQ(0, stat(dir_.path().c_str(), &here));
  std::string other;
  for (const char* root : {"/dev/shm", "/var/tmp"}) {
    std::string pattern = std::string(root) + "/sorv-move-XXXXXX";
    struct stat there;
    // mkdtemp fills in the X's in place, so the string holds the real folder name afterwards. If
    // the root is missing or not writable, the next one is tried.
    if (mkdtemp(pattern.data()) == nullptr) continue;
    // Different st_dev values mean different file systems, where a plain rename cannot work.
    if (stat(pattern.c_str(), &there) == 0 && there.st_dev != here.st_dev) {
      other = pattern;
      break;
    }
    // Reached only for a folder that was not chosen; the chosen one leaves the loop before this
    // and is removed at the end of the test.
    rmdir(pattern.c_str());
  }
  if (other.empty()) GTEST_SKIP() << "no second file system";
  WriteFileText(dir_.File("a"), "new");
  WriteFileText(other + "/t", "old");
  // The two flags are tried one at a time first. Without MOVEFILE_COPY_ALLOWED the device boundary
  // stops the move, and without MOVEFILE_REPLACE_EXISTING the existing target does. Both failures
  // must keep the source, because the third move uses it.
  EXPECT_FALSE(MoveFileExW(W(dir_.File("a")).c_str(), W(other + "/t").c_str(), MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(DWORD(ERROR_NOT_SAME_DEVICE), GetLastError());
  EXPECT_FALSE(MoveFileExW(W(dir_.File("a")).c_str(), W(other + "/t").c_str(), MOVEFILE_COPY_ALLOWED));
  EXPECT_EQ(DWORD(ERROR_ALREADY_EXISTS), GetLastError());
  EXPECT_EQ("old", FileText(other + "/t"));
  EXPECT_TRUE(MoveFileExW(W(dir_.File("a")).c_str(), W(other + "/t").c_str(),
                          MOVEFILE_COPY_ALLOWED | MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ("new", FileText(other + "/t"));
  EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(W(dir_.File("a")).c_str()));
  // Moving back covers the other direction and empties the second folder, which the final rmdir
  // needs, as it removes only empty folders.
  EXPECT_TRUE(MoveFileExW(W(other + "/t").c_str(), W(dir_.File("b")).c_str(), MOVEFILE_COPY_ALLOWED));
  EXPECT_EQ("new", FileText(dir_.File("b")));
  // Nothing but the moved files: no temporary copies stay behind.
  std::vector<std::string> left;
  // Both folders go into one list. After the two moves the second should be empty and the first
  // should hold only "b".
  for (const std::string& folder : {other, dir_.path()}) {
    DIR* d = opendir(folder.c_str());
    ASSERT_NE(nullptr, d);
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') left.push_back(e->d_name);
    closedir(d);
  }
  EXPECT_EQ((std::vector<std::string>{"b"}), left);
  rmdir(other.c_str());
}

TEST(FileNames, FullPathNamesResolveDotsAndReportSizes) {
  char16_t buffer[512];
  LPWSTR part = nullptr;
  // ".." cancels "b" and "." vanishes, leaving "/a/c/d.txt". On success the result is its length,
  // 10, without the terminator, and the part pointer points into the buffer at the last component.
  DWORD n = GetFullPathNameW(u"/a/b/../c/./d.txt", 512, buffer, &part);
  EXPECT_EQ(std::u16string(u"/a/c/d.txt"), std::u16string(buffer));
  EXPECT_EQ(10u, n);
  ASSERT_NE(nullptr, part);
  EXPECT_EQ(std::u16string(u"d.txt"), std::u16string(part));
  // With a buffer too small, the result is the size needed including the terminator, 10 + 1 = 11,
  // and there is no file part.
  EXPECT_EQ(11u, GetFullPathNameW(u"\\a\\c\\d.txt", 5, buffer, &part));
  EXPECT_EQ(nullptr, part);
  // A trailing separator is kept and means there is no file part, so the pointer becomes null.
  GetFullPathNameW(u"/x/y/", 512, buffer, &part);
  EXPECT_EQ(std::u16string(u"/x/y/"), std::u16string(buffer));
  EXPECT_EQ(nullptr, part);
  // ".." at the root stays at the root.
  GetFullPathNameW(u"/../..", 512, buffer, &part);
  EXPECT_EQ(std::u16string(u"/"), std::u16string(buffer));

  char cwd[4096];
  ASSERT_NE(nullptr, getcwd(cwd, sizeof(cwd)));
  GetFullPathNameW(u"rel/file", 512, buffer, nullptr);
  // A working folder of "/" already ends in the separator; joining it blindly would expect
  // "//rel/file".
  std::string expected = std::string(cwd) == "/" ? "/rel/file" : std::string(cwd) + "/rel/file";
  EXPECT_EQ(platform::ToUtf16(expected), std::u16string(buffer));
  EXPECT_EQ(0u, GetFullPathNameW(nullptr, 512, buffer, nullptr));
}

TEST_F(FileTest, FindListsMatchesWithWildcardsIgnoringCase) {
  for (const char* name : {"rec.dat", "rec.dat.F0002", "rec.dat.F0003", "REC.DAT.F0004", "other.txt"}) {
    WriteFileText(dir_.File(name), "12345");
  }
  WIN32_FIND_DATAW data;
  // Each "?" stands for one character here, so "rec.dat" without a suffix stays out, while the
  // upper-case name matches because case is ignored.
  HANDLE find = FindFirstFileW(W(dir_.File("rec.dat.F????")).c_str(), &data);
  ASSERT_NE(INVALID_HANDLE_VALUE, find);
  // A set, so the test does not depend on the order in which the matches are listed.
  std::set<std::string> names;
  // FindFirstFileW has already filled in the first match, so the body must run before
  // FindNextFileW is called; a plain while loop would lose that entry.
  do {
    names.insert(platform::ToUtf8(data.cFileName));
    EXPECT_EQ(5u, data.nFileSizeLow);
    EXPECT_EQ(DWORD(FILE_ATTRIBUTE_NORMAL), data.dwFileAttributes);
  } while (FindNextFileW(find, &data));
  // The loop ends on any failure; this code tells a finished listing from an error. It is read
  // before FindClose, which may change it.
  EXPECT_EQ(DWORD(ERROR_NO_MORE_FILES), GetLastError());
  EXPECT_TRUE(FindClose(find));
  EXPECT_EQ((std::set<std::string>{"rec.dat.F0002", "rec.dat.F0003", "REC.DAT.F0004"}), names);

  find = FindFirstFileW(W(dir_.File("*.*")).c_str(), &data);
  ASSERT_NE(INVALID_HANDLE_VALUE, find);
  int count = 0;
  do {
    ++count;
  } while (FindNextFileW(find, &data));
  FindClose(find);
  EXPECT_EQ(7, count);  // five files, "." and ".."

  // The folder exists but nothing matches, so the file is what is missing; in the next search the
  // folder itself is.
  EXPECT_EQ(INVALID_HANDLE_VALUE, FindFirstFileW(W(dir_.File("*.none")).c_str(), &data));
  EXPECT_EQ(DWORD(ERROR_FILE_NOT_FOUND), GetLastError());
  EXPECT_EQ(INVALID_HANDLE_VALUE, FindFirstFileW(W(dir_.File("missing/*")).c_str(), &data));
  EXPECT_EQ(DWORD(ERROR_PATH_NOT_FOUND), GetLastError());
}

TEST_F(FileTest, VolumeInformationNamesTheFileSystem) {
  char16_t name[64] = {};
  DWORD serial = 0, maxComponent = 0, flags = 0;
  ASSERT_TRUE(GetVolumeInformationW(W(dir_.path()).c_str(), nullptr, 0, &serial, &maxComponent, &flags, name, 64));
  EXPECT_NE(0, name[0]);
  EXPECT_GE(maxComponent, 255u);
  EXPECT_TRUE(flags & FILE_CASE_PRESERVED_NAMES);
  // One character has room only for the terminator, and the name was just shown not to be empty,
  // so it cannot fit.
  EXPECT_FALSE(GetVolumeInformationW(W(dir_.path()).c_str(), nullptr, 0, nullptr, nullptr, nullptr, name, 1));
  EXPECT_EQ(DWORD(ERROR_INSUFFICIENT_BUFFER), GetLastError());
  EXPECT_FALSE(GetVolumeInformationW(W(dir_.File("none/x")).c_str(), nullptr, 0, nullptr, nullptr, nullptr,
                                     nullptr, 0));
}

// Attributes set by name: read-only takes write access away, normal gives it
// back; the A forms take UTF-8 paths.
TEST_F(FileTest, SetAttributesMakesReadOnlyAndWritableAgain) {
  WriteFileText(dir_.File("f"), "x");
  const std::u16string path = W(dir_.File("f"));
  ASSERT_TRUE(SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY));
  if (geteuid() != 0) {
    EXPECT_EQ(DWORD(FILE_ATTRIBUTE_READONLY), GetFileAttributesW(path.c_str()));
  }
  // The refused deletion leaves the file there, so the open that follows is refused because of the
  // attribute and not because the name is gone.
  EXPECT_FALSE(DeleteFileA(dir_.File("f").c_str()));
  EXPECT_EQ(INVALID_HANDLE_VALUE, Open("f", GENERIC_WRITE, 0, OPEN_EXISTING));
  ASSERT_TRUE(SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL));
  EXPECT_EQ(DWORD(FILE_ATTRIBUTE_NORMAL), GetFileAttributesW(path.c_str()));
  EXPECT_TRUE(DeleteFileA(dir_.File("f").c_str()));
  EXPECT_FALSE(SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL));
  EXPECT_EQ(DWORD(ERROR_FILE_NOT_FOUND), GetLastError());
  EXPECT_FALSE(DeleteFileA(nullptr));
}

// The context is the path prefix to treat as removable. DRIVE_UNKNOWN, returned for a null path or
// one outside the prefix, passes the question on to the system.
UINT AnswerRemovableUnderMedia(LPCWSTR path, void* context) {
  const std::u16string prefix = *static_cast<std::u16string*>(context);
  return path != nullptr && std::u16string(path).starts_with(prefix) ? DRIVE_REMOVABLE : DRIVE_UNKNOWN;
}

// Any path names its volume; a path not there yet its nearest folder's; a
// hook answers first and leaves the rest to the system.
TEST_F(FileTest, DriveTypeOfThePathsVolume) {
  // The type depends on the machine running the test, so it is only checked for being plausible
  // and then serves as the reference for the later answers.
  const UINT here = GetDriveTypeW(W(dir_.path()).c_str());
  EXPECT_TRUE(here == DRIVE_FIXED || here == DRIVE_RAMDISK || here == DRIVE_REMOVABLE || here == DRIVE_REMOTE) << here;
  EXPECT_EQ(here, GetDriveTypeW(W(dir_.File("not/yet/there.zrf")).c_str()));
  EXPECT_EQ(here, GetDriveTypeA(dir_.File("new.zrf").c_str()));
  // This folder is never created, so the removable answer for a path below it can only come from
  // the hook. The string is passed by address and must live as long as the hook is set.
  std::u16string media = W(dir_.File("media"));
  PlatformSetDriveTypeForTesting(&AnswerRemovableUnderMedia, &media);
  EXPECT_EQ(UINT(DRIVE_REMOVABLE), GetDriveTypeA(dir_.File("media/out.zrf").c_str()));
  EXPECT_EQ(here, GetDriveTypeA(dir_.File("disk/out.zrf").c_str()));
  // Takes the hook out before the string it points to goes out of scope and before other tests ask
  // for drive types. The path answered as removable above then gets the system's answer again.
  PlatformSetDriveTypeForTesting(nullptr, nullptr);
  EXPECT_EQ(here, GetDriveTypeA(dir_.File("media/out.zrf").c_str()));
}

}  // namespace
