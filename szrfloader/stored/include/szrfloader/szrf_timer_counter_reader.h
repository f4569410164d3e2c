// The readers of timer/counter streams: the SZRF sample reader with the
// channel's timer/counter settings (the framework's timer/counter source
// decodes the words through them), and the refresh of the channel's
// statistics streams (records of {minimum, maximum, sum, sum of squares} of
// the decoded values of each block) when they were written by an older
// decoding.
#pragma once

#include <cstdint>

#include "szrfloader/szrf_data_reader.h"

namespace sorv::szrf {

// The record layout of statistics streams.
inline constexpr uint32_t kStatisticsLayout = 0x200002;
// The statistics version of the current decoding: counts and frequencies,
// angles.
inline constexpr uint8_t kStatisticsVersion = 3;
inline constexpr uint8_t kAngleStatisticsVersion = 2;

// What a timer/counter reader hands out for a read that answered `read`:
// at DataSourceResultType_Original with reduction 1, integer words become
// (count, ticks) pairs (2 x n, VT_I4 for channel type 3, VT_UI4 for 4);
// angle words (format 0x40004) and other results stay. `read`, or
// E_OUTOFMEMORY when the pairs cannot be made.
HRESULT TimerWordsAsPairs(HRESULT read, DataSourceResultType type, int32_t reduction, uint32_t format,
                          int32_t channelType, VARIANT* out);

class SZRFTimerCounterDataReader : public SZRFDataReader {
 public:
  // channelType: the stored "ChannelType" (3 or 4); gateTime (NaN: none)
  // and pulseTimeout of the channel.
  SZRFTimerCounterDataReader(IZSSStream* stream, IZSSStorage* reduced, double x0, double interval, int64_t count,
                             int32_t channelType, double gateTime, int32_t pulseTimeout);

  // At DataSourceResultType_Original with reduction 1: the stored words as
  // a 2 x n array of (count, ticks) pairs, VT_I4 for channel type 3 and
  // VT_UI4 for type 4 (angle samples and stored values stay as they are);
  // E_OUTOFMEMORY when the pairs cannot be made. Otherwise as
  // SZRFDataReader.
  HRESULT ReadData(DataSourceResultType type, int64_t first, int32_t count, int32_t reduction, int64_t last,
                   IDataSegment* owner, VARIANT* out) override;
  // The same pairs at DataSourceResultType_Original (through ReadData);
  // otherwise as SZRFDataReader.
  HRESULT ReadChunk(DataSourceResultType type, int64_t first, int32_t count, int32_t reduction, int64_t last,
                    IDataSegment* owner, model::SampleChunk& chunk) override;

  double GetGateTime() override { return gateTime_; }
  int32_t GetPulseTimeout() override { return pulseTimeout_; }
  int32_t GetChannelType() override { return channelType_; }
  // A stored level of the statistics layout written by the current decoding.
  bool IsTimerCounterParameter(int32_t level) override;
  bool HasTimerCounterParameter(int32_t reduction) override;
  // The current statistics version of the reader's format.
  uint8_t CurrentVersion() const;

  // Rewrites every statistics stream of another version from the decoded
  // values (decode: the framework's decoding of raw words into values,
  // given first and count). Only on writable streams; each stream's records
  // are written first, from its first held byte and its first-record
  // count, and its header last, so that a stream whose records could not
  // all be written keeps its old header (and is never used as current).
  // S_OK when nothing needed doing; the first failure otherwise.
  HRESULT RefreshStatistics(model::DataReaderBase& decoder);

 private:
  int32_t channelType_;
  double gateTime_;
  int32_t pulseTimeout_;
};

}  // namespace sorv::szrf
