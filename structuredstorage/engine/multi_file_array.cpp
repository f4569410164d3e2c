#include "multi_file_array.h"

#include <algorithm>
#include <mutex>
#include <new>

#include "storagecore/file_array.h"
#include "storagecore/last_error.h"
#include "storagecore/performance_counter.h"
#include "platform/atl/exception.h"
#include "platform/files.h"
#include "platform/utf.h"
#include "storagecore/zss_diag.h"
#include "zss_flags.h"

namespace sorv::zss {

namespace {

constexpr LONGLONG kGiB = LONGLONG{1} << 30;
// The part size of an array that stays one part.
constexpr LONGLONG kOnePart = LONGLONG{1} << 62;

// The statistics of several parts as one: sums, and the longest durations.
void AddCounters(ZssStatisticsRecord* sum, const ZssStatisticsRecord& part) noexcept {
  sum->readTime += part.readTime;
  sum->writeTime += part.writeTime;
  sum->flushTime += part.flushTime;
  sum->setSizeTime += part.setSizeTime;
  sum->bytesRead += part.bytesRead;
  sum->bytesWritten += part.bytesWritten;
  sum->writes += part.writes;
  sum->reads += part.reads;
  sum->flushes += part.flushes;
  sum->setSizes += part.setSizes;
  sum->longestFlush = std::max(sum->longestFlush, part.longestFlush);
  sum->longestSetSize = std::max(sum->longestSetSize, part.longestSetSize);
}

// The size of the file at path, asked of the file system without opening it;
// false for a folder or a path that names nothing.
bool SizeOfFile(const std::u16string& path, LONGLONG* size) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data) ||
      (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    return false;
  *size = static_cast<LONGLONG>((static_cast<ULONGLONG>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
  return true;
}

// The part size the file system of path's volume gives (GetMaxFileSize
// without its look at the file). *large: a file over 8 GiB stays one part.
LONGLONG VolumePartSize(const std::u16string& path, bool minimumNumberOfFiles, bool* large) {
  *large = false;
  char16_t full[4096];
  LPWSTR filePart = nullptr;
  DWORD length = GetFullPathNameW(path.c_str(), 4096, full, &filePart);
  std::u16string folder = u".";
  if (length > 0 && length < 4096) {
    std::u16string text(full, length);
    size_t slash = text.find_last_of(u'/');
    folder = slash == std::u16string::npos ? u"." : slash == 0 ? u"/" : text.substr(0, slash);
  }
  char16_t name[64] = {};
  if (!GetVolumeInformationW(folder.c_str(), nullptr, 0, nullptr, nullptr, nullptr, name, 64)) return kGiB;
  std::u16string fileSystem(name);
  if (platform::EqualsIgnoreCase(fileSystem, u"FAT32")) return 2 * kGiB;
  static const char16_t* const kLargeFileSystems[] = {u"NTFS",  u"exFAT", u"ext4", u"xfs",    u"btrfs",
                                                      u"tmpfs", u"zfs",   u"f2fs", u"overlay"};
  for (const char16_t* candidate : kLargeFileSystems) {
    if (platform::EqualsIgnoreCase(fileSystem, candidate)) *large = true;
  }
  if (!*large) return kGiB;
  if (minimumNumberOfFiles) return kOnePart;
  return 8 * kGiB;
}

// A CMultiFileArray for path with the part size of its file system, not yet
// created or opened. For an array about to open existing parts, the file
// system is asked when the part size is first needed (a container within
// its first GiB never needs it), and the look at the file's size waits for
// the open, which measures part 1 anyway.
HRESULT MakeMultiFileArray(const std::u16string& path, bool minimumNumberOfFiles, bool forOpen,
                           CZssPtr<CMultiFileArray>* array) {
  HRESULT hr = ATL::ComGuard([&] {
    if (!forOpen) {
      *array = new CMultiFileArray(path, GetMaxFileSize(path, minimumNumberOfFiles));
      return;
    }
    *array = new CMultiFileArray(path, kGiB);
    (*array)->DeferPartSizeToVolume(minimumNumberOfFiles);
  });
  // Whatever failed, the object cannot be made: the code callers know for
  // that, rather than the memory error itself.
  return SUCCEEDED(hr) ? S_OK : ZSS_E_CANNOT_CREATE;
}

}  // namespace

// ---- CMultiFileArray -------------------------------------------------------

CMultiFileArray::CMultiFileArray(std::u16string basePath, LONGLONG partSize)
    : CMultiPhysicalByteArray(std::move(basePath), partSize) {}

CMultiFileArray::~CMultiFileArray() {
  CloseParts();
  if (deleteOnRelease_.load()) {
    for (int part = 1;; ++part) {
      if (FAILED(DeletePartFile(MakeFileName(part)))) break;
    }
  }
}

HRESULT CMultiFileArray::Create(DWORD access, DWORD share, DWORD attributes) {
  access_ = access;
  share_ = share;
  attributes_ = attributes;
  {
    CLockGuard guard(statisticsLock_);
    startTime_ = PerformanceTicks();
    mode_.store(StatisticsMode::kLive);
  }
  return Create();
}

HRESULT CMultiFileArray::Open(DWORD access, DWORD share, DWORD attributes) {
  access_ = access;
  share_ = share;
  attributes_ = attributes;
  sharingViolation_ = false;
  return Open();
}

LONGLONG CMultiFileArray::AskPartSize(bool* onePartAbove) const {
  bool large = false;
  const LONGLONG partSize = VolumePartSize(BasePath(), minimumNumberOfFiles_, &large);
  *onePartAbove = large && partSize < kOnePart;
  return partSize;
}

HRESULT CMultiFileArray::MakePart(const std::u16string& name, DWORD disposition, CZssPtr<CPhysicalByteArray>* array) {
  sharingViolation_ = false;
  HANDLE file = CreateFileW(name.c_str(), access_, share_, nullptr, disposition, attributes_, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    sharingViolation_ = GetLastError() == ERROR_SHARING_VIOLATION;
    return LastErrorResult();
  }
  // Only the parts of a container this object created report live times. A
  // part no other holder may write changes its size only through this object.
  CFileArray* part = new (std::nothrow) CFileArray(file, Live(), (share_ & FILE_SHARE_WRITE) == 0);
  if (part == nullptr) {
    CloseHandle(file);
    return ZSS_E_CANNOT_CREATE;
  }
  *array = part;
  return S_OK;
}

HRESULT CMultiFileArray::CreatePartFile(const std::u16string& name, int, CZssPtr<CPhysicalByteArray>* array) {
  return MakePart(name, CREATE_ALWAYS, array);
}

HRESULT CMultiFileArray::OpenPartFile(const std::u16string& name, int, CZssPtr<CPhysicalByteArray>* array) {
  return MakePart(name, OPEN_EXISTING, array);
}

HRESULT CMultiFileArray::DeletePartFile(const std::u16string& name) {
  if (DeleteFileW(name.c_str())) return S_OK;
  HRESULT hr = LastErrorResult();
  ZSS_ASSERT(1, hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), "Delete file failed. File: %s, HRESULT=0x%x",
             platform::ToUtf8(name).c_str(), static_cast<unsigned>(hr));
  return hr;
}

HRESULT CMultiFileArray::GetPartFileSize(const std::u16string& name, LONGLONG* size) {
  *size = 0;
  LONGLONG bytes = 0;
  if (!SizeOfFile(name, &bytes)) return E_FAIL;
  *size = bytes;
  return S_OK;
}

void CMultiFileArray::DeletePartFilesAbove(int part) {
  // Every "<name>.Fdddd" in the folder, found by listing it, so that a gap in
  // the numbers does not hide older parts behind it.
  const std::u16string& base = BasePath();
  std::u16string pattern = base + u".F????";
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW(pattern.c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return;
  size_t slash = base.find_last_of(u"/\\");
  std::u16string folder = slash == std::u16string::npos ? std::u16string() : base.substr(0, slash + 1);
  std::u16string leaf = slash == std::u16string::npos ? base : base.substr(slash + 1);
  std::vector<int> numbers;
  do {
    std::u16string name = data.cFileName;
    if (name.size() != leaf.size() + 6 || name.compare(0, leaf.size(), leaf) != 0 ||
        name.compare(leaf.size(), 2, u".F") != 0) {
      continue;  // another case of the name, on a file system that tells cases apart
    }
    int number = 0;
    bool digits = true;
    for (size_t i = leaf.size() + 2; i < name.size(); ++i) {
      if (name[i] < u'0' || name[i] > u'9') digits = false;
      number = number * 10 + (name[i] - u'0');
    }
    if (digits && number > part) numbers.push_back(number);
  } while (FindNextFileW(find, &data));
  FindClose(find);
  for (int number : numbers) DeletePartFile(MakeFileName(number));
}

HRESULT CMultiFileArray::Flush() {
  const LONGLONG start = PerformanceTicks();
  // Taking every part's share of the lock is what Flush waits for.
  HRESULT result = S_OK;
  bool first = true;
  ForEachPart([&](CPhysicalByteArray* part) {
    if (first) {
      first = false;
      const double ms = TicksToMilliseconds(PerformanceTicks() - start);
      ZSS_ASSERT(0, ms <= 100.0, "Taking flush lock took %.1f ms", ms);
    }
    HRESULT hr = part->Flush();
    if (FAILED(hr) && SUCCEEDED(result)) result = hr;
  });
  return result;
}

HRESULT CMultiFileArray::Delete() {
  deleteOnRelease_.store(true);
  return S_OK;
}

HRESULT CMultiFileArray::GetStatistics(ZssStatisticsRecord* record) {
  if (record == nullptr) return E_POINTER;
  *record = ZssStatisticsRecord();
  CLockGuard guard(statisticsLock_);
  switch (mode_.load()) {
    case StatisticsMode::kLive: {
      ZssStatisticsRecord sum;
      ForEachPart([&](CPhysicalByteArray* part) { AddCounters(&sum, static_cast<CFileArray*>(part)->Counters()); });
      sum.totalTime = TicksToWholeMilliseconds(PerformanceTicks() - startTime_);
      for (LONGLONG* ticks : {&sum.readTime, &sum.writeTime, &sum.flushTime, &sum.setSizeTime, &sum.longestFlush,
                              &sum.longestSetSize}) {
        *ticks = TicksToWholeMilliseconds(*ticks);
      }
      *record = sum;
      return S_OK;
    }
    case StatisticsMode::kNotRead: {
      CPhysicalByteArray* first = nullptr;
      ForEachPart([&](CPhysicalByteArray* part) {
        if (!first) first = part;
      });
      ZssStatisticsRecord loaded;
      BYTE marker[kStatisticsMarkerBytes] = {};
      BYTE bytes[kStatisticsRecordSize] = {};
      LONG got = 0;
      if (first && SUCCEEDED(first->ReadAt(kOffsetStatisticsMarker, marker, kStatisticsMarkerBytes, &got)) &&
          got == kStatisticsMarkerBytes && IsStatisticsMarker(marker) &&
          SUCCEEDED(first->ReadAt(kStatisticsRecordOffset, bytes, kStatisticsRecordSize, &got)) &&
          got == kStatisticsRecordSize) {
        loaded = ParseStatisticsRecord(bytes);
      }
      record_ = loaded;
      mode_.store(StatisticsMode::kLoaded);
      *record = record_;
      return S_OK;
    }
    case StatisticsMode::kLoaded:
      *record = record_;
      return S_OK;
  }
  return S_OK;
}

// ---- Free functions --------------------------------------------------------

LONGLONG GetMaxFileSize(const std::u16string& path, bool minimumNumberOfFiles) {
  bool large = false;
  const LONGLONG partSize = VolumePartSize(path, minimumNumberOfFiles, &large);
  LONGLONG size = 0;
  if (large && partSize < kOnePart && SizeOfFile(path, &size) && size > partSize) return kOnePart;
  return partSize;
}

HRESULT OpenMultiFileArray(const std::u16string& path, DWORD access, DWORD share, DWORD attributes,
                           bool minimumNumberOfFiles, CZssPtr<CMultiFileArray>* array) {
  if (array == nullptr) return E_POINTER;
  array->reset();
  CZssPtr<CMultiFileArray> made;
  HRESULT hr = MakeMultiFileArray(path, minimumNumberOfFiles, false, &made);
  if (SUCCEEDED(hr)) hr = made->Create(access, share, attributes);
  if (FAILED(hr)) return hr;
  *array = made;
  return S_OK;
}

HRESULT OpenMultiFileArrayShared(const std::u16string& path, DWORD access, bool minimumNumberOfFiles,
                                 CZssPtr<CMultiFileArray>* array) {
  if (array == nullptr) return E_POINTER;
  array->reset();
  CZssPtr<CMultiFileArray> made;
  HRESULT hr = MakeMultiFileArray(path, minimumNumberOfFiles, true, &made);
  if (SUCCEEDED(hr)) hr = made->Open(access, FILE_SHARE_READ, FILE_ATTRIBUTE_NORMAL);
  if (hr == HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION) && access == GENERIC_READ) {
    hr = made->Open(access, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_ATTRIBUTE_NORMAL);
  }
  if (FAILED(hr)) return hr;
  *array = made;
  return S_OK;
}

}  // namespace sorv::zss
