// Timer/counter decoding: conversion with spreading, the carry into a chunk,
// filling of empty stretches, (count, ticks) arrays and angle words.
// Compiled with -ffp-contract=off: values are scaled as written.
#include "model/timer_counter_decoding.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <vector>

#include "platform/oleauto.h"
#include "model/reader_arrays.h"
#include "runtime/diagnostics.h"

namespace sorv::model {

using detail::ArrayAccess;
using detail::ArrayHolder;

namespace {

// One raw word split in two: the count from its low half and the ticks from its high half. A
// converted value is count / ticks.
struct Gate {
  double count;
  double ticks;
};

// Decodes word i of a raw array of the mapped type.
Gate DecodeWord(VARTYPE mapped, const void* raw, size_t i) {
  switch (mapped) {
    case VT_I2: {
      uint16_t w;
      std::memcpy(&w, static_cast<const std::byte*>(raw) + 2 * i, 2);
      // The count byte is signed, the ticks byte is not: 0x05FE gives count -2 and ticks 5.
      return {static_cast<double>(static_cast<int8_t>(w & 0xFF)), static_cast<double>(w >> 8)};
    }
    case VT_I4:
    case VT_UI4: {
      uint32_t w;
      std::memcpy(&w, static_cast<const std::byte*>(raw) + 4 * i, 4);
      // The mapped type decides only the sign of the count: 0x0003FFFF is count -1 as VT_I4 and
      // 65535 as VT_UI4, with 3 ticks in both cases.
      const double count = mapped == VT_I4 ? static_cast<double>(static_cast<int16_t>(w & 0xFFFF))
                                           : static_cast<double>(w & 0xFFFF);
      return {count, static_cast<double>(w >> 16)};
    }
    case VT_I8:
    case VT_UI8: {
      uint64_t w;
      std::memcpy(&w, static_cast<const std::byte*>(raw) + 8 * i, 8);
      const double count = mapped == VT_I8 ? static_cast<double>(static_cast<int32_t>(w & 0xFFFFFFFFu))
                                           : static_cast<double>(w & 0xFFFFFFFFu);
      return {count, static_cast<double>(w >> 32)};
    }
    default: return {0.0, 0.0};
  }
}

bool IsWordType(VARTYPE mapped) {
  return mapped == VT_I2 || mapped == VT_I4 || mapped == VT_UI4 || mapped == VT_I8 || mapped == VT_UI8;
}

// pulseTimeout x gate + 1 in 64 bits, the whole window for -1, within
// [1, kMaxTimerCounterWindow].
int64_t SearchWindow(int32_t timeout, int64_t gate) {
  if (timeout == -1) return kMaxTimerCounterWindow;
  // A timeout of 3 with a gate of 100 gives 301 samples, one more than the limit of 300 that the
  // searches count up to.
  const int64_t window = static_cast<int64_t>(timeout) * gate + 1;
  return std::clamp<int64_t>(window, 1, kMaxTimerCounterWindow);
}

size_t LeadingEmpty(const double* values, size_t n) {
  size_t k = 0;
  while (k < n && IsEmptyValue(values[k])) ++k;
  return k;
}

}  // namespace

// Negative counts are not empty; only the magnitude is tested.
bool IsEmptyValue(double value) { return std::isnan(value) || value == 0.0 || std::fabs(value) < DBL_EPSILON; }

// A result of 0 means no gate length: ConvertSamples then does not spread, and FindCarryIn and
// HoldValues return at once. A NaN gate time gives it without an assertion.
int64_t GateLengthInSamples(double gateTime, double sampleInterval) {
  if (std::isnan(gateTime)) return 0;
  const double gate = gateTime / sampleInterval;
  // Also catches a sample interval of 0, whose quotient is infinite or NaN. The cast below needs a
  // value in this range.
  if (!std::isfinite(gate) || gate < 1.0 || gate > static_cast<double>(kMaxTimerCounterWindow)) {
    SORV_ASSERT_MESSAGE(runtime::kAssertInput, "Gate time %g over sample interval %g gives no gate length", gateTime,
                        sampleInterval);
    return 0;
  }
  // Part samples are dropped: a gate of 2.5 samples becomes 2.
  return static_cast<int64_t>(std::trunc(gate));
}

// Mapping twice changes nothing, since VT_UI4 and VT_UI8 pass through. SumEmptyTicks relies on
// this when ConvertSamples hands it a type already mapped.
VARTYPE DataTimerCounterReaderCommon::MapSampleType(VARTYPE vt, int32_t channelType) {
  if (channelType != SZRF_TIMER_UNI_CHANNEL) return vt;
  if (vt == VT_I4) return VT_UI4;
  if (vt == VT_I8) return VT_UI8;
  if (vt == VT_I2) SORV_ASSERT_MESSAGE(runtime::kAssertInternal, "VT_I2 samples of a uni-directional timer/counter channel");
  return vt;
}

// Turns words into count / ticks. The ticks of a gap, a run of words with empty counts, are spread
// evenly over the gate samples after it. With gate 2 and words (4,2) (0,6) (3,3) (3,3), the 6
// ticks add 3 to each of the last two, for values 2, 0, 0.5, 0.5.
void DataTimerCounterReaderCommon::ConvertSamples(TimerCounterReadContext& context, VARTYPE type, const void* raw,
                                                  double* values, size_t n, int32_t channelType,
                                                  int32_t pulseTimeout, int64_t gate, double y0, double yStep,
                                                  int32_t reduction, double carriedTicks, int64_t carriedCount,
                                                  bool scale, bool spread) {
  // These samples are values already: they are only scaled, whatever the scale flag says, and
  // heldValue stays as it was.
  if (type == VT_R8) {
    const double* in = static_cast<const double*>(raw);
    for (size_t i = 0; i < n; ++i) values[i] = in[i] * yStep + y0;
    return;
  }
  SORV_ASSERT((type == VT_I2) || (type == VT_I4) || (type == VT_I8) || (type == VT_R8));
  SORV_ASSERT((channelType == SZRF_TIMER_UNI_CHANNEL) || (channelType == SZRF_TIMER_CHANNEL));
  SORV_ASSERT(!((type == VT_I2) && (channelType == SZRF_TIMER_CHANNEL)));
  const VARTYPE mapped = MapSampleType(type, channelType);
  if (!IsWordType(mapped)) return;
  const bool spreading = spread && gate > 0;
  // With a reduction each value is written twice, side by side, so values must have room for 2 *
  // n.
  const size_t width = reduction != 1 ? 2 : 1;
  double carried = carriedTicks;
  // A chunk can start in the middle of a spread. carriedCount then says how many samples still
  // take this share.
  double share = spreading ? carried / static_cast<double>(gate) : 0.0;
  int64_t countdown = carriedCount;
  bool inGap = false, gapShared = false;
  for (size_t i = 0; i < n; ++i) {
    const Gate g = DecodeWord(mapped, raw, i);
    double ticks = g.ticks;
    if (spreading) {
      if (IsEmptyValue(g.count)) {
        // Every empty word starts the countdown again, so the spread begins after the last word of
        // the gap.
        countdown = gate;
        inGap = true;
        gapShared = false;
      } else if (inGap) {
        if (!gapShared) {
          int64_t counter = 0;
          bool stop = false;
          // Done once for each gap, at its first value. carried may already hold ticks from before
          // the chunk, which are added to those found here.
          carried += SumEmptyTicks(mapped, raw, i, channelType, pulseTimeout, gate, &counter, &stop);
          share = carried / static_cast<double>(gate);
          gapShared = true;
        }
        ticks += share;
        // This sample has taken the last share, so the carried ticks are used up and must not
        // reach the next gap.
        if (countdown == 1) {
          inGap = false;
          countdown = gate;
          carried = 0.0;
          share = 0.0;
        } else {
          --countdown;
        }
      } else if (countdown > 0) {
        ticks += share;
        if (--countdown == 0) {
          carried = 0.0;
          share = 0.0;
        }
      } else {
        carried = 0.0;
        share = 0.0;
      }
    }
    // A word without ticks repeats the last value, which is scaled already and so is not scaled
    // again. The context takes it on into the next call.
    double value = context.heldValue;
    if (!IsEmptyValue(ticks)) {
      value = g.count / ticks;
      if (scale) value = value * yStep + y0;
    }
    context.heldValue = value;
    values[i * width] = value;
    if (width == 2) values[i * width + 1] = value;
  }
}

// Walks back from word n - 1 and adds ticks while the counts are empty. emptyCounter runs on
// through several calls, so FindCarryIn can follow a gap from block to block. If stop stays false,
// the gap may go on before the array.
double DataTimerCounterReaderCommon::SumEmptyTicks(VARTYPE type, const void* raw, size_t n, int32_t channelType,
                                                   int32_t pulseTimeout, int64_t gate, int64_t* emptyCounter,
                                                   bool* stop) {
  const VARTYPE mapped = MapSampleType(type, channelType);
  if (!IsWordType(mapped)) return 0.0;
  const bool unlimited = pulseTimeout == -1;
  const int64_t limit = static_cast<int64_t>(pulseTimeout) * gate;
  double sum = 0.0;
  for (size_t i = n; i-- > 0;) {
    // Tested before the word is taken: timeout 3 with gate 2 accepts six empty words, counting
    // those of earlier calls.
    if (!unlimited && *emptyCounter >= limit) {
      *stop = true;
      break;
    }
    const Gate g = DecodeWord(mapped, raw, i);
    if (!IsEmptyValue(g.count)) {
      *stop = true;
      break;
    }
    ++*emptyCounter;
    sum += g.ticks;
  }
  return sum;
}

// Looks before the chunk for a gap that reaches into it. It gives the ticks to carry, how many
// samples still take a share, and whether the chunk's leading gap may be filled.
HRESULT DataTimerCounterReaderCommon::FindCarryIn(const TimerCounterReadContext& context, int64_t first, int64_t last,
                                                  IDataSegment* owner, VARTYPE type, const void* raw, size_t n,
                                                  int32_t channelType, int32_t pulseTimeout, int32_t holdTimeout,
                                                  int64_t gate, double* carriedTicks, int64_t* carriedCount,
                                                  bool* fillStart) {
  *carriedTicks = 0.0;
  *carriedCount = 0;
  *fillStart = true;
  if (pulseTimeout == 0 || gate < 1 || n == 0 || !IsWordType(MapSampleType(type, channelType))) return S_OK;
  const int64_t e = std::max<int64_t>(1, gate);
  const int64_t window = SearchWindow(pulseTimeout, gate);

  // The chunk's values without scaling or spreading, in a copy of the read's
  // state: they only say which values are empty.
  std::vector<double> probe(n);
  // Works on a copy, since ConvertSamples changes heldValue and the real conversion still needs
  // the old one.
  TimerCounterReadContext probeContext = context;
  ConvertSamples(probeContext, type, raw, probe.data(), n, channelType, pulseTimeout, gate, 0.0, 1.0, 1, 0.0, 0,
                 false, false);
  const size_t h = LeadingEmpty(probe.data(), n);
  const bool startsEmpty = h > 0;

  int64_t p;
  if (!startsEmpty) {
    // Sample numbers start at 1, so there is no full gate of samples to look at before this chunk.
    if (first - e < 1) return S_OK;
    VARIANT before;
    VariantInit(&before);
    const HRESULT hr = ReadRawWords(first - e, static_cast<int32_t>(e), last, owner, &before);
    const VARTYPE beforeType = detail::ArrayTypeOf(before);
    ArrayHolder words(beforeType != VT_EMPTY ? before.parray : nullptr);
    // The holder takes the array when there is one; otherwise the variant still has to be cleared
    // here.
    if (words.get() == nullptr) VariantClear(&before);
    if (FAILED(hr)) return hr;
    const size_t count = detail::ElementCount(words.get());
    if (count == 0) return S_OK;
    std::vector<double> beforeValues(count);
    {
      ArrayAccess data(words.get());
      if (data.data() == nullptr) return S_OK;
      probeContext = context;
      ConvertSamples(probeContext, beforeType, data.data(), beforeValues.data(), count, channelType, pulseTimeout, gate, 0.0, 1.0, 1, 0.0, 0,
                     false, false);
    }
    if (!IsEmptyValue(beforeValues[0])) return S_OK;
    // The j samples left are those the spread has not reached. With gate 4 and one empty sample
    // followed by three values, three shares are used and one is left for the chunk.
    const int64_t j = static_cast<int64_t>(LeadingEmpty(beforeValues.data(), count));
    *carriedCount = j;
    // The gap ends just before first - e + j, so the first block is placed to end there too.
    p = first + j - window - e;
  } else {
    // The chunk itself starts in the gap, so the block ends just before it.
    p = first - window;
  }

  // Both counts begin with the chunk's own leading empty values. counter is held to the pulse
  // timeout, totalEmpty to the hold timeout.
  int64_t counter = static_cast<int64_t>(h);
  int64_t totalEmpty = static_cast<int64_t>(h);
  const int64_t holdLimit = static_cast<int64_t>(holdTimeout) * e;
  for (;;) {
    int64_t start = p, length = window;
    bool lastBlock = false;
    if (start < 1) {
      // Cuts off the part before sample 1: start -3 with length 10 covers -3 to 6 and becomes
      // start 1 with length 6.
      length -= 1 - start;
      start = 1;
      lastBlock = true;
    }
    if (length <= 0) break;
    VARIANT block;
    VariantInit(&block);
    const HRESULT hr = ReadRawWords(start, static_cast<int32_t>(length), last, owner, &block);
    const VARTYPE blockType = detail::ArrayTypeOf(block);
    ArrayHolder words(blockType != VT_EMPTY ? block.parray : nullptr);
    if (words.get() == nullptr) VariantClear(&block);
    if (FAILED(hr)) return hr;
    const size_t count = detail::ElementCount(words.get());
    if (count == 0 || !IsWordType(MapSampleType(blockType, channelType))) break;
    bool stop = false;
    {
      ArrayAccess data(words.get());
      if (data.data() == nullptr) break;
      const VARTYPE mapped = MapSampleType(blockType, channelType);
      // Counted apart from SumEmptyTicks, which stops at the pulse limit, while the hold limit
      // needs the whole run at the block's end.
      size_t trailing = 0;
      while (trailing < count && IsEmptyValue(DecodeWord(mapped, data.data(), count - 1 - trailing).count)) ++trailing;
      totalEmpty += static_cast<int64_t>(trailing);
      *carriedTicks += SumEmptyTicks(blockType, data.data(), count, channelType, pulseTimeout, gate, &counter, &stop);
    }
    p -= length;
    // Only a chunk that starts inside a gap has a leading gap to keep
    // empty; a negative hold timeout fills without limit and 0 not at all.
    if (startsEmpty && holdTimeout > 0 && totalEmpty > holdLimit) {
      *fillStart = false;
      // An entirely empty chunk has no value that could take the ticks, so the search can end
      // here.
      if (h == n) break;
    }
    if (stop || lastBlock) break;
  }
  return S_OK;
}

// Fills gaps backwards with the value that follows them. The search beyond the chunk must come
// first, as a gap at the chunk's end takes a value from there. A hold timeout of 0 leaves the
// values alone.
HRESULT DataTimerCounterReaderCommon::HoldValues(const TimerCounterReadContext& context, int64_t first, int64_t last,
                                                 IDataSegment* owner, size_t n, int32_t holdTimeout, int64_t gate,
                                                 double* values, bool fillStart) {
  if (holdTimeout == 0 || n == 0 || gate < 1) return S_OK;
  bool found = false;
  double nextValue = 0.0;
  int64_t nextSample = 0;
  const HRESULT hr =
      FindNextValue(context, first, last, owner, n, holdTimeout, gate, values, &found, &nextValue, &nextSample);
  if (FAILED(hr)) return hr;
  FillGaps(values, n, first, holdTimeout, gate, found, nextValue, nextSample, fillStart);
  return S_OK;
}

HRESULT DataTimerCounterReaderCommon::FindNextValue(const TimerCounterReadContext& context, int64_t first,
                                                    int64_t last, IDataSegment* owner, size_t n, int32_t holdTimeout,
                                                    int64_t gate, const double* values, bool* found,
                                                    double* nextValue, int64_t* nextSample) {
  *found = false;
  // Only a chunk that ends in a gap needs a value from beyond it. n must be at least 1, which
  // HoldValues checks.
  if (!IsEmptyValue(values[n - 1])) return S_OK;
  // A negative hold timeout has no limit: its blocks are the largest window
  // and the search ends with the data.
  const int64_t window = SearchWindow(holdTimeout < 0 ? -1 : holdTimeout, gate);
  // Timeout 2 with gate 10 gives limit 20 and window 21, so one full block is enough to see the
  // limit passed.
  const int64_t limit = static_cast<int64_t>(holdTimeout) * std::max<int64_t>(1, gate);
  int64_t position = first + static_cast<int64_t>(n);
  int64_t passed = 0;
  for (;;) {
    VARIANT block;
    VariantInit(&block);
    const HRESULT hr = ReadValuesWithoutFill(context, position, static_cast<int32_t>(window), last, owner, &block);
    ArrayHolder read(detail::ArrayTypeOf(block) == VT_R8 ? block.parray : nullptr);
    if (read.get() == nullptr) VariantClear(&block);
    if (FAILED(hr)) return hr;
    const size_t count = detail::ElementCount(read.get());
    if (count == 0) return S_OK;
    ArrayAccess data(read.get());
    if (data.data() == nullptr) return S_OK;
    const double* ahead = data.as<double>();
    for (size_t k = 0; k < count; ++k) {
      if (!IsEmptyValue(ahead[k])) {
        *found = true;
        *nextValue = ahead[k];
        *nextSample = position + static_cast<int64_t>(k);
        return S_OK;
      }
      // Counts only the empty values after the chunk; FillGaps adds those inside it.
      if (holdTimeout >= 0 && ++passed > limit) return S_OK;
    }
    // A block shorter than asked means the data has ended.
    if (static_cast<int64_t>(count) < window) return S_OK;
    position += static_cast<int64_t>(count);
  }
}

void DataTimerCounterReaderCommon::FillGaps(double* values, size_t n, int64_t first, int32_t holdTimeout,
                                            int64_t gate, bool found, double nextValue, int64_t nextSample,
                                            bool fillStart) {
  // Counted before the filling, which would hide where the leading gap ended.
  const size_t leading = LeadingEmpty(values, n);
  const bool unlimited = holdTimeout < 0;
  const int64_t limit = static_cast<int64_t>(holdTimeout) * gate;
  // The gap's length starts with its part beyond the chunk: first 101, n 50 and the next value at
  // 154 give 3, for samples 151 to 153.
  int64_t gapLength = found && IsEmptyValue(values[n - 1]) ? nextSample - static_cast<int64_t>(n) - first : 0;
  // Without a next value a gap at the end is filled with 0 and so stays empty.
  double fill = found ? nextValue : 0.0;
  size_t gapEnd = n - 1;  // the last value of the current gap
  bool overflowed = false;
  for (size_t i = n; i-- > 0;) {
    if (!IsEmptyValue(values[i])) {
      fill = values[i];
      gapLength = 0;
      overflowed = false;
      // At i = 0 this wraps around, but the loop ends there and gapEnd is not read again.
      gapEnd = i - 1;
      continue;
    }
    if (overflowed) continue;
    // With limit 3 and five empty values before a 7, three become 7; the fourth breaks the limit
    // and sets them back to 0. A gap is thus filled whole or not at all.
    if (unlimited || gapLength < limit) {
      values[i] = fill;
      ++gapLength;
    } else {
      // Too long a gap: what was filled of it goes back to 0, the rest keeps
      // its converted values.
      for (size_t k = i + 1; k <= gapEnd; ++k) values[k] = 0.0;
      overflowed = true;
    }
  }
  // FindCarryIn found that the leading gap, with its part before the chunk, is longer than the
  // hold timeout allows.
  if (!fillStart)
    for (size_t i = 0; i < leading; ++i) values[i] = 0.0;
}

// Replaces the words in place by (count, ticks) pairs of 32 bits. Another type returns 0 with the
// value untouched; 1 means failure, with the value cleared.
int DataTimerCounterReaderCommon::ToTimerArray(VARIANT* value, int32_t channelType) {
  const VARTYPE vt = value ? detail::ArrayTypeOf(*value) : static_cast<VARTYPE>(VT_EMPTY);
  if (!((vt == VT_I2) || (vt == VT_I4) || (vt == VT_I8))) {
    SORV_ASSERT((vt == VT_I2) || (vt == VT_I4) || (vt == VT_I8));
    return 0;
  }
  SORV_ASSERT((channelType == SZRF_TIMER_UNI_CHANNEL) || (channelType == SZRF_TIMER_CHANNEL));
  SORV_ASSERT(!((vt == VT_I2) && (channelType == SZRF_TIMER_CHANNEL)));
  const size_t n = detail::ElementCount(value->parray);
  const VARTYPE target = channelType == SZRF_TIMER_UNI_CHANNEL ? VT_UI4 : VT_I4;
  ArrayHolder pairs(n <= UINT32_MAX ? detail::CreatePairs(target, static_cast<uint32_t>(n)) : nullptr);
  if (pairs.get() == nullptr) {
    VariantClear(value);
    return 1;
  }
  {
    ArrayAccess words(value->parray);
    if (words.data() == nullptr) {
      VariantClear(value);
      return 1;
    }
    const VARTYPE mapped = MapSampleType(vt, channelType);
    auto* out = static_cast<uint32_t*>(pairs.get()->pvData);
    for (size_t i = 0; i < n; ++i) {
      const Gate g = DecodeWord(mapped, words.data(), i);
      // Goes through int64_t because a negative double has no defined conversion to unsigned.
      // Count -1 becomes 0xFFFFFFFF, which reads as -1 again in a VT_I4 array.
      out[2 * i] = static_cast<uint32_t>(static_cast<int64_t>(g.count));
      out[2 * i + 1] = static_cast<uint32_t>(static_cast<int64_t>(g.ticks));
    }
  }
  // The access to the old words has gone out of scope by now, before their array is destroyed.
  VariantClear(value);
  value->vt = static_cast<VARTYPE>(VT_ARRAY | target);
  value->parray = pairs.release();
  return 0;
}

// Arrays of other types are left as they are and give S_OK. Signed words are read as unsigned
// bits.
HRESULT ConvertAngleWords(VARIANT* value) {
  const VARTYPE vt = value ? detail::ArrayTypeOf(*value) : static_cast<VARTYPE>(VT_EMPTY);
  if (vt != VT_I4 && vt != VT_UI4) return S_OK;
  return detail::ReplaceArray(value, VT_R8, [](const void* words, void* angles, size_t n) {
    const uint32_t* in = static_cast<const uint32_t*>(words);
    auto* out = static_cast<double*>(angles);
    for (size_t i = 0; i < n; ++i) out[i] = DataTimerCounterAngleReaderCommon::AngleValue(in[i]);
  });
}

HRESULT ScaleTimerCounterValues(IDataSegment* owner, VARIANT* value) {
  const VARTYPE vt = value ? detail::ArrayTypeOf(*value) : static_cast<VARTYPE>(VT_EMPTY);
  if (vt != VT_I2 && vt != VT_I4 && vt != VT_UI4 && vt != VT_I8 && vt != VT_R4 && vt != VT_R8) return S_OK;
  // Without an owner these defaults make the call a plain conversion to double. With y0 10 and
  // step 0.5, a raw 4 becomes 12.
  double y0 = 0.0, yStep = 1.0;
  if (owner) owner->YRange(&y0, &yStep);
  return detail::ReplaceArray(value, VT_R8, [&](const void* data, void* scaled, size_t n) {
    auto* out = static_cast<double*>(scaled);
    // The argument's value is not used; its type alone selects how the raw array is read.
    auto scale = [&](auto tag) {
      using T = decltype(tag);
      const T* in = static_cast<const T*>(data);
      for (size_t i = 0; i < n; ++i) out[i] = static_cast<double>(in[i]) * yStep + y0;
    };
    switch (vt) {
      case VT_I2: scale(int16_t{}); break;
      case VT_I4: scale(int32_t{}); break;
      case VT_UI4: scale(uint32_t{}); break;
      case VT_I8: scale(int64_t{}); break;
      case VT_R4: scale(float{}); break;
      // Only VT_R8 gets here, as the check at the top lets no other remaining type through.
      default: scale(double{}); break;
    }
  });
}

}  // namespace sorv::model
