/*
 * Turns HKEY values into a view, a path below it and a set of rights, using one process-wide table
 * under one mutex. ResolveKey is the way in: a predefined key yields its newest pushed override,
 * else its set override, else the plain view, and other values are looked up among the open
 * handles. Overrides hold copies, so they outlast the handle they were made from. ResolveSubKey
 * chains ResolveKey, ParseSubKey and JoinPath and stops at the first error. No hive is read here,
 * so a resolved key may no longer exist.
 */
#include "registry/registry_handles.h"

#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace platform::registry {
namespace {

// An override pushed by PlatformPushPredefKeyOverride.
struct PushedOverride {
  DWORD cookie;
  KeyRef ref;
};

// Process-wide handle state; mu guards all of it.
struct HandleTable {
  std::mutex mu;
  // Open handles by value. Values are never reused, so a closed handle can
  // never name a key opened later.
  std::unordered_map<ULONG_PTR, KeyRef> live;
  ULONG_PTR nextHandle = 0x1000;
  std::optional<KeyRef> overrides[3];  // by PredefinedIndex: set by RegOverridePredefKey
  // Pushed overrides by PredefinedIndex, oldest first; the last is in force
  // over overrides[index].
  std::vector<PushedOverride> pushed[3];
  DWORD nextCookie = 1;
};

HandleTable& Table() {
  static HandleTable* table = new HandleTable;  // never destroyed: usable until exit
  return *table;
}

// 0, 1, 2 for HKEY_CLASSES_ROOT, HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE; else -1.
int PredefinedIndex(HKEY key) {
  auto v = reinterpret_cast<ULONG_PTR>(key);
  ULONG_PTR first = reinterpret_cast<ULONG_PTR>(HKEY_CLASSES_ROOT);
  return v >= first && v <= first + 2 ? static_cast<int>(v - first) : -1;
}

// Indexed by PredefinedIndex, so the order must match its 0, 1, 2.
constexpr View kPredefinedViews[3] = {View::kClasses, View::kUser, View::kMachine};

}  // namespace

LONG ResolveKey(HKEY key, KeyRef* out) {
  HandleTable& t = Table();
  std::lock_guard<std::mutex> lock(t.mu);
  int index = PredefinedIndex(key);
  if (index >= 0) {
    if (!t.pushed[index].empty()) {
      *out = t.pushed[index].back().ref;
    } else if (t.overrides[index]) {
      *out = *t.overrides[index];
    } else {
      out->view = kPredefinedViews[index];
      out->path.clear();
      out->access = KEY_ALL_ACCESS;
    }
    return ERROR_SUCCESS;
  }
  auto found = t.live.find(reinterpret_cast<ULONG_PTR>(key));
  // Null ends here too, since NewKeyHandle never gives out 0.
  if (found == t.live.end()) return ERROR_INVALID_HANDLE;
  *out = found->second;
  return ERROR_SUCCESS;
}

LONG NewKeyHandle(KeyRef ref, HKEY* out) {
  *out = nullptr;
  HandleTable& t = Table();
  std::lock_guard<std::mutex> lock(t.mu);
  ULONG_PTR value = t.nextHandle;
  // Multiples of 4, clear of the predefined keys.
  while (PredefinedIndex(reinterpret_cast<HKEY>(value)) >= 0 || value == 0) value += 4;
  t.live.emplace(value, std::move(ref));
  // Moved on only after the insertion: if emplace throws, *out is null and the value was given to
  // nobody.
  t.nextHandle = value + 4;
  *out = reinterpret_cast<HKEY>(value);
  return ERROR_SUCCESS;
}

LONG CloseKeyHandle(HKEY key) {
  // Predefined keys have no table entry, so closing one succeeds, changes nothing and leaves its
  // overrides in force.
  if (PredefinedIndex(key) >= 0) return ERROR_SUCCESS;
  // Must stay declared above the lock: locals are destroyed in reverse order, so the lock goes
  // first.
  KeyRef closed;
  HandleTable& t = Table();
  std::lock_guard<std::mutex> lock(t.mu);
  auto found = t.live.find(reinterpret_cast<ULONG_PTR>(key));
  if (found == t.live.end()) return ERROR_INVALID_HANDLE;
  closed = std::move(found->second);  // freed after the lock is released
  t.live.erase(found);
  return ERROR_SUCCESS;
}

LONG OverridePredefinedKey(HKEY predefined, HKEY target) {
  int index = PredefinedIndex(predefined);
  if (index < 0) return ERROR_INVALID_HANDLE;
  HandleTable& t = Table();
  std::lock_guard<std::mutex> lock(t.mu);
  // A null target restores the plain view, dropping pushed overrides as well.
  if (!target) {
    t.overrides[index].reset();
    t.pushed[index].clear();
    return ERROR_SUCCESS;
  }
  auto found = t.live.find(reinterpret_cast<ULONG_PTR>(target));
  if (PredefinedIndex(target) >= 0 || found == t.live.end()) return ERROR_INVALID_HANDLE;
  t.overrides[index] = found->second;
  // ResolveKey prefers pushed overrides, so any left here would hide the one just set.
  t.pushed[index].clear();
  return ERROR_SUCCESS;
}

LONG PushPredefinedOverride(HKEY predefined, HKEY target, DWORD* cookie) {
  int index = PredefinedIndex(predefined);
  if (index < 0) return ERROR_INVALID_HANDLE;
  HandleTable& t = Table();
  std::lock_guard<std::mutex> lock(t.mu);
  auto found = t.live.find(reinterpret_cast<ULONG_PTR>(target));
  if (!target || PredefinedIndex(target) >= 0 || found == t.live.end()) return ERROR_INVALID_HANDLE;
  t.pushed[index].push_back(PushedOverride{t.nextCookie, found->second});
  *cookie = t.nextCookie;
  // Cookies are never 0 and not reused before 2^32 - 1 pushes.
  if (++t.nextCookie == 0) t.nextCookie = 1;
  return ERROR_SUCCESS;
}

LONG RemovePredefinedOverride(HKEY predefined, DWORD cookie) {
  int index = PredefinedIndex(predefined);
  if (index < 0) return ERROR_INVALID_HANDLE;
  HandleTable& t = Table();
  std::lock_guard<std::mutex> lock(t.mu);
  std::vector<PushedOverride>& pushed = t.pushed[index];
  // Overrides may be removed in any order: of cookies 1, 2 and 3, removing 2 leaves 3 in force,
  // while removing 3 puts 2 in force.
  for (auto it = pushed.begin(); it != pushed.end(); ++it) {
    if (it->cookie == cookie) {
      pushed.erase(it);
      return ERROR_SUCCESS;
    }
  }
  return ERROR_NOT_FOUND;
}

REGSAM MapAccess(REGSAM sam) {
  // Generic bits are replaced by the specific rights they stand for, because the access checks
  // compare specific bits.
  REGSAM access = sam & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL | MAXIMUM_ALLOWED);
  if (sam & GENERIC_READ) access |= KEY_READ;
  if (sam & GENERIC_WRITE) access |= KEY_WRITE;
  if (sam & GENERIC_EXECUTE) access |= KEY_EXECUTE;
  if (sam & (GENERIC_ALL | MAXIMUM_ALLOWED)) access |= KEY_ALL_ACCESS;
  return access;
}

LONG ParseSubKey(LPCWSTR subKey, KeyPath* out) {
  out->clear();
  if (!subKey || !*subKey) return ERROR_SUCCESS;
  std::u16string_view rest(subKey);
  if (rest.front() == u'\\') return ERROR_BAD_PATHNAME;
  // One trailing backslash is allowed: "A\B\" gives A and B. A second one, or a doubled one
  // inside, leaves an empty name and fails below.
  if (rest.back() == u'\\') rest.remove_suffix(1);
  while (true) {
    size_t end = rest.find(u'\\');
    std::u16string_view name = rest.substr(0, end);
    if (name.empty()) return ERROR_BAD_PATHNAME;
    if (name.size() > REG_MAX_KEY_NAME || !IsStorableName(name) || out->size() >= REG_MAX_KEY_DEPTH)
      return ERROR_INVALID_PARAMETER;
    out->emplace_back(name);
    if (end == std::u16string_view::npos) return ERROR_SUCCESS;
    rest.remove_prefix(end + 1);
  }
}

LONG JoinPath(const KeyRef& ref, const KeyPath& rel, KeyPath* out) {
  // The classes view lies two levels down in its hives.
  size_t depth = ref.path.size() + rel.size() + (ref.view == View::kClasses ? 2 : 0);
  // A classes key 3 levels down with a 2-level subkey counts as 3 + 2 + 2 = 7.
  if (depth > REG_MAX_KEY_DEPTH) return ERROR_INVALID_PARAMETER;
  *out = ref.path;
  out->insert(out->end(), rel.begin(), rel.end());
  return ERROR_SUCCESS;
}

// rel is handed back beside path so that GetValue can tell the handle's own key from one below it.
LONG ResolveSubKey(HKEY key, LPCWSTR subKey, KeyRef* ref, KeyPath* rel, KeyPath* path) {
  if (LONG err = ResolveKey(key, ref)) return err;
  if (LONG err = ParseSubKey(subKey, rel)) return err;
  return JoinPath(*ref, *rel, path);
}

}  // namespace platform::registry
