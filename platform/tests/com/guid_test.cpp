#include <gtest/gtest.h>

#include "platform/com.h"
#include "platform/guid.h"
#include "platform/utf.h"

namespace {

constexpr GUID kSample = {0x8098371E, 0x98AD, 0x0063, {0xBE, 0xF3, 0x21, 0xB9, 0xA5, 0x1D, 0x6B, 0x3E}};

TEST(Guid, TextRoundTrip) {
  OLECHAR text[39];
  ASSERT_EQ(39, StringFromGUID2(kSample, text, 39));
  EXPECT_EQ(u"{8098371E-98AD-0063-BEF3-21B9A51D6B3E}", std::u16string(text));
  EXPECT_EQ(std::u16string(text), platform::GuidText(kSample));
  GUID back{};
  ASSERT_EQ(S_OK, IIDFromString(text, &back));
  EXPECT_EQ(kSample, back);
  ASSERT_EQ(S_OK, IIDFromString(u"{8098371e-98ad-0063-bef3-21b9a51d6b3e}", &back));
  EXPECT_EQ(kSample, back);
  EXPECT_EQ(0, StringFromGUID2(kSample, text, 38));
}

TEST(Guid, RejectsMalformedText) {
  const char16_t* bad[] = {u"", u"8098371E-98AD-0063-BEF3-21B9A51D6B3E", u"{8098371E-98AD-0063-BEF3-21B9A51D6B3}",
                           u"{8098371E-98AD-0063-BEF3-21B9A51D6B3EE}", u"{8098371E_98AD-0063-BEF3-21B9A51D6B3E}",
                           u"{8098371G-98AD-0063-BEF3-21B9A51D6B3E}"};
  for (const char16_t* text : bad) {
    GUID g = kSample;
    EXPECT_EQ(CO_E_IIDSTRING, IIDFromString(text, &g)) << platform::ToUtf8(text);
    EXPECT_EQ(GUID_NULL, g);
  }
}

TEST(Guid, NewGuidsAreVersion4AndDistinct) {
  GUID a{}, b{};
  ASSERT_EQ(S_OK, CoCreateGuid(&a));
  ASSERT_EQ(S_OK, CoCreateGuid(&b));
  EXPECT_NE(a, b);
  EXPECT_EQ(0x4000, a.Data3 & 0xF000);
  EXPECT_EQ(0x80, a.Data4[0] & 0xC0);
}

}  // namespace
