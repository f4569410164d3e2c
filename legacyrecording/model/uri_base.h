// The shape every class of the legacy object model shares.
//
// A legacy recording is one tree of objects with one reference count: the
// recording's. Every other object has a parent (its group, channel,
// collection or the recording) and forwards AddRef and Release to it, so a
// reference to any object keeps the whole recording alive; an own count
// only guards Release (a Release without a matching AddRef does nothing and
// answers 0). Objects are deleted by their owner when the recording goes,
// never by their own count. Mark items and display pages are the exception:
// ordinary counted objects that hold their collection while they live.
//
// Every object counts itself in the module's lock while it lives, answers
// IDispatch from the legacy type library linked into this module, and
// guards its state with its own recursive lock (CComMultiThreadModel).
#pragma once

#include <atomic>
#include <utility>

#include "LegacyRecording.h"
#include "platform/atl.h"

namespace sorv::legacy {

using namespace ::LegacyRecording;
using ATL::Bstr;
using ATL::ComPtr;
using ATL::Variant;

// The type information holder of the model's dispatch parts: bound to the
// legacy type library made from the tables linked into this module, so
// dispatch works whether or not the library is registered.
using LegacyTypeInfoHolder = ATL::CComLinkedTypeInfoHolder<&GetTypeLibData_LegacyRecording>;

// The dispatch part of a dual interface of the legacy library.
template <class Interface>
using LegacyDispatch =
    ATL::IDispatchImpl<Interface, &PLATFORM_UUIDOF(Interface), &LIBID_LegacyRecording, 1, 0, LegacyTypeInfoHolder>;

// ISupportErrorInfo answering S_OK for the class's own interface only.
template <class Interface>
class ATL_NO_VTABLE URI_ISupportErrorInfoImpl : public ISupportErrorInfo {
 public:
  STDMETHOD(InterfaceSupportsErrorInfo)(REFIID riid) override {
    return IsEqualIID(riid, PLATFORM_UUIDOF(Interface)) ? S_OK : S_FALSE;
  }
};

// The virtual destructor through which an owner deletes any model object.
class CMemoryRelease {
 public:
  virtual ~CMemoryRelease() = default;
};

// What a model object with a parent keeps: the parent's IUnknown (not
// counted: the parent outlives its children) and the own count.
class CURIChild : public CMemoryRelease {
 public:
  explicit CURIChild(IUnknown* parent) noexcept : parent_(parent) {}

  // Raises the own count and the parent's; answers the parent's count.
  ULONG ForwardAddRef() noexcept {
    ownCount_.fetch_add(1, std::memory_order_relaxed);
    return parent_->AddRef();
  }
  // Lowers the own count and the parent's; 0 and nothing else when the own
  // count is below 1 (a Release too many).
  ULONG ForwardRelease() noexcept {
    LONG count = ownCount_.load(std::memory_order_relaxed);
    do {
      if (count < 1) return 0;
    } while (!ownCount_.compare_exchange_weak(count, count - 1, std::memory_order_relaxed));
    return parent_->Release();
  }
  // Runs before every QueryInterface (a channel loads its internals there).
  virtual void BeforeQueryInterface() {}

  IUnknown* ParentUnknown() const noexcept { return parent_; }

 private:
  IUnknown* parent_;
  std::atomic<LONG> ownCount_{0};
};

// The complete object of a model class with a parent: Base derives from
// CURIChild and a COM root with its map. Counted in the module lock.
template <class Base>
class CURIChildObject final : public Base {
 public:
  template <class... Args>
  explicit CURIChildObject(Args&&... args) : Base(std::forward<Args>(args)...) {
    ATL::_AtlModuleLock();
  }
  ~CURIChildObject() override { ATL::_AtlModuleUnlock(); }

  STDMETHOD_(ULONG, AddRef)() override { return this->ForwardAddRef(); }
  STDMETHOD_(ULONG, Release)() override { return this->ForwardRelease(); }
  STDMETHOD(QueryInterface)(REFIID iid, void** ppvObject) override {
    if (ppvObject == nullptr) return E_POINTER;
    *ppvObject = nullptr;
    this->BeforeQueryInterface();
    return this->_InternalQueryInterface(iid, ppvObject);
  }
};

// The complete object of a counted object that holds another while it
// lives (a mark item holds its collection, a display-page collection the
// recording): deleted when its own count reaches 0, after which the held
// object is released. Base derives from CMemoryRelease and a COM root.
template <class Base>
class CURIHoldingObject final : public Base {
 public:
  template <class... Args>
  explicit CURIHoldingObject(IUnknown* held, Args&&... args) : Base(std::forward<Args>(args)...), held_(held) {
    ATL::_AtlModuleLock();
  }
  ~CURIHoldingObject() override { ATL::_AtlModuleUnlock(); }

  STDMETHOD_(ULONG, AddRef)() override {
    held_->AddRef();
    return static_cast<ULONG>(refs_.fetch_add(1, std::memory_order_relaxed) + 1);
  }
  STDMETHOD_(ULONG, Release)() override {
    IUnknown* held = held_;
    const LONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) {
      ATL::CComModuleLockHelper lock;
      delete this;
    }
    held->Release();
    return static_cast<ULONG>(left);
  }
  STDMETHOD(QueryInterface)(REFIID iid, void** ppvObject) override {
    return this->_InternalQueryInterface(iid, ppvObject);
  }

 private:
  IUnknown* held_;
  std::atomic<LONG> refs_{0};
};

// Hands out obj's interface I (AddRef'ed) into *out; E_NOINTERFACE when it
// has none. obj may be null (S_OK and null).
template <class I, class T>
HRESULT HandOut(T* obj, I** out) noexcept {
  *out = nullptr;
  if (obj == nullptr) return S_OK;
  return obj->QueryInterface(PLATFORM_UUIDOF(I), reinterpret_cast<void**>(out));
}

}  // namespace sorv::legacy
