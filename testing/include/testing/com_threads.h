// Threads for tests of objects that several clients use at once.
#pragma once

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "platform/com.h"

namespace sorv::testing {

// Runs body(i) on `count` threads (each in the multithreaded apartment) that
// start together, and waits for all of them.
inline void OnComThreads(int count, const std::function<void(int)>& body) {
  std::atomic<int> waiting{count};
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i)
    threads.emplace_back([&, i] {
      CoInitializeEx(nullptr, COINIT_MULTITHREADED);
      --waiting;
      while (waiting.load() > 0) std::this_thread::yield();
      body(i);
      CoUninitialize();
    });
  for (auto& thread : threads) thread.join();
}

}  // namespace sorv::testing
