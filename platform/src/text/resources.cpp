// Finding a module's resource table, checking it, and looking up messages
// and strings in it; LoadStringW.
#include "platform/resources.h"

#include <dlfcn.h>
#include <link.h>

#include <cstddef>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include "platform/messages.h"
#include "text/messages_language.h"
#include "win32/module_internal.h"

// The layout docs/resources.md describes (LP64).
static_assert(sizeof(void*) != 8 || (sizeof(PlatformMessageEntry) == 16 && offsetof(PlatformMessageEntry, id) == 4 &&
                                     offsetof(PlatformMessageEntry, text) == 8));
// Checked only where pointers are eight bytes; on other targets the first operand already makes
// the condition true.
static_assert(sizeof(void*) != 8 || (sizeof(PlatformStringEntry) == 16 && offsetof(PlatformStringEntry, text) == 8));
// Modules are built separately and hand over a raw pointer to this struct, so a moved field would
// be misread without any other sign. The last pointer sits at 32 and takes eight bytes, which
// gives the 40.
static_assert(sizeof(void*) != 8 ||
              (sizeof(PlatformResources) == 40 && offsetof(PlatformResources, messages) == 16 &&
               offsetof(PlatformResources, stringCount) == 24 && offsetof(PlatformResources, strings) == 32));

namespace {

// The link map of a dlopen handle (null: the main program).
const link_map* LinkMapOf(void* handle) {
  // The link map identifies a loaded object, so two handles of the same module can be compared
  // through it. Null when dlinfo fails.
  link_map* map = nullptr;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0) return nullptr;
  return map;
}

// The order matters: the null test guards every read after it. The size is a minimum, so a longer
// table passes. A null array is accepted only with a count of 0, which lets the lookups index the
// arrays without further checks. The entries themselves are not examined.
DWORD CheckHeader(const PlatformResources* table) {
  if (table == nullptr || table->magic != PLATFORM_RESOURCES_MAGIC || table->version != PLATFORM_RESOURCES_VERSION ||
      table->size < sizeof(PlatformResources) || table->messageCount > PLATFORM_RESOURCES_MAX_ENTRIES ||
      table->stringCount > PLATFORM_RESOURCES_MAX_ENTRIES || (table->messageCount > 0 && table->messages == nullptr) ||
      (table->stringCount > 0 && table->strings == nullptr))
    return ERROR_BAD_FORMAT;
  return ERROR_SUCCESS;
}

// Chooses among the entries with `id` (and a text) by the language rule.
template <class Entry>
DWORD Select(const Entry* entries, DWORD count, DWORD id, LANGID lang, DWORD missingId, const char16_t** text) {
  // matches and langs run in parallel, so the index Choose returns for a language also selects its
  // entry.
  std::vector<const Entry*> matches;
  for (DWORD i = 0; i < count; ++i)
    if (entries[i].id == id && entries[i].text != nullptr) matches.push_back(&entries[i]);
  // Keeps two failures apart: an id that no entry has gives missingId, while an id that exists
  // only in other languages gives ERROR_RESOURCE_LANG_NOT_FOUND below.
  if (matches.empty()) return missingId;
  std::vector<LANGID> langs;
  langs.reserve(matches.size());
  for (const Entry* e : matches) langs.push_back(e->lang);
  const int chosen = platform::language::Choose(langs.data(), langs.size(), lang);
  // Reached only for an explicit lang, because Choose with lang 0 always picks something from a
  // list that is not empty.
  if (chosen < 0) return ERROR_RESOURCE_LANG_NOT_FOUND;
  *text = matches[static_cast<size_t>(chosen)]->text;
  return ERROR_SUCCESS;
}

// Stops at the first problem and describes it with the entry's index. The same id may occur once
// per language; only a repeated pair of language and id is an error.
template <class Entry>
bool CheckEntries(const Entry* entries, DWORD count, const char* what, std::string* problem) {
  std::set<std::pair<LANGID, DWORD>> seen;
  for (DWORD i = 0; i < count; ++i) {
    if (entries[i].text == nullptr) {
      *problem = std::string(what) + " entry " + std::to_string(i) + " has a null text";
      return false;
    }
    // insert reports false when the pair is already there, so the index in the text is that of the
    // later entry.
    if (!seen.insert({entries[i].lang, entries[i].id}).second) {
      *problem = std::string(what) + " entry " + std::to_string(i) + " repeats language " +
                 std::to_string(entries[i].lang) + " and id " + std::to_string(entries[i].id);
      return false;
    }
  }
  return true;
}

}  // namespace

namespace platform {

// *table is set only together with ERROR_SUCCESS and is null after other errors. Nothing is
// copied: the caller gets the pointer the module's own function returned, so it must not be used
// after the module is unloaded.
DWORD GetModuleResources(HMODULE module, const PlatformResources** table) {
  if (table == nullptr) return ERROR_INVALID_PARAMETER;
  *table = nullptr;
  // dlsym and dlinfo would dereference a stale or made-up handle.
  if (module != nullptr && !platform::detail::IsLoadedModule(module)) return ERROR_INVALID_HANDLE;
  // self stays null for a handle passed in by the caller, so only the handle opened here is closed
  // at the end.
  void* handle = module;
  void* self = nullptr;
  if (handle == nullptr) {
    // Our own handle of the main program; dlclose on it is a no-op.
    self = dlopen(nullptr, RTLD_NOW);
    handle = self;
    if (handle == nullptr) return ERROR_RESOURCE_TYPE_NOT_FOUND;
  }
  DWORD result = ERROR_RESOURCE_TYPE_NOT_FOUND;
  dlerror();
  void* symbol = dlsym(handle, PLATFORM_RESOURCES_SYMBOL);
  if (symbol != nullptr) {
    // dlsym also searches the module's dependencies; a table defined by one
    // of them is not this module's.
    Dl_info info{};
    link_map* owner = nullptr;
    const link_map* wanted = LinkMapOf(handle);
    if (dladdr1(symbol, &info, reinterpret_cast<void**>(&owner), RTLD_DL_LINKMAP) != 0 && owner != nullptr &&
        owner == wanted) {
      // The symbol is a function that returns the table, not the table itself.
      auto get = reinterpret_cast<PlatformGetModuleResourcesFn>(symbol);
      const PlatformResources* found = get();
      // A null or malformed table becomes ERROR_BAD_FORMAT, which callers can tell from a module
      // that has no table at all.
      result = CheckHeader(found);
      if (result == ERROR_SUCCESS) *table = found;
    }
  }
  if (self) dlclose(self);
  return result;
}

// Stricter than the lookups, which skip entries with a null text and take the first of two
// duplicates. problem may be null; the local string then receives the description.
bool ValidateModuleResources(const PlatformResources* table, std::string* problem) {
  std::string local;
  std::string* p = problem ? problem : &local;
  p->clear();
  if (CheckHeader(table) != ERROR_SUCCESS) {
    *p = "bad header: magic, version, size or counts";
    return false;
  }
  // Messages are checked first, and a problem there ends the check. Each array has its own set of
  // seen pairs, so a message and a string may share an id.
  return CheckEntries(table->messages, table->messageCount, "message", p) &&
         CheckEntries(table->strings, table->stringCount, "string", p);
}

// On success *text points into the module's table, so it lives no longer than the module. On
// failure it is null.
DWORD FindModuleMessage(HMODULE module, DWORD id, LANGID lang, const char16_t** text) {
  if (text == nullptr) return ERROR_INVALID_PARAMETER;
  *text = nullptr;
  const PlatformResources* table;
  if (DWORD error = GetModuleResources(module, &table); error != ERROR_SUCCESS) return error;
  // A table with strings but no messages counts as having no message resource, which is a
  // different error from an unknown id.
  if (table->messageCount == 0) return ERROR_RESOURCE_TYPE_NOT_FOUND;
  return Select(table->messages, table->messageCount, id, lang, ERROR_MR_MID_NOT_FOUND, text);
}

DWORD FindModuleString(HMODULE module, UINT id, LANGID lang, const char16_t** text) {
  if (text == nullptr) return ERROR_INVALID_PARAMETER;
  *text = nullptr;
  const PlatformResources* table;
  if (DWORD error = GetModuleResources(module, &table); error != ERROR_SUCCESS) return error;
  if (table->stringCount == 0) return ERROR_RESOURCE_TYPE_NOT_FOUND;
  return Select(table->strings, table->stringCount, id, lang, ERROR_RESOURCE_NAME_NOT_FOUND, text);
}

// Copies the text, so the result may outlive the module. The reason for a failure is dropped.
std::optional<std::u16string> LoadStringText(HMODULE module, UINT id, LANGID lang) {
  const char16_t* text;
  if (FindModuleString(module, id, lang, &text) != ERROR_SUCCESS) return std::nullopt;
  return std::u16string(text);
}

}  // namespace platform

// Has two modes. With cchBufferMax of 0, buffer is really the address of an LPCWSTR, which
// receives a pointer to the module's own text. Otherwise the text is copied, cut to fit and
// terminated.
int LoadStringW(HINSTANCE instance, UINT id, LPWSTR buffer, int cchBufferMax) {
  if (buffer == nullptr || cchBufferMax < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const char16_t* text;
  const DWORD error = platform::FindModuleString(instance, id, 0, &text);
  if (error != ERROR_SUCCESS) {
    // A failure also leaves a defined result in the form the caller asked for: a null pointer or
    // an empty string.
    if (cchBufferMax == 0)
      *reinterpret_cast<LPCWSTR*>(buffer) = nullptr;
    else
      buffer[0] = 0;
    SetLastError(error);
    return 0;
  }
  const size_t length = platform::StrLen(text);
  if (cchBufferMax == 0) {
    *reinterpret_cast<LPCWSTR*>(buffer) = text;
    return static_cast<int>(length);
  }
  // cchBufferMax is at least 1 here, so the subtraction cannot go below zero. A text of 11 units
  // in a buffer of 8 is cut to 7 plus the terminator, and 7 is returned without an error.
  const size_t n = length < static_cast<size_t>(cchBufferMax - 1) ? length : static_cast<size_t>(cchBufferMax - 1);
  std::memcpy(buffer, text, n * sizeof(char16_t));
  buffer[n] = 0;
  return static_cast<int>(n);
}
