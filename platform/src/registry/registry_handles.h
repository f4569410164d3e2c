// Key handles: what an HKEY names (a view and a key path in it), the
// predefined keys and their per-process overrides.
#pragma once

#include "registry/registry_tree.h"

namespace platform::registry {

// The three trees a key can live in: one hive, or the merged classes view of
// HKCU\Software\Classes over HKLM\Software\Classes.
enum class View { kMachine, kUser, kClasses };

// What a handle names. A key is named by its path, so a handle whose key was
// deleted reports ERROR_KEY_DELETED, and names the key again when it is
// created anew. The empty path is the view's root, which always exists.
struct KeyRef {
  View view = View::kMachine;
  KeyPath path;       // below the view's root
  REGSAM access = 0;  // KEY_* rights, generic rights already mapped
};

// The KeyRef of a predefined key (after any override) or of an open handle.
// ERROR_INVALID_HANDLE for anything else, closed handles included.
LONG ResolveKey(HKEY key, KeyRef* out);
// A new handle naming ref. ERROR_NOT_ENOUGH_MEMORY when none can be made.
LONG NewKeyHandle(KeyRef ref, HKEY* out);
// Closes an open handle; predefined keys are left alone.
LONG CloseKeyHandle(HKEY key);
// RegOverridePredefKey: also forgets the key's pushed overrides.
LONG OverridePredefinedKey(HKEY predefined, HKEY target);
// PlatformPushPredefKeyOverride and PlatformRemovePredefKeyOverride.
LONG PushPredefinedOverride(HKEY predefined, HKEY target, DWORD* cookie);
LONG RemovePredefinedOverride(HKEY predefined, DWORD cookie);

// Generic and maximum rights expressed as KEY_* rights.
REGSAM MapAccess(REGSAM sam);

// Splits a subkey argument into names. Null or "" is the empty path; one
// trailing '\' is allowed. A leading '\' or an empty name gives
// ERROR_BAD_PATHNAME; a name longer than REG_MAX_KEY_NAME or one that cannot
// be stored (IsStorableName) gives ERROR_INVALID_PARAMETER.
LONG ParseSubKey(LPCWSTR subKey, KeyPath* out);
// ref.path followed by rel; ERROR_INVALID_PARAMETER beyond REG_MAX_KEY_DEPTH.
LONG JoinPath(const KeyRef& ref, const KeyPath& rel, KeyPath* out);
// ResolveKey, ParseSubKey and JoinPath in one: the handle's KeyRef, the
// subkey's names and the full path they name together.
LONG ResolveSubKey(HKEY key, LPCWSTR subKey, KeyRef* ref, KeyPath* rel, KeyPath* path);

}  // namespace platform::registry
