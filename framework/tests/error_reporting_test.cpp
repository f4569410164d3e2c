// Error reporting: texts of the message library in the language "LanguageID"
// names, the error info a failing call leaves, the assertion for a text
// without its inserts, notices through the host message service stand-in,
// and the language satellite of a module.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ErrorCodes.h"
#include "platform/com.h"
#include "platform/messages.h"
#include "platform/module.h"
#include "platform/oleauto.h"
#include "platform/registry.h"
#include "platform/utf.h"
#include "runtime/error_reporting.h"
#include "runtime/language_support.h"
#include "runtime_test_support.h"
#include "testing/scoped_environment.h"
#include "testing/error_info.h"
#include "testing/temp_registry.h"

namespace {

using namespace sorv::runtime;
using sorv::testing::FileText;
using sorv::testing::TakeErrorInfo;
using sorv::testing::TakenErrorInfo;

using sorv::testing::ScopedEnvironment;

// {3F1B0C52-7A41-4E0B-9D2C-6E1F5A7B8C01}: a class registered with a ProgID.
constexpr CLSID kSourceClass = {0x3F1B0C52, 0x7A41, 0x4E0B, {0x9D, 0x2C, 0x6E, 0x1F, 0x5A, 0x7B, 0x8C, 0x01}};
// {3F1B0C52-7A41-4E0B-9D2C-6E1F5A7B8C02}: the interface errors are reported for.
constexpr IID kReportedInterface = {0x3F1B0C52, 0x7A41, 0x4E0B, {0x9D, 0x2C, 0x6E, 0x1F, 0x5A, 0x7B, 0x8C, 0x02}};

// Gives each test the same start: US English as the user's language, no "LanguageID", COM
// initialised, no pending error info and no message library loaded. The last error object and the
// environment outlive a test, so TearDown clears them again.
class ErrorReporting : public sorv::runtime::test::DiagnosticsTest {
 protected:
  void SetUp() override {
    DiagnosticsTest::SetUp();
    platform::OverrideUserDefaultLanguage(MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
    unsetenv("LanguageID");
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    SetErrorInfo(0, nullptr);
    // A library left loaded by an earlier test would hide whether this one finds and loads it by
    // itself.
    ReleaseErrorMessageLibrary();
  }
  void TearDown() override {
    // The error object is a COM object that the thread holds, so it is released while COM is still
    // initialised.
    SetErrorInfo(0, nullptr);
    ReleaseErrorMessageLibrary();
    CoUninitialize();
    unsetenv("LanguageID");
    platform::OverrideUserDefaultLanguage(0);
    // The base class is set up first and torn down last, so its log can be used through all the
    // steps above.
    DiagnosticsTest::TearDown();
  }

  // The description a failing call leaves for hr.
  static std::u16string DescriptionOf(HRESULT hr) {
    CErrorGenerator<GUID_NULL, kReportedInterface> generator;
    // A report keeps a text already pending for the same code. Without this step a second call for
    // one code could return the text of the first, perhaps in another language.
    SetErrorInfo(0, nullptr);
    EXPECT_EQ(hr, generator.ReportError(hr));
    return TakeErrorInfo().description;
  }
};

TEST_F(ErrorReporting, FailingCallLeavesTextHelpFileSourceAndCode) {
  // Declared first so that it outlives the generator: the ProgID written here has to be there when
  // the error is reported.
  sorv::testing::TempRegistry registry;
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CLASSES_ROOT, u"CLSID\\{3F1B0C52-7A41-4E0B-9D2C-6E1F5A7B8C01}\\ProgID",
                                           0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr));
  const char16_t progId[] = u"Sorvana.Test.Source.1";
  // A null name sets the default value of the key, where a ProgID is kept. The size is in bytes
  // and includes the terminating null: 21 characters and the null make 44.
  RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(progId), sizeof(progId));
  RegCloseKey(key);

  CErrorGenerator<kSourceClass, kReportedInterface> generator;
  EXPECT_EQ(StorageError_NotStorageFile, generator.ReportError(StorageError_NotStorageFile));
  const TakenErrorInfo fields = TakeErrorInfo();
  ASSERT_TRUE(fields.present);
  EXPECT_TRUE(IsEqualIID(kReportedInterface, fields.guid));
  EXPECT_EQ(u"Sorvana.Test.Source.1", fields.source);
  // The texts of the message library end in CR LF, and the line end is kept in the description.
  EXPECT_EQ(u"The file is not a valid storage file.\r\n", fields.description);
  EXPECT_EQ(u"No help file available.", fields.helpFile);
  // The code itself serves as help context. HRESULT is signed and the context is not, hence the
  // cast.
  EXPECT_EQ(static_cast<DWORD>(StorageError_NotStorageFile), fields.helpContext);
}

TEST_F(ErrorReporting, SuccessSetsNothing) {
  CErrorGenerator<GUID_NULL, kReportedInterface> generator;
  EXPECT_EQ(S_OK, generator.ReportError(S_OK));
  // SetUp cleared the error info, so anything present here would come from this report.
  EXPECT_FALSE(TakeErrorInfo().present);
}

TEST_F(ErrorReporting, LanguageFromLanguageIdWithNeutralFallback) {
  // A LANGID has 16 bits, so "99999" does not fit. Cut to 16 bits it would be 34463; it has to
  // count as unset instead.
  const struct {
    const char* languageId;  // nullptr: unset
    const char16_t* text;
  } cases[] = {
      {nullptr, u"The element is in use.\r\n"},
      {"1031", u"Das Element wird gerade verwendet.\r\n"},
      {" 1031 ", u"Das Element wird gerade verwendet.\r\n"},
      {"1036", u"The element is in use.\r\n"},  // no French text: the default language
      {"1033", u"The element is in use.\r\n"},
      {"de", u"The element is in use.\r\n"},  // not a number: as if unset
      {"99999", u"The element is in use.\r\n"},
  };
  // The message library is not released between the cases, so the language has to be read again
  // for later reports rather than once when the library is loaded.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.languageId ? c.languageId : "(unset)");
    if (c.languageId)
      setenv("LanguageID", c.languageId, 1);
    else
      unsetenv("LanguageID");
    EXPECT_EQ(c.text, DescriptionOf(StorageError_InUse));
  }
}

TEST_F(ErrorReporting, WithoutMessageLibrarySystemCodesKeepTheirText) {
  sorv::testing::TempDir empty;
  // The empty folder holds no message library, and the override has to be in place before the
  // generator below is made.
  PlatformSetModuleFolderOverride(empty.path().c_str());
  setenv("LanguageID", "1031", 1);
  CErrorGenerator<GUID_NULL, kReportedInterface> generator;
  EXPECT_EQ(nullptr, ErrorMessageLibrary());
  // The wording for a system code is not the library's, so only its presence is checked.
  EXPECT_FALSE(DescriptionOf(E_OUTOFMEMORY).empty());
  // A code of the servers' own has no text then, and the error info is set.
  EXPECT_EQ(StorageError_InUse, generator.ReportError(StorageError_InUse));
  const TakenErrorInfo fields = TakeErrorInfo();
  EXPECT_TRUE(fields.present);
  EXPECT_EQ(u"", fields.description);
  // The next reporting object tries again.
  PlatformSetModuleFolderOverride(nullptr);
  // Unlike the decision of the diagnostics gate, a failed load is not kept: making another
  // generator is enough, with no reset in between.
  CErrorGenerator<GUID_NULL, kReportedInterface> later;
  EXPECT_NE(nullptr, ErrorMessageLibrary());
}

TEST_F(ErrorReporting, InnerErrorKeptForTheSameCodeReplacedForAnother) {
  // This generator plays the outer call. The inner one is the direct ReportErrorInfo below, which
  // supplies the insert.
  CErrorGenerator<GUID_NULL, kReportedInterface> inner;
  const platform::FormatArg name[] = {u"Stream 1"};
  ReportErrorInfo(RecordingError_StreamMissing, GUID_NULL, kReportedInterface, name);
  // The outer call reports the same code without inserts: the inner text stays,
  // and nothing is asserted.
  EXPECT_EQ(RecordingError_StreamMissing, inner.ReportError(RecordingError_StreamMissing));
  EXPECT_EQ(u"The data stream 'Stream 1' is missing.\r\n", TakeErrorInfo().description);
  EXPECT_TRUE(Records("ASSERT").empty());

  // The inner error is reported anew, because TakeErrorInfo above has already fetched the first
  // one.
  ReportErrorInfo(RecordingError_StreamMissing, GUID_NULL, kReportedInterface, name);
  EXPECT_EQ(StateError_ReadOnly, inner.ReportError(StateError_ReadOnly));
  EXPECT_EQ(u"The element is open read-only and cannot be changed.\r\n", TakeErrorInfo().description);
}

// A report supplies n strings: a text that holds the placeholder n + 1 wants
// more and is asserted ("ErrorCodes", level 2, count n) and kept as it is; a
// text that holds every placeholder up to n takes the strings.
TEST_F(ErrorReporting, TextsWithInsertsTakeTheStringsTheReportSupplies) {
  // Two rows traced: with one string, "'%1' is missing in '%2'" holds %2, that is n + 1, so it is
  // asserted with count 1 and left unfilled. With two strings, "'%1' is missing" holds no %3, so
  // nothing is asserted, but it holds no %2 either, so nothing is filled in.
  const struct {
    HRESULT code;
    std::vector<const char16_t*> strings;
    const char16_t* description;
    int assertedCount;  // -1: nothing asserted
  } cases[] = {
      {RecordingError_ElementMissing, {}, u"The element '%1' is missing in '%2'.\r\n", 0},
      {RecordingError_ElementMissing, {u"Channel"}, u"The element '%1' is missing in '%2'.\r\n", 1},
      {RecordingError_ElementMissing,
       {u"Channel", u"ChannelInfo.xml"},
       u"The element 'Channel' is missing in 'ChannelInfo.xml'.\r\n",
       -1},
      {RecordingError_StreamMissing, {}, u"The data stream '%1' is missing.\r\n", 0},
      {RecordingError_StreamMissing, {u"Stream 1"}, u"The data stream 'Stream 1' is missing.\r\n", -1},
      // Two strings for a text with one placeholder: neither wanting nor taking them.
      {RecordingError_StreamMissing, {u"Stream 1", u"extra"}, u"The data stream '%1' is missing.\r\n", -1},
      {StateError_ReadOnly, {u"unused"}, u"The element is open read-only and cannot be changed.\r\n", -1},
  };
  // SetUp released the message library and no generator is made here, so the texts rest on this
  // object, which lives through the whole loop.
  CErrorLib load;
  for (const auto& c : cases) {
    SCOPED_TRACE(platform::ToUtf8(c.description) + " with " + std::to_string(c.strings.size()) + " strings");
    // The log grows from case to case, so a case is judged by the records it adds and not by the
    // total.
    const size_t before = Records("ASSERT").size();
    std::vector<platform::FormatArg> strings(c.strings.begin(), c.strings.end());
    // Some codes appear in several rows, and a pending text for the same code would be kept
    // instead of the new one.
    SetErrorInfo(0, nullptr);
    EXPECT_EQ(c.code, ReportErrorInfo(c.code, GUID_NULL, kReportedInterface, strings));
    EXPECT_EQ(c.description, TakeErrorInfo().description);
    const auto asserts = Records("ASSERT");
    if (c.assertedCount < 0) {
      EXPECT_EQ(before, asserts.size());
      continue;
    }
    ASSERT_EQ(before + 1, asserts.size());
    const auto& record = asserts.back();
    // rfind with position 0 tests for a prefix. The line number after the colon is left open, so
    // the source that asserts can change.
    EXPECT_EQ(0u, record.place.rfind("ErrorCodes:", 0)) << record.place;
    EXPECT_EQ("2", record.level);
    char text[200];
    // The number is printed both as signed decimal and as hexadecimal. The longest text here has
    // about 125 characters, so the buffer does not cut it.
    std::snprintf(text, sizeof text,
                  "Not enough parameters provided to format HRESULT error message (HR=%d (0x%x); Expected number "
                  "of arguments: %d)",
                  static_cast<int>(c.code), static_cast<unsigned>(c.code), c.assertedCount);
    EXPECT_EQ(text, record.text);
  }
}

TEST_F(ErrorReporting, GeneratorSuppliesItsStrings) {
  CErrorGenerator<GUID_NULL, kReportedInterface> generator;
  // One string for a text with two placeholders: the generator has to pass on exactly the strings
  // it was given, or the count in the assertion would differ. As a signed number 0x81048004 is
  // 2164555780 - 4294967296 = -2130411516.
  EXPECT_EQ(RecordingError_ElementMissing, generator.ReportError(RecordingError_ElementMissing, u"Channel"));
  EXPECT_EQ(u"The element '%1' is missing in '%2'.\r\n", TakeErrorInfo().description);
  auto asserts = Records("ASSERT");
  ASSERT_EQ(1u, asserts.size());
  EXPECT_EQ(
      "Not enough parameters provided to format HRESULT error message (HR=-2130411516 (0x81048004); Expected number "
      "of arguments: 1)",
      asserts[0].text);

  EXPECT_EQ(RecordingError_ElementMissing,
            generator.ReportError(RecordingError_ElementMissing, u"Channel", u"ChannelInfo.xml"));
  EXPECT_EQ(u"The element 'Channel' is missing in 'ChannelInfo.xml'.\r\n", TakeErrorInfo().description);
  // Still the one record from the first report: the complete set of strings adds none.
  EXPECT_EQ(1u, Records("ASSERT").size());
}

TEST_F(ErrorReporting, FormatErrorMessageCutsToTheBuffer) {
  CErrorLib load;
  char16_t buffer[10];
  // Ten units hold nine characters and the terminating null, and the result counts the characters
  // alone.
  EXPECT_EQ(9u, FormatErrorMessage(StorageError_InUse, true, buffer, 10));
  EXPECT_EQ(u"The eleme", std::u16string(buffer));
  // A code without a text gives 0 and must still end the buffer at its start, or the cut text of
  // the call before would remain in it.
  EXPECT_EQ(0u, FormatErrorMessage(static_cast<HRESULT>(0x8104FFFFu), true, buffer, 10));
  EXPECT_EQ(u"", std::u16string(buffer));
}

TEST_F(ErrorReporting, FormatNoticeTextChecksTheTranslation) {
  // The fallback shows what a translation has to match: exactly one string argument. A row that
  // differs in number or kind gets the fallback with the name filled in, so a bad translation
  // costs the language but not the notice.
  const std::u16string fallback = u"File '%s' bad.";
  const struct {
    const char16_t* format;
    const char16_t* expected;
  } cases[] = {
      {u"Datei '%s' schlecht.", u"Datei 'a.szrf' schlecht."},
      {u"Datei %d schlecht.", u"File 'a.szrf' bad."},       // wrong kind
      {u"Datei '%s' '%s'.", u"File 'a.szrf' bad."},         // one argument too few
      {u"Datei %n.", u"File 'a.szrf' bad."},                // would write through it
      {u"Datei %*.*s.", u"File 'a.szrf' bad."},             // star fields
      {u"Datei ohne Namen.", u"File 'a.szrf' bad."},        // the name left out
      {u"%", u"File 'a.szrf' bad."},                        // broken
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(platform::ToUtf8(c.format));
    EXPECT_EQ(c.expected, FormatNoticeText(c.format, fallback, u"a.szrf"));
  }
  // Neither usable: the text as it is, never a crash.
  EXPECT_EQ(u"%d %d", FormatNoticeText(u"%d %d", u"%p", u"a.szrf"));
  // Cut to 999 characters.
  EXPECT_EQ(kMaxNoticeLength, FormatNoticeText(u"%s", u"%s", std::u16string(5000, u'x').c_str()).size());
}

// ---- Notices through the stand-in of the host's message service -----------

class Notices : public ErrorReporting {
 protected:
  void SetUp() override {
    ErrorReporting::SetUp();
    // Made before the service registers itself, so that its entries land in a registry that goes
    // away with the test.
    registry_ = std::make_unique<sorv::testing::TempRegistry>();
    HMODULE service = LoadLibraryW(u"sorvHostMessages.dll");
    ASSERT_NE(nullptr, service);
    auto registerServer = reinterpret_cast<HRESULT (*)()>(GetProcAddress(service, "DllRegisterServer"));
    ASSERT_NE(nullptr, registerServer);
    ASSERT_EQ(S_OK, registerServer());
    // Registration is all that is needed from this handle; creating the service later goes by the
    // registered class.
    FreeLibrary(service);
    module_ = LoadLibraryW(u"framework_testmodule.dll");
    ASSERT_NE(nullptr, module_);
    reset_ = reinterpret_cast<void (*)()>(GetProcAddress(module_, "TestModuleResetSatellite"));
    load_ = reinterpret_cast<bool (*)()>(GetProcAddress(module_, "TestModuleLoadSatellite"));
    string_ = reinterpret_cast<int (*)(unsigned, char16_t*, int)>(GetProcAddress(module_, "TestModuleLoadString"));
    notice_ =
        reinterpret_cast<void (*)(HRESULT, const char16_t*)>(GetProcAddress(module_, "TestModuleReportRecordingNotice"));
    overflow_ = reinterpret_cast<void (*)()>(GetProcAddress(module_, "TestModuleReportQueueOverflow"));
    ASSERT_TRUE(reset_ && load_ && string_ && notice_ && overflow_);
    // Drops a satellite that an earlier use of the module may have left chosen.
    reset_();
  }
  void TearDown() override {
    // TearDown also runs when an assertion stopped SetUp early, and then the module may never have
    // been loaded.
    if (module_) {
      // The reset is code of the module, so it has to run before the module is unloaded.
      reset_();
      FreeLibrary(module_);
    }
    // Lets COM unload servers no longer in use. It needs COM initialised, so it comes before the
    // base TearDown, which ends that.
    CoFreeUnusedLibraries();
    registry_.reset();
    ErrorReporting::TearDown();
  }

  std::u16string String(unsigned id) {
    char16_t buffer[300];
    // An unknown id gives an empty string, as the check for 4711 shows; the marker stands for a
    // negative result only.
    return string_(id, buffer, 300) >= 0 ? std::u16string(buffer) : u"<failed>";
  }

  // The notices the stand-in recorded: "level text".
  std::vector<std::string> Notes() {
    std::vector<std::string> notes;
    for (const auto& record : Records("LOG"))
      if (record.place == "HostMessages") notes.push_back(record.level + " " + record.text);
    return notes;
  }

  std::unique_ptr<sorv::testing::TempRegistry> registry_;
  HMODULE module_ = nullptr;
  void (*reset_)() = nullptr;
  bool (*load_)() = nullptr;
  int (*string_)(unsigned, char16_t*, int) = nullptr;
  void (*notice_)(HRESULT, const char16_t*) = nullptr;
  void (*overflow_)() = nullptr;
};

TEST_F(Notices, PostedNoticeReachesTheServiceAndItsLog) {
  PostHostMessage(u"Hello host", true);
  PostHostMessage(u"Only a warning", false);
  const std::vector<std::string> notes = Notes();
  ASSERT_EQ(2u, notes.size()) << FileText(LogFile());
  // The flag picks the level: true is recorded as 2 and false as 0. The source name in front of
  // the text is not part of what the caller passes.
  EXPECT_EQ("2 RecordingLoader: Hello host", notes[0]);
  EXPECT_EQ("0 RecordingLoader: Only a warning", notes[1]);
}

TEST_F(Notices, RecordingNoticesByCode) {
  ASSERT_FALSE(load_());  // no LanguageID, English thread: no satellite
  notice_(StorageError_NotStorageFile, u"/data/a.szrf");
  notice_(StorageError_PartMissing, u"b.szrf");
  notice_(StorageError_NotFound, u"c.szrf");  // no notice for other codes
  overflow_();
  const std::vector<std::string> notes = Notes();
  // Four calls give three notices, as the not-found code has none. Had it produced one, the count
  // would stop the test before the texts are compared.
  ASSERT_EQ(3u, notes.size()) << FileText(LogFile());
  EXPECT_EQ("2 RecordingLoader: The file '/data/a.szrf' is not a recording.", notes[0]);
  EXPECT_EQ("2 RecordingLoader: The file 'b.szrf' misses parts.", notes[1]);
  EXPECT_EQ("0 RecordingLoader: Incoming data is lagging.", notes[2]);
}

TEST_F(Notices, MissingServiceDropsTheNoticeSilently) {
  // The old registry has to be gone before the new one is made. A plain assignment would build the
  // new one first and destroy the old one after it.
  registry_.reset();
  registry_ = std::make_unique<sorv::testing::TempRegistry>();  // nothing registered
  notice_(StorageError_NotStorageFile, u"a.szrf");
  EXPECT_TRUE(Notes().empty());
}

TEST_F(Notices, SatelliteChosenByLanguageIdWithFallbackToTheModule) {
  // The low ten bits of a language id name the primary language: 1031 is 0x0407 and 3079 is
  // 0x0C07, both with 7, German. One satellite therefore serves both.
  const struct {
    const char* languageId;
    bool satellite;
    const char16_t* notice3200;  // from the satellite when it has it
    const char16_t* notice3202;  // the satellite lacks it: the module's
  } cases[] = {
      {"1031", true, u"Die Datei '%s' ist keine Aufzeichnung.", u"Incoming data is lagging."},
      {"3079", true, u"Die Datei '%s' ist keine Aufzeichnung.", u"Incoming data is lagging."},  // de-AT
      {"1033", false, u"The file '%s' is not a recording.", u"Incoming data is lagging."},
      {"1041", false, u"The file '%s' is not a recording.", u"Incoming data is lagging."},  // no such file
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.languageId);
    ScopedEnvironment language("LanguageID", c.languageId);
    // The satellite of the case before is dropped, so that the load below chooses by the new
    // "LanguageID".
    reset_();
    EXPECT_EQ(c.satellite, load_());
    EXPECT_EQ(c.notice3200, String(kNoticeNotARecording));
    EXPECT_EQ(c.notice3202, String(kNoticeQueueOverflow));
    EXPECT_EQ(u"TestModule", String(100));
    // A string that neither satellite nor module has reads as empty and is not a failure.
    EXPECT_EQ(u"", String(4711));
  }
}

TEST_F(Notices, ThreadLocaleDecidesWithoutLanguageId) {
  const LCID previous = GetThreadLocale();
  SetThreadLocale(MAKELCID(MAKELANGID(LANG_GERMAN, SUBLANG_GERMAN_SWISS), SORT_DEFAULT));
  EXPECT_TRUE(load_());
  // The locale is put back before the string is read: it counts when the satellite is loaded, and
  // the choice then stays. Restoring it also keeps the German locale from later tests on this
  // thread.
  SetThreadLocale(previous);
  EXPECT_EQ(u"Die Datei '%s' ist keine Aufzeichnung.", String(kNoticeNotARecording));
}

TEST_F(Notices, GermanNoticeFromTheSatellite) {
  ScopedEnvironment language("LanguageID", "1031");
  // A failed load would let the module's English text through, so the test stops here instead of
  // reporting a wrong wording.
  ASSERT_TRUE(load_());
  notice_(StorageError_NotStorageFile, u"a.szrf");
  const std::vector<std::string> notes = Notes();
  ASSERT_EQ(1u, notes.size());
  EXPECT_EQ("2 RecordingLoader: Die Datei 'a.szrf' ist keine Aufzeichnung.", notes[0]);
}

TEST_F(Notices, TranslationWithOtherSpecifiersDoesNotCrash) {
  ScopedEnvironment language("LanguageID", "1036");
  ASSERT_TRUE(load_());
  notice_(StorageError_NotStorageFile, u"a.szrf");  // "%d"
  notice_(StorageError_PartMissing, u"b.szrf");     // "%s ... %s"
  overflow_();                                      // "%n": not a format, posted as it stands
  const std::vector<std::string> notes = Notes();
  ASSERT_EQ(3u, notes.size()) << FileText(LogFile());
  // The French texts ask for other arguments than the module's own, so the English ones are used
  // for these two codes. The overflow notice takes no argument and is never formatted, so its
  // French text goes out with the "%n" in it.
  EXPECT_EQ("2 RecordingLoader: The file 'a.szrf' is not a recording.", notes[0]);
  EXPECT_EQ("2 RecordingLoader: The file 'b.szrf' misses parts.", notes[1]);
  // The literal is split after \xA9 because the next letter, e, is a hexadecimal digit and would
  // be read as part of the escape.
  EXPECT_EQ("0 RecordingLoader: Donn\xC3\xA9" "es en retard %n.", notes[2]);
}

TEST(SatellitePath, NamedAfterTheModuleWithTheIsoLanguage) {
  // Only the primary language enters the name: 0x0407 and 0x0C07 share the low ten bits 7 and both
  // give "de".
  EXPECT_EQ(u"/b/libsorvSZRFLoader.de.so", SatellitePathFor(u"/b/libsorvSZRFLoader.so", 0x0407));
  EXPECT_EQ(u"/b/libsorvSZRFLoader.de.so", SatellitePathFor(u"/b/libsorvSZRFLoader.so", 0x0C07));
  // The dot belongs to the folder, not to the file name, so nothing is cut off and ".fr.so" is
  // added at the end.
  EXPECT_EQ(u"/b.x/prog.fr.so", SatellitePathFor(u"/b.x/prog", 0x040C));
  // With no language to name, as for 0 or for 0x03FF, the path is empty, so no file name is made
  // up.
  EXPECT_EQ(u"", SatellitePathFor(u"/b/libx.so", 0));
  EXPECT_EQ(u"", SatellitePathFor(u"/b/libx.so", 0x03FF));
}

}  // namespace
