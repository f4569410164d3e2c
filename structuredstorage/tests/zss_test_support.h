// Helpers for the engine's tests: arrays in memory, stream helpers, opening
// and creating. Bytes, a client's IPhysicalByteArray in memory and the
// counting and failing byte arrays come from testing/.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "StructuredStorage.h"
#include "storagecore/memory_byte_array.h"
#include "testing/bytes.h"
#include "testing/storage_byte_arrays.h"
#include "testing/zss_client_byte_array.h"
#include "zss_flags.h"
#include "zss_root_storage.h"

namespace sorv::zss::test {

using sorv::testing::ClientByteArray;
using sorv::testing::CountingByteArray;
using sorv::testing::FaultyByteArray;
using sorv::testing::Pattern;


// Puts containers into byte arrays and moves whole vectors through their streams. A test takes an
// array, formats a container in it with Create, fills streams with WriteBytes, and can open the
// same array again with Open to compare what ReadRest returns. Open and ReadRest pass their result
// code out through an optional pointer, while Create checks its own with a test expectation.
inline CZssPtr<CMemoryByteArray> MemoryArray(std::vector<BYTE> bytes = {}) {
  return CZssPtr<CMemoryByteArray>(new CMemoryByteArray(std::move(bytes)));
}

// Reads a stream from position p to its end.
inline std::vector<BYTE> ReadRest(CStream* stream, LONGLONG p = 0, HRESULT* result = nullptr) {
  LONGLONG size = 0;
  stream->GetInfo(&size, nullptr, nullptr, nullptr);
  // A p at or past the end gives an empty vector: size 10 and p 4 make 6 bytes, p 12 makes none,
  // and Read is then skipped.
  std::vector<BYTE> bytes(static_cast<size_t>(size > p ? size - p : 0));
  stream->Seek(p, zssSeekFlags_Begin, nullptr);
  LONG got = 0;
  HRESULT hr = bytes.empty() ? S_OK : stream->Read(bytes.data(), static_cast<LONG>(bytes.size()), &got);
  bytes.resize(static_cast<size_t>(got));
  if (result) *result = hr;
  return bytes;
}

inline HRESULT WriteBytes(CStream* stream, const std::vector<BYTE>& bytes) {
  LONG put = 0;
  HRESULT hr = stream->Write(bytes.data(), static_cast<LONG>(bytes.size()), &put);
  // A short write that reports success becomes a failure, so S_OK means the stream took all the
  // bytes.
  if (SUCCEEDED(hr) && put != static_cast<LONG>(bytes.size())) return E_FAIL;
  return hr;
}

inline CZssPtr<CRootStorage> Open(CPhysicalByteArray* array, bool readOnly = false, HRESULT* result = nullptr,
                                      bool recovery = false) {
  CZssPtr<CRootStorage> root;
  HRESULT hr = OpenRootStorage(array, readOnly, recovery, &root);
  if (result) *result = hr;
  return root;
}

inline CZssPtr<CRootStorage> Create(CPhysicalByteArray* array, DWORD flags = zssFlags_CreateSmallFile) {
  CZssPtr<CRootStorage> root;
  // EXPECT_EQ does not stop the test, so the caller has to check the pointer if it must not go on
  // without a root.
  EXPECT_EQ(S_OK, CreateRootStorage(array, flags, &root));
  return root;
}

}  // namespace sorv::zss::test
