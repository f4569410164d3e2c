// OutputDebugStringW over a test receiver or standard error.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/debug_output.h"
#include "platform/utf.h"

namespace {

std::atomic<PlatformDebugOutputReceiver> g_receiver{nullptr};

}  // namespace

void OutputDebugStringW(LPCWSTR text) {
  if (text == nullptr) return;
  if (PlatformDebugOutputReceiver receiver = g_receiver.load(std::memory_order_acquire)) {
    receiver(text);
    return;
  }
  if (std::getenv("SORV_DEBUG_OUTPUT") == nullptr) return;
  try {
    std::string line = platform::ToUtf8(text);
    if (line.empty() || line.back() != '\n') line.push_back('\n');
    std::fputs(line.c_str(), stderr);
  } catch (...) {
    // Debug text is best effort: without memory for it, it is dropped.
  }
}

void PlatformSetDebugOutputForTesting(PlatformDebugOutputReceiver receiver) {
  g_receiver.store(receiver, std::memory_order_release);
}
