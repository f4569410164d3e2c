// ZrfLoader.
#include "zrf/zrf_loader.h"

#include "zrf/zrf_recording.h"

namespace sorv::legacy {

// Enters the loader class in the module's object map and passes each open to OpenZrfRecording.
OBJECT_ENTRY_AUTO(CLSID_ZrfLoader, CZrfLoader)

STDMETHODIMP CZrfLoader::OpenRecording(BSTR FileName, IRecording** pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return OpenZrfRecording(FileName, pVal);
}

}  // namespace sorv::legacy
