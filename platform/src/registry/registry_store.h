// The hive files: where they live, reading them through a cache that follows
// changes made by other processes, and changing them under a file lock with
// an atomic replace (docs/registry-format.md).
//
// All functions are thread-safe; one process-wide mutex orders them, and it is
// the only lock taken besides the hive's lock file (always in that order).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "registry/registry_tree.h"

namespace platform::registry {

enum class Hive { kMachine = 0, kUser = 1 };

// "HKEY_LOCAL_MACHINE" / "HKEY_CURRENT_USER": the root name in the file.
std::u16string_view HiveRootName(Hive hive);

// A hive's content at one moment. The tree is never changed afterwards.
struct HiveSnapshot {
  std::shared_ptr<const Key> root;
  FILETIME lastWrite{};  // the file's modification time; 0 when there is no file
};

// The current content of a hive: an empty root when the file does not exist,
// ERROR_BADDB when it is damaged (or larger than any hive we write), another
// Win32 code when it cannot be read. Parses only when the file changed since
// the last call.
LONG ReadHive(Hive hive, HiveSnapshot* out);

// Changes one hive: takes the hive's exclusive lock, loads its current content,
// lets change() edit a private copy and, when change() returns ERROR_SUCCESS
// and reports *modified, writes the copy to a new file that replaces the old
// one atomically. Returns change()'s error, ERROR_BADDB for a damaged hive
// (which stays as it was), or the error of creating the folder or writing.
using HiveChange = std::function<LONG(Key& root, bool* modified)>;
LONG UpdateHive(Hive hive, const HiveChange& change);

// Makes the hive file and the folder entry durable (fsync).
LONG FlushHive(Hive hive);

// The registry folder in use (see PlatformGetRegistryFolder).
std::string RegistryFolder();
// Sets or (null/empty) clears the process-wide folder override.
void SetRegistryFolderOverride(const char* utf8Path);

}  // namespace platform::registry
