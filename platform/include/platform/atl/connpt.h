// Connection points: a class that fires events derives from
// IConnectionPointContainerImpl<T> and one IConnectionPointImpl<T, &IID_x>
// per outgoing interface, and lists them in its connection point map:
//
//   class CThing : public CComObjectRootEx<CComMultiThreadModel>,
//                  public IConnectionPointContainerImpl<CThing>,
//                  public IConnectionPointImpl<CThing, &IID_IThingEvents>, ... {
//     BEGIN_COM_MAP(CThing) ... COM_INTERFACE_ENTRY(IConnectionPointContainer) END_COM_MAP()
//     BEGIN_CONNECTION_POINT_MAP(CThing)
//       CONNECTION_POINT_ENTRY(IID_IThingEvents)
//     END_CONNECTION_POINT_MAP()
//     void Changed() {
//       FireEvent<IThingEvents>([](IThingEvents* sink) { return sink->OnChanged(); });
//     }
//   };
//
// The sink list is guarded by the object's own lock (CComObjectRootEx::Lock).
// Events are fired outside that lock, from a snapshot taken under it, so a
// sink may advise or unadvise (itself or others) while it is called.
#pragma once

#include <atomic>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/atl/comptr.h"
#include "platform/atl/enum.h"
#include "platform/atl/object.h"
#include "platform/objidl.h"

namespace ATL {

// The pointer type a sink of Itf is called through (see FireToSinks).
template <class Itf>
using SinkOf = std::conditional_t<::platform::IsDispInterface<Itf>::value, IDispatch, Itf>;

template <>
struct _Copy<CONNECTDATA> {
  static HRESULT copy(CONNECTDATA* dest, const CONNECTDATA* src) {
    *dest = *src;
    if (dest->pUnk) dest->pUnk->AddRef();
    return S_OK;
  }
  static void init(CONNECTDATA* p) {
    p->pUnk = nullptr;
    p->dwCookie = 0;
  }
  static void destroy(CONNECTDATA* p) {
    if (p->pUnk) p->pUnk->Release();
    p->pUnk = nullptr;
  }
};

typedef CComEnumSnapshot<IEnumConnections, &IID_IEnumConnections, CONNECTDATA, _Copy<CONNECTDATA>> CComEnumConnections;
typedef CComEnumSnapshot<IEnumConnectionPoints, &IID_IEnumConnectionPoints, IConnectionPoint*,
                         _CopyInterface<IConnectionPoint>>
    CComEnumConnectionPoints;

// One connection point of T for the outgoing interface *piid. The connection
// point object is a part of T: its AddRef/Release count on T, its
// QueryInterface answers IConnectionPoint and IUnknown.
template <class T, const IID* piid>
class IConnectionPointImpl {
 public:
  IConnectionPointImpl() noexcept { point_.owner_ = this; }
  ~IConnectionPointImpl() {
    for (auto& s : sinks_) s.second->Release();
  }
  IConnectionPointImpl(const IConnectionPointImpl&) = delete;
  IConnectionPointImpl& operator=(const IConnectionPointImpl&) = delete;

  IConnectionPoint* GetConnectionPoint() noexcept { return &point_; }

  // The connected sinks (as *piid pointers, AddRef'ed), taken under T's lock.
  // Without any sink the lock is not taken (a firing of an object nobody
  // listens to costs one load): a sink whose Advise has not returned yet may
  // miss it, as it would when the firing took the lock first.
  std::vector<ComPtr<IUnknown>> GetSinks() {
    if (sinkCount_.load(std::memory_order_acquire) == 0) return {};
    T* t = static_cast<T*>(this);
    typename T::ObjectLock lock(t);
    std::vector<ComPtr<IUnknown>> sinks;
    sinks.reserve(sinks_.size());
    for (auto& s : sinks_) sinks.emplace_back(s.second);
    return sinks;
  }

  // Calls call(Sink*) for every sink of the snapshot, outside T's lock. Every
  // sink is called even when one fails; returns S_OK or the first failure.
  // Itf must be the interface *piid names. Sink is Itf, or IDispatch when
  // Itf is a dispinterface: a sink answers a dispinterface's IID with its
  // own IDispatch, which is no Itf object. (T calls it as FireEvent<Itf>.)
  template <class Itf, class F>
  HRESULT FireToSinks(F&& call) {
    using Sink = SinkOf<Itf>;
    std::vector<ComPtr<IUnknown>> sinks;
    HRESULT first = ComGuard([&] { sinks = GetSinks(); });
    if (FAILED(first)) return first;
    for (auto& sink : sinks) {
      HRESULT hr = ComGuard([&] { return call(static_cast<Sink*>(sink.p)); });
      if (FAILED(hr) && SUCCEEDED(first)) first = hr;
    }
    return first;
  }

  // The number of connected sinks.
  size_t GetSinkCount() {
    typename T::ObjectLock lock(static_cast<T*>(this));
    return sinks_.size();
  }

 private:
  class Point : public IConnectionPoint {
   public:
    STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
      if (ppv == nullptr) return E_POINTER;
      *ppv = nullptr;
      if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IConnectionPoint)) return E_NOINTERFACE;
      *ppv = static_cast<IConnectionPoint*>(this);
      AddRef();
      return S_OK;
    }
    STDMETHOD_(ULONG, AddRef)() override { return Owner()->AddRef(); }
    STDMETHOD_(ULONG, Release)() override { return Owner()->Release(); }
    STDMETHOD(GetConnectionInterface)(IID* pIID) override {
      if (pIID == nullptr) return E_POINTER;
      *pIID = *piid;
      return S_OK;
    }
    STDMETHOD(GetConnectionPointContainer)(IConnectionPointContainer** ppCPC) override {
      if (ppCPC == nullptr) return E_POINTER;
      *ppCPC = nullptr;
      return Owner()->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(ppCPC));
    }
    // Connects a sink that has *piid: a new cookie (never 0, increasing).
    // CONNECT_E_CANNOTCONNECT when the sink lacks the interface.
    STDMETHOD(Advise)(IUnknown* pUnkSink, DWORD* pdwCookie) override {
      if (pdwCookie == nullptr) return E_POINTER;
      *pdwCookie = 0;
      if (pUnkSink == nullptr) return E_POINTER;
      IUnknown* sink = nullptr;
      if (FAILED(pUnkSink->QueryInterface(*piid, reinterpret_cast<void**>(&sink))) || sink == nullptr)
        return CONNECT_E_CANNOTCONNECT;
      IConnectionPointImpl* owner = owner_;
      HRESULT hr = ComGuard([&] {
        typename T::ObjectLock lock(Owner());
        DWORD cookie = owner->NextCookie();
        owner->sinks_.emplace_back(cookie, sink);
        owner->sinkCount_.store(owner->sinks_.size(), std::memory_order_release);
        *pdwCookie = cookie;
      });
      if (FAILED(hr)) sink->Release();
      return hr;
    }
    // Disconnects the sink of dwCookie; CONNECT_E_NOCONNECTION for an unknown
    // cookie. The sink is released after T's lock is left.
    STDMETHOD(Unadvise)(DWORD dwCookie) override {
      IUnknown* sink = nullptr;
      {
        typename T::ObjectLock lock(Owner());
        auto& sinks = owner_->sinks_;
        for (auto it = sinks.begin(); it != sinks.end(); ++it) {
          if (it->first == dwCookie) {
            sink = it->second;
            sinks.erase(it);
            owner_->sinkCount_.store(sinks.size(), std::memory_order_release);
            break;
          }
        }
      }
      if (sink == nullptr) return CONNECT_E_NOCONNECTION;
      sink->Release();
      return S_OK;
    }
    // A snapshot of the connections (sink, cookie).
    STDMETHOD(EnumConnections)(IEnumConnections** ppEnum) override {
      if (ppEnum == nullptr) return E_POINTER;
      *ppEnum = nullptr;
      return ComGuard([&]() -> HRESULT {
        std::vector<CONNECTDATA> data;
        {
          typename T::ObjectLock lock(Owner());
          for (auto& s : owner_->sinks_) data.push_back(CONNECTDATA{s.second, s.first});
          // Referenced while still under the lock, so no sink goes away
          // before the snapshot holds it.
          return CComEnumConnections::Create(data.data(), data.size(), ppEnum);
        }
      });
    }

    T* Owner() const noexcept { return static_cast<T*>(owner_); }
    IConnectionPointImpl* owner_ = nullptr;
  };

  DWORD NextCookie() {
    for (;;) {
      DWORD cookie = ++lastCookie_;
      if (cookie == 0) continue;
      bool used = false;
      for (auto& s : sinks_) used = used || s.first == cookie;
      if (!used) return cookie;
    }
  }

  Point point_;
  std::vector<std::pair<DWORD, IUnknown*>> sinks_;  // cookie, sink as *piid; guarded by T's lock
  std::atomic<size_t> sinkCount_{0};                 // sinks_.size(), stored under T's lock
  DWORD lastCookie_ = 0;
};

// One entry of a connection point map.
struct _ATL_CONNMAP_ENTRY {
  const IID* piid;
  IConnectionPoint* (*pGet)(void* pThis);
};

#define BEGIN_CONNECTION_POINT_MAP(x)                    \
  typedef x _atl_conn_classtype;                         \
  static const ::ATL::_ATL_CONNMAP_ENTRY* GetConnMap() { \
    static constexpr ::ATL::_ATL_CONNMAP_ENTRY _entries[] = {
// The connection point for iid; the class derives from
// IConnectionPointImpl<class, &iid>.
#define CONNECTION_POINT_ENTRY(iid)                                                 \
  {&(iid), [](void* p) -> IConnectionPoint* {                                       \
     return static_cast<::ATL::IConnectionPointImpl<_atl_conn_classtype, &(iid)>*>( \
                static_cast<_atl_conn_classtype*>(p))                               \
         ->GetConnectionPoint();                                                    \
   }},

#define END_CONNECTION_POINT_MAP() \
  { nullptr, nullptr }             \
  }                                \
  ;                                \
  return _entries;                 \
  }

// IConnectionPointContainer over T's connection point map.
template <class T>
class ATL_NO_VTABLE IConnectionPointContainerImpl : public IConnectionPointContainer {
 public:
  // Fires an event of the outgoing interface Itf (whose connection point is
  // IConnectionPointImpl<T, &IID of Itf>): call(SinkOf<Itf>*) for each sink of a
  // snapshot, outside T's lock. S_OK or the first failure of a sink.
  template <class Itf, class F>
  HRESULT FireEvent(F&& call) {
    return static_cast<IConnectionPointImpl<T, &PLATFORM_UUIDOF(Itf)>*>(static_cast<T*>(this))
        ->template FireToSinks<Itf>(static_cast<F&&>(call));
  }

  // A snapshot of T's connection points.
  STDMETHOD(EnumConnectionPoints)(IEnumConnectionPoints** ppEnum) override {
    if (ppEnum == nullptr) return E_POINTER;
    *ppEnum = nullptr;
    return ComGuard([&]() -> HRESULT {
      std::vector<IConnectionPoint*> points;
      for (const _ATL_CONNMAP_ENTRY* e = T::GetConnMap(); e->piid; ++e)
        points.push_back(e->pGet(static_cast<void*>(static_cast<T*>(this))));
      return CComEnumConnectionPoints::Create(points.data(), points.size(), ppEnum);
    });
  }
  // The connection point for riid, AddRef'ed; CONNECT_E_NOCONNECTION when T
  // has none.
  STDMETHOD(FindConnectionPoint)(REFIID riid, IConnectionPoint** ppCP) override {
    if (ppCP == nullptr) return E_POINTER;
    *ppCP = nullptr;
    for (const _ATL_CONNMAP_ENTRY* e = T::GetConnMap(); e->piid; ++e) {
      if (IsEqualIID(*e->piid, riid)) {
        IConnectionPoint* cp = e->pGet(static_cast<void*>(static_cast<T*>(this)));
        cp->AddRef();
        *ppCP = cp;
        return S_OK;
      }
    }
    return CONNECT_E_NOCONNECTION;
  }
};

namespace detail {
// The connection point for iid of pUnkCP's object.
inline HRESULT FindConnectionPoint(IUnknown* pUnkCP, const IID& iid, IConnectionPoint** cp) noexcept {
  if (pUnkCP == nullptr) return E_INVALIDARG;
  ComPtr<IConnectionPointContainer> cpc;
  HRESULT hr = pUnkCP->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&cpc));
  if (FAILED(hr)) return hr;
  return cpc->FindConnectionPoint(iid, cp);
}
}  // namespace detail

// Connects pUnkSink to the connection point for iid of pUnkCP's object.
inline HRESULT AtlAdvise(IUnknown* pUnkCP, IUnknown* pUnkSink, const IID& iid, DWORD* pdw) noexcept {
  if (pdw == nullptr) return E_POINTER;
  *pdw = 0;
  ComPtr<IConnectionPoint> cp;
  HRESULT hr = detail::FindConnectionPoint(pUnkCP, iid, &cp);
  return FAILED(hr) ? hr : cp->Advise(pUnkSink, pdw);
}

inline HRESULT AtlUnadvise(IUnknown* pUnkCP, const IID& iid, DWORD dw) noexcept {
  ComPtr<IConnectionPoint> cp;
  HRESULT hr = detail::FindConnectionPoint(pUnkCP, iid, &cp);
  return FAILED(hr) ? hr : cp->Unadvise(dw);
}

}  // namespace ATL
