// A bound for steps that must end rather than run on: a damaged file's open,
// a walk, a closed-form computation. It guards against hangs and runaway
// loops, not against slowness, so it is generous enough for sanitizer builds
// on a loaded two-core machine; speed goals live in bench/.
#pragma once

#include <chrono>

namespace sorv::testing {

inline constexpr std::chrono::seconds kHangLimit{15};

}  // namespace sorv::testing
