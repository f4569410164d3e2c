// The reader of one wrapped channel in one legacy norm set: every read goes
// to the legacy group's GetMuxData for that channel alone, and the
// framework scales and reduces what comes back (model/data_reader.h).
//
// Sample numbers are the legacy library's: from 1 at the norm set's start.
// Reductions that are multiples of 500 read the aligned middle of a range
// from the legacy library's stored reduced data and reduce only the partial
// blocks at its ends (ReadAlignedReduced).
//
// Threads: a reader keeps no state of a read; the legacy group serialises
// its own GetMuxData calls.
#pragma once

#include <cstdint>
#include <limits>

#include "LegacyRecording.h"
#include "model/data_reader.h"
#include "platform/atl.h"

namespace sorv::adapters {

namespace legacy = ::LegacyRecording;

// The stored reduction of the legacy writer: reductions that are multiples
// of it take the aligned read.
inline constexpr int32_t kLegacyStoredReduction = 500;

// The largest sample count or position the legacy library takes (a LONG).
inline constexpr int64_t kMaxLegacyNumber = std::numeric_limits<LONG>::max();

class IRecordingDataReader : public model::DataReaderBase {
 public:
  // Over norm set normSet (its start t0 and sample interval dt, checked by
  // the recorder: finite, dt > 0) of channel: keeps a one-element channel
  // array (VT_DISPATCH, lower bound 1) and the channel's group.
  IRecordingDataReader(LONG normSet, double t0, double dt, legacy::IChannelInfo* channel);
  ~IRecordingDataReader() override;

  // VT_EMPTY and S_OK for last < first, a failing legacy read or samples
  // the legacy library cannot number (past 32 bits). A reduction that is a
  // multiple of 500 (and above 1) takes ReadAlignedReduced; any other is
  // the legacy result as it comes (VT_ARRAY | VT_I2: samples for reduction
  // 1, (maximum, minimum) pairs otherwise), count cut where last ends the
  // range.
  HRESULT ReadData(DataSourceResultType type, int64_t first, int32_t count, int32_t reduction, int64_t last,
                   IDataSegment* owner, VARIANT* out) override;
  // trunc((t - t0) / dt + 0.0001).
  int64_t SampleIndexAtTime(double time) override;
  // The legacy GetBestReductionFactor of the norm set.
  HRESULT BestReductionFactor(int32_t* reduction) override;
  // Not known: *count 0, false.
  bool GetSampleCount(int64_t* count) override;

  // count pairs of R samples from first (R a multiple of 500): a partial
  // block up to the next multiple of R as one pair (read through ReadData),
  // the whole blocks as the legacy stored pairs, and a trailing partial
  // block (when the count is not reached) as one pair asked of the legacy
  // library as one item. A 2 x m VT_I2 array (lower bounds 0) when a partial
  // block was read, else the middle as the legacy library gave it. S_OK with
  // VT_EMPTY when the middle read fails.
  HRESULT ReadAlignedReduced(int64_t first, int32_t count, int32_t reduction, int64_t last, IDataSegment* owner,
                             VARIANT* out);

 private:
  // GetMuxData of this channel; false (nothing in *result) on failure or
  // for numbers past 32 bits.
  bool MuxData(int64_t first, int64_t count, int64_t reduction, SAFEARRAY** result);

  LONG normSet_;
  double t0_;
  double dt_;
  SAFEARRAY* channels_ = nullptr;  // owned
  ATL::ComPtr<legacy::IChannelGroup> group_;
};

// The reader of an event channel: reduced items are the legacy (OR, AND)
// pairs, and the framework reduces its words with the event processor.
class IRecordingEventDataReader : public IRecordingDataReader {
 public:
  using IRecordingDataReader::IRecordingDataReader;
  bool IsEventReader() override { return true; }
  const model::CDataSampleProcessor& GetSampleProcessor() override;
};

}  // namespace sorv::adapters
