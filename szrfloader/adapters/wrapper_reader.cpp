// Reading a wrapped channel through the legacy group's GetMuxData.
#include "szrfloader/adapters/wrapper_reader.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "model/recorder_sweeps.h"
#include "model/sample_processor.h"

namespace sorv::adapters {

namespace {

// Owns a SAFEARRAY until it is handed on.
struct ArrayOwner {
  SAFEARRAY* array = nullptr;
  ~ArrayOwner() {
    if (array) SafeArrayDestroy(array);
  }
  // Clears the member while handing the array out, so the destructor does not destroy what the new
  // owner holds.
  SAFEARRAY* Release() { return std::exchange(array, nullptr); }
};

// The elements of an array (every dimension).
size_t ElementCount(SAFEARRAY* array) {
  size_t count = 1;
  for (UINT d = 0; d < array->cDims; ++d) count *= array->rgsabound[d].cElements;
  // Without dimensions the product would be the initial 1, so that case is answered with 0. Bounds
  // of 2 and 5 give 10.
  return array->cDims ? count : 0;
}

// The array's first pair: both values of a pair array, a single value twice.
bool FirstPair(SAFEARRAY* array, int16_t pair[2]) {
  // The element size is checked before the data is read as 16-bit values; other element sizes are
  // refused.
  if (array == nullptr || ElementCount(array) == 0 || array->cbElements != sizeof(int16_t)) return false;
  const auto* data = static_cast<const int16_t*>(array->pvData);
  pair[0] = data[0];
  pair[1] = ElementCount(array) >= 2 ? data[1] : data[0];
  return true;
}

}  // namespace

IRecordingDataReader::IRecordingDataReader(LONG normSet, double t0, double dt, legacy::IChannelInfo* channel)
    : normSet_(normSet), t0_(t0), dt_(dt) {
  // The array is 1-based, hence the put at index 1. SafeArrayPutElement takes its own reference,
  // which keeps the channel alive until the destructor destroys the array.
  SAFEARRAYBOUND bound = {1, 1};
  channels_ = SafeArrayCreate(VT_DISPATCH, 1, &bound);
  if (channels_ && channel) {
    LONG at = 1;
    SafeArrayPutElement(channels_, &at, static_cast<IDispatch*>(channel));
  }
  // With a null group the reader still constructs, but MuxData then refuses each read.
  if (channel && FAILED(channel->get_ChannelGroup(&group_))) group_ = nullptr;
}

IRecordingDataReader::~IRecordingDataReader() {
  if (channels_) SafeArrayDestroy(channels_);
}

int64_t IRecordingDataReader::SampleIndexAtTime(double time) {
  // The small addition makes up for rounding before the cast truncates: with t0 = 0 and dt = 0.1,
  // time 0.3 divides to 2.9999999999999996 and still has to give 3.
  const double index = (time - t0_) / dt_ + 0.0001;
  // A zero dt ends here as an infinity or NaN. The limit stays below the int64_t maximum of about
  // 9.22e18, so the cast cannot overflow.
  if (!std::isfinite(index) || std::fabs(index) > 9.0e18) return model::kNoSample;
  return static_cast<int64_t>(index);
}

HRESULT IRecordingDataReader::BestReductionFactor(int32_t* reduction) {
  if (reduction == nullptr) return E_POINTER;
  if (!group_) return S_OK;
  // The caller's value goes in as the starting point and is replaced only by a successful answer
  // of at least 1; without a group it stays as it was.
  LONG value = *reduction;
  const HRESULT hr = group_->GetBestReductionFactor(normSet_, &value);
  if (SUCCEEDED(hr) && value >= 1) *reduction = value;
  return hr;
}

bool IRecordingDataReader::GetSampleCount(int64_t* count) {
  if (count) *count = 0;
  return false;
}

bool IRecordingDataReader::MuxData(int64_t first, int64_t count, int64_t reduction, SAFEARRAY** result) {
  *result = nullptr;
  // The upper limits are tested before the casts to LONG below, and the lower ones keep sample
  // numbers 1-based and counts positive.
  if (!group_ || channels_ == nullptr || first < 1 || first > kMaxLegacyNumber || count < 1 ||
      count > kMaxLegacyNumber || reduction < 1 || reduction > kMaxLegacyNumber)
    return false;
  SAFEARRAY* channels = channels_;
  const HRESULT hr = group_->GetMuxData(&channels, normSet_, static_cast<LONG>(first), static_cast<LONG>(count),
                                        static_cast<LONG>(reduction), result);
  // A failing call may still have left an array behind. Destroying it keeps the rule that *result
  // is non-null exactly when true is returned.
  if (FAILED(hr) && *result) {
    SafeArrayDestroy(*result);
    *result = nullptr;
  }
  return SUCCEEDED(hr) && *result != nullptr;
}

HRESULT IRecordingDataReader::ReadData(DataSourceResultType, int64_t first, int32_t count, int32_t reduction,
                                       int64_t last, IDataSegment* owner, VARIANT* out) {
  if (out == nullptr) return E_POINTER;
  VariantInit(out);
  // An empty range succeeds with VT_EMPTY, and so does a read the legacy group refuses below.
  if (last < first || count < 1 || reduction < 1) return S_OK;
  if (reduction > 1 && reduction % kLegacyStoredReduction == 0)
    return ReadAlignedReduced(first, count, reduction, last, owner, out);
  int64_t items = count;
  // Cuts the item count to the range, counting a partial last item. If reduction 3 comes this way
  // with first 1, last 10 and count 5, then 9 / 3 + 1 = 4 items remain, the last covering sample
  // 10 alone.
  if (last < first + items * reduction - 1) items = (last - first) / reduction + 1;
  SAFEARRAY* result = nullptr;
  if (!MuxData(first, items, reduction, &result)) return S_OK;
  out->vt = VT_ARRAY | VT_I2;
  out->parray = result;
  return S_OK;
}

HRESULT IRecordingDataReader::ReadAlignedReduced(int64_t first, int32_t count, int32_t reduction, int64_t last,
                                                 IDataSegment* owner, VARIANT* out) {
  VariantInit(out);
  const int64_t r = reduction;
  if (count < 1 || last < first || first < 1) return S_OK;
  // Raw samples still to cover, split into head, whole blocks and tail. With r = 10, count = 3,
  // first = 8 and last = 25, raw is 18: the head takes 8 to 10, one whole block takes 11 to 20 and
  // the tail takes 21 to 25, giving three pairs.
  int64_t raw = std::min<int64_t>(int64_t{count} * r, last - first + 1);

  // The partial block before the first multiple of R, as one pair.
  int16_t head[2] = {0, 0};
  bool headTried = false, headRead = false;
  // Blocks start at samples 1, r + 1, 2r + 1 and so on, because sample numbers are 1-based.
  if ((first - 1) % r != 0) {
    const int64_t h = std::min<int64_t>(r - (first - 1) % r, last - first + 1);
    headTried = true;
    BYTE* end = ReadSamplesToBuffer(first, static_cast<int32_t>(h), last, owner, reinterpret_cast<BYTE*>(head),
                                    sizeof(int16_t));
    // An end pointer that has not moved means nothing was read, and the head pair is then left out
    // of the result.
    headRead = end != reinterpret_cast<BYTE*>(head);
    raw -= h;
    first += h;
  }
  const int64_t full = raw / r;
  const int64_t rest = raw % r;

  // The whole blocks, from the stored reduced data.
  ArrayOwner middle;
  // If the whole blocks cannot be read the answer stays empty, even when the head was read.
  if (full >= 1 && !MuxData(first, full, r, &middle.array)) return S_OK;

  // The trailing partial block, when the count is not reached: one item.
  int16_t tail[2] = {0, 0};
  bool tailRead = false;
  // A head that was tried uses one of the count items even if its read failed. With last = 100 in
  // the example above, rest is 7 but full is 2, so the count is reached and no tail is read.
  if (rest > 0 && full < int64_t{count} - (headTried ? 1 : 0)) {
    ArrayOwner trailing;
    if (MuxData(first + r * full, 1, rest, &trailing.array)) tailRead = FirstPair(trailing.array, tail);
  }

  // With no partial pair to join on, the library's own array is handed over without a copy.
  if (!headRead && !tailRead) {
    if (middle.array) {
      out->vt = VT_ARRAY | VT_I2;
      out->parray = middle.Release();
    }
    return S_OK;
  }
  // Rounds down to whole pairs, so 7 values contribute 6; an array with another element size
  // contributes none.
  const size_t middleValues = middle.array && middle.array->cbElements == sizeof(int16_t)
                                  ? ElementCount(middle.array) / 2 * 2
                                  : 0;
  const size_t pairs = (headRead ? 1 : 0) + middleValues / 2 + (tailRead ? 1 : 0);
  // The leftmost dimension varies fastest in a SAFEARRAY, so the two values of a pair lie side by
  // side and the parts can be copied one after another. At least one pair exists here, since a
  // head or tail was read.
  SAFEARRAYBOUND bounds[2] = {{2, 0}, {static_cast<ULONG>(pairs), 0}};
  SAFEARRAY* result = SafeArrayCreate(VT_I2, 2, bounds);
  if (result == nullptr) return E_OUTOFMEMORY;
  auto* values = static_cast<int16_t*>(result->pvData);
  if (headRead) values = std::copy(head, head + 2, values);
  if (middleValues) {
    const auto* from = static_cast<const int16_t*>(middle.array->pvData);
    values = std::copy(from, from + middleValues, values);
  }
  if (tailRead) std::copy(tail, tail + 2, values);
  out->vt = VT_ARRAY | VT_I2;
  out->parray = result;
  return S_OK;
}

const model::CDataSampleProcessor& IRecordingEventDataReader::GetSampleProcessor() {
  return model::CDataEventSampleProcessor::Instance();
}

}  // namespace sorv::adapters
