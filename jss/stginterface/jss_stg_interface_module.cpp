// The interface library JssStgInterface: it carries the type library
// JssStgInterfaceLib (the Jss interfaces and flags) and the placeholder
// classes VirtualJssRootStorage, VirtualJssStorage and VirtualJssStream (the
// object map in this order), registered for the apartment model, as their
// registration script gives.
//
// The proxy/stub of the three interfaces is not built: objects are always
// called directly on the caller's thread here, so no proxy can ever exist.
// DllGetClassObject answers CLASS_E_CLASSNOTAVAILABLE for its class
// identifier (the interfaces' IIDs) as for any class it does not serve.
#include "peruser/server_module.h"
#include "platform/module.h"
#include "platform/resources.h"
#include "platform/typelib.h"
#include "virtual_jss.h"

namespace sorv::jss::stginterface {

using peruser::CServerModuleT;

namespace {

// The registration of a placeholder class: both ProgIDs, and its class key
// with both ProgIDs, the in-process server (threading model Apartment) and
// the type library.
#define SORV_VIRTUAL_JSS_SCRIPT(PROGID, DESCRIPTION)                  \
  u"HKCR\n"                                                           \
  u"{\n"                                                              \
  u"  " PROGID u".1 = s '" DESCRIPTION u"'\n"                         \
  u"  {\n"                                                            \
  u"    CLSID = s '%CLSID%'\n"                                        \
  u"  }\n"                                                            \
  u"  " PROGID u" = s '" DESCRIPTION u"'\n"                           \
  u"  {\n"                                                            \
  u"    CLSID = s '%CLSID%'\n"                                        \
  u"    CurVer = s '" PROGID u".1'\n"                                 \
  u"  }\n"                                                            \
  u"  NoRemove CLSID\n"                                               \
  u"  {\n"                                                            \
  u"    ForceRemove %CLSID% = s '" DESCRIPTION u"'\n"                 \
  u"    {\n"                                                          \
  u"      ProgID = s '" PROGID u".1'\n"                               \
  u"      VersionIndependentProgID = s '" PROGID u"'\n"               \
  u"      ForceRemove 'Programmable'\n"                               \
  u"      InprocServer32 = s '%MODULE%'\n"                            \
  u"      {\n"                                                        \
  u"        val ThreadingModel = s 'Apartment'\n"                     \
  u"      }\n"                                                        \
  u"      'TypeLib' = s '{8098371E-98AD-019F-BEF3-21B9A51D6B3E}'\n"   \
  u"    }\n"                                                          \
  u"  }\n"                                                            \
  u"}\n"

constexpr const char16_t kRootScript[] =
    SORV_VIRTUAL_JSS_SCRIPT(u"JssStgInterface.VirtualJssRootStorage", u"VirtualJssRootStorage Class");
constexpr const char16_t kStorageScript[] =
    SORV_VIRTUAL_JSS_SCRIPT(u"JssStgInterface.VirtualJssStorage", u"VirtualJssStorage Class");
constexpr const char16_t kStreamScript[] =
    SORV_VIRTUAL_JSS_SCRIPT(u"JssStgInterface.VirtualJssStream", u"VirtualJssStream Class");

#undef SORV_VIRTUAL_JSS_SCRIPT

}  // namespace

// The module object: lock count, object map and the type library it
// carries (JssStgInterfaceLib).
class CJssStgInterfaceModule : public CServerModuleT<CJssStgInterfaceModule> {
 public:
  DECLARE_LIBID(LIBID_JssStgInterfaceLib)
};

HRESULT WINAPI CVirtualJssRootStorage::UpdateRegistry(BOOL bRegister) {
  return ATL::AtlUpdateClassRegistry<CVirtualJssRootStorage>(kRootScript, bRegister != FALSE);
}
HRESULT WINAPI CVirtualJssStorage::UpdateRegistry(BOOL bRegister) {
  return ATL::AtlUpdateClassRegistry<CVirtualJssStorage>(kStorageScript, bRegister != FALSE);
}
HRESULT WINAPI CVirtualJssStream::UpdateRegistry(BOOL bRegister) {
  return ATL::AtlUpdateClassRegistry<CVirtualJssStream>(kStreamScript, bRegister != FALSE);
}

OBJECT_ENTRY_AUTO(CLSID_VirtualJssRootStorage, CVirtualJssRootStorage)
OBJECT_ENTRY_AUTO(CLSID_VirtualJssStorage, CVirtualJssStorage)
OBJECT_ENTRY_AUTO(CLSID_VirtualJssStream, CVirtualJssStream)

}  // namespace sorv::jss::stginterface

sorv::jss::stginterface::CJssStgInterfaceModule _AtlModule;

namespace {

constexpr PlatformStringEntry kStrings[] = {
    {MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), 100, u"JssStgInterface"},  // the project name
};

}  // namespace

PLATFORM_MODULE_STRINGS(kStrings)

SORV_SERVER_EXPORTS(_AtlModule)
