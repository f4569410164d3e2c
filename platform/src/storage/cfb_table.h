// An allocation table (the FAT of sectors or the mini FAT of mini sectors)
// and the chains it links, kept in memory as runs of consecutive sectors.
//
// The table remembers what the last commit wrote: a sector that is in use
// there stays pinned, and is not given out again, until the next commit has
// written tables that no longer need it. So data of the committed state is
// never overwritten by new allocations, and a failed commit leaves the file
// as the previous one left it. Not thread-safe: the owning file's lock guards
// it.
#pragma once

#include <cstdint>
#include <vector>

namespace platform::cfb {

// A chain of sectors as runs: run i covers sectors first .. first+count-1,
// which are chain positions start .. start+count-1.
class Chain {
 public:
  struct Run {
    uint32_t first;
    uint32_t count;
    uint64_t start;  // position of `first` in the chain
  };

  uint64_t Length() const { return length_; }
  bool Empty() const { return length_ == 0; }
  uint32_t First() const { return runs_.front().first; }
  uint32_t Last() const { return runs_.back().first + runs_.back().count - 1; }
  const std::vector<Run>& Runs() const { return runs_; }

  // The sector at chain position `position` (< Length()), and how many
  // consecutive sectors from it belong to the chain in a row.
  void Locate(uint64_t position, uint32_t* sector, uint32_t* following) const;
  // Adds a sector at the end, joining the last run when it follows it.
  void Append(uint32_t sector);
  // Keeps the first `length` positions.
  void Truncate(uint64_t length);
  // Whether two positions hold the same sector (a cycle in the table).
  bool Overlaps() const;
  void Clear() {
    runs_.clear();
    length_ = 0;
  }

 private:
  std::vector<Run> runs_;
  uint64_t length_ = 0;
};

class AllocationTable {
 public:
  // The entries (next sector, or a special value) of sectors 0 .. Size()-1.
  std::vector<uint32_t>& Entries() { return next_; }
  const std::vector<uint32_t>& Entries() const { return next_; }
  uint32_t Size() const { return static_cast<uint32_t>(next_.size()); }

  // Makes the current table the committed one: sectors it uses stay pinned
  // until the next call.
  void MarkCommitted();
  // Whether `sector` may be given out: free now, and free (or new) in the
  // committed table.
  bool Allocatable(uint32_t sector) const;

  // Follows the chain from `start` for `length` sectors into *chain, each
  // below `present` and inside the table; a chain that revisits a sector or
  // leaves those bounds throws ComException(STG_E_DOCFILECORRUPT) naming
  // `what`. What follows the last sector is not looked at (a longer chain is
  // tolerated).
  void Walk(uint32_t start, uint64_t length, uint32_t present, Chain* chain, const char16_t* what) const;
  // Follows the chain from `start` up to its end mark (kEndOfChain). Throws
  // as Walk, also when it does not end within `present` sectors.
  void WalkToEnd(uint32_t start, uint32_t present, Chain* chain, const char16_t* what) const;

  // Appends `count` sectors to *chain and links them: the sector after the
  // chain's last when that one is free, else the first free run at the end
  // of the table for large requests, else the lowest allocatable sectors.
  // The table grows as needed, up to `limit` sectors (ComException
  // STG_E_MEDIUMFULL beyond it; the chain and table are then unchanged).
  void Extend(Chain* chain, uint64_t count, uint32_t limit);
  // Shortens *chain to `length` sectors and frees the others.
  void Cut(Chain* chain, uint64_t length);
  // One sector marked `mark` (kFatSector, kDifatSector), as Extend finds it.
  uint32_t AllocateOne(uint32_t mark, uint32_t limit);
  // Marks a sector free (it stays pinned when it was committed).
  void Free(uint32_t sector);

 private:
  // The next allocatable sector at or after `from`; Size() when none.
  uint32_t FindFree(uint32_t from) const;

  std::vector<uint32_t> next_;
  std::vector<uint32_t> committed_;
  uint32_t hint_ = 0;  // no allocatable sector below it
};

}  // namespace platform::cfb
