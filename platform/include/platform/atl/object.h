// Object roots, interface maps and the creatable wrappers around a class:
// CComObject (counted, locks the module), CComObjectNoLock, CComAggObject
// (always aggregated), CComPolyObject (either), CComObjectStack, and the
// creators that run FinalConstruct and hand out the first interface.
//
// A class derives from CComObjectRootEx<ThreadModel> and its interfaces and
// lists them between BEGIN_COM_MAP and END_COM_MAP; it never implements
// IUnknown itself. The wrapper around it does.
#pragma once

#include <cstdint>
#include <new>

#include "platform/atl/exception.h"
#include "platform/atl/module_base.h"

namespace ATL {

// One line of an interface map. Simple entries cast the object to the
// interface; others run pFunc (aggregates, chained bases, functions).
// piid null means "ask for any IID" (blind entries).
struct _ATL_INTMAP_ENTRY {
  const IID* piid;
  IUnknown* (*pCast)(void* pThis);
  HRESULT (*pFunc)(void* pThis, REFIID riid, void** ppv, DWORD_PTR dw);
  DWORD_PTR dw;
  bool simple;  // pCast is set (checked at compile time for the first entry)
};

// What every object root has: the reference count (or, when aggregated, the
// outer unknown), the construction hooks and the map walk.
class CComObjectRootBase {
 public:
  CComObjectRootBase() noexcept : m_dwRef(0), m_pOuterUnknown(nullptr) {}

  // Hooks a class may hide with its own. FinalConstruct runs once after the
  // constructor, with the object counted (see DECLARE_PROTECT_FINAL_CONSTRUCT);
  // a failure destroys the object and is what the creator returns.
  // FinalRelease runs once before destruction, with the count pinned.
  HRESULT FinalConstruct() { return S_OK; }
  void FinalRelease() {}
  HRESULT _AtlFinalConstruct() { return S_OK; }
  void _AtlFinalRelease() {}
  HRESULT _AtlInitialConstruct() { return S_OK; }
  // Runs for each class of the object map when the module starts (true) and
  // ends (false).
  static void WINAPI ObjectMain(bool /*bStarting*/) {}

  void SetVoid(void*) {}
  void InternalFinalConstructAddRef() {}
  void InternalFinalConstructRelease() {}

  ULONG OuterAddRef() { return m_pOuterUnknown->AddRef(); }
  ULONG OuterRelease() { return m_pOuterUnknown->Release(); }
  HRESULT OuterQueryInterface(REFIID iid, void** ppvObject) { return m_pOuterUnknown->QueryInterface(iid, ppvObject); }

  // QueryInterface over a map. IID_IUnknown answers with the first entry,
  // which must be a simple one, so every IUnknown of the object is the same
  // pointer. On success the interface is AddRef'ed; on failure *ppvObject is
  // null and the result E_NOINTERFACE (E_POINTER for a null ppvObject).
  static HRESULT WINAPI InternalQueryInterface(void* pThis, const _ATL_INTMAP_ENTRY* pEntries, REFIID iid,
                                               void** ppvObject) {
    if (ppvObject == nullptr) return E_POINTER;
    *ppvObject = nullptr;
    ATLASSERT(pEntries->pCast != nullptr);
    if (IsEqualIID(iid, IID_IUnknown)) {
      IUnknown* unk = pEntries->pCast(pThis);
      unk->AddRef();
      *ppvObject = unk;
      return S_OK;
    }
    for (; pEntries->pCast != nullptr || pEntries->pFunc != nullptr; ++pEntries) {
      if (pEntries->piid != nullptr && !IsEqualIID(*pEntries->piid, iid)) continue;
      if (pEntries->pCast != nullptr) {
        IUnknown* itf = pEntries->pCast(pThis);
        itf->AddRef();
        *ppvObject = itf;
        return S_OK;
      }
      HRESULT hr = pEntries->pFunc(pThis, iid, ppvObject, pEntries->dw);
      if (hr == S_OK) return S_OK;
      *ppvObject = nullptr;
      // A named entry that fails ends the search; a blind one lets it go on.
      if (FAILED(hr) && pEntries->piid != nullptr) break;
    }
    return E_NOINTERFACE;
  }

  LONG m_dwRef;
  IUnknown* m_pOuterUnknown;  // set only for an aggregated (contained) object
};

// The root of an object with the given thread model: interlocked count and a
// recursive lock (CComMultiThreadModel), or plain count and no lock
// (CComSingleThreadModel). Lock()/Unlock() guard the object's own state.
template <class ThreadModel>
class CComObjectLockT;

template <class ThreadModel>
class CComObjectRootEx : public CComObjectRootBase {
 public:
  typedef ThreadModel _ThreadModel;
  typedef typename ThreadModel::AutoCriticalSection _CritSec;
  typedef typename ThreadModel::AutoDeleteCriticalSection _AutoDelCritSec;
  // Holds the object's lock for a scope: ObjectLock lock(this);
  typedef CComObjectLockT<ThreadModel> ObjectLock;

  ULONG InternalAddRef() { return ThreadModel::Increment(&m_dwRef); }
  // Lowers the count; never deletes (the wrapper does on 0).
  ULONG InternalRelease() { return ThreadModel::Decrement(&m_dwRef); }

  void Lock() { m_critsec.Lock(); }
  void Unlock() { m_critsec.Unlock(); }

  _CritSec m_critsec;
};

template <class ThreadModel>
class CComObjectLockT {
 public:
  explicit CComObjectLockT(CComObjectRootEx<ThreadModel>* p) : m_p(p) {
    if (m_p) m_p->Lock();
  }
  ~CComObjectLockT() {
    if (m_p) m_p->Unlock();
  }
  CComObjectLockT(const CComObjectLockT&) = delete;
  CComObjectLockT& operator=(const CComObjectLockT&) = delete;

 private:
  CComObjectRootEx<ThreadModel>* m_p;
};

typedef CComObjectRootEx<CComObjectThreadModel> CComObjectRoot;

// Makes FinalConstruct run with the object counted, so that an AddRef/Release
// pair inside it (handing `this` to someone for a moment) does not delete it.
#define DECLARE_PROTECT_FINAL_CONSTRUCT()                         \
  void InternalFinalConstructAddRef() { this->InternalAddRef(); } \
  void InternalFinalConstructRelease() { this->InternalRelease(); }

// Lets a class ask for the unknown that controls it: the outer unknown when
// it is aggregated, its own otherwise (virtual, so the aggregate's wrapper
// can answer).
#define DECLARE_GET_CONTROLLING_UNKNOWN() \
 public:                                  \
  virtual IUnknown* GetControllingUnknown() { return this->GetUnknown(); }

// ---------------------------------------------------------------------------
// Interface maps.

// The first entry must be a simple one (COM_INTERFACE_ENTRY and its _IID/2
// forms): it is the object's IUnknown.
#define BEGIN_COM_MAP(x)                                                                          \
 public:                                                                                          \
  typedef x _ComMapClass;                                                                         \
  HRESULT _InternalQueryInterface(REFIID iid, void** ppvObject) {                                 \
    return this->InternalQueryInterface(static_cast<void*>(this), _GetEntries(), iid, ppvObject); \
  }                                                                                               \
  IUnknown* _GetRawUnknown() { return _GetEntries()[0].pCast(static_cast<void*>(this)); }         \
  IUnknown* GetUnknown() { return _GetRawUnknown(); }                                             \
  static const ::ATL::_ATL_INTMAP_ENTRY* WINAPI _GetEntries() {                                   \
    static constexpr ::ATL::_ATL_INTMAP_ENTRY _entries[] = {
// The interface x, found by its IID.
#define COM_INTERFACE_ENTRY(x) COM_INTERFACE_ENTRY_IID(PLATFORM_UUIDOF(x), x)

// The interface x, answered for the IID iid.
#define COM_INTERFACE_ENTRY_IID(iid, x) \
  {&(iid), [](void* p) -> IUnknown* { return static_cast<x*>(static_cast<_ComMapClass*>(p)); }, nullptr, 0, true},

// The interface x reached through x2, for an x the class inherits more than
// once (IDispatch through one dual interface).
#define COM_INTERFACE_ENTRY2(x, x2) COM_INTERFACE_ENTRY2_IID(PLATFORM_UUIDOF(x), x, x2)
#define COM_INTERFACE_ENTRY2_IID(iid, x, x2)                                                                      \
  {&(iid), [](void* p) -> IUnknown* { return static_cast<x*>(static_cast<x2*>(static_cast<_ComMapClass*>(p))); }, \
   nullptr, 0, true},

// iid answered by the aggregated inner object whose non-delegating unknown is
// the member punk (IUnknown* or ComPtr<IUnknown>); E_NOINTERFACE while null.
#define COM_INTERFACE_ENTRY_AGGREGATE(iid, punk)                      \
  {&(iid), nullptr,                                                   \
   [](void* p, REFIID riid, void** ppv, DWORD_PTR) -> HRESULT {       \
     IUnknown* inner = static_cast<_ComMapClass*>(p)->punk;           \
     return inner ? inner->QueryInterface(riid, ppv) : E_NOINTERFACE; \
   },                                                                 \
   0, false},

// Any IID not answered above is asked of the aggregated inner object.
#define COM_INTERFACE_ENTRY_AGGREGATE_BLIND(punk)                     \
  {nullptr, nullptr,                                                  \
   [](void* p, REFIID riid, void** ppv, DWORD_PTR) -> HRESULT {       \
     IUnknown* inner = static_cast<_ComMapClass*>(p)->punk;           \
     return inner ? inner->QueryInterface(riid, ppv) : E_NOINTERFACE; \
   },                                                                 \
   0, false},

// Continues with the interface map of the base class classname.
#define COM_INTERFACE_ENTRY_CHAIN(classname)                                                                       \
  {nullptr, nullptr,                                                                                               \
   [](void* p, REFIID riid, void** ppv, DWORD_PTR) -> HRESULT {                                                    \
     return static_cast<classname*>(static_cast<_ComMapClass*>(p))->classname::_InternalQueryInterface(riid, ppv); \
   },                                                                                                              \
   0, false},

// iid answered by func(void* pThis, REFIID, void** ppv, DWORD_PTR dw), where
// pThis is the _ComMapClass*. S_OK ends the search; a failure ends it too.
#define COM_INTERFACE_ENTRY_FUNC(iid, dw, func)                                                                     \
  {&(iid), nullptr, [](void* p, REFIID riid, void** ppv, DWORD_PTR d) -> HRESULT { return func(p, riid, ppv, d); }, \
   static_cast<DWORD_PTR>(dw), false},

// As COM_INTERFACE_ENTRY_FUNC, asked for any IID; a failure lets the search go on.
#define COM_INTERFACE_ENTRY_FUNC_BLIND(dw, func)                                                                     \
  {nullptr, nullptr, [](void* p, REFIID riid, void** ppv, DWORD_PTR d) -> HRESULT { return func(p, riid, ppv, d); }, \
   static_cast<DWORD_PTR>(dw), false},

// Ends the map; the IUnknown methods are supplied by the wrapper.
#define END_COM_MAP()                                                                            \
  { nullptr, nullptr, nullptr, 0, false }                                                        \
  }                                                                                              \
  ;                                                                                              \
  static_assert(_entries[0].simple, "the first COM map entry must be a simple interface entry"); \
  return _entries;                                                                               \
  }                                                                                              \
  virtual ULONG STDMETHODCALLTYPE AddRef() override = 0;                                         \
  virtual ULONG STDMETHODCALLTYPE Release() override = 0;                                        \
  STDMETHOD(QueryInterface)(REFIID, void**) override = 0;

// ---------------------------------------------------------------------------
// Wrappers.

// The count is set to this while FinalRelease and the destructors run, so an
// AddRef/Release pair there can never bring it to 0 a second time.
inline constexpr LONG kAtlPinnedRefCount = -(INT32_MAX / 2);

// A heap object that counts toward the module's lock count while it lives.
// Release deletes it at 0.
template <class Base>
class CComObject final : public Base {
 public:
  typedef Base _BaseClass;
  explicit CComObject(void* = nullptr) { _AtlModuleLock(); }
  ~CComObject() {
    this->m_dwRef = kAtlPinnedRefCount;
    this->FinalRelease();
    this->_AtlFinalRelease();
    _AtlModuleUnlock();
  }
  STDMETHOD_(ULONG, AddRef)() override { return this->InternalAddRef(); }
  STDMETHOD_(ULONG, Release)() override {
    ULONG l = this->InternalRelease();
    if (l == 0) {
      CComModuleLockHelper lock;
      delete this;
    }
    return l;
  }
  STDMETHOD(QueryInterface)(REFIID iid, void** ppvObject) override {
    return this->_InternalQueryInterface(iid, ppvObject);
  }
  template <class Q>
  HRESULT QueryInterface(Q** pp) {
    return QueryInterface(PLATFORM_UUIDOF(Q), reinterpret_cast<void**>(pp));
  }

  // Creates an object with count 0 and runs FinalConstruct. On failure the
  // object is destroyed and *pp is null.
  static HRESULT WINAPI CreateInstance(CComObject<Base>** pp);
};

// As CComObject but not counted in the module's lock count (class factories,
// objects owned by the module itself).
template <class Base>
class CComObjectNoLock final : public Base {
 public:
  typedef Base _BaseClass;
  explicit CComObjectNoLock(void* = nullptr) {}
  ~CComObjectNoLock() {
    this->m_dwRef = kAtlPinnedRefCount;
    this->FinalRelease();
    this->_AtlFinalRelease();
  }
  STDMETHOD_(ULONG, AddRef)() override { return this->InternalAddRef(); }
  STDMETHOD_(ULONG, Release)() override {
    ULONG l = this->InternalRelease();
    if (l == 0) delete this;
    return l;
  }
  STDMETHOD(QueryInterface)(REFIID iid, void** ppvObject) override {
    return this->_InternalQueryInterface(iid, ppvObject);
  }
};

// An object on the stack or inside another: AddRef/Release do not count and
// never delete; QueryInterface answers. FinalConstruct runs in the
// constructor (its result in m_hResFinalConstruct), FinalRelease in the
// destructor. Only for objects no one keeps a reference to.
template <class Base>
class CComObjectStack final : public Base {
 public:
  typedef Base _BaseClass;
  CComObjectStack(void* = nullptr) {
    m_hResFinalConstruct = this->_AtlInitialConstruct();
    if (SUCCEEDED(m_hResFinalConstruct)) m_hResFinalConstruct = ComGuard([&] { return this->FinalConstruct(); });
  }
  ~CComObjectStack() {
    this->FinalRelease();
    this->_AtlFinalRelease();
  }
  STDMETHOD_(ULONG, AddRef)() override { return 1; }
  STDMETHOD_(ULONG, Release)() override { return 1; }
  STDMETHOD(QueryInterface)(REFIID iid, void** ppvObject) override {
    return this->_InternalQueryInterface(iid, ppvObject);
  }
  HRESULT m_hResFinalConstruct;
};

// The class inside an aggregate: its IUnknown methods go to the outer
// unknown (the controlling one).
template <class Base>
class CComContainedObject : public Base {
 public:
  typedef Base _BaseClass;
  explicit CComContainedObject(void* pv) { this->m_pOuterUnknown = static_cast<IUnknown*>(pv); }
  STDMETHOD_(ULONG, AddRef)() override { return this->OuterAddRef(); }
  STDMETHOD_(ULONG, Release)() override { return this->OuterRelease(); }
  STDMETHOD(QueryInterface)(REFIID iid, void** ppvObject) override { return this->OuterQueryInterface(iid, ppvObject); }
  template <class Q>
  HRESULT QueryInterface(Q** pp) {
    return QueryInterface(PLATFORM_UUIDOF(Q), reinterpret_cast<void**>(pp));
  }
  IUnknown* GetControllingUnknown() { return this->m_pOuterUnknown; }
};

// The non-delegating IUnknown that holds a contained object (own count,
// QueryInterface for the inner interfaces, which then delegate to the outer
// unknown). A null outer makes the object its own outer. Counts toward the
// module lock. Base of CComAggObject and CComPolyObject.
template <class contained>
class CComOuterUnknownImpl : public IUnknown,
                             public CComObjectRootEx<typename contained::_ThreadModel::ThreadModelNoCS> {
 public:
  typedef contained _BaseClass;
  typedef CComObjectRootEx<typename contained::_ThreadModel::ThreadModelNoCS> _Root;
  explicit CComOuterUnknownImpl(void* outer)
      : m_contained(outer ? outer : static_cast<void*>(static_cast<IUnknown*>(this))) {
    _AtlModuleLock();
  }
  virtual ~CComOuterUnknownImpl() {
    this->m_dwRef = kAtlPinnedRefCount;
    FinalRelease();
    _AtlModuleUnlock();
  }
  HRESULT _AtlInitialConstruct() {
    HRESULT hr = m_contained._AtlInitialConstruct();
    return SUCCEEDED(hr) ? _Root::_AtlInitialConstruct() : hr;
  }
  HRESULT FinalConstruct() {
    _Root::FinalConstruct();
    HRESULT hr = m_contained.FinalConstruct();
    return SUCCEEDED(hr) ? m_contained._AtlFinalConstruct() : hr;
  }
  void FinalRelease() {
    _Root::FinalRelease();
    m_contained.FinalRelease();
    m_contained._AtlFinalRelease();
  }
  void InternalFinalConstructAddRef() { this->InternalAddRef(); }
  void InternalFinalConstructRelease() { this->InternalRelease(); }

  STDMETHOD_(ULONG, AddRef)() override { return this->InternalAddRef(); }
  STDMETHOD_(ULONG, Release)() override {
    ULONG l = this->InternalRelease();
    if (l == 0) {
      CComModuleLockHelper lock;
      delete this;
    }
    return l;
  }
  STDMETHOD(QueryInterface)(REFIID iid, void** ppvObject) override {
    if (ppvObject == nullptr) return E_POINTER;
    *ppvObject = nullptr;
    if (IsEqualIID(iid, IID_IUnknown)) {
      *ppvObject = static_cast<IUnknown*>(this);
      AddRef();
      return S_OK;
    }
    return m_contained._InternalQueryInterface(iid, ppvObject);
  }
  template <class Q>
  HRESULT QueryInterface(Q** pp) {
    return QueryInterface(PLATFORM_UUIDOF(Q), reinterpret_cast<void**>(pp));
  }

  CComContainedObject<contained> m_contained;
};

// The object created for an outer unknown (always aggregated).
template <class contained>
class CComAggObject final : public CComOuterUnknownImpl<contained> {
 public:
  explicit CComAggObject(void* pv) : CComOuterUnknownImpl<contained>(pv) {}
  // Creates an aggregated object for pUnkOuter (count 0, FinalConstruct run).
  static HRESULT WINAPI CreateInstance(IUnknown* pUnkOuter, CComAggObject<contained>** pp);
};

// Aggregated when given an outer unknown, standalone (its own outer) when
// not.
template <class contained>
class CComPolyObject final : public CComOuterUnknownImpl<contained> {
 public:
  explicit CComPolyObject(void* pv) : CComOuterUnknownImpl<contained>(pv) {}
  static HRESULT WINAPI CreateInstance(IUnknown* pUnkOuter, CComPolyObject<contained>** pp);
};

// ---------------------------------------------------------------------------
// Creators: the functions class factories call.

namespace detail {
// Runs the construction sequence on a new object p: count protected,
// initial construct, FinalConstruct (exceptions become HRESULTs).
template <class T>
HRESULT ConstructObject(T* p, void* pv) {
  p->SetVoid(pv);
  p->InternalFinalConstructAddRef();
  HRESULT hr = p->_AtlInitialConstruct();
  if (SUCCEEDED(hr)) hr = ComGuard([&] { return p->FinalConstruct(); });
  if (SUCCEEDED(hr)) hr = ComGuard([&] { return p->_AtlFinalConstruct(); });
  p->InternalFinalConstructRelease();
  return hr;
}

template <class T>
HRESULT NewObject(void* pv, T** pp) {
  *pp = nullptr;
  T* p = nullptr;
  const HRESULT made = ComGuard([&] { p = new T(pv); });
  if (p == nullptr) return FAILED(made) ? made : E_OUTOFMEMORY;
  HRESULT hr = ConstructObject(p, pv);
  if (FAILED(hr)) {
    delete p;
    return hr;
  }
  *pp = p;
  return S_OK;
}
}  // namespace detail

// Creates T1(pv), constructs it and asks it for riid. On any failure the
// object is destroyed, *ppv is null and the failure is returned.
template <class T1>
class CComCreator {
 public:
  static HRESULT WINAPI CreateInstance(void* pv, REFIID riid, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    T1* p = nullptr;
    HRESULT hr = detail::NewObject<T1>(pv, &p);
    if (FAILED(hr)) return hr;
    hr = p->QueryInterface(riid, ppv);
    if (FAILED(hr)) {
      *ppv = nullptr;
      delete p;
    }
    return hr;
  }
};

// T1 when there is no outer unknown, T2 when there is.
template <class T1, class T2>
class CComCreator2 {
 public:
  static HRESULT WINAPI CreateInstance(void* pv, REFIID riid, void** ppv) {
    return pv == nullptr ? T1::CreateInstance(nullptr, riid, ppv) : T2::CreateInstance(pv, riid, ppv);
  }
};

template <HRESULT hr>
class CComFailCreator {
 public:
  static HRESULT WINAPI CreateInstance(void*, REFIID, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    return hr;
  }
};

template <class Base>
HRESULT WINAPI CComObject<Base>::CreateInstance(CComObject<Base>** pp) {
  if (pp == nullptr) return E_POINTER;
  return detail::NewObject<CComObject<Base>>(nullptr, pp);
}

template <class contained>
HRESULT WINAPI CComAggObject<contained>::CreateInstance(IUnknown* pUnkOuter, CComAggObject<contained>** pp) {
  if (pp == nullptr) return E_POINTER;
  *pp = nullptr;
  if (pUnkOuter == nullptr) return CLASS_E_NOAGGREGATION;
  return detail::NewObject<CComAggObject<contained>>(pUnkOuter, pp);
}

template <class contained>
HRESULT WINAPI CComPolyObject<contained>::CreateInstance(IUnknown* pUnkOuter, CComPolyObject<contained>** pp) {
  if (pp == nullptr) return E_POINTER;
  return detail::NewObject<CComPolyObject<contained>>(pUnkOuter, pp);
}

// Objects of x are created standalone (CComObject) or aggregated (CComAggObject).
#define DECLARE_AGGREGATABLE(x)                                                                                      \
 public:                                                                                                             \
  typedef ::ATL::CComCreator2<::ATL::CComCreator<::ATL::CComObject<x>>, ::ATL::CComCreator<::ATL::CComAggObject<x>>> \
      _CreatorClass;

// Objects of x refuse an outer unknown with CLASS_E_NOAGGREGATION.
#define DECLARE_NOT_AGGREGATABLE(x)                                                                                    \
 public:                                                                                                               \
  typedef ::ATL::CComCreator2<::ATL::CComCreator<::ATL::CComObject<x>>, ::ATL::CComFailCreator<CLASS_E_NOAGGREGATION>> \
      _CreatorClass;

// Objects of x exist only inside an aggregate; standalone creation fails with E_FAIL.
#define DECLARE_ONLY_AGGREGATABLE(x)                                                                       \
 public:                                                                                                   \
  typedef ::ATL::CComCreator2<::ATL::CComFailCreator<E_FAIL>, ::ATL::CComCreator<::ATL::CComAggObject<x>>> \
      _CreatorClass;

// Objects of x are one CComPolyObject either way.
#define DECLARE_POLY_AGGREGATABLE(x) \
 public:                             \
  typedef ::ATL::CComCreator<::ATL::CComPolyObject<x>> _CreatorClass;

}  // namespace ATL
