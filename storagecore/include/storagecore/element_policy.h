// ElementPolicy: where the element layers of the two container servers
// differ. Entries, streams, storages and roots (CStorageEntry, CStream,
// CStorage, CRootStorage) are one code path for both, as the block layer is
// one for both dialects (ZssDialect); each field below is one rule on which
// the servers part, and kZssElementPolicy and kJssElementPolicy are the
// storage server's (docs/zss-server.md) and the Jss driver's
// (docs/jss-format.md, jss/engine/jss_storage.h).
//
// "Read-only" below means refusing every change with StateError_ReadOnly
// and writing nothing.
#pragma once

#include "storagecore/block_allocation_table.h"
#include "storagecore/storage_codes.h"
#include "storagecore/zss_format.h"

namespace sorv::storage {

struct ElementPolicy {
  // The format dialect of the containers opened and made (ZssDialect).
  const ZssDialect* dialect;
  // When the allocation table writes itself, outside manual mode
  // (CStorage::SetManualFlush, which the Jss driver offers).
  CBlockAllocationTable::FlushPolicy tableFlush;
  // What a call reports when an object cannot be made:
  // CreationError_EngineObject (ZSS) or E_OUTOFMEMORY (Jss).
  HRESULT cannotCreate;

  // ---- Opening elements

  // Object identity on a second open. false (ZSS): an element is open at
  // most once; opening it again gives StorageError_InUse until the last
  // reference to the object goes. true (Jss): every stream open is a new
  // object with a position of its own over the element's one chain, and
  // OpenStorage of an open storage hands out the object already open (its
  // flags ignored). Either way an open element cannot be destroyed or
  // renamed (StorageError_InUse).
  bool sharedOpens;
  // Read-only inheritance. true (ZSS): an element opened from a read-only
  // storage is read-only. false (Jss): read-only is each object's own choice
  // (the access bits of its flags). Every element of a container opened
  // read-only is read-only either way.
  bool inheritsReadOnly;
  // A new element opens with the access bits of its creation flags (Jss:
  // read-only bits make a read-only object); false: read/write (ZSS).
  bool createHonoursAccess;
  // ZSS recovery: the OpenStorage flag (zssFlags_TryRecovery) with which a
  // damaged nested container, or a storage whose directory has damaged
  // entries, opens read-only as far as it can be read; 0: no recovery (Jss).
  DWORD recoveryFlag;
  // Every failure to open a container is StorageError_NotStorageFile but for
  // memory (Jss: no part files, no recovery); false: the failure as it is
  // (ZSS: StorageError_PartMissing for a missing part file).
  bool openFailsAsNotStorageFile;

  // ---- Creating elements

  // Replace on create: CreateStream with this flag empties an existing plain
  // stream of the name (its flags and properties stay) instead of failing
  // (0x40000, Jss); 0: never.
  DWORD replaceStreamFlag;
  // A new element first grows its directory's chain by one record
  // (STG_E_MEDIUMFULL when the table cannot), so that a directory written
  // later, at a manual flush, never comes up short (Jss); false: the room
  // comes with the directory write (ZSS).
  bool reservesDirectoryRecord;
  // A new container's root entry keeps the type bits of its creation flags
  // (Jss); false: it is made a storage (ZSS).
  bool rootKeepsCreationType;
  // A new storage on a stream names its nested root entry after its element
  // (Jss); false: "$Root$" (ZSS).
  bool namesNestedRootAfterElement;

  // ---- Streams

  // A write to an element without blocks starts at its first byte that is
  // not discarded, whatever the position (Jss).
  bool restartsElementWithoutBlocks;
  // Bytes of a chain's blocks that lie past the end of the byte array read
  // as zeros (Jss: blocks handed out and never written); false:
  // StorageError_PartMissing (ZSS: a part file is missing).
  bool zerosPastArrayEnd;
  // A read that fails still moves the position past the bytes it gave
  // (Jss); false: the position stays (ZSS).
  bool failedReadMovesPosition;
  // SetSize moves a position past the new end to it (Jss); false: the
  // position stays (ZSS).
  bool cutMovesPosition;
  // The flags GetInfo and GetElementInfo report: the stored flags without
  // their access bits, plus the access the element is open with (ZSS);
  // false: the stored flags as they are (Jss).
  bool reportsOpenAccess;

  // ---- Writing

  // How many records one write of a directory carries: 8192, 1 MiB (ZSS);
  // the Jss engine writes all of them in one write (a directory reserved
  // record by record never exceeds 2 GiB).
  size_t directoryRecordsPerWrite;
  // A container nested in a stream grows the stream by SetSize before it
  // writes past its end, and that growth, like the nested root's Flush,
  // flushes the storages above, so that the stream's length is durable
  // before the nested container relies on it (ZSS). Growth then takes the
  // parent storage's lock under the nested table's, so (with sharedOpens
  // false) nested containers are made and opened without the parent's lock.
  // false: nested containers grow like any array and are made and opened
  // under the parent's lock (Jss).
  bool nestedGrowthFlushesParents;
  // Destroying a storage rewrites the directory of each storage inside it
  // after each removal, so that a failure midway leaves every chain
  // consistent (ZSS); false: the inner directories go unwritten with their
  // storage (Jss).
  bool destroyWritesInnerDirectories;
  // A root's Flush writes the table before the directories and the root
  // entry, and again after them (Jss: in manual mode the table holds
  // allocations that the directories name); false: once, after them, and
  // whatever they gave (ZSS: outside manual mode only frees are pending,
  // and they must follow the directory that stops naming the blocks).
  bool flushWritesTableFirst;
  // Closing a root writes its entry whether it changed or not, and the
  // table at once (Jss: the file may be opened anew right after); false: the
  // entry when it changed, the table at its last release (ZSS).
  bool closeWritesRootEntryAndTable;

  // ---- The order of the argument checks (the first check that fails
  // decides the code)

  // A read of count <= 0 succeeds with nothing before any other check
  // (Jss); false: a negative count is E_INVALIDARG, and a read of 0 bytes
  // in the discarded head StorageError_InDiscarded (ZSS).
  bool emptyReadsSucceedFirst;
  // SetSize of a negative size empties the element (Jss); false:
  // E_INVALIDARG (ZSS).
  bool negativeSizeIsEmpty;
  // SetProperties and SetElementProperties check read-only before null
  // properties (ZSS); false: after (Jss).
  bool readOnlyBeforeProperties;
  // RenameElement checks read-only before the names (Jss); false: after
  // (ZSS).
  bool readOnlyBeforeRenameNames;
  // OpenStream and DestroyElement refuse an empty name with
  // StorageError_EmptyName (ZSS); false: they look it up like any name
  // (Jss).
  bool refusesEmptyNameEverywhere;

  // The log categories of storages and roots.
  const char* storageLogCategory;
  const char* rootLogCategory;
};

// The storage server's rules (docs/zss-server.md, docs/zss-format.md).
inline constexpr ElementPolicy kZssElementPolicy = {
    .dialect = &kZssDialect,
    .tableFlush = CBlockAllocationTable::FlushPolicy::kAfterAllocation,
    .cannotCreate = CreationError_EngineObject,
    .sharedOpens = false,
    .inheritsReadOnly = true,
    .createHonoursAccess = false,
    .recoveryFlag = 0x2000000,
    .openFailsAsNotStorageFile = false,
    .replaceStreamFlag = 0,
    .reservesDirectoryRecord = false,
    .rootKeepsCreationType = false,
    .namesNestedRootAfterElement = false,
    .restartsElementWithoutBlocks = false,
    .zerosPastArrayEnd = false,
    .failedReadMovesPosition = false,
    .cutMovesPosition = false,
    .reportsOpenAccess = true,
    .directoryRecordsPerWrite = 8192,
    .nestedGrowthFlushesParents = true,
    .destroyWritesInnerDirectories = true,
    .flushWritesTableFirst = false,
    .closeWritesRootEntryAndTable = false,
    .emptyReadsSucceedFirst = false,
    .negativeSizeIsEmpty = false,
    .readOnlyBeforeProperties = true,
    .readOnlyBeforeRenameNames = false,
    .refusesEmptyNameEverywhere = true,
    .storageLogCategory = "zssStorage",
    .rootLogCategory = "zssRootStorage",
};

// The Jss driver's rules (docs/jss-format.md, jss/engine/jss_storage.h).
inline constexpr ElementPolicy kJssElementPolicy = {
    .dialect = &kJssDialect,
    .tableFlush = CBlockAllocationTable::FlushPolicy::kAfterEveryChange,
    .cannotCreate = E_OUTOFMEMORY,
    .sharedOpens = true,
    .inheritsReadOnly = false,
    .createHonoursAccess = true,
    .recoveryFlag = 0,
    .openFailsAsNotStorageFile = true,
    .replaceStreamFlag = 0x40000,
    .reservesDirectoryRecord = true,
    .rootKeepsCreationType = true,
    .namesNestedRootAfterElement = true,
    .restartsElementWithoutBlocks = true,
    .zerosPastArrayEnd = true,
    .failedReadMovesPosition = true,
    .cutMovesPosition = true,
    .reportsOpenAccess = false,
    .directoryRecordsPerWrite = 0x7FFFFFFF / kEntryBytes,
    .nestedGrowthFlushesParents = false,
    .destroyWritesInnerDirectories = false,
    .flushWritesTableFirst = true,
    .closeWritesRootEntryAndTable = true,
    .emptyReadsSucceedFirst = true,
    .negativeSizeIsEmpty = true,
    .readOnlyBeforeProperties = false,
    .readOnlyBeforeRenameNames = true,
    .refusesEmptyNameEverywhere = false,
    .storageLogCategory = "jssStorage",
    .rootLogCategory = "jssRootStorage",
};

}  // namespace sorv::storage
