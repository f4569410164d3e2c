#include "storagecore/chain_check.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "platform/atl/exception.h"
#include "storagecore/entry_record.h"
#include "storagecore/storage_codes.h"

namespace sorv::storage {

namespace {

// 8 KiB of directory at a time, in a buffer on the stack: a heap buffer as
// large as a directory costs more to get than the reads it saves.
constexpr LONG kEntriesPerRead = 64;

// Buffers one walk reuses for every directory it reads.
struct Scratch {
  std::vector<LONGLONG> blocks;
  std::vector<CBlockRun> runs;
  BYTE chunk[kEntriesPerRead * kEntryBytes];  // left unset: only the bytes read are looked at
};

// The runs of consecutive blocks among blocks[first, first + count).
void RunsOf(const std::vector<LONGLONG>& blocks, size_t first, size_t count, std::vector<CBlockRun>* out) {
  std::vector<CBlockRun>& runs = *out;
  runs.clear();
  for (size_t i = first; i < first + count; ++i) {
    if (!runs.empty() && runs.back().block + runs.back().count == blocks[i]) {
      ++runs.back().count;
    } else {
      runs.push_back({blocks[i], 1});
    }
  }
}

// Marks the directory chain of a storage and the chains of what it lists;
// the directories of the plain storages it lists are added to *pending.
// copies (may be null): a directory read whole is added to it, for its
// storage's load.
HRESULT CheckDirectory(CBlockAllocationTable* table, const ZssEntryPlace& directory, DirectoryCopies* copies,
                       std::vector<bool>* claimed, std::vector<ZssEntryPlace>* pending, Scratch* scratch) {
  std::vector<LONGLONG>& blocks = scratch->blocks;
  blocks.clear();
  HRESULT hr = table->ClaimChain(directory.firstBlock, claimed, &blocks);
  if (FAILED(hr)) return hr;
  // A directory with a discarded head is refused when its storage opens.
  if (directory.discarded != 0) return S_OK;
  const LONG blockSize = table->BlockSize();
  const LONGLONG held = std::min(directory.size, static_cast<LONGLONG>(blocks.size()) * blockSize);
  std::vector<CBlockRun>& runs = scratch->runs;
  // Only a directory whose chain holds all its size is copied: its load
  // reads exactly these bytes.
  bool whole = held == directory.size;
  if (copies) copies->Begin(directory.firstBlock, directory.size);
  for (LONGLONG position = 0; position + kEntryBytes <= held;) {
    const LONG want =
        static_cast<LONG>(std::min<LONGLONG>(kEntriesPerRead, (held - position) / kEntryBytes) * kEntryBytes);
    const size_t firstBlock = static_cast<size_t>(position / blockSize);
    const size_t lastBlock = static_cast<size_t>((position + want - 1) / blockSize);
    RunsOf(blocks, firstBlock, lastBlock - firstBlock + 1, &runs);
    BYTE* chunk = scratch->chunk;
    LONG got = 0;
    // A directory that cannot be read is refused when its storage opens.
    if (FAILED(table->ReadRuns(runs.data(), runs.size(), static_cast<LONG>(position % blockSize), want,
                               chunk, &got))) {
      if (copies) copies->End(false);
      return S_OK;
    }
    if (got != want) whole = false;
    if (copies && whole) copies->Append(std::span<const BYTE>(chunk, static_cast<size_t>(got)));
    for (LONG offset = 0; offset + kEntryBytes <= got; offset += kEntryBytes) {
      ZssEntryPlace element;
      // An entry that fails its checks is refused when its storage opens.
      if (FAILED(ParseEntryPlace(chunk + offset, *table, false, &element))) continue;
      const DWORD type = element.flags & kFlagTypeMask;
      // A plain storage (a storage that is no stream); in the ZSS dialect
      // only type 1.
      if ((type & (kFlagTypeStorage | kFlagTypeStream)) == kFlagTypeStorage) {
        pending->push_back(element);
      } else {
        hr = table->ClaimChain(element.firstBlock, claimed, nullptr);
        if (FAILED(hr)) return hr;
      }
    }
    position += want;
  }
  if (copies) copies->End(whole);
  return S_OK;
}

}  // namespace

HRESULT CheckChains(CBlockAllocationTable* table, LONGLONG rootFirstBlock, LONGLONG rootSize, bool keepCopies) {
  return ATL::ComGuard([&]() -> HRESULT {
    // One hold of the table's lock for the walk's many calls (the walk
    // takes no other lock of the container but the byte array's, which
    // comes after it).
    CBlockAllocationTable::Hold hold(*table);
    std::vector<bool> claimed(static_cast<size_t>(table->Entries()));
    HRESULT hr = table->ClaimTableAndFreeList(&claimed);
    if (FAILED(hr)) return hr;
    ZssEntryPlace root;
    root.flags = kFlagTypeStorage;
    root.firstBlock = rootFirstBlock;
    root.size = rootSize;
    // Storages wait here until their directories are read: a walk without
    // recursion, as deep as the tree goes. Every storage claims its
    // directory's chain first, so none is read twice.
    std::vector<ZssEntryPlace> pending = {root};
    Scratch scratch;
    std::shared_ptr<DirectoryCopies> copies = keepCopies ? std::make_shared<DirectoryCopies>() : nullptr;
    while (!pending.empty()) {
      const ZssEntryPlace directory = pending.back();
      pending.pop_back();
      hr = CheckDirectory(table, directory, copies.get(), &claimed, &pending, &scratch);
      if (FAILED(hr)) return hr;
    }
    if (copies && !copies->Empty()) {
      copies->Seal();
      table->KeepDirectoryCopies(std::move(copies));
    }
    return S_OK;
  });
}

}  // namespace sorv::storage
