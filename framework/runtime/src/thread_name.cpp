/*
 * Gives a thread a short name: the calling thread through SetThreadDescription, another thread of
 * this process through its comm file under /proc. A null name or a file that cannot be opened
 * leaves the name unchanged.
 */
#include "runtime/thread_name.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform/sync.h"
#include "platform/utf.h"

namespace sorv::runtime {

void SetThreadName(DWORD threadId, const char* name) {
  if (name == nullptr) return;
  // At most 8 bytes, cut at a character boundary of the UTF-8 text.
  char shortName[10] = {};
  size_t bytes = 0;
  while (name[bytes] != '\0') {
    size_t next = bytes + 1;
    while ((static_cast<unsigned char>(name[next]) & 0xC0) == 0x80) ++next;
    // For "Measureé" the last character would end at byte 9, so only the 7 bytes before it are
    // kept.
    if (next > 8) break;
    bytes = next;
  }
  std::memcpy(shortName, name, bytes);

  if (threadId == static_cast<DWORD>(-1) || threadId == GetCurrentThreadId()) {
    SetThreadDescription(GetCurrentThread(), platform::ToUtf16(shortName).c_str());
    return;
  }
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%u/comm", threadId);
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  ssize_t written = write(fd, shortName, bytes);
  (void)written;
  close(fd);
}

}  // namespace sorv::runtime
