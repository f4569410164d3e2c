// The constant tables that describe one type library, as the IDL generator
// writes them (interfaces/generator/idlgen.py; the format is described in
// docs/idl.md). They are plain constant data with no constructors, so that a
// module's tables exist before any of its code runs. ITypeLib/ITypeInfo
// objects (platform/typelib.h) present them.
#pragma once

#include "platform/typelib.h"

// The format of these tables. A loader refuses tables of another version.
#define PLATFORM_TYPELIB_DATA_VERSION 2

// A type as a signature writes it, in a flat form of TYPEDESC: vt is the
// innermost type, wrapped in `pointers` levels of VT_PTR. IUnknown* is
// VT_UNKNOWN with no VT_PTR (the pointer is part of the type, as in TYPEDESC);
// IFoo* is VT_USERDEFINED(IFoo) under one VT_PTR; BSTR* is VT_BSTR under one.
// VT_USERDEFINED names an enum or interface by its index in the refs table.
// VT_SAFEARRAY has its element in elemVt/elemPointers/elemRef.
struct PlatformTlbTypeDesc {
  VARTYPE vt;
  BYTE pointers;
  SHORT ref;  // VT_USERDEFINED: index into PlatformTypeLibData::refs, else -1
  VARTYPE elemVt;  // VT_SAFEARRAY: element type, else VT_EMPTY
  BYTE elemPointers;
  SHORT elemRef;
};

// A parameter's [defaultvalue]: vt VT_EMPTY for none, VT_I4/VT_I8/VT_BOOL use
// i, VT_R8 uses r, VT_BSTR uses s.
struct PlatformTlbDefault {
  VARTYPE vt;
  LONGLONG i;
  double r;
  const OLECHAR* s;
};

struct PlatformTlbParam {
  const OLECHAR* name;  // as written; may be empty, never null
  PlatformTlbTypeDesc type;
  // The type automation sees: the base VARTYPE, VT_BYREF for a pointer to it,
  // VT_ARRAY for a SAFEARRAY, enums as VT_I4, interfaces as VT_UNKNOWN or
  // VT_DISPATCH (those deriving from IDispatch). VT_EMPTY when the type cannot
  // pass through automation.
  VARTYPE vt;
  USHORT flags;  // PARAMFLAG_*
  PlatformTlbDefault defaultValue;
};

struct PlatformTlbFunc {
  const OLECHAR* name;
  MEMBERID memid;
  INVOKEKIND invkind;
  // FUNC_PUREVIRTUAL (vtable interfaces), FUNC_DISPATCH (dispatch-only
  // interfaces) or FUNC_STATIC (functions of a module)
  FUNCKIND funckind;
  // Absolute vtable slot, counting IUnknown's 3 and IDispatch's 4 slots;
  // -1 for members of a dispatch-only interface.
  SHORT vtableSlot;
  WORD flags;  // FUNCFLAG_*
  PlatformTlbTypeDesc ret;  // as declared: HRESULT for interface methods
  VARTYPE retVt;  // as automation sees it: VT_ERROR for HRESULT, VT_EMPTY for void
  const PlatformTlbParam* params;
  SHORT paramCount;
  SHORT optionalCount;  // cParamsOpt: -1 for [vararg]
  const OLECHAR* helpString;  // null when none
  DWORD helpContext;
  const OLECHAR* entry;  // a module's function: its exported name; null otherwise
};

// An enum constant (VAR_CONST, with value) or a property of a dispatch-only
// interface (VAR_DISPATCH).
struct PlatformTlbVar {
  const OLECHAR* name;
  MEMBERID memid;
  VARKIND kind;
  WORD flags;  // VARFLAG_*
  PlatformTlbTypeDesc type;
  VARTYPE vt;
  LONG value;
  const OLECHAR* helpString;
  DWORD helpContext;
};

// An interface a coclass implements.
struct PlatformTlbImpl {
  SHORT ref;  // index into refs
  INT flags;  // IMPLTYPEFLAG_*
};

// One type. kind is TKIND_INTERFACE for vtable interfaces (dual ones have
// TYPEFLAG_FDUAL and are presented with both descriptions), TKIND_DISPATCH for
// dispatch-only interfaces, TKIND_ENUM, TKIND_COCLASS, TKIND_MODULE (functions
// a DLL exports).
struct PlatformTlbType {
  TYPEKIND kind;
  const OLECHAR* name;
  GUID guid;  // GUID_NULL for an enum without uuid
  WORD flags;  // TYPEFLAG_*
  SHORT base;  // interfaces: ref of the base interface, -1 for none
  WORD vtableSlots;  // interfaces: slots including the bases'
  const PlatformTlbFunc* funcs;
  WORD funcCount;
  const PlatformTlbVar* vars;
  WORD varCount;
  const PlatformTlbImpl* impls;
  WORD implCount;
  const OLECHAR* helpString;
  DWORD helpContext;
  const OLECHAR* dllName;  // TKIND_MODULE: the DLL that exports the functions; null otherwise
};

// A library that types of this one refer to (importlib).
struct PlatformTlbImport {
  GUID libid;
  WORD major;
  WORD minor;
  LCID lcid;
  const OLECHAR* fileName;  // as importlib wrote it, for messages
};

// A reference to a type: of this library (import -1, type = its index) or of
// an imported one (import = index into imports; found by guid, or by name when
// guid is GUID_NULL).
struct PlatformTlbRef {
  SHORT import;
  SHORT type;
  GUID guid;
  const OLECHAR* name;
};

struct PlatformTypeLibData {
  DWORD formatVersion;  // PLATFORM_TYPELIB_DATA_VERSION
  const OLECHAR* name;
  GUID libid;
  WORD major;
  WORD minor;
  LCID lcid;
  SYSKIND syskind;
  WORD flags;  // LIBFLAG_*
  const OLECHAR* helpString;
  const OLECHAR* helpFile;
  DWORD helpContext;
  const PlatformTlbType* types;
  UINT typeCount;
  const PlatformTlbRef* refs;
  UINT refCount;
  const PlatformTlbImport* imports;
  UINT importCount;
};

// The name of the function that a module carrying a type library exports.
#define PLATFORM_TYPELIB_EXPORT_NAME "PlatformGetTypeLibData"
typedef const PlatformTypeLibData* (*PlatformGetTypeLibDataFn)();

// Defines the module's exported PlatformGetTypeLibData returning accessor():
// write it once in a module that carries a type library (the generated
// <Name>_typelib_export.cpp does, when sorv_idl is given EXPORT).
#define PLATFORM_EXPORT_TYPELIB(accessor)                                                         \
  extern "C" PLATFORM_EXPORT const PlatformTypeLibData* PlatformGetTypeLibData() { return accessor(); }
