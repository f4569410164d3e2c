// Linearization records of vertical normalisations.
#include "model/vnorm.h"

#include <algorithm>
#include <cstring>

#include "runtime/diagnostics.h"

namespace sorv::model {

using runtime::DiagnosticsAssert;
using runtime::kAssertInput;

namespace {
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
  std::vector<BYTE> record(begin, begin + std::min<size_t>(length, available));
  return std::unique_ptr<CDataLinearization>(new CDataLinearization(std::move(record)));
}

LONG CDataLinearization::Word(size_t offset) const {
  LONG value = 0;
  std::memcpy(&value, record_.data() + offset, sizeof value);
  return value;
}

int64_t CDataLinearization::DataBytes() const {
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
  std::memcpy(buffer, record_.data() + kHeaderSize, static_cast<size_t>(std::min<int64_t>(size, bytes)));
  return S_OK;
}

}  // namespace sorv::model
