/*
 * Exposes an engine stream as IJssStream and IStreamReadAt, and holds helpers that the storage
 * wrapper uses too. CreateStreamObject makes the object and binds it by Attach before handing it
 * out; from then on the interface methods clear their counts and pointers and reach the engine
 * through Call. GetOwnProperties, GetBlockSize and GetOwnInfo take a CStream, which a storage also
 * is, so both wrappers answer these queries with the same code.
 */
#include "com_jss_stream.h"

#include <string>

namespace sorv::jss::driver {

HRESULT CreateStreamObject(CStream* stream, IJssStream** result) {
  if (result == nullptr) return E_POINTER;
  *result = nullptr;
  if (stream == nullptr) return E_POINTER;
  ATL::CComObject<CComJssStream>* object = nullptr;
  HRESULT hr = ATL::CComObject<CComJssStream>::CreateInstance(&object);
  if (FAILED(hr)) return hr;
  object->AddRef();
  // Binding comes before QueryInterface, so a caller never gets an unbound object from here.
  object->Attach(stream);
  hr = object->QueryInterface(IID_IJssStream, reinterpret_cast<void**>(result));
  object->Release();
  return hr;
}

HRESULT GetOwnProperties(CStream* element, INT* identifier, UCHAR* properties) {
  if (properties == nullptr) return E_POINTER;
  LONG id = 0;
  // The engine fills a LONG and the interface gives an INT, hence the local. A null identifier
  // just drops the value.
  HRESULT hr = element->GetProperties(&id, properties);
  if (SUCCEEDED(hr) && identifier) *identifier = id;
  return hr;
}

HRESULT GetBlockSize(CStream* element, INT* blockSize) {
  if (blockSize == nullptr) return E_POINTER;
  LONG size = 0;
  HRESULT hr = element->GetBlockSize(&size);
  *blockSize = size;
  return hr;
}

HRESULT GetOwnInfo(CStream* element, LONGLONG* size, LONGLONG* discarded, BSTR* name, INT* flags, bool useName) {
  std::u16string text;
  DWORD stored = 0;
  HRESULT hr = element->GetInfo(size, discarded, name && useName ? &text : nullptr, &stored);
  if (FAILED(hr)) return hr;
  // The flags are set before the name is made, so on E_OUTOFMEMORY the numbers may be filled in
  // while the name is null.
  if (flags) *flags = static_cast<INT>(stored);
  if (name && useName) {
    *name = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    if (*name == nullptr) return E_OUTOFMEMORY;
  }
  return S_OK;
}

HRESULT CComJssStream::FinalConstruct() {
  UseInterfaceTypeLib();
  // S_OK even when the type information could not be loaded: calls through the vtable do not need
  // it, and the load is not tried again.
  return S_OK;
}

// Results of body and the E_FAIL of an unbound object both pass through ReportError, so each
// failure leaves error info behind.
template <class F>
HRESULT CComJssStream::Call(F&& body) noexcept {
  return ReportError(ATL::ComGuard(CLSID_CComJssStream, IID_IJssStream, [&]() -> HRESULT {
                       if (!stream_) return E_FAIL;
                       return body();
                     }),
                     IID_IJssStream);
}

STDMETHODIMP CComJssStream::Write(UCHAR* pData, INT nBytesToWrite, INT* pnBytesWritten) {
  if (pnBytesWritten) *pnBytesWritten = 0;
  return Call([&] {
    LONG done = 0;
    HRESULT hr = stream_->Write(pData, nBytesToWrite, &done);
    if (pnBytesWritten) *pnBytesWritten = done;
    return hr;
  });
}

STDMETHODIMP CComJssStream::Read(UCHAR* pData, INT nBytesToRead, INT* pnBytesRead) {
  if (pnBytesRead) *pnBytesRead = 0;
  return Call([&] {
    LONG done = 0;
    HRESULT hr = stream_->Read(pData, nBytesToRead, &done);
    // The count is set on failure too: if 100 bytes are asked for and the chain holds 40, the
    // caller gets 40 along with the error.
    if (pnBytesRead) *pnBytesRead = done;
    return hr;
  });
}

STDMETHODIMP CComJssStream::ReadAt(LONGLONG Offset, UCHAR* Data, INT BytesToRead, INT* BytesRead) {
  if (BytesRead) *BytesRead = 0;
  return Call([&]() -> HRESULT {
    // Both are refused before the engine is called, so BytesRead stays 0; Read leaves a negative
    // count to the engine.
    if (Offset < 0 || BytesToRead < 0) return E_INVALIDARG;
    LONG done = 0;
    const HRESULT hr = stream_->ReadAt(Offset, Data, BytesToRead, &done);
    if (BytesRead) *BytesRead = done;
    return hr;
  });
}

STDMETHODIMP CComJssStream::Seek(LONGLONG Position, jssSeekFlags nDisposition, LONGLONG* pxlNewPosition) {
  if (pxlNewPosition) *pxlNewPosition = 0;
  return Call([&] { return stream_->Seek(Position, static_cast<DWORD>(nDisposition), pxlNewPosition); });
}

STDMETHODIMP CComJssStream::SetSize(LONGLONG xlNewSize) {
  return Call([&] { return stream_->SetSize(xlNewSize); });
}

STDMETHODIMP CComJssStream::GetSize(LONGLONG* xlpNewSize) {
  if (xlpNewSize) *xlpNewSize = 0;
  return Call([&] { return stream_->GetSize(xlpNewSize); });
}

STDMETHODIMP CComJssStream::Discard(LONGLONG xlBytesToDiscard) {
  return Call([&] { return stream_->Discard(xlBytesToDiscard); });
}

STDMETHODIMP CComJssStream::GetStreamInfo(LONGLONG* pxlSize, LONGLONG* pxlDiscarded, BSTR* pszName, INT* Flags) {
  if (pxlSize) *pxlSize = 0;
  if (pxlDiscarded) *pxlDiscarded = 0;
  if (pszName) *pszName = nullptr;
  if (Flags) *Flags = 0;
  // useName keeps its default of true here: a stream's name comes from its entry.
  return Call([&] { return GetOwnInfo(stream_.get(), pxlSize, pxlDiscarded, pszName, Flags); });
}

STDMETHODIMP CComJssStream::GetStreamProperties(INT* pnIdentifier, UCHAR* byProperties) {
  if (pnIdentifier) *pnIdentifier = 0;
  return Call([&] { return GetOwnProperties(stream_.get(), pnIdentifier, byProperties); });
}

STDMETHODIMP CComJssStream::SetStreamProperties(INT nIdentifier, UCHAR* byProperties) {
  return Call([&] { return stream_->SetProperties(nIdentifier, byProperties); });
}

STDMETHODIMP CComJssStream::GetStreamBlockSize(INT* pnBlockSize) {
  if (pnBlockSize) *pnBlockSize = 0;
  return Call([&] { return GetBlockSize(stream_.get(), pnBlockSize); });
}

STDMETHODIMP CComJssStream::Flush() {
  return Call([&] { return stream_->Flush(); });
}

}  // namespace sorv::jss::driver
