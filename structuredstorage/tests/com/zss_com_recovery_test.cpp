// Damaged containers and recovery (read-only, and nothing written to them),
// and the I/O statistics of containers.
#include <sys/stat.h>
#include <utime.h>

#include "ErrorCodes.h"
#include "platform/module.h"
#include "testing/zss_builder.h"
#include "zss_com_test_support.h"

namespace sorv::zss::server::test {
namespace {

using sorv::testing::ZssBuilder;

// Shared steps for the damaged container: write it with an old file time, check an opened root
// with ExpectReadOnlyAndReadable, release every reference, then compare bytes and time with
// ExpectUntouched.
class ZssRecovery : public ZssComTest {
 protected:
  // A container with a damaged allocation table: an entry of a free block
  // names a block far past the table.
  std::vector<BYTE> DamagedContainer() {
    ZssBuilder builder(512, 4);
    builder.AddStream(0, u"intact", Pattern(1500, 7), 5);
    int sub = builder.AddStorage(0, u"sub");
    builder.AddStream(sub, u"inner", Pattern(700, 8));
    ZssBuilder::Layout layout;
    std::vector<BYTE> bytes = builder.Build(&layout);
    // Overwrites the last but one table entry with a little-endian 4-byte value. The entry belongs
    // to a free block, so the chains of "intact" and "inner" stay whole and their data can still
    // be read after recovery.
    sorv::testing::PutLE(bytes, layout.TableEntryOffset(layout.entries - 2), 0x7FFFFFF0, 4);
    return bytes;
  }

  void WriteDamaged(const std::string& name) {
    WriteFileBytes(dir_.File(name), DamagedContainer());
    // A time in the past, to see that closing does not touch the file.
    struct utimbuf times = {1000000000, 1000000000};
    // Must come after the write, which sets the current time. The value is the one ExpectUntouched
    // compares with. A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_EQ(0, utime(dir_.File(name).c_str(), &times));
  }

  // The container must answer as read-only everywhere and hand out its data.
  void ExpectReadOnlyAndReadable(IZSSStorage* root) {
    zssFlags flags{};
    ASSERT_EQ(S_OK, root->GetInfo(nullptr, &flags));
    EXPECT_EQ(zssFlags_AccessReadOnly, flags & zssFlags_AccessMask);
    ComPtr<IStorage> view;
    ASSERT_EQ(S_OK, root->QueryInterface(IID_IStorage, reinterpret_cast<void**>(&view)));
    STATSTG stat;
    ASSERT_EQ(S_OK, view->Stat(&stat, STATFLAG_NONAME));
    // STGM_READ is 0, so equality with the share mode alone means that no write access bit is set.
    // STATFLAG_NONAME above means there is no name to free.
    EXPECT_EQ(STGM_SHARE_EXCLUSIVE, stat.grfMode);
    ComPtr<IZSSStream> created;
    EXPECT_EQ(StateError_ReadOnly, root->CreateStream(Bstr(u"new"), zssFlags_CreateStream, &created));
    BYTE properties[24] = {};
    EXPECT_EQ(StateError_ReadOnly, root->SetProperties(1, properties));
    ComPtr<IStream> viewStream;
    EXPECT_EQ(StateError_ReadOnly, view->CreateStream(u"new", STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, 0,
                                                       &viewStream));
    FILETIME time = {1, 1};
    // This refusal is a standard storage error, while CreateStream on the same view answers
    // StateError_ReadOnly.
    EXPECT_EQ(STG_E_ACCESSDENIED, view->SetElementTimes(nullptr, &time, nullptr, nullptr));
    // With nothing to write, a flush on a read-only container is a success and not a refusal.
    EXPECT_EQ(S_OK, root->Flush());
    ComPtr<IZSSStream> intact;
    ASSERT_EQ(S_OK, root->OpenStream(Bstr(u"intact"), zssFlags_OpenStream, &intact));
    ASSERT_EQ(S_OK, intact->GetInfo(nullptr, &flags, nullptr, nullptr));
    EXPECT_EQ(zssFlags_AccessReadOnly, flags & zssFlags_AccessMask);
    // The same length and seed as in DamagedContainer, so all 1500 bytes are compared with what
    // was built.
    EXPECT_EQ(Pattern(1500, 7), ReadRest(intact));
    BYTE byte = 0;
    INT done = 0;
    EXPECT_EQ(StateError_ReadOnly, intact->Write(&byte, 1, &done));
    // The refused calls may leave error info on the thread; it is dropped so that a later check
    // does not pick it up.
    ClearErrorInfo();
  }

  // Call it only after the last reference to the container is released, since closing could also
  // write. The time catches a write that puts back the same bytes, which the comparison alone
  // would miss.
  void ExpectUntouched(const std::string& name, const std::vector<BYTE>& bytes) {
    EXPECT_EQ(bytes, FileBytes(dir_.File(name)));
    struct stat info {};
    ASSERT_EQ(0, stat(dir_.File(name).c_str(), &info));
    EXPECT_EQ(1000000000, info.st_mtime) << "no write and no file time reached the file";
  }
};

TEST_F(ZssRecovery, ADamagedContainerFailsToOpenWithoutRecovery) {
  WriteDamaged("damaged.zss");
  // Read/write and read-only opens must both refuse: asking for less access does not stand in for
  // asking for recovery.
  for (DWORD flags : {DWORD{zssFlags_OpenStorage}, DWORD{zssFlags_OpenStorageReadOnly}}) {
    ComPtr<IZSSStorage> root;
    EXPECT_EQ(StorageError_NotStorageFile, files_->OpenStorage(BPath("damaged.zss"), static_cast<zssFlags>(flags), &root));
    EXPECT_FALSE(root);
  }
  ClearErrorInfo();
}

TEST_F(ZssRecovery, ReadWriteOpenWithRecoveryGivesAReadOnlyContainerAndWritesNothing) {
  // Mended: a damaged container opened read/write with recovery said it was
  // read/write, and its root entry and file times were written at close.
  WriteDamaged("damaged.zss");
  const std::vector<BYTE> before = FileBytes(dir_.File("damaged.zss"));
  ComPtr<IZSSStorage> root = OpenFile("damaged.zss", zssFlags_OpenStorage | zssFlags_TryRecovery);
  ASSERT_TRUE(root);
  ExpectReadOnlyAndReadable(root);
  ComPtr<IZSSStorage> sub;
  // The child is opened without a read-only flag and must still report read-only, so access
  // follows the container and not the request.
  ASSERT_EQ(S_OK, root->OpenStorage(Bstr(u"sub"), zssFlags_OpenStorage, &sub));
  zssFlags flags{};
  ASSERT_EQ(S_OK, sub->GetInfo(nullptr, &flags));
  EXPECT_EQ(zssFlags_AccessReadOnly, flags & zssFlags_AccessMask);
  sub.Release();
  // The container closes here, with sub already released, so anything written at close is in the
  // file before the comparison.
  root.Release();
  ExpectUntouched("damaged.zss", before);
}

TEST_F(ZssRecovery, TheHostsRecoverySwitchAddsRecovery) {
  WriteDamaged("damaged.zss");
  const std::vector<BYTE> before = FileBytes(dir_.File("damaged.zss"));
  PlatformSetCommandLineForTesting(u"host.exe /zssrecover");
  ComPtr<IZSSStorage> root;
  HRESULT hr = files_->OpenStorage(BPath("damaged.zss"), zssFlags_OpenStorage, &root);
  // The command line is shared by the whole process. It is put back before the ASSERT, which could
  // otherwise leave the test with the switch still set for the tests that follow.
  PlatformSetCommandLineForTesting(nullptr);
  ASSERT_EQ(S_OK, hr);
  ExpectReadOnlyAndReadable(root);
  root.Release();
  ExpectUntouched("damaged.zss", before);
  // The answer follows the command line: without the switch, and with a new
  // line that has it again.
  EXPECT_EQ(StorageError_NotStorageFile, files_->OpenStorage(BPath("damaged.zss"), zssFlags_OpenStorage, &root));
  // The switch counts in upper case and behind another argument, and it also applies to a
  // read-only open.
  PlatformSetCommandLineForTesting(u"host.exe -x /ZSSRECOVER");
  EXPECT_EQ(S_OK, files_->OpenStorage(BPath("damaged.zss"), zssFlags_OpenStorageReadOnly, &root));
  PlatformSetCommandLineForTesting(nullptr);
  ClearErrorInfo();
}

TEST_F(ZssRecovery, RecoveryOnAClientsByteArray) {
  ComPtr<ClientByteArray> memory;
  // Attach takes over the reference that new created without adding one, so the ComPtr is the sole
  // owner at this point.
  memory.Attach(new ClientByteArray(DamagedContainer()));
  const std::vector<BYTE> before = memory->Bytes();
  ComPtr<IZSSStorage> root;
  EXPECT_EQ(StorageError_NotStorageFile, files_->OpenStorageOnInterface(memory, nullptr, zssFlags_OpenStorage, &root));
  PlatformSetCommandLineForTesting(u"host.exe /ZSSRecover");
  EXPECT_EQ(StorageError_NotStorageFile, files_->OpenStorageOnInterface(memory, nullptr, zssFlags_OpenStorage, &root))
      << "the host's switch is not consulted here";
  PlatformSetCommandLineForTesting(nullptr);
  // The same bytes open once the caller passes zssFlags_TryRecovery itself, so the two refusals
  // above were about the missing flag and not the byte array.
  ASSERT_EQ(S_OK, files_->OpenStorageOnInterface(
                      memory, nullptr, static_cast<zssFlags>(zssFlags_OpenStorage | zssFlags_TryRecovery), &root));
  ExpectReadOnlyAndReadable(root);
  root.Release();
  // A byte array has no file time, so here the contents alone show that nothing was written.
  EXPECT_EQ(before, memory->Bytes());
}

TEST_F(ZssRecovery, AStorageWhoseDirectoryIsTheRootsIsRefusedWithErrorInfo) {
  // Mended: read through the server, such a storage opened, and a client
  // walking the container met /loop/loop/... without end, every call
  // answering S_OK. Now the container does not open for writing (two entries
  // name one chain); opened for reading or for recovery, the storage does not.
  ZssBuilder builder(512, 4);
  const int loop = builder.AddStorage(0, u"loop");
  ZssBuilder::Layout layout;
  std::vector<BYTE> bytes = builder.Build(&layout);
  // Copies two 8-byte fields from the root's entry, which starts at 0x40, into the entry of
  // "loop": 0x90 to its 0x50 and 0x98 to its 0x58. After that both entries name the same
  // directory.
  for (int field : {0x50, 0x58}) {
    sorv::testing::PutLE(bytes, layout.entryOffsets.at(loop) + field, sorv::testing::GetLE(bytes, 0x40 + field, 8), 8);
  }
  WriteFileBytes(dir_.File("loop.zss"), bytes);
  ComPtr<IZSSStorage> refused;
  EXPECT_EQ(StorageError_NotStorageFile, files_->OpenStorage(BPath("loop.zss"), zssFlags_OpenStorage, &refused));
  // Taken right after the refused call, before another call can replace the thread's error info.
  TakenErrorInfo refusal = TakeErrorInfo();
  ASSERT_TRUE(refusal.present);
  EXPECT_EQ(static_cast<DWORD>(StorageError_NotStorageFile), refusal.helpContext);
  // All three ways of opening that get past the root are tried, since the refusal has to come from
  // the child storage in each of them.
  for (DWORD flags : {DWORD{zssFlags_OpenStorageReadOnly}, DWORD{zssFlags_OpenStorageReadOnly | zssFlags_TryRecovery},
                      DWORD{zssFlags_OpenStorage | zssFlags_TryRecovery}}) {
    ComPtr<IZSSStorage> root = OpenFile("loop.zss", flags);
    ASSERT_TRUE(root);
    // Cleared after the open, so that the info taken below can only come from the refused
    // OpenStorage.
    ClearErrorInfo();
    ComPtr<IZSSStorage> child;
    EXPECT_EQ(StorageError_NotStorageFile, root->OpenStorage(Bstr(u"loop"), zssFlags_OpenStorageReadOnly, &child));
    EXPECT_FALSE(child);
    TakenErrorInfo info = TakeErrorInfo();
    ASSERT_TRUE(info.present);
    // The help context carries the same code as the HRESULT, and the source is the versioned
    // ProgID of ZSSFiles although a storage object failed.
    EXPECT_EQ(static_cast<DWORD>(StorageError_NotStorageFile), info.helpContext);
    EXPECT_EQ(u"Sorvana.StructuredStorage.ZSSFiles.1", info.source);
    ComPtr<IStorage> view;
    ASSERT_EQ(S_OK, root->QueryInterface(IID_IStorage, reinterpret_cast<void**>(&view)));
    ComPtr<IStorage> viewChild;
    // The IStorage view is a second way into the same child and must refuse it with the same code.
    EXPECT_EQ(StorageError_NotStorageFile,
              view->OpenStorage(u"loop", nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, nullptr, 0, &viewChild));
    ClearErrorInfo();
  }
}

using ZssStatistics = ZssComTest;

// Every field starts at -1, so a value that the server did not fill in can be told from a real 0.
struct Statistics {
  LONGLONG readTime = -1, bytesRead = -1, reads = -1;
  LONGLONG writeTime = -1, bytesWritten = -1, writes = -1;
  LONGLONG flushTime = -1, longestFlush = -1, flushes = -1;
  LONGLONG setSizeTime = -1, longestSetSize = -1, setSizes = -1;
  LONGLONG total = -1;
};

Statistics StatisticsOf(IUnknown* object) {
  ComPtr<IZSSStatistics> statistics;
  EXPECT_EQ(S_OK, object->QueryInterface(IID_IZSSStatistics, reinterpret_cast<void**>(&statistics)));
  Statistics s;
  // Without the interface the failure is already recorded, and the untouched -1 values go back
  // instead of a null pointer being used.
  if (!statistics) return s;
  EXPECT_EQ(S_OK, statistics->GetReadStatistics(&s.readTime, &s.bytesRead, &s.reads));
  EXPECT_EQ(S_OK, statistics->GetWriteStatistics(&s.writeTime, &s.bytesWritten, &s.writes));
  EXPECT_EQ(S_OK, statistics->GetFlushStatistics(&s.flushTime, &s.longestFlush, &s.flushes));
  EXPECT_EQ(S_OK, statistics->GetSetSizeStatistics(&s.setSizeTime, &s.longestSetSize, &s.setSizes));
  EXPECT_EQ(S_OK, statistics->GetTotalTime(&s.total));
  // The out pointer may be null; the call must still succeed.
  EXPECT_EQ(S_OK, statistics->GetTotalTime(nullptr));
  return s;
}

TEST_F(ZssStatistics, ACreatedContainerCountsItsFileAccess) {
  ComPtr<IZSSStorage> root = CreateFile("counted.zss", zssFlags_CreateSmallFile);
  // A baseline taken before any stream exists: 2 * 512 = 1024 bytes in a single write. Later write
  // counts are compared with it.
  Statistics before = StatisticsOf(root);
  EXPECT_EQ(1024, before.bytesWritten) << "the format: header area and block 1, 512 bytes each";
  EXPECT_EQ(1, before.writes);
  {
    ComPtr<IZSSStream> s = NewStream(root, u"s");
    WriteBytes(s, Pattern(5000, 1));
    // Appends lengthen the file by writing; a stream grown by SetSize has
    // the file's size set.
    ASSERT_EQ(S_OK, s->SetSize(20000));
    // Back to the length of the pattern, so that the read below still matches exactly 5000 bytes.
    ASSERT_EQ(S_OK, s->SetSize(5000));
  }
  // Comes before the second reading of the counters, so that data still held back is written and
  // counted.
  ASSERT_EQ(S_OK, root->Flush());
  ComPtr<IZSSStream> again;
  ASSERT_EQ(S_OK, root->OpenStream(Bstr(u"s"), zssFlags_OpenStream, &again));
  EXPECT_EQ(Pattern(5000, 1), ReadRest(again));
  Statistics after = StatisticsOf(root);
  // At least 5000 and not exactly, because the container's own structures are written along with
  // the stream's data.
  EXPECT_GE(after.bytesWritten - before.bytesWritten, 5000);
  EXPECT_GT(after.writes, before.writes);
  EXPECT_GE(after.bytesRead, 5000);
  EXPECT_GT(after.reads, 0);
  EXPECT_GT(after.setSizes, 0) << "the file was lengthened for the stream's new size";
  // Times are only required not to be negative: a fast operation may measure as 0, while -1 would
  // mean that nothing was stored.
  EXPECT_GE(after.total, 0);
  EXPECT_GE(after.writeTime, 0);
  EXPECT_GE(after.longestSetSize, 0);
}

TEST_F(ZssStatistics, AnOpenedContainerReportsItsStoredRecordOrZeros) {
  ZssBuilder builder(512, 4);
  builder.AddStream(0, u"s", Pattern(100, 2));
  // The record's order differs from the getters': total, the four times (read, write, flush, set
  // size), bytes read and written, then the counts with writes (17) before reads (18), flushes and
  // size changes, and last the two longest times.
  builder.SetStatistics({100, 11, 12, 13, 14, 1500, 1600, 17, 18, 19, 20, 21, 22});
  WriteFileBytes(dir_.File("stats.zss"), builder.Build());
  ComPtr<IZSSStorage> root = OpenFile("stats.zss", zssFlags_OpenStorageReadOnly);
  ASSERT_TRUE(root);
  Statistics s = StatisticsOf(root);
  EXPECT_EQ(100, s.total);
  EXPECT_EQ(11, s.readTime);
  EXPECT_EQ(1500, s.bytesRead);
  // Exactly the stored 18: the reads needed to open this container are not added to the reported
  // record.
  EXPECT_EQ(18, s.reads);
  EXPECT_EQ(12, s.writeTime);
  EXPECT_EQ(1600, s.bytesWritten);
  EXPECT_EQ(17, s.writes);
  EXPECT_EQ(13, s.flushTime);
  EXPECT_EQ(21, s.longestFlush);
  EXPECT_EQ(19, s.flushes);
  EXPECT_EQ(14, s.setSizeTime);
  EXPECT_EQ(22, s.longestSetSize);
  EXPECT_EQ(20, s.setSizes);
  root.Release();

  ZssBuilder plain(512, 4);
  plain.AddStream(0, u"s", Pattern(100, 2));
  WriteFileBytes(dir_.File("plain.zss"), plain.Build());
  // Reuses the variable released above, this time for a container built without SetStatistics.
  root = OpenFile("plain.zss", zssFlags_OpenStorageReadOnly);
  s = StatisticsOf(root);
  // The values must be 0 and not the initial -1, so a container without a record still answers
  // each query and fills in its results.
  for (LONGLONG value : {s.total, s.readTime, s.bytesRead, s.reads, s.writeTime, s.bytesWritten, s.writes,
                         s.flushTime, s.longestFlush, s.flushes, s.setSizeTime, s.longestSetSize, s.setSizes})
    EXPECT_EQ(0, value);
}

}  // namespace
}  // namespace sorv::zss::server::test
