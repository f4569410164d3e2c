// The Reg* functions over handles, views and hive files.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/guard.h"
#include "platform/module.h"
#include "platform/registry.h"
#include "platform/utf.h"
#include "registry/registry_handles.h"
#include "registry/registry_store.h"
#include "registry/registry_view.h"

using namespace platform::registry;
using platform::Win32Guard;

namespace {

// A null name stands for the key's default value, which is kept under the empty name, so null and
// "" reach the same value.
std::u16string_view NameOrDefault(LPCWSTR name) { return name ? std::u16string_view(name) : std::u16string_view(); }

// All the asked-for bits must be granted: a handle with KEY_QUERY_VALUE alone fails a test for
// KEY_QUERY_VALUE | KEY_SET_VALUE.
bool Allows(const KeyRef& ref, REGSAM rights) { return (ref.access & rights) == rights; }

// The key a handle names as found in its view: ERROR_KEY_DELETED when it is
// gone (a view's root never is).
LONG FindOwnKey(const KeyRef& ref, const ViewSnapshot& snapshot, FoundKey* found) {
  *found = snapshot.Find(ref.path);
  // A view's root succeeds even when no hive holds it, so callers must cope with a FoundKey in
  // which no hive has the key.
  return found->any() || ref.path.empty() ? ERROR_SUCCESS : ERROR_KEY_DELETED;
}

// A handle's own key in a snapshot of its view.
struct HandleKey {
  // Read fills these in order, and a step that fails leaves the later ones as they were. Use own
  // only after ERROR_SUCCESS and while this object lives.
  KeyRef ref;
  ViewSnapshot snapshot;
  FoundKey own;  // points into snapshot

  // Resolves hKey, checks that it grants rights, reads its view and finds its
  // key: the error of the first step that fails (ERROR_ACCESS_DENIED without
  // the rights, ERROR_KEY_DELETED when the key is gone).
  LONG Read(HKEY hKey, REGSAM rights) {
    if (LONG err = ResolveKey(hKey, &ref)) return err;
    // Tested before the view is read, so a handle without the rights gets ERROR_ACCESS_DENIED even
    // when its key is gone.
    if (!Allows(ref, rights)) return ERROR_ACCESS_DENIED;
    if (LONG err = snapshot.Read(ref.view)) return err;
    return FindOwnKey(ref, snapshot, &own);
  }
};

// Copies value data out as RegQueryValueExW does.
LONG CopyOut(DWORD type, const BYTE* data, size_t size, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
  // Written before the size test, so a caller whose buffer is too small still learns the type.
  if (lpType) *lpType = type;
  // Without a size pointer only the type is wanted. Callers reject a buffer that comes without a
  // size before they get here.
  if (!lpcbData) return ERROR_SUCCESS;
  DWORD need = static_cast<DWORD>(size);
  // For a 10-byte value, a 4-byte buffer gets ERROR_MORE_DATA, *lpcbData = 10 and no data. No
  // buffer at all is a size query: 10 again, but with ERROR_SUCCESS.
  if (lpData) {
    if (*lpcbData < need) {
      *lpcbData = need;
      return ERROR_MORE_DATA;
    }
    // The data pointer of an empty vector may be null, which memcpy must not be given even for
    // zero bytes.
    if (size) std::memcpy(lpData, data, size);
  }
  *lpcbData = need;
  return ERROR_SUCCESS;
}

// Copies a name into a caller's buffer of *cch characters.
LONG CopyName(std::u16string_view name, LPWSTR buffer, LPDWORD cch) {
  // The terminator must fit too: "abc" needs *cch to be at least 4, and on success *cch becomes 3,
  // the length without it. On failure *cch and the buffer stay untouched.
  if (name.size() + 1 > *cch) return ERROR_MORE_DATA;
  std::memcpy(buffer, name.data(), name.size() * sizeof(char16_t));
  buffer[name.size()] = 0;
  *cch = static_cast<DWORD>(name.size());
  return ERROR_SUCCESS;
}

// Deletes the key at path of ref's view from every hive that has it.
LONG DeleteKeyEverywhere(const KeyRef& ref, const KeyPath& path, bool leafOnly) {
  ViewSnapshot snapshot;
  if (LONG err = snapshot.Read(ref.view)) return err;
  FoundKey found = snapshot.Find(path);
  if (!found.any()) return ERROR_FILE_NOT_FOUND;
  // Every hive is checked before anything is removed. A key can be a leaf in one hive and have
  // subkeys in the other, and removing as we go would delete half of it before the refusal.
  if (leafOnly)
    for (int i = 0; i < found.count; ++i)
      if (found.keys[i] && !found.keys[i]->subkeys().empty()) return ERROR_ACCESS_DENIED;
  LONG result = ERROR_FILE_NOT_FOUND;
  for (int i = 0; i < found.count; ++i) {
    if (!found.keys[i]) continue;
    // The hives are changed after the snapshot was read, so a key seen there may be gone by now.
    // That counts as nothing to do in this hive, and one successful removal makes the whole call
    // succeed.
    LONG err = RemoveKey(found.hives[i], ViewPrefix(ref.view), path, leafOnly);
    if (err == ERROR_SUCCESS) result = ERROR_SUCCESS;
    else if (err != ERROR_FILE_NOT_FOUND) return err;
  }
  return result;
}

// Expands %NAME% from the environment as ExpandEnvironmentStringsW does (it
// reads the environment under the lock SetEnvironmentVariableW writes under);
// unknown names stay as written.
std::u16string ExpandEnvironment(const std::u16string& text) {
  std::u16string out(text.size() + 1, u'\0');
  for (;;) {
    // The returned size counts the terminator. With A set to "hello", "%A%" starts with 4
    // characters of room, the call asks for 6, the second round fits and the result is cut to 5.
    // It is a loop because the environment may grow between two calls.
    DWORD needed = ExpandEnvironmentStringsW(text.c_str(), out.data(), static_cast<DWORD>(out.size()));
    // Zero means the expansion failed. The exception leaves GetValue and is met by the Win32Guard
    // in RegGetValueW.
    if (needed == 0) throw std::bad_alloc();
    if (needed <= out.size()) {
      out.resize(needed - 1);
      return out;
    }
    out.assign(needed, u'\0');
  }
}

std::u16string FromUtf16Le(const std::vector<BYTE>& data) {
  std::u16string text;
  // Low byte first. An odd last byte is dropped: 41 00 42 gives just "A". Writing the test as i +
  // 1 < size also keeps empty data from wrapping below zero.
  for (size_t i = 0; i + 1 < data.size(); i += 2) text.push_back(static_cast<char16_t>(data[i] | data[i + 1] << 8));
  return text;
}

// The inverse of FromUtf16Le, and its result has an even number of bytes: 0x20AC becomes AC 20.
std::vector<BYTE> ToUtf16Le(std::u16string_view text) {
  std::vector<BYTE> data;
  data.reserve(text.size() * 2);
  for (char16_t c : text) {
    data.push_back(static_cast<BYTE>(c & 0xFF));
    data.push_back(static_cast<BYTE>(c >> 8));
  }
  return data;
}

DWORD TypeFlag(DWORD type) {
  switch (type) {
    case REG_NONE: return RRF_RT_REG_NONE;
    case REG_SZ: return RRF_RT_REG_SZ;
    case REG_EXPAND_SZ: return RRF_RT_REG_EXPAND_SZ;
    case REG_BINARY: return RRF_RT_REG_BINARY;
    case REG_DWORD: return RRF_RT_REG_DWORD;
    case REG_MULTI_SZ: return RRF_RT_REG_MULTI_SZ;
    case REG_QWORD: return RRF_RT_REG_QWORD;
    // A type outside this list matches no restriction, so GetValue answers ERROR_UNSUPPORTED_TYPE
    // for it whatever flags are passed.
    default: return 0;
  }
}

// Does the work of RegGetValueW, which supplies the guard and tidies the outputs on failure. It
// finds the value in the merged view, finishes strings in a private copy, and only then tests the
// type and copies out.
LONG GetValue(HKEY hkey, LPCWSTR lpSubKey, LPCWSTR lpValue, DWORD dwFlags, LPDWORD pdwType, PVOID pvData,
              LPDWORD pcbData) {
  DWORD restrict = dwFlags & RRF_RT_ANY;
  if (!restrict || (pvData && !pcbData)) return ERROR_INVALID_PARAMETER;
  // Expanded strings come back as REG_SZ: asking for REG_EXPAND_SZ alone
  // without RRF_NOEXPAND could never succeed.
  if (restrict == RRF_RT_REG_EXPAND_SZ && !(dwFlags & RRF_NOEXPAND)) return ERROR_INVALID_PARAMETER;

  KeyRef ref;
  KeyPath rel, path;
  if (LONG err = ResolveSubKey(hkey, lpSubKey, &ref, &rel, &path)) return err;
  // The handle's rights matter only when the value sits on its own key. With a subkey they are not
  // asked for, just as RegOpenKeyExW asks for none on the parent.
  if (!Allows(ref, KEY_QUERY_VALUE) && rel.empty()) return ERROR_ACCESS_DENIED;
  ViewSnapshot snapshot;
  if (LONG err = snapshot.Read(ref.view)) return err;
  FoundKey found = snapshot.Find(path);
  // The error tells which key is missing: the handle's own (ERROR_KEY_DELETED) or the subkey below
  // it (ERROR_FILE_NOT_FOUND). A view's root that no hive holds goes on and simply has no value.
  if (!found.any() && !path.empty()) return rel.empty() ? ERROR_KEY_DELETED : ERROR_FILE_NOT_FOUND;
  const Value* value = FindMergedValue(found, NameOrDefault(lpValue));
  if (!value) return ERROR_FILE_NOT_FOUND;

  DWORD type = value->type;
  // A copy, because the steps below may change both bytes and length. The size reported is that of
  // the finished data: "ab" stored as 4 bytes without a terminator is returned as 6.
  std::vector<BYTE> data = value->data;
  if (type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ) {
    // Whole code units, properly terminated (two terminators for a list).
    std::u16string text = FromUtf16Le(data);
    if (type == REG_EXPAND_SZ && !(dwFlags & RRF_NOEXPAND)) {
      // Only the text before the first null is expanded; find gives npos when there is none, and
      // substr then takes it all.
      text = ExpandEnvironment(text.substr(0, text.find(u'\0')));
      type = REG_SZ;
    }
    if (text.empty() || text.back() != 0) text.push_back(0);
    // An empty list gets one null above and one here, 4 bytes in all. "a" with a single null gets
    // its second one here.
    if (type == REG_MULTI_SZ && (text.size() < 2 || text[text.size() - 2] != 0)) text.push_back(0);
    data = ToUtf16Le(text);
  }
  // This must follow the expansion, which turned REG_EXPAND_SZ into REG_SZ: RRF_RT_REG_SZ accepts
  // an expanded string, while with RRF_NOEXPAND the same value needs RRF_RT_REG_EXPAND_SZ.
  bool typeOk = (TypeFlag(type) & restrict) != 0;
  // RRF_RT_DWORD / RRF_RT_QWORD accept REG_BINARY only of the right size.
  if (typeOk && type == REG_BINARY && (restrict == RRF_RT_DWORD || restrict == RRF_RT_QWORD) &&
      data.size() != (restrict == RRF_RT_DWORD ? 4u : 8u))
    typeOk = false;
  if (!typeOk) return ERROR_UNSUPPORTED_TYPE;
  return CopyOut(type, data.data(), data.size(), pdwType, static_cast<LPBYTE>(pvData), pcbData);
}

}  // namespace

LONG RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, LPWSTR, DWORD dwOptions, REGSAM samDesired,
                     LPSECURITY_ATTRIBUTES, PHKEY phkResult, LPDWORD lpdwDisposition) {
  return Win32Guard([&]() -> LONG {
    // Both outputs are cleared before the first check, so the early error returns leave a null
    // handle and a disposition of 0.
    if (phkResult) *phkResult = nullptr;
    if (lpdwDisposition) *lpdwDisposition = 0;
    if (!phkResult) return ERROR_INVALID_PARAMETER;
    if (dwOptions & (REG_OPTION_VOLATILE | REG_OPTION_CREATE_LINK)) return ERROR_NOT_SUPPORTED;
    KeyRef ref;
    KeyPath rel, path;
    if (LONG err = ResolveSubKey(hKey, lpSubKey, &ref, &rel, &path)) return err;
    ViewSnapshot snapshot;
    if (LONG err = snapshot.Read(ref.view)) return err;
    FoundKey own;
    // Even opening an existing subkey needs the handle's own key to be there still; own is not
    // used beyond this check.
    if (LONG err = FindOwnKey(ref, snapshot, &own)) return err;

    DWORD disposition = REG_OPENED_EXISTING_KEY;
    // KEY_CREATE_SUB_KEY is asked for only when something has to be created. An empty path is a
    // view's root, which is opened without being created.
    if (!snapshot.Find(path).any() && !path.empty()) {
      if (!Allows(ref, KEY_CREATE_SUB_KEY)) return ERROR_ACCESS_DENIED;
      // New keys of the merged view go to the machine hive.
      Hive hive = ref.view == View::kUser ? Hive::kUser : Hive::kMachine;
      const KeyPath& prefix = ViewPrefix(ref.view);
      // In a single hive the handle's own key must still be there; in the
      // merged view it may live in the other hive only.
      size_t mustExist = ref.view == View::kClasses ? 0 : ref.path.size();
      bool created = false;
      LONG err = UpdateHive(hive, [&](Key& root, bool* modified) -> LONG {
        Key* key = &root;
        for (const std::u16string& name : prefix) {
          bool added = false;
          key = key->FindOrAdd(name, &added);
          if (added) *modified = true;
        }
        for (size_t i = 0; i < path.size(); ++i) {
          bool added = false;
          key = i < mustExist ? key->Find(path[i]) : key->FindOrAdd(path[i], &added);
          // The snapshot showed this part, but it was removed before the edit began.
          if (!key) return ERROR_KEY_DELETED;
          if (added) *modified = true;
          // Set anew on each pass, so after the loop it speaks for the last part alone. If another
          // caller added that key since the snapshot, FindOrAdd finds it and the disposition stays
          // REG_OPENED_EXISTING_KEY.
          created = added && i + 1 == path.size();
        }
        return ERROR_SUCCESS;
      });
      if (err) return err;
      if (created) disposition = REG_CREATED_NEW_KEY;
    }
    KeyRef result{ref.view, std::move(path), MapAccess(samDesired)};
    if (LONG err = NewKeyHandle(std::move(result), phkResult)) return err;
    // Reported only once the handle exists, so a failure in NewKeyHandle leaves the 0 written at
    // the start.
    if (lpdwDisposition) *lpdwDisposition = disposition;
    return ERROR_SUCCESS;
  });
}

LONG RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, REGSAM samDesired, PHKEY phkResult) {
  return Win32Guard([&]() -> LONG {
    if (phkResult) *phkResult = nullptr;
    if (!phkResult) return ERROR_INVALID_PARAMETER;
    KeyRef ref;
    KeyPath rel, path;
    if (LONG err = ResolveSubKey(hKey, lpSubKey, &ref, &rel, &path)) return err;
    ViewSnapshot snapshot;
    if (LONG err = snapshot.Read(ref.view)) return err;
    FoundKey own;
    if (LONG err = FindOwnKey(ref, snapshot, &own)) return err;
    // This comes after the check of the handle's own key, so a deleted parent gives
    // ERROR_KEY_DELETED and not ERROR_FILE_NOT_FOUND. A null or empty subkey yields a second
    // handle to the same key, with the rights asked for here.
    if (!path.empty() && !snapshot.Find(path).any()) return ERROR_FILE_NOT_FOUND;
    return NewKeyHandle(KeyRef{ref.view, std::move(path), MapAccess(samDesired)}, phkResult);
  });
}

namespace {

// One answer of QueryValueBelow and the trees it was read from.
struct KeptAnswer {
  // The answer holds as long as a freshly read snapshot has the same trees as this one.
  ViewSnapshot snapshot;
  KeyPath base;  // the handle's own path
  std::u16string subKey;
  std::u16string valueName;
  // Failures are kept as well, so asking repeatedly for a value that is not there is also answered
  // from the list.
  LONG result = ERROR_SUCCESS;
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
};

struct KeptAnswers {
  static constexpr size_t kMax = 16;  // a few classes, each asked again and again
  std::mutex mu;
  std::vector<KeptAnswer> answers;  // guarded by mu; the oldest first
};

KeptAnswers& Kept() {
  static KeptAnswers* const kept = new KeptAnswers;  // never destroyed: usable until exit
  return *kept;
}

}  // namespace

namespace platform::registry {

// Looks first for a kept answer to the same question about the same trees, and otherwise does the
// lookup and keeps its outcome. The type and data pointers are written without a check, so both
// must be non-null.
LONG QueryValueBelow(HKEY key, LPCWSTR subKey, LPCWSTR valueName, DWORD* type, std::vector<BYTE>* data) {
  return Win32Guard([&]() -> LONG {
    *type = REG_NONE;
    data->clear();
    KeyRef ref;
    if (LONG err = ResolveKey(key, &ref)) return err;
    ViewSnapshot snapshot;
    // Read on every call, even one that a kept answer will serve, because only the current trees
    // can show that the answer still holds.
    if (LONG err = snapshot.Read(ref.view)) return err;
    const std::u16string_view subKeyText = subKey ? std::u16string_view(subKey) : std::u16string_view();
    const std::u16string_view name = NameOrDefault(valueName);
    KeptAnswers& kept = Kept();
    {
      std::lock_guard<std::mutex> lock(kept.mu);
      for (const KeptAnswer& answer : kept.answers) {
        // The texts are compared exactly as the caller wrote them. Another letter case, or "A\"
        // instead of "A", just misses and is looked up and kept separately.
        if (answer.subKey != subKeyText || answer.valueName != name || answer.base != ref.path ||
            !answer.snapshot.SameTrees(snapshot))
          continue;
        *type = answer.type;
        data->assign(answer.data.begin(), answer.data.end());
        return answer.result;
      }
    }
    // The lookup runs without the lock. Two threads that miss together may both keep the same
    // answer, which costs a place in the list but changes no result.
    KeptAnswer answer;
    // The returns inside this lambda become answer.result, so these errors are kept. A bad handle
    // or an unreadable view has already returned above and is not.
    answer.result = [&]() -> LONG {
      KeyPath rel, path;
      if (LONG err = ParseSubKey(subKey, &rel)) return err;
      if (LONG err = JoinPath(ref, rel, &path)) return err;
      FoundKey own;
      if (LONG err = FindOwnKey(ref, snapshot, &own)) return err;
      // FindOwnKey has just shown that the handle's key exists; now own is replaced by the key
      // asked for. For a view's root it stays as found and may hold no key at all.
      if (!path.empty()) own = snapshot.Find(path);
      if (!own.any()) return ERROR_FILE_NOT_FOUND;
      const Value* value = FindMergedValue(own, name);
      if (!value) return ERROR_FILE_NOT_FOUND;
      answer.type = value->type;
      answer.data = value->data;
      return ERROR_SUCCESS;
    }();
    *type = answer.type;
    data->assign(answer.data.begin(), answer.data.end());
    // These moves must wait until here: the lookup above reads snapshot and ref.path, and its
    // value pointer leads into the snapshot.
    answer.snapshot = std::move(snapshot);
    answer.base = std::move(ref.path);
    answer.subKey = subKeyText;
    answer.valueName = name;
    const LONG result = answer.result;
    std::lock_guard<std::mutex> lock(kept.mu);
    // Answers from older trees can never be given again: they go, and with
    // them the trees they hold.
    std::erase_if(kept.answers, [&](const KeptAnswer& old) { return !old.snapshot.SameTrees(answer.snapshot); });
    // With 16 current answers kept, a new one pushes out the one added first. A hit does not move
    // an answer back, so the order is by age and not by last use.
    if (kept.answers.size() >= KeptAnswers::kMax) kept.answers.erase(kept.answers.begin());
    kept.answers.push_back(std::move(answer));
    return result;
  });
}

}  // namespace platform::registry

LONG RegCloseKey(HKEY hKey) {
  return Win32Guard([&] { return CloseKeyHandle(hKey); });
}

LONG RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD, DWORD dwType, const BYTE* lpData, DWORD cbData) {
  return Win32Guard([&]() -> LONG {
    std::u16string_view name = NameOrDefault(lpValueName);
    if (name.size() > REG_MAX_VALUE_NAME || !IsStorableName(name)) return ERROR_INVALID_PARAMETER;
    // Null data is fine with a size of 0 and stores an empty value.
    if (!lpData && cbData) return ERROR_INVALID_PARAMETER;
    HandleKey handle;
    if (LONG err = handle.Read(hKey, KEY_SET_VALUE)) return err;
    const KeyRef& ref = handle.ref;
    const FoundKey& own = handle.own;
    // The first hive (the user's in the merged view) that has the key takes
    // the value; the machine hive when none has it yet (a view's root).
    Hive hive = own.hives[own.count - 1];
    // Going from last to first leaves the lowest index that has the key: if both of two hives hold
    // it, i = 1 picks the second and i = 0 then replaces it with the first.
    for (int i = own.count - 1; i >= 0; --i)
      if (own.keys[i]) hive = own.hives[i];
    // The flag is true just for a view's root, the one key FindOwnKey lets through when it is
    // missing. The functions that delete pass false.
    return EditKey(hive, ViewPrefix(ref.view), ref.path, ref.path.empty(), [&](Key& key, bool* modified) {
      if (key.SetValue(name, dwType, lpData, cbData)) *modified = true;
      return ERROR_SUCCESS;
    });
  });
}

LONG RegSetKeyValueW(HKEY hKey, LPCWSTR lpSubKey, LPCWSTR lpValueName, DWORD dwType, LPCVOID lpData, DWORD cbData) {
  if (!lpSubKey || !*lpSubKey)
    return RegSetValueExW(hKey, lpValueName, 0, dwType, static_cast<const BYTE*>(lpData), cbData);
  platform::OwnedKey key;
  // Creates the subkey if needed and asks for the one right the next call checks. Key and value
  // are two separate edits: a key created here stays even if setting the value then fails, say
  // because its name is too long.
  LONG err = RegCreateKeyExW(hKey, lpSubKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, key.out(), nullptr);
  if (err) return err;
  return RegSetValueExW(key.get(), lpValueName, 0, dwType, static_cast<const BYTE*>(lpData), cbData);
}

LONG RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                      LPDWORD lpcbData) {
  return Win32Guard([&]() -> LONG {
    // Errors leave REG_NONE here, except ERROR_MORE_DATA, for which CopyOut has already stored the
    // real type.
    if (lpType) *lpType = REG_NONE;
    if (lpReserved || (lpData && !lpcbData)) return ERROR_INVALID_PARAMETER;
    HandleKey handle;
    if (LONG err = handle.Read(hKey, KEY_QUERY_VALUE)) return err;
    const FoundKey& own = handle.own;
    const Value* value = FindMergedValue(own, NameOrDefault(lpValueName));
    if (!value) return ERROR_FILE_NOT_FOUND;
    return CopyOut(value->type, value->data.data(), value->data.size(), lpType, lpData, lpcbData);
  });
}

LONG RegGetValueW(HKEY hkey, LPCWSTR lpSubKey, LPCWSTR lpValue, DWORD dwFlags, LPDWORD pdwType, PVOID pvData,
                  LPDWORD pcbData) {
  // Remembered now because CopyOut overwrites *pcbData with the size needed. With a 4-byte buffer
  // and a 10-byte value, clearing by the new figure would write 6 bytes past the buffer's end.
  DWORD size = pcbData ? *pcbData : 0;
  if (pdwType) *pdwType = REG_NONE;
  LONG err = Win32Guard([&] { return GetValue(hkey, lpSubKey, lpValue, dwFlags, pdwType, pvData, pcbData); });
  if (err && err != ERROR_MORE_DATA && pdwType) *pdwType = REG_NONE;
  if (err && (dwFlags & RRF_ZEROONFAILURE) && pvData && size) std::memset(pvData, 0, size);
  return err;
}

LONG RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD, LPWSTR lpClass,
                   LPDWORD lpcchClass, PFILETIME lpftLastWriteTime) {
  return Win32Guard([&]() -> LONG {
    // Must come before *lpcchClass is zeroed on the next line, since that count tells whether
    // there is room for the terminator.
    if (lpClass && lpcchClass && *lpcchClass) lpClass[0] = 0;
    if (lpcchClass) *lpcchClass = 0;
    if (lpftLastWriteTime) *lpftLastWriteTime = FILETIME{};
    if (!lpName || !lpcchName) return ERROR_INVALID_PARAMETER;
    HandleKey handle;
    if (LONG err = handle.Read(hKey, KEY_ENUMERATE_SUB_KEYS)) return err;
    const FoundKey& own = handle.own;
    // The view is read and merged anew on each call, so dwIndex counts in the list as it is now.
    // Adding or deleting subkeys between calls can shift the others, and a caller may then skip
    // one or see it twice.
    std::vector<const Key*> subkeys = MergedSubkeys(own);
    if (dwIndex >= subkeys.size()) return ERROR_NO_MORE_ITEMS;
    if (LONG err = CopyName(subkeys[dwIndex]->name(), lpName, lpcchName)) return err;
    // The time belongs to the snapshot as a whole, so all subkeys of one snapshot report the same
    // one.
    if (lpftLastWriteTime) *lpftLastWriteTime = handle.snapshot.LastWrite();
    return ERROR_SUCCESS;
  });
}

LONG RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName, LPDWORD lpReserved,
                   LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
  return Win32Guard([&]() -> LONG {
    if (lpType) *lpType = REG_NONE;
    if (!lpValueName || !lpcchValueName || lpReserved || (lpData && !lpcbData)) return ERROR_INVALID_PARAMETER;
    HandleKey handle;
    if (LONG err = handle.Read(hKey, KEY_QUERY_VALUE)) return err;
    const FoundKey& own = handle.own;
    std::vector<const Value*> values = MergedValues(own);
    if (dwIndex >= values.size()) return ERROR_NO_MORE_ITEMS;
    const Value& value = *values[dwIndex];
    // The name goes first, so ERROR_MORE_DATA for the data can come with the name already written.
    // *lpcchValueName is then the name's length: after "abc" it is 3, and a retry needs it set
    // back to the buffer's size, at least 4.
    if (LONG err = CopyName(value.name, lpValueName, lpcchValueName)) return err;
    return CopyOut(value.type, value.data.data(), value.data.size(), lpType, lpData, lpcbData);
  });
}

LONG RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved, LPDWORD lpcSubKeys,
                      LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen, LPDWORD lpcValues,
                      LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen, LPDWORD lpcbSecurityDescriptor,
                      PFILETIME lpftLastWriteTime) {
  return Win32Guard([&]() -> LONG {
    if (lpClass && lpcchClass && *lpcchClass) lpClass[0] = 0;
    // Cleared after lpClass is handled above, as that step still needs the caller's count in
    // *lpcchClass.
    for (LPDWORD out : {lpcchClass, lpcSubKeys, lpcbMaxSubKeyLen, lpcbMaxClassLen, lpcValues, lpcbMaxValueNameLen,
                        lpcbMaxValueLen, lpcbSecurityDescriptor})
      if (out) *out = 0;
    if (lpftLastWriteTime) *lpftLastWriteTime = FILETIME{};
    if (lpReserved) return ERROR_INVALID_PARAMETER;
    HandleKey handle;
    if (LONG err = handle.Read(hKey, KEY_QUERY_VALUE)) return err;
    const FoundKey& own = handle.own;
    std::vector<const Key*> subkeys = MergedSubkeys(own);
    std::vector<const Value*> values = MergedValues(own);
    DWORD maxSubKey = 0, maxValueName = 0, maxValue = 0;
    // Lengths are in characters without the terminator, so a longest name of 5 needs a buffer of 6
    // in RegEnumKeyExW. With no subkeys the maximum stays 0.
    for (const Key* k : subkeys) maxSubKey = std::max(maxSubKey, static_cast<DWORD>(k->name().size()));
    for (const Value* v : values) {
      maxValueName = std::max(maxValueName, static_cast<DWORD>(v->name.size()));
      // In bytes as stored. RegGetValueW may return more, since it adds terminators and expands
      // strings.
      maxValue = std::max(maxValue, static_cast<DWORD>(v->data.size()));
    }
    if (lpcSubKeys) *lpcSubKeys = static_cast<DWORD>(subkeys.size());
    if (lpcbMaxSubKeyLen) *lpcbMaxSubKeyLen = maxSubKey;
    if (lpcValues) *lpcValues = static_cast<DWORD>(values.size());
    if (lpcbMaxValueNameLen) *lpcbMaxValueNameLen = maxValueName;
    if (lpcbMaxValueLen) *lpcbMaxValueLen = maxValue;
    if (lpftLastWriteTime) *lpftLastWriteTime = handle.snapshot.LastWrite();
    return ERROR_SUCCESS;
  });
}

LONG RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey) {
  return Win32Guard([&]() -> LONG {
    // Only null is refused. An empty string passes and names the handle's own key.
    if (!lpSubKey) return ERROR_INVALID_PARAMETER;
    KeyRef ref;
    KeyPath rel, path;
    if (LONG err = ResolveSubKey(hKey, lpSubKey, &ref, &rel, &path)) return err;
    if (path.empty()) return ERROR_ACCESS_DENIED;  // a view's root
    return DeleteKeyEverywhere(ref, path, true);
  });
}

// The access mask and the last argument have no effect.
LONG RegDeleteKeyExW(HKEY hKey, LPCWSTR lpSubKey, REGSAM, DWORD) { return RegDeleteKeyW(hKey, lpSubKey); }

LONG RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey) {
  return Win32Guard([&]() -> LONG {
    KeyRef ref;
    if (LONG err = ResolveKey(hKey, &ref)) return err;
    if (!Allows(ref, DELETE | KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
    // Null and "" differ: "" parses to no names, so path is the handle's own key and that key
    // itself is deleted, while null takes the branch below that keeps it.
    if (lpSubKey) {
      KeyPath rel, path;
      if (LONG err = ParseSubKey(lpSubKey, &rel)) return err;
      if (LONG err = JoinPath(ref, rel, &path)) return err;
      if (path.empty()) return ERROR_ACCESS_DENIED;
      return DeleteKeyEverywhere(ref, path, false);
    }
    // No subkey: empty the handle's own key but keep it.
    ViewSnapshot snapshot;
    if (LONG err = snapshot.Read(ref.view)) return err;
    FoundKey own;
    if (LONG err = FindOwnKey(ref, snapshot, &own)) return err;
    // KEY_SET_VALUE is needed only if there are values to delete. All hives are checked before the
    // first is cleared, so a refusal leaves everything as it was.
    for (int i = 0; i < own.count; ++i)
      if (own.keys[i] && !own.keys[i]->values().empty() && !Allows(ref, KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
    for (int i = 0; i < own.count; ++i) {
      if (!own.keys[i]) continue;
      LONG err = EditKey(own.hives[i], ViewPrefix(ref.view), ref.path, false, [](Key& key, bool* modified) {
        *modified = key.Clear();
        return ERROR_SUCCESS;
      });
      // ERROR_KEY_DELETED means the key vanished after the snapshot was read, which leaves nothing
      // to empty in that hive.
      if (err && err != ERROR_KEY_DELETED) return err;
    }
    return ERROR_SUCCESS;
  });
}

LONG RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) {
  return Win32Guard([&]() -> LONG {
    std::u16string_view name = NameOrDefault(lpValueName);
    HandleKey handle;
    if (LONG err = handle.Read(hKey, KEY_SET_VALUE)) return err;
    const KeyRef& ref = handle.ref;
    const FoundKey& own = handle.own;
    LONG result = ERROR_FILE_NOT_FOUND;
    for (int i = 0; i < own.count; ++i) {
      // The value goes from each hive that has it; deleting it from one alone would let the
      // other's copy show through in the merged view.
      if (!own.keys[i] || !own.keys[i]->FindValue(name)) continue;
      LONG err = EditKey(own.hives[i], ViewPrefix(ref.view), ref.path, false, [&](Key& key, bool* modified) {
        // Tested again because the value may have been removed since the snapshot. The loop treats
        // that as a miss, and one real removal is enough for success.
        if (!key.RemoveValue(name)) return ERROR_FILE_NOT_FOUND;
        *modified = true;
        return ERROR_SUCCESS;
      });
      if (err == ERROR_SUCCESS) result = ERROR_SUCCESS;
      else if (err != ERROR_FILE_NOT_FOUND && err != ERROR_KEY_DELETED) return err;
    }
    return result;
  });
}

LONG RegOverridePredefKey(HKEY hKey, HKEY hNewHKey) {
  return Win32Guard([&] { return OverridePredefinedKey(hKey, hNewHKey); });
}

LONG PlatformPushPredefKeyOverride(HKEY hKey, HKEY hNewHKey, DWORD* pdwCookie) {
  return Win32Guard([&]() -> LONG {
    if (!pdwCookie) return ERROR_INVALID_PARAMETER;
    *pdwCookie = 0;
    // After a failure the cookie stays 0, which PushPredefinedOverride does not hand out for any
    // override.
    return PushPredefinedOverride(hKey, hNewHKey, pdwCookie);
  });
}

LONG PlatformRemovePredefKeyOverride(HKEY hKey, DWORD dwCookie) {
  return Win32Guard([&] { return RemovePredefinedOverride(hKey, dwCookie); });
}

LONG RegFlushKey(HKEY hKey) {
  return Win32Guard([&]() -> LONG {
    KeyRef ref;
    if (LONG err = ResolveKey(hKey, &ref)) return err;
    // The two tests overlap for the merged view: it flushes the user hive and then the machine
    // hive, while the other views flush just their own.
    if (ref.view != View::kMachine)
      if (LONG err = FlushHive(Hive::kUser)) return err;
    if (ref.view != View::kUser)
      if (LONG err = FlushHive(Hive::kMachine)) return err;
    return ERROR_SUCCESS;
  });
}

void PlatformSetRegistryFolder(const char* utf8Path) {
  // Out of memory for the path: the previous folder stays (GetLastError says why).
  platform::LastErrorGuard(false, [&] {
    SetRegistryFolderOverride(utf8Path);
    return true;
  });
}

std::string PlatformGetRegistryFolder() { return RegistryFolder(); }
