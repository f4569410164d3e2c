// Thread names for debuggers and process tools.
#include "runtime/thread_name.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/messages.h"
#include "platform/sync.h"
#include "platform/utf.h"

namespace {

using namespace sorv::runtime;

// Threads are renamed by themselves or by the test thread, and the name is read back by two
// routes: the description of the calling thread, and the comm file under /proc, which also serves
// for another thread of the process. The helpers return marker text such as "(failed)" or "(none)"
// when a query fails, so a failure shows as a mismatch in the comparison.
std::string ThreadDescription() {
  PWSTR description = nullptr;
  if (FAILED(GetThreadDescription(GetCurrentThread(), &description))) return "(failed)";
  std::string text = platform::ToUtf8(description);
  LocalFree(description);
  return text;
}

std::string CommName(DWORD threadId) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%u/comm", threadId);
  char buffer[32] = {};
  int fd = open(path, O_RDONLY);
  if (fd < 0) return "(none)";
  ssize_t n = read(fd, buffer, sizeof buffer - 1);
  close(fd);
  std::string name(buffer, n > 0 ? static_cast<size_t>(n) : 0);
  // The kernel ends the comm text with a newline, which is not part of the name.
  if (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

TEST(SetThreadNameTest, NamesTheCallingThreadWithEightCharacters) {
  std::thread worker([] {
    SetThreadName(static_cast<DWORD>(-1), "SZRFLoader_Decoupled");
    EXPECT_EQ(ThreadDescription(), "SZRFLoad");
    EXPECT_EQ(CommName(GetCurrentThreadId()), "SZRFLoad");
    SetThreadName(GetCurrentThreadId(), "Saver");
    EXPECT_EQ(ThreadDescription(), "Saver");
    // A UTF-8 sequence is not cut: "1234567\u00FC" is 9 bytes.
    SetThreadName(GetCurrentThreadId(), "1234567\xC3\xBC");
    EXPECT_EQ(ThreadDescription(), "1234567");
    // The literal is split because a hex escape would otherwise take in the digits 8 and 9. Six
    // digits and the two-byte character make exactly eight bytes, so the character stays whole and
    // "89" is dropped.
    SetThreadName(GetCurrentThreadId(),
                  "123456\xC3\xBC"
                  "89");
    EXPECT_EQ(ThreadDescription(), "123456\xC3\xBC");
    SetThreadName(GetCurrentThreadId(), nullptr);  // nothing happens
    EXPECT_EQ(ThreadDescription(), "123456\xC3\xBC");
  });
  worker.join();
}

TEST(SetThreadNameTest, NamesAnotherThreadOfTheProcess) {
  std::atomic<DWORD> id{0};
  std::atomic<bool> named{false};
  std::thread worker([&] {
    id = GetCurrentThreadId();
    while (!named) std::this_thread::yield();
  });
  while (id == 0) std::this_thread::yield();
  SetThreadName(id, "Writer thread");
  EXPECT_EQ(CommName(id), "Writer t");
  // The worker spins until this store, so its id belongs to a live thread while the name is set
  // and read.
  named = true;
  worker.join();
  SetThreadName(0x7FFFFFF0, "Nobody");  // no such thread: nothing happens
}

}  // namespace
