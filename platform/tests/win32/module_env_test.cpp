// The command line and environment variables.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/module.h"
#include "platform/utf.h"
#include "testing/bytes.h"

namespace {

// Splits a command line the way the platform's argument parser does: blanks
// separate arguments outside quotes; 2n backslashes before a quote give n and
// the quote toggles quoting, 2n+1 give n and a literal quote; other
// backslashes are literal. Written independently of JoinCommandLine.
std::vector<std::u16string> SplitCommandLine(const std::u16string& line) {
  std::vector<std::u16string> arguments;
  size_t i = 0;
  const size_t n = line.size();
  for (;;) {
    while (i < n && (line[i] == u' ' || line[i] == u'\t')) ++i;
    // Blanks at the end of the line stop here before an argument is begun, so "a " gives one
    // argument and a blank line gives none.
    if (i >= n) break;
    std::u16string argument;
    bool quoted = false;
    while (i < n && (quoted || (line[i] != u' ' && line[i] != u'\t'))) {
      size_t backslashes = 0;
      while (i < n && line[i] == u'\\') {
        ++backslashes;
        ++i;
      }
      if (i < n && line[i] == u'"') {
        // Three backslashes and a quote give 3 / 2 = 1 backslash, and the odd one left over makes
        // the quote literal. Two and a quote also give one backslash, but the quote then only
        // toggles quoting.
        argument.append(backslashes / 2, u'\\');
        if (backslashes % 2 == 1) {
          argument.push_back(u'"');
        } else {
          quoted = !quoted;
        }
        ++i;
      } else {
        argument.append(backslashes, u'\\');
        if (i < n && (quoted || (line[i] != u' ' && line[i] != u'\t'))) argument.push_back(line[i++]);
      }
    }
    // Pushed even when empty, which is how a bare pair of quotes yields an empty argument.
    arguments.push_back(argument);
  }
  return arguments;
}

// In the row x\"y, the single backslash before the quote is doubled and one more escapes the
// quote, so three are written. A backslash at the end of a quoted argument is doubled too, or it
// would escape the closing quote.
TEST(CommandLine, QuotesWhatTheParserWouldSplit) {
  struct Case {
    std::vector<std::u16string> arguments;
    std::u16string line;
  };
  const Case cases[] = {
      {{u"prog", u"a", u"b"}, u"prog a b"},
      {{u"/opt/my tools/prog", u"x"}, u"\"/opt/my tools/prog\" x"},
      {{u"prog", u""}, u"prog \"\""},
      {{u"a\\b", u"c\\\\d"}, u"a\\b c\\\\d"},  // backslashes alone stay as they are
      {{u"say \"hi\""}, u"\"say \\\"hi\\\"\""},
      {{u"a\"b"}, u"\"a\\\"b\""},
      {{u"ends in\\"}, u"\"ends in\\\\\""},
      {{u"x\\\"y"}, u"\"x\\\\\\\"y\""},
      {{u"tab\there"}, u"\"tab\there\""},
      {{u"Zürich €"}, u"\"Zürich €\""},
  };
  for (const Case& c : cases) {
    // The expected line is checked both ways: the joiner must produce it, and the local parser
    // must read it back, so a wrong row cannot pass just because the joiner agrees with it.
    EXPECT_EQ(c.line, platform::JoinCommandLine(c.arguments)) << platform::ToUtf8(c.line);
    EXPECT_EQ(c.arguments, SplitCommandLine(c.line)) << platform::ToUtf8(c.line);
  }
}

// This covers the library's own splitter, which has two rules the helper above lacks: the first
// argument keeps its backslashes literal, and a doubled quote inside quotes gives one quote. The
// helper would read the latter as two toggles and drop both.
TEST(CommandLine, SplitsByThePlatformRules) {
  struct Case {
    std::u16string line;
    std::vector<std::u16string> arguments;
  };
  const Case cases[] = {
      {u"", {}},
      {u"   \t ", {}},
      {u"prog", {u"prog"}},
      {u"  prog  a\tb  ", {u"prog", u"a", u"b"}},
      // The program: up to the closing quote, backslashes as they are.
      {u"\"C:\\Program Files\\x.exe\" /I", {u"C:\\Program Files\\x.exe", u"/I"}},
      {u"\"/sys/msiexec.exe\" /I \"/p/SZRF Reader.msi\" /qb-! ALLUSERS=2 ",
       {u"/sys/msiexec.exe", u"/I", u"/p/SZRF Reader.msi", u"/qb-!", u"ALLUSERS=2"}},
      {u"pro\\g\\ x", {u"pro\\g\\", u"x"}},
      {u"\"unclosed program", {u"unclosed program"}},
      {u"\"\" a", {u"", u"a"}},
      // Empty arguments and quotes inside words.
      {u"p \"\" \"\"", {u"p", u"", u""}},
      {u"p a\"b c\"d", {u"p", u"ab cd"}},
      {u"p \"open to the end", {u"p", u"open to the end"}},
      {u"p \"a\"\"b\"", {u"p", u"a\"b"}},  // two quotes inside quotes: one quote
      // Backslashes: literal unless a quote follows.
      {u"p a\\b c\\\\d", {u"p", u"a\\b", u"c\\\\d"}},
      {u"p a\\\"b", {u"p", u"a\"b"}},            // 1 + quote: a quote
      {u"p a\\\\\"b c\"", {u"p", u"a\\b c"}},  // 2 + quote: one backslash, quoting starts
      {u"p a\\\\\\\"b", {u"p", u"a\\\"b"}},    // 3 + quote: one backslash and a quote
      {u"p \"ends\\\\\"", {u"p", u"ends\\"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.arguments, platform::SplitCommandLine(c.line)) << platform::ToUtf8(c.line);
  }
  // Whatever JoinCommandLine writes after a program splits back the same.
  const std::vector<std::u16string> arguments = {u"/opt/my tools/prog", u"", u"a\"b", u"ends in\\", u"x\\\"y",
                                                 u"tab\there", u"Zürich €", u"\\\\server\\share"};
  EXPECT_EQ(arguments, platform::SplitCommandLine(platform::JoinCommandLine(arguments)));
}

TEST(CommandLine, IsTheProcessArgumentsUnlessOverridden) {
  const std::string raw = sorv::testing::FileText("/proc/self/cmdline");
  std::vector<std::u16string> arguments;
  for (size_t start = 0; start < raw.size();) {
    // Each argument in the raw text ends with a NUL. For "a", "" and "b" the starts are 0, 2 and
    // 3, so the empty argument is kept as an empty string.
    size_t end = raw.find('\0', start);
    arguments.push_back(platform::ToUtf16(raw.substr(start, end - start)));
    start = end + 1;
  }
  // The pointer is kept, not just the text, because later checks need both: the old buffer must
  // still be readable during an override, and the same buffer must come back after it.
  const LPWSTR real = GetCommandLineW();
  ASSERT_NE(nullptr, real);
  EXPECT_EQ(arguments, SplitCommandLine(real));

  PlatformSetCommandLineForTesting(u"tool \"a b\" /x");
  EXPECT_EQ(std::u16string(u"tool \"a b\" /x"), GetCommandLineW());
  EXPECT_EQ(arguments, SplitCommandLine(real)) << "an earlier result must stay valid";
  // An empty string is an override in its own right; only a null pointer restores the real command
  // line.
  PlatformSetCommandLineForTesting(u"");
  EXPECT_EQ(std::u16string(), GetCommandLineW());
  PlatformSetCommandLineForTesting(nullptr);
  // Both sides are pointers, so this compares addresses, not text.
  EXPECT_EQ(real, GetCommandLineW());
}

// Sets a variable for one test and removes it afterwards.
class Environment : public ::testing::Test {
 protected:
  static constexpr const char16_t* kName = u"SORV_PLATFORM_TEST_VARIABLE";
  // Setting a null value removes the variable. The fixture does this even after a failed ASSERT,
  // so no value leaks into the next test.
  void TearDown() override { SetEnvironmentVariableW(kName, nullptr); }
};

TEST_F(Environment, GetReportsLengthOrNeededSize) {
  ASSERT_TRUE(SetEnvironmentVariableW(kName, u"Zürich \U0001F600"));  // 9 UTF-16 units
  struct Case {
    DWORD size;
    DWORD result;
    bool copied;
  };
  // When the value does not fit, the result is the size needed with the terminator, 9 + 1 = 10;
  // when it fits, it is the length without it, 9. Size 9 therefore fails: the text would fit but
  // not its terminator.
  const Case cases[] = {{0, 10, false}, {1, 10, false}, {9, 10, false}, {10, 9, true}, {64, 9, true}};
  for (const Case& c : cases) {
    // One unit more than the size passed in, so that the mark at buffer[c.size] shows a write past
    // the end.
    std::u16string buffer(c.size + 1, u'#');
    EXPECT_EQ(c.result, GetEnvironmentVariableW(kName, buffer.data(), c.size)) << "size " << c.size;
    if (c.copied) {
      EXPECT_EQ(std::u16string(u"Zürich \U0001F600"), buffer.c_str()) << "size " << c.size;
    }
    EXPECT_EQ(u'#', buffer[c.size]) << "wrote past the buffer, size " << c.size;
  }
  EXPECT_EQ(10u, GetEnvironmentVariableW(kName, nullptr, 0));
}

TEST_F(Environment, MissingEmptyAndRemoved) {
  char16_t buffer[8] = u"xxxxxxx";
  SetLastError(0);
  EXPECT_EQ(0u, GetEnvironmentVariableW(kName, buffer, 8));
  EXPECT_EQ(static_cast<DWORD>(ERROR_ENVVAR_NOT_FOUND), GetLastError());

  ASSERT_TRUE(SetEnvironmentVariableW(kName, u""));
  // The error is preset to the "not found" code, so a call that merely left it alone would fail
  // the check below. Both an empty and a missing variable return 0, and only the last error tells
  // them apart.
  SetLastError(ERROR_ENVVAR_NOT_FOUND);
  EXPECT_EQ(0u, GetEnvironmentVariableW(kName, buffer, 8));
  EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), GetLastError()) << "an empty value is not a missing one";
  EXPECT_EQ(u'\0', buffer[0]);
  // The one unit needed is the terminator of the empty value.
  EXPECT_EQ(1u, GetEnvironmentVariableW(kName, nullptr, 0));

  ASSERT_TRUE(SetEnvironmentVariableW(kName, nullptr));
  EXPECT_EQ(0u, GetEnvironmentVariableW(kName, buffer, 8));
  EXPECT_EQ(static_cast<DWORD>(ERROR_ENVVAR_NOT_FOUND), GetLastError());
}

TEST_F(Environment, RejectsBadNames) {
  // The names are empty, contain an equals sign, or begin with one.
  for (const char16_t* name : {u"", u"A=B", u"=C:"}) {
    SetLastError(0);
    EXPECT_FALSE(SetEnvironmentVariableW(name, u"x")) << platform::ToUtf8(name);
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
  }
  EXPECT_FALSE(SetEnvironmentVariableW(nullptr, u"x"));
  EXPECT_EQ(0u, GetEnvironmentVariableW(nullptr, nullptr, 0));
}

TEST_F(Environment, ExpandsKnownNamesOnly) {
  ASSERT_TRUE(SetEnvironmentVariableW(kName, u"/data"));
  struct Case {
    std::u16string source, expanded;
  };
  // A percent sign that closes an unknown name may still open the next one. In the fourth row the
  // unknown name is copied with its first percent only, and the second percent then starts the
  // known name, which becomes /data.
  const Case cases[] = {
      {u"%SORV_PLATFORM_TEST_VARIABLE%/x", u"/data/x"},
      {u"a%SORV_PLATFORM_TEST_VARIABLE%b%SORV_PLATFORM_TEST_VARIABLE%", u"a/datab/data"},
      {u"%SORV_NO_SUCH_VARIABLE_HERE%", u"%SORV_NO_SUCH_VARIABLE_HERE%"},
      {u"%SORV_NO_SUCH_VARIABLE_HERE%SORV_PLATFORM_TEST_VARIABLE%", u"%SORV_NO_SUCH_VARIABLE_HERE/data"},
      {u"100%", u"100%"},
      {u"%%", u"%%"},
      {u"", u""},
  };
  for (const Case& c : cases) {
    // Unlike GetEnvironmentVariableW, the result includes the terminator on success as well as on
    // a size query: "/data/x" has 7 units and gives 8 both times.
    const DWORD needed = static_cast<DWORD>(c.expanded.size() + 1);
    EXPECT_EQ(needed, ExpandEnvironmentStringsW(c.source.c_str(), nullptr, 0)) << platform::ToUtf8(c.source);
    std::u16string buffer(needed, u'#');
    EXPECT_EQ(needed, ExpandEnvironmentStringsW(c.source.c_str(), buffer.data(), needed));
    EXPECT_EQ(c.expanded, buffer.c_str()) << platform::ToUtf8(c.source);
  }
  char16_t small[4] = u"###";
  // The full 8 units are reported although the buffer holds 4, so a caller detects the failure by
  // comparing the result with its size.
  EXPECT_EQ(8u, ExpandEnvironmentStringsW(u"%SORV_PLATFORM_TEST_VARIABLE%/x", small, 4));
  EXPECT_EQ(std::u16string(u"###"), small) << "nothing is written when it does not fit";
}

}  // namespace
