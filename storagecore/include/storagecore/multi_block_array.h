// The in-memory block allocation table: an array of signed entries of 1, 2,
// 4 or 8 bytes kept in pieces of one container block each, every piece with
// its own dirty flag so that a flush writes only what changed. Not locked:
// the table that owns it serialises every use.
#pragma once

#include <cstring>
#include <memory>
#include <vector>

#include "storagecore/zss_ref_counted_object.h"

namespace sorv::zss {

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
  // Entry k as a signed block number (sign-extended from the entry width);
  // -1 for an index outside the array.
  virtual LONGLONG GetAt(LONGLONG index) const noexcept = 0;
  // Entry k := value, truncated to the entry width; its piece becomes dirty.
  // The index must lie inside the array (checked: nothing happens outside).
  virtual void SetAt(LONGLONG index, LONGLONG value) noexcept = 0;
  // Grows the array to cover at least `bytes`, in whole pieces; never
  // shrinks. New pieces are chain-filled (entry k holds k + 1, or -1 where
  // k + 1 is more than the largest block number) and dirty.
  // E_OUTOFMEMORY when memory runs out (the array is unchanged).
  virtual HRESULT SetSize(LONGLONG bytes) noexcept = 0;

  // Drops the pieces from `pieces` on (to undo a growth).
  void Truncate(LONGLONG pieces) noexcept {
    if (pieces >= 0 && pieces < Pieces()) pieces_.resize(static_cast<size_t>(pieces));
  }

  LONG Width() const noexcept { return width_; }
  LONGLONG EntriesPerPiece() const noexcept { return entriesPerPiece_; }
  LONGLONG Pieces() const noexcept { return static_cast<LONGLONG>(pieces_.size()); }
  LONGLONG Entries() const noexcept { return Pieces() * entriesPerPiece_; }
  // The largest block number an entry may hold.
  LONGLONG MaxBlock() const noexcept { return maxBlock_; }

 protected:
  CMultiBlockArrayBase(LONG width, LONG pieceSize, LONGLONG maxBlock) noexcept;

  const LONG width_;
  const LONG pieceSize_;
  const LONGLONG entriesPerPiece_;
  const int shift_;  // log2(entriesPerPiece_)
  const LONGLONG maxBlock_;
  std::vector<std::unique_ptr<CMBABlock>> pieces_;
};

template <class T>
class CMultiBlockArray final : public CMultiBlockArrayBase {
 public:
  CMultiBlockArray(LONG pieceSize, LONGLONG maxBlock) noexcept
      : CMultiBlockArrayBase(static_cast<LONG>(sizeof(T)), pieceSize, maxBlock) {}

  CMBABlock* GetBlock(LONGLONG piece) noexcept override;
  // Here, so that loops that know the entry type read entries without a
  // call each (VisitTyped).
  LONGLONG GetAt(LONGLONG index) const noexcept override {
    if (index < 0 || index >= Entries()) return -1;
    const BYTE* data = pieces_[static_cast<size_t>(index >> shift_)]->GetData();
    T value;
    std::memcpy(&value, data + (index & (entriesPerPiece_ - 1)) * sizeof(T), sizeof(T));
    return static_cast<LONGLONG>(value);
  }
  void SetAt(LONGLONG index, LONGLONG value) noexcept override;
  HRESULT SetSize(LONGLONG bytes) noexcept override;
  // For walks that read many entries: the bytes of piece i (< Pieces()),
  // and entry k of a piece's bytes.
  const BYTE* PieceBytes(LONGLONG piece) const noexcept { return pieces_[static_cast<size_t>(piece)]->GetData(); }
  static LONGLONG EntryIn(const BYTE* piece, LONGLONG k) noexcept {
    T value;
    std::memcpy(&value, piece + k * static_cast<LONGLONG>(sizeof(T)), sizeof(T));
    return static_cast<LONGLONG>(value);
  }
};

// Calls f(array) with array as its CMultiBlockArray<T> (T the entry type of
// its width), for loops over many entries; returns what f returns.
template <class F>
decltype(auto) VisitTyped(CMultiBlockArrayBase& array, F&& f) {
  switch (array.Width()) {
    case 1: return f(static_cast<CMultiBlockArray<int8_t>&>(array));
    case 2: return f(static_cast<CMultiBlockArray<int16_t>&>(array));
    case 4: return f(static_cast<CMultiBlockArray<int32_t>&>(array));
    default: return f(static_cast<CMultiBlockArray<int64_t>&>(array));
  }
}

// Makes the table for width 1, 2, 4 or 8 and the block size, with one
// chain-filled piece whose last entry is -1. E_INVALIDARG for another width
// or a block size that is not a power of two of at least 8 bytes;
// E_OUTOFMEMORY.
HRESULT CreateMultiBlockArray(LONG width, LONG blockSize, CZssPtr<CMultiBlockArrayBase>* array) noexcept;

}  // namespace sorv::zss
