// Firing _IDataSrcEvents to the connected sinks.
#include "model/event_proxy.h"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "runtime/diagnostics.h"
#include "runtime/tracing.h"

namespace sorv::model {

using runtime::DiagnosticsAssert;
using runtime::kAssertInternal;

// Delivers one event to the sinks a helper holds, and turns run-time type information into
// readable class names. FireToSinks is the entry: it skips an empty helper, lets InvokeAll call
// the sinks in turn under a tracer, and then calls ReleaseAll, after failure as well as success.
// ClassName falls back to the raw type name when demangling fails.
std::string ClassName(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

HRESULT CEventProxyHelper::InvokeAll(DISPID dispid, DISPPARAMS* params, const char* firingClass) {
  HRESULT result = S_OK;
  for (const ATL::ComPtr<IUnknown>& held : sinks_) {
    ATL::ComPtr<IUnknown> sink = held;  // the extra reference of the call
    // The cast is unchecked, so the list may hold only pointers that really are IDispatch,
    // although it stores them as IUnknown.
    auto* dispatch = static_cast<IDispatch*>(sink.Get());
    VARIANT value;
    VariantInit(&value);
    const HRESULT hr = dispatch->Invoke(dispid, IID_NULL, 0x400, DISPATCH_METHOD, params, &value, nullptr, nullptr);
    VariantClear(&value);
    if (FAILED(hr)) {
      char text[1024];
      snprintf(text, sizeof text, "Invoke failed on '%s' for eventID %d (HR=0x%x)", firingClass,
               static_cast<int>(dispid), static_cast<unsigned>(hr));
      DiagnosticsAssert(SORV_SOURCE_FILE, __LINE__, text, kAssertInternal);
      // A failure does not end the loop, and the last one wins: results of E_FAIL, then S_OK give
      // E_FAIL.
      result = hr;
    }
  }
  return result;
}

HRESULT FireToSinks(CEventProxyHelper& helper, const std::string& proxyClass, const std::string& baseClass,
                    const std::string& firingClass, DISPID dispid, DISPPARAMS* params) {
  if (helper.GetCount() == 0) return S_OK;
  char text[1024];
  snprintf(text, sizeof text, "T=%s, B=%s; eventid: %d", proxyClass.c_str(), baseClass.c_str(),
           static_cast<int>(dispid));
  HRESULT hr;
  {
    runtime::CNamedActionTracer tracer("EventProxy", text, 1);
    hr = helper.InvokeAll(dispid, params, firingClass.c_str());
    if (FAILED(hr)) DiagnosticsAssert(SORV_SOURCE_FILE, __LINE__, text, kAssertInternal);
  }
  helper.ReleaseAll();
  return hr;
}

}  // namespace sorv::model
