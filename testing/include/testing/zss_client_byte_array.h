// A client's IPhysicalByteArray in memory, for the tests of the storage
// engine and server: a container can be formatted and opened on it. Writes
// can be made to fail with a chosen HRESULT, reads to report one byte more
// than asked (a client that is not to be believed).
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "StructuredStorage.h"

namespace sorv::testing {

// Reference-counted: starts at 1 and deletes itself when the count reaches
// 0. Any thread. Reads at or past the end give E_INVALIDARG; the array
// grows by writes and SetSize up to 4 GiB (E_OUTOFMEMORY beyond).
class ClientByteArray final : public IPhysicalByteArray {
 public:
  ClientByteArray() = default;
  explicit ClientByteArray(std::vector<BYTE> bytes) : bytes_(std::move(bytes)) {}

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  STDMETHODIMP_(ULONG) Release() override;

  STDMETHODIMP ReadAt(LONGLONG Offset, UCHAR* Data, INT BytesToProcess, INT* BytesProcessed) override;
  STDMETHODIMP WriteAt(LONGLONG Offset, UCHAR* Data, INT BytesToProcess, INT* BytesProcessed) override;
  STDMETHODIMP SetSize(LONGLONG Size) override;
  STDMETHODIMP GetSize(LONGLONG* Size) override;
  STDMETHODIMP Flush() override { return S_OK; }

  // Every write from now on fails with hr (S_OK: writes work again).
  void FailWritesWith(HRESULT hr) { failWrites_ = hr; }
  // Every read from now on reports one byte more than it was asked for.
  void Lie() { lie_ = true; }
  std::vector<BYTE> Bytes() const;

 private:
  ~ClientByteArray() = default;

  mutable std::mutex lock_;
  std::vector<BYTE> bytes_;
  std::atomic<ULONG> refs_{1};
  std::atomic<HRESULT> failWrites_{S_OK};
  std::atomic<bool> lie_{false};
};

}  // namespace sorv::testing
