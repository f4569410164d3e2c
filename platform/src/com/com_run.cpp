// OleRun.
#include "platform/com.h"
#include "platform/guard.h"
#include "platform/objidl.h"

HRESULT OleRun(LPUNKNOWN object) {
  if (object == nullptr) return E_INVALIDARG;
  return platform::ComGuard([&]() -> HRESULT {
    IRunnableObject* runnable = nullptr;
    if (FAILED(object->QueryInterface(IID_IRunnableObject, reinterpret_cast<void**>(&runnable))) ||
        runnable == nullptr)
      return S_OK;  // an object without a running state is always running
    HRESULT hr = runnable->Run(nullptr);
    runnable->Release();
    return hr;
  });
}
