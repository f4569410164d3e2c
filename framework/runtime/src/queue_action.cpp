/*
 * Stamps an action with the performance-counter reading at its construction; calling
 * StampEnqueueTime again replaces that reading.
 */
#include "runtime/queue_action.h"

#include "platform/clock.h"

namespace sorv::runtime {

CQueueAction::CQueueAction() { StampEnqueueTime(); }

CQueueAction::~CQueueAction() = default;

void CQueueAction::StampEnqueueTime() {
  LARGE_INTEGER now{};
  QueryPerformanceCounter(&now);
  enqueueTime_ = now.QuadPart;
}

}  // namespace sorv::runtime
