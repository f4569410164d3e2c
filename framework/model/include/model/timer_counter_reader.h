// DataTimerCounterReaderBase: the framework's timer/counter reader, put by
// the timer/counter data source over a channel's reader. It decodes the
// inner reader's (count, ticks) words into scaled values (or scales angle
// values), and builds reduced pairs from decoded values.
#pragma once

#include "model/wrapping_reader.h"
#include "model/timer_counter_decoding.h"

namespace sorv::model {

class DataTimerCounterReaderBase : public DataWrappingReaderBase,
                                   public DataTimerCounterReaderCommon,
                                   public DataTimerCounterAngleReaderCommon {
 public:
  // Reads through `inner` (referenced while this reader lives), whose
  // settings (gate time, pulse and hold timeouts, channel type, sample
  // format) drive the decoding.
  explicit DataTimerCounterReaderBase(DataReaderBase* inner);

  // One read with a state of its own (see ReadDecoded).
  HRESULT ReadData(DataSourceResultType type, int64_t first, int32_t count, int32_t reduction, int64_t last,
                   IDataSegment* owner, VARIANT* out) override;
  // Forwarded to the inner reader (the base's answers without one).
  int32_t GetStoredReduction(int32_t request, int32_t* level) override;
  void GetParameterInfo(int32_t level, int32_t* firstRecordCount, uint32_t* layout) override;
  // Forwarded only when the inner reader's level holds timer/counter
  // statistics; otherwise S_OK with `out` untouched.
  HRESULT ReadParameter(int32_t level, int32_t recordBytes, int64_t firstRecord, int32_t recordCount,
                        VARIANT* out) override;
  // Forwarded to the inner reader (raw words, not decoded); always S_OK.
  HRESULT ProcessRange(IDataSegment* owner, uint32_t layout, int64_t first, int64_t count, int64_t last,
                       void* record, bool sums) override;

  // A read within `context`:
  //  - DataSourceResultType_Original: the inner reader's (count, ticks)
  //    pairs, the reduction ignored;
  //  - reduction >= 2: stored timer/counter statistics of the inner reader
  //    when it has them for that reduction (then only scaled), else reduced
  //    pairs of decoded values (ReadSamples over this reader, its chunks
  //    read within the same context);
  //  - otherwise the inner reader's words decoded: carry-in from before the
  //    chunk, conversion with scaling (and spreading with a known gate),
  //    filling with a known gate while the context's fill flag is set.
  // Angle samples (format 0x40004) are only scaled.
  HRESULT ReadDecoded(TimerCounterReadContext& context, DataSourceResultType type, int64_t first, int32_t count,
                      int32_t reduction, int64_t last, IDataSegment* owner, VARIANT* out);

  // The two reads of the decoding.
  HRESULT ReadRawWords(int64_t first, int32_t count, int64_t last, IDataSegment* owner, VARIANT* out) override;
  HRESULT ReadValuesWithoutFill(const TimerCounterReadContext& context, int64_t first, int32_t count, int64_t last,
                                IDataSegment* owner, VARIANT* out) override;
};

}  // namespace sorv::model
