#include "stream_byte_array.h"

#include "storage.h"

namespace sorv::zss {

HRESULT CStreamByteArray::ReadAt(LONGLONG offset, void* buffer, LONG count, LONG* done) {
  if (done) *done = 0;
  if (count == 0) return S_OK;
  if (offset < 0 || count < 0) return E_INVALIDARG;
  if (offset >= stream_->Size()) return E_INVALIDARG;
  return stream_->ReadAt(offset, buffer, count, done);
}

HRESULT CStreamByteArray::WriteAt(LONGLONG offset, const void* buffer, LONG count, LONG* done) {
  if (done) *done = 0;
  if (offset < 0 || count < 0) return E_INVALIDARG;
  return stream_->WriteAt(offset, buffer, count, done);
}

HRESULT CStreamByteArray::SetSize(LONGLONG size) {
  const LONGLONG before = stream_->Size();
  HRESULT hr = stream_->SetSize(size);
  if (SUCCEEDED(hr) && size > before) hr = FlushParents();
  return hr;
}

HRESULT CStreamByteArray::FlushParents() {
  CZssPtr<CStorage> parent = stream_->Parent();
  return parent ? parent->FlushUp() : S_OK;
}

HRESULT CStreamByteArray::GetSize(LONGLONG* size) {
  if (size == nullptr) return E_POINTER;
  *size = stream_->Size();
  return S_OK;
}

}  // namespace sorv::zss
