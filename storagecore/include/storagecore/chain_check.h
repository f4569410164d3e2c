// CheckChains: the check an open container passes that no two of its chains
// share a block.
//
// Every chain that is in use is walked once and its blocks are marked: the
// table's own chain, the free list, the directory of the root and of every
// plain storage below it, and the chain of every element those directories
// list. A block reached a second time means that two chains share it: two
// chains merge, a chain runs into the free list or into the table's chain,
// starts inside another chain or loops, two entries name one chain, or a
// storage lists a storage above it. Blocks that no chain reaches (lost to an
// interrupted write) are not looked at. Each block is visited at most once,
// so the check is linear in the size of the table, plus one read of every
// directory.
//
// Not checked here: the elements of a directory that cannot be read, and of
// entries that fail their own checks (the storage that lists them fails to
// open); the inside of a container nested in a stream, which is checked when
// it is opened.
#pragma once

#include "storagecore/block_allocation_table.h"

namespace sorv::storage {

// rootFirstBlock and rootSize: the root directory's chain and size, from the
// root entry. keepCopies: the directories read are kept in the table for
// the storages' loads (CBlockAllocationTable::KeepDirectoryCopies).
// S_OK, StorageError_NotStorageFile for chains that share a block,
// E_OUTOFMEMORY. Runs under the table's lock (held once for the whole
// walk); call it before the container is handed out.
HRESULT CheckChains(CBlockAllocationTable* table, LONGLONG rootFirstBlock, LONGLONG rootSize,
                    bool keepCopies = false);

}  // namespace sorv::storage
