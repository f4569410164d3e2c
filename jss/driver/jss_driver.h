// What the COM classes of the Jss driver share: the dispatch of the
// interfaces from the interface library's type information, error reports,
// and the makers of the objects around engine storages and streams.
//
// Every function may be called from any thread.
#pragma once

#include <string_view>

#include "JssDriver.h"
#include "JssStgInterface.h"
#include "jss_root_storage.h"
#include "platform/atl.h"

namespace sorv::jss::driver {

// Points the dispatch of IJssRootStorage, IJssStorage and IJssStream at the
// type information of JssStgInterfaceLib that this module carries, so that
// IDispatch works whether or not that library is registered. Once.
void UseInterfaceTypeLib() noexcept;

// Sets hr as the thread's COM error info (source the ProgID of
// ComRootStorage, interface iid, description the text of hr) and returns
// it; S_OK and S_FALSE are returned untouched.
HRESULT ReportError(HRESULT hr, REFIID iid) noexcept;

// A new ComJssStorage around an engine storage (a root keeps the path it
// was opened or created by: fileName, empty for others). S_OK and
// *result, or the failure and null.
HRESULT CreateStorageObject(CStorage* storage, std::u16string_view fileName, IJssStorage** result);
// A new ComJssStream around an engine stream.
HRESULT CreateStreamObject(CStream* stream, IJssStream** result);

}  // namespace sorv::jss::driver
