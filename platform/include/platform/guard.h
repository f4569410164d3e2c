// The one way failures cross a boundary of the layer. Code inside may throw
// (ComException, std::bad_alloc, anything); at a C API or interface boundary
// a guard turns that into what the caller of that boundary expects:
//   ComGuard        an HRESULT (COM methods and HRESULT-returning functions),
//   Win32Guard      a Win32 error code as the result (the Reg* functions),
//   LastErrorGuard  a failure value and the thread's last error (functions
//                   returning BOOL, a handle or a count).
// No exception leaves a guard. Code above the layer reaches the exception type
// and ComGuard through platform/atl/exception.h (ATL::ComException,
// CAtlException, AtlThrow, ThrowIfFailed, ATL::ComGuard).
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/hresult.h"

namespace platform {

// A failure HRESULT, optionally with a text for the caller's error info.
class PLATFORM_EXPORT ComException : public std::exception {
 public:
  explicit ComException(HRESULT hr) noexcept;
  ComException(HRESULT hr, std::u16string_view description);
  ComException(const ComException&) = default;
  ComException& operator=(const ComException&) = default;
  ~ComException() override;

  HRESULT Error() const noexcept { return m_hr; }
  operator HRESULT() const noexcept { return m_hr; }
  // Empty when the thrower gave no text.
  const std::u16string& Description() const noexcept { return description_; }
  // The description in UTF-8, or "HRESULT 0x8xxxxxxx" when there is none.
  const char* what() const noexcept override;

  // The platform's public name for the HRESULT.
  HRESULT m_hr;

 private:
  std::u16string description_;
  std::string what_;  // UTF-8 of description_
  char hrText_[24];   // "HRESULT 0x...", for what() without a description
};

// Throws ComException(hr) when hr is a failure; returns hr otherwise.
inline HRESULT ThrowIfFailed(HRESULT hr) {
  if (FAILED(hr)) throw ComException(hr);
  return hr;
}

// Maps the exception being handled to an HRESULT. Call only inside a catch
// block. ComException -> its HRESULT (E_UNEXPECTED if that is no failure),
// std::bad_alloc -> E_OUTOFMEMORY, anything else -> E_UNEXPECTED. Where the
// exception carries a text (a ComException with a description, any other
// std::exception) that text becomes the thread's error info, with the ProgID
// of *clsid as source and *iid as the interface (either may be null). A
// ComException without a text leaves the error info alone, so that info set
// by a failed callee passes on.
PLATFORM_EXPORT HRESULT HResultFromCurrentException(const CLSID* clsid = nullptr, const IID* iid = nullptr) noexcept;

// Maps the exception being handled to a Win32 error code. Call only inside a
// catch block. std::bad_alloc -> ERROR_NOT_ENOUGH_MEMORY, a ComException
// holding a Win32 code (HRESULT_FROM_WIN32) -> that code, anything else ->
// ERROR_INVALID_FUNCTION. Sets no error info.
PLATFORM_EXPORT DWORD Win32ErrorFromCurrentException() noexcept;

namespace detail {
// body's result as R, or success when body returns nothing.
template <class R, class F>
R RunGuarded(F& body, R success) {
  if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
    body();
    return success;
  } else {
    return static_cast<R>(body());
  }
}
}  // namespace detail

// Runs body at an interface boundary and returns its HRESULT (S_OK when body
// returns nothing). No exception leaves: see HResultFromCurrentException.
//   STDMETHODIMP CThing::Open(BSTR name) {
//     return ComGuard([&] { ...; return S_OK; });
//   }
template <class F>
HRESULT ComGuard(F&& body) noexcept {
  try {
    return detail::RunGuarded<HRESULT>(body, S_OK);
  } catch (...) {
    return HResultFromCurrentException();
  }
}

// As ComGuard; error info names the class (source = its ProgID) and interface.
template <class F>
HRESULT ComGuard(REFCLSID clsid, REFIID iid, F&& body) noexcept {
  try {
    return detail::RunGuarded<HRESULT>(body, S_OK);
  } catch (...) {
    return HResultFromCurrentException(&clsid, &iid);
  }
}

// Runs the body of a function that returns a Win32 error code (ERROR_SUCCESS
// when body returns nothing); an exception becomes the code
// Win32ErrorFromCurrentException gives.
template <class F>
LONG Win32Guard(F&& body) noexcept {
  try {
    return detail::RunGuarded<LONG>(body, ERROR_SUCCESS);
  } catch (...) {
    return static_cast<LONG>(Win32ErrorFromCurrentException());
  }
}

// Runs the body of a function that reports failure by a value and the
// thread's last error: returns body's result, or failure with SetLastError of
// the code Win32ErrorFromCurrentException gives when body throws.
//   BOOL FindNextFileW(HANDLE h, LPWIN32_FIND_DATAW data) {
//     return LastErrorGuard(FALSE, [&] { ...; return TRUE; });
//   }
template <class R, class F>
R LastErrorGuard(R failure, F&& body) noexcept {
  try {
    return static_cast<R>(body());
  } catch (...) {
    SetLastError(Win32ErrorFromCurrentException());
    return failure;
  }
}

}  // namespace platform
