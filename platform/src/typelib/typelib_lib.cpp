// ITypeLib over the constant tables, the list of live libraries, and the
// checks that tables pass before they are used.
#include <dlfcn.h>

#include <cstring>
#include <new>

#include "platform/guard.h"
#include "platform/utf.h"
#include "typelib/typelib_internal.h"

namespace platform::tlb {

namespace {

// Libraries that are alive, for LoadTypeLib of the same file and for
// references into imported libraries.
struct LiveLibraries {
  // Guards libs. Release erases a library under this mutex before deleting it, so a pointer found
  // in the list stays valid for as long as the mutex is held, even when its count is already zero.
  std::mutex mutex;
  std::vector<TypeLibImpl*> libs;
};

LiveLibraries& Live() {
  static LiveLibraries* live = new LiveLibraries;  // never destroyed: used until the process ends
  return *live;
}

// Upper limit for the library-wide counts of types, refs and imports, checked before any of those
// arrays is walked.
constexpr UINT kMaxCount = 0xFFFF;

// The scan is bounded so that a missing terminator cannot send it through memory without end. The
// longest string that passes has 65535 characters, with its terminator at index 0xFFFF.
bool ValidString(const OLECHAR* s) {
  if (!s) return false;
  for (size_t i = 0; i < 0x10000; ++i) {
    if (s[i] == 0) return true;
  }
  return false;  // no terminator within 64K characters
}

// ref and elemRef are checked only for the types that use them as an index into refs. With
// refCount 3, ref 2 passes while 3 and -1 fail. Pointer depth is limited to 8 both for the type
// and for a SAFEARRAY's element.
bool ValidTypeDesc(const PlatformTlbTypeDesc& t, const PlatformTypeLibData& d) {
  if (t.vt == VT_USERDEFINED && (t.ref < 0 || static_cast<UINT>(t.ref) >= d.refCount)) return false;
  if (t.vt == VT_SAFEARRAY && t.elemVt == VT_USERDEFINED &&
      (t.elemRef < 0 || static_cast<UINT>(t.elemRef) >= d.refCount)) {
    return false;
  }
  return t.pointers <= 8 && t.elemPointers <= 8;
}

}  // namespace

// Later code indexes the tables without checking again, so each index followed there has to be
// proven here. The checks build on each other: version first, then counts, then null arrays, and
// only then the entries.
HRESULT ValidateTables(const PlatformTypeLibData* d) {
  if (!d) return TYPE_E_CANTLOADLIBRARY;
  if (d->formatVersion != PLATFORM_TYPELIB_DATA_VERSION) return TYPE_E_UNSUPFORMAT;
  if (!ValidString(d->name)) return TYPE_E_INVDATAREAD;
  if (d->helpString && !ValidString(d->helpString)) return TYPE_E_INVDATAREAD;
  if (d->helpFile && !ValidString(d->helpFile)) return TYPE_E_INVDATAREAD;
  if (d->typeCount > kMaxCount || d->refCount > kMaxCount || d->importCount > kMaxCount) return TYPE_E_INVDATAREAD;
  // A null array is fine while its count is zero, because the loops below then never touch it.
  if ((d->typeCount && !d->types) || (d->refCount && !d->refs) || (d->importCount && !d->imports)) {
    return TYPE_E_INVDATAREAD;
  }
  for (UINT i = 0; i < d->importCount; ++i) {
    if (d->imports[i].fileName && !ValidString(d->imports[i].fileName)) return TYPE_E_INVDATAREAD;
  }
  for (UINT i = 0; i < d->refCount; ++i) {
    const PlatformTlbRef& r = d->refs[i];
    // The name is required even when the ref has a GUID, because ResolveRef compares names when
    // the GUID is GUID_NULL.
    if (!ValidString(r.name)) return TYPE_E_INVDATAREAD;
    // A negative import means a type of this library, so r.type must index types. For an imported
    // type only the import index can be checked here, since its library is not loaded yet;
    // ResolveRef finds that type by GUID or name.
    if (r.import < 0) {
      if (r.type < 0 || static_cast<UINT>(r.type) >= d->typeCount) return TYPE_E_INVDATAREAD;
    } else if (static_cast<UINT>(r.import) >= d->importCount) {
      return TYPE_E_INVDATAREAD;
    }
  }
  for (UINT i = 0; i < d->typeCount; ++i) {
    const PlatformTlbType& t = d->types[i];
    if (!ValidString(t.name) || (t.helpString && !ValidString(t.helpString))) return TYPE_E_INVDATAREAD;
    // Records, unions and aliases are not supported and make the whole library invalid, as does
    // any unknown kind.
    switch (t.kind) {
      case TKIND_ENUM:
      case TKIND_INTERFACE:
      case TKIND_DISPATCH:
      case TKIND_COCLASS:
        break;
      case TKIND_MODULE:
        if (!ValidString(t.dllName)) return TYPE_E_INVDATAREAD;
        break;
      default:
        return TYPE_E_INVDATAREAD;
    }
    if ((t.funcCount && !t.funcs) || (t.varCount && !t.vars) || (t.implCount && !t.impls)) return TYPE_E_INVDATAREAD;
    // A negative base is accepted and not used as an index; any other value must name an entry of
    // refs.
    if (t.base >= 0 && static_cast<UINT>(t.base) >= d->refCount) return TYPE_E_INVDATAREAD;
    // An interface needs at least one slot per function of its own: 4 functions with 3 slots fail
    // here, before any single slot number is looked at.
    if (t.kind == TKIND_INTERFACE && t.vtableSlots < t.funcCount) return TYPE_E_INVDATAREAD;
    for (UINT f = 0; f < t.funcCount; ++f) {
      const PlatformTlbFunc& fn = t.funcs[f];
      if (!ValidString(fn.name) || (fn.helpString && !ValidString(fn.helpString))) return TYPE_E_INVDATAREAD;
      if (fn.entry && !ValidString(fn.entry)) return TYPE_E_INVDATAREAD;
      // Static functions and modules go together: a static function outside a module fails, and so
      // does a non-static one inside it.
      if ((t.kind == TKIND_MODULE) != (fn.funckind == FUNC_STATIC)) return TYPE_E_INVDATAREAD;
      if (fn.paramCount < 0 || fn.paramCount > 255 || (fn.paramCount && !fn.params)) return TYPE_E_INVDATAREAD;
      // -1 marks a [vararg] function; otherwise the value counts optional parameters and cannot
      // exceed paramCount.
      if (fn.optionalCount < -1 || fn.optionalCount > fn.paramCount) return TYPE_E_INVDATAREAD;
      if (t.kind == TKIND_INTERFACE && (fn.vtableSlot < 0 || fn.vtableSlot >= t.vtableSlots)) {
        return TYPE_E_INVDATAREAD;
      }
      if (!ValidTypeDesc(fn.ret, *d)) return TYPE_E_INVDATAREAD;
      switch (fn.invkind) {
        case INVOKE_FUNC:
        case INVOKE_PROPERTYGET:
        case INVOKE_PROPERTYPUT:
        case INVOKE_PROPERTYPUTREF:
          break;
        default:
          return TYPE_E_INVDATAREAD;
      }
      for (int p = 0; p < fn.paramCount; ++p) {
        const PlatformTlbParam& pa = fn.params[p];
        if (!ValidString(pa.name) || !ValidTypeDesc(pa.type, *d)) return TYPE_E_INVDATAREAD;
        // The string pointer of a default value is looked at only when the default is a VT_BSTR.
        if (pa.defaultValue.vt == VT_BSTR && !ValidString(pa.defaultValue.s)) return TYPE_E_INVDATAREAD;
      }
      if (fn.optionalCount == -1) {
        // [vararg]: a parameter that callers pass must be there to collect the rest.
        int last = fn.paramCount - 1;
        while (last >= 0 && (fn.params[last].flags & (PARAMFLAG_FRETVAL | PARAMFLAG_FLCID))) --last;
        // For (args, lcid, retval), last moves from 2 to 0 and the function passes. With a
        // [retval] alone it reaches -1, leaving nothing to collect the arguments.
        if (last < 0) return TYPE_E_INVDATAREAD;
      }
    }
    for (UINT v = 0; v < t.varCount; ++v) {
      const PlatformTlbVar& var = t.vars[v];
      if (!ValidString(var.name) || (var.helpString && !ValidString(var.helpString))) return TYPE_E_INVDATAREAD;
      if (!ValidTypeDesc(var.type, *d)) return TYPE_E_INVDATAREAD;
    }
    for (UINT m = 0; m < t.implCount; ++m) {
      if (t.impls[m].ref < 0 || static_cast<UINT>(t.impls[m].ref) >= d->refCount) return TYPE_E_INVDATAREAD;
    }
  }
  return S_OK;
}

// Only the pointer to the tables is kept, so they must outlive this object. primary_ and twin_
// both run parallel to data->types; a twin_ entry stays null unless the type is dual, which is
// what Vtable() tests.
TypeLibImpl::TypeLibImpl(const PlatformTypeLibData* data, void* module, std::u16string path)
    : data_(data), module_(module), path_(std::move(path)) {
  primary_.resize(data->typeCount);
  twin_.resize(data->typeCount);
  for (UINT i = 0; i < data->typeCount; ++i) {
    if (IsDual(data->types[i])) {
      primary_[i] = std::make_unique<TypeInfoImpl>(this, i, View::kDispatch);
      twin_[i] = std::make_unique<TypeInfoImpl>(this, i, View::kVtable);
    } else {
      primary_[i] = std::make_unique<TypeInfoImpl>(this, i, View::kDeclared);
    }
  }
  resolved_.assign(data->refCount, nullptr);
  importedLibs_.assign(data->importCount, nullptr);
}

TypeLibImpl::~TypeLibImpl() {
  // The type infos go first, while the imported libraries and the module are still there. dlclose
  // comes last because data_ may point into the module.
  primary_.clear();
  twin_.clear();
  for (ITypeLib* lib : importedLibs_) {
    if (lib) lib->Release();
  }
  if (module_) dlclose(module_);
}

// Module ownership passes over even on failure: the handle is closed on each failing path. On
// success the caller gets the reference that refs_ starts with. The tables must have passed
// ValidateTables.
HRESULT CreateLibrary(const PlatformTypeLibData* data, void* module, std::u16string path, ITypeLib** out) {
  TypeLibImpl* lib = nullptr;
  HRESULT hr = platform::ComGuard([&] { lib = new TypeLibImpl(data, module, std::move(path)); });
  if (FAILED(hr)) {
    if (module) dlclose(module);  // the library would have closed it
    return hr;
  }
  LiveLibraries& live = Live();
  hr = platform::ComGuard([&] {
    std::lock_guard<std::mutex> lock(live.mutex);
    live.libs.push_back(lib);
  });
  if (FAILED(hr)) {
    // The destructor closes module, so it must not be closed here as well.
    delete lib;
    return hr;
  }
  *out = lib;
  return S_OK;
}

TypeLibImpl* FindLiveLibrary(REFGUID libid, WORD major, WORD minor) {
  LiveLibraries& live = Live();
  std::lock_guard<std::mutex> lock(live.mutex);
  // Chooses first and takes one reference after: releasing a passed-over
  // library here could be its last release, which takes this lock again.
  for (;;) {
    // The highest suitable minor version wins: asked for 1.2 with 1.1, 1.3 and 1.5 alive, this
    // picks 1.5. Of two equal minors the one listed first stays.
    TypeLibImpl* best = nullptr;
    for (TypeLibImpl* lib : live.libs) {
      const PlatformTypeLibData& d = lib->data();
      if (d.libid != libid || d.major != major || d.minor < minor || !lib->IsAlive()) continue;
      if (best && best->data().minor >= d.minor) continue;
      best = lib;
    }
    // A library whose count reached zero meanwhile is not chosen again.
    if (!best || best->TryAddRef()) return best;
  }
}

// A live library loaded from this file, AddRef'd, or null.
TypeLibImpl* FindLiveLibraryByPath(const std::u16string& path) {
  LiveLibraries& live = Live();
  std::lock_guard<std::mutex> lock(live.mutex);
  for (TypeLibImpl* lib : live.libs) {
    // Libraries made from tables in memory have an empty path and must not match each other. One
    // that is just going away fails TryAddRef, and the search moves on to a later entry with the
    // same path.
    if (!lib->path().empty() && lib->path() == path && lib->TryAddRef()) return lib;
  }
  return nullptr;
}

STDMETHODIMP TypeLibImpl::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (riid == IID_IUnknown || riid == IID_ITypeLib) {
    *ppv = static_cast<ITypeLib*>(this);
    AddRef();
    return S_OK;
  }
  return E_NOINTERFACE;
}

// Relaxed order is enough, because the caller already holds a reference that keeps the object
// alive.
STDMETHODIMP_(ULONG) TypeLibImpl::AddRef() { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }

// A plain increment could turn 0 into 1 while Release is on its way to delete the object. A failed
// exchange reloads n, so the loop notices when the count has dropped to zero in the meantime.
bool TypeLibImpl::TryAddRef() {
  ULONG n = refs_.load(std::memory_order_relaxed);
  while (n != 0) {
    if (refs_.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel)) return true;
  }
  return false;
}

STDMETHODIMP_(ULONG) TypeLibImpl::Release() {
  ULONG n = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (n == 0) {
    // Nobody can find it any more once the count is zero (TryAddRef refuses).
    {
      LiveLibraries& live = Live();
      std::lock_guard<std::mutex> lock(live.mutex);
      for (auto it = live.libs.begin(); it != live.libs.end(); ++it) {
        if (*it == this) {
          live.libs.erase(it);
          break;
        }
      }
    }
    // Runs after the list's lock is released: the destructor releases imported libraries, and the
    // last release of one of them takes that same mutex, which is not recursive.
    delete this;
  }
  return n;
}

// The result is borrowed: it is valid while this library lives. Only imported types are cached in
// resolved_; local ones are a direct lookup in primary_.
HRESULT TypeLibImpl::ResolveRef(UINT ref, TypeInfoImpl** out) {
  *out = nullptr;
  if (ref >= data_->refCount) return TYPE_E_ELEMENTNOTFOUND;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (resolved_[ref]) {
      *out = resolved_[ref];
      return S_OK;
    }
  }
  const PlatformTlbRef& r = data_->refs[ref];
  // No reference is taken for a type of our own, since a library holding a reference to itself
  // would never reach zero.
  if (r.import < 0) {
    *out = Primary(static_cast<UINT>(r.type));
    return S_OK;
  }
  UINT imp = static_cast<UINT>(r.import);
  ITypeLib* lib = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    lib = importedLibs_[imp];
  }
  if (!lib) {
    // Loaded without our lock held: loading may resolve other libraries.
    HRESULT hr = LoadImportedLibrary(data_->imports[imp], &lib);
    if (FAILED(hr)) return hr;
    std::lock_guard<std::mutex> lock(mutex_);
    // Another thread may have loaded the same import while the lock was free. The first one stored
    // is kept and the extra reference dropped, so all refs into this import use one library
    // object.
    if (importedLibs_[imp]) {
      lib->Release();
      lib = importedLibs_[imp];
    } else {
      importedLibs_[imp] = lib;  // keeps the reference until we go away
    }
  }
  ITypeInfo* info = nullptr;
  HRESULT hr = TYPE_E_ELEMENTNOTFOUND;
  // A GUID identifies the type when the ref has one. Otherwise the names are compared exactly,
  // including case, and the first match ends the loop; hr stays TYPE_E_ELEMENTNOTFOUND when none
  // matches.
  if (r.guid != GUID_NULL) {
    hr = lib->GetTypeInfoOfGuid(r.guid, &info);
  } else {
    UINT count = lib->GetTypeInfoCount();
    for (UINT i = 0; i < count && !info; ++i) {
      BSTR name = nullptr;
      if (SUCCEEDED(lib->GetDocumentation(static_cast<INT>(i), &name, nullptr, nullptr, nullptr)) && name &&
          std::u16string_view(name) == std::u16string_view(r.name)) {
        hr = lib->GetTypeInfo(i, &info);
      }
      SysFreeString(name);
    }
  }
  if (FAILED(hr)) return hr == TYPE_E_ELEMENTNOTFOUND ? TYPE_E_ELEMENTNOTFOUND : hr;
  TypeInfoImpl* impl = AsImpl(info);
  info->Release();  // the imported library stays alive through importedLibs_
  // An ITypeInfo of another implementation cannot serve as a TypeInfoImpl, so it counts as not
  // found.
  if (!impl) return TYPE_E_ELEMENTNOTFOUND;
  std::lock_guard<std::mutex> lock(mutex_);
  // Two threads may both store here, but they store the same pointer, as both searched the library
  // kept in importedLibs_.
  resolved_[ref] = impl;
  *out = impl;
  return S_OK;
}

STDMETHODIMP_(UINT) TypeLibImpl::GetTypeInfoCount() { return data_->typeCount; }

STDMETHODIMP TypeLibImpl::GetTypeInfo(UINT index, ITypeInfo** ppTInfo) {
  if (!ppTInfo) return E_INVALIDARG;
  *ppTInfo = nullptr;
  if (index >= data_->typeCount) return TYPE_E_ELEMENTNOTFOUND;
  *ppTInfo = Primary(index);
  // Type infos share the library's count, so this is the reference the caller later drops through
  // the type info's own Release.
  AddRef();
  return S_OK;
}

STDMETHODIMP TypeLibImpl::GetTypeInfoType(UINT index, TYPEKIND* pTKind) {
  if (!pTKind) return E_INVALIDARG;
  *pTKind = TKIND_MAX;
  if (index >= data_->typeCount) return TYPE_E_ELEMENTNOTFOUND;
  const PlatformTlbType& t = data_->types[index];
  *pTKind = IsDual(t) ? TKIND_DISPATCH : t.kind;
  return S_OK;
}

STDMETHODIMP TypeLibImpl::GetTypeInfoOfGuid(REFGUID guid, ITypeInfo** ppTinfo) {
  if (!ppTinfo) return E_INVALIDARG;
  *ppTinfo = nullptr;
  // Types without a GUID carry GUID_NULL, so searching for it would return an unrelated type.
  if (guid == GUID_NULL) return TYPE_E_ELEMENTNOTFOUND;
  for (UINT i = 0; i < data_->typeCount; ++i) {
    if (data_->types[i].guid == guid) {
      *ppTinfo = Primary(i);
      AddRef();
      return S_OK;
    }
  }
  return TYPE_E_ELEMENTNOTFOUND;
}

STDMETHODIMP TypeLibImpl::GetLibAttr(TLIBATTR** ppTLibAttr) {
  if (!ppTLibAttr) return E_INVALIDARG;
  // The caller owns the structure and must hand it back to ReleaseTLibAttr, whose delete matches
  // this new.
  auto* a = new (std::nothrow) TLIBATTR;
  *ppTLibAttr = a;
  if (!a) return E_OUTOFMEMORY;
  a->guid = data_->libid;
  a->lcid = data_->lcid;
  a->syskind = data_->syskind;
  a->wMajorVerNum = data_->major;
  a->wMinorVerNum = data_->minor;
  a->wLibFlags = data_->flags;
  return S_OK;
}

STDMETHODIMP_(void) TypeLibImpl::ReleaseTLibAttr(TLIBATTR* pTLibAttr) { delete pTLibAttr; }

STDMETHODIMP TypeLibImpl::GetTypeComp(ITypeComp** ppTComp) {
  if (ppTComp) *ppTComp = nullptr;
  return E_NOTIMPL;
}

STDMETHODIMP TypeLibImpl::GetDocumentation(INT index, BSTR* pBstrName, BSTR* pBstrDocString, DWORD* pdwHelpContext,
                                           BSTR* pBstrHelpFile) {
  // Index -1 asks for the library itself. The strings are collected in locals and handed out only
  // once all have been allocated, so a failure leaves every output null or zero. A missing help
  // string or help file gives null with S_OK.
  if (index == -1) {
    if (pBstrName) *pBstrName = nullptr;
    if (pBstrDocString) *pBstrDocString = nullptr;
    if (pdwHelpContext) *pdwHelpContext = 0;
    if (pBstrHelpFile) *pBstrHelpFile = nullptr;
    BSTR name = nullptr, doc = nullptr, file = nullptr;
    if (pBstrName && !(name = SysAllocString(data_->name))) return E_OUTOFMEMORY;
    if (pBstrDocString && data_->helpString && !(doc = SysAllocString(data_->helpString))) {
      SysFreeString(name);
      return E_OUTOFMEMORY;
    }
    if (pBstrHelpFile && data_->helpFile && !(file = SysAllocString(data_->helpFile))) {
      SysFreeString(name);
      SysFreeString(doc);
      return E_OUTOFMEMORY;
    }
    if (pBstrName) *pBstrName = name;
    if (pBstrDocString) *pBstrDocString = doc;
    if (pBstrHelpFile) *pBstrHelpFile = file;
    if (pdwHelpContext) *pdwHelpContext = data_->helpContext;
    return S_OK;
  }
  if (index < 0 || static_cast<UINT>(index) >= data_->typeCount) {
    if (pBstrName) *pBstrName = nullptr;
    if (pBstrDocString) *pBstrDocString = nullptr;
    if (pdwHelpContext) *pdwHelpContext = 0;
    if (pBstrHelpFile) *pBstrHelpFile = nullptr;
    return TYPE_E_ELEMENTNOTFOUND;
  }
  return Primary(static_cast<UINT>(index))
      ->GetDocumentation(MEMBERID_NIL, pBstrName, pBstrDocString, pdwHelpContext, pBstrHelpFile);
}

namespace {

// Calls visit(typeIndex, memid, spelling) for every type and member name;
// stops when visit returns false.
template <class Visit>
void ForEachName(const PlatformTypeLibData& d, Visit visit) {
  // Only a type's own members are visited, after its name and with functions before variables. A
  // property with a getter and a setter can therefore show up twice under one name.
  for (UINT i = 0; i < d.typeCount; ++i) {
    const PlatformTlbType& t = d.types[i];
    if (!visit(i, MEMBERID_NIL, t.name)) return;
    for (UINT f = 0; f < t.funcCount; ++f) {
      if (!visit(i, t.funcs[f].memid, t.funcs[f].name)) return;
    }
    for (UINT v = 0; v < t.varCount; ++v) {
      if (!visit(i, t.vars[v].memid, t.vars[v].name)) return;
    }
  }
}

}  // namespace

STDMETHODIMP TypeLibImpl::IsName(LPOLESTR szNameBuf, ULONG, BOOL* pfName) {
  if (!szNameBuf || !pfName) return E_INVALIDARG;
  *pfName = FALSE;
  std::u16string_view wanted(szNameBuf);
  ForEachName(*data_, [&](UINT, MEMBERID, const OLECHAR* name) {
    std::u16string_view n(name);
    if (n.size() == wanted.size() && EqualsIgnoreCase(n, wanted)) {
      // Corrects the caller's buffer to the spelling in the tables. The lengths are equal, so the
      // text fits and the existing terminator stays in place.
      std::memcpy(szNameBuf, name, n.size() * sizeof(OLECHAR));
      *pfName = TRUE;
      return false;
    }
    return true;
  });
  return S_OK;
}

STDMETHODIMP TypeLibImpl::FindName(LPOLESTR szNameBuf, ULONG, ITypeInfo** ppTInfo, MEMBERID* rgMemId,
                                   USHORT* pcFound) {
  // *pcFound is the capacity on entry and the number of hits on return. A capacity of zero needs
  // no arrays and finds nothing.
  if (!szNameBuf || !pcFound || (*pcFound && (!ppTInfo || !rgMemId))) return E_INVALIDARG;
  USHORT max = *pcFound;
  USHORT found = 0;
  std::u16string_view wanted(szNameBuf);
  UINT lastType = static_cast<UINT>(-1);
  ForEachName(*data_, [&](UINT type, MEMBERID memid, const OLECHAR* name) {
    if (found >= max) return false;
    // A match on the type's own name comes first and is reported with MEMBERID_NIL, hiding its
    // members. With room for 2 and matches in types 0, 3 and 5, the result is 0 and 3.
    if (type == lastType) return true;  // one entry per type
    if (EqualsIgnoreCase(name, wanted)) {
      ppTInfo[found] = Primary(type);
      // One library reference per returned entry, as the caller releases each type info
      // separately.
      AddRef();
      rgMemId[found] = memid;
      ++found;
      lastType = type;
    }
    return true;
  });
  *pcFound = found;
  return S_OK;
}

}  // namespace platform::tlb

using platform::tlb::CreateLibrary;
using platform::tlb::ValidateTables;

STDAPI PlatformCreateTypeLib(const PlatformTypeLibData* data, ITypeLib** pptlib) {
  if (!pptlib) return E_INVALIDARG;
  *pptlib = nullptr;
  if (!data) return E_INVALIDARG;
  HRESULT hr = ValidateTables(data);
  if (FAILED(hr)) return hr;
  // With no module there is nothing to close, and with an empty path the library can be found by
  // LIBID but not by file.
  return CreateLibrary(data, nullptr, std::u16string(), pptlib);
}
