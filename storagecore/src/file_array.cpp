/*
 * Reads, writes, sizes and flushes a file through a Win32 handle, which the object owns and
 * closes, and keeps counts and times of those calls. It also remembers the file's size where it
 * can, so that GetSize need not ask the system. The atomic size_ holds a size or one of two
 * markers: kUnlearned lets GetSize keep the next answer, kAsking makes it ask each time. WriteAt
 * and SetSize call Changing before they touch the file and Changed afterwards; without that order
 * a stale size could be kept.
 */
#include "storagecore/file_array.h"

#include "storagecore/last_error.h"
#include "storagecore/performance_counter.h"
#include "platform/files.h"
#include "storagecore/zss_diag.h"

namespace sorv::storage {

namespace {

// Splits the offset into the halves Win32 takes: 0x100000005 gives Offset 5 and OffsetHigh 1.
// ReadAt and WriteAt thus need not move the file pointer first.
OVERLAPPED At(LONGLONG offset) noexcept {
  OVERLAPPED at = {};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(static_cast<ULONGLONG>(offset) >> 32);
  return at;
}

}  // namespace

CFileArray::CFileArray(HANDLE file, bool timed, bool followsSize) noexcept
    : file_(file), timed_(timed), size_(followsSize ? kUnlearned : kAsking) {}

void CFileArray::Changing() noexcept {
  // A size GetSize measures from now on may miss this change: it is no
  // longer learnt; one learnt already is followed by Changed.
  LONGLONG unlearned = kUnlearned;
  size_.compare_exchange_strong(unlearned, kAsking);
}

void CFileArray::Changed(LONGLONG size, bool grows) noexcept {
  LONGLONG known = size_.load();
  if (size < 0) {
    // Nothing here moves size_ out of kAsking, so after one failed change GetSize asks the system
    // for good.
    size_.store(kAsking);
    return;
  }
  // A failed exchange reloads known, so the tests run again on the newest value. With 4096 known,
  // a write ending at 1000 changes nothing and one ending at 5000 stores 5000; SetSize passes
  // grows as false and may lower it. A marker is negative and ends the loop.
  while (known >= 0 && (!grows || size > known) && !size_.compare_exchange_weak(known, size)) {
  }
}

LONGLONG CFileArray::Start() const noexcept { return timed_ ? PerformanceTicks() : 0; }

CFileArray::~CFileArray() {
  LONGLONG time = fileTime_.load();
  // Writes made since the time was set may have moved the last-write time, so it is set again just
  // before the handle closes.
  if (time != 0) SetFileTime(time);
  if (file_ != nullptr && file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
}

void CFileArray::AddTime(std::atomic<LONGLONG>& total, std::atomic<LONGLONG>* longest, LONGLONG start) noexcept {
  if (!timed_) return;
  LONGLONG elapsed = PerformanceTicks() - start;
  total.fetch_add(elapsed, std::memory_order_relaxed);
  if (longest) {
    LONGLONG seen = longest->load(std::memory_order_relaxed);
    while (elapsed > seen && !longest->compare_exchange_weak(seen, elapsed, std::memory_order_relaxed)) {
    }
  }
}

HRESULT CFileArray::Flush() {
  if (file_ == nullptr || file_ == INVALID_HANDLE_VALUE) return S_OK;
  // Not Start(): the slow-flush message below needs the ticks even when timed_ is false.
  LONGLONG start = PerformanceTicks();
  BOOL ok = FlushFileBuffers(file_);
  // FlushFileBuffers needs write access, so a handle opened only for reading gives
  // ERROR_ACCESS_DENIED, which counts as success.
  HRESULT hr = ok || GetLastError() == ERROR_ACCESS_DENIED ? S_OK : LastErrorResult();
  LONGLONG elapsed = PerformanceTicks() - start;
  AddTime(flushTime_, &longestFlush_, start);
  flushes_.fetch_add(1, std::memory_order_relaxed);
  double ms = TicksToMilliseconds(elapsed);
  if (ms > 2500.0) ZSS_LOG("CFileArray::Flush", 0, "Flushing handle %p took %.1f ms", file_, ms);
  return hr;
}

HRESULT CFileArray::ReadAt(LONGLONG offset, void* buffer, LONG count, LONG* done) {
  if (done) *done = 0;
  if (count == 0) return S_OK;
  if (offset < 0 || count < 0) return E_INVALIDARG;
  if (buffer == nullptr) return E_POINTER;
  LONGLONG start = Start();
  OVERLAPPED at = At(offset);
  DWORD got = 0;
  BOOL ok = ReadFile(file_, buffer, static_cast<DWORD>(count), &got, &at);
  // A read that starts at or past the end fails as a bad argument, while one that merely crosses
  // it succeeds with fewer bytes in done.
  HRESULT hr = ok ? S_OK : GetLastError() == ERROR_HANDLE_EOF ? E_INVALIDARG : LastErrorResult();
  AddTime(readTime_, nullptr, start);
  reads_.fetch_add(1, std::memory_order_relaxed);
  bytesRead_.fetch_add(got, std::memory_order_relaxed);
  if (done) *done = static_cast<LONG>(got);
  return hr;
}

HRESULT CFileArray::WriteAt(LONGLONG offset, const void* buffer, LONG count, LONG* done) {
  if (done) *done = 0;
  if (offset < 0 || count < 0) return E_INVALIDARG;
  if (buffer == nullptr) return E_POINTER;
  if (count == 0) return S_OK;
  LONGLONG start = Start();
  OVERLAPPED at = At(offset);
  DWORD put = 0;
  Changing();
  BOOL ok = WriteFile(file_, buffer, static_cast<DWORD>(count), &put, &at);
  HRESULT hr = ok ? S_OK : LastErrorResult();
  Changed(ok ? offset + static_cast<LONGLONG>(put) : -1, true);
  AddTime(writeTime_, nullptr, start);
  writes_.fetch_add(1, std::memory_order_relaxed);
  bytesWritten_.fetch_add(put, std::memory_order_relaxed);
  if (done) *done = static_cast<LONG>(put);
  return hr;
}

HRESULT CFileArray::GetSize(LONGLONG* size) {
  if (size == nullptr) return E_POINTER;
  *size = 0;
  const LONGLONG known = size_.load();
  if (known >= 0) {
    *size = known;
    return S_OK;
  }
  LARGE_INTEGER value;
  if (!GetFileSizeEx(file_, &value)) return LastErrorResult();
  *size = value.QuadPart;
  // Learnt only when no change started before the answer is kept (a change
  // that starts later follows it).
  LONGLONG unlearned = kUnlearned;
  if (known == kUnlearned && value.QuadPart >= 0) size_.compare_exchange_strong(unlearned, value.QuadPart);
  return S_OK;
}

HRESULT CFileArray::SetSize(LONGLONG size) {
  if (size < 0) return E_INVALIDARG;
  LONGLONG start = Start();
  LARGE_INTEGER position;
  position.QuadPart = size;
  Changing();
  // SetEndOfFile cuts or extends at the file pointer, so it runs only once the pointer has moved.
  HRESULT hr = SetFilePointerEx(file_, position, nullptr, FILE_BEGIN) && SetEndOfFile(file_) ? S_OK : LastErrorResult();
  Changed(SUCCEEDED(hr) ? size : -1, false);
  AddTime(setSizeTime_, &longestSetSize_, start);
  setSizes_.fetch_add(1, std::memory_order_relaxed);
  return hr;
}

HRESULT CFileArray::SetFileTime(LONGLONG fileTime) {
  // Kept before the call, so the destructor tries again even if this attempt fails; 0 means no
  // time is kept.
  fileTime_.store(fileTime);
  FILETIME time;
  time.dwLowDateTime = static_cast<DWORD>(fileTime);
  time.dwHighDateTime = static_cast<DWORD>(static_cast<ULONGLONG>(fileTime) >> 32);
  if (!::SetFileTime(file_, &time, &time, &time)) return LastErrorResult();
  return S_OK;
}

ZssStatisticsRecord CFileArray::Counters() const noexcept {
  ZssStatisticsRecord record;
  record.readTime = readTime_.load();
  record.writeTime = writeTime_.load();
  record.flushTime = flushTime_.load();
  record.setSizeTime = setSizeTime_.load();
  record.bytesRead = bytesRead_.load();
  record.bytesWritten = bytesWritten_.load();
  record.writes = writes_.load();
  record.reads = reads_.load();
  record.flushes = flushes_.load();
  record.setSizes = setSizes_.load();
  record.longestFlush = longestFlush_.load();
  record.longestSetSize = longestSetSize_.load();
  return record;
}

}  // namespace sorv::storage
