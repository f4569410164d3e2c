/*
 * Presents a stream as a byte array, which lets one container lie inside an element of another.
 * The calls forward to the stream, with three rules added: a read that starts at or past the end
 * is refused, a short write becomes an error, and growth may flush the outer directories.
 */
#include "storagecore/stream_byte_array.h"

#include "storagecore/storage.h"

namespace sorv::storage {

CStreamByteArray::CStreamByteArray(CStream* stream) noexcept
    : stream_(stream), growsOnlyBySetSize_(stream->Policy().nestedGrowthFlushesParents) {}

HRESULT CStreamByteArray::ReadAt(LONGLONG offset, void* buffer, LONG count, LONG* done) {
  if (done) *done = 0;
  if (count == 0) return S_OK;
  if (offset < 0 || count < 0) return E_INVALIDARG;
  LONGLONG size = 0;
  HRESULT hr = stream_->GetSize(&size);
  if (FAILED(hr)) return hr;
  // A read starting exactly at the end fails too; a zero count never gets here and succeeds at
  // every offset.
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
  if (done) *done = put;
  if (SUCCEEDED(hr) && put < count) hr = STG_E_MEDIUMFULL;  // the outer table's limit
  return hr;
}

HRESULT CStreamByteArray::GetSize(LONGLONG* size) {
  if (size == nullptr) return E_POINTER;
  return stream_->GetSize(size);
}

HRESULT CStreamByteArray::SetSize(LONGLONG size) {
  const LONGLONG before = stream_->Size();
  HRESULT hr = stream_->SetSize(size);
  // With 100 bytes before, a call with 100 or 40 leaves the parents alone.
  if (SUCCEEDED(hr) && size > before && growsOnlyBySetSize_) hr = FlushParents();
  return hr;
}

HRESULT CStreamByteArray::FlushParents() {
  CZssPtr<CStorage> parent = stream_->Parent();
  return parent ? parent->FlushUp() : S_OK;
}

}  // namespace sorv::storage
