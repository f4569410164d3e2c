// Message and string tables of a module (libplatform_testres.so), the
// language rule, and LoadStringW.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/messages.h"
#include "platform/resources.h"
#include "platform/utf.h"
#include "testing/child_process.h"
#include "testing/temp_dir.h"

namespace {

constexpr LANGID kEnglishUS = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);
constexpr LANGID kGerman = MAKELANGID(LANG_GERMAN, SUBLANG_GERMAN);
constexpr LANGID kAustrian = MAKELANGID(LANG_GERMAN, SUBLANG_GERMAN_AUSTRIAN);
constexpr LANGID kFrench = MAKELANGID(LANG_FRENCH, SUBLANG_FRENCH);

using sorv::testing::BinFolder;

// Loads the test module, and puts the calling thread and the process back on
// US English before and after each test.
class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetLanguages();
    const std::string path = BinFolder() + "/libplatform_testres.so";
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, handle_) << dlerror();
    module_ = static_cast<HMODULE>(handle_);
  }
  void TearDown() override {
    if (handle_) dlclose(handle_);
    ResetLanguages();
    platform::OverrideUserDefaultLanguage(0);
  }
  static void ResetLanguages() {
    platform::OverrideUserDefaultLanguage(kEnglishUS);
    SetThreadLocale(LOCALE_USER_DEFAULT);
    SetThreadUILanguage(0);
  }

  // FormatMessageW from the module with the arguments its message takes
  // (1001: two numbers and a string; the others: one string); "<error N>" on
  // failure.
  std::u16string Message(DWORD id, DWORD lang = 0, DWORD extraFlags = 0) {
    const DWORD_PTR file[] = {reinterpret_cast<DWORD_PTR>(u"data.szrf")};
    const DWORD_PTR channel[] = {3, 7, reinterpret_cast<DWORD_PTR>(u"Pressure")};
    const DWORD_PTR* args = id == 1001 ? channel : file;
    char16_t buffer[256];
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY | extraFlags, module_,
                                   id, lang, buffer, 256, reinterpret_cast<va_list*>(const_cast<DWORD_PTR*>(args)));
    if (n == 0) return u"<error " + platform::ToUtf16(std::to_string(GetLastError())) + u">";
    return std::u16string(buffer, n);
  }

  std::u16string String(UINT id) {
    char16_t buffer[64];
    const int n = LoadStringW(module_, id, buffer, 64);
    if (n == 0) return u"<error " + platform::ToUtf16(std::to_string(GetLastError())) + u">";
    return std::u16string(buffer, static_cast<size_t>(n));
  }

  void* handle_ = nullptr;
  HMODULE module_ = nullptr;
};

TEST_F(ModuleTest, FindsTheTableOfTheModule) {
  const PlatformResources* table = nullptr;
  ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), platform::GetModuleResources(module_, &table));
  ASSERT_NE(nullptr, table);
  EXPECT_EQ(9u, table->messageCount);
  EXPECT_EQ(6u, table->stringCount);
  std::string problem;
  EXPECT_TRUE(platform::ValidateModuleResources(table, &problem)) << problem;
}

TEST_F(ModuleTest, ExactLanguage) {
  EXPECT_EQ(u"File data.szrf could not be opened.\r\n", Message(1000, kEnglishUS));
  EXPECT_EQ(u"Die Datei data.szrf konnte nicht ge\u00F6ffnet werden.\r\n", Message(1000, kGerman));
  EXPECT_EQ(u"<error 1815>", Message(1000, kFrench));    // ERROR_RESOURCE_LANG_NOT_FOUND
  EXPECT_EQ(u"<error 1815>", Message(1000, kAustrian));  // exact means exact
  EXPECT_EQ(u"<error 317>", Message(9999, kEnglishUS));  // ERROR_MR_MID_NOT_FOUND
  // LANG_USER_DEFAULT names the user's language.
  platform::OverrideUserDefaultLanguage(kGerman);
  EXPECT_EQ(u"Die Datei data.szrf konnte nicht ge\u00F6ffnet werden.\r\n", Message(1000, LANG_USER_DEFAULT));
}

TEST_F(ModuleTest, LanguageRuleForLanguageZero) {
  // id 1000: en, de, neutral; 1001: en; 1002: neutral; 1003: de; 1004: en, de.
  struct Case {
    LANGID user;
    LANGID thread;
    DWORD id;
    const char16_t* startsWith;
  };
  const Case cases[] = {
      {kEnglishUS, kEnglishUS, 1000, u"File "},
      {kEnglishUS, kEnglishUS, 1003, u"Nur auf Deutsch"},  // any language at last
      {kEnglishUS, kGerman, 1000, u"Die Datei"},
      {kEnglishUS, kGerman, 1001, u"Channel 3 of 7"},  // the user's English when there is no German
      {kEnglishUS, kGerman, 1002, u"Neutral text"},
      {kEnglishUS, kAustrian, 1000, u"Die Datei"},  // same primary language before the user's
      {kEnglishUS, kFrench, 1000, u"File "},        // the user's language before neutral
      {kFrench, kFrench, 1000, u"Cannot open"},     // neutral before English
      {kFrench, kFrench, 1004, u"Recording saved."},
      {kFrench, kFrench, 1003, u"Nur auf Deutsch"},
      {kAustrian, kFrench, 1004, u"Aufzeichnung"},  // the user's language, by its primary language
  };
  for (const Case& c : cases) {
    platform::OverrideUserDefaultLanguage(c.user);
    ASSERT_TRUE(SetThreadLocale(MAKELCID(c.thread, SORT_DEFAULT)));
    const std::u16string text = Message(c.id);
    EXPECT_EQ(0u, text.find(c.startsWith))
        << std::hex << c.user << " " << c.thread << " " << std::dec << c.id << ": " << platform::ToUtf8(text);
  }
}

TEST_F(ModuleTest, UiLanguageComesBeforeTheLocale) {
  ASSERT_TRUE(SetThreadLocale(MAKELCID(kFrench, SORT_DEFAULT)));
  EXPECT_EQ(kFrench, GetThreadUILanguage());  // follows the locale until set
  EXPECT_EQ(kGerman, SetThreadUILanguage(kGerman));
  EXPECT_EQ(0u, Message(1004).find(u"Aufzeichnung"));
  EXPECT_EQ(kFrench, SetThreadUILanguage(0));
  EXPECT_EQ(0u, Message(1004).find(u"Recording"));
}

TEST_F(ModuleTest, UserDefaultLanguageWhenTheThreadSetsNothing) {
  EXPECT_EQ(0u, Message(1004).find(u"Recording"));
  platform::OverrideUserDefaultLanguage(kGerman);
  EXPECT_EQ(kGerman, GetUserDefaultLangID());
  EXPECT_EQ(kGerman, GetThreadUILanguage());
  EXPECT_EQ(0u, Message(1004).find(u"Aufzeichnung"));
}

TEST_F(ModuleTest, EachThreadHasItsOwnLanguage) {
  std::vector<std::u16string> results(4);
  const LANGID langs[] = {kEnglishUS, kGerman, kFrench, kAustrian};
  std::vector<std::thread> threads;
  for (size_t i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      SetThreadLocale(MAKELCID(langs[i], SORT_DEFAULT));
      for (int round = 0; round < 200; ++round) results[i] = Message(1000);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(0u, results[0].find(u"File"));
  EXPECT_EQ(0u, results[1].find(u"Die Datei"));
  EXPECT_EQ(0u, results[2].find(u"File"));  // no French: the user's English
  EXPECT_EQ(0u, results[3].find(u"Die Datei"));
  EXPECT_EQ(MAKELCID(kEnglishUS, SORT_DEFAULT), GetThreadLocale());  // this thread untouched
}

TEST_F(ModuleTest, ModuleAndSystemTogether) {
  EXPECT_EQ(u"Unspecified error\r\n",
            Message(static_cast<DWORD>(E_FAIL), 0, FORMAT_MESSAGE_FROM_SYSTEM));  // not in the module
  EXPECT_EQ(0u, Message(1000, 0, FORMAT_MESSAGE_FROM_SYSTEM).find(u"File"));
  EXPECT_EQ(u"<error 317>", Message(0x20001234, 0, FORMAT_MESSAGE_FROM_SYSTEM));
}

TEST_F(ModuleTest, InsertsOfAModuleMessage) {
  std::u16string text;
  ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), platform::FormatMessageArgs(FORMAT_MESSAGE_FROM_HMODULE, module_, 1005,
                                                                           0, {u"Channel", 512u, 4096}, &text));
  EXPECT_EQ(u"Channel has 512 samples at 0x1000", text);
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER),
            platform::FormatMessageArgs(FORMAT_MESSAGE_FROM_HMODULE, module_, 1005, 0, {u"Channel"}, &text));
  const char16_t* raw = nullptr;
  ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), platform::FindModuleMessage(module_, 1005, 0, &raw));
  EXPECT_EQ(3, platform::CountMessageInserts(raw));
  EXPECT_EQ(u"%1 has %2!u! samples at %3!#x!", Message(1005, 0, FORMAT_MESSAGE_IGNORE_INSERTS));
}

TEST_F(ModuleTest, ModulesWithoutATable) {
  // The platform library itself carries none.
  const std::string path = BinFolder() + "/libplatform.so";
  void* platformLib = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(nullptr, platformLib);
  char16_t buffer[16];
  SetLastError(0);
  EXPECT_EQ(0u, FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS, platformLib, 1000, 0,
                               buffer, 16, nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_RESOURCE_TYPE_NOT_FOUND), GetLastError());
  EXPECT_EQ(0, LoadStringW(static_cast<HINSTANCE>(platformLib), 101, buffer, 16));
  EXPECT_EQ(static_cast<DWORD>(ERROR_RESOURCE_TYPE_NOT_FOUND), GetLastError());
  dlclose(platformLib);

  // Nor does the test program, even when the module's symbol is global: a
  // table is only the module's own.
  void* global = dlopen((BinFolder() + "/libplatform_testres.so").c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_GLOBAL);
  ASSERT_NE(nullptr, global);
  EXPECT_NE(nullptr, dlsym(RTLD_DEFAULT, PLATFORM_RESOURCES_SYMBOL));
  const PlatformResources* table = nullptr;
  EXPECT_EQ(static_cast<DWORD>(ERROR_RESOURCE_TYPE_NOT_FOUND), platform::GetModuleResources(nullptr, &table));
  EXPECT_EQ(nullptr, table);
  dlclose(global);
}

TEST_F(ModuleTest, StaleAndMadeUpHandlesAreRefusedNotFollowed) {
  // A module loaded once from a folder of its own and unloaded again.
  sorv::testing::TempDir dir;
  const std::string copy = dir.File("libplatform_testres_copy.so");
  std::filesystem::copy_file(BinFolder() + "/libplatform_testres.so", copy);
  void* loaded = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(nullptr, loaded) << dlerror();
  ASSERT_EQ(0, dlclose(loaded));
  alignas(16) static unsigned char madeUp[4096] = {};
  for (HMODULE module : {static_cast<HMODULE>(loaded), reinterpret_cast<HMODULE>(madeUp)}) {
    char16_t buffer[16];
    SetLastError(0);
    EXPECT_EQ(0, LoadStringW(module, 101, buffer, 16));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
    EXPECT_EQ(0u, FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS, module, 1000, 0, buffer,
                                 16, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
  }
}

TEST_F(ModuleTest, LoadStringCopiesAndCuts) {
  EXPECT_EQ(u"Open", String(101));
  EXPECT_EQ(u"OK", String(103));  // neutral only
  char16_t buffer[10] = {};
  EXPECT_EQ(9, LoadStringW(module_, 102, buffer, 10));
  EXPECT_EQ(u"A string ", std::u16string(buffer));
  EXPECT_EQ(0, LoadStringW(module_, 102, buffer, 1));
  EXPECT_EQ(char16_t{0}, buffer[0]);
  SetLastError(0);
  EXPECT_EQ(u"<error 1814>", String(999));  // ERROR_RESOURCE_NAME_NOT_FOUND
  EXPECT_EQ(0, LoadStringW(module_, 101, nullptr, 10));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
}

TEST_F(ModuleTest, LoadStringWithoutABufferGivesThePointer) {
  const char16_t* text = nullptr;
  ASSERT_EQ(4, LoadStringW(module_, 101, reinterpret_cast<LPWSTR>(&text), 0));
  ASSERT_NE(nullptr, text);
  EXPECT_EQ(u"Open", std::u16string(text, 4));
  text = reinterpret_cast<const char16_t*>(0x1);
  EXPECT_EQ(0, LoadStringW(module_, 999, reinterpret_cast<LPWSTR>(&text), 0));
  EXPECT_EQ(nullptr, text);
}

TEST_F(ModuleTest, LoadStringFollowsTheThreadLanguage) {
  ASSERT_TRUE(SetThreadLocale(MAKELCID(kGerman, SORT_DEFAULT)));
  EXPECT_EQ(u"\u00D6ffnen", String(101));
  EXPECT_EQ(u"A string long enough to be cut", String(102));  // no German: English
  EXPECT_EQ(u"Open", platform::LoadStringText(module_, 101, kEnglishUS).value());
  EXPECT_FALSE(platform::LoadStringText(module_, 101, kFrench).has_value());
}

TEST_F(ModuleTest, TranslatedFormatsAreCheckedBeforeUse) {
  const auto english = platform::LoadStringText(module_, 104, kEnglishUS);
  const auto german = platform::LoadStringText(module_, 104, kGerman);
  ASSERT_TRUE(english && german);
  std::u16string out;
  platform::FormatProblem problem;
  EXPECT_TRUE(platform::FormatChecked(*english, {3, u"Channel"}, &out, &problem));
  EXPECT_EQ(u"Value 3 of Channel", out);
  // The German text swapped its conversions: refused, not misread.
  EXPECT_FALSE(platform::FormatChecked(*german, {3, u"Channel"}, &out, &problem));
  EXPECT_EQ(platform::FormatError::kWrongArgumentKind, problem.error);
}

TEST(ModuleResources, ValidationFindsBrokenTables) {
  const PlatformMessageEntry messages[] = {{0x0409, 1, u"one"}, {0x0409, 1, u"again"}};
  const PlatformStringEntry strings[] = {{0x0409, 5, nullptr}};
  PlatformResources table = {
      PLATFORM_RESOURCES_MAGIC, PLATFORM_RESOURCES_VERSION, sizeof(PlatformResources), 1, messages, 1, strings};
  std::string problem;
  EXPECT_FALSE(platform::ValidateModuleResources(&table, &problem));
  EXPECT_NE(std::string::npos, problem.find("null text")) << problem;
  table.stringCount = 0;
  table.messageCount = 2;
  EXPECT_FALSE(platform::ValidateModuleResources(&table, &problem));
  EXPECT_NE(std::string::npos, problem.find("repeats")) << problem;
  table.messageCount = 1;
  EXPECT_TRUE(platform::ValidateModuleResources(&table, &problem)) << problem;

  const PlatformResources broken[] = {
      {0x12345678, PLATFORM_RESOURCES_VERSION, sizeof(PlatformResources), 0, nullptr, 0, nullptr},
      {PLATFORM_RESOURCES_MAGIC, 99, sizeof(PlatformResources), 0, nullptr, 0, nullptr},
      {PLATFORM_RESOURCES_MAGIC, PLATFORM_RESOURCES_VERSION, 8, 0, nullptr, 0, nullptr},
      {PLATFORM_RESOURCES_MAGIC, PLATFORM_RESOURCES_VERSION, sizeof(PlatformResources), 3, nullptr, 0, nullptr},
      {PLATFORM_RESOURCES_MAGIC, PLATFORM_RESOURCES_VERSION, sizeof(PlatformResources),
       PLATFORM_RESOURCES_MAX_ENTRIES + 1, messages, 0, nullptr},
  };
  for (const PlatformResources& b : broken) EXPECT_FALSE(platform::ValidateModuleResources(&b, &problem));
  EXPECT_FALSE(platform::ValidateModuleResources(nullptr, &problem));
}

}  // namespace
