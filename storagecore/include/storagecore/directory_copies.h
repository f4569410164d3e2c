// DirectoryCopies: the directories an open's chain check read whole, in one
// buffer, so that each storage's first load decodes its directory from
// memory instead of reading the file again.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <vector>

#include "storagecore/physical_byte_array.h"

namespace sorv::storage {

class DirectoryCopies {
 public:
  // The most bytes kept in all: directories beyond it are read again by
  // their loads.
  static constexpr size_t kMaxBytes = size_t{1} << 20;

  DirectoryCopies() {
    places_.reserve(16);
    bytes_.reserve(4096);
  }

  // The copy of one directory, of `size` bytes on the chain from
  // firstBlock: Begin, Append its bytes as they are read (its size /
  // kEntryBytes entries in all), End with whether they are all there. A
  // directory that is not whole, or that would pass kMaxBytes, is not kept.
  // Call Seal once every directory is in.
  void Begin(LONGLONG firstBlock, LONGLONG size) {
    open_ = {firstBlock, size, bytes_.size(), 0};
    fits_ = true;
  }
  void Append(std::span<const BYTE> bytes) {
    fits_ = fits_ && bytes.size() <= kMaxBytes - bytes_.size();
    if (fits_) bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  }
  void End(bool whole) {
    if (whole && fits_ && bytes_.size() > open_.offset) {
      open_.length = bytes_.size() - open_.offset;
      places_.push_back(open_);
    } else {
      bytes_.resize(open_.offset);
    }
  }
  // Orders the copies for Find.
  void Seal() {
    std::sort(places_.begin(), places_.end(),
              [](const Place& a, const Place& b) { return a.firstBlock < b.firstBlock; });
  }
  bool Empty() const noexcept { return places_.empty(); }

  // The copy of the directory of `size` bytes on the chain from firstBlock;
  // false when none is kept.
  bool Find(LONGLONG firstBlock, LONGLONG size, std::span<const BYTE>* bytes) const {
    auto found = std::lower_bound(places_.begin(), places_.end(), firstBlock,
                                  [](const Place& place, LONGLONG block) { return place.firstBlock < block; });
    if (found == places_.end() || found->firstBlock != firstBlock || found->size != size) return false;
    *bytes = std::span<const BYTE>(bytes_.data() + found->offset, found->length);
    return true;
  }

 private:
  struct Place {
    LONGLONG firstBlock;
    LONGLONG size;
    size_t offset;
    size_t length;
  };
  std::vector<Place> places_;
  std::vector<BYTE> bytes_;
  Place open_{};  // the directory between Begin and End
  bool fits_ = true;
};

}  // namespace sorv::storage
