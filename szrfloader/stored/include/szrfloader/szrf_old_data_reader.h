// SZRFOldDataReader: one channel of a sweep stored in the older interleaved
// layout ("Sweep n Data", 2-byte samples of all channels in blocks), read
// through its recorder.
#pragma once

#include <cstdint>

#include "model/recording_model.h"
#include "szrfloader/szrf_data_reader.h"

namespace sorv::szrf {

class SZRFRecorder;

class SZRFOldDataReader : public model::DataReaderBase, public ISZRFCopySource {
 public:
  // recorder: not held (the recorder outlives its sweeps' readers);
  // channel: 1-based; the sweep's timing and storage number.
  SZRFOldDataReader(SZRFRecorder* recorder, LONG channel, double x0, double interval, int64_t count,
                    int64_t storageNumber);

  // E_INVALIDARG for first outside 1..count; raw VT_I2 samples from the
  // recorder; reductions of 2 and more by the framework.
  HRESULT ReadData(DataSourceResultType type, int64_t first, int32_t count, int32_t reduction, int64_t last,
                   IDataSegment* owner, VARIANT* out) override;
  int64_t SampleIndexAtTime(double time) override;
  HRESULT BestReductionFactor(int32_t* reduction) override;
  bool GetSampleCount(int64_t* count) override;
  uint32_t GetSampleFormat() override { return kSampleInt16; }
  // A current-layout stream of INT16 samples; write failures are returned.
  HRESULT CopyToStorage(const CopyRequest& copy) override;

 private:
  SZRFRecorder* recorder_;
  LONG channel_;
  double x0_;
  double interval_;
  int64_t count_;
  int64_t storageNumber_;
};

}  // namespace sorv::szrf
