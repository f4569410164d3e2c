// A stand-in outside reader library of one foreign format (built four times,
// once per loader, with that loader's magic word and mask): CreateIRecording
// reads a file of the stand-ins' own format (docs/foreign-formats.md) whose
// first word matches, and the log exports tell tests what the model was
// asked (legacy/foreign_reader.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "foreign_nodes.h"
#include "legacy/foreign_reader.h"

#ifndef FOREIGN_READER_MAGIC
#error "FOREIGN_READER_MAGIC and FOREIGN_READER_MASK name the loader's first word"
#endif

namespace sorv::readers {
namespace {

// The bytes of a regular file; false for anything else (a FIFO or a device
// would block or never end) or when it cannot be read.
bool ReadRegularFile(const char* path, std::vector<uint8_t>* bytes) {
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (ok) {
    bytes->resize(size_t(st.st_size));
    size_t at = 0;
    while (at < bytes->size()) {
      const ssize_t got = read(fd, bytes->data() + at, bytes->size() - at);
      if (got <= 0) break;
      at += size_t(got);
    }
    bytes->resize(at);  // a file that shrank while read is read as it is now
  }
  close(fd);
  return ok;
}

}  // namespace

}  // namespace sorv::readers

using namespace sorv::readers;

extern "C" __attribute__((visibility("default"))) IUnknown* CreateIRecording(const char* path) {
  if (path == nullptr) return nullptr;
  try {
    std::vector<uint8_t> bytes;
    if (!ReadRegularFile(path, &bytes) || bytes.size() < 4) return nullptr;
    const uint32_t word = uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 |
                          uint32_t(bytes[3]) << 24;
    if ((word & uint32_t(FOREIGN_READER_MASK)) != uint32_t(FOREIGN_READER_MAGIC)) return nullptr;
    ForeignFile file;
    std::string error;
    if (!ParseForeignFile(bytes.data(), bytes.size(), &file, &error)) return nullptr;
    if (file.Find(Misbehaviour::kRefuseFile, 0)) return nullptr;
    return BuildModel(std::move(file));
  } catch (...) {  // out of memory: no recording
    return nullptr;
  }
}

extern "C" __attribute__((visibility("default"))) int32_t ForeignReaderMuxCalls(legacy::ForeignMuxCall* calls,
                                                                                int32_t capacity) {
  return CopyMuxCalls(calls, capacity);
}

extern "C" __attribute__((visibility("default"))) void ForeignReaderClearLog() { ClearLog(); }

extern "C" __attribute__((visibility("default"))) int32_t ForeignReaderCount(int32_t what) { return LogCount(what); }
