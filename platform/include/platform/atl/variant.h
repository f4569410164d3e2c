// Variant (CComVariant): a VARIANT that owns its value. Copies are deep
// (VariantCopy: BSTRs and arrays duplicated, interfaces AddRef'ed); moves
// steal. Allocation failures in constructors and operators throw
// ComException (turned into an HRESULT by ComGuard); methods return HRESULTs.
#pragma once

#include <cstring>
#include <memory>
#include <string_view>

#include "platform/atl/bstr.h"
#include "platform/atl/exception.h"
#include "platform/oleauto.h"

namespace ATL {

class Variant : public tagVARIANT {
 public:
  Variant() noexcept { ::VariantInit(this); }
  ~Variant() { ::VariantClear(this); }

  Variant(const VARIANT& src) {
    ::VariantInit(this);
    ThrowIfFailed(::VariantCopy(this, &src));
  }
  Variant(const Variant& src) : Variant(static_cast<const VARIANT&>(src)) {}
  Variant(Variant&& src) noexcept {
    std::memcpy(static_cast<VARIANT*>(this), static_cast<VARIANT*>(&src), sizeof(VARIANT));
    ::VariantInit(&src);
  }

  Variant(LPCOLESTR text) {
    ::VariantInit(this);
    SetString(text, text ? std::char_traits<char16_t>::length(text) : 0, text == nullptr);
  }
  explicit Variant(std::u16string_view text) {
    ::VariantInit(this);
    SetString(text.data(), text.size(), false);
  }
  Variant(const Bstr& text) {
    ::VariantInit(this);
    SetString(text.m_str, text.Length(), text.m_str == nullptr);
  }
  Variant(bool value) noexcept { Set(VT_BOOL, &tagVARIANT::boolVal, value ? VARIANT_TRUE : VARIANT_FALSE); }
  Variant(signed char value) noexcept { Set(VT_I1, &tagVARIANT::cVal, value); }
  Variant(unsigned char value) noexcept { Set(VT_UI1, &tagVARIANT::bVal, value); }
  Variant(short value) noexcept { Set(VT_I2, &tagVARIANT::iVal, value); }
  Variant(unsigned short value) noexcept { Set(VT_UI2, &tagVARIANT::uiVal, value); }
  // VT_I4 by default; vt may also be VT_INT or VT_ERROR.
  Variant(int value, VARTYPE vt = VT_I4) {
    if (vt != VT_I4 && vt != VT_INT && vt != VT_ERROR) AtlThrow(E_INVALIDARG);
    ::VariantInit(this);
    this->vt = vt;
    lVal = value;
  }
  // VT_UI4 by default; vt may also be VT_UINT.
  Variant(unsigned int value, VARTYPE vt = VT_UI4) {
    if (vt != VT_UI4 && vt != VT_UINT) AtlThrow(E_INVALIDARG);
    ::VariantInit(this);
    this->vt = vt;
    ulVal = value;
  }
  // long is 64-bit here: VT_I8 / VT_UI8.
  Variant(long value) noexcept { Set(VT_I8, &tagVARIANT::llVal, static_cast<LONGLONG>(value)); }
  Variant(unsigned long value) noexcept { Set(VT_UI8, &tagVARIANT::ullVal, static_cast<ULONGLONG>(value)); }
  Variant(long long value) noexcept { Set(VT_I8, &tagVARIANT::llVal, static_cast<LONGLONG>(value)); }
  Variant(unsigned long long value) noexcept { Set(VT_UI8, &tagVARIANT::ullVal, static_cast<ULONGLONG>(value)); }
  Variant(float value) noexcept { Set(VT_R4, &tagVARIANT::fltVal, value); }
  // VT_R8 by default; vt may also be VT_DATE.
  Variant(double value, VARTYPE vt = VT_R8) {
    if (vt != VT_R8 && vt != VT_DATE) AtlThrow(E_INVALIDARG);
    ::VariantInit(this);
    this->vt = vt;
    dblVal = value;
  }
  Variant(CY value) noexcept { Set(VT_CY, &tagVARIANT::cyVal, value); }
  // Takes a new reference (null stays a null VT_UNKNOWN / VT_DISPATCH).
  Variant(IUnknown* value) noexcept {
    Set(VT_UNKNOWN, &tagVARIANT::punkVal, value);
    if (value) value->AddRef();
  }
  Variant(IDispatch* value) noexcept {
    Set(VT_DISPATCH, &tagVARIANT::pdispVal, value);
    if (value) value->AddRef();
  }
  // A copy of the array as VT_ARRAY | its element type.
  Variant(const SAFEARRAY* value) {
    ::VariantInit(this);
    VARTYPE elem = VT_EMPTY;
    ThrowIfFailed(::SafeArrayGetVartype(const_cast<SAFEARRAY*>(value), &elem));
    SAFEARRAY* copy = nullptr;
    ThrowIfFailed(::SafeArrayCopy(const_cast<SAFEARRAY*>(value), &copy));
    vt = static_cast<VARTYPE>(VT_ARRAY | elem);
    parray = copy;
  }

  Variant& operator=(const Variant& src) {
    if (this != std::addressof(src)) ThrowIfFailed(Copy(&src));
    return *this;
  }
  Variant& operator=(const VARIANT& src) {
    if (static_cast<VARIANT*>(this) != &src) ThrowIfFailed(Copy(&src));
    return *this;
  }
  Variant& operator=(Variant&& src) noexcept {
    if (this != std::addressof(src)) {
      ::VariantClear(this);
      std::memcpy(static_cast<VARIANT*>(this), static_cast<VARIANT*>(&src), sizeof(VARIANT));
      ::VariantInit(&src);
    }
    return *this;
  }
  // Any other value: built as by the constructor, then moved in.
  template <class T>
  Variant& operator=(const T& value) {
    return *this = Variant(value);
  }

  // Clears to VT_EMPTY (frees what it holds).
  HRESULT Clear() noexcept { return ::VariantClear(this); }
  // Deep copy of *src into this (cleared first). On failure this is VT_EMPTY.
  HRESULT Copy(const VARIANT* src) noexcept {
    if (src == nullptr) return E_POINTER;
    if (src == static_cast<VARIANT*>(this)) return S_OK;
    return ::VariantCopy(this, src);
  }
  // Deep copy into *dest (cleared first).
  HRESULT CopyTo(VARIANT* dest) const noexcept {
    if (dest == nullptr) return E_POINTER;
    return ::VariantCopy(dest, this);
  }
  // Takes over *src (which becomes VT_EMPTY) after clearing this.
  HRESULT Attach(VARIANT* src) noexcept {
    if (src == nullptr) return E_POINTER;
    if (src == static_cast<VARIANT*>(this)) return S_OK;
    HRESULT hr = ::VariantClear(this);
    if (FAILED(hr)) return hr;
    std::memcpy(static_cast<VARIANT*>(this), src, sizeof(VARIANT));
    src->vt = VT_EMPTY;
    return S_OK;
  }
  // Moves the value into *dest (cleared first); this becomes VT_EMPTY.
  HRESULT Detach(VARIANT* dest) noexcept {
    if (dest == nullptr) return E_POINTER;
    if (dest == static_cast<VARIANT*>(this)) return S_OK;
    HRESULT hr = ::VariantClear(dest);
    if (FAILED(hr)) return hr;
    std::memcpy(dest, static_cast<VARIANT*>(this), sizeof(VARIANT));
    vt = VT_EMPTY;
    return S_OK;
  }
  // Converts *src (this when null) to type vtNew in place, by the platform's
  // VariantChangeType rules. On failure this is unchanged.
  HRESULT ChangeType(VARTYPE vtNew, const VARIANT* src = nullptr) noexcept {
    return ::VariantChangeType(this, src ? src : this, 0, vtNew);
  }

  // Same type and same value: BSTRs by characters (embedded zeros included),
  // interfaces by pointer, numbers by value, arrays by pointer.
  bool operator==(const VARIANT& other) const noexcept;
  bool operator==(const Variant& other) const noexcept { return *this == static_cast<const VARIANT&>(other); }

 private:
  template <class M, class V>
  void Set(VARTYPE type, M tagVARIANT::*member, V value) noexcept {
    ::VariantInit(this);
    vt = type;
    this->*member = value;
  }
  void SetString(const OLECHAR* text, size_t len, bool isNull) {
    vt = VT_BSTR;
    bstrVal = nullptr;
    if (isNull) return;
    if (len > 0x3FFFFFFF) AtlThrow(E_OUTOFMEMORY);
    bstrVal = ::SysAllocStringLen(text, static_cast<UINT>(len));
    if (!bstrVal) {
      vt = VT_EMPTY;
      AtlThrow(E_OUTOFMEMORY);
    }
  }
};

inline bool Variant::operator==(const VARIANT& o) const noexcept {
  if (vt != o.vt) return false;
  switch (vt) {
    case VT_EMPTY:
    case VT_NULL:
      return true;
    case VT_BOOL:
      return boolVal == o.boolVal;
    case VT_I1:
      return cVal == o.cVal;
    case VT_UI1:
      return bVal == o.bVal;
    case VT_I2:
      return iVal == o.iVal;
    case VT_UI2:
      return uiVal == o.uiVal;
    case VT_I4:
    case VT_INT:
    case VT_ERROR:
      return lVal == o.lVal;
    case VT_UI4:
    case VT_UINT:
      return ulVal == o.ulVal;
    case VT_I8:
      return llVal == o.llVal;
    case VT_UI8:
      return ullVal == o.ullVal;
    case VT_R4:
      return fltVal == o.fltVal;
    case VT_R8:
    case VT_DATE:
      return dblVal == o.dblVal;
    case VT_CY:
      return cyVal.int64 == o.cyVal.int64;
    case VT_BSTR: {
      std::u16string_view a = bstrVal ? std::u16string_view(bstrVal, ::SysStringLen(bstrVal)) : std::u16string_view();
      std::u16string_view b =
          o.bstrVal ? std::u16string_view(o.bstrVal, ::SysStringLen(o.bstrVal)) : std::u16string_view();
      return a == b;
    }
    case VT_UNKNOWN:
    case VT_DISPATCH:
      return punkVal == o.punkVal;
    default:
      return (vt & (VT_ARRAY | VT_BYREF)) ? byref == o.byref : false;
  }
}

typedef Variant CComVariant;

}  // namespace ATL
