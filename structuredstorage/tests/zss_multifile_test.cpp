// Byte arrays on files: one file, part files of a split container (tiny
// parts here), statistics, deletion, sharing between processes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "storagecore/file_array.h"
#include "multi_file_array.h"
#include "platform/files.h"
#include "platform/utf.h"
#include "testing/child_process.h"
#include "testing/temp_dir.h"
#include "testing/zss_builder.h"
#include "zss_test_support.h"

namespace sorv::zss::test {
namespace {


// Exercises byte arrays that keep their bytes in files: CFileArray on one handle and
// CMultiFileArray on a numbered row of part files. The fixture's tests work on rec.dat in a
// temporary directory, where Created and Opened build the array; the tests then compare what the
// array reports with what FileSize and Exists find on disk. Several tests lay a root storage and
// streams over the array to check whole containers. An array holds its files open for as long as
// it is referenced, so inner scopes and reset calls decide when a file is closed and may be opened
// again.
constexpr DWORD kRW = GENERIC_READ | GENERIC_WRITE;

std::u16string W(const std::string& text) { return platform::ToUtf16(text); }

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Opens at the end, so the position is the length. A file that cannot be opened gives -1, which
// keeps a missing part apart from an empty one (0).
LONGLONG FileSize(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  return in ? static_cast<LONGLONG>(in.tellg()) : -1;
}

class ZssMultiFileTest : public ::testing::Test {
 protected:
  std::string Path() const { return dir_.File("rec.dat"); }
  // Asks for no sharing, so a test must let this array go before it calls Opened on the same path.
  // A failed Create is reported but the array is still returned.
  CZssPtr<CMultiFileArray> Created(LONGLONG partSize) {
    CZssPtr<CMultiFileArray> array(new CMultiFileArray(W(Path()), partSize));
    EXPECT_EQ(S_OK, array->Create(kRW, 0, FILE_ATTRIBUTE_NORMAL));
    return array;
  }
  // The default of 1 GiB is far above what the tests write, so a small part size reported after
  // this open must have been found in the files.
  CZssPtr<CMultiFileArray> Opened(LONGLONG partSize = LONGLONG{1} << 30, DWORD access = kRW) {
    CZssPtr<CMultiFileArray> array(new CMultiFileArray(W(Path()), partSize));
    EXPECT_EQ(S_OK, array->Open(access, FILE_SHARE_READ, FILE_ATTRIBUTE_NORMAL));
    return array;
  }
  // Belongs to the fixture, so it outlives the arrays local to a test body.
  sorv::testing::TempDir dir_;
};

TEST(ZssPartNames, PartFilesAreNumberedWithFourDigits) {
  // The array is neither created nor opened, just asked for names, so the path need not exist.
  CZssPtr<CMultiFileArray> array(new CMultiFileArray(u"/d/rec.dat", 100));
  EXPECT_EQ(u"/d/rec.dat", array->MakeFileName(1));
  EXPECT_EQ(u"/d/rec.dat.F0002", array->MakeFileName(2));
  EXPECT_EQ(u"/d/rec.dat.F0123", array->MakeFileName(123));
  // The suffix keeps the last four digits of the number: 10000 gives 0000 and 12345 gives 2345.
  EXPECT_EQ(u"/d/rec.dat.F0000", array->MakeFileName(10000));
  EXPECT_EQ(u"/d/rec.dat.F2345", array->MakeFileName(12345));
}

TEST_F(ZssMultiFileTest, AContainerSpreadOverTinyPartsReadsBackWhole) {
  const std::vector<BYTE> content = Pattern(50000);
  {
    // At the end of this scope the stream, the root and the array go in reverse order of
    // declaration, so the container is complete and its files are closed before their sizes are
    // read.
    auto array = Created(4096);
    auto root = Create(array.get(), zssFlags_CreateSmallFile);
    CZssPtr<CStream> stream;
    ASSERT_EQ(S_OK, root->CreateStream(u"data", zssFlags_CreateStream, &stream));
    ASSERT_EQ(S_OK, WriteBytes(stream.get(), content));
    // The data alone needs 13 parts: 12 * 4096 = 49152 is less than 50000, and the container's own
    // blocks come on top.
    EXPECT_GT(array->PartCount(), 12);
  }
  // A part is filled to the part size before the next one begins. That is what lets an opener take
  // the part size from the length of part 1.
  EXPECT_EQ(4096, FileSize(Path()));
  EXPECT_EQ(4096, FileSize(Path() + ".F0002"));
  // Opened where the file system would give large parts: the part size
  // comes from part 1.
  auto array = Opened();
  EXPECT_EQ(4096, array->PartSize());
  LONGLONG size = 0;
  ASSERT_EQ(S_OK, array->GetSize(&size));
  LONGLONG sum = 0;
  // Walks the numbers up to the first name that does not exist; the array's size must be the total
  // of these files.
  for (int part = 1; Exists(platform::ToUtf8(array->MakeFileName(part))); ++part) {
    sum += FileSize(platform::ToUtf8(array->MakeFileName(part)));
  }
  EXPECT_EQ(sum, size);
  auto root = Open(array.get(), true);
  ASSERT_TRUE(root);
  CZssPtr<CStream> stream;
  ASSERT_EQ(S_OK, root->OpenStream(u"data", zssFlags_OpenStream, &stream));
  EXPECT_EQ(content, ReadRest(stream.get()));
}

TEST_F(ZssMultiFileTest, TransfersCrossPartBoundaries) {
  auto array = Created(1000);
  std::vector<BYTE> content = Pattern(3500);
  LONG done = 0;
  // With parts of 1000 bytes this one call fills parts 1 to 3 and puts the remaining 500 into part
  // 4.
  ASSERT_EQ(S_OK, array->WriteAt(0, content.data(), 3500, &done));
  EXPECT_EQ(3500, done);
  EXPECT_EQ(4, array->PartCount());
  EXPECT_EQ(500, FileSize(Path() + ".F0004"));
  std::vector<BYTE> read(30);
  // Takes 10 bytes from the end of part 1 (990 to 999) and 20 from the start of part 2, and
  // reports them as one count.
  ASSERT_EQ(S_OK, array->ReadAt(990, read.data(), 30, &done));
  EXPECT_EQ(30, done);
  EXPECT_EQ(std::vector<BYTE>(content.begin() + 990, content.begin() + 1020), read);
  // A read running past the end stops there; one starting past it fails.
  ASSERT_EQ(S_OK, array->ReadAt(3490, read.data(), 30, &done));
  // 3500 - 3490 leaves 10 bytes, so a short read succeeds and the count tells how much of the
  // buffer is valid.
  EXPECT_EQ(10, done);
  // The end itself already counts as past it: the last offset that can be read is 3499.
  EXPECT_EQ(E_INVALIDARG, array->ReadAt(3500, read.data(), 30, &done));
  EXPECT_EQ(E_INVALIDARG, array->ReadAt(9000, read.data(), 30, &done));
}

TEST_F(ZssMultiFileTest, ShrinkingEmptiesAndRemovesTrailingParts) {
  auto array = Created(1000);
  std::vector<BYTE> content = Pattern(2500);
  LONG done = 0;
  ASSERT_EQ(S_OK, array->WriteAt(0, content.data(), 2500, &done));
  ASSERT_EQ(3, array->PartCount());
  // 1200 is one full part and 200 bytes, so part 2 is cut from 1000 to 200 and part 3 is removed
  // from the disk, not just emptied.
  ASSERT_EQ(S_OK, array->SetSize(1200));
  EXPECT_EQ(2, array->PartCount());
  EXPECT_FALSE(Exists(Path() + ".F0003"));
  EXPECT_EQ(200, FileSize(Path() + ".F0002"));
  ASSERT_EQ(S_OK, array->SetSize(0));
  // Starts at -1 so that the 0 expected below must have come from GetSize.
  LONGLONG size = -1;
  ASSERT_EQ(S_OK, array->GetSize(&size));
  EXPECT_EQ(0, size);
  EXPECT_FALSE(Exists(Path() + ".F0002"));
  // Part 1 stays as an empty file; had it been removed, FileSize would give -1.
  EXPECT_EQ(0, FileSize(Path()));
  // It grows again from there.
  ASSERT_EQ(S_OK, array->SetSize(1500));
  // Growing fills part 1 up to 1000 again before part 2 is made for the other 500.
  EXPECT_EQ(2, array->PartCount());
  EXPECT_EQ(1000, FileSize(Path()));
  EXPECT_EQ(500, FileSize(Path() + ".F0002"));
}

TEST_F(ZssMultiFileTest, ANewContainerDropsThePartsOfAnOldOneOfTheSameName) {
  {
    auto array = Created(1000);
    std::vector<BYTE> content = Pattern(4500);
    LONG done = 0;
    // 4500 bytes in parts of 1000 leave files up to F0005.
    ASSERT_EQ(S_OK, array->WriteAt(0, content.data(), 4500, &done));
  }
  // An older part behind a gap in the numbers goes too.
  sorv::testing::WriteFileText(Path() + ".F0009", "stale");
  // Has the same suffix but another base name, and must survive: parts are matched by the full
  // name of part 1.
  sorv::testing::WriteFileText(dir_.File("other.dat.F0002"), "not ours");
  ASSERT_TRUE(Exists(Path() + ".F0005"));
  {
    // Parts of 1 MiB let the new, empty container fit in part 1, so a numbered file found
    // afterwards would be a leftover.
    auto array = Created(1 << 20);
    auto root = Create(array.get(), zssFlags_CreateSmallFile);
  }
  for (int part = 2; part <= 9; ++part) {
    // The fixed three zeros suit one-digit numbers, which is why the loop ends at 9.
    EXPECT_FALSE(Exists(Path() + ".F000" + std::to_string(part))) << part;
  }
  EXPECT_TRUE(Exists(dir_.File("other.dat.F0002")));
  auto array = Opened();
  // A leftover F0002 would be attached as part 2 and read as bytes of the new container.
  EXPECT_EQ(1, array->PartCount());
  HRESULT hr = E_FAIL;
  EXPECT_TRUE(Open(array.get(), true, &hr));
  EXPECT_EQ(S_OK, hr);
}

TEST_F(ZssMultiFileTest, AMissingPartShowsAsAMissingPart) {
  {
    // 10000 bytes need at least five parts of 2048 (4 * 2048 = 8192), so part 3, removed below,
    // lies before the end of the container.
    auto array = Created(2048);
    auto root = Create(array.get(), zssFlags_CreateSmallFile);
    CZssPtr<CStream> stream;
    ASSERT_EQ(S_OK, root->CreateStream(u"data", zssFlags_CreateStream, &stream));
    ASSERT_EQ(S_OK, WriteBytes(stream.get(), Pattern(10000)));
  }
  ASSERT_EQ(0, unlink((Path() + ".F0003").c_str()));
  auto array = Opened();
  EXPECT_EQ(2, array->PartCount());  // parts after the gap are not attached
  HRESULT hr = E_FAIL;
  auto root = Open(array.get(), true, &hr);
  // The gap does not stop the container from opening; it comes to light when a read reaches a
  // block beyond it.
  ASSERT_EQ(S_OK, hr);
  CZssPtr<CStream> stream;
  ASSERT_EQ(S_OK, root->OpenStream(u"data", zssFlags_OpenStream, &stream));
  HRESULT readResult = S_OK;
  // The last argument receives the result that ended the reading, while the bytes read before it
  // are still returned.
  std::vector<BYTE> got = ReadRest(stream.get(), 0, &readResult);
  EXPECT_EQ(StorageError_PartMissing, readResult);
  EXPECT_LT(got.size(), 10000u);
}

TEST_F(ZssMultiFileTest, OpeningWhatIsNotThereOrIsHeld) {
  CZssPtr<CMultiFileArray> missing;
  EXPECT_EQ(StorageError_NotFound, OpenMultiFileArrayShared(W(Path()), GENERIC_READ, false, &missing));
  // A failed open leaves the result pointer empty.
  EXPECT_FALSE(missing);
  // A writer that shares reading and writing: a read-only open retries with
  // write sharing and gets in; a read/write open is refused.
  HANDLE writer = CreateFileW(W(Path()).c_str(), kRW, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_NEW, 0,
                              nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, writer);
  CZssPtr<CMultiFileArray> reader;
  EXPECT_EQ(S_OK, OpenMultiFileArrayShared(W(Path()), GENERIC_READ, false, &reader));
  CZssPtr<CMultiFileArray> second;
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION),
            OpenMultiFileArrayShared(W(Path()), kRW, false, &second));
  // Both holders of the old file go before it is written anew; the pointer then serves for the
  // next open.
  reader.reset();
  CloseHandle(writer);
  // A file that is no container.
  sorv::testing::WriteFileText(Path(), std::string(1000, 'x'));
  // The array opens without judging the content. It is opening the root storage on it that finds
  // the bytes are no container.
  ASSERT_EQ(S_OK, OpenMultiFileArrayShared(W(Path()), GENERIC_READ, false, &reader));
  HRESULT hr = S_OK;
  EXPECT_FALSE(Open(reader.get(), true, &hr));
  EXPECT_EQ(StorageError_NotStorageFile, hr);
}

TEST_F(ZssMultiFileTest, AContainerOpenForWritingInAnotherProcessIsRefused) {
  {
    CZssPtr<CMultiFileArray> array;
    // There is no such file yet, so this opener makes it.
    ASSERT_EQ(S_OK, OpenMultiFileArray(W(Path()), kRW, 0, FILE_ATTRIBUTE_NORMAL, false, &array));
    // The returned root is dropped at the end of the statement, which leaves a complete empty
    // container in the file.
    Create(array.get(), zssFlags_CreateSmallFile);
  }
  CZssPtr<CMultiFileArray> held;  // set in the child only, and open there until it exits
  sorv::testing::ForkedChild child(
      [&] { return FAILED(OpenMultiFileArrayShared(W(Path()), kRW, false, &held)) ? 1 : 0; });
  // The child must hold the file before the parent tries, or the results below would depend on
  // timing.
  ASSERT_TRUE(child.WaitReady());
  CZssPtr<CMultiFileArray> array;
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION), OpenMultiFileArrayShared(W(Path()), kRW, false, &array));
  // A reader gets in: it shares the writing.
  EXPECT_EQ(S_OK, OpenMultiFileArrayShared(W(Path()), GENERIC_READ, false, &array));
  EXPECT_TRUE(Open(array.get(), true));
  // The parent's reader goes first, so that the last open below meets no other holder once the
  // child has ended.
  array.reset();
  EXPECT_EQ(0, child.Finish());
  // The same read/write open that was refused above succeeds now, so the refusal lasted as long as
  // its holder.
  EXPECT_EQ(S_OK, OpenMultiFileArrayShared(W(Path()), kRW, false, &array));
}

TEST_F(ZssMultiFileTest, StatisticsCountTheFilesOfACreatedContainer) {
  auto array = Created(1 << 20);
  {
    auto root = Create(array.get(), zssFlags_CreateSmallFile);
    CZssPtr<CStream> stream;
    ASSERT_EQ(S_OK, root->CreateStream(u"s", zssFlags_CreateStream, &stream));
    ASSERT_EQ(S_OK, WriteBytes(stream.get(), Pattern(10000)));
    ASSERT_EQ(S_OK, stream->SetSize(30000));  // grows the file
    // The bytes are not looked at; the call is here to make the array count reads.
    ReadRest(stream.get());
  }
  ASSERT_EQ(S_OK, array->Flush());
  ZssStatisticsRecord record;
  ASSERT_EQ(S_OK, array->GetStatistics(&record));
  EXPECT_GT(record.writes, 0);
  // A lower bound, since the container writes its own blocks through the same array as the 10000
  // bytes of data.
  EXPECT_GE(record.bytesWritten, 10000);
  EXPECT_GT(record.reads, 0);
  EXPECT_GE(record.bytesRead, 10000);
  // Exact, unlike the others: it is the one Flush above, so creating and releasing the root must
  // not flush the array.
  EXPECT_EQ(1, record.flushes);
  EXPECT_GT(record.setSizes, 0);
  EXPECT_GE(record.totalTime, 0);
}

TEST_F(ZssMultiFileTest, StatisticsOfAnOpenedContainerComeFromItsRecord) {
  {
    auto array = Created(1 << 20);
    Create(array.get(), zssFlags_CreateSmallFile);
  }
  ZssStatisticsRecord record;
  // The array is a temporary that closes at the end of this statement, so the file is free to be
  // rewritten below.
  ASSERT_EQ(S_OK, Opened()->GetStatistics(&record));
  // The writes that made the container are not in its record, which starts out with zeros.
  EXPECT_EQ(0, record.writes);
  EXPECT_EQ(0, record.totalTime);
  sorv::testing::ZssBuilder builder(512, 4);
  // The values differ from one another, so a field read from a wrong place would show: the first
  // is totalTime and the last longestSetSize.
  builder.SetStatistics({1000, 2, 3, 4, 5, 6000, 7000, 8, 9, 10, 11, 12, 13});
  std::vector<BYTE> bytes = builder.Build();
  sorv::testing::WriteFileBytes(Path(), bytes);
  auto array = Opened();
  // Asked before a root storage is opened, so the array finds the record in the file by itself.
  ASSERT_EQ(S_OK, array->GetStatistics(&record));
  EXPECT_EQ(1000, record.totalTime);
  EXPECT_EQ(6000, record.bytesRead);
  EXPECT_EQ(7000, record.bytesWritten);
  EXPECT_EQ(8, record.writes);
  EXPECT_EQ(9, record.reads);
  EXPECT_EQ(13, record.longestSetSize);
  auto root = Open(array.get(), true);
  ASSERT_TRUE(root);
}

TEST_F(ZssMultiFileTest, DeleteOnReleaseRemovesEveryPart) {
  {
    auto array = Created(1000);
    std::vector<BYTE> content = Pattern(2500);
    LONG done = 0;
    ASSERT_EQ(S_OK, array->WriteAt(0, content.data(), 2500, &done));
    // Sets a mark and removes nothing yet: the array can still be written, and the files go when
    // it is released.
    array->Delete();
    std::vector<BYTE> more = Pattern(1000);
    // Bytes 2500 to 3499 fill part 3 and begin part 4 with 500 bytes, a file that did not exist
    // when the mark was set.
    ASSERT_EQ(S_OK, array->WriteAt(2500, more.data(), 1000, &done));  // a new part keeps the mark
  }
  EXPECT_FALSE(Exists(Path()));
  EXPECT_FALSE(Exists(Path() + ".F0002"));
  EXPECT_FALSE(Exists(Path() + ".F0004"));
}

TEST_F(ZssMultiFileTest, PartSizesFollowTheFileSystem) {
  const LONGLONG normal = GetMaxFileSize(W(Path()), false);
  EXPECT_TRUE(normal == (LONGLONG{1} << 30) || normal == (LONGLONG{8} << 30)) << normal;
  if (normal == (LONGLONG{8} << 30)) {
    // With the second argument true the limit rises to 1 << 62, which in practice means one part
    // of any size.
    EXPECT_EQ(LONGLONG{1} << 62, GetMaxFileSize(W(Path()), true));
  }
}

// A lone part 1 larger than the part size stays one part where the file
// system keeps large files; with a second part, or without that rule, part
// 1 gives the part size. The opener of existing containers measures part 1
// at its open (a file over 8 GiB on such a file system stays one part).
TEST_F(ZssMultiFileTest, APartOneLargerThanThePartSizeGivesThePartSize) {
  // Part 1 has 5000 bytes in each case while the array is given 4096. The first case drops the
  // limit, and the other two take 5000 from the file.
  struct {
    bool onePartRule;
    bool secondPart;
    LONGLONG partSize;
  } const cases[] = {{true, false, LONGLONG{1} << 62}, {true, true, 5000}, {false, false, 5000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.onePartRule << c.secondPart);
    sorv::testing::WriteFileBytes(Path(), Pattern(5000));
    if (c.secondPart) sorv::testing::WriteFileBytes(Path() + ".F0002", Pattern(100));
    CZssPtr<CMultiFileArray> array(new CMultiFileArray(W(Path()), 4096));
    // Has to come before Open, which settles the part size.
    if (c.onePartRule) array->KeepOnePartAbovePartSize();
    ASSERT_EQ(S_OK, array->Open(kRW, FILE_SHARE_READ, FILE_ATTRIBUTE_NORMAL));
    EXPECT_EQ(c.partSize, array->PartSize());
    array.reset();
    // The third case expects no second part, so the one made by the second case must go. The
    // result is ignored, as the other cases have none to remove.
    std::remove((Path() + ".F0002").c_str());
  }
  if (GetMaxFileSize(W(Path()), false) != (LONGLONG{8} << 30)) GTEST_SKIP() << "no large-file file system here";
  ASSERT_EQ(0, truncate(Path().c_str(), (LONGLONG{8} << 30) + 1));  // sparse
  // The answer depends on the file already there: the 5000-byte file gave 8 GiB just above, and
  // one byte over 8 GiB lifts it to 1 << 62.
  EXPECT_EQ(LONGLONG{1} << 62, GetMaxFileSize(W(Path()), false));
  CZssPtr<CMultiFileArray> opened;
  ASSERT_EQ(S_OK, OpenMultiFileArrayShared(W(Path()), GENERIC_READ, false, &opened));
  EXPECT_EQ(LONGLONG{1} << 62, opened->PartSize());
}

// The opener of existing parts asks the file system for the part size only
// when an access needs it: past the first GiB a lone part reads and grows
// with the file system's part size (no second part), and PartSize gives it.
TEST_F(ZssMultiFileTest, AnOpenedArrayGetsItsFileSystemsPartSizeWhenAnAccessNeedsIt) {
  const LONGLONG normal = GetMaxFileSize(W(Path()), false);
  if (normal != (LONGLONG{8} << 30)) GTEST_SKIP() << "no large-file file system here";
  // Lies beyond the first GiB but far below 8 GiB, so the accesses below need the larger part size
  // and still fit in one part.
  constexpr LONGLONG kPast = (LONGLONG{1} << 30) + 100;
  sorv::testing::WriteFileBytes(Path(), Pattern(300));
  ASSERT_EQ(0, truncate(Path().c_str(), kPast));  // sparse
  CZssPtr<CMultiFileArray> array;
  ASSERT_EQ(S_OK, OpenMultiFileArrayShared(W(Path()), kRW, false, &array));
  LONG done = 0;
  ASSERT_EQ(S_OK, array->WriteAt(kPast - 50, "0123456789", 10, &done));
  // Starts exactly at the end, so it lengthens the file by 3 bytes, while the write before it
  // stayed inside.
  ASSERT_EQ(S_OK, array->WriteAt(kPast, "abc", 3, &done));
  char back[13] = {};
  ASSERT_EQ(S_OK, array->ReadAt(kPast - 50, back, 10, &done));
  EXPECT_EQ(std::string("0123456789"), std::string(back, 10));
  EXPECT_FALSE(Exists(Path() + ".F0002"));
  EXPECT_EQ(kPast + 3, FileSize(Path()));
  // Asked last, because the question itself would fetch the part size that the accesses above had
  // to get on their own.
  EXPECT_EQ(normal, array->PartSize());
}

TEST_F(ZssMultiFileTest, AFileArrayFillsAGapAndRefusesReadsPastItsEnd) {
  HANDLE file = CreateFileW(W(Path()).c_str(), kRW, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, file);
  // The array takes over the handle: releasing the array closes it, so the test does not.
  CZssPtr<CFileArray> array(new CFileArray(file));
  LONG done = 0;
  ASSERT_EQ(S_OK, array->WriteAt(0, "0123456789", 10, &done));
  // Leaves bytes 10 to 999 unwritten; they must read as zeros, and the size becomes 1000 + 1.
  ASSERT_EQ(S_OK, array->WriteAt(1000, "x", 1, &done));
  LONGLONG size = 0;
  ASSERT_EQ(S_OK, array->GetSize(&size));
  EXPECT_EQ(1001, size);
  // Filled with ones so that the zeros checked below must have come from the read.
  char buffer[4] = {1, 1, 1, 1};
  ASSERT_EQ(S_OK, array->ReadAt(500, buffer, 4, &done));
  EXPECT_EQ(0, buffer[0] | buffer[3]);
  EXPECT_EQ(E_INVALIDARG, array->ReadAt(1001, buffer, 4, &done));
  // At the end of the file a read of nothing succeeds, where a read of 4 bytes is refused.
  EXPECT_EQ(S_OK, array->ReadAt(1001, buffer, 0, &done));
  EXPECT_EQ(E_POINTER, array->ReadAt(0, nullptr, 4, &done));
  ASSERT_EQ(S_OK, array->ReadAt(999, buffer, 4, &done));
  // Bytes 999 and 1000 are what is left of 1001.
  EXPECT_EQ(2, done);
  // The kept file time is applied again as the file closes.
  const LONGLONG time = 132000000000000000LL;
  ASSERT_EQ(S_OK, array->SetFileTime(time));
  array.reset();
  HANDLE again = CreateFileW(W(Path()).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  FILETIME written;
  ASSERT_TRUE(GetFileTime(again, nullptr, nullptr, &written));
  // FILETIME holds the number in two 32-bit halves; the high one is widened before the shift so
  // that its bits are not lost.
  EXPECT_EQ(time, static_cast<LONGLONG>((ULONGLONG{written.dwHighDateTime} << 32) | written.dwLowDateTime));
  CloseHandle(again);
}

// A part no other holder may write learns its size once and follows its own
// writes and size changes; after a failed change it asks the file again. A
// container opened to be read while another holder writes it (sharing
// write access) asks the file every time, and sees the other's growth.
TEST_F(ZssMultiFileTest, APartFollowsItsSizeOnlyWhereNoOtherHolderMayWrite) {
  sorv::testing::WriteFileBytes(Path(), Pattern(100));
  // Takes the base class, so that it serves both the single file and the multi-file array.
  auto sizeOf = [](CPhysicalByteArray* array) {
    LONGLONG size = -1;
    EXPECT_EQ(S_OK, array->GetSize(&size));
    return size;
  };
  LONG done = 0;
  {
    HANDLE file = CreateFileW(W(Path()).c_str(), kRW, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, file);
    CZssPtr<CFileArray> array(new CFileArray(file, false, true));
    EXPECT_EQ(100, sizeOf(array.get()));
    // Begins 100 bytes past the end, so the size becomes 200 + 10, not 100 + 10.
    ASSERT_EQ(S_OK, array->WriteAt(200, "0123456789", 10, &done));
    EXPECT_EQ(210, sizeOf(array.get()));
    ASSERT_EQ(S_OK, array->WriteAt(0, "0123456789", 10, &done));
    // A write inside the file leaves the size alone: the followed size is the larger of the old
    // one and the end of the write.
    EXPECT_EQ(210, sizeOf(array.get()));
    ASSERT_EQ(S_OK, array->SetSize(120));
    EXPECT_EQ(120, sizeOf(array.get()));
  }
  {
    HANDLE file = CreateFileW(W(Path()).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, file);
    CZssPtr<CFileArray> array(new CFileArray(file, false, true));
    EXPECT_EQ(120, sizeOf(array.get()));
    EXPECT_NE(S_OK, array->WriteAt(500, "x", 1, &done));
    // Shortens the file without the array's knowledge. A size still remembered from before the
    // failed write would give 120 instead of 30.
    ASSERT_EQ(0, truncate(Path().c_str(), 30));
    EXPECT_EQ(30, sizeOf(array.get()));
  }
  HANDLE writer = CreateFileW(W(Path()).c_str(), kRW, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                              nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, writer);
  CZssPtr<CMultiFileArray> reader;
  ASSERT_EQ(S_OK, OpenMultiFileArrayShared(W(Path()), GENERIC_READ, false, &reader));
  EXPECT_EQ(30, sizeOf(reader.get()));
  // Gives WriteFile its position, so one byte at offset 1000 makes the file 1001 bytes long.
  OVERLAPPED at = {};
  at.Offset = 1000;
  DWORD put = 0;
  ASSERT_TRUE(WriteFile(writer, "x", 1, &put, &at));
  // The reader has already answered 30, so this shows that it does not keep that answer.
  EXPECT_EQ(1001, sizeOf(reader.get()));
  CloseHandle(writer);
}

}  // namespace
}  // namespace sorv::zss::test
