/*
 * Holds a table of block numbers as a list of equally sized pieces, each with its own dirty flag,
 * with entries 1, 2, 4 or 8 bytes wide. CreateMultiBlockArray checks the sizes, picks the template
 * instance for the width and signedness, and makes the first piece. SetSize then adds pieces whose
 * entries each name the following block, and SetAt overwrites single entries and marks their piece
 * dirty. Growth leaves existing pieces in place, since the list holds pointers to them.
 */
#include "storagecore/multi_block_array.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/atl/exception.h"
#include "storagecore/zss_format.h"

namespace sorv::storage {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "entries are copied as little-endian integers");

CMultiBlockArrayBlock::~CMultiBlockArrayBlock() = default;

// The bytes start out uninitialised; SetSize fills every entry before it adds the piece.
CMBABlock::CMBABlock(LONG size) : data_(new BYTE[static_cast<size_t>(size)]) {}

namespace {
// Rounds up: 128 gives 7, but so does 100, so the shift is exact only for powers of two, which
// pow2_ records.
int Log2(LONGLONG value) noexcept {
  int shift = 0;
  while ((LONGLONG{1} << shift) < value) ++shift;
  return shift;
}
}  // namespace

CMultiBlockArrayBase::CMultiBlockArrayBase(LONG width, LONG pieceSize, LONGLONG maxBlock, bool isUnsigned) noexcept
    : width_(width),
      pieceSize_(pieceSize),
      entriesPerPiece_(pieceSize / width),
      pow2_(IsPowerOfTwo(static_cast<ULONG>(pieceSize / width))),
      shift_(Log2(pieceSize / width)),
      maxBlock_(maxBlock),
      unsigned_(isUnsigned) {}

template <class T>
CMBABlock* CMultiBlockArray<T>::GetBlock(LONGLONG piece) noexcept {
  if (piece < 0 || piece >= Pieces()) return nullptr;
  return pieces_[static_cast<size_t>(piece)].get();
}

template <class T>
void CMultiBlockArray<T>::SetAt(LONGLONG index, LONGLONG value) noexcept {
  if (index < 0 || index >= Entries()) return;
  CMBABlock* piece = pieces_[static_cast<size_t>(PieceOf(index))].get();
  T stored = static_cast<T>(value);
  std::memcpy(piece->GetData() + PlaceIn(index) * static_cast<LONGLONG>(sizeof(T)), &stored, sizeof(T));
  piece->dirty = true;
}

template <class T>
HRESULT CMultiBlockArray<T>::SetSize(LONGLONG bytes) noexcept {
  // Rounds up to whole pieces: with pieces of 512 bytes, 512 gives 1 and 513 gives 2. The table
  // never shrinks here.
  LONGLONG wanted = bytes <= 0 ? 0 : (bytes - 1) / pieceSize_ + 1;
  if (wanted <= Pieces()) return S_OK;
  const LONGLONG oldPieces = Pieces();
  HRESULT hr = ATL::ComGuard([&] {
    // Capacity grows by half at least, so that a table loaded one piece at
    // a time is not copied once per piece.
    if (static_cast<size_t>(wanted) > pieces_.capacity()) {
      pieces_.reserve(std::max(static_cast<size_t>(wanted), pieces_.capacity() + pieces_.capacity() / 2));
    }
    while (Pieces() < wanted) {
      LONGLONG first = Pieces() * entriesPerPiece_;
      auto piece = std::make_unique<CMBABlock>(pieceSize_);
      T* entries = reinterpret_cast<T*>(piece->GetData());
      for (LONGLONG k = 0; k < entriesPerPiece_; ++k) {
        LONGLONG next = first + k + 1;
        // In a second piece of 128 entries, first is 128 and entry 0 holds 129. Past maxBlock_ a
        // signed entry becomes -1, while an unsigned one keeps the low bits of next.
        entries[k] = static_cast<T>(next <= maxBlock_ || std::is_unsigned_v<T> ? next : -1);
      }
      piece->dirty = true;
      pieces_.push_back(std::move(piece));
    }
  });
  // Drops the pieces added before the failure, so the table is as it was.
  if (FAILED(hr)) pieces_.resize(static_cast<size_t>(oldPieces));
  return hr;
}

// The template's methods are defined in this file, so each type the factory uses needs a line
// here. Width 8 is signed in either dialect.
template class CMultiBlockArray<int8_t>;
template class CMultiBlockArray<int16_t>;
template class CMultiBlockArray<int32_t>;
template class CMultiBlockArray<int64_t>;
template class CMultiBlockArray<uint8_t>;
template class CMultiBlockArray<uint16_t>;
template class CMultiBlockArray<uint32_t>;

HRESULT CreateMultiBlockArray(LONG width, LONG blockSize, CZssPtr<CMultiBlockArrayBase>* array,
                              const ZssDialect& dialect) noexcept {
  array->reset();
  // A power of two of at least 8 is a multiple of each supported width; otherwise the block must
  // divide evenly, and width is tested first so that the remainder never divides by zero.
  if (dialect.powerOfTwoBlocks ? blockSize < 8 || !IsPowerOfTwo(static_cast<ULONG>(blockSize))
                               : width < 1 || blockSize < width || blockSize % width != 0) {
    return E_INVALIDARG;
  }
  const LONGLONG maxBlock = MaxBlockNumber(width, dialect);
  const bool isUnsigned = dialect.unsignedEntries;
  CZssPtr<CMultiBlockArrayBase> made;
  switch (width) {
    case 1:
      made = isUnsigned ? static_cast<CMultiBlockArrayBase*>(new (std::nothrow) CMultiBlockArray<uint8_t>(blockSize, maxBlock))
                        : new (std::nothrow) CMultiBlockArray<int8_t>(blockSize, maxBlock);
      break;
    case 2:
      made = isUnsigned ? static_cast<CMultiBlockArrayBase*>(new (std::nothrow) CMultiBlockArray<uint16_t>(blockSize, maxBlock))
                        : new (std::nothrow) CMultiBlockArray<int16_t>(blockSize, maxBlock);
      break;
    case 4:
      made = isUnsigned ? static_cast<CMultiBlockArrayBase*>(new (std::nothrow) CMultiBlockArray<uint32_t>(blockSize, maxBlock))
                        : new (std::nothrow) CMultiBlockArray<int32_t>(blockSize, maxBlock);
      break;
    case 8: made = new (std::nothrow) CMultiBlockArray<int64_t>(blockSize, maxBlock); break;
    default: return E_INVALIDARG;
  }
  if (!made) return E_OUTOFMEMORY;
  HRESULT hr = made->SetSize(blockSize);
  if (FAILED(hr)) return hr;
  // Ends the initial run of links: with 128 entries, entry 127 would otherwise name block 128,
  // which has no entry yet.
  made->SetAt(made->Entries() - 1, -1);
  *array = made;
  return S_OK;
}

}  // namespace sorv::storage
