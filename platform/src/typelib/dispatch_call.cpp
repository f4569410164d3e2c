// DispCallFunc: calling a function whose signature is known only at run time,
// through libffi.
#include <cstring>
#include <vector>

#include "platform/guard.h"
#include "typelib/typelib_internal.h"

namespace platform::tlb {

namespace {

// Calls a function through libffi from a run-time list of VARTYPEs and VARIANTs. FfiTypeOf turns a
// VARTYPE into libffi's description, ArgumentAddress finds where the value lies inside its
// VARIANT, and StoreResult packs the raw return value back into a VARIANT. DispCallFunc joins the
// three: it checks its input, describes the call, makes it and stores the result. The
// ITypeInfo::Invoke code uses the same helpers, so a change to a type mapping affects both.
static_assert(sizeof(VARIANT) == 24, "VARIANT is three 8-byte words here");

// A VARIANT passed by value, as a libffi structure of the same size and
// alignment (it classifies the same way as the real one: in memory).
ffi_type* VariantElements[] = {&ffi_type_uint16, &ffi_type_uint16, &ffi_type_uint16, &ffi_type_uint16,
                               &ffi_type_uint64, &ffi_type_uint64, nullptr};
// Size and alignment start at zero for ffi_prep_cif to compute, which is why the object cannot be
// const.
ffi_type VariantType = {0, 0, FFI_TYPE_STRUCT, VariantElements};

// libffi fills in a structure's size on first use; do that once, before any
// thread can race on it.
bool PrepareStructTypes() {
  ffi_cif cif;
  ffi_type* args[1] = {&VariantType};
  return ffi_prep_cif(&cif, FFI_DEFAULT_ABI, 1, &ffi_type_void, args) == FFI_OK &&
         VariantType.size == sizeof(VARIANT);
}

bool StructTypesReady() {
  // Initialization of a local static runs once even when several threads arrive together, and
  // later callers read the stored answer.
  static const bool ready = PrepareStructTypes();
  return ready;
}

}  // namespace

// Null means the type cannot be passed, and void is usable for a return value but not for an
// argument; callers check for both. The flag test comes first because VT_BYREF | VT_I4, for
// example, is a pointer and matches no case below.
ffi_type* FfiTypeOf(VARTYPE vt) {
  if (vt & (VT_BYREF | VT_ARRAY)) return &ffi_type_pointer;
  switch (vt) {
    case VT_EMPTY:
    case VT_VOID: return &ffi_type_void;
    case VT_I1: return &ffi_type_sint8;
    case VT_UI1: return &ffi_type_uint8;
    case VT_I2:
    case VT_BOOL: return &ffi_type_sint16;
    case VT_UI2: return &ffi_type_uint16;
    case VT_I4:
    case VT_INT:
    case VT_ERROR:
    case VT_HRESULT: return &ffi_type_sint32;
    case VT_UI4:
    case VT_UINT: return &ffi_type_uint32;
    case VT_I8:
    case VT_CY: return &ffi_type_sint64;
    case VT_UI8: return &ffi_type_uint64;
    case VT_R4: return &ffi_type_float;
    case VT_R8:
    case VT_DATE: return &ffi_type_double;
    case VT_BSTR:
    case VT_UNKNOWN:
    case VT_DISPATCH:
    case VT_PTR:
    case VT_SAFEARRAY:
    case VT_LPSTR:
    case VT_LPWSTR:
    case VT_INT_PTR:
    case VT_UINT_PTR: return &ffi_type_pointer;
    case VT_VARIANT: return StructTypesReady() ? &VariantType : nullptr;
    default: return nullptr;
  }
}

// libffi wants the address of each value, not the value. For VT_VARIANT that is the whole
// structure, and for a by-reference type it is the field holding the pointer.
void* ArgumentAddress(VARIANTARG* arg, VARTYPE vt) {
  if (vt == VT_VARIANT) return arg;
  if (vt & (VT_BYREF | VT_ARRAY)) return &arg->byref;
  // Every other value starts at the beginning of the VARIANT's data union.
  return &arg->llVal;
}

// libffi widens small integer returns to a full ffi_arg or ffi_sarg, so these are read as a whole
// word and then narrowed; 64-bit, floating-point and pointer values are copied as they are. The
// result is overwritten without being cleared, so it must not own anything on entry.
void StoreResult(const void* raw, VARTYPE vt, VARIANT* result) {
  VariantInit(result);
  result->vt = vt;
  switch (vt) {
    case VT_EMPTY:
    case VT_VOID:
      result->vt = VT_EMPTY;
      break;
    case VT_I1: result->cVal = static_cast<CHAR>(*static_cast<const ffi_sarg*>(raw)); break;
    case VT_UI1: result->bVal = static_cast<BYTE>(*static_cast<const ffi_arg*>(raw)); break;
    case VT_I2: result->iVal = static_cast<SHORT>(*static_cast<const ffi_sarg*>(raw)); break;
    case VT_BOOL: result->boolVal = static_cast<VARIANT_BOOL>(*static_cast<const ffi_sarg*>(raw)); break;
    case VT_UI2: result->uiVal = static_cast<USHORT>(*static_cast<const ffi_arg*>(raw)); break;
    case VT_I4:
    case VT_INT: result->lVal = static_cast<LONG>(*static_cast<const ffi_sarg*>(raw)); break;
    case VT_ERROR:
    case VT_HRESULT:
      result->vt = VT_ERROR;
      result->scode = static_cast<SCODE>(*static_cast<const ffi_sarg*>(raw));
      break;
    case VT_UI4:
    case VT_UINT: result->ulVal = static_cast<ULONG>(*static_cast<const ffi_arg*>(raw)); break;
    case VT_I8:
    case VT_CY: std::memcpy(&result->llVal, raw, sizeof(LONGLONG)); break;
    case VT_UI8: std::memcpy(&result->ullVal, raw, sizeof(ULONGLONG)); break;
    case VT_R4: std::memcpy(&result->fltVal, raw, sizeof(float)); break;
    case VT_R8:
    case VT_DATE: std::memcpy(&result->dblVal, raw, sizeof(double)); break;
    default: std::memcpy(&result->byref, raw, sizeof(void*)); break;
  }
}

}  // namespace platform::tlb

using namespace platform::tlb;

// S_OK means the call was made, not that the function succeeded: a callee's HRESULT arrives in
// pvargResult as VT_ERROR.
STDAPI DispCallFunc(void* pvInstance, ULONG_PTR oVft, CALLCONV cc, VARTYPE vtReturn, UINT cActuals,
                    VARTYPE* prgvt, VARIANTARG** prgpvarg, VARIANT* pvargResult) {
  if (cActuals && (!prgvt || !prgpvarg)) return E_INVALIDARG;
  if (cActuals > 255) return E_INVALIDARG;
  if (pvInstance && oVft % sizeof(void*) != 0) return E_INVALIDARG;
  if (!pvInstance && oVft == 0) return E_INVALIDARG;
  return platform::ComGuard([&]() -> HRESULT {
    UINT self = pvInstance ? 1 : 0;
    std::vector<ffi_type*> types(cActuals + self);
    std::vector<void*> values(cActuals + self);
    if (self) {
      types[0] = &ffi_type_pointer;
      values[0] = &pvInstance;
    }
    for (UINT i = 0; i < cActuals; ++i) {
      ffi_type* t = FfiTypeOf(prgvt[i]);
      // A null argument pointer gives E_INVALIDARG, even if its type is bad too; otherwise an
      // unusable type gives DISP_E_BADVARTYPE.
      if (!t || t == &ffi_type_void || !prgpvarg[i]) return prgpvarg[i] ? DISP_E_BADVARTYPE : E_INVALIDARG;
      types[self + i] = t;
      values[self + i] = ArgumentAddress(prgpvarg[i], prgvt[i]);
    }
    ffi_type* ret = FfiTypeOf(vtReturn);
    // A returned VARIANT takes 24 bytes and would not fit the 16-byte buffer below.
    if (!ret || vtReturn == VT_VARIANT) return DISP_E_BADVARTYPE;
    ffi_cif cif;
    if (ffi_prep_cif(&cif, FFI_DEFAULT_ABI, cActuals + self, ret, types.data()) != FFI_OK) return E_INVALIDARG;
    // With an instance, oVft is a byte offset into its vtable, so 24 selects slot 3 with 8-byte
    // pointers. Without one it is the function's address.
    void* fn = pvInstance ? (*static_cast<void***>(pvInstance))[oVft / sizeof(void*)] : reinterpret_cast<void*>(oVft);
    alignas(16) unsigned char raw[16] = {};
    ffi_call(&cif, FFI_FN(fn), raw, values.data());
    if (pvargResult) StoreResult(raw, vtReturn, pvargResult);
    return S_OK;
  });
}
