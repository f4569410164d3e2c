// Channel groups of a ZRF recording: loading and the multiplexed data.
#include "zrf/zrf_group.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "model/export_binder.h"
#include "model/recording_error.h"
#include "zrf/zrf_recording.h"
#include "zrf/zrf_stream.h"

namespace sorv::legacy {

namespace {

// Loads a group's norm sets, channel list and reduction factor on first use and serves its
// multiplexed samples. GetMuxData drives the data path: it checks the request, has OpenMuxData
// open the streams and read their indexes, then hands a reduction that is not stored to an export
// or reads blocks from which CopyColumns picks the wanted channels. The channel list has to be
// loaded before the data, because channelCount_ sets the size of a frame and factor_ names the
// reduced stream.
constexpr uint64_t kHNormRecordSize = 20;
constexpr int16_t kTagReductionFactor = 0x4000;
// A data block: up to this many items, and at most this many bytes.
constexpr int64_t kBlockItems = 4096;
constexpr int64_t kBlockBytes = 256 * 1024;

// Copies the values at the frame positions (1-based, in the caller's
// order) of items items of itemBytes bytes each into out, item after item:
// one int16 per channel, or a (max, min) pair of two with reduced.
void CopyColumns(const uint8_t* items, int64_t count, int64_t itemBytes, const std::vector<LONG>& positions,
                 bool reduced, int16_t* out) {
  // The last element of positions is not a channel, so there is one channel fewer than elements.
  const int64_t channels = static_cast<int64_t>(positions.size()) - 1;
  const int64_t width = reduced ? 2 : 1;  // int16 values a channel takes
  const int64_t stride = itemBytes / 2;   // int16 values an item holds
  const auto* values = reinterpret_cast<const int16_t*>(items);
  if (channels == 1) {
    // Positions count from 1: position 3 of reduced data starts at value (3 - 1) x 2 = 4 of the
    // item.
    const int16_t* column = values + (positions[0] - 1) * width;
    if (!reduced) {
      for (int64_t i = 0; i < count; ++i) out[i] = column[i * stride];
    } else {
      for (int64_t i = 0; i < count; ++i) {
        out[2 * i] = column[i * stride];
        out[2 * i + 1] = column[i * stride + 1];
      }
    }
    return;
  }
  // The row follows the caller's order: positions 3 and 1 put the item's third value first and its
  // first value second.
  for (int64_t i = 0; i < count; ++i) {
    const int16_t* item = values + i * stride;
    int16_t* row = out + i * channels * width;
    for (int64_t k = 0; k < channels; ++k) {
      const int16_t* value = item + (positions[k] - 1) * width;
      row[k * width] = value[0];
      if (reduced) row[k * width + 1] = value[1];
    }
  }
}

}  // namespace

CZrfChannelGroup::CZrfChannelGroup(CZrfRecording* recording, IStorage* data, int32_t number)
    : CURIChannelGroup(recording), zrf_(recording), data_(data), number_(number) {}

HRESULT CZrfChannelGroup::OpenGroupStorage() {
  std::lock_guard<std::recursive_mutex> lock(loading_);
  if (storage_) return S_OK;
  HRESULT hr = E_FAIL;
  storage_ = OpenChildStorage(data_, NumberedName(u"ChGroup", number_).c_str(), zrf_->AccessMode(), &hr);
  return hr;
}

// As the flag is set before the open, a failure is returned once and later calls give S_OK with no
// norm sets.
HRESULT CZrfChannelGroup::LoadHNorms() {
  std::lock_guard<std::recursive_mutex> lock(loading_);
  if (hnormsLoaded_) return S_OK;
  hnormsLoaded_ = true;
  OpenGroupStorage();
  HRESULT hr = E_FAIL;
  ComPtr<IStream> stream = OpenChildStream(storage_, u"HNorms02", zrf_->AccessMode(), &hr);
  if (!stream) return hr;
  ZrfReader reader(stream);
  int32_t count = 0;
  if (!reader.ReadInt32(&count)) return hr;
  const int64_t n = reader.BoundCount(count, kHNormRecordSize);
  for (int64_t i = 0; i < n; ++i) {
    double start = 0.0, xStep = 0.0;
    int32_t length = 0;
    // A record takes 20 bytes: two doubles and an int32. One cut short ends the list.
    if (!reader.ReadDouble(&start) || !reader.ReadDouble(&xStep) || !reader.ReadInt32(&length)) break;
    // A step that is not positive, or a time or length no sample position
    // can be computed from, ends the norm sets here.
    if (!std::isfinite(start) || !std::isfinite(xStep) || xStep <= 0.0 || length < 0) break;
    CreateHNorm(start, xStep, length);
  }
  return hr;
}

// The order of the numbers in "Config01" becomes the order of the channels in the collection.
HRESULT CZrfChannelGroup::LoadChannels() {
  std::lock_guard<std::recursive_mutex> lock(loading_);
  if (channelsLoaded_) return S_OK;
  channelsLoaded_ = true;
  OpenGroupStorage();
  ComPtr<IStream> stream = OpenChildStream(storage_, u"Config01", zrf_->AccessMode());
  if (!stream) return S_OK;
  ZrfReader reader(stream);
  bool ended = false;
  for (int32_t number : ReadConfigList(reader, &ended)) {
    auto* channel = new CURIChildObject<CZrfChannelInfo>(zrf_, this, storage_.Get(), number);
    // A channel that is not stored gets no place in the collection and is not counted in
    // channelCount_, so it takes no room in the frame size computed from it. IsStored reads the
    // channel's "Intern01" here.
    if (channel->IsStored()) {
      AddChannelInfo(channel);
      ++channelCount_;
    } else {
      delete channel;
    }
  }
  // The tagged items follow the list in the same stream, so the reader goes on to them only when
  // ReadConfigList reports the list as ended.
  if (ended) {
    WalkTaggedItems(reader, [&](int16_t tag, int32_t length, ZrfReader& value) {
      int32_t factor = 0;
      if (tag == kTagReductionFactor && length >= 4 && value.ReadInt32(&factor)) {
        // A factor below 2 means no reduced stream.
        factor_.store(factor >= 2 ? factor : 1, std::memory_order_relaxed);
      }
    });
  }
  return S_OK;
}

// Entries of 16 bytes hold two int64, others two int32 that are widened. An unreadable count gives
// an empty index, and an entry cut short ends it; GetMuxData reports a norm set beyond the index
// as data not available.
std::vector<ZrfIndexEntry> CZrfChannelGroup::ReadIndex(IStream* stream, uint64_t entrySize) {
  std::vector<ZrfIndexEntry> index;
  ZrfReader reader(stream);
  int32_t count = 0;
  if (!reader.ReadInt32(&count)) return index;
  const int64_t n = reader.BoundCount(count, entrySize);
  index.reserve(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    ZrfIndexEntry entry{};
    if (entrySize == 16) {
      if (!reader.ReadInt64(&entry.offset) || !reader.ReadInt64(&entry.count)) break;
    } else {
      int32_t offset = 0, items = 0;
      if (!reader.ReadInt32(&offset) || !reader.ReadInt32(&items)) break;
      entry = {offset, items};
    }
    index.push_back(entry);
  }
  return index;
}

HRESULT CZrfChannelGroup::OpenMuxData() {
  std::lock_guard<std::recursive_mutex> lock(loading_);
  // full_ doubles as the mark that the streams are open; it is set only once "MuxData02" did open.
  if (full_) return S_OK;
  OpenGroupStorage();
  LoadChannels();
  HRESULT hr = E_FAIL;
  ComPtr<IStream> full = OpenChildStream(storage_, u"MuxData02", zrf_->AccessMode(), &hr);
  if (!full) return hr;
  full_ = full;
  const LONG factor = factor_.load(std::memory_order_relaxed);
  bool testOldRule = false;
  if (factor != 1) {
    reduced_ = OpenChildStream(storage_, NumberedName(u"MuxData", factor).c_str(), zrf_->AccessMode(), &hr);
    testOldRule = reduced_ && zrf_->Version() == kVersionNone;
  }
  // Without a reduced stream the factor falls back to 1 and both members share the full-rate
  // stream and its index. GetMuxData then passes any other reduction to the export.
  if (!reduced_) {
    factor_.store(1, std::memory_order_relaxed);
    reduced_ = full_;
  }
  const uint64_t entrySize = zrf_->Version() >= kVersionZss ? 16 : 8;
  StreamSize(full_, &fullSize_);
  StreamSize(reduced_, &reducedSize_);
  fullIndex_ = ReadIndex(full_, entrySize);
  reducedIndex_ = reduced_.Get() == full_.Get() ? fullIndex_ : ReadIndex(reduced_, entrySize);
  if (testOldRule && !reducedIndex_.empty()) {
    // Old files may count the reduced offsets from the end of the index.
    const int64_t n = static_cast<int64_t>(reducedIndex_.size());
    // The size of the index itself: a 4-byte count and 8 bytes an entry.
    const int64_t head = 4 + 8 * n;
    const ZrfIndexEntry& last = reducedIndex_.back();
    // Counted from the end of the index, the last norm set must end exactly where the stream does,
    // at 4 bytes (max and min) per channel and item. With 2 entries, 3 channels and a last entry
    // of offset 1200 and count 100, that is 20 + 1200 + 1200 = 2420; in a stream of 2420 bytes the
    // offset 1200 becomes 1220. The 128-bit sum keeps large values from the file from overflowing.
    const __int128 expected =
        static_cast<__int128>(head) + last.offset + static_cast<__int128>(channelCount_) * last.count * 4;
    if (expected == static_cast<__int128>(reducedSize_)) {
      for (ZrfIndexEntry& entry : reducedIndex_) entry.offset += head;
    }
  }
  return hr;
}

// Searches by the number in the storage name, which can differ from the channel's place in the
// collection.
CZrfChannelInfo* CZrfChannelGroup::FindChannelById(int32_t number) {
  LoadChannels();
  CURIChannelInfos* channels = ChannelInfoCollection();
  for (LONG i = 1, n = channels->Count(); i <= n; ++i) {
    auto* channel = static_cast<CZrfChannelInfo*>(channels->At(i));
    if (channel->Number() == number) return channel;
  }
  return nullptr;
}

// On false the three outputs are left as they were.
bool CZrfChannelGroup::GetHNormInfo(LONG k, double* startTime, double* xStep, LONG* length) {
  LoadHNorms();
  CURIHNorm* hnorm = HNormCollection()->At(k);
  if (hnorm == nullptr) return false;
  *startTime = hnorm->StartTime();
  *xStep = hnorm->XStep();
  *length = hnorm->Length();
  return true;
}

STDMETHODIMP CZrfChannelGroup::GetBestReductionFactor(LONG /*HNormIndex*/, LONG* ReductionFactor) {
  if (ReductionFactor == nullptr) return E_POINTER;
  const LONG factor = factor_.load(std::memory_order_relaxed);
  // With a factor of 50, 120 becomes 100, while 30 stays 30.
  if (*ReductionFactor >= factor) *ReductionFactor = *ReductionFactor / factor * factor;
  return S_OK;
}

// HNormIndex and FirstSample count from 1. FirstSample is in full-rate samples even for a reduced
// request, whereas ItemCount is in items of the requested reduction.
STDMETHODIMP CZrfChannelGroup::GetMuxData(SAFEARRAY** ChInfo, LONG HNormIndex, LONG FirstSample, LONG ItemCount,
                                          LONG Reduction, SAFEARRAY** Result) {
  if (Result == nullptr) return E_POINTER;
  *Result = nullptr;
  if (FirstSample <= 0 || Reduction <= 0 || ChInfo == nullptr || *ChInfo == nullptr) return E_INVALIDARG;
  return ATL::ComGuard([&]() -> HRESULT {
    ObjectLock lock(this);
    ComPtr<IHNorms> hnorms;
    HRESULT hr = get_HNorms(&hnorms);
    if (FAILED(hr)) return hr;
    LONG count = 0;
    hnorms->get_Count(&count);
    if (HNormIndex < 1 || HNormIndex > count) return E_INVALIDARG;
    ComPtr<IHNorm> hnorm;
    hr = hnorms->get_Item(HNormIndex, &hnorm);
    if (FAILED(hr)) return hr;
    LONG length = 0;
    hnorm->get_Length(&length);

    hr = OpenMuxData();
    if (FAILED(hr)) return hr;
    const LONG factor = factor_.load(std::memory_order_relaxed);
    if (Reduction != 1 && Reduction != factor) {
      // Splits the reduction into a stored one and the rest: with a factor of 50, 200 is asked as
      // 4 times 50, while 120 is no multiple and is asked as 120 times 1. This method serves both
      // of these stored reductions itself.
      const LONG request = Reduction % factor == 0 ? factor : 1;
      const RecordingApi& api = BindRecordingApi();
      if (api.getReducedMuxData == nullptr) return E_NOTIMPL;
      return api.getReducedMuxData(this, ChInfo, HNormIndex, FirstSample, ItemCount, Reduction / request, request,
                                   Result);
    }

    std::vector<LONG> positions;
    hr = MapChannelPositions(*ChInfo, &positions);
    if (FAILED(hr)) return hr;
    const int64_t channels = static_cast<int64_t>(positions.size()) - 1;
    const bool reduced = Reduction != 1;
    const int64_t valueSize = reduced ? 4 : 2;
    const std::vector<ZrfIndexEntry>& index = reduced ? reducedIndex_ : fullIndex_;
    IStream* stream = reduced ? reduced_.Get() : full_.Get();
    const uint64_t streamSize = reduced ? reducedSize_ : fullSize_;
    // The norm set exists but has no data entry, so this is a data error and not an argument
    // error.
    if (static_cast<size_t>(HNormIndex) > index.size()) {
      return RaiseRecordingError(kErrorDataNotAvailable, IID_IChannelGroup);
    }
    const ZrfIndexEntry& entry = index[static_cast<size_t>(HNormIndex - 1)];

    // Items: those the norm set, the request, the index entry and the
    // stream's bytes all have.
    const int64_t firstItem = (static_cast<int64_t>(FirstSample) - 1) / Reduction;
    // For a length of 1000, FirstSample 101 and a reduction of 50, firstItem is 2 and items is 899
    // / 50 + 1 = 18, the rest of the 20 items.
    int64_t items = (static_cast<int64_t>(length) - FirstSample) / Reduction + 1;
    // This can go negative when the request starts behind the entry's last item; the clamp further
    // down turns that into an empty result.
    items = std::min<int64_t>({items, ItemCount, entry.count - firstItem});
    // A frame holds every stored channel of the group, not just the requested ones: 10 channels
    // take 20 bytes at full rate and 40 reduced.
    const int64_t frameBytes = channelCount_ * valueSize;
    const __int128 start = static_cast<__int128>(entry.offset) + static_cast<__int128>(firstItem) * frameBytes;
    // Keeps the division below from a zero divisor and the cast of start from a negative value or
    // one beyond the stream.
    if (frameBytes == 0 || channels == 0 || start < 0 || start >= static_cast<__int128>(streamSize)) {
      items = 0;
    } else {
      // Counts whole frames; a partial one at the end of the stream is left out.
      items = std::min<int64_t>(items, static_cast<int64_t>((streamSize - static_cast<uint64_t>(start)) / frameBytes));
    }
    items = std::max<int64_t>(items, 0);

    // One full-rate channel comes back as a vector counted from 0, anything else as a
    // two-dimensional array counted from 1.
    const bool vector = channels == 1 && !reduced;
    const int64_t rows = reduced ? 2 * channels : channels;
    SAFEARRAY* array = nullptr;
    if (vector) {
      array = SafeArrayCreateVector(VT_I2, 0, static_cast<ULONG>(items));
    } else {
      // A SAFEARRAY's first dimension varies fastest in memory, so with the rows first the items
      // lie one after the other, as CopyColumns writes them.
      SAFEARRAYBOUND bounds[2] = {{static_cast<ULONG>(rows), 1}, {static_cast<ULONG>(items), 1}};
      array = SafeArrayCreate(VT_I2, 2, bounds);
    }
    if (array == nullptr) return E_OUTOFMEMORY;
    ATL::SafeArray<SHORT> owned;
    // From here on an early return frees the array.
    owned.Attach(array);
    auto* out = static_cast<int16_t*>(array->pvData);

    // 100 channels at full rate make frames of 200 bytes, so a block takes 262144 / 200 = 1310
    // items; a frame larger than the limit is still read one at a time. The max covers a group
    // without channels, whose frames have 0 bytes.
    const int64_t blockItems = std::clamp<int64_t>(kBlockBytes / std::max<int64_t>(frameBytes, 1), 1, kBlockItems);
    std::vector<uint8_t> block(static_cast<size_t>(std::min(items, blockItems) * frameBytes));
    for (int64_t done = 0; done < items;) {
      const int64_t n = std::min(blockItems, items - done);
      size_t got = 0;
      hr = ReadAt(stream, static_cast<uint64_t>(start) + static_cast<uint64_t>(done * frameBytes), block.data(),
                  static_cast<size_t>(n * frameBytes), &got);
      if (FAILED(hr)) return hr;
      // A frame that came in part is dropped.
      const int64_t whole = static_cast<int64_t>(got) / frameBytes;
      CopyColumns(block.data(), whole, frameBytes, positions, reduced, out + done * rows);
      if (whole < n) {
        // The stream gave fewer bytes than it holds: keep what came.
        SAFEARRAYBOUND cut = {static_cast<ULONG>(done + whole), vector ? 0 : 1};
        // SafeArrayRedim changes the last dimension, here the items, so the rows stay. The lower
        // bound in cut matches the one the array was created with.
        owned.Detach();
        SafeArrayRedim(array, &cut);
        owned.Attach(array);
        break;
      }
      done += n;
    }
    *Result = owned.Detach();
    return S_OK;
  });
}

}  // namespace sorv::legacy
