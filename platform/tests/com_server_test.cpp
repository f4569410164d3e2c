// End to end: tools/regsvr registers the test server in a temporary registry
// and platform_testclient, a separate process, uses it: by CLSID and ProgID,
// through the vtable and IDispatch, with events and error info.
#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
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

// The string value name (the default value for nullptr) of root\subKey, or
// "<missing>".
std::u16string ReadString(HKEY root, const std::u16string& subKey, const char16_t* name = nullptr) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, subKey.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return u"<missing>";
  char16_t buffer[1024] = {};
  DWORD size = sizeof(buffer) - sizeof(char16_t), type = 0;
  LONG status = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
  RegCloseKey(key);
  return status == ERROR_SUCCESS && type == REG_SZ ? std::u16string(buffer) : u"<missing>";
}
std::u16string ReadDefault(HKEY root, const std::u16string& subKey) { return ReadString(root, subKey); }

bool KeyExists(HKEY root, const std::u16string& subKey) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, subKey.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

std::u16string GuidText(REFGUID guid) {
  OLECHAR text[39];
  StringFromGUID2(guid, text, 39);
  return text;
}

std::u16string ClassKey(const char16_t* prefix) {
  return std::u16string(prefix) + u"CLSID\\" + GuidText(CLSID_Calculator);
}

// One value the server's registration writes, below the classes key of a hive.
struct Written {
  std::u16string key;
  const char16_t* name;  // nullptr: the default value
  std::u16string value;  // "<key>": only the key's existence is checked
};

// Everything DllRegisterServer writes for the server at path.
std::vector<Written> ServerRegistration(const std::string& path) {
  const std::u16string clsid = GuidText(CLSID_Calculator), libid = GuidText(LIBID_PlatformTestServerLib);
  const std::u16string classKey = u"CLSID\\" + clsid, catid = GuidText(CATID_PlatformTestServers);
  const std::u16string lib = u"TypeLib\\" + libid + u"\\1.0";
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
    if (w.value == u"<key>")
      got = KeyExists(root, key) ? u"<key>" : u"<missing>";
    else
      got = ReadString(root, key, w.name);
    EXPECT_EQ(present ? w.value : u"<missing>", got)
        << platform::ToUtf8(key) << (w.name ? " value " + platform::ToUtf8(w.name) : std::string());
  }
}

// The text of a hive's file in the registry folder, "" when there is none.
std::string HiveFile(const sorv::testing::TempRegistry& registry, const char* hive) {
  std::ifstream in(fs::path(registry.folder()) / (std::string(hive) + ".reg"), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The names a 64-bit ELF shared library exports: the defined symbols of its
// dynamic symbol table with global, weak or unique binding. Every offset and
// size is checked against the file; what does not fit is skipped.
std::set<std::string> DynamicExports(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto fits = [&](uint64_t offset, uint64_t size) { return offset <= data.size() && size <= data.size() - offset; };
  std::set<std::string> names;
  Elf64_Ehdr header;
  if (!fits(0, sizeof header)) return names;
  std::memcpy(&header, data.data(), sizeof header);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64) return names;
  auto section = [&](uint64_t index, Elf64_Shdr* out) {
    const uint64_t offset = header.e_shoff + index * sizeof(Elf64_Shdr);
    if (index >= header.e_shnum || !fits(offset, sizeof *out)) return false;
    std::memcpy(out, data.data() + offset, sizeof *out);
    return true;
  };
  for (uint64_t i = 0; i < header.e_shnum; ++i) {
    Elf64_Shdr symbols, strings;
    if (!section(i, &symbols) || symbols.sh_type != SHT_DYNSYM || !section(symbols.sh_link, &strings) ||
        !fits(symbols.sh_offset, symbols.sh_size) || !fits(strings.sh_offset, strings.sh_size))
      continue;
    for (uint64_t at = 0; at + sizeof(Elf64_Sym) <= symbols.sh_size; at += sizeof(Elf64_Sym)) {
      Elf64_Sym symbol;
      std::memcpy(&symbol, data.data() + symbols.sh_offset + at, sizeof symbol);
      const int binding = ELF64_ST_BIND(symbol.st_info);
      if (symbol.st_shndx == SHN_UNDEF || symbol.st_name >= strings.sh_size ||
          (binding != STB_GLOBAL && binding != STB_WEAK && binding != STB_GNU_UNIQUE))
        continue;
      const char* name = data.data() + strings.sh_offset + symbol.st_name;
      names.insert(std::string(name, strnlen(name, strings.sh_size - symbol.st_name)));
    }
  }
  return names;
}

TEST(TestServerModule, ExportsOnlyTheEntryPointsAndItsTypeLibrary) {
  const std::set<std::string> expected = {"DllCanUnloadNow",   "DllGetClassObject",   "DllInstall",
                                          "DllRegisterServer", "DllUnregisterServer", "PlatformGetTypeLibData"};
  EXPECT_EQ(expected, DynamicExports(BinFolder() + "/" + kTestServerFile));
}

class Regsvr : public ::testing::Test {
 protected:
  sorv::testing::TempRegistry registry_;
  const std::string server_ = BinFolder() + "/" + kTestServerFile;
};

constexpr char kAllBehaved[] = "steps behaved.\n";
constexpr char kNotRegistered[] = "Class not registered";

TEST_F(Regsvr, ClientUsesTheServerInItsOwnProcessUntilUnregistered) {
  ChildResult reg = RunTool("regsvr", {server_});
  ASSERT_EQ(0, reg.exitCode) << reg.err;
  EXPECT_EQ("DllRegisterServer in " + server_ + " succeeded.\n", reg.out);

  ChildResult client = RunTool("platform_testclient", {});
  EXPECT_EQ(0, client.exitCode) << client.out << client.err;
  EXPECT_NE(std::string::npos, client.out.find(kAllBehaved)) << client.out;
  EXPECT_EQ(std::string::npos, client.out.find("FAILED")) << client.out;
  EXPECT_NE(std::string::npos, client.out.find(" " + server_ + "\n")) << "the server module's path\n" << client.out;
  EXPECT_EQ("", client.err);

  ChildResult unreg = RunTool("regsvr", {"/u", "/s", server_});
  EXPECT_EQ(0, unreg.exitCode) << unreg.err;
  EXPECT_EQ("", unreg.out) << "/s prints nothing";
  client = RunTool("platform_testclient", {});
  EXPECT_EQ(1, client.exitCode) << client.out;
  EXPECT_NE(std::string::npos, client.out.find(kNotRegistered)) << client.out;
  EXPECT_EQ(std::string::npos, client.out.find(kAllBehaved)) << client.out;
}

TEST_F(Regsvr, RegistersClassProgIdsCategoryAndTypeLibraryAndRemovesThem) {
  ASSERT_EQ(0, RunTool("regsvr", {"/s", server_}).exitCode);
  ExpectRegistration(HKEY_LOCAL_MACHINE, u"Software\\Classes\\", server_, true);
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
  ChildResult reg = RunTool("regsvr", {"/s", "/i:user", "/n", server_});
  ASSERT_EQ(0, reg.exitCode) << reg.err;
  ExpectRegistration(HKEY_CURRENT_USER, u"Software\\Classes\\", server_, true);
  ExpectRegistration(HKEY_LOCAL_MACHINE, u"Software\\Classes\\", server_, false);
  const std::string machine = HiveFile(registry_, "HKLM");
  for (const std::u16string& guid : {GuidText(CLSID_Calculator), GuidText(LIBID_PlatformTestServerLib)})
    EXPECT_EQ(std::string::npos, machine.find(platform::ToUtf8(guid).substr(1, 36))) << machine;
  EXPECT_EQ(std::string::npos, machine.find(platform::ToUtf8(kTestServerProgId))) << machine;

  ChildResult client = RunTool("platform_testclient", {});
  EXPECT_EQ(0, client.exitCode) << "HKCR shows the user's classes\n" << client.out << client.err;
  EXPECT_NE(std::string::npos, client.out.find(kAllBehaved)) << client.out;

  ASSERT_EQ(0, RunTool("regsvr", {"/s", "/u", "/I:USER", "/n", server_}).exitCode);
  ExpectRegistration(HKEY_CURRENT_USER, u"Software\\Classes\\", server_, false);
  client = RunTool("platform_testclient", {});
  EXPECT_EQ(1, client.exitCode) << client.out;
  EXPECT_NE(std::string::npos, client.out.find(kNotRegistered)) << client.out;

  // Without /n, DllRegisterServer runs too: the machine gets the class as well.
  ASSERT_EQ(0, RunTool("regsvr", {"/s", "/i:user", server_}).exitCode);
  EXPECT_EQ(platform::ToUtf16(server_),
            ReadDefault(HKEY_CURRENT_USER, ClassKey(u"Software\\Classes\\") + u"\\InprocServer32"));
  EXPECT_EQ(platform::ToUtf16(server_),
            ReadDefault(HKEY_LOCAL_MACHINE, ClassKey(u"Software\\Classes\\") + u"\\InprocServer32"));
}

TEST_F(Regsvr, RelativePathsAreRegisteredAsAbsolute) {
  ASSERT_EQ(0, RunTool("regsvr", {"/s", std::string("./") + kTestServerFile}, BinFolder()).exitCode);
  EXPECT_EQ(platform::ToUtf16(server_), ReadDefault(HKEY_CLASSES_ROOT, ClassKey(u"") + u"\\InprocServer32"));
  const std::string up = "../" + fs::path(BinFolder()).filename().string() + "/" + kTestServerFile;
  ASSERT_EQ(0, RunTool("regsvr", {"/u", "/s", up}, BinFolder()).exitCode);
  EXPECT_EQ(u"<missing>", ReadDefault(HKEY_CLASSES_ROOT, ClassKey(u"") + u"\\InprocServer32"));
}

TEST_F(Regsvr, ExitCodes) {
  const std::string sibling = BinFolder() + "/" + kTestSiblingFile;
  struct Case {
    std::vector<std::string> arguments;
    int exitCode;
  };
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
    if (c.exitCode != 0) {
      EXPECT_NE("", run.err) << shown << ": a failure says why";
    }
  }
  EXPECT_NE(std::string::npos, RunTool("regsvr", {"/?"}).out.find("Exit codes"));
  EXPECT_EQ(u"<missing>", ReadDefault(HKEY_CLASSES_ROOT, ClassKey(u""))) << "nothing was registered";
}

}  // namespace
