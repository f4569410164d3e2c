// The storage server as the SZRF reader reaches it.
#include "szrfloader/szrf_zss.h"

#include "platform/atl.h"
#include "platform/com.h"

namespace sorv::szrf {

HRESULT CreateZSSFiles(IZSSFiles** files) {
  if (files == nullptr) return E_POINTER;
  *files = nullptr;
  ATL::ComPtr<IUnknown> object;
  HRESULT hr = CoCreateInstance(CLSID_ZSSFiles, nullptr, CLSCTX_ALL, IID_IUnknown, reinterpret_cast<void**>(&object));
  if (FAILED(hr)) return hr;
  if (!object) return E_FAIL;
  OleRun(object);
  return object->QueryInterface(IID_IZSSFiles, reinterpret_cast<void**>(files));
}

}  // namespace sorv::szrf
