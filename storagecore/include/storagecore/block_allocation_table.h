// CBlockAllocationTable: the policy of a container's block allocation
// table: reads and checks it at open, allocates (lowest free blocks first),
// grows, frees (keeping the free list ascending) and writes it, and undoes
// what a failed operation changed. Moving bytes is its block store's work
// (CBlockStore); the table says which blocks and whether writing is allowed.
//
// Every block number taken from the file or a caller is range-checked where
// it is used (1 <= b < entries, and no larger than the entry width can name);
// every walk along a chain is bounded by the number of blocks, so a cycle is
// an error (StorageError_NotStorageFile), never a hang. An element's chain
// that reaches a block of the table's own chain is an error too: it is
// never written through, appended to or freed.
//
// Write order: the table reaches the file only in orders that leave a valid
// table behind at every step, so a failure (or a crash) between two writes
// never makes the container unreadable: grown pieces before the link that
// adds them to the table's chain and before any entry that points into them;
// blocks handed out before the chain link that reaches them; a chain cut
// before its freed part joins the free list. Blocks may be lost to a failure
// (neither free nor used) but are never both.
//
// Dialects: the table reads and writes the dialect it was opened in
// (ZssDialect): its entries' signedness and what an allocation does at the
// limit of the entry width. When it writes itself is its flush policy.
//
// Locks: every operation runs under the table's lock (an element's lock is
// taken before it, the byte array's after it). ReadRuns and WriteRuns
// move data without the table lock: the caller's element lock keeps its
// chain stable; WriteRuns waits while the array grows for new blocks (the
// block store's growth lock, CBlockStore::Cover).
#pragma once

#include <atomic>
#include <memory>
#include <utility>
#include <vector>

#include "storagecore/block_store.h"
#include "storagecore/directory_copies.h"
#include "storagecore/lock.h"
#include "storagecore/multi_block_array.h"

namespace sorv::storage {

class CBlockAllocationTable final : public CZssRefCountedObject {
 public:
  // When the table writes its changed pieces by itself.
  enum class FlushPolicy {
    kAfterAllocation,   // after every allocation (a cut chain before its blocks are freed)
    kAfterEveryChange,  // after every allocation and every free
    kManual,            // only on Flush and at the last release
  };

  // Opens the table of the container on byteArray (keeps a reference):
  // header check and table load, in the dialect. IsValid and Error tell the
  // outcome: StorageError_NotStorageFile for a bad header or table (in a
  // dialect that bounds it, a table chain longer than the array's blocks
  // need), StorageError_PartMissing when a table block lies past the end of
  // the array (a missing part file). The policy starts at kAfterAllocation.
  explicit CBlockAllocationTable(CPhysicalByteArray* byteArray, const ZssDialect& dialect = kZssDialect) noexcept;
  ~CBlockAllocationTable() override;

  const ZssDialect& Dialect() const noexcept { return dialect_; }
  void SetFlushPolicy(FlushPolicy policy) noexcept;

  // Holds the table's lock for a stretch of calls that each take it (they
  // re-enter it, which costs no atomic operation): for a loop that asks
  // the table once per entry. Only where the table's lock may be taken
  // (no entry lock may be taken while it is held).
  class Hold {
   public:
    explicit Hold(const CBlockAllocationTable& table) noexcept : guard_(table.lock_) {}

   private:
    CLockGuard guard_;
  };
  FlushPolicy GetFlushPolicy() const noexcept;

  bool IsValid() const noexcept;
  HRESULT Error() const noexcept;
  // Recovery: accepts a table that failed to load or check after its header
  // was accepted, as far as it was loaded (the rest chain-filled). The table
  // is then damaged and read-only. Returns the open's error when the header
  // itself was refused (nothing can be recovered then), else S_OK.
  HRESULT AcceptDamagedTable() noexcept;
  // A read-only table refuses every change (StateError_ReadOnly) and never
  // writes to the byte array.
  void SetReadOnly(bool readOnly) noexcept;
  bool IsReadOnly() const noexcept;

  LONG BlockSize() const noexcept { return blocks_.BlockSize(); }

  // Whether b names a block of this table: 1 <= b < entries and b no larger
  // than the entry width can name. Takes no lock (directory walks ask it
  // for every entry): a table that grows meanwhile may or may not count
  // its new blocks yet.
  bool IsBlock(LONGLONG block) const noexcept;
  // The number of entries (= one more than the largest block number).
  LONGLONG Entries() const noexcept;

  // Appends count new blocks to the chain that contains chainBlock (a new
  // chain when chainBlock is -1), lowest free blocks first, growing the
  // table when the free list runs out; writes the changed table pieces (as
  // the flush policy says) and extends the byte array to the highest block
  // handed out. On success blocks receives the new numbers in chain order:
  // all count of them, or, in a dialect with short allocations, fewer when
  // the entry width can name no further block. On failure nothing changes
  // in memory: CreationError_EngineObject when the table cannot name more
  // blocks, the error of the byte array or of the table's write,
  // StateError_ReadOnly.
  // extendArray false: the caller writes the new blocks at once, up to the
  // last one it needs, which extends the array as far as anything will
  // read (a stream never reads past its size); the array is not extended,
  // unless it grows only by SetSize.
  HRESULT AllocateBlocks(LONGLONG chainBlock, LONGLONG count, std::vector<LONGLONG>* blocks,
                         bool extendArray = true);
  // Makes the byte array reach the end of `block`, an allocated block that
  // may not have been written yet (a stream that grows by SetSize inside a
  // block that a write allocated). S_OK, StateError_ReadOnly or the array's error.
  HRESULT CoverBlock(LONGLONG block) noexcept;
  // count = -1: frees the whole chain from chainBlock on. count > 0: frees
  // the listed blocks of the chain that starts at chainBlock (never its
  // first block), cutting them out first. The table is written later (next
  // allocation, Flush or release), or at once under kAfterEveryChange. A
  // block that is already free, or a chain that loops, gives
  // StorageError_NotStorageFile; a failed write its error. Nothing changes
  // in memory on failure.
  HRESULT FreeBlocks(LONGLONG chainBlock, LONGLONG count, const LONGLONG* blocks);
  // Makes lastKept the end of its chain and frees what followed it.
  HRESULT FreeChainAfter(LONGLONG lastKept);
  // Frees the first `count` blocks of the chain from firstBlock; *newFirst
  // receives the block that followed them (-1 when the chain ended).
  HRESULT FreeChainHead(LONGLONG firstBlock, LONGLONG count, LONGLONG* newFirst);

  // Whether the chain from firstBlock (-1: none) can be walked to its end:
  // StorageError_NotStorageFile when a link names no block or it loops.
  HRESULT CheckChain(LONGLONG firstBlock);

  // For the open's check that no two chains share a block (CheckChains):
  // marks the blocks of the table's own chain and of the free list in
  // *claimed (sized to Entries()).
  HRESULT ClaimTableAndFreeList(std::vector<bool>* claimed);
  // Marks the blocks of the chain from firstBlock (-1: none) in *claimed and
  // appends them to *blocks (may be null). StorageError_NotStorageFile when
  // the chain reaches a block that is marked already (it runs into another
  // chain, the free list or the table's own chain, or it loops) or a link
  // names no block.
  HRESULT ClaimChain(LONGLONG firstBlock, std::vector<bool>* claimed, std::vector<LONGLONG>* blocks);

  // Copies of the directories the open's check read (CheckChains), so that
  // a storage's load takes its directory from memory instead of reading the
  // file again. Every copy is dropped at the first change of the container
  // (any write through the table or change of the table), so a copy handed
  // out is always what the file holds. Both under the table's lock; the
  // copies handed out stay readable however the table changes later.
  void KeepDirectoryCopies(std::shared_ptr<const DirectoryCopies> copies);
  std::shared_ptr<const DirectoryCopies> HeldDirectoryCopies() const;
  // Lets the bytes the open read ahead go (CBlockStore::DropHead), for a
  // container another holder may change. Before the container is handed out.
  void DropReadAhead() noexcept { blocks_.DropHead(); }

  // Appends up to count blocks of the chain from firstBlock (-1: none) to
  // *blocks; *ended tells whether the chain ended within them.
  // StorageError_NotStorageFile for a link that names no block.
  HRESULT GetChain(LONGLONG firstBlock, LONGLONG count, std::vector<LONGLONG>* blocks, bool* ended);

  // Moves count bytes over runs of an element's chain (CBlockStore::ReadRuns
  // and WriteRuns); writing first checks that the table may be changed
  // (StateError_ReadOnly).
  HRESULT ReadRuns(const CBlockRun* runs, size_t runCount, LONG offsetInFirst, LONG count, void* buffer, LONG* done);
  HRESULT WriteRuns(const CBlockRun* runs, size_t runCount, LONG offsetInFirst, LONG count, const void* buffer,
                    LONG* done);

  // Writes the changed table pieces. Pieces whose write failed stay changed
  // and the failure is returned.
  HRESULT Flush();

  // The 128 bytes of the root entry at header offset 0x40; writing needs a
  // table that may be changed.
  HRESULT ReadRootEntry(BYTE* entry);
  HRESULT WriteRootEntry(const BYTE* entry);

 protected:
  // Writes what changed, unless the table is read-only or damaged.
  void FinalRelease() noexcept override;

 private:
  // Changes made by one operation, to be undone when it fails.
  struct Undo {
    std::vector<std::pair<LONGLONG, LONGLONG>> entries;  // index, old value
    LONGLONG pieces = 0;
    size_t batBlocks = 0;
  };

  HRESULT Load() noexcept;
  HRESULT LoadTable() noexcept;
  HRESULT ValidateTable() noexcept;
  // S_OK when the table may be changed: E_UNEXPECTED when it is not valid,
  // StateError_ReadOnly when it is read-only or damaged.
  HRESULT Writable() const noexcept;
  // Writable(), called under the table's lock before every change of the
  // container: when the change may go ahead, the directory copies go.
  HRESULT BeginChange() noexcept;
  // Runs change(Undo*) as one operation under the table's lock: refused
  // unless the table may be changed; when it fails (an error or an
  // exception, E_OUTOFMEMORY for memory), every entry it set is restored
  // and pieces it added are dropped.
  template <class Change>
  HRESULT UndoableChange(Change&& change) noexcept;
  void Set(LONGLONG index, LONGLONG value, Undo* undo);
  void Rollback(const Undo& undo) noexcept;
  // An empty undo record of the table as it is now.
  Undo NewUndo() const;
  // Adds table pieces so that about count more blocks are free, appending
  // them to the free list; *gained receives how many. S_FALSE (nothing
  // added) when the entry width names no further block and the dialect
  // lets allocations end short there.
  HRESULT GrowTable(LONGLONG count, Undo* undo, LONGLONG* gained);
  // Writes the table after a free when the policy asks for it.
  HRESULT FlushAfterFree() noexcept;
  // Writes dirty pieces from the highest down, lastPiece (if >= 0) last.
  HRESULT FlushLocked(LONGLONG lastPiece) noexcept;
  HRESULT WritePiece(LONGLONG piece) noexcept;
  HRESULT ChainEnd(LONGLONG block, LONGLONG* last) const noexcept;
  HRESULT CollectChain(LONGLONG firstBlock, std::vector<LONGLONG>* chain) const;
  HRESULT InsertFree(std::vector<LONGLONG> blocks, Undo* undo);
  // Writes the cut recorded in *undo, then puts blocks on the free list under
  // a new record in *undo. On a failed write *undo is left as it was, so
  // rolling it back undoes the cut.
  HRESULT FreeAfterCut(std::vector<LONGLONG> blocks, Undo* undo);
  // Whether block b holds a piece of the table: no element's chain may
  // reach it (a file whose entry names it would have its table written
  // over or freed).
  bool IsTableBlock(LONGLONG block) const noexcept;
  void NoteTableBlock(LONGLONG block);
  // Whether b may lie on an element's chain: a block of the table that is
  // not one of the table's own blocks.
  bool IsElementBlock(LONGLONG block) const noexcept;
  void NoteEntries() noexcept;

  const ZssDialect dialect_;
  FlushPolicy flushPolicy_ = FlushPolicy::kAfterAllocation;
  CBlockStore blocks_;
  LONG entryWidth_ = 0;
  LONGLONG firstBatBlock_ = 0;
  CZssPtr<CMultiBlockArrayBase> table_;
  // For IsBlock: the table's entries, set by NoteEntries (under the lock,
  // or before the table is handed out) wherever the table's size changes,
  // and the largest block its width can name, fixed once the table loads.
  std::atomic<LONGLONG> entries_{0};
  LONGLONG maxBlock_ = 0;
  mutable CLock lock_;
  bool valid_ = false;
  bool dirty_ = false;
  bool damaged_ = false;
  bool readOnly_ = false;
  bool headerAccepted_ = false;
  HRESULT error_ = S_OK;
  std::vector<LONGLONG> batChain_;   // the block that holds table piece i
  std::vector<LONGLONG> batSorted_;  // the same blocks, ascending
  std::shared_ptr<const DirectoryCopies> directoryCopies_;
};

}  // namespace sorv::storage
