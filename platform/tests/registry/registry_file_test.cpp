// The hive files: the text they hold, reading files written by hand,
// refusing damaged ones without losing them, the registry folder, and
// several writers (threads and processes) at once.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <optional>
#include <filesystem>
#include <thread>

#include "registry_test_support.h"
#include "testing/bytes.h"
#include "testing/child_process.h"
#include "testing/temp_dir.h"
#include "testing/temp_registry.h"

namespace {

using namespace registry_test;
using sorv::testing::FileText;
using sorv::testing::WriteFileText;

// Ends in a bare LF, as the hive files are written. Files that use CRLF are accepted on reading,
// as the hand-written sample shows.
constexpr char kHeader[] = "Windows Registry Editor Version 5.00\n";

// One registry value as raw bytes, so that a missing terminator or an odd length is part of what
// gets compared.
struct Sample {
  std::u16string name;
  DWORD type;
  std::vector<BYTE> data;
};

// Lowest byte first: Le(0x1234, 2) gives 34 12.
std::vector<BYTE> Le(uint64_t value, int size) {
  std::vector<BYTE> data;
  for (int i = 0; i < size; ++i) data.push_back(static_cast<BYTE>(value >> (8 * i)));
  return data;
}

// The order matters: the values are written in this order and later compared by index. Several do
// not fit the plain text form of their type, such as a string of three bytes or a REG_DWORD of
// two, and must still come back byte for byte under the same type.
std::vector<Sample> Samples() {
  std::vector<BYTE> ramp;
  // The cast wraps past 255, so i = 37 gives 259 - 256 = 3. A hundred bytes are enough to make the
  // hex text continue on a second line.
  for (int i = 0; i < 100; ++i) ramp.push_back(static_cast<BYTE>(i * 7));
  return {
      {u"", REG_SZ, Bytes(u"default")},
      {u"String", REG_SZ, Bytes(u"Z\u00FCrich \"quoted\" back\\slash \u20AC \U0001F600")},
      {u"Empty", REG_SZ, Bytes(u"")},
      {u"Lines", REG_SZ, Bytes(u"one\r\ntwo\ttab")},
      {u"Unterminated", REG_SZ, Bytes(u"ab", false)},
      {u"OddLength", REG_SZ, {'a', 0, 'b'}},
      {u"Inner\\Nul", REG_SZ, Bytes(std::u16string(u"a\0b", 3))},
      {u"Expand", REG_EXPAND_SZ, Bytes(u"%SystemRoot%\\system32")},
      {u"Multi", REG_MULTI_SZ, Bytes(std::u16string(u"one\0two\0", 8))},
      {u"Binary", REG_BINARY, ramp},
      {u"NoBytes", REG_BINARY, {}},
      {u"Dword", REG_DWORD, Le(0x1f, 4)},
      {u"ShortDword", REG_DWORD, Le(0x1234, 2)},
      {u"BigEndian", REG_DWORD_BIG_ENDIAN, {0, 0, 0, 1}},
      {u"Qword", REG_QWORD, Le(0x0123456789abcdefull, 8)},
      {u"None", REG_NONE, {1, 2, 3}},
      {u"Custom", 0x12345, {0xff}},
      {u"we\"ird\\ name = [x]", REG_DWORD, Le(0xdeadbeef, 4)},
  };
}

// Gives each test its own registry folder and the paths of the two hive files, so that tests can
// read or replace the text behind the API.
class RegistryFile : public ::testing::Test {
 protected:
  std::string MachineFile() const { return registry_.folder() + "/HKLM.reg"; }
  std::string UserFile() const { return registry_.folder() + "/HKCU.reg"; }

  sorv::testing::TempRegistry registry_;
};

TEST_F(RegistryFile, EveryValueTypeSurvivesAFreshParse) {
  // The name has letters outside ASCII and a closing bracket, so a parser that ended the section
  // at the first bracket would cut it short.
  const std::u16string path = u"Software\\Gr\u00F6\u00DFe]\\Types";
  OwnedKey key;
  ASSERT_EQ(ERROR_SUCCESS, Create(HKEY_LOCAL_MACHINE, path.c_str(), &key));
  for (const Sample& s : Samples())
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key.get(), s.name.c_str(), 0, s.type, s.data.data(),
                                            static_cast<DWORD>(s.data.size())));

  std::string text = FileText(MachineFile());
  EXPECT_EQ(0u, text.find(kHeader));
  // Shows the text form: names and strings in UTF-8 with quotes and backslashes escaped, a DWORD
  // as eight digits, and a QWORD as bytes with the lowest first. The key name is split into two
  // literals because the hex escape would otherwise swallow the following letter e.
  for (const char* line : {"[HKEY_LOCAL_MACHINE\\Software\\Gr\xC3\xB6\xC3\x9F" "e]\\Types]\n", "@=\"default\"\n",
                           "\"String\"=\"Z\xC3\xBCrich \\\"quoted\\\" back\\\\slash \xE2\x82\xAC \xF0\x9F\x98\x80\"\n",
                           "\"Empty\"=\"\"\n", "\"Dword\"=dword:0000001f\n",
                           "\"Qword\"=hex(b):ef,cd,ab,89,67,45,23,01\n", "\"NoBytes\"=hex:\n",
                           "\"Expand\"=hex(2):25,00,53,00,", "\"Custom\"=hex(12345):ff\n",
                           "\"Binary\"=hex:00,07,0e,15,", ",\\\n  "})
    EXPECT_NE(std::string::npos, text.find(line)) << line << "\nin\n" << text;

  // A copy of the file in another folder is parsed from scratch.
  sorv::testing::TempDir copy;
  WriteFileText(copy.File("HKLM.reg"), text);
  // Reading through the original folder could be answered from memory, which would prove nothing
  // about the text.
  PlatformSetRegistryFolder(copy.path().c_str());
  OwnedKey reread;
  ASSERT_EQ(ERROR_SUCCESS, Open(HKEY_LOCAL_MACHINE, path.c_str(), &reread, KEY_READ));
  std::vector<Sample> expected = Samples();
  for (DWORD i = 0; i < expected.size(); ++i) {
    char16_t name[64];
    // Both sizes are set anew on every pass, since RegEnumValueW replaces them with the actual
    // lengths.
    DWORD cch = 64, type = 0, size = 256;
    BYTE data[256];
    ASSERT_EQ(ERROR_SUCCESS, RegEnumValueW(reread.get(), i, name, &cch, nullptr, &type, data, &size)) << i;
    SCOPED_TRACE(testing::PrintToString(expected[i].name));
    // The returned length does not count the terminator, so an empty name for the default value
    // compares correctly.
    EXPECT_EQ(expected[i].name, std::u16string(name, cch));
    EXPECT_EQ(expected[i].type, type);
    EXPECT_EQ(expected[i].data, std::vector<BYTE>(data, data + size));
  }
  EXPECT_EQ((std::vector<std::u16string>{u"Gr\u00F6\u00DFe]"}), SubkeyNames(HKEY_LOCAL_MACHINE, u"Software"));
  // The copied folder goes away with its TempDir, so the registry is pointed back at the fixture's
  // folder.
  PlatformSetRegistryFolder(registry_.folder().c_str());
}

TEST_F(RegistryFile, ReadsFilesWrittenByHand) {
  // Covers what an editor or a person may produce: a byte order mark, CRLF, comments, spaces
  // around the equals sign, a continued hex line, a section repeated in another case, and entries
  // that delete an earlier value or key.
  WriteFileText(MachineFile(),
            "\xEF\xBB\xBF"
            "Windows Registry Editor Version 5.00\r\n"
            "\r\n"
            "; a comment\r\n"
            "[HKEY_LOCAL_MACHINE\\Software\\Hand\\Deep]\r\n"
            "  \"Spaced\" = dword:0000ABCD  \r\n"
            "@=\"top\"\r\n"
            "\"Path\"=hex(2):25,00,41,00,25,00,\\\r\n"
            "  00,00\r\n"
            "\"List\"=hex(7):61,00,00,00,62,00,00,00,00,00\r\n"
            "\"Big\"=hex(b):01,00,00,00,00,00,00,00\r\n"
            "\"Gone\"=\"soon\"\r\n"
            "\"Gone\"=-\r\n"
            "\r\n"
            "[hkey_local_machine\\software\\HAND\\deep]\r\n"
            "\"Later\"=\"merged\"\r\n"
            "[HKEY_LOCAL_MACHINE\\Software\\Removed\\Child]\r\n"
            "[-HKEY_LOCAL_MACHINE\\Software\\Removed]\r\n");
  EXPECT_EQ(u"top", GetString(HKEY_LOCAL_MACHINE, u"Software\\Hand\\Deep", nullptr));
  EXPECT_EQ(u"merged", GetString(HKEY_LOCAL_MACHINE, u"Software\\Hand\\Deep", u"Later"));
  // The bytes 25 00 41 00 25 00 00 00 are UTF-16, lowest byte first, for %A% and its terminator;
  // the last two come from the continued line.
  EXPECT_EQ(u"%A%", GetString(HKEY_LOCAL_MACHINE, u"Software\\Hand\\Deep", u"Path"));
  // The minus sign deletes the value set one line earlier, so entries take effect in file order.
  EXPECT_EQ(u"error 2", GetString(HKEY_LOCAL_MACHINE, u"Software\\Hand\\Deep", u"Gone"));
  EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, u"Software\\Hand"));  // implied by its child
  // The section with the minus sign takes Child with it.
  EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, u"Software\\Removed"));

  DWORD value = 0, size = sizeof value, type = 0;
  ASSERT_EQ(ERROR_SUCCESS, RegGetValueW(HKEY_LOCAL_MACHINE, u"Software\\Hand\\Deep", u"Spaced", RRF_RT_REG_DWORD,
                                        &type, &value, &size));
  EXPECT_EQ(0xABCDu, value);
  char16_t list[8];
  // The size goes in as the buffer's capacity and comes back as the bytes used, so it is set
  // before every call.
  size = sizeof list;
  ASSERT_EQ(ERROR_SUCCESS, RegGetValueW(HKEY_LOCAL_MACHINE, u"Software\\Hand\\Deep", u"List", RRF_RT_REG_MULTI_SZ,
                                        &type, list, &size));
  // Ten bytes are five units: a, NUL, b, NUL and the NUL that ends the list. The literal supplies
  // the last one as its own terminator.
  EXPECT_EQ(std::u16string(u"a\0b\0", 5), std::u16string(list, size / 2));
  ULONGLONG big = 0;
  size = sizeof big;
  ASSERT_EQ(ERROR_SUCCESS,
            RegGetValueW(HKEY_LOCAL_MACHINE, u"Software\\Hand\\Deep", u"Big", RRF_RT_QWORD, &type, &big, &size));
  EXPECT_EQ(1u, big);

  // Writing keeps what was read.
  ASSERT_EQ(ERROR_SUCCESS, PutString(HKEY_LOCAL_MACHINE, u"Software\\Hand", u"New", u"value"));
  EXPECT_EQ(u"%A%", GetString(HKEY_LOCAL_MACHINE, u"Software\\Hand\\Deep", u"Path"));
  EXPECT_EQ(u"top", GetString(HKEY_LOCAL_MACHINE, u"Software\\Hand\\Deep", nullptr));
}

// Each damaged file: every call on its hive fails with ERROR_BADDB, writes
// included, the file stays as it was, and the other hive works on.
TEST(RegistryDamage, DamagedHivesAreRefusedAndKept) {
  const std::string h = kHeader;
  // Adds a valid section, so that in the cases built on k the value line is the only thing wrong.
  const std::string k = h + "[HKEY_LOCAL_MACHINE\\A]\n";
  std::string deep = h + "[HKEY_LOCAL_MACHINE";
  // Runs once more than the limit, giving REG_MAX_KEY_DEPTH + 1 levels, the smallest depth that is
  // too great.
  for (int i = 0; i <= REG_MAX_KEY_DEPTH; ++i) deep += "\\d";
  deep += "]\n";
  // Each text is wrong in its own way. For instance, dword:123456789 has nine digits where eight
  // are the most, hex:0 has half a byte, and hex:01, ends where another byte is due. Texts with
  // NUL bytes are given an explicit length, or they would end early.
  const std::string cases[] = {
      "",
      "garbage\n",
      "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\A]\n",
      std::string("\xFF\xFEW\0i\0n\0", 8),  // UTF-16
      h.substr(0, 20),
      h + "[HKEY_LOCAL_MACHINE\\A\n",
      h + "HKEY_LOCAL_MACHINE\\A]\n",
      h + "\"x\"=\"value before any key\"\n",
      h + "[HKEY_CURRENT_USER\\A]\n",
      h + "[HKEY_LOCAL_MACHINEX\\A]\n",
      h + "[HKEY_LOCAL_MACHINE\\\\A]\n",
      h + "[HKEY_LOCAL_MACHINE\\A\\]\n",
      h + "[HKEY_LOCAL_MACHINE\\" + std::string(REG_MAX_KEY_NAME + 1, 'k') + "]\n",
      deep,
      h + "[-HKEY_LOCAL_MACHINE]\n",
      h + "[HKEY_LOCAL_MACHINE\\Bad\xFFUtf8]\n",
      h + "[HKEY_LOCAL_MACHINE\\Tab\tName]\n",
      k + "\"x\"=\"truncated\n",
      k + "\"x\"=\"trailing\"junk\n",
      k + "\"x\"=\"bad \\q escape\"\n",
      k + "\"x\"\n",
      k + "\"x\"=\n",
      k + "@\"x\"\n",
      k + "\"x=\"y\"\n",
      k + "x=\"y\"\n",
      k + "\"x\"=dword:\n",
      k + "\"x\"=dword:123456789\n",
      k + "\"x\"=dword:0000001g\n",
      k + "\"x\"=DWORD:00000001\n",
      k + "\"x\"=hex:0\n",
      k + "\"x\"=hex:01,zz\n",
      k + "\"x\"=hex:01,,02\n",
      k + "\"x\"=hex:01,\n",
      k + "\"x\"=hex:,\n",
      k + "\"x\"=hex:001\n",
      k + "\"x\"=hex:01,02,\\\n",
      k + "\"x\"=hex:01,02,\\\n  03,\\\n",
      k + "\"x\"=hex(123456789):00\n",
      k + "\"x\"=hex():00\n",
      k + "\"x\"=hex(2:00\n",
      k + "\"x\"=hex(2)00\n",
      k + "\"x\"=unknown:00\n",
      k + "\"line\nbreak\"=\"x\"\n",
      k + std::string("\0\0\0\n", 4),
  };
  for (const std::string& text : cases) {
    // Shortened because the cases with an overlong name or path would flood the output.
    SCOPED_TRACE(testing::PrintToString(text.substr(0, 120)));
    // A new folder for each case keeps the state of one damaged hive from deciding the result of
    // the next.
    sorv::testing::TempRegistry registry;
    const std::string file = registry.folder() + "/HKLM.reg";
    WriteFileText(file, text);

    OwnedKey key;
    EXPECT_EQ(ERROR_BADDB, Open(HKEY_LOCAL_MACHINE, u"A", &key));
    EXPECT_EQ(ERROR_BADDB, Create(HKEY_LOCAL_MACHINE, u"B", &key));
    EXPECT_EQ(ERROR_BADDB, RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"A"));
    // Setting a value on the root needs no open first, so this checks the write path by itself.
    EXPECT_EQ(ERROR_BADDB, RegSetValueExW(HKEY_LOCAL_MACHINE, u"v", 0, REG_BINARY, nullptr, 0));
    EXPECT_EQ(ERROR_BADDB, Open(HKEY_CLASSES_ROOT, u"A", &key));  // the merged view needs both hives
    // The text is compared after the attempted writes, because a writer that took the damaged hive
    // for an empty one would have replaced it and lost the data.
    EXPECT_EQ(text, FileText(file));
    EXPECT_EQ(ERROR_SUCCESS, PutString(HKEY_CURRENT_USER, u"Fine", u"v", u"x"));
  }
}

TEST(RegistryDamage, OversizedAndOddFilesAreRefused) {
  {
    // Larger than any hive we write: refused before anything is read.
    sorv::testing::TempRegistry registry;
    int fd = open((registry.folder() + "/HKLM.reg").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    // Extends the file to 65 MiB without writing any data, so the test stays quick and needs
    // little disk space.
    ASSERT_EQ(0, ftruncate(fd, off_t{65} << 20));
    close(fd);
    OwnedKey key;
    EXPECT_EQ(ERROR_BADDB, Open(HKEY_LOCAL_MACHINE, u"A", &key));
    EXPECT_EQ(ERROR_BADDB, Create(HKEY_LOCAL_MACHINE, u"A", &key));
  }
  {
    sorv::testing::TempRegistry registry;
    // A directory in the place of the hive counts as damage, not as a hive that does not exist
    // yet.
    ASSERT_EQ(0, mkdir((registry.folder() + "/HKLM.reg").c_str(), 0755));
    OwnedKey key;
    EXPECT_EQ(ERROR_BADDB, Open(HKEY_LOCAL_MACHINE, u"A", &key));
  }
  {
    // A FIFO must not block the reader.
    sorv::testing::TempRegistry registry;
    // Opening a FIFO for reading normally waits for a writer, and none ever comes here, so a plain
    // blocking open would hang the test.
    ASSERT_EQ(0, mkfifo((registry.folder() + "/HKCU.reg").c_str(), 0644));
    OwnedKey key;
    EXPECT_EQ(ERROR_BADDB, Open(HKEY_CURRENT_USER, u"A", &key));
  }
}

TEST_F(RegistryFile, AFileRepairedByHandIsReadAgain) {
  WriteFileText(MachineFile(), "broken\n");
  OwnedKey key;
  // This makes the failure known to the process first; the repair has to be noticed in spite of
  // it.
  EXPECT_EQ(ERROR_BADDB, Open(HKEY_LOCAL_MACHINE, u"A", &key));
  std::string good = std::string(kHeader) + "\n[HKEY_LOCAL_MACHINE\\A]\n\"v\"=\"fixed\"\n";
  WriteFileText(MachineFile() + ".new", good);
  // The rename swaps in a complete new file in one step, so a reader never meets half of it.
  ASSERT_EQ(0, rename((MachineFile() + ".new").c_str(), MachineFile().c_str()));
  EXPECT_EQ(u"fixed", GetString(HKEY_LOCAL_MACHINE, u"A", u"v"));
}

TEST_F(RegistryFile, LeftoversOfADeadWriterAreRemoved) {
  // A hidden file beside the hive, named after it with a suffix, as a writer would leave if it
  // died before finishing.
  const std::string leftover = registry_.folder() + "/.HKLM.reg.Ab12Cd";
  WriteFileText(leftover, "half a hive");
  // Any successful write to the hive does the cleaning; no separate call is needed.
  ASSERT_EQ(ERROR_SUCCESS, PutString(HKEY_LOCAL_MACHINE, u"A", u"v", u"x"));
  EXPECT_FALSE(std::filesystem::exists(leftover));
}

TEST(RegistryFolder, FollowsOverrideThenEnvironmentThenHome) {
  sorv::testing::TempRegistry registry;  // restores SORV_REGISTRY_DIR and the override afterwards
  // Returns nullopt for a variable that is not set, so that restoring can tell unsetting it from
  // setting it to an empty text.
  auto saved = [](const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  std::optional<std::string> xdg = saved("XDG_DATA_HOME"), home = saved("HOME");

  EXPECT_EQ(registry.folder(), PlatformGetRegistryFolder());
  // Null drops the explicit folder, and the environment variable, which has the same value here,
  // decides.
  PlatformSetRegistryFolder(nullptr);
  EXPECT_EQ(registry.folder(), PlatformGetRegistryFolder());  // from SORV_REGISTRY_DIR
  unsetenv("SORV_REGISTRY_DIR");
  setenv("XDG_DATA_HOME", "/data/home", 1);
  EXPECT_EQ("/data/home/sorvana/registry", PlatformGetRegistryFolder());
  // A relative path would depend on the current directory, so it is passed over in favour of HOME.
  setenv("XDG_DATA_HOME", "relative/is/ignored", 1);
  setenv("HOME", "/home/someone", 1);
  EXPECT_EQ("/home/someone/.local/share/sorvana/registry", PlatformGetRegistryFolder());
  PlatformSetRegistryFolder("/explicit");
  EXPECT_EQ("/explicit", PlatformGetRegistryFolder());
  PlatformSetRegistryFolder("");
  EXPECT_EQ("/home/someone/.local/share/sorvana/registry", PlatformGetRegistryFolder());

  // The environment belongs to the whole process, so later tests would inherit whatever is not put
  // back here.
  xdg ? setenv("XDG_DATA_HOME", xdg->c_str(), 1) : unsetenv("XDG_DATA_HOME");
  home ? setenv("HOME", home->c_str(), 1) : unsetenv("HOME");
  setenv("SORV_REGISTRY_DIR", registry.folder().c_str(), 1);
  PlatformSetRegistryFolder(registry.folder().c_str());
}

TEST(RegistryFolder, IsCreatedByTheFirstWriteOnly) {
  sorv::testing::TempRegistry registry;
  // Several levels are missing, so the first write has to create the parents as well.
  const std::string folder = registry.folder() + "/not/yet/there";
  PlatformSetRegistryFolder(folder.c_str());
  OwnedKey key;
  // A missing folder reads as an empty registry: the key is not found, and the hive is not
  // reported as damaged.
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, Open(HKEY_LOCAL_MACHINE, u"A", &key));
  EXPECT_TRUE(SubkeyNames(HKEY_CLASSES_ROOT).empty());
  EXPECT_FALSE(std::filesystem::exists(folder));
  ASSERT_EQ(ERROR_SUCCESS, Create(HKEY_LOCAL_MACHINE, u"A", &key));
  EXPECT_TRUE(std::filesystem::exists(folder + "/HKLM.reg"));
  // Only the hive that was written to gets a file.
  EXPECT_FALSE(std::filesystem::exists(folder + "/HKCU.reg"));
}

TEST_F(RegistryFile, ChangesOfAnotherProcessAreSeen) {
  ASSERT_EQ(ERROR_SUCCESS, PutString(HKEY_LOCAL_MACHINE, u"Shared", u"v", u"before"));
  // Fills this process's memory of the hive, without which the later read would go to the file
  // anyway and prove nothing.
  EXPECT_EQ(u"before", GetString(HKEY_LOCAL_MACHINE, u"Shared", u"v"));  // now cached here
  ASSERT_EQ(0, sorv::testing::RunForked([] {
    // Same size as "before", so only the file's identity tells the change.
    bool ok = PutString(HKEY_LOCAL_MACHINE, u"Shared", u"v", u"after!") == ERROR_SUCCESS &&
              PutString(HKEY_LOCAL_MACHINE, u"Shared\\Child", nullptr, u"x") == ERROR_SUCCESS;
    // Assertions made in the child would not reach this process, so the outcome travels back as
    // the exit code.
    return ok ? 0 : 1;
  }));
  EXPECT_EQ(u"after!", GetString(HKEY_LOCAL_MACHINE, u"Shared", u"v"));
  EXPECT_EQ(std::vector<std::u16string>{u"Child"}, SubkeyNames(HKEY_LOCAL_MACHINE, u"Shared"));
}

// Creates keys Race\<prefix>-<i> for i below count, one write each; true
// when all succeeded.
bool WriteKeys(const std::string& prefix, int count) {
  for (int i = 0; i < count; ++i) {
    std::u16string name = platform::ToUtf16("Race\\" + prefix + "-" + std::to_string(i));
    OwnedKey key;
    DWORD disposition = 0;
    // The disposition counts too: no other writer uses this prefix, so finding a key already
    // present means that something went wrong.
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, name.c_str(), 0, nullptr, 0, KEY_READ, nullptr, key.out(),
                        &disposition) != ERROR_SUCCESS ||
        disposition != REG_CREATED_NEW_KEY)
      return false;
  }
  return true;
}

// The same names as WriteKeys makes but without the Race prefix, because enumeration returns names
// relative to the key.
std::vector<std::u16string> ExpectedKeys(const std::string& prefix, int count) {
  std::vector<std::u16string> names;
  for (int i = 0; i < count; ++i) names.push_back(platform::ToUtf16(prefix + "-" + std::to_string(i)));
  return names;
}

// Whether every name of expected is in names.
bool ContainsAll(const std::vector<std::u16string>& names, const std::vector<std::u16string>& expected) {
  // Makes no assumption about order and does not notice extra names, so the callers compare the
  // number of names as well.
  for (const std::u16string& name : expected)
    if (std::find(names.begin(), names.end(), name) == names.end()) return false;
  return true;
}

TEST_F(RegistryFile, TwoProcessesWritingAtOnceKeepBothSets) {
  constexpr int kKeys = 200;
  // A pipe serves as the starting gate: nothing is ever written to it, and the children wait until
  // its last write end is closed.
  int gate[2];
  ASSERT_EQ(0, pipe(gate));
  pid_t children[2];
  for (int c = 0; c < 2; ++c) {
    children[c] = fork();
    ASSERT_GE(children[c], 0);
    if (children[c] == 0) {
      // Each child inherits a write end. Unless it closes its own copy, its read never sees the
      // end of the pipe and the test hangs.
      close(gate[1]);
      char byte;
      (void)!read(gate[0], &byte, 1);  // both start when the parent closes the pipe
      // Leaves without running destructors, so the child does not clean up the temporary registry
      // that the parent still uses, and does not go on into the remaining tests.
      _exit(WriteKeys("p" + std::to_string(c), kKeys) ? 0 : 1);
    }
  }
  close(gate[0]);
  // Closes the parent's write end, which lets the waiting reads return so that both children write
  // at nearly the same time.
  close(gate[1]);
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::vector<std::u16string> names = SubkeyNames(HKEY_LOCAL_MACHINE, u"Race");
  // If one process saved a hive it had read before the other's change, that change would be lost
  // and fewer than 400 names would be left.
  EXPECT_EQ(2u * kKeys, names.size());
  EXPECT_TRUE(ContainsAll(names, ExpectedKeys("p0", kKeys)));
  EXPECT_TRUE(ContainsAll(names, ExpectedKeys("p1", kKeys)));
}

TEST_F(RegistryFile, ThreadsWritingAtOnceKeepEverySet) {
  constexpr int kThreads = 4, kKeys = 50;
  std::vector<std::thread> threads;
  // Each thread writes only its own element, and the array is read after the joins, so no lock is
  // needed. The index is captured by value because the loop variable moves on.
  bool ok[kThreads] = {};
  for (int t = 0; t < kThreads; ++t) threads.emplace_back([t, &ok] { ok[t] = WriteKeys("t" + std::to_string(t), kKeys); });
  // A reader meanwhile sees the keys only grow.
  std::atomic<bool> done{false};
  bool grew = true;
  std::thread reader([&] {
    size_t seen = 0;
    while (!done) {
      OwnedKey race;
      // A result other than zero means an error, which is normal until the first writer has
      // created Race.
      if (Open(HKEY_LOCAL_MACHINE, u"Race", &race, KEY_READ)) continue;
      DWORD count = 0;
      if (RegQueryInfoKeyW(race.get(), nullptr, nullptr, nullptr, &count, nullptr, nullptr, nullptr, nullptr,
                           nullptr, nullptr, nullptr) == ERROR_SUCCESS) {
        // Equal counts are allowed, since the reader may look twice between two writes. A smaller
        // one would mean that an older state of the hive had come back.
        grew = grew && count >= seen;
        seen = count;
      }
    }
  });
  for (std::thread& t : threads) t.join();
  // Set only after every writer has finished, so the reader runs alongside all of them. It must
  // come before the join, or the reader would never leave its loop.
  done = true;
  reader.join();
  EXPECT_TRUE(grew);
  for (bool b : ok) EXPECT_TRUE(b);
  std::vector<std::u16string> names = SubkeyNames(HKEY_LOCAL_MACHINE, u"Race");
  // Four threads with 50 keys each make 200 names.
  EXPECT_EQ(static_cast<size_t>(kThreads * kKeys), names.size());
  for (int t = 0; t < kThreads; ++t) EXPECT_TRUE(ContainsAll(names, ExpectedKeys("t" + std::to_string(t), kKeys)));
}

}  // namespace
