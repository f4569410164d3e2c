// FormatMessageW with caller texts and the system texts; LocalAlloc.
#include "platform/messages.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdlib>
#include <string>

#include "platform/utf.h"
#include "testing/platform_values.h"

namespace {

// FormatMessageW(FROM_STRING | ALLOCATE_BUFFER) with a va_list; returns the
// text, or "<error N>".
std::u16string FromString(DWORD flags, const char16_t* text, ...) {
  // The arguments travel as a va_list, so each one is read with the type its insert's format
  // names: an int for !d!, a 64-bit value for !I64d!. A test row must pass C++ types that match
  // its formats.
  va_list args;
  va_start(args, text);
  LPWSTR buffer = nullptr;
  // With ALLOCATE_BUFFER the buffer parameter is really the address of a pointer that the call
  // fills in, hence the cast of &buffer. The size of 0 sets no minimum for the allocation.
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ALLOCATE_BUFFER | flags, text, 0, 0,
                                 reinterpret_cast<LPWSTR>(&buffer), 0, &args);
  va_end(args);
  // Zero counts as failure, so a message that formats to an empty text would also be reported as
  // an error here. The code appears in decimal, which is why rows below expect strings such as
  // "<error 87>".
  if (n == 0) return u"<error " + platform::ToUtf16(std::to_string(GetLastError())) + u">";
  // The text is copied out by its returned length before the block goes back to LocalFree, which
  // returns null once it has released it.
  std::u16string result(buffer, n);
  EXPECT_EQ(nullptr, LocalFree(buffer));
  return result;
}

// The same with FORMAT_MESSAGE_ARGUMENT_ARRAY.
std::u16string FromArray(DWORD flags, const char16_t* text, const DWORD_PTR* args) {
  // The buffer is fixed, so a result of 256 characters or more would not fit with its terminator
  // and would come back as an error text, not as a shortened string.
  char16_t buffer[256];
  // With ARGUMENT_ARRAY the last parameter points to an array of pointer-sized slots although its
  // type still says va_list*. Both casts only satisfy that signature.
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ARGUMENT_ARRAY | flags, text, 0, 0, buffer,
                                 256, reinterpret_cast<va_list*>(const_cast<DWORD_PTR*>(args)));
  if (n == 0) return u"<error " + platform::ToUtf16(std::to_string(GetLastError())) + u">";
  return std::u16string(buffer, n);
}

// No arguments are ever passed, so the default flag leaves inserts such as the %1 of
// STG_E_FILENOTFOUND in the text. A caller that replaces the flags must expect a refusal for texts
// with inserts.
std::u16string System(DWORD code, DWORD flags = FORMAT_MESSAGE_IGNORE_INSERTS, DWORD lang = 0) {
  char16_t buffer[512];
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | flags, nullptr, code, lang, buffer, 512, nullptr);
  if (n == 0) return u"<error " + platform::ToUtf16(std::to_string(GetLastError())) + u">";
  return std::u16string(buffer, n);
}

using sorv::testing::ExpectTexts;

const char16_t* const kBill = u"Bill";
const char16_t* const kBob = u"Bob";

TEST(FormatMessage, InsertsFromAVaList) {
  // In a va_list a starred insert reads one more argument than the numbers it spans. %1!*.*s!
  // reads 4, 2 and Bill, giving "  Bi", but spans only numbers 1 and 2, so Bob is %3. With a
  // single star, %1!*s! reads 5 and Bill and the next insert is %2. An insert number has at most
  // two digits, so %100 is %10 followed by a literal 0.
  ExpectTexts({
      {FromString(0, u"%1 %2 %1", kBill, kBob), u"Bill Bob Bill"},
      {FromString(0, u"%2 before %1", kBill, kBob), u"Bob before Bill"},
      {FromString(0, u"%1!d! of %2!u!", -3, 7u), u"-3 of 7"},
      {FromString(0, u"[%1!08X!] [%2!-6s!] [%3!c!]", 0xBEEF, u"ab", u'z'), u"[0000BEEF] [ab    ] [z]"},
      {FromString(0, u"%1!I64d! %2!hs!", -5000000000LL, "narrow"), u"-5000000000 narrow"},
      // The platform's example: each * uses up an insert number.
      {FromString(0, u"%1!*.*s! %3 %4!*s!", 4, 2, kBill, kBob, 6, kBill), u"  Bi Bob   Bill"},
      {FromString(0, u"%1!*s! %2", 5, kBill, kBob), u" Bill Bob"},
      // A number no insert uses is skipped as one pointer-sized argument.
      {FromString(0, u"%1 %3", kBill, u"unused", kBob), u"Bill Bob"},
      {FromString(0, u"%10", u"1", u"2", u"3", u"4", u"5", u"6", u"7", u"8", u"9", u"ten"), u"ten"},
      {FromString(0, u"%11%100", u"1", u"2", u"3", u"4", u"5", u"6", u"7", u"8", u"9", u"ten", u"11"), u"11ten0"},
  });
}

TEST(FormatMessage, InsertsFromAnArgumentArray) {
  const auto bill = reinterpret_cast<DWORD_PTR>(kBill), bob = reinterpret_cast<DWORD_PTR>(kBob);
  // In an array each star and the string itself have a slot and a number of their own. The same
  // output therefore needs %4 for Bob and %5 for the last insert, where the va_list form uses %3
  // and %4.
  const DWORD_PTR doc[] = {4, 2, bill, bob, 6, bill};
  EXPECT_EQ(u"  Bi Bob   Bill", FromArray(0, u"%1!*.*s! %4 %5!*s!", doc));
  // Each slot is pointer-sized whatever the format says. !d! must take the low 32 bits of the
  // widened -2, while !I64x! must take the whole slot: 0xFFFFFFFFFF has ten hex digits and would
  // lose two if it were cut to 32 bits. !S! reads a narrow string inside a wide message.
  const DWORD_PTR values[] = {static_cast<DWORD_PTR>(-2), 0xFFFFFFFFFFull, reinterpret_cast<DWORD_PTR>("n")};
  EXPECT_EQ(u"-2 ffffffffff n", FromArray(0, u"%1!d! %2!I64x! %3!S!", values));
}

TEST(FormatMessage, Escapes) {
  // A percent sign before a character with no special meaning yields that character, so %1%! puts
  // an exclamation mark right after an insert without opening a format. %0 ends the message at
  // once: the %1 behind it is never read and needs no argument. A lone percent sign at the end
  // stays as it is.
  ExpectTexts({
      {FromString(0, u"a%%b%.c%!d% e%tf%rg%nh"), u"a%b.c!d e\tf\rg\r\nh"},
      {FromString(0, u"%1%!", kBill), u"Bill!"},
      {FromString(0, u"prompt: %0ignored %1"), u"prompt: "},
      {FromString(0, u"50%"), u"50%"},
      {FromString(0, u"line\r\nnext\r\n"), u"line\r\nnext\r\n"},
  });
}

TEST(FormatMessage, IgnoreInsertsKeepsTheTextForLater) {
  const char16_t* text = u"%1 has %2!d! items, 100%% done.%n%3!*s!";
  // Inserts and %% stay as written, but %n is already expanded. %% has to survive: reduced to one
  // sign, the "% " in "100% done" would be taken as an escaped space by the second pass and the
  // percent sign would vanish.
  const std::u16string kept = FromString(FORMAT_MESSAGE_IGNORE_INSERTS, text);
  EXPECT_EQ(u"%1 has %2!d! items, 100%% done.\r\n%3!*s!", kept);
  // Formatting the kept text later gives what formatting at once gives.
  EXPECT_EQ(FromString(0, text, kBill, 3, 5, kBob), FromString(0, kept.c_str(), kBill, 3, 5, kBob));
}

TEST(FormatMessage, RefusesInsteadOfMisreading) {
  // Shared by the direct calls below. Where a call is refused, only the return value and the error
  // code are checked, not what is left in the buffer.
  char16_t buffer[64];
  struct Refusal {
    const char16_t* text;
    DWORD flags;
  };
  const Refusal cases[] = {
      {u"needs %1", 0},                          // inserts but no arguments
      {u"%1!d", 0},                              // unterminated format
      {u"%1!q!", 0},                             // unknown conversion
      {u"%1!d!x!", FORMAT_MESSAGE_FROM_SYSTEM},  // two sources
      {u"x", 0x00004000},                        // unknown flag
  };
  for (const Refusal& c : cases) {
    // Clearing the last error first ensures that the code checked below was set by this call and
    // is not left over from the previous case.
    SetLastError(0);
    // The argument list is null for each case, which by itself is allowed; it is an error only
    // once an insert needs a value.
    EXPECT_EQ(0u, FormatMessageW(FORMAT_MESSAGE_FROM_STRING | c.flags, c.text, 0, 0, buffer, 64, nullptr))
        << platform::ToUtf8(c.text);
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError()) << platform::ToUtf8(c.text);
  }
  // Floating-point inserts are not supported by the platform's FormatMessage.
  EXPECT_EQ(u"<error 87>", FromString(0, u"%1!f!", 1.5));
  // One number read as two types would misread one of them.
  EXPECT_EQ(u"<error 87>", FromString(0, u"%1!d! %1", 5));
  // An insert inside the numbers a ** insert used up has no argument.
  EXPECT_EQ(u"<error 87>", FromString(0, u"%1!*.*s! %2", 3, 2, kBill));
  // No source flag at all.
  SetLastError(0);
  EXPECT_EQ(0u, FormatMessageW(0, u"x", 0, 0, buffer, 64, nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
  // A missing text and a missing output buffer are both refused with zero, even though the second
  // message has no inserts at all.
  EXPECT_EQ(0u, FormatMessageW(FORMAT_MESSAGE_FROM_STRING, nullptr, 0, 0, buffer, 64, nullptr));
  EXPECT_EQ(0u, FormatMessageW(FORMAT_MESSAGE_FROM_STRING, u"x", 0, 0, nullptr, 64, nullptr));
  // Text without inserts needs no arguments.
  EXPECT_EQ(5u, FormatMessageW(FORMAT_MESSAGE_FROM_STRING, u"plain", 0, 0, buffer, 64, nullptr));
}

TEST(FormatMessage, BufferSizes) {
  char16_t buffer[8] = {u'#', u'#', u'#', u'#', u'#', u'#', u'#', u'#'};
  // The size counts the terminator but the return value does not: seven characters fill a buffer
  // of eight and give 7. The '#' filling makes sure the terminator was written by the call and was
  // not there before.
  EXPECT_EQ(7u, FormatMessageW(FORMAT_MESSAGE_FROM_STRING, u"1234567", 0, 0, buffer, 8, nullptr));
  EXPECT_EQ(u"1234567", std::u16string(buffer));
  SetLastError(0);
  EXPECT_EQ(0u, FormatMessageW(FORMAT_MESSAGE_FROM_STRING, u"12345678", 0, 0, buffer, 8, nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
  // On failure the buffer holds an empty string, not the first seven characters, so a caller that
  // overlooks the zero return does not show a truncated message.
  EXPECT_EQ(char16_t{0}, buffer[0]);

  // The pointer starts with a value that is neither null nor usable, so the checks below can tell
  // whether the call really stored something in it.
  LPWSTR allocated = reinterpret_cast<LPWSTR>(0x1);
  // This must be an ASSERT: if the call failed, the next lines would read and free an invalid
  // pointer.
  ASSERT_EQ(3u, FormatMessageW(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ALLOCATE_BUFFER, u"abc", 0, 0,
                               reinterpret_cast<LPWSTR>(&allocated), 100, nullptr));
  EXPECT_EQ(u"abc", std::u16string(allocated));
  // nSize counts characters while LocalSize counts bytes, so a minimum of 100 means at least 200
  // bytes, although "abc" and its terminator need only 8.
  EXPECT_GE(LocalSize(allocated), 100 * sizeof(char16_t));  // nSize is the minimum to allocate
  EXPECT_EQ(nullptr, LocalFree(allocated));

  // More than 128K bytes of output.
  allocated = reinterpret_cast<LPWSTR>(0x1);
  // The format pads one character to a width of 70000. At two bytes each that is 140000 bytes,
  // above the limit of 131072, so a tiny argument is enough to reach it.
  const DWORD_PTR args[] = {reinterpret_cast<DWORD_PTR>(u"x")};
  SetLastError(0);
  EXPECT_EQ(0u,
            FormatMessageW(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_ARGUMENT_ARRAY,
                           u"%1!70000s!", 0, 0, reinterpret_cast<LPWSTR>(&allocated), 0,
                           reinterpret_cast<va_list*>(const_cast<DWORD_PTR*>(args))));
  EXPECT_EQ(static_cast<DWORD>(ERROR_MORE_DATA), GetLastError());
  // The pointer is reset to null on failure. A caller that frees it without looking at the result
  // then calls LocalFree(nullptr), which does nothing.
  EXPECT_EQ(nullptr, allocated);
}

TEST(FormatMessage, LineWidths) {
  // The text holds both kinds of line break: a plain CR LF, which wrapping may replace, and %n,
  // which stays a break under each setting used here.
  const char16_t* text = u"Line one\r\nline two%nhard";
  EXPECT_EQ(u"Line one\r\nline two\r\nhard", FromString(0, text));
  // The full mask sets no line limit but still turns the text's own line breaks into spaces; only
  // the %n break is left.
  EXPECT_EQ(u"Line one line two\r\nhard", FromString(FORMAT_MESSAGE_MAX_WIDTH_MASK, text));
  // The low byte of the flags is the maximum line width. "alpha beta" has exactly 10 characters
  // and fits, while "gamma delta" would need 11 and is broken at the space.
  EXPECT_EQ(u"alpha beta\r\ngamma\r\ndelta", FromString(10, u"alpha beta gamma delta"));
  EXPECT_EQ(u"abcdefgh\r\nij", FromString(4, u"abcdefgh ij"));  // words are never split
  EXPECT_EQ(u"ab cd\r\nef", FromString(5, u"ab cd%nef"));
}

TEST(FormatMessage, SystemTexts) {
  // The expected texts include the closing CR LF, so code that shows them in one line has to trim
  // it. With MAX_WIDTH_MASK that final break becomes a single trailing space. An unknown code and
  // a text whose inserts lack arguments fail with different errors, 317 and 87, so callers can
  // tell them apart.
  ExpectTexts({
      {System(E_FAIL), u"Unspecified error\r\n"},
      {System(E_NOTIMPL), u"Not implemented\r\n"},
      {System(E_NOINTERFACE), u"No such interface supported\r\n"},
      {System(E_POINTER), u"Invalid pointer\r\n"},
      {System(E_UNEXPECTED), u"Catastrophic failure\r\n"},
      {System(E_INVALIDARG), u"The parameter is incorrect.\r\n"},  // FACILITY_WIN32: the Win32 text
      {System(E_ACCESSDENIED), u"Access is denied.\r\n"},
      {System(ERROR_FILE_NOT_FOUND), u"The system cannot find the file specified.\r\n"},
      {System(REGDB_E_CLASSNOTREG), u"Class not registered\r\n"},
      {System(DISP_E_TYPEMISMATCH), u"Type mismatch.\r\n"},
      {System(DISP_E_UNKNOWNNAME), u"Unknown name.\r\n"},
      {System(DISP_E_OVERFLOW), u"Out of present range.\r\n"},
      {System(DISP_E_BADINDEX), u"Invalid index.\r\n"},
      {System(STG_E_FILENOTFOUND), u"%1 could not be found.\r\n"},
      {System(E_FAIL, FORMAT_MESSAGE_MAX_WIDTH_MASK), u"Unspecified error "},
      // The system texts are English and answer every language id.
      {System(E_FAIL, 0, MAKELANGID(LANG_GERMAN, SUBLANG_GERMAN)), u"Unspecified error\r\n"},
      {System(0x80041234), u"<error 317>"},  // ERROR_MR_MID_NOT_FOUND
      // A system text with inserts and no arguments is refused, not misread.
      {System(STG_E_FILENOTFOUND, 0), u"<error 87>"},
  });
}

TEST(FormatMessage, EveryKnownHResultHasASystemText) {
  // The list also holds a success code, STG_S_CONVERTED, so the lookup must not be limited to
  // failure values. A code added here needs a text ending in CR LF.
  const HRESULT codes[] = {E_UNEXPECTED,
                           E_NOTIMPL,
                           E_OUTOFMEMORY,
                           E_INVALIDARG,
                           E_NOINTERFACE,
                           E_POINTER,
                           E_HANDLE,
                           E_ABORT,
                           E_FAIL,
                           E_ACCESSDENIED,
                           E_PENDING,
                           E_BOUNDS,
                           E_ILLEGAL_METHOD_CALL,
                           CO_E_NOTINITIALIZED,
                           CO_E_ALREADYINITIALIZED,
                           CO_E_CLASSSTRING,
                           CO_E_DLLNOTFOUND,
                           CO_E_ERRORINDLL,
                           CO_E_APPNOTFOUND,
                           RPC_E_CHANGED_MODE,
                           RPC_E_WRONG_THREAD,
                           REGDB_E_READREGDB,
                           REGDB_E_WRITEREGDB,
                           REGDB_E_KEYMISSING,
                           REGDB_E_INVALIDVALUE,
                           REGDB_E_CLASSNOTREG,
                           REGDB_E_IIDNOTREG,
                           CLASS_E_NOAGGREGATION,
                           CLASS_E_CLASSNOTAVAILABLE,
                           CLASS_E_NOTLICENSED,
                           OLE_E_NOTRUNNING,
                           OLE_E_BLANK,
                           DISP_E_UNKNOWNINTERFACE,
                           DISP_E_MEMBERNOTFOUND,
                           DISP_E_PARAMNOTFOUND,
                           DISP_E_TYPEMISMATCH,
                           DISP_E_UNKNOWNNAME,
                           DISP_E_NONAMEDARGS,
                           DISP_E_BADVARTYPE,
                           DISP_E_EXCEPTION,
                           DISP_E_OVERFLOW,
                           DISP_E_BADINDEX,
                           DISP_E_UNKNOWNLCID,
                           DISP_E_ARRAYISLOCKED,
                           DISP_E_BADPARAMCOUNT,
                           DISP_E_PARAMNOTOPTIONAL,
                           DISP_E_BADCALLEE,
                           DISP_E_NOTACOLLECTION,
                           DISP_E_DIVBYZERO,
                           TYPE_E_ELEMENTNOTFOUND,
                           TYPE_E_LIBNOTREGISTERED,
                           TYPE_E_CANTLOADLIBRARY,
                           TYPE_E_INVALIDSTATE,
                           TYPE_E_REGISTRYACCESS,
                           STG_E_INVALIDFUNCTION,
                           STG_E_FILENOTFOUND,
                           STG_E_PATHNOTFOUND,
                           STG_E_ACCESSDENIED,
                           STG_E_INSUFFICIENTMEMORY,
                           STG_E_INVALIDHEADER,
                           STG_E_INVALIDNAME,
                           STG_E_MEDIUMFULL,
                           STG_E_DOCFILECORRUPT,
                           STG_E_REVERTED,
                           STG_S_CONVERTED};
  for (HRESULT hr : codes) {
    // This asks the lookup directly, without formatting, so texts with inserts need no arguments
    // or flags. The cast keeps the bits of the signed HRESULT.
    const char16_t* text = platform::FindSystemMessage(static_cast<DWORD>(hr));
    // An ASSERT, because building the string_view from a null pointer would be undefined. The test
    // therefore stops at the first code without a text.
    ASSERT_NE(nullptr, text) << std::hex << hr;
    const std::u16string_view view(text);
    // The size test comes first so that size() - 2 cannot wrap around for a very short text. It
    // also rejects a text that is nothing but the line break.
    EXPECT_TRUE(view.size() > 2 && view.substr(view.size() - 2) == u"\r\n") << std::hex << hr;
  }
}

TEST(FormatMessageArgs, ChecksCountAndKinds) {
  std::u16string text;
  // Here the error code is the return value, not the last error. Each argument carries its own
  // kind, so a floating-point insert can be served: 2.5 with !.2f! gives "2.50", where
  // FormatMessageW refuses !f!.
  EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS),
            platform::FormatMessageArgs(FORMAT_MESSAGE_FROM_STRING, u"%1 has %2!d! of %3!.2f!", 0, 0, {u"Box", 3, 2.5},
                                        &text));
  EXPECT_EQ(u"Box has 3 of 2.50", text);
  // Numbering follows the argument-array rule, so Bob is %4 after the three values of the first
  // insert. The last argument is a narrow string and still serves a plain !s!.
  EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS),
            platform::FormatMessageArgs(FORMAT_MESSAGE_FROM_STRING, u"%1!*.*s! %4 %5!*s!", 0, 0,
                                        {4, 2, u"Bill", u"Bob", 6, "Bill"}, &text));
  EXPECT_EQ(u"  Bi Bob   Bill", text);

  const struct {
    const char16_t* message;
    std::vector<platform::FormatArg> args;
  } refusals[] = {
      {u"%1 and %2", {u"only one"}}, {u"%1", {}},
      {u"%1!d!", {u"not a number"}}, {u"%1", {42}},  // the default !s! needs a string
      {u"%1!*s!", {u"width", u"x"}},
  };
  for (const auto& r : refusals) {
    // The output starts out filled so that the check below proves a refusal clears it, leaving no
    // text from an earlier call to be taken for the result.
    text = u"stale";
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER),
              platform::FormatMessageArgs(FORMAT_MESSAGE_FROM_STRING, r.message, 0, 0, r.args, &text))
        << platform::ToUtf8(r.message);
    EXPECT_TRUE(text.empty());
  }
  // With IGNORE_INSERTS nothing is read, so nothing is missing.
  EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS),
            platform::FormatMessageArgs(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_IGNORE_INSERTS, u"%1 %2", 0, 0, {},
                                        &text));
  EXPECT_EQ(u"%1 %2", text);
  // System texts take arguments too: the file name replaces the %1 that the lookup with
  // IGNORE_INSERTS leaves in place.
  EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS),
            platform::FormatMessageArgs(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, static_cast<DWORD>(STG_E_FILENOTFOUND), 0,
                                        {u"data.zss"}, &text));
  EXPECT_EQ(u"data.zss could not be found.\r\n", text);
}

TEST(FormatMessageArgs, CountsInserts) {
  // The result is the highest argument number needed, not how many inserts appear: "%2 only" gives
  // 2 and "%12" gives 12. Stars count as in an array, so %5!*s! needs arguments 5 and 6. An insert
  // whose format is never closed adds nothing, which leaves 1 for the broken text.
  EXPECT_EQ(0, platform::CountMessageInserts(u"no inserts, 100%% sure%n"));
  EXPECT_EQ(3, platform::CountMessageInserts(u"Channel %1!d! of %2!d!: %3"));
  EXPECT_EQ(2, platform::CountMessageInserts(u"%2 only"));
  EXPECT_EQ(6, platform::CountMessageInserts(u"%1!*.*s! %4 %5!*s!"));
  EXPECT_EQ(1, platform::CountMessageInserts(u"%1 then %2!broken"));
  EXPECT_EQ(12, platform::CountMessageInserts(u"%12"));
}

TEST(LocalMemory, AllocateZeroResizeFree) {
  // LPTR asks for fixed, zeroed memory, so the result is a usable pointer, and LocalLock hands
  // back the same address.
  auto* p = static_cast<unsigned char*>(LocalAlloc(LPTR, 32));
  ASSERT_NE(nullptr, p);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(0, p[i]);
  EXPECT_GE(LocalSize(p), 32u);
  EXPECT_EQ(p, LocalLock(p));
  p[0] = 7;
  // The block may move, so p must not be used after this call. The old contents are kept, and the
  // flag makes the added bytes 32 to 63 zero.
  auto* q = static_cast<unsigned char*>(LocalReAlloc(p, 64, LMEM_ZEROINIT));
  ASSERT_NE(nullptr, q);
  EXPECT_EQ(7, q[0]);
  EXPECT_EQ(0, q[63]);
  EXPECT_GE(LocalSize(q), 64u);
  EXPECT_EQ(nullptr, LocalFree(q));
  EXPECT_EQ(nullptr, LocalFree(nullptr));
  SetLastError(0);
  EXPECT_EQ(nullptr, LocalAlloc(0x8000, 4));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
  // A request for zero bytes still yields a block, so null can be read as failure only, and the
  // block has to be freed like any other.
  void* zero = LocalAlloc(LMEM_FIXED, 0);
  EXPECT_NE(nullptr, zero);
  LocalFree(zero);
  // Local memory is malloc memory: other modules' blocks for LocalFree are too.
  EXPECT_EQ(nullptr, LocalFree(std::malloc(16)));
}

}  // namespace
