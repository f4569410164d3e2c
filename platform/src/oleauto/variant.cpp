// VARIANT life cycle: init, clear, copy.
#include <cstring>

#include "oleauto/oleauto_internal.h"

namespace platform::oleauto {

HRESULT ValidateVariantType(VARTYPE vt) {
  if (vt & ~(VT_TYPEMASK | VT_ARRAY | VT_BYREF)) return DISP_E_BADVARTYPE;
  // VT_EMPTY and VT_NULL have no value to point at or put in an array, so they must stand alone.
  // VT_VARIANT is the reverse: VT_BYREF | VT_VARIANT passes, a bare VT_VARIANT does not.
  const bool modified = (vt & (VT_ARRAY | VT_BYREF)) != 0;
  switch (vt & VT_TYPEMASK) {
    case VT_EMPTY:
    case VT_NULL:
      return modified ? DISP_E_BADVARTYPE : S_OK;
    case VT_VARIANT:
      return modified ? S_OK : DISP_E_BADVARTYPE;
    case VT_I2:
    case VT_I4:
    case VT_R4:
    case VT_R8:
    case VT_CY:
    case VT_DATE:
    case VT_BSTR:
    case VT_DISPATCH:
    case VT_ERROR:
    case VT_BOOL:
    case VT_UNKNOWN:
    case VT_DECIMAL:
    case VT_I1:
    case VT_UI1:
    case VT_UI2:
    case VT_UI4:
    case VT_I8:
    case VT_UI8:
    case VT_INT:
    case VT_UINT:
    case VT_RECORD:
      return S_OK;
    default:
      return DISP_E_BADVARTYPE;
  }
}

}  // namespace platform::oleauto

using platform::oleauto::CopyBstr;
using platform::oleauto::ValidateVariantType;

namespace {

// Makes *out an owning copy of the non-by-reference value *src.
HRESULT CopyOwned(const VARIANT* src, VARIANT* out) {
  // Starts from a bitwise copy, then replaces each pointer that must be owned. Failure paths set
  // vt to VT_EMPTY so that out never claims something src still owns.
  std::memcpy(out, src, sizeof(VARIANT));
  const VARTYPE vt = src->vt;
  // Only the pointer is copied; what it refers to still belongs to someone else, and VariantClear
  // will not free it.
  if (vt & VT_BYREF) return S_OK;
  if (vt & VT_ARRAY) {
    out->parray = nullptr;
    HRESULT hr = SafeArrayCopy(src->parray, &out->parray);
    if (FAILED(hr)) out->vt = VT_EMPTY;
    return hr;
  }
  switch (vt) {
    case VT_BSTR: {
      bool ok;
      out->bstrVal = CopyBstr(src->bstrVal, &ok);
      if (!ok) {
        out->vt = VT_EMPTY;
        return E_OUTOFMEMORY;
      }
      return S_OK;
    }
    case VT_UNKNOWN:
    case VT_DISPATCH:
      // Serves VT_DISPATCH too: IDispatch derives from IUnknown and both pointers share the same
      // union storage.
      if (out->punkVal) out->punkVal->AddRef();
      return S_OK;
    case VT_RECORD:
      out->vt = VT_EMPTY;
      return DISP_E_BADVARTYPE;
    default:
      return S_OK;
  }
}

// Makes *out an owning copy of the value a VT_BYREF variant points at.
HRESULT CopyReferenced(const VARIANT* src, VARIANT* out) {
  VariantInit(out);
  const VARTYPE vt = src->vt & ~VT_BYREF;
  const VARTYPE base = vt & VT_TYPEMASK;
  if (!src->byref) return E_INVALIDARG;
  if (vt & VT_ARRAY) {
    SAFEARRAY* copy = nullptr;
    HRESULT hr = SafeArrayCopy(*src->pparray, &copy);
    if (FAILED(hr)) return hr;
    out->vt = vt;
    out->parray = copy;
    return S_OK;
  }
  switch (base) {
    case VT_VARIANT: {
      const VARIANT* inner = src->pvarVal;
      // Only one level of reference is followed. The inner type is checked separately because the
      // caller validated just the outer one.
      if (inner->vt & VT_BYREF) return E_INVALIDARG;
      HRESULT hr = ValidateVariantType(inner->vt);
      return FAILED(hr) ? hr : CopyOwned(inner, out);
    }
    case VT_BSTR: {
      bool ok;
      BSTR copy = CopyBstr(*src->pbstrVal, &ok);
      if (!ok) return E_OUTOFMEMORY;
      out->vt = VT_BSTR;
      out->bstrVal = copy;
      return S_OK;
    }
    case VT_UNKNOWN:
    case VT_DISPATCH:
      out->vt = base;
      out->punkVal = *src->ppunkVal;
      if (out->punkVal) out->punkVal->AddRef();
      return S_OK;
    default: {
      const UINT size = platform::oleauto::ElementSize(base);
      // Refuses types with size 0, such as VT_DECIMAL, and keeps the copy below within the 8 bytes
      // of llVal.
      if (size == 0 || size > sizeof(out->llVal)) return DISP_E_BADVARTYPE;
      out->vt = base;
      // The union's value members start at the same address, so writing at llVal fills whichever
      // member base selects.
      std::memcpy(&out->llVal, src->byref, size);
      return S_OK;
    }
  }
}

// Replaces *dest by *value (owned), clearing dest first; frees value when dest
// cannot be cleared.
HRESULT Assign(VARIANT* dest, VARIANT* value) {
  HRESULT hr = VariantClear(dest);
  if (FAILED(hr)) {
    VariantClear(value);
    return hr;
  }
  // Ownership moves with the bytes, so the caller must not clear value afterwards.
  std::memcpy(dest, value, sizeof(VARIANT));
  return S_OK;
}

}  // namespace

// Releases nothing, so it is meant for fresh memory; on a live variant it would leak the value.
// VariantClear is the one that frees.
void VariantInit(VARIANTARG* pvarg) {
  if (!pvarg) return;
  pvarg->vt = VT_EMPTY;
  pvarg->wReserved1 = pvarg->wReserved2 = pvarg->wReserved3 = 0;
}

HRESULT VariantClear(VARIANTARG* pvarg) {
  if (!pvarg) return E_INVALIDARG;
  const VARTYPE vt = pvarg->vt;
  HRESULT hr = ValidateVariantType(vt);
  if (FAILED(hr)) return hr;
  // A by-reference variant owns nothing, so only its type is reset.
  if (!(vt & VT_BYREF)) {
    if (vt & VT_ARRAY) {
      hr = SafeArrayDestroy(pvarg->parray);
      // A locked array cannot be destroyed. vt stays as it was, so the variant still owns the
      // array and can be cleared later.
      if (FAILED(hr)) return hr;
    } else if (vt == VT_RECORD) {
      return DISP_E_BADVARTYPE;
    } else if (vt == VT_BSTR) {
      SysFreeString(pvarg->bstrVal);
    } else if ((vt == VT_UNKNOWN || vt == VT_DISPATCH) && pvarg->punkVal) {
      // Reset before Release: the release may run code that looks at pvarg.
      IUnknown* unk = pvarg->punkVal;
      pvarg->vt = VT_EMPTY;
      pvarg->punkVal = nullptr;
      unk->Release();
      return S_OK;
    }
  }
  pvarg->vt = VT_EMPTY;
  return S_OK;
}

HRESULT VariantCopy(VARIANTARG* pvargDest, const VARIANTARG* pvargSrc) {
  if (!pvargDest || !pvargSrc) return E_INVALIDARG;
  HRESULT hr = ValidateVariantType(pvargSrc->vt);
  if (FAILED(hr)) return hr;
  if (pvargDest == pvargSrc) return S_OK;
  VARIANT copy;
  // The copy is complete before the destination is cleared, because the source may lie inside what
  // the destination owns, such as an element of its array.
  hr = CopyOwned(pvargSrc, &copy);
  if (FAILED(hr)) {
    // A failed copy leaves the destination empty, not with its old value, unless it cannot be
    // cleared.
    if (SUCCEEDED(VariantClear(pvargDest))) VariantInit(pvargDest);
    return hr;
  }
  return Assign(pvargDest, &copy);
}

HRESULT VariantCopyInd(VARIANT* pvarDest, const VARIANTARG* pvargSrc) {
  if (!pvarDest || !pvargSrc) return E_INVALIDARG;
  if (!(pvargSrc->vt & VT_BYREF)) return VariantCopy(pvarDest, pvargSrc);
  HRESULT hr = ValidateVariantType(pvargSrc->vt);
  if (FAILED(hr)) return hr;
  VARIANT copy;
  // Finished before Assign clears the destination, since the reference may point at pvarDest
  // itself. Unlike in VariantCopy, a failure here leaves the destination unchanged.
  hr = CopyReferenced(pvargSrc, &copy);
  if (FAILED(hr)) return hr;
  return Assign(pvarDest, &copy);
}
