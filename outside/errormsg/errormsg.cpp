// The message library sorvErrorMsg ("sorvErrorMsg.dll", here
// libsorvErrorMsg.so): the texts of the servers' own HRESULTs as a message
// table, in US English and German. The servers look a text up with
// FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE) in the language the environment
// variable "LanguageID" names; any other language falls back to English by
// the language rule of platform/messages.h.
//
// Texts end with "\r\n", as the message compiler writes them. "%1" and "%2"
// are the inserted strings that ErrorCodes.h names for each code.
#include "ErrorCodes.h"
#include "platform/messages.h"
#include "platform/resources.h"

namespace {

// MAKELANGID puts the sublanguage above the low ten bits and the primary language in them: English
// is 9 and US 1, so this is 0x0409. The sublanguage is part of the key, so a request for British
// English, 0x0809, does not equal it and depends on the lookup's fallback.
constexpr LANGID kEnglish = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);
// 0x0407, from primary language 7 and sublanguage 1. Austrian or Swiss German has the same low ten
// bits but a different number.
constexpr LANGID kGerman = MAKELANGID(LANG_GERMAN, SUBLANG_GERMAN);

// Message tables are keyed by an unsigned DWORD, while HRESULT is signed and negative for every
// failure code. The cast keeps all 32 bits: E_INVALIDARG, -2147024809 as a signed number, becomes
// 0x80070057. It is constexpr so that the table below can be built at compile time, and explicit
// because a negative constant may not be narrowed to an unsigned type inside braces.
constexpr DWORD Id(HRESULT hr) { return static_cast<DWORD>(hr); }

constexpr PlatformMessageEntry kMessages[] = {
    // Results.
    {kEnglish, Id(ResultError_DiscardNotAllowed), u"The data cannot be discarded while it is still being written.\r\n"},
    {kGerman, Id(ResultError_DiscardNotAllowed),
     u"Die Daten k\u00F6nnen nicht verworfen werden, solange sie noch geschrieben werden.\r\n"},
    {kEnglish, Id(ResultError_ArrayNotCreated), u"The array for the result could not be created.\r\n"},
    {kGerman, Id(ResultError_ArrayNotCreated), u"Das Feld f\u00FCr das Ergebnis konnte nicht erstellt werden.\r\n"},
    // Storage elements and names.
    {kEnglish, Id(StorageError_EmptyName), u"The element name is empty.\r\n"},
    {kGerman, Id(StorageError_EmptyName), u"Der Elementname ist leer.\r\n"},
    {kEnglish, Id(StorageError_AlreadyExists), u"An element of this name exists already.\r\n"},
    {kGerman, Id(StorageError_AlreadyExists), u"Ein Element dieses Namens ist bereits vorhanden.\r\n"},
    {kEnglish, Id(StorageError_NotFound), u"The element was not found.\r\n"},
    {kGerman, Id(StorageError_NotFound), u"Das Element wurde nicht gefunden.\r\n"},
    {kEnglish, Id(StorageError_InUse), u"The element is in use.\r\n"},
    {kGerman, Id(StorageError_InUse), u"Das Element wird gerade verwendet.\r\n"},
    {kEnglish, Id(StorageError_BadIndex), u"The element index is out of range.\r\n"},
    {kGerman, Id(StorageError_BadIndex), u"Der Elementindex liegt au\u00DFerhalb des g\u00FCltigen Bereichs.\r\n"},
    {kEnglish, Id(StorageError_NotStorageFile), u"The file is not a valid storage file.\r\n"},
    {kGerman, Id(StorageError_NotStorageFile), u"Die Datei ist keine g\u00FCltige Speicherdatei.\r\n"},
    {kEnglish, Id(StorageError_InDiscarded), u"The read position lies in the discarded part of the stream.\r\n"},
    {kGerman, Id(StorageError_InDiscarded), u"Die Leseposition liegt im verworfenen Teil des Datenstroms.\r\n"},
    {kEnglish, Id(StorageError_PartMissing), u"One or more parts of the multi-file storage are missing.\r\n"},
    {kGerman, Id(StorageError_PartMissing), u"Ein oder mehrere Teile der mehrteiligen Speicherdatei fehlen.\r\n"},
    // Creation of objects.
    {kEnglish, Id(CreationError_EngineObject), u"A storage object could not be created.\r\n"},
    {kGerman, Id(CreationError_EngineObject), u"Ein Speicherobjekt konnte nicht erstellt werden.\r\n"},
    // Recordings.
    {kEnglish, Id(RecordingError_NoSystemStorage),
     u"The file contains no \"System\" storage; it is not an SZRF recording.\r\n"},
    {kGerman, Id(RecordingError_NoSystemStorage),
     u"Die Datei enth\u00E4lt keinen Speicher \"System\"; sie ist keine SZRF-Aufzeichnung.\r\n"},
    {kEnglish, Id(RecordingError_MainframeStorage), u"The mainframe storage '%1' cannot be opened.\r\n"},
    {kGerman, Id(RecordingError_MainframeStorage), u"Der Mainframe-Speicher '%1' kann nicht ge\u00F6ffnet werden.\r\n"},
    {kEnglish, Id(RecordingError_StreamMissing), u"The data stream '%1' is missing.\r\n"},
    {kGerman, Id(RecordingError_StreamMissing), u"Der Datenstrom '%1' fehlt.\r\n"},
    {kEnglish, Id(RecordingError_StorageMissing), u"The storage '%1' is missing.\r\n"},
    {kGerman, Id(RecordingError_StorageMissing), u"Der Speicher '%1' fehlt.\r\n"},
    {kEnglish, Id(RecordingError_ElementMissing), u"The element '%1' is missing in '%2'.\r\n"},
    {kGerman, Id(RecordingError_ElementMissing), u"Das Element '%1' fehlt in '%2'.\r\n"},
    {kEnglish, Id(RecordingError_SampleTypeNotReadable), u"The sample data type cannot be read.\r\n"},
    {kGerman, Id(RecordingError_SampleTypeNotReadable), u"Der Datentyp der Messwerte kann nicht gelesen werden.\r\n"},
    {kEnglish, Id(RecordingError_BadSampleLayout), u"The data stream '%1' has an invalid sample size or length.\r\n"},
    {kGerman, Id(RecordingError_BadSampleLayout),
     u"Der Datenstrom '%1' hat eine ung\u00FCltige Messwertgr\u00F6\u00DFe oder L\u00E4nge.\r\n"},
    // Arguments and state.
    {kEnglish, Id(ArgumentError_NullName), u"No name was given (null pointer).\r\n"},
    {kGerman, Id(ArgumentError_NullName), u"Es wurde kein Name angegeben (Nullzeiger).\r\n"},
    {kEnglish, Id(ArgumentError_NullResult), u"The pointer for the result is null.\r\n"},
    {kGerman, Id(ArgumentError_NullResult), u"Der Zeiger f\u00FCr das Ergebnis ist null.\r\n"},
    {kEnglish, Id(ArgumentError_NullOutPointer), u"The pointer for the returned object is null.\r\n"},
    {kGerman, Id(ArgumentError_NullOutPointer), u"Der Zeiger f\u00FCr das zur\u00FCckgegebene Objekt ist null.\r\n"},
    {kEnglish, Id(ArgumentError_InvalidPosition),
     u"A pointer argument is null, or the position lies beyond the end of the data.\r\n"},
    {kGerman, Id(ArgumentError_InvalidPosition),
     u"Ein Zeigerargument ist null, oder die Position liegt hinter dem Ende der Daten.\r\n"},
    {kEnglish, Id(StateError_ReadOnly), u"The element is open read-only and cannot be changed.\r\n"},
    {kGerman, Id(StateError_ReadOnly),
     u"Das Element ist schreibgesch\u00FCtzt ge\u00F6ffnet und kann nicht ge\u00E4ndert werden.\r\n"},
};

}  // namespace

// The table has internal linkage, so no other source file can name it, and this line has to stay
// in this file below the definition. It hands over the array itself, whose length comes from the
// initializer; rows can be added or removed above with no count to update.
PLATFORM_MODULE_MESSAGES(kMessages)
