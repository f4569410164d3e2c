// Byte arrays for the tests of the container layer and the servers on it:
// one that counts the calls it passes on, and one that fails chosen calls.
// Header only: the test programs that include it link the container layer.
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "storagecore/physical_byte_array.h"

namespace sorv::testing {

// Passes every call on to another array and records the reads and writes.
class CountingByteArray : public storage::CPhysicalByteArray {
 public:
  explicit CountingByteArray(storage::CPhysicalByteArray* inner) : inner_(inner) {}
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
  storage::CZssPtr<storage::CPhysicalByteArray> inner_;
};

// Fails chosen transfers of another array: the k-th (1-based) counted
// operation, and with `sticky` every one after it too. Counted are reads,
// writes, size changes and flushes, or only writes. A failed write writes
// nothing.
class FaultyByteArray : public storage::CPhysicalByteArray {
 public:
  enum class Count { kAll, kWrites };
  FaultyByteArray(storage::CPhysicalByteArray* inner, LONG failAt, bool sticky, Count what = Count::kAll)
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

  storage::CZssPtr<storage::CPhysicalByteArray> inner_;
  const LONG failAt_;
  const bool sticky_;
  const Count what_;
  std::atomic<LONG> operations_{0};
  std::atomic<bool> failed_{false};
};

}  // namespace sorv::testing
