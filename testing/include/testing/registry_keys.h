// Registry helpers of the tests: whether a key exists, the keys of a hive,
// string values, and where writes through HKEY_CLASSES_ROOT land.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "platform/utf.h"

namespace sorv::testing {

// Whether root\subKey can be opened for reading.
inline bool KeyExists(HKEY root, const std::u16string& subKey) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, subKey.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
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

}  // namespace sorv::testing
