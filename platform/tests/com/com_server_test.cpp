// End to end: tools/regsvr registers the test server in a temporary registry
// and platform_testclient, a separate process, uses it: by CLSID and ProgID,
// through the vtable and IDispatch, with events and error info.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "platform/com.h"
#include "platform/registry.h"
#include "platform/utf.h"
#include "testing/bytes.h"
#include "testing/child_process.h"
#include "testing/elf_exports.h"
#include "testing/registry_keys.h"
#include "testing/temp_registry.h"
#include "testserver/test_server.h"

namespace {

namespace fs = std::filesystem;

using platform::GuidText;
using sorv::testing::BinFolder;
using sorv::testing::ChildResult;
using sorv::testing::FileText;
using sorv::testing::KeyExists;
using sorv::testing::ReadString;
using sorv::testing::RunTool;

// Full path of the class's own key. The prefix must be empty or end in a backslash: u"" fits
// HKEY_CLASSES_ROOT, u"Software\\Classes\\" fits a hive such as HKEY_CURRENT_USER.
std::u16string ClassKey(const char16_t* prefix) {
  return std::u16string(prefix) + u"CLSID\\" + GuidText(CLSID_Calculator);
}

// One value the server's registration writes, below the classes key of a hive.
struct Written {
  // Relative to the classes key and without a leading backslash, because ExpectRegistration puts
  // the classes prefix directly in front of it.
  std::u16string key;
  const char16_t* name;  // nullptr: the default value
  std::u16string value;  // "<key>": only the key's existence is checked
};

// Everything DllRegisterServer writes for the server at path.
std::vector<Written> ServerRegistration(const std::string& path) {
  const std::u16string clsid = GuidText(CLSID_Calculator), libid = GuidText(LIBID_PlatformTestServerLib);
  const std::u16string classKey = u"CLSID\\" + clsid, catid = GuidText(CATID_PlatformTestServers);
  const std::u16string lib = u"TypeLib\\" + libid + u"\\1.0";
  // The same list proves both presence and absence, so an entry belongs here only if unregistering
  // removes it. Shared parents such as the bare CLSID key outlive the server and would fail the
  // absent check.
  std::vector<Written> all = {
      {classKey, nullptr, u"Platform Test Server Calculator"},
      {classKey + u"\\InprocServer32", nullptr, platform::ToUtf16(path)},
      {classKey + u"\\InprocServer32", u"ThreadingModel", u"Free"},
      {classKey + u"\\ProgID", nullptr, kTestServerProgId},
      {classKey + u"\\VersionIndependentProgID", nullptr, kTestServerCurrentProgId},
      {classKey + u"\\TypeLib", nullptr, libid},
      {classKey + u"\\Version", nullptr, u"1.0"},
      {classKey + u"\\Implemented Categories\\" + catid, nullptr, u"<key>"},
      {kTestServerProgId, nullptr, u"Platform Test Server Calculator"},
      {std::u16string(kTestServerProgId) + u"\\CLSID", nullptr, clsid},
      {kTestServerCurrentProgId, nullptr, u"Platform Test Server Calculator"},
      {std::u16string(kTestServerCurrentProgId) + u"\\CLSID", nullptr, clsid},
      {std::u16string(kTestServerCurrentProgId) + u"\\CurVer", nullptr, kTestServerProgId},
      {u"Component Categories\\" + catid, u"409", kTestServerCategoryName},
      {lib, nullptr, u"Platform Test Server 1.0 Type Library"},
      {lib + u"\\0\\linux64", nullptr, platform::ToUtf16(path)},
  };
  const std::pair<REFIID, const char16_t*> interfaces[] = {
      {IID_ICalculator, u"ICalculator"}, {IID_IResults, u"IResults"}, {DIID__ICalculatorEvents, u"_ICalculatorEvents"}};
  // Each interface adds two entries: its name as the default value of its key, and the library's
  // id below TypeLib.
  for (const auto& [iid, name] : interfaces) {
    const std::u16string key = u"Interface\\" + GuidText(iid);
    all.push_back({key, nullptr, name});
    all.push_back({key + u"\\TypeLib", nullptr, libid});
  }
  return all;
}

// Compares what root\classes holds with the server's registration: every
// value there (present) or none of them (absent).
void ExpectRegistration(HKEY root, const std::u16string& classes, const std::string& path, bool present) {
  for (const Written& w : ServerRegistration(path)) {
    const std::u16string key = classes + w.key;
    std::u16string got;
    // The category entry has no value to compare, so its key's existence is mapped to the same
    // marker text that the list holds. Both branches then yield a string that the one comparison
    // below can use.
    if (w.value == u"<key>")
      got = KeyExists(root, key) ? u"<key>" : u"<missing>";
    else
      got = ReadString(root, key, w.name);
    // When absent, an entry of either kind has to come out as "<missing>", whatever text the list
    // expects. For the ProgId's CLSID entry, for example, present wants the class's GUID text and
    // absent wants "<missing>".
    EXPECT_EQ(present ? w.value : u"<missing>", got)
        << platform::ToUtf8(key) << (w.name ? " value " + platform::ToUtf8(w.name) : std::string());
  }
}

// The text of a hive's file in the registry folder, "" when there is none.
std::string HiveFile(const sorv::testing::TempRegistry& registry, const char* hive) {
  return FileText((fs::path(registry.folder()) / (std::string(hive) + ".reg")).string());
}

TEST(TestServerModule, ExportsOnlyTheEntryPointsAndItsTypeLibrary) {
  const std::set<std::string> expected = {"DllCanUnloadNow",   "DllGetClassObject",   "DllInstall",
                                          "DllRegisterServer", "DllUnregisterServer", "PlatformGetTypeLibData"};
  // Comparing whole sets makes an additional export fail the test just as a missing one does, so a
  // new entry point has to be added to the expected names too.
  EXPECT_EQ(expected, sorv::testing::DynamicExports(BinFolder() + "/" + kTestServerFile));
}

// Googletest builds a new fixture for each test, so every test starts with its own temporary
// registry and can't see what an earlier one registered.
class Regsvr : public ::testing::Test {
 protected:
  sorv::testing::TempRegistry registry_;
  // Also the exact text expected in InprocServer32 and in the type library's linux64 key, so its
  // spelling has to match the path that regsvr writes.
  const std::string server_ = BinFolder() + "/" + kTestServerFile;
};

// Only the end of the client's success message is matched, which leaves the text in front of it
// free to change.
constexpr char kAllBehaved[] = "steps behaved.\n";
constexpr char kNotRegistered[] = "Class not registered";

TEST_F(Regsvr, ClientUsesTheServerInItsOwnProcessUntilUnregistered) {
  ChildResult reg = RunTool("regsvr", {server_});
  // Stops here on failure, as the client's result means nothing when the server was never
  // registered.
  ASSERT_EQ(0, reg.exitCode) << reg.err;
  EXPECT_EQ("DllRegisterServer in " + server_ + " succeeded.\n", reg.out);

  ChildResult client = RunTool("platform_testclient", {});
  EXPECT_EQ(0, client.exitCode) << client.out << client.err;
  EXPECT_NE(std::string::npos, client.out.find(kAllBehaved)) << client.out;
  EXPECT_EQ(std::string::npos, client.out.find("FAILED")) << client.out;
  // The leading space and the newline pin the complete path: a longer path that merely ends or
  // begins with the server's would not match.
  EXPECT_NE(std::string::npos, client.out.find(" " + server_ + "\n")) << "the server module's path\n" << client.out;
  EXPECT_EQ("", client.err);

  ChildResult unreg = RunTool("regsvr", {"/u", "/s", server_});
  EXPECT_EQ(0, unreg.exitCode) << unreg.err;
  EXPECT_EQ("", unreg.out) << "/s prints nothing";
  // The same client runs again with only the registration gone, so the different exit code shows
  // that it found the server through the registry before.
  client = RunTool("platform_testclient", {});
  EXPECT_EQ(1, client.exitCode) << client.out;
  EXPECT_NE(std::string::npos, client.out.find(kNotRegistered)) << client.out;
  EXPECT_EQ(std::string::npos, client.out.find(kAllBehaved)) << client.out;
}

TEST_F(Regsvr, RegistersClassProgIdsCategoryAndTypeLibraryAndRemovesThem) {
  ASSERT_EQ(0, RunTool("regsvr", {"/s", server_}).exitCode);
  ExpectRegistration(HKEY_LOCAL_MACHINE, u"Software\\Classes\\", server_, true);
  // The list is read a second time through HKEY_CLASSES_ROOT, with no prefix, to show that a
  // machine registration is visible in the merged view.
  ExpectRegistration(HKEY_CLASSES_ROOT, u"", server_, true);
  EXPECT_EQ("", HiveFile(registry_, "HKCU")) << "the machine's registration leaves the user alone";

  ChildResult unreg = RunTool("regsvr", {"/u", "/s", server_});
  ASSERT_EQ(0, unreg.exitCode) << unreg.err;
  ExpectRegistration(HKEY_LOCAL_MACHINE, u"Software\\Classes\\", server_, false);
  // NoRemove keys stay, even empty.
  EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, u"Software\\Classes\\CLSID"));
  EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, u"Software\\Classes\\Component Categories"));
}

TEST_F(Regsvr, PerUserRegistrationWritesOnlyTheUserHive) {
  // The text after "/i:" reaches DllInstall as its command line, and /n leaves out
  // DllRegisterServer, so only the per-user path runs.
  ChildResult reg = RunTool("regsvr", {"/s", "/i:user", "/n", server_});
  ASSERT_EQ(0, reg.exitCode) << reg.err;
  ExpectRegistration(HKEY_CURRENT_USER, u"Software\\Classes\\", server_, true);
  ExpectRegistration(HKEY_LOCAL_MACHINE, u"Software\\Classes\\", server_, false);
  // ExpectRegistration can only miss the keys it lists. Searching the raw hive text also catches
  // the server's ids under any other key.
  const std::string machine = HiveFile(registry_, "HKLM");
  // A GUID's text is 38 characters with its braces. substr(1, 36) keeps the 32 digits and 4
  // hyphens, so the search doesn't depend on how the file writes the braces.
  for (const std::u16string& guid : {GuidText(CLSID_Calculator), GuidText(LIBID_PlatformTestServerLib)})
    EXPECT_EQ(std::string::npos, machine.find(platform::ToUtf8(guid).substr(1, 36))) << machine;
  EXPECT_EQ(std::string::npos, machine.find(platform::ToUtf8(kTestServerProgId))) << machine;

  ChildResult client = RunTool("platform_testclient", {});
  EXPECT_EQ(0, client.exitCode) << "HKCR shows the user's classes\n" << client.out << client.err;
  EXPECT_NE(std::string::npos, client.out.find(kAllBehaved)) << client.out;

  // The switches come in another order and in capitals than at registration, so this also checks
  // that neither the switch nor the word "user" is case-sensitive.
  ASSERT_EQ(0, RunTool("regsvr", {"/s", "/u", "/I:USER", "/n", server_}).exitCode);
  ExpectRegistration(HKEY_CURRENT_USER, u"Software\\Classes\\", server_, false);
  client = RunTool("platform_testclient", {});
  EXPECT_EQ(1, client.exitCode) << client.out;
  EXPECT_NE(std::string::npos, client.out.find(kNotRegistered)) << client.out;

  // Without /n, DllRegisterServer runs too: the machine gets the class as well.
  ASSERT_EQ(0, RunTool("regsvr", {"/s", "/i:user", server_}).exitCode);
  EXPECT_EQ(platform::ToUtf16(server_),
            ReadString(HKEY_CURRENT_USER, ClassKey(u"Software\\Classes\\") + u"\\InprocServer32"));
  EXPECT_EQ(platform::ToUtf16(server_),
            ReadString(HKEY_LOCAL_MACHINE, ClassKey(u"Software\\Classes\\") + u"\\InprocServer32"));
}

TEST_F(Regsvr, RelativePathsAreRegisteredAsAbsolute) {
  // The last argument is the folder the tool runs in, and "./" names the server only from there.
  ASSERT_EQ(0, RunTool("regsvr", {"/s", std::string("./") + kTestServerFile}, BinFolder()).exitCode);
  EXPECT_EQ(platform::ToUtf16(server_), ReadString(HKEY_CLASSES_ROOT, ClassKey(u"") + u"\\InprocServer32"));
  // Leaves the folder and enters it again: for a folder /a/bin this gives "../bin/" and the file
  // name. It is a second spelling of the same file, and unregistering through it must remove what
  // "./" registered.
  const std::string up = "../" + fs::path(BinFolder()).filename().string() + "/" + kTestServerFile;
  ASSERT_EQ(0, RunTool("regsvr", {"/u", "/s", up}, BinFolder()).exitCode);
  EXPECT_EQ(u"<missing>", ReadString(HKEY_CLASSES_ROOT, ClassKey(u"") + u"\\InprocServer32"));
}

TEST_F(Regsvr, ExitCodes) {
  const std::string sibling = BinFolder() + "/" + kTestSiblingFile;
  struct Case {
    std::vector<std::string> arguments;
    int exitCode;
  };
  // Taken together: 0 for help, 1 for a wrong command line, 3 for a module that can't be loaded, 4
  // for a missing entry point and 5 for an entry point that fails.
  const Case cases[] = {
      {{}, 1},
      {{"/n", server_}, 1},           // /n without /i
      {{"-x", server_}, 1},           // unknown switch
      {{"/s", server_, server_}, 1},  // two servers
      {{"/s", BinFolder() + "/libnothere.so"}, 3},
      {{"/s", sibling}, 4},                    // no DllRegisterServer
      {{"/s", "/i", "/n", sibling}, 4},        // no DllInstall
      {{"/s", "/i:bogus", "/n", server_}, 5},  // DllInstall refuses the command line
      {{"--help"}, 0},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& a : c.arguments) shown += a + " ";
    ChildResult run = RunTool("regsvr", c.arguments);
    EXPECT_EQ(c.exitCode, run.exitCode) << shown << "\n" << run.err;
    // This holds for the cases with /s too: the switch silences the success message, not the
    // reason for a failure.
    if (c.exitCode != 0) {
      EXPECT_NE("", run.err) << shown << ": a failure says why";
    }
  }
  EXPECT_NE(std::string::npos, RunTool("regsvr", {"/?"}).out.find("Exit codes"));
  // Covers the cases that name the real server. With two servers given, for instance, the command
  // line must be refused before the first one is registered.
  EXPECT_EQ(u"<missing>", ReadString(HKEY_CLASSES_ROOT, ClassKey(u""))) << "nothing was registered";
}

}  // namespace
