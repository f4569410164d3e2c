// The handle administration: records of tracked handles, and the report of
// those still open at unload.
#include "runtime/handle_tracking.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <string>

#include "platform/atl/exception.h"
#include "platform/clock.h"
#include "runtime/critical_section_guard.h"
#include "runtime/diagnostics.h"

namespace sorv::runtime {

namespace {

// What is known of one tracked handle.
class Info {
 public:
  Info(DWORD allocationNumber, const char* sourceFile, int line, const char* ownerClass, const void* owner)
      : allocationNumber_(allocationNumber),
        sourceFile_(sourceFile != nullptr ? sourceFile : "(unknown)"),
        line_(line),
        ownerClass_(ownerClass != nullptr ? ownerClass : ""),
        owner_(owner) {}
  virtual ~Info() = default;

  DWORD allocationNumber() const { return allocationNumber_; }
  const char* sourceFile() const { return sourceFile_; }
  int line() const { return line_; }
  const std::string& ownerClass() const { return ownerClass_; }
  const void* owner() const { return owner_; }

 private:
  DWORD allocationNumber_;
  const char* sourceFile_;
  int line_;
  std::string ownerClass_;
  const void* owner_;
};

class HandleAdministration {
 public:
  HandleAdministration() { InitializeCriticalSection(&lock_); }
  // Never destroyed: the report at unload and late closes still need it.

  CRITICAL_SECTION* lock() { return &lock_; }
  std::map<HANDLE, Info>& handles() { return handles_; }
  DWORD nextAllocationNumber() { return allocationCounter_++; }
  size_t peak() const { return peak_; }
  void NotePeak() {
    if (handles_.size() > peak_) peak_ = handles_.size();
  }

 private:
  CRITICAL_SECTION lock_;
  std::map<HANDLE, Info> handles_;
  DWORD allocationCounter_ = 0;
  size_t peak_ = 0;
};

HandleAdministration& Administration() {
  alignas(HandleAdministration) static unsigned char storage[sizeof(HandleAdministration)];
  static HandleAdministration* const administration = new (storage) HandleAdministration();
  return *administration;
}

// Records a handle under the lock. A handle value that is recorded already
// was closed without CloseTrackedHandle and has been handed out again: the
// stale record is asserted and replaced.
void Record(HANDLE handle, const char* sourceFile, int line, const char* ownerClass, const void* owner) {
  HandleAdministration& admin = Administration();
  CriticalSectionGuard guard(admin.lock());
  Info info(admin.nextAllocationNumber(), sourceFile, line, ownerClass, owner);
  auto [it, inserted] = admin.handles().try_emplace(handle, info);
  if (!inserted) {
    DiagnosticsAssert(SORV_SOURCE_FILE, __LINE__, "handle recorded twice", kAssertInternal);
    it->second = info;
  }
  admin.NotePeak();
}

// The common application-data folder (see the header), created when missing.
std::string CommonAppDataFolder() {
  const char* configured = std::getenv("SORV_COMMON_APPDATA");
  std::string folder = configured != nullptr && configured[0] != '\0' ? configured : "/var/lib";
  mkdir(folder.c_str(), 0755);  // fails harmlessly when it exists
  return folder;
}

// Writes the report when the module is unloaded.
class LeakDumper {
 public:
  ~LeakDumper() { WriteHandleAdministration(); }
};
LeakDumper g_leakDumper;

}  // namespace

HANDLE CreateTrackedEvent(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState, LPCWSTR name,
                          const char* sourceFile, int line, const void* owner) {
  HandleAdministration& admin = Administration();
  CriticalSectionGuard guard(admin.lock());
  HANDLE handle = CreateEventW(attributes, manualReset, initialState, name);
  if (handle == nullptr) return nullptr;
  DWORD error = GetLastError();  // ERROR_ALREADY_EXISTS tells the caller something
  if (FAILED(ATL::ComGuard([&] { Record(handle, sourceFile, line, nullptr, owner); }))) {
    CloseHandle(handle);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  SetLastError(error);
  return handle;
}

BOOL TrackHandle(HANDLE handle, const char* sourceFile, int line, const char* ownerClass, const void* owner) {
  if (handle == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (FAILED(ATL::ComGuard([&] { Record(handle, sourceFile, line, ownerClass, owner); }))) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  return TRUE;
}

BOOL CloseTrackedHandle(HANDLE handle) {
  HandleAdministration& admin = Administration();
  CriticalSectionGuard guard(admin.lock());
  auto it = admin.handles().find(handle);
  if (it == admin.handles().end()) {
    DiagnosticsAssert(SORV_SOURCE_FILE, __LINE__, "it != s_handles.end()", kAssertInternal);
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  admin.handles().erase(it);
  BOOL closeSucces = CloseHandle(handle);
  SORV_ASSERT(closeSucces != 0);
  return closeSucces;
}

void WriteHandleAdministration() {
  SYSTEMTIME now{};
  GetLocalTime(&now);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%d-%02d-%02dT%02d:%02d:%02d.%03d", now.wYear, now.wMonth, now.wDay, now.wHour,
                now.wMinute, now.wSecond, now.wMilliseconds);

  std::string path;
  std::string report;
  HandleAdministration& admin = Administration();
  CriticalSectionGuard guard(admin.lock());
  // No memory for the report: nothing is written.
  const HRESULT made = ATL::ComGuard([&] {
    path = CommonAppDataFolder() + "/Ostrevin/Sorvana/Diagnostics/handleAdministration.txt";
    // The whole report is made first and written at once, so that the reports
    // of other modules and processes appending at the same time stay apart.
    const std::map<HANDLE, Info>& handles = admin.handles();
    if (!handles.empty()) report = std::string(stamp) + "\tHandle administration overview\n\n";
    int number = 1;
    for (const auto& [handle, info] : handles) {
      char head[32];
      std::snprintf(head, sizeof head, "[%04d]\t", number);
      report += head;
      report += info.sourceFile();
      report += ", line=" + std::to_string(info.line()) + ", allocNr=" + std::to_string(info.allocationNumber());
      if (!info.ownerClass().empty()) report += ", ownerClass=" + info.ownerClass();
      report += '\n';
      ++number;
    }
    if (!handles.empty()) report += "\nMaxSize was " + std::to_string(admin.peak()) + " handles\n\n";
  });
  if (FAILED(made)) return;
  // The folder is shared by the machine's users: a symbolic link or a pipe
  // planted at the path is not followed or waited on.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) return;
  struct stat info {};
  if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    const char* data = report.data();
    size_t size = report.size();
    while (size > 0) {
      ssize_t n = write(fd, data, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      data += n;
      size -= static_cast<size_t>(n);
    }
  }
  close(fd);
}

size_t TrackedHandleCount() {
  HandleAdministration& admin = Administration();
  CriticalSectionGuard guard(admin.lock());
  return admin.handles().size();
}

size_t TrackedHandlePeak() {
  HandleAdministration& admin = Administration();
  CriticalSectionGuard guard(admin.lock());
  return admin.peak();
}

}  // namespace sorv::runtime
