// The Jss engine's roots: containers on a byte array (a file, or the stream
// of an enclosing container) in the Jss dialect, opened and made by the
// container layer's CRootStorage under kJssElementPolicy: the table writes
// itself after every change (or only at a flush, in manual mode), every
// failure of a container is StorageError_NotStorageFile, a container opened
// read-only is not walked for shared blocks and writes nothing, and a root
// writes its entry back at every close (docs/jss-format.md).
#pragma once

#include "jss_storage.h"
#include "storagecore/root_storage.h"

namespace sorv::jss {

using storage::CRootStorage;

// Opens the container on byteArray. S_OK and *root, or
// StorageError_NotStorageFile (E_OUTOFMEMORY) and null.
HRESULT OpenRootStorage(storage::CPhysicalByteArray* byteArray, bool readOnly, CZssPtr<CRootStorage>* root);
// Writes a new, empty container on byteArray (block size and table width
// from flags; the root entry keeps flags as given; header area 256) and
// opens it read/write. The write's failure, or that of the open.
HRESULT CreateRootStorage(storage::CPhysicalByteArray* byteArray, DWORD flags, CZssPtr<CRootStorage>* root);

}  // namespace sorv::jss
