// libsorvMediaGraph.so: the stand-in media graph pieces (the memory
// allocator and the pull sink), registered like any server.
#include "MediaGraph.h"
#include "peruser/server_module.h"
#include "platform/atl.h"

namespace {

class CMediaGraphModule : public sorv::peruser::CServerModuleT<CMediaGraphModule> {
 public:
  DECLARE_LIBID(LIBID_MediaGraph)
};

CMediaGraphModule g_module;

}  // namespace

SORV_SERVER_EXPORTS(g_module)
