// Chains as runs, and allocation that never reuses what the last commit
// still needs.
#include "storage/cfb_table.h"

#include <algorithm>
#include <string>

#include "platform/guard.h"
#include "storage/cfb_format.h"

namespace platform::cfb {
namespace {

// Requests at least this long start at the end of the table, so that big
// streams get long runs.
constexpr uint64_t kLargeRequest = 16;

[[noreturn]] void Broken(const char16_t* what, const char16_t* how) {
  throw ComException(STG_E_DOCFILECORRUPT, std::u16string(u"Compound file: the chain of ") + what + u" " + how);
}

}  // namespace

// Runs are sorted by start, so the run after the wanted one is found by binary search and one step
// back gives the run holding the position. With runs {10,3,0} and {20,2,3}, position 4 falls in
// the second at offset 1: the sector is 21 and one sector follows in a row, itself included. An
// empty chain has no valid position.
void Chain::Locate(uint64_t position, uint32_t* sector, uint32_t* following) const {
  auto it = std::upper_bound(runs_.begin(), runs_.end(), position,
                             [](uint64_t p, const Run& run) { return p < run.start; });
  --it;  // position < length_, so a run starts at or before it
  const uint32_t offset = static_cast<uint32_t>(position - it->start);
  *sector = it->first + offset;
  *following = it->count - offset;
}

void Chain::Append(uint32_t sector) {
  if (!runs_.empty()) {
    Run& last = runs_.back();
    // The count check starts a new run before the 32-bit count would wrap.
    if (sector == last.first + last.count && last.count < UINT32_MAX) {
      ++last.count;
      ++length_;
      return;
    }
  }
  runs_.push_back({sector, 1, length_});
  ++length_;
}

// Whole runs past the cut go first, then the run that straddles it is shortened. Cutting {10,3,0}
// and {20,2,3} to 4 keeps both, the second with count 1. A length at or above the current one
// changes nothing.
void Chain::Truncate(uint64_t length) {
  if (length >= length_) return;
  while (!runs_.empty() && runs_.back().start >= length) runs_.pop_back();
  if (!runs_.empty()) runs_.back().count = static_cast<uint32_t>(length - runs_.back().start);
  length_ = length;
}

bool Chain::Overlaps() const {
  std::vector<std::pair<uint32_t, uint32_t>> spans;
  spans.reserve(runs_.size());
  for (const Run& run : runs_) spans.emplace_back(run.first, run.count);
  std::sort(spans.begin(), spans.end());
  for (size_t i = 1; i < spans.size(); ++i) {
    // After sorting by first sector, an overlap anywhere shows up between some pair of neighbours,
    // so one pass is enough. The sum is 64-bit because a run near the top of the range would wrap
    // in 32 bits.
    if (static_cast<uint64_t>(spans[i - 1].first) + spans[i - 1].second > spans[i].first) return true;
  }
  return false;
}

void AllocationTable::MarkCommitted() {
  committed_ = next_;
  // Sectors pinned by the previous commit may have become allocatable at any index, so the search
  // has to begin at 0 again.
  hint_ = 0;
}

// Both tables must agree. If sector 5 was in use at the last commit and has been freed since,
// next_ calls it free but committed_ does not, so it is refused until MarkCommitted copies the new
// table.
bool AllocationTable::Allocatable(uint32_t sector) const {
  if (sector < next_.size() && next_[sector] != kFreeSector) return false;
  return sector >= committed_.size() || committed_[sector] == kFreeSector;
}

void AllocationTable::Walk(uint32_t start, uint64_t length, uint32_t present, Chain* chain,
                           const char16_t* what) const {
  chain->Clear();
  uint32_t sector = start;
  // The length bounds the loop even in a cyclic table, so cycles can be looked for once, after the
  // walk. With length 0 the start is not examined and the chain stays empty.
  for (uint64_t i = 0; i < length; ++i) {
    if (i > 0) sector = next_[sector];
    if (sector >= present || sector >= next_.size() || next_[sector] == kFreeSector) {
      Broken(what, sector == kEndOfChain ? u"ends before the data does." : u"leaves the allocated sectors.");
    }
    chain->Append(sector);
  }
  if (chain->Overlaps()) Broken(what, u"runs in a cycle.");
}

void AllocationTable::WalkToEnd(uint32_t start, uint32_t present, Chain* chain, const char16_t* what) const {
  chain->Clear();
  for (uint32_t sector = start; sector != kEndOfChain; sector = next_[sector]) {
    if (sector >= present || sector >= next_.size() || next_[sector] == kFreeSector) {
      Broken(what, u"leaves the allocated sectors.");
    }
    // A chain without repeats cannot hold more sectors than are present, so reaching that count
    // before the end mark proves a cycle and stops the loop.
    if (chain->Length() >= present) Broken(what, u"runs in a cycle.");
    chain->Append(sector);
  }
  if (chain->Overlaps()) Broken(what, u"runs in a cycle.");
}

uint32_t AllocationTable::FindFree(uint32_t from) const {
  // The longer of the two tables sets the end: a sector past both is new and therefore
  // allocatable, which makes the returned end usable as a result.
  const size_t end = std::max(next_.size(), committed_.size());
  for (size_t s = from; s < end; ++s) {
    if (Allocatable(static_cast<uint32_t>(s))) return static_cast<uint32_t>(s);
  }
  return static_cast<uint32_t>(end);
}

void AllocationTable::Extend(Chain* chain, uint64_t count, uint32_t limit) {
  if (count == 0) return;
  const std::vector<uint32_t>::size_type oldSize = next_.size();
  // Sectors are found first and linked after, so a failure changes nothing.
  std::vector<uint32_t> taken;
  // The reservation is capped so that a huge count does not claim memory before the limit has been
  // checked.
  taken.reserve(static_cast<size_t>(std::min<uint64_t>(count, 1u << 20)));
  auto take = [&](uint32_t s) {
    if (s >= limit) throw ComException(STG_E_MEDIUMFULL, u"Compound file: no more sectors can be addressed.");
    if (s >= next_.size()) next_.resize(static_cast<size_t>(s) + 1, kFreeSector);
    next_[s] = kEndOfChain;  // reserved while we look on
    taken.push_back(s);
  };
  try {
    // UINT32_MAX stands for no candidate yet. Continuing right after the last sector lets Append
    // lengthen the existing run.
    uint32_t candidate = chain->Empty() ? UINT32_MAX : chain->Last() + 1;
    if (candidate != UINT32_MAX && !Allocatable(candidate)) candidate = UINT32_MAX;
    if (candidate == UINT32_MAX) {
      if (count >= kLargeRequest) {
        // The search starts at the table's end, then the loop below steps back over free sectors
        // touching it. With 100 entries and 90 to 99 free, a request for 20 starts at 90 and takes
        // 90 to 109.
        candidate = FindFree(std::max<uint32_t>(hint_, Size()));
        while (candidate > 0 && Allocatable(candidate - 1) && candidate - 1 >= hint_) --candidate;
      } else {
        candidate = FindFree(hint_);
        hint_ = candidate;  // nothing below it can be given out
      }
    }
    while (taken.size() < count) {
      if (!Allocatable(candidate)) candidate = FindFree(candidate);
      take(candidate);
      ++candidate;
    }
  } catch (...) {
    for (uint32_t s : taken) {
      if (s < next_.size()) next_[s] = kFreeSector;
    }
    next_.resize(oldSize);
    throw;
  }
  if (!chain->Empty()) next_[chain->Last()] = taken.front();
  for (size_t i = 0; i + 1 < taken.size(); ++i) next_[taken[i]] = taken[i + 1];
  next_[taken.back()] = kEndOfChain;
  for (uint32_t s : taken) chain->Append(s);
  // Sectors are taken in ascending order and those skipped were not allocatable, so when the first
  // was the hint, nothing up to the last remains to give out.
  if (!taken.empty() && taken.front() == hint_) hint_ = taken.back() + 1;
}

// Works a run at a time through Locate, which needs the old chain, so the chain is truncated only
// after the sectors are freed.
void AllocationTable::Cut(Chain* chain, uint64_t length) {
  if (length >= chain->Length()) return;
  uint64_t position = length;
  while (position < chain->Length()) {
    uint32_t sector = 0, following = 0;
    chain->Locate(position, &sector, &following);
    const uint64_t n = std::min<uint64_t>(following, chain->Length() - position);
    for (uint64_t i = 0; i < n; ++i) Free(sector + static_cast<uint32_t>(i));
    position += n;
  }
  chain->Truncate(length);
  // The new last sector still points at a freed one and needs an end mark. At length 0 there is no
  // last sector to mark.
  if (length > 0) next_[chain->Last()] = kEndOfChain;
}

uint32_t AllocationTable::AllocateOne(uint32_t mark, uint32_t limit) {
  const uint32_t s = FindFree(hint_);
  if (s >= limit) throw ComException(STG_E_MEDIUMFULL, u"Compound file: no more sectors can be addressed.");
  if (s >= next_.size()) next_.resize(static_cast<size_t>(s) + 1, kFreeSector);
  next_[s] = mark;
  hint_ = s + 1;
  return s;
}

void AllocationTable::Free(uint32_t sector) {
  if (sector >= next_.size()) return;
  next_[sector] = kFreeSector;
  // A pinned sector does not lower the hint, since it cannot be given out before MarkCommitted,
  // which resets the hint anyway.
  if (Allocatable(sector) && sector < hint_) hint_ = sector;
}

}  // namespace platform::cfb
