// The driver and the interface library as clients see them: registration,
// the classes by CLSID, by ProgID and through IDispatch reading what the
// builder wrote, the files the driver creates, its answers, and the
// placeholders.
#include <numeric>

#include "platform/registry.h"
#include "testing/child_process.h"
#include "testing/error_info.h"
#include "testing/registry_keys.h"
#include "jss_test_support.h"

namespace sorv::jss::test {
namespace {

using ATL::Bstr;
using ATL::ComPtr;
using sorv::testing::FileBytes;
using sorv::testing::ReadJss;
using sorv::testing::WriteFileBytes;


// A container with streams, a storage, a storage of type 5 and a nested one.
Bytes SampleFile() {
  // Blocks of 512 bytes with 2-byte table entries. The low two bits of an element's flags give its
  // kind: 1 a storage, 2 a stream, 3 a container nested in a stream. So 0x20005 still counts as a
  // storage (5 & 3 = 1) and 0x20006 as a stream (6 & 3 = 2), which keeps the readers below honest
  // about masking.
  JssBuilder builder(512, 2);
  builder.SetScattered(true);
  std::array<uint8_t, 24> properties = {1, 2, 3};
  builder.AddStream(0, u"RecordingInfo.xml", Pattern(1500, 1), 0x4F464E49, properties);
  builder.AddStream(0, u"Data", Pattern(4000, 2), 7, {}, 600);
  const int storage = builder.AddStorage(0, u"Sweeps", 0x20005);
  // A name of 32 characters, inside the storage rather than the root, so it is reached only when
  // the comparison descends into Sweeps.
  builder.AddStream(storage, u"ABCDEFGHIJKLMNOPQRSTUVWXYZ012345", Pattern(90, 3), 0, {}, 0, 0x20006);
  JssBuilder inner(256, 4);
  inner.AddStream(0, u"leaf", Pattern(700, 4));
  builder.AddNested(0, u"Nested", inner);
  return builder.Build();
}

// Googletest makes a new fixture for each test, so the sample is built afresh each time and a test
// may do what it likes with its file on disk.
class JssDriverTest : public JssComTest {
 protected:
  // Stores the sample under the given name in the test's directory and returns the path as UTF-16,
  // the form the driver's calls take.
  std::u16string WriteSample(const std::string& name) {
    WriteFileBytes(dir_.File(name), std::vector<BYTE>(sample_.begin(), sample_.end()));
    return Path(name);
  }
  // Kept const because the read-only test compares the file with these bytes at its end.
  const Bytes sample_ = SampleFile();
};

// ---- Through the vtable, by CLSID and by ProgID ----

// Compares an IJssStorage with the builder's reading.
void ExpectSame(IJssStorage* storage, const JssImage::Element& expected) {
  // Starts at -1 so that a call which succeeds without writing the count fails the next check: as
  // a size_t it is far larger than any number of children.
  INT count = -1;
  ASSERT_EQ(S_OK, storage->GetElementCount(&count));
  ASSERT_EQ(expected.children.size(), static_cast<size_t>(count));
  // The driver numbers elements from 1, the builder's children start at 0; element 1 is
  // children[0].
  for (INT i = 1; i <= count; ++i) {
    const JssImage::Element& want = expected.children[static_cast<size_t>(i - 1)];
    Bstr name;
    INT flags = 0;
    LONGLONG size = 0, discarded = 0;
    ASSERT_EQ(S_OK, storage->GetElementInfo(i, &name, &flags, &size, &discarded));
    EXPECT_EQ(want.name, name.View());
    EXPECT_EQ(want.flags, static_cast<uint32_t>(flags));
    EXPECT_EQ(want.size, size);
    EXPECT_EQ(want.discarded, discarded);
    INT identifier = 0;
    // The call takes no length, so the caller must supply room for the full 24 bytes of
    // properties.
    UCHAR properties[24];
    ASSERT_EQ(S_OK, storage->GetElementProperties(i, &identifier, properties));
    EXPECT_EQ(want.identifier, identifier);
    EXPECT_TRUE(std::equal(want.properties.begin(), want.properties.end(), properties));
    // Kinds 1 and 3 both open as storages. Kind 3 also passes the stream test further down, so a
    // nested container is compared twice: by its elements and by its raw bytes.
    if ((flags & 3) == 1 || (flags & 3) == 3) {
      ComPtr<IJssStorage> child;
      ASSERT_EQ(S_OK, storage->OpenStorage(name, jssFlags_OpenStorageReadOnly, &child));
      // A plain storage has its children in the same image. A nested container is just data there,
      // so it is parsed again and its own root is compared; that temporary lives until the
      // recursive call returns. A failed ASSERT leaves only the current level, and the caller goes
      // on with its next element.
      ExpectSame(child, (flags & 3) == 1 ? want : ReadJss(want.data).root);
    }
    if (flags & 2) {
      ComPtr<IJssStream> stream;
      ASSERT_EQ(S_OK, storage->OpenStream(name, jssFlags_OpenStreamReadOnly, &stream));
      // Ten bytes more than expected, so a stream that runs on too long returns a larger count and
      // fails the comparison instead of being cut to the right length.
      Bytes read(want.data.size() + 10);
      LONGLONG position = 0;
      // Positions still count the discarded bytes at the front, while the expected data begins
      // after them. With 600 discarded, the first byte to compare is at position 600.
      ASSERT_EQ(S_OK, stream->Seek(discarded, jssSeek_Begin, &position));
      INT got = 0;
      ASSERT_EQ(S_OK, stream->Read(read.data(), static_cast<INT>(read.size()), &got));
      read.resize(static_cast<size_t>(got));
      EXPECT_EQ(want.data, read);
    }
  }
}

TEST_F(JssDriverTest, ReadsWhatTheBuilderWroteByClsidAndByProgId) {
  const std::u16string path = WriteSample("sample.jss");
  // The same bytes are parsed in memory by the test's reader and from disk by the driver, and the
  // two results are compared.
  const JssImage image = ReadJss(sample_);
  CLSID clsid = GUID_NULL;
  ASSERT_EQ(S_OK, CLSIDFromProgID(u"Sorvana.JssDriver.ComRootStorage", &clsid));
  EXPECT_EQ(CLSID_CComRootStorage, clsid);
  // Runs with the constant and with the identifier found in the registry. A mismatch above does
  // not stop the test, so the registered class is still tried on its own.
  for (const CLSID& which : {CLSID_CComRootStorage, clsid}) {
    ComPtr<IJssRootStorage> rootClass;
    ASSERT_EQ(S_OK, CoCreateInstance(which, nullptr, CLSCTX_ALL, IID_IJssRootStorage,
                                     reinterpret_cast<void**>(&rootClass)));
    ComPtr<IJssStorage> root;
    ASSERT_EQ(S_OK, rootClass->OpenRootStorage(Bstr(path.c_str()), &root));
    ExpectSame(root, image.root);
    // The root answers with its path.
    Bstr name;
    INT flags = 0;
    ASSERT_EQ(S_OK, root->GetStorageInfo(nullptr, nullptr, &name, &flags));
    EXPECT_EQ(path, name.View());
    INT blockSize = 0;
    ASSERT_EQ(S_OK, root->GetStorageBlockSize(&blockSize));
    // The first argument given to the builder in SampleFile.
    EXPECT_EQ(512, blockSize);
    ASSERT_EQ(S_OK, root->GetStorageInfo(nullptr, nullptr, nullptr, nullptr));  // every output optional
    ComPtr<IJssStorage> sub;
    ASSERT_EQ(S_OK, root->OpenStorage(Bstr(u"Sweeps"), jssFlags_OpenStorageReadOnly, &sub));
    ASSERT_EQ(S_OK, sub->GetStorageInfo(nullptr, nullptr, &name, nullptr));
    EXPECT_EQ(u"Sweeps", name.View());
  }
}

// ---- Through IDispatch ----

DISPID IdOf(IDispatch* dispatch, const char16_t* name) {
  // Stays DISPID_UNKNOWN if the lookup fails. The failure is only recorded, since a function that
  // returns a value cannot use ASSERT, and the caller's Invoke then goes ahead with that id.
  DISPID id = DISPID_UNKNOWN;
  LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
  EXPECT_EQ(S_OK, dispatch->GetIDsOfNames(IID_NULL, names, 1, 0x409, &id)) << platform::ToUtf8(name);
  return id;
}

// Calls a method by name with the arguments in their order (Invoke wants
// them reversed).
HRESULT Call(IDispatch* dispatch, const char16_t* name, std::vector<VARIANT> args) {
  // The vector came by value, so the caller's list keeps its order. For OpenRootStorage, {path,
  // out} becomes {out, path}.
  std::reverse(args.begin(), args.end());
  // No named arguments, hence the null pointer and the zero. The variants are not cleared after
  // the call: they borrow what they point to, and the caller frees it.
  DISPPARAMS params = {args.data(), nullptr, static_cast<UINT>(args.size()), 0};
  return dispatch->Invoke(IdOf(dispatch, name), IID_NULL, 0x409, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr);
}

// Borrows the string without copying it, so the caller's BSTR must stay alive until the call is
// over and the variant must not be cleared.
VARIANT In(BSTR text) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = text;
  return v;
}
// Also used where the method takes another integer type. Seek's offset is a LONGLONG, so the
// dispatch has to widen this VT_I4 itself.
VARIANT In(INT value) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_I4;
  v.lVal = value;
  return v;
}
// An [out] argument (or a buffer) by reference: vt | VT_BYREF to *where.
VARIANT ByRef(VARTYPE vt, void* where) {
  VARIANT v;
  VariantInit(&v);
  // VT_I8, for example, becomes 0x14 | 0x4000 = 0x4014. The callee writes through the pointer, so
  // the target must outlive the call.
  v.vt = vt | VT_BYREF;
  v.byref = where;
  return v;
}
// The overloads choose the variant type from the pointer's type. Storages and streams come back as
// plain IDispatch pointers, as a scripting client would hold them.
VARIANT Out(IDispatch** out) { return ByRef(VT_DISPATCH, out); }
VARIANT Out(INT* out) { return ByRef(VT_INT, out); }
VARIANT Out(LONGLONG* out) { return ByRef(VT_I8, out); }
VARIANT Out(BSTR* out) { return ByRef(VT_BSTR, out); }
VARIANT Buffer(UCHAR* bytes) { return ByRef(VT_UI1, bytes); }

TEST_F(JssDriverTest, ReadsWhatTheBuilderWroteThroughIDispatch) {
  const std::u16string path = WriteSample("dispatch.jss");
  const JssImage image = ReadJss(sample_);
  ComPtr<IDispatch> rootClass;
  ASSERT_EQ(S_OK, CoCreateInstance(CLSID_CComRootStorage, nullptr, CLSCTX_ALL, IID_IDispatch,
                                   reinterpret_cast<void**>(&rootClass)));
  // Late-bound clients may store these ids, so their exact values are checked. They follow the
  // order of the methods in the interface: a method inserted ahead of them would shift both.
  EXPECT_EQ(0x60020000, IdOf(rootClass, u"OpenRootStorage"));
  EXPECT_EQ(0x60020001, IdOf(rootClass, u"CreateRootStorage"));
  Bstr bpath(path.c_str());
  ComPtr<IDispatch> root;
  ASSERT_EQ(S_OK, Call(rootClass, u"OpenRootStorage", {In(bpath), Out(&root)}));
  ASSERT_NE(nullptr, root.Get());
  INT count = 0;
  ASSERT_EQ(S_OK, Call(root, u"GetElementCount", {Out(&count)}));
  ASSERT_EQ(image.root.children.size(), static_cast<size_t>(count));
  for (INT i = 1; i <= count; ++i) {
    const JssImage::Element& want = image.root.children[static_cast<size_t>(i - 1)];
    Bstr name;
    INT flags = 0;
    LONGLONG size = 0, discarded = 0;
    ASSERT_EQ(S_OK, Call(root, u"GetElementInfo", {In(i), Out(&name), Out(&flags), Out(&size), Out(&discarded)}));
    EXPECT_EQ(want.name, name.View());
    // Takes plain streams only. Kinds 1 and 3, here Sweeps and Nested, are opened and descended
    // into by ExpectSame in the vtable test.
    if ((flags & 3) != 2) continue;
    ComPtr<IDispatch> stream;
    ASSERT_EQ(S_OK, Call(root, u"OpenStream", {In(name), In(jssFlags_OpenStreamReadOnly), Out(&stream)}));
    LONGLONG position = 0;
    ASSERT_EQ(S_OK, Call(stream, u"Seek", {In(static_cast<INT>(discarded)), In(jssSeek_Begin), Out(&position)}));
    // Has no spare room, unlike the buffer in ExpectSame, so a stream that is too long is caught
    // there and not here.
    Bytes read(want.data.size());
    INT got = 0;
    // The buffer travels as a pointer to its first byte, as the vtable call
    // passes it.
    ASSERT_EQ(S_OK, Call(stream, u"Read", {Buffer(read.data()), In(static_cast<INT>(read.size())), Out(&got)}));
    // Cut to the count the driver reported, so a short read shows as a difference in length.
    EXPECT_EQ(want.data, Bytes(read.begin(), read.begin() + got));
  }
}

// ---- Files the driver writes, and its answers ----

TEST_F(JssDriverTest, CreatesFilesOfTheSizeTheFlagsAskFor) {
  ComPtr<IJssRootStorage> rootClass = RootClass();
  // The expected size is a 256-byte header and one block: 8448 = 256 + 8192, 768 = 256 + 512, 4352
  // = 256 + 4096 and 1048832 = 256 + 1048576.
  struct Case {
    INT flags;
    size_t size;
  } const cases[] = {{jssFlags_CreateFile, 8448}, {jssFlags_CreateSmallFile, 768}, {0x24501, 4352}, {0x21D01, 1048832}};
  for (const Case& c : cases) {
    // The flags go into the name in decimal, so the cases do not share a file: 0x24501 gives
    // new148737.jss.
    const std::string name = "new" + std::to_string(c.flags) + ".jss";
    {
      // The inner scope releases the storage, and with it the file, before the bytes are read
      // back.
      ComPtr<IJssStorage> root;
      ASSERT_EQ(S_OK, rootClass->CreateRootStorage(Bstr(Path(name).c_str()), c.flags, &root));
    }
    const std::vector<BYTE> bytes = FileBytes(dir_.File(name));
    EXPECT_EQ(c.size, bytes.size()) << c.flags;
    // Takes the block size from the file just measured, as one block follows the header. The table
    // entry width comes from the flags: 0x21D01 & 0xF000 is 0x1000, so 1 byte; the other cases
    // here use 4.
    JssBuilder expected(static_cast<int32_t>(bytes.size() - 256), (c.flags & 0xF000) == 0x1000 ? 1 : 4);
    expected.SetRootFlags(static_cast<uint32_t>(c.flags));
    // Compares the whole file, so a stray byte in the header or in unused space also fails.
    EXPECT_EQ(expected.Build(), Bytes(bytes.begin(), bytes.end())) << c.flags;
  }
}

TEST_F(JssDriverTest, NullResultsMissingFilesAndBadContainersAnswerWithErrorInfo) {
  ComPtr<IJssRootStorage> rootClass = RootClass();
  ComPtr<IJssStorage> root;
  // No file x has been written, yet the answer is E_POINTER and not the E_ACCESSDENIED of a
  // missing file: the result pointer is checked first.
  EXPECT_EQ(E_POINTER, rootClass->OpenRootStorage(Bstr(Path("x").c_str()), nullptr));
  EXPECT_EQ(E_POINTER, rootClass->CreateRootStorage(Bstr(Path("x").c_str()), jssFlags_CreateFile, nullptr));
  EXPECT_EQ(E_ACCESSDENIED, rootClass->OpenRootStorage(Bstr(Path("missing.jss").c_str()), &root));
  EXPECT_EQ(nullptr, root.Get());
  // Has to be fetched before the next driver call, which could replace the thread's error object.
  sorv::testing::TakenErrorInfo info = sorv::testing::TakeErrorInfo();
  EXPECT_TRUE(info.present);
  // The help context repeats the failed call's HRESULT, so a client that sees only the error
  // object can still tell the cause.
  EXPECT_EQ(static_cast<DWORD>(E_ACCESSDENIED), info.helpContext);
  // The text has 275 characters, more than the 256 of a header, so the refusal comes from its
  // content and not from a file that is too short.
  sorv::testing::WriteFileText(dir_.File("text.jss"), "This is a text file, long enough to be read as a header. "
                                                      "It has more than two hundred and fifty-six characters, "
                                                      "but no signature of a container anywhere in it at all, "
                                                      "so the driver must refuse it as not a storage file. "
                                                      "Padding padding padding padding padding padding padding.");
  EXPECT_EQ(StorageError_NotStorageFile, rootClass->OpenRootStorage(Bstr(Path("text.jss").c_str()), &root));
  info = sorv::testing::TakeErrorInfo();
  EXPECT_EQ(static_cast<DWORD>(StorageError_NotStorageFile), info.helpContext);
  EXPECT_TRUE(IsEqualGUID(IID_IJssRootStorage, info.guid));
  EXPECT_EQ(u"The file is not a valid storage file.\r\n", info.description);  // the message library's text
  // Creating in a folder that does not exist answers E_INVALIDARG, unlike opening a missing file,
  // which answered E_ACCESSDENIED above.
  EXPECT_EQ(E_INVALIDARG, rootClass->CreateRootStorage(Bstr(Path("no/such/folder.jss").c_str()), jssFlags_CreateFile,
                                                       &root));
  ASSERT_EQ(S_OK, rootClass->CreateRootStorage(Bstr(Path("answers.jss").c_str()), jssFlags_CreateFile, &root));
  INT flags = 0;
  LONGLONG size = -1;
  // Element numbers start at 1, so 0 is never valid, and the null name and discarded pointers do
  // not change the answer.
  EXPECT_EQ(StorageError_BadIndex, root->GetElementInfo(0, nullptr, &flags, &size, nullptr));
  // A null stream pointer creates nothing.
  EXPECT_EQ(ArgumentError_NullOutPointer, root->CreateStream(Bstr(u"s"), jssFlags_CreateStream, nullptr));
  EXPECT_EQ(ArgumentError_NullOutPointer, root->CreateStorage(Bstr(u"d"), jssFlags_CreateStorage, nullptr));
  INT count = -1;
  // Shows that the two refused calls left no element behind.
  ASSERT_EQ(S_OK, root->GetElementCount(&count));
  EXPECT_EQ(0, count);
  // Any integer is accepted, not just 0 and 1.
  EXPECT_EQ(S_OK, root->SetManualFlush(5));
  EXPECT_EQ(S_OK, root->SetManualFlush(0));
  // Classes made by their factory hold no engine object.
  ComPtr<IJssStream> lone;
  ASSERT_EQ(S_OK, CoCreateInstance(CLSID_CComJssStream, nullptr, CLSCTX_ALL, IID_IJssStream,
                                   reinterpret_cast<void**>(&lone)));
  UCHAR buffer[4];
  INT got = -1;
  // Fails without an engine object but still clears the count, which was -1 before the call.
  EXPECT_EQ(E_FAIL, lone->Read(buffer, 4, &got));
  EXPECT_EQ(0, got);
  ComPtr<IJssStorage> loneStorage;
  ASSERT_EQ(S_OK, CoCreateInstance(CLSID_CComJssStorage, nullptr, CLSCTX_ALL, IID_IJssStorage,
                                   reinterpret_cast<void**>(&loneStorage)));
  EXPECT_EQ(E_FAIL, loneStorage->GetElementCount(&count));
  EXPECT_EQ(E_FAIL, loneStorage->SetManualFlush(1));
}

TEST_F(JssDriverTest, AFileOpenedForReadingRefusesChangesAndStaysAsItWas) {
  const std::u16string path = WriteSample("readonly.jss");
  ComPtr<IJssStorage> root;
  ASSERT_EQ(S_OK, RootClass()->OpenRootStorage(Bstr(path.c_str()), &root));
  ComPtr<IJssStream> stream;
  // Opening with the writable flag succeeds even though the file is open for reading only. The
  // refusal comes later, from each call that would change something.
  ASSERT_EQ(S_OK, root->OpenStream(Bstr(u"Data"), jssFlags_OpenStream, &stream));
  INT put = 0;
  // Serves both as data to write and as a property block, which is why it has 24 bytes.
  UCHAR bytes[24] = {};
  EXPECT_EQ(StateError_ReadOnly, stream->Write(bytes, 10, &put));
  EXPECT_EQ(StateError_ReadOnly, stream->SetSize(0));
  EXPECT_EQ(StateError_ReadOnly, stream->Discard(700));
  EXPECT_EQ(StateError_ReadOnly, stream->SetStreamProperties(1, bytes));
  EXPECT_EQ(StateError_ReadOnly, root->DestroyElement(Bstr(u"Data")));
  EXPECT_EQ(StateError_ReadOnly, root->SetElementProperties(1, 1, bytes));
  EXPECT_EQ(StateError_ReadOnly, root->SetStorageProperties(1, bytes));
  ComPtr<IJssStream> created;
  EXPECT_EQ(StateError_ReadOnly, root->CreateStream(Bstr(u"new"), jssFlags_CreateStream, &created));
  // With no change accepted there is nothing to write, so a flush is no error.
  EXPECT_EQ(S_OK, root->Flush());
  // Both references must go before the comparison, so that anything written on closing would show
  // up in the file.
  stream = nullptr;
  root = nullptr;
  const std::vector<BYTE> after = FileBytes(dir_.File("readonly.jss"));
  EXPECT_EQ(sample_, Bytes(after.begin(), after.end()));
}

TEST_F(JssDriverTest, WhatItWritesReadsBack) {
  ComPtr<IJssStorage> root;
  ASSERT_EQ(S_OK, RootClass()->CreateRootStorage(Bstr(Path("written.jss").c_str()), jssFlags_CreateSmallFile, &root));
  ComPtr<IJssStream> stream;
  ASSERT_EQ(S_OK, root->CreateStream(Bstr(u"s"), jssFlags_CreateStream, &stream));
  // 5000 bytes need ten of the 512-byte blocks (9 * 512 = 4608), so the stream has to be chained
  // across blocks.
  Bytes data = Pattern(5000, 9);
  INT put = 0;
  ASSERT_EQ(S_OK, stream->Write(data.data(), 5000, &put));
  ComPtr<IJssStorage> nested;
  ASSERT_EQ(S_OK, root->CreateStorage(Bstr(u"n"), jssFlags_CreateStorageOnStream, &nested));
  ComPtr<IJssStream> inner;
  ASSERT_EQ(S_OK, nested->CreateStream(Bstr(u"i"), jssFlags_CreateStream, &inner));
  ASSERT_EQ(S_OK, inner->Write(data.data(), 700, &put));
  // Released from the inside out: the nested container stores its bytes in a stream of the outer
  // one, and the file is read only once all four are gone.
  inner = nullptr;
  nested = nullptr;
  stream = nullptr;
  root = nullptr;
  const std::vector<BYTE> file = FileBytes(dir_.File("written.jss"));
  const JssImage image = ReadJss(Bytes(file.begin(), file.end()));
  EXPECT_EQ(data, image.At({u"s"}).data);
  // To the outer container the element n is only a stream of bytes. Those bytes are a complete
  // container, so they are parsed again.
  const JssImage inside = ReadJss(image.At({u"n"}).data);
  // The root of a nested container carries the name of the element that holds it.
  EXPECT_EQ(u"n", inside.root.name);
  EXPECT_EQ(Bytes(data.begin(), data.begin() + 700), inside.At({u"i"}).data);
}

// Files written through the driver, checked by the builder's reader: the
// lowest free blocks in order, table growth, the end of a 1-byte table.
TEST_F(JssDriverTest, WritesAllocateAsTheFormatSays) {
  ComPtr<IJssRootStorage> rootClass = RootClass();
  struct Case {
    const char* file;
    INT flags;
    std::vector<std::pair<const char16_t*, size_t>> streams;  // name, bytes written
    std::vector<std::pair<const char16_t*, std::vector<int64_t>>> chains;
    std::vector<int64_t> tableBlocks;
    size_t shortStream;  // bytes the last stream gets at the table's limit (0: all)
  };
  // 252 numbers from 3 to 254, the blocks a stream can get in a container with 1-byte table
  // entries.
  std::vector<int64_t> upTo254(252);
  std::iota(upTo254.begin(), upTo254.end(), 3);
  // Stream data starts at block 3. In growth.jss, 62 blocks fill 3 to 63, which is 61 of them;
  // block 64 becomes the second table block and the last piece lands in 65. In limit.jss, 300
  // blocks are asked for but only 252 exist, so 252 * 256 = 64512 of the 76800 bytes are stored.
  const Case cases[] = {
      {"order.jss", 0x24101, {{u"A", 3 * 256}, {u"B", 2 * 256}}, {{u"A", {3, 4, 5}}, {u"B", {6, 7}}}, {1}, 0},
      // 64 entries per table block: block 64 joins the table, the stream
      // goes on at 65.
      {"growth.jss", 0x24101, {{u"S", 62 * 256}}, {}, {1, 64}, 0},
      {"limit.jss", 0x21101, {{u"S", 300 * 256}}, {{u"S", upTo254}}, {1}, 252 * 256},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    {
      ComPtr<IJssStorage> root;
      ASSERT_EQ(S_OK, rootClass->CreateRootStorage(Bstr(Path(c.file).c_str()), c.flags, &root));
      // Each stream is written and closed before the next is created, which makes the expected
      // block numbers predictable.
      for (const auto& [name, size] : c.streams) {
        ComPtr<IJssStream> stream;
        ASSERT_EQ(S_OK, root->CreateStream(Bstr(name), jssFlags_CreateStream, &stream));
        Bytes data = Pattern(size, 4);
        INT put = 0;
        // Running out of blocks is not reported as an error here: the call still answers S_OK, and
        // only the count tells how much was stored.
        ASSERT_EQ(S_OK, stream->Write(data.data(), static_cast<INT>(size), &put));
        EXPECT_EQ(static_cast<INT>(c.shortStream ? c.shortStream : size), put);
      }
    }
    const std::vector<BYTE> file = FileBytes(dir_.File(c.file));
    const JssImage image = ReadJss(Bytes(file.begin(), file.end()));
    // growth.jss lists no chain; its table blocks and the bound below check it instead.
    for (const auto& [name, chain] : c.chains) EXPECT_EQ(chain, image.At({name}).chain);
    EXPECT_EQ(c.tableBlocks, image.tableBlocks);
    // An ascending free list is what makes the lowest free block the next one handed out.
    EXPECT_TRUE(std::is_sorted(image.freeList.begin(), image.freeList.end()));
    // With 4-byte entries a 256-byte table block describes 64 blocks, so the two table blocks of
    // growth.jss reach up to block 127. With 1-byte entries the last usable block is 254.
    for (int64_t block : image.At({c.streams.back().first}).chain) EXPECT_LE(block, c.flags == 0x21101 ? 254 : 127);
  }
}

// ---- Registration ----

TEST_F(JssDriverTest, RegistersItsClassesTheirProgIdsAndTypeLibraries) {
  // Without a value name this reads the key's default value.
  auto read = [](const std::u16string& key, const char16_t* value = nullptr) {
    return sorv::testing::ReadString(HKEY_CLASSES_ROOT, key, value);
  };
  // Each class has two descriptions: object stands under the versioned ProgID and the class key,
  // klass under the ProgID without a version.
  struct Class {
    const char16_t* clsid;
    const char16_t* progId;
    const char16_t* object;
    const char16_t* klass;
  } const classes[] = {
      {u"{8098371E-98AD-019D-BEF3-21B9A51D6B3E}", u"Sorvana.JssDriver.ComJssStream", u"ComJssStream Object",
       u"ComJssStream Class"},
      {u"{8098371E-98AD-019E-BEF3-21B9A51D6B3E}", u"Sorvana.JssDriver.ComJssStorage", u"JssDriver.ComJssStorage Object",
       u"JssDriver.ComJssStorage Class"},
      {u"{8098371E-98AD-019C-BEF3-21B9A51D6B3E}", u"Sorvana.JssDriver.ComRootStorage", u"ComRootStorage Object",
       u"ComRootStorage Class"},
  };
  for (const Class& c : classes) {
    const std::u16string key = std::u16string(u"CLSID\\") + c.clsid;
    const std::u16string progId = c.progId;
    EXPECT_EQ(c.object, read(progId + u".1"));
    EXPECT_EQ(c.clsid, read(progId + u".1\\CLSID"));
    EXPECT_EQ(c.klass, read(progId));
    EXPECT_EQ(progId + u".1", read(progId + u"\\CurVer"));
    EXPECT_EQ(c.object, read(key));
    EXPECT_EQ(platform::ToUtf16(JSS_DRIVER), read(key + u"\\InprocServer32"));
    EXPECT_EQ(u"Free", read(key + u"\\InprocServer32", u"ThreadingModel"));
    EXPECT_EQ(u"{8098371E-98AD-019A-BEF3-21B9A51D6B3E}", read(key + u"\\TypeLib"));
    EXPECT_EQ(u"1.0", read(key + u"\\Version"));
    EXPECT_TRUE(sorv::testing::KeyExists(HKEY_CLASSES_ROOT, key + u"\\Programmable"));
    // The driver's class keys do not lead back to a ProgID, whereas the placeholders' keys,
    // checked below, do.
    EXPECT_FALSE(sorv::testing::KeyExists(HKEY_CLASSES_ROOT, key + u"\\ProgID"));
  }
  struct Placeholder {
    const char16_t* clsid;
    const char16_t* progId;
  } const placeholders[] = {
      {u"{8098371E-98AD-01A0-BEF3-21B9A51D6B3E}", u"JssStgInterface.VirtualJssStream"},
      {u"{8098371E-98AD-01A1-BEF3-21B9A51D6B3E}", u"JssStgInterface.VirtualJssStorage"},
      {u"{8098371E-98AD-01A2-BEF3-21B9A51D6B3E}", u"JssStgInterface.VirtualJssRootStorage"},
  };
  for (const Placeholder& p : placeholders) {
    const std::u16string key = std::u16string(u"CLSID\\") + p.clsid;
    EXPECT_EQ(p.progId + std::u16string(u".1"), read(key + u"\\ProgID"));
    EXPECT_EQ(p.progId, read(key + u"\\VersionIndependentProgID"));
    // The server path must be that of the interface library, not of the driver, and the threading
    // model is Apartment where the driver's classes have Free.
    EXPECT_EQ(platform::ToUtf16(JSS_STG_INTERFACE), read(key + u"\\InprocServer32"));
    EXPECT_EQ(u"Apartment", read(key + u"\\InprocServer32", u"ThreadingModel"));
    EXPECT_EQ(u"{8098371E-98AD-019F-BEF3-21B9A51D6B3E}", read(key + u"\\TypeLib"));
  }
  // No proxy/stub: nothing is registered for the interfaces.
  EXPECT_FALSE(sorv::testing::KeyExists(HKEY_CLASSES_ROOT, u"Interface\\{8098371E-98AD-01A5-BEF3-21B9A51D6B3E}"));
  for (const GUID& library : {LIBID_JssStgInterfaceLib, LIBID_JssDriver}) {
    ComPtr<ITypeLib> typeLib;
    ASSERT_EQ(S_OK, LoadRegTypeLib(library, 1, 0, 0x409, &typeLib));
  }
  ComPtr<ITypeLib> driverLib;
  ASSERT_EQ(S_OK, LoadRegTypeLib(LIBID_JssDriver, 1, 0, 0x409, &driverLib));
  Bstr name, help;
  // The index -1 asks for the documentation of the library itself and not of one of its types.
  ASSERT_EQ(S_OK, driverLib->GetDocumentation(-1, &name, &help, nullptr, nullptr));
  EXPECT_EQ(u"JssDriver", name.View());
  EXPECT_EQ(u"JssDriver 1.0 Type Library", help.View());
}

// Both libraries register per user with regsvr ("/i:user"), into the
// user's classes only, and go again.
TEST(JssPerUser, RegsvrRegistersBothLibrariesForTheUser) {
  sorv::testing::TempRegistry own;
  const std::u16string rootKey = u"Software\\Classes\\CLSID\\{8098371E-98AD-019C-BEF3-21B9A51D6B3E}";
  const std::u16string placeholderKey = u"Software\\Classes\\CLSID\\{8098371E-98AD-01A1-BEF3-21B9A51D6B3E}";
  for (const char* library : {JSS_DRIVER, JSS_STG_INTERFACE}) {
    // As with regsvr32, /n leaves out the ordinary DllRegisterServer call, so the per-user install
    // that /i:user asks for does all the work.
    sorv::testing::ChildResult reg = sorv::testing::RunTool("regsvr", {"/s", "/i:user", "/n", library});
    ASSERT_EQ(0, reg.exitCode) << reg.err;
  }
  // One key from each library: the first belongs to the driver, the second to the interface
  // library.
  for (const std::u16string& key : {rootKey, placeholderKey}) {
    EXPECT_TRUE(sorv::testing::KeyExists(HKEY_CURRENT_USER, key)) << platform::ToUtf8(key);
    EXPECT_FALSE(sorv::testing::KeyExists(HKEY_LOCAL_MACHINE, key)) << platform::ToUtf8(key);
  }
  for (const char* library : {JSS_DRIVER, JSS_STG_INTERFACE}) {
    // Needs the same /i:user and /n as the registration, so that the user's entries are the ones
    // removed.
    ASSERT_EQ(0, sorv::testing::RunTool("regsvr", {"/s", "/u", "/i:user", "/n", library}).exitCode);
  }
  EXPECT_FALSE(sorv::testing::KeyExists(HKEY_CURRENT_USER, rootKey));
  EXPECT_FALSE(sorv::testing::KeyExists(HKEY_CURRENT_USER, placeholderKey));
}

// ---- The interface library ----

TEST_F(JssDriverTest, PlaceholdersSucceedAndWriteNothing) {
  ComPtr<IJssStorage> storage;
  ASSERT_EQ(S_OK, CoCreateInstance(CLSID_VirtualJssStorage, nullptr, CLSCTX_ALL, IID_IJssStorage,
                                   reinterpret_cast<void**>(&storage)));
  ComPtr<IJssStream> stream;
  // Success does not mean there is a stream: the pointer stays null, so a client has to check it
  // before use.
  EXPECT_EQ(S_OK, storage->OpenStream(Bstr(u"x"), jssFlags_OpenStream, &stream));
  EXPECT_EQ(nullptr, stream.Get());
  // An arbitrary value that must survive the call, which shows that the output is left alone and
  // not set to zero.
  INT count = 77;
  EXPECT_EQ(S_OK, storage->GetElementCount(&count));
  EXPECT_EQ(77, count);
  ComPtr<IJssRootStorage> rootPlaceholder;
  ASSERT_EQ(S_OK, CoCreateInstance(CLSID_VirtualJssRootStorage, nullptr, CLSCTX_ALL, IID_IJssRootStorage,
                                   reinterpret_cast<void**>(&rootPlaceholder)));
  EXPECT_EQ(S_OK, rootPlaceholder->OpenRootStorage(Bstr(u"nothing"), &storage));
  ComPtr<IJssStream> streamPlaceholder;
  ASSERT_EQ(S_OK, CoCreateInstance(CLSID_VirtualJssStream, nullptr, CLSCTX_ALL, IID_IJssStream,
                                   reinterpret_cast<void**>(&streamPlaceholder)));
  INT got = 5;
  // The null buffer does no harm, because a placeholder never touches its arguments.
  EXPECT_EQ(S_OK, streamPlaceholder->Read(nullptr, 100, &got));
  EXPECT_EQ(5, got);
  // VirtualJssStorage refuses aggregation, VirtualJssStream takes it.
  ComPtr<IUnknown> outer;
  // Any object can play the outer one here, since only its IUnknown is passed on.
  ASSERT_EQ(S_OK, CoCreateInstance(CLSID_VirtualJssRootStorage, nullptr, CLSCTX_ALL, IID_IUnknown,
                                   reinterpret_cast<void**>(&outer)));
  ComPtr<IUnknown> inner;
  EXPECT_EQ(CLASS_E_NOAGGREGATION, CoCreateInstance(CLSID_VirtualJssStorage, outer, CLSCTX_ALL, IID_IUnknown,
                                                    reinterpret_cast<void**>(&inner)));
  // Aggregation requires asking for IUnknown, as here. Being declared after outer, inner is
  // released before it.
  EXPECT_EQ(S_OK, CoCreateInstance(CLSID_VirtualJssStream, outer, CLSCTX_ALL, IID_IUnknown,
                                   reinterpret_cast<void**>(&inner)));
}

TEST_F(JssDriverTest, ServesNoProxyClassAndUnloadsWhenNothingIsLeft) {
  // Calls the exports directly. A proxy class would be registered under an interface's identifier,
  // and with no such registration CoCreateInstance would not get as far as this library.
  auto getClassObject = reinterpret_cast<HRESULT (*)(REFCLSID, REFIID, void**)>(dlsym(library_, "DllGetClassObject"));
  auto canUnload = reinterpret_cast<HRESULT (*)()>(dlsym(library_, "DllCanUnloadNow"));
  ASSERT_NE(nullptr, getClassObject);
  for (const GUID& iid : {IID_IJssRootStorage, IID_IJssStorage, IID_IJssStream}) {
    void* factory = nullptr;
    EXPECT_EQ(CLASS_E_CLASSNOTAVAILABLE, getClassObject(iid, IID_IClassFactory, &factory));
    EXPECT_EQ(nullptr, factory);
  }
  // Must hold before the object is made; otherwise the S_FALSE below could come from something
  // left over and would prove nothing.
  EXPECT_EQ(S_OK, canUnload());
  {
    ComPtr<IJssStream> placeholder;
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_VirtualJssStream, nullptr, CLSCTX_ALL, IID_IJssStream,
                                     reinterpret_cast<void**>(&placeholder)));
    // A single living placeholder keeps the library loaded. Leaving the scope releases it, and the
    // answer turns back to S_OK.
    EXPECT_EQ(S_FALSE, canUnload());
  }
  EXPECT_EQ(S_OK, canUnload());
  // The driver is a separate library with its own count, so the same sequence is run against it.
  auto driverCanUnload = reinterpret_cast<HRESULT (*)()>(dlsym(driver_, "DllCanUnloadNow"));
  EXPECT_EQ(S_OK, driverCanUnload());
  {
    ComPtr<IJssRootStorage> rootClass = RootClass();
    EXPECT_EQ(S_FALSE, driverCanUnload());
  }
  EXPECT_EQ(S_OK, driverCanUnload());
}

}  // namespace
}  // namespace sorv::jss::test
