#include "com_physical_byte_array_object.h"

#include "zss_errors.h"

namespace sorv::zss::server {

HRESULT WrapByteArray(CMultiFileArray* array, IPhysicalByteArray** result) {
  if (result == nullptr) return E_POINTER;
  *result = nullptr;
  if (array == nullptr) return E_POINTER;
  ATL::CComObject<CCOMPhysicalByteArray>* object = nullptr;
  HRESULT hr = ATL::CComObject<CCOMPhysicalByteArray>::CreateInstance(&object);
  if (FAILED(hr)) return hr;
  object->AddRef();
  object->Init(array);
  hr = object->QueryInterface(IID_IPhysicalByteArray, reinterpret_cast<void**>(result));
  object->Release();
  return hr;
}

HRESULT CCOMPhysicalByteArray::FinalConstruct() {
  UseModuleTypeLib();
  return S_OK;
}

STDMETHODIMP CCOMPhysicalByteArray::ReadAt(LONGLONG Offset, UCHAR* Data, INT BytesToProcess, INT* BytesProcessed) {
  if (BytesProcessed) *BytesProcessed = 0;
  return ReportError(ATL::ComGuard(CLSID_ZSSFiles, IID_IPhysicalByteArray, [&]() -> HRESULT {
    if (Offset < 0 || BytesToProcess < 0) return E_INVALIDARG;
    if (BytesToProcess > 0 && Data == nullptr) return E_POINTER;
    if (!array_) return E_FAIL;
    LONG done = 0;
    HRESULT hr;
    {
      ObjectLock lock(this);
      hr = array_->ReadAt(Offset, Data, BytesToProcess, &done);
    }
    if (BytesProcessed) *BytesProcessed = done;
    return hr;
  }));
}

STDMETHODIMP CCOMPhysicalByteArray::WriteAt(LONGLONG Offset, UCHAR* Data, INT BytesToProcess, INT* BytesProcessed) {
  if (BytesProcessed) *BytesProcessed = 0;
  return ReportError(ATL::ComGuard(CLSID_ZSSFiles, IID_IPhysicalByteArray, [&]() -> HRESULT {
    if (Offset < 0 || BytesToProcess < 0) return E_INVALIDARG;
    if (BytesToProcess > 0 && Data == nullptr) return E_POINTER;
    if (!array_) return E_FAIL;
    LONG done = 0;
    HRESULT hr;
    {
      ObjectLock lock(this);
      hr = array_->WriteAt(Offset, Data, BytesToProcess, &done);
    }
    if (BytesProcessed) *BytesProcessed = done;
    return hr;
  }));
}

STDMETHODIMP CCOMPhysicalByteArray::SetSize(LONGLONG Size) {
  return ReportError(ATL::ComGuard(CLSID_ZSSFiles, IID_IPhysicalByteArray, [&]() -> HRESULT {
    if (Size < 0) return E_INVALIDARG;
    if (!array_) return E_FAIL;
    ObjectLock lock(this);
    return array_->SetSize(Size);
  }));
}

STDMETHODIMP CCOMPhysicalByteArray::GetSize(LONGLONG* Size) {
  if (Size == nullptr) return ReportError(E_POINTER);
  *Size = 0;
  return ReportError(ATL::ComGuard(CLSID_ZSSFiles, IID_IPhysicalByteArray, [&]() -> HRESULT {
    if (!array_) return E_FAIL;
    ObjectLock lock(this);
    return array_->GetSize(Size);
  }));
}

STDMETHODIMP CCOMPhysicalByteArray::Flush() {
  return ReportError(ATL::ComGuard(CLSID_ZSSFiles, IID_IPhysicalByteArray, [&]() -> HRESULT {
    if (!array_) return E_FAIL;
    ObjectLock lock(this);
    return array_->Flush();
  }));
}

}  // namespace sorv::zss::server
