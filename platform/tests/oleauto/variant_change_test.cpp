/*
 * Checks VariantChangeType across numbers, text, booleans, currency, dates, arrays and objects,
 * mostly through tables of inputs with the expected result or error. FromText and ToText carry the
 * text conversions in both directions, while Real, Integer, Currency, Bool and Date build plain
 * source values that own nothing and need no clearing. Variants that receive or hold a string,
 * array or object reference are mostly ScopedVariant. Several tests convert a result back again,
 * and others check that a failed conversion leaves the destination as it was.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "oleauto_test_support.h"
#include "platform/oleauto.h"
#include "platform/utf.h"

namespace {

using oleauto_test::CountingObject;
using oleauto_test::ScopedBstr;
using oleauto_test::ScopedVariant;
using oleauto_test::Text;

// Converts the string `text` to vt.
HRESULT FromText(std::u16string_view text, VARTYPE vt, VARIANT* out, USHORT flags = 0) {
  // Holds the temporary string only for the length of the call, so the converted result must not
  // depend on it.
  ScopedVariant src;
  src->vt = VT_BSTR;
  src->bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  return VariantChangeType(out, &src.v, flags, vt);
}

// Converts src to text; an error shows as "error".
std::u16string ToText(const VARIANT& src, USHORT flags = 0) {
  ScopedVariant out;
  // A success that leaves another type than VT_BSTR also counts as an error, so bstrVal is never
  // read from the wrong union member.
  if (FAILED(VariantChangeType(&out, &src, flags, VT_BSTR)) || out->vt != VT_BSTR) return u"error";
  // Text yields a string object, which stays valid after out has gone.
  return Text(out->bstrVal);
}

VARIANT Real(double x) {
  VARIANT v;
  v.vt = VT_R8;
  v.dblVal = x;
  return v;
}

VARIANT Integer(LONGLONG x) {
  VARIANT v;
  v.vt = VT_I8;
  v.llVal = x;
  return v;
}

// VT_CY counts ten-thousandths: 15000 units are 1.5.
VARIANT Currency(LONGLONG units) {
  VARIANT v;
  v.vt = VT_CY;
  v.cyVal.int64 = units;
  return v;
}

VARIANT Bool(bool b) {
  VARIANT v;
  v.vt = VT_BOOL;
  // VARIANT_TRUE is -1, not 1, which is why the conversions of true below give -1.
  v.boolVal = b ? VARIANT_TRUE : VARIANT_FALSE;
  return v;
}

// A date is a day number with 12/30/1899 as day 0; the fraction is the time of day, so 0.75 is 6
// PM.
VARIANT Date(double d) {
  VARIANT v;
  v.vt = VT_DATE;
  v.date = d;
  return v;
}

// The integer an integer-typed variant holds, sign- or zero-extended.
__int128 IntegerOf(const VARIANT& v) {
  // The 128-bit result can hold both the lowest VT_I8 and the highest VT_UI8 value without a
  // change of sign.
  switch (v.vt) {
    case VT_I1:
      return v.cVal;
    case VT_UI1:
      return v.bVal;
    case VT_I2:
      return v.iVal;
    case VT_UI2:
      return v.uiVal;
    case VT_I4:
      return v.lVal;
    case VT_INT:
      return v.intVal;
    case VT_UI4:
      return v.ulVal;
    case VT_UINT:
      return v.uintVal;
    case VT_I8:
      return v.llVal;
    case VT_UI8:
      return v.ullVal;
    default:
      // Marks the test as failed but goes on, so a value still has to be returned.
      ADD_FAILURE() << "not an integer type: " << v.vt;
      return 0;
  }
}

// Ties go to the even neighbour: 2.5 gives 2 and 3.5 gives 4. Anything off the tie goes to the
// nearer integer, so 2.5001 gives 3. The largest input, 2147483646.5, goes down to an even value
// and stays inside VT_I4.
TEST(VariantChange, RealToIntegerRoundsHalfToEven) {
  const struct {
    double in;
    LONG out;
  } cases[] = {{1.5, 2}, {2.5, 2},    {-2.5, -2},  {0.5, 0},      {-0.5, 0},   {-1.5, -2},
               {3.5, 4}, {2.4999, 2}, {2.5001, 3}, {-2.5001, -3}, {1e-300, 0}, {2147483646.5, 2147483646}};
  for (const auto& c : cases) {
    ScopedVariant out;
    VARIANT in = Real(c.in);
    ASSERT_EQ(S_OK, VariantChangeType(&out, &in, 0, VT_I4)) << c.in;
    EXPECT_EQ(VT_I4, out->vt);
    EXPECT_EQ(c.out, out->lVal) << c.in;
  }
  // The same rule from VT_R4, VT_DATE and VT_CY sources.
  ScopedVariant out;
  VARIANT r4;
  r4.vt = VT_R4;
  // 2.5 is exact in a float, so this is a true tie.
  r4.fltVal = 2.5f;
  ASSERT_EQ(S_OK, VariantChangeType(&out, &r4, 0, VT_I2));
  EXPECT_EQ(2, out->iVal);
  VARIANT date = Date(3.5);
  // Day 3.5 is a tie between 3 and 4 and goes to the even 4.
  ASSERT_EQ(S_OK, VariantChangeType(&out, &date, 0, VT_UI1));
  EXPECT_EQ(4, out->bVal);
  const struct {
    LONGLONG units;
    LONG out;
  } currency[] = {{25000, 2}, {35000, 4}, {-25000, -2}, {25001, 3}, {5000, 0}, {15000, 2}, {4999, 0}};
  // 25000 units are exactly 2.5 and give 2, while 25001 units are 2.5001 and give 3; 4999 units
  // fall just short of the tie at 0.5.
  for (const auto& c : currency) {
    VARIANT cy = Currency(c.units);
    ASSERT_EQ(S_OK, VariantChangeType(&out, &cy, 0, VT_I4));
    EXPECT_EQ(c.out, out->lVal) << c.units;
  }
}

// The table pairs limits of each integer type with the neighbour one step outside. The last VT_UI8
// row and the last VT_I4 row lie far outside, the latter beyond even the range of a double.
TEST(VariantChange, IntegerRangesOverflowAtEachBoundary) {
  const struct {
    VARTYPE vt;
    const char16_t* text;
    bool fits;
  } cases[] = {
      {VT_I1, u"127", true},
      {VT_I1, u"128", false},
      {VT_I1, u"-128", true},
      {VT_I1, u"-129", false},
      {VT_UI1, u"255", true},
      {VT_UI1, u"256", false},
      {VT_UI1, u"0", true},
      {VT_UI1, u"-1", false},
      {VT_I2, u"32767", true},
      {VT_I2, u"32768", false},
      {VT_I2, u"-32768", true},
      {VT_I2, u"-32769", false},
      {VT_UI2, u"65535", true},
      {VT_UI2, u"65536", false},
      {VT_UI2, u"-1", false},
      {VT_I4, u"2147483647", true},
      {VT_I4, u"2147483648", false},
      {VT_I4, u"-2147483648", true},
      {VT_I4, u"-2147483649", false},
      {VT_INT, u"2147483647", true},
      {VT_INT, u"-2147483649", false},
      {VT_UI4, u"4294967295", true},
      {VT_UI4, u"4294967296", false},
      {VT_UI4, u"-1", false},
      {VT_UINT, u"4294967295", true},
      {VT_UINT, u"4294967296", false},
      {VT_I8, u"9223372036854775807", true},
      {VT_I8, u"9223372036854775808", false},
      {VT_I8, u"-9223372036854775808", true},
      {VT_I8, u"-9223372036854775809", false},
      {VT_UI8, u"18446744073709551615", true},
      {VT_UI8, u"18446744073709551616", false},
      {VT_UI8, u"-1", false},
      {VT_UI8, u"1e30", false},
      {VT_I4, u"1e400", false},
  };
  for (const auto& c : cases) {
    ScopedVariant out;
    const HRESULT hr = FromText(c.text, c.vt, &out.v);
    EXPECT_EQ(c.fits ? S_OK : DISP_E_OVERFLOW, hr) << platform::ToUtf8(c.text) << " as " << c.vt;
    if (c.fits && hr == S_OK) {
      EXPECT_EQ(c.vt, out->vt);
      // Converting back must reproduce the input digits, which catches a value that was cut or
      // changed sign although the call succeeded.
      EXPECT_EQ(platform::ToUtf8(c.text), platform::ToUtf8(ToText(out.v))) << "as " << c.vt;
    }
  }
  // The same limits from numeric sources: rounding happens before the check.
  const struct {
    VARIANT in;
    VARTYPE vt;
    bool fits;
  } numeric[] = {
      {Integer(127), VT_I1, true},        {Integer(128), VT_I1, false},   {Real(127.4), VT_I1, true},
      {Real(127.5), VT_I1, false},        {Real(-128.5), VT_I1, true},    {Integer(-1), VT_UI4, false},
      {Real(4294967295.4), VT_UI4, true}, {Real(-0.5), VT_UI1, true},     {Real(9.3e18), VT_I8, false},
      {Real(NAN), VT_I4, false},          {Real(INFINITY), VT_I8, false}, {Currency(INT64_MAX), VT_I4, false}};
  // 127.4 rounds to 127 and fits VT_I1, but 127.5 rounds to 128 and does not. -128.5 rounds to the
  // even -128 and fits, and -0.5 becomes 0, which an unsigned type accepts. NaN and infinity count
  // as overflow.
  for (const auto& c : numeric) {
    ScopedVariant out;
    EXPECT_EQ(c.fits ? S_OK : DISP_E_OVERFLOW, VariantChangeType(&out, &c.in, 0, c.vt))
        << "source type " << c.in.vt << " to " << c.vt;
  }
}

// Hexadecimal and octal text is a bit pattern of the target's width: &HFFFF is -1 as VT_I2 but
// 65535 as VT_I4 or VT_UI2. Decimal text follows the rounding rule, so 25e-1 gives 2.
// 2.50000000000000000001 must give 3, although the nearest double is exactly 2.5, so the extra
// digits have to count. A sign may follow the number, and parentheses mean negative.
TEST(VariantChange, ReadsNumbersInTheInvariantForm) {
  const struct {
    const char16_t* text;
    VARTYPE vt;
    long long value;
  } cases[] = {
      {u"42", VT_I4, 42},
      {u"  42  ", VT_I4, 42},
      {u"\t-7\r\n", VT_I4, -7},
      {u"+7", VT_I4, 7},
      {u"7-", VT_I4, -7},
      {u"7 +", VT_I4, 7},
      {u"(7)", VT_I4, -7},
      {u"- 7", VT_I4, -7},
      {u"1e3", VT_I4, 1000},
      {u"1.5E+2", VT_I4, 150},
      {u"25e-1", VT_I4, 2},
      {u"1D2", VT_I4, 100},
      {u"2.5", VT_I4, 2},
      {u"3.5", VT_I4, 4},
      {u"-2.5", VT_I4, -2},
      {u"0.5", VT_I4, 0},
      {u"2.50000000000000000001", VT_I4, 3},
      {u"1,000", VT_I4, 1000},
      {u"1,234,567", VT_I4, 1234567},
      {u"&H1F", VT_I4, 31},
      {u"&hff", VT_I4, 255},
      {u"&O17", VT_I4, 15},
      {u"&HFFFF", VT_I2, -1},
      {u"&HFFFF", VT_I4, 65535},
      {u"&HFFFF", VT_UI2, 65535},
      {u"&HFFFFFFFF", VT_I4, -1},
      {u"&HFF", VT_I1, -1},
      {u"&H8000000000000000", VT_I8, INT64_MIN},
      {u"0000123", VT_I4, 123},
      {u".5e1", VT_I4, 5},
      {u"5.", VT_I4, 5},
      {u"-0", VT_I4, 0},
      {u"12345678901234", VT_I8, 12345678901234},
  };
  for (const auto& c : cases) {
    ScopedVariant out;
    ASSERT_EQ(S_OK, FromText(c.text, c.vt, &out.v)) << platform::ToUtf8(c.text);
    EXPECT_EQ(c.vt, out->vt);
    // The table values all fit long long, so narrowing the 128-bit result loses nothing here.
    EXPECT_EQ(c.value, static_cast<long long>(IntegerOf(out.v))) << platform::ToUtf8(c.text);
  }
  const struct {
    const char16_t* text;
    double value;
  } reals[] = {{u"1.5", 1.5},
               {u" -2.5E-05 ", -2.5e-5},
               {u"1,234.5", 1234.5},
               {u"1e308", 1e308},
               {u"1e-400", 0.0},
               {u".25", 0.25},
               {u"&H10", 16.0},
               {u"0.1", 0.1},
               {u"123456789012345678901234567890", 1.2345678901234568e29}};
  for (const auto& c : reals) {
    ScopedVariant out;
    ASSERT_EQ(S_OK, FromText(c.text, VT_R8, &out.v)) << platform::ToUtf8(c.text);
    // The comparison is exact, so the text must give the nearest double. Too small a number such
    // as 1e-400 becomes 0 and is no error.
    EXPECT_EQ(c.value, out->dblVal) << platform::ToUtf8(c.text);
  }
}

TEST(VariantChange, RejectsTextThatIsNoNumber) {
  const char16_t* bad[] = {u"",      u"   ", u"abc",  u"1.2.3", u"1e",   u"1e+",   u"&H", u"&HG",  u"&X10",
                           u"12abc", u"--1", u"1 2",  u"(1",    u"(-1)", u",1",    u"1,", u"1,,0", u"Yes", 
                           u"$5",    u"1-2", u"0x10", u"-",     u"+-1",  u"1e3.5", u"."};
  for (const char16_t* text : bad) {
    // The same text is tried against several targets, because being no number must give the same
    // error for each of them, VT_BOOL included.
    for (VARTYPE vt : {VT_I4, VT_R8, VT_CY, VT_BOOL}) {
      ScopedVariant out;
      EXPECT_EQ(DISP_E_TYPEMISMATCH, FromText(text, vt, &out.v)) << '"' << platform::ToUtf8(text) << "\" as " << vt;
      // The destination started out empty and must not be touched by the failure.
      EXPECT_EQ(VT_EMPTY, out->vt);
    }
  }
  ScopedVariant out;
  // The digits need more than 64 bits. That is an overflow even for VT_R8, whose range is far
  // larger, because the pattern is read as an integer first.
  EXPECT_EQ(DISP_E_OVERFLOW, FromText(u"&H1FFFFFFFFFFFFFFFF", VT_R8, &out.v));
  EXPECT_EQ(DISP_E_OVERFLOW, FromText(u"1e309", VT_R8, &out.v));
  // 1e39 fits a double but is above the largest float, about 3.4e38.
  EXPECT_EQ(DISP_E_OVERFLOW, FromText(u"1e39", VT_R4, &out.v));
}

// A number that does not fit a double overflows whatever number it becomes,
// VT_BOOL included, and leaves the destination alone.
TEST(VariantChange, TextBeyondTheDoubleRangeOverflowsForEveryType) {
  for (const char16_t* text : {u"1e309", u"-1e309", u"1e400"}) {
    for (VARTYPE vt : {VT_I1, VT_I2, VT_I4, VT_I8, VT_UI1, VT_UI2, VT_UI4, VT_UI8, VT_INT, VT_UINT, VT_R4, VT_R8,
                       VT_CY, VT_BOOL}) {
      ScopedVariant out;
      EXPECT_EQ(DISP_E_OVERFLOW, FromText(text, vt, &out.v)) << '"' << platform::ToUtf8(text) << "\" as " << vt;
      EXPECT_EQ(VT_EMPTY, out->vt);
    }
  }
}

TEST(VariantChange, WritesNumbersAsThePlatformDoes) {
  const struct {
    double in;
    const char16_t* text;
  } reals[] = {{1.5, u"1.5"},
               {0.1, u"0.1"},
               {1e20, u"1E+20"},
               {-2.5e-5, u"-2.5E-05"},
               {100, u"100"},
               {0, u"0"},
               {-0.0, u"0"},
               {1e15, u"1E+15"},
               {123456789012345, u"123456789012345"},
               {1.0 / 3, u"0.333333333333333"},
               {0.0001, u"0.0001"},
               {0.00001, u"1E-05"},
               {1e100, u"1E+100"},
               {-1234.5678, u"-1234.5678"},
               {0.1 + 0.2, u"0.3"}};
  // Doubles are written with at most 15 significant digits, which turns 0.1 + 0.2 into 0.3. The
  // exponent form starts at 1E+15 on the large side and is used for 1E-05 on the small side, with
  // at least two exponent digits. Negative zero loses its sign.
  for (const auto& c : reals) EXPECT_EQ(c.text, ToText(Real(c.in))) << c.in;

  VARIANT r4;
  r4.vt = VT_R4;
  r4.fltVal = 0.1f;
  EXPECT_EQ(u"0.1", ToText(r4));
  r4.fltVal = 1.0f / 3;
  // A float gets at most 7 significant digits, so its inexact tail does not show.
  EXPECT_EQ(u"0.3333333", ToText(r4));
  r4.fltVal = 1.5e10f;
  EXPECT_EQ(u"1.5E+10", ToText(r4));

  // All 19 digits must come out, which a detour through a double would not allow.
  EXPECT_EQ(u"-9223372036854775808", ToText(Integer(INT64_MIN)));
  VARIANT u8;
  u8.vt = VT_UI8;
  u8.ullVal = UINT64_MAX;
  EXPECT_EQ(u"18446744073709551615", ToText(u8));
  VARIANT i1;
  i1.vt = VT_I1;
  i1.cVal = -5;
  EXPECT_EQ(u"-5", ToText(i1));

  // Trailing zeros of the four decimal places are dropped, and so is the point when nothing
  // follows it: 120000 units give 12.
  EXPECT_EQ(u"1.5", ToText(Currency(15000)));
  EXPECT_EQ(u"-0.0001", ToText(Currency(-1)));
  EXPECT_EQ(u"12", ToText(Currency(120000)));
  EXPECT_EQ(u"-922337203685477.5808", ToText(Currency(INT64_MIN)));
}

// Without a flag true is written as the number -1; either of the two flags turns it into a word.
// In the other direction the words are read in any case of letters and without a flag too, and
// other text has to be a number, where nonzero means true.
TEST(VariantChange, Booleans) {
  EXPECT_EQ(u"-1", ToText(Bool(true)));
  EXPECT_EQ(u"0", ToText(Bool(false)));
  EXPECT_EQ(u"True", ToText(Bool(true), VARIANT_ALPHABOOL));
  EXPECT_EQ(u"False", ToText(Bool(false), VARIANT_ALPHABOOL));
  EXPECT_EQ(u"True", ToText(Bool(true), VARIANT_LOCALBOOL));

  const struct {
    const char16_t* text;
    USHORT flags;
    HRESULT hr;
    // Not compared in the row that expects an error.
    VARIANT_BOOL value;
  } cases[] = {{u"True", VARIANT_ALPHABOOL, S_OK, VARIANT_TRUE},
               {u" false ", VARIANT_ALPHABOOL, S_OK, VARIANT_FALSE},
               {u"TRUE", VARIANT_LOCALBOOL, S_OK, VARIANT_TRUE},
               {u"True", 0, S_OK, VARIANT_TRUE},
               {u"false", 0, S_OK, VARIANT_FALSE},
               {u"Yes", VARIANT_ALPHABOOL, DISP_E_TYPEMISMATCH, 0},
               {u"0", 0, S_OK, VARIANT_FALSE},
               {u"0.0", 0, S_OK, VARIANT_FALSE},
               {u"2", 0, S_OK, VARIANT_TRUE},
               {u"-1", VARIANT_ALPHABOOL, S_OK, VARIANT_TRUE},
               {u"0.1", 0, S_OK, VARIANT_TRUE}};
  for (const auto& c : cases) {
    ScopedVariant out;
    ASSERT_EQ(c.hr, FromText(c.text, VT_BOOL, &out.v, c.flags)) << platform::ToUtf8(c.text);
    if (c.hr == S_OK) {
      EXPECT_EQ(VT_BOOL, out->vt);
      EXPECT_EQ(c.value, out->boolVal) << platform::ToUtf8(c.text);
    }
  }

  ScopedVariant out;
  VARIANT t = Bool(true);
  ASSERT_EQ(S_OK, VariantChangeType(&out, &t, 0, VT_I4));
  EXPECT_EQ(-1, out->lVal);
  ASSERT_EQ(S_OK, VariantChangeType(&out, &t, 0, VT_UI1));
  // True is -1 with all bits set, and a byte keeps the low eight of them. It does not overflow,
  // although the integer -1 does for an unsigned type.
  EXPECT_EQ(255, out->bVal);
  ASSERT_EQ(S_OK, VariantChangeType(&out, &t, 0, VT_R8));
  EXPECT_EQ(-1.0, out->dblVal);
  ASSERT_EQ(S_OK, VariantChangeType(&out, &t, 0, VT_CY));
  // -1 in ten-thousandths.
  EXPECT_EQ(-10000, out->cyVal.int64);
  VARIANT r = Real(0.25);
  ASSERT_EQ(S_OK, VariantChangeType(&out, &r, 0, VT_BOOL));
  // The test for zero is made on the unrounded value; rounding 0.25 first would give false.
  EXPECT_EQ(VARIANT_TRUE, out->boolVal);
  VARIANT zero = Integer(0);
  ASSERT_EQ(S_OK, VariantChangeType(&out, &zero, 0, VT_BOOL));
  EXPECT_EQ(VARIANT_FALSE, out->boolVal);
}

// An empty variant acts as the zero value of the target type. VT_NULL and VT_ERROR are no such
// default: they convert to their own type, and the other targets tried here are refused.
TEST(VariantChange, EmptyNullAndError) {
  VARIANT empty;
  VariantInit(&empty);
  ScopedVariant out;
  ASSERT_EQ(S_OK, VariantChangeType(&out, &empty, 0, VT_I4));
  EXPECT_EQ(VT_I4, out->vt);
  EXPECT_EQ(0, out->lVal);
  ASSERT_EQ(S_OK, VariantChangeType(&out, &empty, 0, VT_BSTR));
  ASSERT_EQ(VT_BSTR, out->vt);
  // The result is an allocated string of length 0, not a null pointer.
  ASSERT_NE(nullptr, out->bstrVal);
  EXPECT_EQ(0u, SysStringLen(out->bstrVal));
  ASSERT_EQ(S_OK, VariantChangeType(&out, &empty, 0, VT_BOOL));
  EXPECT_EQ(VARIANT_FALSE, out->boolVal);
  ASSERT_EQ(S_OK, VariantChangeType(&out, &empty, 0, VT_DATE));
  EXPECT_EQ(0.0, out->date);

  VARIANT null;
  null.vt = VT_NULL;
  EXPECT_EQ(DISP_E_TYPEMISMATCH, VariantChangeType(&out, &null, 0, VT_I4));
  EXPECT_EQ(DISP_E_TYPEMISMATCH, VariantChangeType(&out, &null, 0, VT_BSTR));
  ASSERT_EQ(S_OK, VariantChangeType(&out, &null, 0, VT_NULL));
  EXPECT_EQ(VT_NULL, out->vt);

  VARIANT error;
  error.vt = VT_ERROR;
  error.scode = DISP_E_PARAMNOTFOUND;
  ASSERT_EQ(S_OK, VariantChangeType(&out, &error, 0, VT_ERROR));
  EXPECT_EQ(VT_ERROR, out->vt);
  // The code passes through unchanged.
  EXPECT_EQ(DISP_E_PARAMNOTFOUND, out->scode);
  EXPECT_EQ(DISP_E_TYPEMISMATCH, VariantChangeType(&out, &error, 0, VT_I4));
  VARIANT four = Integer(4);
  // The refusal works in both directions: a number does not become an error code.
  EXPECT_EQ(DISP_E_TYPEMISMATCH, VariantChangeType(&out, &four, 0, VT_ERROR));
}

TEST(VariantChange, ToEmptyClears) {
  ScopedVariant v;
  v->vt = VT_BSTR;
  v->bstrVal = SysAllocString(u"gone");
  ScopedVariant out;
  ASSERT_EQ(S_OK, VariantChangeType(&out, &v.v, 0, VT_EMPTY));
  EXPECT_EQ(VT_EMPTY, out->vt);
  // With a separate destination the source keeps its string.
  EXPECT_EQ(u"gone", Text(v->bstrVal));
  ASSERT_EQ(S_OK, VariantChangeType(&v, &v.v, 0, VT_EMPTY));  // the BSTR is freed
  EXPECT_EQ(VT_EMPTY, v->vt);
}

TEST(VariantChange, InPlaceAndByReference) {
  ScopedVariant v;
  v->vt = VT_BSTR;
  v->bstrVal = SysAllocString(u" 42 ");
  // Source and destination are the same variant, so the string has to be read before it is freed
  // and replaced by the number.
  ASSERT_EQ(S_OK, VariantChangeType(&v, &v.v, 0, VT_I4));
  EXPECT_EQ(VT_I4, v->vt);
  EXPECT_EQ(42, v->lVal);
  ASSERT_EQ(S_OK, VariantChangeType(&v, &v.v, 0, VT_BSTR));
  EXPECT_EQ(u"42", Text(v->bstrVal));
  // Same type and same variant: freeing the old string before copying it would leave nothing valid
  // to copy.
  ASSERT_EQ(S_OK, VariantChangeType(&v, &v.v, 0, VT_BSTR));
  EXPECT_EQ(u"42", Text(v->bstrVal));

  LONG number = 7;
  VARIANT ref;
  ref.vt = VT_I4 | VT_BYREF;
  ref.plVal = &number;
  // The number is read through the pointer, and the result is an ordinary value without VT_BYREF.
  ASSERT_EQ(S_OK, VariantChangeType(&v, &ref, 0, VT_BSTR));
  EXPECT_EQ(u"7", Text(v->bstrVal));
  ASSERT_EQ(S_OK, VariantChangeType(&v, &ref, 0, VT_I4));
  EXPECT_EQ(VT_I4, v->vt);

  ScopedBstr text(SysAllocString(u"1.5"));
  ref.vt = VT_BSTR | VT_BYREF;
  ref.pbstrVal = &text.b;
  // Here the reference itself is overwritten by its result. The string it pointed to belongs to
  // text, so it must be neither freed nor changed, as the last check shows.
  ASSERT_EQ(S_OK, VariantChangeType(&ref, &ref, 0, VT_R8));
  EXPECT_EQ(VT_R8, ref.vt);
  EXPECT_EQ(1.5, ref.dblVal);
  EXPECT_EQ(u"1.5", Text(text.b));

  ScopedVariant inner;
  inner->vt = VT_UI2;
  inner->uiVal = 65535;
  ref.vt = VT_VARIANT | VT_BYREF;
  ref.pvarVal = &inner.v;
  // The reference leads to another variant, whose own type decides the conversion: 65535 fits
  // VT_I4 but not VT_I2.
  ASSERT_EQ(S_OK, VariantChangeType(&v, &ref, 0, VT_I4));
  EXPECT_EQ(65535, v->lVal);
  EXPECT_EQ(DISP_E_OVERFLOW, VariantChangeType(&v, &ref, 0, VT_I2));
}

TEST(VariantChange, FailureLeavesDestinationAlone) {
  ScopedVariant dest;
  dest->vt = VT_BSTR;
  dest->bstrVal = SysAllocString(u"keep");
  ScopedVariant out;
  VARIANT big = Integer(1000);
  // The destination holds a string, so it may be cleared only once the conversion has succeeded.
  // Both an overflow and a type mismatch are tried.
  EXPECT_EQ(DISP_E_OVERFLOW, VariantChangeType(&dest, &big, 0, VT_I1));
  EXPECT_EQ(DISP_E_TYPEMISMATCH, FromText(u"x", VT_I4, &dest.v));
  ASSERT_EQ(VT_BSTR, dest->vt);
  EXPECT_EQ(u"keep", Text(dest->bstrVal));
}

// Two errors are kept apart. DISP_E_BADVARTYPE is for a type the conversion does not handle at
// all, as target or as source; DISP_E_TYPEMISMATCH is for a known type with no path to the other,
// such as an array and a number.
TEST(VariantChange, UnsupportedTypes) {
  ScopedVariant out;
  VARIANT one = Integer(1);
  for (VARTYPE vt :
       {VARTYPE(VT_DECIMAL), VARTYPE(VT_RECORD), VARTYPE(15), VARTYPE(VT_VARIANT), VARTYPE(VT_VECTOR | VT_I4)}) {
    EXPECT_EQ(DISP_E_BADVARTYPE, VariantChangeType(&out, &one, 0, vt)) << vt;
  }
  VARIANT bad;
  bad.vt = 15;
  EXPECT_EQ(DISP_E_BADVARTYPE, VariantChangeType(&out, &bad, 0, VT_I4));
  bad.vt = VT_DECIMAL;
  EXPECT_EQ(DISP_E_BADVARTYPE, VariantChangeType(&out, &bad, 0, VT_I4));
  EXPECT_EQ(E_INVALIDARG, VariantChangeType(nullptr, &one, 0, VT_I4));
  EXPECT_EQ(E_INVALIDARG, VariantChangeType(&out, nullptr, 0, VT_I4));
  // None of the refused calls above may have written to the destination.
  EXPECT_EQ(VT_EMPTY, out->vt);

  ScopedVariant array;
  array->vt = VT_ARRAY | VT_I4;
  array->parray = SafeArrayCreateVector(VT_I4, 0, 1);
  EXPECT_EQ(DISP_E_TYPEMISMATCH, VariantChangeType(&out, &array.v, 0, VT_I4));
  EXPECT_EQ(DISP_E_TYPEMISMATCH, VariantChangeType(&out, &one, 0, VT_ARRAY | VT_I4));
  ASSERT_EQ(S_OK, VariantChangeType(&out, &array.v, 0, VT_ARRAY | VT_I4));
  // Converting an array to its own type makes a second array, so each variant has one of its own.
  EXPECT_NE(array->parray, out->parray);
}

// Text is rounded half to even at the fourth decimal place. 1.00005 is 10000.5 units and gives
// 10000, while 1.00015 is 10001.5 units and gives 10002.
TEST(VariantChange, Currency) {
  const struct {
    const char16_t* text;
    LONGLONG units;
  } cases[] = {{u"1.5", 15000},
               {u"1.00005", 10000},
               {u"1.00015", 10002},
               {u"-1.00005", -10000},
               {u"0.00004", 0},
               {u"12", 120000},
               {u"922337203685477.5807", INT64_MAX}};
  for (const auto& c : cases) {
    ScopedVariant out;
    ASSERT_EQ(S_OK, FromText(c.text, VT_CY, &out.v)) << platform::ToUtf8(c.text);
    EXPECT_EQ(c.units, out->cyVal.int64) << platform::ToUtf8(c.text);
  }
  ScopedVariant out;
  // One unit above the largest value that the last table row accepts.
  EXPECT_EQ(DISP_E_OVERFLOW, FromText(u"922337203685477.5808", VT_CY, &out.v));
  VARIANT r = Real(1.23456);
  ASSERT_EQ(S_OK, VariantChangeType(&out, &r, 0, VT_CY));
  // 1.23456 is 12345.6 units, which rounds to 12346.
  EXPECT_EQ(12346, out->cyVal.int64);
  VARIANT big = Integer(INT64_MAX);
  // The integer fits 64 bits, but not after scaling by 10000.
  EXPECT_EQ(DISP_E_OVERFLOW, VariantChangeType(&out, &big, 0, VT_CY));
  VARIANT cy = Currency(12345);
  ASSERT_EQ(S_OK, VariantChangeType(&out, &cy, 0, VT_R8));
  EXPECT_EQ(1.2345, out->dblVal);
}

// Midnight is left out when there is a date, and day 0 shows the time alone. For negative dates
// the fraction still counts forward: -1.25 is day -1, 12/29/1899, plus a quarter day, so 6 AM.
// Times are rounded to whole seconds, so 0.4 seconds past midnight shows no time and 0.6 seconds
// shows 12:00:01 AM.
TEST(VariantChange, DateText) {
  const struct {
    double date;
    const char16_t* text;
  } cases[] = {{36526, u"1/1/2000"},
               {36526.5, u"1/1/2000 12:00:00 PM"},
               {0, u"12:00:00 AM"},
               {0.75, u"6:00:00 PM"},
               {1, u"12/31/1899"},
               {-1.25, u"12/29/1899 6:00:00 AM"},
               {2958465, u"12/31/9999"},
               {-657434, u"1/1/0100"},
               {45000.0 + (13 * 3600 + 5 * 60 + 9) / 86400.0, u"3/15/2023 1:05:09 PM"},
               {36526.0 + 0.4 / 86400, u"1/1/2000"},
               {36526.0 + 0.6 / 86400, u"1/1/2000 12:00:01 AM"}};
  for (const auto& c : cases) {
    EXPECT_EQ(c.text, ToText(Date(c.date))) << c.date;
    ScopedVariant back;
    ASSERT_EQ(S_OK, FromText(c.text, VT_DATE, &back.v)) << platform::ToUtf8(c.text);
    // The text holds whole seconds only, so the way back may be off by up to half a second.
    EXPECT_NEAR(c.date, back->date, 0.5 / 86400) << platform::ToUtf8(c.text);
  }
}

TEST(VariantChange, ReadsOtherDateForms) {
  const double noon = 0.5;
  const struct {
    const char16_t* text;
    double date;
  } cases[] = {{u"2000-01-01", 36526},
               {u"2000-01-01 13:30", 36526 + 13.5 / 24},
               {u"2000-01-01T13:30:00", 36526 + 13.5 / 24},
               {u"2000/1/1", 36526},
               {u"1/1/00", 36526},
               {u"12/31/99", 36525},
               {u"1/1/30", 10959},
               {u" 13:00 ", 13.0 / 24},
               {u"12 PM", noon},
               {u"12:00 am", 0},
               {u"1:02:03.5", (3600 + 120 + 3.5) / 86400},
               {u"2/29/2000", 36585}};
  // Two-digit years are split between centuries: 00 gives 2000, while 30 and 99 give 1930 and
  // 1999. A time without a date falls on day 0.
  for (const auto& c : cases) {
    ScopedVariant out;
    ASSERT_EQ(S_OK, FromText(c.text, VT_DATE, &out.v)) << platform::ToUtf8(c.text);
    // 1e-9 days is under a tenth of a millisecond, so the half second in 1:02:03.5 must survive.
    EXPECT_NEAR(c.date, out->date, 1e-9) << platform::ToUtf8(c.text);
  }
  const char16_t* bad[] = {u"13/1/2000", u"2/30/2000", u"2/29/1900",  u"25:00", u"10:60",     u"13:00 PM", u"1.5",
                           u"abc",       u"1/1",       u"1/1/2000 x", u"",      u"1/1/99999", u"12:"};
  // Dates are checked against the calendar, so 2/29/1900 fails because 1900 was no leap year. The
  // text 1.5 is refused too, although a numeric variant may become a date.
  for (const char16_t* text : bad) {
    ScopedVariant out;
    EXPECT_EQ(DISP_E_TYPEMISMATCH, FromText(text, VT_DATE, &out.v)) << platform::ToUtf8(text);
  }
  ScopedVariant out;
  VARIANT far = Real(3e6);
  // The last valid day is 2958465, 12/31/9999. The early value below is one day before the first,
  // -657434, 1/1/0100.
  EXPECT_EQ(DISP_E_OVERFLOW, VariantChangeType(&out, &far, 0, VT_DATE));
  VARIANT early = Real(-657435);
  EXPECT_EQ(DISP_E_OVERFLOW, VariantChangeType(&out, &early, 0, VT_DATE));
  VARIANT d = Date(36526.25);
  ASSERT_EQ(S_OK, VariantChangeType(&out, &d, 0, VT_R8));
  EXPECT_EQ(36526.25, out->dblVal);
}

TEST(VariantChange, ObjectsConvertThroughTheirValue) {
  CountingObject object(42);
  {
    ScopedVariant v;
    v->vt = VT_DISPATCH;
    v->pdispVal = &object;
    // Assigning the raw pointer takes no reference, so this supplies the one that v gives up when
    // the block ends.
    object.AddRef();
    // The text comes from the value the object was built with, read through its dispatch
    // interface.
    EXPECT_EQ(u"42", ToText(v.v));
    ScopedVariant out;
    // The flag forbids reading the object's value, which leaves no way to a number.
    EXPECT_EQ(DISP_E_TYPEMISMATCH, VariantChangeType(&out, &v.v, VARIANT_NOVALUEPROP, VT_I4));
    ASSERT_EQ(S_OK, VariantChangeType(&out, &v.v, 0, VT_R8));
    EXPECT_EQ(42.0, out->dblVal);
    ASSERT_EQ(S_OK, VariantChangeType(&out, &v.v, 0, VT_UNKNOWN));
    EXPECT_EQ(VT_UNKNOWN, out->vt);
    // One reference for the object's owner, one for v and one for the interface pointer now in
    // out. The reads of the value must not leave any behind.
    EXPECT_EQ(3u, object.refs());
  }
  EXPECT_EQ(1u, object.refs());

  CountingObject plain(0, /*dispatchable=*/false);
  // Declared after plain, so it is destroyed first and releases its reference while the object
  // still exists.
  ScopedVariant v;
  v->vt = VT_UNKNOWN;
  v->punkVal = &plain;
  plain.AddRef();
  ScopedVariant out;
  // The object offers no dispatch interface, so it can neither become VT_DISPATCH nor supply a
  // value for VT_I4.
  EXPECT_EQ(DISP_E_TYPEMISMATCH, VariantChangeType(&out, &v.v, 0, VT_DISPATCH));
  EXPECT_EQ(DISP_E_TYPEMISMATCH, VariantChangeType(&out, &v.v, 0, VT_I4));
  // Just the owner and v: the failed attempts must not keep a reference.
  EXPECT_EQ(2u, plain.refs());
  VARIANT one = Integer(1);
  EXPECT_EQ(DISP_E_TYPEMISMATCH, VariantChangeType(&out, &one, 0, VT_DISPATCH));
}

}  // namespace
