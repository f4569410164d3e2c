// The registrar's reading of a registration script into a tree (internal to
// the platform library; see platform/atl/registrar.h for the syntax).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/hresult.h"

namespace platform::regscript {

enum class ValueType { kNone, kString, kDword, kBinary };

struct Value {
  ValueType type = ValueType::kNone;
  std::u16string text;      // kString
  DWORD dword = 0;          // kDword
  std::vector<BYTE> bytes;  // kBinary
};

enum class EntryKind { kKey, kNamedValue, kDelete };
enum class KeyFlag { kNormal, kNoRemove, kForceRemove };

struct Entry {
  EntryKind kind = EntryKind::kKey;
  KeyFlag flag = KeyFlag::kNormal;
  std::u16string name;
  Value value;  // the key's default value, or the named value
  std::vector<Entry> children;
};

enum class Root { kClassesRoot, kCurrentUser, kLocalMachine };

struct Tree {
  Root root = Root::kClassesRoot;
  std::vector<Entry> entries;
};

struct ParseError {
  size_t line = 0;    // 1-based
  size_t column = 0;  // 1-based, in UTF-16 code units
  std::string message;
};

using Replacements = std::vector<std::pair<std::u16string, std::u16string>>;

// Reads the whole script. True with *trees filled, or false with *error set.
// Throws std::bad_alloc only.
bool Parse(std::u16string_view script, const Replacements& replacements, std::vector<Tree>* trees, ParseError* error);

// Writes the trees to the registry (see platform/atl/registrar.h). On a
// failure what was written is unregistered again. S_OK or the registry's
// failure as an HRESULT.
HRESULT Register(const std::vector<Tree>& trees);
// Removes what the trees name. Keys or values already gone are no failure.
HRESULT Unregister(const std::vector<Tree>& trees);

}  // namespace platform::regscript
