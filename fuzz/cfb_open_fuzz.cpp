// Opens a compound file from the fuzzer's bytes (in memory, through a byte
// array), walks every storage to a bounded depth, reads every stream and
// property set, makes a few changes, commits, and opens the result again.
// Any crash, hang, leak or huge allocation is a bug.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/com.h"
#include "platform/propidl.h"
#include "platform/storage.h"

namespace {

// Damaged or valid compound-file bytes go through three opens of one in-memory byte array: a
// read-only walk, a round of changes, and a second read-only walk over what the changes left. The
// walk recurses into storages, drains streams and, at the root, reads property sets. Failed calls
// are expected with such input and just skip the work that depends on them. Limits on depth,
// elements and bytes keep the work bounded when the input describes loops or huge sizes.
constexpr int kMaxDepth = 6;
constexpr int kMaxElements = 64;
// Tested before each read, so full buffers stop after 16 reads of 65,536 bytes, while short reads
// can overshoot by less than one buffer.
constexpr ULONG kReadBudget = 1 << 20;  // bytes read per stream
// Compound files require elements inside a storage to be opened share-exclusive, so both modes
// carry that flag.
constexpr DWORD kRead = STGM_READ | STGM_SHARE_EXCLUSIVE;
constexpr DWORD kReadWrite = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;

// Clears the pointer after the release, so it can be passed as an output again and a second call
// does nothing.
template <class T>
void Release(T*& p) {
  if (p != nullptr) p->Release();
  p = nullptr;
}

void ReadStream(IStream* stream) {
  // Kept between calls, so that a file with many streams does not allocate 64 KB for each.
  static thread_local std::vector<BYTE> buffer(65536);
  ULONG got = 0, total = 0;
  while (total < kReadBudget && SUCCEEDED(stream->Read(buffer.data(), static_cast<ULONG>(buffer.size()), &got)) &&
         got > 0) {
    total += got;
  }
  LARGE_INTEGER back;
  // Aims 100 bytes before the end. In a shorter stream that lies before the start; the result of
  // the seek is ignored and the read is tried anyway.
  back.QuadPart = -100;
  stream->Seek(back, STREAM_SEEK_END, nullptr);
  stream->Read(buffer.data(), 1000, &got);
  STATSTG stat{};
  // With the default flag, Stat allocates the name and the caller has to free it.
  if (SUCCEEDED(stream->Stat(&stat, STATFLAG_DEFAULT))) CoTaskMemFree(stat.pwcsName);
}

void ReadProperties(IStorage* storage) {
  IPropertySetStorage* sets = nullptr;
  if (FAILED(storage->QueryInterface(IID_IPropertySetStorage, reinterpret_cast<void**>(&sets)))) return;
  IEnumSTATPROPSETSTG* all = nullptr;
  if (SUCCEEDED(sets->Enum(&all))) {
    STATPROPSETSTG set{};
    for (int n = 0; n < 4 && all->Next(1, &set, nullptr) == S_OK; ++n) {
      IPropertyStorage* properties = nullptr;
      if (FAILED(sets->Open(set.fmtid, kRead, &properties))) continue;
      IEnumSTATPROPSTG* items = nullptr;
      if (SUCCEEDED(properties->Enum(&items))) {
        STATPROPSTG item{};
        for (int k = 0; k < 64 && items->Next(1, &item, nullptr) == S_OK; ++k) {
          PROPSPEC selector;
          selector.ulKind = PRSPEC_PROPID;
          selector.propid = item.propid;
          PROPVARIANT value;
          // The value is not initialized beforehand, so it may be cleared only after a successful
          // read has filled it.
          if (SUCCEEDED(properties->ReadMultiple(1, &selector, &value))) PropVariantClear(&value);
          CoTaskMemFree(item.lpwstrName);
        }
        Release(items);
      }
      Release(properties);
    }
    Release(all);
  }
  Release(sets);
}

void Walk(IStorage* storage, int depth) {
  IEnumSTATSTG* elements = nullptr;
  if (FAILED(storage->EnumElements(0, nullptr, 0, &elements))) return;
  STATSTG stat{};
  for (int n = 0; n < kMaxElements && elements->Next(1, &stat, nullptr) == S_OK; ++n) {
    // Depths 0 to 6 are walked, seven levels in all. A storage found at depth 6 matches neither
    // branch and only has its name freed.
    if (stat.type == STGTY_STORAGE && depth < kMaxDepth) {
      IStorage* child = nullptr;
      if (SUCCEEDED(storage->OpenStorage(stat.pwcsName, nullptr, kRead, nullptr, 0, &child))) Walk(child, depth + 1);
      Release(child);
    } else if (stat.type == STGTY_STREAM) {
      IStream* stream = nullptr;
      if (SUCCEEDED(storage->OpenStream(stat.pwcsName, nullptr, kRead, 0, &stream))) ReadStream(stream);
      Release(stream);
    }
    CoTaskMemFree(stat.pwcsName);
  }
  Release(elements);
  if (depth == 0) ReadProperties(storage);
}

// A few changes of the kinds clients make.
void Change(IStorage* root) {
  IStream* stream = nullptr;
  if (SUCCEEDED(root->CreateStream(u"fuzz", kReadWrite | STGM_CREATE, 0, 0, &stream))) {
    std::vector<BYTE> bytes(6000, 0x5A);
    ULONG done = 0;
    stream->Write(bytes.data(), 3000, &done);
    ULARGE_INTEGER size;
    size.QuadPart = 100;
    // Shrinking does not move the seek position, so the next write starts at 3000, beyond the new
    // end at 100, and takes the stream to 9000 bytes. The sizes cross the usual 4096-byte cutoff
    // between mini stream and regular sectors in both directions.
    stream->SetSize(size);
    stream->Write(bytes.data(), static_cast<ULONG>(bytes.size()), &done);
  }
  Release(stream);
  IEnumSTATSTG* elements = nullptr;
  std::vector<std::u16string> names;
  if (SUCCEEDED(root->EnumElements(0, nullptr, 0, &elements))) {
    STATSTG stat{};
    for (int n = 0; n < 8 && elements->Next(1, &stat, nullptr) == S_OK; ++n) {
      // Names are copied first and the enumerator released, so that no enumeration is in progress
      // while the elements are changed.
      names.emplace_back(stat.pwcsName);
      CoTaskMemFree(stat.pwcsName);
    }
    Release(elements);
  }
  for (const std::u16string& name : names) {
    // Names of storages are in the list too; opening them as streams fails and they are passed
    // over.
    if (SUCCEEDED(root->OpenStream(name.c_str(), nullptr, kReadWrite, 0, &stream))) {
      BYTE bytes[700] = {};
      ULONG done = 0;
      LARGE_INTEGER zero{};
      stream->Seek(zero, STREAM_SEEK_END, nullptr);
      stream->Write(bytes, sizeof(bytes), &done);
      Release(stream);
    }
  }
  IStorage* storage = nullptr;
  root->CreateStorage(u"fuzzdir", kReadWrite | STGM_CREATE, 0, 0, &storage);
  Release(storage);
  root->RenameElement(u"fuzzdir", u"renamed");
  if (!names.empty()) root->DestroyElement(names.back().c_str());
  root->Commit(STGC_DEFAULT);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (8u << 20)) return 0;
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, size);
  if (block == nullptr) return 0;
  // Locking a block of zero bytes may give no pointer, so an empty input skips the copy.
  if (size > 0) std::memcpy(GlobalLock(block), data, size);
  GlobalUnlock(block);
  ILockBytes* bytes = nullptr;
  // TRUE hands the block to the byte array, which frees it on its last release; it must therefore
  // outlive all three opens.
  if (FAILED(CreateILockBytesOnHGlobal(block, TRUE, &bytes))) return 0;
  IStorage* root = nullptr;
  if (SUCCEEDED(StgOpenStorageOnILockBytes(bytes, nullptr, kRead, nullptr, 0, &root))) Walk(root, 0);
  Release(root);
  if (SUCCEEDED(StgOpenStorageOnILockBytes(bytes, nullptr, kReadWrite, nullptr, 0, &root))) Change(root);
  Release(root);
  // What the changes left must open and walk again.
  if (SUCCEEDED(StgOpenStorageOnILockBytes(bytes, nullptr, kRead, nullptr, 0, &root))) Walk(root, 0);
  Release(root);
  Release(bytes);
  return 0;
}
