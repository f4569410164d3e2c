// The message library: a text for every code of ErrorCodes.h in English and
// German, with the inserts the code promises, found the way the servers look
// them up.
#include <string>

#include "ErrorCodes.h"
#include "gtest/gtest.h"
#include "platform/messages.h"
#include "platform/module.h"
#include "platform/resources.h"
#include "platform/utf.h"
#include "testing/elf_exports.h"

namespace {

using sorv::errors::kServerErrorCodes;
using sorv::errors::ServerErrorCode;

constexpr LANGID kEnglish = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);
constexpr LANGID kGerman = MAKELANGID(LANG_GERMAN, SUBLANG_GERMAN);
constexpr LANGID kFrench = MAKELANGID(LANG_FRENCH, SUBLANG_FRENCH);

class ErrorMessageLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    library_ = LoadLibraryW(u"sorvErrorMsg.dll");
    ASSERT_NE(library_, nullptr) << "libsorvErrorMsg.so must lie beside the test program";
  }
  void TearDown() override {
    SetThreadUILanguage(0);
    if (library_ != nullptr) FreeLibrary(library_);
  }

  // The text as the servers first read it: inserts left in place.
  std::u16string Text(HRESULT code, LANGID lang) {
    WCHAR buffer[2048];
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS, library_,
                             static_cast<DWORD>(code), lang, buffer, 2048, nullptr);
    return std::u16string(buffer, n);
  }

  HMODULE library_ = nullptr;
};

TEST_F(ErrorMessageLibraryTest, TableIsWellFormed) {
  const PlatformResources* table = nullptr;
  ASSERT_EQ(platform::GetModuleResources(library_, &table), static_cast<DWORD>(ERROR_SUCCESS));
  std::string problem;
  EXPECT_TRUE(platform::ValidateModuleResources(table, &problem)) << problem;
  EXPECT_EQ(table->messageCount, 2 * std::size(kServerErrorCodes)) << "English and German for every code, no more";
}

TEST_F(ErrorMessageLibraryTest, EveryCodeHasBothLanguagesWithItsInserts) {
  for (const ServerErrorCode& code : kServerErrorCodes) {
    SCOPED_TRACE(code.name);
    for (LANGID lang : {kEnglish, kGerman}) {
      std::u16string text = Text(code.code, lang);
      ASSERT_GT(text.size(), 2u) << lang;
      EXPECT_EQ(text.substr(text.size() - 2), u"\r\n");
      EXPECT_EQ(platform::CountMessageInserts(text), code.inserts) << platform::ToUtf8(text);
    }
    EXPECT_NE(Text(code.code, kEnglish), Text(code.code, kGerman));
  }
}

TEST_F(ErrorMessageLibraryTest, TextsTakeTheirInserts) {
  std::u16string text;
  ASSERT_EQ(platform::FormatMessageArgs(FORMAT_MESSAGE_FROM_HMODULE, library_,
                                        static_cast<DWORD>(RecordingError_ElementMissing), kEnglish,
                                        {u"Storage", u"RecordingInfo.xml"}, &text),
            static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(text, u"The element 'Storage' is missing in 'RecordingInfo.xml'.\r\n");
  ASSERT_EQ(platform::FormatMessageArgs(FORMAT_MESSAGE_FROM_HMODULE, library_,
                                        static_cast<DWORD>(RecordingError_StorageMissing), kGerman, {u"Sweeps"}, &text),
            static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(text, u"Der Speicher 'Sweeps' fehlt.\r\n");
}

TEST_F(ErrorMessageLibraryTest, OtherLanguagesFallBackToEnglish) {
  // Exactly French: the table has none.
  WCHAR buffer[512];
  EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS, library_,
                           static_cast<DWORD>(StorageError_NotFound), kFrench, buffer, 512, nullptr),
            0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_LANG_NOT_FOUND));

  // Language 0 follows the user's languages: a French user reads English,
  // a German user German.
  SetThreadUILanguage(kFrench);
  EXPECT_EQ(Text(StorageError_NotFound, 0), u"The element was not found.\r\n");
  SetThreadUILanguage(kGerman);
  EXPECT_EQ(Text(StorageError_NotFound, 0), u"Das Element wurde nicht gefunden.\r\n");
}

TEST_F(ErrorMessageLibraryTest, UnknownCodeIsNotFound) {
  WCHAR buffer[512];
  EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS, library_, 0x81016008u, 0,
                           buffer, 512, nullptr),
            0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MR_MID_NOT_FOUND));
}

TEST_F(ErrorMessageLibraryTest, ExportsOnlyItsTable) {
  WCHAR path[4096];
  DWORD n = GetModuleFileNameW(library_, path, 4096);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(sorv::testing::DynamicExports(platform::ToUtf8(std::u16string_view(path, n))),
            std::set<std::string>{PLATFORM_RESOURCES_SYMBOL});
}

TEST(ErrorCodesTest, ListIsOrderedAndInTheServersRanges) {
  HRESULT previous = 0;
  for (const ServerErrorCode& code : kServerErrorCodes) {
    SCOPED_TRACE(code.name);
    EXPECT_TRUE(FAILED(code.code));
    uint32_t range = static_cast<uint32_t>(code.code) >> 16;
    EXPECT_TRUE(range == 0x8100 || range == 0x8101 || range == 0x8103 || range == 0x8104 || range == 0x8200)
        << std::hex << range;
    if (previous != 0) {
      EXPECT_GT(static_cast<uint32_t>(code.code), static_cast<uint32_t>(previous));
    }
    previous = code.code;
  }
  EXPECT_EQ(static_cast<uint32_t>(StorageError_NotStorageFile), 0x81016005u);
  EXPECT_EQ(static_cast<uint32_t>(StateError_ReadOnly), 0x82001100u);
}

}  // namespace
