// The peak memory of one run of a piece of work, measured in a forked child.
#pragma once

#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sorv::bench {

// The peak memory (KiB) a child process reaches while it runs read once:
// the memory it shares with this process when it starts, and what the read
// adds. (A forked child inherits this process's high-water mark; the child
// resets it first.)
template <class Read>
long ChildPeakKiB(Read read) {
  const pid_t child = fork();
  if (child == 0) {
    if (FILE* refs = std::fopen("/proc/self/clear_refs", "w")) {
      std::fputs("5", refs);
      std::fclose(refs);
    }
    read();
    _exit(0);
  }
  int status = 0;
  struct rusage usage {};
  wait4(child, &status, 0, &usage);
  return usage.ru_maxrss;
}

// A "Vm..:" line of /proc/self/status in KiB (-1 when it is missing).
inline long StatusKiB(const char* field) {
  FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return -1;
  char line[256];
  long kib = -1;
  const size_t length = std::strlen(field);
  while (std::fgets(line, sizeof line, status))
    if (std::strncmp(line, field, length) == 0 && line[length] == ':') {
      kib = std::atol(line + length + 1);
      break;
    }
  std::fclose(status);
  return kib;
}

// How far (KiB) the resident memory of a forked child rises above where it
// stands after prepare() while measured() runs: the memory the read itself
// holds at its peak, whatever allocates it (malloc, the platform's arrays,
// mappings). Memory prepare() freed is given back to the system first, so
// a read that reuses it is counted. -1 when it cannot be measured.
template <class Prepare, class Measured>
long ChildPeakGrowthKiB(Prepare prepare, Measured measured) {
  int channel[2];
  if (pipe(channel) != 0) return -1;
  const pid_t child = fork();
  if (child == 0) {
    close(channel[0]);
    prepare();
    malloc_trim(0);
    long growth = -1;
    if (FILE* refs = std::fopen("/proc/self/clear_refs", "w")) {
      std::fputs("5", refs);
      std::fclose(refs);
      const long base = StatusKiB("VmRSS");
      measured();
      const long peak = StatusKiB("VmHWM");
      if (base >= 0 && peak >= 0) growth = peak - base;
    }
    if (::write(channel[1], &growth, sizeof growth) != sizeof growth) _exit(1);
    _exit(0);
  }
  close(channel[1]);
  long growth = -1;
  if (child < 0 || ::read(channel[0], &growth, sizeof growth) != sizeof growth) growth = -1;
  close(channel[0]);
  int status = 0;
  if (child > 0) waitpid(child, &status, 0);
  return growth;
}

}  // namespace sorv::bench
