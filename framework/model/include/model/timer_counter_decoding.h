// Timer/counter decoding. A timer/counter channel stores per sample a pair
// (count, ticks): the events counted and the time base ticks over which they
// were counted; its value is count / ticks. Gates without events (count 0)
// carry ticks that belong to the next event, so the ticks of empty gates are
// spread over the next gate (G samples), and empty stretches are filled with
// the value that follows them, within timeouts given in gate periods.
//
// Raw words by VARTYPE (little-endian; channel type 3 counts signed, 4
// unsigned):
//   VT_I2  count int8 (low byte), ticks uint8 (high byte); asserted invalid
//   VT_I4  count int16 (uint16 for type 4) low half, ticks uint16 high half
//   VT_I8  count int32 (uint32 for type 4) low half, ticks uint32 high half
//   VT_R8  already a value
//
// Everything a read decides (the held value, the decode and fill flags) lives
// in a TimerCounterReadContext that the read owns and passes down, so that
// reads of one shared reader neither see each other's state nor race.
#pragma once

#include <cstddef>
#include <cstdint>

#include "RecordingInterface.h"
#include "platform/oaidl.h"

namespace sorv::model {

inline constexpr int32_t SZRF_TIMER_CHANNEL = 3;
inline constexpr int32_t SZRF_TIMER_UNI_CHANNEL = 4;
// The sample format word of angle samples.
inline constexpr uint32_t kAngleSampleFormat = 0x40004;
// The largest block of the backward and forward searches, and the largest
// gate (in samples) that counts as known.
inline constexpr int64_t kMaxTimerCounterWindow = 1000000;

// Whether a number is empty: NaN, 0 or of a magnitude below DBL_EPSILON.
bool IsEmptyValue(double value);

// The gate length in samples: trunc(gate time / interval) when that is a
// number from 1 to kMaxTimerCounterWindow; otherwise 0, unknown (no gate
// time, an interval of 0, a gate shorter than one sample or absurdly long),
// and spreading and filling are off.
int64_t GateLengthInSamples(double gateTime, double sampleInterval);

// The state of one decoded read.
struct TimerCounterReadContext {
  // The last value the conversion wrote; a sample without ticks repeats it.
  double heldValue = 0.0;
  // Cleared while a read only wants raw values.
  bool decode = true;
  // Cleared for the reader's own look-ahead reads of the fill step.
  bool fill = true;
};

// The decoding, for the readers that use it (the framework's
// DataTimerCounterReaderBase and the loaders' timer/counter readers). The
// reader supplies its two reads; everything else is here.
class DataTimerCounterReaderCommon {
 public:
  virtual ~DataTimerCounterReaderCommon() = default;

  // Raw words first .. first + count - 1 as an array VARIANT.
  virtual HRESULT ReadRawWords(int64_t first, int32_t count, int64_t last, IDataSegment* owner, VARIANT* out) = 0;
  // Decoded values first .. first + count - 1 (a VT_R8 array), read within
  // `context` with its fill flag cleared.
  virtual HRESULT ReadValuesWithoutFill(const TimerCounterReadContext& context, int64_t first, int32_t count,
                                        int64_t last, IDataSegment* owner, VARIANT* out) = 0;

  // The type used for decoding: VT_I4 -> VT_UI4 and VT_I8 -> VT_UI8 for
  // channel type 4; VT_I2 with type 4 asserts and stays; else unchanged.
  static VARTYPE MapSampleType(VARTYPE vt, int32_t channelType);

  // Converts n raw words (or VT_R8 values: x yStep + y0) into values. With
  // `spread` (and a known gate) the ticks of empty gates before a gap's end
  // are spread over the next `gate` samples, starting with carriedTicks and
  // carriedCount from before the chunk; ticks of at most pulseTimeout x gate
  // empty samples count (all for -1). A sample with ticks gives
  // count / ticks (x yStep + y0 with `scale`), one without repeats the held
  // value; the held value becomes the value. With reduction != 1 each value
  // is written twice (a pair), so values holds 2n.
  static void ConvertSamples(TimerCounterReadContext& context, VARTYPE type, const void* raw, double* values, size_t n,
                             int32_t channelType, int32_t pulseTimeout, int64_t gate, double y0, double yStep,
                             int32_t reduction, double carriedTicks, int64_t carriedCount, bool scale, bool spread);
  // Walks back from the last of n raw words while the count is empty and
  // *emptyCounter is below pulseTimeout x gate (always for -1), counting and
  // summing the ticks. A non-empty count or the limit sets *stop. Returns the
  // ticks.
  static double SumEmptyTicks(VARTYPE type, const void* raw, size_t n, int32_t channelType, int32_t pulseTimeout,
                              int64_t gate, int64_t* emptyCounter, bool* stop);
  // The ticks and countdown carried into a chunk that starts inside or just
  // after a gap, found by reading raw words backwards in blocks of
  // pulseTimeout x gate + 1 (at most kMaxTimerCounterWindow), and whether the
  // chunk's leading gap may be filled (false when, with a positive hold
  // timeout, the gap is longer than holdTimeout x gate). A failed read
  // returns its HRESULT (the carry found so far stays).
  HRESULT FindCarryIn(const TimerCounterReadContext& context, int64_t first, int64_t last, IDataSegment* owner,
                      VARTYPE type, const void* raw, size_t n, int32_t channelType, int32_t pulseTimeout,
                      int32_t holdTimeout, int64_t gate, double* carriedTicks, int64_t* carriedCount,
                      bool* fillStart);
  // Fills the empty values of a converted chunk with the value that follows
  // each gap while the gap is at most holdTimeout x gate long (always for a
  // negative hold timeout; nothing for 0); a longer gap is not filled. The
  // value after the chunk is read ahead (ReadValuesWithoutFill). Without
  // fillStart the chunk's leading gap becomes 0. A failed read returns its
  // HRESULT and leaves the values unfilled.
  HRESULT HoldValues(const TimerCounterReadContext& context, int64_t first, int64_t last, IDataSegment* owner,
                     size_t n, int32_t holdTimeout, int64_t gate, double* values, bool fillStart);
  // Replaces an array of raw words by a 2 x n array of (count, ticks): VT_I4
  // for channel type 3, VT_UI4 for type 4. Returns 0; 1 with the VARIANT
  // cleared when the array cannot be made or accessed. Other types assert
  // and stay.
  static int ToTimerArray(VARIANT* value, int32_t channelType);

 private:
  HRESULT FindNextValue(const TimerCounterReadContext& context, int64_t first, int64_t last, IDataSegment* owner,
                        size_t n, int32_t holdTimeout, int64_t gate, const double* values, bool* found,
                        double* nextValue, int64_t* nextSample);
  static void FillGaps(double* values, size_t n, int64_t first, int32_t holdTimeout, int64_t gate, bool found,
                       double nextValue, int64_t nextSample, bool fillStart);
};

// Angle samples.
class DataTimerCounterAngleReaderCommon {
 public:
  // 0 when bit 15 of the word is set, else its low 15 bits.
  static double AngleValue(uint32_t word) { return (word & 0x8000u) != 0 ? 0.0 : static_cast<double>(word & 0x7FFFu); }
};

// Replaces an array of 32-bit words (VT_I4, VT_UI4) by a VT_R8 array of the
// same shape of their angle values. Other values stay. E_OUTOFMEMORY when
// the new array cannot be made (the VARIANT is then cleared).
HRESULT ConvertAngleWords(VARIANT* value);
// Replaces a numeric array by a VT_R8 array of the same shape holding
// element x YStep + Y0 (the owner's YRange; 1 and 0 without owner).
HRESULT ScaleTimerCounterValues(IDataSegment* owner, VARIANT* value);

}  // namespace sorv::model
