#include <gtest/gtest.h>
#include <locale.h>

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "platform/strings.h"
#include "platform/utf.h"
#include "testing/child_process.h"
#include "testing/platform_values.h"

namespace {

using platform::Format;
using platform::FormatArg;
using platform::FormatChecked;
using platform::FormatError;
using platform::FormatProblem;

using sorv::testing::ExpectTexts;

TEST(Format, Integers) {
  ExpectTexts({
      {Format(u"%d", 42), u"42"},
      {Format(u"%5d|%-5d|", 42, 42), u"   42|42   |"},
      {Format(u"%05d %05d", 42, -42), u"00042 -0042"},
      {Format(u"%+d % d %+d", 42, 42, -42), u"+42  42 -42"},
      {Format(u"%.3d|%8.3d|%08.3d", 7, 7, 7), u"007|     007|     007"},  // 0 ignored with a precision
      {Format(u"[%.0d]", 0), u"[]"},
      {Format(u"%x %X %#x %#X %#x", 255, 255, 255, 255, 0), u"ff FF 0xff 0XFF 0"},
      {Format(u"%#10x|%-#10x|%#010x", 255, 255, 255), u"      0xff|0xff      |0x000000ff"},
      {Format(u"%o %#o %#o %#.3o", 8, 8, 0, 8), u"10 010 0 010"},
      {Format(u"%u %+u", -1, 5), u"4294967295 5"},
      {Format(u"%i", INT_MIN), u"-2147483648"},
      {Format(u"%hd %hu %hhd %hhu", 65535, 70000, 300, 300), u"-1 4464 44 44"},
      {Format(u"%ld %lu %lx", static_cast<LONG>(-5), static_cast<DWORD>(0xFFFFFFFF), static_cast<DWORD>(0xABC)),
       u"-5 4294967295 abc"},
      {Format(u"%I64d %lld %I64u", -9000000000LL, LLONG_MIN, 18446744073709551615ULL),
       u"-9000000000 -9223372036854775808 18446744073709551615"},
      {Format(u"%I64X %I32d %Id %zu %jd %td", 0x123456789ABCDEFULL, -7, static_cast<INT_PTR>(-3), size_t{7},
              intmax_t{-8}, ptrdiff_t{9}),
       u"123456789ABCDEF -7 -3 7 -8 9"},
      {Format(u"%*d|%-*d|%*d", 5, 42, 5, 42, -5, 42), u"   42|42   |42   "},
      {Format(u"%.*d|%.*d", 3, 7, -1, 7), u"007|7"},
  });
}

TEST(Format, StringsAndCharacters) {
  const char16_t* none = nullptr;
  ExpectTexts({
      {Format(u"%s|%5s|%-5s|%.2s", u"abc", u"abc", u"abc", u"abc"), u"abc|  abc|abc  |ab"},
      {Format(u"%s %.3s", none, none), u"(null) (nu"},
      {Format(u"%S %hs %ls %ws", "narrow", "gr\xC3\xBC\xC3\x9F", u"wide", u"wide"), u"narrow gr\u00FC\u00DF wide wide"},
      {Format(u"[%.1hs][%.2hs]", "\xC3\xBC\xC3\x9F", "\xF0\x9F\x98\x80x"), u"[\u00FC][\U0001F600]"},
      {Format(u"%S", static_cast<const char*>(nullptr)), u"(null)"},
      {Format(u"%c%3c%-3c|", u'A', u'B', u'C'), u"A  BC  |"},
      {Format(u"%lc %wc %C %hc", u'\u00DF', u'\u0436', 'x', 'y'), u"\u00DF \u0436 x y"},
      {Format(u"%C", 0xC3), u"\uFFFD"},  // a lone byte above 0x7F is not UTF-8
      {Format(u"100%% %s%%", u"sure"), u"100% sure%"},
  });
  // A precision lets the string end without a terminator.
  const char16_t unterminated[3] = {u'x', u'y', u'z'};
  EXPECT_EQ(u"xy", Format(u"%.2s", unterminated));
}

TEST(Format, FloatingPoint) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  volatile double zero = 0.0;
  const double indefinite = zero / zero;  // the x86 default NaN: sign set, no payload
  ExpectTexts({
      {Format(u"%f %f %f", 1.5, 0.1, -2.25), u"1.500000 0.100000 -2.250000"},
      {Format(u"%.2f %.0f %.1f %#.0f", 0.1, 2.5, 0.05, 3.0), u"0.10 2 0.1 3."},
      {Format(u"%e %E %.2e", 1e20, 1e20, 12345.678), u"1.000000e+20 1.000000E+20 1.23e+04"},
      {Format(u"%g %g %g %g %G", 1.5, 0.1, 1e20, 100000.0, 1e-10), u"1.5 0.1 1e+20 100000 1E-10"},
      {Format(u"%g %.3g %#g", 1000000.0, 3.14159, 1.5), u"1e+06 3.14 1.50000"},
      {Format(u"%10.3f|%-10.2f|%010.2f|%+.1f", 3.14159, 3.14159, -3.14159, 2.0),
       u"     3.142|3.14      |-000003.14|+2.0"},
      {Format(u"%Lf", 1.25L), u"1.250000"},
      {Format(u"%f %f %F %e", inf, -inf, inf, inf), u"inf -inf INF inf"},
      {Format(u"%f %f %G", nan, indefinite, indefinite), u"nan -nan(ind) -NAN(IND)"},
      {Format(u"%6.1f|%-6f|%06f|%+f", inf, inf, inf, inf), u"   inf|inf   |   inf|+inf"},
  });
  EXPECT_EQ(u"nan(snan)", Format(u"%f", std::numeric_limits<double>::signaling_NaN()));
}

TEST(Format, DecimalPointIgnoresTheCLocale) {
  locale_t german = newlocale(LC_NUMERIC_MASK, "de_DE.UTF-8", static_cast<locale_t>(nullptr));
  if (german == static_cast<locale_t>(nullptr)) GTEST_SKIP() << "no de_DE.UTF-8 locale installed";
  locale_t old = uselocale(german);
  const std::u16string text = Format(u"%.2f", 1.5);
  uselocale(old);
  freelocale(german);
  EXPECT_EQ(u"1.50", text);
}

TEST(Format, PointersAndUnknownConversions) {
  ExpectTexts({
      {Format(u"%p", reinterpret_cast<void*>(0x1234)), u"0000000000001234"},
      {Format(u"%20p|", reinterpret_cast<void*>(0xABCDEF)), u"    0000000000ABCDEF|"},
      // Unknown or unsupported conversions are written as they stand and take no argument.
      {Format(u"%y%d", 5), u"%y5"},
      {Format(u"%n%d", 6), u"%n6"},
      {Format(u"%-5k|%d", 7), u"%-5k|7"},
      {Format(u"50%"), u"50%"},
      {Format(u"%5"), u"%5"},
      {Format(u"%I6d", 8), u"%I6d"},  // I followed by something else than 32/64: I is pointer-sized, 6 breaks it
  });
}

TEST(Wsprintf, WritesAtMost1023Characters) {
  std::u16string longText(1500, u'x');
  std::vector<char16_t> out(1100, u'#');
  EXPECT_EQ(1023, wsprintfW(out.data(), u"%s", longText.c_str()));
  EXPECT_EQ(char16_t{0}, out[1023]);
  EXPECT_EQ(u'#', out[1024]);
  EXPECT_EQ(12, wsprintfW(out.data(), u"%s-%04X", u"Channel", 0x1F));
  EXPECT_EQ(u"Channel-001F", std::u16string(out.data()));
  SetLastError(0);
  EXPECT_EQ(0, wsprintfW(out.data(), nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
}

TEST(SwprintfS, FailsWholeWhenTooLong) {
  char16_t buffer[8];
  EXPECT_EQ(7, swprintf_s(buffer, 8, u"%s", u"1234567"));
  EXPECT_EQ(u"1234567", std::u16string(buffer));
  errno = 0;
  EXPECT_EQ(-1, swprintf_s(buffer, 8, u"%s", u"12345678"));
  EXPECT_EQ(ERANGE, errno);
  EXPECT_EQ(char16_t{0}, buffer[0]);
  errno = 0;
  EXPECT_EQ(-1, swprintf_s(buffer, 0, u"x"));
  EXPECT_EQ(EINVAL, errno);
  EXPECT_EQ(-1, swprintf_s(nullptr, 8, u"x"));
  // The array form takes the size from the array.
  EXPECT_EQ(3, swprintf_s(buffer, u"%d", 123));
  EXPECT_EQ(u"123", std::u16string(buffer));
}

TEST(StringCch, PrintfTruncatesAndReports) {
  char16_t dest[6];
  EXPECT_EQ(S_OK, StringCchPrintfW(dest, 6, u"%d-%d", 12, 34));
  EXPECT_EQ(u"12-34", std::u16string(dest));
  EXPECT_EQ(STRSAFE_E_INSUFFICIENT_BUFFER, StringCchPrintfW(dest, 6, u"%s", u"abcdefgh"));
  EXPECT_EQ(u"abcde", std::u16string(dest));
  EXPECT_EQ(STRSAFE_E_INVALID_PARAMETER, StringCchPrintfW(dest, 0, u"x"));
  EXPECT_EQ(STRSAFE_E_INVALID_PARAMETER, StringCchPrintfW(nullptr, 6, u"x"));
  EXPECT_EQ(STRSAFE_E_INVALID_PARAMETER, StringCchPrintfW(dest, size_t{STRSAFE_MAX_CCH} + 1, u"x"));
  EXPECT_EQ(STRSAFE_E_INVALID_PARAMETER, StringCchPrintfW(dest, 6, nullptr));
  EXPECT_EQ(char16_t{0}, dest[0]);
  EXPECT_EQ(STRSAFE_E_INSUFFICIENT_BUFFER, StringCchPrintfW(dest, 1, u"x"));
  EXPECT_EQ(char16_t{0}, dest[0]);
}

TEST(StringCch, AHugePrecisionCostsNoMoreThanTheOutput) {
#if defined(SORV_TESTING_SANITIZER_ALLOCATOR)
  GTEST_SKIP() << "an address space limit does not mix with the sanitizer's shadow memory";
#else
  // In a child with 256 MiB of address space to spare, far less than the
  // 2 GiB that 2^30 characters of zeros would take.
  EXPECT_EQ(0, sorv::testing::RunForked([] {
    if (!sorv::testing::LimitAddressSpace(size_t{256} << 20)) return 3;
    char16_t dest[6];
    if (StringCchPrintfW(dest, 6, u"%.1073741824d", 7) != STRSAFE_E_INSUFFICIENT_BUFFER) return 4;
    if (std::u16string(dest) != u"00000") return 5;
    std::vector<char16_t> out(1100);
    if (wsprintfW(out.data(), u"%-1073741824.1073741824x", 0xF) != 1023) return 6;
    if (std::u16string(out.data()) != std::u16string(1023, u'0')) return 7;
    return 0;
  }));
#endif
}

TEST(StringCch, CopyCatLength) {
  char16_t dest[6];
  EXPECT_EQ(S_OK, StringCchCopyW(dest, 6, u"abc"));
  EXPECT_EQ(S_OK, StringCchCatW(dest, 6, u"de"));
  EXPECT_EQ(u"abcde", std::u16string(dest));
  EXPECT_EQ(STRSAFE_E_INSUFFICIENT_BUFFER, StringCchCatW(dest, 6, u"f"));
  EXPECT_EQ(u"abcde", std::u16string(dest));
  EXPECT_EQ(STRSAFE_E_INSUFFICIENT_BUFFER, StringCchCopyW(dest, 3, u"xyz"));
  EXPECT_EQ(u"xy", std::u16string(dest));
  size_t length = 99;
  EXPECT_EQ(S_OK, StringCchLengthW(u"abcd", 5, &length));
  EXPECT_EQ(4u, length);
  EXPECT_EQ(STRSAFE_E_INVALID_PARAMETER, StringCchLengthW(u"abcd", 4, &length));
  EXPECT_EQ(0u, length);
}

TEST(FormatChecked, FormatsMatchingArguments) {
  std::u16string out;
  ASSERT_TRUE(FormatChecked(u"%s has %d items (%.1f%%) at %p", {u"Box", 3, 12.5, reinterpret_cast<void*>(0x10)}, &out));
  EXPECT_EQ(u"Box has 3 items (12.5%) at 0000000000000010", out);

  // Any string kind serves any string conversion; the argument says what it holds.
  ASSERT_TRUE(FormatChecked(u"%s|%hs|%S|%ls", {"gr\xC3\xBC\xC3\x9F", u"wide", std::string("std"), u"x"}, &out));
  EXPECT_EQ(u"gr\u00FC\u00DF|wide|std|x", out);

  const std::u16string owned = u"owned";
  ASSERT_TRUE(FormatChecked(
      u"%s %.3s %s %c", {owned, std::u16string_view(u"abcdef", 4), static_cast<const char16_t*>(nullptr), u'Z'}, &out));
  EXPECT_EQ(u"owned abc (null) Z", out);

  // Integers are read at the conversion's size, as printf would read them.
  ASSERT_TRUE(FormatChecked(u"%hd %d %lld %x", {65535, 0x100000001LL, LLONG_MIN, -1}, &out));
  EXPECT_EQ(u"-1 1 -9223372036854775808 ffffffff", out);

  ASSERT_TRUE(FormatChecked(u"%*d|%-*.*f|", {5, 42, 8, 2, 3.14159}, &out));
  EXPECT_EQ(u"   42|3.14    |", out);

  std::vector<FormatArg> args = {1, 2};
  ASSERT_TRUE(FormatChecked(u"%d", args, &out));  // unused arguments are allowed by default
  EXPECT_EQ(u"1", out);
}

TEST(FormatChecked, RefusesWhatWouldBeMisread) {
  struct Refusal {
    const char16_t* format;
    std::vector<FormatArg> args;
    FormatError error;
    size_t offset;
    size_t argument;
  };
  const Refusal cases[] = {
      {u"%d", {u"text"}, FormatError::kWrongArgumentKind, 0, 0},
      {u"%s", {42}, FormatError::kWrongArgumentKind, 0, 0},
      {u"x %f", {1}, FormatError::kWrongArgumentKind, 2, 0},
      {u"%d", {1.5}, FormatError::kWrongArgumentKind, 0, 0},
      {u"%p", {7}, FormatError::kWrongArgumentKind, 0, 0},
      {u"%c", {u"c"}, FormatError::kWrongArgumentKind, 0, 0},
      {u"%*d", {u"5", 1}, FormatError::kWrongArgumentKind, 0, 0},
      {u"%d and %d", {1}, FormatError::kMissingArgument, 7, 1},
      {u"%s", {}, FormatError::kMissingArgument, 0, 0},
      {u"%.*s", {3}, FormatError::kMissingArgument, 0, 1},
      {u"50% off", {}, FormatError::kMissingArgument, 2, 0},  // "% o" is a conversion
      {u"%n", {nullptr}, FormatError::kBadConversion, 0, 0},
      {u"ok %y", {}, FormatError::kBadConversion, 3, 0},
      {u"trailing %", {}, FormatError::kBadConversion, 9, 0},
      {u"%5000d", {1}, FormatError::kTooWide, 0, 0},
      {u"%.5000f", {1.0}, FormatError::kTooWide, 0, 0},
      {u"%*d", {100000, 1}, FormatError::kTooWide, 0, 1},
  };
  for (const Refusal& c : cases) {
    std::u16string out = u"stale";
    FormatProblem problem;
    EXPECT_FALSE(FormatChecked(c.format, c.args, &out, &problem)) << platform::ToUtf8(c.format);
    EXPECT_EQ(c.error, problem.error) << platform::ToUtf8(c.format);
    EXPECT_EQ(c.offset, problem.offset) << platform::ToUtf8(c.format);
    EXPECT_EQ(c.argument, problem.argument) << platform::ToUtf8(c.format);
    EXPECT_TRUE(out.empty());
  }
}

TEST(FormatChecked, CanRequireEveryArgument) {
  std::u16string out;
  FormatProblem problem;
  EXPECT_FALSE(FormatChecked(u"%d", {1, 2}, &out, &problem, platform::FormatCheck::kAllArgumentsUsed));
  EXPECT_EQ(FormatError::kUnusedArgument, problem.error);
  EXPECT_EQ(1u, problem.argument);
  EXPECT_TRUE(FormatChecked(u"%d %d", {1, 2}, &out, &problem, platform::FormatCheck::kAllArgumentsUsed));
  EXPECT_EQ(FormatError::kNone, problem.error);
}

TEST(FormatChecked, DescribesTheArgumentsOfAFormat) {
  using Kind = FormatArg::Kind;
  std::vector<Kind> original, translated;
  ASSERT_TRUE(platform::FormatArgumentKinds(u"Value %d of %s (%*.*f, %p)%%", &original));
  EXPECT_EQ(
      (std::vector<Kind>{Kind::kInteger, Kind::kString, Kind::kInteger, Kind::kInteger, Kind::kDouble, Kind::kPointer}),
      original);
  // A translation that swapped its conversions no longer fits the call.
  ASSERT_TRUE(platform::FormatArgumentKinds(u"Wert %s von %d", &translated));
  EXPECT_NE(std::vector<Kind>(original.begin(), original.begin() + 2), translated);
  EXPECT_FALSE(platform::FormatArgumentKinds(u"%q", &translated));
  EXPECT_TRUE(translated.empty());
}

}  // namespace
