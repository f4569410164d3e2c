#include <gtest/gtest.h>

#include <utility>

#include "atl_test_support.h"

namespace {

// Counts references and records its release to zero; answers ITestFoo.
class Counted : public ITestFoo {
 public:
  STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_ITestFoo)) {
      *ppv = static_cast<ITestFoo*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHOD_(ULONG, AddRef)() override { return ++refs; }
  STDMETHOD_(ULONG, Release)() override {
    EXPECT_GT(refs, 0u) << "released more often than referenced";
    if (--refs == 0) ++freed;
    return refs;
  }
  STDMETHOD(Foo)(LONG* v) override {
    *v = 5;
    return S_OK;
  }
  ULONG refs = 0;
  int freed = 0;
};

TEST(AtlComPtr, ReassignmentReleasesTheOldPointer) {
  Counted a, b;
  {
    ComPtr<ITestFoo> p(&a);
    EXPECT_EQ(1u, a.refs);
    p = &b;
    EXPECT_EQ(0u, a.refs);
    EXPECT_EQ(1, a.freed);
    EXPECT_EQ(1u, b.refs);
    ComPtr<ITestFoo> q(p);
    EXPECT_EQ(2u, b.refs);
    q = p;  // same object: no release to zero in between
    ComPtr<ITestFoo>& same = p;
    p = same;  // assignment to itself
    EXPECT_EQ(2u, b.refs);
    EXPECT_EQ(0, b.freed);
    ComPtr<ITestFoo> moved(std::move(q));
    EXPECT_EQ(nullptr, q.p);
    EXPECT_EQ(2u, b.refs);
    moved = std::move(p);
    EXPECT_EQ(1u, b.refs);
  }
  EXPECT_EQ(0u, b.refs);
  EXPECT_EQ(1, b.freed);
}

TEST(AtlComPtr, AttachDetachCopyToAndAddressOf) {
  Counted a, b;
  a.AddRef();  // a reference the caller owns and hands over
  ComPtr<ITestFoo> p;
  p.Attach(&a);
  EXPECT_EQ(1u, a.refs);
  ITestFoo* copy = nullptr;
  EXPECT_EQ(S_OK, p.CopyTo(&copy));
  EXPECT_EQ(&a, copy);
  EXPECT_EQ(2u, a.refs);
  copy->Release();
  EXPECT_EQ(E_POINTER, p.CopyTo(nullptr));
  // Taking the address for an out parameter drops what it held.
  ITestFoo** slot = &p;
  EXPECT_EQ(0u, a.refs);
  EXPECT_EQ(nullptr, *slot);
  EXPECT_EQ(S_OK, b.QueryInterface(IID_ITestFoo, reinterpret_cast<void**>(slot)));
  EXPECT_EQ(1u, b.refs);
  ITestFoo* detached = p.Detach();
  EXPECT_EQ(nullptr, p.p);
  EXPECT_EQ(1u, b.refs);
  detached->Release();
}

TEST(AtlComPtr, QueryInterfaceAndQIPtr) {
  Counted a;
  ComPtr<ITestFoo> p(&a);
  ComPtr<ITestBar> bar;
  EXPECT_EQ(E_NOINTERFACE, p.QueryInterface(&bar));
  EXPECT_FALSE(bar);
  ComPtr<IUnknown> unk;
  EXPECT_EQ(S_OK, p.QueryInterface(&unk));
  EXPECT_EQ(2u, a.refs);
  ComQIPtr<ITestFoo> viaUnknown(unk.p);
  EXPECT_EQ(3u, a.refs);
  ComQIPtr<ITestBar> none(unk.p);
  EXPECT_EQ(nullptr, none.p);
  ComPtr<ITestFoo> empty;
  ComPtr<ITestFoo> out;
  EXPECT_EQ(E_POINTER, empty.QueryInterface(&out));
}

TEST(AtlComPtr, QIPtrAssignmentFromTheObjectItHolds) {
  // The new interface is asked for before the old one is let go, so an
  // object only this pointer keeps alive survives being assigned again.
  Counted a;
  ComQIPtr<ITestFoo> q(static_cast<ITestFoo*>(&a));
  q = static_cast<IUnknown*>(q.p);
  EXPECT_EQ(0, a.freed);
  EXPECT_EQ(1u, a.refs);
  EXPECT_EQ(static_cast<ITestFoo*>(&a), q.p);
  ComQIPtr<ITestBar> bar;
  bar = static_cast<IUnknown*>(q.p);  // no such interface: null, nothing leaked
  EXPECT_EQ(nullptr, bar.p);
  EXPECT_EQ(1u, a.refs);
}

}  // namespace
