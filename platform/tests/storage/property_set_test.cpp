// Property sets: values of every kind written and read back, strings in the
// set's code page, the dictionary, the document summary's two sections, and
// sets written byte by byte as the format describes them.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/module.h"
#include "storage/storage_test_support.h"

namespace storage_test {
namespace {

PROPSPEC Id(PROPID id) {
  PROPSPEC selector;
  selector.ulKind = PRSPEC_PROPID;
  selector.propid = id;
  return selector;
}

// The selector borrows the name without copying it, so the string must outlive the call that uses
// it. The cast is needed only because the field is not const.
PROPSPEC Named(const char16_t* name) {
  PROPSPEC selector;
  selector.ulKind = PRSPEC_LPWSTR;
  selector.lpwstr = const_cast<LPOLESTR>(name);
  return selector;
}

// The value points at the caller's text and does not own it. It must not go to PropVariantClear,
// which would free the string as task memory.
PROPVARIANT Ansi(const char* text) {
  PROPVARIANT value;
  PropVariantInit(&value);
  value.vt = VT_LPSTR;
  value.pszVal = const_cast<char*>(text);
  return value;
}

ComPtr<IStorage> NewFile(ILockBytes* array) {
  ComPtr<IStorage> root;
  EXPECT_EQ(S_OK, StgCreateDocfileOnILockBytes(array, kCreate, 0, &root));
  return root;
}

// Property sets are reached through the storage object itself, by asking it for a second
// interface.
ComPtr<IPropertySetStorage> SetsOf(IStorage* storage) {
  ComPtr<IPropertySetStorage> sets;
  EXPECT_EQ(S_OK, storage->QueryInterface(IID_IPropertySetStorage, reinterpret_cast<void**>(&sets)));
  return sets;
}

// Reads one property; VT_EMPTY when missing.
struct Read {
  // The selector is taken by value so that its address can be passed on. hr is S_FALSE when the
  // property is missing, which callers must tell apart from S_OK.
  Read(IPropertyStorage* set, PROPSPEC selector) { hr = set->ReadMultiple(1, &selector, &value); }
  // Frees strings and vectors that the read allocated. With a temporary Read, its pszVal is valid
  // only to the end of the full expression, so use it there and do not store it.
  ~Read() { PropVariantClear(&value); }
  HRESULT hr;
  PROPVARIANT value;
};

TEST(PropertySet, ValuesOfEveryKindReadBack) {
  auto array = MemoryBytes();
  auto root = NewFile(array);
  // Both passes use the same storage and the same format identifier, so kCreate in the second
  // replaces the set from the first.
  for (DWORD flags : {PROPSETFLAG_ANSI, PROPSETFLAG_DEFAULT}) {
    SCOPED_TRACE(flags);
    ComPtr<IPropertyStorage> set;
    ASSERT_EQ(S_OK, SetsOf(root)->Create(FMTID_SummaryInformation, nullptr, flags, kCreate, &set));
    PROPVARIANT values[5];
    for (auto& v : values) PropVariantInit(&v);
    values[0] = Ansi("Grüße\r\nline two");
    values[1].vt = VT_I4;
    values[1].lVal = -5;
    values[2].vt = VT_FILETIME;
    // The low half comes first, then the high half, which is the one checked after reading.
    values[2].filetime = {0x12345678, 0x01D00000};
    char* words[] = {const_cast<char*>("a"), const_cast<char*>("bcdef")};
    values[3].vt = VT_VECTOR | VT_LPSTR;
    // A count and a pointer to the strings. words is borrowed, so it has to live until
    // WriteMultiple returns.
    values[3].calpstr = {2, words};
    values[4].vt = VT_R8;
    values[4].dblVal = 2.5;
    // Selectors pair with values by position. Four properties go by number and the last by name,
    // which also puts a dictionary into the set.
    const PROPSPEC selectors[] = {Id(PIDSI_COMMENTS), Id(PIDSI_PAGECOUNT), Id(PIDSI_LASTSAVE_DTM), Id(0x20),
                              Named(u"Ratio")};
    // The last argument is the lowest identifier that may be given to a property new by name, here
    // "Ratio".
    ASSERT_EQ(S_OK, set->WriteMultiple(5, selectors, values, PID_FIRST_USABLE));
    set = nullptr;  // written on release

    // The set was released first because its stream cannot be opened twice. This open therefore
    // reads what was stored.
    ASSERT_EQ(S_OK, SetsOf(root)->Open(FMTID_SummaryInformation, kRead, &set));
    Read comments(set, Id(PIDSI_COMMENTS));
    // The type is asserted before pszVal is used, as the union would otherwise be read through the
    // wrong member. Both passes expect the same narrow text, so the code page in the file does not
    // show to the caller.
    ASSERT_EQ(VT_LPSTR, comments.value.vt);
    EXPECT_STREQ("Grüße\r\nline two", comments.value.pszVal);
    Read pages(set, Id(PIDSI_PAGECOUNT));
    EXPECT_EQ(-5, pages.value.lVal);
    Read saved(set, Id(PIDSI_LASTSAVE_DTM));
    EXPECT_EQ(0x01D00000u, saved.value.filetime.dwHighDateTime);
    Read list(set, Id(0x20));
    ASSERT_EQ(VT_VECTOR | VT_LPSTR, list.value.vt);
    ASSERT_EQ(2u, list.value.calpstr.cElems);
    EXPECT_STREQ("bcdef", list.value.calpstr.pElems[1]);
    Read ratio(set, Named(u"RATIO"));  // names ignore case
    EXPECT_EQ(2.5, ratio.value.dblVal);
    Read missing(set, Id(77));
    EXPECT_EQ(S_FALSE, missing.hr);
    Read codePage(set, Id(PID_CODEPAGE));
    // iVal is a signed 16-bit field, in which 65001 reads as -535. The cast to uint16_t brings
    // 65001 back before the comparison.
    EXPECT_EQ(flags == PROPSETFLAG_ANSI ? 65001 : 1200, static_cast<uint16_t>(codePage.value.iVal));
    STATPROPSETSTG stat{};
    ASSERT_EQ(S_OK, set->Stat(&stat));
    EXPECT_EQ(FMTID_SummaryInformation, stat.fmtid);
    EXPECT_EQ(flags & PROPSETFLAG_ANSI, stat.grfFlags);
  }
}

TEST(PropertySet, ReadOnlySetsAndWrongValuesAreRefused) {
  auto array = MemoryBytes();
  auto root = NewFile(array);
  ComPtr<IPropertyStorage> set;
  ASSERT_EQ(S_OK, SetsOf(root)->Create(FMTID_SummaryInformation, nullptr, PROPSETFLAG_ANSI, kCreate, &set));
  PROPVARIANT value;
  PropVariantInit(&value);
  // An interface pointer type, which has no stored form in a simple set.
  value.vt = VT_DISPATCH;
  PROPSPEC selector = Id(5);
  EXPECT_EQ(STG_E_INVALIDPARAMETER, set->WriteMultiple(1, &selector, &value, 2));
  // VT_I2 is the right type for a code page, so this refusal is about the property itself: callers
  // may not set it through WriteMultiple.
  selector = Id(PID_CODEPAGE);
  value.vt = VT_I2;
  EXPECT_EQ(STG_E_INVALIDPARAMETER, set->WriteMultiple(1, &selector, &value, 2));
  set = nullptr;
  // Fails because the mode lacks the create flag and the set released above is already in the
  // storage.
  EXPECT_EQ(STG_E_FILEALREADYEXISTS, SetsOf(root)->Create(FMTID_SummaryInformation, nullptr, 0, kReadWrite, &set));
  EXPECT_EQ(STG_E_INVALIDFLAG,
            SetsOf(root)->Create(FMTID_DocSummaryInformation, nullptr, PROPSETFLAG_NONSIMPLE, kCreate, &set));
  EXPECT_EQ(STG_E_FILENOTFOUND, SetsOf(root)->Open(FMTID_DocSummaryInformation, kRead, &set));
  ASSERT_EQ(S_OK, SetsOf(root)->Open(FMTID_SummaryInformation, kRead, &set));
  value = Ansi("x");
  selector = Id(PIDSI_TITLE);
  // The value and the identifier are both valid here, so only the set's read mode can cause the
  // refusal.
  EXPECT_EQ(STG_E_ACCESSDENIED, set->WriteMultiple(1, &selector, &value, 2));
  ComPtr<IPropertyStorage> again;
  EXPECT_EQ(STG_E_ACCESSDENIED, SetsOf(root)->Open(FMTID_SummaryInformation, kRead, &again));  // open twice
}

TEST(PropertySet, TheDocumentSummarysSectionsShareOneStream) {
  auto array = MemoryBytes();
  auto root = NewFile(array);
  auto sets = SetsOf(root);
  ComPtr<IPropertyStorage> first, second;
  ASSERT_EQ(S_OK, sets->Create(FMTID_DocSummaryInformation, nullptr, PROPSETFLAG_ANSI, kCreate, &first));
  PROPVARIANT value = Ansi("company");
  PROPSPEC selector = Id(0x0F);
  ASSERT_EQ(S_OK, first->WriteMultiple(1, &selector, &value, 2));
  // Released before the second section is created: both live in one stream, which can be open only
  // once.
  first = nullptr;
  // The create flag applies to this section alone. The stream already exists and its first section
  // must survive, which reading "company" back below confirms.
  ASSERT_EQ(S_OK, sets->Create(FMTID_UserDefinedProperties, nullptr, PROPSETFLAG_ANSI, kCreate, &second));
  value = Ansi("mine");
  selector = Named(u"Custom");
  ASSERT_EQ(S_OK, second->WriteMultiple(1, &selector, &value, 2));
  second = nullptr;
  EXPECT_EQ((std::vector<std::u16string>{u"\005DocumentSummaryInformation"}), Names(root));
  ASSERT_EQ(S_OK, sets->Open(FMTID_DocSummaryInformation, kRead, &first));
  EXPECT_STREQ("company", Read(first, Id(0x0F)).value.pszVal);
  first = nullptr;
  ASSERT_EQ(S_OK, sets->Open(FMTID_UserDefinedProperties, kRead, &second));
  EXPECT_STREQ("mine", Read(second, Named(u"Custom")).value.pszVal);
  second = nullptr;
  ComPtr<IEnumSTATPROPSETSTG> all;
  ASSERT_EQ(S_OK, sets->Enum(&all));
  STATPROPSETSTG items[3];
  ULONG fetched = 0;
  // Asks for three items where two exist, so fetched is checked in place of the return code. The
  // document summary's own section comes first and the user-defined one second.
  all->Next(3, items, &fetched);
  ASSERT_EQ(2u, fetched);
  EXPECT_EQ(FMTID_UserDefinedProperties, items[1].fmtid);
}

// A set with code page 1252 and a property 6 of "Größe" as VT_LPSTR, and a
// property 7 of type 0x49 (unknown), written by hand.
std::vector<BYTE> Hand1252Set() {
  std::vector<BYTE> set = {0xFE, 0xFF, 0, 0, 6, 0, 2, 0};
  set.resize(24, 0);                       // CLSID
  set.insert(set.end(), {1, 0, 0, 0});     // one section
  const BYTE fmtid[16] = {0xE0, 0x85, 0x9F, 0xF2, 0xF9, 0x4F, 0x68, 0x10,
                          0xAB, 0x91, 0x08, 0x00, 0x2B, 0x27, 0xB3, 0xD9};
  set.insert(set.end(), fmtid, fmtid + 16);
  set.insert(set.end(), {48, 0, 0, 0});    // section at 48
  // Offsets inside the section count from its own start, not from the start of the stream. The
  // comments at 40 therefore lie at byte 88, and the unknown property at 56 lies at byte 104.
  const std::vector<BYTE> section = {
      64, 0, 0, 0, 3, 0, 0, 0,                 // size 64, three properties
      1, 0, 0, 0, 32, 0, 0, 0,                 // code page at 32
      6, 0, 0, 0, 40, 0, 0, 0,                 // comments at 40
      7, 0, 0, 0, 56, 0, 0, 0,                 // unknown at 56
      2, 0, 0, 0, 0xE4, 0x04, 0, 0,            // VT_I2 1252
      30, 0, 0, 0, 6, 0, 0, 0,                 // VT_LPSTR, 6 bytes
      'G', 'r', 0xF6, 0xDF, 'e', 0, 0, 0,      // "Größe" and padding
      0x49, 0, 0, 0, 1, 2, 3, 4};              // type 0x49, 4 bytes
  set.insert(set.end(), section.begin(), section.end());
  return set;
}

TEST(PropertySet, Code1252IsReadAndUnknownTypesSurviveARewrite) {
  auto array = MemoryBytes();
  auto root = NewFile(array);
  const std::vector<BYTE> bytes = Hand1252Set();
  // Written as a plain stream under the set's reserved name, so the bytes reach Open without
  // passing through the property set writer.
  ASSERT_EQ(S_OK, WriteStream(root, u"\005SummaryInformation", bytes));
  ComPtr<IPropertyStorage> set;
  ASSERT_EQ(S_OK, SetsOf(root)->Open(FMTID_SummaryInformation, kReadWrite, &set));
  {
    Read comments(set, Id(PIDSI_COMMENTS));
    ASSERT_EQ(VT_LPSTR, comments.value.vt);
    EXPECT_STREQ("Größe", comments.value.pszVal);
    EXPECT_EQ(S_FALSE, Read(set, Id(7)).hr);  // unknown: read as absent
  }
  // A text 1252 cannot hold is refused; one it can is written in 1252.
  PROPVARIANT value = Ansi("€ and ☃");
  PROPSPEC selector = Id(PIDSI_TITLE);
  // The euro sign exists in 1252 but the snowman does not. The whole write fails; the character is
  // not replaced by a substitute.
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_NO_UNICODE_TRANSLATION), set->WriteMultiple(1, &selector, &value, 2));
  value = Ansi("€ÿ");
  ASSERT_EQ(S_OK, set->WriteMultiple(1, &selector, &value, 2));
  ASSERT_EQ(S_OK, set->Commit(STGC_DEFAULT));
  // The set holds its stream open, so it has to be released before ReadStream can open the same
  // name.
  set = nullptr;
  const std::vector<BYTE> written = ReadStream(root, u"\005SummaryInformation");
  // In 1252 the euro sign is 0x80 and ÿ is 0xFF, followed by the terminator. Finding these bytes
  // shows that the rewrite kept the old code page.
  const BYTE title[] = {0x80, 0xFF, 0};
  EXPECT_NE(written.end(), std::search(written.begin(), written.end(), title, title + 3));
  const BYTE unknown[] = {0x49, 0, 0, 0, 1, 2, 3, 4};
  // Type and value must come through unchanged although reading reported the property as absent. A
  // search is used because a rewrite may move properties to other offsets.
  EXPECT_NE(written.end(), std::search(written.begin(), written.end(), unknown, unknown + 8));
}

TEST(PropertySet, DamagedSetsAreRefused) {
  const std::vector<BYTE> good = Hand1252Set();
  // A single byte of the good set to overwrite. Many rows hit the second byte of a number: at 61
  // the code page's offset changes from 32 to 0x7F20, or 32544, far outside the 64-byte section.
  // At 93 the string's size changes from 6 to 32518.
  struct Case {
    const char* what;
    size_t offset;
    BYTE value;
  } cases[] = {
      {"byte order", 0, 0xFD},     {"version", 2, 9},          {"no sections", 24, 0},
      {"many sections", 25, 0x7F}, {"section past end", 44, 0xF0}, {"section size", 49, 0x7F},
      {"property count", 52, 0x7F}, {"property offset", 61, 0x7F}, {"string size", 93, 0x7F},
  };
  for (const Case& c : cases) {
    // Built anew for each case, so one damaged byte is the only difference from the good set.
    auto array = MemoryBytes();
    auto root = NewFile(array);
    std::vector<BYTE> bytes = good;
    bytes[c.offset] = c.value;
    ASSERT_EQ(S_OK, WriteStream(root, u"\005SummaryInformation", bytes));
    ComPtr<IPropertyStorage> set;
    // Open itself must find the damage, before a property is asked for. That includes the bad
    // string size, which lies inside a value.
    EXPECT_EQ(STG_E_INVALIDHEADER, SetsOf(root)->Open(FMTID_SummaryInformation, kRead, &set)) << c.what;
  }
}

TEST(PropertySet, StreamNamesOfFormatIdentifiers) {
  // Room for the longest name and its terminator.
  OLECHAR name[CCH_MAX_PROPSTG_NAME + 1];
  ASSERT_EQ(S_OK, FmtIdToPropStgName(&FMTID_SummaryInformation, name));
  EXPECT_EQ(std::u16string(u"\005SummaryInformation"), name);
  const FMTID other = {0x00020D0B, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
  ASSERT_EQ(S_OK, FmtIdToPropStgName(&other, name));
  // Other identifiers get a generated name: the \005 prefix and 26 characters carrying 5 bits
  // each, enough for the identifier's 128 bits. That makes 27.
  EXPECT_EQ(27u, std::u16string(name).size());
  FMTID back{};
  ASSERT_EQ(S_OK, PropStgNameToFmtId(name, &back));
  EXPECT_EQ(other, back);
  // Lacks the \005 prefix, so it cannot be the name of a property set.
  EXPECT_EQ(STG_E_INVALIDNAME, PropStgNameToFmtId(const_cast<LPOLESTR>(u"Contents"), &back));
}

// The legacy code finds StgCreatePropSetStg at run time in "ole32.dll"
// (after "iprop.dll", which does not exist here), over any storage.
TEST(PropertySet, StgCreatePropSetStgIsFoundByNameAtRunTime) {
  EXPECT_EQ(nullptr, LoadLibraryW(u"iprop.dll"));
  HMODULE ole32 = LoadLibraryW(u"ole32.dll");
  ASSERT_NE(nullptr, ole32);
  using Create = HRESULT (*)(IStorage*, DWORD, IPropertySetStorage**);
  // GetProcAddress returns an untyped function pointer. The cast must match the real signature, as
  // the compiler cannot check it.
  auto create = reinterpret_cast<Create>(GetProcAddress(ole32, "StgCreatePropSetStg"));
  ASSERT_NE(nullptr, create);
  // The lookup has to give the very function this program links to, not a second implementation.
  EXPECT_EQ(reinterpret_cast<void*>(&StgCreatePropSetStg), reinterpret_cast<void*>(create));
  auto array = MemoryBytes();
  auto root = NewFile(array);
  ComPtr<IPropertySetStorage> sets;
  ASSERT_EQ(S_OK, create(root, 0, &sets));
  ComPtr<IPropertyStorage> set;
  ASSERT_EQ(S_OK, sets->Create(FMTID_SummaryInformation, nullptr, PROPSETFLAG_ANSI, kCreate, &set));
  PROPVARIANT value = Ansi("via ole32");
  PROPSPEC selector = Id(PIDSI_COMMENTS);
  ASSERT_EQ(S_OK, set->WriteMultiple(1, &selector, &value, 2));
  set = nullptr;
  // Opened through the storage's own interface, to show that both routes reach the same stored
  // set.
  ASSERT_EQ(S_OK, SetsOf(root)->Open(FMTID_SummaryInformation, kRead, &set));
  EXPECT_STREQ("via ole32", Read(set, Id(PIDSI_COMMENTS)).value.pszVal);
  FreeLibrary(ole32);
}

TEST(PropertySet, MemoryStreamClonesShareTheirBytes) {
  ComPtr<IStream> stream, clone;
  ASSERT_EQ(S_OK, CreateStreamOnHGlobal(nullptr, TRUE, &stream));
  // Cloned while the stream is empty, so the clone's position is 0. The write moves only the first
  // stream, which lets the clone read from the start without a Seek.
  ASSERT_EQ(S_OK, stream->Clone(&clone));
  ULONG done = 0;
  ASSERT_EQ(S_OK, stream->Write("shared", 6, &done));
  char text[8] = {};
  ASSERT_EQ(S_OK, clone->Read(text, 8, &done));
  EXPECT_EQ(6u, done);
  EXPECT_STREQ("shared", text);
  HGLOBAL block = nullptr;
  // The handle is only lent: it still belongs to the streams, so the test does not free it.
  ASSERT_EQ(S_OK, GetHGlobalFromStream(clone, &block));
  EXPECT_EQ(6u, GlobalSize(block));
  stream = nullptr;
  clone = nullptr;
  // The TRUE given at creation makes the last release free the block, and the clone counts too, so
  // both pointers had to go first. GlobalSize returns 0 for a bad handle, and the error code then
  // confirms that the handle is invalid and not just empty.
  EXPECT_EQ(0u, GlobalSize(block));  // freed with the last stream
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
}

}  // namespace
}  // namespace storage_test
