// The calling thread's last system error as an HRESULT, for the file byte
// arrays.
#pragma once

#include "platform/hresult.h"

namespace sorv::storage {

// HRESULT_FROM_WIN32(GetLastError()), or E_FAIL when the call that failed
// left no error.
inline HRESULT LastErrorResult() noexcept {
  const DWORD error = GetLastError();
  return error == ERROR_SUCCESS ? E_FAIL : HRESULT_FROM_WIN32(error);
}

}  // namespace sorv::storage
