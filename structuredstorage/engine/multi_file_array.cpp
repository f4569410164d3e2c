#include "multi_file_array.h"

#include <algorithm>
#include <mutex>
#include <new>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/utf.h"
#include "zss_diag.h"
#include "zss_flags.h"

namespace sorv::zss {

namespace {

constexpr LONGLONG kGiB = LONGLONG{1} << 30;

LONGLONG MulSaturated(LONGLONG a, LONGLONG b) noexcept {
  LONGLONG result;
  return __builtin_mul_overflow(a, b, &result) ? INT64_MAX : result;
}

LONGLONG Now() noexcept {
  LARGE_INTEGER ticks;
  QueryPerformanceCounter(&ticks);
  return ticks.QuadPart;
}

LONGLONG TicksToMilliseconds(LONGLONG ticks) noexcept {
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  if (frequency.QuadPart <= 0) return 0;
  return static_cast<LONGLONG>(static_cast<__int128>(ticks) * 1000 / frequency.QuadPart);
}

HRESULT LastError() noexcept {
  DWORD error = GetLastError();
  return error == ERROR_SUCCESS ? E_FAIL : HRESULT_FROM_WIN32(error);
}

LONGLONG ReadInt64(const BYTE* p) noexcept {
  ULONGLONG value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | p[i];
  return static_cast<LONGLONG>(value);
}

}  // namespace

// ---- CMultiPhysicalByteArray -----------------------------------------------

CMultiPhysicalByteArray::CMultiPhysicalByteArray(std::u16string basePath, LONGLONG partSize)
    : basePath_(std::move(basePath)), partSize_(partSize > 0 ? partSize : kGiB) {}

CMultiPhysicalByteArray::~CMultiPhysicalByteArray() = default;

LONGLONG CMultiPhysicalByteArray::PartSize() const {
  std::shared_lock guard(lock_);
  return partSize_;
}

int CMultiPhysicalByteArray::PartCount() const {
  std::shared_lock guard(lock_);
  return static_cast<int>(parts_.size());
}

std::u16string CMultiPhysicalByteArray::MakeFileName(int part) const {
  if (part <= 1) return basePath_;
  char16_t suffix[8] = {u'.', u'F', 0, 0, 0, 0, 0};
  int digits = part % 10000;
  for (int i = 5; i >= 2; --i) {
    suffix[i] = static_cast<char16_t>(u'0' + digits % 10);
    digits /= 10;
  }
  return basePath_ + suffix;
}

void CMultiPhysicalByteArray::CloseParts() {
  std::unique_lock guard(lock_);
  parts_.clear();
}

LONGLONG CMultiPhysicalByteArray::CapacityLocked() const noexcept {
  return MulSaturated(static_cast<LONGLONG>(parts_.size()), partSize_);
}

HRESULT CMultiPhysicalByteArray::Create() {
  std::unique_lock guard(lock_);
  parts_.clear();
  CZssPtr<CPhysicalByteArray> first;
  HRESULT hr = CreatePartFile(MakeFileName(1), 1, &first);
  if (FAILED(hr)) return hr;
  try {
    parts_.push_back(first);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  // Part 1 is ours now; parts of an older container of the same name must
  // not become part of this one.
  DeletePartFilesAbove(1);
  return S_OK;
}

HRESULT CMultiPhysicalByteArray::Open() {
  std::unique_lock guard(lock_);
  for (int part = static_cast<int>(parts_.size()) + 1;; ++part) {
    CZssPtr<CPhysicalByteArray> array;
    HRESULT hr = OpenPartFile(MakeFileName(part), part, &array);
    if (FAILED(hr)) {
      if (LastOpenWasSharingViolation()) return hr;
      if (part == 1) {
        return hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) || hr == HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND)
                   ? StorageError_NotFound
                   : hr;
      }
      if (hr != HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) return hr;
      break;
    }
    try {
      parts_.push_back(array);
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
  }
  LONGLONG firstSize = 0;
  HRESULT hr = parts_[0]->GetSize(&firstSize);
  if (FAILED(hr)) return hr;
  if (parts_.size() > 1 || firstSize > partSize_) {
    if (firstSize > 0) {
      partSize_ = firstSize;
    } else {
      // An empty part 1 gives no part size: the later parts cannot be placed.
      ZSS_ASSERT(1, firstSize > 0, "Part 1 of a split container is empty");
      parts_.resize(1);
    }
  }
  return S_OK;
}

HRESULT CMultiPhysicalByteArray::ReadAt(LONGLONG offset, void* buffer, LONG count, LONG* done) {
  if (done) *done = 0;
  if (count == 0) return S_OK;
  if (offset < 0 || count < 0) return E_INVALIDARG;
  if (buffer == nullptr) return E_POINTER;
  std::shared_lock guard(lock_);
  LONGLONG index = offset / partSize_;
  if (index >= static_cast<LONGLONG>(parts_.size())) return E_INVALIDARG;
  LONGLONG inPart = offset % partSize_;
  BYTE* out = static_cast<BYTE*>(buffer);
  LONG total = 0;
  HRESULT hr = S_OK;
  while (total < count && index < static_cast<LONGLONG>(parts_.size())) {
    LONG want = static_cast<LONG>(std::min<LONGLONG>(count - total, partSize_ - inPart));
    LONG got = 0;
    hr = parts_[static_cast<size_t>(index)]->ReadAt(inPart, out + total, want, &got);
    if (FAILED(hr) && total > 0 && hr == E_INVALIDARG) hr = S_OK;  // the next part ends at its start
    total += got;
    if (FAILED(hr) || got < want) break;
    ++index;
    inPart = 0;
  }
  if (done) *done = total;
  return hr;
}

HRESULT CMultiPhysicalByteArray::WriteAt(LONGLONG offset, const void* buffer, LONG count, LONG* done) {
  if (done) *done = 0;
  if (offset < 0 || count < 0) return E_INVALIDARG;
  if (buffer == nullptr) return E_POINTER;
  if (count == 0) return S_OK;
  LONGLONG end;
  if (__builtin_add_overflow(offset, static_cast<LONGLONG>(count), &end)) return E_INVALIDARG;
  {
    std::unique_lock guard(lock_);
    if (end > CapacityLocked()) {
      LONGLONG size = 0;
      HRESULT hr = SizeLocked(&size);
      if (FAILED(hr)) return hr;
      if (size < end) {
        hr = SetSizeLocked(end);
        if (FAILED(hr)) return hr;
      }
    }
  }
  std::shared_lock guard(lock_);
  LONGLONG index = offset / partSize_;
  LONGLONG inPart = offset % partSize_;
  const BYTE* in = static_cast<const BYTE*>(buffer);
  LONG total = 0;
  HRESULT hr = S_OK;
  while (total < count) {
    if (index >= static_cast<LONGLONG>(parts_.size())) {
      hr = StorageError_PartMissing;  // parts were cut by another thread in between
      break;
    }
    LONG want = static_cast<LONG>(std::min<LONGLONG>(count - total, partSize_ - inPart));
    LONG put = 0;
    hr = parts_[static_cast<size_t>(index)]->WriteAt(inPart, in + total, want, &put);
    total += put;
    if (FAILED(hr)) break;
    if (put < want) {
      hr = STG_E_WRITEFAULT;
      break;
    }
    ++index;
    inPart = 0;
  }
  if (done) *done = total;
  return hr;
}

HRESULT CMultiPhysicalByteArray::SizeLocked(LONGLONG* size) {
  *size = 0;
  if (parts_.empty()) {
    // Not open: measure the part files by name.
    LONGLONG total = 0;
    for (int part = 1;; ++part) {
      LONGLONG partSize = 0;
      if (FAILED(GetPartFileSize(MakeFileName(part), &partSize))) break;
      total += partSize;
    }
    *size = total;
    return S_OK;
  }
  LONGLONG last = 0;
  HRESULT hr = parts_.back()->GetSize(&last);
  if (FAILED(hr)) return hr;
  LONGLONG before = MulSaturated(static_cast<LONGLONG>(parts_.size() - 1), partSize_);
  *size = before > INT64_MAX - last ? INT64_MAX : before + last;
  return S_OK;
}

HRESULT CMultiPhysicalByteArray::GetSize(LONGLONG* size) {
  if (size == nullptr) return E_POINTER;
  std::shared_lock guard(lock_);
  return SizeLocked(size);
}

HRESULT CMultiPhysicalByteArray::SetSize(LONGLONG size) {
  if (size < 0) return E_INVALIDARG;
  std::unique_lock guard(lock_);
  return SetSizeLocked(size);
}

HRESULT CMultiPhysicalByteArray::SetSizeLocked(LONGLONG size) {
  if (parts_.empty()) return E_UNEXPECTED;
  LONGLONG current = 0;
  HRESULT hr = SizeLocked(&current);
  if (FAILED(hr) || size == current) return hr;
  if (size < current) {
    LONGLONG cut = current - size;
    while (cut > 0) {
      LONGLONG last = 0;
      hr = parts_.back()->GetSize(&last);
      if (FAILED(hr)) return hr;
      if (last <= cut && parts_.size() > 1) {
        hr = parts_.back()->SetSize(0);
        if (FAILED(hr)) return hr;
        int number = static_cast<int>(parts_.size());
        parts_.pop_back();
        DeletePartFile(MakeFileName(number));
        cut -= last;
      } else {
        return parts_.back()->SetSize(std::max<LONGLONG>(0, last - cut));
      }
    }
    return S_OK;
  }
  LONGLONG needed = (size - 1) / partSize_ + 1;
  if (needed > 9999) return STG_E_MEDIUMFULL;  // part names cannot tell more parts apart
  if (needed > static_cast<LONGLONG>(parts_.size())) {
    hr = parts_.back()->SetSize(partSize_);
    if (FAILED(hr)) return hr;
    while (static_cast<LONGLONG>(parts_.size()) < needed) {
      int number = static_cast<int>(parts_.size()) + 1;
      CZssPtr<CPhysicalByteArray> part;
      hr = CreatePartFile(MakeFileName(number), number, &part);
      if (FAILED(hr)) return hr;
      try {
        parts_.push_back(part);
      } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
      }
      if (static_cast<LONGLONG>(parts_.size()) < needed) {
        hr = part->SetSize(partSize_);
        if (FAILED(hr)) return hr;
      }
    }
  }
  return parts_.back()->SetSize(size - partSize_ * (needed - 1));
}

HRESULT CMultiPhysicalByteArray::Flush() {
  HRESULT result = S_OK;
  ForEachPart([&](CPhysicalByteArray* part) {
    HRESULT hr = part->Flush();
    if (FAILED(hr) && SUCCEEDED(result)) result = hr;
  });
  return result;
}

HRESULT CMultiPhysicalByteArray::SetFileTime(LONGLONG fileTime) {
  HRESULT result = S_OK;
  ForEachPart([&](CPhysicalByteArray* part) {
    HRESULT hr = part->SetFileTime(fileTime);
    if (FAILED(hr) && SUCCEEDED(result)) result = hr;
  });
  return result;
}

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
    startTime_ = Now();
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

HRESULT CMultiFileArray::MakePart(const std::u16string& name, DWORD disposition, CZssPtr<CPhysicalByteArray>* array) {
  sharingViolation_ = false;
  HANDLE file = CreateFileW(name.c_str(), access_, share_, nullptr, disposition, attributes_, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    sharingViolation_ = GetLastError() == ERROR_SHARING_VIOLATION;
    return LastError();
  }
  // Only the parts of a container this object created report live times.
  CFileArray* part = new (std::nothrow) CFileArray(file, Live());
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
  HRESULT hr = LastError();
  ZSS_ASSERT(1, hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), "Delete file failed. File: %s, HRESULT=0x%x",
             platform::ToUtf8(name).c_str(), static_cast<unsigned>(hr));
  return hr;
}

HRESULT CMultiFileArray::GetPartFileSize(const std::u16string& name, LONGLONG* size) {
  *size = 0;
  HANDLE file = CreateFileW(name.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return E_FAIL;
  LARGE_INTEGER value;
  BOOL ok = GetFileSizeEx(file, &value);
  CloseHandle(file);
  if (!ok) return E_FAIL;
  *size = value.QuadPart;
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
  LONGLONG start = Now();
  // Taking every part's share of the lock is what Flush waits for.
  HRESULT result = S_OK;
  bool first = true;
  ForEachPart([&](CPhysicalByteArray* part) {
    if (first) {
      first = false;
      LARGE_INTEGER frequency;
      QueryPerformanceFrequency(&frequency);
      double ms = static_cast<double>(Now() - start) * 1000.0 / static_cast<double>(frequency.QuadPart);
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
      ForEachPart([&](CPhysicalByteArray* part) {
        ZssStatisticsRecord c = static_cast<CFileArray*>(part)->Counters();
        sum.readTime += c.readTime;
        sum.writeTime += c.writeTime;
        sum.flushTime += c.flushTime;
        sum.setSizeTime += c.setSizeTime;
        sum.bytesRead += c.bytesRead;
        sum.bytesWritten += c.bytesWritten;
        sum.writes += c.writes;
        sum.reads += c.reads;
        sum.flushes += c.flushes;
        sum.setSizes += c.setSizes;
        sum.longestFlush = std::max(sum.longestFlush, c.longestFlush);
        sum.longestSetSize = std::max(sum.longestSetSize, c.longestSetSize);
      });
      sum.totalTime = TicksToMilliseconds(Now() - startTime_);
      sum.readTime = TicksToMilliseconds(sum.readTime);
      sum.writeTime = TicksToMilliseconds(sum.writeTime);
      sum.flushTime = TicksToMilliseconds(sum.flushTime);
      sum.setSizeTime = TicksToMilliseconds(sum.setSizeTime);
      sum.longestFlush = TicksToMilliseconds(sum.longestFlush);
      sum.longestSetSize = TicksToMilliseconds(sum.longestSetSize);
      *record = sum;
      return S_OK;
    }
    case StatisticsMode::kNotRead: {
      ZssStatisticsRecord loaded;
      CPhysicalByteArray* first = nullptr;
      ForEachPart([&](CPhysicalByteArray* part) {
        if (!first) first = part;
      });
      BYTE marker[8] = {};
      LONG got = 0;
      if (first && SUCCEEDED(first->ReadAt(0x38, marker, 8, &got)) && got == 8 &&
          std::equal(marker, marker + 8, "ZSSSTATS")) {
        BYTE bytes[kStatisticsRecordSize] = {};
        if (SUCCEEDED(first->ReadAt(kStatisticsRecordOffset, bytes, kStatisticsRecordSize, &got)) &&
            got == kStatisticsRecordSize) {
          LONGLONG* fields[] = {&loaded.totalTime, &loaded.readTime,     &loaded.writeTime,    &loaded.flushTime,
                                &loaded.setSizeTime, &loaded.bytesRead,  &loaded.bytesWritten, &loaded.writes,
                                &loaded.reads,       &loaded.flushes,    &loaded.setSizes,     &loaded.longestFlush,
                                &loaded.longestSetSize};
          for (size_t i = 0; i < sizeof(fields) / sizeof(fields[0]); ++i) *fields[i] = ReadInt64(bytes + 8 * i);
        }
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
  bool large = false;
  for (const char16_t* candidate : kLargeFileSystems) {
    if (platform::EqualsIgnoreCase(fileSystem, candidate)) large = true;
  }
  if (!large) return kGiB;
  if (minimumNumberOfFiles) return LONGLONG{1} << 62;
  HANDLE file = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    LARGE_INTEGER size;
    BOOL ok = GetFileSizeEx(file, &size);
    CloseHandle(file);
    if (ok && size.QuadPart > 8 * kGiB) return LONGLONG{1} << 62;
  }
  return 8 * kGiB;
}

HRESULT OpenMultiFileArray(const std::u16string& path, DWORD access, DWORD share, DWORD attributes,
                           bool minimumNumberOfFiles, CZssPtr<CMultiFileArray>* array) {
  if (array == nullptr) return E_POINTER;
  array->reset();
  CZssPtr<CMultiFileArray> made;
  try {
    made = new CMultiFileArray(path, GetMaxFileSize(path, minimumNumberOfFiles));
  } catch (const std::bad_alloc&) {
    return ZSS_E_CANNOT_CREATE;
  }
  HRESULT hr = made->Create(access, share, attributes);
  if (FAILED(hr)) return hr;
  *array = made;
  return S_OK;
}

HRESULT OpenMultiFileArrayShared(const std::u16string& path, DWORD access, bool minimumNumberOfFiles,
                                 CZssPtr<CMultiFileArray>* array) {
  if (array == nullptr) return E_POINTER;
  array->reset();
  CZssPtr<CMultiFileArray> made;
  try {
    made = new CMultiFileArray(path, GetMaxFileSize(path, minimumNumberOfFiles));
  } catch (const std::bad_alloc&) {
    return ZSS_E_CANNOT_CREATE;
  }
  HRESULT hr = made->Open(access, FILE_SHARE_READ, FILE_ATTRIBUTE_NORMAL);
  if (hr == HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION) && access == GENERIC_READ) {
    hr = made->Open(access, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_ATTRIBUTE_NORMAL);
  }
  if (FAILED(hr)) return hr;
  *array = made;
  return S_OK;
}

}  // namespace sorv::zss
