// GlobalAlloc and its kin: blocks in a table, named by handles that are
// never addresses.
#include "storage/global_memory.h"

#include <map>
#include <memory>

#include "platform/guard.h"

namespace platform::storage {
namespace {

struct Block {
  std::vector<BYTE> bytes;
  LONG locks = 0;
};

struct Blocks {
  std::mutex mutex;
  std::map<uintptr_t, std::unique_ptr<Block>> byHandle;
  uintptr_t last = 0;
};

Blocks& Table() {
  static Blocks* const blocks = new Blocks();  // never destroyed: blocks may outlive static destruction
  return *blocks;
}

// The block of a handle, or null with ERROR_INVALID_HANDLE thrown. The
// caller holds the table's lock.
Block& Find(HGLOBAL handle) {
  auto found = Table().byHandle.find(reinterpret_cast<uintptr_t>(handle));
  if (found == Table().byHandle.end()) throw ComException(HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE));
  return *found->second;
}

constexpr UINT kKnownFlags = GMEM_MOVEABLE | GMEM_ZEROINIT;

}  // namespace

std::unique_lock<std::mutex> LockGlobalBlocks() { return std::unique_lock<std::mutex>(Table().mutex); }

std::vector<BYTE>* FindGlobalBlock(HGLOBAL handle) {
  auto found = Table().byHandle.find(reinterpret_cast<uintptr_t>(handle));
  return found == Table().byHandle.end() ? nullptr : &found->second->bytes;
}

namespace {

HGLOBAL AllocateGlobal(UINT flags, SIZE_T bytes) {
  if ((flags & ~kKnownFlags) != 0) throw ComException(HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER));
  auto block = std::make_unique<Block>();
  block->bytes.resize(bytes);  // zeroed whatever the flags say
  auto lock = LockGlobalBlocks();
  Blocks& table = Table();
  // Handles count up in steps of 8 from a base no allocation returns.
  const uintptr_t handle = 0x10000 + 8 * ++table.last;
  table.byHandle.emplace(handle, std::move(block));
  return reinterpret_cast<HGLOBAL>(handle);
}

}  // namespace
}  // namespace platform::storage

using platform::storage::Find;
using platform::storage::kKnownFlags;
using platform::storage::LockGlobalBlocks;

PLATFORM_API HGLOBAL GlobalAlloc(UINT uFlags, SIZE_T dwBytes) {
  return platform::LastErrorGuard(HGLOBAL{nullptr}, [&] {
    HGLOBAL handle = platform::storage::AllocateGlobal(uFlags, dwBytes);
    SetLastError(ERROR_SUCCESS);
    return handle;
  });
}

PLATFORM_API HGLOBAL GlobalReAlloc(HGLOBAL hMem, SIZE_T dwBytes, UINT uFlags) {
  return platform::LastErrorGuard(HGLOBAL{nullptr}, [&] {
    if ((uFlags & ~kKnownFlags) != 0) throw platform::ComException(HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER));
    auto lock = LockGlobalBlocks();
    Find(hMem).bytes.resize(dwBytes);
    SetLastError(ERROR_SUCCESS);
    return hMem;
  });
}

PLATFORM_API SIZE_T GlobalSize(HGLOBAL hMem) {
  return platform::LastErrorGuard(SIZE_T{0}, [&] {
    auto lock = LockGlobalBlocks();
    return Find(hMem).bytes.size();
  });
}

PLATFORM_API LPVOID GlobalLock(HGLOBAL hMem) {
  return platform::LastErrorGuard(LPVOID{nullptr}, [&]() -> LPVOID {
    auto lock = LockGlobalBlocks();
    auto& block = Find(hMem);
    ++block.locks;
    // A block of no bytes still gets an address to hand out.
    if (block.bytes.capacity() == 0) block.bytes.reserve(1);
    return block.bytes.data();
  });
}

PLATFORM_API BOOL GlobalUnlock(HGLOBAL hMem) {
  return platform::LastErrorGuard(BOOL{FALSE}, [&] {
    auto lock = LockGlobalBlocks();
    auto& block = Find(hMem);
    if (block.locks > 0) --block.locks;
    SetLastError(ERROR_SUCCESS);
    return block.locks > 0 ? TRUE : FALSE;
  });
}

PLATFORM_API HGLOBAL GlobalFree(HGLOBAL hMem) {
  return platform::LastErrorGuard(hMem, [&]() -> HGLOBAL {
    std::unique_ptr<platform::storage::Block> gone;
    auto lock = LockGlobalBlocks();
    auto& table = platform::storage::Table();
    auto found = table.byHandle.find(reinterpret_cast<uintptr_t>(hMem));
    if (found == table.byHandle.end()) throw platform::ComException(HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE));
    gone = std::move(found->second);
    table.byHandle.erase(found);
    return nullptr;
  });
}
