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

// Shows only that the container opens with its "System" storage and the stream kRecordingInfo;
// nothing is read from the stream. Each open needs the one before, and a null result counts as a
// failure.
bool HoldsRecording(IZSSFiles* files, const OLECHAR* path) {
  if (files == nullptr || path == nullptr) return false;
  KeepErrorInfo quiet;
  // Declared outermost first, so that they are released innermost first: stream, system, root.
  ATL::ComPtr<IZSSStorage> root, system;
  ATL::ComPtr<IZSSStream> info;
  return SUCCEEDED(files->OpenStorage(ATL::Bstr(path), zssFlags_OpenStorageReadOnly, &root)) && root &&
         SUCCEEDED(root->OpenStorage(ATL::Bstr(u"System"), zssFlags_OpenStorageReadOnly, &system)) && system &&
         SUCCEEDED(system->OpenStream(ATL::Bstr(kRecordingInfo), zssFlags_OpenStreamReadOnly, &info)) && info;
}

}  // namespace sorv::szrf
