// The COM parts every model class shares: IDispatch over the recording
// interface library and ISupportErrorInfo for one interface.
//
// The recording interface library's tables are linked into the framework
// (and so into every loader that links it), so the model's dispatch parts
// find their type information whether or not the carrier library
// (sorvRecordingInterface.olb) is registered.
#pragma once

#include <mutex>

#include "RecordingInterface.h"
#include "platform/atl.h"

namespace sorv::model {

// The recording interface library made from the tables linked into this
// module: made once on first use (any thread), never released; null when the
// tables cannot be read.
ITypeLib* RecordingTypeLibrary() noexcept;

// The type information holder of the model's dispatch parts: before its
// first use it binds to RecordingTypeLibrary(); when that is missing it
// falls back to the registered library as CComTypeInfoHolder does. Any
// thread.
class RecordingTypeInfoHolder : public ATL::CComTypeInfoHolder {
 public:
  RecordingTypeInfoHolder(const GUID* piid, const GUID* plibid, WORD major, WORD minor) noexcept
      : CComTypeInfoHolder(piid, plibid, major, minor) {}

  // Uses the given library instead (null: back to RecordingTypeLibrary's
  // or, without it, the registered one).
  HRESULT SetTypeLib(ITypeLib* typeLib) noexcept;
  HRESULT GetTI(LCID lcid, ITypeInfo** ppInfo) noexcept {
    Bind();
    return CComTypeInfoHolder::GetTI(lcid, ppInfo);
  }
  HRESULT GetTypeInfoCount(UINT* pctinfo) noexcept { return CComTypeInfoHolder::GetTypeInfoCount(pctinfo); }
  HRESULT GetTypeInfo(UINT itinfo, LCID lcid, ITypeInfo** pptinfo) noexcept {
    Bind();
    return CComTypeInfoHolder::GetTypeInfo(itinfo, lcid, pptinfo);
  }
  HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid, DISPID* rgdispid) noexcept {
    Bind();
    return CComTypeInfoHolder::GetIDsOfNames(riid, rgszNames, cNames, lcid, rgdispid);
  }
  HRESULT Invoke(IDispatch* pInstance, DISPID dispidMember, REFIID riid, LCID lcid, WORD wFlags,
                 DISPPARAMS* pdispparams, VARIANT* pvarResult, EXCEPINFO* pexcepinfo, UINT* puArgErr) noexcept {
    Bind();
    return CComTypeInfoHolder::Invoke(pInstance, dispidMember, riid, lcid, wFlags, pdispparams, pvarResult,
                                      pexcepinfo, puArgErr);
  }

 private:
  void Bind() noexcept;
  std::once_flag bound_;
};

// The dispatch part of a dual interface of the recording interface library.
template <class Interface>
using RecordingDispatch =
    ATL::IDispatchImpl<Interface, &PLATFORM_UUIDOF(Interface), &LIBID_RecordingInterface, 1, 0, RecordingTypeInfoHolder>;

// ISupportErrorInfo answering S_OK for the class's main interface Iid only.
template <const IID& Iid>
class ATL_NO_VTABLE SupportErrorInfoFor : public ISupportErrorInfo {
 public:
  STDMETHOD(InterfaceSupportsErrorInfo)(REFIID riid) override { return IsEqualIID(riid, Iid) ? S_OK : S_FALSE; }
};

}  // namespace sorv::model
