// The reported version and the version check, the system folder, the word
// size of the system, and the path helpers.
#include <gtest/gtest.h>

#include <string>

#include "platform/commctrl.h"
#include "platform/module.h"
#include "platform/paths.h"
#include "platform/strings.h"
#include "platform/sync.h"
#include "platform/sysinfo.h"
#include "platform/utf.h"
#include "testing/child_process.h"
#include "testing/scoped_environment.h"
#include "testing/temp_dir.h"

namespace {

using sorv::testing::ScopedEnvironment;

// "Windows XP with Service Pack 2 or higher", as a program asks for it.
BOOL IsXpSp2OrHigher() {
  // The structure starts zeroed, so fields left unset hold 0, and the size field tells the call
  // that the extended layout with the service pack fields is passed.
  OSVERSIONINFOEXW wanted{};
  wanted.dwOSVersionInfoSize = sizeof wanted;
  wanted.dwMajorVersion = 5;
  wanted.dwMinorVersion = 1;
  wanted.wServicePackMajor = 2;
  DWORDLONG mask = 0;
  // VerSetConditionMask returns the extended mask and leaves its argument alone, so each result is
  // fed into the next call. Dropping one assignment would lose that field's condition.
  mask = VerSetConditionMask(mask, VER_MAJORVERSION, VER_GREATER_EQUAL);
  mask = VerSetConditionMask(mask, VER_MINORVERSION, VER_GREATER_EQUAL);
  mask = VerSetConditionMask(mask, VER_SERVICEPACKMAJOR, VER_GREATER_EQUAL);
  // The field flags here must match the fields given a condition above. A field named without a
  // condition makes the call fail with ERROR_BAD_ARGUMENTS, which would look like an old system.
  return VerifyVersionInfoW(&wanted, VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR, mask);
}

// The fields are weighed from major to minor to service pack, and a lower one counts only while
// the higher ones are equal. "5.2 SP0" passes because minor 2 is above 1, although service pack 0
// is below 2. "5.0 SP4" fails because minor 0 is below 1, although 4 is above 2.
TEST(SystemVersion, ChecksTheVersionAsOneNumber) {
  struct Case {
    const char* reported;
    BOOL passes;
  };
  // A text without a service pack counts as service pack 0, so "5.1" fails. One stray character
  // spoils the whole text: "5.1 SP1" fails, while "5.1 SP1x" falls back to 10.0 and passes.
  const Case cases[] = {
      {"5.1.2600 SP2", TRUE}, {"5.2 SP0", TRUE},  {"10.0", TRUE},       {"6.0.6000", TRUE},
      {"5.1 SP3", TRUE},      {"5.1 SP1", FALSE}, {"5.0 SP4", FALSE},   {"4.0 SP6", FALSE},
      {"5.1", FALSE},         {"bad", TRUE},      {"5.1 SP1x", TRUE},  // unreadable text: 10.0 is reported
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reported);
    // The variable is set inside the loop, so the version must be read again at each call. A value
    // cached from the first case would break the later ones.
    ScopedEnvironment version("SORV_WINDOWS_VERSION", c.reported);
    // Cleared first, so that a code left by the previous case cannot satisfy the check below.
    SetLastError(0);
    EXPECT_EQ(c.passes, IsXpSp2OrHigher());
    if (!c.passes) {
      EXPECT_EQ(DWORD{ERROR_OLD_WIN_VERSION}, GetLastError());
    }
  }
}

TEST(SystemVersion, ReportsAndComparesSingleFields) {
  OSVERSIONINFOEXW info{};
  info.dwOSVersionInfoSize = sizeof info;
  // The call is declared for the shorter structure. The cast passes the longer one, and its size
  // field, set above, is what announces the extra fields such as wProductType.
  ASSERT_TRUE(GetVersionExW(reinterpret_cast<LPOSVERSIONINFOW>(&info)));
  EXPECT_EQ(10u, info.dwMajorVersion);
  EXPECT_EQ(0u, info.dwMinorVersion);
  EXPECT_EQ(VER_PLATFORM_WIN32_NT, info.dwPlatformId);
  EXPECT_EQ(VER_NT_WORKSTATION, info.wProductType);
  {
    // The override ends with this block. The checks after it count on the default version 10.0
    // being reported again.
    ScopedEnvironment version("SORV_WINDOWS_VERSION", "5.1.2600 SP1");
    ASSERT_TRUE(GetVersionExW(reinterpret_cast<LPOSVERSIONINFOW>(&info)));
    EXPECT_EQ(2600u, info.dwBuildNumber);
    EXPECT_EQ(1u, info.wServicePackMajor);
    EXPECT_EQ(u"Service Pack 1", std::u16string(info.szCSDVersion));
  }

  OSVERSIONINFOEXW wanted{};
  wanted.dwOSVersionInfoSize = sizeof wanted;
  wanted.dwMajorVersion = 10;
  wanted.dwBuildNumber = 20000;
  // Only the major version is named in the flags, so the build number 20000 in the same structure
  // plays no part in this comparison.
  EXPECT_TRUE(VerifyVersionInfoW(&wanted, VER_MAJORVERSION, VerSetConditionMask(0, VER_MAJORVERSION, VER_EQUAL)));
  // The condition reads as reported against wanted. The reported build is below 20000, so "greater
  // or equal" fails here and "less" holds in the next check.
  EXPECT_FALSE(VerifyVersionInfoW(&wanted, VER_BUILDNUMBER,
                                  VerSetConditionMask(0, VER_BUILDNUMBER, VER_GREATER_EQUAL)));
  EXPECT_TRUE(VerifyVersionInfoW(&wanted, VER_BUILDNUMBER, VerSetConditionMask(0, VER_BUILDNUMBER, VER_LESS)));

  SetLastError(0);
  // No field is selected at all. That is an error of its own and not a comparison that trivially
  // holds, although the condition mask is filled in.
  EXPECT_FALSE(VerifyVersionInfoW(&wanted, 0, VerSetConditionMask(0, VER_MAJORVERSION, VER_EQUAL)));
  EXPECT_EQ(DWORD{ERROR_BAD_ARGUMENTS}, GetLastError());
  SetLastError(0);
  EXPECT_FALSE(VerifyVersionInfoW(&wanted, VER_MAJORVERSION | VER_MINORVERSION,
                                  VerSetConditionMask(0, VER_MAJORVERSION, VER_EQUAL)));
  EXPECT_EQ(DWORD{ERROR_BAD_ARGUMENTS}, GetLastError()) << "a field without a condition";
  // An unknown condition adds nothing: the mask comes back as it was passed in, here 0, and a
  // later VerifyVersionInfoW would then find the field without a condition.
  EXPECT_EQ(DWORDLONG{0}, VerSetConditionMask(0, VER_MAJORVERSION, 9)) << "no such condition";
}

TEST(SystemFolder, IsThePlatformsFolderUnlessTheEnvironmentNamesOne) {
  WCHAR folder[1000];
  UINT length = GetSystemDirectoryW(folder, 1000);
  ASSERT_GT(length, 0u);
  EXPECT_EQ(sorv::testing::BinFolder(), platform::ToUtf8(folder));
  ScopedEnvironment system("SORV_SYSTEM_DIR", "/opt/system/");
  // The folder is reported without the trailing separator of the variable, so "/opt/system" has 11
  // characters. Five units are too few, and the result is 12, counting the terminator. When the
  // text fits, the result is 11, without it. A caller detects a short buffer by a result larger
  // than the size it passed.
  WCHAR small[5];
  EXPECT_EQ(12u, GetSystemDirectoryW(small, 5)) << "the size needed, with the terminator";
  EXPECT_EQ(11u, GetSystemDirectoryW(folder, 1000));
  EXPECT_EQ(u"/opt/system", std::u16string(folder));
}

// GetProcAddress returns an untyped function pointer, so nothing checks this signature. The
// parameters and the calling convention must match the real function.
typedef BOOL(WINAPI* IsWow64ProcessFn)(HANDLE, PBOOL);

TEST(SystemWordSize, IsWow64ProcessIsFoundInKernel32UnlessTheSystemIs32Bit) {
  HMODULE kernel32 = GetModuleHandleW(u"kernel32");
  ASSERT_NE(nullptr, kernel32) << "the platform's own module";
  // The module name is matched without regard to case, and the ending .DLL may be left out, so
  // both spellings yield one handle.
  EXPECT_EQ(kernel32, GetModuleHandleW(u"KERNEL32.DLL"));
  auto isWow64 = reinterpret_cast<IsWow64ProcessFn>(GetProcAddress(kernel32, "IsWow64Process"));
  ASSERT_NE(nullptr, isWow64);
  BOOL wow64 = FALSE;
  EXPECT_TRUE(isWow64(GetCurrentProcess(), &wow64));
  // The expected answer follows the pointer size of the build: with 8-byte pointers the process is
  // reported as a 32-bit one on a 64-bit system, with 4-byte pointers it is not.
  EXPECT_EQ(sizeof(void*) == 8 ? TRUE : FALSE, wow64);
  SetLastError(0);
  // A number that no call handed out as a handle must be refused with an error, not answered with
  // a value in wow64.
  EXPECT_FALSE(isWow64(reinterpret_cast<HANDLE>(0x1234), &wow64));
  EXPECT_EQ(DWORD{ERROR_INVALID_HANDLE}, GetLastError());

  // A 32-bit system is shown by the missing function, which callers take as "not under WOW64". The
  // handle was fetched before the variable was set, so the variable has to be consulted at the
  // lookup.
  ScopedEnvironment bits("SORV_WINDOWS_BITS", "32");
  SetLastError(0);
  EXPECT_EQ(nullptr, GetProcAddress(kernel32, "IsWow64Process"));
  EXPECT_EQ(DWORD{ERROR_PROC_NOT_FOUND}, GetLastError());
  EXPECT_NE(nullptr, GetProcAddress(kernel32, "GetSystemDirectoryW")) << "only that one is hidden";
}

TEST(Paths, AppendJoinsWithOneSeparator) {
  struct Case {
    std::u16string path, more, joined;
  };
  // The separator to insert is taken from the path itself, "/" or "\\". None is added when the
  // path is empty or already ends in one, or when there is nothing to append, and a leading one in
  // the second part is not doubled.
  const Case cases[] = {
      {u"/opt/setup", u"SZRF Reader.msi", u"/opt/setup/SZRF Reader.msi"},
      {u"/opt/setup/", u"x", u"/opt/setup/x"},
      {u"/opt/setup", u"/x", u"/opt/setup/x"},
      {u"/", u"x", u"/x"},
      {u"", u"x", u"x"},
      {u"C:\\Windows", u"msiexec.exe", u"C:\\Windows\\msiexec.exe"},
      {u"a/b\\c", u"d", u"a/b\\c\\d"},  // the path's last separator
      {u"/opt", u"", u"/opt"},
      {u"/opt", u"a/../b", u"/opt/a/../b"},  // kept as written
  };
  for (const Case& c : cases) {
    // PathAppendW edits the buffer in place and is not told its size, so the buffer must hold
    // MAX_PATH units however short the path is.
    WCHAR buffer[MAX_PATH];
    lstrcpyW(buffer, c.path.c_str());
    EXPECT_TRUE(PathAppendW(buffer, c.more.c_str())) << platform::ToUtf8(c.joined);
    EXPECT_EQ(c.joined, std::u16string(buffer));
  }
  // Too long for MAX_PATH: refused, nothing cut.
  WCHAR buffer[MAX_PATH];
  // The folder has MAX_PATH - 5 characters. A separator and "abcd" add 5 and leave no room for the
  // terminator. With "abc" they add 4, and the terminator takes the last unit. The refused call
  // must leave the text intact, because the second call continues with it.
  std::u16string folder(MAX_PATH - 5, u'a');
  lstrcpyW(buffer, folder.c_str());
  EXPECT_FALSE(PathAppendW(buffer, u"abcd"));
  EXPECT_EQ(folder, std::u16string(buffer));
  EXPECT_TRUE(PathAppendW(buffer, u"abc"));
  EXPECT_FALSE(PathAppendW(nullptr, u"x"));
}

TEST(Paths, RemoveFileSpecCutsTheLastComponent) {
  struct Case {
    std::u16string path, left;
    BOOL removed;
  };
  // The root separator is never cut: "/opt" becomes "/", and "/" itself reports FALSE. A bare name
  // is cut to an empty text and still counts as removed. After a trailing separator the last
  // component is empty, so only that separator goes.
  const Case cases[] = {
      {u"/opt/setup/SetupSZRFReader", u"/opt/setup", TRUE},
      {u"/opt", u"/", TRUE},
      {u"/", u"/", FALSE},
      {u"name", u"", TRUE},
      {u"", u"", FALSE},
      {u"/opt/setup/", u"/opt/setup", TRUE},
      {u"C:\\Windows\\msiexec.exe", u"C:\\Windows", TRUE},
  };
  for (const Case& c : cases) {
    WCHAR buffer[MAX_PATH];
    lstrcpyW(buffer, c.path.c_str());
    EXPECT_EQ(c.removed, PathRemoveFileSpecW(buffer)) << platform::ToUtf8(c.path);
    EXPECT_EQ(c.left, std::u16string(buffer)) << platform::ToUtf8(c.path);
  }
  EXPECT_FALSE(PathRemoveFileSpecW(nullptr));
}

TEST(Paths, FindExtensionLooksAtTheLastComponentOnly) {
  struct Case {
    std::u16string path, extension;
  };
  // The search covers what follows the last separator of either kind, and the last dot in it wins:
  // "run.tar.gz" gives ".gz". In "a.b/c\\d" that part is just "d". A lone final dot and a name
  // that begins with its dot both count as extensions.
  const Case cases[] = {
      {u"/data/run1.ZRF", u".ZRF"},
      {u"C:\\data\\run.sig", u".sig"},
      {u"run.tar.gz", u".gz"},
      {u"/data.d/run", u""},     // a dot of a folder is no extension
      {u"C:\\data.d\\run", u""},
      {u"a.b/c\\d", u""},
      {u"run.", u"."},
      {u".profile", u".profile"},
      {u"run.v 2", u""},         // a blank after the dot ends it
      {u"my run.dat", u".dat"},  // one before it does not
      {u"", u""},
  };
  for (const Case& c : cases) {
    // A path without an extension yields a pointer to its terminator, so callers can compare the
    // result without testing for null. Only a null path gives null.
    const LPWSTR found = PathFindExtensionW(c.path.c_str());
    ASSERT_NE(nullptr, found);
    EXPECT_EQ(c.extension, std::u16string(found)) << platform::ToUtf8(c.path);
    // The expected position is the length minus the extension's length: "run.tar.gz" has 10
    // characters, ".gz" has 3, so the pointer is at index 7. Since it points into the caller's
    // text, it lasts no longer than that text.
    EXPECT_EQ(c.path.c_str() + (c.path.size() - c.extension.size()), found) << "a pointer into the path";
  }
  EXPECT_EQ(nullptr, PathFindExtensionW(nullptr));
}

TEST(Paths, AddExtensionOnlyWhereThereIsNone) {
  struct Case {
    std::u16string path;
    const char16_t* extension;
    std::u16string result;
    BOOL added;
  };
  // An extension already there is kept, whatever its letter case, and the result is FALSE. A dot
  // in a folder name does not count as one. An empty or null extension stands for ".exe".
  const Case cases[] = {
      {u"/data/run1", u".ZRF", u"/data/run1.ZRF", TRUE},
      {u"C:\\data\\run1", u".ZRF", u"C:\\data\\run1.ZRF", TRUE},
      {u"/data/run1.zrf", u".ZRF", u"/data/run1.zrf", FALSE},
      {u"/data.d/run1", u".ZRF", u"/data.d/run1.ZRF", TRUE},
      {u"", u".txt", u".txt", TRUE},
      {u"file", u"", u"file.exe", TRUE},
      {u"file", nullptr, u"file.exe", TRUE},
  };
  for (const Case& c : cases) {
    WCHAR buffer[MAX_PATH];
    lstrcpyW(buffer, c.path.c_str());
    EXPECT_EQ(c.added, PathAddExtensionW(buffer, c.extension)) << platform::ToUtf8(c.path);
    EXPECT_EQ(c.result, std::u16string(buffer)) << platform::ToUtf8(c.path);
  }
  // Too long for MAX_PATH: refused, nothing cut.
  WCHAR buffer[MAX_PATH];
  // No separator is added here, so the limit lies one character further than for PathAppendW. To
  // MAX_PATH - 5 characters, ".abc" adds 4 and leaves one unit for the terminator, while ".abcd"
  // adds 5 and leaves none.
  std::u16string name(MAX_PATH - 5, u'a');
  lstrcpyW(buffer, name.c_str());
  EXPECT_FALSE(PathAddExtensionW(buffer, u".abcd"));
  EXPECT_EQ(name, std::u16string(buffer));
  EXPECT_TRUE(PathAddExtensionW(buffer, u".abc"));
  EXPECT_FALSE(PathAddExtensionW(nullptr, u".x"));
}

TEST(Paths, ExistenceArgumentsAndConcatenation) {
  // The folder exists as long as this object, so it must stay in scope while the paths below are
  // checked.
  sorv::testing::TempDir dir;
  const std::u16string folder = platform::ToUtf16(dir.path());
  EXPECT_TRUE(PathFileExistsW(folder.c_str()));
  EXPECT_FALSE(PathFileExistsW((folder + u"/none").c_str()));
  EXPECT_FALSE(PathFileExistsW(u""));
  EXPECT_FALSE(PathFileExistsW(nullptr));

  // The blank inside the quotes does not end the program name, and both blanks after the closing
  // quote are skipped. A line without arguments gives an empty text, not null.
  EXPECT_EQ(u"/I x", std::u16string(PathGetArgsW(u"\"/a b/prog\"  /I x")));
  EXPECT_EQ(u"a b", std::u16string(PathGetArgsW(u"prog a b")));
  EXPECT_EQ(u"", std::u16string(PathGetArgsW(u"prog")));
  EXPECT_EQ(nullptr, PathGetArgsW(nullptr));

  // StrCatW gets no buffer size, so the caller must provide the room: 2 + 2 characters and the
  // terminator fit into 16 units. It returns its destination, which allows calls to be chained.
  WCHAR text[16] = u"ab";
  EXPECT_EQ(text, StrCatW(text, u"cd"));
  EXPECT_EQ(u"abcd", std::u16string(text));
  EXPECT_EQ(nullptr, StrCatW(nullptr, u"x"));

  INITCOMMONCONTROLSEX controls{sizeof(INITCOMMONCONTROLSEX), ICC_WIN95_CLASSES};
  EXPECT_TRUE(InitCommonControlsEx(&controls));
  // The size field is the check on the caller's structure. Two 4-byte fields make 8, so a size of
  // 4 covers the first field alone and is refused.
  controls.dwSize = 4;
  EXPECT_FALSE(InitCommonControlsEx(&controls));
}

}  // namespace
