// The platform's test server: one class with a tiny custom interface, used by
// the platform's tests and by platform_testclient.
//
// DllRegisterServer writes HKCR\CLSID\{CLSID_PlatformTestServer} (its
// InprocServer32 is the server's own path, ThreadingModel "Free"; ProgID and
// VersionIndependentProgID) and the two ProgIDs below; DllUnregisterServer
// removes them. DllInstall(install, "user") does the same under
// HKCU\Software\Classes, DllInstall(install, "") under HKCR; other command
// lines give E_INVALIDARG. The class supports aggregation.
#pragma once

#include "platform/unknwn.h"

// {965FD40F-083A-470B-AE6A-274EE688A7BE}
inline constexpr CLSID CLSID_PlatformTestServer = {
    0x965FD40F, 0x083A, 0x470B, {0xAE, 0x6A, 0x27, 0x4E, 0xE6, 0x88, 0xA7, 0xBE}};
// {C9917557-B535-4CD6-B21D-CAC6F457CA67}
inline constexpr IID IID_ITestCalc = {0xC9917557, 0xB535, 0x4CD6, {0xB2, 0x1D, 0xCA, 0xC6, 0xF4, 0x57, 0xCA, 0x67}};

// The ProgID DllRegisterServer writes (with a CLSID key), and the
// version-independent one that names it through CurVer only.
inline constexpr OLECHAR kTestServerProgId[] = u"Platform.TestServer.1";
inline constexpr OLECHAR kTestServerCurrentProgId[] = u"Platform.TestServer";

// The file name of the server and of a small library without COM exports that
// the tests place beside it.
inline constexpr char kTestServerFile[] = "libplatform_testserver.so";
inline constexpr char kTestSiblingFile[] = "libplatform_testsibling.so";

struct ITestCalc : public IUnknown {
  // *result = a + b (wrapping). E_POINTER for a null result.
  STDMETHOD(Add)(LONG a, LONG b, LONG* result) = 0;
  // The absolute path of the server's own module, in memory from
  // CoTaskMemAlloc. *path is nullptr on failure.
  STDMETHOD(GetModulePath)(LPOLESTR* path) = 0;
  // Calls LoadLibraryW(name) from inside the server and returns the path of
  // the module it loaded (CoTaskMemAlloc), then frees it again. Fails with
  // HRESULT_FROM_WIN32(GetLastError()) when the load fails.
  STDMETHOD(LoadFromServer)(LPCOLESTR name, LPOLESTR* path) = 0;
};
PLATFORM_DEFINE_UUIDOF(ITestCalc, IID_ITestCalc)
