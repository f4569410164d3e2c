/*
 * Defines the defaulted destructors and constructor of the lock classes out of line.
 */
#include "storagecore/lock.h"

namespace sorv::storage {

CLockBase::~CLockBase() = default;

CLock::CLock() noexcept = default;
CLock::~CLock() = default;

}  // namespace sorv::storage
