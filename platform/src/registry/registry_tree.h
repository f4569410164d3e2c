// The in-memory form of one hive: a tree of keys holding typed values.
// Not thread-safe by itself: the store hands out trees that nobody changes any
// more (shared, const) and changes private copies.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry.h"

namespace platform::registry {

// A path of key names below a hive's root.
using KeyPath = std::vector<std::u16string>;

struct Value {
  std::u16string name;  // as first set; "" is the key's default value
  DWORD type = REG_NONE;
  std::vector<BYTE> data;  // exactly the bytes given to RegSetValueExW
};

// The name by which keys and values are compared: each code unit upper-cased
// by FoldUpper. Ordering by it gives the enumeration order.
std::u16string FoldName(std::u16string_view name);

// Whether a name can be stored in a hive file: no control characters
// (U+0000..U+001F) and no unpaired surrogates.
bool IsStorableName(std::u16string_view name);

class Key {
 public:
  using SubkeyMap = std::map<std::u16string, std::unique_ptr<Key>>;  // by FoldName

  explicit Key(std::u16string name) : name_(std::move(name)) {}
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;

  // The name as it was created.
  const std::u16string& name() const { return name_; }

  // Subkeys in enumeration order.
  const SubkeyMap& subkeys() const { return subkeys_; }
  // The subkey of that name (case-insensitive), or null.
  const Key* Find(std::u16string_view name) const;
  Key* Find(std::u16string_view name);
  // The subkey of that name, added when missing (*added says which).
  Key* FindOrAdd(std::u16string_view name, bool* added);
  // Removes a subkey with everything below it; false when there was none.
  bool Remove(std::u16string_view name);

  // Values in the order they were first set.
  const std::vector<Value>& values() const { return values_; }
  const Value* FindValue(std::u16string_view name) const;
  // Sets a value, keeping the name's first spelling. Returns whether anything
  // changed.
  bool SetValue(std::u16string_view name, DWORD type, const BYTE* data, size_t size);
  bool RemoveValue(std::u16string_view name);
  // Removes every subkey and value; returns whether there were any.
  bool Clear();

  std::unique_ptr<Key> Clone() const;

 private:
  std::u16string name_;
  SubkeyMap subkeys_;
  std::vector<Value> values_;
};

// The key at path below root, or null.
const Key* Walk(const Key* root, const KeyPath& path);
Key* Walk(Key* root, const KeyPath& path);

}  // namespace platform::registry
