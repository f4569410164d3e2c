// CBlockStore: the blocks of a container on its byte array. It reads and
// checks the header, knows where block b lies (header area size + (b - 1) x
// block size), moves bytes to and from runs of consecutive blocks with one
// call of the byte array per run, reads and writes single blocks for the
// allocation table and the root entry at header offset 0x40, and keeps the
// array's size as last seen, so that growing the array for new blocks asks
// the array only when needed. What the blocks hold and who may write them is
// the allocation table's business (CBlockAllocationTable).
//
// Open reads the array's first bytes (up to kHeadBytes) in one call, not
// just the header: the table, the directories and the small streams of a
// small container lie there, and reads that fall wholly inside those bytes
// are served from them. A write through the store that reaches into them
// cuts them back to the bytes before it; DropHead lets them go (the opener
// does so where another holder may change the array: a container opened
// read-only, or one nested in a stream).
//
// The table that owns it serialises every call but ReadRuns and WriteRuns,
// which use only what Open fixed (the caller's element lock keeps the chain
// it moves stable). Its one lock, the growth lock, keeps WriteRuns out while
// Cover asks the array's size and sets it: a run written past the end in
// between would otherwise be cut off again by a size taken before it. The
// growth lock comes after the table's lock and after an element's lock;
// WriteRuns holds it shared, Cover alone.
#pragma once

#include <atomic>
#include <memory>
#include <shared_mutex>

#include "storagecore/physical_byte_array.h"
#include "storagecore/zss_format.h"

namespace sorv::storage {

// A run of `count` consecutive blocks from `block` on.
struct CBlockRun {
  LONGLONG block;
  LONGLONG count;
};

class CBlockStore {
 public:
  // The most bytes Open reads ahead.
  static constexpr LONG kHeadBytes = 64 * 1024;

  // Reads the size of byteArray and its first bytes, and checks the header
  // (ParseHeader, in the dialect). S_OK with *header filled, or
  // StorageError_NotStorageFile. Keeps a reference to byteArray either way.
  HRESULT Open(CPhysicalByteArray* byteArray, ZssHeader* header, const ZssDialect& dialect) noexcept;

  CPhysicalByteArray* ByteArray() const noexcept { return byteArray_.get(); }
  LONG BlockSize() const noexcept { return blockSize_; }
  // The blocks the array held whole when it was opened.
  LONGLONG BlocksAtOpen() const noexcept { return blocksAtOpen_; }

  // Offset of block b in the byte array (false for b < 1 or on overflow).
  bool BlockOffset(LONGLONG block, LONGLONG* offset) const noexcept;

  // Reads block b whole into data (block size bytes). A block that lies past
  // the end of the array, or is cut short by it, gives
  // StorageError_PartMissing (a part file is missing); any other failure
  // StorageError_NotStorageFile.
  HRESULT ReadBlock(LONGLONG block, BYTE* data) noexcept;
  // Reads up to count blocks from block first on (data holds count blocks)
  // in one call, for a reader that expects to walk them in order: the number
  // of blocks read whole, 0 when none was (ReadBlock then says why).
  LONGLONG ReadBlocks(LONGLONG first, LONGLONG count, BYTE* data) noexcept;
  // Writes block b whole; a short write gives STG_E_WRITEFAULT.
  HRESULT WriteBlock(LONGLONG block, const BYTE* data) noexcept;
  // Makes the array reach the end of block b (it only grows, also while
  // WriteRuns of other threads lengthen it: they wait for the growth). S_OK,
  // the array's error, or CreationError_EngineObject when b is beyond any
  // offset.
  HRESULT Cover(LONGLONG block) noexcept;
  // Whether the last byte the array held at open can really be read (a
  // nested container's stream may claim a size its chain does not have).
  bool LastByteReadable() noexcept;

  // Moves count bytes over the runs, starting offsetInFirst bytes into the
  // first block, one call of the byte array per run. Stops at the first
  // failure and returns it (*done: the bytes moved before it). A read that
  // finds the array ending early gives StorageError_PartMissing; a write
  // that runs out of runs, or is cut short, STG_E_WRITEFAULT.
  // E_INVALIDARG for a negative count or an offset outside the first block.
  // WriteRuns runs under the growth lock (shared).
  HRESULT ReadRuns(const CBlockRun* runs, size_t runCount, LONG offsetInFirst, LONG count, void* buffer,
                   LONG* done) const noexcept;
  HRESULT WriteRuns(const CBlockRun* runs, size_t runCount, LONG offsetInFirst, LONG count, const void* buffer,
                    LONG* done) const noexcept;

  // The 128 bytes of the root entry at header offset 0x40. Reading fails
  // with StorageError_NotStorageFile; writing with the array's error or
  // STG_E_WRITEFAULT. Reading answers from the header Open read until the
  // first write (only these two calls change the root entry). Both under
  // the root storage's lock, or before the container is handed out.
  HRESULT ReadRootEntry(BYTE* entry) noexcept;
  HRESULT WriteRootEntry(const BYTE* entry) noexcept;

  // Lets the bytes Open read ahead go: every later read asks the array.
  // Only before the container is handed out to other threads.
  void DropHead() noexcept;

 private:
  // Copies count bytes at offset from the bytes read ahead when they lie
  // wholly inside what is still valid of them; false otherwise.
  bool ReadHead(LONGLONG offset, void* buffer, LONGLONG count) const noexcept;
  // A write at offset is about to change the array: the bytes read ahead
  // from there on are no longer what it holds.
  void CutHead(LONGLONG offset) const noexcept;
  HRESULT Transfer(const CBlockRun* runs, size_t runCount, LONG offsetInFirst, LONG count, BYTE* buffer,
                   bool write, LONG* done) const noexcept;

  CZssPtr<CPhysicalByteArray> byteArray_;
  LONG blockSize_ = 0;
  LONG headerSize_ = 0;
  LONGLONG blocksAtOpen_ = 0;
  LONGLONG arraySize_ = 0;  // the byte array's size as last seen
  BYTE rootEntryAtOpen_[kEntryBytes] = {};
  bool rootEntryKept_ = false;  // rootEntryAtOpen_ is what the array holds
  // The bytes Open read ahead, fixed after Open; headValid_ of them, from
  // offset 0, still hold what the array holds (lowered before any write
  // that reaches them, never raised).
  std::unique_ptr<BYTE[]> head_;
  mutable std::atomic<LONGLONG> headValid_{0};
  mutable std::shared_mutex growth_;
};

}  // namespace sorv::storage
