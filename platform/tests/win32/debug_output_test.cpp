// OutputDebugStringW: a test's receiver gets every text; null is dropped.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/debug_output.h"

namespace {

std::vector<std::u16string> g_received;

TEST(DebugOutput, GoesToTheReceiverWhileOneIsSet) {
  g_received.clear();
  PlatformSetDebugOutputForTesting([](LPCWSTR text) { g_received.emplace_back(text); });
  OutputDebugStringW(u"first");
  OutputDebugStringW(nullptr);
  OutputDebugStringW(u"");
  PlatformSetDebugOutputForTesting(nullptr);
  OutputDebugStringW(u"after");  // without SORV_DEBUG_OUTPUT: dropped
  EXPECT_EQ((std::vector<std::u16string>{u"first", u""}), g_received);
}

}  // namespace
