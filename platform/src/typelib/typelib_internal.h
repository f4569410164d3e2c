// Internals of the type library objects (typelib*.cpp, dispatch*.cpp).
//
// A TypeLibImpl presents one PlatformTypeLibData. It owns one TypeInfoImpl
// per type (two for a dual interface: the dispatch and the vtable
// description); the type infos share the library's reference count, so no
// cycle between them can keep anything alive. Libraries that are alive are
// listed process-wide (by path and LIBID) so that loading the same file or
// resolving a reference to an imported library finds them again.
//
// Lock order: a library's mutex_ is never held while another library is
// loaded or asked for anything; LiveLibraries' mutex is held only briefly
// around the list.
#pragma once

#include <ffi.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/typelib_data.h"

namespace platform::tlb {

class TypeLibImpl;
class TypeInfoImpl;

// Whether a described type is a dual interface (it has a dispatch twin).
inline bool IsDual(const PlatformTlbType& t) { return t.kind == TKIND_INTERFACE && (t.flags & TYPEFLAG_FDUAL) != 0; }

// {7C1A2B52-5A0E-4E63-9C55-3F0D1E8B2A11}: QueryInterface with it on one of our
// ITypeInfo objects gives the TypeInfoImpl* without a reference.
inline constexpr IID IID_PlatformTypeInfoImpl = {
    0x7C1A2B52, 0x5A0E, 0x4E63, {0x9C, 0x55, 0x3F, 0x0D, 0x1E, 0x8B, 0x2A, 0x11}};

// HREFTYPE values: (library slot << 16) | ref index, where slot 0 is the
// description's own library and slot n the n-th other library whose
// functions it lists (bases in other libraries); bit 15 asks for the vtable
// description of a dual; and these.
inline constexpr HREFTYPE kHrefTwin = 0xFFFFFFFEu;  // the other description of a dual
inline constexpr HREFTYPE kHrefStdDispatch = 0xFFFFFF00u;  // stdole's IDispatch
inline constexpr HREFTYPE kHrefStdUnknown = 0xFFFFFF01u;  // stdole's IUnknown
inline constexpr HREFTYPE kHrefVtableBit = 0x8000u;

enum class View {
  kDeclared,  // as the tables say: enums, coclasses, custom and dispatch-only interfaces
  kDispatch,  // a dual interface as TKIND_DISPATCH
  kVtable,  // a dual interface as TKIND_INTERFACE
};

// How Invoke passes one parameter, decided once per function.
struct ParamPlan {
  enum Kind : BYTE {
    kValue,  // [in] by value, converted with VariantChangeType
    kVariant,  // [in] VARIANT by value: the argument as it is
    kInterface,  // [in] IFoo*: the argument's object asked for iid
    kInPointer,  // [in] T*: a converted copy, passed by address
    kOut,  // [out] or [in, out] T*
    kRetval,  // [out, retval] T*: Invoke's result
    kLcid,  // [lcid]
    kVararg,  // the SAFEARRAY(VARIANT) that collects the remaining arguments
    kUnsupported,  // a type automation cannot pass
  };
  Kind kind = kUnsupported;
  VARTYPE vt = VT_EMPTY;  // automation type without VT_BYREF
  USHORT flags = 0;
  IID iid = GUID_NULL;  // kInterface (and kOut of an interface): the interface asked for
  const PlatformTlbParam* param = nullptr;
};

// Everything Invoke needs to call one function, built once.
struct CallPlan {
  HRESULT status = S_OK;  // a failure here fails every Invoke of the function
  std::vector<ParamPlan> params;
  std::vector<SHORT> visible;  // indexes of the parameters callers pass
  int retval = -1;  // index of the [retval] parameter
  bool vararg = false;
  VARTYPE returnVt = VT_EMPTY;  // what the function returns, as DispCallFunc takes it
  ffi_cif cif{};
  std::vector<ffi_type*> argTypes;  // this, then the parameters
};

// One function of an interface or of its bases.
struct FlatFunc {
  const PlatformTlbFunc* func;
  TypeInfoImpl* owner;  // the description that declares it (its library resolves the refs)
  UINT index;  // the function's index in owner's table
};

class TypeInfoImpl final : public ITypeInfo {
 public:
  TypeInfoImpl(TypeLibImpl* lib, UINT index, View view);
  ~TypeInfoImpl();

  // IUnknown: the library's reference count.
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
  STDMETHODIMP_(ULONG) AddRef() override;
  STDMETHODIMP_(ULONG) Release() override;
  // ITypeInfo
  STDMETHODIMP GetTypeAttr(TYPEATTR** ppTypeAttr) override;
  STDMETHODIMP GetTypeComp(ITypeComp** ppTComp) override;
  STDMETHODIMP GetFuncDesc(UINT index, FUNCDESC** ppFuncDesc) override;
  STDMETHODIMP GetVarDesc(UINT index, VARDESC** ppVarDesc) override;
  STDMETHODIMP GetNames(MEMBERID memid, BSTR* rgBstrNames, UINT cMaxNames, UINT* pcNames) override;
  STDMETHODIMP GetRefTypeOfImplType(UINT index, HREFTYPE* pRefType) override;
  STDMETHODIMP GetImplTypeFlags(UINT index, INT* pImplTypeFlags) override;
  STDMETHODIMP GetIDsOfNames(LPOLESTR* rgszNames, UINT cNames, MEMBERID* pMemId) override;
  STDMETHODIMP Invoke(PVOID pvInstance, MEMBERID memid, WORD wFlags, DISPPARAMS* pDispParams, VARIANT* pVarResult,
                      EXCEPINFO* pExcepInfo, UINT* puArgErr) override;
  STDMETHODIMP GetDocumentation(MEMBERID memid, BSTR* pBstrName, BSTR* pBstrDocString, DWORD* pdwHelpContext,
                                BSTR* pBstrHelpFile) override;
  STDMETHODIMP GetDllEntry(MEMBERID memid, INVOKEKIND invKind, BSTR* pBstrDllName, BSTR* pBstrName,
                           WORD* pwOrdinal) override;
  STDMETHODIMP GetRefTypeInfo(HREFTYPE hRefType, ITypeInfo** ppTInfo) override;
  STDMETHODIMP AddressOfMember(MEMBERID memid, INVOKEKIND invKind, PVOID* ppv) override;
  STDMETHODIMP CreateInstance(IUnknown* pUnkOuter, REFIID riid, PVOID* ppvObj) override;
  STDMETHODIMP GetMops(MEMBERID memid, BSTR* pBstrMops) override;
  STDMETHODIMP GetContainingTypeLib(ITypeLib** ppTLib, UINT* pIndex) override;
  STDMETHODIMP_(void) ReleaseTypeAttr(TYPEATTR* pTypeAttr) override;
  STDMETHODIMP_(void) ReleaseFuncDesc(FUNCDESC* pFuncDesc) override;
  STDMETHODIMP_(void) ReleaseVarDesc(VARDESC* pVarDesc) override;

  TypeLibImpl* lib() const { return lib_; }
  UINT index() const { return index_; }
  View view() const { return view_; }
  const PlatformTlbType& type() const;
  // A vtable interface (custom, or the vtable side of a dual).
  bool IsVtableInterface() const;
  // Functions this description lists: a dual's dispatch side and every
  // vtable interface list their bases' functions first; others their own.
  // Builds the list once; fails when a base cannot be resolved.
  HRESULT Functions(const std::vector<FlatFunc>** out);
  // The plan for function `index` of this description's own table.
  const CallPlan& Plan(UINT index);

 private:
  HRESULT BuildFunctions();
  HRESULT NamesOf(MEMBERID memid, BSTR* rgBstrNames, UINT cMaxNames, UINT* pcNames);
  HRESULT IdsOfNames(LPOLESTR* rgszNames, UINT cNames, MEMBERID* pMemId);
  void BuildPlan(UINT index, CallPlan* plan);
  // FUNCDESC of a function, in the dispatch form when `dispatchForm`.
  HRESULT FuncDescOf(const FlatFunc& f, bool dispatchForm, FUNCDESC** out);
  // The function memid that wFlags asks for, derived interfaces first.
  const FlatFunc* FindFunc(MEMBERID memid, WORD wFlags);
  // The HREFTYPE base (slot << 16) of a library whose refs appear in this
  // description's functions.
  HREFTYPE HrefBase(const TypeLibImpl* lib) const;

  TypeLibImpl* lib_;
  UINT index_;
  View view_;
  std::once_flag functionsOnce_;
  std::atomic<bool> functionsReady_{false};  // fast path past call_once
  HRESULT functionsStatus_ = S_OK;
  std::vector<FlatFunc> functions_;
  std::vector<ITypeInfo*> holds_;  // bases in other libraries, kept alive
  std::vector<TypeLibImpl*> libSlots_;  // HREFTYPE slots 1..n
  std::unique_ptr<std::once_flag[]> planOnce_;
  std::unique_ptr<std::atomic<bool>[]> planReady_;
  std::unique_ptr<CallPlan[]> plans_;
};

class TypeLibImpl final : public ITypeLib {
 public:
  // module: a dlopen handle closed when the library goes away, or null.
  TypeLibImpl(const PlatformTypeLibData* data, void* module, std::u16string path);
  ~TypeLibImpl();

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
  STDMETHODIMP_(ULONG) AddRef() override;
  STDMETHODIMP_(ULONG) Release() override;
  STDMETHODIMP_(UINT) GetTypeInfoCount() override;
  STDMETHODIMP GetTypeInfo(UINT index, ITypeInfo** ppTInfo) override;
  STDMETHODIMP GetTypeInfoType(UINT index, TYPEKIND* pTKind) override;
  STDMETHODIMP GetTypeInfoOfGuid(REFGUID guid, ITypeInfo** ppTinfo) override;
  STDMETHODIMP GetLibAttr(TLIBATTR** ppTLibAttr) override;
  STDMETHODIMP GetTypeComp(ITypeComp** ppTComp) override;
  STDMETHODIMP GetDocumentation(INT index, BSTR* pBstrName, BSTR* pBstrDocString, DWORD* pdwHelpContext,
                                BSTR* pBstrHelpFile) override;
  STDMETHODIMP IsName(LPOLESTR szNameBuf, ULONG lHashVal, BOOL* pfName) override;
  STDMETHODIMP FindName(LPOLESTR szNameBuf, ULONG lHashVal, ITypeInfo** ppTInfo, MEMBERID* rgMemId,
                        USHORT* pcFound) override;
  STDMETHODIMP_(void) ReleaseTLibAttr(TLIBATTR* pTLibAttr) override;

  const PlatformTypeLibData& data() const { return *data_; }
  const std::u16string& path() const { return path_; }
  // Adds a reference unless the count already reached zero (for lookups in
  // the list of live libraries).
  bool TryAddRef();
  // False once the count reached zero (the library is going away).
  bool IsAlive() const { return refs_.load(std::memory_order_acquire) != 0; }
  // The primary description of type index (dispatch side of a dual).
  TypeInfoImpl* Primary(UINT index) { return primary_[index].get(); }
  // The vtable description of type index (for a dual its vtable side).
  TypeInfoImpl* Vtable(UINT index) { return twin_[index] ? twin_[index].get() : primary_[index].get(); }
  TypeInfoImpl* Twin(UINT index) { return twin_[index].get(); }
  // The type that refs[ref] names, as one of our descriptions: the primary
  // one, not AddRef'd; external libraries are loaded and kept alive by this
  // library. Fails with the loader's error when the imported library cannot
  // be found, TYPE_E_ELEMENTNOTFOUND when it lacks the type.
  HRESULT ResolveRef(UINT ref, TypeInfoImpl** out);

 private:
  std::atomic<ULONG> refs_{1};
  const PlatformTypeLibData* data_;
  void* module_;
  std::u16string path_;
  std::vector<std::unique_ptr<TypeInfoImpl>> primary_;
  std::vector<std::unique_ptr<TypeInfoImpl>> twin_;
  std::mutex mutex_;  // guards resolved_
  std::vector<TypeInfoImpl*> resolved_;  // per ref; external ones hold a reference
  std::vector<ITypeLib*> importedLibs_;  // per import, AddRef'd once resolved
};

// Checks tables before they are used: format version, counts, indexes,
// strings. S_OK, TYPE_E_UNSUPFORMAT or TYPE_E_INVDATAREAD.
HRESULT ValidateTables(const PlatformTypeLibData* data);
// A new library over validated tables, listed as live. Takes over module.
HRESULT CreateLibrary(const PlatformTypeLibData* data, void* module, std::u16string path, ITypeLib** out);
// A live library with this LIBID and major version (minor >= the one asked),
// AddRef'd, or null.
TypeLibImpl* FindLiveLibrary(REFGUID libid, WORD major, WORD minor);
// A live library loaded from this file (canonical path), AddRef'd, or null.
TypeLibImpl* FindLiveLibraryByPath(const std::u16string& path);
// The built-in stdole library (IUnknown, IDispatch, IEnumVARIANT).
const PlatformTypeLibData* StdOleTables();
// Loads a library that tables import: a live one, the built-in stdole, or
// LoadRegTypeLib.
HRESULT LoadImportedLibrary(const PlatformTlbImport& import, ITypeLib** out);
// Registry names: "linux64" for SYS_WIN64 (see platform/typelib.h), version
// "1.0" and locale "409" in lower-case hex.
const char16_t* PlatformSubkey(SYSKIND syskind);
std::u16string VersionText(WORD major, WORD minor);
std::u16string LcidText(LCID lcid);
// Our TypeInfoImpl behind an ITypeInfo, or null when it is someone else's.
TypeInfoImpl* AsImpl(ITypeInfo* info);

// TYPEDESC building for descriptions (typelib_desc.cpp).
// Storage for the nested TYPEDESCs and default values of one description.
struct DescStorage {
  std::vector<std::unique_ptr<TYPEDESC>> typedescs;
  std::vector<std::unique_ptr<PARAMDESCEX>> defaults;
  std::vector<ELEMDESC> params;
  std::unique_ptr<VARIANT> constant;
  ~DescStorage();
};
// VT_USERDEFINED gets hrefBase | ref as its HREFTYPE.
void FillTypeDesc(const PlatformTlbTypeDesc& t, HREFTYPE hrefBase, DescStorage* storage, TYPEDESC* out);
// The same type with one VT_PTR less (a [retval] parameter as a result).
void FillTypeDescDeref(const PlatformTlbTypeDesc& t, HREFTYPE hrefBase, DescStorage* storage, TYPEDESC* out);

// Dispatch (dispatch_invoke.cpp, dispatch_call.cpp).
HRESULT InvokeFunction(TypeInfoImpl* owner, UINT funcIndex, void* instance, WORD flags, DISPPARAMS* params,
                       VARIANT* result, EXCEPINFO* excepInfo, UINT* argErr);
// The libffi type of a value of type vt as DispCallFunc passes it, or null.
ffi_type* FfiTypeOf(VARTYPE vt);
// Where a VARIANTARG of type vt keeps the value DispCallFunc passes.
void* ArgumentAddress(VARIANTARG* arg, VARTYPE vt);
// Stores a call's raw result (as libffi returns it) into *result as vt.
void StoreResult(const void* raw, VARTYPE vt, VARIANT* result);

// Text helpers.
BSTR AllocBstr(const OLECHAR* text);

}  // namespace platform::tlb
