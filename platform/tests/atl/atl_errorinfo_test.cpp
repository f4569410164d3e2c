/*
 * Checks what the guards and report helpers leave in the thread's COM error info next to the
 * HRESULT they return. Each test provokes a failure, checks the HRESULT, and then takes the error
 * info and compares its text, interface or source. Taking it also clears it, so a result has to be
 * read before the next failure, and the fixture empties the slot around each test. CReporter
 * covers the same path through a class's own Guard and Error.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "atl_test_support.h"
#include "testing/error_info.h"

namespace {

using namespace std::string_view_literals;

using sorv::testing::TakeErrorInfo;
using sorv::testing::TakenErrorInfo;

class AtlErrorInfo : public ::testing::Test {
 protected:
  // Error info belongs to the thread and outlives a test, so a leftover from elsewhere would make
  // a later check pass or fail wrongly.
  void SetUp() override { TakeErrorInfo(); }
  void TearDown() override { TakeErrorInfo(); }
};

TEST_F(AtlErrorInfo, GuardPutsTheExceptionTextInErrorInfo) {
  EXPECT_EQ(E_UNEXPECTED,
            ComGuard(GUID_NULL, IID_ITestFoo, []() -> HRESULT { throw std::runtime_error("disk on fire"); }));
  TakenErrorInfo e = TakeErrorInfo();
  ASSERT_TRUE(e.present);
  EXPECT_EQ(u"disk on fire", e.description);
  EXPECT_EQ(IID_ITestFoo, e.guid);

  // This overload gets no class or interface id, yet the text given to AtlThrow still arrives.
  EXPECT_EQ(E_ACCESSDENIED, ComGuard([]() -> HRESULT { AtlThrow(E_ACCESSDENIED, u"locked by another user"); }));
  e = TakeErrorInfo();
  ASSERT_TRUE(e.present);
  EXPECT_EQ(u"locked by another user", e.description);
}

TEST_F(AtlErrorInfo, TextlessExceptionsKeepTheCalleesErrorInfo) {
  // A callee reported an error; the caller only rethrows its HRESULT.
  AtlReportError(GUID_NULL, u"from the callee", IID_ITestBar, E_FAIL);
  EXPECT_EQ(E_FAIL, ComGuard([] { return ThrowIfFailed(E_FAIL); }));
  TakenErrorInfo e = TakeErrorInfo();
  ASSERT_TRUE(e.present);
  EXPECT_EQ(u"from the callee", e.description);
  // The callee's error was taken above, so the slot is empty here, and the exception without a
  // text must not fill it.
  EXPECT_EQ(E_OUTOFMEMORY, ComGuard([]() -> HRESULT { throw std::bad_alloc(); }));
  EXPECT_FALSE(TakeErrorInfo().present);
}

TEST_F(AtlErrorInfo, ReportErrorReturnsTheHResult) {
  // With no HRESULT given, the result is DISP_E_EXCEPTION; a failure code that is passed in comes
  // back unchanged, as below.
  EXPECT_EQ(DISP_E_EXCEPTION, AtlReportError(GUID_NULL, u"zero means exception"));
  EXPECT_EQ(u"zero means exception", TakeErrorInfo().description);
  EXPECT_EQ(E_INVALIDARG, AtlReportError(GUID_NULL, u"bad", IID_ITestFoo, E_INVALIDARG));
  TakenErrorInfo e = TakeErrorInfo();
  EXPECT_EQ(IID_ITestFoo, e.guid);
  EXPECT_TRUE(e.source.empty()) << "no class, no source";
}

inline constexpr CLSID CLSID_Reporter = {0x6A1E2001, 0x51C3, 0x4C4B, {0x9A, 0x10, 0x21, 0x22, 0x23, 0x24, 0x25, 0x01}};

class ATL_NO_VTABLE CReporter : public CComObjectRootEx<CComMultiThreadModel>,
                                public CComCoClass<CReporter, &CLSID_Reporter>,
                                public ITestFoo,
                                public ISupportErrorInfoImpl<&IID_ITestFoo, &IID_ITestBar> {
 public:
  DECLARE_NO_REGISTRY()
  BEGIN_COM_MAP(CReporter)
  COM_INTERFACE_ENTRY(ITestFoo)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()
  STDMETHOD(Foo)(LONG* value) override {
    // Two ways to fail in one method: Error sets the text and returns its code, while AtlThrow
    // leaves by exception and Guard turns that into a result. The lambda needs no return after
    // AtlThrow because control does not come back.
    return Guard(IID_ITestFoo, [&]() -> HRESULT {
      if (value == nullptr) return Error(u"value is required", IID_ITestFoo, E_POINTER);
      AtlThrow(E_NOTIMPL, u"not yet");
    });
  }
};

TEST_F(AtlErrorInfo, ClassHelpersReportForTheClass) {
  ComPtr<ITestFoo> foo;
  ASSERT_EQ(S_OK, CReporter::CreateInstance(&foo));
  EXPECT_EQ(E_POINTER, foo->Foo(nullptr));
  EXPECT_EQ(u"value is required", TakeErrorInfo().description);
  LONG v = 0;
  EXPECT_EQ(E_NOTIMPL, foo->Foo(&v));
  TakenErrorInfo e = TakeErrorInfo();
  EXPECT_EQ(u"not yet", e.description);
  EXPECT_EQ(IID_ITestFoo, e.guid);

  ComPtr<ISupportErrorInfo> support;
  ASSERT_EQ(S_OK, foo.QueryInterface(&support));
  EXPECT_EQ(S_OK, support->InterfaceSupportsErrorInfo(IID_ITestFoo));
  EXPECT_EQ(S_OK, support->InterfaceSupportsErrorInfo(IID_ITestBar));
  // ITestBaz is not among the template's two interfaces, and the answer is S_FALSE, which
  // SUCCEEDED would accept.
  EXPECT_EQ(S_FALSE, support->InterfaceSupportsErrorInfo(IID_ITestBaz));
}

TEST_F(AtlErrorInfo, ScriptErrorsNameTheirPlace) {
  CRegObject reg;
  // In the third line, "  Key = x 'y'", two blanks, "Key", a blank, "=" and a blank take columns 1
  // to 8, so the unknown type letter x is at column 9.
  EXPECT_EQ(DISP_E_EXCEPTION, reg.CheckScript(u"HKCR\n{\n  Key = x 'y'\n}"));
  TakenErrorInfo e = TakeErrorInfo();
  ASSERT_TRUE(e.present);
  EXPECT_NE(std::u16string::npos, e.description.find(u"line 3 column 9")) << platform::ToUtf8(e.description);
  // No replacement was added for UNSET, and the message must name it.
  EXPECT_EQ(DISP_E_EXCEPTION, reg.CheckScript(u"HKCR { %UNSET% }"));
  e = TakeErrorInfo();
  EXPECT_NE(std::u16string::npos, e.description.find(u"%UNSET%")) << platform::ToUtf8(e.description);
}

}  // namespace
