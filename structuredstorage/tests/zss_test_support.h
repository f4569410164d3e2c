// Byte arrays and helpers for the engine's tests: a counting wrapper, a
// wrapper that fails chosen reads or writes, and stream helpers. Bytes and a
// client's IPhysicalByteArray in memory come from testing/.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "StructuredStorage.h"
#include "storagecore/memory_byte_array.h"
#include "root_storage.h"
#include "testing/bytes.h"
#include "testing/zss_client_byte_array.h"
#include "zss_flags.h"

namespace sorv::zss::test {

using sorv::testing::ClientByteArray;
using sorv::testing::Pattern;


inline CZssPtr<CMemoryByteArray> MemoryArray(std::vector<BYTE> bytes = {}) {
  return CZssPtr<CMemoryByteArray>(new CMemoryByteArray(std::move(bytes)));
}

// Passes every call on to another array and records the reads and writes.
class CountingByteArray : public CPhysicalByteArray {
 public:
  explicit CountingByteArray(CPhysicalByteArray* inner) : inner_(inner) {}
  HRESULT Flush() override { return inner_->Flush(); }
  HRESULT ReadAt(LONGLONG offset, void* buffer, LONG count, LONG* done) override {
    {
      std::lock_guard guard(lock_);
      reads.push_back({offset, count});
    }
    return inner_->ReadAt(offset, buffer, count, done);
  }
  HRESULT WriteAt(LONGLONG offset, const void* buffer, LONG count, LONG* done) override {
    {
      std::lock_guard guard(lock_);
      writes.push_back({offset, count});
    }
    return inner_->WriteAt(offset, buffer, count, done);
  }
  HRESULT GetSize(LONGLONG* size) override { return inner_->GetSize(size); }
  HRESULT SetSize(LONGLONG size) override {
    ++setSizes;
    return inner_->SetSize(size);
  }
  HRESULT SetFileTime(LONGLONG t) override { return inner_->SetFileTime(t); }
  HRESULT Delete() override { return inner_->Delete(); }

  struct Call {
    LONGLONG offset;
    LONG count;
  };
  std::vector<Call> reads, writes;
  std::atomic<int> setSizes{0};

 private:
  std::mutex lock_;
  CZssPtr<CPhysicalByteArray> inner_;
};

// Fails chosen transfers of another array: the k-th (1-based) counted
// operation, and with `sticky` every one after it too. Counted are reads,
// writes, size changes and flushes, or only writes. A failed write writes
// nothing.
class FaultyByteArray : public CPhysicalByteArray {
 public:
  enum class Count { kAll, kWrites };
  FaultyByteArray(CPhysicalByteArray* inner, LONG failAt, bool sticky, Count what = Count::kAll)
      : inner_(inner), failAt_(failAt), sticky_(sticky), what_(what) {}

  HRESULT Flush() override { return Fails(false) ? STG_E_WRITEFAULT : inner_->Flush(); }
  HRESULT ReadAt(LONGLONG offset, void* buffer, LONG count, LONG* done) override {
    if (done) *done = 0;
    return Fails(false) ? STG_E_READFAULT : inner_->ReadAt(offset, buffer, count, done);
  }
  HRESULT WriteAt(LONGLONG offset, const void* buffer, LONG count, LONG* done) override {
    if (done) *done = 0;
    return Fails(true) ? STG_E_WRITEFAULT : inner_->WriteAt(offset, buffer, count, done);
  }
  HRESULT GetSize(LONGLONG* size) override { return inner_->GetSize(size); }
  HRESULT SetSize(LONGLONG size) override { return Fails(true) ? STG_E_MEDIUMFULL : inner_->SetSize(size); }
  HRESULT SetFileTime(LONGLONG) override { return S_OK; }
  HRESULT Delete() override { return S_OK; }

  // How many operations were counted so far, and whether one failed.
  LONG Operations() const { return operations_.load(); }
  bool Failed() const { return failed_.load(); }

 private:
  bool Fails(bool write) {
    if (what_ == Count::kWrites && !write) return false;
    LONG n = ++operations_;
    bool fail = n == failAt_ || (sticky_ && failAt_ > 0 && n > failAt_);
    if (fail) failed_.store(true);
    return fail;
  }

  CZssPtr<CPhysicalByteArray> inner_;
  const LONG failAt_;
  const bool sticky_;
  const Count what_;
  std::atomic<LONG> operations_{0};
  std::atomic<bool> failed_{false};
};

// Reads a stream from position p to its end.
inline std::vector<BYTE> ReadRest(CStream* stream, LONGLONG p = 0, HRESULT* result = nullptr) {
  LONGLONG size = 0;
  stream->GetInfo(&size, nullptr, nullptr, nullptr);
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
  EXPECT_EQ(S_OK, CreateRootStorage(array, flags, &root));
  return root;
}

}  // namespace sorv::zss::test
