/*
 * Adapts a client's COM byte array to the engine's interface, checking arguments on the way in and
 * reported values on the way out. Transfer counts and sizes start at zero, so early returns leave
 * a defined result, and the client's answer is copied out only after it passes the range check.
 * The constructor and destructor pair one AddRef with one Release.
 */
#include "com_physical_byte_array.h"

#include "storagecore/zss_diag.h"

namespace sorv::zss {

CComPhysicalByteArray::CComPhysicalByteArray(IPhysicalByteArray* client) noexcept : client_(client) {
  if (client_) client_->AddRef();
}

CComPhysicalByteArray::~CComPhysicalByteArray() {
  if (client_) client_->Release();
}

HRESULT CComPhysicalByteArray::Flush() { return client_ ? client_->Flush() : E_FAIL; }

HRESULT CComPhysicalByteArray::ReadAt(LONGLONG offset, void* buffer, LONG count, LONG* done) {
  if (done) *done = 0;
  if (!client_) return E_FAIL;
  if (offset < 0 || count < 0) return E_INVALIDARG;
  if (buffer == nullptr) return E_POINTER;
  // The client reports into a local, so a count outside 0 to count never reaches the caller's
  // *done, which stays 0 on E_UNEXPECTED.
  int got = 0;
  HRESULT hr = client_->ReadAt(offset, static_cast<unsigned char*>(buffer), count, &got);
  if (got < 0 || got > count) {
    ZSS_ASSERT(1, got >= 0 && got <= count, "Byte array reported %d bytes read of %d", got, count);
    return E_UNEXPECTED;
  }
  if (done) *done = got;
  return hr;
}

HRESULT CComPhysicalByteArray::WriteAt(LONGLONG offset, const void* buffer, LONG count, LONG* done) {
  if (done) *done = 0;
  if (!client_) return E_FAIL;
  if (offset < 0 || count < 0) return E_INVALIDARG;
  if (buffer == nullptr) return E_POINTER;
  int put = 0;
  // The interface takes a non-const pointer; the client only reads the data.
  HRESULT hr = client_->WriteAt(offset, static_cast<unsigned char*>(const_cast<void*>(buffer)), count, &put);
  if (put < 0 || put > count) {
    ZSS_ASSERT(1, put >= 0 && put <= count, "Byte array reported %d bytes written of %d", put, count);
    return E_UNEXPECTED;
  }
  if (done) *done = put;
  // A short write must not pass as success: 300 of 512 bytes with S_OK becomes STG_E_WRITEFAULT,
  // with *done still 300. ReadAt leaves short reads to the caller.
  if (SUCCEEDED(hr) && put < count) hr = STG_E_WRITEFAULT;
  return hr;
}

HRESULT CComPhysicalByteArray::GetSize(LONGLONG* size) {
  if (size == nullptr) return E_POINTER;
  *size = 0;
  if (!client_) return E_FAIL;
  LONGLONG value = 0;
  HRESULT hr = client_->GetSize(&value);
  if (SUCCEEDED(hr) && value < 0) return E_UNEXPECTED;
  *size = value;
  return hr;
}

HRESULT CComPhysicalByteArray::SetSize(LONGLONG size) {
  if (!client_) return E_FAIL;
  if (size < 0) return E_INVALIDARG;
  return client_->SetSize(size);
}

}  // namespace sorv::zss
