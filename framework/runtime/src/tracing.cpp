/*
 * Times actions and logs those worth reporting. A tracer reads the performance counter when it is
 * built, and Stop, which the derived destructors call, reads it again. Stop then calls Report if
 * message tracing is on, the action was slow, or ShouldReport agrees.
 */
#include "runtime/tracing.h"

#include <atomic>
#include <cstdio>

#include "platform/clock.h"
#include "platform/module.h"
#include "platform/strings.h"
#include "platform/sync.h"
#include "runtime/diagnostics.h"

namespace sorv::runtime {

namespace {

// -1 undecided, 0 off, 1 on.
std::atomic<int> g_messageTracing{-1};

LONGLONG Counter() {
  LARGE_INTEGER now{};
  QueryPerformanceCounter(&now);
  return now.QuadPart;
}

}  // namespace

bool IsMessageTracingEnabled() {
  int decision = g_messageTracing.load(std::memory_order_acquire);
  if (decision < 0) {
    // The search ignores case and matches anywhere in the command line. The result is kept, so the
    // command line is searched again only after a reset.
    decision = StrStrIW(GetCommandLineW(), u"/MessageTracing") != nullptr ? 1 : 0;
    g_messageTracing.store(decision, std::memory_order_release);
  }
  return decision == 1;
}

void ResetMessageTracingForTesting() { g_messageTracing.store(-1, std::memory_order_release); }

// ---- CDurationTimer ----------------------------------------------------------

CDurationTimer::CDurationTimer() : startCount_(Counter()) {
  LARGE_INTEGER frequency{};
  QueryPerformanceFrequency(&frequency);
  // Keeps SecondsUntil from dividing by zero.
  frequency_ = frequency.QuadPart > 0 ? frequency.QuadPart : 1;
}

CDurationTimer::~CDurationTimer() = default;

double CDurationTimer::SecondsUntil(LONGLONG count) const {
  return static_cast<double>(count - startCount_) / static_cast<double>(frequency_);
}

// ---- CBaseTracer -------------------------------------------------------------

CBaseTracer::CBaseTracer() : threadId_(GetCurrentThreadId()) {}

CBaseTracer::~CBaseTracer() = default;

void CBaseTracer::Stop() {
  if (endCount_ != 0) return;
  LONGLONG end = Counter();
  // Zero marks a tracer that is still running, so a reading of 0 is stored as 1. This lets a
  // second Stop return at once and the action be reported at most once.
  endCount_ = end != 0 ? end : 1;
  LONGLONG duration = endCount_ - GetStartCount();
  if (IsMessageTracingEnabled() || SecondsUntil(endCount_) > kSlowActionSeconds ||
      ShouldReport(GetFrequency(), duration))
    Report();
}

bool CBaseTracer::ShouldReport(LONGLONG /*frequency*/, LONGLONG /*duration*/) { return false; }

// ---- CNamedActionTracer ------------------------------------------------------

CNamedActionTracer::CNamedActionTracer(const char* category, const char* message, int thresholdMilliseconds)
    : thresholdMilliseconds_(thresholdMilliseconds), category_(category), message_(message) {}

// Stop must run here: in the base destructor the overrides of Report and ShouldReport would no
// longer be reached.
CNamedActionTracer::~CNamedActionTracer() { Stop(); }

bool CNamedActionTracer::ShouldReport(LONGLONG /*frequency*/, LONGLONG /*duration*/) { return enabled_; }

void CNamedActionTracer::Report() {
  double seconds = SecondsUntil(GetEndCount());
  // The threshold holds even when tracing is on: with 50, an action of 0.03 s, or 30 ms, is not
  // logged.
  if (thresholdMilliseconds_ > seconds * 1000.0) return;
  char text[1000];
  std::snprintf(text, sizeof text, "duration=%f\tmsg=%s", seconds, message_ != nullptr ? message_ : "(null)");
  DiagnosticsLog(category_, text, kLogTrace);
}

// ---- CQueueActionTracer ------------------------------------------------------

CQueueActionTracer::CQueueActionTracer(LONGLONG enqueueCount, const char* category, const char* message, int depth)
    : enqueueCount_(enqueueCount), category_(category), message_(message), depth_(depth) {}

CQueueActionTracer::~CQueueActionTracer() { Stop(); }

void CQueueActionTracer::Report() {
  double duration = SecondsUntil(GetEndCount());
  // The wait between queueing and start. enqueueCount_ must come from the same counter: at
  // frequency 10000000, counts 5000000 and 20000000 give 1.5 s.
  double queued = static_cast<double>(GetStartCount() - enqueueCount_) / static_cast<double>(GetFrequency());
  char text[200];
  std::snprintf(text, sizeof text, "duration=%f\tqueued=%f\tdepth=%d\tmsg=%s", duration, queued, depth_,
                message_ != nullptr ? message_ : "(null)");
  DiagnosticsLog(category_, text, kLogTrace);
}

}  // namespace sorv::runtime
