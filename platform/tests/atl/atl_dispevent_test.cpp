// Dispinterface event sinks: arguments converted by the registered type
// library, handler types checked against it, references and unadvising
// while a source fires.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "atl_test_support.h"
#include "dispevent_test.h"
#include "platform/typelib.h"
#include "platform/utf.h"
#include "testing/temp_registry.h"

namespace {

using atltest::ModuleLocks;
using atltest::RefCount;

// Fires _IProbeEvents to its sinks.
class ATL_NO_VTABLE CProbeSource : public CComObjectRootEx<CComMultiThreadModel>,
                                   public IConnectionPointContainerImpl<CProbeSource>,
                                   public IConnectionPointImpl<CProbeSource, &DIID__IProbeEvents>,
                                   public ITestFoo {
 public:
  // ITestFoo comes first in the map, so it supplies the object's IUnknown identity.
  BEGIN_COM_MAP(CProbeSource)
  COM_INTERFACE_ENTRY(ITestFoo)
  COM_INTERFACE_ENTRY(IConnectionPointContainer)
  END_COM_MAP()
  BEGIN_CONNECTION_POINT_MAP(CProbeSource)
  CONNECTION_POINT_ENTRY(DIID__IProbeEvents)
  END_CONNECTION_POINT_MAP()
  STDMETHOD(Foo)(LONG*) override { return S_OK; }

  // Arguments are listed in the handler's order, left to right: I4(3), R8(0.5), ... reaches
  // OnNumbers as a = 3, b = 0.5. A sink's failure comes back as the result, which
  // HandlerResultsAndExceptions relies on.
  HRESULT Fire(DISPID dispid, std::vector<Variant> args = {}) {
    return FireDispEvent<_IProbeEvents>(this, dispid, std::move(args));
  }
};

// An object that offers IProbeItem with a value.
class ATL_NO_VTABLE CProbeItem : public CComObjectRootEx<CComMultiThreadModel>, public IProbeItem {
 public:
  // IDispatch leads to the same IProbeItem, so the item can be asked for under either interface.
  BEGIN_COM_MAP(CProbeItem)
  COM_INTERFACE_ENTRY(IProbeItem)
  COM_INTERFACE_ENTRY_IID(IID_IDispatch, IProbeItem)
  END_COM_MAP()
  STDMETHOD(GetTypeInfoCount)(UINT* n) override { return *n = 0, S_OK; }
  STDMETHOD(GetTypeInfo)(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  STDMETHOD(GetIDsOfNames)(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  STDMETHOD(Invoke)(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return E_NOTIMPL;
  }
  // OnObjects prints this 42, which shows that the handler got a working IProbeItem and not just a
  // non-null pointer.
  STDMETHOD(Value)(LONG* value) override { return *value = 42, S_OK; }
};

// The version the receivers look up in the registry. It must match the library inside
// EVENTS_TEST_MODULE, or DispEventAdvise in SetUp fails.
constexpr WORD kMajor = 2;
constexpr WORD kMinor = 1;

// The major version is a parameter so that the same sink can also be bound to a version nobody
// registers, as CProbeReceiverT<9> is at the end.
template <WORD major>
class ATL_NO_VTABLE CProbeReceiverT
    : public CComObjectRootEx<CComMultiThreadModel>,
      public IDispEventImpl<1, CProbeReceiverT<major>, &DIID__IProbeEvents, &LIBID_PlatformDispEventTest, major, kMinor>,
      public ITestBaz {
 public:
  BEGIN_COM_MAP(CProbeReceiverT)
  COM_INTERFACE_ENTRY(ITestBaz)
  END_COM_MAP()
  BEGIN_SINK_MAP(CProbeReceiverT)
  SINK_ENTRY_EX(1, DIID__IProbeEvents, 1, &CProbeReceiverT::OnNumbers)
  SINK_ENTRY_EX(1, DIID__IProbeEvents, 2, &CProbeReceiverT::OnText)
  SINK_ENTRY_EX(1, DIID__IProbeEvents, 3, &CProbeReceiverT::OnObjects)
  SINK_ENTRY_EX(1, DIID__IProbeEvents, 4, &CProbeReceiverT::OnAny)
  SINK_ENTRY_EX(1, DIID__IProbeEvents, 5, &CProbeReceiverT::OnNothing)
  SINK_ENTRY_EX(1, DIID__IProbeEvents, 6, &CProbeReceiverT::OnWrong)
  // Another sink's entry, never called here.
  SINK_ENTRY_EX(2, DIID__IProbeEvents, 7, &CProbeReceiverT::OnNothing)
  END_SINK_MAP()
  STDMETHOD(Baz)() override { return S_OK; }

  // Four different parameter types, so each argument needs its own conversion. std::to_string
  // prints a double with six decimals, hence "0.500000" for 0.5 in the expected texts.
  HRESULT OnNumbers(LONG a, double b, LONGLONG c, SHORT s) {
    seen = std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(c) + " " + std::to_string(s);
    return S_OK;
  }
  // A null BSTR is printed as "(null)" to tell it from an empty text. The flag is printed as a
  // number, so VARIANT_TRUE shows as -1.
  HRESULT OnText(BSTR text, VARIANT_BOOL flag) {
    seen = (text ? platform::ToUtf8(text) : std::string("(null)")) + " " + std::to_string(flag);
    return S_OK;
  }
  // value stays -1 when item is null, and raw is null when the argument does not offer IProbeRaw.
  // "42 null" therefore means the first query succeeded and the second did not, without the call
  // being refused.
  HRESULT OnObjects(IProbeItem* item, IProbeRaw* raw) {
    LONG value = -1;
    if (item) item->Value(&value);
    seen = std::to_string(value) + (raw ? " raw" : " null");
    return S_OK;
  }
  // Prints the type tag as well as the value, so a case can tell whether the variant arrived
  // unconverted and with its by-reference level removed.
  HRESULT OnAny(const VARIANT& value) {
    seen = "vt " + std::to_string(value.vt) + (value.vt == VT_I4 ? " " + std::to_string(value.lVal) : "");
    return S_OK;
  }
  // The call is counted before anything can leave the handler, so a throwing call counts too.
  // After DispEventUnadvise the code still touches members, which needs someone other than the
  // connection to hold the object until the handler returns.
  HRESULT OnNothing() {
    calls.fetch_add(1);
    if (unadviseSource) {
      unadviseResult = this->DispEventUnadvise(unadviseSource);
      unadviseSource = nullptr;
    }
    if (throwIt) AtlThrow(E_ACCESSDENIED);
    return failWith;
  }
  // The library says long; this handler wants a text.
  HRESULT OnWrong(BSTR) {
    // Must not be reached: a non-empty seen would show that the call got through despite the type
    // difference.
    seen = "wrong";
    return S_OK;
  }

  std::string seen;
  // Atomic because FiredFromManyThreads runs OnNothing on several threads at once. The plain
  // members are set by the tests before they fire.
  std::atomic<int> calls{0};
  // Borrowed, with no reference taken: the test must keep the source alive until the event has
  // fired.
  IUnknown* unadviseSource = nullptr;
  // Stays E_UNEXPECTED until a handler has tried to unadvise, so an attempt that never ran does
  // not look like success.
  HRESULT unadviseResult = E_UNEXPECTED;
  HRESULT failWith = S_OK;
  bool throwIt = false;
};
using CProbeReceiver = CProbeReceiverT<kMajor>;

// CreateInstance hands out an object with a count of zero, and the ComPtr takes the first
// reference. EXPECT is used because ASSERT cannot return from a function that has a result.
template <class T>
ComPtr<CComObject<T>> Make() {
  CComObject<T>* p = nullptr;
  EXPECT_EQ(S_OK, CComObject<T>::CreateInstance(&p));
  return ComPtr<CComObject<T>>(p);
}

// Arguments as a source passes them.
Variant Text(const char16_t* s) {
  // SysAllocString(nullptr) gives null, so Text(nullptr) is a VT_BSTR holding a null string, the
  // input of the "null text" case.
  Variant v;
  v.vt = VT_BSTR;
  v.bstrVal = SysAllocString(s);
  return v;
}
Variant I4(LONG x) { return Variant(x); }
Variant R8(double x) { return Variant(x); }
Variant Unknown(IUnknown* p) { return Variant(p); }

class AtlDispEvents : public ::testing::Test {
 protected:
  // The lock count is read before any object exists, as TearDown compares against it. The library
  // has to be registered before DispEventAdvise, which fails with TYPE_E_LIBNOTREGISTERED
  // otherwise.
  void SetUp() override {
    locks_ = ModuleLocks();
    ComPtr<ITypeLib> lib;
    const std::u16string path = platform::ToUtf16(EVENTS_TEST_MODULE);
    ASSERT_EQ(S_OK, LoadTypeLib(path.c_str(), &lib));
    ASSERT_EQ(S_OK, RegisterTypeLib(lib, path.c_str(), nullptr));
    source_ = Make<CProbeSource>();
    receiver_ = Make<CProbeReceiver>();
    ASSERT_EQ(S_OK, receiver_->DispEventAdvise(source_->GetUnknown()));
  }
  void TearDown() override {
    // A test may have unadvised already or given up the receiver. The cookie tells whether a
    // connection is left; unadvising drops the source's reference, without which the receiver
    // would outlive the test and fail the lock check.
    if (receiver_ && receiver_->m_dwEventCookie != CProbeReceiver::kNoCookie) {
      EXPECT_EQ(S_OK, receiver_->DispEventUnadvise(source_->GetUnknown()));
    }
    receiver_ = nullptr;
    source_ = nullptr;
    EXPECT_EQ(locks_, ModuleLocks()) << "an object of the test is still alive";
  }

  // Declared first, so it is constructed before SetUp registers the library and destroyed after
  // the objects below.
  sorv::testing::TempRegistry registry_;
  LONG locks_ = 0;
  ComPtr<CComObject<CProbeSource>> source_;
  ComPtr<CComObject<CProbeReceiver>> receiver_;
};

TEST_F(AtlDispEvents, ArgumentsAreConvertedToTheLibrarysTypes) {
  ComPtr<CComObject<CProbeItem>> item = Make<CProbeItem>();
  // The two by-reference variants hold plain pointers into byRef, so it must live until the last
  // case has fired.
  Variant byRef = I4(9);
  Variant refToI4;
  refToI4.vt = VT_BYREF | VT_I4;
  refToI4.plVal = &byRef.lVal;
  Variant refToVariant;
  refToVariant.vt = VT_BYREF | VT_VARIANT;
  refToVariant.pvarVal = &byRef;

  struct Case {
    const char* what;
    DISPID dispid;
    std::vector<Variant> args;
    std::string seen;
  };
  // In the second case "7" becomes the LONG 7, I4(2) the double 2.000000, "-40" a LONGLONG, and
  // the reference is followed to 9 and narrowed to SHORT. In the last, the reference to a variant
  // is followed once, giving VT_I4 (3) with 9.
  Case cases[] = {
      {"plain types", 1, {I4(3), R8(0.5), R8(12.0), I4(-2)}, "3 0.500000 12 -2"},
      {"texts and by-reference", 1, {Text(u"7"), I4(2), Text(u"-40"), refToI4}, "7 2.000000 -40 9"},
      {"numbers as text and flag", 2, {I4(12), I4(-1)}, "12 -1"},
      {"null text", 2, {Text(nullptr), R8(0.0)}, "(null) 0"},
      {"objects queried", 3, {Unknown(item->GetUnknown()), Unknown(item->GetUnknown())}, "42 null"},
      {"null objects", 3, {Unknown(nullptr), Unknown(nullptr)}, "-1 null"},
      {"a variant as it came", 4, {refToVariant}, "vt 3 9"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared so that an event which reaches no handler cannot pass on the text of the case
    // before.
    receiver_->seen.clear();
    EXPECT_EQ(S_OK, source_->Fire(c.dispid, std::move(c.args)));
    EXPECT_EQ(c.seen, receiver_->seen);
  }
}

TEST_F(AtlDispEvents, RefusedCallsReachNoHandler) {
  // Calls go straight to the sink here, because the test needs to choose the named arguments and
  // read argErr, which Fire does not offer.
  IDispatch* sink = receiver_->GetSinkDispatch();
  struct Case {
    const char* what;
    DISPID dispid;
    std::vector<Variant> args;
    UINT namedArgs;
    HRESULT expected;
    UINT argErr;  // in DISPPARAMS order; ~0u when not set
  };
  // argErr counts from the last argument: 1, "x", 3, 4 is passed as 4, 3, "x", 1, so the text is
  // at index 2. The last two rows send the same argument to the same member, which shows that
  // named arguments are refused before types are compared.
  Case cases[] = {
      {"too few", 1, {I4(1), R8(2)}, 0, DISP_E_BADPARAMCOUNT, ~0u},
      {"too many", 5, {I4(1)}, 0, DISP_E_BADPARAMCOUNT, ~0u},
      {"not a number", 1, {I4(1), Text(u"x"), I4(3), I4(4)}, 0, DISP_E_TYPEMISMATCH, 2},
      {"handler's type differs from the library's", 6, {I4(5)}, 0, DISP_E_TYPEMISMATCH, 0},
      {"named arguments", 6, {I4(5)}, 1, DISP_E_NONAMEDARGS, ~0u},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    receiver_->seen.clear();
    // DISPPARAMS carries arguments last first. These are plain VARIANT copies that own nothing, so
    // c.args must stay alive through Invoke.
    std::vector<VARIANT> reversed(c.args.rbegin(), c.args.rend());
    DISPID named = 0;
    DISPPARAMS params{reversed.data(), c.namedArgs ? &named : nullptr, static_cast<UINT>(reversed.size()),
                      c.namedArgs};
    // A value no argument index can have; finding it unchanged shows that Invoke did not report an
    // argument.
    UINT argErr = ~0u;
    EXPECT_EQ(c.expected, sink->Invoke(c.dispid, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, &argErr));
    EXPECT_EQ(c.argErr, argErr);
    EXPECT_EQ("", receiver_->seen);
  }
  // Members the map does not name for this sink are ignored.
  EXPECT_EQ(S_OK, source_->Fire(7));
  // 99 is in no map entry at all, while 7 above is mapped, but for sink 2. Both are answered with
  // S_OK.
  EXPECT_EQ(S_OK, source_->Fire(99));
  EXPECT_EQ(0, receiver_->calls.load());
}

TEST_F(AtlDispEvents, HandlerResultsAndExceptions) {
  receiver_->failWith = E_ABORT;
  EXPECT_EQ(E_ABORT, source_->Fire(5));
  receiver_->failWith = S_OK;
  receiver_->throwIt = true;
  EXPECT_EQ(E_ACCESSDENIED, source_->Fire(5));
  // Both calls count, since OnNothing adds to calls before it throws or returns the failure.
  EXPECT_EQ(2, receiver_->calls.load());
}

TEST_F(AtlDispEvents, AdviseUnadviseAndReferences) {
  // The connection holds the receiver's object.
  EXPECT_EQ(2u, RefCount(receiver_->GetUnknown()));
  // A second advise is refused and leaves the first connection usable, as the unadvise on the next
  // line shows.
  EXPECT_EQ(E_FAIL, receiver_->DispEventAdvise(source_->GetUnknown()));
  EXPECT_EQ(S_OK, receiver_->DispEventUnadvise(source_->GetUnknown()));
  EXPECT_EQ(CProbeReceiver::kNoCookie, receiver_->m_dwEventCookie);
  EXPECT_EQ(1u, RefCount(receiver_->GetUnknown()));
  // With the cookie gone there is no connection to end, and the repeated call says so instead of
  // succeeding.
  EXPECT_EQ(CONNECT_E_NOCONNECTION, receiver_->DispEventUnadvise(source_->GetUnknown()));
  EXPECT_EQ(S_OK, source_->Fire(5));
  EXPECT_EQ(0, receiver_->calls.load());
  // A source without connection points.
  ComPtr<CComObject<CProbeItem>> item = Make<CProbeItem>();
  EXPECT_EQ(E_NOINTERFACE, receiver_->DispEventAdvise(item->GetUnknown()));
  // The failed advise must leave no cookie, or TearDown would try to end a connection that was
  // never made.
  EXPECT_EQ(CProbeReceiver::kNoCookie, receiver_->m_dwEventCookie);
}

TEST_F(AtlDispEvents, ReceiverHeldOnlyByTheConnectionUnadvisesWhileCalled) {
  // The receiver's last reference is the connection's; it unadvises in its
  // handler, and the snapshot the source fires over keeps it alive until the
  // handler returns (AddressSanitizer sees a use after free otherwise).
  receiver_->unadviseSource = source_->GetUnknown();
  // After this the test cannot look at the receiver any more, so the outcome is read from the
  // source's sink count. TearDown skips its unadvise for a null receiver.
  receiver_ = nullptr;
  EXPECT_EQ(S_OK, source_->Fire(5));
  EXPECT_EQ(0u, source_->GetSinkCount());
  // Firing with no sinks left is a success.
  EXPECT_EQ(S_OK, source_->Fire(5));
}

TEST_F(AtlDispEvents, FiredFromManyThreads) {
  constexpr int kThreads = 4;
  constexpr int kEvents = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kEvents; ++i) source_->Fire(5);
    });
  for (auto& t : threads) t.join();
  // 4 threads of 500 events make 2000 calls. The count is read after the joins, so no event is
  // still on its way.
  EXPECT_EQ(kThreads * kEvents, receiver_->calls.load());
}

TEST(AtlDispEventsUnregistered, AdviseFailsWithoutTheLibrary) {
  sorv::testing::TempRegistry registry;
  // Version 9 of the library is never registered.
  ComPtr<CComObject<CProbeSource>> source = Make<CProbeSource>();
  // Version 9 differs from the registered kind in the major number alone, so the failure comes
  // from the library lookup and not from the sink map.
  ComPtr<CComObject<CProbeReceiverT<9>>> receiver = Make<CProbeReceiverT<9>>();
  EXPECT_EQ(TYPE_E_LIBNOTREGISTERED, receiver->DispEventAdvise(source->GetUnknown()));
  // A failed advise leaves nothing behind: no sink in the source, and no reference beyond the
  // test's own.
  EXPECT_EQ(0u, source->GetSinkCount());
  EXPECT_EQ(1u, RefCount(receiver->GetUnknown()));
}

}  // namespace
