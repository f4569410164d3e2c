#include "platform/utf.h"

#include <gtest/gtest.h>

namespace {

TEST(Utf, RoundTripsOutsideTheBasicPlane) {
  std::u16string text = u"Zürich \U0001F600 \u20AC";
  EXPECT_EQ(text, platform::ToUtf16(platform::ToUtf8(text)));
  EXPECT_EQ(u"\uFFFD", platform::ToUtf16("\xC0"));
  EXPECT_EQ("\xEF\xBF\xBD", platform::ToUtf8(std::u16string(1, u'\xD800')));
}

// Each text against its bytes, so that an ASCII run before, between and
// after other characters converts the same either way.
TEST(Utf, ConvertsAsciiRunsAndTheRestAlike) {
  struct Case {
    std::u16string text;
    std::string utf8;
  };
  const Case cases[] = {
      {u"", ""},
      {u"Channel 12", "Channel 12"},
      {std::u16string(u"a\0b", 3), std::string("a\0b", 3)},
      {u"abc\u00E9", "abc\xC3\xA9"},
      {u"x\u20ACy z", "x\xE2\x82\xACy z"},
      {u"ab\U0001F600cd", "ab\xF0\x9F\x98\x80" "cd"},
      {u"\u00FCber", "\xC3\xBC" "ber"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.utf8, platform::ToUtf8(c.text));
    EXPECT_EQ(c.text, platform::ToUtf16(c.utf8)) << c.utf8;
  }
  EXPECT_EQ(u"ab\uFFFDc", platform::ToUtf16("ab\xFF" "c"));
  EXPECT_EQ("ab\xEF\xBF\xBD", platform::ToUtf8(u"ab" + std::u16string(1, u'\xDC00')));
}

TEST(Utf, CaseInsensitiveCompare) {
  EXPECT_TRUE(platform::EqualsIgnoreCase(u"Software\\Classes", u"SOFTWARE\\classes"));
  EXPECT_TRUE(platform::EqualsIgnoreCase(u"Größe", u"GRÖSSE") == false);
  EXPECT_TRUE(platform::EqualsIgnoreCase(u"äöü", u"ÄÖÜ"));
  EXPECT_LT(platform::CompareIgnoreCase(u"abc", u"ABD"), 0);
  EXPECT_GT(platform::CompareIgnoreCase(u"abcd", u"ABC"), 0);
  EXPECT_EQ(0, platform::CompareIgnoreCase(u"TimeMarksDS", u"TimeMarksDS"));
  EXPECT_LT(platform::CompareIgnoreCase(u"PrimaryColor", u"primaryColour"), 0);
}

}  // namespace
