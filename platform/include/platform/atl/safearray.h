// SafeArray<T> (CComSafeArray): owns one SAFEARRAY whose elements are T
// (LONG, BSTR, VARIANT, IUnknown*, ...; VT_BOOL / VT_DATE arrays name their
// vt: SafeArray<VARIANT_BOOL, VT_BOOL>). The array stays locked while owned,
// so element references stay valid and no one else can destroy or resize it.
// Index failures in GetAt/operator[] throw ComException(DISP_E_BADINDEX).
#pragma once

#include <cstring>

#include "platform/atl/exception.h"
#include "platform/oleauto.h"

namespace ATL {

template <class T>
struct SafeArrayVarType;
template <>
struct SafeArrayVarType<CHAR> {
  static constexpr VARTYPE value = VT_I1;
};
template <>
struct SafeArrayVarType<BYTE> {
  static constexpr VARTYPE value = VT_UI1;
};
template <>
struct SafeArrayVarType<SHORT> {
  static constexpr VARTYPE value = VT_I2;
};
template <>
struct SafeArrayVarType<USHORT> {
  static constexpr VARTYPE value = VT_UI2;
};
template <>
struct SafeArrayVarType<LONG> {
  static constexpr VARTYPE value = VT_I4;
};
template <>
struct SafeArrayVarType<ULONG> {
  static constexpr VARTYPE value = VT_UI4;
};
template <>
struct SafeArrayVarType<LONGLONG> {
  static constexpr VARTYPE value = VT_I8;
};
template <>
struct SafeArrayVarType<ULONGLONG> {
  static constexpr VARTYPE value = VT_UI8;
};
template <>
struct SafeArrayVarType<FLOAT> {
  static constexpr VARTYPE value = VT_R4;
};
template <>
struct SafeArrayVarType<DOUBLE> {
  static constexpr VARTYPE value = VT_R8;
};
template <>
struct SafeArrayVarType<CY> {
  static constexpr VARTYPE value = VT_CY;
};
template <>
struct SafeArrayVarType<BSTR> {
  static constexpr VARTYPE value = VT_BSTR;
};
template <>
struct SafeArrayVarType<VARIANT> {
  static constexpr VARTYPE value = VT_VARIANT;
};
template <>
struct SafeArrayVarType<IUnknown*> {
  static constexpr VARTYPE value = VT_UNKNOWN;
};
template <>
struct SafeArrayVarType<IDispatch*> {
  static constexpr VARTYPE value = VT_DISPATCH;
};

template <class T, VARTYPE vt = SafeArrayVarType<T>::value>
class SafeArray {
 public:
  SafeArray() noexcept : m_psa(nullptr) {}
  // A one-dimensional array of count zeroed elements from lowerBound.
  explicit SafeArray(ULONG count, LONG lowerBound = 0) : m_psa(nullptr) { ThrowIfFailed(Create(count, lowerBound)); }
  // A copy of src (its element type must be vt).
  explicit SafeArray(const SAFEARRAY* src) : m_psa(nullptr) { ThrowIfFailed(CopyFrom(src)); }
  SafeArray(const SafeArray& other) : m_psa(nullptr) {
    if (other.m_psa) ThrowIfFailed(CopyFrom(other.m_psa));
  }
  SafeArray(SafeArray&& other) noexcept : m_psa(other.m_psa) { other.m_psa = nullptr; }
  ~SafeArray() { Destroy(); }
  SafeArray& operator=(const SafeArray& other) {
    if (this != &other) {
      if (other.m_psa)
        ThrowIfFailed(CopyFrom(other.m_psa));
      else
        Destroy();
    }
    return *this;
  }
  SafeArray& operator=(SafeArray&& other) noexcept {
    if (this != &other) {
      Destroy();
      m_psa = other.m_psa;
      other.m_psa = nullptr;
    }
    return *this;
  }

  // Replaces what this held by a new one-dimensional array.
  HRESULT Create(ULONG count = 0, LONG lowerBound = 0) noexcept {
    SAFEARRAYBOUND bound = {count, lowerBound};
    return Create(&bound, 1);
  }
  // Replaces what this held by a new array of dims dimensions (bounds in
  // SafeArrayCreate's order).
  HRESULT Create(const SAFEARRAYBOUND* bounds, UINT dims) noexcept {
    if (bounds == nullptr || dims == 0) return E_INVALIDARG;
    SAFEARRAY* psa = ::SafeArrayCreate(vt, dims, const_cast<SAFEARRAYBOUND*>(bounds));
    if (psa == nullptr) return E_OUTOFMEMORY;
    return Own(psa);
  }
  // Frees the array; this becomes empty.
  HRESULT Destroy() noexcept {
    if (m_psa == nullptr) return S_OK;
    ::SafeArrayUnlock(m_psa);
    HRESULT hr = ::SafeArrayDestroy(m_psa);
    m_psa = nullptr;
    return hr;
  }
  // Takes ownership of psa. E_INVALIDARG when its element type is not vt
  // (psa stays the caller's).
  HRESULT Attach(SAFEARRAY* psa) noexcept {
    if (psa == nullptr) return E_INVALIDARG;
    if (psa == m_psa) return S_OK;
    VARTYPE actual = VT_EMPTY;
    if (FAILED(::SafeArrayGetVartype(psa, &actual)) || actual != vt) return E_INVALIDARG;
    return Own(psa);
  }
  // Hands the array to the caller (unlocked); this becomes empty.
  SAFEARRAY* Detach() noexcept {
    SAFEARRAY* psa = m_psa;
    if (psa) ::SafeArrayUnlock(psa);
    m_psa = nullptr;
    return psa;
  }
  // Replaces what this held by a deep copy of src.
  HRESULT CopyFrom(const SAFEARRAY* src) noexcept {
    if (src == nullptr) return E_INVALIDARG;
    VARTYPE actual = VT_EMPTY;
    if (FAILED(::SafeArrayGetVartype(const_cast<SAFEARRAY*>(src), &actual)) || actual != vt) return E_INVALIDARG;
    SAFEARRAY* copy = nullptr;
    HRESULT hr = ::SafeArrayCopy(const_cast<SAFEARRAY*>(src), &copy);
    if (FAILED(hr)) return hr;
    return Own(copy);
  }
  // A deep copy into *ppsa for the caller.
  HRESULT CopyTo(SAFEARRAY** ppsa) const noexcept {
    if (ppsa == nullptr) return E_POINTER;
    *ppsa = nullptr;
    if (m_psa == nullptr) return E_INVALIDARG;
    return ::SafeArrayCopy(m_psa, ppsa);
  }

  UINT GetDimensions() const noexcept { return ::SafeArrayGetDim(m_psa); }
  // Element count of dimension dim (0 = leftmost); 0 for an empty wrapper.
  ULONG GetCount(UINT dim = 0) const noexcept {
    LONG lo = 0, hi = -1;
    if (m_psa == nullptr || FAILED(::SafeArrayGetLBound(m_psa, dim + 1, &lo)) ||
        FAILED(::SafeArrayGetUBound(m_psa, dim + 1, &hi)))
      return 0;
    return static_cast<ULONG>(static_cast<LONGLONG>(hi) - lo + 1);
  }
  LONG GetLowerBound(UINT dim = 0) const noexcept {
    LONG lo = 0;
    if (m_psa) ::SafeArrayGetLBound(m_psa, dim + 1, &lo);
    return lo;
  }
  LONG GetUpperBound(UINT dim = 0) const noexcept {
    LONG hi = -1;
    if (m_psa) ::SafeArrayGetUBound(m_psa, dim + 1, &hi);
    return hi;
  }

  // The element at index of a one-dimensional array (index counts from the
  // lower bound). Throws ComException(DISP_E_BADINDEX) out of bounds.
  T& GetAt(LONG index) const {
    void* p = nullptr;
    if (m_psa == nullptr || GetDimensions() != 1 || FAILED(::SafeArrayPtrOfIndex(m_psa, &index, &p)))
      AtlThrow(DISP_E_BADINDEX);
    return *static_cast<T*>(p);
  }
  T& operator[](LONG index) const { return GetAt(index); }

  // Stores value at index: BSTRs copied (embedded zeros kept), VARIANTs deep
  // copied, interfaces AddRef'ed; the old element is freed. With copy false
  // the value is taken over as it is (the array now owns it).
  HRESULT SetAt(LONG index, const T& value, bool copy = true) noexcept {
    void* p = nullptr;
    if (m_psa == nullptr || GetDimensions() != 1) return E_UNEXPECTED;
    HRESULT hr = ::SafeArrayPtrOfIndex(m_psa, &index, &p);
    if (FAILED(hr)) return hr;
    return Store(static_cast<T*>(p), value, copy);
  }
  // Grows a one-dimensional array by one and stores value there (see SetAt).
  // An empty wrapper first gets a new array with lower bound 0.
  HRESULT Add(const T& value, bool copy = true) noexcept {
    if (m_psa == nullptr) {
      HRESULT hr = Create(0, 0);
      if (FAILED(hr)) return hr;
    }
    if (GetDimensions() != 1) return E_UNEXPECTED;
    ULONG count = GetCount();
    LONG lower = GetLowerBound();
    HRESULT hr = Resize(count + 1, lower);
    if (FAILED(hr)) return hr;
    return SetAt(lower + static_cast<LONG>(count), value, copy);
  }
  // Sets the count (and lower bound) of the last dimension, keeping elements
  // that remain.
  HRESULT Resize(ULONG count, LONG lowerBound = 0) noexcept {
    if (m_psa == nullptr) return Create(count, lowerBound);
    SAFEARRAYBOUND bound = {count, lowerBound};
    ::SafeArrayUnlock(m_psa);
    HRESULT hr = ::SafeArrayRedim(m_psa, &bound);
    ::SafeArrayLock(m_psa);
    return hr;
  }

  // Element access for any number of dimensions (indices leftmost first).
  HRESULT MultiDimGetAt(const LONG* indices, T& value) const noexcept {
    if (m_psa == nullptr) return E_UNEXPECTED;
    return ::SafeArrayGetElement(m_psa, const_cast<LONG*>(indices), Arg(value));
  }
  HRESULT MultiDimSetAt(const LONG* indices, const T& value) noexcept {
    void* p = nullptr;
    if (m_psa == nullptr) return E_UNEXPECTED;
    HRESULT hr = ::SafeArrayPtrOfIndex(m_psa, const_cast<LONG*>(indices), &p);
    if (FAILED(hr)) return hr;
    return Store(static_cast<T*>(p), value, true);
  }

  operator SAFEARRAY*() const noexcept { return m_psa; }
  SAFEARRAY* GetSafeArrayPtr() const noexcept { return m_psa; }
  VARTYPE GetType() const noexcept { return vt; }

  SAFEARRAY* m_psa;

 private:
  HRESULT Own(SAFEARRAY* psa) noexcept {
    HRESULT hr = ::SafeArrayLock(psa);
    if (FAILED(hr)) return hr;
    Destroy();
    m_psa = psa;
    return S_OK;
  }
  static void* Arg(T& value) noexcept { return &value; }

  static HRESULT Store(T* slot, const T& value, bool copy) noexcept {
    if constexpr (vt == VT_BSTR) {
      BSTR s = value;
      if (copy && value) {
        s = ::SysAllocStringLen(value, ::SysStringLen(value));
        if (!s) return E_OUTOFMEMORY;
      }
      ::SysFreeString(*slot);
      *slot = s;
    } else if constexpr (vt == VT_VARIANT) {
      if (copy) return ::VariantCopy(slot, &value);
      HRESULT hr = ::VariantClear(slot);
      if (FAILED(hr)) return hr;
      std::memcpy(slot, &value, sizeof(VARIANT));
    } else if constexpr (vt == VT_UNKNOWN || vt == VT_DISPATCH) {
      if (copy && value) value->AddRef();
      if (*slot) (*slot)->Release();
      *slot = value;
    } else {
      *slot = value;
    }
    return S_OK;
  }
};

template <class T, VARTYPE vt = SafeArrayVarType<T>::value>
using CComSafeArray = SafeArray<T, vt>;

}  // namespace ATL
