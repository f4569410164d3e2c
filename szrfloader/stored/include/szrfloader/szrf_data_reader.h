// SZRFDataReader: the reader of one SZRF sample stream of evenly spaced
// samples (one channel in one segment or sweep). Raw reads come from the
// stream; reduced reads are made by the framework from raw samples.
// Pre-reduced streams, copies for saving and the other reader kinds come
// with the channels of every kind.
//
// The stream's property block names the sample format word (bytes per
// sample in the high 16 bits, kind in the low 16); sample n (from 1) lies at
// byte (n - 1) x bytes per sample after the stream's discarded head.
//
// Threads: ReadData holds the reader lock for its whole run (the stream's
// seek-and-read pairs must not interleave).
#pragma once

#include <cstdint>

#include "StructuredStorage.h"
#include "model/recording_model.h"

namespace sorv::szrf {

// Sample format words of SZRF sample streams.
inline constexpr uint32_t kSampleInt16 = 0x20001;
inline constexpr uint32_t kSampleInt32 = 0x40001;
inline constexpr uint32_t kSampleFloat32 = 0x40002;
inline constexpr uint32_t kSampleFreq16 = 0x40003;
inline constexpr uint32_t kSampleAngle16 = 0x40004;
inline constexpr uint32_t kSampleInt64 = 0x80001;
inline constexpr uint32_t kSampleDouble64 = 0x80002;
inline constexpr uint32_t kSampleFreq32 = 0x80003;
inline constexpr uint32_t kSampleFreq64 = 0x100003;

// The VARTYPE a raw read of the format gives; VT_EMPTY when the format has
// none (unknown words, FREQ64).
VARTYPE RawTypeOfFormat(uint32_t format);

class SZRFDataReader : public model::DataReaderBase {
 public:
  // stream: the sample stream (held; may be null: every read then fails);
  // x0: the item's start; interval: its sample interval; count: its samples,
  // lowered to what the stream holds.
  SZRFDataReader(IZSSStream* stream, double x0, double interval, int64_t count);

  // E_INVALIDARG for first outside 1..count; 0x81048005 for a sample format
  // without a raw type; E_OUTOFMEMORY. Reduction 1 reads raw samples (FLOAT32
  // as VT_R8); a larger reduction is the framework's (pairs from raw chunks).
  HRESULT ReadData(DataSourceResultType type, int64_t first, int32_t count, int32_t reduction, int64_t last,
                   IDataSegment* owner, VARIANT* out) override;
  // trunc((t - x0) / interval + 0.0001).
  int64_t SampleIndexAtTime(double time) override;
  // Raw samples only: the request stays.
  HRESULT BestReductionFactor(int32_t* reduction) override;
  // No stored reduction levels yet: always raw (1), level -1.
  int32_t GetStoredReduction(int32_t request, int32_t* level) override;
  // (stream size - discarded) / bytes per sample.
  bool GetSampleCount(int64_t* count) override;
  uint32_t GetSampleFormat() override { return format_; }

  // count raw samples from sample first (1-based) as a vector of the raw
  // type; fewer when the stream ends; VT_EMPTY when none.
  HRESULT ReadRaw(int64_t first, int32_t count, VARIANT* out);

 private:
  ATL::ComPtr<IZSSStream> stream_;
  double x0_;
  double interval_;
  int64_t count_;
  int64_t size_ = 0;
  int64_t discarded_ = 0;
  uint32_t format_ = 0;
};

}  // namespace sorv::szrf
