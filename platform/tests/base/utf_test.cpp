#include "platform/utf.h"

#include <gtest/gtest.h>

namespace {

TEST(Utf, RoundTripsOutsideTheBasicPlane) {
  std::u16string text = u"Zürich \U0001F600 \u20AC";
  EXPECT_EQ(text, platform::ToUtf16(platform::ToUtf8(text)));
  EXPECT_EQ(u"\uFFFD", platform::ToUtf16("\xC0"));
  EXPECT_EQ("\xEF\xBF\xBD", platform::ToUtf8(std::u16string(1, u'\xD800')));
}

TEST(Utf, CaseInsensitiveCompare) {
  EXPECT_TRUE(platform::EqualsIgnoreCase(u"Software\\Classes", u"SOFTWARE\\classes"));
  EXPECT_TRUE(platform::EqualsIgnoreCase(u"Größe", u"GRÖSSE") == false);
  EXPECT_TRUE(platform::EqualsIgnoreCase(u"äöü", u"ÄÖÜ"));
  EXPECT_LT(platform::CompareIgnoreCase(u"abc", u"ABD"), 0);
  EXPECT_GT(platform::CompareIgnoreCase(u"abcd", u"ABC"), 0);
}

}  // namespace
