// libsorvSZRFLoader.de.so: the German strings of the SZRF loader library, a
// resource-only library (the platform's sorvSZRFLoader.de.dll). Strings it
// lacks come from the library itself.
#include "platform/messages.h"
#include "platform/resources.h"

namespace {

constexpr LANGID kGerman = MAKELANGID(LANG_GERMAN, SUBLANG_GERMAN);
constexpr PlatformStringEntry kStrings[] = {
    {kGerman, 3200,
     u"Die Datei '%s' ist keine SZRF-Aufzeichnung oder sie ist besch\u00E4digt und kann nicht geladen werden."},
    {kGerman, 3201,
     u"Die Datei '%s' ist eine mehrteilige Aufzeichnung. Ein oder mehrere Teile fehlen, die Datei kann nicht "
     u"geladen werden."},
};

}  // namespace

PLATFORM_MODULE_STRINGS(kStrings)
