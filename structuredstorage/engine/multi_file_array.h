// One logical byte array spread over numbered part files of a fixed part
// size: CMultiPhysicalByteArray (the part arithmetic) and CMultiFileArray
// (parts that are files, with statistics), and the free functions that make
// them for a path.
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

#include <shared_mutex>
#include <string>
#include <vector>

#include "file_array.h"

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
  // than the part size, the part size becomes the size of part 1.
  virtual HRESULT Open();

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
  // The logical end of the parts that exist (parts x part size, saturated).
  LONGLONG CapacityLocked() const noexcept;

  mutable std::shared_mutex lock_;
  const std::u16string basePath_;
  LONGLONG partSize_;
  std::vector<CZssPtr<CPhysicalByteArray>> parts_;
};

class CMultiFileArray final : public CMultiPhysicalByteArray {
 public:
  CMultiFileArray(std::u16string basePath, LONGLONG partSize);
  ~CMultiFileArray() override;

  // Keep access, share mode and attributes for every part (as CreateFileW
  // takes them), then create or open the parts.
  HRESULT Create(DWORD access, DWORD share, DWORD attributes);
  HRESULT Open(DWORD access, DWORD share, DWORD attributes);
  using CMultiPhysicalByteArray::Create;
  using CMultiPhysicalByteArray::Open;

  HRESULT Flush() override;
  // Marks the part files for deletion when the array is released: part 1,
  // 2, ... are removed until one cannot be.
  HRESULT Delete() override;

  // The statistics: for an array this object created, the live counters of
  // its parts (milliseconds); for one it opened, the record stored in the
  // file (all zero without the marker). Any thread.
  HRESULT GetStatistics(ZssStatisticsRecord* record);

 protected:
  HRESULT CreatePartFile(const std::u16string& name, int part, CZssPtr<CPhysicalByteArray>* array) override;
  HRESULT OpenPartFile(const std::u16string& name, int part, CZssPtr<CPhysicalByteArray>* array) override;
  HRESULT DeletePartFile(const std::u16string& name) override;
  HRESULT GetPartFileSize(const std::u16string& name, LONGLONG* size) override;
  void DeletePartFilesAbove(int part) override;
  bool LastOpenWasSharingViolation() const noexcept override { return sharingViolation_; }

 private:
  HRESULT MakePart(const std::u16string& name, DWORD disposition, CZssPtr<CPhysicalByteArray>* array);
  // Whether the parts report live statistics (read without any lock: it is
  // asked while the parts' lock is held).
  bool Live() const noexcept { return mode_.load() == StatisticsMode::kLive; }

  DWORD access_ = 0, share_ = 0, attributes_ = 0;
  std::atomic<bool> deleteOnRelease_{false};
  bool sharingViolation_ = false;
  // Guards the record; taken before the parts' lock, never after it.
  CLock statisticsLock_;
  enum class StatisticsMode { kNotRead, kLoaded, kLive };
  std::atomic<StatisticsMode> mode_{StatisticsMode::kNotRead};
  LONGLONG startTime_ = 0;
  ZssStatisticsRecord record_;
};

// The part size for a container at `path`, from the file system of its
// volume: FAT32 2 GiB; NTFS, exFAT and the large-file file systems of this
// system (ext4, xfs, btrfs, tmpfs, zfs, f2fs, overlay) 8 GiB, or 2^62 (one
// part) when the file at the path is already larger than 8 GiB or
// minimumNumberOfFiles is set; any other 1 GiB.
LONGLONG GetMaxFileSize(const std::u16string& path, bool minimumNumberOfFiles);

// Creates the container's parts (part 1 truncated, older parts removed).
// HRESULT_FROM_WIN32 of the system's error; ZSS_E_CANNOT_CREATE when the
// object cannot be made.
HRESULT OpenMultiFileArray(const std::u16string& path, DWORD access, DWORD share, DWORD attributes,
                           bool minimumNumberOfFiles, CZssPtr<CMultiFileArray>* array);
// Opens existing parts with FILE_SHARE_READ; a read-only open that meets a
// sharing violation is retried with read and write sharing, so that a
// container another process is writing can be read.
HRESULT OpenMultiFileArrayShared(const std::u16string& path, DWORD access, bool minimumNumberOfFiles,
                                 CZssPtr<CMultiFileArray>* array);

}  // namespace sorv::zss
