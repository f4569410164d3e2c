#include "platform/guard.h"

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>

namespace {

using platform::ComException;

// What each guard makes of one way a body can end.
struct GuardCase {
  const char* name;
  std::function<void()> fail;  // throws
  DWORD win32;                 // Win32Guard's result, LastErrorGuard's last error
};

TEST(Guard, Win32TwinsMapExceptionsToWin32Codes) {
  const GuardCase cases[] = {
      {"bad_alloc", [] { throw std::bad_alloc(); }, ERROR_NOT_ENOUGH_MEMORY},
      {"Win32 HRESULT", [] { throw ComException(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED)); }, ERROR_ACCESS_DENIED},
      {"other HRESULT", [] { throw ComException(E_FAIL); }, ERROR_INVALID_FUNCTION},
      {"std::exception", [] { throw std::runtime_error("broken"); }, ERROR_INVALID_FUNCTION},
      {"anything", [] { throw 42; }, ERROR_INVALID_FUNCTION},
  };
  for (const GuardCase& c : cases) {
    EXPECT_EQ(static_cast<LONG>(c.win32), platform::Win32Guard([&]() -> LONG {
      c.fail();
      return ERROR_SUCCESS;
    })) << c.name;
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(FALSE, platform::LastErrorGuard(FALSE, [&]() -> BOOL {
      c.fail();
      return TRUE;
    })) << c.name;
    EXPECT_EQ(c.win32, GetLastError()) << c.name;
  }
}

TEST(Guard, Win32TwinsPassResultsThrough) {
  EXPECT_EQ(ERROR_SUCCESS, platform::Win32Guard([] {}));
  EXPECT_EQ(ERROR_MORE_DATA, platform::Win32Guard([] { return ERROR_MORE_DATA; }));
  SetLastError(ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(INVALID_HANDLE_VALUE, platform::LastErrorGuard(INVALID_HANDLE_VALUE, [] { return INVALID_HANDLE_VALUE; }));
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());  // the body's own last error stays
  EXPECT_EQ(7u, platform::LastErrorGuard<DWORD>(0, [] { return 7; }));
}

}  // namespace
