/*
 * Exercises connection points end to end: a source fires one event to its connected sinks, and a
 * sink counts its calls and can disconnect itself or connect another sink from inside a call. The
 * fixture builds a fresh source for each test. A test makes sinks that it owns by one reference,
 * connects them through cp_, fires, and checks call counts, cookies and reference counts. Teardown
 * compares the module lock count with the one taken at setup, so a test must release its sinks
 * before it ends.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "atl_test_support.h"

struct ITestEvents : public IUnknown {
  STDMETHOD(OnEvent)(LONG value) = 0;
};
inline constexpr IID IID_ITestEvents = {0x6A1E0010, 0x51C3, 0x4C4B, {0x9A, 0x10, 0x01, 0x02, 0x03, 0x04, 0x05, 0x10}};
PLATFORM_DEFINE_UUIDOF(ITestEvents, IID_ITestEvents)

namespace {

using atltest::ModuleLocks;
using atltest::RefCount;

class ATL_NO_VTABLE CSource : public CComObjectRootEx<CComMultiThreadModel>,
                              public IConnectionPointContainerImpl<CSource>,
                              public IConnectionPointImpl<CSource, &IID_ITestEvents>,
                              public ITestFoo {
 public:
  BEGIN_COM_MAP(CSource)
  COM_INTERFACE_ENTRY(ITestFoo)
  COM_INTERFACE_ENTRY(IConnectionPointContainer)
  END_COM_MAP()
  BEGIN_CONNECTION_POINT_MAP(CSource)
  CONNECTION_POINT_ENTRY(IID_ITestEvents)
  END_CONNECTION_POINT_MAP()

  // Fires OnEvent(value) to every sink.
  STDMETHOD(Foo)(LONG* value) override {
    // The sink's result is handed back to FireEvent. The tests expect a failure to come out of Foo
    // even though later sinks are still called.
    return FireEvent<ITestEvents>([&](ITestEvents* sink) { return sink->OnEvent(*value); });
  }
};

class ATL_NO_VTABLE CSink : public CComObjectRootEx<CComMultiThreadModel>, public ITestEvents {
 public:
  BEGIN_COM_MAP(CSink)
  COM_INTERFACE_ENTRY(ITestEvents)
  END_COM_MAP()
  STDMETHOD(OnEvent)(LONG value) override {
    calls.fetch_add(1);
    last = value;
    // Disconnects from inside the call, while the source is still firing. Clearing cp makes this
    // happen once only.
    if (unadviseSelf && cp) {
      unadviseResult = cp->Unadvise(cookie);
      cp = nullptr;
    }
    // Connects another sink in the middle of a round. Its cookie is dropped, so that connection
    // lasts as long as the source. Clearing cp also breaks a cycle: the source holds this sink,
    // and cp holds the source, so neither would be freed.
    if (adviseOther && cp) {
      DWORD c = 0;
      cp->Advise(adviseOther, &c);
      adviseOther = nullptr;
      cp = nullptr;
    }
    return failWith;
  }
  std::atomic<int> calls{0};
  // A plain value, unlike calls, so read it only when no other thread is firing.
  LONG last = 0;
  bool unadviseSelf = false;
  // Not counted: the test must keep this object alive until OnEvent has used it.
  IUnknown* adviseOther = nullptr;
  ComPtr<IConnectionPoint> cp;
  DWORD cookie = 0;
  HRESULT unadviseResult = S_OK;
  HRESULT failWith = S_OK;
};

template <class T>
CComObject<T>* MakeAddRefed() {
  // CreateInstance hands out an object with a count of zero. The AddRef gives the caller the one
  // reference that it must later release or attach.
  CComObject<T>* p = nullptr;
  EXPECT_EQ(S_OK, CComObject<T>::CreateInstance(&p));
  p->AddRef();
  return p;
}

class AtlConnectionPoints : public ::testing::Test {
 protected:
  void SetUp() override {
    // Taken before the source exists, so that teardown can expect exactly this number again.
    locks_ = ModuleLocks();
    // Attach takes over the reference from MakeAddRefed without adding one. An ordinary assignment
    // would add a second, and the source would outlive the test.
    source_.Attach(static_cast<ITestFoo*>(MakeAddRefed<CSource>()));
    ComPtr<IConnectionPointContainer> cpc;
    ASSERT_EQ(S_OK, source_.QueryInterface(&cpc));
    ASSERT_EQ(S_OK, cpc->FindConnectionPoint(IID_ITestEvents, &cp_));
  }
  void TearDown() override {
    // The connection point counts on the source, so both pointers must go before the locks are
    // compared.
    cp_ = nullptr;
    source_ = nullptr;
    EXPECT_EQ(locks_, ModuleLocks()) << "an object of the test is still alive";
  }
  HRESULT Fire(LONG value) { return source_->Foo(&value); }
  LONG locks_ = 0;
  ComPtr<ITestFoo> source_;
  ComPtr<IConnectionPoint> cp_;
};

TEST_F(AtlConnectionPoints, FindAndDescribe) {
  ComPtr<IConnectionPointContainer> cpc;
  ASSERT_EQ(S_OK, source_.QueryInterface(&cpc));
  ComPtr<IConnectionPoint> none;
  EXPECT_EQ(CONNECT_E_NOCONNECTION, cpc->FindConnectionPoint(IID_ITestBar, &none));
  EXPECT_EQ(nullptr, none.p);
  IID iid = GUID_NULL;
  EXPECT_EQ(S_OK, cp_->GetConnectionInterface(&iid));
  EXPECT_EQ(IID_ITestEvents, iid);
  ComPtr<IConnectionPointContainer> back;
  ASSERT_EQ(S_OK, cp_->GetConnectionPointContainer(&back));
  EXPECT_EQ(cpc.p, back.p);
  // The connection point counts on its container.
  ULONG before = RefCount(source_);
  ComPtr<IConnectionPoint> extra(cp_);
  EXPECT_EQ(before + 1, RefCount(source_));
  ComPtr<IUnknown> cpUnknown;
  ASSERT_EQ(S_OK, cp_.QueryInterface(&cpUnknown));
  // Asked for IUnknown, the connection point answers with its own pointer, so it is an object of
  // its own for identity even though it shares the source's count.
  EXPECT_EQ(static_cast<IUnknown*>(cp_.p), cpUnknown.p);

  ComPtr<IEnumConnectionPoints> points;
  ASSERT_EQ(S_OK, cpc->EnumConnectionPoints(&points));
  IConnectionPoint* got[2] = {};
  ULONG fetched = 0;
  // Two are asked for and one exists, hence S_FALSE with one fetched. That pointer arrives counted
  // and is released below.
  EXPECT_EQ(S_FALSE, points->Next(2, got, &fetched));
  ASSERT_EQ(1u, fetched);
  EXPECT_EQ(cp_.p, got[0]);
  got[0]->Release();
}

TEST_F(AtlConnectionPoints, AdviseCookiesAndRefusals) {
  CComObject<CSink>* a = MakeAddRefed<CSink>();
  CComObject<CSink>* b = MakeAddRefed<CSink>();
  DWORD c1 = 0, c2 = 0;
  ASSERT_EQ(S_OK, cp_->Advise(a->GetUnknown(), &c1));
  ASSERT_EQ(S_OK, cp_->Advise(b->GetUnknown(), &c2));
  EXPECT_NE(0u, c1);
  EXPECT_GT(c2, c1);
  EXPECT_EQ(2u, RefCount(a->GetUnknown())) << "the connection holds the sink";

  // An object without the outgoing interface cannot connect.
  DWORD c3 = 77;
  // The cookie starts at 77, so the zero checked next shows that a refused Advise writes it.
  EXPECT_EQ(CONNECT_E_CANNOTCONNECT, cp_->Advise(source_, &c3));
  EXPECT_EQ(0u, c3);
  EXPECT_EQ(E_POINTER, cp_->Advise(nullptr, &c3));

  EXPECT_EQ(S_OK, Fire(5));
  EXPECT_EQ(1, a->calls);
  EXPECT_EQ(5, b->last);

  ComPtr<IEnumConnections> conns;
  ASSERT_EQ(S_OK, cp_->EnumConnections(&conns));
  CONNECTDATA data[3] = {};
  ULONG fetched = 0;
  EXPECT_EQ(S_FALSE, conns->Next(3, data, &fetched));
  ASSERT_EQ(2u, fetched);
  EXPECT_EQ(c1, data[0].dwCookie);
  EXPECT_EQ(c2, data[1].dwCookie);
  for (ULONG i = 0; i < fetched; ++i) data[i].pUnk->Release();
  // Three references: the test's own, the connection's and the enumerator's. The enumerator is
  // dropped next, so that Unadvise can bring the count down to one.
  EXPECT_EQ(3u, RefCount(a->GetUnknown())) << "the snapshot holds the sinks too";
  conns = nullptr;

  EXPECT_EQ(S_OK, cp_->Unadvise(c1));
  EXPECT_EQ(CONNECT_E_NOCONNECTION, cp_->Unadvise(c1));
  EXPECT_EQ(CONNECT_E_NOCONNECTION, cp_->Unadvise(0));
  EXPECT_EQ(1u, RefCount(a->GetUnknown()));
  EXPECT_EQ(S_OK, Fire(6));
  EXPECT_EQ(1, a->calls);
  EXPECT_EQ(2, b->calls);
  // A new cookie is never one given before.
  DWORD c4 = 0;
  ASSERT_EQ(S_OK, cp_->Advise(a->GetUnknown(), &c4));
  EXPECT_GT(c4, c2);
  a->Release();
  b->Release();
}

TEST_F(AtlConnectionPoints, SinkMayUnadviseItselfWhileFired) {
  CComObject<CSink>* leaving = MakeAddRefed<CSink>();
  CComObject<CSink>* staying = MakeAddRefed<CSink>();
  CComObject<CSink>* late = MakeAddRefed<CSink>();
  ASSERT_EQ(S_OK, cp_->Advise(leaving->GetUnknown(), &leaving->cookie));
  ASSERT_EQ(S_OK, cp_->Advise(staying->GetUnknown(), &staying->cookie));
  leaving->unadviseSelf = true;
  leaving->cp = cp_;
  staying->adviseOther = late->GetUnknown();
  staying->cp = cp_;
  // Both sinks of the snapshot are called; the one advised during the call
  // is not part of this round.
  EXPECT_EQ(S_OK, Fire(1));
  EXPECT_EQ(S_OK, leaving->unadviseResult);
  EXPECT_EQ(1, leaving->calls);
  EXPECT_EQ(1, staying->calls);
  EXPECT_EQ(0, late->calls);
  // The second round shows both changes: leaving stays at one call, staying reaches two, and late
  // gets its first.
  EXPECT_EQ(S_OK, Fire(2));
  EXPECT_EQ(1, leaving->calls);
  EXPECT_EQ(2, staying->calls);
  EXPECT_EQ(1, late->calls);
  leaving->Release();
  staying->Release();
  late->Release();
}

TEST_F(AtlConnectionPoints, FailingSinkDoesNotStopTheOthers) {
  CComObject<CSink>* failing = MakeAddRefed<CSink>();
  CComObject<CSink>* fine = MakeAddRefed<CSink>();
  failing->failWith = E_ABORT;
  DWORD c = 0;
  ASSERT_EQ(S_OK, cp_->Advise(failing->GetUnknown(), &c));
  ASSERT_EQ(S_OK, cp_->Advise(fine->GetUnknown(), &c));
  // The failing sink was connected first, so the call that reaches fine proves that the round went
  // on after E_ABORT.
  EXPECT_EQ(E_ABORT, Fire(3));
  EXPECT_EQ(1, fine->calls);
  failing->Release();
  fine->Release();
}

TEST_F(AtlConnectionPoints, SinksAreReleasedWithTheSource) {
  CComObject<CSink>* sink = MakeAddRefed<CSink>();
  DWORD c = 0;
  ASSERT_EQ(S_OK, cp_->Advise(sink->GetUnknown(), &c));
  EXPECT_EQ(2u, RefCount(sink->GetUnknown()));
  cp_ = nullptr;
  source_ = nullptr;
  EXPECT_EQ(1u, RefCount(sink->GetUnknown()));
  sink->Release();
}

// Firing on one thread while another connects and disconnects: the snapshot
// keeps every sink alive for its call. Run under ThreadSanitizer too.
TEST_F(AtlConnectionPoints, FireAndAdviseOnTwoThreads) {
  CComObject<CSink>* steady = MakeAddRefed<CSink>();
  DWORD steadyCookie = 0;
  ASSERT_EQ(S_OK, cp_->Advise(steady->GetUnknown(), &steadyCookie));
  constexpr int kRounds = 2000;
  std::atomic<bool> stop{false};
  std::thread firer([&] {
    // Fires before testing stop, so steady is called at least once even if the adviser finishes
    // before this thread starts. The count check after the joins relies on that.
    do Fire(1);
    while (!stop.load());
  });
  std::thread adviser([&] {
    for (int i = 0; i < kRounds; ++i) {
      CComObject<CSink>* s = MakeAddRefed<CSink>();
      DWORD cookie = 0;
      EXPECT_EQ(S_OK, cp_->Advise(s->GetUnknown(), &cookie));
      EXPECT_EQ(S_OK, cp_->Unadvise(cookie));
      s->Release();
    }
    stop.store(true);
  });
  adviser.join();
  firer.join();
  EXPECT_GT(steady->calls.load(), 0);
  EXPECT_EQ(S_OK, cp_->Unadvise(steadyCookie));
  steady->Release();
}

}  // namespace
