// ITypeInfo over the constant tables: attributes, descriptions, names,
// references, GetIDsOfNames and Invoke.
#include <algorithm>
#include <cstring>
#include <new>

#include "platform/com.h"
#include "platform/guard.h"
#include "platform/utf.h"
#include "typelib/typelib_internal.h"

namespace platform::tlb {

namespace {

// What a FUNCDESC/VARDESC points to lives in a DescStorage beside it.
struct FuncDescHolder {
  // Must stay the first member: ReleaseFuncDesc casts the caller's FUNCDESC pointer straight back
  // to the holder, which works only while both share one address.
  FUNCDESC desc;
  DescStorage* storage;
};
struct VarDescHolder {
  // Kept first for the same reason as in FuncDescHolder; here ReleaseVarDesc does the cast.
  VARDESC desc;
  DescStorage* storage;
};

// Put flags take precedence over get and method flags. PROPERTYPUT with PROPERTYPUTREF accepts
// either kind of setter, PROPERTYPUTREF alone accepts just the by-reference one, and METHOD with
// PROPERTYGET accepts a function or a getter, for callers that can't tell a call from a read.
bool InvokeKindMatches(INVOKEKIND kind, WORD wFlags) {
  if (wFlags & DISPATCH_PROPERTYPUTREF) {
    if (kind == INVOKE_PROPERTYPUTREF) return true;
  }
  if (wFlags & DISPATCH_PROPERTYPUT) return kind == INVOKE_PROPERTYPUT;
  if (wFlags & DISPATCH_PROPERTYPUTREF) return false;
  return ((wFlags & DISPATCH_METHOD) && kind == INVOKE_FUNC) ||
         ((wFlags & DISPATCH_PROPERTYGET) && kind == INVOKE_PROPERTYGET);
}

}  // namespace

// Recovers the implementation object through a private IID. The pointer carries no reference, so
// the caller must not Release it and must keep info alive while using it. Null means info was null
// or did not answer that IID with S_OK.
TypeInfoImpl* AsImpl(ITypeInfo* info) {
  if (!info) return nullptr;
  void* p = nullptr;
  if (info->QueryInterface(IID_PlatformTypeInfoImpl, &p) != S_OK) return nullptr;
  return static_cast<TypeInfoImpl*>(p);
}

TypeInfoImpl::TypeInfoImpl(TypeLibImpl* lib, UINT index, View view) : lib_(lib), index_(index), view_(view) {
  UINT n = type().funcCount;
  // The three arrays are sized by this type's own functions, so Plan takes an index into that
  // table and not into the flattened list. once_flag and atomic can't be moved, which rules out a
  // vector that grows.
  planOnce_ = std::make_unique<std::once_flag[]>(n ? n : 1);
  planReady_ = std::make_unique<std::atomic<bool>[]>(n ? n : 1);
  plans_ = std::make_unique<CallPlan[]>(n ? n : 1);
}

TypeInfoImpl::~TypeInfoImpl() {
  // Gives back the counts BuildFunctions took on base interfaces from other libraries; until then
  // they keep the owners in functions_ valid.
  for (ITypeInfo* hold : holds_) hold->Release();
}

const PlatformTlbType& TypeInfoImpl::type() const { return lib_->data().types[index_]; }

bool TypeInfoImpl::IsVtableInterface() const { return type().kind == TKIND_INTERFACE && view_ != View::kDispatch; }

STDMETHODIMP TypeInfoImpl::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (riid == IID_PlatformTypeInfoImpl) {
    *ppv = this;  // no reference: for the library's own use
    return S_OK;
  }
  if (riid == IID_IUnknown || riid == IID_ITypeInfo) {
    *ppv = static_cast<ITypeInfo*>(this);
    AddRef();
    return S_OK;
  }
  return E_NOINTERFACE;
}

// A type info has no count of its own. A reference to it is a reference to its library, so holding
// one type info keeps the whole library alive.
STDMETHODIMP_(ULONG) TypeInfoImpl::AddRef() { return lib_->AddRef(); }
STDMETHODIMP_(ULONG) TypeInfoImpl::Release() { return lib_->Release(); }

// Builds the flattened list on first use. The acquire load lets later calls skip call_once and
// still see the finished list, libSlots_ and status. A failed build is remembered and returned
// again, and *out is set even then, so callers must check the HRESULT before reading the list.
HRESULT TypeInfoImpl::Functions(const std::vector<FlatFunc>** out) {
  if (!functionsReady_.load(std::memory_order_acquire)) {
    std::call_once(functionsOnce_, [this] { functionsStatus_ = BuildFunctions(); });
    functionsReady_.store(true, std::memory_order_release);
  }
  *out = &functions_;
  return functionsStatus_;
}

HRESULT TypeInfoImpl::BuildFunctions() {
  return platform::ComGuard([&]() -> HRESULT {
    const PlatformTlbType& t = type();
    if (t.kind == TKIND_MODULE) {
      for (UINT i = 0; i < t.funcCount; ++i) functions_.push_back({&t.funcs[i], this, i});
    } else if (t.kind == TKIND_DISPATCH || t.kind == TKIND_INTERFACE) {
      // The chain of vtable interfaces from this one down to IUnknown.
      std::vector<TypeInfoImpl*> chain;
      if (t.kind == TKIND_INTERFACE) {
        // Starting from the vtable form makes both views of a dual interface flatten the same
        // chain, so in the dispatch view an entry's owner need not be this object.
        TypeInfoImpl* cur = lib_->Vtable(index_);
        for (int depth = 0; cur; ++depth) {
          if (depth > 64) return TYPE_E_INVDATAREAD;  // a cycle of bases
          chain.push_back(cur);
          const PlatformTlbType& ct = cur->type();
          if (ct.base < 0) break;
          TypeInfoImpl* base = nullptr;
          HRESULT hr = cur->lib()->ResolveRef(static_cast<UINT>(ct.base), &base);
          if (FAILED(hr)) return hr;
          if (base->type().kind != TKIND_INTERFACE) return TYPE_E_INVDATAREAD;
          cur = base->lib()->Vtable(base->index());
          // Only bases from other libraries are referenced. Since AddRef counts on the library,
          // holding one from lib_ would make the library keep itself alive for good.
          if (cur->lib() != lib_) {
            cur->AddRef();
            holds_.push_back(cur);
          }
        }
      } else {
        chain.push_back(this);
      }
      // Walks the chain backwards so that base functions come first. If an interface with 2
      // functions derives from IDispatch with 4 and IUnknown with 3, its own functions land at
      // indexes 7 and 8. The reverse searches elsewhere depend on this order.
      for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        TypeInfoImpl* owner = *it;
        const PlatformTlbType& ot = owner->type();
        for (UINT i = 0; i < ot.funcCount; ++i) functions_.push_back({&ot.funcs[i], owner, i});
        // Each foreign library gets one slot, however many bases it supplies. The position is part
        // of the HREFTYPE values given out later, so entries must not be reordered or removed.
        if (owner->lib() != lib_ &&
            std::find(libSlots_.begin(), libSlots_.end(), owner->lib()) == libSlots_.end()) {
          libSlots_.push_back(owner->lib());
        }
      }
    }
    return S_OK;
  });
}

// References from another library carry its slot number plus one in the upper 16 bits, as 0 stands
// for this library. The library at libSlots_[1] gives 0x20000. GetRefTypeInfo takes the value
// apart again.
HREFTYPE TypeInfoImpl::HrefBase(const TypeLibImpl* lib) const {
  if (lib == lib_) return 0;
  for (size_t i = 0; i < libSlots_.size(); ++i) {
    if (libSlots_[i] == lib) return static_cast<HREFTYPE>(i + 1) << 16;
  }
  return 0;
}

// Returns a pointer into functions_, which stays put once built. A failed build also gives null,
// so a caller that needs the error itself must call Functions first, as Invoke does.
const FlatFunc* TypeInfoImpl::FindFunc(MEMBERID memid, WORD wFlags) {
  const std::vector<FlatFunc>* funcs = nullptr;
  if (FAILED(Functions(&funcs))) return nullptr;
  // Derived interfaces first: they come last in the list.
  const FlatFunc* found = nullptr;
  const TypeInfoImpl* foundOwner = nullptr;
  for (auto it = funcs->rbegin(); it != funcs->rend(); ++it) {
    // Ends the search once a match exists and the owner changes. If indexes 7 and 8 of one
    // interface both match, the loop meets 8, then 7, and returns 7; a base's match at 3 is never
    // reached.
    if (found && it->owner != foundOwner) break;
    if (it->func->memid == memid && InvokeKindMatches(it->func->invkind, wFlags)) {
      found = &*it;  // keep looking in the same interface for the first declared
      foundOwner = it->owner;
    }
  }
  return found;
}

// Builds the call plan for one function on first use, with the same once-and-flag pattern as
// Functions. The index counts this type's own functions and is not range-checked, so inherited
// functions must go through their owner with FlatFunc::index.
const CallPlan& TypeInfoImpl::Plan(UINT index) {
  if (!planReady_[index].load(std::memory_order_acquire)) {
    std::call_once(planOnce_[index], [this, index] { BuildPlan(index, &plans_[index]); });
    planReady_[index].store(true, std::memory_order_release);
  }
  return plans_[index];
}

STDMETHODIMP TypeInfoImpl::GetTypeAttr(TYPEATTR** ppTypeAttr) {
  if (!ppTypeAttr) return E_INVALIDARG;
  *ppTypeAttr = nullptr;
  const PlatformTlbType& t = type();
  auto* a = new (std::nothrow) TYPEATTR;
  if (!a) return E_OUTOFMEMORY;
  std::memset(a, 0, sizeof(*a));
  a->guid = t.guid;
  a->lcid = lib_->data().lcid;
  a->memidConstructor = MEMBERID_NIL;
  a->memidDestructor = MEMBERID_NIL;
  a->wTypeFlags = t.flags;
  a->tdescAlias.vt = VT_EMPTY;
  a->cbAlignment = sizeof(void*);
  a->cbSizeInstance = sizeof(void*);
  switch (t.kind) {
    case TKIND_INTERFACE:
      if (view_ == View::kDispatch) {
        const std::vector<FlatFunc>* funcs = nullptr;
        // The dispatch view reports inherited functions too, so the count comes from the flattened
        // list and matches the indexes GetFuncDesc accepts in this view.
        HRESULT hr = Functions(&funcs);
        if (FAILED(hr)) {
          delete a;
          return hr;
        }
        a->typekind = TKIND_DISPATCH;
        a->cFuncs = static_cast<WORD>(std::min<size_t>(funcs->size(), 0xFFFF));
        a->cImplTypes = 1;  // IDispatch
        // IDispatch has seven vtable entries, three from IUnknown and four of its own: 56 bytes
        // with 8-byte pointers.
        a->cbSizeVft = 7 * sizeof(void*);
      } else {
        a->typekind = TKIND_INTERFACE;
        // The vtable view counts just the functions declared here; inherited ones are reached
        // through the base reference.
        a->cFuncs = t.funcCount;
        a->cImplTypes = t.base >= 0 ? 1 : 0;
        a->cbSizeVft = static_cast<WORD>(t.vtableSlots * sizeof(void*));
      }
      break;
    case TKIND_DISPATCH:
      a->typekind = TKIND_DISPATCH;
      a->cFuncs = t.funcCount;
      a->cVars = t.varCount;
      a->cImplTypes = t.base >= 0 ? 1 : 0;
      a->cbSizeVft = 7 * sizeof(void*);
      break;
    case TKIND_ENUM:
      a->typekind = TKIND_ENUM;
      a->cVars = t.varCount;
      a->cbSizeInstance = sizeof(LONG);
      a->cbAlignment = sizeof(LONG);
      break;
    case TKIND_MODULE:
      a->typekind = TKIND_MODULE;
      a->cFuncs = t.funcCount;
      break;
    default:
      a->typekind = t.kind;
      a->cImplTypes = t.implCount;
      break;
  }
  *ppTypeAttr = a;
  return S_OK;
}

STDMETHODIMP_(void) TypeInfoImpl::ReleaseTypeAttr(TYPEATTR* pTypeAttr) { delete pTypeAttr; }

STDMETHODIMP TypeInfoImpl::GetTypeComp(ITypeComp** ppTComp) {
  if (ppTComp) *ppTComp = nullptr;
  return E_NOTIMPL;
}

// Builds a FUNCDESC whose pointers all lead into one DescStorage. The dispatch form shows the
// function as an IDispatch caller sees it: retval and LCID parameters disappear and the retval
// type replaces the HRESULT. Until the final release both blocks belong to unique_ptrs, so an
// early return frees them.
HRESULT TypeInfoImpl::FuncDescOf(const FlatFunc& f, bool dispatchForm, FUNCDESC** out) {
  return platform::ComGuard([&]() -> HRESULT {
    auto storage = std::make_unique<DescStorage>();
    auto holder = std::make_unique<FuncDescHolder>();
    std::memset(&holder->desc, 0, sizeof(holder->desc));
    const PlatformTlbFunc& fn = *f.func;
    // The type references in f are relative to the library that declared it, which for an
    // inherited function may not be lib_.
    HREFTYPE base = HrefBase(f.owner->lib());
    FUNCDESC& d = holder->desc;
    d.memid = fn.memid;
    d.invkind = fn.invkind;
    d.callconv = CC_STDCALL;
    d.wFuncFlags = fn.flags;
    // oVft is a byte offset, so slot 7 becomes 56 with 8-byte pointers. A negative slot means
    // there is no vtable entry.
    d.oVft = fn.vtableSlot >= 0 ? static_cast<SHORT>(fn.vtableSlot * sizeof(void*)) : 0;
    d.funckind = dispatchForm ? FUNC_DISPATCH : fn.funckind;
    d.cParamsOpt = fn.optionalCount;
    int retval = -1;
    for (int i = 0; i < fn.paramCount; ++i) {
      USHORT flags = fn.params[i].flags;
      if (dispatchForm && (flags & PARAMFLAG_FRETVAL)) {
        // Remembered by position, because its type becomes the return type after the loop.
        retval = i;
        continue;
      }
      if (dispatchForm && (flags & PARAMFLAG_FLCID)) continue;
      ELEMDESC e;
      std::memset(&e, 0, sizeof(e));
      FillTypeDesc(fn.params[i].type, base, storage.get(), &e.tdesc);
      e.paramdesc.wParamFlags = flags;
      const PlatformTlbDefault& dv = fn.params[i].defaultValue;
      if ((flags & PARAMFLAG_FHASDEFAULT) && dv.vt != VT_EMPTY) {
        // Allocated separately so that pparamdescex stays valid while the defaults vector grows
        // and the ELEMDESC is copied into params.
        auto ex = std::make_unique<PARAMDESCEX>();
        ex->cBytes = sizeof(PARAMDESCEX);
        VariantInit(&ex->varDefaultValue);
        VARIANT& v = ex->varDefaultValue;
        switch (dv.vt) {
          case VT_BSTR:
            v.vt = VT_BSTR;
            v.bstrVal = SysAllocString(dv.s ? dv.s : u"");
            if (!v.bstrVal) return E_OUTOFMEMORY;
            break;
          case VT_R8:
            v.vt = VT_R8;
            v.dblVal = dv.r;
            break;
          case VT_BOOL:
            v.vt = VT_BOOL;
            v.boolVal = dv.i ? VARIANT_TRUE : VARIANT_FALSE;
            break;
          case VT_I8:
            v.vt = VT_I8;
            v.llVal = dv.i;
            break;
          default:
            v.vt = VT_I4;
            v.lVal = static_cast<LONG>(dv.i);
            break;
        }
        e.paramdesc.pparamdescex = ex.get();
        storage->defaults.push_back(std::move(ex));
      }
      storage->params.push_back(e);
    }
    d.cParams = static_cast<SHORT>(storage->params.size());
    // Taken only after the loop, since each push_back may move the array.
    d.lprgelemdescParam = storage->params.empty() ? nullptr : storage->params.data();
    if (dispatchForm && fn.ret.vt == VT_HRESULT && fn.ret.pointers == 0) {
      if (retval >= 0) {
        // A retval parameter points to where the result goes, so one pointer level is dropped: a
        // BSTR* parameter is reported as a BSTR return value.
        FillTypeDescDeref(fn.params[retval].type, base, storage.get(), &d.elemdescFunc.tdesc);
      } else {
        d.elemdescFunc.tdesc.vt = VT_VOID;
      }
    } else {
      FillTypeDesc(fn.ret, base, storage.get(), &d.elemdescFunc.tdesc);
    }
    // Neither release can throw, so ownership passes to the caller in one step, to be ended by
    // ReleaseFuncDesc.
    holder->storage = storage.release();
    *out = &holder.release()->desc;
    return S_OK;
  });
}

STDMETHODIMP TypeInfoImpl::GetFuncDesc(UINT index, FUNCDESC** ppFuncDesc) {
  if (!ppFuncDesc) return E_INVALIDARG;
  *ppFuncDesc = nullptr;
  const PlatformTlbType& t = type();
  // Indexes differ between the views: here they run over the flattened list with base functions
  // first, below over this type's own functions from 0. With seven inherited functions, index 7
  // here is index 0 there.
  if (view_ == View::kDispatch) {
    const std::vector<FlatFunc>* funcs = nullptr;
    HRESULT hr = Functions(&funcs);
    if (FAILED(hr)) return hr;
    if (index >= funcs->size()) return TYPE_E_ELEMENTNOTFOUND;
    return FuncDescOf((*funcs)[index], true, ppFuncDesc);
  }
  if (index >= t.funcCount) return TYPE_E_ELEMENTNOTFOUND;
  return FuncDescOf({&t.funcs[index], this, index}, false, ppFuncDesc);
}

STDMETHODIMP_(void) TypeInfoImpl::ReleaseFuncDesc(FUNCDESC* pFuncDesc) {
  if (!pFuncDesc) return;
  auto* holder = reinterpret_cast<FuncDescHolder*>(pFuncDesc);
  // Deleting the storage frees the parameter array, the TYPEDESC chains and the default values, so
  // nothing copied shallowly from the FUNCDESC may be used afterwards.
  delete holder->storage;
  delete holder;
}

STDMETHODIMP TypeInfoImpl::GetVarDesc(UINT index, VARDESC** ppVarDesc) {
  if (!ppVarDesc) return E_INVALIDARG;
  *ppVarDesc = nullptr;
  const PlatformTlbType& t = type();
  if (index >= t.varCount) return TYPE_E_ELEMENTNOTFOUND;
  return platform::ComGuard([&]() -> HRESULT {
    const PlatformTlbVar& v = t.vars[index];
    auto storage = std::make_unique<DescStorage>();
    auto holder = std::make_unique<VarDescHolder>();
    std::memset(&holder->desc, 0, sizeof(holder->desc));
    VARDESC& d = holder->desc;
    d.memid = v.memid;
    d.wVarFlags = v.flags;
    d.varkind = v.kind;
    // Variables come from this type's own table, so their references belong to lib_ and need no
    // slot.
    FillTypeDesc(v.type, 0, storage.get(), &d.elemdescVar.tdesc);
    if (v.kind == VAR_CONST) {
      // lpvarValue needs a VARIANT that lives as long as the VARDESC, so it is kept in the
      // storage. For other kinds the field stays zero from the memset.
      storage->constant = std::make_unique<VARIANT>();
      VariantInit(storage->constant.get());
      storage->constant->vt = VT_I4;
      storage->constant->lVal = v.value;
      d.lpvarValue = storage->constant.get();
    }
    holder->storage = storage.release();
    *ppVarDesc = &holder.release()->desc;
    return S_OK;
  });
}

STDMETHODIMP_(void) TypeInfoImpl::ReleaseVarDesc(VARDESC* pVarDesc) {
  if (!pVarDesc) return;
  auto* holder = reinterpret_cast<VarDescHolder*>(pVarDesc);
  delete holder->storage;
  delete holder;
}

STDMETHODIMP TypeInfoImpl::GetNames(MEMBERID memid, BSTR* rgBstrNames, UINT cMaxNames, UINT* pcNames) {
  return platform::ComGuard([&] { return NamesOf(memid, rgBstrNames, cMaxNames, pcNames); });
}

// Fills the member name first and then its parameter names, up to cMaxNames. *pcNames gets the
// number written, not the number available: three names with room for two give 2 and S_OK.
HRESULT TypeInfoImpl::NamesOf(MEMBERID memid, BSTR* rgBstrNames, UINT cMaxNames, UINT* pcNames) {
  if (!pcNames || (!rgBstrNames && cMaxNames)) return E_INVALIDARG;
  *pcNames = 0;
  const PlatformTlbType& t = type();
  const std::vector<FlatFunc>* funcs = nullptr;
  HRESULT hr = Functions(&funcs);
  if (FAILED(hr)) return hr;
  std::vector<const OLECHAR*> names;
  const FlatFunc* found = nullptr;
  // Searching from the end finds the most derived interface first. Within one interface the last
  // declared function with this memid wins, unlike in FindFunc, which takes the first.
  for (auto it = funcs->rbegin(); it != funcs->rend() && !found; ++it) {
    if (it->func->memid == memid) found = &*it;
  }
  if (found) {
    names.push_back(found->func->name);
    bool dispatchForm = view_ == View::kDispatch || t.kind == TKIND_DISPATCH;
    for (int i = 0; i < found->func->paramCount; ++i) {
      // Skips the same parameters FuncDescOf leaves out, so the names line up with the described
      // parameters.
      if (dispatchForm && (found->func->params[i].flags & (PARAMFLAG_FRETVAL | PARAMFLAG_FLCID))) continue;
      names.push_back(found->func->params[i].name);
    }
  } else {
    for (UINT i = 0; i < t.varCount; ++i) {
      if (t.vars[i].memid == memid) {
        names.push_back(t.vars[i].name);
        break;
      }
    }
  }
  if (names.empty()) return TYPE_E_ELEMENTNOTFOUND;
  UINT n = 0;
  for (; n < names.size() && n < cMaxNames; ++n) {
    rgBstrNames[n] = SysAllocString(names[n]);
    if (!rgBstrNames[n]) {
      // On failure the caller gets no strings to free: those already made are released and nulled,
      // and *pcNames is still 0.
      for (UINT k = 0; k < n; ++k) {
        SysFreeString(rgBstrNames[k]);
        rgBstrNames[k] = nullptr;
      }
      return E_OUTOFMEMORY;
    }
  }
  *pcNames = n;
  return S_OK;
}

STDMETHODIMP TypeInfoImpl::GetRefTypeOfImplType(UINT index, HREFTYPE* pRefType) {
  if (!pRefType) return E_INVALIDARG;
  *pRefType = 0;
  const PlatformTlbType& t = type();
  // Index -1 is the automation convention for the other half of a dual interface. kHrefTwin is a
  // marker that GetRefTypeInfo resolves from the current view.
  if (index == static_cast<UINT>(-1)) {
    if (!IsDual(t)) return TYPE_E_ELEMENTNOTFOUND;
    *pRefType = kHrefTwin;
    return S_OK;
  }
  if (index != 0 && t.kind != TKIND_COCLASS) return TYPE_E_ELEMENTNOTFOUND;
  switch (t.kind) {
    case TKIND_INTERFACE:
      // Seen as a dispinterface, the type has IDispatch as its single base whatever it really
      // derives from.
      if (view_ == View::kDispatch) {
        *pRefType = kHrefStdDispatch;
        return S_OK;
      }
      // The base reference gets the vtable bit added, so that GetRefTypeInfo returns the base in
      // its vtable form and walking up the chain doesn't slip into the dispatch view.
      if (t.base < 0) return TYPE_E_ELEMENTNOTFOUND;
      *pRefType = static_cast<HREFTYPE>(t.base) | kHrefVtableBit;
      return S_OK;
    case TKIND_DISPATCH:
      if (t.base < 0) return TYPE_E_ELEMENTNOTFOUND;
      *pRefType = static_cast<HREFTYPE>(t.base);
      return S_OK;
    case TKIND_COCLASS:
      if (index >= t.implCount) return TYPE_E_ELEMENTNOTFOUND;
      *pRefType = static_cast<HREFTYPE>(t.impls[index].ref);
      return S_OK;
    default:
      return TYPE_E_ELEMENTNOTFOUND;
  }
}

STDMETHODIMP TypeInfoImpl::GetImplTypeFlags(UINT index, INT* pImplTypeFlags) {
  if (!pImplTypeFlags) return E_INVALIDARG;
  *pImplTypeFlags = 0;
  const PlatformTlbType& t = type();
  if (t.kind == TKIND_COCLASS) {
    if (index >= t.implCount) return TYPE_E_ELEMENTNOTFOUND;
    *pImplTypeFlags = t.impls[index].flags;
    return S_OK;
  }
  // A single base has no flags, so the 0 stored above is the answer.
  if (index == 0 && (t.base >= 0 || view_ == View::kDispatch)) return S_OK;
  return TYPE_E_ELEMENTNOTFOUND;
}

STDMETHODIMP TypeInfoImpl::GetIDsOfNames(LPOLESTR* rgszNames, UINT cNames, MEMBERID* pMemId) {
  return platform::ComGuard([&] { return IdsOfNames(rgszNames, cNames, pMemId); });
}

HRESULT TypeInfoImpl::IdsOfNames(LPOLESTR* rgszNames, UINT cNames, MEMBERID* pMemId) {
  if ((!rgszNames || !pMemId) && cNames) return E_INVALIDARG;
  // Set for each name up front, so names that can't be resolved already hold DISPID_UNKNOWN on a
  // later return.
  for (UINT i = 0; i < cNames; ++i) pMemId[i] = DISPID_UNKNOWN;
  if (cNames == 0) return S_OK;
  if (!rgszNames[0]) return E_INVALIDARG;
  const std::vector<FlatFunc>* funcs = nullptr;
  HRESULT hr = Functions(&funcs);
  if (FAILED(hr)) return hr;
  std::u16string_view name(rgszNames[0]);
  // Candidates with this name, derived interfaces first, each interface's
  // functions in the order declared; the first that knows every parameter
  // name wins (a property's get and put take different parameters).
  std::vector<const FlatFunc*> candidates;
  {
    size_t end = funcs->size();
    // Takes the list one owner at a time from the end, but reads forward inside each block. With a
    // base at 0 to 6 and the derived interface at 7 and 8, the order is 7, 8, then 0 to 6.
    while (end > 0) {
      size_t begin = end;
      const TypeInfoImpl* owner = (*funcs)[end - 1].owner;
      while (begin > 0 && (*funcs)[begin - 1].owner == owner) --begin;
      for (size_t i = begin; i < end; ++i) {
        if (EqualsIgnoreCase((*funcs)[i].func->name, name)) candidates.push_back(&(*funcs)[i]);
      }
      end = begin;
    }
  }
  if (candidates.empty()) {
    const PlatformTlbType& t = type();
    if (t.kind == TKIND_DISPATCH) {
      for (UINT i = 0; i < t.varCount; ++i) {
        if (EqualsIgnoreCase(t.vars[i].name, name)) {
          pMemId[0] = t.vars[i].memid;
          // A variable has no parameters, so further names can't match, though the first ID is
          // still delivered.
          return cNames == 1 ? S_OK : DISP_E_UNKNOWNNAME;
        }
      }
    }
    return DISP_E_UNKNOWNNAME;
  }
  const FlatFunc* best = candidates.front();
  // Starts below zero so that the first candidate is taken even when it knows no parameter name,
  // as when cNames is 1.
  int bestKnown = -1;
  for (const FlatFunc* c : candidates) {
    int known = 0;
    for (UINT n = 1; n < cNames; ++n) {
      if (!rgszNames[n]) continue;
      for (int p = 0; p < c->func->paramCount; ++p) {
        if (EqualsIgnoreCase(c->func->params[p].name, rgszNames[n])) {
          ++known;
          break;
        }
      }
    }
    // The strict comparison leaves ties with the earlier candidate, meaning the more derived or
    // earlier declared one. If the getter knows one of two names and the setter both, the setter
    // is chosen.
    if (known > bestKnown) {
      best = c;
      bestKnown = known;
    }
  }
  pMemId[0] = best->func->memid;
  HRESULT result = S_OK;
  for (UINT n = 1; n < cNames; ++n) {
    bool ok = false;
    if (rgszNames[n]) {
      for (int p = 0; p < best->func->paramCount; ++p) {
        const PlatformTlbParam& param = best->func->params[p];
        if (param.name[0] != 0 && EqualsIgnoreCase(param.name, rgszNames[n])) {
          // A parameter's ID is its zero-based position in the declared list, with retval and LCID
          // parameters counted.
          pMemId[n] = p;
          ok = true;
          break;
        }
      }
    }
    // One unknown name fails the call, but the loop goes on so that the remaining names still get
    // their IDs.
    if (!ok) result = DISP_E_UNKNOWNNAME;
  }
  return result;
}

STDMETHODIMP TypeInfoImpl::Invoke(PVOID pvInstance, MEMBERID memid, WORD wFlags, DISPPARAMS* pDispParams,
                                  VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) {
  // The outputs are initialised before the checks, so the caller can clear them whatever is
  // returned. VariantInit doesn't free an old value, so the caller must pass a variant that owns
  // nothing.
  if (pVarResult) VariantInit(pVarResult);
  if (pExcepInfo) std::memset(pExcepInfo, 0, sizeof(*pExcepInfo));
  if (!pvInstance || !pDispParams) return E_INVALIDARG;
  const PlatformTlbType& t = type();
  if (t.kind == TKIND_DISPATCH) {
    // A dispatch-only interface has no vtable to call: its object's own
    // IDispatch::Invoke does the work.
    IDispatch* disp = nullptr;
    HRESULT hr = static_cast<IUnknown*>(pvInstance)->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&disp));
    if (FAILED(hr)) return hr;
    hr = disp->Invoke(memid, IID_NULL, LOCALE_USER_DEFAULT, wFlags, pDispParams, pVarResult, pExcepInfo, puArgErr);
    disp->Release();
    return hr;
  }
  if (t.kind != TKIND_INTERFACE) return TYPE_E_WRONGTYPEKIND;
  const std::vector<FlatFunc>* funcs = nullptr;
  // Called ahead of FindFunc so that a failed build returns its own error and doesn't turn into
  // DISP_E_MEMBERNOTFOUND.
  HRESULT hr = Functions(&funcs);
  if (FAILED(hr)) return hr;
  const FlatFunc* f = FindFunc(memid, wFlags);
  if (!f) return DISP_E_MEMBERNOTFOUND;
  if (f->func->vtableSlot < 0) return DISP_E_MEMBERNOTFOUND;
  // Passes the declaring type and the index in that type's own table, since an inherited function
  // may belong to another type info or library. pvInstance must therefore be the interface pointer
  // whose vtable this type describes.
  return InvokeFunction(f->owner, f->index, pvInstance, wFlags, pDispParams, pVarResult, pExcepInfo, puArgErr);
}

STDMETHODIMP TypeInfoImpl::GetDocumentation(MEMBERID memid, BSTR* pBstrName, BSTR* pBstrDocString,
                                            DWORD* pdwHelpContext, BSTR* pBstrHelpFile) {
  if (pBstrName) *pBstrName = nullptr;
  if (pBstrDocString) *pBstrDocString = nullptr;
  if (pdwHelpContext) *pdwHelpContext = 0;
  if (pBstrHelpFile) *pBstrHelpFile = nullptr;
  const PlatformTlbType& t = type();
  const OLECHAR* name = nullptr;
  const OLECHAR* help = nullptr;
  DWORD context = 0;
  // MEMBERID_NIL asks about the type itself. Other IDs are looked up among the functions, most
  // derived first, and then among the variables.
  if (memid == MEMBERID_NIL) {
    name = t.name;
    help = t.helpString;
    context = t.helpContext;
  } else {
    const std::vector<FlatFunc>* funcs = nullptr;
    HRESULT hr = Functions(&funcs);
    if (FAILED(hr)) return hr;
    for (auto it = funcs->rbegin(); it != funcs->rend(); ++it) {
      if (it->func->memid == memid) {
        name = it->func->name;
        help = it->func->helpString;
        context = it->func->helpContext;
        break;
      }
    }
    if (!name) {
      for (UINT i = 0; i < t.varCount; ++i) {
        if (t.vars[i].memid == memid) {
          name = t.vars[i].name;
          help = t.vars[i].helpString;
          context = t.vars[i].helpContext;
          break;
        }
      }
    }
    if (!name) return TYPE_E_ELEMENTNOTFOUND;
  }
  // Strings are collected in locals and stored only once each allocation has succeeded, so a
  // failure leaves the caller's pointers null. SysFreeString accepts null, which covers outputs
  // that were not requested.
  BSTR bName = nullptr, bDoc = nullptr, bFile = nullptr;
  if (pBstrName && !(bName = SysAllocString(name))) return E_OUTOFMEMORY;
  if (pBstrDocString && help && !(bDoc = SysAllocString(help))) {
    SysFreeString(bName);
    return E_OUTOFMEMORY;
  }
  const OLECHAR* file = lib_->data().helpFile;
  if (pBstrHelpFile && file && !(bFile = SysAllocString(file))) {
    SysFreeString(bName);
    SysFreeString(bDoc);
    return E_OUTOFMEMORY;
  }
  if (pBstrName) *pBstrName = bName;
  if (pBstrDocString) *pBstrDocString = bDoc;
  if (pBstrHelpFile) *pBstrHelpFile = bFile;
  if (pdwHelpContext) *pdwHelpContext = context;
  return S_OK;
}

STDMETHODIMP TypeInfoImpl::GetDllEntry(MEMBERID memid, INVOKEKIND invKind, BSTR* pBstrDllName, BSTR* pBstrName,
                                       WORD* pwOrdinal) {
  if (pBstrDllName) *pBstrDllName = nullptr;
  if (pBstrName) *pBstrName = nullptr;
  if (pwOrdinal) *pwOrdinal = 0;
  const PlatformTlbType& t = type();
  if (t.kind != TKIND_MODULE) return TYPE_E_BADMODULEKIND;
  for (UINT i = 0; i < t.funcCount; ++i) {
    const PlatformTlbFunc& fn = t.funcs[i];
    if (fn.memid != memid || fn.invkind != invKind) continue;
    BSTR dll = nullptr;
    if (pBstrDllName && !(dll = SysAllocString(t.dllName))) return E_OUTOFMEMORY;
    // The entry name falls back to the function's own name. The DLL name is stored only after this
    // succeeds, so an error hands out neither string. The ordinal stays 0, as entries are found by
    // name.
    if (pBstrName && !(*pBstrName = SysAllocString(fn.entry ? fn.entry : fn.name))) {
      SysFreeString(dll);
      return E_OUTOFMEMORY;
    }
    if (pBstrDllName) *pBstrDllName = dll;
    return S_OK;
  }
  return TYPE_E_ELEMENTNOTFOUND;
}

STDMETHODIMP TypeInfoImpl::GetRefTypeInfo(HREFTYPE hRefType, ITypeInfo** ppTInfo) {
  if (!ppTInfo) return E_INVALIDARG;
  *ppTInfo = nullptr;
  ITypeInfo* result = nullptr;
  // The special values are compared whole before any bits are taken apart, because they are
  // markers and not slot and ref pairs.
  if (hRefType == kHrefTwin) {
    if (!IsDual(type())) return TYPE_E_ELEMENTNOTFOUND;
    result = view_ == View::kDispatch ? lib_->Twin(index_) : lib_->Primary(index_);
  } else if (hRefType == kHrefStdDispatch || hRefType == kHrefStdUnknown) {
    ITypeLib* std = nullptr;
    PlatformTlbImport import{LIBID_stdole, 2, 0, 0, u"stdole2.tlb"};
    HRESULT hr = LoadImportedLibrary(import, &std);
    if (FAILED(hr)) return hr;
    // This stores the result with its own reference, so the branch returns here and skips the
    // AddRef at the end. The library pointer is then no longer needed.
    hr = std->GetTypeInfoOfGuid(hRefType == kHrefStdDispatch ? IID_IDispatch : IID_IUnknown, ppTInfo);
    std->Release();
    return hr;
  } else {
    // Undoes the packing from HrefBase and FillInner. For example, 0x10005 is slot 1 and ref 5,
    // resolved in libSlots_[0]; 5 alone is ref 5 in this library.
    UINT slot = hRefType >> 16;
    UINT ref = hRefType & 0x7FFF;
    bool vtable = (hRefType & kHrefVtableBit) != 0;
    const std::vector<FlatFunc>* funcs = nullptr;
    // libSlots_ is filled while the function list is built, so a foreign slot can't be looked up
    // before that has run.
    if (slot != 0) Functions(&funcs);
    TypeLibImpl* lib = slot == 0 ? lib_ : (slot <= libSlots_.size() ? libSlots_[slot - 1] : nullptr);
    if (!lib || ref >= lib->data().refCount) return TYPE_E_ELEMENTNOTFOUND;
    TypeInfoImpl* target = nullptr;
    HRESULT hr = lib->ResolveRef(ref, &target);
    if (FAILED(hr)) return hr;
    // Goes through the target's own library, which may differ from the one holding the reference
    // when the type is imported.
    result = vtable ? target->lib()->Vtable(target->index()) : target;
  }
  // Twin, Primary, Vtable and ResolveRef results are treated as borrowed here, so the caller's
  // reference is added now. It counts on the library that owns the result.
  result->AddRef();
  *ppTInfo = result;
  return S_OK;
}

STDMETHODIMP TypeInfoImpl::AddressOfMember(MEMBERID, INVOKEKIND, PVOID* ppv) {
  if (ppv) *ppv = nullptr;
  return E_NOTIMPL;
}

STDMETHODIMP TypeInfoImpl::CreateInstance(IUnknown* pUnkOuter, REFIID riid, PVOID* ppvObj) {
  if (!ppvObj) return E_INVALIDARG;
  *ppvObj = nullptr;
  if (type().kind != TKIND_COCLASS) return TYPE_E_WRONGTYPEKIND;
  // Only an in-process server is considered, and failures from COM pass through unchanged.
  return CoCreateInstance(type().guid, pUnkOuter, CLSCTX_INPROC_SERVER, riid, ppvObj);
}

STDMETHODIMP TypeInfoImpl::GetMops(MEMBERID, BSTR* pBstrMops) {
  if (pBstrMops) *pBstrMops = nullptr;
  return E_NOTIMPL;
}

STDMETHODIMP TypeInfoImpl::GetContainingTypeLib(ITypeLib** ppTLib, UINT* pIndex) {
  if (ppTLib) {
    // Both outputs are optional; the reference is taken only when the library pointer is actually
    // handed out.
    lib_->AddRef();
    *ppTLib = lib_;
  }
  if (pIndex) *pIndex = index_;
  return S_OK;
}

}  // namespace platform::tlb
