#include <gtest/gtest.h>

#include <cstring>

#include "oleauto_test_support.h"
#include "platform/oleauto.h"
#include "platform/utf.h"

namespace {

using oleauto_test::ScopedBstr;
using oleauto_test::Text;

uint32_t Prefix(BSTR b) {
  uint32_t count;
  std::memcpy(&count, reinterpret_cast<const char*>(b) - 4, 4);
  return count;
}

TEST(Bstr, LengthPrefixAndTerminator) {
  ScopedBstr s(SysAllocString(u"hello"));
  ASSERT_NE(nullptr, s.b);
  EXPECT_EQ(5u, SysStringLen(s.b));
  EXPECT_EQ(10u, SysStringByteLen(s.b));
  EXPECT_EQ(10u, Prefix(s.b));
  EXPECT_EQ(u'\0', s.b[5]);
  EXPECT_EQ(u"hello", Text(s.b));
}

TEST(Bstr, KeepsEmbeddedZeros) {
  const char16_t data[] = {u'a', 0, u'b', 0, 0, u'c'};
  ScopedBstr s(SysAllocStringLen(data, 6));
  ASSERT_NE(nullptr, s.b);
  EXPECT_EQ(6u, SysStringLen(s.b));
  EXPECT_EQ(std::u16string(data, 6), Text(s.b));
  EXPECT_EQ(u'\0', s.b[6]);

  // A byte-exact copy keeps them too.
  ScopedBstr copy(SysAllocStringByteLen(reinterpret_cast<LPCSTR>(s.b), SysStringByteLen(s.b)));
  EXPECT_EQ(Text(s.b), Text(copy.b));
}

TEST(Bstr, OddByteLength) {
  ScopedBstr s(SysAllocStringByteLen("abc", 3));
  ASSERT_NE(nullptr, s.b);
  EXPECT_EQ(3u, SysStringByteLen(s.b));
  EXPECT_EQ(1u, SysStringLen(s.b));
  const auto* bytes = reinterpret_cast<const unsigned char*>(s.b);
  EXPECT_EQ(0, std::memcmp(bytes, "abc", 3));
  EXPECT_EQ(0, bytes[3]);
  EXPECT_EQ(0, bytes[4]);
}

TEST(Bstr, NullSourcesGiveZeroedStrings) {
  ScopedBstr chars(SysAllocStringLen(nullptr, 4));
  ASSERT_NE(nullptr, chars.b);
  EXPECT_EQ(std::u16string(4, u'\0'), Text(chars.b));
  ScopedBstr bytes(SysAllocStringByteLen(nullptr, 5));
  ASSERT_NE(nullptr, bytes.b);
  EXPECT_EQ(5u, SysStringByteLen(bytes.b));
  ScopedBstr empty(SysAllocStringLen(nullptr, 0));
  ASSERT_NE(nullptr, empty.b);
  EXPECT_EQ(0u, SysStringLen(empty.b));
}

TEST(Bstr, NullBstrIsEmpty) {
  EXPECT_EQ(nullptr, SysAllocString(nullptr));
  EXPECT_EQ(0u, SysStringLen(nullptr));
  EXPECT_EQ(0u, SysStringByteLen(nullptr));
  SysFreeString(nullptr);
}

TEST(Bstr, RefusesSizesBeyondThePrefix) {
  EXPECT_EQ(nullptr, SysAllocStringLen(nullptr, 0xFFFFFFFFu));
  EXPECT_EQ(nullptr, SysAllocStringLen(nullptr, 0x80000000u));
  EXPECT_EQ(nullptr, SysAllocStringByteLen(nullptr, 0xFFFFFFFFu));
}

TEST(Bstr, ReAllocFromInsideItself) {
  BSTR s = SysAllocString(u"hello world");
  ASSERT_TRUE(SysReAllocString(&s, s + 6));
  EXPECT_EQ(u"world", Text(s));
  ASSERT_TRUE(SysReAllocStringLen(&s, s + 1, 3));
  EXPECT_EQ(u"orl", Text(s));
  SysFreeString(s);
}

TEST(Bstr, ReAllocWithoutSourceKeepsCharacters) {
  BSTR s = SysAllocString(u"abc");
  ASSERT_TRUE(SysReAllocStringLen(&s, nullptr, 5));
  EXPECT_EQ(std::u16string(u"abc\0\0", 5), Text(s));
  ASSERT_TRUE(SysReAllocStringLen(&s, nullptr, 2));
  EXPECT_EQ(u"ab", Text(s));
  ASSERT_TRUE(SysReAllocString(&s, nullptr));
  EXPECT_EQ(nullptr, s);
  BSTR fresh = nullptr;
  ASSERT_TRUE(SysReAllocString(&fresh, u"new"));
  EXPECT_EQ(u"new", Text(fresh));
  SysFreeString(fresh);
}

TEST(Bstr, FailedReAllocLeavesStringAlone) {
  BSTR s = SysAllocString(u"keep");
  EXPECT_FALSE(SysReAllocStringLen(&s, nullptr, 0xFFFFFFFFu));
  EXPECT_EQ(u"keep", Text(s));
  SysFreeString(s);
  EXPECT_FALSE(SysReAllocString(nullptr, u"x"));
}

TEST(Bstr, Compare) {
  struct Case {
    std::u16string left, right;
    bool leftNull, rightNull;
    ULONG flags;
    HRESULT expected;
  };
  const std::u16string withZero(u"a\0b", 3);
  const Case cases[] = {
      {u"", u"", true, true, 0, VARCMP_EQ},
      {u"", u"", true, false, 0, VARCMP_EQ},
      {u"", u"a", true, false, 0, VARCMP_LT},
      {u"a", u"", false, true, 0, VARCMP_GT},
      {u"a", u"b", false, false, 0, VARCMP_LT},
      {u"b", u"a", false, false, 0, VARCMP_GT},
      {u"abc", u"ABC", false, false, 0, VARCMP_GT},
      {u"abc", u"ABC", false, false, NORM_IGNORECASE, VARCMP_EQ},
      {u"abc", u"ABD", false, false, NORM_IGNORECASE, VARCMP_LT},
      {u"\u00e9t\u00e9", u"\u00c9T\u00c9", false, false, NORM_IGNORECASE, VARCMP_EQ},
      {u"ab", u"abc", false, false, 0, VARCMP_LT},
      {withZero, u"a", false, false, 0, VARCMP_GT},
      {withZero, withZero, false, false, 0, VARCMP_EQ},
  };
  for (const Case& c : cases) {
    ScopedBstr left(c.leftNull ? nullptr : SysAllocStringLen(c.left.data(), static_cast<UINT>(c.left.size())));
    ScopedBstr right(c.rightNull ? nullptr : SysAllocStringLen(c.right.data(), static_cast<UINT>(c.right.size())));
    EXPECT_EQ(c.expected, VarBstrCmp(left.b, right.b, 0, c.flags))
        << platform::ToUtf8(c.left) << " vs " << platform::ToUtf8(c.right) << " flags " << c.flags;
  }
}

TEST(Bstr, Concatenate) {
  ScopedBstr left(SysAllocString(u"ab"));
  ScopedBstr right(std::u16string_view(u"c\0d", 3));
  BSTR out = nullptr;
  ASSERT_EQ(S_OK, VarBstrCat(left.b, right.b, &out));
  EXPECT_EQ(std::u16string(u"abc\0d", 5), Text(out));
  SysFreeString(out);
  ASSERT_EQ(S_OK, VarBstrCat(nullptr, nullptr, &out));
  ASSERT_NE(nullptr, out);
  EXPECT_EQ(0u, SysStringLen(out));
  SysFreeString(out);
  EXPECT_EQ(E_INVALIDARG, VarBstrCat(left.b, right.b, nullptr));
}

}  // namespace
