// VariantChangeType: the coercion between VARIANT types.
//
// The source is first dereferenced into a non-owning view, objects are
// replaced by their Value property, and then one function per target family
// (integers, reals, currency, date, bool, text) reads the view. The result is
// built in a separate VARIANT and moved into the destination only on success,
// which also makes dest == src work.
#include <cfloat>
#include <cmath>
#include <cstring>

#include "oleauto/oleauto_internal.h"
#include "platform/guard.h"
#include "platform/utf.h"

using namespace platform::oleauto;

namespace {

// Converts a VARIANT to another type along one path. The entry point checks both types, and Coerce
// then settles the cases that depend on type alone: empty, null, same type, arrays and objects.
// Plain values go on to CoerceValue. An object passes through Coerce a second time with its
// property value and VARIANT_NOVALUEPROP set, which ends the recursion. The view borrows strings,
// arrays and interfaces from the source and must not be cleared, while the result owns what it
// holds. Integers and currency are computed in 128 bits and range-checked once at the end.
constexpr USHORT kWordBool = VARIANT_ALPHABOOL | VARIANT_LOCALBOOL;

// A non-owning copy of the value src holds or points to.
HRESULT Dereference(const VARIANT* src, VARIANT* view) {
  // A raw copy takes no reference and duplicates no string, so the view is valid only as long as
  // the source is left alone.
  std::memcpy(view, src, sizeof(VARIANT));
  if (!(src->vt & VT_BYREF)) return S_OK;
  if (!src->byref) return E_INVALIDARG;
  const VARTYPE vt = src->vt & ~VT_BYREF;
  view->vt = vt;
  // Clears the whole payload because a narrow element, such as a two-byte VT_I2, fills only part
  // of it below.
  view->llVal = 0;
  if (vt & VT_ARRAY) {
    view->parray = *src->pparray;
    return S_OK;
  }
  switch (vt) {
    case VT_VARIANT: {
      const VARIANT* inner = src->pvarVal;
      // Only one level of indirection is followed, so an inner VARIANT must hold its value
      // directly.
      if (inner->vt & VT_BYREF) return E_INVALIDARG;
      // The entry point validated only the outer type; the inner one is seen here for the first
      // time.
      HRESULT hr = ValidateVariantType(inner->vt);
      if (FAILED(hr)) return hr;
      std::memcpy(view, inner, sizeof(VARIANT));
      return S_OK;
    }
    case VT_BSTR:
      view->bstrVal = *src->pbstrVal;
      return S_OK;
    case VT_UNKNOWN:
    case VT_DISPATCH:
      view->punkVal = *src->ppunkVal;
      return S_OK;
    default: {
      const UINT size = ElementSize(vt);
      // Keeps the copy below from running past the eight payload bytes of the view.
      if (size == 0 || size > sizeof(view->llVal)) return DISP_E_BADVARTYPE;
      std::memcpy(&view->llVal, src->byref, size);
      return S_OK;
    }
  }
}

bool IsIntegerType(VARTYPE vt) {
  switch (vt) {
    case VT_I1:
    case VT_I2:
    case VT_I4:
    case VT_I8:
    case VT_UI1:
    case VT_UI2:
    case VT_UI4:
    case VT_UI8:
    case VT_INT:
    case VT_UINT:
      return true;
    default:
      return false;
  }
}

// Width in bits and signedness of an integer type.
void IntegerShape(VARTYPE vt, int* bits, bool* isSigned) {
  *isSigned = vt == VT_I1 || vt == VT_I2 || vt == VT_I4 || vt == VT_I8 || vt == VT_INT;
  switch (vt) {
    case VT_I1:
    case VT_UI1:
      *bits = 8;
      break;
    case VT_I2:
    case VT_UI2:
      *bits = 16;
      break;
    case VT_I8:
    case VT_UI8:
      *bits = 64;
      break;
    // VT_I4, VT_UI4, VT_INT and VT_UINT end up here. So would a non-integer type, which is why the
    // caller tests IsIntegerType first.
    default:
      *bits = 32;
      break;
  }
}

// The integer held by an integer-typed view.
__int128 IntegerOf(const VARIANT& v) {
  // __int128 holds the full ranges of both VT_I8 and VT_UI8, so callers can compare and scale
  // without separate signed and unsigned paths.
  switch (v.vt) {
    case VT_I1:
      return v.cVal;
    case VT_I2:
      return v.iVal;
    case VT_I4:
    case VT_INT:
      return v.lVal;
    case VT_I8:
      return v.llVal;
    case VT_UI1:
      return v.bVal;
    case VT_UI2:
      return v.uiVal;
    case VT_UI4:
    case VT_UINT:
      return v.ulVal;
    default:
      return v.ullVal;
  }
}

// x rounded half to even. DISP_E_OVERFLOW for NaN, infinities and values
// beyond any integer type.
HRESULT RoundReal(double x, __int128* out) {
  // The bound is below 2^127 (about 1.7e38), which keeps the cast to __int128 defined.
  if (!std::isfinite(x) || std::fabs(x) >= 1e36) return DISP_E_OVERFLOW;
  double whole = std::floor(x);
  const double rest = x - whole;
  // Since floor goes downward, rest is never negative and one rule serves both signs: 2.5 stays 2,
  // 3.5 becomes 4, and -2.5 has whole -3 and rest 0.5, so it becomes -2.
  if (rest > 0.5 || (rest == 0.5 && std::fmod(whole, 2.0) != 0)) whole += 1;
  *out = static_cast<__int128>(whole);
  return S_OK;
}

// Currency units (1/10000) rounded half to even to whole units.
__int128 RoundCurrency(long long units) {
  long long whole = units / 10000;
  const long long rest = units % 10000;
  const long long magnitude = rest < 0 ? -rest : rest;
  // Division truncates toward zero, so the correction goes in the direction of the remainder:
  // 25000 stays 2, 35000 becomes 4, and -15000 goes from -1 to -2.
  if (magnitude > 5000 || (magnitude == 5000 && (whole & 1))) whole += rest < 0 ? -1 : 1;
  return whole;
}

bool TextIs(BSTR text, std::u16string_view word) {
  std::u16string_view s = BstrView(text);
  while (!s.empty() && (s.front() == u' ' || s.front() == u'\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == u' ' || s.back() == u'\t')) s.remove_suffix(1);
  return platform::EqualsIgnoreCase(s, word);
}

HRESULT ParseText(BSTR text, ParsedNumber* number) { return ParseNumber(BstrView(text), number); }

HRESULT ToInteger(const VARIANT& v, VARTYPE target, __int128* out) {
  int bits;
  bool isSigned;
  IntegerShape(target, &bits, &isSigned);
  __int128 value = 0;
  HRESULT hr = S_OK;
  switch (v.vt) {
    case VT_EMPTY:
      break;
    case VT_R4:
      hr = RoundReal(v.fltVal, &value);
      break;
    case VT_R8:
    // A date converts as its day count, with the time of day rounded like any fraction: 1.75
    // becomes 2.
    case VT_DATE:
      hr = RoundReal(v.dblVal, &value);
      break;
    case VT_CY:
      value = RoundCurrency(v.cyVal.int64);
      break;
    case VT_BOOL:
      // TRUE is all bits set in the target width.
      value = v.boolVal ? (isSigned ? -1 : (static_cast<__int128>(1) << bits) - 1) : 0;
      break;
    case VT_BSTR: {
      ParsedNumber number;
      hr = ParseText(v.bstrVal, &number);
      // Passing the width lets a hex string fill a signed target bit by bit: "&HFFFF" is -1 for
      // VT_I2 but 65535 for VT_UI2 and VT_I4.
      if (SUCCEEDED(hr)) hr = NumberToInteger(number, 0, isSigned ? bits : 0, &value);
      break;
    }
    default:
      if (!IsIntegerType(v.vt)) return DISP_E_TYPEMISMATCH;
      value = IntegerOf(v);
      break;
  }
  if (FAILED(hr)) return hr;
  // The limit is the first value above the range. VT_I2 gives 32768, so -32768 passes and 32768
  // overflows; VT_UI1 gives 256.
  const __int128 limit = static_cast<__int128>(1) << (isSigned ? bits - 1 : bits);
  if (isSigned ? (value < -limit || value >= limit) : (value < 0 || value >= limit)) return DISP_E_OVERFLOW;
  *out = value;
  return S_OK;
}

// Numeric value of v as a double (strings read as numbers).
HRESULT ToReal(const VARIANT& v, double* out) {
  switch (v.vt) {
    case VT_EMPTY:
      *out = 0;
      return S_OK;
    case VT_R4:
      *out = v.fltVal;
      return S_OK;
    case VT_R8:
    case VT_DATE:
      *out = v.dblVal;
      return S_OK;
    case VT_CY:
      *out = static_cast<double>(v.cyVal.int64) / 10000.0;
      return S_OK;
    case VT_BOOL:
      *out = v.boolVal ? -1.0 : 0.0;
      return S_OK;
    case VT_BSTR: {
      ParsedNumber number;
      HRESULT hr = ParseText(v.bstrVal, &number);
      return FAILED(hr) ? hr : NumberToDouble(number, out);
    }
    default:
      // A 64-bit integer beyond 2^53 may not be exact as a double and is then rounded.
      if (!IsIntegerType(v.vt)) return DISP_E_TYPEMISMATCH;
      *out = static_cast<double>(IntegerOf(v));
      return S_OK;
  }
}

HRESULT ToCurrency(const VARIANT& v, long long* out) {
  __int128 units = 0;
  HRESULT hr = S_OK;
  switch (v.vt) {
    case VT_EMPTY:
      break;
    case VT_CY:
      units = v.cyVal.int64;
      break;
    case VT_BOOL:
      // TRUE is -1, which is -10000 in currency units.
      units = v.boolVal ? -10000 : 0;
      break;
    case VT_R4:
    case VT_R8:
    case VT_DATE: {
      double x;
      // The result can be ignored because ToReal has no failing path for these three types.
      ToReal(v, &x);
      // Rounding happens after scaling, to a whole unit: 0.03125 gives 312.5 and becomes 312, that
      // is 0.0312.
      hr = RoundReal(x * 10000.0, &units);
      break;
    }
    case VT_BSTR: {
      ParsedNumber number;
      hr = ParseText(v.bstrVal, &number);
      // Scale 4 yields currency units straight from the decimal digits, without a detour through
      // double: "1.23456" becomes 12346 units.
      if (SUCCEEDED(hr)) hr = NumberToInteger(number, 4, 0, &units);
      break;
    }
    default:
      if (!IsIntegerType(v.vt)) return DISP_E_TYPEMISMATCH;
      // The product of a 64-bit integer and 10000 fits easily in 128 bits; the range check below
      // decides whether it fits currency.
      units = IntegerOf(v) * 10000;
      break;
  }
  if (FAILED(hr)) return hr;
  if (units < INT64_MIN || units > INT64_MAX) return DISP_E_OVERFLOW;
  *out = static_cast<long long>(units);
  return S_OK;
}

// Each source is compared with zero unrounded, so 0.4 is TRUE here although ToInteger turns it
// into 0.
HRESULT ToBool(const VARIANT& v, USHORT flags, bool* out) {
  switch (v.vt) {
    case VT_EMPTY:
      *out = false;
      return S_OK;
    case VT_BOOL:
      *out = v.boolVal != 0;
      return S_OK;
    case VT_CY:
      *out = v.cyVal.int64 != 0;
      return S_OK;
    case VT_R4:
      *out = v.fltVal != 0;
      return S_OK;
    case VT_R8:
    case VT_DATE:
      *out = v.dblVal != 0;
      return S_OK;
    case VT_BSTR: {
      // The English words are read whatever the flags; only writing them needs
      // VARIANT_ALPHABOOL.
      if (TextIs(v.bstrVal, u"True")) return *out = true, S_OK;
      if (TextIs(v.bstrVal, u"False")) return *out = false, S_OK;
      ParsedNumber number;
      HRESULT hr = ParseText(v.bstrVal, &number);
      if (FAILED(hr)) return hr;
      // A number is read as a double first: one beyond its range overflows
      // here as it does for every numeric type.
      if (!number.radix) {
        // Only the range check counts. The answer comes from the digits, so "1e-500" is TRUE even
        // though it becomes 0 as a double.
        double ignored;
        if (FAILED(hr = NumberToDouble(number, &ignored))) return hr;
      }
      *out = !NumberIsZero(number);
      return S_OK;
    }
    default:
      if (!IsIntegerType(v.vt)) return DISP_E_TYPEMISMATCH;
      *out = IntegerOf(v) != 0;
      return S_OK;
  }
}

// There is no case for VT_BSTR because Coerce has already copied a source that has the target
// type.
HRESULT ToText(const VARIANT& v, USHORT flags, std::u16string* out) {
  switch (v.vt) {
    case VT_EMPTY:
      out->clear();
      return S_OK;
    // Seven digits suit a float: 0.1f prints as 0.1, where 15 digits would show the error of its
    // binary form.
    case VT_R4:
      *out = FormatReal(v.fltVal, 7);
      return S_OK;
    case VT_R8:
      *out = FormatReal(v.dblVal, 15);
      return S_OK;
    case VT_DATE:
      return FormatDate(v.date, out);
    case VT_CY:
      *out = FormatCurrency(v.cyVal.int64);
      return S_OK;
    case VT_BOOL:
      if (flags & kWordBool) {
        *out = v.boolVal ? u"True" : u"False";
      } else {
        *out = v.boolVal ? u"-1" : u"0";
      }
      return S_OK;
    default:
      if (!IsIntegerType(v.vt)) return DISP_E_TYPEMISMATCH;
      *out = FormatInteger(IntegerOf(v));
      return S_OK;
  }
}

// Expects a value that ToInteger has already checked against vt, since the casts would silently
// drop higher bits.
void StoreInteger(VARTYPE vt, __int128 value, VARIANT* out) {
  out->vt = vt;
  switch (vt) {
    case VT_I1:
      out->cVal = static_cast<CHAR>(value);
      break;
    case VT_UI1:
      out->bVal = static_cast<BYTE>(value);
      break;
    case VT_I2:
      out->iVal = static_cast<SHORT>(value);
      break;
    case VT_UI2:
      out->uiVal = static_cast<USHORT>(value);
      break;
    case VT_I4:
    case VT_INT:
      out->lVal = static_cast<LONG>(value);
      break;
    case VT_UI4:
    case VT_UINT:
      out->ulVal = static_cast<ULONG>(value);
      break;
    case VT_I8:
      out->llVal = static_cast<LONGLONG>(value);
      break;
    default:
      out->ullVal = static_cast<ULONGLONG>(value);
      break;
  }
}

// Converts a plain (non-object, non-array, non-by-reference) value.
HRESULT CoerceValue(const VARIANT& v, USHORT flags, VARTYPE vt, VARIANT* out) {
  // VT_ERROR to VT_ERROR and VT_NULL to VT_NULL do not get this far; Coerce handles them earlier.
  if (v.vt == VT_ERROR || vt == VT_ERROR || v.vt == VT_NULL) return DISP_E_TYPEMISMATCH;
  if (IsIntegerType(vt)) {
    __int128 value;
    HRESULT hr = ToInteger(v, vt, &value);
    if (SUCCEEDED(hr)) StoreInteger(vt, value, out);
    return hr;
  }
  switch (vt) {
    case VT_R4:
    case VT_R8: {
      double x;
      HRESULT hr = ToReal(v, &x);
      if (FAILED(hr)) return hr;
      if (vt == VT_R8) {
        out->dblVal = x;
      } else {
        const float f = static_cast<float>(x);
        // Only an overflow caused by the narrowing is an error: 1e39 fails, while a source that
        // was already infinite stays infinite.
        if (std::isinf(f) && !std::isinf(x)) return DISP_E_OVERFLOW;
        out->fltVal = f;
      }
      out->vt = vt;
      return S_OK;
    }
    case VT_DATE: {
      double x;
      // Text is read only as a date, so the string "2.5" is a type mismatch although the number
      // 2.5 converts.
      HRESULT hr = v.vt == VT_BSTR ? ParseDate(BstrView(v.bstrVal), &x) : ToReal(v, &x);
      if (FAILED(hr)) return hr;
      if (!IsValidDate(x)) return DISP_E_OVERFLOW;
      out->vt = VT_DATE;
      out->date = x;
      return S_OK;
    }
    case VT_CY: {
      long long units;
      HRESULT hr = ToCurrency(v, &units);
      if (FAILED(hr)) return hr;
      out->vt = VT_CY;
      out->cyVal.int64 = units;
      return S_OK;
    }
    case VT_BOOL: {
      bool b = false;
      HRESULT hr = ToBool(v, flags, &b);
      if (FAILED(hr)) return hr;
      out->vt = VT_BOOL;
      // Normalizes the result: a source number such as 7 is stored as VARIANT_TRUE.
      out->boolVal = b ? VARIANT_TRUE : VARIANT_FALSE;
      return S_OK;
    }
    case VT_BSTR: {
      std::u16string text;
      HRESULT hr = ToText(v, flags, &text);
      if (FAILED(hr)) return hr;
      // The string is allocated before the type is set, so on failure out does not claim a string
      // it lacks.
      BSTR b = AllocBstr(text);
      if (!b) return E_OUTOFMEMORY;
      out->vt = VT_BSTR;
      out->bstrVal = b;
      return S_OK;
    }
    default:
      return DISP_E_TYPEMISMATCH;
  }
}

// The Value property (DISPID_VALUE) of an object, into *value.
HRESULT ValueProperty(IUnknown* unk, VARIANT* value) {
  if (!unk) return DISP_E_TYPEMISMATCH;
  IDispatch* dispatch = nullptr;
  if (FAILED(unk->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch))) || !dispatch) {
    return DISP_E_TYPEMISMATCH;
  }
  DISPPARAMS none = {nullptr, nullptr, 0, 0};
  // Must precede Invoke, because the failure path clears the value. The earlier returns leave it
  // uninitialized, so a caller may clear it only after success.
  VariantInit(value);
  HRESULT hr = dispatch->Invoke(DISPID_VALUE, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, value, nullptr, nullptr);
  dispatch->Release();
  // The object's own error code is dropped; callers see a type mismatch whatever went wrong.
  if (FAILED(hr)) {
    VariantClear(value);
    return DISP_E_TYPEMISMATCH;
  }
  return S_OK;
}

// VT_VARIANT and VT_DECIMAL are not targets by themselves, and arrays of VT_DECIMAL or VT_RECORD
// are refused as well.
bool IsValidTarget(VARTYPE vt) {
  if (vt & VT_ARRAY) {
    const VARTYPE base = vt & ~VT_ARRAY;
    return base != VT_DECIMAL && base != VT_RECORD && SUCCEEDED(ValidateVariantType(vt));
  }
  switch (vt) {
    case VT_EMPTY:
    case VT_NULL:
    case VT_R4:
    case VT_R8:
    case VT_CY:
    case VT_DATE:
    case VT_BSTR:
    case VT_DISPATCH:
    case VT_ERROR:
    case VT_BOOL:
    case VT_UNKNOWN:
      return true;
    default:
      return IsIntegerType(vt);
  }
}

HRESULT Coerce(const VARIANT& v, USHORT flags, VARTYPE vt, VARIANT* out) {
  const VARTYPE from = v.vt;
  // Relies on the caller having initialized out, which is already empty.
  if (vt == VT_EMPTY) return S_OK;
  // The mask removes the array flag, so arrays of these types are refused too.
  if ((from & VT_TYPEMASK) == VT_DECIMAL || (from & VT_TYPEMASK) == VT_RECORD) return DISP_E_BADVARTYPE;
  if (vt == VT_NULL) {
    if (from != VT_NULL && from != VT_EMPTY) return DISP_E_TYPEMISMATCH;
    out->vt = VT_NULL;
    return S_OK;
  }
  // Makes an owned copy of what the view only borrows. It has to come before the array test, since
  // arrays convert to their own type and no other.
  if (from == vt) return VariantCopy(out, &v);
  if ((from & VT_ARRAY) || (vt & VT_ARRAY)) return DISP_E_TYPEMISMATCH;

  const bool fromObject = from == VT_DISPATCH || from == VT_UNKNOWN;
  if (vt == VT_DISPATCH || vt == VT_UNKNOWN) {
    if (!fromObject) return DISP_E_TYPEMISMATCH;
    out->vt = vt;
    out->punkVal = nullptr;
    // A null object converts to a null object of the other interface type.
    if (!v.punkVal) return S_OK;
    void* iface = nullptr;
    HRESULT hr = v.punkVal->QueryInterface(vt == VT_DISPATCH ? IID_IDispatch : IID_IUnknown, &iface);
    if (FAILED(hr) || !iface) {
      out->vt = VT_EMPTY;
      // A missing interface means a type mismatch; other failures of the query are passed on
      // unchanged.
      return hr == E_NOINTERFACE || SUCCEEDED(hr) ? DISP_E_TYPEMISMATCH : hr;
    }
    // QueryInterface has added a reference, which now belongs to out.
    out->punkVal = static_cast<IUnknown*>(iface);
    return S_OK;
  }
  if (fromObject) {
    if (flags & VARIANT_NOVALUEPROP) return DISP_E_TYPEMISMATCH;
    VARIANT value;
    HRESULT hr = ValueProperty(v.punkVal, &value);
    if (FAILED(hr)) return hr;
    // Declared only after ValueProperty succeeded, since the value is not always initialized
    // before that.
    struct Clear {  // on every way out, exceptions included
      VARIANT* value;
      ~Clear() { VariantClear(value); }
    } clear{&value};
    VARIANT inner;
    // The property may come back by reference. The inner view borrows from value, which therefore
    // has to outlive the nested Coerce.
    hr = Dereference(&value, &inner);
    // One level only: an object whose value is an object does not convert.
    if (SUCCEEDED(hr)) hr = Coerce(inner, flags | VARIANT_NOVALUEPROP, vt, out);
    return hr;
  }
  return CoerceValue(v, flags, vt, out);
}

}  // namespace

HRESULT VariantChangeTypeEx(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc, LCID, USHORT wFlags, VARTYPE vt) {
  if (!pvargDest || !pvarSrc) return E_INVALIDARG;
  HRESULT hr = ValidateVariantType(pvarSrc->vt);
  if (FAILED(hr)) return hr;
  if (vt & VT_BYREF) return DISP_E_TYPEMISMATCH;
  if (!IsValidTarget(vt)) return DISP_E_BADVARTYPE;
  // A value converted in place to the type it has stays as it is (the copy
  // would replace it by an equal one).
  if (pvargDest == pvarSrc && pvarSrc->vt == vt && (vt & VT_ARRAY) == 0 && vt != VT_DECIMAL && vt != VT_RECORD)
    return S_OK;
  return platform::ComGuard([&]() -> HRESULT {
    VARIANT view;
    // When source and destination are the same, the view points into the destination, so the
    // conversion must finish before that is cleared.
    hr = Dereference(pvarSrc, &view);
    if (FAILED(hr)) return hr;
    VARIANT result;
    VariantInit(&result);
    hr = Coerce(view, wFlags, vt, &result);
    if (FAILED(hr)) {
      VariantClear(&result);
      return hr;
    }
    // Reached only after a successful conversion, so a failed one leaves the destination
    // untouched. Clearing can itself fail, for instance on a locked array, and the result is then
    // released.
    hr = VariantClear(pvargDest);
    if (FAILED(hr)) {
      VariantClear(&result);
      return hr;
    }
    // Ownership moves with the bytes, so result must not be cleared afterwards.
    std::memcpy(pvargDest, &result, sizeof(VARIANT));
    return S_OK;
  });
}

HRESULT VariantChangeType(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc, USHORT wFlags, VARTYPE vt) {
  return VariantChangeTypeEx(pvargDest, pvarSrc, 0, wFlags, vt);
}
