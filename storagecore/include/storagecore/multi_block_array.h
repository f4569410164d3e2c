// The in-memory block allocation table: an array of entries of 1, 2, 4 or 8
// bytes (signed, or unsigned with all bits one as the end of a chain, as the
// dialect says) kept in pieces of one container block each, every piece
// with its own dirty flag so that a flush writes only what changed. A block
// need not be a power of two bytes long. Not locked: the table that owns it
// serialises every use.
#pragma once

#include <cstring>
#include <memory>
#include <type_traits>
#include <vector>

#include "storagecore/zss_format.h"
#include "storagecore/zss_ref_counted_object.h"

namespace sorv::storage {

class CMultiBlockArrayBlock {
 public:
  virtual ~CMultiBlockArrayBlock();
  virtual BYTE* GetData() noexcept = 0;
};

// One piece: block-size bytes of entries and a dirty flag.
class CMBABlock final : public CMultiBlockArrayBlock {
 public:
  explicit CMBABlock(LONG size);  // throws std::bad_alloc
  BYTE* GetData() noexcept override { return data_.get(); }
  bool dirty = false;

 private:
  std::unique_ptr<BYTE[]> data_;
};

class CMultiBlockArrayBase : public CZssRefCountedObject {
 public:
  // Piece i, or nullptr beyond the array.
  virtual CMBABlock* GetBlock(LONGLONG piece) noexcept = 0;
  // Entry k as a block number (signed entries sign-extended from the entry
  // width; unsigned ones with all bits one read as -1); -1 for an index
  // outside the array.
  virtual LONGLONG GetAt(LONGLONG index) const noexcept = 0;
  // Entry k := value, truncated to the entry width; its piece becomes dirty.
  // The index must lie inside the array (checked: nothing happens outside).
  virtual void SetAt(LONGLONG index, LONGLONG value) noexcept = 0;
  // Grows the array to cover at least `bytes`, in whole pieces; never
  // shrinks. New pieces are chain-filled (entry k holds k + 1; where k + 1
  // is more than the largest block number, signed entries hold -1 and
  // unsigned ones k + 1 cut to the entry width) and dirty.
  // E_OUTOFMEMORY when memory runs out (the array is unchanged).
  virtual HRESULT SetSize(LONGLONG bytes) noexcept = 0;

  // Drops the pieces from `pieces` on (to undo a growth).
  void Truncate(LONGLONG pieces) noexcept {
    if (pieces >= 0 && pieces < Pieces()) pieces_.resize(static_cast<size_t>(pieces));
  }

  LONG Width() const noexcept { return width_; }
  bool IsUnsigned() const noexcept { return unsigned_; }
  LONGLONG EntriesPerPiece() const noexcept { return entriesPerPiece_; }
  LONGLONG Pieces() const noexcept { return static_cast<LONGLONG>(pieces_.size()); }
  LONGLONG Entries() const noexcept { return Pieces() * entriesPerPiece_; }
  // The largest block number an entry may hold.
  LONGLONG MaxBlock() const noexcept { return maxBlock_; }
  // The piece that holds entry k, and k's place in it.
  LONGLONG PieceOf(LONGLONG index) const noexcept { return pow2_ ? index >> shift_ : index / entriesPerPiece_; }
  LONGLONG PlaceIn(LONGLONG index) const noexcept {
    return pow2_ ? index & (entriesPerPiece_ - 1) : index % entriesPerPiece_;
  }

 protected:
  CMultiBlockArrayBase(LONG width, LONG pieceSize, LONGLONG maxBlock, bool isUnsigned) noexcept;

  const LONG width_;
  const LONG pieceSize_;
  const LONGLONG entriesPerPiece_;
  const bool pow2_;  // entriesPerPiece_ is a power of two
  const int shift_;  // log2(entriesPerPiece_) when it is
  const LONGLONG maxBlock_;
  const bool unsigned_;
  std::vector<std::unique_ptr<CMBABlock>> pieces_;
};

template <class T>
class CMultiBlockArray final : public CMultiBlockArrayBase {
 public:
  CMultiBlockArray(LONG pieceSize, LONGLONG maxBlock) noexcept
      : CMultiBlockArrayBase(static_cast<LONG>(sizeof(T)), pieceSize, maxBlock, std::is_unsigned_v<T>) {}

  CMBABlock* GetBlock(LONGLONG piece) noexcept override;
  // Here, so that loops that know the entry type read entries without a
  // call each (VisitTyped).
  LONGLONG GetAt(LONGLONG index) const noexcept override {
    if (index < 0 || index >= Entries()) return -1;
    const BYTE* data = pieces_[static_cast<size_t>(PieceOf(index))]->GetData();
    T value;
    std::memcpy(&value, data + PlaceIn(index) * static_cast<LONGLONG>(sizeof(T)), sizeof(T));
    return ToBlock(value);
  }
  void SetAt(LONGLONG index, LONGLONG value) noexcept override;
  HRESULT SetSize(LONGLONG bytes) noexcept override;
  // For walks that read many entries: the bytes of piece i (< Pieces()),
  // and entry k of a piece's bytes.
  const BYTE* PieceBytes(LONGLONG piece) const noexcept { return pieces_[static_cast<size_t>(piece)]->GetData(); }
  static LONGLONG EntryIn(const BYTE* piece, LONGLONG k) noexcept {
    T value;
    std::memcpy(&value, piece + k * static_cast<LONGLONG>(sizeof(T)), sizeof(T));
    return ToBlock(value);
  }

 private:
  static LONGLONG ToBlock(T value) noexcept {
    if constexpr (std::is_unsigned_v<T>) {
      if (value == static_cast<T>(~T{0})) return -1;
    }
    return static_cast<LONGLONG>(value);
  }
};

// Calls f(array) with array as its CMultiBlockArray<T> (T the entry type of
// its width and signedness), for loops over many entries; returns what f
// returns.
template <class F>
decltype(auto) VisitTyped(CMultiBlockArrayBase& array, F&& f) {
  if (array.IsUnsigned()) {
    switch (array.Width()) {
      case 1: return f(static_cast<CMultiBlockArray<uint8_t>&>(array));
      case 2: return f(static_cast<CMultiBlockArray<uint16_t>&>(array));
      case 4: return f(static_cast<CMultiBlockArray<uint32_t>&>(array));
      default: break;  // 8-byte entries are read alike in both dialects
    }
  }
  switch (array.Width()) {
    case 1: return f(static_cast<CMultiBlockArray<int8_t>&>(array));
    case 2: return f(static_cast<CMultiBlockArray<int16_t>&>(array));
    case 4: return f(static_cast<CMultiBlockArray<int32_t>&>(array));
    default: return f(static_cast<CMultiBlockArray<int64_t>&>(array));
  }
}

// Makes the table for width 1, 2, 4 or 8, the block size and the dialect's
// entries, with one chain-filled piece whose last entry is -1. E_INVALIDARG
// for another width or a block size that is not a positive multiple of the
// width (ZSS: a power of two of at least 8 bytes); E_OUTOFMEMORY.
HRESULT CreateMultiBlockArray(LONG width, LONG blockSize, CZssPtr<CMultiBlockArrayBase>* array,
                              const ZssDialect& dialect = kZssDialect) noexcept;

}  // namespace sorv::storage
