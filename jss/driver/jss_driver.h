// What the COM classes of the Jss driver share: the dispatch of the
// interfaces from the interface library's type information, error reports,
// and the makers of the objects around engine storages and streams.
//
// Every function may be called from any thread.
#pragma once

#include <string_view>

#include "JssDriver.h"
#include "JssStgInterface.h"
#include "jss_interface_dispatch.h"
#include "jss_root_storage.h"
#include "platform/atl.h"

namespace sorv::jss::driver {

// The dispatch of the interfaces from the tables this module carries.
inline void UseInterfaceTypeLib() noexcept { UseJssInterfaceTypeLib(); }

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

// What IJssStorage and IJssStream answer alike about their element (a
// storage is the stream of its directory): its identifier and 24 property
// bytes (E_POINTER for a null buffer), its container's block size
// (E_POINTER for a null out), its size, discarded count, name (a BSTR,
// unless useName is false) and stored flags (every pointer may be null).
HRESULT GetOwnProperties(CStream* element, INT* identifier, UCHAR* properties);
HRESULT GetBlockSize(CStream* element, INT* blockSize);
HRESULT GetOwnInfo(CStream* element, LONGLONG* size, LONGLONG* discarded, BSTR* name, INT* flags, bool useName = true);

}  // namespace sorv::jss::driver
