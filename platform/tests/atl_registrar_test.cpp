#include <gtest/gtest.h>

#include "atl_test_support.h"

namespace {

TEST(AtlRegistrarScript, AcceptsTheScriptForms) {
  CRegObject reg;
  ASSERT_EQ(S_OK, reg.AddReplacement(u"CLSID", u"{6A1E1001-51C3-4C4B-9A10-111213141501}"));
  ASSERT_EQ(S_OK, reg.AddReplacement(u"MODULE", u"/opt/it's here/libx.so"));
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
  ASSERT_EQ(S_OK, reg.AddReplacement(u"CLSID", u"{6A1E1001-51C3-4C4B-9A10-111213141501}"));
  const char16_t* bad[] = {
      u"HKXX { A }",                   // unknown root
      u"HKCR A",                       // no brace
      u"HKCR { A ",                    // unclosed
      u"HKCR { A = s 'x }",            // unclosed quote
      u"HKCR { A = q 'x' }",           // unknown type
      u"HKCR { A = d 'x1' }",          // bad number
      u"HKCR { A = d 4294967296 }",    // too large
      u"HKCR { A = b 'abc' }",         // odd hex digits
      u"HKCR { val = s 'x' }",         // value without name
      u"HKCR { val A s 'x' }",         // no '='
      u"HKCR { 'a\\b' }",              // backslash in a key name
      u"HKCR { '' }",                  // empty name
      u"HKCR { %NOPE% }",              // unknown replacement
      u"HKCR { %CLSID }",              // unterminated replacement
      u"HKCR { {6A1E1001 }",           // unterminated braced name
      u"HKCR { A } }",                 // stray brace
      u"HKCR { = }",                   // no name
      u"HKPD { A }",                   // root the registry does not have
  };
  for (const char16_t* script : bad)
    EXPECT_EQ(DISP_E_EXCEPTION, reg.CheckScript(script)) << platform::ToUtf8(script);
  EXPECT_EQ(E_INVALIDARG, reg.CheckScript(nullptr));
}

TEST(AtlRegistrarScript, NestingIsBounded) {
  std::u16string deep = u"HKCU ";
  for (int i = 0; i < 10000; ++i) deep += u"{ K ";
  CRegObject reg;
  EXPECT_EQ(DISP_E_EXCEPTION, reg.CheckScript(deep.c_str()));
}

TEST(AtlRegistrarScript, Replacements) {
  CRegObject reg;
  EXPECT_EQ(E_INVALIDARG, reg.AddReplacement(nullptr, u"x"));
  EXPECT_EQ(E_INVALIDARG, reg.AddReplacement(u"", u"x"));
  EXPECT_EQ(E_INVALIDARG, reg.AddReplacement(u"A", nullptr));
  EXPECT_EQ(S_OK, reg.AddReplacement(u"Name", u"x"));
  EXPECT_EQ(S_OK, reg.CheckScript(u"HKCU { %name% }"));
  EXPECT_EQ(S_OK, reg.ClearReplacements());
  EXPECT_EQ(DISP_E_EXCEPTION, reg.CheckScript(u"HKCU { %name% }"));
}

}  // namespace
