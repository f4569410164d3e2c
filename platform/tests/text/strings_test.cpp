/*
 * Exercises the platform's Windows-style string functions with literal inputs: code page
 * conversion, the lstr and Str families, case mapping and string comparison. The tests are
 * independent of each other, and the conversion tests near the top share one sample text held in
 * both UTF-8 and UTF-16. Two conventions recur: a length of -1 means a terminated string, and a
 * failing call returns 0 with the reason in the last error. That error is thread-wide state, so
 * tests clear it before the calls whose code they check.
 */
#include "platform/strings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "platform/messages.h"
#include "platform/utf.h"

namespace {

// "Grüße 😀": ü and ß take two UTF-8 bytes, the emoji four bytes and two UTF-16 units.
const char kUtf8[] =
    "Gr\xC3\xBC\xC3\x9F"
    "e \xF0\x9F\x98\x80";
// Eight units: six for the letters and the space, two for the surrogate pair.
const char16_t kUtf16[] = u"Gr\u00FC\u00DFe \U0001F600";

TEST(CodePages, ProbeThenConvertIncludesTerminatorForMinusOne) {
  // A null buffer of size 0 asks only for the size. Because -1 includes the terminator in the
  // input, it is counted in the answer and written by the second call.
  const int needed = MultiByteToWideChar(CP_UTF8, 0, kUtf8, -1, nullptr, 0);
  ASSERT_EQ(9, needed);  // 8 units + terminator
  char16_t wide[9];
  ASSERT_EQ(9, MultiByteToWideChar(CP_UTF8, 0, kUtf8, -1, wide, 9));
  EXPECT_EQ(std::u16string(kUtf16), std::u16string(wide));

  const int bytes = WideCharToMultiByte(CP_UTF8, 0, kUtf16, -1, nullptr, 0, nullptr, nullptr);
  // The two UTF-8 literals join into 12 bytes plus the terminator, so sizeof gives 13. The ASSERT
  // keeps the next call within the array of that size.
  ASSERT_EQ(static_cast<int>(sizeof kUtf8), bytes);
  char narrow[sizeof kUtf8];
  ASSERT_EQ(bytes, WideCharToMultiByte(CP_UTF8, 0, kUtf16, -1, narrow, bytes, nullptr, nullptr));
  EXPECT_STREQ(kUtf8, narrow);
}

TEST(CodePages, ExplicitLengthWritesNoTerminator) {
  char16_t wide[4] = {u'x', u'x', u'x', u'x'};
  // An explicit length converts just those characters. The fourth unit keeps its 'x', so a caller
  // must terminate the result itself or use the returned count.
  ASSERT_EQ(3, MultiByteToWideChar(CP_ACP, 0, "abc", 3, wide, 4));
  EXPECT_EQ(u'c', wide[2]);
  EXPECT_EQ(u'x', wide[3]);
}

TEST(CodePages, TooSmallBufferFailsAndLeavesItUntouched) {
  char16_t wide[3] = {u'x', u'x', u'x'};
  SetLastError(0);
  // "abcd" with its terminator needs 5 units and only 3 are offered. The first unit is still 'x'
  // afterwards, so nothing is written before the size is known to suffice.
  EXPECT_EQ(0, MultiByteToWideChar(CP_UTF8, 0, "abcd", -1, wide, 3));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
  EXPECT_EQ(u'x', wide[0]);

  char narrow[2];
  // One character can need more than one byte: U+00FC takes two in UTF-8, so a buffer of one byte
  // is too small even for a single unit.
  EXPECT_EQ(0, WideCharToMultiByte(CP_UTF8, 0, u"\u00FC", 1, narrow, 1, nullptr, nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
}

TEST(CodePages, BadArgumentsAndFlags) {
  char16_t wide[8];
  struct Case {
    // Each call is wrapped in a function so that it runs inside the loop, after the last error was
    // cleared, and not while the table is being built.
    std::function<int()> call;
    DWORD error;
  };
  // Among these cases, -1 is the only negative length accepted, so -2 fails, and so does a length
  // of 0. An output size without a buffer is an error, unlike the size query with null and 0. A
  // default character is refused for UTF-8.
  const Case cases[] = {
      {[&] { return MultiByteToWideChar(CP_UTF8, 0, nullptr, -1, wide, 8); }, ERROR_INVALID_PARAMETER},
      {[&] { return MultiByteToWideChar(CP_UTF8, 0, "a", 0, wide, 8); }, ERROR_INVALID_PARAMETER},
      {[&] { return MultiByteToWideChar(CP_UTF8, 0, "a", -2, wide, 8); }, ERROR_INVALID_PARAMETER},
      {[&] { return MultiByteToWideChar(CP_UTF8, 0, "a", 1, nullptr, 8); }, ERROR_INVALID_PARAMETER},
      {[&] { return MultiByteToWideChar(1252, 0, "a", 1, wide, 8); }, ERROR_INVALID_PARAMETER},
      {[&] { return MultiByteToWideChar(CP_UTF8, 0x4, "a", 1, wide, 8); }, ERROR_INVALID_FLAGS},
      {[&] { return WideCharToMultiByte(CP_UTF8, 0, u"a", 1, nullptr, 4, nullptr, nullptr); }, ERROR_INVALID_PARAMETER},
      {[&] { return WideCharToMultiByte(CP_UTF8, 0, u"a", 1, nullptr, 0, "?", nullptr); }, ERROR_INVALID_PARAMETER},
      {[&] { return WideCharToMultiByte(CP_UTF8, 0, u"a", 0, nullptr, 0, nullptr, nullptr); }, ERROR_INVALID_PARAMETER},
      {[&] { return WideCharToMultiByte(CP_UTF8, 0x1, u"a", 1, nullptr, 0, nullptr, nullptr); }, ERROR_INVALID_FLAGS},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SetLastError(0);
    EXPECT_EQ(0, cases[i].call()) << "case " << i;
    EXPECT_EQ(cases[i].error, GetLastError()) << "case " << i;
  }
}

TEST(CodePages, InvalidSequencesBecomeReplacementUnlessRefused) {
  const char bad[] = "a\xC3(b\xED\xA0\x80";  // truncated sequence, then an encoded surrogate
  char16_t wide[16];
  // 0xC3 announces a two-byte character, but '(' cannot continue it. Only the lead byte is
  // replaced, and '(' must survive as a character of its own. The total is checked just for being
  // positive, so the number of replacements for the encoded surrogate is left open.
  const int n = MultiByteToWideChar(CP_UTF8, 0, bad, -1, wide, 16);
  ASSERT_GT(n, 0);
  EXPECT_EQ(u'a', wide[0]);
  EXPECT_EQ(char16_t{0xFFFD}, wide[1]);
  EXPECT_EQ(u'(', wide[2]);

  SetLastError(0);
  EXPECT_EQ(0, MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bad, -1, wide, 16));
  EXPECT_EQ(static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION), GetLastError());
  // With the strict flag valid text still converts: three characters and the terminator make 4.
  EXPECT_EQ(4, MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "ok!", -1, wide, 16));
}

TEST(CodePages, UnpairedSurrogates) {
  const char16_t lone[] = {u'a', 0xD800, u'b', 0};
  char narrow[16];
  // The lone surrogate becomes U+FFFD, which takes three bytes, so 1 + 3 + 1 gives 5. The length
  // of 3 leaves out the terminator, hence memcmp in place of a string comparison.
  ASSERT_EQ(5, WideCharToMultiByte(CP_UTF8, 0, lone, 3, narrow, 16, nullptr, nullptr));
  EXPECT_EQ(0, std::memcmp(narrow,
                           "a\xEF\xBF\xBD"
                           "b",
                           5));

  SetLastError(0);
  EXPECT_EQ(0, WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, lone, 3, narrow, 16, nullptr, nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION), GetLastError());

  // The "ANSI" code page writes the default character and says so.
  BOOL usedDefault = FALSE;
  ASSERT_EQ(3, WideCharToMultiByte(CP_ACP, 0, lone, 3, narrow, 16, "#", &usedDefault));
  EXPECT_EQ(0, std::memcmp(narrow, "a#b", 3));
  EXPECT_TRUE(usedDefault);
  // usedDefault is still true from the call before, so the check below shows that the function
  // also writes FALSE and does not merely set the flag when needed.
  ASSERT_EQ(2, WideCharToMultiByte(CP_ACP, 0, u"ab", 2, narrow, 16, nullptr, &usedDefault));
  EXPECT_FALSE(usedDefault);
}

TEST(Lstr, CopyConcatenateAndLength) {
  char16_t buffer[16];
  // Copying and appending return the destination on success and null when a pointer is null, so
  // the result can be tested.
  EXPECT_EQ(buffer, lstrcpyW(buffer, u"abc"));
  EXPECT_EQ(buffer, lstrcatW(buffer, u"def"));
  EXPECT_EQ(std::u16string(u"abcdef"), buffer);
  EXPECT_EQ(6, lstrlenW(buffer));
  EXPECT_EQ(0, lstrlenW(nullptr));
  EXPECT_EQ(nullptr, lstrcpyW(nullptr, u"x"));
  EXPECT_EQ(nullptr, lstrcatW(buffer, nullptr));

  char16_t small[4] = {u'x', u'x', u'x', u'x'};
  // The count includes the terminator: 4 leaves room for three characters. A count of 0 leaves no
  // room even for that, so the buffer is not touched.
  EXPECT_EQ(small, lstrcpynW(small, u"abcdef", 4));
  EXPECT_EQ(std::u16string(u"abc"), small);  // always terminated
  lstrcpynW(small, u"zz", 0);                // writes nothing
  EXPECT_EQ(std::u16string(u"abc"), small);
}

TEST(Lstr, OrdinalComparisonWithNulls) {
  EXPECT_LT(lstrcmpW(u"ABC", u"abc"), 0);  // code unit order: upper case first
  EXPECT_EQ(0, lstrcmpiW(u"Stra\u00DFe", u"STRA\u00DFE"));
  EXPECT_EQ(0, lstrcmpiW(u"\u00E4rger", u"\u00C4RGER"));
  EXPECT_GT(lstrcmpW(u"abd", u"abc"), 0);
  EXPECT_LT(lstrcmpW(u"ab", u"abc"), 0);
  // Null is a valid argument with a fixed place in the order: below the empty string and equal to
  // another null.
  EXPECT_LT(lstrcmpW(nullptr, u""), 0);
  EXPECT_GT(lstrcmpiW(u"", nullptr), 0);
  EXPECT_EQ(0, lstrcmpW(nullptr, nullptr));
}

TEST(CaseMapping, StringAndSingleCharacterForms) {
  // The mapping works in place, so a character must map to exactly one unit. That keeps U+00DF
  // unchanged, while U+00FF becomes U+0178, which lies outside Latin-1.
  char16_t text[] = u"Gr\u00FC\u00DFe \u0436 \u00FF i";
  EXPECT_EQ(text, CharUpperW(text));
  EXPECT_EQ(std::u16string(u"GR\u00DC\u00DFE \u0416 \u0178 I"), text);  // ß has no single upper case
  EXPECT_EQ(text, CharLowerW(text));
  EXPECT_EQ(std::u16string(u"gr\u00FC\u00DFe \u0436 \u00FF i"), text);

  // A pointer with a zero high part carries one character.
  auto single = reinterpret_cast<LPWSTR>(static_cast<uintptr_t>(u'q'));
  EXPECT_EQ(static_cast<uintptr_t>(u'Q'), reinterpret_cast<uintptr_t>(CharUpperW(single)));
  auto upper = reinterpret_cast<LPWSTR>(static_cast<uintptr_t>(0xC4));
  EXPECT_EQ(uintptr_t{0xE4}, reinterpret_cast<uintptr_t>(CharLowerW(upper)));

  char16_t buffer[] = u"abcdef";
  // The counted forms change just the given number of units and return that number, so "def" stays
  // lower case without a terminator in between.
  EXPECT_EQ(3u, CharUpperBuffW(buffer, 3));
  EXPECT_EQ(std::u16string(u"ABCdef"), buffer);
  EXPECT_EQ(2u, CharLowerBuffW(buffer, 2));
  EXPECT_EQ(std::u16string(u"abCdef"), buffer);
}

TEST(CaseMapping, FoldLowerInvertsFoldUpper) {
  // Characters that a fold changes must come back through the opposite fold. This rules out
  // mappings that merge two characters: if U+0130 folded down to 'i', folding up would give 'I'
  // and the check would fail. The range covers Latin, Greek and the basic Cyrillic block.
  for (char32_t c = 0; c < 0x500; ++c) {
    const char16_t lower = platform::FoldLower(static_cast<char16_t>(c));
    if (lower != c) {
      EXPECT_EQ(static_cast<char16_t>(c), platform::FoldUpper(lower)) << std::hex << static_cast<unsigned>(c);
    }
    const char16_t upper = platform::FoldUpper(static_cast<char16_t>(c));
    if (upper != c) {
      EXPECT_EQ(static_cast<char16_t>(c), platform::FoldLower(upper)) << std::hex << static_cast<unsigned>(c);
    }
  }
}

TEST(CompareString, Table) {
  struct Case {
    DWORD flags;
    const char16_t* a;
    int na;
    const char16_t* b;
    int nb;
    int expected;
  };
  // The expected values are the CSTR constants, where equality is 2 and not 0. Zero is kept for
  // failure, so a result must not be tested like that of strcmp. Ignoring symbols skips the
  // hyphen, the full stop and the space.
  const Case cases[] = {
      {0, u"abc", -1, u"abc", -1, CSTR_EQUAL},
      {0, u"abc", -1, u"abd", -1, CSTR_LESS_THAN},
      {0, u"b", -1, u"abc", -1, CSTR_GREATER_THAN},
      {0, u"ab", -1, u"abc", -1, CSTR_LESS_THAN},
      {0, u"Z", -1, u"a", -1, CSTR_LESS_THAN},  // ordinal: 'Z' < 'a'
      {0, u"abc", -1, u"ABC", -1, CSTR_GREATER_THAN},
      {NORM_IGNORECASE, u"abc", -1, u"ABC", -1, CSTR_EQUAL},
      {LINGUISTIC_IGNORECASE, u"\u00E9t\u00E9", -1, u"\u00C9T\u00C9", -1, CSTR_EQUAL},
      {NORM_IGNORECASE, u"\u0430\u0431", -1, u"\u0410\u0411", -1, CSTR_EQUAL},
      {0, u"abcdef", 3, u"abcxyz", 3, CSTR_EQUAL},  // counted, not terminated
      {0, u"abc", -5, u"abc", 3, CSTR_EQUAL},       // any negative count: terminated
      {0, u"", 0, u"", -1, CSTR_EQUAL},
      {0, u"a\0b", 3, u"a\0c", 3, CSTR_LESS_THAN},  // counted strings may hold zeros
      {NORM_IGNORESYMBOLS, u"co-op", -1, u"coop", -1, CSTR_EQUAL},
      {NORM_IGNORESYMBOLS | NORM_IGNORECASE, u"A.B C", -1, u"abc", -1, CSTR_EQUAL},
      {NORM_IGNOREWIDTH | SORT_STRINGSORT, u"x", -1, u"y", -1, CSTR_LESS_THAN},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(c.expected, CompareStringW(LOCALE_INVARIANT, c.flags, c.a, c.na, c.b, c.nb)) << "case " << i;
  }
}

TEST(CompareString, Failures) {
  SetLastError(0);
  EXPECT_EQ(0, CompareStringW(0, 0, nullptr, -1, u"a", -1));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
  // Digit sorting is refused, not silently ignored, so a caller cannot receive an order it did not
  // ask for.
  EXPECT_EQ(0, CompareStringW(0, SORT_DIGITSASNUMBERS, u"a", -1, u"a", -1));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_FLAGS), GetLastError());
  EXPECT_EQ(0, CompareStringW(0, 0x40000000, u"a", -1, u"a", -1));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_FLAGS), GetLastError());
}

TEST(CompareString, Ordinal) {
  EXPECT_EQ(CSTR_EQUAL, CompareStringOrdinal(u"Key", -1, u"KEY", -1, TRUE));
  // Without case folding the second characters decide: 'e' is 0x65 and 'E' is 0x45, so "Key" comes
  // after "KEY".
  EXPECT_EQ(CSTR_GREATER_THAN, CompareStringOrdinal(u"Key", -1, u"KEY", -1, FALSE));
  EXPECT_EQ(CSTR_LESS_THAN, CompareStringOrdinal(u"Ke", 2, u"Key", 3, TRUE));
  SetLastError(0);
  // Only -1 stands for a terminated string here, while CompareStringW takes any negative count
  // that way.
  EXPECT_EQ(0, CompareStringOrdinal(u"a", -2, u"a", -1, FALSE));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
  EXPECT_EQ(0, CompareStringOrdinal(u"a", -1, nullptr, -1, FALSE));
}

TEST(StrHelpers, SearchAndCompare) {
  const char16_t* hay = u"Measurement Channel 12";
  // "Measurement " has 12 characters, so the match starts at offset 12, and the result points into
  // the searched text itself.
  EXPECT_EQ(hay + 12, StrStrIW(hay, u"CHANNEL"));
  EXPECT_EQ(nullptr, StrStrW(hay, u"CHANNEL"));
  EXPECT_EQ(hay + 12, StrStrW(hay, u"Channel"));
  // An empty search text finds nothing, unlike strstr, which would return the start. The next case
  // begins matching at the final "12" and must stop at the terminator.
  EXPECT_EQ(nullptr, StrStrIW(hay, u""));
  EXPECT_EQ(nullptr, StrStrIW(hay, u"12 and more"));
  EXPECT_EQ(nullptr, StrStrIW(nullptr, u"a"));

  EXPECT_EQ(0, StrCmpIW(u"Alpha", u"aLPHA"));
  EXPECT_LT(StrCmpW(u"Alpha", u"aLPHA"), 0);
  // The first seven characters, "Channel", agree apart from case; the eighth, A against B, makes
  // the strings differ.
  EXPECT_EQ(0, StrCmpNIW(u"ChannelA", u"CHANNELB", 7));
  EXPECT_NE(0, StrCmpNIW(u"ChannelA", u"CHANNELB", 8));
  EXPECT_EQ(0, StrCmpNW(u"abc", u"abd", 2));
  EXPECT_EQ(0, _wcsicmp(u"Path", u"PATH"));
  EXPECT_EQ(0, _wcsnicmp(u"PathA", u"PATHB", 4));
  EXPECT_GT(_wcsicmp(u"b", u"A"), 0);
  EXPECT_EQ(0u, platform::StrLen(nullptr));
  EXPECT_EQ(3u, platform::StrLen(u"abc"));
  // The length is capped at the limit, so at most two units of "abc" are counted.
  EXPECT_EQ(2u, platform::StrLenN(u"abc", 2));
  EXPECT_EQ(u"\u00C4BC", platform::ToUpper(u"\u00E4bc"));
  EXPECT_EQ(u"\u00E4bc", platform::ToLower(u"\u00C4BC"));
}

}  // namespace
