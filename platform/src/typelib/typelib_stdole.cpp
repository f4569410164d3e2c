// The built-in standard OLE automation library (stdole2.tlb, version 2.0):
// IUnknown, IDispatch and IEnumVARIANT, which every dual interface and every
// collection refers to. Their parameters are not automation types, so
// Invoke refuses them (DISP_E_BADVARTYPE) except where they are.
#include "typelib/typelib_internal.h"

namespace platform::tlb {

namespace {

// Describes the standard OLE library as constant tables built at compile time, so it exists
// without a module on disk. Parameter tables feed the function tables, these feed kTypes, and
// kStdOle ties the types and references together for StdOleTables to hand out. Links between
// tables are pointers with counts, or indexes into kRefs, written by hand, so adding, removing or
// reordering an entry means updating the places that refer to it.
constexpr PlatformTlbTypeDesc Td(VARTYPE vt, BYTE pointers = 0, SHORT ref = -1) {
  return {vt, pointers, ref, VT_EMPTY, 0, -1};
}
constexpr PlatformTlbDefault kNoDefault = {VT_EMPTY, 0, 0.0, nullptr};
constexpr USHORT kIn = PARAMFLAG_FIN;
constexpr USHORT kOut = PARAMFLAG_FOUT;
constexpr WORD kRestricted = FUNCFLAG_FRESTRICTED;
constexpr PlatformTlbTypeDesc kHresult = Td(VT_HRESULT);

// The type after each Td is what Invoke works with, and VT_EMPTY marks a parameter that has no
// automation type. The GUID reference is described as a plain void pointer.
constexpr PlatformTlbParam kQueryInterface[] = {
    {u"riid", Td(VT_VOID, 1), VT_EMPTY, kIn, kNoDefault},
    {u"ppvObj", Td(VT_VOID, 2), VT_EMPTY, kOut, kNoDefault},
};
// The numbers 0, 1 and 2 are the vtable slots that COM fixes for IUnknown, so the order cannot
// change. AddRef and Release return a count, not an HRESULT.
constexpr PlatformTlbFunc kUnknownFuncs[] = {
    {u"QueryInterface", 0x60000000, INVOKE_FUNC, FUNC_PUREVIRTUAL, 0, kRestricted, kHresult, VT_ERROR,
     kQueryInterface, 2, 0, nullptr, 0, nullptr},
    {u"AddRef", 0x60000001, INVOKE_FUNC, FUNC_PUREVIRTUAL, 1, kRestricted, Td(VT_UI4), VT_UI4, nullptr, 0, 0,
     nullptr, 0, nullptr},
    {u"Release", 0x60000002, INVOKE_FUNC, FUNC_PUREVIRTUAL, 2, kRestricted, Td(VT_UI4), VT_UI4, nullptr, 0, 0,
     nullptr, 0, nullptr},
};

// The one parameter of IDispatch's first method is a by-reference automation type, so it gets a
// real type instead of VT_EMPTY.
constexpr PlatformTlbParam kGetTypeInfoCount[] = {
    {u"pctinfo", Td(VT_UINT, 1), VT_BYREF | VT_UINT, kOut, kNoDefault},
};
// ITypeInfo has no entry in kTypes or kRefs, so the result is described as void** rather than as a
// user-defined type.
constexpr PlatformTlbParam kGetTypeInfo[] = {
    {u"itinfo", Td(VT_UINT), VT_UINT, kIn, kNoDefault},
    {u"lcid", Td(VT_UI4), VT_UI4, kIn, kNoDefault},
    {u"pptinfo", Td(VT_VOID, 2), VT_EMPTY, kOut, kNoDefault},
};
constexpr PlatformTlbParam kGetIDsOfNames[] = {
    {u"riid", Td(VT_VOID, 1), VT_EMPTY, kIn, kNoDefault},
    {u"rgszNames", Td(VT_I1, 2), VT_EMPTY, kIn, kNoDefault},
    {u"cNames", Td(VT_UINT), VT_UINT, kIn, kNoDefault},
    {u"lcid", Td(VT_UI4), VT_UI4, kIn, kNoDefault},
    {u"rgdispid", Td(VT_I4, 1), VT_EMPTY, kOut, kNoDefault},
};
// DISPPARAMS and EXCEPINFO have no entry in kTypes either and appear as void pointers.
constexpr PlatformTlbParam kInvoke[] = {
    {u"dispidMember", Td(VT_I4), VT_I4, kIn, kNoDefault},
    {u"riid", Td(VT_VOID, 1), VT_EMPTY, kIn, kNoDefault},
    {u"lcid", Td(VT_UI4), VT_UI4, kIn, kNoDefault},
    {u"wFlags", Td(VT_UI2), VT_UI2, kIn, kNoDefault},
    {u"pdispparams", Td(VT_VOID, 1), VT_EMPTY, kIn, kNoDefault},
    {u"pvarResult", Td(VT_VARIANT, 1), VT_EMPTY, kOut, kNoDefault},
    {u"pexcepinfo", Td(VT_VOID, 1), VT_EMPTY, kOut, kNoDefault},
    {u"puArgErr", Td(VT_UINT, 1), VT_EMPTY, kOut, kNoDefault},
};
// Only IDispatch's own methods are listed. Their slots start at 3 because IUnknown takes 0 to 2,
// and the counts 1, 3, 5 and 8 must equal the lengths of the parameter tables above.
constexpr PlatformTlbFunc kDispatchFuncs[] = {
    {u"GetTypeInfoCount", 0x60010000, INVOKE_FUNC, FUNC_PUREVIRTUAL, 3, kRestricted, kHresult, VT_ERROR,
     kGetTypeInfoCount, 1, 0, nullptr, 0, nullptr},
    {u"GetTypeInfo", 0x60010001, INVOKE_FUNC, FUNC_PUREVIRTUAL, 4, kRestricted, kHresult, VT_ERROR, kGetTypeInfo,
     3, 0, nullptr, 0, nullptr},
    {u"GetIDsOfNames", 0x60010002, INVOKE_FUNC, FUNC_PUREVIRTUAL, 5, kRestricted, kHresult, VT_ERROR,
     kGetIDsOfNames, 5, 0, nullptr, 0, nullptr},
    {u"Invoke", 0x60010003, INVOKE_FUNC, FUNC_PUREVIRTUAL, 6, kRestricted, kHresult, VT_ERROR, kInvoke, 8, 0,
     nullptr, 0, nullptr},
};

// rgVar is an array the caller supplies and Next fills, hence both direction flags.
constexpr PlatformTlbParam kNext[] = {
    {u"celt", Td(VT_UI4), VT_UI4, kIn, kNoDefault},
    {u"rgVar", Td(VT_VARIANT, 1), VT_EMPTY, kIn | kOut, kNoDefault},
    {u"pCeltFetched", Td(VT_UI4, 1), VT_EMPTY, kOut, kNoDefault},
};
constexpr PlatformTlbParam kSkip[] = {
    {u"celt", Td(VT_UI4), VT_UI4, kIn, kNoDefault},
};
// The last argument of Td is an index into kRefs: 1 is IEnumVARIANT, here behind two pointers. For
// Invoke it is simply a by-reference IUnknown.
constexpr PlatformTlbParam kClone[] = {
    {u"ppEnum", Td(VT_USERDEFINED, 2, 1), VT_BYREF | VT_UNKNOWN, kOut, kNoDefault},
};
// These methods are not marked restricted, unlike those of IUnknown and IDispatch. The member ids
// repeat those in kDispatchFuncs, which does no harm as each table belongs to a different type.
constexpr PlatformTlbFunc kEnumFuncs[] = {
    {u"Next", 0x60010000, INVOKE_FUNC, FUNC_PUREVIRTUAL, 3, 0, kHresult, VT_ERROR, kNext, 3, 0, nullptr, 0, nullptr},
    {u"Skip", 0x60010001, INVOKE_FUNC, FUNC_PUREVIRTUAL, 4, 0, kHresult, VT_ERROR, kSkip, 1, 0, nullptr, 0, nullptr},
    {u"Reset", 0x60010002, INVOKE_FUNC, FUNC_PUREVIRTUAL, 5, 0, kHresult, VT_ERROR, nullptr, 0, 0, nullptr, 0, nullptr},
    {u"Clone", 0x60010003, INVOKE_FUNC, FUNC_PUREVIRTUAL, 6, 0, kHresult, VT_ERROR, kClone, 1, 0, nullptr, 0, nullptr},
};

// The second number in each entry is the position of that interface in kTypes, 0 for IUnknown and
// 2 for IEnumVARIANT, so the order of the two tables is linked.
constexpr PlatformTlbRef kRefs[] = {
    {-1, 0, {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}}, u"IUnknown"},
    {-1, 2, {0x00020404, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}}, u"IEnumVARIANT"},
};

// IUnknown has no base, shown by -1, while the other two name entry 0, IUnknown, as theirs. The
// vtable totals include inherited slots: 3 for IUnknown, then 3 + 4 = 7 for the others.
constexpr PlatformTlbType kTypes[] = {
    {TKIND_INTERFACE, u"IUnknown", {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}},
     TYPEFLAG_FHIDDEN, -1, 3, kUnknownFuncs, 3, nullptr, 0, nullptr, 0, nullptr, 0, nullptr},
    {TKIND_INTERFACE, u"IDispatch", {0x00020400, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}},
     TYPEFLAG_FOLEAUTOMATION | TYPEFLAG_FDISPATCHABLE, 0, 7, kDispatchFuncs, 4, nullptr, 0, nullptr, 0, nullptr,
     0, nullptr},
    {TKIND_INTERFACE, u"IEnumVARIANT",
     {0x00020404, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}}, TYPEFLAG_FHIDDEN, 0, 7,
     kEnumFuncs, 4, nullptr, 0, nullptr, 0, nullptr, 0, nullptr},
};

// The GUID and version 2.0 must match what LoadRegTypeLib searches for among live libraries, or a
// live copy would not be found. The loader calls ValidateTables on a module's tables but not on
// these, so the counts 3 and 2 have to be right here.
constexpr PlatformTypeLibData kStdOle = {
    PLATFORM_TYPELIB_DATA_VERSION,
    u"stdole",
    {0x00020430, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}},
    2,
    0,
    0,
    SYS_WIN64,
    LIBFLAG_FHASDISKIMAGE,
    u"OLE Automation",
    nullptr,
    0,
    kTypes,
    3,
    kRefs,
    2,
    nullptr,
    0,
};

}  // namespace

// The tables have static storage, so the pointer stays valid and nobody frees it.
const PlatformTypeLibData* StdOleTables() { return &kStdOle; }

}  // namespace platform::tlb
