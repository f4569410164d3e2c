// Child processes for tests: a program of the bin folder (regsvr, a test
// client) or any program by path, run with this process's environment, its
// exit code and what it printed; and a function run in a forked copy of the
// test process, for what another process sees.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include <functional>
#include <string>
#include <vector>

// Defined in builds with AddressSanitizer or ThreadSanitizer (gcc or clang):
// their allocators end the process on an allocation they cannot make instead
// of failing it, and their shadow memory does not fit under an address space
// limit.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SORV_TESTING_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define SORV_TESTING_SANITIZER_ALLOCATOR 1
#endif
#endif

namespace sorv::testing {

// The folder of the running test program, where the build puts every
// program and library the tests start or load.
std::string BinFolder();

// How a program run by RunProgram ended.
struct ChildResult {
  int exitCode = -1;  // -1 when it could not be started or did not exit normally
  std::string out;    // its standard output
  std::string err;    // its standard error
};

// Runs the program at path with the given arguments (argv[0] is path),
// this process's environment (so a TempRegistry's folder too) and standard
// input, in folder when that is not empty, and waits until it ends. Never
// throws for a program that cannot be started: exitCode stays -1.
ChildResult RunProgram(const std::string& path, const std::vector<std::string>& arguments,
                       const std::string& folder = std::string());

// RunProgram on the program of that name in BinFolder().
ChildResult RunTool(const std::string& program, const std::vector<std::string>& arguments,
                    const std::string& folder = std::string());

// RunTool, sending `signal` to the program once its standard output
// contains `after` (once): what a user's Ctrl-C does at that point.
ChildResult RunToolSignalled(const std::string& program, const std::vector<std::string>& arguments,
                             const std::string& after, int signal);

// Runs body in a forked copy of this process and waits for it; returns what
// body returned as the child's exit code (0..255), -1 when fork failed or the
// child did not exit normally. body must not use GoogleTest assertions: the
// child leaves through _exit.
int RunForked(const std::function<int()>& body);

// Limits the address space of this process (meant for a child of
// RunForked) to what it maps now plus `headroom` bytes, so that a larger
// allocation fails; false when that cannot be done. Sanitizer builds cannot
// run under such a limit (their shadow memory needs far more): tests that
// use it skip where SORV_TESTING_SANITIZER_ALLOCATOR is defined.
bool LimitAddressSpace(size_t headroom);

// A forked copy of this process that runs body, then holds on, with
// whatever body opened, until Finish releases it; it exits with body's
// result. For tests of what one process meets while another holds a file.
class ForkedChild {
 public:
  explicit ForkedChild(const std::function<int()>& body);
  // Releases and waits for the child when Finish was not called.
  ~ForkedChild();
  ForkedChild(const ForkedChild&) = delete;
  ForkedChild& operator=(const ForkedChild&) = delete;

  // Waits until body has returned; false when the child could not be
  // started or ended without saying so.
  bool WaitReady();
  // Releases the child and waits for it; its exit code, or -1 when it was
  // not started, did not exit normally or Finish was called before.
  int Finish();

 private:
  pid_t pid_ = -1;
  // To the child: one byte each way, "ready" from it once body has returned,
  // "release" to it.
  int channel_ = -1;
};

}  // namespace sorv::testing
