// The multiplexed data exports: scaled, resampled and reduced views of a
// group's raw samples, all read through IChannelGroup::GetMuxData.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "exports/exports.h"
#include "exports/void_number.h"
#include "model/recording_error.h"

namespace sorv::legacy {

namespace {

// Reads that GetResampledMuxData and GetReducedMuxData make at a time.
constexpr int64_t kReadItems = 10000;

// Scales the raw samples of one channel (every rows-th value from raw, the
// first at raw[0]) into out (the same stride). Runs share one vertical norm
// set: the set is looked up once per run. reduction > 1: the values are
// (max, min) pairs of reduction samples each.
void ScaleAnalog(IVNorms* vnorms, const HNormFacts& set, int64_t firstSample, int64_t reduction, const int16_t* raw,
                 double* out, int64_t items, int64_t rows) {
  const bool pairs = reduction > 1;
  for (int64_t done = 0; done < items;) {
    // Time of the first sample behind item done; sample numbers start at 1. With startTime 0,
    // xStep 0.001, firstSample 101, reduction 10 and done 5 it is (101 + 50 - 1) * 0.001 = 0.15.
    const double t = set.startTime + (firstSample + reduction * done - 1.0) * set.xStep;
    Scaling scaling;
    if (!ScalingAt(vnorms, t, &scaling)) {
      // No vertical norm set: nothing can be scaled.
      for (; done < items; ++done) {
        out[done * rows] = VoidValue();
        if (pairs) out[done * rows + 1] = VoidValue();
      }
      return;
    }
    // Samples from t up to, but not including, the end of the vertical set. The 0.1 absorbs
    // rounding: 0.3 / 0.1 comes out just below 3 in doubles, and a bare floor would lose a sample.
    const double samples = std::floor((scaling.endTime - t) / set.xStep + 0.1);
    // Counts the pairs that begin inside the set. With 25 samples left and reduction 10 that is
    // floor(24 / 10) + 1 = 3, and the third pair is scaled by this set although it reaches past
    // its end.
    double run = pairs ? (samples >= 1.0 ? std::floor((samples - 1.0) / reduction) + 1.0 : 1.0) : samples;
    // At least one item per run, or the outer loop would never advance. The negated test also
    // catches NaN.
    if (!(run >= 1.0)) run = 1.0;
    // Limited while still a double, because converting a run too large for int64_t would be
    // undefined.
    const int64_t n = static_cast<int64_t>(std::min<double>(run, static_cast<double>(items - done)));
    const bool invalid = IsVoidValue(scaling.yStep);
    const double y0 = scaling.y0, yStep = scaling.yStep;
    // A void step marks a stretch without valid scaling, so its items become void whatever the raw
    // values are.
    if (invalid) {
      for (int64_t i = done; i < done + n; ++i) {
        out[i * rows] = VoidValue();
        if (pairs) out[i * rows + 1] = VoidValue();
      }
    } else if (pairs) {
      for (int64_t i = done; i < done + n; ++i) {
        double high = y0 + raw[i * rows] * yStep;
        double low = y0 + raw[i * rows + 1] * yStep;
        // A negative step turns the order round: raw (100, -100) with step -0.5 and y0 0 gives
        // (-50, 50), which must be stored as (50, -50).
        if (yStep < 0) std::swap(high, low);
        out[i * rows] = high;
        out[i * rows + 1] = low;
      }
    } else if (rows == 1) {
      // One channel: contiguous, so the loop runs on vectors.
      for (int64_t i = done; i < done + n; ++i) out[i] = y0 + raw[i] * yStep;
    } else {
      for (int64_t i = done; i < done + n; ++i) out[i * rows] = y0 + raw[i * rows] * yStep;
    }
    done += n;
  }
}

// Whether a list element is an event channel (a missing one is analog).
bool IsEvent(IChannelInfo* channel) {
  VARIANT_BOOL event = VARIANT_FALSE;
  // Compared with VARIANT_FALSE because VARIANT_TRUE is -1, not 1.
  return channel != nullptr && SUCCEEDED(channel->get_EventChannel(&event)) && event != VARIANT_FALSE;
}

// The norm set HNormIndex of group: the failing HNorms call, 10202 without
// collection, missing (the error for a missing set) when it cannot be had.
HRESULT FindHNorm(IChannelGroup* group, LONG hnormIndex, UINT missing, HNormFacts* facts) {
  ComPtr<IHNorms> hnorms;
  HRESULT hr = GetHNorms(group, hnorms);
  if (FAILED(hr)) return hr;
  ComPtr<IHNorm> hnorm;
  // A failing get_Item and a null set both become the caller's error; failures of GetHNorms and
  // HNormFactsOf pass through unchanged.
  if (FAILED(hnorms->get_Item(hnormIndex, &hnorm)) || !hnorm) return RaiseRecordingError(missing, IID_IChannelGroup);
  return HNormFactsOf(hnorm, facts);
}

}  // namespace

}  // namespace sorv::legacy

using namespace sorv::legacy;

// Reads the whole request in one GetMuxData call, then scales it channel by channel into an array
// of doubles with the same interleaved layout.
HRESULT STDAPICALLTYPE LegacyRecording::GetScaledMuxData(IChannelGroup* ChGrp, SAFEARRAY** ChInfo, LONG HNormIndex,
                                                         LONG FirstSample, LONG ItemCount, LONG Reduction,
                                                         SAFEARRAY** Result) {
  if (Result == nullptr) return E_POINTER;
  *Result = nullptr;
  if (ChGrp == nullptr) return E_POINTER;
  return ATL::ComGuard([&]() -> HRESULT {
    HNormFacts set;
    HRESULT hr = FindHNorm(ChGrp, HNormIndex, kErrorNoHorizontalNormSets, &set);
    if (FAILED(hr)) return hr;
    if (set.length == 0) return RaiseRecordingError(kErrorNoSamples, IID_IChannelGroup);
    // Any Reduction below 2, zero and negative values included, is read as plain samples.
    const bool pairs = Reduction >= 2;
    MuxRead raw;
    hr = ReadMuxData(ChGrp, ChInfo, HNormIndex, FirstSample, ItemCount, pairs ? Reduction : 1, &raw);
    if (FAILED(hr)) return hr;
    // A read that succeeds without items is turned into an error here, so a success always has
    // data to scale.
    if (raw.items <= 0) return RaiseRecordingError(kErrorDataNotAvailable, IID_IChannelGroup);
    std::vector<ComPtr<IChannelInfo>> channels;
    hr = ListChannels(ChInfo, &channels);
    if (FAILED(hr)) return hr;
    const int64_t k = static_cast<int64_t>(channels.size());
    // Each item holds one value per channel, or a (max, min) pair per channel. For 3 channels with
    // reduction that is 6 rows, channel c at rows 2c and 2c + 1.
    const int64_t rows = pairs ? 2 * k : k;
    SAFEARRAY* array = NewArray(VT_R8, static_cast<ULONG>(rows), 0, static_cast<ULONG>(raw.items), 0);
    if (array == nullptr) return E_OUTOFMEMORY;
    auto* out = static_cast<double*>(array->pvData);
    const int16_t* values = raw.Data();
    for (int64_t c = 0; c < k; ++c) {
      IChannelInfo* channel = channels[static_cast<size_t>(c)];
      // Rows of a missing channel keep the zeros SafeArrayCreate filled them with.
      if (channel == nullptr) continue;
      const int64_t row = pairs ? 2 * c : c;
      // Event words are bit patterns, so they are copied unscaled. With a reduction nothing is
      // copied and their rows stay zero.
      if (IsEvent(channel)) {
        // Event words keep their bits in the low two bytes of each value.
        if (!pairs) {
          for (int64_t i = 0; i < raw.items; ++i) std::memcpy(&out[row + i * rows], &values[row + i * rows], 2);
        }
        continue;
      }
      ComPtr<IVNorms> vnorms;
      hr = channel->get_VNorms(&vnorms);
      // Passing values + row and out + row with stride rows lets ScaleAnalog walk a single
      // channel. If vnorms is null, the channel comes out void.
      ScaleAnalog(vnorms, set, FirstSample, pairs ? Reduction : 1, values + row, out + row, raw.items, rows);
    }
    *Result = array;
    return hr;
  });
}

HRESULT STDAPICALLTYPE LegacyRecording::GetResampledMuxData(IChannelGroup* ChGrp, SAFEARRAY** ChInfo, LONG HNormIndex,
                                                            LONG FirstSample, LONG ItemCount, LONG Reduction,
                                                            SAFEARRAY** Result) {
  if (Result == nullptr) return E_POINTER;
  // Leaves before *Result is cleared, so on S_FALSE the caller's pointer is untouched.
  if (ItemCount <= 0 || Reduction <= 0) return S_FALSE;
  *Result = nullptr;
  if (ChGrp == nullptr) return E_POINTER;
  // Nothing to thin out, so the raw read is passed straight through with its own HRESULT.
  if (Reduction == 1) return ChGrp->GetMuxData(ChInfo, HNormIndex, FirstSample, ItemCount, 1, Result);
  return ATL::ComGuard([&]() -> HRESULT {
    HNormFacts set;
    HRESULT hr = FindHNorm(ChGrp, HNormIndex, kErrorInvalidNormSetIndex, &set);
    if (FAILED(hr)) return hr;
    if (set.length <= 0) return RaiseRecordingError(kErrorNoSamples, IID_IChannelGroup);
    std::vector<ComPtr<IChannelInfo>> channels;
    hr = ListChannels(ChInfo, &channels);
    if (FAILED(hr)) return hr;
    const int64_t k = static_cast<int64_t>(channels.size());
    // One frame per Reduction samples, the first included: length 100, FirstSample 1 and Reduction
    // 10 give 99 / 10 + 1 = 10 frames, from samples 1, 11 and so on to 91.
    const int64_t frames =
        std::min<int64_t>(ItemCount, (static_cast<int64_t>(set.length) - FirstSample) / Reduction + 1);
    if (frames <= 0 || k == 0) return S_OK;
    // One channel gives a vector, several a channels by frames array.
    SAFEARRAY* array = NewArray(VT_I2, k == 1 ? 0 : static_cast<ULONG>(k), 0, static_cast<ULONG>(frames), 0);
    if (array == nullptr) return E_OUTOFMEMORY;
    auto* out = static_cast<int16_t*>(array->pvData);
    // Above kReadItems a block would hold just one wanted sample, so single samples are read
    // instead.
    const int64_t span = Reduction > kReadItems ? 1 : kReadItems;
    int64_t taken = 0;
    while (taken < frames) {
      // Worked out from the frames taken, so each read begins on a wanted sample. With Reduction 3
      // a full block of 10000 gives 3334 frames and the next one starts 10002 samples after
      // FirstSample.
      const int64_t first = FirstSample + taken * Reduction;
      if (first > 0x7FFFFFFF) break;
      MuxRead raw;
      // A failing or empty read ends the loop without an error; the frames taken so far are still
      // delivered.
      if (FAILED(ReadMuxData(ChGrp, ChInfo, HNormIndex, static_cast<LONG>(first), static_cast<LONG>(span), 1, &raw)) ||
          raw.items <= 0)
        break;
      const int16_t* values = raw.Data();
      for (int64_t at = 0; at < raw.items && taken < frames; at += Reduction, ++taken)
        std::memcpy(out + taken * k, values + at * k, static_cast<size_t>(k) * 2);
    }
    if (taken == 0) {
      SafeArrayDestroy(array);
      return S_OK;
    }
    // The array was sized for all frames, so the unfilled tail is cut off.
    if (taken < frames) CutLastRange(array, static_cast<ULONG>(taken));
    *Result = array;
    return S_OK;
  });
}

HRESULT STDAPICALLTYPE LegacyRecording::GetReducedMuxData(IChannelGroup* ChGrp, SAFEARRAY** ChInfo, LONG HNormIndex,
                                                          LONG FirstSample, LONG ItemCount, LONG Reduction,
                                                          LONG RequestReduction, SAFEARRAY** Result) {
  if (Result == nullptr) return E_POINTER;
  *Result = nullptr;
  if (ChGrp == nullptr || ChInfo == nullptr || *ChInfo == nullptr || Reduction <= 1 || RequestReduction <= 0)
    return E_INVALIDARG;
  return ATL::ComGuard([&]() -> HRESULT {
    HNormFacts set;
    HRESULT hr = FindHNorm(ChGrp, HNormIndex, kErrorInvalidNormSetIndex, &set);
    if (FAILED(hr)) return hr;
    // The product of three LONG values can exceed 64 bits, so it is formed in 128 and brought back
    // only after the limit by the samples left.
    const __int128 asked = static_cast<__int128>(ItemCount) * Reduction * RequestReduction;
    const int64_t raw =
        static_cast<int64_t>(std::min<__int128>(asked, static_cast<int64_t>(set.length) - FirstSample + 1));
    if (raw <= 0) return RaiseRecordingError(kErrorDataNotAvailable, IID_IChannelInfo);
    // Both counts round up, so a partial last group still counts. With raw 1000, RequestReduction
    // 4 and Reduction 10 there are 999 / 4 + 1 = 250 inputs and 249 / 10 + 1 = 25 outputs.
    const int64_t inputs = (raw - 1) / RequestReduction + 1;
    const int64_t outputs = std::min<int64_t>(ItemCount, (raw - 1) / RequestReduction / Reduction + 1);
    std::vector<ComPtr<IChannelInfo>> channels;
    hr = ListChannels(ChInfo, &channels);
    if (FAILED(hr)) return hr;
    const int64_t k = static_cast<int64_t>(channels.size());
    std::vector<bool> events(static_cast<size_t>(k));
    // Looked up once here, because the folding loop needs the answer for every value.
    for (int64_t c = 0; c < k; ++c) events[static_cast<size_t>(c)] = IsEvent(channels[static_cast<size_t>(c)]);
    // Both lower bounds are 1 here, while the other two exports use 0.
    SAFEARRAY* array = NewArray(VT_I2, static_cast<ULONG>(2 * k), 1, static_cast<ULONG>(outputs), 1);
    if (array == nullptr) return E_OUTOFMEMORY;
    auto* out = static_cast<int16_t*>(array->pvData);
    // With RequestReduction 1 the inputs are single samples, k per item, and each serves as both
    // max and min. Otherwise GetMuxData already delivers (max, min) pairs.
    const bool rawInputs = RequestReduction == 1;
    int64_t done = 0;  // inputs folded
    while (done < inputs) {
      const int64_t first = FirstSample + RequestReduction * done;
      const int64_t want = std::min(inputs - done, kReadItems);
      if (first > 0x7FFFFFFF) break;
      MuxRead read;
      hr = ReadMuxData(ChGrp, ChInfo, HNormIndex, static_cast<LONG>(first), static_cast<LONG>(want), RequestReduction,
                       &read);
      // A failed read discards everything folded so far, whereas GetResampledMuxData keeps what it
      // has.
      if (FAILED(hr)) {
        SafeArrayDestroy(array);
        return hr;
      }
      // A read that gives nothing more ends the folding there.
      if (read.items <= 0) break;
      const int16_t* values = read.Data();
      const int64_t stride = rawInputs ? k : 2 * k;
      for (int64_t i = 0; i < read.items; ++i, ++done) {
        // done runs on across reads, so a group may straddle two of them. With Reduction 7, output
        // 1428 takes inputs 9996 to 9999 from the first full read and 10000 to 10002 from the
        // next.
        const int64_t output = done / Reduction;
        const bool opens = done % Reduction == 0;
        int16_t* pair = out + output * 2 * k;
        for (int64_t c = 0; c < k; ++c) {
          const int16_t high = values[i * stride + (rawInputs ? c : 2 * c)];
          const int16_t low = values[i * stride + (rawInputs ? c : 2 * c + 1)];
          int16_t& max = pair[2 * c];
          int16_t& min = pair[2 * c + 1];
          // The first input of a group sets both values; folding into the zeros of a new array
          // would give a false max or min.
          if (opens) {
            max = high;
            min = low;
          } else if (events[static_cast<size_t>(c)]) {
            // Event words fold bit by bit: max has the bits set in at least one input, min those
            // set in all. Inputs 0101 and 0110 give 0111 and 0100.
            max = static_cast<int16_t>(max | high);
            min = static_cast<int16_t>(min & low);
          } else {
            max = std::max(max, high);
            min = std::min(min, low);
          }
        }
      }
      // A short read means the data has ended, so no further read is tried.
      if (read.items < want) break;
    }
    // Rounded up to include a group only partly folded: 23 inputs with Reduction 10 make 3
    // outputs.
    const int64_t made = (done + Reduction - 1) / Reduction;
    if (made == 0) {
      SafeArrayDestroy(array);
      return RaiseRecordingError(kErrorDataNotAvailable, IID_IChannelInfo);
    }
    if (made < outputs) CutLastRange(array, static_cast<ULONG>(made));
    *Result = array;
    return S_OK;
  });
}
