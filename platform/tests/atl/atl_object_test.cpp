/*
 * Exercises the class library's COM objects: QueryInterface through interface maps, reference
 * counts, the module lock count, and the hooks around construction and destruction. CFoo and
 * CFooPlus are probed through their interfaces, while CLifecycle consults g_behaviour inside its
 * hooks and tallies in g_life what ran. The AtlLifecycle fixture resets both globals before a
 * test, and the test then picks a behaviour ahead of the hook that reads it.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "atl_test_support.h"

using atltest::ModuleLocks;
using atltest::RefCount;

namespace {

// Counts live CFoo objects, including CFooPlus ones, whose base constructor also runs. Compare it
// with a value taken at the start of a test, not with zero.
int g_fooAlive = 0;

class ATL_NO_VTABLE CFoo : public CComObjectRootEx<CComMultiThreadModel>, public ITestFoo, public ITestBar {
 public:
  CFoo() { ++g_fooAlive; }
  ~CFoo() { --g_fooAlive; }
  BEGIN_COM_MAP(CFoo)
  COM_INTERFACE_ENTRY(ITestFoo)
  COM_INTERFACE_ENTRY(ITestBar)
  END_COM_MAP()
  STDMETHOD(Foo)(LONG* value) override {
    *value = 1;
    return S_OK;
  }
  STDMETHOD(Bar)(LONG* value) override {
    *value = 2;
    return S_OK;
  }
};

ComPtr<ITestFoo> NewFoo() {
  CComObject<CFoo>* raw = nullptr;
  // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
  // function that returns one.
  EXPECT_EQ(S_OK, CComObject<CFoo>::CreateInstance(&raw));
  // The raw object arrives with a count of zero, so the ComPtr's AddRef is the first reference and
  // the last ComPtr to go deletes it.
  return ComPtr<ITestFoo>(raw);
}

TEST(AtlObject, QueryInterfaceKeepsIdentityAndCounts) {
  ComPtr<ITestFoo> foo = NewFoo();
  // RefCount raises the count to 2 and reports what its Release returns, so a single holder reads
  // as 1.
  EXPECT_EQ(1u, RefCount(foo));
  ComPtr<ITestBar> bar;
  ASSERT_EQ(S_OK, foo->QueryInterface(IID_ITestBar, reinterpret_cast<void**>(&bar)));
  EXPECT_EQ(2u, RefCount(foo));
  // IUnknown is the same pointer whichever interface it is asked from.
  ComPtr<IUnknown> u1, u2;
  ASSERT_EQ(S_OK, foo->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&u1)));
  ASSERT_EQ(S_OK, bar->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&u2)));
  EXPECT_EQ(u1.p, u2.p);
  EXPECT_TRUE(foo.IsEqualObject(bar));
  // Any interface leads back to any other.
  ComPtr<ITestFoo> again;
  ASSERT_EQ(S_OK, u2->QueryInterface(IID_ITestFoo, reinterpret_cast<void**>(&again)));
  EXPECT_EQ(foo.p, again.p);
}

TEST(AtlObject, QueryInterfaceFailureNullsTheOutParameter) {
  ComPtr<ITestFoo> foo = NewFoo();
  // Starts as a non-null junk pointer, so that a QueryInterface that left it untouched would show.
  void* out = reinterpret_cast<void*>(0x1234);
  EXPECT_EQ(E_NOINTERFACE, foo->QueryInterface(IID_ITestBaz, &out));
  EXPECT_EQ(nullptr, out);
  EXPECT_EQ(E_POINTER, foo->QueryInterface(IID_ITestBar, nullptr));
  // Neither failed call may leave a reference behind.
  EXPECT_EQ(1u, RefCount(foo));
}

TEST(AtlObject, LastReleaseDeletesAndUnlocksTheModule) {
  LONG locks = ModuleLocks();
  int alive = g_fooAlive;
  {
    ComPtr<ITestFoo> foo = NewFoo();
    EXPECT_EQ(alive + 1, g_fooAlive);
    EXPECT_EQ(locks + 1, ModuleLocks());
  }
  EXPECT_EQ(alive, g_fooAlive);
  EXPECT_EQ(locks, ModuleLocks());
}

// A class that derives from CFoo and chains to its map, adds ITestBaz through
// a function entry and answers ITestBar's IID a second way.
class ATL_NO_VTABLE CFooPlus : public CFoo, public ITestBaz {
 public:
  // ITestFoo is answered here, ITestBaz by Lookup, and ITestBar by CFoo's map through the chain
  // entry. The first entry has to be a plain interface entry, because the object's IUnknown is
  // taken from it.
  BEGIN_COM_MAP(CFooPlus)
  COM_INTERFACE_ENTRY(ITestFoo)
  COM_INTERFACE_ENTRY_FUNC(IID_ITestBaz, 7, Lookup)
  COM_INTERFACE_ENTRY_CHAIN(CFoo)
  END_COM_MAP()
  STDMETHOD(Baz)() override { return S_OK; }

  static HRESULT WINAPI Lookup(void* pv, REFIID, void** ppv, DWORD_PTR dw) {
    // The 7 from the map entry comes back as dw. Any other value would fail the ITestBaz query in
    // ChainedAndFunctionEntries.
    if (dw != 7) return E_UNEXPECTED;
    auto* self = static_cast<CFooPlus*>(pv);
    // The conversion moves the pointer to the ITestBaz part of the object. Storing self in *ppv
    // directly would give the caller the wrong vtable.
    ITestBaz* baz = self;
    // A function entry does its own counting: the caller releases what it receives, so the
    // reference must be added here.
    baz->AddRef();
    *ppv = baz;
    return S_OK;
  }
};

TEST(AtlObject, ChainedAndFunctionEntries) {
  CComObject<CFooPlus>* raw = nullptr;
  ASSERT_EQ(S_OK, CComObject<CFooPlus>::CreateInstance(&raw));
  ComPtr<IUnknown> unk(raw->GetUnknown());
  ComPtr<ITestBaz> baz;
  ComPtr<ITestFoo> foo;
  ComPtr<ITestBar> bar;
  EXPECT_EQ(S_OK, unk.QueryInterface(&baz));
  EXPECT_EQ(S_OK, unk.QueryInterface(&foo));
  EXPECT_EQ(S_OK, unk.QueryInterface(&bar));
  ComPtr<IUnknown> fromBar;
  ASSERT_EQ(S_OK, bar.QueryInterface(&fromBar));
  // ITestBar comes from the chained map, yet its IUnknown must still be the outer object's.
  EXPECT_EQ(unk.p, fromBar.p);
  EXPECT_EQ(5u, RefCount(unk));  // unk, baz, foo, bar, fromBar
}

// --- Construction and destruction ---------------------------------------

struct Counters {
  int constructed = 0;
  int finalReleased = 0;
  int destroyed = 0;
};
// Kept outside the object because the tests read the counts after it has been destroyed.
Counters g_life;

// kSelfRefInRelease takes effect in FinalRelease and lets FinalConstruct succeed through its
// default branch; the other values besides kOk act in FinalConstruct.
enum class Behaviour { kOk, kFail, kThrowCom, kThrowBadAlloc, kThrowOther, kSelfRefInRelease, kSelfRefInConstruct };
Behaviour g_behaviour = Behaviour::kOk;

class ATL_NO_VTABLE CLifecycle : public CComObjectRootEx<CComMultiThreadModel>, public ITestFoo {
 public:
  CLifecycle() { ++g_life.constructed; }
  ~CLifecycle() { ++g_life.destroyed; }
  // Holds an extra reference while FinalConstruct runs. Without it, kSelfRefInConstruct would take
  // the count from 0 to 1 and back to 0, deleting the object in the middle of its own
  // construction.
  DECLARE_PROTECT_FINAL_CONSTRUCT()
  BEGIN_COM_MAP(CLifecycle)
  COM_INTERFACE_ENTRY(ITestFoo)
  END_COM_MAP()

  HRESULT FinalConstruct() {
    switch (g_behaviour) {
      case Behaviour::kFail:
        return E_ACCESSDENIED;
      case Behaviour::kThrowCom:
        // AtlThrow does not return, so control does not fall into the next case.
        AtlThrow(E_ABORT);
      case Behaviour::kThrowBadAlloc:
        throw std::bad_alloc();
      case Behaviour::kThrowOther:
        throw std::runtime_error("broken");
      case Behaviour::kSelfRefInConstruct: {
        // Hands itself out and takes it back: protected by the count.
        ComPtr<ITestFoo> self;
        return GetUnknown()->QueryInterface(IID_ITestFoo, reinterpret_cast<void**>(&self));
      }
      default:
        return S_OK;
    }
  }
  void FinalRelease() {
    ++g_life.finalReleased;
    if (g_behaviour == Behaviour::kSelfRefInRelease) {
      // A nested AddRef/Release during FinalRelease must not delete again.
      ComPtr<ITestFoo> self;
      GetUnknown()->QueryInterface(IID_ITestFoo, reinterpret_cast<void**>(&self));
      self->AddRef();
      self->Release();
    }
  }
  STDMETHOD(Foo)(LONG* value) override {
    *value = 3;
    return S_OK;
  }
};

class AtlLifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    g_life = Counters();
    g_behaviour = Behaviour::kOk;
    locks_ = ModuleLocks();
  }
  void TearDown() override {
    g_behaviour = Behaviour::kOk;
    // The test body's locals are gone by now, so a surplus lock means an object outlived its test.
    EXPECT_EQ(locks_, ModuleLocks());
  }
  HRESULT Create(ITestFoo** out) {
    // CComCreator also queries for the requested interface, so that step's failure is part of
    // creation. The first argument is the outer object, null for no aggregation.
    return CComCreator<CComObject<CLifecycle>>::CreateInstance(nullptr, IID_ITestFoo, reinterpret_cast<void**>(out));
  }
  LONG locks_ = 0;
};

TEST_F(AtlLifecycle, FinalConstructFailureDestroysTheObject) {
  struct Case {
    Behaviour behaviour;
    HRESULT expected;
  };
  // A returned failure passes through unchanged, AtlThrow keeps its own code, bad_alloc becomes
  // E_OUTOFMEMORY and another C++ exception becomes E_UNEXPECTED.
  const Case cases[] = {{Behaviour::kFail, E_ACCESSDENIED},
                        {Behaviour::kThrowCom, E_ABORT},
                        {Behaviour::kThrowBadAlloc, E_OUTOFMEMORY},
                        {Behaviour::kThrowOther, E_UNEXPECTED}};
  for (const Case& c : cases) {
    g_life = Counters();
    g_behaviour = c.behaviour;
    ITestFoo* out = reinterpret_cast<ITestFoo*>(0x1);
    EXPECT_EQ(c.expected, Create(&out));
    EXPECT_EQ(nullptr, out);
    EXPECT_EQ(1, g_life.constructed);
    // The C++ constructor had already finished when FinalConstruct failed, so the object must
    // still be deleted, once.
    EXPECT_EQ(1, g_life.destroyed);
    EXPECT_EQ(locks_, ModuleLocks());
  }
}

TEST_F(AtlLifecycle, FinalConstructMayHandOutItselfWhenProtected) {
  g_behaviour = Behaviour::kSelfRefInConstruct;
  ComPtr<ITestFoo> foo;
  ASSERT_EQ(S_OK, Create(&foo));
  EXPECT_EQ(0, g_life.destroyed);
  EXPECT_EQ(1u, RefCount(foo));
  foo = nullptr;
  EXPECT_EQ(1, g_life.destroyed);
}

TEST_F(AtlLifecycle, CountIsPinnedWhileFinalReleaseRuns) {
  g_behaviour = Behaviour::kSelfRefInRelease;
  ComPtr<ITestFoo> foo;
  ASSERT_EQ(S_OK, Create(&foo));
  EXPECT_EQ(locks_ + 1, ModuleLocks());
  foo = nullptr;
  EXPECT_EQ(1, g_life.finalReleased);
  EXPECT_EQ(1, g_life.destroyed);
}

TEST_F(AtlLifecycle, FailedQueryInterfaceAfterConstructionDestroys) {
  ComPtr<ITestBaz> baz;
  // Construction succeeds here and only the query fails. No caller holds a reference, so the
  // creator has to dispose of the object.
  EXPECT_EQ(E_NOINTERFACE,
            CComCreator<CComObject<CLifecycle>>::CreateInstance(nullptr, IID_ITestBaz, reinterpret_cast<void**>(&baz)));
  EXPECT_EQ(nullptr, baz.p);
  EXPECT_EQ(1, g_life.destroyed);
}

TEST_F(AtlLifecycle, NoLockObjectsDoNotCountInTheModule) {
  CComObjectNoLock<CLifecycle>* raw = new CComObjectNoLock<CLifecycle>();
  // Plain new leaves the count at zero. This takes it to 1, so the Release below brings it back to
  // zero and deletes.
  raw->AddRef();
  EXPECT_EQ(locks_, ModuleLocks());
  raw->Release();
  EXPECT_EQ(1, g_life.destroyed);
}

TEST_F(AtlLifecycle, StackObjectRunsTheHooksWithoutCounting) {
  {
    CComObjectStack<CLifecycle> onStack;
    // A constructor cannot return an HRESULT, so the stack object keeps FinalConstruct's result in
    // this member for the caller to check.
    EXPECT_EQ(S_OK, onStack.m_hResFinalConstruct);
    LONG value = 0;
    EXPECT_EQ(S_OK, onStack.Foo(&value));
    EXPECT_EQ(locks_, ModuleLocks());
  }
  EXPECT_EQ(1, g_life.finalReleased);
  EXPECT_EQ(1, g_life.destroyed);
}

}  // namespace
