/*
 * Maps logical offsets onto a vector of parts, splitting transfers at part boundaries and adding
 * or dropping parts as the size changes. Entry i of parts_ is part number i + 1. Every part except
 * the last is taken to be exactly one part size long, because offsets and the total size are
 * computed from that and not from the earlier parts' lengths. Create or Open fills parts_ before
 * data can be transferred. The Locked helpers and PartSizeFor run under a lock the caller already
 * holds; lock_ is not recursive, so they must not call the public methods that take it.
 */
#include "multi_physical_byte_array.h"

#include <algorithm>
#include <mutex>
#include <new>

#include "storagecore/zss_diag.h"
#include "zss_flags.h"
#include "platform/atl/exception.h"

namespace sorv::zss {

namespace {

// The size of each part when none is given.
constexpr LONGLONG kDefaultPartSize = LONGLONG{1} << 30;

// Callers pass non-negative values, so overflow can only mean too large: 3 parts of 2^62 bytes
// give INT64_MAX, not a negative capacity.
LONGLONG MulSaturated(LONGLONG a, LONGLONG b) noexcept {
  LONGLONG result;
  return __builtin_mul_overflow(a, b, &result) ? INT64_MAX : result;
}

}  // namespace

// A part size of zero or less becomes 1 GiB here, so the value 0 in partSize_ comes only from
// DeferPartSize.
CMultiPhysicalByteArray::CMultiPhysicalByteArray(std::u16string basePath, LONGLONG partSize)
    : basePath_(std::move(basePath)), partSize_(partSize > 0 ? partSize : kDefaultPartSize) {}

CMultiPhysicalByteArray::~CMultiPhysicalByteArray() = default;

LONGLONG CMultiPhysicalByteArray::PartSize() const {
  std::shared_lock guard(lock_);
  return PartSizeFor(INT64_MAX);
}

LONGLONG CMultiPhysicalByteArray::AskPartSize(bool*) const { return kDefaultPartSize; }

// An access ending within 1 GiB falls in part 1 whatever the final size, so it gets 1 GiB without
// storing it, and the question stays open. Beyond that, call_once makes threads sharing the lock
// ask once and wait for the same answer. The exchange replaces only the deferred value.
LONGLONG CMultiPhysicalByteArray::PartSizeFor(LONGLONG end) const {
  const LONGLONG known = partSize_.load();
  if (known != kDeferred) return known;
  if (end <= kSmallestPartSize) return kSmallestPartSize;
  std::call_once(resolveOnce_, [&] {
    bool onePartAbove = false;
    const LONGLONG asked = AskPartSize(&onePartAbove);
    if (onePartAbove) onePartAbove_ = true;
    LONGLONG deferred = kDeferred;
    partSize_.compare_exchange_strong(deferred, asked > 0 ? asked : kDefaultPartSize);
  });
  return partSize_.load();
}

int CMultiPhysicalByteArray::PartCount() const {
  std::shared_lock guard(lock_);
  return static_cast<int>(parts_.size());
}

std::u16string CMultiPhysicalByteArray::MakeFileName(int part) const {
  if (part <= 1) return basePath_;
  char16_t suffix[8] = {u'.', u'F', 0, 0, 0, 0, 0};
  // Digits are filled from the right, with leading zeros: part 12 gets ".F0012".
  int digits = part % 10000;
  for (int i = 5; i >= 2; --i) {
    suffix[i] = static_cast<char16_t>(u'0' + digits % 10);
    digits /= 10;
  }
  return basePath_ + suffix;
}

// The exclusive lock waits for transfers in progress before the references are dropped.
// CMultiFileArray calls this before it deletes its files by name.
void CMultiPhysicalByteArray::CloseParts() {
  std::unique_lock guard(lock_);
  parts_.clear();
}

LONGLONG CMultiPhysicalByteArray::CapacityLocked(LONGLONG end) const {
  return MulSaturated(static_cast<LONGLONG>(parts_.size()), PartSizeFor(end));
}

HRESULT CMultiPhysicalByteArray::Create() {
  std::unique_lock guard(lock_);
  parts_.clear();
  CZssPtr<CPhysicalByteArray> first;
  // Part 1 comes first: if it cannot be created, the return happens before any older
  // higher-numbered part is removed.
  HRESULT hr = CreatePartFile(MakeFileName(1), 1, &first);
  if (FAILED(hr)) return hr;
  hr = ATL::ComGuard([&] { parts_.push_back(first); });
  if (FAILED(hr)) return hr;
  // Part 1 is ours now; parts of an older container of the same name must
  // not become part of this one.
  DeletePartFilesAbove(1);
  return S_OK;
}

HRESULT CMultiPhysicalByteArray::Open() {
  std::unique_lock guard(lock_);
  // Counting starts after the parts already held, because a failed Open keeps what it opened. A
  // second call, such as the retry with wider sharing, continues at the part that failed.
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
    hr = ATL::ComGuard([&] { parts_.push_back(array); });
    if (FAILED(hr)) return hr;
  }
  LONGLONG firstSize = 0;
  HRESULT hr = parts_[0]->GetSize(&firstSize);
  if (FAILED(hr)) return hr;
  // A lone part 1 within the smallest part size leaves a deferred part size
  // as it is: no part size is smaller.
  const LONGLONG partSize = parts_.size() == 1 ? PartSizeFor(firstSize) : partSize_.load();
  // This test must follow PartSizeFor above, which may set onePartAbove_ while asking. Otherwise
  // the length of part 1 defines the layout: with a ".F0002" present, a 2 GiB part 1 means 2 GiB
  // parts, whatever the file system would now suggest.
  if (parts_.size() == 1 && firstSize > partSize && onePartAbove_) {
    partSize_ = LONGLONG{1} << 62;
  } else if (parts_.size() > 1 || firstSize > partSize) {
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
  // Tested before the other arguments, so an empty read succeeds even with a null buffer. WriteAt
  // checks them first.
  if (count == 0) return S_OK;
  if (offset < 0 || count < 0) return E_INVALIDARG;
  if (buffer == nullptr) return E_POINTER;
  std::shared_lock guard(lock_);
  LONGLONG end;
  // The end only selects the part size here, so it can be clamped; WriteAt refuses the same
  // overflow because it would have to grow that far.
  if (__builtin_add_overflow(offset, static_cast<LONGLONG>(count), &end)) end = INT64_MAX;
  const LONGLONG partSize = PartSizeFor(end);
  LONGLONG index = offset / partSize;
  if (index >= static_cast<LONGLONG>(parts_.size())) return E_INVALIDARG;
  LONGLONG inPart = offset % partSize;
  BYTE* out = static_cast<BYTE*>(buffer);
  LONG total = 0;
  HRESULT hr = S_OK;
  while (total < count && index < static_cast<LONGLONG>(parts_.size())) {
    // Each pass stops at the part boundary. With 1 GiB parts, 300 bytes at 1 GiB - 100 take 100
    // from part 1, then 200 from the start of part 2.
    LONG want = static_cast<LONG>(std::min<LONGLONG>(count - total, partSize - inPart));
    LONG got = 0;
    hr = parts_[static_cast<size_t>(index)]->ReadAt(inPart, out + total, want, &got);
    if (FAILED(hr) && total > 0 && hr == E_INVALIDARG) hr = S_OK;  // the next part ends at its start
    total += got;
    // Going on after a short part would put the next part's bytes at the wrong place in the
    // buffer.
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
    // Growth needs the exclusive lock, since it changes parts_. A write ending within the existing
    // parts' capacity skips it, and any extension of the last part is left to that part's own
    // WriteAt.
    if (end > CapacityLocked(end)) {
      LONGLONG size = 0;
      HRESULT hr = SizeLocked(&size);
      if (FAILED(hr)) return hr;
      if (size < end) {
        hr = SetSizeLocked(end);
        if (FAILED(hr)) return hr;
      }
    }
  }
  // The data is written under the shared lock so that transfers can run in parallel. The lock is
  // released in between, so the part index is checked again in the loop.
  std::shared_lock guard(lock_);
  const LONGLONG partSize = PartSizeFor(end);
  LONGLONG index = offset / partSize;
  LONGLONG inPart = offset % partSize;
  const BYTE* in = static_cast<const BYTE*>(buffer);
  LONG total = 0;
  HRESULT hr = S_OK;
  while (total < count) {
    if (index >= static_cast<LONGLONG>(parts_.size())) {
      hr = StorageError_PartMissing;  // parts were cut by another thread in between
      break;
    }
    LONG want = static_cast<LONG>(std::min<LONGLONG>(count - total, partSize - inPart));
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
    // Numbering is taken as continuous: the first part that cannot be measured ends the sum.
    for (int part = 1;; ++part) {
      LONGLONG partSize = 0;
      if (FAILED(GetPartFileSize(MakeFileName(part), &partSize))) break;
      total += partSize;
    }
    *size = total;
    return S_OK;
  }
  // Only the last part is measured. Three parts of 1 GiB with 100 bytes in the last give 2 GiB +
  // 100.
  LONGLONG last = 0;
  HRESULT hr = parts_.back()->GetSize(&last);
  if (FAILED(hr)) return hr;
  // A lone part is the whole size, whatever the part size.
  LONGLONG before =
      parts_.size() == 1 ? 0 : MulSaturated(static_cast<LONGLONG>(parts_.size() - 1), PartSizeFor(INT64_MAX));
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
      // A part that the cut exactly empties is dropped too. Shrinking 1 GiB, 1 GiB and 100 bytes
      // to 1 GiB starts with a cut of 1 GiB + 100, removes part 3, then part 2, and leaves part 1
      // whole.
      if (last <= cut && parts_.size() > 1) {
        // Emptied while still listed, so on failure the part remains in parts_. The number is
        // taken before pop_back changes the count.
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
  const LONGLONG partSize = PartSizeFor(size);
  // Rounds up without overflowing near INT64_MAX; size is at least 1 here because it exceeds
  // current. With 1 GiB parts, 1 GiB needs one part and 1 GiB + 1 needs two.
  LONGLONG needed = (size - 1) / partSize + 1;
  if (needed > 9999) return STG_E_MEDIUMFULL;  // part names cannot tell more parts apart
  if (needed > static_cast<LONGLONG>(parts_.size())) {
    // The old last part is about to become an inner one, so it is filled to the part size first;
    // the size and offset arithmetic depends on that.
    hr = parts_.back()->SetSize(partSize);
    if (FAILED(hr)) return hr;
    while (static_cast<LONGLONG>(parts_.size()) < needed) {
      int number = static_cast<int>(parts_.size()) + 1;
      CZssPtr<CPhysicalByteArray> part;
      hr = CreatePartFile(MakeFileName(number), number, &part);
      if (FAILED(hr)) return hr;
      hr = ATL::ComGuard([&] { parts_.push_back(part); });
      if (FAILED(hr)) return hr;
      // Inner new parts are made full as well; the final one gets its length below.
      if (static_cast<LONGLONG>(parts_.size()) < needed) {
        hr = part->SetSize(partSize);
        if (FAILED(hr)) return hr;
      }
    }
  }
  // The last part takes the remainder, from 1 byte to a full part: 2.5 GiB in 1 GiB parts leaves
  // 0.5 GiB for part 3.
  return parts_.back()->SetSize(size - partSize * (needed - 1));
}

HRESULT CMultiPhysicalByteArray::Flush() {
  HRESULT result = S_OK;
  ForEachPart([&](CPhysicalByteArray* part) {
    HRESULT hr = part->Flush();
    // A failure does not stop the loop, so later parts are still flushed, and the first error is
    // kept.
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

}  // namespace sorv::zss
