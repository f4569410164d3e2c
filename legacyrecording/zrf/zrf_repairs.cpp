// Repairs of recordings of the old acquisition system, group by group: the
// triggers its event words mark, and void vertical norm sets over the
// invalid samples (0x8000) it wrote around scaling changes and at both ends.
// They run while the file opens, before any client holds its objects. Every
// search reads through GetMuxData and stops at a read that gives fewer
// samples than asked: a norm set may claim more samples than its stream
// holds.
#include <algorithm>
#include <cmath>

#include "exports/void_number.h"
#include "model/channel_list.h"
#include "zrf/zrf_group.h"

namespace sorv::legacy {

namespace {

// Tested on the first word of each block: when it is clear, the search of that norm set ends.
constexpr int16_t kArmedBit = 0x02;
constexpr int16_t kTriggerBit = 0x40;
// The first read is short, so a set that is not armed costs 10 samples and not a full block.
constexpr LONG kFirstTriggerBlock = 10;
constexpr LONG kTriggerBlock = 32768;
constexpr LONG kStretchBlock = 1000;
// The most samples examined at each end of the recording; a longer invalid run is voided for this
// stretch.
constexpr LONG kEdgeSamples = 100;

}  // namespace

// Sets and samples are numbered from 1. A failure gives an empty vector and a short read a shorter
// one, so callers compare the size with what they asked for.
std::vector<int16_t> CZrfChannelGroup::ReadChannel(CZrfChannelInfo* channel, LONG k, LONG first, LONG count) {
  std::vector<int16_t> samples;
  SAFEARRAY* list = nullptr;
  if (count <= 0 || FAILED(MakeChannelList(channel, &list))) return samples;
  SAFEARRAY* data = nullptr;
  const HRESULT hr = GetMuxData(&list, k, first, count, 1, &data);
  // Destroyed before the result is tested, so that the early return does not leak it.
  SafeArrayDestroy(list);
  if (FAILED(hr) || data == nullptr) return samples;
  const auto* values = static_cast<const int16_t*>(data->pvData);
  samples.assign(values, values + data->rgsabound[0].cElements);
  SafeArrayDestroy(data);
  return samples;
}

std::vector<ZrfTriggerTime> CZrfChannelGroup::FindTriggerTimes() {
  std::vector<ZrfTriggerTime> triggers;
  CZrfChannelInfo* source = FindChannelById(0);
  if (source == nullptr) return triggers;
  LoadHNorms();
  // Each norm set gives at most one trigger, the first word in it with the trigger bit.
  for (LONG k = 1, n = HNormCollection()->Count(); k <= n; ++k) {
    double start = 0.0, xStep = 0.0;
    LONG length = 0;
    if (!GetHNormInfo(k, &start, &xStep, &length)) break;
    LONG first = 1, want = kFirstTriggerBlock;
    for (;;) {
      const std::vector<int16_t> block = ReadChannel(source, k, first, want);
      if (block.empty() || (block[0] & kArmedBit) == 0) break;
      const auto hit = std::find_if(block.begin(), block.end(), [](int16_t w) { return (w & kTriggerBit) != 0; });
      if (hit != block.end()) {
        // Sample numbers start at 1, so sample n lies n - 1 steps after the start. A hit at index
        // 4 of the block that begins at 11 is sample 15, at start + 14 * xStep.
        triggers.push_back({start + (first + (hit - block.begin()) - 1.0) * xStep, xStep});
        break;
      }
      if (static_cast<LONG>(block.size()) < want) break;
      first += want;
      want = kTriggerBlock;
    }
  }
  return triggers;
}

void CZrfChannelGroup::VoidAroundNormChange(CZrfChannelInfo* channel, double t) {
  CURIHNorm* hnorm = HNormCollection()->LastStartingBefore(t);
  if (hnorm == nullptr) return;
  const LONG k = hnorm->Index();
  const LONG sets = HNormCollection()->Count();
  double gapStart = t, gapEnd = t;
  const double start = hnorm->StartTime(), xStep = hnorm->XStep();
  // The number of the sample at t: with start 10.0, step 0.5 and t 12.0 it is 4 + 1 = 5. The
  // minimum is taken in double, before the cast, so a t far beyond the set cannot overflow LONG.
  const LONG p = static_cast<LONG>(std::min<double>(hnorm->Length(), std::floor((t - start) / xStep) + 1.0));

  // Backward to the last valid sample before the change.
  bool found = false, cut = false;
  for (LONG set = k, position = p; set > 0 && !found && !cut;) {
    double s = 0.0, x = 0.0;
    LONG length = 0;
    GetHNormInfo(set, &s, &x, &length);
    while (position >= 1) {
      // Blocks end at position and move down: from 2500 they cover 1501 to 2500, 501 to 1500, then
      // 1 to 500.
      const LONG first = std::max<LONG>(1, position - kStretchBlock + 1);
      const std::vector<int16_t> block = ReadChannel(channel, set, first, position - first + 1);
      // In a short block the last valid sample cannot be told, so the search stops and gapStart
      // keeps the value reached so far.
      if (static_cast<LONG>(block.size()) < position - first + 1) {
        cut = true;
        break;
      }
      const auto valid = std::find_if(block.rbegin(), block.rend(), [](int16_t w) { return w != kInvalidSample; });
      if (valid != block.rend()) {
        const LONG q = first + static_cast<LONG>(block.rend() - valid) - 1;
        // Sample q lies at s + (q - 1) * x, so this is one step after it, the time of the first
        // invalid sample.
        gapStart = s + q * x;
        found = true;
        break;
      }
      position = first - 1;
    }
    if (found || cut) break;
    // The whole stretch down to the set's start is invalid: the gap takes it in, and the search
    // goes on from the last sample of the set before.
    gapStart = s;
    if (--set > 0) {
      GetHNormInfo(set, &s, &x, &length);
      position = length;
    }
  }

  // Forward to the first valid sample after it.
  found = cut = false;
  // Starts again from the sample at the change; later sets are searched from their first sample. A
  // set of length 0 would give p = 0, hence the maximum.
  for (LONG set = k, position = std::max<LONG>(p, 1); set <= sets && !found && !cut; position = 1) {
    double s = 0.0, x = 0.0;
    LONG length = 0;
    GetHNormInfo(set, &s, &x, &length);
    while (position <= length) {
      const LONG count = std::min<LONG>(kStretchBlock, length - position + 1);
      const std::vector<int16_t> block = ReadChannel(channel, set, position, count);
      if (static_cast<LONG>(block.size()) < count) {
        cut = true;
        break;
      }
      const auto valid = std::find_if(block.begin(), block.end(), [](int16_t w) { return w != kInvalidSample; });
      if (valid != block.end()) {
        // For index 20 of the block at 1001 this is sample 1021, at s + 1020 * x.
        gapEnd = s + (position + (valid - block.begin()) - 1.0) * x;
        found = true;
        break;
      }
      position += count;
    }
    if (found || cut) break;
    gapEnd = s + (length - 1.0) * x;
    ++set;
  }
  // When the sample at the change is itself valid, gapStart lies one step after it and gapEnd on
  // it, so nothing is inserted.
  if (gapEnd > gapStart) channel->InsertVoidVNorm(gapStart, gapEnd);
}

void CZrfChannelGroup::VoidInvalidStretches() {
  LoadChannels();
  LoadHNorms();
  CURIChannelInfos* channels = ChannelInfoCollection();
  for (LONG i = 1, n = channels->Count(); i <= n; ++i) {
    auto* channel = static_cast<CZrfChannelInfo*>(channels->At(i));
    if (channel->IsEventChannel()) continue;
    channel->LoadVNorms();
    // A copy, so that norms inserted in the loop neither shift the indexes nor add changes to
    // visit. Unlike VoidFillChannel, this method does not call SaveVNorms.
    const std::vector<ZrfVNormRecord> records = channel->Records();
    // The first record begins the channel and changes nothing, so the loop starts at the second.
    for (size_t r = 1; r < records.size(); ++r) VoidAroundNormChange(channel, records[r].startTime);
  }
}

bool CZrfChannelGroup::VoidFillChannel() {
  LoadChannels();
  LoadHNorms();
  CURIHNorms* hnorms = HNormCollection();
  const LONG sets = hnorms->Count();
  // Without a norm set there is no first or last set to take below.
  if (sets == 0) return false;
  CURIHNorm* first = hnorms->At(1);
  CURIHNorm* last = hnorms->At(sets);
  CURIChannelInfos* channels = ChannelInfoCollection();
  for (LONG i = 1, n = channels->Count(); i <= n; ++i) {
    auto* channel = static_cast<CZrfChannelInfo*>(channels->At(i));
    if (channel->IsEventChannel()) continue;
    channel->LoadVNorms();

    const std::vector<int16_t> head = ReadChannel(channel, 1, 1, std::min<LONG>(first->Length(), kEdgeSamples));
    const auto firstValid = std::find_if(head.begin(), head.end(), [](int16_t w) { return w != kInvalidSample; });
    // The count of invalid samples at the start, or the whole block when none is valid. With 3 of
    // them and a step of 0.5, the void norm covers 1.5 from the start, up to sample 4.
    const LONG leading = static_cast<LONG>(firstValid - head.begin());
    if (leading > 0) {
      channel->InsertVoidVNorm(first->StartTime(), first->StartTime() + first->XStep() * leading);
    }

    const LONG m = std::min<LONG>(last->Length(), kEdgeSamples);
    // A last set of 5000 samples is read from 4901; one of 40 is read whole, from 1.
    const LONG from = last->Length() - m + 1;
    const std::vector<int16_t> tail = ReadChannel(channel, sets, from, m);
    const auto lastValid = std::find_if(tail.rbegin(), tail.rend(), [](int16_t w) { return w != kInvalidSample; });
    if (!tail.empty() && lastValid != tail.rbegin()) {
      // q: the last valid sample's number in the set; the gap starts just
      // after it, or at the first sample read when all are invalid.
      const double gapStart = lastValid != tail.rend()
                                  ? last->StartTime() + (from + (tail.rend() - lastValid) - 1.0) * last->XStep()
                                  : last->StartTime() + (from - 1.0) * last->XStep();
      // The end is one step past the last sample, so that sample's own interval is covered too.
      channel->InsertVoidVNorm(gapStart, last->StartTime() + last->XStep() * last->Length());
    }
    channel->SaveVNorms();
  }
  // True means that there were norm sets to work on, not that a void norm was inserted.
  return true;
}

}  // namespace sorv::legacy
