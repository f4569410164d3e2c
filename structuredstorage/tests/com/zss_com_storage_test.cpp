// IZSSStorage and IZSSStream case by case: element operations and their
// codes, element information, properties, stream positions, read-only
// rules, nested containers, and use from several threads.
#include <atomic>
#include <thread>

#include "ErrorCodes.h"
#include "StreamBytes.h"
#include "platform/module.h"
#include "testing/zss_builder.h"
#include "zss_com_test_support.h"

namespace sorv::zss::server::test {
namespace {

using ZssStorage = ZssComTest;

// The index counts from one. The three values not needed here are passed as null, which
// GetElementInfo accepts, and the name is copied out because the Bstr ends with this function.
std::u16string NameAt(IZSSStorage* storage, INT index) {
  Bstr name;
  EXPECT_EQ(S_OK, storage->GetElementInfo(index, &name, nullptr, nullptr, nullptr));
  return std::u16string(name.View());
}

// The codes depend on the state set up first: stream a stays open throughout the table, while dir
// exists but is closed. Changing either would turn an expected code into another, since an open
// element answers StorageError_InUse to rename and destroy.
TEST_F(ZssStorage, ElementOperationsAndTheirCodes) {
  ComPtr<IZSSStorage> root = CreateFile("elements.zss");
  ComPtr<IZSSStream> a = NewStream(root, u"a");
  ComPtr<IZSSStorage> dir = NewStorage(root, u"dir");
  // With dir still open, the rename cases below would meet StorageError_InUse instead of the name
  // errors they are meant to reach.
  dir.Release();
  ComPtr<IZSSStream> stream;
  ComPtr<IZSSStorage> storage;
  struct Case {
    const char* call;
    HRESULT result;
    HRESULT expected;
  };
  // The calls run while this array is being built, in the order written, as braced initialisers
  // are evaluated left to right. Every one of them is expected to fail, so no case alters the
  // container for the next: b, for instance, is asked for twice and never comes to exist.
  const Case cases[] = {
      {"CreateStream existing", root->CreateStream(Bstr(u"a"), zssFlags_CreateStream, &stream),
       StorageError_AlreadyExists},
      {"CreateStream null name", root->CreateStream(nullptr, zssFlags_CreateStream, &stream), ArgumentError_NullName},
      {"CreateStream empty name", root->CreateStream(Bstr(u""), zssFlags_CreateStream, &stream),
       StorageError_EmptyName},
      {"CreateStream null out", root->CreateStream(Bstr(u"b"), zssFlags_CreateStream, nullptr),
       ArgumentError_NullOutPointer},
      {"CreateStream storage flags", root->CreateStream(Bstr(u"b"), zssFlags_CreateStorage, &stream), E_INVALIDARG},
      {"CreateStorage existing", root->CreateStorage(Bstr(u"dir"), zssFlags_CreateStorage, &storage),
       StorageError_AlreadyExists},
      {"OpenStorage of a stream", root->OpenStorage(Bstr(u"a"), zssFlags_OpenStorage, &storage),
       StorageError_NotFound},
      {"OpenStream of a storage", root->OpenStream(Bstr(u"dir"), zssFlags_OpenStream, &stream), StorageError_NotFound},
      {"OpenStream open twice", root->OpenStream(Bstr(u"a"), zssFlags_OpenStream, &stream), StorageError_InUse},
      {"DestroyElement open", root->DestroyElement(Bstr(u"a")), StorageError_InUse},
      {"DestroyElement missing", root->DestroyElement(Bstr(u"none")), StorageError_NotFound},
      {"RenameElement onto another", root->RenameElement(Bstr(u"dir"), Bstr(u"a")), StorageError_AlreadyExists},
      {"RenameElement missing", root->RenameElement(Bstr(u"none"), Bstr(u"x")), StorageError_NotFound},
      {"RenameElement to empty", root->RenameElement(Bstr(u"dir"), Bstr(u"")), StorageError_EmptyName},
      {"RenameElement open", root->RenameElement(Bstr(u"a"), Bstr(u"c")), StorageError_InUse},
      {"GetElementCount null", root->GetElementCount(nullptr), E_POINTER},
  };
  for (const Case& c : cases) EXPECT_EQ(c.expected, c.result) << c.call;
  // One stream and one storage pointer serve all the cases, so a single check after the table
  // shows that no failed call handed out an object.
  EXPECT_FALSE(stream);
  EXPECT_FALSE(storage);
  ClearErrorInfo();

  // Closing the stream is what lifts StorageError_InUse: renaming a failed in the table and
  // succeeds now. With dir destroyed as well, one element is left, at index 1.
  a.Release();
  EXPECT_EQ(S_OK, root->RenameElement(Bstr(u"a"), Bstr(u"renamed")));
  EXPECT_EQ(S_OK, root->DestroyElement(Bstr(u"dir")));
  INT count = 0;
  EXPECT_EQ(S_OK, root->GetElementCount(&count));
  EXPECT_EQ(1, count);
  EXPECT_EQ(u"renamed", NameAt(root, 1));
}

TEST_F(ZssStorage, ElementInformationIsOneBased) {
  ComPtr<IZSSStorage> root = CreateFile("info.zss");
  // The stream is a temporary that is released at the end of this statement, so first counts as
  // closed when its information is read below.
  WriteBytes(NewStream(root, u"first"), Pattern(100, 1));
  NewStorage(root, u"second");
  NewStorage(root, u"third", zssFlags_CreateStorageOnStream);
  Bstr name;
  zssFlags flags{};
  // Both start at -1 so that the 0 expected for discarded can only come from the call having
  // written it.
  LONGLONG size = -1, discarded = -1;
  ASSERT_EQ(S_OK, root->GetElementInfo(1, &name, &flags, &size, &discarded));
  EXPECT_EQ(u"first", name.View());
  EXPECT_EQ(0x2, flags) << "a closed element shows no access bits";
  EXPECT_EQ(100, size);
  EXPECT_EQ(0, discarded);
  ASSERT_EQ(S_OK, root->GetElementInfo(3, nullptr, &flags, nullptr, nullptr));
  // The low bits join those of a stream, 0x2, and of a plain storage, 0x1, since this element is a
  // storage kept on a stream. It is closed, so neither 0x10000 nor 0x20000 is set.
  EXPECT_EQ(0x4103, flags);
  ComPtr<IZSSStream> open;
  ASSERT_EQ(S_OK, root->OpenStream(Bstr(u"first"), zssFlags_OpenStreamReadOnly, &open));
  ASSERT_EQ(S_OK, root->GetElementInfo(1, nullptr, &flags, nullptr, nullptr));
  // This is the 0x2 of the closed stream plus 0x10000, the bit for read-only access; a stream open
  // for read/write shows 0x20000 instead.
  EXPECT_EQ(0x10002, flags) << "an open element shows how it is open";
  open.Release();
  // With three elements the valid indexes are 1 to 3, so 0 and 4 are the nearest values outside.
  // name and size still hold "first" and 100 from the successful call, which is how the checks
  // below can tell that a failing call clears them.
  EXPECT_EQ(StorageError_BadIndex, root->GetElementInfo(0, &name, &flags, &size, &discarded));
  EXPECT_EQ(StorageError_BadIndex, root->GetElementInfo(4, &name, &flags, &size, &discarded));
  EXPECT_FALSE(name) << "out pointers are cleared first";
  EXPECT_EQ(0, size);
  ClearErrorInfo();

  // Destroying the first moves the last into its place.
  EXPECT_EQ(S_OK, root->DestroyElement(Bstr(u"first")));
  // The order went from first, second, third to third, second. An index taken before a destroy can
  // therefore mean another element afterwards, which matters to code that destroys while it counts
  // through a storage.
  EXPECT_EQ(u"third", NameAt(root, 1));
  EXPECT_EQ(u"second", NameAt(root, 2));
}

// A storage reports its own name and flags here, where GetElementInfo reports them through the
// parent. The root answers with the fixed name $Root$, whatever the file is called.
TEST_F(ZssStorage, InfoOfTheStorageItself) {
  ComPtr<IZSSStorage> root = CreateFile("self.zss");
  NewStorage(root, u"dir");
  NewStorage(root, u"nest", zssFlags_CreateStorageOnStream);
  root.Release();
  struct Case {
    DWORD openFlags;
    const char16_t* element;  // null: the root
    std::u16string name;
    DWORD flags;
  };
  // The rows of one storage differ only in the access bits: 0x24601 and 0x14601 are the root with
  // 0x20000 for read/write and 0x10000 for read-only. In the same way 0x24103 is the 0x4103 that a
  // closed storage on a stream shows to its parent, plus 0x20000.
  const Case cases[] = {
      {zssFlags_OpenStorage, nullptr, u"$Root$", 0x24601},
      {zssFlags_OpenStorageReadOnly, nullptr, u"$Root$", 0x14601},
      {zssFlags_OpenStorage, u"dir", u"dir", 0x20001},
      {zssFlags_OpenStorageReadOnly, u"dir", u"dir", 0x10001},
      {zssFlags_OpenStorage, u"nest", u"nest", 0x24103},
  };
  for (const Case& c : cases) {
    ComPtr<IZSSStorage> opened = OpenFile("self.zss", c.openFlags);
    // For the root itself target is a second reference to opened. For an element that reference is
    // dropped first, so that OpenStorage receives an empty pointer, while opened keeps the root
    // alive.
    ComPtr<IZSSStorage> target = opened;
    if (c.element) {
      target.Release();
      ASSERT_EQ(S_OK, opened->OpenStorage(Bstr(c.element), static_cast<zssFlags>(c.openFlags), &target));
    }
    Bstr name;
    zssFlags flags{};
    ASSERT_EQ(S_OK, target->GetInfo(&name, &flags));
    EXPECT_EQ(c.name, name.View());
    EXPECT_EQ(c.flags, static_cast<DWORD>(flags)) << platform::ToUtf8(c.name);
  }
}

// Properties are an identifier and 24 bytes. They are set through the objects themselves, read
// back through the parent after a reopen, then changed through the parent and read through the
// object, so both routes must reach the same stored values.
TEST_F(ZssStorage, PropertiesTravelWithTheElements) {
  ComPtr<IZSSStorage> root = CreateFile("props.zss");
  ComPtr<IZSSStream> stream = NewStream(root, u"s");
  ComPtr<IZSSStorage> sub = NewStorage(root, u"sub");
  BYTE in[24], out[24];
  for (int i = 0; i < 24; ++i) in[i] = static_cast<BYTE>(0xA0 + i);
  EXPECT_EQ(S_OK, stream->SetProperties(0x4454414D, in));
  EXPECT_EQ(S_OK, sub->SetProperties(42, in));
  EXPECT_EQ(S_OK, root->SetProperties(7, in));
  EXPECT_EQ(E_POINTER, stream->SetProperties(1, nullptr));
  EXPECT_EQ(E_POINTER, root->GetElementProperties(1, nullptr, nullptr));
  // The root holds two elements, s at 1 and sub at 2, so 3 is the first index past the end.
  EXPECT_EQ(StorageError_BadIndex, root->SetElementProperties(3, 1, in));
  ClearErrorInfo();
  // All three objects are closed before the file is opened again, so what is read below comes from
  // the file and not from an object still in memory.
  stream.Release();
  sub.Release();
  root.Release();

  root = OpenFile("props.zss", zssFlags_OpenStorage);
  INT identifier = 0;
  ASSERT_EQ(S_OK, root->GetElementProperties(1, &identifier, out));
  EXPECT_EQ(0x4454414D, identifier);
  EXPECT_EQ(0, std::memcmp(in, out, 24));
  ASSERT_EQ(S_OK, root->GetElementProperties(2, &identifier, out));
  EXPECT_EQ(42, identifier);
  ASSERT_EQ(S_OK, root->GetProperties(&identifier, out));
  EXPECT_EQ(7, identifier);
  // The first byte was 0xA0, so finding 1 in it later, along with identifier 43 in place of 42,
  // proves that the second set of values arrived.
  in[0] = 1;
  EXPECT_EQ(S_OK, root->SetElementProperties(2, 43, in));
  EXPECT_EQ(S_OK, root->Flush());
  ComPtr<IZSSStorage> sub2;
  ASSERT_EQ(S_OK, root->OpenStorage(Bstr(u"sub"), zssFlags_OpenStorage, &sub2));
  ASSERT_EQ(S_OK, sub2->GetProperties(&identifier, out));
  EXPECT_EQ(43, identifier);
  EXPECT_EQ(1, out[0]);
}

TEST_F(ZssStorage, StreamPositionsSizesAndTheDiscardedHead) {
  ComPtr<IZSSStorage> root = CreateFile("stream.zss", zssFlags_CreateSmallFile);
  ComPtr<IZSSStream> stream = NewStream(root, u"s");
  const std::vector<BYTE> data = Pattern(10000, 4);
  WriteBytes(stream, data);
  LONGLONG position = -1;
  // An offset from the end counts backwards: 100 from the end of 10000 bytes gives position 9900.
  // An offset from the current position is signed, so -9900 then leads back to 0.
  EXPECT_EQ(S_OK, stream->Seek(100, zssSeekFlags_End, &position));
  EXPECT_EQ(9900, position);
  EXPECT_EQ(S_OK, stream->Seek(-9900, zssSeekFlags_Current, &position));
  EXPECT_EQ(0, position);
  EXPECT_EQ(S_OK, stream->Seek(5000, zssSeekFlags_Begin, nullptr));
  BYTE buffer[16];
  INT done = 0;
  EXPECT_EQ(S_OK, stream->Read(buffer, 16, &done));
  EXPECT_EQ(16, done);
  EXPECT_EQ(0, std::memcmp(buffer, data.data() + 5000, 16));
  // A negative count and a null buffer have codes of their own: the count is refused although the
  // buffer is good, and the buffer although the count is good.
  EXPECT_EQ(E_INVALIDARG, stream->Read(buffer, -1, &done));
  EXPECT_EQ(E_POINTER, stream->Read(nullptr, 1, &done));

  // Discarding gives up the head of the stream without renumbering the rest. The size stays 10000
  // and the discarded part is reported beside it as 5000.
  EXPECT_EQ(S_OK, stream->Discard(5000));
  Bstr name;
  zssFlags flags{};
  LONGLONG size = 0, discarded = 0;
  ASSERT_EQ(S_OK, stream->GetInfo(&name, &flags, &size, &discarded));
  EXPECT_EQ(u"s", name.View());
  EXPECT_EQ(0x20002, flags);
  EXPECT_EQ(10000, size);
  EXPECT_EQ(5000, discarded);
  // Position 4999 is the last discarded byte and 5000 the first one kept. Seeking into the
  // discarded part succeeds; it is the read there that fails, with a count of 0.
  EXPECT_EQ(S_OK, stream->Seek(4999, zssSeekFlags_Begin, nullptr));
  EXPECT_EQ(StorageError_InDiscarded, stream->Read(buffer, 1, &done));
  EXPECT_EQ(0, done);
  EXPECT_EQ(S_OK, stream->Seek(5000, zssSeekFlags_Begin, nullptr));
  std::vector<BYTE> rest = ReadRest(stream);
  EXPECT_EQ(std::vector<BYTE>(data.begin() + 5000, data.end()), rest) << "positions stay absolute";

  // The size set is also counted from the original start, so 20000 includes the 5000 discarded
  // bytes.
  EXPECT_EQ(S_OK, stream->SetSize(20000));
  ASSERT_EQ(S_OK, stream->GetInfo(nullptr, nullptr, &size, nullptr));
  EXPECT_EQ(20000, size);
  EXPECT_EQ(E_INVALIDARG, stream->SetSize(-1));
  EXPECT_EQ(E_INVALIDARG, stream->Discard(-1));
  ClearErrorInfo();
}

// Read-only access is tried at two levels: a storage opened read-only inside a file open for
// read/write, and then a whole file opened read-only. The file's bytes are compared at the end, so
// a refusal that still wrote something would show.
TEST_F(ZssStorage, AReadOnlyStorageRefusesEveryChangeAndOpensItsElementsReadOnly) {
  ComPtr<IZSSStorage> root = CreateFile("readonly.zss");
  WriteBytes(NewStream(root, u"s"), Pattern(50, 1));
  NewStorage(root, u"sub");
  root.Release();
  // This copy is taken once the root is released, so it holds all that creating the container
  // wrote.
  const std::vector<BYTE> before = FileBytes(dir_.File("readonly.zss"));

  ComPtr<IZSSStorage> rootRw = OpenFile("readonly.zss", zssFlags_OpenStorage);
  ComPtr<IZSSStorage> sub;
  // The file is open for read/write here, so the refusals that follow come from the mode of sub
  // alone.
  ASSERT_EQ(S_OK, rootRw->OpenStorage(Bstr(u"sub"), zssFlags_OpenStorageReadOnly, &sub));
  BYTE properties[24] = {};
  ComPtr<IZSSStream> stream;
  ComPtr<IZSSStorage> storage;
  struct Case {
    const char* call;
    HRESULT result;
  };
  const Case cases[] = {
      {"CreateStream", sub->CreateStream(Bstr(u"x"), zssFlags_CreateStream, &stream)},
      {"CreateStorage", sub->CreateStorage(Bstr(u"x"), zssFlags_CreateStorage, &storage)},
      {"SetProperties", sub->SetProperties(1, properties)},
  };
  for (const Case& c : cases) EXPECT_EQ(StateError_ReadOnly, c.result) << c.call;
  sub.Release();
  rootRw.Release();

  root = OpenFile("readonly.zss", zssFlags_OpenStorageReadOnly);
  const Case more[] = {
      {"DestroyElement", root->DestroyElement(Bstr(u"s"))},
      {"RenameElement", root->RenameElement(Bstr(u"s"), Bstr(u"t"))},
      {"SetElementProperties", root->SetElementProperties(1, 1, properties)},
  };
  for (const Case& c : more) EXPECT_EQ(StateError_ReadOnly, c.result) << c.call;
  // Asked read/write, opened read-only all the same.
  ASSERT_EQ(S_OK, root->OpenStream(Bstr(u"s"), zssFlags_OpenStream, &stream));
  zssFlags flags{};
  ASSERT_EQ(S_OK, stream->GetInfo(nullptr, &flags, nullptr, nullptr));
  EXPECT_EQ(0x10002, flags);
  BYTE byte = 0;
  INT done = 0;
  EXPECT_EQ(StateError_ReadOnly, stream->Write(&byte, 1, &done));
  EXPECT_EQ(StateError_ReadOnly, stream->SetSize(0));
  EXPECT_EQ(StateError_ReadOnly, stream->SetProperties(1, properties));
  ASSERT_EQ(S_OK, root->OpenStorage(Bstr(u"sub"), zssFlags_OpenStorage, &storage));
  ASSERT_EQ(S_OK, storage->GetInfo(nullptr, &flags));
  EXPECT_EQ(0x10001, flags);
  // Flush changes nothing by itself, so a read-only storage accepts it instead of answering
  // StateError_ReadOnly.
  EXPECT_EQ(S_OK, root->Flush());
  ClearErrorInfo();
  // Everything is closed before the bytes are compared, so that a write made on closing would be
  // caught too.
  stream.Release();
  storage.Release();
  root.Release();
  EXPECT_EQ(before, FileBytes(dir_.File("readonly.zss"))) << "nothing was written";
}

// A storage on a stream is a whole container inside one element, so it can be opened in two ways:
// as a stream, giving the container's raw bytes, or as a storage, giving its elements. Both are
// tried on the same element, followed by a path two storages deep.
TEST_F(ZssStorage, ContainersNestedInStreams) {
  ComPtr<IZSSStorage> root = CreateFile("nested.zss");
  ComPtr<IZSSStorage> nest = NewStorage(root, u"nest", zssFlags_CreateStorageOnStream);
  ComPtr<IZSSStorage> inner = NewStorage(nest, u"inner");
  WriteBytes(NewStream(inner, u"deep"), Pattern(3000, 5));
  inner.Release();
  nest.Release();
  root.Release();

  root = OpenFile("nested.zss", zssFlags_OpenStorageReadOnly);
  ComPtr<IZSSStream> raw;
  ASSERT_EQ(S_OK, root->OpenStream(Bstr(u"nest"), zssFlags_OpenStreamReadOnly, &raw));
  std::vector<BYTE> bytes = ReadRest(raw);
  // This has to be an ASSERT, since the comparison below reads 28 bytes. They are the 26
  // characters of the text, the byte 0x1A and the terminating zero of the literal.
  ASSERT_GE(bytes.size(), 28u);
  EXPECT_EQ(0, std::memcmp(bytes.data(), "Zelmora Structured Storage\x1A", 28)) << "the nested container's own header";
  // An element that is open cannot be opened a second time, so the raw stream goes before the same
  // element is opened as a storage.
  raw.Release();
  ASSERT_EQ(S_OK, root->OpenStorage(Bstr(u"nest"), zssFlags_OpenStorageReadOnly, &nest));
  ASSERT_EQ(S_OK, nest->OpenStorage(Bstr(u"inner"), zssFlags_OpenStorageReadOnly, &inner));
  ComPtr<IZSSStream> deep;
  ASSERT_EQ(S_OK, inner->OpenStream(Bstr(u"deep"), zssFlags_OpenStreamReadOnly, &deep));
  EXPECT_EQ(Pattern(3000, 5), ReadRest(deep));
}

// The listing in one step gives, element by element, what GetElementInfo
// and GetElementProperties give (an open element's access bit included),
// as many as asked for and the storage holds.
TEST_F(ZssStorage, TheListingIsTheElementInformationInOneStep) {
  ComPtr<IZSSStorage> root = CreateFile("listing.zss");
  // This stream stays open through the listing so that one record carries an access bit, while the
  // other two elements are closed at once. Its 36 characters are also more than a name keeps, so
  // the record must show the shortened name.
  ComPtr<IZSSStream> open = NewStream(root, u"abcdefghijklmnopqrstuvwxyz0123456789");
  NewStream(root, u"s");
  NewStorage(root, u"sub");
  BYTE in[24];
  for (int i = 0; i < 24; ++i) in[i] = static_cast<BYTE>(i * 7);
  EXPECT_EQ(S_OK, root->SetElementProperties(2, 0x4454414D, in));
  ComPtr<IStorageListing> listing;
  ASSERT_EQ(S_OK, root->QueryInterface(IID_IStorageListing, reinterpret_cast<void**>(&listing)));
  // One record more than the storage has elements, so that listed has to report 3 and not simply
  // repeat the count asked for.
  StorageElementRecord records[4] = {};
  INT listed = -1;
  ASSERT_EQ(S_OK, listing->ListElements(4, records, &listed));
  ASSERT_EQ(3, listed);
  for (INT i = 1; i <= listed; ++i) {
    const StorageElementRecord& record = records[i - 1];
    Bstr name;
    zssFlags flags{};
    ASSERT_EQ(S_OK, root->GetElementInfo(i, &name, &flags, nullptr, nullptr));
    // The record's name is read by its length, so the comparison does not depend on a terminating
    // zero.
    EXPECT_EQ(name.View(), std::u16string_view(record.name, record.nameLength)) << i;
    EXPECT_EQ(static_cast<DWORD>(flags), record.flags) << i;
    INT identifier = 0;
    BYTE out[24];
    ASSERT_EQ(S_OK, root->GetElementProperties(i, &identifier, out));
    EXPECT_EQ(identifier, record.identifier) << i;
    EXPECT_EQ(0, std::memcmp(out, record.properties, 24)) << i;
  }
  // A count of 0 needs no record array, but a count above 0 does. The output count is required in
  // every case and is set to 0 when another argument is refused; it starts each round at -1 to
  // make that visible.
  struct Case {
    INT count;
    bool records;
    bool out;
    HRESULT expected;
    INT listed;
  } cases[] = {{1, true, true, S_OK, 1}, {0, false, true, S_OK, 0},     {-1, true, true, E_INVALIDARG, 0},
               {2, false, true, E_POINTER, 0}, {2, true, false, E_POINTER, 0}};
  for (const Case& c : cases) {
    listed = -1;
    EXPECT_EQ(c.expected, listing->ListElements(c.count, c.records ? records : nullptr, c.out ? &listed : nullptr))
        << c.count;
    if (c.out) {
      EXPECT_EQ(c.listed, listed) << c.count;
    }
  }
}

// A container holding, in its root: plain storages (one with elements,
// properties and a storage of its own, one empty, one holding another), a
// stream, a storage on a stream and a storage whose directory holds a
// record that fails its checks.
std::vector<BYTE> ListingContainer() {
  sorv::testing::ZssBuilder builder;
  // Each Add call takes the number of the parent storage, 0 being the root, and the number it
  // returns serves as the parent of further elements.
  const int plain = builder.AddStorage(0, u"plain");
  std::array<uint8_t, 24> properties{};
  for (size_t i = 0; i < properties.size(); ++i) properties[i] = static_cast<uint8_t>(i * 5 + 1);
  builder.AddStream(plain, u"a", Pattern(700, 1), 0x4454414D, properties);
  builder.AddStorage(plain, u"sub");
  // This name has exactly 31 characters, the most that a name keeps, so it must come through a
  // listing uncut.
  builder.AddStream(plain, u"abcdefghijklmnopqrstuvwxyz01234", Pattern(10, 2));
  builder.AddStorage(0, u"empty");
  const int outer = builder.AddStorage(0, u"outer");
  const int inner = builder.AddStorage(outer, u"inner");
  builder.AddStream(inner, u"deep", Pattern(600, 3), 7);
  builder.AddStream(0, u"stream", Pattern(20, 4));
  sorv::testing::ZssBuilder nested;
  nested.AddStream(0, u"x", Pattern(30, 5));
  builder.AddNested(0, u"nest", nested);
  const int broken = builder.AddStorage(0, u"broken");
  builder.AddStream(broken, u"fine", Pattern(40, 6));
  const int bad = builder.AddStream(broken, u"bad", Pattern(50, 7));
  sorv::testing::ZssBuilder::Layout layout;
  std::vector<BYTE> bytes = builder.Build(&layout);
  // The change is made after Build because the offsets of the entries are known only then. It
  // touches the entry of bad alone, so fine remains a sound neighbour in the same directory.
  sorv::testing::PutLE(bytes, layout.entryOffsets.at(bad) + 0x50, 0x7FFFFFF0, 8);  // its first block
  return bytes;
}

// Lists the storage parent holds as name without opening it: the result,
// and the records (Listed of them) in *records.
HRESULT ListUnopened(IZSSStorage* parent, const char16_t* name, DWORD flags, INT count,
                     std::vector<StorageElementRecord>* records, INT* total) {
  ComPtr<IStorageListing> listing;
  EXPECT_EQ(S_OK, parent->QueryInterface(IID_IStorageListing, reinterpret_cast<void**>(&listing)));
  // count must not be negative, as it becomes the size of the vector. The records start out
  // zeroed, which SameRecords relies on.
  records->assign(static_cast<size_t>(count), StorageElementRecord{});
  INT listed = -1;
  *total = -1;
  const HRESULT hr = listing->ListStorageElements(name, flags, count, records->data(), &listed, total);
  // If the call left listed at -1, the cast would turn it into an enormous size; taking 0 as the
  // minimum gives an empty vector instead.
  records->resize(static_cast<size_t>(std::max(listed, 0)));
  return hr;
}

// The records ListElements gives once the storage is open.
std::vector<StorageElementRecord> ListOpened(IZSSStorage* storage) {
  INT count = 0;
  EXPECT_EQ(S_OK, storage->GetElementCount(&count));
  // The records are value-initialised, like those of ListUnopened, so the two can be compared byte
  // for byte. An empty storage gives a count of 0, for which ListElements needs no array.
  std::vector<StorageElementRecord> records(static_cast<size_t>(count));
  ComPtr<IStorageListing> listing;
  EXPECT_EQ(S_OK, storage->QueryInterface(IID_IStorageListing, reinterpret_cast<void**>(&listing)));
  INT listed = -1;
  EXPECT_EQ(S_OK, listing->ListElements(count, records.data(), &listed));
  EXPECT_EQ(count, listed);
  return records;
}

// The whole record is compared, so bytes that a listing leaves unset count as well, and both sides
// must start from zeroed records. The sizes are compared first because std::equal takes the length
// of a alone and would read past a shorter b.
bool SameRecords(const std::vector<StorageElementRecord>& a, const std::vector<StorageElementRecord>& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](const StorageElementRecord& x, const StorageElementRecord& y) {
           return std::memcmp(&x, &y, sizeof x) == 0;
         });
}

// Where the container can tell a storage's elements without opening it, the
// answer is what opening and listing it gives; a shorter count gives the
// first of them and the total.
TEST_F(ZssStorage, AStorageListedUnopenedListsAsOpened) {
  WriteFileBytes(dir_.File("unopened.zss"), ListingContainer());
  ComPtr<IZSSStorage> root = OpenFile("unopened.zss", zssFlags_OpenStorage);
  ASSERT_TRUE(root);
  // plain has three elements: a count of 8 lists all three, 2 lists the first two and 0 lists
  // none, yet the total is 3 each time. inner is reached through outer, which shows that the
  // parent need not be the root.
  struct Case {
    const char16_t* under;  // the parent in the root; null: the root
    const char16_t* name;
    INT count;
    INT total;
  } cases[] = {{nullptr, u"plain", 8, 3}, {nullptr, u"plain", 2, 3},  {nullptr, u"empty", 8, 0},
               {nullptr, u"outer", 8, 1}, {u"outer", u"inner", 8, 1}, {nullptr, u"plain", 0, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::ToUtf8(c.name) + " count " + std::to_string(c.count));
    ComPtr<IZSSStorage> parent = root;
    if (c.under) {
      parent.Release();
      ASSERT_EQ(S_OK, root->OpenStorage(Bstr(c.under), zssFlags_OpenStorage, &parent));
    }
    std::vector<StorageElementRecord> listed;
    INT total = 0;
    // The unopened listing has to come before the open below, since a storage that is already open
    // declines.
    ASSERT_EQ(S_OK, ListUnopened(parent, c.name, zssFlags_OpenStorage, c.count, &listed, &total));
    EXPECT_EQ(c.total, total);
    ComPtr<IZSSStorage> opened;
    ASSERT_EQ(S_OK, parent->OpenStorage(Bstr(c.name), zssFlags_OpenStorage, &opened));
    std::vector<StorageElementRecord> expected = ListOpened(opened);
    // The opened listing is cut to what was asked for: three records become two for a count of 2.
    // Taking the smaller size matters for a count of 8, where a plain resize would add five blank
    // records.
    expected.resize(std::min<size_t>(expected.size(), static_cast<size_t>(c.count)));
    EXPECT_TRUE(SameRecords(expected, listed));
  }
}

// Every other case declines (S_FALSE, nothing listed) and the caller opens
// the storage: what is no plain storage, a storage open already, recovery
// (asked for by the flags or the host), a directory with a record that
// fails (whose open fails as well), a container changed since it opened,
// and one open read-only.
TEST_F(ZssStorage, AStorageListedUnopenedDeclinesWhereItIsNotCertain) {
  WriteFileBytes(dir_.File("declines.zss"), ListingContainer());
  auto expectDeclined = [](IZSSStorage* parent, const char16_t* name, DWORD flags) {
    std::vector<StorageElementRecord> listed;
    INT total = -1;
    EXPECT_EQ(S_FALSE, ListUnopened(parent, name, flags, 4, &listed, &total)) << platform::ToUtf8(name);
    EXPECT_TRUE(listed.empty()) << platform::ToUtf8(name);
    EXPECT_EQ(0, total) << platform::ToUtf8(name);
  };
  {
    // The inner scope closes this read-only container before the same file is opened for
    // read/write.
    ComPtr<IZSSStorage> readOnly = OpenFile("declines.zss", zssFlags_OpenStorageReadOnly);
    ASSERT_TRUE(readOnly);
    expectDeclined(readOnly, u"plain", zssFlags_OpenStorageReadOnly);
  }
  ComPtr<IZSSStorage> root = OpenFile("declines.zss", zssFlags_OpenStorage);
  ASSERT_TRUE(root);
  ComPtr<IZSSStorage> held;
  // held keeps outer open during the loop; outer is a plain storage and would be listed otherwise,
  // as the test before shows.
  ASSERT_EQ(S_OK, root->OpenStorage(Bstr(u"outer"), zssFlags_OpenStorage, &held));
  // Each name has its own reason to decline: a stream, a storage on a stream, a name that does not
  // exist, a storage already open and one with a damaged record.
  for (const char16_t* name : {u"stream", u"nest", u"none", u"outer", u"broken"})
    expectDeclined(root, name, zssFlags_OpenStorage);
  expectDeclined(root, u"plain", zssFlags_OpenStorage | zssFlags_TryRecovery);
  // The flags are those with which plain can be listed, so only the host's command line makes the
  // difference. The override is taken back straight after the check, or it would also affect the
  // calls that follow.
  PlatformSetCommandLineForTesting(u"host.exe /ZSSRECOVER");
  expectDeclined(root, u"plain", zssFlags_OpenStorage);
  PlatformSetCommandLineForTesting(nullptr);
  ComPtr<IZSSStorage> broken;
  EXPECT_TRUE(FAILED(root->OpenStorage(Bstr(u"broken"), zssFlags_OpenStorage, &broken)));
  ClearErrorInfo();
  // The new stream is unrelated to plain, but any change to the container is enough to decline.
  // This step comes after the other declining cases because from here on it would hide their own
  // reasons.
  NewStream(root, u"new");
  expectDeclined(root, u"plain", zssFlags_OpenStorage);

  ComPtr<IStorageListing> listing;
  ASSERT_EQ(S_OK, root->QueryInterface(IID_IStorageListing, reinterpret_cast<void**>(&listing)));
  StorageElementRecord records[2] = {};
  INT listed = 0, total = 0;
  // The container is already in a state where plain declines, so getting an error code and not
  // S_FALSE shows that the arguments are checked first.
  struct Case {
    const char16_t* name;
    INT count;
    bool records;
    bool listed;
    bool total;
    HRESULT expected;
  } cases[] = {{u"plain", -1, true, true, true, E_INVALIDARG},  {nullptr, 2, true, true, true, E_POINTER},
               {u"plain", 2, false, true, true, E_POINTER},     {u"plain", 2, true, false, true, E_POINTER},
               {u"plain", 2, true, true, false, E_POINTER}};
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, listing->ListStorageElements(c.name, zssFlags_OpenStorage, c.count,
                                                       c.records ? records : nullptr, c.listed ? &listed : nullptr,
                                                       c.total ? &total : nullptr))
        << c.count << c.records << c.listed << c.total;
  }
}

// The name has 36 characters and is cut to 31 on creation, ending in 01234. Opening does not cut:
// the short form finds the stream, and the full form gives StorageError_NotFound.
TEST_F(ZssStorage, NamesKeepThirtyOneCharacters) {
  ComPtr<IZSSStorage> root = CreateFile("names.zss");
  const std::u16string longName = u"abcdefghijklmnopqrstuvwxyz0123456789";
  NewStream(root, longName.c_str());
  EXPECT_EQ(longName.substr(0, 31), NameAt(root, 1));
  ComPtr<IZSSStream> stream;
  EXPECT_EQ(S_OK, root->OpenStream(Bstr(longName.substr(0, 31).c_str()), zssFlags_OpenStream, &stream));
  // The stream is closed first so that the failure below can only come from the name, not from the
  // element being in use.
  stream.Release();
  EXPECT_EQ(StorageError_NotFound, root->OpenStream(Bstr(longName.c_str()), zssFlags_OpenStream, &stream));
  ClearErrorInfo();
}

// The threads share one container but not a stream. Results of Write are not checked in the
// threads; the comparison after reopening finds a lost, short or misplaced write.
TEST_F(ZssStorage, ThreadsWriteTheirOwnStreamsOfOneContainer) {
  ComPtr<IZSSStorage> root = CreateFile("threads.zss", zssFlags_CreateSmallFile);
  constexpr int kThreads = 4;
  std::vector<ComPtr<IZSSStream>> streams;
  for (int i = 0; i < kThreads; ++i) {
    std::u16string name = u"s" + platform::ToUtf16(std::to_string(i));
    streams.push_back(NewStream(root, name.c_str()));
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // i is captured by value because the loop goes on changing it. The rest is captured by
    // reference, which holds because streams is complete before the first thread starts and is not
    // touched until all have been joined.
    threads.emplace_back([&, i] {
      // The main thread is in the multithreaded apartment too, so the interface pointers can be
      // used here directly, without marshalling.
      CoInitializeEx(nullptr, COINIT_MULTITHREADED);
      std::vector<BYTE> data = Pattern(20000, 10 + i);
      // 20000 is a multiple of 1000, so the fixed length of each of the 20 writes never runs past
      // the data.
      for (size_t at = 0; at < data.size(); at += 1000) {
        INT done = 0;
        streams[i]->Write(data.data() + at, 1000, &done);
      }
      CoUninitialize();
    });
  }
  for (std::thread& t : threads) t.join();
  streams.clear();
  root.Release();
  root = OpenFile("threads.zss", zssFlags_OpenStorageReadOnly);
  for (int i = 0; i < kThreads; ++i) {
    std::u16string name = u"s" + platform::ToUtf16(std::to_string(i));
    ComPtr<IZSSStream> stream;
    ASSERT_EQ(S_OK, root->OpenStream(Bstr(name.c_str()), zssFlags_OpenStreamReadOnly, &stream));
    EXPECT_EQ(Pattern(20000, 10 + i), ReadRest(stream)) << i;
  }
}

TEST_F(ZssStorage, ThreadsReadTheirOwnStreamsWhileAnotherWrites) {
  ComPtr<IZSSStorage> root = CreateFile("readers.zss");
  constexpr int kReaders = 4;
  constexpr size_t kSize = 30000;
  std::vector<ComPtr<IZSSStream>> streams;
  for (int i = 0; i < kReaders; ++i) {
    std::u16string name = u"r" + platform::ToUtf16(std::to_string(i));
    streams.push_back(NewStream(root, name.c_str()));
    WriteBytes(streams.back(), Pattern(kSize, 20 + i));
  }
  std::atomic<bool> stop{false};
  std::atomic<int> mismatches{0};
  std::atomic<int> passes{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&, i] {
      CoInitializeEx(nullptr, COINIT_MULTITHREADED);
      const std::vector<BYTE> expected = Pattern(kSize, 20 + i);
      // Each reader reads its stream whole at least twice, and on until the
      // writer is done.
      for (int pass = 0; pass < 2 || !stop.load(); ++pass) {
        LONGLONG at = -1;
        // The position starts at -1 and must come back as 0. A failed seek skips the read, so a
        // pass adds at most one mismatch, whatever went wrong in it.
        if (streams[i]->Seek(0, zssSeekFlags_Begin, &at) != S_OK || at != 0 || ReadRest(streams[i]) != expected)
          ++mismatches;
        ++passes;
      }
      CoUninitialize();
    });
  }
  // The writer lengthens its stream and makes and removes storages, which
  // moves the container's tables under the readers.
  ComPtr<IZSSStream> log = NewStream(root, u"log");
  std::vector<BYTE> written;
  // The chunks grow from 4000 to 5537 bytes, so their ends fall at changing places in the file.
  // Failures in this loop must not leave the test early: destroying threads that have not been
  // joined ends the program.
  for (int round = 0; round < 30; ++round) {
    std::vector<BYTE> chunk = Pattern(4000 + round * 53, 200 + round);
    WriteBytes(log, chunk);
    written.insert(written.end(), chunk.begin(), chunk.end());
    std::u16string name = u"dir" + platform::ToUtf16(std::to_string(round));
    ComPtr<IZSSStorage> dir = NewStorage(root, name.c_str());
    WriteBytes(NewStream(dir, u"x"), Pattern(2000, round));
    dir.Release();
    // Even rounds remove their storage again and odd rounds keep it, so space is both freed and
    // newly taken while the readers run. The storage was released just before, as an open one
    // could not be destroyed.
    if (round % 2 == 0) {
      EXPECT_EQ(S_OK, root->DestroyElement(Bstr(name.c_str())));
    }
    EXPECT_EQ(S_OK, root->Flush());
  }
  // The readers look at this flag between passes, so each one finishes the pass it is in. They
  // must be joined before streams is cleared, because they use its pointers.
  stop.store(true);
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(0, mismatches.load()) << "of " << passes.load() << " passes";
  streams.clear();
  log.Release();
  root.Release();
  root = OpenFile("readers.zss", zssFlags_OpenStorageReadOnly);
  ComPtr<IZSSStream> stream;
  ASSERT_EQ(S_OK, root->OpenStream(Bstr(u"log"), zssFlags_OpenStreamReadOnly, &stream));
  // All 30 chunks in order must be in the stream, so this checks the writer's side of the contest
  // as the mismatch count checks the readers'.
  EXPECT_EQ(written, ReadRest(stream));
}

}  // namespace
}  // namespace sorv::zss::server::test
