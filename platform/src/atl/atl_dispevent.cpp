#include "platform/atl/dispevent.h"

#include "platform/atl/comptr.h"

namespace ATL {
namespace {

// The VARTYPE in which automation passes a parameter of type desc: the base
// type; an interface as VT_DISPATCH when it is dispatchable, else
// VT_UNKNOWN; an enum as VT_I4. VT_EMPTY for what an event cannot pass
// (pointers to values, arrays, records).
VARTYPE AutomationType(ITypeInfo* info, const TYPEDESC& desc) {
  const TYPEDESC* t = &desc;
  bool pointer = false;
  if (t->vt == VT_PTR && t->lptdesc != nullptr) {
    pointer = true;
    t = t->lptdesc;
  }
  if (t->vt != VT_USERDEFINED) {
    if (pointer || t->vt == VT_SAFEARRAY || t->vt == VT_CARRAY) return VT_EMPTY;
    if (t->vt == VT_INT) return VT_I4;
    if (t->vt == VT_UINT) return VT_UI4;
    return t->vt;
  }
  ComPtr<ITypeInfo> ref;
  if (FAILED(info->GetRefTypeInfo(t->hreftype, &ref))) return VT_EMPTY;
  TYPEATTR* attr = nullptr;
  if (FAILED(ref->GetTypeAttr(&attr))) return VT_EMPTY;
  VARTYPE vt = VT_EMPTY;
  switch (attr->typekind) {
    case TKIND_ENUM:
      vt = pointer ? VT_EMPTY : VT_I4;
      break;
    case TKIND_DISPATCH:
      vt = pointer ? VT_DISPATCH : VT_EMPTY;
      break;
    case TKIND_INTERFACE:
      if (pointer) vt = (attr->wTypeFlags & (TYPEFLAG_FDUAL | TYPEFLAG_FDISPATCHABLE)) ? VT_DISPATCH : VT_UNKNOWN;
      break;
    default:
      break;
  }
  ref->ReleaseTypeAttr(attr);
  return vt;
}

}  // namespace

HRESULT DispEventConvertArgs(ITypeInfo* info, DISPID dispid, const DISPPARAMS* params, std::vector<Variant>* args,
                             UINT* argErr) noexcept {
  if (info == nullptr || args == nullptr) return E_POINTER;
  args->clear();
  DISPPARAMS none{};
  if (params == nullptr) params = &none;
  if (params->cNamedArgs != 0) return DISP_E_NONAMEDARGS;
  if (params->cArgs != 0 && params->rgvarg == nullptr) return E_INVALIDARG;
  return ComGuard([&]() -> HRESULT {
    TYPEATTR* attr = nullptr;
    HRESULT hr = info->GetTypeAttr(&attr);
    if (FAILED(hr)) return hr;
    const UINT funcCount = attr->cFuncs;
    info->ReleaseTypeAttr(attr);
    FUNCDESC* func = nullptr;
    for (UINT i = 0; i < funcCount && func == nullptr; ++i) {
      if (FAILED(info->GetFuncDesc(i, &func))) return DISP_E_MEMBERNOTFOUND;
      if (func->memid != dispid) {
        info->ReleaseFuncDesc(func);
        func = nullptr;
      }
    }
    if (func == nullptr) return DISP_E_MEMBERNOTFOUND;
    const UINT count = func->cParams < 0 ? 0 : static_cast<UINT>(func->cParams);
    std::vector<VARTYPE> types(count);
    for (UINT i = 0; i < count; ++i) types[i] = AutomationType(info, func->lprgelemdescParam[i].tdesc);
    info->ReleaseFuncDesc(func);
    if (params->cArgs != count) return DISP_E_BADPARAMCOUNT;

    args->resize(count);
    for (UINT i = 0; i < count; ++i) {
      const UINT slot = count - 1 - i;  // DISPPARAMS holds the last argument first
      Variant plain;
      hr = VariantCopyInd(&plain, &params->rgvarg[slot]);
      if (SUCCEEDED(hr)) {
        if (types[i] == VT_VARIANT)
          hr = VariantCopy(&(*args)[i], &plain);
        else if (types[i] == VT_EMPTY)
          hr = DISP_E_TYPEMISMATCH;
        else if (plain.vt == types[i])
          hr = VariantCopy(&(*args)[i], &plain);
        else
          hr = VariantChangeType(&(*args)[i], &plain, 0, types[i]);
      }
      if (FAILED(hr)) {
        if (argErr) *argErr = slot;
        args->clear();
        return hr;
      }
    }
    return S_OK;
  });
}

HRESULT DispEventInvoke(IDispatch* sink, DISPID dispid, const VARIANT* args, UINT count) noexcept {
  if (sink == nullptr) return E_POINTER;
  if (count != 0 && args == nullptr) return E_INVALIDARG;
  return ComGuard([&]() -> HRESULT {
    // Shallow copies in reverse order: the callee does not own its arguments.
    std::vector<VARIANT> reversed(args, args + count);
    for (UINT i = 0; i < count; ++i) reversed[i] = args[count - 1 - i];
    DISPPARAMS params{reversed.empty() ? nullptr : reversed.data(), nullptr, count, 0};
    return sink->Invoke(dispid, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr);
  });
}

}  // namespace ATL
