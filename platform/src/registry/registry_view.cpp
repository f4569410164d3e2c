/*
 * Looks up keys and values in views that span one or two hives, and edits single hives. A lookup
 * starts with ViewSnapshot::Read, which fixes the hive order. Find then walks each loaded tree and
 * returns a FoundKey in that order, which the merge functions turn into one list or one value, the
 * earlier hive winning. The pointers they hand out lead into the snapshot's trees, so the snapshot
 * must outlive them. Edits bypass snapshots and run as callbacks inside UpdateHive.
 */
#include "registry/registry_view.h"

#include "platform/utf.h"

namespace platform::registry {

const KeyPath& ViewPrefix(View view) {
  // Allocated once and not deleted, so the returned references stay valid even while other statics
  // are destroyed at exit.
  static const KeyPath* const kNone = new KeyPath();
  static const KeyPath* const kClasses = new KeyPath{u"Software", u"Classes"};
  return view == View::kClasses ? *kClasses : *kNone;
}

LONG ViewSnapshot::Read(View view) {
  view_ = view;
  switch (view) {
    case View::kMachine:
      count_ = 1;
      hives_[0] = Hive::kMachine;
      break;
    case View::kUser:
      count_ = 1;
      hives_[0] = Hive::kUser;
      break;
    case View::kClasses:
      count_ = 2;
      hives_[0] = Hive::kUser;
      hives_[1] = Hive::kMachine;
      break;
  }
  for (int i = 0; i < count_; ++i)
    if (LONG err = ReadHive(hives_[i], &snaps_[i])) return err;
  return ERROR_SUCCESS;
}

FoundKey ViewSnapshot::Find(const KeyPath& path) const {
  FoundKey found;
  found.count = count_;
  for (int i = 0; i < count_; ++i) {
    found.hives[i] = hives_[i];
    found.keys[i] = Walk(Walk(snaps_[i].root.get(), ViewPrefix(view_)), path);
  }
  return found;
}

FILETIME ViewSnapshot::LastWrite() const {
  FILETIME latest{};
  for (int i = 0; i < count_; ++i) {
    const FILETIME& t = snaps_[i].lastWrite;
    // The high halves decide and the low halves break a tie; with no hive read the result stays
    // zero.
    if (t.dwHighDateTime > latest.dwHighDateTime ||
        (t.dwHighDateTime == latest.dwHighDateTime && t.dwLowDateTime > latest.dwLowDateTime))
      latest = t;
  }
  return latest;
}

bool ViewSnapshot::SameTrees(const ViewSnapshot& other) const {
  if (view_ != other.view_ || count_ != other.count_) return false;
  // Compares root pointers, not contents; a null root counts as different, even from another null
  // one.
  for (int i = 0; i < count_; ++i)
    if (!snaps_[i].root || snaps_[i].root != other.snaps_[i].root) return false;
  return true;
}

std::vector<const Key*> MergedSubkeys(const FoundKey& found) {
  std::vector<const Key*> out;
  const Key* first = found.count > 0 ? found.keys[0] : nullptr;
  const Key* second = found.count > 1 ? found.keys[1] : nullptr;
  // After the swap a key present in just one hive is in first, whichever hive that was.
  if (!first) std::swap(first, second);
  if (!first) return out;
  if (!second) {
    out.reserve(first->subkeys().size());
    for (const auto& entry : first->subkeys()) out.push_back(entry.second.get());
    return out;
  }
  // Both maps are ordered by folded name: merge them, the first winning ties.
  auto a = first->subkeys().begin(), aEnd = first->subkeys().end();
  auto b = second->subkeys().begin(), bEnd = second->subkeys().end();
  while (a != aEnd || b != bEnd) {
    if (b == bEnd || (a != aEnd && a->first <= b->first)) {
      // On a tie the second map's entry is skipped: {a, c} with {b, c} gives a, b and the first
      // map's c.
      if (b != bEnd && a->first == b->first) ++b;
      out.push_back((a++)->second.get());
    } else {
      out.push_back((b++)->second.get());
    }
  }
  return out;
}

std::vector<const Value*> MergedValues(const FoundKey& found) {
  std::vector<const Value*> out;
  for (int i = 0; i < found.count; ++i) {
    if (!found.keys[i]) continue;
    for (const Value& v : found.keys[i]->values()) {
      bool shadowed = false;
      // A value is hidden when any earlier hive's key has its name, so the first hive's values all
      // pass.
      for (int j = 0; j < i && !shadowed; ++j) shadowed = found.keys[j] && found.keys[j]->FindValue(v.name);
      if (!shadowed) out.push_back(&v);
    }
  }
  return out;
}

const Value* FindMergedValue(const FoundKey& found, std::u16string_view name) {
  for (int i = 0; i < found.count; ++i)
    if (const Value* v = found.keys[i] ? found.keys[i]->FindValue(name) : nullptr) return v;
  return nullptr;
}

LONG EditKey(Hive hive, const KeyPath& prefix, const KeyPath& path, bool create, const KeyEdit& edit) {
  return UpdateHive(hive, [&](Key& root, bool* modified) -> LONG {
    Key* key = &root;
    for (const KeyPath* part : {&prefix, &path}) {
      for (const std::u16string& name : *part) {
        bool added = false;
        key = create ? key->FindOrAdd(name, &added) : key->Find(name);
        if (!key) return ERROR_KEY_DELETED;
        // Set here because a newly added key is a change even if edit itself alters nothing.
        if (added) *modified = true;
      }
    }
    return edit(*key, modified);
  });
}

LONG RemoveKey(Hive hive, const KeyPath& prefix, const KeyPath& path, bool leafOnly) {
  return UpdateHive(hive, [&](Key& root, bool* modified) -> LONG {
    // Everything but the last name, since removal goes through the parent; end() - 1 is why path
    // must not be empty.
    KeyPath parentPath(path.begin(), path.end() - 1);
    Key* parent = Walk(Walk(&root, prefix), parentPath);
    Key* key = parent ? parent->Find(path.back()) : nullptr;
    if (!key) return ERROR_FILE_NOT_FOUND;
    // Both refusals come before Remove, so a failed call leaves the tree and the modified flag
    // untouched.
    if (leafOnly && !key->subkeys().empty()) return ERROR_ACCESS_DENIED;
    parent->Remove(path.back());
    *modified = true;
    return ERROR_SUCCESS;
  });
}

}  // namespace platform::registry
