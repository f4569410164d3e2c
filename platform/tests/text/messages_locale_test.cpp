// Language ids, locale data and the thread's locale.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "platform/messages.h"
#include "platform/utf.h"

namespace {

std::u16string Info(LCID locale, LCTYPE type) {
  char16_t buffer[64];
  const int n = GetLocaleInfoW(locale, type, buffer, 64);
  if (n == 0) return u"<error " + platform::ToUtf16(std::to_string(GetLastError())) + u">";
  return std::u16string(buffer, static_cast<size_t>(n - 1));
}

std::u16string Name(LCID locale, DWORD flags = 0) {
  char16_t buffer[LOCALE_NAME_MAX_LENGTH];
  const int n = LCIDToLocaleName(locale, buffer, LOCALE_NAME_MAX_LENGTH, flags);
  if (n == 0) return u"<error " + platform::ToUtf16(std::to_string(GetLastError())) + u">";
  return std::u16string(buffer, static_cast<size_t>(n - 1));
}

// Puts the process and the calling thread back on US English around a test.
class LocaleTest : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override {
    Reset();
    platform::OverrideUserDefaultLanguage(0);
  }
  static void Reset() {
    platform::OverrideUserDefaultLanguage(0x0409);
    SetThreadLocale(LOCALE_USER_DEFAULT);
    SetThreadUILanguage(0);
  }
};

TEST(LanguageIds, Macros) {
  EXPECT_EQ(0x0407, MAKELANGID(LANG_GERMAN, SUBLANG_GERMAN));
  EXPECT_EQ(0x0C07, MAKELANGID(LANG_GERMAN, SUBLANG_GERMAN_AUSTRIAN));
  EXPECT_EQ(0x0409, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
  EXPECT_EQ(0x0400, LANG_USER_DEFAULT);
  EXPECT_EQ(LANG_GERMAN, PRIMARYLANGID(0x0C07));
  EXPECT_EQ(SUBLANG_GERMAN_AUSTRIAN, SUBLANGID(0x0C07));
  EXPECT_EQ(0x00010407u, MAKELCID(0x0407, 1));
  EXPECT_EQ(0x0407, LANGIDFROMLCID(0x00010407u));
  EXPECT_EQ(1, SORTIDFROMLCID(0x00010407u));
  EXPECT_EQ(0x0400u, LOCALE_USER_DEFAULT);
  EXPECT_EQ(0x0800u, LOCALE_SYSTEM_DEFAULT);
  EXPECT_EQ(0x007Fu, LOCALE_INVARIANT);
}

TEST(LanguageIds, FromPosixLocaleValues) {
  struct Case {
    const char* value;
    LANGID lang;
  };
  const Case cases[] = {
      {"de_DE.UTF-8", 0x0407},
      {"de_AT.UTF-8@euro", 0x0C07},
      {"de_CH", 0x0807},
      {"de", 0x0407},
      {"de_XX", 0x0407},
      {"en_GB.utf8", 0x0809},
      {"fr_CA", 0x0C0C},
      {"nl_BE", 0x0813},
      {"ja_JP.UTF-8", 0x0411},
      {"zh_TW", 0x0404},
      {"zh_CN", 0x0804},
      {"pt-BR", 0x0416},
      {"C", 0},
      {"C.UTF-8", 0},
      {"POSIX", 0},
      {"", 0},
      {"xx_YY", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(c.lang, platform::LangIdFromPosixLocale(c.value)) << c.value;
}

TEST_F(LocaleTest, LocaleInfo) {
  const LCID german = MAKELCID(0x0407, SORT_DEFAULT);
  EXPECT_EQ(u"de", Info(german, LOCALE_SISO639LANGNAME));
  EXPECT_EQ(u"DE", Info(german, LOCALE_SISO3166CTRYNAME));
  EXPECT_EQ(u"German", Info(german, LOCALE_SENGLANGUAGE));
  EXPECT_EQ(u"Germany", Info(german, LOCALE_SENGCOUNTRY));
  EXPECT_EQ(u"de-DE", Info(german, LOCALE_SNAME));
  EXPECT_EQ(u"0407", Info(german, LOCALE_ILANGUAGE | LOCALE_NOUSEROVERRIDE));
  EXPECT_EQ(u"0c07", Info(0x0C07, LOCALE_ILANGUAGE));
  EXPECT_EQ(u"Switzerland", Info(0x100C, LOCALE_SENGCOUNTRY));
  EXPECT_EQ(u"ja", Info(0x0411, LOCALE_SISO639LANGNAME));
  EXPECT_EQ(u"Dutch", Info(0x0413, LOCALE_SENGLANGUAGE));
  EXPECT_EQ(u"Chinese", Info(0x0804, LOCALE_SENGLANGUAGE));
  EXPECT_EQ(u"Invariant Language", Info(LOCALE_INVARIANT, LOCALE_SENGLANGUAGE));
  EXPECT_EQ(u"iv", Info(LOCALE_INVARIANT, LOCALE_SISO639LANGNAME));
  EXPECT_EQ(u"de", Info(MAKELANGID(LANG_GERMAN, SUBLANG_NEUTRAL), LOCALE_SNAME));  // neutral
  EXPECT_EQ(u"en", Info(LOCALE_USER_DEFAULT, LOCALE_SISO639LANGNAME));
  platform::OverrideUserDefaultLanguage(0x040C);
  EXPECT_EQ(u"fr", Info(LOCALE_USER_DEFAULT, LOCALE_SISO639LANGNAME));
  EXPECT_EQ(u"fr", Info(LOCALE_SYSTEM_DEFAULT, LOCALE_SISO639LANGNAME));
}

TEST_F(LocaleTest, LocaleInfoSizesAndErrors) {
  EXPECT_EQ(6, GetLocaleInfoW(0x0407, LOCALE_SNAME, nullptr, 0));  // "de-DE" and the terminator
  char16_t small[5];
  SetLastError(0);
  EXPECT_EQ(0, GetLocaleInfoW(0x0407, LOCALE_SNAME, small, 5));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
  EXPECT_EQ(u"<error 87>", Info(0x0499, LOCALE_SNAME));      // unknown locale
  EXPECT_EQ(u"<error 87>", Info(0x00010407, LOCALE_SNAME));  // unknown sort order
  EXPECT_EQ(u"<error 1004>", Info(0x0407, 0x1234));          // unknown type
  EXPECT_EQ(u"<error 1004>", Info(0x0407, LOCALE_SNAME | LOCALE_RETURN_NUMBER));
  EXPECT_EQ(0, GetLocaleInfoW(0x0407, LOCALE_SNAME, nullptr, 5));
}

TEST_F(LocaleTest, LocaleNames) {
  const LCID locales[] = {0x0409, 0x0809, 0x0407, 0x0807, 0x0C07, 0x040C, 0x0413, 0x0411, 0x0804, 0x0C0A, 0x040A};
  for (LCID lcid : locales) {
    const std::u16string name = Name(lcid);
    EXPECT_EQ(lcid, LocaleNameToLCID(name.c_str(), 0)) << platform::ToUtf8(name);
  }
  EXPECT_EQ(u"es-ES_tradnl", Name(0x040A));
  EXPECT_EQ(u"", Name(LOCALE_INVARIANT));
  EXPECT_EQ(u"de-DE", Name(0x0007));
  EXPECT_EQ(u"de", Name(0x0007, LOCALE_ALLOW_NEUTRAL_NAMES));
  EXPECT_EQ(0x0407u, LocaleNameToLCID(u"de", 0));
  EXPECT_EQ(0x0007u, LocaleNameToLCID(u"de", LOCALE_ALLOW_NEUTRAL_NAMES));
  EXPECT_EQ(0x0C07u, LocaleNameToLCID(u"DE-at", 0));
  EXPECT_EQ(LOCALE_INVARIANT, LocaleNameToLCID(LOCALE_NAME_INVARIANT, 0));
  EXPECT_EQ(0x0409u, LocaleNameToLCID(LOCALE_NAME_USER_DEFAULT, 0));
  EXPECT_EQ(0x0409u, LocaleNameToLCID(LOCALE_NAME_SYSTEM_DEFAULT, 0));
  SetLastError(0);
  EXPECT_EQ(0u, LocaleNameToLCID(u"xx-YY", 0));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
  EXPECT_EQ(0u, LocaleNameToLCID(u"de_DE", 0));  // the platform's names use '-'
  EXPECT_EQ(6, LCIDToLocaleName(0x0407, nullptr, 0, 0));
  EXPECT_EQ(u"<error 1004>", Name(0x0407, 0x1));
}

TEST_F(LocaleTest, ThreadLocaleIsPerThread) {
  EXPECT_EQ(0x0409u, GetThreadLocale());
  ASSERT_TRUE(SetThreadLocale(0x0407));
  EXPECT_EQ(0x0407u, GetThreadLocale());
  EXPECT_EQ(0x0407, GetThreadUILanguage());
  LCID other = 0;
  LANGID otherUi = 0;
  std::thread([&] {
    other = GetThreadLocale();
    otherUi = GetThreadUILanguage();
  }).join();
  EXPECT_EQ(0x0409u, other);
  EXPECT_EQ(0x0409, otherUi);
  SetLastError(0);
  EXPECT_FALSE(SetThreadLocale(0x0499));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
  EXPECT_EQ(0x0407u, GetThreadLocale());
  ASSERT_TRUE(SetThreadLocale(LOCALE_USER_DEFAULT));  // back to following the user default
  platform::OverrideUserDefaultLanguage(0x0413);
  EXPECT_EQ(0x0413u, GetThreadLocale());
  EXPECT_EQ(0x0413u, GetUserDefaultLCID());
  EXPECT_EQ(0x0413, GetUserDefaultUILanguage());
}

}  // namespace
