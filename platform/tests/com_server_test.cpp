// End to end: tools/regsvr registers the test server in a temporary registry
// and platform_testclient, a separate process, creates it by CLSID and ProgID.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/com.h"
#include "platform/registry.h"
#include "platform/utf.h"
#include "testing/temp_dir.h"
#include "testing/temp_registry.h"
#include "testserver/test_server.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

std::string BinFolder() { return fs::read_symlink("/proc/self/exe").parent_path().string(); }

struct ChildResult {
  int exitCode = -1;
  std::string out;  // its standard output
  std::string err;  // its standard error
};

// Runs a program of the bin folder with this process's environment (which
// names the temporary registry), optionally in another folder.
ChildResult RunTool(const std::string& program, const std::vector<std::string>& arguments,
                    const std::string& folder = std::string()) {
  ChildResult result;
  sorv::testing::TempDir errDir;
  const std::string errFile = errDir.File("stderr");
  const std::string path = BinFolder() + "/" + program;
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  pid_t pid = 0;
  int spawned = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipeFds[1]);
  if (spawned == 0) {
    char buffer[4096];
    ssize_t n;
    while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0) result.out.append(buffer, static_cast<size_t>(n));
    int status = 0;
    if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  }
  close(pipeFds[0]);
  std::ifstream err(errFile);
  result.err.assign(std::istreambuf_iterator<char>(err), std::istreambuf_iterator<char>());
  return result;
}

// The default value of root\subKey, or "<missing>".
std::u16string ReadDefault(HKEY root, const std::u16string& subKey) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, subKey.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return u"<missing>";
  char16_t buffer[1024] = {};
  DWORD size = sizeof(buffer) - sizeof(char16_t), type = 0;
  LONG status = RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
  RegCloseKey(key);
  return status == ERROR_SUCCESS && type == REG_SZ ? std::u16string(buffer) : u"<missing>";
}

std::u16string ClassKey(const char16_t* prefix) {
  OLECHAR text[39];
  StringFromGUID2(CLSID_PlatformTestServer, text, 39);
  return std::u16string(prefix) + u"CLSID\\" + text;
}

class Regsvr : public ::testing::Test {
 protected:
  sorv::testing::TempRegistry registry_;
  const std::string server_ = BinFolder() + "/" + kTestServerFile;
};

TEST_F(Regsvr, ClientCreatesTheServerInItsOwnProcessUntilUnregistered) {
  ChildResult reg = RunTool("regsvr", {server_});
  ASSERT_EQ(0, reg.exitCode) << reg.err;
  EXPECT_EQ("DllRegisterServer in " + server_ + " succeeded.\n", reg.out);
  EXPECT_EQ(platform::ToUtf16(server_), ReadDefault(HKEY_CLASSES_ROOT, ClassKey(u"") + u"\\InprocServer32"));

  ChildResult client = RunTool("platform_testclient", {});
  EXPECT_EQ(0, client.exitCode) << client.out << client.err;
  for (const std::string& line :
       {std::string("by CLSID: 2 + 3 = 5"), "by CLSID: server module " + server_,
        std::string("by ProgID Platform.TestServer.1: 2 + 3 = 5"),
        std::string("by ProgID Platform.TestServer: 2 + 3 = 5"),
        std::string("ProgID of the class: Platform.TestServer.1")})
    EXPECT_NE(std::string::npos, client.out.find(line + "\n")) << line << "\n" << client.out;

  ChildResult unreg = RunTool("regsvr", {"/u", "/s", server_});
  EXPECT_EQ(0, unreg.exitCode);
  EXPECT_EQ("", unreg.out) << "/s prints nothing";
  EXPECT_EQ(u"<missing>", ReadDefault(HKEY_CLASSES_ROOT, ClassKey(u"") + u"\\InprocServer32"));
  client = RunTool("platform_testclient", {});
  EXPECT_EQ(1, client.exitCode) << client.out;
}

TEST_F(Regsvr, RelativePathsAreRegisteredAsAbsolute) {
  ASSERT_EQ(0, RunTool("regsvr", {"/s", std::string("./") + kTestServerFile}, BinFolder()).exitCode);
  EXPECT_EQ(platform::ToUtf16(server_), ReadDefault(HKEY_CLASSES_ROOT, ClassKey(u"") + u"\\InprocServer32"));
  const std::string up = "../" + fs::path(BinFolder()).filename().string() + "/" + kTestServerFile;
  ASSERT_EQ(0, RunTool("regsvr", {"/u", "/s", up}, BinFolder()).exitCode);
  EXPECT_EQ(u"<missing>", ReadDefault(HKEY_CLASSES_ROOT, ClassKey(u"") + u"\\InprocServer32"));
}

TEST_F(Regsvr, PerUserRegistrationLandsInCurrentUser) {
  ASSERT_EQ(0, RunTool("regsvr", {"/s", "/i:user", "/n", server_}).exitCode);
  EXPECT_EQ(platform::ToUtf16(server_),
            ReadDefault(HKEY_CURRENT_USER, ClassKey(u"Software\\Classes\\") + u"\\InprocServer32"));
  EXPECT_EQ(u"<missing>", ReadDefault(HKEY_LOCAL_MACHINE, ClassKey(u"Software\\Classes\\")));
  EXPECT_EQ(0, RunTool("platform_testclient", {}).exitCode) << "HKCR shows the user's classes";

  ASSERT_EQ(0, RunTool("regsvr", {"/s", "/u", "/I:USER", "/n", server_}).exitCode);
  EXPECT_EQ(u"<missing>", ReadDefault(HKEY_CURRENT_USER, ClassKey(u"Software\\Classes\\")));
  EXPECT_EQ(1, RunTool("platform_testclient", {}).exitCode);

  // Without /n, DllRegisterServer runs too: the machine gets the class as well.
  ASSERT_EQ(0, RunTool("regsvr", {"/s", "/i:user", server_}).exitCode);
  EXPECT_EQ(platform::ToUtf16(server_),
            ReadDefault(HKEY_CURRENT_USER, ClassKey(u"Software\\Classes\\") + u"\\InprocServer32"));
  EXPECT_EQ(platform::ToUtf16(server_),
            ReadDefault(HKEY_LOCAL_MACHINE, ClassKey(u"Software\\Classes\\") + u"\\InprocServer32"));
}

TEST_F(Regsvr, ExitCodes) {
  const std::string sibling = BinFolder() + "/" + kTestSiblingFile;
  struct Case {
    std::vector<std::string> arguments;
    int exitCode;
  };
  const Case cases[] = {
      {{}, 1},
      {{"/n", server_}, 1},               // /n without /i
      {{"-x", server_}, 1},               // unknown switch
      {{"/s", server_, server_}, 1},      // two servers
      {{"/s", BinFolder() + "/libnothere.so"}, 3},
      {{"/s", sibling}, 4},               // no DllRegisterServer
      {{"/s", "/i", "/n", sibling}, 4},   // no DllInstall
      {{"/s", "/i:bogus", "/n", server_}, 5},  // DllInstall refuses the command line
      {{"--help"}, 0},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& a : c.arguments) shown += a + " ";
    ChildResult run = RunTool("regsvr", c.arguments);
    EXPECT_EQ(c.exitCode, run.exitCode) << shown << "\n" << run.err;
    if (c.exitCode != 0) {
      EXPECT_NE("", run.err) << shown << ": a failure says why";
    }
  }
  EXPECT_NE(std::string::npos, RunTool("regsvr", {"/?"}).out.find("Exit codes"));
  EXPECT_EQ(u"<missing>", ReadDefault(HKEY_CLASSES_ROOT, ClassKey(u""))) << "nothing was registered";
}

}  // namespace
