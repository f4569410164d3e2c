// The peak memory of one run of a piece of work, measured in a forked child.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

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

}  // namespace sorv::bench
