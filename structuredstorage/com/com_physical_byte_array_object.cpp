/*
 * Puts an engine multi-file array behind the COM interface IPhysicalByteArray. WrapByteArray makes
 * the object and binds it to the array; reads and writes then share Transfer, while the size and
 * flush calls go to the array directly. Each of these calls checks its arguments and the binding,
 * enters the object's critical section for the array call, and passes its result through
 * ReportError.
 */
#include "com_physical_byte_array_object.h"

#include "zss_errors.h"

namespace sorv::zss::server {

HRESULT WrapByteArray(CMultiFileArray* array, IPhysicalByteArray** result) {
  return MakeObject<CCOMPhysicalByteArray>(IID_IPhysicalByteArray, result,
                                           [&](CCOMPhysicalByteArray* object) -> HRESULT {
                                             // Running the null check inside the initialiser lets
                                             // MakeObject release the new object and leave the
                                             // result null.
                                             if (array == nullptr) return E_POINTER;
                                             object->Init(array);
                                             return S_OK;
                                           });
}

HRESULT CCOMPhysicalByteArray::FinalConstruct() {
  UseModuleTypeLib();
  return S_OK;
}

STDMETHODIMP CCOMPhysicalByteArray::ReadAt(LONGLONG Offset, UCHAR* Data, INT BytesToProcess, INT* BytesProcessed) {
  return Transfer(false, Offset, Data, BytesToProcess, BytesProcessed);
}

STDMETHODIMP CCOMPhysicalByteArray::WriteAt(LONGLONG Offset, UCHAR* Data, INT BytesToProcess, INT* BytesProcessed) {
  return Transfer(true, Offset, Data, BytesToProcess, BytesProcessed);
}

HRESULT CCOMPhysicalByteArray::Transfer(bool write, LONGLONG offset, UCHAR* data, INT count, INT* done) {
  // Clearing the count before any check means a rejected call reports 0 bytes.
  if (done) *done = 0;
  return ReportError(ATL::ComGuard(CLSID_ZSSFiles, IID_IPhysicalByteArray, [&]() -> HRESULT {
    if (offset < 0 || count < 0) return E_INVALIDARG;
    // A null buffer passes when the count is 0, and the call still reaches the array.
    if (count > 0 && data == nullptr) return E_POINTER;
    if (!array_) return E_FAIL;
    LONG moved = 0;
    HRESULT hr;
    {
      ObjectLock lock(this);
      hr = write ? array_->WriteAt(offset, data, count, &moved) : array_->ReadAt(offset, data, count, &moved);
    }
    // The count is handed out even when hr is a failure, so a partial transfer stays visible to
    // the client.
    if (done) *done = moved;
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
