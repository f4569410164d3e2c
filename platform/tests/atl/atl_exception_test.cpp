/*
 * Checks how exceptions become HRESULTs at a COM boundary and how the exception type describes
 * itself. Lambdas that return, throw COM errors or throw other C++ types run under ComGuard, and
 * the result is compared.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <type_traits>

#include "atl_test_support.h"

namespace {

TEST(AtlGuard, MapsExceptionsToHResults) {
  // A lambda without a result counts as S_OK.
  EXPECT_EQ(S_OK, ComGuard([] {}));
  EXPECT_EQ(S_FALSE, ComGuard([] { return S_FALSE; }));
  EXPECT_EQ(E_ABORT, ComGuard([]() -> HRESULT { AtlThrow(E_ABORT); }));
  EXPECT_EQ(E_ACCESSDENIED, ComGuard([]() -> HRESULT { AtlThrow(E_ACCESSDENIED, u"no access"); }));
  EXPECT_EQ(E_OUTOFMEMORY, ComGuard([]() -> HRESULT { throw std::bad_alloc(); }));
  EXPECT_EQ(E_UNEXPECTED, ComGuard([]() -> HRESULT { throw std::runtime_error("broken"); }));
  // Not derived from std::exception, so this needs the guard's catch-all.
  EXPECT_EQ(E_UNEXPECTED, ComGuard([]() -> HRESULT { throw 42; }));
  // A thrown success code is still a failure to the caller.
  EXPECT_EQ(E_UNEXPECTED, ComGuard([]() -> HRESULT { throw ComException(S_FALSE); }));
  EXPECT_EQ(E_INVALIDARG, ComGuard([] { return ThrowIfFailed(E_INVALIDARG); }));
}

// The class library's names are the layer's own exception type and guard.
TEST(AtlGuard, NamesTheLayersGuard) {
  static_assert(std::is_same_v<CAtlException, platform::ComException>);
  EXPECT_EQ(E_ABORT, platform::ComGuard([]() -> HRESULT { AtlThrow(E_ABORT); }));
  EXPECT_EQ(E_OUTOFMEMORY, ComGuard([] { return platform::ThrowIfFailed(E_OUTOFMEMORY); }));
}

TEST(AtlGuard, ExceptionTexts) {
  ComException plain(E_FAIL);
  // Without a text, what() falls back to the code in hexadecimal, and Description() stays empty.
  EXPECT_STREQ("HRESULT 0x80004005", plain.what());
  EXPECT_TRUE(plain.Description().empty());
  ComException described(E_FAIL, u"Datei \u00FCberlang");
  // The literal is split because "b" and "e" are hex digits and would be read as part of the \xBC
  // escape. The two bytes are U+00FC in UTF-8.
  EXPECT_EQ(std::string("Datei \xC3\xBC"
                        "berlang"),
            described.what());
  EXPECT_EQ(E_FAIL, static_cast<HRESULT>(described));
}

}  // namespace
