// The Windows Installer's product query, as the stand-in libmsi.so
// ("msi.dll") exports it. Programs bind it late (LoadLibraryW(u"msi.dll"),
// GetProcAddress); this header is for the stand-in and its tests.
#pragma once

#include "platform/hresult.h"

#define ERROR_UNKNOWN_PRODUCT 1605L
#define ERROR_UNKNOWN_PROPERTY 1608L

// The product properties the stand-in knows.
#define INSTALLPROPERTY_LOCALPACKAGE u"LocalPackage"
#define INSTALLPROPERTY_PRODUCTNAME u"ProductName"
#define INSTALLPROPERTY_INSTALLLOCATION u"InstallLocation"
#define INSTALLPROPERTY_PACKAGENAME u"PackageName"

// Reads property szAttribute of the installed product szProduct (a product
// code, "{...}" in the GUID's text form), from the current user's
// installations first, then the machine's. *pcchValueBuf is the buffer's
// size in characters with the terminator; on return the value's length
// without it. Returns ERROR_SUCCESS (a known property the product does not
// set reads as ""), ERROR_MORE_DATA when the value does not fit (the buffer
// then holds as much as fits, terminated), ERROR_UNKNOWN_PRODUCT,
// ERROR_UNKNOWN_PROPERTY, or ERROR_INVALID_PARAMETER (no product code, a
// null name, a buffer without a size). With lpValueBuf null, only the length.
extern "C" UINT MsiGetProductInfoW(LPCWSTR szProduct, LPCWSTR szAttribute, LPWSTR lpValueBuf, LPDWORD pcchValueBuf);
typedef UINT (*MsiGetProductInfoWFn)(LPCWSTR, LPCWSTR, LPWSTR, LPDWORD);
