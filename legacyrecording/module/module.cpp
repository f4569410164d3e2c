// libsorvLegacyRecording.so: the module of the legacy recording library. It
// owns the server from load to unload: start-up of the server runtime, the
// lock count, the object map (ZrfLoader and ChannelResampler join it with
// OBJECT_ENTRY_AUTO), registration and class objects, and the string table
// of its notices and error texts.
//
// Exports: the five Dll* functions, the data and time functions of the
// module ZelmoraRecordingAPI with RecordingTimeToSystemTime and SaveRecording,
// PlatformGetTypeLibData (the legacy type library) and
// PlatformGetModuleResources (the string table).
#include "platform/module.h"

#include "LegacyRecording.h"
#include "peruser/server_module.h"
#include "platform/atl.h"
#include "platform/locale_ids.h"
#include "platform/resources.h"
#include "runtime/process_handlers.h"
#include "save/save_threads.h"

namespace {

using sorv::peruser::CServerModuleT;
using sorv::runtime::InstallModuleHandlers;

class CLegacyRecordingModule : public CServerModuleT<CLegacyRecordingModule> {
 public:
  DECLARE_LIBID(LegacyRecording::LIBID_LegacyRecording)

  CLegacyRecordingModule() noexcept { InstallModuleHandlers(PlatformGetCurrentModule()); }

  // S_FALSE while a save thread still runs code of this module.
  HRESULT DllCanUnloadNow() noexcept {
    return sorv::legacy::SaveThreadsRunning() ? S_FALSE : CServerModuleT::DllCanUnloadNow();
  }
};

CLegacyRecordingModule g_module;

constexpr LANGID kEnglishUs = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);
constexpr PlatformStringEntry kStrings[] = {
    {kEnglishUs, 101,
     u"The Quarvel ZRF recording cannot be loaded. Please verify that the Quarvel Recording Manager was used to "
     u"transfer the file off the Quarvel mainframe."},
    {kEnglishUs, 10001, u"Index out of range"},
    {kEnglishUs, 10100, u"Recording cannot be reviewed"},
    {kEnglishUs, 10101, u"Recording is read-only"},
    {kEnglishUs, 10102, u"Recording has been deleted"},
    {kEnglishUs, 10103, u"Specfied time out of range"},
    {kEnglishUs, 10104, u"Data not available"},
    {kEnglishUs, 10200, u"Invalid Channelinfo specified"},
    {kEnglishUs, 10201, u"Invalid normset index specified"},
    {kEnglishUs, 10202, u"No horizontal normsets"},
    {kEnglishUs, 10300, u"Bitnumber out of range"},
    {kEnglishUs, 10301, u"Operation cannot be done on event channels"},
    {kEnglishUs, 10302, u"No vertical normsets"},
    {kEnglishUs, 10400, u"Timezone does not contain any samples"},
};

}  // namespace

PLATFORM_MODULE_STRINGS(kStrings)

SORV_SERVER_EXPORTS(g_module)
