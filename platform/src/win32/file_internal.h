// Shared inside the files module: the kernel object behind a file handle,
// path conversion, time conversion and the share-mode locks.
#pragma once

#include <sys/stat.h>
#include <time.h>

#include <string>

#include "platform/files.h"
#include "platform/handle.h"

namespace platform {

// Data access rights that take part in sharing, as bits.
enum : unsigned { kRightRead = 1, kRightWrite = 2, kRightDelete = 4 };

// The rights among kRight* that a desired-access mask asks for.
unsigned RightsFromAccess(DWORD desiredAccess) noexcept;

// An open file (or, with backup semantics, folder). Owns its descriptor,
// which is its own open file description: the share locks taken on it last
// exactly as long as the object.
class FileObject final : public KernelObject {
 public:
  FileObject(int fd, unsigned rights, std::string path, bool deleteOnClose, bool isDirectory) noexcept
      : fd_(fd), rights_(rights), path_(std::move(path)), deleteOnClose_(deleteOnClose), isDirectory_(isDirectory) {}
  ~FileObject() override;

  int fd() const noexcept { return fd_; }
  bool CanRead() const noexcept { return (rights_ & kRightRead) != 0 && !isDirectory_; }
  bool CanWrite() const noexcept { return (rights_ & kRightWrite) != 0 && !isDirectory_; }
  bool IsDirectory() const noexcept { return isDirectory_; }

 private:
  const int fd_;
  const unsigned rights_;
  const std::string path_;
  const bool deleteOnClose_;
  const bool isDirectory_;
};

// The file object a handle names; nullptr with ERROR_INVALID_HANDLE.
std::shared_ptr<FileObject> LookupFile(HANDLE handle) noexcept;

// A UTF-16 path as the operating system takes it: UTF-8, '\' turned into
// '/'. False with the last error set for a null (ERROR_INVALID_PARAMETER) or
// empty (ERROR_PATH_NOT_FOUND) path, or one with an embedded zero.
bool NativePath(LPCWSTR path, std::string* native) noexcept;

// The Win32 code for errno `err` after a call on a path: ENOENT becomes
// ERROR_PATH_NOT_FOUND when a folder of the path is missing, else
// ERROR_FILE_NOT_FOUND; EISDIR becomes ERROR_ACCESS_DENIED.
DWORD PathError(int err, const std::string& path) noexcept;

// FILETIME <-> the system's time. Times before 1601 become 0.
FILETIME FileTimeFromTimespec(const struct timespec& ts) noexcept;
struct timespec TimespecFromFileTime(const FILETIME& ft) noexcept;
// The file's attributes from its status and name.
DWORD AttributesFromStat(const struct stat& st, const std::string& name) noexcept;
// Attributes, times and size of a file as a folder search and
// GetFileAttributesExW report them (the creation time is the last write).
WIN32_FILE_ATTRIBUTE_DATA AttributeDataFromStat(const struct stat& st, const std::string& name) noexcept;

// Takes the share locks of a new holder with `rights` (kRight*) and
// `shareMode` (FILE_SHARE_*) on descriptor fd and checks them against every
// other holder of the file, in any process. Returns ERROR_SUCCESS, or
// ERROR_SHARING_VIOLATION (the caller closes fd, which drops what was
// taken). A holder without rights takes nothing and conflicts with nobody.
// On file systems without open-file-description locks nothing is enforced.
DWORD AcquireShareLocks(int fd, unsigned rights, DWORD shareMode) noexcept;

// Sets the thread's last error and returns FALSE, as a failing call does.
inline BOOL FailWith(DWORD error) noexcept {
  SetLastError(error);
  return FALSE;
}

}  // namespace platform
