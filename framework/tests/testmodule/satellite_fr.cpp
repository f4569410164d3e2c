// A French satellite of the test module whose translations do not take the
// file name as the originals do: an integer conversion, two strings, and a
// conversion that would write through its argument.
#include "platform/messages.h"
#include "platform/resources.h"

namespace {
constexpr LANGID kFrench = MAKELANGID(LANG_FRENCH, SUBLANG_FRENCH);
constexpr PlatformStringEntry kStrings[] = {
    {kFrench, 3200, u"Le fichier %d n'est pas un enregistrement."},
    {kFrench, 3201, u"Le fichier '%s' de '%s' est incomplet."},
    {kFrench, 3202, u"Donn\u00E9es en retard %n."},
};
}  // namespace

PLATFORM_MODULE_STRINGS(kStrings)
