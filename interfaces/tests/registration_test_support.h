// Helpers of the registration tests: where registry writes land, the keys of
// a hive, and running a program of the bin folder (regsvr) as a child process
// in the test's temporary registry.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "platform/utf.h"
#include "testing/temp_dir.h"

extern char** environ;

namespace registration_test {

inline std::string BinFolder() { return std::filesystem::read_symlink("/proc/self/exe").parent_path().string(); }

struct ChildResult {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Runs a program of the bin folder with this process's environment (which
// names the temporary registry).
inline ChildResult RunTool(const std::string& program, const std::vector<std::string>& arguments) {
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

// The paths of every key below root\sub (relative to root, sub included when
// it exists), sorted.
inline void CollectKeys(HKEY root, const std::u16string& sub, std::vector<std::u16string>* out) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, sub.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return;
  out->push_back(sub);
  std::vector<std::u16string> children;
  for (DWORD i = 0;; ++i) {
    char16_t name[REG_MAX_KEY_NAME + 1];
    DWORD length = REG_MAX_KEY_NAME + 1;
    if (RegEnumKeyExW(key, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    children.emplace_back(name, length);
  }
  RegCloseKey(key);
  for (const std::u16string& child : children) CollectKeys(root, sub + u"\\" + child, out);
}

inline std::vector<std::string> Keys(HKEY root, const std::u16string& sub = u"Software") {
  std::vector<std::u16string> keys;
  CollectKeys(root, sub, &keys);
  std::vector<std::string> out;
  for (const std::u16string& key : keys) out.push_back(platform::ToUtf8(key));
  std::sort(out.begin(), out.end());
  return out;
}

// A string value of root\sub, or "<missing>".
inline std::u16string ReadString(HKEY root, const std::u16string& sub, const char16_t* name = nullptr) {
  char16_t buffer[1024] = {};
  DWORD size = sizeof(buffer) - sizeof(char16_t);
  if (RegGetValueW(root, sub.c_str(), name, RRF_RT_REG_SZ, nullptr, buffer, &size) != ERROR_SUCCESS)
    return u"<missing>";
  return buffer;
}

// Where a key created through HKEY_CLASSES_ROOT lands: "user" (in
// HKCU\Software\Classes), "machine" (HKLM\Software\Classes), "elsewhere", or
// "failed". The key is removed again.
inline std::string WhereClassesGo() {
  static int counter = 0;
  const std::u16string name = u"WhereClassesGo" + platform::ToUtf16(std::to_string(++counter));
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_CLASSES_ROOT, name.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
      ERROR_SUCCESS)
    return "failed";
  RegCloseKey(key);
  const std::u16string classes = u"Software\\Classes\\" + name;
  std::string where = "elsewhere";
  for (HKEY hive : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    HKEY found = nullptr;
    if (RegOpenKeyExW(hive, classes.c_str(), 0, KEY_READ, &found) == ERROR_SUCCESS) {
      RegCloseKey(found);
      where = hive == HKEY_CURRENT_USER ? "user" : "machine";
      RegDeleteKeyW(hive, classes.c_str());
    }
  }
  RegDeleteKeyW(HKEY_CLASSES_ROOT, name.c_str());
  return where;
}

}  // namespace registration_test
