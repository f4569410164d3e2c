// The log of a stand-in reader library (foreign_nodes.h), which its
// exports hand to tests.
#include <atomic>
#include <mutex>
#include <vector>

#include "foreign_nodes.h"

namespace sorv::readers {
namespace {

constexpr size_t kLogCapacity = 65536;

struct Log {
  std::mutex lock;  // a leaf
  std::vector<legacy::ForeignMuxCall> calls;
  int32_t total = 0;
};
Log& TheLog() {
  static Log log;  // goes with the library: no model runs after its code is unloaded
  return log;
}
std::atomic<int32_t> g_removeCalls{0};
std::atomic<int32_t> g_liveRecordings{0};

}  // namespace

void LogMuxCall(const legacy::ForeignMuxCall& call) {
  Log& log = TheLog();
  std::lock_guard<std::mutex> hold(log.lock);
  ++log.total;
  if (log.calls.size() < kLogCapacity) log.calls.push_back(call);
}

void CountRemoveCall() { ++g_removeCalls; }
void CountLiveRecording(int delta) { g_liveRecordings += delta; }

int32_t CopyMuxCalls(legacy::ForeignMuxCall* calls, int32_t capacity) {
  Log& log = TheLog();
  std::lock_guard<std::mutex> hold(log.lock);
  for (int32_t i = 0; calls && i < capacity && size_t(i) < log.calls.size(); ++i) calls[i] = log.calls[i];
  return log.total;
}

void ClearLog() {
  Log& log = TheLog();
  std::lock_guard<std::mutex> hold(log.lock);
  log.calls.clear();
  log.total = 0;
  g_removeCalls = 0;
}

int32_t LogCount(int32_t what) {
  switch (what) {
    case legacy::kForeignCountRemoveCalls: return g_removeCalls.load();
    case legacy::kForeignCountLiveRecordings: return g_liveRecordings.load();
    default: return -1;
  }
}

}  // namespace sorv::readers
