// Reads, writes, the file pointer, size, flushing and file times.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "win32/file_internal.h"

using namespace platform;

namespace {

// The largest single read or write the system takes.
constexpr size_t kMaxChunk = 0x7FFFF000;

bool OffsetFromOverlapped(const OVERLAPPED* overlapped, off_t* offset) {
  uint64_t value = (static_cast<uint64_t>(overlapped->OffsetHigh) << 32) | overlapped->Offset;
  // off_t is signed, so a value with the top bit set would turn negative. OffsetHigh 1 with Offset
  // 0 is accepted and means 4 GiB.
  if (value > static_cast<uint64_t>(INT64_MAX)) return false;
  *offset = static_cast<off_t>(value);
  return true;
}

// Records the outcome in the OVERLAPPED and signals its event.
void Complete(LPOVERLAPPED overlapped, DWORD error, DWORD bytes) {
  if (overlapped == nullptr) return;
  overlapped->Internal = error;
  overlapped->InternalHigh = bytes;
  // Signalled last, so that a thread woken by the event finds the error and byte count already
  // stored.
  if (overlapped->hEvent != nullptr) SetEvent(overlapped->hEvent);
}

}  // namespace

// Reads until the count is met, the file ends or an error occurs, and finishes the transfer before
// returning even with an OVERLAPPED. In that case pread takes the offset from the structure and
// leaves the file pointer alone; without one, read starts at the pointer and advances it. Failures
// found before the loop return without touching the OVERLAPPED or its event.
BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
              LPOVERLAPPED lpOverlapped) {
  // Cleared before the checks, so that each early return below leaves a count of zero.
  if (lpNumberOfBytesRead) *lpNumberOfBytesRead = 0;
  std::shared_ptr<FileObject> file = LookupFile(hFile);
  if (!file) return FALSE;
  if (lpBuffer == nullptr && nNumberOfBytesToRead != 0) return FailWith(ERROR_INVALID_PARAMETER);
  if (!file->CanRead()) return FailWith(ERROR_ACCESS_DENIED);
  off_t offset = 0;
  if (lpOverlapped && !OffsetFromOverlapped(lpOverlapped, &offset)) return FailWith(ERROR_INVALID_PARAMETER);

  char* out = static_cast<char*>(lpBuffer);
  size_t total = 0;
  DWORD error = ERROR_SUCCESS;
  while (total < nNumberOfBytesToRead) {
    // A request for 0xFFFFFFFF bytes takes at least three calls: two of 0x7FFFF000 and one of
    // 0x1FFF. A short read just makes the loop go round again from the new total.
    size_t chunk = std::min<size_t>(nNumberOfBytesToRead - total, kMaxChunk);
    ssize_t got = lpOverlapped ? pread(file->fd(), out + total, chunk, offset + static_cast<off_t>(total))
                               : read(file->fd(), out + total, chunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      error = Win32ErrorFromErrno(errno);
      break;
    }
    if (got == 0) break;
    total += static_cast<size_t>(got);
  }
  // End of file is an error only for a positioned read that got nothing. Without an OVERLAPPED the
  // call succeeds with a count of zero, and a partial read succeeds in both modes.
  if (error == ERROR_SUCCESS && lpOverlapped && total == 0 && nNumberOfBytesToRead != 0) error = ERROR_HANDLE_EOF;
  // Bytes transferred before an error are still reported, although the call then returns FALSE.
  if (lpNumberOfBytesRead) *lpNumberOfBytesRead = static_cast<DWORD>(total);
  Complete(lpOverlapped, error, static_cast<DWORD>(total));
  if (error != ERROR_SUCCESS) return FailWith(error);
  return TRUE;
}

// Mirrors ReadFile: pwrite at the OVERLAPPED offset or write at the file pointer, repeated until
// all bytes are taken, since the system may accept only part of a chunk.
BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
               LPOVERLAPPED lpOverlapped) {
  if (lpNumberOfBytesWritten) *lpNumberOfBytesWritten = 0;
  std::shared_ptr<FileObject> file = LookupFile(hFile);
  if (!file) return FALSE;
  if (lpBuffer == nullptr && nNumberOfBytesToWrite != 0) return FailWith(ERROR_INVALID_PARAMETER);
  if (!file->CanWrite()) return FailWith(ERROR_ACCESS_DENIED);
  off_t offset = 0;
  if (lpOverlapped && !OffsetFromOverlapped(lpOverlapped, &offset)) return FailWith(ERROR_INVALID_PARAMETER);

  const char* in = static_cast<const char*>(lpBuffer);
  size_t total = 0;
  DWORD error = ERROR_SUCCESS;
  while (total < nNumberOfBytesToWrite) {
    size_t chunk = std::min<size_t>(nNumberOfBytesToWrite - total, kMaxChunk);
    ssize_t put = lpOverlapped ? pwrite(file->fd(), in + total, chunk, offset + static_cast<off_t>(total))
                               : write(file->fd(), in + total, chunk);
    if (put < 0) {
      if (errno == EINTR) continue;
      error = Win32ErrorFromErrno(errno);
      break;
    }
    // The chunk is never empty here, so a zero result means no progress; treating it as an error
    // keeps the loop from spinning forever.
    if (put == 0) {
      error = ERROR_DISK_FULL;
      break;
    }
    total += static_cast<size_t>(put);
  }
  if (lpNumberOfBytesWritten) *lpNumberOfBytesWritten = static_cast<DWORD>(total);
  Complete(lpOverlapped, error, static_cast<DWORD>(total));
  if (error != ERROR_SUCCESS) return FailWith(error);
  return TRUE;
}

BOOL SetFilePointerEx(HANDLE hFile, LARGE_INTEGER liDistanceToMove, PLARGE_INTEGER lpNewFilePointer,
                      DWORD dwMoveMethod) {
  std::shared_ptr<FileObject> file = LookupFile(hFile);
  if (!file) return FALSE;
  int whence = dwMoveMethod == FILE_BEGIN ? SEEK_SET : dwMoveMethod == FILE_CURRENT ? SEEK_CUR
                                                   : dwMoveMethod == FILE_END       ? SEEK_END
                                                                                    : -1;
  if (whence < 0) return FailWith(ERROR_INVALID_PARAMETER);
  if (whence == SEEK_SET && liDistanceToMove.QuadPart < 0) return FailWith(ERROR_NEGATIVE_SEEK);
  // A position past the end is allowed and does not change the file's size by itself.
  off_t position = lseek(file->fd(), static_cast<off_t>(liDistanceToMove.QuadPart), whence);
  // A move from the current position or the end can be judged only by lseek, which answers EINVAL
  // when the result would be negative, such as -10 from position 4.
  if (position < 0) return FailWith(errno == EINVAL ? ERROR_NEGATIVE_SEEK : Win32ErrorFromErrno(errno));
  if (lpNewFilePointer) lpNewFilePointer->QuadPart = position;
  return TRUE;
}

DWORD SetFilePointer(HANDLE hFile, LONG lDistanceToMove, LONG* lpDistanceToMoveHigh, DWORD dwMoveMethod) {
  LARGE_INTEGER distance;
  // With a high part, the two halves form one signed 64-bit distance: high -1 and low -10 join to
  // -10. The low half goes through uint32_t because its sign extension would otherwise overwrite
  // the high half. Without a high part the LONG itself is sign-extended, so -10 still moves
  // backwards.
  distance.QuadPart = lpDistanceToMoveHigh
                          ? static_cast<LONGLONG>((static_cast<uint64_t>(static_cast<uint32_t>(*lpDistanceToMoveHigh))
                                                   << 32) |
                                                  static_cast<uint32_t>(lDistanceToMove))
                          : static_cast<LONGLONG>(lDistanceToMove);
  LARGE_INTEGER position;
  if (!SetFilePointerEx(hFile, distance, &position, dwMoveMethod)) return INVALID_SET_FILE_POINTER;
  if (lpDistanceToMoveHigh) {
    *lpDistanceToMoveHigh = position.HighPart;
  } else if (position.QuadPart > 0xFFFFFFFFLL) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_SET_FILE_POINTER;
  }
  // A valid low half can equal INVALID_SET_FILE_POINTER, so the caller needs a cleared last error
  // to tell success from failure.
  SetLastError(ERROR_SUCCESS);
  return position.LowPart;
}

BOOL GetFileSizeEx(HANDLE hFile, PLARGE_INTEGER lpFileSize) {
  std::shared_ptr<FileObject> file = LookupFile(hFile);
  if (!file) return FALSE;
  if (lpFileSize == nullptr) return FailWith(ERROR_INVALID_PARAMETER);
  struct stat st;
  if (fstat(file->fd(), &st) != 0) return FailWith(Win32ErrorFromErrno(errno));
  // st_size of a folder is a detail of the file system, so folders report zero.
  lpFileSize->QuadPart = file->IsDirectory() ? 0 : st.st_size;
  return TRUE;
}

DWORD GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh) {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(hFile, &size)) return INVALID_FILE_SIZE;
  if (lpFileSizeHigh) *lpFileSizeHigh = static_cast<DWORD>(size.HighPart);
  // The low half of a valid size can equal INVALID_FILE_SIZE, as for a file of 0xFFFFFFFF bytes;
  // the cleared last error marks success. A 5 GiB file gives high 1 and low 0x40000000.
  SetLastError(ERROR_SUCCESS);
  return size.LowPart;
}

BOOL SetEndOfFile(HANDLE hFile) {
  std::shared_ptr<FileObject> file = LookupFile(hFile);
  if (!file) return FALSE;
  if (!file->CanWrite()) return FailWith(ERROR_ACCESS_DENIED);
  // The new end is the file pointer, so callers set that first. ftruncate cuts a longer file and
  // extends a shorter one with zeros, and the pointer stays where it is.
  off_t position = lseek(file->fd(), 0, SEEK_CUR);
  if (position < 0) return FailWith(Win32ErrorFromErrno(errno));
  while (ftruncate(file->fd(), position) != 0) {
    if (errno != EINTR) return FailWith(Win32ErrorFromErrno(errno));
  }
  return TRUE;
}

BOOL FlushFileBuffers(HANDLE hFile) {
  std::shared_ptr<FileObject> file = LookupFile(hFile);
  if (!file) return FALSE;
  if (!file->CanWrite()) return FailWith(ERROR_ACCESS_DENIED);
  while (fsync(file->fd()) != 0) {
    if (errno != EINTR) return FailWith(Win32ErrorFromErrno(errno));
  }
  return TRUE;
}

BOOL GetFileTime(HANDLE hFile, LPFILETIME lpCreationTime, LPFILETIME lpLastAccessTime, LPFILETIME lpLastWriteTime) {
  std::shared_ptr<FileObject> file = LookupFile(hFile);
  if (!file) return FALSE;
  struct statx sx;
  // The empty path with AT_EMPTY_PATH makes statx describe the descriptor itself.
  if (statx(file->fd(), "", AT_EMPTY_PATH, STATX_ATIME | STATX_MTIME | STATX_BTIME, &sx) != 0) {
    return FailWith(Win32ErrorFromErrno(errno));
  }
  auto convert = [](const struct statx_timestamp& t) {
    struct timespec ts = {};
    ts.tv_sec = static_cast<time_t>(t.tv_sec);
    ts.tv_nsec = static_cast<long>(t.tv_nsec);
    return FileTimeFromTimespec(ts);
  };
  // Not every file system records a birth time; stx_mask tells whether it was filled in, and the
  // last write time stands in when it was not.
  if (lpCreationTime) *lpCreationTime = convert((sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_mtime);
  if (lpLastAccessTime) *lpLastAccessTime = convert(sx.stx_atime);
  if (lpLastWriteTime) *lpLastWriteTime = convert(sx.stx_mtime);
  return TRUE;
}

BOOL SetFileTime(HANDLE hFile, const FILETIME* lpCreationTime, const FILETIME* lpLastAccessTime,
                 const FILETIME* lpLastWriteTime) {
  std::shared_ptr<FileObject> file = LookupFile(hFile);
  if (!file) return FALSE;
  // A null pointer, an all-zero time or an all-ones time means "leave unchanged", which futimens
  // expresses as UTIME_OMIT in tv_nsec.
  auto pick = [](const FILETIME* ft) {
    struct timespec ts = {};
    if (ft == nullptr || (ft->dwLowDateTime == 0 && ft->dwHighDateTime == 0) ||
        (ft->dwLowDateTime == 0xFFFFFFFFu && ft->dwHighDateTime == 0xFFFFFFFFu)) {
      ts.tv_nsec = UTIME_OMIT;
      return ts;
    }
    return TimespecFromFileTime(*ft);
  };
  // futimens fixes this order: access time first, then modification time.
  struct timespec times[2] = {pick(lpLastAccessTime), pick(lpLastWriteTime)};
  if (times[0].tv_nsec == UTIME_OMIT && times[1].tv_nsec == UTIME_OMIT) return TRUE;
  if (futimens(file->fd(), times) != 0) return FailWith(Win32ErrorFromErrno(errno));
  return TRUE;
}
