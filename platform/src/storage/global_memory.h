// Global memory blocks as the memory streams and byte arrays reach them.
#pragma once

#include <mutex>
#include <vector>

#include "platform/storage.h"

namespace platform::storage {

// The lock over every block; hold it while using FindGlobalBlock's result.
std::unique_lock<std::mutex> LockGlobalBlocks();
// The bytes of a live block (resizing them resizes the block), or null.
// The caller holds LockGlobalBlocks().
std::vector<BYTE>* FindGlobalBlock(HGLOBAL handle);

}  // namespace platform::storage
