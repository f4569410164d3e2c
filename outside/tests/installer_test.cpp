// The Windows Installer's stand-ins: the product query of libmsi.so as a
// program binds it, the package format msiexec reads, and msiexec's answers
// to what it cannot do.
#include <string>

#include "gtest/gtest.h"
#include "installer_records.h"
#include "msi.h"
#include "platform/module.h"
#include "platform/utf.h"
#include "testing/bytes.h"
#include "testing/child_process.h"
#include "testing/temp_dir.h"
#include "testing/temp_registry.h"

namespace {

using sorv::installer::Package;
using sorv::installer::ParsePackage;

constexpr char16_t kCode[] = u"{18075001-11D1-44FD-BABF-916B1C6F7162}";

class MsiQuery : public ::testing::Test {
 protected:
  void SetUp() override {
    library_ = LoadLibraryW(u"msi.dll");
    ASSERT_NE(nullptr, library_) << "libmsi.so must lie beside the test program";
    query_ = reinterpret_cast<MsiGetProductInfoWFn>(GetProcAddress(library_, "MsiGetProductInfoW"));
    ASSERT_NE(nullptr, query_);
  }
  void TearDown() override {
    if (library_) FreeLibrary(library_);
  }

  sorv::testing::TempRegistry registry_;
  HMODULE library_ = nullptr;
  MsiGetProductInfoWFn query_ = nullptr;
};

TEST_F(MsiQuery, AnswersFromTheProductRecords) {
  sorv::installer::ProductRecord machine{u"SZRF Reader", u"/cache/machine.msi", u"/opt/szrf", u"SZRF Reader.msi"};
  ASSERT_EQ(ERROR_SUCCESS, sorv::installer::WriteProductRecord(HKEY_LOCAL_MACHINE, kCode, machine));
  WCHAR value[64];
  DWORD size = 64;
  EXPECT_EQ(UINT{ERROR_SUCCESS}, query_(kCode, u"LocalPackage", value, &size));
  EXPECT_EQ(u"/cache/machine.msi", std::u16string(value));
  EXPECT_EQ(18u, size);

  // The user's installation comes first; codes are read in any case.
  sorv::installer::ProductRecord user{u"SZRF Reader", u"/cache/user.msi", u"", u""};
  ASSERT_EQ(ERROR_SUCCESS, sorv::installer::WriteProductRecord(HKEY_CURRENT_USER, kCode, user));
  size = 64;
  EXPECT_EQ(UINT{ERROR_SUCCESS},
            query_(u"{18075001-11d1-44fd-babf-916b1c6f7162}", INSTALLPROPERTY_LOCALPACKAGE, value, &size));
  EXPECT_EQ(u"/cache/user.msi", std::u16string(value));

  // Too small a buffer: as much as fits, and the length.
  WCHAR small[5];
  size = 5;
  EXPECT_EQ(UINT{ERROR_MORE_DATA}, query_(kCode, u"LocalPackage", small, &size));
  EXPECT_EQ(15u, size);
  EXPECT_EQ(u"/cac", std::u16string(small));
  size = 0;
  EXPECT_EQ(UINT{ERROR_SUCCESS}, query_(kCode, u"LocalPackage", nullptr, &size));
  EXPECT_EQ(15u, size);
}

TEST_F(MsiQuery, RefusesWhatItDoesNotKnow) {
  sorv::installer::ProductRecord record{u"SZRF Reader", u"/cache/p.msi", u"", u""};
  ASSERT_EQ(ERROR_SUCCESS, sorv::installer::WriteProductRecord(HKEY_LOCAL_MACHINE, kCode, record));
  const struct {
    const char* what;
    const char16_t* product;
    const char16_t* property;
    UINT result;
  } cases[] = {
      {"another product", u"{18075001-6464-44FD-BABF-916B1C6F7162}", u"LocalPackage", ERROR_UNKNOWN_PRODUCT},
      {"no such property", kCode, u"Nonsense", ERROR_UNKNOWN_PROPERTY},
      {"a known property not set", kCode, u"InstallLocation", ERROR_SUCCESS},
      {"not a product code", u"18075001-11D1-44FD-BABF-916B1C6F7162", u"LocalPackage", ERROR_INVALID_PARAMETER},
      {"a code with a bad digit", u"{18075001-11D1-44FD-BABF-916B1C6F716G}", u"LocalPackage",
       ERROR_INVALID_PARAMETER},
      {"no product", nullptr, u"LocalPackage", ERROR_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WCHAR value[64] = u"x";
    DWORD size = 64;
    EXPECT_EQ(c.result, query_(c.product, c.property, value, &size));
  }
  WCHAR value[8];
  EXPECT_EQ(UINT{ERROR_INVALID_PARAMETER}, query_(kCode, u"LocalPackage", value, nullptr));
}

TEST(InstallerPackage, ReadsTheFormatAndSaysWhereItIsWrong) {
  const std::string head = "SorvanaPackage 1\nProductCode {18075001-11D1-44FD-BABF-916B1C6F7162}\n";
  Package package;
  std::string problem;
  ASSERT_TRUE(ParsePackage("# a comment\r\n" + head +
                               "ProductName SZRF Reader\nFolder installed\nFile lib/libx.so\nFile /abs/y.olb\n"
                               "Server libx.so\n\nAction signal 1500\n",
                           "/pkg", &package, &problem))
      << problem;
  EXPECT_EQ(kCode, package.productCode);
  EXPECT_EQ(u"SZRF Reader", package.productName);
  EXPECT_EQ("/pkg/installed", package.folder);
  EXPECT_EQ((std::vector<std::string>{"/pkg/lib/libx.so", "/abs/y.olb"}), package.files);
  EXPECT_EQ(std::vector<std::string>{"libx.so"}, package.servers);
  EXPECT_EQ(Package::Action::kSignal, package.action);
  EXPECT_EQ(1500u, package.signalMs);

  const struct {
    std::string text;
    const char* problem;
  } bad[] = {
      {"", "the package has nothing but blank lines and comments"},
      {"Package 1\n", "line 1: not a stand-in package"},
      {head + "Folder f\nAction fail 0\n", "line 4: the action is"},
      {head + "Folder f\nAction fail 256\n", "line 4: the action is"},
      {head + "Folder f\nAction signal -1\n", "line 4: the action is"},
      {head + "Folder f\nAction reboot\n", "line 4: the action is"},
      {head + "Folder f\nServer x.so\nAction install\n", "line 4: the server \"x.so\" is no file listed"},
      {head + "Folder f\nWhatever\n", "line 4: unknown keyword \"Whatever\""},
      {"SorvanaPackage 1\nProductCode {nope}\n", "line 2: not a product code"},
      {head + "Action install\n", "the package has no Folder"},
      {head + "Folder f\n", "the package has no Action"},
      {head + "Folder f\nFile dir/\nAction install\n", "line 4: no file"},
      {head + "Folder f" + std::string(1, '\0') + "\nAction install\n", "line 3: a zero byte"},
      {head + std::string(70000, '#'), "larger than 65536 bytes"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.problem);
    EXPECT_FALSE(ParsePackage(c.text, "/pkg", &package, &problem));
    EXPECT_NE(std::string::npos, problem.find(c.problem)) << problem;
  }
}

TEST(InstallerPackage, MsiexecLogsItsCommandLineAndRefusesWhatItCannotDo) {
  sorv::testing::TempRegistry registry;
  sorv::testing::TempDir dir;
  sorv::testing::WriteFileText(dir.File("bad.msi"), "not a package\n");
  const struct {
    std::vector<std::string> arguments;
    int exitCode;
  } cases[] = {
      {{}, 1},
      {{"/x", dir.File("bad.msi")}, 1},
      {{"/I", dir.File("missing.msi")}, 2},
      {{"/i", dir.File("bad.msi"), "/qb-!", "ALLUSERS=2"}, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.exitCode, sorv::testing::RunTool("msiexec", c.arguments).exitCode);
  }
  const std::string log = sorv::testing::FileText(registry.folder() + "/Installer/msiexec.log");
  EXPECT_NE(std::string::npos, log.find("/msiexec /i " + dir.File("bad.msi") + " /qb-! ALLUSERS=2\n")) << log;
}

}  // namespace
