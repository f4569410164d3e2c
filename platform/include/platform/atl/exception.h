// The one way failures cross an interface boundary: code inside a method may
// throw (ComException, std::bad_alloc, anything), and ComGuard at the
// boundary turns that into the HRESULT the caller sees, with error info.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/atl/base.h"

namespace ATL {

// A failure HRESULT, optionally with a text for the caller's error info.
// Thrown by AtlThrow; caught by ComGuard.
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
  const std::u16string& Description() const noexcept { return m_description; }
  // The description in UTF-8, or "HRESULT 0x8xxxxxxx" when there is none.
  const char* what() const noexcept override;

  HRESULT m_hr;

 private:
  std::u16string m_description;
  std::string m_what;  // UTF-8 of m_description
  char m_hrText[24];   // "HRESULT 0x...", for what() without a description
};
typedef ComException CAtlException;

[[noreturn]] inline void AtlThrow(HRESULT hr) { throw ComException(hr); }
[[noreturn]] inline void AtlThrow(HRESULT hr, std::u16string_view description) { throw ComException(hr, description); }
// Throws ComException(hr) when hr is a failure; returns hr otherwise.
inline HRESULT ThrowIfFailed(HRESULT hr) {
  if (FAILED(hr)) AtlThrow(hr);
  return hr;
}

// Maps the exception being handled to an HRESULT. Call only inside a catch
// block. ComException -> its HRESULT (E_UNEXPECTED if that is no failure), std::bad_alloc -> E_OUTOFMEMORY,
// anything else -> E_UNEXPECTED. Where the exception carries a text (a
// ComException with a description, any other std::exception) that text
// becomes the thread's error info, with the ProgID of *clsid as source and
// *iid as the interface (either may be null). A ComException without a text
// leaves the error info alone, so that info set by a failed callee passes on.
PLATFORM_EXPORT HRESULT HResultFromCurrentException(const CLSID* clsid = nullptr, const IID* iid = nullptr) noexcept;

namespace detail {
template <class F>
HRESULT RunGuarded(F& body) {
  if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
    body();
    return S_OK;
  } else {
    return static_cast<HRESULT>(body());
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
    return detail::RunGuarded(body);
  } catch (...) {
    return HResultFromCurrentException();
  }
}

// As ComGuard; error info names the class (source = its ProgID) and interface.
template <class F>
HRESULT ComGuard(REFCLSID clsid, REFIID iid, F&& body) noexcept {
  try {
    return detail::RunGuarded(body);
  } catch (...) {
    return HResultFromCurrentException(&clsid, &iid);
  }
}

}  // namespace ATL
