// The handle administration: records of tracked handles, and the report of
// those still open at unload.
#include "runtime/handle_tracking.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <string>

#include "platform/clock.h"
#include "runtime/critical_section_guard.h"
#include "runtime/diagnostics.h"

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
  try {
    Record(handle, sourceFile, line, nullptr, owner);
  } catch (const std::bad_alloc&) {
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
  try {
    Record(handle, sourceFile, line, ownerClass, owner);
  } catch (const std::bad_alloc&) {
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
  try {
    path = CommonAppDataFolder() + "/Ostrevin/Sorvana/Diagnostics/handleAdministration.txt";
  } catch (const std::bad_alloc&) {
    return;
  }
  HandleAdministration& admin = Administration();
  CriticalSectionGuard guard(admin.lock());
  FILE* file = std::fopen(path.c_str(), "a");
  if (file == nullptr) return;
  const std::map<HANDLE, Info>& handles = admin.handles();
  if (!handles.empty()) std::fprintf(file, "%s\tHandle administration overview\n\n", stamp);
  int number = 1;
  for (const auto& [handle, info] : handles) {
    if (info.ownerClass().empty())
      std::fprintf(file, "[%04d]\t%s, line=%d, allocNr=%u\n", number, info.sourceFile(), info.line(),
                   info.allocationNumber());
    else
      std::fprintf(file, "[%04d]\t%s, line=%d, allocNr=%u, ownerClass=%s\n", number, info.sourceFile(), info.line(),
                   info.allocationNumber(), info.ownerClass().c_str());
    ++number;
  }
  if (!handles.empty()) std::fprintf(file, "\nMaxSize was %zu handles\n\n", admin.peak());
  std::fclose(file);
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
