// The portable resource format: how a module (a shared library, or the main
// program) carries its message table and string table, and how the layer
// finds them. docs/resources.md describes the format and its rules.
//
// A module exports one C function, PlatformGetModuleResources, that returns
// a constant PlatformResources table. FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE)
// and LoadStringW look it up with dlsym on the module's HMODULE (its dlopen
// handle; null is the main program) and accept it only when the symbol is
// defined by that module itself, not by a library it depends on.
//
// Defining the tables, in one .cpp file of the module:
//
//   #include "platform/resources.h"
//   #include "platform/locale_ids.h"   // MAKELANGID, LANG_*, SUBLANG_*
//
//   constexpr LANGID kEnglish = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);
//   constexpr LANGID kGerman = MAKELANGID(LANG_GERMAN, SUBLANG_GERMAN);
//
//   constexpr PlatformMessageEntry kMessages[] = {
//       {kEnglish, 0x1000, u"File %1 not found.\r\n"},
//       {kGerman, 0x1000, u"Datei %1 nicht gefunden.\r\n"},
//   };
//   constexpr PlatformStringEntry kStrings[] = {
//       {kEnglish, 101, u"Open"},
//       {kGerman, 101, u"\u00D6ffnen"},
//   };
//   PLATFORM_MODULE_RESOURCES(kMessages, kStrings)
//
// PLATFORM_MODULE_MESSAGES(kMessages) and PLATFORM_MODULE_STRINGS(kStrings)
// define a module with only one of the two tables. The arrays must be
// constexpr; a null text is rejected at compile time.
#pragma once

#include <string>

#include "platform/types.h"

#define PLATFORM_RESOURCES_MAGIC 0x53455250u  // "PRES" in memory order
#define PLATFORM_RESOURCES_VERSION 1u
// The exported function's name, for dlsym.
#define PLATFORM_RESOURCES_SYMBOL "PlatformGetModuleResources"
// Upper bound on either table's entry count; larger counts mark a broken table.
#define PLATFORM_RESOURCES_MAX_ENTRIES 1048576u

// One message of the message table (FormatMessageW). Message texts are used
// as stored: the platform's message compiler ends each with "\r\n"; write
// that yourself where callers expect it.
typedef struct PlatformMessageEntry {
  LANGID lang;  // MAKELANGID(...); MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL) for neutral
  DWORD id;
  const char16_t* text;  // null-terminated
} PlatformMessageEntry;

// One string of the string table (LoadStringW).
typedef struct PlatformStringEntry {
  LANGID lang;
  UINT id;
  const char16_t* text;  // null-terminated
} PlatformStringEntry;

// A module's resources. `size` is sizeof(PlatformResources) as the module was
// built, so that later versions can add fields at the end.
typedef struct PlatformResources {
  DWORD magic;    // PLATFORM_RESOURCES_MAGIC
  DWORD version;  // PLATFORM_RESOURCES_VERSION
  DWORD size;     // sizeof(PlatformResources)
  DWORD messageCount;
  const PlatformMessageEntry* messages;  // may be null when messageCount is 0
  DWORD stringCount;
  const PlatformStringEntry* strings;  // may be null when stringCount is 0
} PlatformResources;

typedef const PlatformResources* (*PlatformGetModuleResourcesFn)(void);

namespace platform {

// The resource table of a module (null = the main program). Returns
// ERROR_SUCCESS and *table; ERROR_INVALID_HANDLE when module is not a loaded
// module; ERROR_RESOURCE_TYPE_NOT_FOUND when the module defines no table;
// ERROR_BAD_FORMAT when its table has a wrong magic,
// version or size, a count above PLATFORM_RESOURCES_MAX_ENTRIES, or a null
// array with a non-zero count. Entries with null texts are skipped by every
// lookup.
PLATFORM_EXPORT DWORD GetModuleResources(HMODULE module, const PlatformResources** table);

// Checks a table strictly: the header rules above, no null text, and no two
// entries with the same language and id in one table. Returns true, or false
// with a description in *problem. For tests and tools; lookups do not need
// it (of duplicates, the first entry wins).
PLATFORM_EXPORT bool ValidateModuleResources(const PlatformResources* table, std::string* problem);

// The text of message `id` of a module's message table, in the language
// chosen by the rule of FormatMessageW (see messages.h). Returns
// ERROR_SUCCESS and *text (pointing into the module, valid while it stays
// loaded); ERROR_RESOURCE_TYPE_NOT_FOUND / ERROR_BAD_FORMAT as
// GetModuleResources; ERROR_MR_MID_NOT_FOUND when no entry has the id;
// ERROR_RESOURCE_LANG_NOT_FOUND when none has an acceptable language.
PLATFORM_EXPORT DWORD FindModuleMessage(HMODULE module, DWORD id, LANGID lang, const char16_t** text);
// The same for the string table; ERROR_RESOURCE_NAME_NOT_FOUND when no entry
// has the id.
PLATFORM_EXPORT DWORD FindModuleString(HMODULE module, UINT id, LANGID lang, const char16_t** text);

namespace resources {
template <class Entry, size_t N>
constexpr bool AllTextsSet(const Entry (&entries)[N]) {
  for (size_t i = 0; i < N; ++i)
    if (entries[i].text == nullptr) return false;
  return true;
}
}  // namespace resources

}  // namespace platform

// clang-format off
#define PLATFORM_RESOURCES_DEFINE_(messages, messageCount, strings, stringCount)       \
  PLATFORM_API const PlatformResources* PlatformGetModuleResources(void) {             \
    static constexpr PlatformResources kPlatformModuleResources = {                    \
        PLATFORM_RESOURCES_MAGIC, PLATFORM_RESOURCES_VERSION, sizeof(PlatformResources), \
        (messageCount), (messages), (stringCount), (strings)};                         \
    return &kPlatformModuleResources;                                                  \
  }
// clang-format on

#define PLATFORM_MODULE_RESOURCES(messages, strings)                                                          \
  static_assert(::platform::resources::AllTextsSet(messages), "a message entry has a null text");             \
  static_assert(::platform::resources::AllTextsSet(strings), "a string entry has a null text");               \
  PLATFORM_RESOURCES_DEFINE_(messages, static_cast<DWORD>(sizeof(messages) / sizeof((messages)[0])), strings, \
                             static_cast<DWORD>(sizeof(strings) / sizeof((strings)[0])))

#define PLATFORM_MODULE_MESSAGES(messages)                                                           \
  static_assert(::platform::resources::AllTextsSet(messages), "a message entry has a null text");    \
  PLATFORM_RESOURCES_DEFINE_(messages, static_cast<DWORD>(sizeof(messages) / sizeof((messages)[0])), \
                             static_cast<const PlatformStringEntry*>(nullptr), 0u)

#define PLATFORM_MODULE_STRINGS(strings)                                                        \
  static_assert(::platform::resources::AllTextsSet(strings), "a string entry has a null text"); \
  PLATFORM_RESOURCES_DEFINE_(static_cast<const PlatformMessageEntry*>(nullptr), 0u, strings,    \
                             static_cast<DWORD>(sizeof(strings) / sizeof((strings)[0])))
