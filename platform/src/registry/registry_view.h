// Reading a view (one hive, or the merged classes view) at one moment, and
// editing the hives behind it.
#pragma once

#include <vector>

#include "registry/registry_handles.h"
#include "registry/registry_store.h"

namespace platform::registry {

// Where a view's root lies in each hive.
const KeyPath& ViewPrefix(View view);

// One key of a view as found in each of its hives, in precedence order (the
// user hive first for the classes view). keys[i] is null where it is absent.
struct FoundKey {
  int count = 0;
  Hive hives[2]{};
  const Key* keys[2]{};
  bool any() const { return (count > 0 && keys[0]) || (count > 1 && keys[1]); }
};

// A view's hives read at one moment; the trees stay valid as long as this.
class ViewSnapshot {
 public:
  // Reads the hives of view: ERROR_BADDB when one is damaged.
  LONG Read(View view);
  FoundKey Find(const KeyPath& path) const;
  // The latest modification time of the hive files.
  FILETIME LastWrite() const;
  // Whether both were read from the same view and found the same trees: a
  // tree never changes, so whatever was found in one holds in the other.
  bool SameTrees(const ViewSnapshot& other) const;

 private:
  View view_ = View::kMachine;
  int count_ = 0;
  HiveSnapshot snaps_[2];
  Hive hives_[2]{};
};

// Subkeys in enumeration order; in the merged view a name present in both
// hives appears once, as the user hive spells it.
std::vector<const Key*> MergedSubkeys(const FoundKey& found);
// Values: the first hive's in their order, then the others' not shadowed.
std::vector<const Value*> MergedValues(const FoundKey& found);
// The value of that name from the first hive that has it, or null.
const Value* FindMergedValue(const FoundKey& found, std::u16string_view name);

// Runs edit on the key at prefix+path of a hive (UpdateHive). With create,
// missing keys on the way are added; without, a missing key gives
// ERROR_KEY_DELETED.
using KeyEdit = std::function<LONG(Key& key, bool* modified)>;
LONG EditKey(Hive hive, const KeyPath& prefix, const KeyPath& path, bool create, const KeyEdit& edit);
// Removes the key at prefix+path (non-empty path) with everything below it.
// ERROR_FILE_NOT_FOUND when it is not there; with leafOnly, a key that has
// subkeys is refused with ERROR_ACCESS_DENIED.
LONG RemoveKey(Hive hive, const KeyPath& prefix, const KeyPath& path, bool leafOnly);

// RegOpenKeyExW(key, subKey) followed by RegQueryValueExW(valueName), read
// from one snapshot of the view: the same errors, the value's type and bytes.
// The last answers are kept while the view's trees stay the same (class
// lookups ask the same few questions at every object they create).
LONG QueryValueBelow(HKEY key, LPCWSTR subKey, LPCWSTR valueName, DWORD* type, std::vector<BYTE>* data);

}  // namespace platform::registry
