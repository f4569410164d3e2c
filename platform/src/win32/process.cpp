// Child processes: CreateProcessW over posix_spawn, and process objects that
// become signalled when the child ends.
//
// Each child has a reaper thread that waits for exactly its pid and then
// marks the object ended; nothing else here waits for children, so a
// program's own waitpid for other children is left alone.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/guard.h"
#include "platform/module.h"
#include "platform/process.h"
#include "platform/utf.h"
#include "win32/file_internal.h"
#include "win32/module_internal.h"
#include "win32/sync_internal.h"

extern char** environ;

namespace platform {

namespace {

constexpr char kCommandLineVariable[] = "SORV_COMMAND_LINE";
constexpr DWORD kAcceptedFlags = CREATE_DEFAULT_ERROR_MODE | CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT |
                                 NORMAL_PRIORITY_CLASS | IDLE_PRIORITY_CLASS | HIGH_PRIORITY_CLASS;

class ChildProcessObject final : public KernelObject {
 public:
  explicit ChildProcessObject(pid_t pid) noexcept : pid_(pid) {}
  bool IsWaitable() const noexcept override { return true; }
  pid_t Pid() const noexcept { return pid_; }

  // STILL_ACTIVE while it runs.
  DWORD ExitCode() const {
    std::lock_guard guard(StateLock());
    return ended_ ? exitCode_ : STILL_ACTIVE;
  }

  // Kills the child unless it has ended; it then ends with `code`.
  void Terminate(UINT code) {
    std::lock_guard guard(StateLock());
    if (ended_ || terminated_) return;
    terminated_ = true;
    terminateCode_ = code;
    kill(pid_, SIGKILL);  // not reaped while ended_ is false: still this child
  }

  // The reaper: waits for the child, then wakes the object's waiters. The
  // child is reaped only under the lock, so Terminate never signals a pid
  // that another process may have taken over.
  void Reap() {
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    std::lock_guard guard(StateLock());
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    if (terminated_) {
      exitCode_ = terminateCode_;
    } else if (WIFEXITED(status)) {
      exitCode_ = static_cast<DWORD>(WEXITSTATUS(status));
    } else if (WIFSIGNALED(status)) {
      exitCode_ = 128u + static_cast<DWORD>(WTERMSIG(status));
    }
    ended_ = true;
    WakeWaitersLocked();
  }

 protected:
  bool IsSignalledFor(const WaitingThread&) const noexcept override { return ended_; }

 private:
  const pid_t pid_;
  // Guarded by StateLock().
  bool ended_ = false;
  bool terminated_ = false;
  UINT terminateCode_ = 0;
  DWORD exitCode_ = 0;
};

bool EndsWithExe(const std::string& path) {
  if (path.size() < 4) return false;
  std::string tail = path.substr(path.size() - 4);
  for (char& c : tail) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return tail == ".exe";
}

// The file to start for a program path: the path, or for "x.exe" that is
// missing, "x". ERROR_SUCCESS, ERROR_FILE_NOT_FOUND/ERROR_PATH_NOT_FOUND or
// ERROR_ACCESS_DENIED.
DWORD ResolveProgram(const std::string& given, std::string* program) {
  struct stat st {};
  std::string path = given;
  if (stat(path.c_str(), &st) != 0 && EndsWithExe(path)) {
    std::string bare = path.substr(0, path.size() - 4);
    if (stat(bare.c_str(), &st) == 0) path = bare;
  }
  if (stat(path.c_str(), &st) != 0) return PathError(errno, given);
  if (!S_ISREG(st.st_mode) || access(path.c_str(), X_OK) != 0) return ERROR_ACCESS_DENIED;
  *program = path;
  return ERROR_SUCCESS;
}

// The child's environment: the given block or this process's, with the
// command line variable set to `commandLine`.
std::vector<std::string> ChildEnvironment(LPVOID block, bool unicode, const std::string& commandLine) {
  std::vector<std::string> entries;
  const std::string prefix = std::string(kCommandLineVariable) + "=";
  auto add = [&](std::string entry) {
    if (entry.compare(0, prefix.size(), prefix) != 0) entries.push_back(std::move(entry));
  };
  if (block == nullptr) {
    std::lock_guard lock(detail::EnvironmentMutex());
    for (char** entry = environ; entry && *entry; ++entry) add(*entry);
  } else if (unicode) {
    for (const char16_t* p = static_cast<const char16_t*>(block); *p; p += std::char_traits<char16_t>::length(p) + 1)
      add(ToUtf8(p));
  } else {
    for (const char* p = static_cast<const char*>(block); *p; p += std::strlen(p) + 1) add(p);
  }
  entries.push_back(prefix + commandLine);
  return entries;
}

DWORD SpawnError(int err) {
  switch (err) {
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
      return ERROR_ACCESS_DENIED;
    case ENOEXEC:
    case ELIBBAD:
      return ERROR_BAD_EXE_FORMAT;
    case ENOMEM:
    case EAGAIN:
      return ERROR_NOT_ENOUGH_MEMORY;
    default:
      return Win32ErrorFromErrno(err);
  }
}

// Starts `program` with `arguments` and `environment`, in `folder` when not
// empty. Returns the pid, or -1 with the last error set.
pid_t Spawn(const std::string& program, const std::vector<std::string>& arguments,
            const std::vector<std::string>& environment, const std::string& folder) {
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  // The child starts with no signal blocked, whatever this thread blocks.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  const int error = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    SetLastError(SpawnError(error));
    return -1;
  }
  return pid;
}

}  // namespace
}  // namespace platform

using platform::ChildProcessObject;

BOOL CreateProcessW(LPCWSTR lpApplicationName, LPWSTR lpCommandLine, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES,
                    BOOL, DWORD dwCreationFlags, LPVOID lpEnvironment, LPCWSTR lpCurrentDirectory,
                    LPSTARTUPINFOW lpStartupInfo, LPPROCESS_INFORMATION lpProcessInformation) {
  if (lpProcessInformation) *lpProcessInformation = PROCESS_INFORMATION{};
  if (!lpStartupInfo || !lpProcessInformation || (dwCreationFlags & ~platform::kAcceptedFlags) != 0 ||
      (!lpApplicationName && (!lpCommandLine || !*lpCommandLine))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return platform::LastErrorGuard(FALSE, [&]() -> BOOL {
    std::u16string commandLine = lpCommandLine && *lpCommandLine
                                     ? std::u16string(lpCommandLine)
                                     : platform::JoinCommandLine({std::u16string(lpApplicationName)});
    std::vector<std::u16string> split = platform::SplitCommandLine(commandLine);
    if (split.empty()) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    std::string given;
    if (!platform::NativePath(lpApplicationName ? lpApplicationName : split[0].c_str(), &given)) return FALSE;
    std::string program;
    DWORD error = platform::ResolveProgram(given, &program);
    if (error != ERROR_SUCCESS) {
      SetLastError(error);
      return FALSE;
    }
    std::string folder;
    if (lpCurrentDirectory && !platform::NativePath(lpCurrentDirectory, &folder)) return FALSE;

    std::vector<std::string> arguments;
    for (const std::u16string& argument : split) arguments.push_back(platform::ToUtf8(argument));
    std::vector<std::string> environment = platform::ChildEnvironment(
        lpEnvironment, (dwCreationFlags & CREATE_UNICODE_ENVIRONMENT) != 0, platform::ToUtf8(commandLine));

    pid_t pid = platform::Spawn(program, arguments, environment, folder);
    if (pid < 0) return FALSE;
    // From here the child runs: without a handle or a reaper it would
    // become a zombie nobody can wait for, so failures end it.
    std::shared_ptr<ChildProcessObject> child;
    try {
      child = std::make_shared<ChildProcessObject>(pid);
      std::thread([child] { child->Reap(); }).detach();
    } catch (...) {
      kill(pid, SIGKILL);
      while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      throw;
    }
    HANDLE process = PlatformCreateHandle(child);
    HANDLE thread = process ? PlatformCreateHandle(child) : nullptr;
    if (!thread) {
      DWORD reason = GetLastError();
      if (process) CloseHandle(process);
      child->Terminate(1);
      SetLastError(reason);
      return FALSE;
    }
    lpProcessInformation->hProcess = process;
    lpProcessInformation->hThread = thread;
    lpProcessInformation->dwProcessId = static_cast<DWORD>(pid);
    lpProcessInformation->dwThreadId = static_cast<DWORD>(pid);
    return TRUE;
  });
}

BOOL GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode) {
  if (hProcess == GetCurrentProcess()) {
    if (!lpExitCode) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    *lpExitCode = STILL_ACTIVE;
    return TRUE;
  }
  std::shared_ptr<ChildProcessObject> child = PlatformLookupHandleAs<ChildProcessObject>(hProcess);
  if (!child) return FALSE;
  if (!lpExitCode) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *lpExitCode = child->ExitCode();
  return TRUE;
}

DWORD GetProcessId(HANDLE hProcess) {
  if (hProcess == GetCurrentProcess()) return GetCurrentProcessId();
  std::shared_ptr<ChildProcessObject> child = PlatformLookupHandleAs<ChildProcessObject>(hProcess);
  return child ? static_cast<DWORD>(child->Pid()) : 0;
}

BOOL TerminateProcess(HANDLE hProcess, UINT uExitCode) {
  if (hProcess == GetCurrentProcess()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  std::shared_ptr<ChildProcessObject> child = PlatformLookupHandleAs<ChildProcessObject>(hProcess);
  if (!child) return FALSE;
  child->Terminate(uExitCode);
  return TRUE;
}
