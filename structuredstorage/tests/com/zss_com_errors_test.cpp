// Error info of the server: texts from the message library in the language
// "LanguageID" names, the fields of the error info, the rule that keeps an
// earlier report of the same code, codes without a text, and texts that
// expect inserts.
#include <functional>

#include "ErrorCodes.h"
#include "platform/messages.h"
#include "zss_com_test_support.h"

namespace sorv::zss::server::test {
namespace {

using ZssErrors = ZssComTest;

// Fails with StorageError_NotFound.
HRESULT OpenMissing(IZSSFiles* files, const Bstr& path) {
  ComPtr<IZSSStorage> root;
  return files->OpenStorage(path, zssFlags_OpenStorage, &root);
}

TEST_F(ZssErrors, ErrorInfoNamesTheCodeTheClassAndTheText) {
  EXPECT_EQ(StorageError_NotFound, OpenMissing(files_, BPath("missing.zss")));
  TakenErrorInfo info = TakeErrorInfo();
  ASSERT_TRUE(info.present);
  EXPECT_EQ(u"The element was not found.\r\n", info.description);
  EXPECT_EQ(u"Sorvana.StructuredStorage.ZSSFiles.1", info.source);
  EXPECT_EQ(u"No help file available.", info.helpFile);
  EXPECT_EQ(static_cast<DWORD>(StorageError_NotFound), info.helpContext);
  EXPECT_TRUE(IsEqualGUID(IID_IZSSFiles, info.guid));
}

TEST_F(ZssErrors, TheLanguageComesFromLanguageId) {
  struct Case {
    const char16_t* languageId;  // null: unset
    std::u16string expected;
  };
  const std::u16string english = u"The element was not found.\r\n";
  const std::u16string german = u"Das Element wurde nicht gefunden.\r\n";
  const Case cases[] = {
      {nullptr, english},  // language 0: the user's language (US English here)
      {u"1031", german},
      {u"1033", english},
      {u"1036", english},  // no French texts: language 0
      {u"3079", english},  // German (Austria) is not German (Germany): language 0
      {u"de", english},    // not a number
      {u"70000", english}, // not a LANGID
      {u" 1031", german},
  };
  for (const Case& c : cases) {
    SetLanguageId(c.languageId);
    EXPECT_EQ(StorageError_NotFound, OpenMissing(files_, BPath("missing.zss")));
    TakenErrorInfo info = TakeErrorInfo();
    ASSERT_TRUE(info.present);
    EXPECT_EQ(c.expected, info.description) << (c.languageId ? platform::ToUtf8(c.languageId) : "unset");
  }
}

TEST_F(ZssErrors, CodesWithoutALibraryTextTakeTheSystemText) {
  ComPtr<IZSSStorage> root;
  EXPECT_EQ(E_INVALIDARG, files_->OpenStorage(BPath("x.zss"), static_cast<zssFlags>(0x30001), &root));
  TakenErrorInfo info = TakeErrorInfo();
  ASSERT_TRUE(info.present);
  char16_t system[512] = {};
  ASSERT_NE(0u, FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                               static_cast<DWORD>(E_INVALIDARG), 0, system, 512, nullptr));
  EXPECT_EQ(std::u16string(system), info.description);
  EXPECT_EQ(static_cast<DWORD>(E_INVALIDARG), info.helpContext);
}

TEST_F(ZssErrors, ACodeNoOneKnowsGivesAnEmptyDescription) {
  const HRESULT unknown = static_cast<HRESULT>(0x8FFF1234u);
  ComPtr<ClientByteArray> memory;
  memory.Attach(new ClientByteArray);
  memory->FailWritesWith(unknown);
  ComPtr<IZSSStorage> root;
  EXPECT_EQ(unknown, files_->CreateStorageOnInterface(memory, nullptr, zssFlags_CreateSmallFile, &root));
  TakenErrorInfo info = TakeErrorInfo();
  ASSERT_TRUE(info.present);
  EXPECT_EQ(u"", info.description);
  EXPECT_EQ(static_cast<DWORD>(unknown), info.helpContext);
  EXPECT_EQ(u"Sorvana.StructuredStorage.ZSSFiles.1", info.source);
}

TEST_F(ZssErrors, AnEarlierReportOfTheSameCodeIsKept) {
  EXPECT_EQ(StorageError_NotFound, OpenMissing(files_, BPath("missing.zss")));
  SetLanguageId(u"1031");
  EXPECT_EQ(StorageError_NotFound, OpenMissing(files_, BPath("missing.zss")));
  TakenErrorInfo info = TakeErrorInfo();
  ASSERT_TRUE(info.present);
  EXPECT_EQ(u"The element was not found.\r\n", info.description) << "the first report stays";

  // Another code replaces what the thread holds.
  EXPECT_EQ(StorageError_NotFound, OpenMissing(files_, BPath("missing.zss")));
  ComPtr<IZSSStorage> root;
  EXPECT_EQ(E_INVALIDARG, files_->OpenStorage(BPath("x.zss"), static_cast<zssFlags>(0), &root));
  info = TakeErrorInfo();
  ASSERT_TRUE(info.present);
  EXPECT_EQ(static_cast<DWORD>(E_INVALIDARG), info.helpContext);
  EXPECT_EQ(StorageError_NotFound, OpenMissing(files_, BPath("missing.zss")));
  info = TakeErrorInfo();
  ASSERT_TRUE(info.present);
  EXPECT_EQ(u"Das Element wurde nicht gefunden.\r\n", info.description);
}

TEST_F(ZssErrors, ATextThatExpectsInsertsIsKeptAndAsserted) {
  ComPtr<ClientByteArray> memory;
  memory.Attach(new ClientByteArray);
  memory->FailWritesWith(RecordingError_StreamMissing);
  ComPtr<IZSSStorage> root;
  EXPECT_EQ(RecordingError_StreamMissing,
            files_->CreateStorageOnInterface(memory, nullptr, zssFlags_CreateSmallFile, &root));
  TakenErrorInfo info = TakeErrorInfo();
  ASSERT_TRUE(info.present);
  EXPECT_EQ(u"The data stream '%1' is missing.\r\n", info.description);
  const std::string log = DiagnosticsLog();
  EXPECT_NE(std::string::npos,
            log.find("\tASSERT\t2\tErrorCodes:")) << log;
  EXPECT_NE(std::string::npos,
            log.find("Not enough parameters provided to format HRESULT error message (HR=-2130411518 (0x81048002); "
                     "Expected number of arguments: 0)"))
      << log;
}

TEST_F(ZssErrors, StoragesAndStreamsReportTheirFailuresToo) {
  ComPtr<IZSSStorage> root = CreateFile("errors.zss");
  WriteBytes(NewStream(root, u"data"), Pattern(10, 1));
  root.Release();
  root = OpenFile("errors.zss", zssFlags_OpenStorageReadOnly);
  ClearErrorInfo();

  struct Case {
    const char* call;
    std::function<HRESULT()> run;
    HRESULT expected;
    std::u16string english, german;
  };
  ComPtr<IZSSStream> stream;
  ASSERT_EQ(S_OK, root->OpenStream(Bstr(u"data"), zssFlags_OpenStream, &stream));
  BYTE buffer[4] = {};
  INT done = 0;
  const std::u16string readOnly = u"The element is open read-only and cannot be changed.\r\n";
  const std::u16string readOnlyGerman =
      u"Das Element ist schreibgesch\u00FCtzt ge\u00F6ffnet und kann nicht ge\u00E4ndert werden.\r\n";
  const Case cases[] = {
      {"OpenStream of a missing stream",
       [&] {
         ComPtr<IZSSStream> s;
         return root->OpenStream(Bstr(u"none"), zssFlags_OpenStream, &s);
       },
       StorageError_NotFound, u"The element was not found.\r\n", u"Das Element wurde nicht gefunden.\r\n"},
      {"CreateStream in a read-only storage",
       [&] {
         ComPtr<IZSSStream> s;
         return root->CreateStream(Bstr(u"new"), zssFlags_CreateStream, &s);
       },
       StateError_ReadOnly, readOnly, readOnlyGerman},
      {"Write to a read-only stream", [&] { return stream->Write(buffer, 4, &done); }, StateError_ReadOnly, readOnly,
       readOnlyGerman},
      {"GetElementInfo(0)", [&] { return root->GetElementInfo(0, nullptr, nullptr, nullptr, nullptr); },
       StorageError_BadIndex, u"The element index is out of range.\r\n",
       u"Der Elementindex liegt au\u00DFerhalb des g\u00FCltigen Bereichs.\r\n"},
  };
  for (const Case& c : cases) {
    for (bool german : {false, true}) {
      SetLanguageId(german ? u"1031" : nullptr);
      EXPECT_EQ(c.expected, c.run()) << c.call;
      TakenErrorInfo info = TakeErrorInfo();
      ASSERT_TRUE(info.present) << c.call;
      EXPECT_EQ(german ? c.german : c.english, info.description) << c.call;
      EXPECT_EQ(static_cast<DWORD>(c.expected), info.helpContext) << c.call;
    }
  }
}

}  // namespace
}  // namespace sorv::zss::server::test
