// The Jss engine's storages and streams: the container layer's
// (storagecore/: CStorage, CStream, CStorageEntry) under the Jss driver's
// rules, kJssElementPolicy.
//
// Rules of the Jss engine: every OpenStream and CreateStream makes a new
// stream object with its own position (objects on one element share its
// chain, CStorageEntry); OpenStorage of an open storage returns that same
// object (the flags of the later call are ignored); read-only is decided
// per object from its own flags and is not inherited from the storage it
// comes from, but every element of a container opened for reading is
// read-only. In manual-flush mode (SetManualFlush) neither directories nor
// the allocation table are written until Flush or close; otherwise
// creating, destroying and renaming rewrite the directory at once and the
// table writes itself after every change.
//
// Names are compared as exact UTF-16 strings; at most 31 units are stored.
// Element indices are 1-based.
//
// Locks (storagecore/storage.h): every operation runs under the storage's
// lock. A storage's lock comes before the locks of the storages and streams
// it opens, creates or destroys (a nested container's too), before its
// entries' locks and before the table's lock. A storage that another hands
// out again (OpenStorage) closes under that other's lock: what it writes at
// close is on file before the element opens anew. Any thread.
#pragma once

#include "jss_flags.h"
#include "storagecore/storage.h"

namespace sorv::jss {

using storage::CBlockAllocationTable;
using storage::CLock;
using storage::CLockGuard;
using storage::CStorage;
using storage::CStorageEntry;
using storage::CStream;
using storage::CZssPtr;
using storage::kEntryBytes;
using storage::kNameChars;
using storage::kPropertyBytes;
using storage::kStoredNameChars;

}  // namespace sorv::jss
