/*
 * Checks the registrar's script language and what running a script does to the registry. The
 * AtlRegistrarScript tests only ask CheckScript for a verdict on a text. The AtlRegistrar tests
 * run StringRegister and StringUnregister, mostly with the same kClassScript, and read the keys
 * back through the classes root and the hives behind it. Replacements have to be added before a
 * script that names them is parsed, and per-user calls sit between a begin and an end joined by a
 * cookie.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "atl_test_support.h"
#include "platform/registry.h"
#include "testing/registry_keys.h"
#include "testing/temp_registry.h"

namespace {

using sorv::testing::KeyExists;
using sorv::testing::ReadString;

TEST(AtlRegistrarScript, AcceptsTheScriptForms) {
  CRegObject reg;
  ASSERT_EQ(S_OK, reg.AddReplacement(u"CLSID", u"{6A1E1001-51C3-4C4B-9A10-111213141501}"));
  // The path contains an apostrophe while the script writes '%MODULE%' in quotes, which covers a
  // replaced value that could otherwise close the string early.
  ASSERT_EQ(S_OK, reg.AddReplacement(u"MODULE", u"/opt/it's here/libx.so"));
  // Among the accepted forms: an empty script, long and lower-case root names, several roots in
  // one script, '' for a quote inside quotes, %% for a percent sign, numbers bare or quoted, and a
  // braced GUID used as a key name without being taken for a block.
  const char16_t* good[] = {
      u"",
      u"HKCR { }",
      u"HKEY_CLASSES_ROOT {}",
      u"hkcu { 'My Key' = s 'It''s' { val Count = d 55 val Big = d '0xFFFFFFFF' val Raw = b '00ff10' } }",
      u"HKLM { NoRemove Software { ForceRemove Thing { Delete Old } } }",
      u"HKCR {\n"
      u"  NoRemove CLSID {\n"
      u"    ForceRemove %CLSID% = s 'Thing' {\n"
      u"      InprocServer32 = s '%MODULE%' { val ThreadingModel = s 'Free' }\n"
      u"      'Implemented Categories' { {40FC6ED5-2438-11CF-A3DB-080036F12502} }\n"
      u"      Percent = s '100%%'\n"
      u"    }\n"
      u"  }\n"
      u"}\n"
      u"HKCU { Other }",
  };
  for (const char16_t* script : good) EXPECT_EQ(S_OK, reg.CheckScript(script)) << platform::ToUtf8(script);
}

TEST(AtlRegistrarScript, RejectsBrokenScripts) {
  CRegObject reg;
  // CLSID is defined here so that the %CLSID row fails for its missing end and not for an unknown
  // name.
  ASSERT_EQ(S_OK, reg.AddReplacement(u"CLSID", u"{6A1E1001-51C3-4C4B-9A10-111213141501}"));
  // Two limits in numbers: 4294967296 is one more than a DWORD can hold, and 'abc' has three hex
  // digits, which is one and a half bytes.
  const char16_t* bad[] = {
      u"HKXX { A }",                 // unknown root
      u"HKCR A",                     // no brace
      u"HKCR { A ",                  // unclosed
      u"HKCR { A = s 'x }",          // unclosed quote
      u"HKCR { A = q 'x' }",         // unknown type
      u"HKCR { A = d 'x1' }",        // bad number
      u"HKCR { A = d 4294967296 }",  // too large
      u"HKCR { A = b 'abc' }",       // odd hex digits
      u"HKCR { val = s 'x' }",       // value without name
      u"HKCR { val A s 'x' }",       // no '='
      u"HKCR { 'a\\b' }",            // backslash in a key name
      u"HKCR { '' }",                // empty name
      u"HKCR { %NOPE% }",            // unknown replacement
      u"HKCR { %CLSID }",            // unterminated replacement
      u"HKCR { {6A1E1001 }",         // unterminated braced name
      u"HKCR { A } }",               // stray brace
      u"HKCR { = }",                 // no name
      u"HKPD { A }",                 // roots the registry does not have
      u"HKU { A }",
  };
  // Script errors share one code, DISP_E_EXCEPTION. A null script is a bad argument instead and
  // gets E_INVALIDARG.
  for (const char16_t* script : bad) EXPECT_EQ(DISP_E_EXCEPTION, reg.CheckScript(script)) << platform::ToUtf8(script);
  EXPECT_EQ(E_INVALIDARG, reg.CheckScript(nullptr));
}

TEST(AtlRegistrarScript, NestingIsBounded) {
  std::u16string deep = u"HKCU ";
  // Opens 10,000 levels. The parser must come back with an error instead of running out of stack.
  for (int i = 0; i < 10000; ++i) deep += u"{ K ";
  CRegObject reg;
  EXPECT_EQ(DISP_E_EXCEPTION, reg.CheckScript(deep.c_str()));
}

TEST(AtlRegistrarScript, Replacements) {
  CRegObject reg;
  // A name must be neither null nor empty, and a value must not be null.
  EXPECT_EQ(E_INVALIDARG, reg.AddReplacement(nullptr, u"x"));
  EXPECT_EQ(E_INVALIDARG, reg.AddReplacement(u"", u"x"));
  EXPECT_EQ(E_INVALIDARG, reg.AddReplacement(u"A", nullptr));
  EXPECT_EQ(S_OK, reg.AddReplacement(u"Name", u"x"));
  // Added as Name and found as %name%: the lookup ignores case.
  EXPECT_EQ(S_OK, reg.CheckScript(u"HKCU { %name% }"));
  EXPECT_EQ(S_OK, reg.ClearReplacements());
  // The text accepted two lines earlier now fails, because its name has become unknown.
  EXPECT_EQ(DISP_E_EXCEPTION, reg.CheckScript(u"HKCU { %name% }"));
}

// --- Registration through the registry ---------------------------------------

constexpr char16_t kClassScript[] =
    u"HKCR\n"
    u"{\n"
    u"  NoRemove CLSID\n"
    u"  {\n"
    u"    ForceRemove %CLSID% = s 'Sample Thing'\n"
    u"    {\n"
    u"      InprocServer32 = s '%MODULE%' { val ThreadingModel = s 'Free' }\n"
    u"      ProgID = s 'Sample.Thing.1'\n"
    u"      VersionIndependentProgID = s 'Sample.Thing'\n"
    u"      'Implemented Categories' { {40FC6ED5-2438-11CF-A3DB-080036F12502} }\n"
    u"      TypeLib = s '{6A1E3002-51C3-4C4B-9A10-313233343502}'\n"
    u"    }\n"
    u"  }\n"
    u"  Sample.Thing.1 = s 'Sample Thing' { CLSID = s '%CLSID%' }\n"
    u"  Sample.Thing = s 'Sample Thing' { CLSID = s '%CLSID%' CurVer = s 'Sample.Thing.1' }\n"
    u"}\n";
// The braces are part of the value, since CLSID key names carry them. The same text serves as the
// %CLSID% replacement and as the tail of clsidKey_.
constexpr char16_t kClsid[] = u"{6A1E3001-51C3-4C4B-9A10-313233343501}";

// A REG_DWORD value; nullopt when missing.
std::optional<DWORD> Number(HKEY root, const std::u16string& key, const char16_t* name) {
  // RegGetValueW reads size as the room available before it writes the result, so it has to start
  // at the buffer's size.
  DWORD value = 0, size = sizeof value;
  // The flag restricts the read to REG_DWORD, so a value of another type also ends up as nullopt.
  if (RegGetValueW(root, key.c_str(), name, RRF_RT_REG_DWORD, nullptr, &value, &size) != ERROR_SUCCESS)
    return std::nullopt;
  return value;
}

class AtlRegistrar : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without these two, kClassScript would be rejected for its unknown %CLSID% and %MODULE%.
    ASSERT_EQ(S_OK, reg_.AddReplacement(u"CLSID", kClsid));
    ASSERT_EQ(S_OK, reg_.AddReplacement(u"MODULE", u"/opt/sample/libsample.so"));
  }
  // Declared before reg_, so it is constructed first and destroyed last.
  sorv::testing::TempRegistry registry_;
  CRegObject reg_;
  const std::u16string clsidKey_ = std::u16string(u"CLSID\\") + kClsid;
};

TEST_F(AtlRegistrar, RegistersAComClass) {
  ASSERT_EQ(S_OK, reg_.StringRegister(kClassScript));
  // A string given to a key with = becomes its default value, which ReadString reads when no name
  // is passed. A val entry becomes a named value, like ThreadingModel below.
  EXPECT_EQ(u"Sample Thing", ReadString(HKEY_CLASSES_ROOT, clsidKey_));
  EXPECT_EQ(u"/opt/sample/libsample.so", ReadString(HKEY_CLASSES_ROOT, clsidKey_ + u"\\InprocServer32"));
  EXPECT_EQ(u"Free", ReadString(HKEY_CLASSES_ROOT, clsidKey_ + u"\\InprocServer32", u"ThreadingModel"));
  EXPECT_EQ(u"Sample.Thing.1", ReadString(HKEY_CLASSES_ROOT, clsidKey_ + u"\\ProgID"));
  EXPECT_EQ(u"Sample.Thing", ReadString(HKEY_CLASSES_ROOT, clsidKey_ + u"\\VersionIndependentProgID"));
  EXPECT_TRUE(
      KeyExists(HKEY_CLASSES_ROOT, clsidKey_ + u"\\Implemented Categories\\{40FC6ED5-2438-11CF-A3DB-080036F12502}"));
  EXPECT_EQ(kClsid, ReadString(HKEY_CLASSES_ROOT, u"Sample.Thing.1\\CLSID"));
  EXPECT_EQ(u"Sample.Thing.1", ReadString(HKEY_CLASSES_ROOT, u"Sample.Thing\\CurVer"));
  // Machine registration: the classes live in the machine hive.
  EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, u"Software\\Classes\\" + clsidKey_));
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, u"Software\\Classes\\" + clsidKey_));
}

TEST_F(AtlRegistrar, UnregisterRemovesWhatTheScriptNamesOnly) {
  ASSERT_EQ(S_OK, reg_.StringRegister(kClassScript));
  // Something else shares the version-independent ProgID key and CLSID.
  ASSERT_EQ(ERROR_SUCCESS, RegSetKeyValueW(HKEY_CLASSES_ROOT, u"Sample.Thing", u"Foreign", REG_SZ, u"x", 4));
  ASSERT_EQ(ERROR_SUCCESS, RegSetKeyValueW(HKEY_CLASSES_ROOT, u"CLSID\\{00000000-0000-0000-0000-000000000001}", nullptr,
                                           REG_SZ, u"y", 4));
  ASSERT_EQ(S_OK, reg_.StringUnregister(kClassScript));
  // ForceRemove in the script means the class key goes with its whole subtree.
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, clsidKey_));
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, u"Sample.Thing.1"));
  EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, u"CLSID")) << "NoRemove keys stay";
  EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, u"CLSID\\{00000000-0000-0000-0000-000000000001}"));
  // The shared key keeps what is not the script's; the script's parts are gone.
  EXPECT_EQ(u"x", ReadString(HKEY_CLASSES_ROOT, u"Sample.Thing", u"Foreign"));
  // The key survives because of Foreign, but the default value the script had set is gone.
  EXPECT_EQ(u"<missing>", ReadString(HKEY_CLASSES_ROOT, u"Sample.Thing"));
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, u"Sample.Thing\\CurVer"));
  // Unregistering again finds nothing to do.
  EXPECT_EQ(S_OK, reg_.StringUnregister(kClassScript));
}

TEST_F(AtlRegistrar, ForceRemoveReplacesTheSubtreeAndDeleteRemoves) {
  // Planted before registration, below the key the script marks ForceRemove. Three characters and
  // the null take 8 bytes.
  ASSERT_EQ(ERROR_SUCCESS,
            RegSetKeyValueW(HKEY_CLASSES_ROOT, (clsidKey_ + u"\\Stale").c_str(), nullptr, REG_SZ, u"old", 8));
  ASSERT_EQ(ERROR_SUCCESS, RegSetKeyValueW(HKEY_CURRENT_USER, u"Software\\Sample\\Old", nullptr, REG_SZ, u"x", 4));
  ASSERT_EQ(S_OK, reg_.StringRegister(kClassScript));
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, clsidKey_ + u"\\Stale"));
  // Covers three number and data forms: bare hex 0x10 gives 16, quoted decimal 4294967295 gives
  // 0xFFFFFFFF, and the mixed-case digits 00FF7f give the three bytes 00, FF and 7F.
  ASSERT_EQ(S_OK, reg_.StringRegister(u"HKCU { NoRemove Software { Sample = s 'kept' { Delete Old "
                                      u"val Count = d 0x10 val Mask = d '4294967295' val Raw = b '00FF7f' } } }"));
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, u"Software\\Sample\\Old"));
  EXPECT_EQ(16u, Number(HKEY_CURRENT_USER, u"Software\\Sample", u"Count"));
  EXPECT_EQ(0xFFFFFFFFu, Number(HKEY_CURRENT_USER, u"Software\\Sample", u"Mask"));
  // Larger than the three bytes expected, so that size reports the stored length and not the
  // buffer's limit.
  BYTE raw[8] = {};
  DWORD size = sizeof raw;
  DWORD type = 0;
  ASSERT_EQ(ERROR_SUCCESS, RegGetValueW(HKEY_CURRENT_USER, u"Software\\Sample", u"Raw", RRF_RT_ANY, &type, raw, &size));
  EXPECT_EQ(REG_BINARY, type);
  ASSERT_EQ(3u, size);
  EXPECT_EQ(0x7F, raw[2]);
}

TEST_F(AtlRegistrar, PerUserRegistrationWritesOnlyTheUserHive) {
  DWORD cookie = 0;
  ASSERT_EQ(S_OK, AtlBeginPerUserRegistration(&cookie));
  // The result is kept and checked only after the redirection has ended. An ASSERT at this point
  // would leave the test early with the redirection still in force.
  HRESULT hr = reg_.StringRegister(kClassScript);
  EXPECT_EQ(S_OK, AtlEndPerUserRegistration(cookie));
  ASSERT_EQ(S_OK, hr);
  EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, u"Software\\Classes\\" + clsidKey_ + u"\\InprocServer32"));
  EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, u"Software\\Classes\\Sample.Thing\\CurVer"));
  // During the redirection, writes to the classes root must not reach the machine hive, where
  // RegistersAComClass finds them.
  EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, u"Software\\Classes\\" + clsidKey_));
  EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, u"Software\\Classes\\Sample.Thing"));
  // The merged view shows the user's registration.
  EXPECT_EQ(u"Sample.Thing.1", ReadString(HKEY_CLASSES_ROOT, u"Sample.Thing\\CurVer"));

  // Removal needs the same redirection, so that the script's HKCR keys mean the user's classes
  // again.
  ASSERT_EQ(S_OK, AtlBeginPerUserRegistration(&cookie));
  hr = reg_.StringUnregister(kClassScript);
  EXPECT_EQ(S_OK, AtlEndPerUserRegistration(cookie));
  ASSERT_EQ(S_OK, hr);
  // Looks through the merged view, so a leftover in either hive would show.
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, clsidKey_));
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, u"Software\\Classes\\Sample.Thing"));
}

// Ending one module's per-user registration leaves a redirection that was
// in force before it (another module's) in force.
TEST_F(AtlRegistrar, PerUserRegistrationRestoresTheRedirectionBeforeIt) {
  HKEY other = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\OtherClasses", 0, nullptr,
                                           REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &other, nullptr));
  DWORD otherCookie = 0;
  // From here on the classes root leads to OtherClasses. The cookie identifies this override when
  // it is removed at the end.
  ASSERT_EQ(ERROR_SUCCESS, PlatformPushPredefKeyOverride(HKEY_CLASSES_ROOT, other, &otherCookie));
  // The override goes on working without this handle, as the probe below shows.
  RegCloseKey(other);

  DWORD cookie = 0;
  ASSERT_EQ(S_OK, AtlBeginPerUserRegistration(&cookie));
  EXPECT_EQ(S_OK, AtlEndPerUserRegistration(cookie));
  HKEY probe = nullptr;
  // Creating a key under the classes root reveals where it leads now. Had the end call dropped
  // both redirections, Probe would not appear under OtherClasses.
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CLASSES_ROOT, u"Probe", 0, nullptr, REG_OPTION_NON_VOLATILE,
                                           KEY_ALL_ACCESS, nullptr, &probe, nullptr));
  RegCloseKey(probe);
  EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, u"Software\\OtherClasses\\Probe"));
  // Taken back by the test itself, so the override does not outlast it.
  EXPECT_EQ(ERROR_SUCCESS, PlatformRemovePredefKeyOverride(HKEY_CLASSES_ROOT, otherCookie));
}

TEST_F(AtlRegistrar, BrokenScriptWritesNothing) {
  const char16_t* script =
      u"HKCU { NoRemove Software { Written = s 'yes' } }\n"
      u"HKCR { Sample.Broken = s 'x' { CLSID = s '%CLSID%' } Trailing = q 'bad' }\n";
  // The first block is valid and the bad type q comes at the very end, so the whole script has to
  // be parsed before the first key is written.
  EXPECT_EQ(DISP_E_EXCEPTION, reg_.StringRegister(script));
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, u"Software\\Written"));
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, u"Sample.Broken"));
}

TEST_F(AtlRegistrar, FailedRegistrationIsUndone) {
  // The registry refuses a value name with a control character, after the
  // first keys have been written.
  const char16_t* script = u"HKCU { NoRemove Software { First = s '1' Second { val 'bad\u0001name' = s 'x' } } }";
  HRESULT hr = reg_.StringRegister(script);
  EXPECT_TRUE(FAILED(hr));
  // The script itself parses, so the error must be the registry's and not the parser's.
  EXPECT_NE(DISP_E_EXCEPTION, hr);
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, u"Software\\First"));
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, u"Software\\Second"));
  // The undo takes back First and Second but leaves the NoRemove key that held them.
  EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, u"Software"));
}

}  // namespace
