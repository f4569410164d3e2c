// CMultiFileArray: a multi-part byte array whose parts are files (one
// CFileArray each), with the I/O statistics of a container file; and the
// free functions that make one for a path.
//
// Locks: those of CMultiPhysicalByteArray; the statistics have a lock of
// their own, taken before the parts' lock, never after it.
#pragma once

#include <atomic>
#include <string>

#include "storagecore/lock.h"
#include "multi_physical_byte_array.h"
#include "storagecore/zss_format.h"

namespace sorv::zss {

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

  // Before Open: the part size is that of the file system of the path's
  // volume (GetMaxFileSize), asked only when something needs it
  // (DeferPartSize).
  void DeferPartSizeToVolume(bool minimumNumberOfFiles) noexcept {
    minimumNumberOfFiles_ = minimumNumberOfFiles;
    DeferPartSize();
  }

  HRESULT Flush() override;
  // Marks the part files for deletion when the array is released: part 1,
  // 2, ... are removed until one cannot be. Parts created afterwards, as the
  // array grows, do not take the mark away: a container its client asked to
  // delete goes whole, however many parts it grew into.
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
  LONGLONG AskPartSize(bool* onePartAbove) const override;

 private:
  HRESULT MakePart(const std::u16string& name, DWORD disposition, CZssPtr<CPhysicalByteArray>* array);
  // Whether the parts report live statistics (read without any lock: it is
  // asked while the parts' lock is held).
  bool Live() const noexcept { return mode_.load() == StatisticsMode::kLive; }

  DWORD access_ = 0, share_ = 0, attributes_ = 0;
  bool minimumNumberOfFiles_ = false;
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
