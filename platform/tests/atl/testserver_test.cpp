// The test server in this process, registered in a temporary registry: what
// its class does at the edges (indexes, overflow, null arguments), events
// with several sinks, error info through the vtable and through IDispatch,
// and many threads on one object. platform_testclient shows the ordinary
// path from another process (com_server_test.cpp).
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "com/com_test_objects.h"
#include "platform/atl.h"
#include "platform/module.h"
#include "platform/utf.h"
#include "testing/child_process.h"
#include "testing/error_info.h"
#include "testing/temp_registry.h"
#include "testserver/test_server.h"

namespace {

using namespace std::string_view_literals;
using sorv::comtest::ComScope;

using sorv::testing::BinFolder;
using sorv::testing::TakeErrorInfo;
using sorv::testing::TakenErrorInfo;

// A sink of _ICalculatorEvents that counts Computed calls and answers with
// result.
class ATL_NO_VTABLE CServerSink : public CComObjectRootEx<CComMultiThreadModel>, public _ICalculatorEvents {
 public:
  BEGIN_COM_MAP(CServerSink)
  COM_INTERFACE_ENTRY(_ICalculatorEvents)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()
  STDMETHOD(GetTypeInfoCount)(UINT* count) override {
    *count = 0;
    return S_OK;
  }
  STDMETHOD(GetTypeInfo)(UINT, LCID, ITypeInfo** info) override {
    *info = nullptr;
    return DISP_E_BADINDEX;
  }
  STDMETHOD(GetIDsOfNames)(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return DISP_E_UNKNOWNNAME; }
  STDMETHOD(Invoke)(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT*, EXCEPINFO*, UINT*) override {
    if (id == kDispidComputed && flags == DISPATCH_METHOD && params != nullptr && params->cArgs == 1 &&
        params->rgvarg[0].vt == VT_I4) {
      last = params->rgvarg[0].lVal;
      calls.fetch_add(1);
    }
    return result;
  }
  std::atomic<int> calls{0};
  std::atomic<LONG> last{0};
  HRESULT result = S_OK;
};

ComPtr<CComObject<CServerSink>> MakeSink() {
  CComObject<CServerSink>* sink = nullptr;
  EXPECT_EQ(S_OK, CComObject<CServerSink>::CreateInstance(&sink));
  return ComPtr<CComObject<CServerSink>>(sink);
}

// The server registered (DllRegisterServer) in a temporary registry, COM on
// this thread, and a calculator.
class TestServer : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = LoadLibraryW(platform::ToUtf16(BinFolder() + "/" + kTestServerFile).c_str());
    ASSERT_NE(nullptr, server_);
    auto reg = reinterpret_cast<HRESULT (*)()>(GetProcAddress(server_, "DllRegisterServer"));
    ASSERT_NE(nullptr, reg);
    ASSERT_EQ(S_OK, reg());
    ASSERT_EQ(S_OK, calc_.CoCreateInstance(CLSID_Calculator));
  }
  void TearDown() override {
    calc_ = nullptr;
    if (server_) FreeLibrary(server_);
  }
  // The results of calc_ at this moment.
  ComPtr<IResults> Results() {
    ComPtr<IResults> results;
    EXPECT_EQ(S_OK, calc_->get_Results(&results));
    return results;
  }
  sorv::testing::TempRegistry registry_;
  ComScope com_;
  HMODULE server_ = nullptr;
  ComPtr<ICalculator> calc_;
};

TEST_F(TestServer, ItemByPositionOrExpression) {
  LONG value = 0;
  ASSERT_EQ(S_OK, calc_->Add(2, 3, &value));
  ASSERT_EQ(S_OK, calc_->Divide(-7, 2, &value));
  EXPECT_EQ(-3, value) << "rounded toward zero";
  ASSERT_EQ(S_OK, calc_->Add(2, 3, &value));
  ASSERT_EQ(S_OK, calc_->Add(1, 4, &value));
  ComPtr<IResults> results = Results();
  LONG count = 0;
  ASSERT_EQ(S_OK, results->get_Count(&count));
  EXPECT_EQ(4, count);

  LONG two = 2;
  Variant byRefLong;
  byRefLong.vt = VT_I4 | VT_BYREF;
  byRefLong.plVal = &two;
  Variant inner(u"-7 / 2");
  Variant byRefVariant;
  byRefVariant.vt = VT_VARIANT | VT_BYREF;
  byRefVariant.pvarVal = &inner;
  Variant missing;
  missing.vt = VT_ERROR;
  missing.scode = DISP_E_PARAMNOTFOUND;
  struct Case {
    const char* what;
    Variant index;
    HRESULT hr;
    LONG value;
  };
  const Case cases[] = {
      {"position 1", Variant(1), S_OK, 5},
      {"position 4", Variant(4), S_OK, 5},
      {"a short", Variant(static_cast<short>(2)), S_OK, -3},
      {"a number in a string is a name", Variant(u"2"), E_INVALIDARG, 0},
      {"an expression", Variant(u"1 + 4"), S_OK, 5},
      {"the oldest of equal expressions", Variant(u"2 + 3"), S_OK, 5},
      {"by reference", byRefLong, S_OK, -3},
      {"a variant by reference", byRefVariant, S_OK, -3},
      {"position 0", Variant(0), E_INVALIDARG, 0},
      {"past the end", Variant(5), E_INVALIDARG, 0},
      {"negative", Variant(-1), E_INVALIDARG, 0},
      {"an unknown expression", Variant(u"9 + 9"), E_INVALIDARG, 0},
      {"names match exactly", Variant(u"2+3"), E_INVALIDARG, 0},
      {"empty", Variant(), E_INVALIDARG, 0},
      {"missing", missing, DISP_E_TYPEMISMATCH, 0},
  };
  for (const Case& c : cases) {
    SetErrorInfo(0, nullptr);
    value = 12345;
    EXPECT_EQ(c.hr, results->get_Item(c.index, &value)) << c.what;
    EXPECT_EQ(c.value, value) << c.what;
    TakenErrorInfo error = TakeErrorInfo();
    EXPECT_EQ(FAILED(c.hr), !error.description.empty()) << c.what;
    if (FAILED(c.hr)) {
      EXPECT_EQ(kTestServerProgId, error.source) << c.what;
    }
  }
  EXPECT_EQ(E_POINTER, results->get_Item(Variant(1), nullptr));
}

TEST_F(TestServer, ResultsAreASnapshot) {
  LONG value = 0;
  ASSERT_EQ(S_OK, calc_->Add(1, 1, &value));
  ComPtr<IResults> before = Results();
  ASSERT_EQ(S_OK, calc_->Add(2, 2, &value));
  LONG count = 0;
  ASSERT_EQ(S_OK, before->get_Count(&count));
  EXPECT_EQ(1, count);
  ASSERT_EQ(S_OK, Results()->get_Count(&count));
  EXPECT_EQ(2, count);

  ComPtr<IUnknown> unknown;
  ASSERT_EQ(S_OK, before->get__NewEnum(&unknown));
  ComQIPtr<IEnumVARIANT> items(unknown);
  ASSERT_TRUE(items);
  Variant got[2];
  ULONG fetched = 0;
  EXPECT_EQ(S_FALSE, items->Next(2, got, &fetched));
  ASSERT_EQ(1u, fetched);
  EXPECT_EQ(VT_I4, got[0].vt);
  EXPECT_EQ(2, got[0].lVal);
}

TEST_F(TestServer, FailuresCarryErrorInfo) {
  LONG out = 0;
  Bstr text(u"a C++ exception");
  struct Case {
    const char* what;
    std::function<HRESULT()> call;
    HRESULT expected;
    std::u16string description;
  };
  const Case cases[] = {
      {"Add overflows", [&] { return calc_->Add(INT_MAX, 1, &out); }, DISP_E_OVERFLOW,
       u"2147483647 + 1 does not fit in a long."},
      {"Add underflows", [&] { return calc_->Add(INT_MIN, -1, &out); }, DISP_E_OVERFLOW,
       u"-2147483648 + -1 does not fit in a long."},
      {"Divide by 0", [&] { return calc_->Divide(1, 0, &out); }, E_INVALIDARG,
       u"Division by zero: the divisor must not be 0."},
      {"Divide overflows", [&] { return calc_->Divide(INT_MIN, -1, &out); }, DISP_E_OVERFLOW,
       u"-2147483648 / -1 does not fit in a long."},
      {"ThrowInside", [&] { return calc_->ThrowInside(text); }, E_UNEXPECTED, u"a C++ exception"},
  };
  for (const Case& c : cases) {
    SetErrorInfo(0, nullptr);
    out = 77;
    EXPECT_EQ(c.expected, c.call()) << c.what;
    EXPECT_EQ(c.what == std::string("ThrowInside") ? 77 : 0, out) << c.what << ": a failed call zeroes its result";
    TakenErrorInfo error = TakeErrorInfo();
    EXPECT_EQ(c.description, error.description) << c.what;
    EXPECT_EQ(kTestServerProgId, error.source) << c.what;
  }
  ComPtr<IResults> results = Results();
  LONG count = -1;
  ASSERT_EQ(S_OK, results->get_Count(&count));
  EXPECT_EQ(0, count) << "failed calls keep no result";

  ComQIPtr<ISupportErrorInfo> support(calc_);
  ASSERT_TRUE(support);
  EXPECT_EQ(S_OK, support->InterfaceSupportsErrorInfo(IID_ICalculator));
  EXPECT_EQ(S_FALSE, support->InterfaceSupportsErrorInfo(IID_IServerModule));
  ComQIPtr<ISupportErrorInfo> supportOfResults(results);
  ASSERT_TRUE(supportOfResults);
  EXPECT_EQ(S_OK, supportOfResults->InterfaceSupportsErrorInfo(IID_IResults));
}

TEST_F(TestServer, ExceptionThroughDispatchArrivesInExcepInfo) {
  ComQIPtr<IDispatch> disp(calc_);
  ASSERT_TRUE(disp);
  LPOLESTR names[] = {const_cast<LPOLESTR>(u"ThrowInside")};
  DISPID id = 0;
  ASSERT_EQ(S_OK, disp->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id));
  EXPECT_EQ(4, id);
  Variant text(u"thrown");
  DISPPARAMS params = {&text, nullptr, 1, 0};
  EXCEPINFO info = {};
  EXPECT_EQ(DISP_E_EXCEPTION, disp->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, &info, nullptr));
  EXPECT_EQ(E_UNEXPECTED, info.scode);
  EXPECT_EQ(u"thrown"sv, std::u16string_view(info.bstrDescription ? info.bstrDescription : u""));
  EXPECT_EQ(std::u16string_view(kTestServerProgId), std::u16string_view(info.bstrSource ? info.bstrSource : u""));
  SysFreeString(info.bstrSource);
  SysFreeString(info.bstrDescription);
  SysFreeString(info.bstrHelpFile);
}

TEST_F(TestServer, NameAndNullArguments) {
  Bstr name;
  ASSERT_EQ(S_OK, calc_->put_Name(nullptr));
  ASSERT_EQ(S_OK, calc_->get_Name(&name));
  EXPECT_NE(nullptr, static_cast<BSTR>(name)) << "an empty name is an empty BSTR";
  EXPECT_EQ(0u, name.Length());
  Bstr withZero(u"a\0b"sv);
  ASSERT_EQ(S_OK, calc_->put_Name(withZero));
  name.Empty();
  ASSERT_EQ(S_OK, calc_->get_Name(&name));
  EXPECT_EQ(u"a\0b"sv, name.View());

  EXPECT_EQ(E_POINTER, calc_->get_Name(nullptr));
  EXPECT_EQ(E_POINTER, calc_->Add(1, 2, nullptr));
  EXPECT_EQ(E_POINTER, calc_->Divide(1, 2, nullptr));
  EXPECT_EQ(E_POINTER, calc_->get_Results(nullptr));
  ComQIPtr<IServerModule> module(calc_);
  ASSERT_TRUE(module);
  EXPECT_EQ(E_POINTER, module->GetModulePath(nullptr));
  OLECHAR junk[] = u"junk";
  BSTR path = junk;
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND), module->LoadFromServer(nullptr, &path));
  EXPECT_EQ(nullptr, path);
}

TEST_F(TestServer, EventsReachEverySinkUntilUnadvised) {
  ComQIPtr<IConnectionPointContainer> container(calc_);
  ASSERT_TRUE(container);
  ComPtr<IConnectionPoint> point;
  ASSERT_EQ(S_OK, container->FindConnectionPoint(DIID__ICalculatorEvents, &point));
  ComPtr<IConnectionPoint> none;
  EXPECT_EQ(CONNECT_E_NOCONNECTION, container->FindConnectionPoint(IID_ICalculator, &none));

  auto first = MakeSink(), second = MakeSink();
  second->result = E_FAIL;  // a failing sink does not fail the call
  DWORD firstCookie = 0, secondCookie = 0, refused = 5;
  ASSERT_EQ(S_OK, point->Advise(first->GetUnknown(), &firstCookie));
  ASSERT_EQ(S_OK, point->Advise(second->GetUnknown(), &secondCookie));
  EXPECT_EQ(CONNECT_E_CANNOTCONNECT, point->Advise(calc_, &refused)) << "no _ICalculatorEvents there";
  EXPECT_EQ(0u, refused);

  LONG value = 0;
  EXPECT_EQ(S_OK, calc_->Add(40, 2, &value));
  EXPECT_EQ(S_OK, calc_->Divide(9, 3, &value));
  EXPECT_EQ(2, first->calls.load());
  EXPECT_EQ(3, first->last.load());
  EXPECT_EQ(2, second->calls.load());
  EXPECT_EQ(E_INVALIDARG, calc_->Divide(1, 0, &value));
  EXPECT_EQ(2, first->calls.load()) << "a failed call computes nothing";

  ASSERT_EQ(S_OK, point->Unadvise(firstCookie));
  EXPECT_EQ(S_OK, calc_->Add(1, 1, &value));
  EXPECT_EQ(2, first->calls.load());
  EXPECT_EQ(3, second->calls.load());
  EXPECT_EQ(CONNECT_E_NOCONNECTION, point->Unadvise(firstCookie));
  ASSERT_EQ(S_OK, point->Unadvise(secondCookie));
}

TEST_F(TestServer, ManyThreadsOnOneObject) {
  constexpr int kThreads = 4, kAdds = 200;
  auto sink = MakeSink();
  DWORD cookie = 0;
  ASSERT_EQ(S_OK, AtlAdvise(calc_, sink->GetUnknown(), DIID__ICalculatorEvents, &cookie));
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ComScope com;
      for (int i = 0; i < kAdds; ++i) {
        LONG sum = 0;
        if (calc_->Add(t, i, &sum) != S_OK || sum != t + i) failures.fetch_add(1);
        ComPtr<IResults> results;
        if (calc_->get_Results(&results) != S_OK) failures.fetch_add(1);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(0, failures.load());
  LONG count = 0;
  ASSERT_EQ(S_OK, Results()->get_Count(&count));
  EXPECT_EQ(kThreads * kAdds, count);
  EXPECT_EQ(kThreads * kAdds, sink->calls.load());
  EXPECT_EQ(S_OK, AtlUnadvise(calc_, DIID__ICalculatorEvents, cookie));
}

}  // namespace
