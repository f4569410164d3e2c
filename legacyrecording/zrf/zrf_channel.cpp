// Channels of a ZRF recording.
#include "zrf/zrf_channel.h"

#include <algorithm>
#include <cstring>

#include "exports/void_number.h"
#include "zrf/zrf_recording.h"
#include "zrf/zrf_stream.h"

namespace sorv::legacy {

namespace {

// Loads a channel's names, unit, flags and vertical scalings from its storage, and writes the
// scalings back after gaps were marked void. The internals load on the first interface request or
// through IsStored. LoadVNorms fills both records_ and the VNorms collection; InsertVoidVNorm then
// edits records_ alone, and SaveVNorms brings stream and collection in line with them. The load
// flags are set before reading, so a load that fails is not repeated.
constexpr int16_t kTagUnits = 100;
constexpr int16_t kTagStored = 101;
constexpr int16_t kTagEvent = 102;
// Three doubles: start time, y0 and yStep.
constexpr uint64_t kVNormRecordSize = 24;

}  // namespace

CZrfChannelInfo::CZrfChannelInfo(CZrfRecording* recording, CURIChannelGroup* group, IStorage* groupStorage,
                                 int32_t number)
    : CURIChannelInfo(group), recording_(recording), groupStorage_(groupStorage), number_(number) {}

// A failed open leaves storage_ null, so the next call tries again.
HRESULT CZrfChannelInfo::OpenChannelStorage() {
  if (storage_) return S_OK;
  HRESULT hr = E_FAIL;
  storage_ = OpenChildStorage(groupStorage_, NumberedName(u"Channel", number_).c_str(), recording_->AccessMode(), &hr);
  return hr;
}

void CZrfChannelInfo::LoadInternals() {
  std::lock_guard<std::recursive_mutex> lock(loading_);
  if (internalsLoaded_) return;
  internalsLoaded_ = true;
  OpenChannelStorage();
  ComPtr<IStream> stream = OpenChildStream(storage_, u"Intern01", recording_->AccessMode());
  if (!stream) return;
  std::u16string names[kChannelNames];
  std::u16string units;
  LONG eventFlag = 0;
  ZrfReader reader(stream);
  WalkTaggedItems(reader, [&](int16_t tag, int32_t length, ZrfReader& value) {
    int32_t number = 0;
    if (tag >= 0 && tag < kChannelNames) {
      value.ReadText(static_cast<uint64_t>(length), &names[tag]);
      // A name with tag 1 or higher makes this an event channel, unless a later kTagEvent item
      // says otherwise: the last item read wins.
      if (tag >= 1) eventFlag = 1;
    } else if (tag == kTagUnits) {
      value.ReadText(static_cast<uint64_t>(length), &units);
    } else if (tag == kTagStored && length >= 4 && value.ReadInt32(&number)) {
      stored_ = number;
    } else if (tag == kTagEvent && length >= 4 && value.ReadInt32(&number)) {
      eventFlag = number;
    }
  });
  // An event channel gets one name per bit from index 1 on and no unit; another channel gets name
  // 0 with its unit.
  if (eventFlag != 0) {
    for (int n = 1; n < kChannelNames; ++n) SetName(names[n].c_str(), nullptr, eventFlag, n);
  } else {
    SetName(names[0].c_str(), units.c_str(), 0, 0);
  }
}

bool CZrfChannelInfo::IsStored() {
  LoadInternals();
  std::lock_guard<std::recursive_mutex> lock(loading_);
  return stored_ != 0;
}

// The open's failure is reported by the first call alone; later calls return S_OK. A stream too
// short for its count gives S_OK and no records.
HRESULT CZrfChannelInfo::LoadVNorms() {
  std::lock_guard<std::recursive_mutex> lock(loading_);
  if (vnormsLoaded_) return S_OK;
  vnormsLoaded_ = true;
  OpenChannelStorage();
  HRESULT hr = E_FAIL;
  ComPtr<IStream> stream = OpenChildStream(storage_, u"VNorms01", recording_->AccessMode(), &hr);
  if (!stream) return hr;
  ZrfReader reader(stream);
  int32_t count = 0;
  if (!reader.ReadInt32(&count)) return S_OK;
  const int64_t n = reader.BoundCount(count, kVNormRecordSize);
  records_.reserve(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    ZrfVNormRecord r{};
    // A record cut short is dropped; those read before it stay.
    if (!reader.ReadDouble(&r.startTime) || !reader.ReadDouble(&r.y0) || !reader.ReadDouble(&r.yStep)) break;
    records_.push_back(r);
  }
  for (const ZrfVNormRecord& r : records_) CreateVNorm(r.y0, r.yStep, r.startTime);
  return S_OK;
}

std::vector<ZrfVNormRecord> CZrfChannelInfo::Records() {
  std::lock_guard<std::recursive_mutex> lock(loading_);
  return records_;
}

void CZrfChannelInfo::InsertVoidVNorm(double a, double b) {
  std::lock_guard<std::recursive_mutex> lock(loading_);
  // Relies on records_ being sorted by start time. A record that starts exactly at a counts as
  // inside the gap.
  auto first =
      std::find_if(records_.begin(), records_.end(), [&](const ZrfVNormRecord& r) { return r.startTime >= a; });
  const size_t i = static_cast<size_t>(first - records_.begin());
  // The scaling in force at a: the last record before it, else the first.
  const bool hasScaling = !records_.empty();
  // Copied before the insert below, which shifts the elements.
  const ZrfVNormRecord inForce = i > 0 ? records_[i - 1] : hasScaling ? records_.front() : ZrfVNormRecord{};
  records_.insert(records_.begin() + static_cast<std::ptrdiff_t>(i), ZrfVNormRecord{a, 0.0, VoidValue()});
  // The records that start inside the gap: the last of them moves to b,
  // the others go.
  size_t end = i + 1;
  while (end < records_.size() && records_[end].startTime <= b) ++end;
  // With records at 0, 10 and 11 and the gap 9 to 12, i is 1 and end is 4: the record at 10 goes
  // and the one at 11 moves to 12, leaving 0, 9 (void) and 12.
  if (end > i + 1) {
    records_[end - 1].startTime = b;
    records_.erase(records_.begin() + static_cast<std::ptrdiff_t>(i + 1),
                   records_.begin() + static_cast<std::ptrdiff_t>(end - 1));
  } else if (hasScaling) {
    // None started inside the gap: the scaling in force at a resumes at b,
    // so the void ends there.
    records_.insert(records_.begin() + static_cast<std::ptrdiff_t>(i + 1),
                    ZrfVNormRecord{b, inForce.y0, inForce.yStep});
  }
  changed_ = true;
}

// Clears records_ but leaves vnormsLoaded_ set, so a later LoadVNorms does not fill them again.
void CZrfChannelInfo::SaveVNorms() {
  std::lock_guard<std::recursive_mutex> lock(loading_);
  if (!changed_) return;
  OpenChannelStorage();
  if (storage_) {
    ComPtr<IStream> stream;
    if (SUCCEEDED(
            storage_->CreateStream(u"VNorms01", STGM_CREATE | STGM_WRITE | STGM_SHARE_EXCLUSIVE, 0, 0, &stream)) &&
        stream) {
      // A 4-byte count, then 24 bytes a record: two records take 52 bytes. The doubles start at
      // offset 4 and so are not aligned, hence memcpy.
      std::vector<uint8_t> bytes(4 + records_.size() * kVNormRecordSize);
      const int32_t count = static_cast<int32_t>(records_.size());
      std::memcpy(bytes.data(), &count, 4);
      for (size_t k = 0; k < records_.size(); ++k) {
        const double values[3] = {records_[k].startTime, records_[k].y0, records_[k].yStep};
        std::memcpy(bytes.data() + 4 + k * kVNormRecordSize, values, sizeof values);
      }
      WriteAt(stream, 0, bytes.data(), bytes.size());
    }
  }
  // Runs even when the stream could not be written, so the collection shows the repaired scalings
  // of a read-only file too.
  DeleteVNorms();
  for (const ZrfVNormRecord& r : records_) CreateVNorm(r.y0, r.yStep, r.startTime);
  records_.clear();
  changed_ = false;
}

}  // namespace sorv::legacy
