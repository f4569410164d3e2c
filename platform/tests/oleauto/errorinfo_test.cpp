#include <gtest/gtest.h>

#include <thread>

#include "atl/atl_test_support.h"
#include "oleauto_test_support.h"
#include "platform/oleauto.h"

namespace {

using oleauto_test::ScopedBstr;
using oleauto_test::Text;

constexpr GUID kSource = {0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};

// A new error object through both of its interfaces (one reference each).
void MakeError(const char16_t* description, ICreateErrorInfo** create, IErrorInfo** info) {
  ASSERT_EQ(S_OK, CreateErrorInfo(create));
  ASSERT_EQ(S_OK, (*create)->SetDescription(const_cast<LPOLESTR>(description)));
  ASSERT_EQ(S_OK, (*create)->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(info)));
}

using atltest::RefCount;

// The calling thread's error info is empty at the start and end of each test.
class ErrorInfoTest : public ::testing::Test {
 protected:
  void SetUp() override { SetErrorInfo(0, nullptr); }
  void TearDown() override { SetErrorInfo(0, nullptr); }
};

TEST_F(ErrorInfoTest, FieldsRoundTrip) {
  ICreateErrorInfo* create = nullptr;
  ASSERT_EQ(S_OK, CreateErrorInfo(&create));
  IErrorInfo* info = nullptr;
  ASSERT_EQ(S_OK, create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info)));

  // Nothing set yet.
  GUID guid = kSource;
  BSTR text = reinterpret_cast<BSTR>(1);
  DWORD context = 7;
  EXPECT_EQ(S_OK, info->GetGUID(&guid));
  EXPECT_EQ(GUID_NULL, guid);
  EXPECT_EQ(S_OK, info->GetDescription(&text));
  EXPECT_EQ(nullptr, text);
  EXPECT_EQ(S_OK, info->GetHelpContext(&context));
  EXPECT_EQ(0u, context);

  ASSERT_EQ(S_OK, create->SetGUID(kSource));
  ASSERT_EQ(S_OK, create->SetSource(const_cast<LPOLESTR>(u"Sorvana.Source")));
  ASSERT_EQ(S_OK, create->SetDescription(const_cast<LPOLESTR>(u"Something failed")));
  ASSERT_EQ(S_OK, create->SetHelpFile(const_cast<LPOLESTR>(u"help.chm")));
  ASSERT_EQ(S_OK, create->SetHelpContext(42));

  EXPECT_EQ(S_OK, info->GetGUID(&guid));
  EXPECT_EQ(kSource, guid);
  ScopedBstr source, description, again, helpFile;
  EXPECT_EQ(S_OK, info->GetSource(&source.b));
  EXPECT_EQ(u"Sorvana.Source", Text(source.b));
  EXPECT_EQ(S_OK, info->GetDescription(&description.b));
  EXPECT_EQ(S_OK, info->GetDescription(&again.b));
  EXPECT_EQ(u"Something failed", Text(description.b));
  EXPECT_NE(description.b, again.b);  // each call hands out a new BSTR
  EXPECT_EQ(S_OK, info->GetHelpFile(&helpFile.b));
  EXPECT_EQ(u"help.chm", Text(helpFile.b));
  EXPECT_EQ(S_OK, info->GetHelpContext(&context));
  EXPECT_EQ(42u, context);

  // A null text clears the field.
  ASSERT_EQ(S_OK, create->SetSource(nullptr));
  EXPECT_EQ(S_OK, info->GetSource(&text));
  EXPECT_EQ(nullptr, text);
  EXPECT_EQ(E_INVALIDARG, info->GetSource(nullptr));

  info->Release();
  create->Release();
}

TEST_F(ErrorInfoTest, OneIdentityForBothInterfaces) {
  ICreateErrorInfo* create = nullptr;
  IErrorInfo* info = nullptr;
  MakeError(u"x", &create, &info);
  IUnknown* a = nullptr;
  IUnknown* b = nullptr;
  ASSERT_EQ(S_OK, create->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&a)));
  ASSERT_EQ(S_OK, info->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&b)));
  EXPECT_EQ(a, b);
  void* other = reinterpret_cast<void*>(1);
  EXPECT_EQ(E_NOINTERFACE, info->QueryInterface(IID_IDispatch, &other));
  EXPECT_EQ(nullptr, other);
  EXPECT_EQ(4u, RefCount(a));
  a->Release();
  b->Release();
  info->Release();
  EXPECT_EQ(0u, create->Release());  // that was the last reference
}

TEST_F(ErrorInfoTest, SetGetClear) {
  IErrorInfo* got = reinterpret_cast<IErrorInfo*>(1);
  EXPECT_EQ(S_FALSE, GetErrorInfo(0, &got));
  EXPECT_EQ(nullptr, got);

  ICreateErrorInfo* create = nullptr;
  IErrorInfo* info = nullptr;
  MakeError(u"first", &create, &info);
  ASSERT_EQ(S_OK, SetErrorInfo(0, info));
  EXPECT_EQ(3u, RefCount(info));  // create, info and the thread's slot

  ASSERT_EQ(S_OK, GetErrorInfo(0, &got));
  EXPECT_EQ(info, got);
  EXPECT_EQ(3u, RefCount(info));  // the slot's reference moved to the caller
  got->Release();
  EXPECT_EQ(S_FALSE, GetErrorInfo(0, &got));  // reading cleared the slot
  EXPECT_EQ(nullptr, got);

  // Setting replaces and releases the previous object; null clears.
  ASSERT_EQ(S_OK, SetErrorInfo(0, info));
  ICreateErrorInfo* create2 = nullptr;
  IErrorInfo* info2 = nullptr;
  MakeError(u"second", &create2, &info2);
  ASSERT_EQ(S_OK, SetErrorInfo(0, info2));
  EXPECT_EQ(2u, RefCount(info));
  ASSERT_EQ(S_OK, SetErrorInfo(0, nullptr));
  EXPECT_EQ(2u, RefCount(info2));
  EXPECT_EQ(S_FALSE, GetErrorInfo(0, &got));

  EXPECT_EQ(E_INVALIDARG, SetErrorInfo(1, info));
  EXPECT_EQ(E_INVALIDARG, GetErrorInfo(0, nullptr));
  info->Release();
  create->Release();
  info2->Release();
  create2->Release();
}

TEST_F(ErrorInfoTest, EachThreadHasItsOwn) {
  ICreateErrorInfo* create = nullptr;
  IErrorInfo* mine = nullptr;
  MakeError(u"main thread", &create, &mine);
  ASSERT_EQ(S_OK, SetErrorInfo(0, mine));

  ICreateErrorInfo* theirsCreate = nullptr;
  IErrorInfo* theirs = nullptr;
  MakeError(u"other thread", &theirsCreate, &theirs);
  HRESULT seen = E_FAIL;
  std::thread other([&] {
    IErrorInfo* got = nullptr;
    seen = GetErrorInfo(0, &got);
    if (got) got->Release();
    SetErrorInfo(0, theirs);  // left set: released when the thread ends
  });
  other.join();
  EXPECT_EQ(S_FALSE, seen);
  EXPECT_EQ(2u, RefCount(theirs));

  IErrorInfo* got = nullptr;
  ASSERT_EQ(S_OK, GetErrorInfo(0, &got));
  EXPECT_EQ(mine, got);
  ScopedBstr description;
  ASSERT_EQ(S_OK, got->GetDescription(&description.b));
  EXPECT_EQ(u"main thread", Text(description.b));
  got->Release();
  mine->Release();
  create->Release();
  theirs->Release();
  theirsCreate->Release();
}

}  // namespace
