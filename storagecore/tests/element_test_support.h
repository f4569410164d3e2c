// What the element layer's tests share: the flags of calls (the bits both
// servers give the same meaning), a new container in memory under a policy
// with helpers to fill and reopen it, and reading a stream whole.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

#include "storagecore/memory_byte_array.h"
#include "storagecore/root_storage.h"
#include "testing/bytes.h"
#include "testing/storage_byte_arrays.h"

namespace sorv::storage::test {

using sorv::testing::CountingByteArray;
using sorv::testing::Pattern;

constexpr DWORD kCreateStream = kFlagAccessReadWrite | kFlagTypeStream;
constexpr DWORD kOpenStream = kCreateStream;
constexpr DWORD kOpenStreamReadOnly = kFlagAccessReadOnly | kFlagTypeStream;
constexpr DWORD kCreateStorage = kFlagAccessReadWrite | kFlagTypeStorage;
constexpr DWORD kOpenStorage = kCreateStorage;
constexpr DWORD kOpenStorageReadOnly = kFlagAccessReadOnly | kFlagTypeStorage;
// Containers and nested containers: block size code 1 (256 bytes) or 2
// (512 bytes), 4-byte entries.
constexpr DWORD kContainer = kCreateStorage | 0x4100;
constexpr DWORD kCreateStorageOnStream = kFlagAccessReadWrite | 0x4100 | kFlagTypeStorage | kFlagTypeStream;
constexpr LONG kBlock = 256;

// A new container in memory under a policy.
struct Container {
  explicit Container(const ElementPolicy& policy, DWORD flags = kContainer) : policy(policy) {
    EXPECT_EQ(S_OK, CreateRootStorage(array.get(), policy, flags, &root));
  }
  void Reopen(bool readOnly) {
    root.reset();
    EXPECT_EQ(S_OK, OpenRootStorage(array.get(), policy, readOnly, false, &root));
  }
  // Reopens for writing through an array that records the calls.
  CZssPtr<CountingByteArray> ReopenCounted() {
    root.reset();
    CZssPtr<CountingByteArray> counting(new CountingByteArray(array.get()));
    EXPECT_EQ(S_OK, OpenRootStorage(counting.get(), policy, false, false, &root));
    return counting;
  }
  CZssPtr<CStream> NewStream(CStorage* storage, const char16_t* name, LONG bytes) {
    CZssPtr<CStream> stream;
    EXPECT_EQ(S_OK, storage->CreateStream(name, kCreateStream, &stream));
    const std::vector<BYTE> data = Pattern(static_cast<size_t>(bytes));
    LONG put = 0;
    if (bytes > 0) {
      EXPECT_EQ(S_OK, stream->Write(data.data(), bytes, &put));
    }
    return stream;
  }
  // A closed storage of the root holding streams of 10 bytes; returns the
  // first block of its directory.
  LONGLONG NewStorage(const char16_t* name, std::initializer_list<const char16_t*> streams) {
    CZssPtr<CStorage> storage;
    EXPECT_EQ(S_OK, root->CreateStorage(name, kCreateStorage, &storage));
    for (const char16_t* stream : streams) NewStream(storage.get(), stream, 10);
    return root->FindElement(name)->FirstBlock();
  }
  LONGLONG Position(CStream* stream) {
    LONGLONG position = -1;
    EXPECT_EQ(S_OK, stream->Seek(0, kSeekCurrent, &position));
    return position;
  }
  // Where block b lies in the array (256-byte header area and blocks).
  static LONGLONG Offset(LONGLONG block) { return kBlock + (block - 1) * kBlock; }

  const ElementPolicy& policy;
  CZssPtr<CMemoryByteArray> array{new CMemoryByteArray()};
  CZssPtr<CRootStorage> root;
};

// The stream's bytes from 0 to its size.
inline std::vector<BYTE> ReadAll(CStream* stream) {
  LONGLONG size = 0;
  EXPECT_EQ(S_OK, stream->GetSize(&size));
  std::vector<BYTE> bytes(static_cast<size_t>(size));
  LONG got = 0;
  EXPECT_EQ(S_OK, stream->Seek(0, kSeekBegin, nullptr));
  EXPECT_EQ(S_OK, stream->Read(bytes.data(), static_cast<LONG>(size), &got));
  bytes.resize(static_cast<size_t>(got));
  return bytes;
}

}  // namespace sorv::storage::test
