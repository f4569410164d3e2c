// Small helpers shared by the registry tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/registry.h"
#include "platform/utf.h"
#include "testing/registry_keys.h"

namespace registry_test {

using platform::OwnedKey;
using sorv::testing::KeyExists;

inline std::vector<BYTE> Bytes(std::u16string_view text, bool terminated = true) {
  std::vector<BYTE> data;
  for (char16_t c : text) {
    data.push_back(static_cast<BYTE>(c & 0xFF));
    data.push_back(static_cast<BYTE>(c >> 8));
  }
  if (terminated) data.insert(data.end(), {0, 0});
  return data;
}

inline LONG Create(HKEY parent, const char16_t* path, OwnedKey* key, REGSAM sam = KEY_ALL_ACCESS) {
  return RegCreateKeyExW(parent, path, 0, nullptr, 0, sam, nullptr, key->out(), nullptr);
}

inline LONG Open(HKEY parent, const char16_t* path, OwnedKey* key, REGSAM sam = KEY_ALL_ACCESS) {
  return RegOpenKeyExW(parent, path, 0, sam, key->out());
}

// Creates parent\path and sets one string value there.
inline LONG PutString(HKEY parent, const char16_t* path, const char16_t* name, std::u16string_view text) {
  std::vector<BYTE> data = Bytes(text);
  return RegSetKeyValueW(parent, path, name, REG_SZ, data.data(), static_cast<DWORD>(data.size()));
}

// The string value name of parent\path (probing its size first), or the
// error as text, e.g. "error 2".
inline std::u16string GetString(HKEY parent, const char16_t* path, const char16_t* name) {
  OwnedKey key;
  LONG err = Open(parent, path, &key, KEY_QUERY_VALUE);
  DWORD type = 0, size = 0;
  if (!err) err = RegQueryValueExW(key.get(), name, nullptr, &type, nullptr, &size);
  std::vector<BYTE> data(size);
  if (!err) err = RegQueryValueExW(key.get(), name, nullptr, &type, data.data(), &size);
  if (err) return platform::ToUtf16("error " + std::to_string(err));
  std::u16string text;
  for (size_t i = 0; i + 1 < size; i += 2) text.push_back(static_cast<char16_t>(data[i] | data[i + 1] << 8));
  if (!text.empty() && text.back() == 0) text.pop_back();
  return text;
}

inline std::vector<std::u16string> SubkeyNames(HKEY key) {
  std::vector<std::u16string> names;
  for (DWORD i = 0;; ++i) {
    char16_t name[REG_MAX_KEY_NAME + 1];
    DWORD cch = REG_MAX_KEY_NAME + 1;
    LONG err = RegEnumKeyExW(key, i, name, &cch, nullptr, nullptr, nullptr, nullptr);
    if (err == ERROR_NO_MORE_ITEMS) break;
    EXPECT_EQ(ERROR_SUCCESS, err);
    if (err) break;
    names.emplace_back(name, cch);
  }
  return names;
}

inline std::vector<std::u16string> SubkeyNames(HKEY parent, const char16_t* path) {
  OwnedKey key;
  if (LONG err = Open(parent, path, &key, KEY_READ)) return {platform::ToUtf16("error " + std::to_string(err))};
  return SubkeyNames(key.get());
}

inline std::vector<std::u16string> ValueNames(HKEY key) {
  std::vector<std::u16string> names;
  for (DWORD i = 0;; ++i) {
    std::u16string name(REG_MAX_VALUE_NAME + 1, u'\0');
    DWORD cch = static_cast<DWORD>(name.size());
    LONG err = RegEnumValueW(key, i, name.data(), &cch, nullptr, nullptr, nullptr, nullptr);
    if (err == ERROR_NO_MORE_ITEMS) break;
    EXPECT_EQ(ERROR_SUCCESS, err);
    if (err) break;
    names.push_back(name.substr(0, cch));
  }
  return names;
}

}  // namespace registry_test

