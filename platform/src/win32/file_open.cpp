// CreateFileW: dispositions, share modes, folders and delete-on-close.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/guard.h"
#include "win32/file_internal.h"

using namespace platform;

namespace {

// Opens `path` without creating it; -1 with errno.
// attributesOnly: a file the caller may not read can still be opened for
// its attributes and times.
int OpenExisting(const std::string& path, int accessFlags, bool attributesOnly) {
  int fd = open(path.c_str(), accessFlags | O_CLOEXEC);
  if (fd < 0 && errno == EACCES && attributesOnly) {
    fd = open(path.c_str(), O_PATH | O_CLOEXEC);
  }
  return fd;
}

// Opens or creates according to the disposition. Sets *existed. Returns the
// descriptor or -1 with errno (EEXIST for CREATE_NEW on an existing file).
int OpenForDisposition(const std::string& path, int accessFlags, bool attributesOnly, DWORD disposition, mode_t mode,
                       bool* existed) {
  *existed = false;
  switch (disposition) {
    case CREATE_NEW:
      return open(path.c_str(), accessFlags | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    case OPEN_EXISTING:
    case TRUNCATE_EXISTING: {
      int fd = OpenExisting(path, accessFlags, attributesOnly);
      if (fd >= 0) *existed = true;
      return fd;
    }
    default:  // CREATE_ALWAYS, OPEN_ALWAYS
      for (int attempt = 0; attempt < 100; ++attempt) {
        int fd = OpenExisting(path, accessFlags, attributesOnly);
        if (fd >= 0) {
          *existed = true;
          return fd;
        }
        if (errno != ENOENT) return -1;
        fd = open(path.c_str(), accessFlags | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST) return fd;
        // Someone made it in between: open it as existing.
      }
      errno = EEXIST;
      return -1;
  }
}

}  // namespace

HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) {
  std::string path;
  if (!NativePath(lpFileName, &path)) return INVALID_HANDLE_VALUE;
  if (dwCreationDisposition < CREATE_NEW || dwCreationDisposition > TRUNCATE_EXISTING ||
      (dwShareMode & ~(FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE)) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  // Delete-on-close is delete access: other holders must share delete.
  const bool attributesOnly = RightsFromAccess(dwDesiredAccess) == 0;
  const unsigned rights = RightsFromAccess(dwDesiredAccess) |
                          ((dwFlagsAndAttributes & FILE_FLAG_DELETE_ON_CLOSE) ? kRightDelete : 0u);
  if (dwCreationDisposition == TRUNCATE_EXISTING && !(rights & kRightWrite)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }

  // A descriptor that may hold read locks: read/write whenever writing.
  int accessFlags = (rights & kRightWrite) ? O_RDWR : O_RDONLY;
  if (dwFlagsAndAttributes & FILE_FLAG_WRITE_THROUGH) accessFlags |= O_DSYNC;
  // Append access without write access never overwrites: every write goes to the end.
  if ((dwDesiredAccess & FILE_APPEND_DATA) && !(dwDesiredAccess & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA)))
    accessFlags |= O_APPEND;
  const mode_t mode = (dwFlagsAndAttributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;

  bool existed = false;
  int fd = OpenForDisposition(path, accessFlags, attributesOnly, dwCreationDisposition, mode, &existed);
  if (fd < 0 && errno == EACCES && accessFlags & O_RDWR && !(rights & kRightRead)) {
    // Write-only access to a file the caller may not read.
    accessFlags = (accessFlags & ~O_ACCMODE) | O_WRONLY;
    fd = OpenForDisposition(path, accessFlags, attributesOnly, dwCreationDisposition, mode, &existed);
  }
  if (fd < 0) {
    int err = errno;
    if (err == EEXIST) {
      SetLastError(ERROR_FILE_EXISTS);
    } else if (err == EISDIR && !(dwFlagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS)) {
      SetLastError(ERROR_ACCESS_DENIED);
    } else {
      SetLastError(PathError(err, path));
    }
    return INVALID_HANDLE_VALUE;
  }

  struct stat st;
  if (fstat(fd, &st) != 0) {
    int err = errno;
    close(fd);
    SetLastError(Win32ErrorFromErrno(err));
    return INVALID_HANDLE_VALUE;
  }
  // The read-only attribute holds for everybody, as on the platform: write
  // access to an existing read-only file is denied even where the system
  // would grant it (to root), before anything is truncated or locked (the
  // descriptor's own mode, so no second look-up of the path).
  if ((rights & kRightWrite) && existed && S_ISREG(st.st_mode) &&
      (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
    close(fd);
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  const bool isDirectory = S_ISDIR(st.st_mode);
  if (isDirectory && (!(dwFlagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS) || (rights & kRightWrite))) {
    close(fd);
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }

  if (!isDirectory) {
    DWORD shareError = AcquireShareLocks(fd, rights, dwShareMode);
    if (shareError != ERROR_SUCCESS) {
      close(fd);
      SetLastError(shareError);
      return INVALID_HANDLE_VALUE;
    }
  }

  // Truncation happens only once the share check has passed.
  if (existed && !isDirectory &&
      (dwCreationDisposition == CREATE_ALWAYS || dwCreationDisposition == TRUNCATE_EXISTING)) {
    int rc = (accessFlags & O_ACCMODE) != O_RDONLY ? ftruncate(fd, 0) : truncate(path.c_str(), 0);
    if (rc != 0) {
      int err = errno;
      close(fd);
      SetLastError(Win32ErrorFromErrno(err));
      return INVALID_HANDLE_VALUE;
    }
  }

  const bool deleteOnClose = (dwFlagsAndAttributes & FILE_FLAG_DELETE_ON_CLOSE) != 0;
  std::shared_ptr<FileObject> object = LastErrorGuard(std::shared_ptr<FileObject>(), [&] {
    return std::make_shared<FileObject>(fd, rights, deleteOnClose ? path : std::string(), deleteOnClose, isDirectory);
  });
  if (!object) {
    close(fd);
    return INVALID_HANDLE_VALUE;
  }
  HANDLE handle = PlatformCreateHandle(object);
  if (handle == nullptr) return INVALID_HANDLE_VALUE;  // the object closes fd
  const bool reportExisted =
      existed && (dwCreationDisposition == CREATE_ALWAYS || dwCreationDisposition == OPEN_ALWAYS);
  SetLastError(reportExisted ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return handle;
}
