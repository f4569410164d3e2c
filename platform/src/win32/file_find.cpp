// FindFirstFileW, FindNextFileW, FindClose: folder listing with the
// platform's wildcards.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/guard.h"
#include "platform/utf.h"
#include "win32/file_internal.h"

using namespace platform;

namespace {

// '*' matches any run, '?' one code unit; case is folded as the platform
// folds it.
bool WildcardMatch(std::u16string_view pattern, std::u16string_view name) {
  // On a mismatch after a star, matching restarts just past the latest star, which takes one more
  // code unit; earlier stars need no retry, since the latest can absorb whatever they would have.
  // For *.txt against a.b.txt the star grows to "a", fails where b meets t, then grows to "a.b"
  // and the rest fits.
  size_t p = 0, n = 0, starP = std::u16string_view::npos, starN = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == u'*') {
      starP = p++;
      starN = n;
    } else if (p < pattern.size() && (pattern[p] == u'?' || FoldUpper(pattern[p]) == FoldUpper(name[n]))) {
      ++p;
      ++n;
    } else if (starP != std::u16string_view::npos) {
      p = starP + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == u'*') ++p;
  // The name is used up, so only stars may be left over: a* matches a, but a? does not.
  return p == pattern.size();
}

// The kernel object behind a search handle. It owns the directory stream, whose position is the
// progress of the search, and closes it with the last reference, so a FindNextFileW still running
// keeps its stream when another thread calls FindClose.
class FindObject final : public KernelObject {
 public:
  FindObject(DIR* dir, std::u16string pattern) noexcept : dir_(dir), pattern_(std::move(pattern)) {}
  ~FindObject() override { closedir(dir_); }

  // Fills *data with the next match. False with ERROR_NO_MORE_FILES.
  bool Next(WIN32_FIND_DATAW* data) {
    std::lock_guard guard(lock_);
    for (;;) {
      errno = 0;
      struct dirent* entry = readdir(dir_);
      if (entry == nullptr) {
        SetLastError(ERROR_NO_MORE_FILES);
        return false;
      }
      std::u16string name = ToUtf16(entry->d_name);
      // The name and its closing zero must fit in cFileName, so a name of MAX_PATH or more units
      // is passed over, not cut. The entries . and .. are not filtered, so * reports them too.
      if (name.size() >= MAX_PATH || !WildcardMatch(pattern_, name)) continue;
      struct stat st;
      // Links are followed first; a link whose target is missing is then described by itself.
      if (fstatat(dirfd(dir_), entry->d_name, &st, 0) != 0 &&
          fstatat(dirfd(dir_), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        continue;  // gone in the meantime
      }
      std::memset(data, 0, sizeof(*data));
      const WIN32_FILE_ATTRIBUTE_DATA facts = AttributeDataFromStat(st, entry->d_name);
      data->dwFileAttributes = facts.dwFileAttributes;
      data->ftCreationTime = facts.ftCreationTime;
      data->ftLastAccessTime = facts.ftLastAccessTime;
      data->ftLastWriteTime = facts.ftLastWriteTime;
      data->nFileSizeHigh = facts.nFileSizeHigh;
      data->nFileSizeLow = facts.nFileSizeLow;
      std::memcpy(data->cFileName, name.c_str(), (name.size() + 1) * sizeof(char16_t));
      return true;
    }
  }

 private:
  // Held for the whole of Next, because the entry from readdir is valid only until the next read
  // of the same stream.
  std::mutex lock_;
  DIR* const dir_;
  const std::u16string pattern_;
};

// The listing of dir (closed with it, or here when there is no memory for it).
std::shared_ptr<FindObject> MakeFindObject(DIR* dir, std::u16string pattern) {
  std::unique_ptr<DIR, int (*)(DIR*)> owned(dir, closedir);
  auto find = std::make_shared<FindObject>(owned.get(), std::move(pattern));
  // The constructor cannot throw, so once the object exists this line is reached and the stream
  // has a single owner.
  owned.release();
  return find;
}

}  // namespace

HANDLE FindFirstFileW(LPCWSTR lpFileName, LPWIN32_FIND_DATAW lpFindFileData) {
  std::string path;
  if (!NativePath(lpFileName, &path)) return INVALID_HANDLE_VALUE;
  if (lpFindFileData == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  return LastErrorGuard(INVALID_HANDLE_VALUE, [&]() -> HANDLE {
    size_t slash = path.find_last_of('/');
    std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    std::u16string pattern = ToUtf16(slash == std::string::npos ? path : path.substr(slash + 1));
    if (pattern.empty()) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return INVALID_HANDLE_VALUE;
    }
    // Taken literally, *.* would demand a dot and miss README.
    if (pattern == u"*.*") pattern = u"*";
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) {
      SetLastError(errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : Win32ErrorFromErrno(errno));
      return INVALID_HANDLE_VALUE;
    }
    std::shared_ptr<FindObject> find = MakeFindObject(dir, std::move(pattern));
    if (!find->Next(lpFindFileData)) {
      // Replaces the ERROR_NO_MORE_FILES set by Next, which is meant for a search already under
      // way.
      SetLastError(ERROR_FILE_NOT_FOUND);
      return INVALID_HANDLE_VALUE;
    }
    HANDLE handle = PlatformCreateHandle(find);
    if (handle == nullptr) return INVALID_HANDLE_VALUE;
    SetLastError(ERROR_SUCCESS);
    return handle;
  });
}

BOOL FindNextFileW(HANDLE hFindFile, LPWIN32_FIND_DATAW lpFindFileData) {
  std::shared_ptr<FindObject> find = PlatformLookupHandleAs<FindObject>(hFindFile);
  if (!find) return FALSE;
  if (lpFindFileData == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return LastErrorGuard(FALSE, [&] { return find->Next(lpFindFileData) ? TRUE : FALSE; });
}

BOOL FindClose(HANDLE hFindFile) {
  // Refuses a handle to another kind of object, such as an open file, which CloseHandle alone
  // would accept.
  if (!PlatformLookupHandleAs<FindObject>(hFindFile)) return FALSE;
  return CloseHandle(hFindFile);
}
