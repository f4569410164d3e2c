// Opens a ZSS container from the fuzzer's bytes (in memory), walks every
// storage to a bounded depth, reads every stream, makes a few changes, and
// opens the result again. Any crash, hang, leak or huge allocation is a bug.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "storagecore/memory_byte_array.h"
#include "root_storage.h"
#include "zss_flags.h"

namespace {

using sorv::zss::CStorage;
using sorv::zss::CStream;
using sorv::zss::CZssPtr;

constexpr int kMaxDepth = 4;
constexpr LONG kMaxElements = 64;
constexpr LONG kReadBudget = 1 << 20;  // bytes read per stream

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
  stream->Seek(discarded, zssSeekFlags_Begin, nullptr);
  for (LONG total = 0; total < kReadBudget;) {
    if (FAILED(stream->Read(buffer.data(), static_cast<LONG>(buffer.size()), &got)) || got == 0) break;
    total += got;
  }
  stream->Seek(size > 1000 ? size / 2 : 0, zssSeekFlags_Begin, nullptr);
  stream->Read(buffer.data(), 1000, &got);
  stream->Seek(10, zssSeekFlags_End, nullptr);
  stream->Read(buffer.data(), 1000, &got);
}

void Walk(CStorage* storage, int depth) {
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
    if ((flags & zssFlags_TypeStorage) && depth < kMaxDepth) {
      CZssPtr<CStorage> child;
      if (SUCCEEDED(storage->OpenStorage(name.c_str(), zssFlags_OpenStorageReadOnly | zssFlags_TryRecovery, &child))) {
        Walk(child.get(), depth + 1);
      }
    }
    if (flags & zssFlags_TypeStream) {
      CZssPtr<CStream> stream;
      if (SUCCEEDED(storage->OpenStream(name.c_str(), zssFlags_OpenStreamReadOnly, &stream))) ReadStream(stream.get());
    }
  }
}

// A few changes of the kinds clients make.
void Change(CStorage* root) {
  CZssPtr<CStream> created;
  if (SUCCEEDED(root->CreateStream(u"fuzz", zssFlags_CreateStream, &created))) {
    std::vector<BYTE> bytes(3000, 0x5A);
    LONG done = 0;
    created->Write(bytes.data(), static_cast<LONG>(bytes.size()), &done);
    created->SetSize(1000);
    created->Discard(300);
    created->Seek(0, zssSeekFlags_End, nullptr);
    created->Write(bytes.data(), 500, &done);
  }
  created.reset();
  LONG count = 0;
  root->GetElementCount(&count);
  for (LONG i = 1; i <= count && i <= 8; ++i) {
    std::u16string name;
    DWORD flags = 0;
    LONGLONG size = 0;
    if (FAILED(root->GetElementInfo(i, &name, &flags, &size, nullptr)) || name.empty()) continue;
    if ((flags & zssFlags_TypeMask) == zssFlags_TypeStream && size < (1 << 20)) {
      CZssPtr<CStream> stream;
      if (SUCCEEDED(root->OpenStream(name.c_str(), zssFlags_OpenStream, &stream))) {
        BYTE bytes[200];
        std::memset(bytes, i, sizeof(bytes));
        LONG done = 0;
        stream->Seek(0, zssSeekFlags_End, nullptr);
        stream->Write(bytes, sizeof(bytes), &done);
        stream->Seek(size / 2, zssSeekFlags_Begin, nullptr);
        stream->Write(bytes, 50, &done);
      }
    } else if ((flags & zssFlags_TypeMask) == zssFlags_TypeStorageOnStream) {
      CZssPtr<CStorage> nested;
      if (SUCCEEDED(root->OpenStorage(name.c_str(), zssFlags_OpenStorage, &nested))) {
        CZssPtr<CStream> inner;
        if (SUCCEEDED(nested->CreateStream(u"inner", zssFlags_CreateStream, &inner))) {
          BYTE bytes[700] = {};
          LONG done = 0;
          inner->Write(bytes, sizeof(bytes), &done);
        }
      }
    }
  }
  CZssPtr<CStorage> storage;
  root->CreateStorage(u"fuzzdir", zssFlags_CreateStorage, &storage);
  storage.reset();
  root->RenameElement(u"fuzzdir", u"renamed");
  if (count > 0) {
    std::u16string last;
    if (SUCCEEDED(root->GetElementInfo(count, &last, nullptr, nullptr, nullptr)) && !last.empty()) {
      root->DestroyElement(last.c_str());
    }
  }
  root->Flush();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (8u << 20)) return 0;
  // The array may grow by a bounded amount with the changes.
  CZssPtr<sorv::zss::CMemoryByteArray> array(
      new sorv::zss::CMemoryByteArray(std::vector<BYTE>(data, data + size), static_cast<LONGLONG>(size) + (16 << 20)));
  for (bool recovery : {false, true}) {
    CZssPtr<sorv::zss::CRootStorage> root;
    if (FAILED(sorv::zss::OpenRootStorage(array.get(), recovery, recovery, &root))) continue;
    Walk(root.get(), 0);
    if (!recovery) Change(root.get());
  }
  // What the changes left must open and walk again.
  CZssPtr<sorv::zss::CRootStorage> again;
  if (SUCCEEDED(sorv::zss::OpenRootStorage(array.get(), true, false, &again))) Walk(again.get(), 0);
  return 0;
}
