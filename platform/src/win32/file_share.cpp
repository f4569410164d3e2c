// The file object, path and time conversion, and share modes.
//
// Share modes are kept as open-file-description locks (F_OFD_SETLK) on six
// reserved bytes at 2^62, far beyond any real data:
//   2^62 + 0, 1, 2   the holder has read, write, delete access
//   2^62 + 3, 4, 5   the holder denies read, write, delete (does not share it)
// Every holder takes shared locks only, so taking never blocks; a new holder
// first takes its own bytes and then tests (F_OFD_GETLK) the bytes that would
// conflict: "denies r" for every right r it wants, "has r" for every right r
// it does not share (adjacent bytes in one call each). Because each holder
// takes before it tests, two holders that conflict can never both succeed
// (in a race both may fail, which the platform never reports; that is the
// one difference). The locks belong to the descriptor's open file
// description, so they work across processes and between two handles of one
// process, and go when the descriptor is closed.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <typeinfo>

#include "platform/guard.h"
#include "platform/utf.h"
#include "win32/file_internal.h"

namespace platform {

namespace {

constexpr off_t kShareLockBase = off_t{1} << 62;
constexpr off_t kHasRightByte = 0;
constexpr off_t kDeniesRightByte = 3;

// Right index 0..2 for kRight* bit 1, 2, 4; the matching FILE_SHARE_* bit.
constexpr unsigned kRightBits[3] = {kRightRead, kRightWrite, kRightDelete};
constexpr DWORD kShareBits[3] = {FILE_SHARE_READ, FILE_SHARE_WRITE, FILE_SHARE_DELETE};

// Bytes [offset, offset + count) of the reserved range.
struct flock ShareBytes(short type, off_t offset, off_t count) {
  struct flock lock = {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = kShareLockBase + offset;
  lock.l_len = count;
  lock.l_pid = 0;
  return lock;
}

// Calls f(offset, count) for every run of adjacent set bits in the six-bit
// mask of reserved bytes, until f answers false. One call per run: adjacent
// bytes are taken or tested together. Answers whether every call answered
// true.
template <class F>
bool ForEachRun(unsigned mask, F&& f) {
  for (off_t offset = 0; offset < 6;) {
    if (!(mask & (1u << offset))) {
      ++offset;
      continue;
    }
    off_t end = offset + 1;
    while (end < 6 && (mask & (1u << end))) ++end;
    if (!f(offset, end - offset)) return false;
    offset = end;
  }
  return true;
}

// Takes shared locks on the bytes of a run; false where the descriptor or
// its file system keeps no such locks (EBADF: a write-only descriptor
// cannot hold read locks; EINVAL, ENOLCK, EOPNOTSUPP).
bool TakeShared(int fd, off_t offset, off_t count) {
  struct flock lock = ShareBytes(F_RDLCK, offset, count);
  return fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

// Whether another open file description holds any lock on a byte of the run.
bool HeldByOther(int fd, off_t offset, off_t count) {
  struct flock lock = ShareBytes(F_WRLCK, offset, count);
  if (fcntl(fd, F_OFD_GETLK, &lock) != 0) return false;
  return lock.l_type != F_UNLCK;
}

void Release(int fd) {
  struct flock lock = {};
  lock.l_type = F_UNLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = kShareLockBase;
  lock.l_len = 6;
  fcntl(fd, F_OFD_SETLK, &lock);
}

}  // namespace

unsigned RightsFromAccess(DWORD desiredAccess) noexcept {
  unsigned rights = 0;
  if (desiredAccess & (GENERIC_READ | GENERIC_ALL | GENERIC_EXECUTE | FILE_READ_DATA)) rights |= kRightRead;
  if (desiredAccess & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA)) rights |= kRightWrite;
  if (desiredAccess & (DELETE | GENERIC_ALL)) rights |= kRightDelete;
  return rights;
}

DWORD AcquireShareLocks(int fd, unsigned rights, DWORD shareMode) noexcept {
  if (rights == 0) return ERROR_SUCCESS;
  // The bytes this holder takes, and the bytes that would conflict.
  unsigned take = 0, test = 0;
  for (int r = 0; r < 3; ++r) {
    if (rights & kRightBits[r]) {
      take |= 1u << (kHasRightByte + r);
      test |= 1u << (kDeniesRightByte + r);
    }
    if (!(shareMode & kShareBits[r])) {
      take |= 1u << (kDeniesRightByte + r);
      test |= 1u << (kHasRightByte + r);
    }
  }
  if (!ForEachRun(take, [&](off_t offset, off_t count) { return TakeShared(fd, offset, count); })) {
    Release(fd);
    return ERROR_SUCCESS;
  }
  const bool free = ForEachRun(test, [&](off_t offset, off_t count) { return !HeldByOther(fd, offset, count); });
  return free ? ERROR_SUCCESS : ERROR_SHARING_VIOLATION;
}

FileObject::~FileObject() {
  if (deleteOnClose_ && !path_.empty()) {
    // Only while the name still leads to this file: after a rename (or a
    // change of folder for a relative name) it may name another file now.
    struct stat mine, named;
    if (fstat(fd_, &mine) == 0 && lstat(path_.c_str(), &named) == 0 && mine.st_dev == named.st_dev &&
        mine.st_ino == named.st_ino) {
      if (isDirectory_) {
        rmdir(path_.c_str());
      } else {
        unlink(path_.c_str());
      }
    }
  }
  close(fd_);
}

std::shared_ptr<FileObject> LookupFile(HANDLE handle) noexcept {
  // FileObject is final: comparing the type is enough (and cheaper than a
  // dynamic cast on every read and write).
  std::shared_ptr<KernelObject> object = PlatformLookupHandle(handle);
  const KernelObject* raw = object.get();
  if (raw == nullptr || typeid(*raw) != typeid(FileObject)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return std::static_pointer_cast<FileObject>(std::move(object));
}

bool NativePath(LPCWSTR path, std::string* native) noexcept {
  if (path == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  if (path[0] == 0) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  return LastErrorGuard(false, [&] {
    std::u16string text(path);
    for (char16_t& c : text) {
      if (c == u'\\') c = u'/';
    }
    *native = ToUtf8(text);
    return true;
  });
}

DWORD PathError(int err, const std::string& path) noexcept {
  if (err == EISDIR) return ERROR_ACCESS_DENIED;
  if (err == ENOENT) {
    size_t slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0) {
      struct stat st;
      std::string parent = path.substr(0, slash);
      if (stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return ERROR_PATH_NOT_FOUND;
    }
    return ERROR_FILE_NOT_FOUND;
  }
  return Win32ErrorFromErrno(err);
}

namespace {
// Seconds from 1601-01-01 to 1970-01-01.
constexpr int64_t kEpochDifference = 11644473600LL;
}  // namespace

FILETIME FileTimeFromTimespec(const struct timespec& ts) noexcept {
  FILETIME ft = {0, 0};
  int64_t seconds = static_cast<int64_t>(ts.tv_sec) + kEpochDifference;
  if (seconds < 0) return ft;
  if (seconds > (INT64_MAX / 10000000) - 1) seconds = (INT64_MAX / 10000000) - 1;
  uint64_t ticks = static_cast<uint64_t>(seconds) * 10000000u + static_cast<uint64_t>(ts.tv_nsec / 100);
  ft.dwLowDateTime = static_cast<DWORD>(ticks);
  ft.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return ft;
}

struct timespec TimespecFromFileTime(const FILETIME& ft) noexcept {
  uint64_t ticks = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  struct timespec ts = {};
  ts.tv_sec = static_cast<time_t>(static_cast<int64_t>(ticks / 10000000u) - kEpochDifference);
  ts.tv_nsec = static_cast<long>((ticks % 10000000u) * 100);
  return ts;
}

DWORD AttributesFromStat(const struct stat& st, const std::string& name) noexcept {
  DWORD attributes = 0;
  if (S_ISDIR(st.st_mode)) attributes |= FILE_ATTRIBUTE_DIRECTORY;
  else if (!S_ISREG(st.st_mode)) attributes |= FILE_ATTRIBUTE_DEVICE;
  if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) attributes |= FILE_ATTRIBUTE_READONLY;
  std::string_view leaf = name;
  size_t slash = leaf.find_last_of('/');
  if (slash != std::string_view::npos) leaf = leaf.substr(slash + 1);
  if (leaf.size() > 1 && leaf[0] == '.' && leaf != "..") attributes |= FILE_ATTRIBUTE_HIDDEN;
  return attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
}

WIN32_FILE_ATTRIBUTE_DATA AttributeDataFromStat(const struct stat& st, const std::string& name) noexcept {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  data.dwFileAttributes = AttributesFromStat(st, name);
  data.ftCreationTime = FileTimeFromTimespec(st.st_mtim);
  data.ftLastAccessTime = FileTimeFromTimespec(st.st_atim);
  data.ftLastWriteTime = FileTimeFromTimespec(st.st_mtim);
  const uint64_t size = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
  data.nFileSizeHigh = static_cast<DWORD>(size >> 32);
  data.nFileSizeLow = static_cast<DWORD>(size);
  return data;
}

}  // namespace platform
