/*
 * Implements the tree of keys that holds a hive in memory. Each Key owns its subkeys in a map
 * sorted by folded name and its values in a vector in the order they were added, so lookups ignore
 * case while the original spelling is kept. The editing methods report whether they changed or
 * added anything, and Clone gives a separate tree that can be edited without touching its source.
 */
#include "registry/registry_tree.h"

#include <algorithm>
#include <cstring>

#include "platform/utf.h"

namespace platform::registry {

std::u16string FoldName(std::u16string_view name) {
  std::u16string folded(name);
  for (char16_t& c : folded) c = FoldUpper(c);
  return folded;
}

bool IsStorableName(std::u16string_view name) {
  for (size_t i = 0; i < name.size(); ++i) {
    char16_t c = name[i];
    if (c < 0x20) return false;
    if (c >= 0xD800 && c <= 0xDBFF) {
      // A high surrogate needs a low one right after it, and the pair is then skipped together:
      // D83D DE00 passes, D83D at the end fails. A low surrogate met by the loop itself is
      // therefore unpaired.
      if (i + 1 >= name.size() || name[i + 1] < 0xDC00 || name[i + 1] > 0xDFFF) return false;
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    }
  }
  return true;
}

const Key* Key::Find(std::u16string_view name) const {
  auto it = subkeys_.find(FoldName(name));
  return it == subkeys_.end() ? nullptr : it->second.get();
}

Key* Key::Find(std::u16string_view name) {
  auto it = subkeys_.find(FoldName(name));
  return it == subkeys_.end() ? nullptr : it->second.get();
}

Key* Key::FindOrAdd(std::u16string_view name, bool* added) {
  auto [it, inserted] = subkeys_.try_emplace(FoldName(name));
  // try_emplace leaves a null pointer in a new slot, filled here. An existing key keeps its first
  // spelling.
  if (inserted) it->second = std::make_unique<Key>(std::u16string(name));
  if (added) *added = inserted;
  return it->second.get();
}

// Destroys the whole subtree, so pointers to keys in it must not be used afterwards.
bool Key::Remove(std::u16string_view name) { return subkeys_.erase(FoldName(name)) != 0; }

const Value* Key::FindValue(std::u16string_view name) const {
  for (const Value& v : values_)
    if (EqualsIgnoreCase(v.name, name)) return &v;
  return nullptr;
}

bool Key::SetValue(std::u16string_view name, DWORD type, const BYTE* data, size_t size) {
  for (Value& v : values_) {
    if (!EqualsIgnoreCase(v.name, name)) continue;
    // The size test keeps memcmp from being called with null pointers for empty data.
    if (v.type == type && v.data.size() == size && (size == 0 || std::memcmp(v.data.data(), data, size) == 0))
      return false;
    v.type = type;
    v.data.assign(data, data + size);
    return true;
  }
  Value v;
  v.name = std::u16string(name);
  v.type = type;
  v.data.assign(data, data + size);
  values_.push_back(std::move(v));
  return true;
}

bool Key::RemoveValue(std::u16string_view name) {
  auto it = std::find_if(values_.begin(), values_.end(), [&](const Value& v) { return EqualsIgnoreCase(v.name, name); });
  if (it == values_.end()) return false;
  values_.erase(it);
  return true;
}

bool Key::Clear() {
  bool had = !subkeys_.empty() || !values_.empty();
  subkeys_.clear();
  values_.clear();
  return had;
}

std::unique_ptr<Key> Key::Clone() const {
  auto copy = std::make_unique<Key>(name_);
  copy->values_ = values_;
  // The source is visited in map order, so each copy belongs at the end and the hint avoids a
  // search.
  for (const auto& [folded, sub] : subkeys_) copy->subkeys_.emplace_hint(copy->subkeys_.end(), folded, sub->Clone());
  return copy;
}

const Key* Walk(const Key* root, const KeyPath& path) {
  // An empty path returns root itself; a missing name anywhere makes the result null.
  for (const std::u16string& name : path) {
    if (!root) return nullptr;
    root = root->Find(name);
  }
  return root;
}

Key* Walk(Key* root, const KeyPath& path) {
  for (const std::u16string& name : path) {
    if (!root) return nullptr;
    root = root->Find(name);
  }
  return root;
}

}  // namespace platform::registry
