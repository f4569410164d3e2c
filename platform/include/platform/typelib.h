// Type information: ITypeInfo and ITypeLib over the constant tables that the
// IDL generator writes (platform/typelib_data.h), loading type libraries from
// the modules that carry them, their registration, and automation dispatch
// through type information (DispCallFunc, DispInvoke).
//
// A type library "file" is a shared library that exports
// PlatformGetTypeLibData (as the platform embeds type libraries in DLLs); a
// file named *.tlb or *.olb is such a shared library too. The platform's
// TYPELIB registry layout is kept, with "linux64" as the name of this
// platform's subkey where the platform writes "win32" or "win64":
//
//   HKCR\TypeLib\{LIBID}\<major>.<minor>            = help string (or name)
//   HKCR\TypeLib\{LIBID}\<major>.<minor>\<lcid>\linux64 = module path
//   HKCR\TypeLib\{LIBID}\<major>.<minor>\FLAGS      = LIBFLAG_* in decimal
//   HKCR\TypeLib\{LIBID}\<major>.<minor>\HELPDIR    = help folder
//   HKCR\Interface\{IID}                            = interface name
//        \ProxyStubClsid, \ProxyStubClsid32         = the automation marshaler
//        \TypeLib = {LIBID}, value Version = "<major>.<minor>"
//
// Versions and locales are written in lower-case hexadecimal without leading
// zeros ("1.0", "409", "0"), as the platform writes them. SYS_WIN64 stands for
// this platform's 64-bit code (subkey linux64), SYS_WIN32 for 32-bit code
// (subkey linux32).
#pragma once

#include "platform/locale_ids.h"
#include "platform/oaidl.h"
#include "platform/oleauto.h"

struct ITypeInfo;
struct ITypeLib;
struct ITypeComp;
struct PlatformTypeLibData;

inline constexpr IID IID_ITypeInfo = {0x00020401, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_ITypeLib = {0x00020402, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_ITypeComp = {0x00020403, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// The standard OLE automation library (stdole2.tlb): IUnknown, IDispatch,
// IEnumVARIANT. The platform carries it built in.
inline constexpr GUID LIBID_stdole = {0x00020430, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// The marshalers that type library registration names: the OLE automation
// marshaler for dual and [oleautomation] interfaces, the dispatch marshaler
// for dispatch-only interfaces.
inline constexpr CLSID CLSID_PSOAInterface = {
    0x00020424, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr CLSID CLSID_PSDispatch = {
    0x00020420, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

typedef enum tagTYPEKIND {
  TKIND_ENUM = 0,
  TKIND_RECORD = 1,
  TKIND_MODULE = 2,
  TKIND_INTERFACE = 3,
  TKIND_DISPATCH = 4,
  TKIND_COCLASS = 5,
  TKIND_ALIAS = 6,
  TKIND_UNION = 7,
  TKIND_MAX = 8
} TYPEKIND;

typedef enum tagFUNCKIND {
  FUNC_VIRTUAL = 0,
  FUNC_PUREVIRTUAL = 1,
  FUNC_NONVIRTUAL = 2,
  FUNC_STATIC = 3,
  FUNC_DISPATCH = 4
} FUNCKIND;

typedef enum tagINVOKEKIND {
  INVOKE_FUNC = 1,
  INVOKE_PROPERTYGET = 2,
  INVOKE_PROPERTYPUT = 4,
  INVOKE_PROPERTYPUTREF = 8
} INVOKEKIND;

typedef enum tagVARKIND { VAR_PERINSTANCE = 0, VAR_STATIC = 1, VAR_CONST = 2, VAR_DISPATCH = 3 } VARKIND;

// Calling conventions. On this platform every convention is the C calling
// convention of the processor; the names are kept for code that passes them.
typedef enum tagCALLCONV {
  CC_FASTCALL = 0,
  CC_CDECL = 1,
  CC_MSCPASCAL = 2,
  CC_PASCAL = 2,
  CC_MACPASCAL = 3,
  CC_STDCALL = 4,
  CC_FPFASTCALL = 5,
  CC_SYSCALL = 6,
  CC_MPWCDECL = 7,
  CC_MPWPASCAL = 8,
  CC_MAX = 9
} CALLCONV;

typedef enum tagSYSKIND { SYS_WIN16 = 0, SYS_WIN32 = 1, SYS_MAC = 2, SYS_WIN64 = 3 } SYSKIND;

typedef enum tagREGKIND { REGKIND_DEFAULT = 0, REGKIND_REGISTER = 1, REGKIND_NONE = 2 } REGKIND;

typedef enum tagLIBFLAGS {
  LIBFLAG_FRESTRICTED = 0x1,
  LIBFLAG_FCONTROL = 0x2,
  LIBFLAG_FHIDDEN = 0x4,
  LIBFLAG_FHASDISKIMAGE = 0x8
} LIBFLAGS;

typedef enum tagTYPEFLAGS {
  TYPEFLAG_FAPPOBJECT = 0x1,
  TYPEFLAG_FCANCREATE = 0x2,
  TYPEFLAG_FLICENSED = 0x4,
  TYPEFLAG_FPREDECLID = 0x8,
  TYPEFLAG_FHIDDEN = 0x10,
  TYPEFLAG_FCONTROL = 0x20,
  TYPEFLAG_FDUAL = 0x40,
  TYPEFLAG_FNONEXTENSIBLE = 0x80,
  TYPEFLAG_FOLEAUTOMATION = 0x100,
  TYPEFLAG_FRESTRICTED = 0x200,
  TYPEFLAG_FAGGREGATABLE = 0x400,
  TYPEFLAG_FREPLACEABLE = 0x800,
  TYPEFLAG_FDISPATCHABLE = 0x1000,
  TYPEFLAG_FREVERSEBIND = 0x2000,
  TYPEFLAG_FPROXY = 0x4000
} TYPEFLAGS;

typedef enum tagFUNCFLAGS {
  FUNCFLAG_FRESTRICTED = 0x1,
  FUNCFLAG_FSOURCE = 0x2,
  FUNCFLAG_FBINDABLE = 0x4,
  FUNCFLAG_FREQUESTEDIT = 0x8,
  FUNCFLAG_FDISPLAYBIND = 0x10,
  FUNCFLAG_FDEFAULTBIND = 0x20,
  FUNCFLAG_FHIDDEN = 0x40,
  FUNCFLAG_FUSESGETLASTERROR = 0x80,
  FUNCFLAG_FDEFAULTCOLLELEM = 0x100,
  FUNCFLAG_FUIDEFAULT = 0x200,
  FUNCFLAG_FNONBROWSABLE = 0x400,
  FUNCFLAG_FREPLACEABLE = 0x800,
  FUNCFLAG_FIMMEDIATEBIND = 0x1000
} FUNCFLAGS;

typedef enum tagVARFLAGS {
  VARFLAG_FREADONLY = 0x1,
  VARFLAG_FSOURCE = 0x2,
  VARFLAG_FBINDABLE = 0x4,
  VARFLAG_FREQUESTEDIT = 0x8,
  VARFLAG_FDISPLAYBIND = 0x10,
  VARFLAG_FDEFAULTBIND = 0x20,
  VARFLAG_FHIDDEN = 0x40,
  VARFLAG_FRESTRICTED = 0x80,
  VARFLAG_FDEFAULTCOLLELEM = 0x100,
  VARFLAG_FUIDEFAULT = 0x200,
  VARFLAG_FNONBROWSABLE = 0x400,
  VARFLAG_FREPLACEABLE = 0x800,
  VARFLAG_FIMMEDIATEBIND = 0x1000
} VARFLAGS;

#define PARAMFLAG_NONE 0x0
#define PARAMFLAG_FIN 0x1
#define PARAMFLAG_FOUT 0x2
#define PARAMFLAG_FLCID 0x4
#define PARAMFLAG_FRETVAL 0x8
#define PARAMFLAG_FOPT 0x10
#define PARAMFLAG_FHASDEFAULT 0x20
#define PARAMFLAG_FHASCUSTDATA 0x40

#define IMPLTYPEFLAG_FDEFAULT 0x1
#define IMPLTYPEFLAG_FSOURCE 0x2
#define IMPLTYPEFLAG_FRESTRICTED 0x4
#define IMPLTYPEFLAG_FDEFAULTVTABLE 0x8

#define MEMBERID_NIL DISPID_UNKNOWN
#define ID_DEFAULTINST (-2)

// A reference to another type, valid within one ITypeInfo (GetRefTypeInfo).
typedef DWORD HREFTYPE;

struct tagARRAYDESC;
// The type of a parameter, result or variable. vt VT_PTR: lptdesc is the type
// pointed to; VT_SAFEARRAY: lptdesc is the element type; VT_USERDEFINED:
// hreftype names the type (an enum or an interface); VT_CARRAY: lpadesc.
typedef struct tagTYPEDESC {
  union {
    struct tagTYPEDESC* lptdesc;
    struct tagARRAYDESC* lpadesc;
    HREFTYPE hreftype;
  };
  VARTYPE vt;
} TYPEDESC;

typedef struct tagARRAYDESC {
  TYPEDESC tdescElem;
  USHORT cDims;
  SAFEARRAYBOUND rgbounds[1];
} ARRAYDESC;

// A parameter's default value ([defaultvalue]); cBytes is sizeof(PARAMDESCEX).
typedef struct tagPARAMDESCEX {
  ULONG cBytes;
  VARIANTARG varDefaultValue;
} PARAMDESCEX, *LPPARAMDESCEX;

// pparamdescex is set when wParamFlags has PARAMFLAG_FHASDEFAULT.
typedef struct tagPARAMDESC {
  LPPARAMDESCEX pparamdescex;
  USHORT wParamFlags;
} PARAMDESC, *LPPARAMDESC;

typedef struct tagIDLDESC {
  ULONG_PTR dwReserved;
  USHORT wIDLFlags;
} IDLDESC, *LPIDLDESC;

typedef struct tagELEMDESC {
  TYPEDESC tdesc;
  union {
    IDLDESC idldesc;
    PARAMDESC paramdesc;
  };
} ELEMDESC, *LPELEMDESC;

// What GetTypeAttr returns. cbSizeVft is the size of the vtable in bytes
// (slots * sizeof(void*)); cFuncs/cVars/cImplTypes count the entries that
// GetFuncDesc/GetVarDesc/GetRefTypeOfImplType accept.
typedef struct tagTYPEATTR {
  GUID guid;
  LCID lcid;
  DWORD dwReserved;
  MEMBERID memidConstructor;
  MEMBERID memidDestructor;
  LPOLESTR lpstrSchema;
  ULONG cbSizeInstance;
  TYPEKIND typekind;
  WORD cFuncs;
  WORD cVars;
  WORD cImplTypes;
  WORD cbSizeVft;
  WORD cbAlignment;
  WORD wTypeFlags;
  WORD wMajorVerNum;
  WORD wMinorVerNum;
  TYPEDESC tdescAlias;
  IDLDESC idldescType;
} TYPEATTR, *LPTYPEATTR;

// One function. oVft is the byte offset of its vtable slot (FUNC_PUREVIRTUAL)
// or 0 (FUNC_DISPATCH). cParamsOpt is the number of optional parameters, -1
// for [vararg].
typedef struct tagFUNCDESC {
  MEMBERID memid;
  SCODE* lprgscode;
  ELEMDESC* lprgelemdescParam;
  FUNCKIND funckind;
  INVOKEKIND invkind;
  CALLCONV callconv;
  SHORT cParams;
  SHORT cParamsOpt;
  SHORT oVft;
  SHORT cScodes;
  ELEMDESC elemdescFunc;
  WORD wFuncFlags;
} FUNCDESC, *LPFUNCDESC;

// One variable: an enum constant (VAR_CONST, lpvarValue) or a property of a
// dispatch interface (VAR_DISPATCH).
typedef struct tagVARDESC {
  MEMBERID memid;
  LPOLESTR lpstrSchema;
  union {
    ULONG oInst;
    VARIANT* lpvarValue;
  };
  ELEMDESC elemdescVar;
  WORD wVarFlags;
  VARKIND varkind;
} VARDESC, *LPVARDESC;

typedef struct tagTLIBATTR {
  GUID guid;
  LCID lcid;
  SYSKIND syskind;
  WORD wMajorVerNum;
  WORD wMinorVerNum;
  WORD wLibFlags;
} TLIBATTR, *LPTLIBATTR;

// The description of one type of a type library. Every method may be called
// from any thread. A dual interface has two descriptions: the dispatch one
// (TKIND_DISPATCH with TYPEFLAG_FDUAL, what GetTypeInfoOfGuid returns; its
// functions are those of the interface and all its bases, IUnknown's and
// IDispatch's included, in the dispatch form where the [retval] parameter is
// the result) and the vtable one (TKIND_INTERFACE, its own functions), each
// reached from the other through GetRefTypeOfImplType(-1).
struct ITypeInfo : public IUnknown {
  // *ppTypeAttr from the object, freed with ReleaseTypeAttr.
  STDMETHOD(GetTypeAttr)(TYPEATTR** ppTypeAttr) = 0;
  // E_NOTIMPL.
  STDMETHOD(GetTypeComp)(ITypeComp** ppTComp) = 0;
  // Function index (0 <= index < cFuncs), freed with ReleaseFuncDesc;
  // TYPE_E_ELEMENTNOTFOUND for an index out of range.
  STDMETHOD(GetFuncDesc)(UINT index, FUNCDESC** ppFuncDesc) = 0;
  // Variable index, freed with ReleaseVarDesc; TYPE_E_ELEMENTNOTFOUND.
  STDMETHOD(GetVarDesc)(UINT index, VARDESC** ppVarDesc) = 0;
  // The name of member memid followed by its parameters' names (without the
  // [retval] one in a dispatch description), at most cMaxNames BSTRs that the
  // caller frees. TYPE_E_ELEMENTNOTFOUND for an unknown memid.
  STDMETHOD(GetNames)(MEMBERID memid, BSTR* rgBstrNames, UINT cMaxNames, UINT* pcNames) = 0;
  // The base interface (or a coclass's interface) number index; index -1 (as
  // UINT) gives the other description of a dual interface.
  // TYPE_E_ELEMENTNOTFOUND when there is none.
  STDMETHOD(GetRefTypeOfImplType)(UINT index, HREFTYPE* pRefType) = 0;
  // IMPLTYPEFLAG_* of a coclass's interface number index (0 for other kinds).
  STDMETHOD(GetImplTypeFlags)(UINT index, INT* pImplTypeFlags) = 0;
  // Names to DISPIDs: rgszNames[0] is a member name, searched in the interface
  // and then its bases; the others are names of that member's parameters,
  // which map to their positions. Case-insensitive. Unknown names get
  // DISPID_UNKNOWN and the call returns DISP_E_UNKNOWNNAME.
  STDMETHOD(GetIDsOfNames)(LPOLESTR* rgszNames, UINT cNames, MEMBERID* pMemId) = 0;
  // Calls member memid of the interface that pvInstance points to (a pointer
  // of this interface's type), converting the arguments as automation does.
  // See DispInvoke for the behaviour. A dispatch-only interface has no vtable
  // to call: the call goes to pvInstance's own IDispatch::Invoke.
  STDMETHOD(Invoke)(PVOID pvInstance, MEMBERID memid, WORD wFlags, DISPPARAMS* pDispParams, VARIANT* pVarResult,
                    EXCEPINFO* pExcepInfo, UINT* puArgErr) = 0;
  // Name, help string, help context and help file of member memid, or of the
  // type itself for MEMBERID_NIL. Each out pointer may be null.
  STDMETHOD(GetDocumentation)(MEMBERID memid, BSTR* pBstrName, BSTR* pBstrDocString, DWORD* pdwHelpContext,
                              BSTR* pBstrHelpFile) = 0;
  // E_NOTIMPL: there are no module types.
  STDMETHOD(GetDllEntry)(MEMBERID memid, INVOKEKIND invKind, BSTR* pBstrDllName, BSTR* pBstrName,
                         WORD* pwOrdinal) = 0;
  // The type that hRefType (from a TYPEDESC or GetRefTypeOfImplType) names;
  // types of imported libraries are found among the loaded libraries or
  // through LoadRegTypeLib. TYPE_E_ELEMENTNOTFOUND for an unknown reference,
  // TYPE_E_LIBNOTREGISTERED and the like when the imported library is missing.
  STDMETHOD(GetRefTypeInfo)(HREFTYPE hRefType, ITypeInfo** ppTInfo) = 0;
  // E_NOTIMPL.
  STDMETHOD(AddressOfMember)(MEMBERID memid, INVOKEKIND invKind, PVOID* ppv) = 0;
  // For a coclass: CoCreateInstance of it; TYPE_E_WRONGTYPEKIND otherwise.
  STDMETHOD(CreateInstance)(IUnknown* pUnkOuter, REFIID riid, PVOID* ppvObj) = 0;
  // E_NOTIMPL.
  STDMETHOD(GetMops)(MEMBERID memid, BSTR* pBstrMops) = 0;
  // The library and this type's index in it.
  STDMETHOD(GetContainingTypeLib)(ITypeLib** ppTLib, UINT* pIndex) = 0;
  STDMETHOD_(void, ReleaseTypeAttr)(TYPEATTR* pTypeAttr) = 0;
  STDMETHOD_(void, ReleaseFuncDesc)(FUNCDESC* pFuncDesc) = 0;
  STDMETHOD_(void, ReleaseVarDesc)(VARDESC* pVarDesc) = 0;
};
typedef ITypeInfo* LPTYPEINFO;
PLATFORM_DEFINE_UUIDOF(ITypeInfo, IID_ITypeInfo)

// A type library. Every method may be called from any thread; the library and
// every ITypeInfo taken from it share one reference count, and the module
// that carries the tables stays loaded while any of them lives.
struct ITypeLib : public IUnknown {
  STDMETHOD_(UINT, GetTypeInfoCount)() = 0;
  // TYPE_E_ELEMENTNOTFOUND for an index out of range.
  STDMETHOD(GetTypeInfo)(UINT index, ITypeInfo** ppTInfo) = 0;
  STDMETHOD(GetTypeInfoType)(UINT index, TYPEKIND* pTKind) = 0;
  // The type with this IID/CLSID (dual interfaces: the dispatch description).
  // TYPE_E_ELEMENTNOTFOUND when there is none.
  STDMETHOD(GetTypeInfoOfGuid)(REFGUID guid, ITypeInfo** ppTinfo) = 0;
  // Freed with ReleaseTLibAttr.
  STDMETHOD(GetLibAttr)(TLIBATTR** ppTLibAttr) = 0;
  // E_NOTIMPL.
  STDMETHOD(GetTypeComp)(ITypeComp** ppTComp) = 0;
  // Of type index, or of the library itself for index -1.
  STDMETHOD(GetDocumentation)(INT index, BSTR* pBstrName, BSTR* pBstrDocString, DWORD* pdwHelpContext,
                              BSTR* pBstrHelpFile) = 0;
  // Whether szNameBuf names a type or a member of one (case-insensitive); on
  // success the buffer receives the name as the library spells it.
  STDMETHOD(IsName)(LPOLESTR szNameBuf, ULONG lHashVal, BOOL* pfName) = 0;
  // Up to *pcFound types that have a type or member named szNameBuf; on
  // return *pcFound is the number found.
  STDMETHOD(FindName)(LPOLESTR szNameBuf, ULONG lHashVal, ITypeInfo** ppTInfo, MEMBERID* rgMemId,
                      USHORT* pcFound) = 0;
  STDMETHOD_(void, ReleaseTLibAttr)(TLIBATTR* pTLibAttr) = 0;
};
typedef ITypeLib* LPTYPELIB;
PLATFORM_DEFINE_UUIDOF(ITypeLib, IID_ITypeLib)

#ifndef TYPE_E_WRONGTYPEKIND
#define TYPE_E_WRONGTYPEKIND _HRESULT_TYPEDEF_(0x8002802AL)
#endif
#ifndef TYPE_E_BADMODULEKIND
#define TYPE_E_BADMODULEKIND _HRESULT_TYPEDEF_(0x800288BDL)
#endif
#ifndef TYPE_E_UNSUPFORMAT
#define TYPE_E_UNSUPFORMAT _HRESULT_TYPEDEF_(0x80028019L)
#endif
#ifndef TYPE_E_INVDATAREAD
#define TYPE_E_INVDATAREAD _HRESULT_TYPEDEF_(0x80028018L)
#endif

// Loads the type library carried by the module at szFile, which must be an
// absolute path (a shared library, also when named *.tlb or *.olb). The
// module is loaded with dlopen(RTLD_NOW | RTLD_LOCAL) and asked through its
// exported PlatformGetTypeLibData; loading the same file again gives the same
// library while it lives. Does not register. Errors:
// TYPE_E_CANTLOADLIBRARY (relative path, missing or unloadable file, no
// type library in it), TYPE_E_UNSUPFORMAT (tables of another format version),
// TYPE_E_INVDATAREAD (inconsistent tables), E_INVALIDARG for null pointers.
STDAPI LoadTypeLib(LPCOLESTR szFile, ITypeLib** pptlib);
// As LoadTypeLib; REGKIND_REGISTER also registers the library
// (RegisterTypeLib with szFile and no help folder).
STDAPI LoadTypeLibEx(LPCOLESTR szFile, REGKIND regkind, ITypeLib** pptlib);
// Loads a registered library: HKCR\TypeLib\{LIBID} with the same major
// version and the highest minor version >= wVerMinor, then the locale lcid,
// its primary language, or 0 (LANG_NEUTRAL), then the linux64 path. The
// built-in stdole library needs no registration. TYPE_E_LIBNOTREGISTERED when
// nothing fits; the errors of LoadTypeLib otherwise.
STDAPI LoadRegTypeLib(REFGUID rguid, WORD wVerMajor, WORD wVerMinor, LCID lcid, ITypeLib** pptlib);
// The path LoadRegTypeLib would load, as a BSTR the caller frees.
STDAPI QueryPathOfRegTypeLib(REFGUID guid, USHORT wMaj, USHORT wMin, LCID lcid, BSTR* lpbstrPathName);
// Writes the TYPELIB and Interface keys above under HKEY_CLASSES_ROOT for
// ptlib, carried by the module at szFullPath; szHelpDir may be null.
// TYPE_E_REGISTRYACCESS when a key cannot be written, E_INVALIDARG for null
// arguments.
STDAPI RegisterTypeLib(ITypeLib* ptlib, LPCOLESTR szFullPath, LPCOLESTR szHelpDir);
// As RegisterTypeLib, under HKEY_CURRENT_USER\Software\Classes.
STDAPI RegisterTypeLibForUser(ITypeLib* ptlib, OLECHAR* szFullPath, OLECHAR* szHelpDir);
// Removes what RegisterTypeLib wrote for this library, version, locale and
// system: the path key, the Interface keys of its automation interfaces
// (those whose TypeLib entry names this library and version), the version key
// when no other locale or system remains in it, and the TypeLib\{LIBID} key
// when no other version remains. TYPE_E_REGISTRYACCESS when the version is not
// registered.
STDAPI UnRegisterTypeLib(REFGUID libID, WORD wVerMajor, WORD wVerMinor, LCID lcid, SYSKIND syskind);
// As UnRegisterTypeLib, under HKEY_CURRENT_USER\Software\Classes.
STDAPI UnRegisterTypeLibForUser(REFGUID libID, WORD wVerMajor, WORD wVerMinor, LCID lcid, SYSKIND syskind);

// Calls a function by its vtable slot with arguments of run-time types: when
// pvInstance is not null, the function in slot oVft / sizeof(void*) of
// pvInstance's vtable, with pvInstance first; when it is null, oVft is the
// function's address. prgvt[i] is the type of argument i and prgpvarg[i] the
// VARIANTARG holding it (VT_BYREF types pass the pointer; VT_VARIANT passes
// the VARIANT itself by value; VT_CY by value). vtReturn is the
// result type (VT_EMPTY or VT_VOID for none; VT_HRESULT/VT_ERROR for an
// HRESULT), stored in *pvargResult with that vt. cc is ignored (one calling
// convention). DISP_E_BADVARTYPE for a type that cannot be passed,
// E_INVALIDARG for null arguments. Returns S_OK when the call was made: the
// called function's own result is in *pvargResult.
STDAPI DispCallFunc(void* pvInstance, ULONG_PTR oVft, CALLCONV cc, VARTYPE vtReturn, UINT cActuals,
                    VARTYPE* prgvt, VARIANTARG** prgpvarg, VARIANT* pvargResult);
// ptinfo->GetIDsOfNames(rgszNames, cNames, rgdispid).
STDAPI DispGetIDsOfNames(ITypeInfo* ptinfo, LPOLESTR* rgszNames, UINT cNames, DISPID* rgdispid);
// ptinfo->Invoke(_this, ...). Behaviour of both:
//  - the member is found by DISPID and by the kind wFlags asks for
//    (DISPATCH_METHOD finds methods, DISPATCH_PROPERTYGET property gets, both
//    bits either; DISPATCH_PROPERTYPUT(REF) the put(ref) member);
//    DISP_E_MEMBERNOTFOUND otherwise;
//  - arguments come in reverse order in rgvarg, named ones first with their
//    parameter positions in rgdispidNamedArgs; DISPID_PROPERTYPUT names the
//    value of a property put. Too many or too few: DISP_E_BADPARAMCOUNT; a
//    named position that does not exist: DISP_E_PARAMNOTFOUND; a required
//    parameter left out among named ones: DISP_E_PARAMNOTOPTIONAL;
//  - each argument is converted to its parameter's type with
//    VariantChangeType (VARIANT parameters get the argument as it is; [out]
//    and [in, out] parameters need a VT_BYREF argument of their type or a
//    VT_BYREF | VT_VARIANT one, which receives the value after the call;
//    interface parameters are asked for their interface); a failure gives
//    DISP_E_TYPEMISMATCH (or DISP_E_OVERFLOW) with *puArgErr = the argument's
//    index in rgvarg;
//  - a missing optional argument takes its [defaultvalue], or VT_ERROR with
//    DISP_E_PARAMNOTFOUND for a VARIANT, or zero;
//  - the [retval] parameter's value becomes *pVarResult (released when
//    pVarResult is null);
//  - when the member returns a failure, the result is DISP_E_EXCEPTION with
//    *pExcepInfo filled from the thread's error info (GetErrorInfo: source,
//    description, help file and context) or, without one, from the system's
//    text for the HRESULT; scode is the HRESULT. With pExcepInfo null the
//    member's HRESULT is returned as it is (and the error info stays set).
STDAPI DispInvoke(void* _this, ITypeInfo* ptinfo, DISPID dispidMember, WORD wFlags, DISPPARAMS* pparams,
                  VARIANT* pvarResult, EXCEPINFO* pexcepinfo, UINT* puArgErr);

// Creates a type library over tables in memory (platform/typelib_data.h), for
// a module that describes itself without loading its own file. The tables must
// outlive the library: pass tables of the calling module, whose code outlives
// its objects. TYPE_E_UNSUPFORMAT / TYPE_E_INVDATAREAD as LoadTypeLib.
STDAPI PlatformCreateTypeLib(const PlatformTypeLibData* data, ITypeLib** pptlib);
