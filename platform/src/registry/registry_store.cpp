#include "registry/registry_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <vector>

#include "registry/registry_text.h"
#include "win32/module_internal.h"

namespace platform::registry {
namespace {

// The largest hive file read or written: far beyond any real registration,
// small enough to read whole.
constexpr off_t kMaxHiveBytes = off_t{64} << 20;

const char* FileName(Hive hive) { return hive == Hive::kMachine ? "HKLM.reg" : "HKCU.reg"; }
const char* LockName(Hive hive) { return hive == Hive::kMachine ? "HKLM.lock" : "HKCU.lock"; }

// What this process knows of one hive file. The parsed file stays open, so
// that its inode number cannot be reused by a later file while we compare
// against it: (device, inode, size, mtime) then identifies the content.
struct Cached {
  bool loaded = false;
  bool absent = false;  // no file: the hive is empty
  int fd = -1;
  struct stat st {};
  LONG error = ERROR_SUCCESS;  // the file's parse result
  std::shared_ptr<const Key> root;
  FILETIME lastWrite{};
};

void Reset(Cached* c) {
  if (c->fd >= 0) close(c->fd);
  *c = Cached();
}

struct Store {
  std::mutex mu;
  bool hasOverride = false;
  std::string override;
  std::string cacheFolder;  // the folder cache[] belongs to
  Cached cache[2];
};

Store& TheStore() {
  static Store* store = new Store;  // never destroyed: usable until exit
  return *store;
}

std::string PasswdHome() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !found->pw_dir) return {};
  return found->pw_dir;
}

std::string EnvironmentFolder() {
  std::string v;
  if (platform::detail::GetEnvironmentUtf8("SORV_REGISTRY_DIR", &v) && !v.empty()) return v;
  if (platform::detail::GetEnvironmentUtf8("XDG_DATA_HOME", &v) && v[0] == '/')
    return v + "/sorvana/registry";  // relative values are invalid there
  std::string home;
  if (!platform::detail::GetEnvironmentUtf8("HOME", &home) || home.empty()) home = PasswdHome();
  return home.empty() ? std::string() : home + "/.local/share/sorvana/registry";
}

// Caller holds s.mu. Drops the caches when the folder changed.
LONG CurrentFolder(Store& s, std::string* folder) {
  *folder = s.hasOverride ? s.override : EnvironmentFolder();
  if (folder->empty()) return ERROR_PATH_NOT_FOUND;
  if (*folder != s.cacheFolder) {
    Reset(&s.cache[0]);
    Reset(&s.cache[1]);
    s.cacheFolder = *folder;
  }
  return ERROR_SUCCESS;
}

FILETIME ToFileTime(const timespec& t) {
  // 100 ns ticks since 1601-01-01.
  uint64_t ticks = (static_cast<uint64_t>(t.tv_sec) + 11644473600ull) * 10000000ull + static_cast<uint64_t>(t.tv_nsec) / 100;
  return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

LONG ReadAll(int fd, size_t size, std::string* out) {
  out->resize(size);
  size_t got = 0;
  while (got < size) {
    ssize_t n = read(fd, out->data() + got, size - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Win32ErrorFromErrno(errno);
    }
    if (n == 0) break;  // shrunk under us: parse what is there
    got += static_cast<size_t>(n);
  }
  out->resize(got);
  return ERROR_SUCCESS;
}

LONG WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Win32ErrorFromErrno(errno);
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return ERROR_SUCCESS;
}

// Brings the cache of one hive up to date with its file. Caller holds s.mu.
LONG Load(Store& s, const std::string& folder, Hive hive) {
  Cached& c = s.cache[static_cast<int>(hive)];
  std::string path = folder + "/" + FileName(hive);
  struct stat st;
  int fd = -1;
  if (stat(path.c_str(), &st) == 0) {
    if (c.loaded && !c.absent && SameFile(c.st, st)) return c.error;
    // O_NONBLOCK: a FIFO in the file's place must not hang us.
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  }
  if (fd < 0) {
    if (errno != ENOENT && errno != ENOTDIR) return Win32ErrorFromErrno(errno);
    if (!(c.loaded && c.absent)) {
      Reset(&c);
      c.loaded = true;
      c.absent = true;
      c.root = std::make_shared<const Key>(std::u16string(HiveRootName(hive)));
    }
    return ERROR_SUCCESS;
  }

  Cached fresh;
  fresh.loaded = true;
  fresh.fd = fd;
  if (fstat(fd, &fresh.st) != 0) {
    LONG err = Win32ErrorFromErrno(errno);
    close(fd);
    return err;
  }
  fresh.lastWrite = ToFileTime(fresh.st.st_mtim);
  if (!S_ISREG(fresh.st.st_mode) || fresh.st.st_size > kMaxHiveBytes) {
    fresh.error = ERROR_BADDB;
  } else {
    std::string text;
    if (LONG err = ReadAll(fd, static_cast<size_t>(fresh.st.st_size), &text)) {
      close(fd);
      return err;
    }
    std::unique_ptr<Key> root;
    size_t errorLine = 0;
    fresh.error = ParseHive(text, HiveRootName(hive), &root, &errorLine);
    fresh.root = std::move(root);
  }
  Reset(&c);
  c = fresh;
  return c.error;
}

// Holds a hive's lock file exclusively (flock) for its lifetime.
class FileLock {
 public:
  explicit FileLock(const std::string& path) {
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) {
      error_ = Win32ErrorFromErrno(errno);
      return;
    }
    while (flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        error_ = Win32ErrorFromErrno(errno);
        return;
      }
    }
  }
  ~FileLock() {
    if (fd_ >= 0) close(fd_);  // releases the lock
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  LONG error() const { return error_; }

 private:
  int fd_ = -1;
  LONG error_ = ERROR_SUCCESS;
};

// Removes temporary files a writer left behind when it died. Only writers
// holding the hive's lock have temporary files, and we hold it.
void RemoveLeftovers(const std::string& folder, Hive hive) {
  DIR* dir = opendir(folder.c_str());
  if (!dir) return;
  std::string prefix = std::string(".") + FileName(hive) + ".";
  while (dirent* e = readdir(dir)) {
    if (std::string_view(e->d_name).substr(0, prefix.size()) == prefix)
      unlinkat(dirfd(dir), e->d_name, 0);
  }
  closedir(dir);
}

LONG FsyncPath(const std::string& path, int flags) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | flags);
  if (fd < 0) return errno == ENOENT ? ERROR_SUCCESS : Win32ErrorFromErrno(errno);
  LONG err = fsync(fd) == 0 ? ERROR_SUCCESS : Win32ErrorFromErrno(errno);
  close(fd);
  return err;
}

}  // namespace

std::u16string_view HiveRootName(Hive hive) {
  return hive == Hive::kMachine ? std::u16string_view(u"HKEY_LOCAL_MACHINE") : std::u16string_view(u"HKEY_CURRENT_USER");
}

LONG ReadHive(Hive hive, HiveSnapshot* out) {
  *out = HiveSnapshot();
  Store& s = TheStore();
  std::lock_guard<std::mutex> lock(s.mu);
  std::string folder;
  if (LONG err = CurrentFolder(s, &folder)) return err;
  if (LONG err = Load(s, folder, hive)) return err;
  const Cached& c = s.cache[static_cast<int>(hive)];
  out->root = c.root;
  out->lastWrite = c.lastWrite;
  return ERROR_SUCCESS;
}

LONG UpdateHive(Hive hive, const HiveChange& change) {
  Store& s = TheStore();
  std::lock_guard<std::mutex> lock(s.mu);
  std::string folder;
  if (LONG err = CurrentFolder(s, &folder)) return err;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return Win32ErrorFromErrno(ec.value());

  FileLock fileLock(folder + "/" + LockName(hive));
  if (fileLock.error()) return fileLock.error();
  RemoveLeftovers(folder, hive);
  if (LONG err = Load(s, folder, hive)) return err;
  Cached& c = s.cache[static_cast<int>(hive)];

  std::unique_ptr<Key> copy = c.root->Clone();
  bool modified = false;
  if (LONG err = change(*copy, &modified)) return err;
  if (!modified) return ERROR_SUCCESS;

  std::string text = FormatHive(*copy);
  if (text.size() > static_cast<size_t>(kMaxHiveBytes)) return ERROR_NO_SYSTEM_RESOURCES;
  std::string path = folder + "/" + FileName(hive);
  std::string temp = folder + "/." + FileName(hive) + ".XXXXXX";
  int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return Win32ErrorFromErrno(errno);
  LONG err = WriteAll(fd, text);
  if (!err && fchmod(fd, 0644) != 0) err = Win32ErrorFromErrno(errno);
  // Data first, then the name: after a crash the file is the old or the new one.
  if (!err && fdatasync(fd) != 0) err = Win32ErrorFromErrno(errno);
  if (!err && rename(temp.c_str(), path.c_str()) != 0) err = Win32ErrorFromErrno(errno);
  Cached fresh;
  if (!err && fstat(fd, &fresh.st) != 0) err = Win32ErrorFromErrno(errno);
  if (err) {
    unlink(temp.c_str());
    close(fd);
    Reset(&c);  // whatever happened, read the file afresh next time
    return err;
  }
  fresh.loaded = true;
  fresh.fd = fd;
  fresh.lastWrite = ToFileTime(fresh.st.st_mtim);
  fresh.root = std::shared_ptr<const Key>(std::move(copy));
  Reset(&c);
  c = fresh;
  return ERROR_SUCCESS;
}

LONG FlushHive(Hive hive) {
  Store& s = TheStore();
  std::lock_guard<std::mutex> lock(s.mu);
  std::string folder;
  if (LONG err = CurrentFolder(s, &folder)) return err;
  if (LONG err = FsyncPath(folder + "/" + FileName(hive), 0)) return err;
  return FsyncPath(folder, O_DIRECTORY);
}

std::string RegistryFolder() {
  Store& s = TheStore();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.hasOverride ? s.override : EnvironmentFolder();
}

void SetRegistryFolderOverride(const char* utf8Path) {
  std::string folder = utf8Path ? utf8Path : "";
  Store& s = TheStore();
  std::lock_guard<std::mutex> lock(s.mu);
  s.hasOverride = !folder.empty();
  s.override = std::move(folder);
}

}  // namespace platform::registry
