// Tracers: timed actions are logged with "/MessageTracing", when slow, or
// when the tracer asks for it.
#include "runtime/tracing.h"

#include <atomic>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/module.h"
#include "platform/sync.h"
#include "platform/utf.h"
#include "runtime/queue_action.h"
#include "runtime_test_support.h"

namespace {

using namespace sorv::runtime;

using sorv::runtime::test::DiagnosticsTest;
using sorv::testing::LogRecord;

// Tracers run against a clock that moves only when a test advances it, and the log records they
// leave are compared with exact text. A test picks a command line, creates a tracer, advances the
// clock and lets the tracer's scope end or stops it, which is the moment of the report. The
// tracing decision is kept after it is first made, so a changed command line takes effect only
// after a reset.
constexpr ULONGLONG kTicksPerSecond = 10000000;  // QueryPerformanceFrequency here

// A monotonic clock the test moves, and a host command line of its choice.
class TracingTest : public DiagnosticsTest {
 protected:
  void SetUp() override {
    DiagnosticsTest::SetUp();
    // The lambda captures nothing, so it can serve as a plain function pointer; the fixture
    // reaches it through the context argument.
    PlatformTestClock clock{nullptr, [](void* context) { return static_cast<TracingTest*>(context)->now_.load(); },
                            this};
    PlatformSetClockForTesting(&clock);
    SetCommandLine(u"host.exe /i:user");
  }
  // The clock's context points at this fixture, so it is removed before the fixture goes. The
  // tracing decision is reset after the command line is restored, so that nothing decided for this
  // test carries over to the next.
  void TearDown() override {
    PlatformSetClockForTesting(nullptr);
    PlatformSetCommandLineForTesting(nullptr);
    ResetMessageTracingForTesting();
    DiagnosticsTest::TearDown();
  }

  void SetCommandLine(const char16_t* line) {
    PlatformSetCommandLineForTesting(line);
    ResetMessageTracingForTesting();
  }
  // Converts seconds to ticks, dropping any fraction of a tick: 0.25 seconds adds 2,500,000.
  void Advance(double seconds) { now_ += static_cast<ULONGLONG>(seconds * kTicksPerSecond); }

  // Times one named action lasting `seconds`.
  void NamedAction(double seconds, int thresholdMilliseconds, bool enabled = false) {
    CNamedActionTracer tracer("EventProxy", "T=DataSourceBase, B=DataSourceBase; eventid: 3", thresholdMilliseconds);
    tracer.Enable(enabled);
    // The tracer must still be alive here: its destructor, at the end of this function, measures
    // up to the time set by this advance.
    Advance(seconds);
  }

  // Starts at 50,000,000 ticks, so a start count of zero cannot pass for a real reading.
  std::atomic<ULONGLONG> now_{5 * kTicksPerSecond};
};

TEST_F(TracingTest, SwitchIsFoundAnywhereWithoutRegardToCase) {
  // The switch is matched as a substring: a trailing X does no harm, while a missing slash or a
  // space inside it prevents the match.
  struct Case {
    const char16_t* line;
    bool enabled;
  } cases[] = {
      {u"host.exe /MessageTracing", true},  {u"\"C:\\Program Files\\host.exe\" /messagetracing /i:user", true},
      {u"host.exe /MESSAGETRACINGX", true}, {u"host.exe /i:user", false},
      {u"host.exe MessageTracing", false},  {u"host.exe /Message Tracing", false},
  };
  for (const Case& c : cases) {
    SetCommandLine(c.line);
    EXPECT_EQ(IsMessageTracingEnabled(), c.enabled) << platform::ToUtf8(c.line);
  }
}

TEST_F(TracingTest, DecidedOnce) {
  SetCommandLine(u"host.exe /MessageTracing");
  EXPECT_TRUE(IsMessageTracingEnabled());
  // Set directly, without the reset that SetCommandLine adds, so the earlier answer must survive
  // the loss of the switch.
  PlatformSetCommandLineForTesting(u"host.exe");
  EXPECT_TRUE(IsMessageTracingEnabled());
}

TEST_F(TracingTest, NamedActionIsLoggedOnlyWithTracing) {
  NamedAction(0.5, 1);
  EXPECT_TRUE(Records().empty()) << "tracing off, not slow, not enabled";

  SetCommandLine(u"host.exe /MessageTracing");
  NamedAction(0.5, 1);
  std::vector<LogRecord> logs = Records("LOG");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].place, "EventProxy");
  EXPECT_EQ(logs[0].level, "0");
  // The doubled backslash stands for a backslash and a "t" in the record: the log text holds tabs
  // in escaped form.
  EXPECT_EQ(logs[0].text, "duration=0.500000\\tmsg=T=DataSourceBase, B=DataSourceBase; eventid: 3");
}

TEST_F(TracingTest, ThresholdHoldsBackShortActions) {
  SetCommandLine(u"host.exe /MessageTracing");
  NamedAction(0.0005, 1);  // 0.5 ms below a 1 ms threshold
  NamedAction(0.001, 1);   // reaches it
  // 250 ms is long beside the other two, but still below its own threshold of 300 ms.
  NamedAction(0.25, 300);
  std::vector<LogRecord> logs = Records("LOG");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].text, "duration=0.001000\\tmsg=T=DataSourceBase, B=DataSourceBase; eventid: 3");
}

TEST_F(TracingTest, SlowOrEnabledActionsAreLoggedWithoutTracing) {
  NamedAction(2.0, 0);  // not more than 2 seconds
  NamedAction(2.5, 0);
  NamedAction(0.125, 0, /*enabled=*/true);
  std::vector<LogRecord> logs = Records("LOG");
  ASSERT_EQ(logs.size(), 2u);
  // Eighteen characters are "duration=" (9), the number (8) and the backslash of the escaped tab.
  EXPECT_EQ(logs[0].text.substr(0, 18), "duration=2.500000\\");
  EXPECT_EQ(logs[1].text.substr(0, 18), "duration=0.125000\\");
}

TEST_F(TracingTest, StopReportsOnce) {
  SetCommandLine(u"host.exe /MessageTracing");
  {
    CNamedActionTracer tracer("EventProxy", "fire", 0);
    Advance(0.75);
    tracer.Stop();
    EXPECT_TRUE(tracer.IsStopped());
    Advance(1.0);
    tracer.Stop();
  }  // the destructor stops too: nothing more
  std::vector<LogRecord> logs = Records("LOG");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].text, "duration=0.750000\\tmsg=fire");
}

TEST_F(TracingTest, QueuedActionReportsItsWaitAndDepth) {
  SetCommandLine(u"host.exe /MessageTracing");
  class Event : public CQueueAction {};
  // The event must be made before the clock moves, because its enqueue time is the start of the
  // reported wait.
  Event event;
  Advance(1.0);  // waits a second in the queue
  {
    CQueueActionTracer tracer(event.GetEnqueueTime(), "Decoupled_SZRFLoader", "CRWDataAddedEvent", 3);
    Advance(0.25);
  }
  std::vector<LogRecord> logs = Records("LOG");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].place, "Decoupled_SZRFLoader");
  EXPECT_EQ(logs[0].text, "duration=0.250000\\tqueued=1.000000\\tdepth=3\\tmsg=CRWDataAddedEvent");
}

TEST_F(TracingTest, QueuedActionReportIsCutAt200Characters) {
  SetCommandLine(u"host.exe /MessageTracing");
  // Far longer than the report can hold. 199 characters are kept, and the three tabs, after
  // duration, queued and depth, each take two characters once escaped, which gives 202.
  std::string message(400, 'E');
  { CQueueActionTracer tracer(0, "Decoupled_SZRFLoader", message.c_str(), 1); }
  std::vector<LogRecord> logs = Records("LOG");
  ASSERT_EQ(logs.size(), 1u);
  // The escaped tabs count one character each in the buffer.
  EXPECT_EQ(logs[0].text.size(), 199u + 3u);
}

TEST_F(TracingTest, QueuedActionsAreSilentWithoutTracingUnlessSlow) {
  { CQueueActionTracer tracer(now_.load(), "Decoupled_SZRFLoader", "quick", 1); }
  {
    CQueueActionTracer tracer(now_.load(), "Decoupled_SZRFLoader", "slow", 1);
    // Three seconds is over the two-second limit, so this action is logged with tracing off; the
    // one before it took no time at all.
    Advance(3.0);
  }
  std::vector<LogRecord> logs = Records("LOG");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_NE(logs[0].text.find("msg=slow"), std::string::npos);
}

TEST_F(TracingTest, TracerRemembersItsThread) {
  CNamedActionTracer tracer("EventProxy", "fire", 0);
  EXPECT_EQ(tracer.GetThreadId(), GetCurrentThreadId());
  EXPECT_EQ(tracer.GetFrequency(), static_cast<LONGLONG>(kTicksPerSecond));
  EXPECT_EQ(tracer.GetStartCount(), static_cast<LONGLONG>(now_.load()));
}

}  // namespace
