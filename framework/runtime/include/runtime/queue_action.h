// The base of actions that are queued to run later on a worker thread.
#pragma once

#include "platform/types.h"

namespace sorv::runtime {

// Carries the time the action was put into its queue, as a performance
// counter value (QueryPerformanceCounter), so that the worker can report how
// long it waited. The time is taken at construction and taken again when the
// action is queued. Not thread-safe: the queue stamps an action before any
// other thread sees it.
class CQueueAction {
 public:
  CQueueAction();
  virtual ~CQueueAction();
  CQueueAction(const CQueueAction&) = delete;
  CQueueAction& operator=(const CQueueAction&) = delete;

  // Takes the enqueue time anew.
  void StampEnqueueTime();
  LONGLONG GetEnqueueTime() const { return enqueueTime_; }

 private:
  LONGLONG enqueueTime_;
};

}  // namespace sorv::runtime
