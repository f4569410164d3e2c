// The dispatch of the Jss interfaces (IJssRootStorage, IJssStorage,
// IJssStream) from the type information of JssStgInterfaceLib that the
// module carries, so that IDispatch works whether or not that library is
// registered. Both Jss libraries include it; each keeps its own copy.
#pragma once

#include <mutex>

#include "JssStgInterface.h"
#include "platform/atl.h"
#include "platform/typelib.h"

namespace sorv::jss {

// Points the dispatch of the three interfaces at the module's tables. Once;
// any thread.
inline void UseJssInterfaceTypeLib() noexcept {
  static std::once_flag once;
  std::call_once(once, [] {
    ITypeLib* library = nullptr;
    if (FAILED(PlatformCreateTypeLib(GetTypeLibData_JssStgInterfaceLib(), &library)) || library == nullptr) return;
    ATL::IDispatchImpl<IJssRootStorage, &IID_IJssRootStorage, &LIBID_JssStgInterfaceLib, 1, 0>::_tih.SetTypeLib(library);
    ATL::IDispatchImpl<IJssStorage, &IID_IJssStorage, &LIBID_JssStgInterfaceLib, 1, 0>::_tih.SetTypeLib(library);
    ATL::IDispatchImpl<IJssStream, &IID_IJssStream, &LIBID_JssStgInterfaceLib, 1, 0>::_tih.SetTypeLib(library);
    library->Release();
  });
}

}  // namespace sorv::jss
