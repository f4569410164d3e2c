// The German satellite of the test module: one notice translated, the others
// left to the module.
#include "platform/messages.h"
#include "platform/resources.h"

namespace {
constexpr LANGID kGerman = MAKELANGID(LANG_GERMAN, SUBLANG_GERMAN);
constexpr PlatformStringEntry kStrings[] = {
    {kGerman, 3200, u"Die Datei '%s' ist keine Aufzeichnung."},
};
}  // namespace

PLATFORM_MODULE_STRINGS(kStrings)
