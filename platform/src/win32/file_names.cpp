// Attributes, deleting and moving files, full path names and volumes.
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/guard.h"
#include "platform/utf.h"
#include "win32/file_internal.h"

using namespace platform;

namespace {

// Holds a descriptor on `path` with delete access while the caller removes
// or replaces the file, so that holders who do not share delete are seen.
class DeleteAccess {
 public:
  // Returns ERROR_SUCCESS or ERROR_SHARING_VIOLATION. Links and files the
  // caller may not read are not checked (nothing can be locked on them).
  DWORD Take(const std::string& path) {
    // O_NOFOLLOW makes a symbolic link fail to open, so the link itself is removed or replaced
    // without a check on the file it names. O_NONBLOCK keeps the open from waiting on a FIFO that
    // has no writer.
    fd_ = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd_ < 0) return ERROR_SUCCESS;
    struct stat st;
    if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return ERROR_SUCCESS;
    // Sharing all three rights means this holder denies nothing to others. It takes only the "has
    // delete" byte and tests only "denies delete", so it fails just where another holder did not
    // share delete.
    return AcquireShareLocks(fd_, kRightDelete, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  }
  // The share locks belong to the open file description and go with this close, so the object must
  // outlive the unlink or rename it covers.
  ~DeleteAccess() {
    if (fd_ >= 0) close(fd_);
  }

 private:
  int fd_ = -1;
};

// Copies the regular file `from` to `to`, for moves across file systems.
// The copy is written beside `to` under a temporary name and only then put
// in place, so a failed copy leaves an existing target as it was; without
// `replace` an existing target is never overwritten (ERROR_ALREADY_EXISTS).
// Returns ERROR_SUCCESS or the failure.
DWORD CopyFileContents(const std::string& from, const std::string& to, bool replace) {
  int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Win32ErrorFromErrno(errno);
  struct stat st;
  if (fstat(in, &st) != 0) {
    int err = errno;
    close(in);
    return Win32ErrorFromErrno(err);
  }
  // Being in the target's folder keeps the later rename or link within one file system. mkostemp
  // replaces the X characters in this very string.
  std::string temporary = to + ".move-XXXXXX";
  int out = mkostemp(temporary.data(), O_CLOEXEC);
  if (out < 0) {
    int err = errno;
    close(in);
    return Win32ErrorFromErrno(err);
  }
  DWORD error = ERROR_SUCCESS;
  if (fchmod(out, st.st_mode & 07777) != 0) error = Win32ErrorFromErrno(errno);
  std::vector<char> buffer(1 << 20);
  while (error == ERROR_SUCCESS) {
    ssize_t got = read(in, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (got < 0) error = Win32ErrorFromErrno(errno);
      break;
    }
    // write may accept less than it was given: with got at 1000 and 600 written, the next pass
    // offers the 400 bytes from offset 600. A failure leaves only this inner loop; the error value
    // then stops the outer one.
    for (ssize_t done = 0; done < got;) {
      ssize_t put = write(out, buffer.data() + done, static_cast<size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) {
        error = put < 0 ? Win32ErrorFromErrno(errno) : ERROR_DISK_FULL;
        break;
      }
      done += put;
    }
  }
  close(in);
  // close can report a write failure that was delayed until now, so it is checked before the copy
  // is put in place.
  if (close(out) != 0 && error == ERROR_SUCCESS) error = Win32ErrorFromErrno(errno);
  if (error == ERROR_SUCCESS) {
    // rename swaps the new file in atomically, while link refuses a name that exists. The test for
    // an existing target is thus part of the call itself and leaves no gap.
    if (replace) {
      if (rename(temporary.c_str(), to.c_str()) != 0) error = Win32ErrorFromErrno(errno);
    } else if (link(temporary.c_str(), to.c_str()) != 0) {
      error = errno == EEXIST ? ERROR_ALREADY_EXISTS : Win32ErrorFromErrno(errno);
    }
  }
  // After a successful rename the temporary name is already gone. After link the file has two
  // names and this one is dropped; after a failure the partial copy goes.
  if (error != ERROR_SUCCESS || !replace) unlink(temporary.c_str());
  return error;
}

void SyncFolderOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
}

}  // namespace

DWORD GetFileAttributesW(LPCWSTR lpFileName) {
  std::string path;
  if (!NativePath(lpFileName, &path)) return INVALID_FILE_ATTRIBUTES;
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    SetLastError(PathError(errno, path));
    return INVALID_FILE_ATTRIBUTES;
  }
  return AttributesFromStat(st, path);
}

BOOL GetFileAttributesExW(LPCWSTR lpFileName, GET_FILEEX_INFO_LEVELS fInfoLevelId, LPVOID lpFileInformation) {
  if (fInfoLevelId != GetFileExInfoStandard || lpFileInformation == nullptr)
    return FailWith(ERROR_INVALID_PARAMETER);
  std::string path;
  if (!NativePath(lpFileName, &path)) return FALSE;
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return FailWith(PathError(errno, path));
  *static_cast<WIN32_FILE_ATTRIBUTE_DATA*>(lpFileInformation) = AttributeDataFromStat(st, path);
  return TRUE;
}

BOOL DeleteFileW(LPCWSTR lpFileName) {
  std::string path;
  if (!NativePath(lpFileName, &path)) return FALSE;
  struct stat st;
  // lstat looks at the link itself, which is also what unlink removes; its target is left alone.
  if (lstat(path.c_str(), &st) != 0) return FailWith(PathError(errno, path));
  if (S_ISDIR(st.st_mode)) return FailWith(ERROR_ACCESS_DENIED);
  // A read-only file (as GetFileAttributesW reports it) is not deleted.
  if (S_ISREG(st.st_mode) && (AttributesFromStat(st, path) & FILE_ATTRIBUTE_READONLY))
    return FailWith(ERROR_ACCESS_DENIED);
  DeleteAccess access;
  DWORD shareError = access.Take(path);
  if (shareError != ERROR_SUCCESS) return FailWith(shareError);
  if (unlink(path.c_str()) != 0) return FailWith(PathError(errno, path));
  return TRUE;
}

BOOL MoveFileExW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, DWORD dwFlags) {
  std::string from, to;
  if (!NativePath(lpExistingFileName, &from) || !NativePath(lpNewFileName, &to)) return FALSE;
  if (dwFlags & MOVEFILE_DELAY_UNTIL_REBOOT) return FailWith(ERROR_INVALID_PARAMETER);
  struct stat source;
  if (lstat(from.c_str(), &source) != 0) return FailWith(PathError(errno, from));
  struct stat target;
  const bool targetExists = lstat(to.c_str(), &target) == 0;
  if (targetExists && source.st_dev == target.st_dev && source.st_ino == target.st_ino) return TRUE;
  if (targetExists) {
    if (!(dwFlags & MOVEFILE_REPLACE_EXISTING)) return FailWith(ERROR_ALREADY_EXISTS);
    if (S_ISDIR(target.st_mode)) return FailWith(ERROR_ACCESS_DENIED);
  }
  DeleteAccess sourceAccess, targetAccess;
  DWORD shareError = sourceAccess.Take(from);
  if (shareError == ERROR_SUCCESS && targetExists) shareError = targetAccess.Take(to);
  if (shareError != ERROR_SUCCESS) return FailWith(shareError);

  // A target may appear after the lstat above. RENAME_NOREPLACE makes the kernel refuse it with
  // EEXIST instead of overwriting a file the caller gave no leave to replace.
  int rc = renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), targetExists ? 0 : RENAME_NOREPLACE);
  // Some file systems reject the flag with EINVAL, so the plain call is tried. An EINVAL with
  // another cause, such as moving a folder into itself, comes back from rename.
  if (rc != 0 && errno == EINVAL && !targetExists) rc = rename(from.c_str(), to.c_str());
  if (rc != 0) {
    int err = errno;
    if (err == EEXIST) return FailWith(ERROR_ALREADY_EXISTS);
    if (err != EXDEV) return FailWith(PathError(err, to));
    if (!(dwFlags & MOVEFILE_COPY_ALLOWED)) return FailWith(ERROR_NOT_SAME_DEVICE);
    if (!S_ISREG(source.st_mode)) return FailWith(ERROR_ACCESS_DENIED);
    // An existing target got this far only with MOVEFILE_REPLACE_EXISTING, so targetExists serves
    // as the permission to replace.
    DWORD copyError = CopyFileContents(from, to, targetExists);
    if (copyError != ERROR_SUCCESS) return FailWith(copyError);
    // A source that cannot be deleted after the copy stays; the move still
    // succeeds, as the platform documents.
    unlink(from.c_str());
  }
  if (dwFlags & MOVEFILE_WRITE_THROUGH) {
    SyncFolderOf(to);
    SyncFolderOf(from);
  }
  return TRUE;
}

// Works on the text alone: the path need not exist and links are not resolved. In the folder
// /srv/d, "a/../b" becomes "/srv/d/b". Returns 0 on failure, the length without the terminator on
// success, and the size needed with it when the buffer is missing or too small.
DWORD GetFullPathNameW(LPCWSTR lpFileName, DWORD nBufferLength, LPWSTR lpBuffer, LPWSTR* lpFilePart) {
  if (lpFilePart) *lpFilePart = nullptr;
  std::string path;
  if (!NativePath(lpFileName, &path)) return 0;
  std::u16string full;
  const bool resolved = LastErrorGuard(false, [&] {
    if (path[0] != '/') {
      std::vector<char> cwd(4096);
      while (getcwd(cwd.data(), cwd.size()) == nullptr) {
        if (errno != ERANGE || cwd.size() > (1u << 20)) {
          SetLastError(Win32ErrorFromErrno(errno));
          return false;
        }
        cwd.resize(cwd.size() * 2);
      }
      path = std::string(cwd.data()) + "/" + path;
    }
    const bool trailingSlash = path.size() > 1 && path.back() == '/';
    // Resolve the components by their text, each kept one as "/" + its
    // name: ".." takes the last one away again.
    std::string joined;
    joined.reserve(path.size() + 1);
    size_t start = 0;
    // For "/a/b" the parts are "", "a" and "b"; the last one ends at size 4, start becomes 5 and
    // the loop ends. Empty parts are skipped.
    while (start <= path.size()) {
      size_t end = path.find('/', start);
      if (end == std::string::npos) end = path.size();
      const std::string_view part(path.data() + start, end - start);
      if (part == "..") {
        // "/a/b" shrinks to "/a", and ".." at the root stays at the root.
        joined.resize(joined.empty() ? 0 : joined.rfind('/'));
      } else if (!part.empty() && part != ".") {
        joined += '/';
        joined += part;
      }
      start = end + 1;
    }
    if (joined.empty() || trailingSlash) joined += "/";
    full = ToUtf16(joined);
    return true;
  });
  if (!resolved) return 0;
  // "/tmp/a" has 6 characters: a buffer of 7 takes it and the call returns 6, while a buffer of 6
  // is left untouched and the call returns 7.
  if (full.size() + 1 > nBufferLength || lpBuffer == nullptr) return static_cast<DWORD>(full.size() + 1);
  std::memcpy(lpBuffer, full.c_str(), (full.size() + 1) * sizeof(char16_t));
  // Points into the caller's buffer. A path that ends in a separator has no file part and keeps
  // the null set at the start.
  if (lpFilePart && full.back() != u'/') *lpFilePart = lpBuffer + full.find_last_of(u'/') + 1;
  return static_cast<DWORD>(full.size());
}

namespace {

// Magic numbers the kernel headers may not name on every system.
constexpr long kXfsMagic = 0x58465342;
constexpr long kExfatMagic = 0x2011BAB0;
constexpr long kNtfsMagic = 0x5346544E;
constexpr long kZfsMagic = 0x2FC12FC1;
constexpr long kFuseMagic = 0x65735546;

const char* FileSystemName(long type) {
  switch (type) {
    case MSDOS_SUPER_MAGIC: return "FAT32";
    case kExfatMagic: return "exFAT";
    case kNtfsMagic: return "NTFS";
    case EXT4_SUPER_MAGIC: return "ext4";  // ext2 and ext3 share the number
    case kXfsMagic: return "xfs";
    case BTRFS_SUPER_MAGIC: return "btrfs";
    case TMPFS_MAGIC: return "tmpfs";
    case OVERLAYFS_SUPER_MAGIC: return "overlay";
    case F2FS_SUPER_MAGIC: return "f2fs";
    case kZfsMagic: return "zfs";
    case NFS_SUPER_MAGIC: return "nfs";
    // A file system served through FUSE reports this number whatever format lies beneath it.
    case kFuseMagic: return "fuse";
    default: return "unknown";
  }
}

// size counts UTF-16 units with the terminator: "ext4" needs 5. A null buffer means the caller
// does not want the text and counts as success.
bool CopyOut(const std::u16string& text, LPWSTR buffer, DWORD size) {
  if (buffer == nullptr) return true;
  if (text.size() + 1 > size) return false;
  std::memcpy(buffer, text.c_str(), (text.size() + 1) * sizeof(char16_t));
  return true;
}

}  // namespace

BOOL GetVolumeInformationW(LPCWSTR lpRootPathName, LPWSTR lpVolumeNameBuffer, DWORD nVolumeNameSize,
                           LPDWORD lpVolumeSerialNumber, LPDWORD lpMaximumComponentLength, LPDWORD lpFileSystemFlags,
                           LPWSTR lpFileSystemNameBuffer, DWORD nFileSystemNameSize) {
  std::string path = ".";
  if (lpRootPathName != nullptr && !NativePath(lpRootPathName, &path)) return FALSE;
  struct statfs fs;
  if (statfs(path.c_str(), &fs) != 0) return FailWith(PathError(errno, path));
  if (lpVolumeSerialNumber) {
    // The file system id is an opaque 64-bit value. It is copied out as two words and folded by
    // XOR into the 32 bits a serial number has.
    uint32_t words[2];
    static_assert(sizeof(fs.f_fsid) == sizeof(words));
    std::memcpy(words, &fs.f_fsid, sizeof(words));
    *lpVolumeSerialNumber = words[0] ^ words[1];
  }
  if (lpMaximumComponentLength) *lpMaximumComponentLength = static_cast<DWORD>(fs.f_namelen);
  if (lpFileSystemFlags) {
    *lpFileSystemFlags = FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK | FILE_SUPPORTS_SPARSE_FILES;
    long type = static_cast<long>(fs.f_type);
    if (type != MSDOS_SUPER_MAGIC && type != kExfatMagic && type != kNtfsMagic) {
      *lpFileSystemFlags |= FILE_CASE_SENSITIVE_SEARCH;
    }
  }
  return LastErrorGuard(FALSE, [&] {
    // The numeric outputs above are already filled in when a text does not fit and the call fails.
    if (!CopyOut(u"", lpVolumeNameBuffer, nVolumeNameSize) ||
        !CopyOut(ToUtf16(FileSystemName(static_cast<long>(fs.f_type))), lpFileSystemNameBuffer,
                 nFileSystemNameSize)) {
      return FailWith(ERROR_INSUFFICIENT_BUFFER);
    }
    return TRUE;
  });
}

BOOL SetFileAttributesW(LPCWSTR lpFileName, DWORD dwFileAttributes) {
  std::string path;
  if (!NativePath(lpFileName, &path)) return FALSE;
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return FailWith(PathError(errno, path));
  mode_t mode = st.st_mode & 07777;
  // Setting read-only clears all write bits (0644 becomes 0444), because AttributesFromStat
  // reports it only when none is left. Clearing it gives write access back to the owner alone
  // (0444 becomes 0644).
  mode = (dwFileAttributes & FILE_ATTRIBUTE_READONLY) ? (mode & ~static_cast<mode_t>(0222)) : (mode | S_IWUSR);
  if (mode != (st.st_mode & 07777) && chmod(path.c_str(), mode) != 0) return FailWith(PathError(errno, path));
  return TRUE;
}

namespace {

// A path in the ANSI code page (UTF-8 here) as UTF-16; false with the last
// error set when it cannot be converted.
bool WidePath(LPCSTR path, std::u16string* wide) {
  return LastErrorGuard(false, [&] {
    *wide = ToUtf16(path);
    return true;
  });
}

std::atomic<PlatformDriveTypeHook> g_driveTypeHook{nullptr};
std::atomic<void*> g_driveTypeContext{nullptr};

constexpr long kIso9660Magic = 0x9660;
constexpr long kUdfMagic = 0x15013346;
constexpr long kSmbMagic = 0x517B;
constexpr long kCifsMagic = static_cast<long>(0xFF534D42u);
constexpr long kSmb2Magic = static_cast<long>(0xFE534D42u);
constexpr long kRamfsMagic = static_cast<long>(0x858458F6u);

// "1" in the removable attribute of the block device dev, or of the disk
// that holds it when dev is a partition.
bool BlockDeviceRemovable(dev_t dev) {
  // The entry is a link into the device tree, and the kernel resolves ".." after following it. A
  // partition 8:1 therefore reaches the folder of its disk; shortening the path as text would
  // break that.
  const std::string base = "/sys/dev/block/" + std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
  for (const char* file : {"/removable", "/../removable"}) {
    int fd = open((base + file).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char c = 0;
    const ssize_t got = read(fd, &c, 1);
    close(fd);
    if (got == 1) return c == '1';
  }
  return false;
}

}  // namespace

void PlatformSetDriveTypeForTesting(PlatformDriveTypeHook hook, void* context) {
  // The context is stored first, so a thread that sees the new hook also finds the context meant
  // for it.
  g_driveTypeContext.store(context);
  g_driveTypeHook.store(hook);
}

UINT GetDriveTypeW(LPCWSTR lpRootPathName) {
  if (PlatformDriveTypeHook hook = g_driveTypeHook.load()) {
    const UINT answer = hook(lpRootPathName, g_driveTypeContext.load());
    // DRIVE_UNKNOWN from the hook means it has no answer, and the real look-up follows.
    if (answer != DRIVE_UNKNOWN) return answer;
  }
  std::string path = ".";
  if (lpRootPathName != nullptr && !NativePath(lpRootPathName, &path)) return DRIVE_NO_ROOT_DIR;
  return LastErrorGuard(static_cast<UINT>(DRIVE_UNKNOWN), [&]() -> UINT {
    // The nearest existing folder of a path that does not exist yet.
    struct stat st;
    // "/mnt/x/y" is cut to "/mnt/x" and then "/mnt"; "a/b" goes through "a" to ".". Since "." and
    // "/" cannot be cut further, the check at the end of the body returns if they fail, and the
    // loop cannot run forever.
    while (stat(path.c_str(), &st) != 0) {
      const size_t slash = path.find_last_of('/');
      if (slash == std::string::npos) {
        path = ".";
      } else if (slash == 0) {
        path = "/";
      } else {
        path.resize(slash);
      }
      if ((path == "." || path == "/") && stat(path.c_str(), &st) != 0) return DRIVE_NO_ROOT_DIR;
    }
    struct statfs fs;
    if (statfs(path.c_str(), &fs) != 0) return DRIVE_UNKNOWN;
    const long type = static_cast<long>(fs.f_type);
    if (type == NFS_SUPER_MAGIC || type == kSmbMagic || type == kCifsMagic || type == kSmb2Magic) return DRIVE_REMOTE;
    if (type == TMPFS_MAGIC || type == kRamfsMagic) return DRIVE_RAMDISK;
    if (type == kIso9660Magic || type == kUdfMagic) return DRIVE_CDROM;
    return BlockDeviceRemovable(st.st_dev) ? DRIVE_REMOVABLE : DRIVE_FIXED;
  });
}

UINT GetDriveTypeA(LPCSTR lpRootPathName) {
  // Null is a valid request for the drive of the current folder and has no text to convert.
  if (lpRootPathName == nullptr) return GetDriveTypeW(nullptr);
  std::u16string wide;
  return WidePath(lpRootPathName, &wide) ? GetDriveTypeW(wide.c_str()) : DRIVE_NO_ROOT_DIR;
}

BOOL DeleteFileA(LPCSTR lpFileName) {
  // Refused before conversion, with the same error NativePath gives for null.
  if (lpFileName == nullptr) return FailWith(ERROR_INVALID_PARAMETER);
  std::u16string wide;
  return WidePath(lpFileName, &wide) ? DeleteFileW(wide.c_str()) : FALSE;
}
