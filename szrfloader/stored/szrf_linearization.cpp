// The "Linearization" stream of a recorder's administration storage.
#include "szrfloader/szrf_linearization.h"

#include "ErrorCodes.h"
#include "platform/atl.h"
#include "szrfloader/szrf_records.h"
#include "szrfloader/szrf_zss.h"

namespace sorv::szrf {

namespace {

// Bytes per counted item of a type; 0 for a type without a characteristic.
int64_t UnitOf(int32_t type) {
  // The validity check multiplies the item count by this size: ten items of type 1 need 80 bytes
  // after the head, ten of type 2 need 320.
  if (type == 1) return 8;
  if (type == 2) return 32;
  return 0;
}

}  // namespace

// The head holds the total length at byte 0, the id that FindById compares at 4, the type at 8 and
// the item count at 12. The size test comes first because the reads after it rely on a whole head.
bool IsLinearizationRecordValid(std::span<const uint8_t> record) {
  if (record.size() < static_cast<size_t>(kLinearizationHeadSize)) return false;
  const int64_t length = Int32At(record.data());
  if (length != static_cast<int64_t>(record.size())) return false;
  const int64_t unit = UnitOf(Int32At(record.data() + 8));
  if (unit == 0) return true;
  const int64_t count = Int32At(record.data() + 12);
  // Worked out in 64 bits, so a large 32-bit count cannot wrap round and pass. Bytes left over
  // after the items are accepted.
  return count >= 0 && kLinearizationHeadSize + count * unit <= length;
}

HRESULT CLinearizationInfos::Read(IZSSStorage* administration) {
  records_.clear();
  if (administration == nullptr) return S_OK;
  ATL::ComPtr<IZSSStream> stream;
  {
    // A recorder without linearizations has no such stream: asked quietly.
    KeepErrorInfo quiet;
    if (FAILED(administration->OpenStream(ATL::Bstr(kLinearizationStream), QuietFlags(zssFlags_OpenStreamReadOnly),
                                          &stream)))
      stream = nullptr;
  }
  if (!stream) return S_OK;
  RecordStream bytes;
  HRESULT hr = bytes.Open(stream);
  if (FAILED(hr)) return hr;
  HRESULT result = S_OK;
  int64_t remaining = bytes.Readable();
  while (remaining > 0) {
    uint8_t head[kLinearizationHeadSize];
    if (remaining < kLinearizationHeadSize || !bytes.Read(head, kLinearizationHeadSize))
      return RecordingError_BadSampleLayout;
    const int32_t length = Int32At(head);
    // Tested before the resize: the lower bound keeps the rest of the record from having a
    // negative size, and the upper bounds stop a damaged length from asking for huge memory.
    if (length < kLinearizationHeadSize || length > remaining || length > kLinearizationRecordCap)
      return RecordingError_BadSampleLayout;
    std::vector<uint8_t> record(head, head + kLinearizationHeadSize);
    record.resize(static_cast<size_t>(length));
    if (!bytes.Read(record.data() + kLinearizationHeadSize, length - kLinearizationHeadSize))
      return RecordingError_BadSampleLayout;
    remaining -= length;
    // A record with bad contents but a usable length is skipped, since the next head can still be
    // found; the error is returned at the end along with the good records. A bad length ends the
    // walk.
    if (IsLinearizationRecordValid(record))
      records_.push_back(std::move(record));
    else
      result = RecordingError_BadSampleLayout;
  }
  return result;
}

HRESULT CLinearizationInfos::FindById(uint32_t id, std::span<const uint8_t>* record) const {
  if (record == nullptr) return E_FAIL;
  *record = {};
  // Searched from the back, so of records with the same id the last one wins. An unknown id gives
  // an empty span and S_OK. The span points into records_ and is valid until the next Read.
  for (auto it = records_.rbegin(); it != records_.rend(); ++it) {
    if (UInt32At(it->data() + 4) == id) {
      *record = *it;
      break;
    }
  }
  return S_OK;
}

}  // namespace sorv::szrf
