// Linearization records of vertical normalisations.
#include "model/vnorm.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "runtime/critical_section_guard.h"
#include "runtime/diagnostics.h"

namespace sorv::model {

using runtime::DiagnosticsAssert;
using runtime::kAssertInput;

namespace {
// Holds linearization records as raw bytes and keeps a locked list of normalisation entries
// ordered for lookup by time. A record is a header with four 32-bit fields at these offsets,
// followed by entries whose size depends on the type. Create copies and clips the bytes, and the
// getters decode them on demand through Word and DataBytes. The list stores its first entry inline
// and the later ones on the heap, with count_ covering both.
constexpr size_t kLengthOffset = 0;
constexpr size_t kIdentifierOffset = 4;
constexpr size_t kTypeOffset = 8;
constexpr size_t kCountOffset = 12;
constexpr int64_t kPolynomialEntryBytes = 8;
constexpr int64_t kSegmentEntryBytes = 32;
}  // namespace

std::unique_ptr<CDataLinearization> CDataLinearization::Create(const void* bytes, size_t available) {
  if (bytes == nullptr || available < kHeaderSize) return nullptr;
  uint32_t length = 0;
  std::memcpy(&length, static_cast<const BYTE*>(bytes) + kLengthOffset, sizeof length);
  if (length < kHeaderSize) return nullptr;
  const auto* begin = static_cast<const BYTE*>(bytes);
  // Trusts the stored length no further than the bytes at hand: length 100 with 60 available keeps
  // 60. Both are at least kHeaderSize by now, which Word and DataBytes rely on since they do not
  // check bounds.
  std::vector<BYTE> record(begin, begin + std::min<size_t>(length, available));
  return std::unique_ptr<CDataLinearization>(new CDataLinearization(std::move(record)));
}

LONG CDataLinearization::Word(size_t offset) const {
  LONG value = 0;
  std::memcpy(&value, record_.data() + offset, sizeof value);
  return value;
}

int64_t CDataLinearization::DataBytes() const {
  // Reads the count as unsigned and multiplies in 64 bits, so even the largest count times 32
  // cannot overflow.
  const int64_t count = static_cast<uint32_t>(Word(kCountOffset));
  int64_t bytes;
  switch (Word(kTypeOffset)) {
    case kPolynomial:
      bytes = count * kPolynomialEntryBytes;
      break;
    case kLinearSegments:
      bytes = count * kSegmentEntryBytes;
      break;
    default:
      return -1;
  }
  // Clips to what the record holds: four polynomial entries need 32 bytes, but with 20 after the
  // header the result is 20.
  return std::min<int64_t>(bytes, static_cast<int64_t>(record_.size() - kHeaderSize));
}

HRESULT CDataLinearization::GetType(LONG* type) const {
  if (type == nullptr) return E_FAIL;
  *type = Word(kTypeOffset);
  return S_OK;
}

HRESULT CDataLinearization::GetIdentifier(LONG* identifier) const {
  if (identifier == nullptr) return E_FAIL;
  *identifier = Word(kIdentifierOffset);
  return S_OK;
}

HRESULT CDataLinearization::GetDataSize(ULONG* size) const {
  if (size == nullptr) return E_FAIL;
  const int64_t bytes = DataBytes();
  if (bytes < 0) {
    DiagnosticsAssert(SORV_SOURCE_FILE, __LINE__, "Unknown linearization type", kAssertInput);
    return S_OK;
  }
  *size = static_cast<ULONG>(bytes);
  return S_OK;
}

HRESULT CDataLinearization::GetData(void* buffer, ULONG size) const {
  if (buffer == nullptr) return E_FAIL;
  const int64_t bytes = DataBytes();
  if (bytes < 0) {
    DiagnosticsAssert(SORV_SOURCE_FILE, __LINE__, "Unknown linearization type", kAssertInput);
    return S_OK;
  }
  // Copies the smaller of the two sizes and leaves the rest of buffer untouched; GetDataSize tells
  // how much there is.
  std::memcpy(buffer, record_.data() + kHeaderSize, static_cast<size_t>(std::min<int64_t>(size, bytes)));
  return S_OK;
}

// ---- VNormEntries -------------------------------------------------------------------

VNormEntries::VNormEntries() { InitializeCriticalSection(&lock_); }

VNormEntries::~VNormEntries() { DeleteCriticalSection(&lock_); }

HRESULT VNormEntries::Add(CDataVNorm&& entry) {
  runtime::CriticalSectionGuard guard(lock_);
  if (count_ == 0) {
    // An invalid entry is dropped with S_OK while the list is empty. Later entries are stored
    // without this check.
    if (entry.Valid == 0) return S_OK;
    first_ = std::move(entry);
    count_ = 1;
    return S_OK;
  }
  try {
    more_.reserve(more_.size() + 1);
    // Each later entry has its own allocation, so growing the vector moves pointers and not
    // entries, and addresses given out by GetAt stay good. count_ rises after this succeeds, so
    // running out of memory leaves the list as it was.
    more_.push_back(std::make_unique<CDataVNorm>(std::move(entry)));
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  ++count_;
  return S_OK;
}

// The lock is released on return, so the pointer is usable just until Clear. count is filled in
// even when index is out of range.
const CDataVNorm* VNormEntries::GetAt(int index, int* count) const {
  runtime::CriticalSectionGuard guard(lock_);
  if (count) *count = count_;
  if (index < 0 || index >= count_) return nullptr;
  return index == 0 ? &first_ : more_[static_cast<size_t>(index - 1)].get();
}

int VNormEntries::Count() const {
  runtime::CriticalSectionGuard guard(lock_);
  return count_;
}

// Relies on entries being added in ascending StartTime, as the scan stops at the first later one.
// With starts 0, 5 and 9, a time of 6 gives 1, and a time before 0 gives -1.
int VNormEntries::IndexAt(double t) const {
  runtime::CriticalSectionGuard guard(lock_);
  int index = -1;
  for (int i = 0; i < count_; ++i) {
    const CDataVNorm& entry = i == 0 ? first_ : *more_[static_cast<size_t>(i - 1)];
    if (entry.StartTime > t) break;  // a NaN start is not later
    index = i;
  }
  return index;
}

// Moves the contents into locals declared outside the locked block, so they are destroyed after
// the lock is released. Passing exclusive skips the lock, so the caller must then ensure that
// nobody else uses the list.
void VNormEntries::Clear(bool exclusive) {
  std::unique_ptr<CDataLinearization> linearization;
  std::vector<std::unique_ptr<CDataVNorm>> more;
  {
    std::optional<runtime::CriticalSectionGuard> guard;
    if (!exclusive) guard.emplace(lock_);
    if (count_ == 0) return;
    linearization = std::move(first_.Linearization);
    first_ = CDataVNorm();
    more.swap(more_);
    count_ = 0;
  }
}

}  // namespace sorv::model
