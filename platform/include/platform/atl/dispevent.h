// Event sinks on dispinterfaces: a class receives the events that a source
// fires on the dispinterface *pdiid by deriving from
// IDispEventImpl<nID, T, pdiid, plibid, major, minor> and naming its handlers
// in a sink map:
//
//   class CReceiver : public CComObjectRootEx<CComMultiThreadModel>,
//                     public IDispEventImpl<1, CReceiver, &DIID__IThingEvents, &LIBID_ThingLib, 1, 0> {
//     BEGIN_COM_MAP(CReceiver) ... END_COM_MAP()
//     BEGIN_SINK_MAP(CReceiver)
//       SINK_ENTRY_EX(1, DIID__IThingEvents, 3, &CReceiver::OnChanged)
//     END_SINK_MAP()
//     HRESULT OnChanged(LONG what, BSTR text);
//   };
//   receiver->DispEventAdvise(source);  ...  receiver->DispEventUnadvise(source);
//
// An event's arguments arrive in DISPPARAMS last first. Each is converted
// (VariantChangeType) to the type that the registered type library (plibid,
// major.minor) gives the member's parameter, then handed to the handler as
// its C++ parameter type. Handler parameter types: LONG, ULONG, SHORT (also
// VARIANT_BOOL), USHORT, BYTE, LONGLONG, ULONGLONG, float, double (also
// DATE), BSTR, VARIANT / const VARIANT& (the argument itself, by-reference
// resolved) and interface pointers (queried for the handler's interface; null
// when the argument is null or lacks it). A handler whose parameters do not
// match the library's answers DISP_E_BADPARAMCOUNT or DISP_E_TYPEMISMATCH;
// a dispatch id that the sink map does not name is ignored (S_OK).
//
// Unlike a sink that does not count references, this sink's AddRef and
// Release count on T's object: a source that fires over a snapshot of its
// sinks keeps the receiver alive until the call returns.
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/atl/base.h"
#include "platform/atl/connpt.h"
#include "platform/atl/dispatch.h"
#include "platform/atl/variant.h"
#include "platform/guard.h"
#include "platform/oaidl.h"

namespace ATL {

// The arguments of member dispid of the dispinterface that info describes,
// converted to the types of its parameters and put in declaration order
// (DISPPARAMS holds them last first) into *args. S_OK; DISP_E_MEMBERNOTFOUND
// when info has no such member; DISP_E_NONAMEDARGS for named arguments;
// DISP_E_BADPARAMCOUNT when the counts differ; the conversion's failure
// (*argErr: the argument's index in rgvarg) otherwise. Any thread.
PLATFORM_EXPORT HRESULT DispEventConvertArgs(ITypeInfo* info, DISPID dispid, const DISPPARAMS* params,
                                             std::vector<Variant>* args, UINT* argErr) noexcept;

// Fires member dispid at sink with count arguments given in declaration
// order (they travel last first in DISPPARAMS, as automation passes them).
// The sink's answer. Any thread; the arguments stay the caller's.
PLATFORM_EXPORT HRESULT DispEventInvoke(IDispatch* sink, DISPID dispid, const VARIANT* args, UINT count) noexcept;

// Fires member dispid of dispinterface Events (its generated struct) to
// every sink of source's connection point for it, with the arguments in
// declaration order: over a snapshot, outside source's lock (as FireEvent).
// The sinks are called as IDispatch, which every sink of a dispinterface is.
// S_OK or the first failure of a sink.
template <class Events, class T>
HRESULT FireDispEvent(T* source, DISPID dispid, std::vector<Variant> args = {}) {
  return static_cast<IConnectionPointImpl<T, &PLATFORM_UUIDOF(Events)>*>(source)->template FireToSinks<IDispatch>(
      [&](IDispatch* sink) { return DispEventInvoke(sink, dispid, args.data(), static_cast<UINT>(args.size())); });
}

namespace dispevent {

// How one handler parameter type is taken from a converted argument.
template <class A, class = void>
struct Arg;

// A parameter type that takes exactly one VARTYPE, read from its field.
#define PLATFORM_DISPEVENT_PLAIN_ARG(type, vartype, field)   \
  template <>                                                \
  struct Arg<type> {                                         \
    static bool Accepts(VARTYPE vt) { return vt == vartype; } \
    static HRESULT Prepare(VARIANT&) { return S_OK; }        \
    static type Get(VARIANT& v) { return v.field; }          \
  };
PLATFORM_DISPEVENT_PLAIN_ARG(LONG, VT_I4, lVal)
PLATFORM_DISPEVENT_PLAIN_ARG(ULONG, VT_UI4, ulVal)
PLATFORM_DISPEVENT_PLAIN_ARG(USHORT, VT_UI2, uiVal)
PLATFORM_DISPEVENT_PLAIN_ARG(BYTE, VT_UI1, bVal)
PLATFORM_DISPEVENT_PLAIN_ARG(LONGLONG, VT_I8, llVal)
PLATFORM_DISPEVENT_PLAIN_ARG(ULONGLONG, VT_UI8, ullVal)
PLATFORM_DISPEVENT_PLAIN_ARG(float, VT_R4, fltVal)
PLATFORM_DISPEVENT_PLAIN_ARG(BSTR, VT_BSTR, bstrVal)
#undef PLATFORM_DISPEVENT_PLAIN_ARG

// SHORT is VARIANT_BOOL too.
template <>
struct Arg<SHORT> {
  static bool Accepts(VARTYPE vt) { return vt == VT_I2 || vt == VT_BOOL; }
  static HRESULT Prepare(VARIANT&) { return S_OK; }
  static SHORT Get(VARIANT& v) { return v.vt == VT_BOOL ? v.boolVal : v.iVal; }
};

// double is DATE too.
template <>
struct Arg<double> {
  static bool Accepts(VARTYPE vt) { return vt == VT_R8 || vt == VT_DATE; }
  static HRESULT Prepare(VARIANT&) { return S_OK; }
  static double Get(VARIANT& v) { return v.vt == VT_DATE ? v.date : v.dblVal; }
};

// A VARIANT parameter gets the argument as it came (by-reference resolved).
template <class A>
struct Arg<A, std::enable_if_t<std::is_same_v<std::remove_cv_t<std::remove_reference_t<A>>, VARIANT>>> {
  static bool Accepts(VARTYPE) { return true; }
  static HRESULT Prepare(VARIANT&) { return S_OK; }
  static VARIANT& Get(VARIANT& v) { return v; }
};

// An interface pointer: the argument's object queried for the interface.
template <class A>
struct Arg<A, std::enable_if_t<std::is_pointer_v<A> && std::is_base_of_v<IUnknown, std::remove_pointer_t<A>>>> {
  using Itf = std::remove_pointer_t<A>;
  static bool Accepts(VARTYPE vt) { return vt == VT_UNKNOWN || vt == VT_DISPATCH; }
  // Replaces the argument by the queried pointer (VT_UNKNOWN; null when the
  // object lacks the interface).
  static HRESULT Prepare(VARIANT& v) {
    IUnknown* object = v.punkVal;  // punkVal and pdispVal share their place
    Itf* itf = nullptr;
    if (object != nullptr && FAILED(object->QueryInterface(PLATFORM_UUIDOF(Itf), reinterpret_cast<void**>(&itf))))
      itf = nullptr;
    VariantClear(&v);
    v.vt = VT_UNKNOWN;
    v.punkVal = itf;  // Itf derives from IUnknown alone
    return S_OK;
  }
  static A Get(VARIANT& v) { return static_cast<A>(v.punkVal); }
};

template <class T, class... Args, std::size_t... I>
HRESULT CallHandler(T* self, HRESULT (T::*fn)(Args...), std::vector<Variant>& args, UINT* argErr,
                    std::index_sequence<I...>) {
  if (args.size() != sizeof...(Args)) return DISP_E_BADPARAMCOUNT;
  const bool accepted[] = {true, Arg<Args>::Accepts(args[I].vt)...};
  for (std::size_t i = 0; i < sizeof...(Args); ++i) {
    if (!accepted[i + 1]) {
      if (argErr) *argErr = static_cast<UINT>(args.size() - 1 - i);
      return DISP_E_TYPEMISMATCH;
    }
  }
  HRESULT prepared[] = {S_OK, Arg<Args>::Prepare(args[I])...};
  for (HRESULT hr : prepared)
    if (FAILED(hr)) return hr;
  return ComGuard([&] { return (self->*fn)(Arg<Args>::Get(args[I])...); });
}

// The call of one sink map entry: fn on self with the converted arguments.
template <auto Fn>
struct Handler;

template <class T, class... Args, HRESULT (T::*Fn)(Args...)>
struct Handler<Fn> {
  // self: the sink map's class, T or derived from it.
  template <class Derived>
  static HRESULT Call(Derived* self, std::vector<Variant>& args, UINT* argErr) {
    return CallHandler(static_cast<T*>(self), Fn, args, argErr, std::index_sequence_for<Args...>{});
  }
};

}  // namespace dispevent

// One entry of a sink map: events of dispinterface *piid with dispatch id
// dispid that reach the sink numbered nControlID go to call.
struct _ATL_EVENT_ENTRY {
  UINT nControlID;
  const IID* piid;
  DISPID dispid;
  HRESULT (*call)(void* self, std::vector<Variant>& args, UINT* argErr);
};

#define BEGIN_SINK_MAP(x)                               \
  typedef x _atl_sink_classtype;                        \
  static const ::ATL::_ATL_EVENT_ENTRY* _GetSinkMap() { \
    static const ::ATL::_ATL_EVENT_ENTRY _entries[] = {
// Events dispid of dispinterface iid at sink nID go to fn, a member of the
// class (HRESULT fn(parameters)).
#define SINK_ENTRY_EX(nID, iid, dispid, fn)                                                    \
  {nID, &(iid), dispid, [](void* self, std::vector<::ATL::Variant>& args, UINT* argErr) {   \
     return ::ATL::dispevent::Handler<fn>::Call(static_cast<_atl_sink_classtype*>(self), args, argErr); \
   }},
#define END_SINK_MAP()          \
  { 0, nullptr, 0, nullptr }    \
  }                             \
  ;                             \
  return _entries;              \
  }

// The sink numbered nID of T on dispinterface *pdiid. T has a COM map (the
// sink's AddRef and Release are T's object's) and a sink map. The sink is an
// object of its own for QueryInterface (IUnknown, IDispatch, *pdiid).
template <UINT nID, class T, const IID* pdiid, const GUID* plibid, WORD wMajor = 1, WORD wMinor = 0,
          class tihclass = CComTypeInfoHolder>
class ATL_NO_VTABLE IDispEventImpl {
 public:
  IDispEventImpl() noexcept { sink_.owner_ = this; }
  IDispEventImpl(const IDispEventImpl&) = delete;
  IDispEventImpl& operator=(const IDispEventImpl&) = delete;

  // Loads the dispinterface's type information (its failure, such as
  // TYPE_E_LIBNOTREGISTERED, is returned and nothing is advised), then
  // connects the sink to source's connection point for *pdiid and keeps the
  // cookie. E_FAIL when the sink is already advised. The caller guards the
  // cookie (advise and unadvise of one sink are not called at once).
  HRESULT DispEventAdvise(IUnknown* source) noexcept {
    if (m_dwEventCookie != kNoCookie) return E_FAIL;
    ComPtr<ITypeInfo> info;
    HRESULT hr = _tih.GetTI(0, &info);
    if (FAILED(hr)) return hr;
    DWORD cookie = 0;
    hr = AtlAdvise(source, static_cast<IDispatch*>(&sink_), *pdiid, &cookie);
    if (SUCCEEDED(hr)) m_dwEventCookie = cookie;
    return hr;
  }

  // Disconnects the sink from source; the cookie is forgotten on success.
  // CONNECT_E_NOCONNECTION when the sink is not advised.
  HRESULT DispEventUnadvise(IUnknown* source) noexcept {
    if (m_dwEventCookie == kNoCookie) return CONNECT_E_NOCONNECTION;
    HRESULT hr = AtlUnadvise(source, *pdiid, m_dwEventCookie);
    if (SUCCEEDED(hr)) m_dwEventCookie = kNoCookie;
    return hr;
  }

  // The sink's IDispatch (what a source holds).
  IDispatch* GetSinkDispatch() noexcept { return &sink_; }

  static constexpr DWORD kNoCookie = 0xFEFEFEFE;
  DWORD m_dwEventCookie = kNoCookie;

  // One type information holder per dispinterface and library version.
  static inline tihclass _tih{pdiid, plibid, wMajor, wMinor};

 private:
  class Sink : public IDispatch {
   public:
    STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
      if (ppv == nullptr) return E_POINTER;
      *ppv = nullptr;
      if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IDispatch) && !IsEqualIID(riid, *pdiid))
        return E_NOINTERFACE;
      *ppv = static_cast<IDispatch*>(this);
      AddRef();
      return S_OK;
    }
    STDMETHOD_(ULONG, AddRef)() override { return Owner()->AddRef(); }
    STDMETHOD_(ULONG, Release)() override { return Owner()->Release(); }
    STDMETHOD(GetTypeInfoCount)(UINT* pctinfo) override { return _tih.GetTypeInfoCount(pctinfo); }
    STDMETHOD(GetTypeInfo)(UINT itinfo, LCID lcid, ITypeInfo** pptinfo) override {
      return _tih.GetTypeInfo(itinfo, lcid, pptinfo);
    }
    STDMETHOD(GetIDsOfNames)(REFIID riid, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) override {
      return _tih.GetIDsOfNames(riid, names, count, lcid, ids);
    }
    STDMETHOD(Invoke)
    (DISPID dispid, REFIID, LCID lcid, WORD, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
     UINT* argErr) override {
      if (result) VariantInit(result);
      const _ATL_EVENT_ENTRY* entry = T::_GetSinkMap();
      while (entry->piid != nullptr &&
             !(entry->nControlID == nID && entry->dispid == dispid && IsEqualIID(*entry->piid, *pdiid)))
        ++entry;
      if (entry->piid == nullptr) return S_OK;
      ComPtr<ITypeInfo> info;
      HRESULT hr = _tih.GetTI(lcid, &info);
      if (FAILED(hr)) return hr;
      std::vector<Variant> args;
      hr = DispEventConvertArgs(info, dispid, params, &args, argErr);
      if (FAILED(hr)) return hr;
      return entry->call(Owner(), args, argErr);
    }

    T* Owner() const noexcept { return static_cast<T*>(owner_); }
    IDispEventImpl* owner_ = nullptr;
  };

  Sink sink_;
};

}  // namespace ATL
