// The IStorage and IStream views of storages and streams: modes and what
// they allow, the results of destroy and rename, CopyTo, element times and
// Stat, and the stream view's positions and copies.
#include <sys/stat.h>

#include "ErrorCodes.h"
#include "zss_com_test_support.h"

namespace sorv::zss::server::test {
namespace {

using ZssViews = ZssComTest;

// Asks the same object for its IStorage interface and hands the caller a counted reference. Where
// the tests use the result as a temporary, that reference ends with the statement, so a later
// root.Release() can still be the last one and close the file.
ComPtr<IStorage> ViewOf(IZSSStorage* storage) {
  ComPtr<IStorage> view;
  EXPECT_EQ(S_OK, storage->QueryInterface(IID_IStorage, reinterpret_cast<void**>(&view)));
  return view;
}

// The way back from the standard stream interface to the engine's own one. It yields another
// reference to the same stream, so the stream stays open until both pointers are released.
ComPtr<IZSSStream> ZssOf(IStream* stream) {
  ComPtr<IZSSStream> zss;
  EXPECT_EQ(S_OK, stream->QueryInterface(IID_IZSSStream, reinterpret_cast<void**>(&zss)));
  return zss;
}

TEST_F(ZssViews, ReadModesOpenReadOnly) {
  ComPtr<IZSSStorage> root = CreateFile("modes.zss");
  WriteBytes(NewStream(root, u"s"), Pattern(100, 1));
  NewStorage(root, u"sub");
  ComPtr<IStorage> view = ViewOf(root);

  // Mended: STGM_READ used to open read/write.
  ComPtr<IStream> stream;
  // STGM_READ is 0, so the missing write bits are what make the stream read-only. For the same
  // reason Stat below reports the bare STGM_SHARE_EXCLUSIVE.
  ASSERT_EQ(S_OK, view->OpenStream(u"s", nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, &stream));
  BYTE byte = 0;
  // Preset to a value the call cannot leave by accident: the 0 checked below shows that a refused
  // Write sets the count itself.
  ULONG done = 7;
  EXPECT_EQ(StateError_ReadOnly, stream->Write(&byte, 1, &done));
  EXPECT_EQ(0u, done);
  ULARGE_INTEGER size;
  size.QuadPart = 0;
  EXPECT_EQ(StateError_ReadOnly, stream->SetSize(size));
  STATSTG stat;
  ASSERT_EQ(S_OK, stream->Stat(&stat, STATFLAG_NONAME));
  EXPECT_EQ(nullptr, stat.pwcsName);
  EXPECT_EQ(STGM_SHARE_EXCLUSIVE, stat.grfMode);
  EXPECT_EQ(100u, stat.cbSize.QuadPart);
  EXPECT_EQ(STGTY_STREAM, stat.type);
  // Released here so that the later opens of "s" are judged by their own mode, with no earlier
  // open of the stream left over.
  stream.Release();

  ComPtr<IStorage> sub;
  ASSERT_EQ(S_OK, view->OpenStorage(u"sub", nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, nullptr, 0, &sub));
  EXPECT_EQ(StateError_ReadOnly, sub->CreateStream(u"x", STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, 0, &stream));
  // "x" does not exist, since its creation was just refused. Getting the read-only error and not
  // StorageError_NotFound shows that the mode is checked before the name is looked up.
  EXPECT_EQ(StateError_ReadOnly, sub->DestroyElement(u"x"));
  ASSERT_EQ(S_OK, sub->Stat(&stat, STATFLAG_DEFAULT));
  EXPECT_EQ(u"sub", std::u16string(stat.pwcsName));
  // With STATFLAG_DEFAULT the name is allocated for the caller, who must free it. The calls with
  // STATFLAG_NONAME get a null name and have nothing to free.
  CoTaskMemFree(stat.pwcsName);
  EXPECT_EQ(STGM_SHARE_EXCLUSIVE, stat.grfMode);
  sub.Release();

  // Write access asked: writes go through.
  ASSERT_EQ(S_OK, view->OpenStream(u"s", nullptr, STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, &stream));
  EXPECT_EQ(S_OK, stream->Write(&byte, 1, &done));
  EXPECT_EQ(1u, done);
  ASSERT_EQ(S_OK, stream->Stat(&stat, STATFLAG_NONAME));
  EXPECT_EQ(STGM_SHARE_EXCLUSIVE | STGM_READWRITE, stat.grfMode);
  stream.Release();
  // STGM_WRITE alone is enough for writing; the read/write mode is not required.
  ASSERT_EQ(S_OK, view->OpenStream(u"s", nullptr, STGM_WRITE | STGM_SHARE_EXCLUSIVE, 0, &stream));
  EXPECT_EQ(S_OK, stream->Write(&byte, 1, &done));
  ClearErrorInfo();
}

TEST_F(ZssViews, CreatedElementsComeInTheModeAskedFor) {
  ComPtr<IZSSStorage> root = CreateFile("create.zss");
  ComPtr<IStorage> view = ViewOf(root);
  ComPtr<IStream> stream;
  // The mode limits the stream that is handed out, not the act of creating it: creation succeeds
  // although the new stream then refuses writes.
  ASSERT_EQ(S_OK, view->CreateStream(u"ro", STGM_READ | STGM_SHARE_EXCLUSIVE, 0, 0, &stream));
  BYTE byte = 0;
  EXPECT_EQ(StateError_ReadOnly, stream->Write(&byte, 1, nullptr));
  stream.Release();
  ASSERT_EQ(S_OK, view->CreateStream(u"rw", STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, 0, &stream));
  EXPECT_EQ(S_OK, stream->Write(&byte, 1, nullptr));
  stream.Release();
  EXPECT_EQ(StorageError_AlreadyExists, view->CreateStream(u"rw", STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, 0, &stream));
  // STGM_CREATE replaces what is there.
  ASSERT_EQ(S_OK, view->CreateStream(u"rw", STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, 0, &stream));
  STATSTG stat;
  ASSERT_EQ(S_OK, stream->Stat(&stat, STATFLAG_NONAME));
  // The replaced stream held the one byte written above, so size 0 shows that a new stream took
  // its place and the old one was not merely reopened.
  EXPECT_EQ(0u, stat.cbSize.QuadPart);
  stream.Release();

  ComPtr<IStorage> sub;
  ASSERT_EQ(S_OK, view->CreateStorage(u"dir", STGM_READ | STGM_SHARE_EXCLUSIVE, 0, 0, &sub));
  EXPECT_EQ(StateError_ReadOnly, sub->CreateStream(u"x", STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, 0, &stream));
  sub.Release();
  ASSERT_EQ(S_OK, view->CreateStorage(u"dir2", STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, 0, &sub));
  EXPECT_EQ(S_OK, sub->CreateStream(u"x", STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, 0, &stream));
  EXPECT_EQ(STG_E_INVALIDPOINTER, view->CreateStream(u"y", STGM_READWRITE, 0, 0, nullptr));
  // Starts non-null so that the check after the call proves the method clears the out pointer even
  // though it is not implemented.
  IEnumSTATSTG* elements = reinterpret_cast<IEnumSTATSTG*>(1);
  EXPECT_EQ(E_NOTIMPL, view->EnumElements(0, nullptr, 0, &elements));
  EXPECT_EQ(nullptr, elements);
  EXPECT_EQ(E_NOTIMPL, view->MoveElementTo(u"x", view, u"y", STGMOVE_MOVE));
  // Commit succeeds while Revert is not implemented: a caller may commit as usual but cannot roll
  // changes back through the view.
  EXPECT_EQ(S_OK, view->Commit(STGC_DEFAULT));
  EXPECT_EQ(E_NOTIMPL, view->Revert());
  ClearErrorInfo();
}

TEST_F(ZssViews, DestroyAndRenameReportTheirRealResults) {
  // Mended: both used to answer S_OK whatever happened.
  ComPtr<IZSSStorage> root = CreateFile("destroy.zss");
  // This reference is held to the end of the test, which is what makes "open" answer
  // StorageError_InUse. The stream "closed" on the next line is released as soon as its statement
  // ends, so it can be renamed and destroyed.
  ComPtr<IZSSStream> open = NewStream(root, u"open");
  NewStream(root, u"closed");
  ComPtr<IStorage> view = ViewOf(root);
  struct Case {
    const char* call;
    HRESULT result;
    HRESULT expected;
  };
  // The calls run while the table is being built, in the order written, and the loop below only
  // compares results. Order matters: the last DestroyElement needs the "moved" that the rename
  // before it made.
  const Case cases[] = {
      {"DestroyElement missing", view->DestroyElement(u"none"), StorageError_NotFound},
      {"DestroyElement open", view->DestroyElement(u"open"), StorageError_InUse},
      {"DestroyElement null", view->DestroyElement(nullptr), ArgumentError_NullName},
      {"RenameElement missing", view->RenameElement(u"none", u"x"), StorageError_NotFound},
      {"RenameElement open", view->RenameElement(u"open", u"x"), StorageError_InUse},
      {"RenameElement onto another", view->RenameElement(u"closed", u"open"), StorageError_AlreadyExists},
      {"RenameElement", view->RenameElement(u"closed", u"moved"), S_OK},
      {"DestroyElement", view->DestroyElement(u"moved"), S_OK},
  };
  for (const Case& c : cases) EXPECT_EQ(c.expected, c.result) << c.call;
  INT count = 0;
  EXPECT_EQ(S_OK, root->GetElementCount(&count));
  // Only "open" is left: the refused calls changed nothing, and "closed" went away under its new
  // name.
  EXPECT_EQ(1, count);
}

// Every element of a storage, depth first: "<path> flags size discarded id
// properties hash" for comparison.
void Describe(IZSSStorage* storage, const std::string& path, std::vector<std::string>* lines) {
  INT count = 0;
  ASSERT_EQ(S_OK, storage->GetElementCount(&count));
  // Element indexes start at 1 and include the count itself.
  for (INT i = 1; i <= count; ++i) {
    Bstr name;
    zssFlags flags{};
    LONGLONG size = 0, discarded = 0;
    ASSERT_EQ(S_OK, storage->GetElementInfo(i, &name, &flags, &size, &discarded));
    INT id = 0;
    BYTE properties[24];
    ASSERT_EQ(S_OK, storage->GetElementProperties(i, &id, properties));
    // One of the 24 property bytes stands for them all. FillSource stores i * 3, so byte 5 is 15
    // on the elements that were given properties.
    std::string line = path + "/" + name.ToUtf8() + " " + std::to_string(flags) + " " + std::to_string(size) + " " +
                       std::to_string(discarded) + " " + std::to_string(id) + " " + std::to_string(properties[5]);
    if (flags & zssFlags_TypeStorage) {
      // The storage's line goes in before its children's, and without a hash. Tests that pick
      // lines by index rely on this order.
      lines->push_back(line);
      ComPtr<IZSSStorage> sub;
      ASSERT_EQ(S_OK, storage->OpenStorage(name, zssFlags_OpenStorageReadOnly, &sub));
      Describe(sub, path + "/" + name.ToUtf8(), lines);
      continue;
    }
    ComPtr<IZSSStream> stream;
    ASSERT_EQ(S_OK, storage->OpenStream(name, zssFlags_OpenStreamReadOnly, &stream));
    // Discarded bytes cannot be read back, so the hash starts behind them. For Samples, 9000 bytes
    // with 4000 discarded, it covers the last 5000.
    ASSERT_EQ(S_OK, stream->Seek(discarded, zssSeekFlags_Begin, nullptr));
    std::vector<BYTE> bytes = ReadRest(stream);
    unsigned long long hash = 1469598103934665603ull;
    // Xor, then multiply, wrapping on overflow: the result depends on the order of the bytes as
    // well as their values. An empty stream yields the start value.
    for (BYTE b : bytes) hash = (hash ^ b) * 1099511628211ull;
    lines->push_back(line + " " + std::to_string(hash));
  }
}

// A source with every kind of element.
void FillSource(IZSSStorage* root) {
  BYTE properties[24];
  for (int i = 0; i < 24; ++i) properties[i] = static_cast<BYTE>(i * 3);
  ComPtr<IZSSStream> info = NewStream(root, u"Info");
  WriteBytes(info, Pattern(700, 1));
  info->SetProperties(11, properties);
  ComPtr<IZSSStorage> system = NewStorage(root, u"System");
  system->SetProperties(12, properties);
  ComPtr<IZSSStream> samples = NewStream(system, u"Samples");
  WriteBytes(samples, Pattern(9000, 2));
  samples->Discard(4000);
  ComPtr<IZSSStorage> nested = NewStorage(system, u"Nested", zssFlags_CreateStorageOnStream);
  WriteBytes(NewStream(nested, u"Inner"), Pattern(1500, 3));
  NewStorage(root, u"Empty");
}

TEST_F(ZssViews, CopyToCopiesEverythingAndSaysSo) {
  // Mended: CopyTo used to answer E_NOTIMPL after copying.
  ComPtr<IZSSStorage> source = CreateFile("source.zss", zssFlags_CreateSmallFile);
  FillSource(source);
  ComPtr<IZSSStorage> target = CreateFile("target.zss", zssFlags_CreateFile);
  EXPECT_EQ(S_OK, ViewOf(source)->CopyTo(0, nullptr, nullptr, ViewOf(target)));
  std::vector<std::string> expected, copied;
  Describe(source, "", &expected);
  Describe(target, "", &copied);
  EXPECT_EQ(expected, copied);
  // Guards against two equally empty descriptions passing as a match: Info, System, Samples,
  // Nested, Inner and Empty must all be there.
  EXPECT_EQ(6u, copied.size());
  // Drops the last reference to the target so that it is closed, and the description below comes
  // from the reopened file and not from the open storage's state.
  target.Release();

  // Copied bytes reach the file.
  target = OpenFile("target.zss", zssFlags_OpenStorageReadOnly);
  copied.clear();
  Describe(target, "", &copied);
  EXPECT_EQ(expected, copied);
}

TEST_F(ZssViews, CopyToLeavesOutWhatItIsAskedToAndReportsFailures) {
  ComPtr<IZSSStorage> source = CreateFile("source.zss", zssFlags_CreateSmallFile);
  FillSource(source);

  ComPtr<IZSSStorage> storagesOnly = CreateFile("storages.zss");
  const IID streams[] = {IID_IStream};
  // Excluding IID_IStream works at the deeper levels too: Samples and Inner are missing as well as
  // Info, which leaves three storages out of six elements.
  EXPECT_EQ(S_OK, ViewOf(source)->CopyTo(1, streams, nullptr, ViewOf(storagesOnly)));
  std::vector<std::string> lines;
  Describe(storagesOnly, "", &lines);
  ASSERT_EQ(3u, lines.size());
  // Position 0 makes this a prefix test, and the trailing space ends the path, so "/System/Nested"
  // would not pass for "/System".
  EXPECT_EQ(0u, lines[0].find("/System ")) << lines[0];
  EXPECT_EQ(0u, lines[1].find("/System/Nested ")) << lines[1];
  EXPECT_EQ(0u, lines[2].find("/Empty ")) << lines[2];

  ComPtr<IZSSStorage> named = CreateFile("named.zss");
  OLECHAR system[] = u"System";
  // The exclusion list ends with a null pointer and takes non-const strings, hence the writable
  // array above.
  OLECHAR* exclude[] = {system, nullptr};
  EXPECT_EQ(S_OK, ViewOf(source)->CopyTo(0, nullptr, exclude, ViewOf(named)));
  lines.clear();
  Describe(named, "", &lines);
  // Info and Empty remain: leaving out System leaves out everything below it too.
  ASSERT_EQ(2u, lines.size());

  // An element the destination refuses: the rest is copied, the failure told.
  ComPtr<IZSSStorage> clash = CreateFile("clash.zss");
  NewStream(clash, u"System");
  // System stands between Info and Empty in the source, so finding Empty in the target shows that
  // the copy went on after the clash and still returned the error.
  EXPECT_EQ(StorageError_AlreadyExists, ViewOf(source)->CopyTo(0, nullptr, nullptr, ViewOf(clash)));
  INT count = 0;
  EXPECT_EQ(S_OK, clash->GetElementCount(&count));
  EXPECT_EQ(3, count) << "System (the old stream), Info, Empty";
  EXPECT_EQ(STG_E_INVALIDPOINTER, ViewOf(source)->CopyTo(0, nullptr, nullptr, nullptr));
  ClearErrorInfo();
}

TEST_F(ZssViews, RootKeepsItsCreationTimeForTheFiles) {
  // FILETIME counts 100-nanosecond steps from 1601. Adding the 11644473600 seconds between 1601
  // and 1970 to Unix time 1200000000, then multiplying by 10000000, gives the value whose file
  // time must read 1200000000 again below.
  const LONGLONG fileTime = (1200000000LL + 11644473600LL) * 10000000LL;
  FILETIME time;
  time.dwLowDateTime = static_cast<DWORD>(fileTime & 0xFFFFFFFF);
  time.dwHighDateTime = static_cast<DWORD>(fileTime >> 32);

  ComPtr<IZSSStorage> root = CreateFile("times.zss");
  ComPtr<IZSSStorage> sub = NewStorage(root, u"sub");
  EXPECT_EQ(S_OK, ViewOf(sub)->SetElementTimes(nullptr, &time, nullptr, nullptr)) << "elsewhere: nothing";
  // The null name means the storage itself, and the second argument is its creation time. On the
  // root it ends up as the file's modification time, which is what the test reads at the end.
  EXPECT_EQ(S_OK, ViewOf(root)->SetElementTimes(nullptr, &time, nullptr, nullptr));
  EXPECT_EQ(S_OK, ViewOf(root)->SetElementTimes(nullptr, nullptr, nullptr, nullptr)) << "null keeps the time";
  sub.Release();
  // The file is examined only after the root is gone, so the check covers the time that remains
  // once the container is closed.
  root.Release();
  // The struct keyword is needed because stat also names the function called on the next line.
  struct stat info {};
  ASSERT_EQ(0, stat(dir_.File("times.zss").c_str(), &info));
  EXPECT_EQ(1200000000, info.st_mtime);
}

TEST_F(ZssViews, StatOfARootTellsPathSizeAndMode) {
  ComPtr<IZSSStorage> root = CreateFile("stat.zss");
  STATSTG stat;
  ASSERT_EQ(S_OK, ViewOf(root)->Stat(&stat, STATFLAG_DEFAULT));
  EXPECT_EQ(PathOf("stat.zss"), std::u16string(stat.pwcsName));
  CoTaskMemFree(stat.pwcsName);
  EXPECT_EQ(STGTY_STORAGE, stat.type);
  // 2 * 8192: the header area and the first table block of a fresh container with 8192-byte
  // blocks.
  EXPECT_EQ(16384u, stat.cbSize.QuadPart);
  EXPECT_EQ(STGM_SHARE_EXCLUSIVE | STGM_READWRITE, stat.grfMode);
  EXPECT_EQ(STG_E_INVALIDPOINTER, ViewOf(root)->Stat(nullptr, STATFLAG_DEFAULT));
  root.Release();
  root = OpenFile("stat.zss", zssFlags_OpenStorageReadOnly);
  ASSERT_EQ(S_OK, ViewOf(root)->Stat(&stat, STATFLAG_NONAME));
  EXPECT_EQ(nullptr, stat.pwcsName);
  EXPECT_EQ(STGM_SHARE_EXCLUSIVE, stat.grfMode);
}

TEST_F(ZssViews, StreamViewPositionsAndCopies) {
  ComPtr<IZSSStorage> root = CreateFile("streamview.zss");
  ComPtr<IStream> stream;
  ASSERT_EQ(S_OK, ViewOf(root)->CreateStream(u"s", STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, 0, &stream));
  std::vector<BYTE> data = Pattern(100, 6);
  ULONG done = 0;
  ASSERT_EQ(S_OK, stream->Write(data.data(), 100, &done));
  struct Case {
    LONGLONG move;
    DWORD origin;
    HRESULT expected;
    ULONGLONG position;
  };
  // Each row starts from the position the row before it left. The write ends at 100, so the moves
  // give 100 - 10 = 90, 90 - 5 = 85, then 7. The next two would land on -1 and are refused,
  // reporting the unchanged 7; an unknown origin reports 0.
  const Case cases[] = {
      {10, STREAM_SEEK_END, S_OK, 90},  // size - move, as zssSeekFlags_End
      {-5, STREAM_SEEK_CUR, S_OK, 85},
      {7, STREAM_SEEK_SET, S_OK, 7},
      {-8, STREAM_SEEK_CUR, STG_E_INVALIDFUNCTION, 7},  // never before the start
      {101, STREAM_SEEK_END, STG_E_INVALIDFUNCTION, 7},
      {0, 3, E_INVALIDARG, 0},
  };
  for (const Case& c : cases) {
    LARGE_INTEGER move;
    move.QuadPart = c.move;
    ULARGE_INTEGER position;
    position.QuadPart = 12345;
    EXPECT_EQ(c.expected, stream->Seek(move, c.origin, &position)) << c.move << " " << c.origin;
    EXPECT_EQ(c.position, position.QuadPart) << c.move << " " << c.origin;
  }
  LARGE_INTEGER zero;
  zero.QuadPart = 0;
  ULARGE_INTEGER at;
  // Moving by zero from the current position reads it without changing it. It is still 7, even
  // though the last refused seek reported 0.
  ASSERT_EQ(S_OK, stream->Seek(zero, STREAM_SEEK_CUR, &at));
  EXPECT_EQ(7u, at.QuadPart) << "a refused seek leaves the position";

  // CopyTo from the position, for at most the count.
  ComPtr<IStream> copy;
  ASSERT_EQ(S_OK, ViewOf(root)->CreateStream(u"copy", STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, 0, &copy));
  ULARGE_INTEGER count, read, written;
  count.QuadPart = 50;
  // Copies bytes 7 to 56 and moves both streams on by 50. The next call therefore finds only 100 -
  // 57 = 43 bytes, and appends them behind the first 50 in the destination.
  ASSERT_EQ(S_OK, stream->CopyTo(copy, count, &read, &written));
  EXPECT_EQ(50u, read.QuadPart);
  EXPECT_EQ(50u, written.QuadPart);
  count.QuadPart = 1000;
  ASSERT_EQ(S_OK, stream->CopyTo(copy, count, &read, &written));
  EXPECT_EQ(43u, read.QuadPart) << "to the end";
  EXPECT_EQ(43u, written.QuadPart);
  ComPtr<IZSSStream> zss = ZssOf(copy);
  // The copying left the position at the end of the 93 bytes, so it must go back to the start
  // before the rest is read.
  ASSERT_EQ(S_OK, zss->Seek(0, zssSeekFlags_Begin, nullptr));
  EXPECT_EQ(std::vector<BYTE>(data.begin() + 7, data.end()), ReadRest(zss));

  // A read-only destination stops the copy with its error.
  copy.Release();
  // The two pointers refer to one stream; both must go before "copy" is opened again read-only.
  zss.Release();
  ComPtr<IStream> readOnly;
  ASSERT_EQ(S_OK, ViewOf(root)->OpenStream(u"copy", nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, &readOnly));
  ASSERT_EQ(S_OK, stream->Seek(zero, STREAM_SEEK_SET, nullptr));
  EXPECT_EQ(StateError_ReadOnly, stream->CopyTo(readOnly, count, &read, &written));
  // The source is read before the write is tried, so the count of bytes read is the full 100
  // although none were written.
  EXPECT_EQ(100u, read.QuadPart);
  EXPECT_EQ(0u, written.QuadPart);

  IStream* clone = reinterpret_cast<IStream*>(1);
  EXPECT_EQ(E_NOTIMPL, stream->Clone(&clone));
  EXPECT_EQ(nullptr, clone);
  EXPECT_EQ(S_OK, stream->Commit(STGC_DEFAULT));
  EXPECT_EQ(E_NOTIMPL, stream->Revert());
  EXPECT_EQ(E_NOTIMPL, stream->LockRegion(at, at, LOCK_WRITE));
  EXPECT_EQ(E_NOTIMPL, stream->UnlockRegion(at, at, LOCK_WRITE));
  ClearErrorInfo();
}

}  // namespace
}  // namespace sorv::zss::server::test
