// The storage server's engine is the container layer (storagecore/,
// namespace sorv::storage) under the storage server's policy, with the
// part-file and client byte arrays: its namespace, sorv::zss, and the
// server's below it speak the layer's names as their own.
#pragma once

namespace sorv::storage {}

namespace sorv::zss {
using namespace ::sorv::storage;
}  // namespace sorv::zss
