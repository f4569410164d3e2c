// Opens a container of one kind from the fuzzer's bytes (in memory): a ZSS
// container (target zss_open_fuzz) or a Jss container (jss_open_fuzz), the
// kind named when the target is built (SORV_CONTAINER_KIND). Opens it
// read-only, for writing and (ZSS) for recovery, walks every storage
// (nested containers too) to a bounded depth, reads every stream, makes
// changes of the kinds clients make, and opens the result again. Any crash,
// hang, leak or huge allocation is a bug.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "storagecore/memory_byte_array.h"
#include "storagecore/root_storage.h"

namespace {

using sorv::storage::CRootStorage;
using sorv::storage::CStorage;
using sorv::storage::CStream;
using sorv::storage::CZssPtr;
using sorv::storage::ElementPolicy;

constexpr int kMaxDepth = 4;
constexpr LONG kMaxElements = 64;
constexpr LONG kReadBudget = 1 << 20;  // bytes read per stream

// The flags of calls: the bits both servers give the same meaning. A
// storage on a stream: 256-byte blocks, 4-byte entries.
using sorv::storage::kFlagAccessReadOnly;
using sorv::storage::kFlagAccessReadWrite;
using sorv::storage::kFlagTypeStorage;
using sorv::storage::kFlagTypeStream;
constexpr DWORD kReadWriteStream = kFlagAccessReadWrite | kFlagTypeStream;
constexpr DWORD kReadWriteStorage = kFlagAccessReadWrite | kFlagTypeStorage;
constexpr DWORD kCreateStorageOnStream = kReadWriteStorage | kFlagTypeStream | 0x4100;

// One open of the bytes: read-only or for writing, with recovery or not;
// the writable one makes the changes.
struct Pass {
  bool readOnly;
  bool recovery;
};

// What differs between the kinds: the rules, the passes, how the walk
// opens elements, and the changes only one server offers.
struct ContainerKind {
  const ElementPolicy& policy;
  std::vector<Pass> passes;
  // The walk opens everything read-only (and storages with recovery where
  // there is one); else with the access of the pass.
  bool walkReadOnly;
  // The storage the changes make: a plain one, or a storage on a stream.
  DWORD madeStorageFlags;
  // The changes include manual mode (SetManualFlush).
  bool manualFlush;
};

const ContainerKind& Kind() {
  static const ContainerKind zss{sorv::storage::kZssElementPolicy, {{false, false}, {true, true}}, true, kReadWriteStorage,
                                 false};
  static const ContainerKind jss{sorv::storage::kJssElementPolicy, {{true, false}, {false, false}}, false,
                                 kCreateStorageOnStream, true};
  static const ContainerKind& kind = std::string_view(SORV_CONTAINER_KIND) == "jss" ? jss : zss;
  return kind;
}

void ReadStream(CStream* stream) {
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
  stream->Seek(discarded, sorv::storage::kSeekBegin, nullptr);
  for (LONG total = 0; total < kReadBudget;) {
    if (FAILED(stream->Read(buffer.data(), static_cast<LONG>(buffer.size()), &got)) || got == 0) break;
    total += got;
  }
  stream->Seek(size > 1000 ? size / 2 : 0, sorv::storage::kSeekBegin, nullptr);
  stream->Read(buffer.data(), 1000, &got);
  stream->Seek(10, sorv::storage::kSeekEnd, nullptr);
  stream->Read(buffer.data(), 1000, &got);
}

void Walk(CStorage* storage, DWORD access, int depth) {
  LONG count = 0;
  if (FAILED(storage->GetElementCount(&count))) return;
  for (LONG i = 1; i <= count && i <= kMaxElements; ++i) {
    std::u16string name;
    DWORD flags = 0;
    LONGLONG size = 0, discarded = 0;
    if (FAILED(storage->GetElementInfo(i, &name, &flags, &size, &discarded))) continue;
    LONG identifier = 0;
    BYTE properties[24];
    storage->GetElementProperties(i, &identifier, properties);
    if (name.empty()) continue;
    if ((flags & kFlagTypeStorage) && depth < kMaxDepth) {
      CZssPtr<CStorage> child;
      const DWORD open = access | kFlagTypeStorage | Kind().policy.recoveryFlag;
      if (SUCCEEDED(storage->OpenStorage(name.c_str(), open, &child))) Walk(child.get(), access, depth + 1);
    }
    if (flags & kFlagTypeStream) {
      CZssPtr<CStream> stream;
      if (SUCCEEDED(storage->OpenStream(name.c_str(), access | kFlagTypeStream, &stream))) ReadStream(stream.get());
    }
  }
}

// A few changes of the kinds clients make; where a stream may be open
// twice, the second object cuts and discards what the first wrote.
void Change(CStorage* root) {
  const ContainerKind& kind = Kind();
  CZssPtr<CStream> created;
  if (SUCCEEDED(root->CreateStream(u"fuzz", kReadWriteStream, &created))) {
    std::vector<BYTE> bytes(3000, 0x5A);
    LONG done = 0;
    created->Write(bytes.data(), static_cast<LONG>(bytes.size()), &done);
    CZssPtr<CStream> second;
    if (kind.policy.sharedOpens) root->OpenStream(u"fuzz", kReadWriteStream, &second);
    CStream* cutter = second ? second.get() : created.get();
    cutter->SetSize(1000);
    cutter->Discard(300);
    created->Seek(0, sorv::storage::kSeekEnd, nullptr);
    created->Write(bytes.data(), 500, &done);
  }
  created.reset();
  if (kind.policy.replaceStreamFlag != 0) {
    root->CreateStream(u"fuzz", kReadWriteStream | kind.policy.replaceStreamFlag, &created);
    created.reset();
  }
  LONG count = 0;
  root->GetElementCount(&count);
  for (LONG i = 1; i <= count && i <= 8; ++i) {
    std::u16string name;
    DWORD flags = 0;
    LONGLONG size = 0;
    if (FAILED(root->GetElementInfo(i, &name, &flags, &size, nullptr)) || name.empty()) continue;
    if ((flags & (kFlagTypeStorage | kFlagTypeStream)) == kFlagTypeStream && size < (1 << 20)) {
      CZssPtr<CStream> stream;
      if (SUCCEEDED(root->OpenStream(name.c_str(), kReadWriteStream, &stream))) {
        BYTE bytes[200];
        std::memset(bytes, static_cast<int>(i), sizeof(bytes));
        LONG done = 0;
        stream->Seek(0, sorv::storage::kSeekEnd, nullptr);
        stream->Write(bytes, sizeof(bytes), &done);
        stream->Seek(size / 2, sorv::storage::kSeekBegin, nullptr);
        stream->Write(bytes, 50, &done);
      }
    } else if ((flags & (kFlagTypeStorage | kFlagTypeStream)) == (kFlagTypeStorage | kFlagTypeStream)) {
      CZssPtr<CStorage> nested;
      if (SUCCEEDED(root->OpenStorage(name.c_str(), kReadWriteStorage, &nested))) {
        CZssPtr<CStream> inner;
        if (SUCCEEDED(nested->CreateStream(u"inner", kReadWriteStream, &inner))) {
          BYTE bytes[700] = {};
          LONG done = 0;
          inner->Write(bytes, sizeof(bytes), &done);
        }
      }
    }
  }
  CZssPtr<CStorage> storage;
  root->CreateStorage(u"fuzzdir", kind.madeStorageFlags, &storage);
  storage.reset();
  root->RenameElement(u"fuzzdir", u"renamed");
  if (count > 0) {
    std::u16string last;
    if (SUCCEEDED(root->GetElementInfo(count, &last, nullptr, nullptr, nullptr)) && !last.empty()) {
      root->DestroyElement(last.c_str());
    }
  }
  if (kind.manualFlush) {
    root->SetManualFlush(true);
    root->CreateStorage(u"manual", kReadWriteStorage, &storage);
    storage.reset();
  }
  root->Flush();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (8u << 20)) return 0;
  const ContainerKind& kind = Kind();
  // The array may grow by a bounded amount with the changes.
  CZssPtr<sorv::storage::CMemoryByteArray> array(
      new sorv::storage::CMemoryByteArray(std::vector<BYTE>(data, data + size), static_cast<LONGLONG>(size) + (16 << 20)));
  for (const Pass& pass : kind.passes) {
    CZssPtr<CRootStorage> root;
    if (FAILED(sorv::storage::OpenRootStorage(array.get(), kind.policy, pass.readOnly, pass.recovery, &root))) continue;
    Walk(root.get(), kind.walkReadOnly || pass.readOnly ? kFlagAccessReadOnly : kFlagAccessReadWrite, 0);
    if (!pass.readOnly) Change(root.get());
  }
  // What the changes left must open and walk again.
  CZssPtr<CRootStorage> again;
  if (SUCCEEDED(sorv::storage::OpenRootStorage(array.get(), kind.policy, true, false, &again))) {
    Walk(again.get(), kFlagAccessReadOnly, 0);
  }
  return 0;
}
