// Resources of the test module libplatform_testres.so: messages in US
// English, German and neutral, and a string table.
#include "platform/messages.h"
#include "platform/resources.h"

namespace {

constexpr LANGID kEnglish = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);
constexpr LANGID kGerman = MAKELANGID(LANG_GERMAN, SUBLANG_GERMAN);
constexpr LANGID kNeutral = MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL);

constexpr PlatformMessageEntry kMessages[] = {
    // In all three.
    {kEnglish, 1000, u"File %1 could not be opened.\r\n"},
    {kGerman, 1000, u"Die Datei %1 konnte nicht ge\u00F6ffnet werden.\r\n"},
    {kNeutral, 1000, u"Cannot open %1.\r\n"},
    // English only.
    {kEnglish, 1001, u"Channel %1!d! of %2!d!: %3\r\n"},
    // Neutral only.
    {kNeutral, 1002, u"Neutral text\r\n"},
    // German only.
    {kGerman, 1003, u"Nur auf Deutsch\r\n"},
    // English and German, no neutral.
    {kEnglish, 1004, u"Recording saved.\r\n"},
    {kGerman, 1004, u"Aufzeichnung gespeichert.\r\n"},
    // Inserts of every kind, for the argument forms.
    {kEnglish, 1005, u"%1 has %2!u! samples at %3!#x!%0"},
};

constexpr PlatformStringEntry kStrings[] = {
    {kEnglish, 101, u"Open"},
    {kGerman, 101, u"\u00D6ffnen"},
    {kEnglish, 102, u"A string long enough to be cut"},
    {kNeutral, 103, u"OK"},
    // A translation that swaps the argument kinds of its original.
    {kEnglish, 104, u"Value %d of %s"},
    {kGerman, 104, u"Wert %s von %d"},
};

}  // namespace

PLATFORM_MODULE_RESOURCES(kMessages, kStrings)
