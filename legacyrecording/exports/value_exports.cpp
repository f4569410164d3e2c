// A channel's value and raw sample at a time, and a recording's size
// estimate.
#include <algorithm>
#include <cmath>

#include "exports/exports.h"
#include "exports/void_number.h"
#include "model/channel_list.h"
#include "model/recording_error.h"

namespace sorv::legacy {

namespace {

// One side of the samples around a time.
struct Bracket {
  // The fields start void or invalid, and whatever the search cannot fill stays so; the callers
  // test time and yStep before they interpolate.
  double time = VoidValue();
  double y0 = VoidValue();
  double yStep = VoidValue();
  int16_t raw = kInvalidSample;
  // Set only on the first bracket of the search until that bracket is copied. Event channels get
  // no scaling, so their y0 and yStep remain void.
  bool event = false;
  double Value() const noexcept { return y0 + raw * yStep; }
};

// Raw samples first.. of norm set k of the channel (reduction 1), into
// values; the read's failure, error 10104 for a read without array.
HRESULT ReadSamples(IChannelGroup* group, IChannelInfo* channel, LONG k, LONG first, LONG count,
                    std::vector<int16_t>* values) {
  values->clear();
  SAFEARRAY* list = nullptr;
  // The group reads whole channel lists, so the single channel is wrapped in a list of one.
  HRESULT hr = MakeChannelList(channel, &list);
  if (FAILED(hr)) return hr;
  SAFEARRAY* data = nullptr;
  hr = group->GetMuxData(&list, k, first, count, 1, &data);
  // Destroyed before the result is looked at, so the list and its reference to the channel are
  // released on failure too.
  SafeArrayDestroy(list);
  if (FAILED(hr)) return hr;
  if (data == nullptr) return RaiseRecordingError(kErrorDataNotAvailable, IID_IChannelInfo);
  const auto* raw = static_cast<const int16_t*>(data->pvData);
  // The samples are copied out because the array is destroyed next.
  values->assign(raw, raw + data->rgsabound[0].cElements);
  SafeArrayDestroy(data);
  return S_OK;
}

// The samples of channel around time t (brackets[0] at or before it,
// brackets[1] after it), with their scaling.
HRESULT FindSamplesAroundTime(IChannelInfo* channel, double t, Bracket brackets[2]) {
  brackets[0] = brackets[1] = Bracket();
  VARIANT_BOOL eventFlag = VARIANT_FALSE;
  channel->get_EventChannel(&eventFlag);
  const bool event = eventFlag != VARIANT_FALSE;
  brackets[0].event = event;
  double end = 1e200;
  LONG scalingIndex = 0;
  ComPtr<IVNorms> vnorms;
  if (!event) {
    if (FAILED(channel->get_VNorms(&vnorms)) || !vnorms)
      return RaiseRecordingError(kErrorNoVerticalNormSets, IID_IChannelInfo);
    Scaling scaling;
    // The scaling is the vertical norm set in force at t. Its end time is kept, since the sample
    // after t may already belong to the next set.
    if (!ScalingAt(vnorms, t, &scaling)) return RaiseRecordingError(kErrorTimeOutOfRange, IID_IChannelInfo);
    end = scaling.endTime;
    brackets[0].y0 = scaling.y0;
    brackets[0].yStep = scaling.yStep;
    scalingIndex = scaling.index;
  }
  // Both samples start with the same scaling; time and raw are still unset here, so the second
  // bracket stays void unless a following sample is found.
  brackets[1] = brackets[0];

  ComPtr<IChannelGroup> group;
  HRESULT hr = channel->get_ChannelGroup(&group);
  if (FAILED(hr)) return hr;
  if (!group) return E_POINTER;
  ComPtr<IHNorms> hnorms;
  hr = GetHNorms(group, hnorms);
  if (FAILED(hr)) return hr;
  ComPtr<IHNorm> hnorm;
  if (FAILED(hnorms->GetLastStartingBefore(t, &hnorm)) || !hnorm)
    return RaiseRecordingError(kErrorInvalidNormSetIndex, IID_IChannelGroup);
  HNormFacts set;
  hr = HNormFactsOf(hnorm, &set);
  if (FAILED(hr)) return hr;
  // Written as a negated comparison so that a NaN step is refused too. The last sample lies at
  // length - 1 steps, and a time after it, such as in a gap before the next set, fails.
  if (!(set.xStep > 0.0) || !std::isfinite(set.xStep) || t < set.startTime ||
      t > set.startTime + (set.length - 1.0) * set.xStep)
    return E_FAIL;
  // The quotient of two finite values can still overflow (a tiny step).
  const double steps = std::trunc((t - set.startTime) / set.xStep);
  // Must come before the cast, which is undefined for a value that LONG cannot hold.
  if (!(steps >= 0.0 && steps <= set.length - 1.0)) return E_FAIL;
  const LONG m = static_cast<LONG>(steps);
  // With a start of 10, a step of 0.5 and t = 11.125, the quotient 2.25 gives m = 2 and a sample
  // time of 11.0.
  brackets[0].time = set.startTime + m * set.xStep;
  std::vector<int16_t> samples;
  // m counts from 0 but GetMuxData counts samples from 1, so m + 1 is the sample at or before t.
  // In the example, samples 3 and 4 are read, at 11.0 and 11.5.
  if (m + 1 < set.length) {
    hr = ReadSamples(group, channel, set.index, m + 1, 2, &samples);
    if (FAILED(hr)) return hr;
    if (samples.size() < 2) return RaiseRecordingError(kErrorDataNotAvailable, IID_IChannelInfo);
    brackets[0].raw = samples[0];
    brackets[1].raw = samples[1];
    brackets[1].time = set.startTime + (m + 1.0) * set.xStep;
  } else {
    // t falls on the last sample of this set, so its successor is the first sample of the next
    // set.
    hr = ReadSamples(group, channel, set.index, m + 1, 1, &samples);
    if (FAILED(hr)) return hr;
    if (samples.empty()) return RaiseRecordingError(kErrorDataNotAvailable, IID_IChannelInfo);
    brackets[0].raw = samples[0];
    // A missing successor is no error: the first sample alone answers a query at its exact time.
    // The second bracket keeps its void time, which stops the callers from interpolating.
    if (FAILED(ReadSamples(group, channel, set.index + 1, 1, 1, &samples)) || samples.empty()) return S_OK;
    brackets[1].raw = samples[0];
    ComPtr<IHNorm> next;
    if (SUCCEEDED(hnorms->get_Item(set.index + 1, &next)) && next) next->get_StartTime(&brackets[1].time);
  }
  // A second sample at or after the end of the first one's scaling is
  // scaled by the next set (the one that starts there).
  if (!event && brackets[1].time >= end) {
    // A void time is a NaN, which fails the comparison above, so a missing second sample never
    // gets here. If there is no next set, the first scaling stays.
    ComPtr<IVNorm> vnorm;
    if (SUCCEEDED(vnorms->get_Item(scalingIndex + 1, &vnorm)) && vnorm) {
      vnorm->get_Y0(&brackets[1].y0);
      vnorm->get_YStep(&brackets[1].yStep);
    }
  }
  return S_OK;
}

// The byte size a group of the recording takes from startTime to endTime.
double EstimateGroupSize(IChannelGroup* group, double startTime, double endTime) {
  double bytes = 0.0;
  ComPtr<IChannelInfos> channels;
  LONG channelCount = 0;
  if (SUCCEEDED(group->get_ChannelInfos(&channels)) && channels) channels->get_Count(&channelCount);
  for (LONG i = 1; i <= channelCount; ++i) {
    ComPtr<IChannelInfo> channel;
    ComPtr<IVNorms> vnorms;
    LONG sets = 0;
    if (FAILED(channels->get_Item(i, &channel)) || !channel || FAILED(channel->get_VNorms(&vnorms)) || !vnorms)
      continue;
    vnorms->get_Count(&sets);
    // A fixed part for the channel and one for each of its vertical norm sets, independent of the
    // time range.
    bytes += 40.0 + 24.0 * sets;
  }
  ComPtr<IHNorms> hnorms;
  if (FAILED(group->get_HNorms(&hnorms)) || !hnorms) return bytes;
  LONG count = 0;
  hnorms->get_Count(&count);
  ComPtr<IHNorm> first, last;
  // If no set starts before the range or ends after it, the search falls back to the first or last
  // set of the group.
  if (FAILED(hnorms->GetLastStartingBefore(startTime, &first)) || !first) hnorms->get_Item(1, &first);
  if (FAILED(hnorms->GetFirstEndingAfter(endTime, &last)) || !last) hnorms->get_Item(count, &last);
  if (!first || !last) return bytes;
  LONG from = 0, to = 0;
  first->get_Index(&from);
  last->get_Index(&to);
  for (LONG k = from; k <= to; ++k) {
    // Added before the checks below, so a set whose samples are skipped still counts with its
    // fixed part.
    bytes += 46.0;
    ComPtr<IHNorm> hnorm;
    HNormFacts set;
    if (FAILED(hnorms->get_Item(k, &hnorm)) || !hnorm || FAILED(HNormFactsOf(hnorm, &set)) || set.length <= 0) continue;
    const double end = set.startTime + (set.length - 1.0) * set.xStep;
    if (end < startTime) continue;
    // Sample numbers count from 1. For a set starting at 0 with step 0.5, a range from 2.25 to 4.0
    // gives samples 5 to 9; with two channels that is 5 * 2 * 2 = 20 bytes.
    const double firstSample = startTime > set.startTime ? std::trunc((startTime - set.startTime) / set.xStep + 1) : 1;
    const double lastSample = end > endTime ? std::trunc((endTime - set.startTime) / set.xStep + 1) : set.length;
    // A zero step can make the quotients infinite or NaN, and one such term would spoil the whole
    // sum.
    if (std::isfinite(firstSample) && std::isfinite(lastSample))
      bytes += (lastSample - firstSample + 1) * channelCount * 2.0;
  }
  return bytes;
}

}  // namespace

}  // namespace sorv::legacy

using namespace sorv::legacy;

// Interpolates linearly between the scaled samples on both sides of Time: with 4 at 11.0 and 6 at
// 11.5, the value at 11.125 is 4.5. When no value can be formed the result stays void and the call
// still returns S_OK.
HRESULT STDAPICALLTYPE LegacyRecording::GetValueAtTime(IChannelInfo* ChInfo, DOUBLE Time, DOUBLE* Result) {
  if (Result == nullptr) return E_POINTER;
  *Result = VoidValue();
  if (ChInfo == nullptr) return S_OK;
  // The guard's result is not used, so a caller learns of a failure only from the void result.
  ATL::ComGuard([&] {
    Bracket brackets[2];
    if (FAILED(FindSamplesAroundTime(ChInfo, Time, brackets)) || brackets[0].event) return;
    const Bracket& a = brackets[0];
    const Bracket& b = brackets[1];
    // An exact hit needs the first sample alone and so works on the last sample of a recording,
    // where the second bracket is void.
    if (Time == a.time) {
      if (!IsVoidValue(a.yStep)) *Result = a.Value();
    } else if (a.time != b.time && !IsVoidValue(b.time) && !IsVoidValue(a.yStep) && !IsVoidValue(b.yStep)) {
      *Result = a.Value() + (b.Value() - a.Value()) * (Time - a.time) / (b.time - a.time);
    }
  });
  return S_OK;
}

// Works like GetValueAtTime but on raw numbers, with kInvalidSample as the answer when there is
// none.
HRESULT STDAPICALLTYPE LegacyRecording::GetSampleAtTime(IChannelInfo* ChInfo, DOUBLE Time, SHORT* Result) {
  if (Result == nullptr) return E_POINTER;
  *Result = kInvalidSample;
  if (ChInfo == nullptr) return S_OK;
  ATL::ComGuard([&] {
    Bracket brackets[2];
    if (FAILED(FindSamplesAroundTime(ChInfo, Time, brackets))) return;
    const Bracket& a = brackets[0];
    const Bracket& b = brackets[1];
    if (!a.event && IsVoidValue(a.yStep)) return;
    // An event channel holds its sample until the next one, so it is never interpolated.
    if (Time == a.time || a.event) {
      *Result = a.raw;
      return;
    }
    if (IsVoidValue(b.yStep) || IsVoidValue(b.time) || a.time == b.time) return;
    // Interpolated in raw units and cut towards zero: 10 at 11.0 and 20 at 11.5 give 12.5 at
    // 11.125, returned as 12. The limits are symmetric because -32768 is the invalid sample, which
    // a computed result must not imitate. A NaN passes neither limit nor the finite test and
    // leaves the result invalid.
    const double r = a.raw + (b.raw - a.raw) * (Time - a.time) / (b.time - a.time);
    if (r > 32767.0)
      *Result = 32767;
    else if (r < -32767.0)
      *Result = -32767;
    else if (std::isfinite(r))
      *Result = static_cast<SHORT>(std::trunc(r));
  });
  return S_OK;
}

HRESULT STDAPICALLTYPE LegacyRecording::GetEstimatedTotalSize(IRecording* Recording, DOUBLE StartTime, DOUBLE EndTime,
                                                              LONG* Result) {
  if (Result == nullptr) return E_POINTER;
  *Result = 0;
  if (Recording == nullptr) return E_POINTER;
  return ATL::ComGuard([&]() -> HRESULT {
    HRESULT hr = S_OK;
    // A void start or end stands for the recording's own; if that is void too, there is no range
    // to estimate and the call fails.
    if (IsVoidValue(StartTime) && FAILED(hr = Recording->get_StartTime(&StartTime))) return hr;
    if (IsVoidValue(EndTime) && FAILED(hr = Recording->get_EndTime(&EndTime))) return hr;
    if (IsVoidValue(StartTime) || IsVoidValue(EndTime)) return E_FAIL;
    ComPtr<IChannelGroups> groups;
    if (FAILED(Recording->get_ChannelGroups(&groups)) || !groups) return S_OK;
    LONG count = 0;
    groups->get_Count(&count);
    double bytes = 0.0;
    for (LONG i = 1; i <= count; ++i) {
      ComPtr<IChannelGroup> group;
      // A group that cannot be fetched adds nothing, and the estimate goes on with the others.
      if (SUCCEEDED(groups->get_Item(i, &group)) && group) bytes += EstimateGroupSize(group, StartTime, EndTime);
    }
    // The result is in units of 1024 bytes, rounded up: 1025 bytes give 2 and 0 bytes give 0. It
    // is clamped before the cast because a double outside the range of LONG has no defined
    // conversion.
    const double kilobytes = std::floor((bytes + 1023.0) / 1024.0);
    *Result = static_cast<LONG>(std::clamp(kilobytes, 0.0, 2147483647.0));
    return S_OK;
  });
}
