// The diagnostics library: assertions, logs, thread registrations and dump
// records, appended as lines to one log file, and crash dumps as text files
// with a backtrace. sorvLib32.h states the contract; docs/diagnostics.md the
// file formats.
//
// The log sink lives in static storage that C++ never destroys, so that
// servers may still record while the process runs its exit handlers (their
// static destructors can run after this library's). It lets go of its file
// and memory in the library's fini function, which runs when the library is
// unloaded, and at exit only after every module's static destructors.
#include "sorvLib32.h"

#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <string_view>

#include "platform/atl/exception.h"
#include "platform/module.h"
#include "platform/sync.h"
#include "platform/utf.h"

namespace {

constexpr const char kLogFileName[] = "sorvLib32.log";

// The diagnostics folder by the rule of sorvLib32.h; "" when none is known.
std::string DiagnosticsFolder() {
  const char* configured = std::getenv("SORV_DIAGNOSTICS_DIR");
  if (configured != nullptr && configured[0] != '\0') return configured;
  const char* data = std::getenv("XDG_DATA_HOME");
  if (data != nullptr && data[0] == '/') return std::string(data) + "/Ostrevin/Sorvana/Diagnostics";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home) + "/.local/share/Ostrevin/Sorvana/Diagnostics";
  return std::string();
}

// Creates folder and its missing parents. Returns whether it exists now;
// when not, errno says why.
bool EnsureFolder(const std::string& folder) {
  struct stat info {};
  if (stat(folder.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return true;
    errno = ENOTDIR;
    return false;
  }
  for (size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
    std::string part = folder.substr(0, slash);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (slash == std::string::npos) break;
  }
  if (stat(folder.c_str(), &info) != 0) return false;
  if (S_ISDIR(info.st_mode)) return true;
  errno = ENOTDIR;
  return false;
}

// Appends whole records to the log file of the current diagnostics folder.
class LogSink {
 public:
  // Writes one record with a single write() on a file opened for appending,
  // so that records of concurrent callers (also of other processes) never
  // mix. Reopens the file when the folder setting changed or the file open
  // is no longer the one at the log file's path (removed or replaced).
  void Append(std::string_view record) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string folder = DiagnosticsFolder();
    if (folder.empty()) return;
    std::string path = folder + "/" + kLogFileName;
    if (fd_ >= 0 && (folder != folder_ || !StillAtPath(path))) Close();
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (fd_ < 0) {
        if (!EnsureFolder(folder)) return;
        // The folder may be shared: a symbolic link or a pipe planted at the
        // path is not followed or waited on, and only a regular file is used.
        fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
        if (fd_ < 0) return;
        struct stat info {};
        if (fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode)) {
          Close();
          return;
        }
        folder_ = folder;
      }
      if (WriteAll(fd_, record.data(), record.size())) return;
      Close();  // try once more with a fresh file
    }
  }

  // Closes the file and frees the memory held; a later record opens anew.
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    Close();
    std::string().swap(folder_);
  }

  static bool WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
      ssize_t n = write(fd, data, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }

 private:
  bool StillAtPath(const std::string& path) const {
    struct stat open {
    }, named{};
    return fstat(fd_, &open) == 0 && stat(path.c_str(), &named) == 0 && open.st_dev == named.st_dev &&
           open.st_ino == named.st_ino;
  }

  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    folder_.clear();
  }

  std::mutex mutex_;
  int fd_ = -1;
  std::string folder_;
};

LogSink& Sink() {
  alignas(LogSink) static unsigned char storage[sizeof(LogSink)];
  static LogSink* const sink = new (storage) LogSink();  // never destroyed
  return *sink;
}

__attribute__((destructor)) void ReleaseSink() { Sink().Release(); }

// The name given by SORVRegisterThread; empty while none.
thread_local char t_threadName[64];

// Local time as "2024-05-01T12:34:56.789".
void FormatTime(char* out, size_t size, const timespec& now) {
  tm local{};
  localtime_r(&now.tv_sec, &local);
  std::snprintf(out, size, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(now.tv_nsec / 1000000));
}

// Appends text so that it stays within one field of one line: backslash,
// tab, line breaks and other control characters are written as escapes.
void AppendEscaped(std::string& out, const char* text) {
  if (text == nullptr) {
    out += "(null)";
    return;
  }
  for (const char* p = text; *p != '\0'; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char escape[5];
          std::snprintf(escape, sizeof escape, "\\x%02X", c);
          out += escape;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
}

// Writes one record: time, process, thread id, thread name, kind, level,
// place (category, source position or dump reason) and text.
void Record(const char* kind, int level, const char* place, const char* text) {
  // No memory for the record: it is dropped.
  ATL::ComGuard([&] {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    char head[128];
    FormatTime(head, sizeof head, now);
    std::string line;
    line.reserve(256);
    line += head;
    std::snprintf(head, sizeof head, "\t%d\t%u\t", static_cast<int>(getpid()), GetCurrentThreadId());
    line += head;
    AppendEscaped(line, t_threadName[0] != '\0' ? t_threadName : "-");
    line += '\t';
    line += kind;
    std::snprintf(head, sizeof head, "\t%d\t", level);
    line += head;
    AppendEscaped(line, place);
    line += '\t';
    AppendEscaped(line, text);
    line += '\n';
    Sink().Append(line);
  });
}

std::string Utf8OrNull(const WCHAR* text) { return text == nullptr ? std::string("(null)") : platform::ToUtf8(text); }

std::string ExecutablePath() {
  char buffer[4096];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return "(unknown)";
  return std::string(buffer, static_cast<size_t>(n));
}

std::string ModulePath(HMODULE module) {
  if (module == nullptr) return "(none)";
  WCHAR path[4096];
  DWORD n = GetModuleFileNameW(module, path, 4096);
  if (n == 0 || n >= 4096) return "(unknown module)";
  return platform::ToUtf8(std::u16string_view(path, n));
}

std::atomic<unsigned> g_dumpSequence{0};

// Loads the unwinder now, so that a backtrace taken later (perhaps with the
// heap exhausted) needs no allocation.
__attribute__((constructor)) void PrimeBacktrace() {
  void* frames[2];
  backtrace(frames, 2);
}

}  // namespace

SORVLIB32_API void SORVAssertFailed(const char* file, int line, const char* text, int level) {
  // No memory for the place: the record is dropped.
  ATL::ComGuard([&] {
    std::string place;
    AppendEscaped(place, file);
    place += ':' + std::to_string(line);
    Record("ASSERT", level, place.c_str(), text);
  });
}

SORVLIB32_API void SORVLog(const char* category, const char* text, int level) { Record("LOG", level, category, text); }

SORVLIB32_API void SORVLogW(const WCHAR* category, const WCHAR* text, int level) {
  // No memory for the conversion: the record is dropped.
  ATL::ComGuard([&] {
    std::string narrowCategory = category == nullptr ? std::string() : platform::ToUtf8(category);
    std::string narrowText = text == nullptr ? std::string() : platform::ToUtf8(text);
    Record("LOG", level, category == nullptr ? nullptr : narrowCategory.c_str(),
           text == nullptr ? nullptr : narrowText.c_str());
  });
}

SORVLIB32_API void SORVRegisterThread(const char* name) {
  std::snprintf(t_threadName, sizeof t_threadName, "%s", name != nullptr ? name : "(null)");
  Record("THREAD", 0, "-", "registered");
}

SORVLIB32_API void SORVUnregisterThread(void) {
  Record("THREAD", 0, "-", "unregistered");
  t_threadName[0] = '\0';
}

SORVLIB32_API HRESULT DiagnosticsCreateDumpW(const WCHAR* title, const WCHAR* reason,
                                             const SORV_EXCEPTION_INFO* exception, HMODULE module) {
  return ATL::ComGuard([&]() -> HRESULT {
    std::string folder = DiagnosticsFolder();
    if (folder.empty()) return E_FAIL;
    if (!EnsureFolder(folder)) return HResultFromErrno(errno);

    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    // The count starts anew when the library is loaded again, and another
    // process of the same id may share the folder: a name taken already is
    // passed over.
    std::string path;
    int fd = -1;
    for (int attempt = 0; fd < 0; ++attempt) {
      char name[128];
      std::snprintf(name, sizeof name, "dump-%04d%02d%02d-%02d%02d%02d-%d-%u.txt", local.tm_year + 1900,
                    local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                    static_cast<int>(getpid()), g_dumpSequence.fetch_add(1));
      path = folder + "/" + name;
      fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0 && (errno != EEXIST || attempt == 1000)) return HResultFromErrno(errno);
    }

    char time[64];
    FormatTime(time, sizeof time, now);
    std::string titleText = Utf8OrNull(title);
    std::string reasonText = Utf8OrNull(reason);
    std::string head;
    head += "Title: " + titleText + "\n";
    head += "Reason: " + reasonText + "\n";
    head += std::string("Time: ") + time + "\n";
    head += "Process: " + std::to_string(getpid()) + " " + ExecutablePath() + "\n";
    head +=
        "Thread: " + std::to_string(GetCurrentThreadId()) + " " + (t_threadName[0] != '\0' ? t_threadName : "-") + "\n";
    char line[128];
    if (exception != nullptr) {
      std::snprintf(line, sizeof line, "Exception code: 0x%08X\nException address: %p\n", exception->code,
                    exception->address);
      head += line;
    } else {
      head += "Exception code: (none)\nException address: (none)\n";
    }
    head += "Module: " + ModulePath(module) + "\n";
    head += "Backtrace:\n";

    void* frames[128];
    int count = backtrace(frames, 128);
    bool written = LogSink::WriteAll(fd, head.data(), head.size());
    if (written) backtrace_symbols_fd(frames, count, fd);
    int closeError = close(fd) == 0 ? 0 : errno;
    if (!written) return E_FAIL;
    if (closeError != 0) return HResultFromErrno(closeError);

    Record("DUMP", SORV_LOG_LEVEL_ERROR, reasonText.c_str(), path.c_str());
    return S_OK;
  });
}
