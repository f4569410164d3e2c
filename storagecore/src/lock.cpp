#include "storagecore/lock.h"

namespace sorv::zss {

CLockBase::~CLockBase() = default;

CLock::CLock() noexcept = default;
CLock::~CLock() = default;

}  // namespace sorv::zss
