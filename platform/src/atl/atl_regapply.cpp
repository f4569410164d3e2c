// Applies a read registration script to the registry.
#include "atl/atl_regscript.h"
#include "platform/registry.h"

namespace platform::regscript {
namespace {

HKEY RootKey(Root root) {
  switch (root) {
    case Root::kClassesRoot:
      return HKEY_CLASSES_ROOT;
    case Root::kCurrentUser:
      return HKEY_CURRENT_USER;
    case Root::kLocalMachine:
      return HKEY_LOCAL_MACHINE;
  }
  return HKEY_CLASSES_ROOT;
}

bool IsMissing(LONG rc) { return rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND; }

LONG SetValue(HKEY key, const std::u16string* name, const Value& value) {
  LPCWSTR valueName = name ? name->c_str() : nullptr;
  switch (value.type) {
    case ValueType::kNone:
      return ERROR_SUCCESS;
    case ValueType::kString:
      return RegSetValueExW(key, valueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.text.c_str()),
                            static_cast<DWORD>((value.text.size() + 1) * sizeof(char16_t)));
    case ValueType::kDword:
      return RegSetValueExW(key, valueName, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value.dword), sizeof(DWORD));
    case ValueType::kBinary:
      return RegSetValueExW(key, valueName, 0, REG_BINARY, value.bytes.data(), static_cast<DWORD>(value.bytes.size()));
  }
  return ERROR_INVALID_PARAMETER;
}

LONG RegisterEntries(HKEY parent, const std::vector<Entry>& entries) {
  for (const Entry& e : entries) {
    LONG rc = ERROR_SUCCESS;
    switch (e.kind) {
      case EntryKind::kDelete:
        rc = RegDeleteTreeW(parent, e.name.c_str());
        if (IsMissing(rc)) rc = ERROR_SUCCESS;
        break;
      case EntryKind::kNamedValue:
        rc = SetValue(parent, &e.name, e.value);
        break;
      case EntryKind::kKey: {
        if (e.flag == KeyFlag::kForceRemove) {
          rc = RegDeleteTreeW(parent, e.name.c_str());
          if (IsMissing(rc)) rc = ERROR_SUCCESS;
          if (rc != ERROR_SUCCESS) return rc;
        }
        platform::OwnedKey key;
        rc = RegCreateKeyExW(parent, e.name.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                             key.out(), nullptr);
        if (rc == ERROR_SUCCESS) rc = SetValue(key.get(), nullptr, e.value);
        if (rc == ERROR_SUCCESS) rc = RegisterEntries(key.get(), e.children);
        break;
      }
    }
    if (rc != ERROR_SUCCESS) return rc;
  }
  return ERROR_SUCCESS;
}

// True when the key has neither subkeys nor values.
bool IsEmpty(HKEY key) {
  DWORD subkeys = 0, values = 0;
  if (RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values, nullptr, nullptr, nullptr,
                       nullptr) != ERROR_SUCCESS)
    return false;
  return subkeys == 0 && values == 0;
}

// Keeps going past failures so that as much as possible is removed; returns
// the first failure.
LONG UnregisterEntries(HKEY parent, const std::vector<Entry>& entries) {
  LONG first = ERROR_SUCCESS;
  auto note = [&](LONG rc) {
    if (rc != ERROR_SUCCESS && !IsMissing(rc) && first == ERROR_SUCCESS) first = rc;
  };
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    const Entry& e = *it;
    switch (e.kind) {
      case EntryKind::kDelete:
        break;
      case EntryKind::kNamedValue:
        note(RegDeleteValueW(parent, e.name.c_str()));
        break;
      case EntryKind::kKey: {
        if (e.flag == KeyFlag::kForceRemove) {
          note(RegDeleteTreeW(parent, e.name.c_str()));
          break;
        }
        bool empty = false;
        {
          platform::OwnedKey key;
          LONG rc = RegOpenKeyExW(parent, e.name.c_str(), 0, KEY_ALL_ACCESS, key.out());
          if (rc != ERROR_SUCCESS) {
            note(rc);
            break;
          }
          note(UnregisterEntries(key.get(), e.children));
          if (e.flag == KeyFlag::kNoRemove) break;
          if (e.value.type != ValueType::kNone) note(RegDeleteValueW(key.get(), nullptr));
          empty = IsEmpty(key.get());
        }
        if (empty) note(RegDeleteKeyW(parent, e.name.c_str()));
        break;
      }
    }
  }
  return first;
}

}  // namespace

HRESULT Register(const std::vector<Tree>& trees) {
  for (size_t i = 0; i < trees.size(); ++i) {
    LONG rc = RegisterEntries(RootKey(trees[i].root), trees[i].entries);
    if (rc != ERROR_SUCCESS) {
      // Undo what this script wrote, as far as its own rules allow.
      for (size_t j = 0; j <= i; ++j) UnregisterEntries(RootKey(trees[j].root), trees[j].entries);
      return HRESULT_FROM_WIN32(rc);
    }
  }
  return S_OK;
}

HRESULT Unregister(const std::vector<Tree>& trees) {
  LONG first = ERROR_SUCCESS;
  for (auto it = trees.rbegin(); it != trees.rend(); ++it) {
    LONG rc = UnregisterEntries(RootKey(it->root), it->entries);
    if (first == ERROR_SUCCESS) first = rc;
  }
  return HRESULT_FROM_WIN32(first);
}

}  // namespace platform::regscript
