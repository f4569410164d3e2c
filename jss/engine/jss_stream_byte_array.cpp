/*
 * Passes positioned reads, writes and size queries on to one stream and turns a short write into
 * an error.
 */
#include "jss_stream_byte_array.h"

namespace sorv::jss {

HRESULT CStreamByteArray::ReadAt(LONGLONG offset, void* buffer, LONG count, LONG* done) {
  if (done) *done = 0;
  // A zero count succeeds even at an offset that would be refused below.
  if (count == 0) return S_OK;
  if (offset < 0 || count < 0) return E_INVALIDARG;
  LONGLONG size = 0;
  HRESULT hr = stream_->GetSize(&size);
  if (FAILED(hr)) return hr;
  if (offset >= size) return E_INVALIDARG;
  LONG got = 0;
  hr = stream_->ReadAt(offset, buffer, count, &got);
  if (done) *done = got;
  return hr;
}

HRESULT CStreamByteArray::WriteAt(LONGLONG offset, const void* buffer, LONG count, LONG* done) {
  if (done) *done = 0;
  if (offset < 0 || count < 0) return E_INVALIDARG;
  LONG put = 0;
  HRESULT hr = stream_->WriteAt(offset, buffer, count, &put);
  // Set before a short write becomes a failure, so the caller still learns how much went in.
  if (done) *done = put;
  if (SUCCEEDED(hr) && put < count) hr = STG_E_MEDIUMFULL;  // the outer table's limit
  return hr;
}

HRESULT CStreamByteArray::GetSize(LONGLONG* size) {
  if (size == nullptr) return E_POINTER;
  return stream_->GetSize(size);
}

}  // namespace sorv::jss
