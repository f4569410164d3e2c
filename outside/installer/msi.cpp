// libmsi.so ("msi.dll"): the stand-in for the Windows Installer's product
// query. It answers from the product records msiexec writes
// (installer_records.h).
#include <cstring>
#include <string>

#include "installer_records.h"
#include "msi.h"
#include "platform/guard.h"

extern "C" PLATFORM_EXPORT UINT MsiGetProductInfoW(LPCWSTR szProduct, LPCWSTR szAttribute, LPWSTR lpValueBuf,
                                                   LPDWORD pcchValueBuf) {
  // A null buffer is allowed and asks for the length alone; a buffer without its size is not.
  if (!szProduct || !szAttribute || (lpValueBuf && !pcchValueBuf)) return ERROR_INVALID_PARAMETER;
  return static_cast<UINT>(platform::Win32Guard([&]() -> UINT {
    std::u16string value;
    UINT result = sorv::installer::ReadProductProperty(szProduct, szAttribute, &value);
    if (result != ERROR_SUCCESS) return result;
    if (!pcchValueBuf) return ERROR_SUCCESS;
    const DWORD size = *pcchValueBuf;
    *pcchValueBuf = static_cast<DWORD>(value.size());
    if (!lpValueBuf) return ERROR_SUCCESS;
    // The terminator needs room too. With "abc" and a size of 3, the caller gets "ab", a count of
    // 3 and ERROR_MORE_DATA; a size of 4 fits. The count leaves out the terminator, so a retry
    // needs one more. A size of 0 writes nothing to the buffer.
    if (value.size() >= size) {
      if (size > 0) {
        std::memcpy(lpValueBuf, value.data(), (size - 1) * sizeof(char16_t));
        lpValueBuf[size - 1] = 0;
      }
      return ERROR_MORE_DATA;
    }
    std::memcpy(lpValueBuf, value.data(), value.size() * sizeof(char16_t));
    lpValueBuf[value.size()] = 0;
    return ERROR_SUCCESS;
  }));
}
