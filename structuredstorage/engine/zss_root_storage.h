// The storage server's engine: the container layer's storages and streams
// (storagecore/: CRootStorage, CStorage, CStream, CStorageEntry) under the
// storage server's rules (kZssElementPolicy, docs/zss-server.md), and its
// open and create functions for whole containers.
//
// What the policy makes of the shared layer here: an element is open at
// most once (StorageError_InUse); a storage open read-only opens its
// elements read-only; OpenStorage with zssFlags_TryRecovery opens a damaged
// nested container or directory read-only as far as it can be read;
// creating, destroying and renaming rewrite the directory at once, and the
// table writes itself after every allocation; a container nested in a
// stream makes the stream's growth durable in the storages above before it
// writes into it, and is therefore made and opened without the parent
// storage's lock (docs/architecture.md, "Threads and locks").
#pragma once

#include "storagecore/root_storage.h"
#include "zss_flags.h"
#include "zss_names.h"

namespace sorv::zss {

// Opens the container on byteArray as the storage server does: read-only or
// read/write; with recovery, a container whose table or directory is damaged
// opens read-only as far as it can be read. Returns the open's error
// otherwise (StorageError_NotStorageFile, StorageError_PartMissing, ...).
HRESULT OpenRootStorage(CPhysicalByteArray* byteArray, bool readOnly, bool recovery, CZssPtr<CRootStorage>* root);
// Formats a new container on byteArray (block size and table width from
// flags; the root entry gets the flags, as a storage) and opens it
// read/write.
HRESULT CreateRootStorage(CPhysicalByteArray* byteArray, DWORD flags, CZssPtr<CRootStorage>* root);

}  // namespace sorv::zss
