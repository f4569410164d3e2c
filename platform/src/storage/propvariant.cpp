// PROPVARIANT: clearing and copying the values it owns.
#include <cstring>
#include <new>

#include "platform/com.h"
#include "platform/guard.h"
#include "platform/oleauto.h"
#include "platform/propidl.h"
#include "storage/property_values.h"

namespace platform::storage {

// These sizes are the stride used to walk a vector's elements, so each must match the element's
// in-memory layout. A result of 0 also serves as the test for an unsupported element type.
size_t VectorElementSize(VARTYPE base) {
  switch (base) {
    case VT_I1:
    case VT_UI1: return 1;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL: return 2;
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_ERROR:
    case VT_R4: return 4;
    case VT_R8:
    case VT_CY:
    case VT_DATE:
    case VT_I8:
    case VT_UI8:
    case VT_FILETIME: return 8;
    case VT_CLSID: return sizeof(CLSID);
    case VT_CF: return sizeof(CLIPDATA);
    case VT_BSTR:
    case VT_LPSTR:
    case VT_LPWSTR: return sizeof(void*);
    case VT_VARIANT: return sizeof(PROPVARIANT);
    default: return 0;
  }
}

// Types with a vector form are accepted through VectorElementSize; the cases listed here have
// none. VT_VARIANT is the exception: it has an element size but is valid only inside a vector.
bool IsScalarType(VARTYPE vt) {
  switch (vt) {
    case VT_EMPTY:
    case VT_NULL:
    case VT_BLOB:
    case VT_BLOB_OBJECT:
    case VT_STREAM:
    case VT_STORAGE:
    case VT_STREAMED_OBJECT:
    case VT_STORED_OBJECT:
    case VT_UNKNOWN:
    case VT_DISPATCH:
    case VT_DECIMAL: return true;
    default: return vt != VT_VARIANT && VectorElementSize(vt) != 0;
  }
}

}  // namespace platform::storage

using platform::storage::VectorElementSize;

namespace {

// Frees what one element of type `base` at `p` owns.
void ClearElement(VARTYPE base, void* p) {
  switch (base) {
    case VT_BSTR: SysFreeString(*static_cast<BSTR*>(p)); break;
    case VT_LPSTR:
    case VT_LPWSTR: CoTaskMemFree(*static_cast<void**>(p)); break;
    case VT_CF: CoTaskMemFree(static_cast<CLIPDATA*>(p)->pClipData); break;
    case VT_VARIANT: PropVariantClear(static_cast<PROPVARIANT*>(p)); break;
    default: break;
  }
}

// A copy of what one element owns, in place over the bitwise copy at `p`.
// Throws std::bad_alloc (p is then zeroed).
void CopyElement(VARTYPE base, void* p) {
  // The bitwise copy still points at the source's memory. Zeroing it before the throw keeps a
  // later clear of this element from freeing something the source owns.
  auto fail = [&] {
    std::memset(p, 0, VectorElementSize(base));
    throw std::bad_alloc();
  };
  switch (base) {
    case VT_BSTR: {
      BSTR& s = *static_cast<BSTR*>(p);
      // Copies by byte length and not up to a terminator, so embedded nulls and odd byte counts
      // survive. A null BSTR stays null.
      if (s != nullptr && (s = SysAllocStringByteLen(reinterpret_cast<LPCSTR>(s), SysStringByteLen(s))) == nullptr) {
        fail();
      }
      break;
    }
    case VT_LPSTR: {
      char*& s = *static_cast<char**>(p);
      if (s != nullptr) {
        const size_t n = std::strlen(s) + 1;
        char* copy = static_cast<char*>(CoTaskMemAlloc(n));
        if (copy == nullptr) fail();
        std::memcpy(copy, s, n);
        s = copy;
      }
      break;
    }
    case VT_LPWSTR: {
      LPWSTR& s = *static_cast<LPWSTR*>(p);
      if (s != nullptr && (s = platform::CoTaskMemString(s)) == nullptr) fail();
      break;
    }
    case VT_CF: {
      CLIPDATA& clip = *static_cast<CLIPDATA*>(p);
      // cbSize counts the 4-byte format field as well as the data, so a cbSize of 20 means 16
      // bytes at pClipData. Values below 4 count as no data, which keeps the subtraction from
      // wrapping.
      const size_t n = clip.cbSize >= 4 ? clip.cbSize - 4 : 0;
      if (clip.pClipData != nullptr) {
        BYTE* copy = static_cast<BYTE*>(CoTaskMemAlloc(n ? n : 1));
        if (copy == nullptr) fail();
        std::memcpy(copy, clip.pClipData, n);
        clip.pClipData = copy;
      }
      break;
    }
    case VT_VARIANT: {
      // The bitwise copy is moved aside first because PropVariantCopy writes its result over p.
      // The nested variant then gets its own copy of whatever it holds.
      PROPVARIANT source = *static_cast<PROPVARIANT*>(p);
      if (FAILED(PropVariantCopy(static_cast<PROPVARIANT*>(p), &source))) fail();
      break;
    }
    default: break;
  }
}

// A CoTaskMemAlloc copy of n bytes (n may be 0); throws std::bad_alloc.
void* Duplicate(const void* from, size_t n) {
  // Asks for at least one byte so that a null result can only mean out of memory, never an empty
  // input.
  void* copy = CoTaskMemAlloc(n ? n : 1);
  if (copy == nullptr) throw std::bad_alloc();
  if (n) std::memcpy(copy, from, n);
  return copy;
}

}  // namespace

// Frees by type and leaves the variant VT_EMPTY, so clearing it a second time does nothing. An
// unsupported type returns STG_E_INVALIDPARAMETER with the variant untouched.
STDAPI PropVariantClear(PROPVARIANT* pvar) {
  if (pvar == nullptr) return S_OK;
  const VARTYPE vt = pvar->vt;
  // A by-reference value points at memory owned elsewhere, so it is only forgotten. This test
  // comes first because the flag may be combined with any base type.
  if (vt & VT_BYREF) {
    PropVariantInit(pvar);
    return S_OK;
  }
  if (vt & VT_VECTOR) {
    const VARTYPE base = vt & VT_TYPEMASK;
    const size_t size = VectorElementSize(base);
    // Only VT_VECTOR and the base type may be set; VT_VECTOR together with VT_ARRAY, for example,
    // is refused before anything is freed.
    if (size == 0 || (vt & ~(VT_VECTOR | VT_TYPEMASK)) != 0) return STG_E_INVALIDPARAMETER;
    BYTE* elements = reinterpret_cast<BYTE*>(pvar->cal.pElems);
    // Elements are cleared before their array, since the array holds the pointers to free. A null
    // array is skipped even when cElems is not zero.
    for (ULONG i = 0; elements != nullptr && i < pvar->cal.cElems; ++i) ClearElement(base, elements + i * size);
    CoTaskMemFree(elements);
  } else if (vt & VT_ARRAY) {
    SafeArrayDestroy(pvar->parray);
  } else {
    switch (vt) {
      case VT_BSTR: SysFreeString(pvar->bstrVal); break;
      case VT_LPSTR: CoTaskMemFree(pvar->pszVal); break;
      case VT_LPWSTR: CoTaskMemFree(pvar->pwszVal); break;
      case VT_CLSID: CoTaskMemFree(pvar->puuid); break;
      case VT_BLOB:
      case VT_BLOB_OBJECT: CoTaskMemFree(pvar->blob.pBlobData); break;
      case VT_CF:
        // A clipboard value takes two allocations, the CLIPDATA and its data. The data goes first
        // because its pointer is stored in the CLIPDATA.
        if (pvar->pclipdata != nullptr) CoTaskMemFree(pvar->pclipdata->pClipData);
        CoTaskMemFree(pvar->pclipdata);
        break;
      case VT_STREAM:
      case VT_STREAMED_OBJECT:
      case VT_STORAGE:
      case VT_STORED_OBJECT:
      case VT_UNKNOWN:
      case VT_DISPATCH:
        // All these interface types share one pointer in the union and derive from IUnknown, so a
        // single Release serves them all.
        if (pvar->punkVal != nullptr) pvar->punkVal->Release();
        break;
      default:
        if (!platform::storage::IsScalarType(vt)) return STG_E_INVALIDPARAMETER;
        break;
    }
  }
  PropVariantInit(pvar);
  return S_OK;
}

STDAPI PropVariantCopy(PROPVARIANT* pvarDest, const PROPVARIANT* pvarSrc) {
  if (pvarDest == nullptr || pvarSrc == nullptr) return E_INVALIDARG;
  const PROPVARIANT source = *pvarSrc;  // pvarDest may be pvarSrc
  // The destination's earlier contents are overwritten, not freed, so a caller must clear an owned
  // value first. It also means the destination is VT_EMPTY after any later failure.
  PropVariantInit(pvarDest);
  const VARTYPE vt = source.vt;
  // Starts as a bitwise copy, so plain numbers need no further work. The code below replaces only
  // the pointers that must not be shared with the source.
  PROPVARIANT copy = source;
  const HRESULT hr = platform::ComGuard([&]() -> HRESULT {
    // Keeps the same pointer: both variants then refer to the caller's memory, and
    // PropVariantClear frees it for neither.
    if (vt & VT_BYREF) return S_OK;
    if (vt & VT_VECTOR) {
      const VARTYPE base = vt & VT_TYPEMASK;
      const size_t size = VectorElementSize(base);
      if (size == 0 || (vt & ~(VT_VECTOR | VT_TYPEMASK)) != 0) return STG_E_INVALIDPARAMETER;
      // A null array counts as empty whatever cElems says, and the copy's count is set to match,
      // so its elements can be walked without a null check.
      const ULONG count = source.cal.pElems == nullptr ? 0 : source.cal.cElems;
      BYTE* elements = static_cast<BYTE*>(Duplicate(source.cal.pElems, static_cast<size_t>(count) * size));
      copy.cal.pElems = reinterpret_cast<LONG*>(elements);
      copy.cal.cElems = count;
      for (ULONG i = 0; i < count; ++i) {
        try {
          CopyElement(base, elements + i * size);
        } catch (...) {
          // Elements before i have their own copies by now, while those after i still point into
          // the source. A failure at i = 2 therefore clears elements 0 and 1 and then frees the
          // array.
          for (ULONG k = 0; k < i; ++k) ClearElement(base, elements + k * size);
          CoTaskMemFree(elements);
          throw;
        }
      }
      return S_OK;
    }
    if (vt & VT_ARRAY) {
      return SafeArrayCopy(source.parray, &copy.parray);
    }
    switch (vt) {
      case VT_BSTR:
      case VT_LPSTR:
      // The three string pointers share one address in the union, so the address of bstrVal serves
      // for each of them; vt tells CopyElement how to treat it.
      case VT_LPWSTR: CopyElement(vt, &copy.bstrVal); break;
      case VT_CLSID:
        if (source.puuid != nullptr) copy.puuid = static_cast<CLSID*>(Duplicate(source.puuid, sizeof(CLSID)));
        break;
      case VT_BLOB:
      case VT_BLOB_OBJECT:
        copy.blob.pBlobData =
            source.blob.pBlobData ? static_cast<BYTE*>(Duplicate(source.blob.pBlobData, source.blob.cbSize)) : nullptr;
        break;
      case VT_CF:
        if (source.pclipdata != nullptr) {
          copy.pclipdata = static_cast<CLIPDATA*>(Duplicate(source.pclipdata, sizeof(CLIPDATA)));
          try {
            CopyElement(VT_CF, copy.pclipdata);
          } catch (...) {
            // CopyElement has made no data copy when it throws, so only the duplicated CLIPDATA is
            // left to free.
            CoTaskMemFree(copy.pclipdata);
            throw;
          }
        }
        break;
      case VT_STREAM:
      case VT_STREAMED_OBJECT:
      case VT_STORAGE:
      case VT_STORED_OBJECT:
      case VT_UNKNOWN:
      case VT_DISPATCH:
        // The copy shares the object instead of duplicating it. The added reference is the one
        // PropVariantClear releases later.
        if (source.punkVal != nullptr) source.punkVal->AddRef();
        break;
      default:
        if (!platform::storage::IsScalarType(vt)) return STG_E_INVALIDPARAMETER;
        break;
    }
    return S_OK;
  });
  // The result is published only once complete, so a caller never sees a half-copied value.
  if (SUCCEEDED(hr)) *pvarDest = copy;
  return hr;
}

STDAPI FreePropVariantArray(ULONG cVariants, PROPVARIANT* rgvars) {
  if (rgvars == nullptr && cVariants != 0) return E_INVALIDARG;
  HRESULT result = S_OK;
  for (ULONG i = 0; i < cVariants; ++i) {
    const HRESULT hr = PropVariantClear(&rgvars[i]);
    // Goes on after a failure so that the remaining variants are still freed. The last failure is
    // the one returned.
    if (FAILED(hr)) result = hr;
  }
  return result;
}
