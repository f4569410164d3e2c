// A file handle as ILockBytes.
#include "storage/file_lock_bytes.h"

#include <atomic>
#include <cstring>
#include <vector>

#include "platform/com.h"
#include "platform/files.h"
#include "platform/guard.h"

namespace platform::storage {
namespace {

// Serves a Windows file handle as a reference-counted byte array and translates Win32 failures
// into storage errors. OpenFileLockBytes turns the storage mode into access and sharing flags,
// opens the file and passes the handle to the object, which closes it when the last reference
// goes. Reads and writes carry their own offsets, so they do not depend on where an earlier call
// left the file pointer. Region locks are refused.
class FileLockBytes final : public ILockBytes {
 public:
  FileLockBytes(HANDLE file, std::u16string path) : file_(file), path_(std::move(path)) {}
  ~FileLockBytes() { CloseHandle(file_); }

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (riid != IID_IUnknown && riid != IID_ILockBytes) return E_NOINTERFACE;
    *ppv = static_cast<ILockBytes*>(this);
    AddRef();
    return S_OK;
  }
  // Relaxed order is enough here, because the caller already holds a reference that keeps the
  // object alive.
  STDMETHODIMP_(ULONG) AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
  STDMETHODIMP_(ULONG) Release() override {
    // The release half publishes this thread's work on the object and the acquire half makes the
    // other threads' work visible before the delete. The count is kept in a local because the
    // object may be gone by the return.
    const ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
  }

  STDMETHODIMP ReadAt(ULARGE_INTEGER ulOffset, void* pv, ULONG cb, ULONG* pcbRead) override {
    if (pcbRead != nullptr) *pcbRead = 0;
    if (pv == nullptr) return STG_E_INVALIDPOINTER;
    // The 64-bit offset is passed as two 32-bit halves, which gives the read its position without
    // a separate seek.
    OVERLAPPED at{};
    at.Offset = ulOffset.LowPart;
    at.OffsetHigh = ulOffset.HighPart;
    DWORD got = 0;
    if (!ReadFile(file_, pv, cb, &got, &at)) {
      const DWORD error = GetLastError();
      // Reading at or past the end is a success with zero bytes, not an error.
      // CompoundFile::ReadBytes relies on this to fill the rest with zeros.
      if (error != ERROR_HANDLE_EOF) return StorageErrorFromWin32(error, STG_E_READFAULT);
      got = 0;
    }
    if (pcbRead != nullptr) *pcbRead = got;
    return S_OK;
  }

  STDMETHODIMP WriteAt(ULARGE_INTEGER ulOffset, const void* pv, ULONG cb, ULONG* pcbWritten) override {
    if (pcbWritten != nullptr) *pcbWritten = 0;
    if (pv == nullptr) return STG_E_INVALIDPOINTER;
    OVERLAPPED at{};
    at.Offset = ulOffset.LowPart;
    at.OffsetHigh = ulOffset.HighPart;
    DWORD done = 0;
    const BOOL ok = WriteFile(file_, pv, cb, &done, &at);
    // The count is reported on failure too, so a caller can tell how much of a partial write was
    // done.
    if (pcbWritten != nullptr) *pcbWritten = done;
    return ok ? S_OK : StorageErrorFromWin32(GetLastError(), STG_E_WRITEFAULT);
  }

  STDMETHODIMP Flush() override {
    return FlushFileBuffers(file_) ? S_OK : StorageErrorFromWin32(GetLastError(), STG_E_WRITEFAULT);
  }

  STDMETHODIMP SetSize(ULARGE_INTEGER cb) override {
    LARGE_INTEGER to;
    to.QuadPart = static_cast<LONGLONG>(cb.QuadPart);
    // SetEndOfFile cuts or extends the file at the current pointer, so the pointer must be moved
    // first. Leaving it there does not disturb ReadAt or WriteAt.
    if (!SetFilePointerEx(file_, to, nullptr, FILE_BEGIN) || !SetEndOfFile(file_)) {
      return StorageErrorFromWin32(GetLastError(), STG_E_WRITEFAULT);
    }
    return S_OK;
  }

  // Stat agrees with this refusal: its zeroed structure reports no supported lock types.
  STDMETHODIMP LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
  STDMETHODIMP UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }

  STDMETHODIMP Stat(STATSTG* pstatstg, DWORD grfStatFlag) override {
    if (pstatstg == nullptr) return STG_E_INVALIDPOINTER;
    // Zeroing first gives the fields not set below a defined value, including a null name when
    // STATFLAG_NONAME is given.
    std::memset(pstatstg, 0, sizeof(*pstatstg));
    LARGE_INTEGER size;
    if (!GetFileSizeEx(file_, &size)) return StorageErrorFromWin32(GetLastError(), STG_E_READFAULT);
    pstatstg->type = STGTY_LOCKBYTES;
    pstatstg->cbSize.QuadPart = static_cast<ULONGLONG>(size.QuadPart);
    GetFileTime(file_, &pstatstg->ctime, &pstatstg->atime, &pstatstg->mtime);
    if ((grfStatFlag & STATFLAG_NONAME) == 0) {
      // The name is a separate copy that the caller frees with CoTaskMemFree, as is usual for
      // STATSTG.
      pstatstg->pwcsName = CoTaskMemString(path_);
      if (pstatstg->pwcsName == nullptr) return E_OUTOFMEMORY;
    }
    return S_OK;
  }

 private:
  std::atomic<ULONG> refs_{1};
  const HANDLE file_;
  const std::u16string path_;
};

}  // namespace

// Only errors with a close storage equivalent are mapped. For the rest the caller's fallback tells
// which operation failed, such as STG_E_READFAULT from a read.
HRESULT StorageErrorFromWin32(DWORD error, HRESULT otherwise) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND: return STG_E_FILENOTFOUND;
    case ERROR_PATH_NOT_FOUND: return STG_E_PATHNOTFOUND;
    case ERROR_ACCESS_DENIED: return STG_E_ACCESSDENIED;
    case ERROR_SHARING_VIOLATION: return STG_E_SHAREVIOLATION;
    case ERROR_LOCK_VIOLATION: return STG_E_LOCKVIOLATION;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return STG_E_FILEALREADYEXISTS;
    case ERROR_DISK_FULL: return STG_E_MEDIUMFULL;
    case ERROR_INVALID_NAME: return STG_E_INVALIDNAME;
    case ERROR_NOT_ENOUGH_MEMORY: return STG_E_INSUFFICIENTMEMORY;
    default: return otherwise;
  }
}

HRESULT OpenFileLockBytes(const WCHAR* path, DWORD stgMode, DWORD disposition, bool deleteOnClose,
                          ILockBytes** bytes, std::u16string* fullPath) {
  *bytes = nullptr;
  // The access mode is a number in the low two bits, not a set of flags, so it is masked and
  // compared.
  const bool writes = (stgMode & 3u) == STGM_WRITE || (stgMode & 3u) == STGM_READWRITE;
  // Reading is always needed: the tables are read back and written around.
  const DWORD access = GENERIC_READ | (writes ? GENERIC_WRITE : 0);
  // Sharing both ways is the starting point and stays in force for STGM_SHARE_DENY_NONE and for a
  // mode without sharing bits.
  DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
  // The sharing modes are also numbers: STGM_SHARE_DENY_READ contains the bits of both
  // STGM_SHARE_EXCLUSIVE and STGM_SHARE_DENY_WRITE, so testing single bits would confuse them.
  switch (stgMode & 0x70u) {
    case STGM_SHARE_EXCLUSIVE: share = 0; break;
    case STGM_SHARE_DENY_WRITE: share = FILE_SHARE_READ; break;
    case STGM_SHARE_DENY_READ: share = FILE_SHARE_WRITE; break;
    default: break;
  }
  // With no buffer the call returns the size needed, terminator included; the second call returns
  // the length without it. A four-character full path gives 5, then 4.
  DWORD length = GetFullPathNameW(path, 0, nullptr, nullptr);
  if (length == 0) return StorageErrorFromWin32(GetLastError(), STG_E_INVALIDNAME);
  std::vector<WCHAR> full(length + 1);
  length = GetFullPathNameW(path, static_cast<DWORD>(full.size()), full.data(), nullptr);
  // The path can outgrow the buffer if the current directory changes between the two calls; the
  // result is then a required size and the buffer is not usable.
  if (length == 0 || length >= full.size()) return STG_E_INVALIDNAME;
  const HANDLE file = CreateFileW(full.data(), access, share, nullptr, disposition,
                                  FILE_ATTRIBUTE_NORMAL | (deleteOnClose ? FILE_FLAG_DELETE_ON_CLOSE : 0), nullptr);
  if (file == INVALID_HANDLE_VALUE) return StorageErrorFromWin32(GetLastError(), STG_E_UNKNOWN);
  // The handle belongs to this function until the object exists. If copying the path or creating
  // the object throws, the handle is closed here and E_OUTOFMEMORY is returned; after success only
  // the object closes it.
  return ComGuard([&] {
    fullPath->assign(full.data(), length);
    *bytes = new FileLockBytes(file, *fullPath);
  }) == S_OK ? S_OK : (CloseHandle(file), E_OUTOFMEMORY);
}

}  // namespace platform::storage
