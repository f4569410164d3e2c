// CFileArray: a byte array on one open file handle, timing and counting
// every access for the I/O statistics (ZssStatisticsRecord). It has no lock
// of its own: the counters are atomic, and the one user, CMultiFileArray,
// serialises what else needs it.
#pragma once

#include <atomic>

#include "storagecore/physical_byte_array.h"
#include "storagecore/zss_format.h"

namespace sorv::storage {

class CFileArray final : public CPhysicalByteArray {
 public:
  // Takes ownership of an open file handle (closed by the destructor, after
  // a pending file time has been applied). timed: measure the time of every
  // access (the counts are always kept); an array whose statistics are
  // never asked for live saves the clock calls. followsSize: no other holder
  // may write the file (the handle does not share write access), so its size
  // changes only through this object: GetSize asks the file once, before any
  // write, and then follows the writes and size changes (a failed one makes
  // it ask the file again every time).
  explicit CFileArray(HANDLE file, bool timed = true, bool followsSize = false) noexcept;
  ~CFileArray() override;

  // FlushFileBuffers; S_OK on a handle opened without write access.
  HRESULT Flush() override;
  // One positioned read; an offset at or past the end gives E_INVALIDARG.
  HRESULT ReadAt(LONGLONG offset, void* buffer, LONG count, LONG* done) override;
  // One positioned write; a gap past the end reads as zeros.
  HRESULT WriteAt(LONGLONG offset, const void* buffer, LONG count, LONG* done) override;
  HRESULT GetSize(LONGLONG* size) override;
  HRESULT SetSize(LONGLONG size) override;
  // Keeps fileTime and sets the file's times at once; it is applied again
  // before the handle closes.
  HRESULT SetFileTime(LONGLONG fileTime) override;
  HRESULT Delete() override { return S_OK; }

  // The counters in performance-counter ticks (times) and counts; the total
  // time stays 0. Any thread.
  ZssStatisticsRecord Counters() const noexcept;

 private:
  LONGLONG Start() const noexcept;
  void AddTime(std::atomic<LONGLONG>& total, std::atomic<LONGLONG>* longest, LONGLONG start) noexcept;

  // A write or size change is about to start (ends what GetSize may learn
  // of the size); Changed: it ended, with the size it leaves when it
  // succeeded (-1: unknown).
  void Changing() noexcept;
  void Changed(LONGLONG size, bool grows) noexcept;

  HANDLE file_;
  const bool timed_;
  // With followsSize: the file's size when known (>= 0), kUnlearned before
  // GetSize has asked and before any write, kAsking for good otherwise.
  static constexpr LONGLONG kUnlearned = -1, kAsking = -2;
  std::atomic<LONGLONG> size_;
  std::atomic<LONGLONG> fileTime_{0};
  std::atomic<LONGLONG> readTime_{0}, writeTime_{0}, flushTime_{0}, setSizeTime_{0};
  std::atomic<LONGLONG> bytesRead_{0}, bytesWritten_{0};
  std::atomic<LONGLONG> writes_{0}, reads_{0}, flushes_{0}, setSizes_{0};
  std::atomic<LONGLONG> longestFlush_{0}, longestSetSize_{0};
};

}  // namespace sorv::storage
