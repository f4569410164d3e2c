// CQRFDataReader: the samples of one channel in one sweep of a QRF
// recording, read from the channel's data stream (floats, or packed samples
// unpacked to 32-bit integers), and (maximum, minimum) pairs from the stored
// reduction levels that lie beside it in the sweep's parameter storage
// (docs/qrf-format.md). The framework's segments read through it
// (model/data_reader.h).
//
// Sample numbers count from 1 at the first readable sample of the stream
// (after its discarded head). A continuous reader's numbers are those of the
// stream; a sweep reader's start at the record's first sample, which lies
// firstSampleOffset samples into the stream. Level records cover blocks of
// `factor` samples aligned to absolute sample numbers (the sample at time t
// has the number round(t / interval)).
//
// Threads: the reads of one reader are serialised by its reader lock
// (recursive: reads of partial blocks re-enter it on the same thread); the
// streams it holds are used only under it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "JssStgInterface.h"
#include "model/data_reader.h"
#include "model/ref_counted.h"
#include "model/stream_bytes.h"
#include "platform/atl.h"
#include "qrf_records.h"

namespace sorv::qrf {

class CQRFDataReader : public model::DataReaderBase {
 public:
  // The sweep the reader reads, with the values the loader settled: the
  // start (recording time), the checked interval (SweepInterval), the
  // sample count (derived already when the record asked for it) and the
  // first-sample offset.
  struct Sweep {
    double start = 0;
    double interval = kDefaultInterval;
    int64_t count = 0;
    int64_t firstSampleOffset = 0;
  };

  // A new reader (no reference yet: the caller's CRefCountedPtr takes the
  // first) over the data stream, the levels of the parameter storage
  // (may be null) holding streams of the data stream's name, the sweep, the
  // channel id and the continuous flag. The count is cut to the samples the
  // stream holds. Levels whose identifier, factor (below 2) or record format
  // is not one the reader knows, or with fewer records than the stream's
  // samples need, are left out. Null (and the failure in *hr)
  // when the stream's facts cannot be read.
  static model::CRefCountedPtr<CQRFDataReader> Create(IJssStream* stream, IJssStorage* parameters,
                                                      const Sweep& sweep, int32_t channelId, bool continuous,
                                                      HRESULT* hr);

  // ---- DataReaderBase ----

  // count results from sample `first`: with reduction 1 a vector (VT_R4 for
  // floats, VT_I4 for packed samples); otherwise a 2 x N array of (maximum,
  // minimum) pairs: from the level of that factor, one pair a record that
  // meets the range (the framework's ReadStoredPairs: a first or last record
  // that the range covers only in part is recomputed from raw samples), or
  // from the framework's reduction over the largest level whose factor
  // divides the reduction (else over raw samples). Never past `last` or the
  // stream's samples; fewer results than asked shrink the array, none give
  // VT_EMPTY. E_INVALIDARG (error info)
  // for first < 1, reduction < 1 or count < 0;
  // RecordingError_SampleTypeNotReadable (error info) for a format the
  // reader does not read; a stream failure's HRESULT.
  HRESULT ReadData(DataSourceResultType type, int64_t first, int32_t count, int32_t reduction, int64_t last,
                   IDataSegment* owner, VARIANT* out) override;
  // Raw reads straight into the chunk's storage; the others as ReadData.
  HRESULT ReadChunk(DataSourceResultType type, int64_t first, int32_t count, int32_t reduction, int64_t last,
                    IDataSegment* owner, model::SampleChunk& chunk) override;
  // trunc((time - start) / interval + 0.0001), plus the first-sample offset
  // for a continuous reader; kNoSample for a time that gives no number.
  int64_t SampleIndexAtTime(double time) override;
  // Lowers *reduction to a multiple of the largest level factor not above
  // it (float data only; unchanged otherwise). ArgumentError_InvalidPosition
  // for a null pointer.
  HRESULT BestReductionFactor(int32_t* reduction) override;
  // The largest level factor not above the request, with its level number
  // (from 1); the request and -1 when none serves it (always for packed
  // data).
  int32_t GetStoredReduction(int32_t request, int32_t* level) override;
  // The samples of the level's first record from sample 1 on, and its
  // record format.
  void GetParameterInfo(int32_t level, int32_t* firstRecordCount, uint32_t* layout) override;
  // Records firstRecord .. of a level (counted from the record that holds
  // sample 1) as bytes, under the reader lock; fewer where the level ends,
  // VT_EMPTY for none. E_INVALIDARG for an unknown level, a record size that
  // is not the level's, or a negative position or count; a failed read of
  // nothing is reported (error info).
  HRESULT ReadParameter(int32_t level, int32_t recordBytes, int64_t firstRecord, int32_t recordCount,
                        VARIANT* out) override;
  // The levels hold no statistics: only the count of ResultCount 0 is
  // answered, everything else is VT_EMPTY.
  HRESULT MathCalculations(int64_t first, int32_t resultCount, int32_t reduction, int64_t last, IDataSegment* owner,
                           VARIANT* min, VARIANT* max, VARIANT* sum, VARIANT* sumOfSquares) override;
  uint32_t GetSampleFormat() override { return format_.word; }
  // The reader's last sample number: the sweep's samples, plus the offset
  // for a continuous reader.
  bool GetSampleCount(int64_t* count) override;

  // ---- For the loader ----

  int32_t GetChannelId() const { return channelId_; }
  // The sweep's samples after the cut to the stream.
  int64_t GetSweepSamples() const { return sweep_.count; }
  bool IsReadable() const { return format_.readable; }
  int32_t GetLevelCount() const { return static_cast<int32_t>(levels_.size()); }

 protected:
  CQRFDataReader() = default;

 private:
  struct Level {
    model::StreamBytes stream;
    LevelFormat format;
    int64_t discarded = 0;
    int64_t records = 0;
  };

  // The level of the largest factor not above reduction (float data only;
  // the first in element order among equals) and its number from 1; null
  // and 0 when none.
  const Level* SelectLevel(int32_t reduction, int32_t* number) const;
  // For a level of factor f: the samples of its first record (a partial
  // block when the stream's first sample does not start one), the record
  // that holds stream sample m (from 1), and the reader sample at which the
  // record that holds reader sample 1 ends.
  int64_t FirstRecordSamples(int64_t f) const;
  int64_t RecordOfStreamSample(int64_t m, int64_t f) const;
  int64_t FirstUnitEnd(int64_t f) const;
  // Up to n raw samples from reader sample `first` into target (4 bytes
  // each); *got the samples read.
  HRESULT ReadRaw(int64_t first, int64_t n, void* target, int64_t* got);
  // The samples from `first` a raw read may give: no more than n, than
  // reach `last`, or than the stream holds.
  int64_t RawLimit(int64_t first, int64_t n, int64_t last) const;
  HRESULT RawRead(int64_t first, int32_t count, int64_t last, VARIANT* out);
  // count pairs of the level from sample `first`: one a record that meets
  // first .. last (last cut to the stream's samples and to the count-th such
  // record), through the framework's ReadStoredPairs.
  HRESULT StoredPairs(const Level& level, int64_t first, int32_t count, int64_t last, IDataSegment* owner,
                      VARIANT* out);
  HRESULT Fail(HRESULT hr) const;

  model::StreamBytes stream_;
  std::vector<Level> levels_;
  SampleFormat format_;
  StreamSamples samples_;
  int64_t discarded_ = 0;
  Sweep sweep_;
  // Stream samples before reader sample 1 (a sweep reader's offset).
  int64_t skip_ = 0;
  // The absolute sample number of the stream's first readable sample.
  int64_t streamBase_ = 0;
  int32_t channelId_ = 0;
  bool continuous_ = false;
};

}  // namespace sorv::qrf
