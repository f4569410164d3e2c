// A bound for steps that must end rather than run on: a damaged file's open,
// a walk, a closed-form computation. It guards against hangs and runaway
// loops, not against slowness, so it is generous enough for sanitizer builds
// on a loaded two-core machine; speed goals live in bench/.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace sorv::testing {

inline constexpr std::chrono::seconds kHangLimit{15};

// Ends the test program with a message naming `what` when it is still alive
// after `limit`: a deadlock among threads fails instead of blocking the run.
// Its destructor stops the watch.
class HangWatchdog {
 public:
  explicit HangWatchdog(std::string what, std::chrono::seconds limit = kHangLimit)
      : what_(std::move(what)), thread_([this, limit] {
          std::unique_lock<std::mutex> guard(lock_);
          if (!done_.wait_for(guard, limit, [this] { return stopped_; })) {
            std::fprintf(stderr, "Hang: %s did not end within %lld s\n", what_.c_str(),
                         static_cast<long long>(limit.count()));
            std::abort();
          }
        }) {}
  ~HangWatchdog() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      stopped_ = true;
    }
    done_.notify_all();
    thread_.join();
  }
  HangWatchdog(const HangWatchdog&) = delete;
  HangWatchdog& operator=(const HangWatchdog&) = delete;

 private:
  std::string what_;
  std::mutex lock_;
  std::condition_variable done_;
  bool stopped_ = false;
  std::thread thread_;
};

}  // namespace sorv::testing
