/*
 * Keeps a byte array in a vector that grows on demand up to maxSize_. Reads, writes, size changes
 * and the copy that Bytes returns take lock_ around their use of the vector, so each sees it
 * whole. Arguments are checked before the lock is taken.
 */
#include "storagecore/memory_byte_array.h"
#include "platform/atl/exception.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace sorv::storage {

CMemoryByteArray::CMemoryByteArray(std::vector<BYTE> bytes, LONGLONG maxSize)
    : bytes_(std::move(bytes)), maxSize_(maxSize) {}

HRESULT CMemoryByteArray::ReadAt(LONGLONG offset, void* buffer, LONG count, LONG* done) {
  if (done) *done = 0;
  if (count == 0) return S_OK;
  if (offset < 0 || count < 0) return E_INVALIDARG;
  if (buffer == nullptr) return E_POINTER;
  std::lock_guard guard(lock_);
  // Reading exactly at the end fails too; a read that crosses the end is cut short and succeeds.
  if (static_cast<uint64_t>(offset) >= bytes_.size()) return E_INVALIDARG;
  size_t n = std::min<size_t>(static_cast<size_t>(count), bytes_.size() - static_cast<size_t>(offset));
  std::memcpy(buffer, bytes_.data() + offset, n);
  if (done) *done = static_cast<LONG>(n);
  return S_OK;
}

HRESULT CMemoryByteArray::WriteAt(LONGLONG offset, const void* buffer, LONG count, LONG* done) {
  if (done) *done = 0;
  if (offset < 0 || count < 0) return E_INVALIDARG;
  if (count == 0) return S_OK;
  if (buffer == nullptr) return E_POINTER;
  // Subtracting keeps the test from overflowing as offset + count could. With maxSize_ 100 and
  // count 20, offset 80 passes and 81 is refused.
  if (offset > maxSize_ - count) return E_OUTOFMEMORY;
  std::lock_guard guard(lock_);
  const size_t end = static_cast<size_t>(offset) + static_cast<size_t>(count);
  if (end > bytes_.size()) {
    // The resize fills any gap between the old end and offset with zeros.
    if (HRESULT hr = ATL::ComGuard([&] { bytes_.resize(end); }); FAILED(hr)) return hr;
  }
  std::memcpy(bytes_.data() + offset, buffer, static_cast<size_t>(count));
  if (done) *done = count;
  return S_OK;
}

HRESULT CMemoryByteArray::GetSize(LONGLONG* size) {
  if (size == nullptr) return E_POINTER;
  std::lock_guard guard(lock_);
  *size = static_cast<LONGLONG>(bytes_.size());
  return S_OK;
}

HRESULT CMemoryByteArray::SetSize(LONGLONG size) {
  if (size < 0) return E_INVALIDARG;
  if (size > maxSize_) return E_OUTOFMEMORY;
  std::lock_guard guard(lock_);
  if (HRESULT hr = ATL::ComGuard([&] { bytes_.resize(static_cast<size_t>(size)); }); FAILED(hr)) return hr;
  return S_OK;
}

std::vector<BYTE> CMemoryByteArray::Bytes() const {
  std::lock_guard guard(lock_);
  return bytes_;
}

}  // namespace sorv::storage
