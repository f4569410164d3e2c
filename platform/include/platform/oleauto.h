// OLE Automation run time: BSTR allocation, VARIANT handling and coercion,
// SAFEARRAY, DATE conversion and the per-thread error info.
//
// Text conversions use one fixed, locale-independent form whatever LCID is
// passed (see VariantChangeTypeEx). All functions may be called from any thread;
// a VARIANT, BSTR or SAFEARRAY itself is not guarded and belongs to one thread
// at a time, as on the platform.
#pragma once

#include "platform/oaidl.h"

// ---- BSTR ------------------------------------------------------------------
// A BSTR points at UTF-16 characters preceded by a 4-byte byte count and
// followed by a zero character. It may hold embedded zeros; a null BSTR is an
// empty string of length 0. Free every BSTR with SysFreeString.

// A copy of the zero-terminated psz; null when psz is null or memory runs out.
PLATFORM_API BSTR SysAllocString(const OLECHAR* psz);
// A BSTR of ui characters copied from strIn (zeros included); when strIn is
// null the characters are zero. Null when memory runs out or ui is too large.
PLATFORM_API BSTR SysAllocStringLen(const OLECHAR* strIn, UINT ui);
// A BSTR of len bytes copied from psz (zero bytes when psz is null); len may be
// odd. Two zero bytes follow the data. Null when memory runs out.
PLATFORM_API BSTR SysAllocStringByteLen(LPCSTR psz, UINT len);
// Replaces *pbstr by a copy of psz (which may point into *pbstr) and frees the
// old string. TRUE on success; FALSE leaves *pbstr unchanged.
PLATFORM_API INT SysReAllocString(BSTR* pbstr, const OLECHAR* psz);
// As SysReAllocString with len characters; when psz is null the old characters
// are kept (up to len) and the rest are zero.
PLATFORM_API INT SysReAllocStringLen(BSTR* pbstr, const OLECHAR* psz, unsigned int len);
// Length in characters (byte count / 2); 0 for null.
PLATFORM_API UINT SysStringLen(BSTR bstr);
// Length in bytes; 0 for null.
PLATFORM_API UINT SysStringByteLen(BSTR bstr);
// Frees a BSTR; null is ignored.
PLATFORM_API void SysFreeString(BSTR bstrString);

// Results of VarBstrCmp (returned as the HRESULT value).
#define VARCMP_LT 0
#define VARCMP_EQ 1
#define VARCMP_GT 2
#define VARCMP_NULL 3

#ifndef NORM_IGNORECASE
#define NORM_IGNORECASE 0x00000001
#endif

// Compares two BSTRs over their full lengths (embedded zeros count); null
// equals empty. NORM_IGNORECASE in dwFlags compares by platform::FoldUpper,
// otherwise the comparison is ordinal by UTF-16 code unit. lcid is ignored.
// Returns VARCMP_LT, VARCMP_EQ or VARCMP_GT.
PLATFORM_API HRESULT VarBstrCmp(BSTR bstrLeft, BSTR bstrRight, LCID lcid, ULONG dwFlags);
// *pbstrResult = left followed by right (nulls count as empty), never null on
// success. E_INVALIDARG for a null pbstrResult, E_OUTOFMEMORY.
PLATFORM_API HRESULT VarBstrCat(BSTR bstrLeft, BSTR bstrRight, BSTR* pbstrResult);

// ---- VARIANT ---------------------------------------------------------------

// Flags of VariantChangeType(Ex).
#define VARIANT_NOVALUEPROP 0x01  // do not read the Value property (DISPID_VALUE) of objects
#define VARIANT_ALPHABOOL 0x02    // VT_BOOL -> "True"/"False" instead of "-1"/"0" (read always)
#define VARIANT_NOUSEROVERRIDE 0x04
#define VARIANT_CALENDAR_HIJRI 0x08
#define VARIANT_LOCALBOOL 0x10  // same as VARIANT_ALPHABOOL here: the names are not localized
#define VARIANT_CALENDAR_THAI 0x20
#define VARIANT_CALENDAR_GREGORIAN 0x40
#define VARIANT_USE_NLS 0x80

// Sets vt to VT_EMPTY.
PLATFORM_API void VariantInit(VARIANTARG* pvarg);
// Frees what pvarg owns (BSTR, interface reference, array) and sets VT_EMPTY.
// A VT_BYREF variant owns nothing and is only reset. DISP_E_BADVARTYPE for an
// invalid or unsupported vt (VT_RECORD), DISP_E_ARRAYISLOCKED when the array is
// locked; on failure pvarg is unchanged.
PLATFORM_API HRESULT VariantClear(VARIANTARG* pvarg);
// Clears pvargDest, then copies pvargSrc into it: BSTRs and arrays are
// duplicated, interfaces AddRef'd, VT_BYREF pointers copied as they are.
// On failure pvargDest is VT_EMPTY (or unchanged when it could not be cleared).
PLATFORM_API HRESULT VariantCopy(VARIANTARG* pvargDest, const VARIANTARG* pvargSrc);
// As VariantCopy, but a VT_BYREF source is replaced by a copy of the value it
// points to. pvarDest may equal pvargSrc. E_INVALIDARG for a null reference or
// a VT_VARIANT|VT_BYREF that points at another by-reference variant. When the
// source is by reference and the copy fails, pvarDest is unchanged.
PLATFORM_API HRESULT VariantCopyInd(VARIANT* pvarDest, const VARIANTARG* pvargSrc);

// Converts pvarSrc (dereferencing VT_BYREF) to type vt and stores the result in
// pvargDest, which may equal pvarSrc. pvargDest is cleared first only when the
// conversion succeeds; on failure it is unchanged.
// Supported: VT_EMPTY, VT_NULL, VT_I1..VT_I8, VT_UI1..VT_UI8, VT_INT, VT_UINT,
// VT_R4, VT_R8, VT_CY, VT_DATE, VT_BOOL, VT_BSTR, VT_ERROR (from itself only),
// VT_UNKNOWN, VT_DISPATCH and VT_ARRAY types (to the same type only).
// Rules callers can see:
//  - floating point and currency to integer round half to even
//    (1.5 -> 2, 2.5 -> 2, -2.5 -> -2); out of range -> DISP_E_OVERFLOW.
//  - VT_EMPTY becomes 0, "" or VARIANT_FALSE; VT_NULL only converts to VT_NULL
//    and VT_EMPTY; converting to VT_EMPTY clears.
//  - VT_BOOL is VARIANT_TRUE (-1) or VARIANT_FALSE; to unsigned types TRUE
//    has all bits set (255 for VT_UI1). To VT_BSTR it is "-1"/"0", or
//    "True"/"False" with VARIANT_ALPHABOOL or VARIANT_LOCALBOOL.
//  - Strings are read in the invariant form: surrounding white space, a
//    leading or trailing sign or parentheses for negatives, ',' between
//    integer digits, '.' as decimal point, an exponent ("1e3", "1D3"), and
//    "&H1F" (hex) or "&O17" (octal) integers; for signed targets a hex or octal
//    value that fits the type's width is its bit pattern ("&HFFFF" -> -1 as
//    VT_I2). A number beyond the range of a double is DISP_E_OVERFLOW for
//    every numeric type and VT_BOOL. "True"/"False" (any case) become VT_BOOL
//    whatever the flags. Anything else -> DISP_E_TYPEMISMATCH.
//  - Numbers become text with up to 15 significant digits for VT_R8 and 7
//    for VT_R4, trailing zeros dropped, in exponent form when the exponent is
//    below -4 or not below the digit count (C's "%.15G"): "1.5", "0.1",
//    "1E+20", "-2.5E-05". NaN and infinities give "NaN", "Infinity",
//    "-Infinity". VT_CY prints up to 4 decimals.
//  - VT_DATE <-> VT_BSTR uses "M/D/YYYY h:mm:ss AM" (the date alone when the
//    time is midnight, the time alone on day 0, i.e. 12/30/1899), rounded to
//    the second; reading also accepts 24-hour times, fractions of seconds,
//    YYYY-MM-DD dates, a 'T' between date and time and two-digit years
//    (00-29 -> 20xx, 30-99 -> 19xx). A plain number is not a date string.
//    Numbers convert to VT_DATE as day counts within the valid DATE range.
//  - Objects (VT_DISPATCH) convert through their Value property unless
//    VARIANT_NOVALUEPROP; VT_UNKNOWN <-> VT_DISPATCH go through QueryInterface.
// Errors: E_INVALIDARG for null pointers, DISP_E_BADVARTYPE for invalid or
// unsupported types (VT_DECIMAL, VT_RECORD), DISP_E_TYPEMISMATCH,
// DISP_E_OVERFLOW, E_OUTOFMEMORY.
PLATFORM_API HRESULT VariantChangeType(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc, USHORT wFlags, VARTYPE vt);
// As VariantChangeType; lcid is accepted and ignored (the invariant form is
// always used).
PLATFORM_API HRESULT VariantChangeTypeEx(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc, LCID lcid, USHORT wFlags,
                                         VARTYPE vt);

// ---- SAFEARRAY ---------------------------------------------------------------
// Bounds passed to SafeArrayCreate and indices passed to the element functions
// are in "source" order: element 0 is the leftmost dimension. The descriptor
// stores the bounds reversed (rgsabound[0] is the rightmost dimension).
// Elements are column-major: for bounds {2, 3} with lower bounds 0, element
// [j,k] is at flat position j + 2*k. Element kinds: VT_I1, VT_I2, VT_I4, VT_I8,
// VT_UI1, VT_UI2, VT_UI4, VT_UI8, VT_INT, VT_UINT, VT_R4, VT_R8, VT_BOOL,
// VT_DATE, VT_CY, VT_ERROR, VT_BSTR, VT_VARIANT, VT_UNKNOWN, VT_DISPATCH.

// A new array of zeroed elements, or null for an unsupported vt, cDims 0,
// a total size that does not fit in memory, or lack of memory.
PLATFORM_API SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT cDims, SAFEARRAYBOUND* rgsabound);
// A new one-dimensional array; null as for SafeArrayCreate.
PLATFORM_API SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lLbound, ULONG cElements);
// Frees the elements (BSTRs, references, variants), the data and the
// descriptor. Null is S_OK; DISP_E_ARRAYISLOCKED while locked (nothing freed).
PLATFORM_API HRESULT SafeArrayDestroy(SAFEARRAY* psa);
// Frees the elements and the data, keeps the descriptor (pvData becomes null;
// a FADF_STATIC array keeps its memory, zeroed). DISP_E_ARRAYISLOCKED while locked.
PLATFORM_API HRESULT SafeArrayDestroyData(SAFEARRAY* psa);
// A descriptor with cDims zeroed bounds and no data. E_INVALIDARG for cDims 0
// or above 65535 or a null ppsaOut.
PLATFORM_API HRESULT SafeArrayAllocDescriptor(UINT cDims, SAFEARRAY** ppsaOut);
// As SafeArrayAllocDescriptor, with the element size and kind of vt set.
PLATFORM_API HRESULT SafeArrayAllocDescriptorEx(VARTYPE vt, UINT cDims, SAFEARRAY** ppsaOut);
// Allocates zeroed data for the descriptor's bounds and cbElements.
// E_OUTOFMEMORY when the size does not fit in memory.
PLATFORM_API HRESULT SafeArrayAllocData(SAFEARRAY* psa);
// Frees a descriptor (not its data). DISP_E_ARRAYISLOCKED while locked.
PLATFORM_API HRESULT SafeArrayDestroyDescriptor(SAFEARRAY* psa);
// Changes the rightmost dimension (the last bound given to SafeArrayCreate,
// rgsabound[0] in the descriptor) to *psaboundNew, its lower bound included.
// Elements that remain keep their values; removed ones are freed, new ones
// zeroed. DISP_E_ARRAYISLOCKED while locked, E_INVALIDARG for a fixed-size array.
PLATFORM_API HRESULT SafeArrayRedim(SAFEARRAY* psa, SAFEARRAYBOUND* psaboundNew);
// Lock count: a locked array cannot be destroyed or resized. Lock fails with
// E_UNEXPECTED past 65535 locks, Unlock with E_UNEXPECTED when not locked.
PLATFORM_API HRESULT SafeArrayLock(SAFEARRAY* psa);
PLATFORM_API HRESULT SafeArrayUnlock(SAFEARRAY* psa);
// Locks the array and returns pvData; pair with SafeArrayUnaccessData.
PLATFORM_API HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** ppvData);
PLATFORM_API HRESULT SafeArrayUnaccessData(SAFEARRAY* psa);
// Copies one element out. For VT_BSTR *pv is a BSTR* receiving a new copy;
// for VT_VARIANT pv is a VARIANT* treated as uninitialized and receiving a deep
// copy; for interfaces pv receives an AddRef'd pointer; otherwise cbElements
// bytes are copied. DISP_E_BADINDEX for an index out of bounds.
PLATFORM_API HRESULT SafeArrayGetElement(SAFEARRAY* psa, LONG* rgIndices, void* pv);
// Stores one element, freeing the old one. For VT_BSTR pv is the BSTR itself
// (copied), for interfaces the interface pointer itself (AddRef'd), for
// VT_VARIANT a VARIANT* (deep copied); otherwise pv points at cbElements bytes.
PLATFORM_API HRESULT SafeArrayPutElement(SAFEARRAY* psa, LONG* rgIndices, void* pv);
// The address of one element. DISP_E_BADINDEX for an index out of bounds.
PLATFORM_API HRESULT SafeArrayPtrOfIndex(SAFEARRAY* psa, LONG* rgIndices, void** ppvData);
// Number of dimensions; 0 for null.
PLATFORM_API UINT SafeArrayGetDim(SAFEARRAY* psa);
// Element size in bytes; 0 for null.
PLATFORM_API UINT SafeArrayGetElemsize(SAFEARRAY* psa);
// Bounds of dimension nDim, counted from 1 = leftmost. DISP_E_BADINDEX for
// nDim out of range, E_INVALIDARG for null pointers.
PLATFORM_API HRESULT SafeArrayGetLBound(SAFEARRAY* psa, UINT nDim, LONG* plLbound);
PLATFORM_API HRESULT SafeArrayGetUBound(SAFEARRAY* psa, UINT nDim, LONG* plUbound);
// The element type. E_INVALIDARG when the descriptor does not record one.
PLATFORM_API HRESULT SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* pvt);
// A deep copy of psa (null for null). E_OUTOFMEMORY, E_INVALIDARG.
PLATFORM_API HRESULT SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** ppsaOut);
// Deep-copies the elements of psaSource into psaTarget, which must have the
// same dimensions, bounds and element size (E_INVALIDARG otherwise).
PLATFORM_API HRESULT SafeArrayCopyData(SAFEARRAY* psaSource, SAFEARRAY* psaTarget);

// ---- DATE --------------------------------------------------------------------
// A DATE counts days from 1899-12-30 00:00; the fraction is the time of day,
// counted forward from midnight also for negative dates (-1.25 is 1899-12-29
// 06:00). Valid dates run from 0100-01-01 (-657434) to 9999-12-31 (2958465).

// TRUE and the DATE for a valid SYSTEMTIME (wDayOfWeek and, as documented for
// the platform, wMilliseconds are ignored); FALSE for fields out of range.
PLATFORM_API INT SystemTimeToVariantTime(LPSYSTEMTIME lpSystemTime, DOUBLE* pvtime);
// TRUE and the calendar time of vtime rounded to the millisecond (wDayOfWeek
// and wMilliseconds set); FALSE outside the valid range.
PLATFORM_API INT VariantTimeToSystemTime(DOUBLE vtime, LPSYSTEMTIME lpSystemTime);

// ---- Error info ---------------------------------------------------------------
// Each thread has one current error object. It is released when the thread ends.

// A new, empty error object; QueryInterface gives its IErrorInfo.
PLATFORM_API HRESULT CreateErrorInfo(ICreateErrorInfo** pperrinfo);
// Makes perrinfo (AddRef'd; may be null to clear) the calling thread's current
// error object, releasing the previous one. dwReserved must be 0 (E_INVALIDARG).
PLATFORM_API HRESULT SetErrorInfo(ULONG dwReserved, IErrorInfo* perrinfo);
// Hands the calling thread's current error object to the caller and clears the
// slot: S_OK with the object, or S_FALSE and null when there is none.
PLATFORM_API HRESULT GetErrorInfo(ULONG dwReserved, IErrorInfo** pperrinfo);

// ---- VARIANT accessors, as the platform spells them ----------------------------
#define V_VT(X) ((X)->vt)
#define V_ISBYREF(X) (V_VT(X) & VT_BYREF)
#define V_ISARRAY(X) (V_VT(X) & VT_ARRAY)
#define V_ISVECTOR(X) (V_VT(X) & VT_VECTOR)
#define V_NONE(X) V_I2(X)
#define V_UI1(X) ((X)->bVal)
#define V_UI1REF(X) ((X)->pbVal)
#define V_I1(X) ((X)->cVal)
#define V_I1REF(X) ((X)->pcVal)
#define V_I2(X) ((X)->iVal)
#define V_I2REF(X) ((X)->piVal)
#define V_UI2(X) ((X)->uiVal)
#define V_UI2REF(X) ((X)->puiVal)
#define V_I4(X) ((X)->lVal)
#define V_I4REF(X) ((X)->plVal)
#define V_UI4(X) ((X)->ulVal)
#define V_UI4REF(X) ((X)->pulVal)
#define V_I8(X) ((X)->llVal)
#define V_I8REF(X) ((X)->pllVal)
#define V_UI8(X) ((X)->ullVal)
#define V_UI8REF(X) ((X)->pullVal)
#define V_INT(X) ((X)->intVal)
#define V_INTREF(X) ((X)->pintVal)
#define V_UINT(X) ((X)->uintVal)
#define V_UINTREF(X) ((X)->puintVal)
#define V_R4(X) ((X)->fltVal)
#define V_R4REF(X) ((X)->pfltVal)
#define V_R8(X) ((X)->dblVal)
#define V_R8REF(X) ((X)->pdblVal)
#define V_BOOL(X) ((X)->boolVal)
#define V_BOOLREF(X) ((X)->pboolVal)
#define V_ERROR(X) ((X)->scode)
#define V_ERRORREF(X) ((X)->pscode)
#define V_CY(X) ((X)->cyVal)
#define V_CYREF(X) ((X)->pcyVal)
#define V_DATE(X) ((X)->date)
#define V_DATEREF(X) ((X)->pdate)
#define V_BSTR(X) ((X)->bstrVal)
#define V_BSTRREF(X) ((X)->pbstrVal)
#define V_UNKNOWN(X) ((X)->punkVal)
#define V_UNKNOWNREF(X) ((X)->ppunkVal)
#define V_DISPATCH(X) ((X)->pdispVal)
#define V_DISPATCHREF(X) ((X)->ppdispVal)
#define V_ARRAY(X) ((X)->parray)
#define V_ARRAYREF(X) ((X)->pparray)
#define V_BYREF(X) ((X)->byref)
#define V_VARIANTREF(X) ((X)->pvarVal)
#define V_RECORD(X) ((X)->pvRecord)
#define V_RECORDINFO(X) ((X)->pRecInfo)
