// IZSSFiles case by case: flags, results, error info, the files on disk.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "ErrorCodes.h"
#include "platform/files.h"
#include "zss_com_test_support.h"

namespace sorv::zss::server::test {
namespace {

namespace fs = std::filesystem;

using ZssFiles = ZssComTest;

TEST_F(ZssFiles, CreateStorageNeedsAccessBlockSizeAndTableWidth) {
  struct Case {
    DWORD flags;
    HRESULT expected;
  };
  const Case cases[] = {
      {zssFlags_CreateStorage, E_INVALIDARG},   // no block size, no table width
      {0x24001, E_INVALIDARG},                  // no block size
      {0x20601, E_INVALIDARG},                  // no table width
      {0x04601, E_INVALIDARG},                  // no access
      {0x34601, E_INVALIDARG},                  // read-only and read/write
      {0x64601, E_INVALIDARG},                  // not-shared is no access of its own
      {zssFlags_CreateFile, S_OK},
      {zssFlags_CreateSmallFile, S_OK},
      {0x24602, S_OK},                          // the type bits become a storage
  };
  for (const Case& c : cases) {
    ComPtr<IZSSStorage> root;
    EXPECT_EQ(c.expected, files_->CreateStorage(BPath("create.zss"), static_cast<zssFlags>(c.flags), &root))
        << std::hex << c.flags;
    EXPECT_EQ(SUCCEEDED(c.expected), static_cast<bool>(root)) << std::hex << c.flags;
    ClearErrorInfo();
  }
}

TEST_F(ZssFiles, CreateFileMakesEightKilobyteBlocksAndFourByteEntries) {
  ComPtr<IZSSStorage> root = CreateFile("layout.zss", zssFlags_CreateFile);
  root.Release();
  std::vector<BYTE> bytes = FileBytes(dir_.File("layout.zss"));
  ASSERT_EQ(16384u, bytes.size()) << "header area and block 1";
  EXPECT_EQ(0, std::memcmp(bytes.data(), "Zelmora Structured Storage\x1A", 28));
  auto int32At = [&](size_t offset) { return bytes[offset] | bytes[offset + 1] << 8 | bytes[offset + 2] << 16; };
  EXPECT_EQ(4, int32At(0x20));
  EXPECT_EQ(8192, int32At(0x24));
  EXPECT_EQ(8192, int32At(0x28));
  EXPECT_EQ(0x24601, int32At(0x40 + 0x40)) << "the root entry keeps the creation flags";
}

TEST_F(ZssFiles, OpenStorageReportsMissingFilesAndForeignFiles) {
  struct Case {
    const char* name;
    DWORD flags;
    HRESULT expected;
  };
  WriteFileBytes(dir_.File("foreign.txt"), std::vector<BYTE>(600, 'x'));
  CreateFile("good.zss");
  const Case cases[] = {
      {"missing.zss", zssFlags_OpenStorage, StorageError_NotFound},
      {"foreign.txt", zssFlags_OpenStorage, StorageError_NotStorageFile},
      {"good.zss", 0x30001, E_INVALIDARG},
      {"good.zss", 0x00001, E_INVALIDARG},
      {"good.zss", 0x40001, E_INVALIDARG},
      {"good.zss", zssFlags_OpenStorageReadOnly, S_OK},
      {"good.zss", zssFlags_OpenStorage, S_OK},
  };
  for (const Case& c : cases) {
    ComPtr<IZSSStorage> root;
    EXPECT_EQ(c.expected, files_->OpenStorage(BPath(c.name), static_cast<zssFlags>(c.flags), &root)) << c.name;
    EXPECT_EQ(SUCCEEDED(c.expected), static_cast<bool>(root)) << c.name;
    ClearErrorInfo();
  }
}

TEST_F(ZssFiles, NoErrorReturnGivesSOkAndANullPointerWithoutErrorInfo) {
  const DWORD quiet = zssFlags_NoErrorReturn;
  ComPtr<IZSSStorage> root;
  EXPECT_EQ(S_OK, files_->OpenStorage(BPath("missing.zss"), static_cast<zssFlags>(zssFlags_OpenStorage | quiet), &root));
  EXPECT_FALSE(root);
  EXPECT_EQ(S_OK, files_->CreateStorage(BPath("x.zss"), static_cast<zssFlags>(zssFlags_CreateStorage | quiet), &root));
  EXPECT_FALSE(root);
  ComPtr<IPhysicalByteArray> array;
  EXPECT_EQ(S_OK, files_->OpenByteArray(BPath("missing"), static_cast<zssFlags>(0x30000 | quiet), &array));
  EXPECT_FALSE(array);
  ComPtr<IUnknown> plain;
  plain.Attach(new PlainUnknown);
  EXPECT_EQ(S_OK, files_->OpenStorageOnInterface(plain, nullptr, static_cast<zssFlags>(zssFlags_OpenStorage | quiet),
                                                 &root));
  EXPECT_FALSE(root);
  EXPECT_FALSE(TakeErrorInfo().present) << "nothing reported";

  // The storage's open and create methods follow the same rule.
  root = CreateFile("quiet.zss");
  ComPtr<IZSSStream> stream;
  EXPECT_EQ(S_OK, root->OpenStream(Bstr(u"none"), static_cast<zssFlags>(zssFlags_OpenStream | quiet), &stream));
  EXPECT_FALSE(stream);
  EXPECT_EQ(S_OK, root->CreateStream(Bstr(u"s"), static_cast<zssFlags>(zssFlags_CreateStorage | quiet), &stream));
  EXPECT_FALSE(stream);
  EXPECT_FALSE(TakeErrorInfo().present);
}

TEST_F(ZssFiles, ReadOnlyOpenReadsAContainerThatIsOpenForWriting) {
  CreateFile("shared.zss");
  ComPtr<IZSSStorage> writer = OpenFile("shared.zss", zssFlags_OpenStorage);
  ASSERT_TRUE(writer);
  ComPtr<IZSSStream> stream = NewStream(writer, u"data");
  WriteBytes(stream, Pattern(3000, 1));
  stream.Release();
  ASSERT_EQ(S_OK, writer->Flush());

  ComPtr<IZSSStorage> reader = OpenFile("shared.zss", zssFlags_OpenStorageReadOnly);
  ASSERT_TRUE(reader);
  ComPtr<IZSSStream> read;
  ASSERT_EQ(S_OK, reader->OpenStream(Bstr(u"data"), zssFlags_OpenStreamReadOnly, &read));
  EXPECT_EQ(Pattern(3000, 1), ReadRest(read));
  // A second writer is refused while the first holds the file.
  ComPtr<IZSSStorage> second;
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION),
            files_->OpenStorage(BPath("shared.zss"), zssFlags_OpenStorage, &second));
}

TEST_F(ZssFiles, DeleteStorageRemovesEveryPartAndSaysWhenThereWasNothing) {
  // Mended: deleting a container that does not exist used to succeed.
  EXPECT_EQ(StorageError_NotFound, files_->DeleteStorage(BPath("missing.zss")));
  TakenErrorInfo info = TakeErrorInfo();
  ASSERT_TRUE(info.present);
  EXPECT_EQ(static_cast<DWORD>(StorageError_NotFound), info.helpContext);

  CreateFile("parts.zss");
  WriteFileBytes(dir_.File("parts.zss.F0002"), std::vector<BYTE>(10));
  WriteFileBytes(dir_.File("parts.zss.F0003"), std::vector<BYTE>(10));
  EXPECT_EQ(S_OK, files_->DeleteStorage(BPath("parts.zss")));
  for (const char* name : {"parts.zss", "parts.zss.F0002", "parts.zss.F0003"})
    EXPECT_FALSE(fs::exists(dir_.File(name))) << name;
  EXPECT_EQ(StorageError_NotFound, files_->DeleteStorage(BPath("parts.zss"))) << "nothing left the second time";
}

TEST_F(ZssFiles, DeleteStorageOfAnOpenContainerFailsAndKeepsIt) {
  ComPtr<IZSSStorage> root = CreateFile("open.zss");
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION), files_->DeleteStorage(BPath("open.zss")));
  EXPECT_TRUE(fs::exists(dir_.File("open.zss")));
}

TEST_F(ZssFiles, DeleteOnReleaseRemovesTheFilesWhenTheContainerCloses) {
  ComPtr<IZSSStorage> root;
  ASSERT_EQ(S_OK, files_->CreateStorage(BPath("temp.zss"),
                                        static_cast<zssFlags>(zssFlags_CreateFile | zssFlags_DeleteOnRelease), &root));
  ComPtr<IZSSStream> stream = NewStream(root, u"s");
  root.Release();
  EXPECT_TRUE(fs::exists(dir_.File("temp.zss"))) << "a stream still holds the container";
  stream.Release();
  EXPECT_FALSE(fs::exists(dir_.File("temp.zss")));

  // A failed open never removes what it was pointed at.
  WriteFileBytes(dir_.File("foreign.txt"), std::vector<BYTE>(600, 'x'));
  EXPECT_EQ(StorageError_NotStorageFile,
            files_->OpenStorage(BPath("foreign.txt"),
                                static_cast<zssFlags>(zssFlags_OpenStorage | zssFlags_DeleteOnRelease), &root));
  EXPECT_TRUE(fs::exists(dir_.File("foreign.txt")));
}

TEST_F(ZssFiles, DeleteOnReleaseRemovesEveryPartOfAContainerThatGrewIntoParts) {
  // A container the client asked to delete goes whole, the parts made while
  // it grew included: making a part does not take the mark away. Its part
  // size is that of part 1 (16 KiB), because part 2 is there (empty).
  CreateFile("grown.zss").Release();
  WriteFileBytes(dir_.File("grown.zss.F0002"), {});
  {
    ComPtr<IZSSStorage> root = OpenFile("grown.zss", zssFlags_OpenStorage | zssFlags_DeleteOnRelease);
    ASSERT_TRUE(root);
    WriteBytes(NewStream(root, u"data"), Pattern(100000, 3));
    ASSERT_TRUE(fs::exists(dir_.File("grown.zss.F0006"))) << "the container grew into new parts";
  }
  for (const fs::directory_entry& entry : fs::directory_iterator(dir_.path())) {
    EXPECT_NE(0u, entry.path().filename().string().rfind("grown.zss", 0)) << entry.path();
  }
}

TEST_F(ZssFiles, StorageSizeIsTheSumOfThePartFiles) {
  const std::string base = dir_.File("big.zss");
  auto sized = [](const std::string& path, off_t size) { ASSERT_EQ(0, truncate(path.c_str(), size)); };
  WriteFileBytes(base, {});
  sized(base, off_t{1} << 32);
  WriteFileBytes(base + ".F0002", {});
  sized(base + ".F0002", off_t{1} << 30);
  WriteFileBytes(base + ".F0004", std::vector<BYTE>(7));  // after a gap: not a part
  LONGLONG size = 0;
  EXPECT_EQ(S_OK, files_->GetStorageSize(BPath("big.zss"), &size));
  EXPECT_EQ(5 * (LONGLONG{1} << 30), size);
  INT low = -1, high = -1;
  EXPECT_EQ(S_OK, files_->GetStorageSize32(BPath("big.zss"), &low, &high));
  EXPECT_EQ(0x40000000, low);
  EXPECT_EQ(1, high);
  EXPECT_EQ(S_OK, files_->GetStorageSize32(BPath("big.zss"), nullptr, &high));

  EXPECT_EQ(S_OK, files_->GetStorageSize(BPath("none.zss"), &size));
  EXPECT_EQ(0, size);
  EXPECT_EQ(E_POINTER, files_->GetStorageSize(BPath("none.zss"), nullptr));
}

TEST_F(ZssFiles, ByteArraysReadWriteAndCount) {
  ComPtr<IPhysicalByteArray> array;
  EXPECT_EQ(E_INVALIDARG, files_->CreateByteArray(BPath("raw"), static_cast<zssFlags>(0x30000), &array));
  ASSERT_EQ(S_OK, files_->CreateByteArray(BPath("raw"), zssFlags_AccessReadWrite, &array));
  std::vector<BYTE> data = Pattern(5000, 3);
  INT done = 0;
  ASSERT_EQ(S_OK, array->WriteAt(100, data.data(), 5000, &done));
  EXPECT_EQ(5000, done);
  LONGLONG size = 0;
  ASSERT_EQ(S_OK, array->GetSize(&size));
  EXPECT_EQ(5100, size);
  std::vector<BYTE> back(6000);
  ASSERT_EQ(S_OK, array->ReadAt(100, back.data(), 6000, &done));
  EXPECT_EQ(5000, done) << "fewer at the end";
  back.resize(5000);
  EXPECT_EQ(data, back);
  EXPECT_EQ(E_INVALIDARG, array->ReadAt(5100, back.data(), 1, &done)) << "at the end";
  EXPECT_EQ(E_INVALIDARG, array->ReadAt(-1, back.data(), 1, &done));
  EXPECT_EQ(E_POINTER, array->WriteAt(0, nullptr, 1, &done));
  EXPECT_EQ(S_OK, array->SetSize(64));
  EXPECT_EQ(S_OK, array->Flush());

  ComPtr<IZSSStatistics> statistics;
  ASSERT_EQ(S_OK, array->QueryInterface(IID_IZSSStatistics, reinterpret_cast<void**>(&statistics)));
  LONGLONG time = -1, bytes = 0, calls = 0, longest = -1;
  EXPECT_EQ(S_OK, statistics->GetWriteStatistics(&time, &bytes, &calls));
  EXPECT_EQ(5000, bytes);
  EXPECT_EQ(1, calls);
  EXPECT_GE(time, 0);
  EXPECT_EQ(S_OK, statistics->GetReadStatistics(nullptr, &bytes, &calls));
  EXPECT_EQ(5000, bytes);
  EXPECT_GE(calls, 1);
  EXPECT_EQ(S_OK, statistics->GetFlushStatistics(&time, &longest, &calls));
  EXPECT_EQ(1, calls);
  EXPECT_GE(longest, 0);
  EXPECT_EQ(S_OK, statistics->GetSetSizeStatistics(nullptr, nullptr, &calls));
  EXPECT_GE(calls, 1);
  array.Release();
  statistics.Release();

  // Reopened: the same bytes; the file carries no statistics record.
  ASSERT_EQ(S_OK, files_->OpenByteArray(BPath("raw"), zssFlags_AccessReadOnly, &array));
  ASSERT_EQ(S_OK, array->GetSize(&size));
  EXPECT_EQ(64, size);
  ASSERT_EQ(S_OK, array->QueryInterface(IID_IZSSStatistics, reinterpret_cast<void**>(&statistics)));
  EXPECT_EQ(S_OK, statistics->GetWriteStatistics(&time, &bytes, &calls));
  EXPECT_EQ(0, bytes);
  EXPECT_EQ(0, calls);
  EXPECT_TRUE(FAILED(array->WriteAt(0, data.data(), 1, &done))) << "opened read-only";
  ClearErrorInfo();
  EXPECT_EQ(StorageError_NotFound, files_->OpenByteArray(BPath("nothing"), zssFlags_AccessReadOnly, &array));
}

TEST_F(ZssFiles, SetFileTimeSetsTheTimesOfEveryPart) {
  CreateFile("timed.zss");
  WriteFileBytes(dir_.File("timed.zss.F0002"), std::vector<BYTE>(10));
  // 2001-09-09T01:46:40Z: 1000000000 s after 1970, as a FILETIME.
  const LONGLONG fileTime = (1000000000LL + 11644473600LL) * 10000000LL;
  EXPECT_EQ(S_OK, files_->SetFileTime(BPath("timed.zss"), fileTime));
  for (const char* name : {"timed.zss", "timed.zss.F0002"}) {
    struct stat info {};
    ASSERT_EQ(0, stat(dir_.File(name).c_str(), &info));
    EXPECT_EQ(1000000000, info.st_mtime) << name;
  }
  EXPECT_EQ(StorageError_NotFound, files_->SetFileTime(BPath("missing.zss"), fileTime));
  ComPtr<IZSSStorage> open = OpenFile("timed.zss", zssFlags_OpenStorage);
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION), files_->SetFileTime(BPath("timed.zss"), fileTime));
}

TEST_F(ZssFiles, ContainersOnAClientsByteArray) {
  ComPtr<ClientByteArray> memory;
  memory.Attach(new ClientByteArray);
  ComPtr<IZSSStorage> root;
  ComPtr<IUnknown> plain;
  plain.Attach(new PlainUnknown);
  EXPECT_EQ(E_NOINTERFACE, files_->CreateStorageOnInterface(plain, nullptr, zssFlags_CreateSmallFile, &root));
  EXPECT_EQ(E_POINTER, files_->CreateStorageOnInterface(nullptr, nullptr, zssFlags_CreateSmallFile, &root));
  EXPECT_EQ(E_INVALIDARG, files_->CreateStorageOnInterface(memory, nullptr, zssFlags_CreateStorage, &root));
  ASSERT_EQ(S_OK, files_->CreateStorageOnInterface(memory, Bstr(u"in memory"), zssFlags_CreateSmallFile, &root));
  ComPtr<IZSSStorage> sub = NewStorage(root, u"sub");
  WriteBytes(NewStream(sub, u"data"), Pattern(2000, 9));
  sub.Release();
  ComPtr<IStorage> view;
  ASSERT_EQ(S_OK, root->QueryInterface(IID_IStorage, reinterpret_cast<void**>(&view)));
  STATSTG stat;
  ASSERT_EQ(S_OK, view->Stat(&stat, STATFLAG_DEFAULT));
  EXPECT_EQ(u"in memory", std::u16string(stat.pwcsName));
  CoTaskMemFree(stat.pwcsName);
  ComPtr<IZSSStatistics> statistics;
  ASSERT_EQ(S_OK, root->QueryInterface(IID_IZSSStatistics, reinterpret_cast<void**>(&statistics)));
  LONGLONG bytes = -1;
  EXPECT_EQ(S_OK, statistics->GetWriteStatistics(nullptr, &bytes, nullptr));
  EXPECT_EQ(0, bytes) << "a client's array keeps no statistics";
  view.Release();
  statistics.Release();
  root.Release();
  EXPECT_EQ(0, std::memcmp(memory->Bytes().data(), "Zelmora Structured Storage", 26));

  EXPECT_EQ(E_INVALIDARG, files_->OpenStorageOnInterface(memory, nullptr, static_cast<zssFlags>(1), &root));
  ASSERT_EQ(S_OK, files_->OpenStorageOnInterface(memory, nullptr, zssFlags_OpenStorageReadOnly, &root));
  ComPtr<IZSSStorage> again;
  ASSERT_EQ(S_OK, root->OpenStorage(Bstr(u"sub"), zssFlags_OpenStorage, &again));
  ComPtr<IZSSStream> data;
  ASSERT_EQ(S_OK, again->OpenStream(Bstr(u"data"), zssFlags_OpenStream, &data));
  EXPECT_EQ(Pattern(2000, 9), ReadRest(data));

  // Not a container: the open's own error.
  ComPtr<ClientByteArray> junk;
  junk.Attach(new ClientByteArray(std::vector<BYTE>(1024, 0x55)));
  EXPECT_EQ(StorageError_NotStorageFile, files_->OpenStorageOnInterface(junk, nullptr, zssFlags_OpenStorage, &root));
}

TEST_F(ZssFiles, CreateReportsWhyAContainerCannotBeWritten) {
  // Mended: the format's result was ignored. A client array that refuses
  // writes makes the creation fail with the array's own error.
  const HRESULT refusal = STG_E_DISKISWRITEPROTECTED;
  ComPtr<ClientByteArray> memory;
  memory.Attach(new ClientByteArray);
  memory->FailWritesWith(refusal);
  ComPtr<IZSSStorage> root;
  EXPECT_EQ(refusal, files_->CreateStorageOnInterface(memory, nullptr, zssFlags_CreateSmallFile, &root));
  EXPECT_FALSE(root);

  // A file created read-only cannot take the format either.
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED),
            files_->CreateStorage(BPath("readonly.zss"), static_cast<zssFlags>(0x14601), &root));
  EXPECT_FALSE(root);
}

}  // namespace
}  // namespace sorv::zss::server::test
