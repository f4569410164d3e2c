// CEventReceiverBase: the sink through which a live object (recording,
// mainframe, recorder, sweep, channel) follows one event dispinterface of
// one writer object. The sink converts the event's arguments by the
// writer's registered type library (ATL::IDispEventImpl); the receiver keeps
// its owner and its source with references, and the connection cookie
// (0xFEFEFEFE while not advised).
//
// Lifetime: an advised receiver is held by the writer's connection point
// and holds its owner, so a subscribed owner stays alive until Unadvise.
//
// Threads and locks: the receiver's own lock guards owner, source and
// cookie. Handlers take the owner with a reference under it (TakeOwner) and
// call the owner outside it. Advise and Unadvise call the writer's
// connection point under the receiver lock; the writer fires outside its
// own locks, so a handler running meanwhile at most waits for the lock to be
// left. The lock is a leaf: no other lock of the reader is taken under it.
#pragma once

#include "RecordingWriter.h"
#include "platform/atl.h"
#include "runtime/critical_section_guard.h"
#include "runtime/diagnostics.h"

namespace sorv::szrf {

// Runs the live reader's part of a writer event (or of a deferred step): an
// error raised there stays here, asserted with an empty text (level 2), so
// that the writer always gets S_OK.
template <class F>
void HandleWriterEvent(F&& body) {
  if (FAILED(ATL::ComGuard(static_cast<F&&>(body)))) SORV_ASSERT_MESSAGE(runtime::kAssertInternal, "%s", "");
}

// T: the receiver class (derives from this, has a sink map of `piid`'s
// events); Owner: what the events go to (a COM class or interface, derived
// from IUnknown).
template <class T, class Owner, const IID* piid>
class ATL_NO_VTABLE CEventReceiverBase
    : public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>,
      public ATL::IDispEventImpl<1, T, piid, &LIBID_SZRFRecordingWriter, 1, 0>,
      public IUnknown {
  using Sink = ATL::IDispEventImpl<1, T, piid, &LIBID_SZRFRecordingWriter, 1, 0>;

 public:
  BEGIN_COM_MAP(CEventReceiverBase)
  COM_INTERFACE_ENTRY_IID(IID_IUnknown, IUnknown)
  END_COM_MAP()

  CEventReceiverBase() { InitializeCriticalSection(&lock_); }
  ~CEventReceiverBase() { DeleteCriticalSection(&lock_); }

  // A new receiver with one reference for the caller; E_OUTOFMEMORY.
  static HRESULT Create(ATL::ComPtr<T>& receiver) {
    receiver = nullptr;
    ATL::CComObject<T>* made = nullptr;
    const HRESULT hr = ATL::CComObject<T>::CreateInstance(&made);
    if (FAILED(hr)) return hr;
    receiver = made;
    return S_OK;
  }

  // Subscribes to source's events for owner. S_FALSE (nothing kept) for a
  // null source; E_FAIL when already advised; the connection's failure
  // (TYPE_E_LIBNOTREGISTERED when the writer's type library is not
  // registered, CONNECT_E_... from the source) leaves the receiver as it
  // was. S_OK: owner and source are held until Unadvise.
  HRESULT Advise(IUnknown* source, Owner* owner) {
    if (source == nullptr) return S_FALSE;
    runtime::CriticalSectionGuard guard(lock_);
    if (this->m_dwEventCookie != Sink::kNoCookie) return E_FAIL;
    const HRESULT hr = this->DispEventAdvise(source);
    if (FAILED(hr)) return hr;
    source_ = source;
    owner_ = owner;
    return S_OK;
  }

  // Ends the subscription (when there is one) and drops source and owner.
  // The source's answer to the unsubscription is returned, S_OK without a
  // subscription; either way the receiver holds nothing afterwards. The
  // references are released after the lock is left.
  HRESULT Unadvise() {
    ATL::ComPtr<IUnknown> source;
    ATL::ComPtr<Owner> owner;
    HRESULT hr = S_OK;
    {
      runtime::CriticalSectionGuard guard(lock_);
      if (source_ && this->m_dwEventCookie != Sink::kNoCookie) hr = this->DispEventUnadvise(source_.Get());
      this->m_dwEventCookie = Sink::kNoCookie;
      source = std::move(source_);
      owner = std::move(owner_);
    }
    return hr;
  }

  // The owner with a reference; null once unadvised. Any thread.
  ATL::ComPtr<Owner> TakeOwner() {
    runtime::CriticalSectionGuard guard(lock_);
    return owner_;
  }

  bool IsAdvised() {
    runtime::CriticalSectionGuard guard(lock_);
    return this->m_dwEventCookie != Sink::kNoCookie;
  }

 private:
  CRITICAL_SECTION lock_;
  ATL::ComPtr<IUnknown> source_;
  ATL::ComPtr<Owner> owner_;
};

}  // namespace sorv::szrf
