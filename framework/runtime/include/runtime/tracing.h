// Timing of actions: tracers that measure one action with the performance
// counter and log its duration through the diagnostics gate.
//
// A tracer starts when it is made and reports when it is stopped (Stop, or
// the destructor of a concrete tracer), provided message tracing is enabled
// ("/MessageTracing" on the host's command line), or the action took more
// than 2.0 seconds, or the tracer's own ShouldReport says so. A tracer
// belongs to the thread that made it.
#pragma once

#include "platform/types.h"

namespace sorv::runtime {

// Whether the host process's command line (GetCommandLineW) contains
// "/MessageTracing", compared without regard to case, anywhere in the line.
// Decided once per module; any thread.
bool IsMessageTracingEnabled();
// Makes the next IsMessageTracingEnabled decide again (after the test
// command line changed).
void ResetMessageTracingForTesting();

// Actions slower than this are reported whether tracing is enabled or not.
inline constexpr double kSlowActionSeconds = 2.0;

// The start of an action, as a performance counter value.
class CDurationTimer {
 public:
  CDurationTimer();
  virtual ~CDurationTimer();

  LONGLONG GetStartCount() const { return startCount_; }
  LONGLONG GetFrequency() const { return frequency_; }
  // Seconds from the start to the counter value `count`.
  double SecondsUntil(LONGLONG count) const;

 private:
  LONGLONG startCount_;
  LONGLONG frequency_;
};

// A timer that reports once when stopped.
class CBaseTracer : public CDurationTimer {
 public:
  CBaseTracer();
  // A concrete tracer's destructor calls Stop: Report cannot run from here.
  ~CBaseTracer() override;

  // Takes the end count and reports by the rule above. Later calls do
  // nothing.
  void Stop();
  bool IsStopped() const { return endCount_ != 0; }
  LONGLONG GetEndCount() const { return endCount_; }
  DWORD GetThreadId() const { return threadId_; }

 protected:
  // Whether to report although tracing is off and the action was not slow;
  // frequency and duration in counter units. The base says no.
  virtual bool ShouldReport(LONGLONG frequency, LONGLONG duration);
  virtual void Report() = 0;

 private:
  LONGLONG endCount_ = 0;
  DWORD threadId_;
};

// Times one named action (event firing). Its report is "duration=%f\tmsg=%s"
// (seconds, message; at most 1000 characters) under the category at level 0,
// given only when the duration in milliseconds reaches the threshold. The
// category and message are borrowed: they must outlive the tracer.
class CNamedActionTracer : public CBaseTracer {
 public:
  CNamedActionTracer(const char* category, const char* message, int thresholdMilliseconds);
  ~CNamedActionTracer() override;

  // Makes the tracer report although tracing is off (still subject to the
  // threshold).
  void Enable(bool enabled = true) { enabled_ = enabled; }

 protected:
  bool ShouldReport(LONGLONG frequency, LONGLONG duration) override;
  void Report() override;

 private:
  bool enabled_ = false;
  int thresholdMilliseconds_;
  const char* category_;
  const char* message_;
};

// Times the execution of a queued action (CQueueAction). Its report is
// "duration=%f\tqueued=%f\tdepth=%d\tmsg=%s" (seconds of the execution,
// seconds the action waited since its enqueue count, the depth given; at
// most 200 characters) under the category at level 0. Category and message
// are borrowed.
class CQueueActionTracer : public CBaseTracer {
 public:
  CQueueActionTracer(LONGLONG enqueueCount, const char* category, const char* message, int depth);
  ~CQueueActionTracer() override;

 protected:
  void Report() override;

 private:
  LONGLONG enqueueCount_;
  const char* category_;
  const char* message_;
  int depth_;
};

}  // namespace sorv::runtime
