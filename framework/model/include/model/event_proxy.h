// The event proxy of data sources and values: the connection point of
// _IDataSrcEvents and the firing of its four events to the connected sinks.
//
// Lock order: the sink list is guarded by the firing object's own lock
// (its CComObjectRootEx lock); a firing copies the sinks under that lock and
// calls them after leaving it, so a sink may call back into the firing object
// or connect and disconnect while it is called. A sink that disconnects
// during a firing still receives that event.
#pragma once

#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "RecordingInterface.h"
#include "platform/atl.h"

namespace sorv::model {

// The readable name of a class for traces and assertions.
std::string ClassName(const std::type_info& type);

// The sinks of one firing, each held with a reference.
class CEventProxyHelper {
 public:
  // Takes the sinks (as copied under the firing object's lock).
  void AddSinks(std::vector<ATL::ComPtr<IUnknown>> sinks) { sinks_ = std::move(sinks); }
  size_t GetCount() const { return sinks_.size(); }
  // IDispatch::Invoke(dispid, IID_NULL, 0x400, DISPATCH_METHOD, params) on
  // every sink in order, an extra reference held during each call. A failing
  // sink is asserted (level 2, "Invoke failed on '<firingClass>' for eventID
  // <dispid> (HR=0x<hr>)") and does not stop the others. S_OK when every call
  // succeeded, else the last failure.
  HRESULT InvokeAll(DISPID dispid, DISPPARAMS* params, const char* firingClass);
  // Releases the copied sinks.
  void ReleaseAll() { sinks_.clear(); }

 private:
  std::vector<ATL::ComPtr<IUnknown>> sinks_;
};

// Fires dispid to the copied sinks: when there are any, traces the firing
// ("T=<proxyClass>, B=<baseClass>; eventid: <dispid>", category "EventProxy",
// threshold 1 ms) and asserts that text (level 2) when a sink failed.
// Returns S_OK without sinks, else the result of InvokeAll.
HRESULT FireToSinks(CEventProxyHelper& helper, const std::string& proxyClass, const std::string& baseClass,
                    const std::string& firingClass, DISPID dispid, DISPPARAMS* params);

// The connection point of _IDataSrcEvents of Source (which lists
// DIID__IDataSrcEvents in its connection point map) and the firing of its
// events by dispatch identifier. Base names the class the proxy was made for
// in traces.
template <class Source, class Base>
class CEventProxy : public ATL::IConnectionPointImpl<Source, &DIID__IDataSrcEvents> {
 public:
  // Fires dispid with params (arguments in reverse order, as DISPPARAMS
  // holds them) to every connected sink, outside the object's lock.
  // S_OK without sinks; otherwise S_OK or the last failure of a sink (each
  // failure asserted); E_OUTOFMEMORY when the sinks cannot be copied.
  HRESULT Fire(DISPID dispid, DISPPARAMS* params) {
    CEventProxyHelper helper;
    HRESULT hr = ATL::ComGuard([&] { helper.AddSinks(this->GetSinks()); });
    if (FAILED(hr)) return hr;
    if (helper.GetCount() == 0) return S_OK;
    return FireToSinks(helper, ClassName(typeid(Source)), ClassName(typeid(Base)),
                       ClassName(typeid(*static_cast<Source*>(this))), dispid, params);
  }
};

// The dispatch identifiers of _IDataSrcEvents.
inline constexpr DISPID kDispidDataChanged = 1;
inline constexpr DISPID kDispidDataAdded = 2;
inline constexpr DISPID kDispidPropertiesChanged = 3;
inline constexpr DISPID kDispidInfoChanged = 4;

// The four events of _IDataSrcEvents, each through CEventProxy::Fire.
template <class T>
class CProxy_IDataSrcEvents : public CEventProxy<T, T> {
 public:
  HRESULT Fire_DataChanged() { return FireNoArguments(kDispidDataChanged); }
  // StartTime and EndTime as two VT_R8.
  HRESULT Fire_DataAdded(double startTime, double endTime) {
    VARIANT args[2];
    V_VT(&args[1]) = VT_R8;
    V_R8(&args[1]) = startTime;
    V_VT(&args[0]) = VT_R8;
    V_R8(&args[0]) = endTime;
    DISPPARAMS params = {args, nullptr, 2, 0};
    return this->Fire(kDispidDataAdded, &params);
  }
  HRESULT Fire_PropertiesChanged() { return FireNoArguments(kDispidPropertiesChanged); }
  // The mask as one VT_I4.
  HRESULT Fire_InfoChanged(DataSrcInfoMaskItem mask) {
    VARIANT arg;
    V_VT(&arg) = VT_I4;
    V_I4(&arg) = static_cast<LONG>(mask);
    DISPPARAMS params = {&arg, nullptr, 1, 0};
    return this->Fire(kDispidInfoChanged, &params);
  }

 private:
  HRESULT FireNoArguments(DISPID dispid) {
    DISPPARAMS params = {nullptr, nullptr, 0, 0};
    return this->Fire(dispid, &params);
  }
};

}  // namespace sorv::model
