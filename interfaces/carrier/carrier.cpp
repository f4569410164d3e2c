// sorvRecordingInterface.olb: carries the recording interface type library
// (its tables, exported as PlatformGetTypeLibData) and registers it. It has no
// class of its own: the object map is empty.
//
// The platform's loader finds the library by the module's file name, and
// LoadTypeLib on the module's path reads it; RegisterTypeLib writes, for each
// interface, the marshaler that lets clients call it across apartments (the
// OLE automation marshaler for the dual interfaces, the dispatch marshaler for
// _IDataSrcEvents).
#include "RecordingInterface.h"
#include "peruser/server_module.h"
#include "platform/messages.h"
#include "platform/resources.h"

namespace {

class CRecordingInterfaceModule : public sorv::peruser::CServerModuleT<CRecordingInterfaceModule> {
 public:
  DECLARE_LIBID(LIBID_RecordingInterface)
};

CRecordingInterfaceModule g_module;

constexpr LANGID kEnglishUs = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);
constexpr PlatformStringEntry kStrings[] = {
    {kEnglishUs, 100, u"RecordingInterface"},  // the project name
};

}  // namespace

PLATFORM_MODULE_STRINGS(kStrings)

SORV_SERVER_EXPORTS(g_module)
