// Named events shared between the processes of one user (docs/platform.md,
// "Named events").
//
// Each name has one small file in the user's namespace folder, mapped into
// every process that holds the event: its signal word and a change counter.
// A change counter is a futex word: SetEvent moves it on and wakes every
// process's watcher, a thread per event and process that blocks on it and
// hands the signal to that process's waiting threads through the common wait
// code (KernelObject::WakeWaitersLocked). Taking the signal of an auto-reset
// event is one compare-and-swap on the shared word (ClaimSignalFor), so one
// SetEvent releases one waiter in all processes together. Nothing polls.
//
// Lifetime: each process holding the event keeps a shared flock on its file;
// the last one to close removes the file, and a file nobody holds (its
// process ended without closing) counts as absent. Opening and closing take
// the folder's lock file for a moment, so they never interleave.
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

#include "platform/utf.h"
#include "win32/module_internal.h"
#include "win32/sync_internal.h"

namespace platform {

namespace {

constexpr uint32_t kMagic = 0x54564553;  // "SEVT" in memory order
constexpr uint32_t kVersion = 1;

// The file's bytes. Only the two atomics change after the file is made.
struct SharedEventState {
  uint32_t magic;
  uint32_t version;
  uint32_t manualReset;
  uint32_t nameLength;  // UTF-16 units, at most MAX_PATH
  std::atomic<uint32_t> signalled;
  // Moves on at every change waiters of other processes must look at; the
  // watchers sleep on it.
  std::atomic<uint32_t> sequence;
  char16_t name[MAX_PATH + 1];
};
static_assert(std::atomic<uint32_t>::is_always_lock_free && sizeof(std::atomic<uint32_t>) == 4,
              "the shared words must be plain 32-bit words");

// Sleeps while *word == expected (or until a wake or a signal).
void FutexWait(std::atomic<uint32_t>* word, uint32_t expected) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT, expected, nullptr, nullptr, 0);
}

void FutexWakeAll(std::atomic<uint32_t>* word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

uint64_t Fnv1a(std::string_view bytes, uint64_t hash) {
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 0x100000001b3ull;
  }
  return hash;
}

std::string Hex(uint64_t value) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}

// The user's namespace folder, made on first use. It must be a folder of
// this user that nobody else may enter: the files in it steer other
// processes' waits.
DWORD NamespaceFolder(std::string* folder) {
  struct stat st {};
  const char* base = (stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode)) ? "/dev/shm" : "/tmp";
  *folder = std::string(base) + "/sorv-objects-" + std::to_string(getuid());
  if (mkdir(folder->c_str(), 0700) != 0 && errno != EEXIST) return Win32ErrorFromErrno(errno);
  if (lstat(folder->c_str(), &st) != 0) return Win32ErrorFromErrno(errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 077) != 0) return ERROR_ACCESS_DENIED;
  return ERROR_SUCCESS;
}

// The file of a name: the machine (the registry folder the environment
// names, which child processes inherit) and the name, hashed twice; the
// file holds the name itself, so a clash is seen, never taken for a match.
std::string FileFor(const std::string& folder, std::u16string_view name) {
  std::string machine;
  detail::GetEnvironmentUtf8("SORV_REGISTRY_DIR", &machine);
  const std::string text = ToUtf8(name);
  return folder + "/event-" + Hex(Fnv1a(machine, 0xcbf29ce484222325ull)) + "-" +
         Hex(Fnv1a(text, 0xcbf29ce484222325ull)) + Hex(Fnv1a(text, 0x84222325cbf29ce4ull));
}

// Holds the folder's lock file while a file is opened, made or removed.
class FolderLock {
 public:
  explicit FolderLock(const std::string& folder) {
    fd_ = open((folder + "/.lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) return;
    while (flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        close(fd_);
        fd_ = -1;
        return;
      }
    }
  }
  ~FolderLock() {
    if (fd_ >= 0) close(fd_);  // releases the lock
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  bool Held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

class SharedEventObject final : public EventKind {
 public:
  SharedEventObject(std::string folder, std::string path, int fd, SharedEventState* state)
      : folder_(std::move(folder)), path_(std::move(path)), fd_(fd), state_(state),
        manualReset_(state->manualReset != 0) {}

  ~SharedEventObject() override {
    if (watcher_.joinable()) {
      stopping_.store(true);
      state_->sequence.fetch_add(1);
      FutexWakeAll(&state_->sequence);
      watcher_.join();
    }
    munmap(state_, sizeof(SharedEventState));
    FolderLock lock(folder_);
    if (lock.Held()) {
      flock(fd_, LOCK_UN);
      // Nobody else holds it: the event ends here, as its last handle closes.
      if (flock(fd_, LOCK_EX | LOCK_NB) == 0) unlink(path_.c_str());
    }
    close(fd_);
  }

  // Starts the watcher. Throws std::system_error when no thread can start.
  void StartWatching() { watcher_ = std::thread([this] { Watch(); }); }

  void Set() override {
    Signal();
    std::lock_guard guard(StateLock());
    WakeWaitersLocked();
  }
  void Reset() override { state_->signalled.store(0); }
  // Reliable for the waiters of this process only: another process's
  // watcher may look after the signal is gone again.
  void Pulse() override {
    std::lock_guard guard(StateLock());
    Signal();
    WakeWaitersLocked();
    state_->signalled.store(0);
  }

 protected:
  bool IsSignalledFor(const WaitingThread&) const noexcept override { return state_->signalled.load() != 0; }
  bool ClaimSignalFor(const WaitingThread&) noexcept override {
    if (manualReset_) return true;
    uint32_t expected = 1;
    return state_->signalled.compare_exchange_strong(expected, 0);
  }
  void ReturnSignalFor(const WaitingThread&) noexcept override {
    if (!manualReset_) Signal();
  }

 private:
  // Sets the shared word; when it was not set, tells every process.
  void Signal() noexcept {
    if (state_->signalled.exchange(1) != 0) return;
    state_->sequence.fetch_add(1);
    FutexWakeAll(&state_->sequence);
  }

  // The watcher: after every change, offers the signal to this process's
  // waiters, then sleeps until the next change. A change between reading
  // the counter and sleeping makes the sleep return at once.
  void Watch() {
    for (;;) {
      const uint32_t seen = state_->sequence.load();
      if (stopping_.load()) return;
      {
        std::lock_guard guard(StateLock());
        WakeWaitersLocked();
      }
      FutexWait(&state_->sequence, seen);
    }
  }

  const std::string folder_;
  const std::string path_;
  const int fd_;
  SharedEventState* const state_;
  const bool manualReset_;
  std::atomic<bool> stopping_{false};
  std::thread watcher_;
};

bool ReadableState(const SharedEventState& state, std::u16string_view name) {
  return state.magic == kMagic && state.version == kVersion && state.nameLength == name.size() &&
         std::u16string_view(state.name, state.nameLength) == name;
}

void InitialiseState(SharedEventState* state, std::u16string_view name, bool manualReset, bool initialState) {
  std::memset(static_cast<void*>(state), 0, sizeof *state);
  state->magic = kMagic;
  state->version = kVersion;
  state->manualReset = manualReset ? 1 : 0;
  state->nameLength = static_cast<uint32_t>(name.size());
  std::memcpy(state->name, name.data(), name.size() * sizeof(char16_t));
  state->signalled.store(initialState ? 1 : 0);
}

// Opens the name's file under the folder lock, keeping a shared flock on it.
// Returns the descriptor and whether it was made new, or -1 with *error.
int OpenFile(const std::string& path, bool create, bool* madeNew, DWORD* error) {
  *madeNew = false;
  int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != getuid()) {
      close(fd);
      *error = ERROR_ACCESS_DENIED;
      return -1;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      // Held by nobody: left behind by a process that ended without closing.
      if (!create) {
        unlink(path.c_str());
        close(fd);
        *error = ERROR_FILE_NOT_FOUND;
        return -1;
      }
      *madeNew = true;
    } else if (st.st_size != static_cast<off_t>(sizeof(SharedEventState))) {
      close(fd);
      *error = ERROR_INVALID_HANDLE;
      return -1;
    }
  } else {
    if (errno != ENOENT || !create) {
      *error = errno == ENOENT ? ERROR_FILE_NOT_FOUND : Win32ErrorFromErrno(errno);
      return -1;
    }
    fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      *error = Win32ErrorFromErrno(errno);
      return -1;
    }
    *madeNew = true;
  }
  if ((*madeNew && ftruncate(fd, sizeof(SharedEventState)) != 0) || flock(fd, LOCK_SH | LOCK_NB) != 0) {
    *error = Win32ErrorFromErrno(errno);
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::shared_ptr<EventKind> OpenSharedEvent(std::u16string_view name, bool create, bool manualReset,
                                           bool initialState, bool* existed) {
  *existed = false;
  std::string folder;
  DWORD error = NamespaceFolder(&folder);
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return nullptr;
  }
  const std::string path = FileFor(folder, name);
  int fd = -1;
  SharedEventState* state = nullptr;
  {
    FolderLock lock(folder);
    if (!lock.Held()) {
      SetLastError(Win32ErrorFromErrno(errno));
      return nullptr;
    }
    bool madeNew = false;
    fd = OpenFile(path, create, &madeNew, &error);
    if (fd < 0) {
      SetLastError(error);
      return nullptr;
    }
    void* mapped = mmap(nullptr, sizeof(SharedEventState), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapped == MAP_FAILED) {
      SetLastError(Win32ErrorFromErrno(errno));
      close(fd);
      return nullptr;
    }
    state = static_cast<SharedEventState*>(mapped);
    if (madeNew) {
      InitialiseState(state, name, manualReset, initialState);
    } else if (!ReadableState(*state, name)) {
      munmap(mapped, sizeof(SharedEventState));
      close(fd);
      SetLastError(ERROR_INVALID_HANDLE);
      return nullptr;
    }
    *existed = !madeNew;
  }
  std::shared_ptr<SharedEventObject> event;
  try {
    event = std::make_shared<SharedEventObject>(folder, path, fd, state);
  } catch (...) {
    munmap(state, sizeof(SharedEventState));
    close(fd);
    throw;
  }
  // From here the object owns the descriptor and the mapping.
  try {
    event->StartWatching();
  } catch (const std::system_error&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);  // no thread could start
    return nullptr;
  }
  return event;
}

}  // namespace platform
