#include "testing/zss_client_byte_array.h"

#include <algorithm>
#include <cstring>

namespace sorv::testing {

namespace {
constexpr LONGLONG kMaxSize = LONGLONG{1} << 32;
}  // namespace

STDMETHODIMP ClientByteArray::QueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IPhysicalByteArray)) return E_NOINTERFACE;
  *ppv = static_cast<IPhysicalByteArray*>(this);
  AddRef();
  return S_OK;
}

STDMETHODIMP_(ULONG) ClientByteArray::Release() {
  ULONG left = --refs_;
  if (left == 0) delete this;
  return left;
}

STDMETHODIMP ClientByteArray::ReadAt(LONGLONG Offset, UCHAR* Data, INT BytesToProcess, INT* BytesProcessed) {
  if (BytesProcessed) *BytesProcessed = 0;
  if (BytesToProcess == 0) return S_OK;
  if (Offset < 0 || BytesToProcess < 0) return E_INVALIDARG;
  if (Data == nullptr) return E_POINTER;
  std::lock_guard guard(lock_);
  if (static_cast<ULONGLONG>(Offset) >= bytes_.size()) return E_INVALIDARG;
  const size_t n = std::min(static_cast<size_t>(BytesToProcess), bytes_.size() - static_cast<size_t>(Offset));
  std::memcpy(Data, bytes_.data() + Offset, n);
  if (BytesProcessed) *BytesProcessed = lie_ ? BytesToProcess + 1 : static_cast<INT>(n);
  return S_OK;
}

STDMETHODIMP ClientByteArray::WriteAt(LONGLONG Offset, UCHAR* Data, INT BytesToProcess, INT* BytesProcessed) {
  if (BytesProcessed) *BytesProcessed = 0;
  if (HRESULT hr = failWrites_.load(); FAILED(hr)) return hr;
  if (Offset < 0 || BytesToProcess < 0) return E_INVALIDARG;
  if (BytesToProcess == 0) return S_OK;
  if (Data == nullptr) return E_POINTER;
  if (Offset > kMaxSize - BytesToProcess) return E_OUTOFMEMORY;
  std::lock_guard guard(lock_);
  const size_t end = static_cast<size_t>(Offset) + static_cast<size_t>(BytesToProcess);
  if (bytes_.size() < end) bytes_.resize(end);
  std::memcpy(bytes_.data() + Offset, Data, static_cast<size_t>(BytesToProcess));
  if (BytesProcessed) *BytesProcessed = BytesToProcess;
  return S_OK;
}

STDMETHODIMP ClientByteArray::SetSize(LONGLONG Size) {
  if (Size < 0) return E_INVALIDARG;
  if (Size > kMaxSize) return E_OUTOFMEMORY;
  std::lock_guard guard(lock_);
  bytes_.resize(static_cast<size_t>(Size));
  return S_OK;
}

STDMETHODIMP ClientByteArray::GetSize(LONGLONG* Size) {
  if (Size == nullptr) return E_POINTER;
  std::lock_guard guard(lock_);
  *Size = static_cast<LONGLONG>(bytes_.size());
  return S_OK;
}

std::vector<BYTE> ClientByteArray::Bytes() const {
  std::lock_guard guard(lock_);
  return bytes_;
}

}  // namespace sorv::testing
