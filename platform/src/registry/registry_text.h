// The `.reg` text form of one hive (docs/registry-format.md): read and write.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "registry/registry_tree.h"

namespace platform::registry {

// The first line of every hive file.
inline constexpr std::string_view kHiveHeader = "Windows Registry Editor Version 5.00";

// Reads the text of a hive whose root key is rootName ("HKEY_LOCAL_MACHINE").
// On success returns ERROR_SUCCESS and the tree in *root. Text that is not a
// well-formed hive of that root (no header, invalid UTF-8, a section of
// another root, a bad name, bad hex, a truncated line...) gives ERROR_BADDB,
// *root null and the 1-based number of the offending line in *errorLine.
// Work and memory are linear in the size of the text.
LONG ParseHive(std::string_view text, std::u16string_view rootName, std::unique_ptr<Key>* root, size_t* errorLine);

// The text of a hive. Every name in the tree must pass IsStorableName; then
// ParseHive gives back the same tree.
std::string FormatHive(const Key& root);

}  // namespace platform::registry
