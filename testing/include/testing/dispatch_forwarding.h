// The IDispatch part of a test wrapper over an interface: every call goes to
// the wrapped object's own, so that a wrapper changes only the methods it
// means to.
#pragma once

#include "platform/atl.h"

namespace sorv::testing {

template <class Itf>
class DispatchForwarding : public Itf {
 public:
  ATL::ComPtr<Itf> inner;

  STDMETHOD(GetTypeInfoCount)(UINT* count) override { return inner->GetTypeInfoCount(count); }
  STDMETHOD(GetTypeInfo)(UINT index, LCID lcid, ITypeInfo** info) override {
    return inner->GetTypeInfo(index, lcid, info);
  }
  STDMETHOD(GetIDsOfNames)(REFIID iid, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) override {
    return inner->GetIDsOfNames(iid, names, count, lcid, ids);
  }
  STDMETHOD(Invoke)(DISPID id, REFIID iid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                    EXCEPINFO* exception, UINT* argument) override {
    return inner->Invoke(id, iid, lcid, flags, params, result, exception, argument);
  }
};

}  // namespace sorv::testing
