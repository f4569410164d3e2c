// The error-text rules the storage server reports with (the servers' shared
// error reporting), for reports that supply strings (the loader library
// reports with one or two): placeholders are filled when the strings cover
// them, and a text that expects more strings than given is kept as it is and
// asserted. This program links its own copy of the rules and loads the
// message library beside itself.
#include <string_view>

#include "ErrorCodes.h"
#include "zss_com_test_support.h"
#include "runtime/error_reporting.h"

namespace sorv::zss::server::test {
namespace {

class ZssErrorText : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLanguageId(nullptr);
    runtime::LoadErrorMessageLibrary();
    ASSERT_NE(nullptr, runtime::ErrorMessageLibrary());
  }
  void TearDown() override { SetLanguageId(nullptr); }
};

TEST_F(ZssErrorText, InsertsFillThePlaceholdersTheyCover) {
  const platform::FormatArg one[] = {u"Samples"};
  const platform::FormatArg two[] = {u"Channel", u"RecordingInfo.xml"};
  struct Case {
    HRESULT hr;
    std::span<const platform::FormatArg> inserts;
    std::u16string expected;
    bool asserts;
  };
  const Case cases[] = {
      {StorageError_InUse, {}, u"The element is in use.\r\n", false},
      {StorageError_InUse, one, u"The element is in use.\r\n", false},
      {RecordingError_StreamMissing, one, u"The data stream 'Samples' is missing.\r\n", false},
      {RecordingError_StreamMissing, {}, u"The data stream '%1' is missing.\r\n", true},
      {RecordingError_ElementMissing, two, u"The element 'Channel' is missing in 'RecordingInfo.xml'.\r\n", false},
      {RecordingError_ElementMissing, one, u"The element '%1' is missing in '%2'.\r\n", true},
      {static_cast<HRESULT>(0x8FFF1234u), one, u"", false},
  };
  for (const Case& c : cases) {
    const size_t before = DiagnosticsLog().size();
    EXPECT_EQ(c.expected, runtime::ErrorDescription(c.hr, c.inserts)) << std::hex << c.hr;
    const std::string added = DiagnosticsLog().substr(before);
    EXPECT_EQ(c.asserts, added.find("Not enough parameters provided") != std::string::npos)
        << std::hex << c.hr << "\n"
        << added;
  }
}

TEST_F(ZssErrorText, TheExpectedCountIsTheStringsGiven) {
  const platform::FormatArg one[] = {u"x"};
  const size_t before = DiagnosticsLog().size();
  runtime::ErrorDescription(RecordingError_ElementMissing, one);
  EXPECT_NE(std::string::npos,
            DiagnosticsLog().substr(before).find("(HR=-2130411516 (0x81048004); Expected number of arguments: 1)"));
}

TEST_F(ZssErrorText, GermanTextsWithInserts) {
  SetLanguageId(u"1031");
  const platform::FormatArg one[] = {u"Samples"};
  EXPECT_EQ(u"Der Datenstrom 'Samples' fehlt.\r\n", runtime::ErrorDescription(RecordingError_StreamMissing, one));
  EXPECT_EQ(u"", runtime::ErrorText(static_cast<HRESULT>(0x8FFF1234u), true));
}

TEST_F(ZssErrorText, LanguageIdIsADecimalLangId) {
  struct Case {
    const char16_t* value;
    LANGID expected;
  };
  const Case cases[] = {{nullptr, 0},      {u"1031", 0x0407}, {u"  1033", 0x0409}, {u"65535", 0xFFFF},
                        {u"65536", 0},     {u"", 0},          {u"x1031", 0},      {u"1031x", 0x0407},
                        {u"-1031", 0},     {u"0", 0}};
  for (const Case& c : cases) {
    SetLanguageId(c.value);
    EXPECT_EQ(c.expected, runtime::LanguageIdFromEnvironment()) << (c.value ? platform::ToUtf8(c.value) : "unset");
  }
}

}  // namespace
}  // namespace sorv::zss::server::test
