// Opens a Jss container from the fuzzer's bytes (in memory), read-only and
// for writing, walks every storage (nested containers too) to a bounded
// depth, reads every stream, makes changes of the kinds clients make, and
// opens the result again. Any crash, hang, leak or huge allocation is a bug.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "jss_flags.h"
#include "jss_root_storage.h"
#include "storagecore/memory_byte_array.h"

namespace {

using sorv::jss::CStorage;
using sorv::jss::CStream;
using sorv::zss::CZssPtr;

// One in-memory byte array is opened read-only, then for writing, then read-only again to see what
// the changes left. Both of the first two passes walk the container, and the writable one then
// alters it. The walk goes through elements by number, recurses into storages and reads streams at
// several positions; failed calls skip only what depends on them.
constexpr int kMaxDepth = 4;
constexpr LONG kMaxElements = 64;
constexpr LONG kReadBudget = 1 << 20;  // bytes read per stream

void ReadStream(CStream* stream) {
  // Both stay zero if GetInfo fails, so the seeks below still have defined offsets.
  LONGLONG size = 0, discarded = 0;
  std::u16string name;
  DWORD flags = 0;
  stream->GetInfo(&size, &discarded, &name, &flags);
  LONG identifier = 0;
  BYTE properties[24];
  stream->GetProperties(&identifier, properties);
  static thread_local std::vector<BYTE> buffer(65536);
  LONG got = 0;
  stream->Read(buffer.data(), 100, &got);  // position 0: maybe in the discarded head
  stream->Seek(discarded, jssSeek_Begin, nullptr);
  for (LONG total = 0; total < kReadBudget;) {
    // Zero bytes mark the end of the stream; without this test the total would stop growing and
    // the loop would never finish.
    if (FAILED(stream->Read(buffer.data(), static_cast<LONG>(buffer.size()), &got)) || got == 0) break;
    total += got;
  }
  // A stream of 5000 bytes is read again from 2500, one of 1000 or fewer from its start.
  stream->Seek(size > 1000 ? size / 2 : 0, jssSeek_Begin, nullptr);
  stream->Read(buffer.data(), 1000, &got);
  stream->Seek(10, jssSeek_End, nullptr);
  stream->Read(buffer.data(), 1000, &got);
}

void Walk(CStorage* storage, DWORD access, int depth) {
  LONG count = 0;
  if (FAILED(storage->GetElementCount(&count))) return;
  // Elements are numbered from 1, so the count itself is a valid index.
  for (LONG i = 1; i <= count && i <= kMaxElements; ++i) {
    std::u16string name;
    DWORD flags = 0;
    LONGLONG size = 0, discarded = 0;
    if (FAILED(storage->GetElementInfo(i, &name, &flags, &size, &discarded))) continue;
    LONG identifier = 0;
    BYTE properties[24];
    storage->GetElementProperties(i, &identifier, properties);
    // Elements are opened by name, so one without a name ends here, after its properties have been
    // read.
    if (name.empty()) continue;
    // Not an either-or with the stream test below: an element with both type bits is opened as a
    // storage and then as a stream. Storages are walked at depths 0 to 4.
    if ((flags & jssType_Storage) && depth < kMaxDepth) {
      CZssPtr<CStorage> child;
      if (SUCCEEDED(storage->OpenStorage(name.c_str(), access | jssType_Storage, &child))) {
        Walk(child.get(), access, depth + 1);
      }
    }
    if (flags & jssType_Stream) {
      CZssPtr<CStream> stream;
      if (SUCCEEDED(storage->OpenStream(name.c_str(), access | jssType_Stream, &stream))) ReadStream(stream.get());
    }
  }
}

// A few changes of the kinds clients make, two objects on one stream among
// them.
void Change(CStorage* root) {
  CZssPtr<CStream> created;
  if (SUCCEEDED(root->CreateStream(u"fuzz", jssFlags_CreateStream, &created))) {
    std::vector<BYTE> bytes(3000, 0x5A);
    LONG done = 0;
    created->Write(bytes.data(), static_cast<LONG>(bytes.size()), &done);
    CZssPtr<CStream> second;
    // A second object on the stream while the first is still open: one cuts it, the other goes on
    // writing.
    if (SUCCEEDED(root->OpenStream(u"fuzz", jssFlags_OpenStream, &second))) {
      second->SetSize(1000);
      second->Discard(300);
    }
    // The first object has to find the end that the second one left: when the cut to 1000 works,
    // these 500 bytes end at 1500, not at 3500.
    created->Seek(0, jssSeek_End, nullptr);
    created->Write(bytes.data(), 500, &done);
  }
  // Closes the last object on the stream before one is created under the same name, and empties
  // the pointer for reuse.
  created.reset();
  root->CreateStream(u"fuzz", jssFlags_CreateStream | 0x40000, &created);
  created.reset();
  LONG count = 0;
  // Taken once, before "fuzzdir" exists. The removal further down uses the same number, so it is
  // not adjusted for elements created in between.
  root->GetElementCount(&count);
  for (LONG i = 1; i <= count && i <= 8; ++i) {
    std::u16string name;
    DWORD flags = 0;
    LONGLONG size = 0;
    if (FAILED(root->GetElementInfo(i, &name, &flags, &size, nullptr)) || name.empty()) continue;
    // The mask keeps the two type bits, so only plain streams pass here; storages on a stream have
    // their own branch. Streams of 1 MB or more are left alone.
    if ((flags & 3) == jssType_Stream && size < (1 << 20)) {
      CZssPtr<CStream> stream;
      if (SUCCEEDED(root->OpenStream(name.c_str(), jssFlags_OpenStream, &stream))) {
        BYTE bytes[200];
        std::memset(bytes, static_cast<int>(i), sizeof(bytes));
        LONG done = 0;
        stream->Seek(0, jssSeek_End, nullptr);
        stream->Write(bytes, sizeof(bytes), &done);
        // The size is the one from before the append. With 1000 bytes, the first write covers 1000
        // to 1199 and this one overwrites 500 to 549.
        stream->Seek(size / 2, jssSeek_Begin, nullptr);
        stream->Write(bytes, 50, &done);
      }
    } else if ((flags & 3) == jssType_StorageOnStream) {
      CZssPtr<CStorage> nested;
      if (SUCCEEDED(root->OpenStorage(name.c_str(), jssFlags_OpenStorage, &nested))) {
        // Declared after the nested storage, so it is released before it.
        CZssPtr<CStream> inner;
        if (SUCCEEDED(nested->CreateStream(u"inner", jssFlags_CreateStream, &inner))) {
          BYTE bytes[700] = {};
          LONG done = 0;
          inner->Write(bytes, sizeof(bytes), &done);
        }
      }
    }
  }
  CZssPtr<CStorage> storage;
  root->CreateStorage(u"fuzzdir", jssFlags_CreateStorageOnStream, &storage);
  // The new storage is closed before it is renamed, and the pointer is used again for "manual".
  storage.reset();
  root->RenameElement(u"fuzzdir", u"renamed");
  if (count > 0) {
    std::u16string last;
    if (SUCCEEDED(root->GetElementInfo(count, &last, nullptr, nullptr, nullptr)) && !last.empty()) {
      root->DestroyElement(last.c_str());
    }
  }
  // Manual mode is switched on before the last storage is made, so the explicit Flush at the end
  // has a change made in that mode to deal with.
  root->SetManualFlush(true);
  root->CreateStorage(u"manual", jssFlags_CreateStorage, &storage);
  storage.reset();
  root->Flush();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (8u << 20)) return 0;
  // The array may grow by a bounded amount with the changes.
  CZssPtr<sorv::zss::CMemoryByteArray> array(
      new sorv::zss::CMemoryByteArray(std::vector<BYTE>(data, data + size), static_cast<LONGLONG>(size) + (16 << 20)));
  // Read-only comes first, so that walk sees the input before any change. The root is released at
  // the end of each round, before the next open. The array's limit is the input size plus 16 MB.
  for (bool readOnly : {true, false}) {
    CZssPtr<sorv::jss::CRootStorage> root;
    if (FAILED(sorv::jss::OpenRootStorage(array.get(), readOnly, &root))) continue;
    Walk(root.get(), readOnly ? jssAccess_ReadOnly : jssAccess_ReadWrite, 0);
    if (!readOnly) Change(root.get());
  }
  // What the changes left must open and walk again.
  CZssPtr<sorv::jss::CRootStorage> again;
  if (SUCCEEDED(sorv::jss::OpenRootStorage(array.get(), true, &again))) Walk(again.get(), jssAccess_ReadOnly, 0);
  return 0;
}
