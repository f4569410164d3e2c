// Stream data: reads and writes through the chain's runs (one byte-array
// call per run), sizes, and the moves into and out of the mini stream.
#include <algorithm>
#include <cstring>

#include "platform/guard.h"
#include "storage/compound_file.h"

namespace platform::cfb {
namespace {

// Rounds up to whole sectors: with a size of 64, 0 bytes need 0, 64 need 1 and 65 need 2. The sum
// must not overflow, so stream sizes are checked against MaxStreamSize first.
uint64_t Sectors(uint64_t bytes, uint64_t size) { return (bytes + size - 1) / size; }

}  // namespace

// Decides which table a chain belongs to. The root is excepted because its chain holds the mini
// stream itself and lies in regular sectors. The answer follows the current size, so the size and
// the chain must change together; a stream of exactly the cutoff is regular.
bool CompoundFile::IsMini(uint32_t id) const { return id != kRoot && elements_[id].entry.size < kMiniStreamCutoff; }

void CompoundFile::PrepareStream(uint32_t id) {
  Element& element = elements_[id];
  // The chain is walked once and then kept up to date by Resize, so later opens reuse it.
  if (element.chainLoaded) return;
  const uint64_t size = element.entry.size;
  // The size comes from the file and is checked before it is turned into a number of sectors to
  // walk.
  if (size > MaxStreamSize()) {
    throw ComException(STG_E_DOCFILECORRUPT, u"Compound file: a stream is larger than the format allows.");
  }
  if (IsMini(id)) {
    miniFat_.Walk(element.entry.start, Sectors(size, kMiniSectorSize), miniFat_.Size(), &element.chain,
                  u"a small stream");
  } else {
    fat_.Walk(element.entry.start, Sectors(size, SectorSize()), fat_.Size(), &element.chain, u"a stream");
  }
  // Set only after the walk succeeded, so a failed one is tried again on the next open.
  element.chainLoaded = true;
}

// Moves bytes between a buffer and a chain of regular sectors, one contiguous run at a time. With
// 512-byte sectors, offset 1300 is sector 2 of the chain, 276 bytes in. If 3 sectors lie together
// from there, one call moves 1536 - 276 = 1260 bytes, and the next starts at offset 2560, sector
// 5.
void CompoundFile::TransferRegular(const Chain& chain, uint64_t offset, BYTE* buffer, size_t count, bool write) {
  const uint32_t shift = header_.sectorShift;
  const uint64_t mask = SectorSize() - 1;
  while (count > 0) {
    const uint64_t position = offset >> shift;
    // A damaged file may have a size larger than its chain covers. Without this test Locate would
    // be asked for a place that does not exist.
    if (position >= chain.Length()) {
      throw ComException(STG_E_DOCFILECORRUPT, u"Compound file: data lies past the end of its chain.");
    }
    uint32_t sector = 0, following = 0;
    chain.Locate(position, &sector, &following);
    const uint64_t within = offset & mask;
    // The run is widened to 64 bits before the shift, as its length in bytes may not fit in 32.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(count, (static_cast<uint64_t>(following) << shift) - within));
    if (write) {
      WriteBytes(SectorOffset(sector) + within, buffer, n);
    } else {
      ReadBytes(SectorOffset(sector) + within, buffer, n);
    }
    buffer += n;
    offset += n;
    count -= n;
  }
}

// A mini stream needs two steps: its own chain gives a place in the mini stream, and the root's
// chain gives the place of that in the file. With 64-byte mini sectors, byte 4 of mini sector 10
// is offset 644 in the container.
void CompoundFile::Transfer(const Chain& chain, bool mini, uint64_t offset, BYTE* buffer, size_t count, bool write) {
  if (!mini) {
    TransferRegular(chain, offset, buffer, count, write);
    return;
  }
  const Chain& container = elements_[kRoot].chain;
  while (count > 0) {
    const uint64_t position = offset >> kMiniSectorShift;
    if (position >= chain.Length()) {
      throw ComException(STG_E_DOCFILECORRUPT, u"Compound file: data lies past the end of its chain.");
    }
    uint32_t sector = 0, following = 0;
    chain.Locate(position, &sector, &following);
    const uint64_t within = offset & (kMiniSectorSize - 1);
    const size_t n = static_cast<size_t>(std::min<uint64_t>(count, following * uint64_t{kMiniSectorSize} - within));
    // Mini sectors that are neighbours may still lie in regular sectors far apart, so
    // TransferRegular splits the run again.
    TransferRegular(container, static_cast<uint64_t>(sector) * kMiniSectorSize + within, buffer, n, write);
    buffer += n;
    offset += n;
    count -= n;
  }
}

ULONG CompoundFile::Read(uint32_t id, uint64_t offset, void* buffer, ULONG count) {
  const uint64_t size = elements_[id].entry.size;
  if (offset >= size || count == 0) return 0;
  // The subtraction cannot wrap after the test above, and the result is at most count, so it fits
  // a ULONG.
  const ULONG n = static_cast<ULONG>(std::min<uint64_t>(count, size - offset));
  Transfer(elements_[id].chain, IsMini(id), offset, static_cast<BYTE*>(buffer), n, false);
  return n;
}

void CompoundFile::Write(uint32_t id, uint64_t offset, const void* buffer, ULONG count) {
  // Writing nothing never grows the stream, even at an offset past its end.
  if (count == 0) return;
  const uint64_t old = elements_[id].entry.size;
  // Written as a subtraction, so that offset + count cannot overflow before it is checked.
  if (offset > MaxStreamSize() || count > MaxStreamSize() - offset) {
    throw ComException(STG_E_MEDIUMFULL, u"Compound file: a stream cannot grow that large.");
  }
  const uint64_t end = offset + count;
  // The chain must cover the end before data is moved. This may also shift the stream out of the
  // mini stream, which is why IsMini is asked again below.
  if (end > old) Resize(id, end);
  try {
    // Only the gap is cleared. Growing from 100 with a write at 150 zeroes bytes 100 to 149; the
    // rest is overwritten by the data.
    if (offset > old) ZeroFill(id, old, offset);
    Transfer(elements_[id].chain, IsMini(id), offset, static_cast<BYTE*>(const_cast<void*>(buffer)), count, true);
  } catch (...) {
    // Takes back the growth so no unwritten bytes become part of the stream. ComGuard keeps a
    // second failure from replacing the first. Bytes overwritten below the old size are not
    // restored.
    if (end > old) ComGuard([&] { Resize(id, old); });
    throw;
  }
}

void CompoundFile::SetSize(uint32_t id, uint64_t size) {
  const uint64_t old = elements_[id].entry.size;
  if (size == old) return;
  if (size > MaxStreamSize()) throw ComException(STG_E_MEDIUMFULL, u"Compound file: a stream cannot grow that large.");
  Resize(id, size);
  if (size > old) {
    try {
      // Resize does not clear what it adds, and freed or cut sectors can hold old data, so the new
      // part is zeroed here.
      ZeroFill(id, old, size);
    } catch (...) {
      ComGuard([&] { Resize(id, old); });
      throw;
    }
  }
}

void CompoundFile::ZeroFill(uint32_t id, uint64_t from, uint64_t to) {
  static const std::vector<BYTE> zeros(64 * 1024, 0);
  if (!IsMini(id)) {
    // Sectors past the array's end read as zeros once the array is longer:
    // growing a large stream then costs no writes of zeros.
    const Chain& chain = elements_[id].chain;
    const uint32_t shift = header_.sectorShift;
    while (from < to) {
      if ((from >> shift) >= chain.Length()) {
        throw ComException(STG_E_DOCFILECORRUPT, u"Compound file: data lies past the end of its chain.");
      }
      uint32_t sector = 0, following = 0;
      chain.Locate(from >> shift, &sector, &following);
      const uint64_t within = from & (SectorSize() - 1);
      const uint64_t n = std::min<uint64_t>(to - from, (static_cast<uint64_t>(following) << shift) - within);
      const uint64_t at = SectorOffset(sector) + within;
      // The run begins at or past the array's end, so lengthening the array covers it whole.
      // fileSize_ is changed only after that succeeded.
      if (at >= fileSize_) {
        ULARGE_INTEGER size;
        size.QuadPart = at + n;
        ThrowIfFailed(bytes_->SetSize(size));
        fileSize_ = at + n;
      } else {
        // A run that begins inside the array may hold old bytes and is overwritten, at most 64 KiB
        // at a time. Each piece goes back to the loop's start, where its place is tested anew.
        const size_t piece = static_cast<size_t>(std::min<uint64_t>(n, zeros.size()));
        WriteBytes(at, zeros.data(), piece);
        from += piece;
        continue;
      }
      from += n;
    }
    return;
  }
  while (from < to) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(to - from, zeros.size()));
    Transfer(elements_[id].chain, IsMini(id), from, const_cast<BYTE*>(zeros.data()), n, true);
    from += n;
  }
}

void CompoundFile::EnsureMiniContainer() {
  Element& root = elements_[kRoot];
  // The container's size follows from the length of the mini table, so that table must be extended
  // before this is called. For example, 9 mini sectors of 64 bytes make 576 bytes, which need 2
  // sectors of 512. The chain is only ever lengthened here.
  const uint64_t bytes = static_cast<uint64_t>(miniFat_.Size()) * kMiniSectorSize;
  const uint64_t need = Sectors(bytes, SectorSize());
  const uint64_t had = root.chain.Length();
  if (need > had) {
    fat_.Extend(&root.chain, need - had, kMaxRegularSector);
    MarkChanged();
    // New container sectors are written at once, so the file always holds
    // whole sectors for what its table lists.
    std::vector<BYTE> zeros(SectorSize(), 0);
    for (uint64_t p = had; p < need; ++p) {
      uint32_t sector = 0, following = 0;
      root.chain.Locate(p, &sector, &following);
      WriteBytes(SectorOffset(sector), zeros.data(), zeros.size());
    }
  }
  if (root.entry.size != bytes) {
    root.entry.size = bytes;
    root.entry.start = root.chain.Empty() ? kEndOfChain : root.chain.First();
    MarkChanged();
  }
}

void CompoundFile::ExtendMini(Chain* chain, uint64_t count) {
  const uint64_t had = chain->Length();
  miniFat_.Extend(chain, count, kMaxRegularSector);
  try {
    EnsureMiniContainer();
  } catch (...) {
    // Without room in the container the new mini sectors have no place in the file, so they are
    // given back and the chain has its old length again.
    miniFat_.Cut(chain, had);
    throw;
  }
}

// Changes a stream's size and chain together, without clearing the bytes it adds; Write and
// SetSize see to that.
void CompoundFile::Resize(uint32_t id, uint64_t size) {
  Element& element = elements_[id];
  const uint64_t old = element.entry.size;
  const bool wasMini = IsMini(id);
  const bool willBeMini = size < kMiniStreamCutoff;
  if (wasMini == willBeMini) {
    AllocationTable& table = wasMini ? miniFat_ : fat_;
    const uint64_t unit = wasMini ? kMiniSectorSize : SectorSize();
    const uint64_t need = Sectors(size, unit);
    if (need > element.chain.Length()) {
      if (wasMini) {
        ExtendMini(&element.chain, need - element.chain.Length());
      } else {
        table.Extend(&element.chain, need - element.chain.Length(), kMaxRegularSector);
      }
    } else {
      // Also reached when the number of sectors stays the same, as from 100 to 120 bytes in
      // 64-byte units, where both need 2.
      table.Cut(&element.chain, need);
    }
  } else {
    // The data moves between the mini stream and sectors of its own: copied
    // into a new chain first, the old one freed only when that worked.
    std::vector<BYTE> data(static_cast<size_t>(std::min(old, size)));
    Transfer(element.chain, wasMini, 0, data.data(), data.size(), false);
    Chain moved;
    if (willBeMini) {
      ExtendMini(&moved, Sectors(size, kMiniSectorSize));
    } else {
      fat_.Extend(&moved, Sectors(size, SectorSize()), kMaxRegularSector);
    }
    try {
      // Until this has worked the element still has its old chain and size, so a failure only
      // needs to free the new chain.
      Transfer(moved, willBeMini, 0, data.data(), data.size(), true);
    } catch (...) {
      (willBeMini ? miniFat_ : fat_).Cut(&moved, 0);
      throw;
    }
    (wasMini ? miniFat_ : fat_).Cut(&element.chain, 0);
    element.chain = std::move(moved);
  }
  // Changed last, because IsMini reads it and the chain must already belong to the matching table.
  element.entry.size = size;
  // An empty chain has no first sector, so the entry gets the end mark instead.
  element.entry.start = element.chain.Empty() ? kEndOfChain : element.chain.First();
  MarkChanged();
}

}  // namespace platform::cfb
