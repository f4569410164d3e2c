// CMultiPhysicalByteArray: one logical byte array spread over numbered
// parts of a fixed part size (the part arithmetic; what a part is, the
// derived class says: CMultiFileArray makes them files).
//
// Part 1 is the path itself, part n >= 2 the path followed by ".F" and four
// decimal digits of n (".F0002"; numbers of 10000 and more repeat their last
// four digits). Logical offset o lies in part floor(o / part size) at offset
// o mod part size.
//
// Locks: every operation takes the array's reader/writer lock, reads and
// writes that stay inside the existing parts shared (so threads read in
// parallel), size changes and part creation exclusively. The array is the
// last lock taken in the engine's order (element, table, byte array).
#pragma once

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "storagecore/physical_byte_array.h"
#include "zss_names.h"

namespace sorv::zss {

class CMultiPhysicalByteArray : public CPhysicalByteArray {
 public:
  ~CMultiPhysicalByteArray() override;

  // Reads across parts; a part that ends early ends the read (done tells how
  // far it got). An offset at or past the end gives E_INVALIDARG.
  HRESULT ReadAt(LONGLONG offset, void* buffer, LONG count, LONG* done) override;
  // Creates the parts a write past the end needs first, then writes.
  HRESULT WriteAt(LONGLONG offset, const void* buffer, LONG count, LONG* done) override;
  // With parts open: (parts - 1) x part size + size of the last part. With
  // none open: the sum of the sizes of the part files found by name.
  HRESULT GetSize(LONGLONG* size) override;
  // Grows by filling the last part and creating new full parts; shrinks by
  // cutting from the end. Part files beyond part 1 that become empty are
  // closed and removed (part 1 stays, possibly empty).
  HRESULT SetSize(LONGLONG size) override;
  // Every part in order; the first failure is returned.
  HRESULT Flush() override;
  HRESULT SetFileTime(LONGLONG fileTime) override;

  // Creates part 1 (truncating it) and removes every older part file of the
  // same name, so that none of them attaches to the new array.
  virtual HRESULT Create();
  // Opens part 1, 2, ... until one is missing. No part 1: StorageError_NotFound;
  // a part that is held by another process in a conflicting way: the
  // sharing violation. When more than one part opens, or part 1 is larger
  // than the part size, the part size becomes the size of part 1 (2^62, one
  // part, for a single part 1 larger than the part size after
  // KeepOnePartAbovePartSize).
  virtual HRESULT Open();
  // Before Open: a lone part 1 larger than the part size keeps the array in
  // one part however it grows (as for a file already larger than its file
  // system's part size).
  void KeepOnePartAbovePartSize() noexcept { onePartAbove_ = true; }
  // Before Open: the part size is asked of AskPartSize only when something
  // needs it: an open that finds part 1 larger than the smallest part size
  // (1 GiB), an access or size past that, or PartSize. Every access within
  // the first GiB of a lone part is the same whatever the part size.
  void DeferPartSize() noexcept { partSize_.store(kDeferred); }

  const std::u16string& BasePath() const noexcept { return basePath_; }
  LONGLONG PartSize() const;
  int PartCount() const;
  // The file name of part n (1-based).
  std::u16string MakeFileName(int part) const;

 protected:
  // partSize must be positive.
  CMultiPhysicalByteArray(std::u16string basePath, LONGLONG partSize);

  virtual HRESULT CreatePartFile(const std::u16string& name, int part, CZssPtr<CPhysicalByteArray>* array) = 0;
  virtual HRESULT OpenPartFile(const std::u16string& name, int part, CZssPtr<CPhysicalByteArray>* array) = 0;
  virtual HRESULT DeletePartFile(const std::u16string& name) = 0;
  // E_FAIL when the file is missing.
  virtual HRESULT GetPartFileSize(const std::u16string& name, LONGLONG* size) = 0;
  // Removes the part files numbered above `part` that exist on disk.
  virtual void DeletePartFilesAbove(int part) = 0;
  // Whether a failed open left a sharing violation (then Open reports it
  // instead of stopping quietly).
  virtual bool LastOpenWasSharingViolation() const noexcept { return false; }
  // The part size of a deferred array (DeferPartSize), asked once;
  // *onePartAbove as KeepOnePartAbovePartSize sets it. The default: 1 GiB.
  virtual LONGLONG AskPartSize(bool* onePartAbove) const;

  // Closes every part (for destruction and deletion). Takes the lock.
  void CloseParts();
  // Runs `f` on every part under the shared lock.
  template <class F>
  void ForEachPart(F f) const {
    std::shared_lock guard(lock_);
    for (const CZssPtr<CPhysicalByteArray>& part : parts_) f(part.get());
  }

 private:
  HRESULT SizeLocked(LONGLONG* size);
  HRESULT SetSizeLocked(LONGLONG size);
  // The logical end of the parts that exist (parts x part size, saturated),
  // for an access that ends at `end`.
  LONGLONG CapacityLocked(LONGLONG end) const;
  // The part size for an access that ends at `end` (past the first GiB of a
  // deferred array, the part size asked; within it, 1 GiB serves). Under
  // either lock.
  LONGLONG PartSizeFor(LONGLONG end) const;

  static constexpr LONGLONG kDeferred = 0;
  static constexpr LONGLONG kSmallestPartSize = LONGLONG{1} << 30;

  mutable std::shared_mutex lock_;
  const std::u16string basePath_;
  // kDeferred until asked (then fixed by the first that asks, under
  // resolveOnce_); changed by Open, under the exclusive lock.
  mutable std::atomic<LONGLONG> partSize_;
  mutable std::once_flag resolveOnce_;
  // Read by Open only; a deferred array's ask sets it (before Open reads it).
  mutable bool onePartAbove_ = false;
  std::vector<CZssPtr<CPhysicalByteArray>> parts_;
};

}  // namespace sorv::zss
