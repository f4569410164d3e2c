// The platform's test server, as its clients and tests see it: the
// interfaces and classes of TestServer.idl (generated TestServer.h) and the
// names the server registers.
//
// libplatform_testserver.so is written with the class library. It carries
// its type library (LIBID_PlatformTestServerLib 1.0) and has one creatable
// class, Calculator (free-threaded, aggregatable): ICalculator (dual),
// IServerModule, ISupportErrorInfo and the connection point for
// _ICalculatorEvents. Results hands out a Results object (IResults, dual),
// a snapshot of the results at that moment.
//
// DllRegisterServer runs the class's registration script (below) under
// HKCR and registers the type library (TypeLib and Interface keys);
// DllUnregisterServer removes both again. DllInstall(install, "user") does
// the same in HKCU\Software\Classes only; other command lines than "" and
// "user" give E_INVALIDARG. The module exports nothing but the five Dll*
// functions and PlatformGetTypeLibData.
#pragma once

#include "TestServer.h"

// The class's ProgID (with a CLSID key) and the version-independent one
// (with a CLSID key and CurVer naming the first).
inline constexpr OLECHAR kTestServerProgId[] = u"Platform.TestServer.1";
inline constexpr OLECHAR kTestServerCurrentProgId[] = u"Platform.TestServer";

// The component category the class is registered in (under
// CLSID\{...}\Implemented Categories, and described under
// Component Categories with the text kTestServerCategoryName in value 409).
// {FB0C6BEF-5E17-47BB-B957-1A32AFEA5F79}
inline constexpr GUID CATID_PlatformTestServers = {
    0xFB0C6BEF, 0x5E17, 0x47BB, {0xB9, 0x57, 0x1A, 0x32, 0xAF, 0xEA, 0x5F, 0x79}};
inline constexpr OLECHAR kTestServerCategoryName[] = u"Platform test servers";

// The DISPID of _ICalculatorEvents::Computed, as TestServer.idl gives it.
inline constexpr DISPID kDispidComputed = 1;

// The file name of the server and of a small library without COM exports that
// the tests place beside it.
inline constexpr char kTestServerFile[] = "libplatform_testserver.so";
inline constexpr char kTestSiblingFile[] = "libplatform_testsibling.so";
