// DataReaderBase: the abstract reader of one channel in one fragment or
// sweep, from which every loader's reader derives, with the framework's
// generic algorithms that build reduced (maximum, minimum) arrays and
// statistics from a reader's raw samples and its stored reduction levels.
//
// Sample numbers count from 1, from the first readable sample of the
// reader's stream; `last` is the last sample a call may read. Raw results are
// vectors; reduced results are 2 x N arrays of (maximum, minimum) pairs
// (for event readers (OR, AND)). No framework algorithm asks ReadData (or
// ReadChunk) for more than kMaxChunkItems items at a time.
//
// How a segment uses a reader (base = SampleIndexAtTime(start + shift), the
// 0-based index of the segment's first sample; n = its number of samples):
//   ReadData(type, base + First, ResultCount, Reduction, base + n, segment, out)
//   ReadScaled(base + First, ResultCount, base + n, segment, Y0, YStep, out)
//     (the same as ReadData with Double64 and reduction 1 followed by the
//     segment's scaling, in one pass and one chunk buffer)
//   MathCalculations(base + First, ResultCount, Reduction, base + n, segment,
//                    Min, Max, Sum, SumOfSquares)
// The owner segment must answer IDataSegment::YRange (Y0, YStep) and
// get_SampleInterval; readers call them on the reading thread, without any
// lock of the reader held by the framework.
//
// Threads: readers may be used from several threads at once. The framework
// algorithms take no lock and keep every state of a read in the caller's
// frame; loader readers take their reader lock (ReaderLock) inside their own
// ReadData.
#pragma once

#include <cstdint>

#include "RecordingInterface.h"
#include "model/ref_counted.h"
#include "model/sample_chunk.h"
#include "platform/sync.h"

namespace sorv::model {

class CDataSampleProcessor;

// The most items one framework call reads.
inline constexpr int32_t kMaxChunkItems = 100000;
// GetSampleFormat of a reader that has none.
inline constexpr uint32_t kNoSampleFormat = 0xFFFFFFFFu;

class DataReaderBase;

// What a format's floating-point samples are: physical values, handed out
// as stored (the scaling applies to integer samples only), or raw values
// scaled like integer samples (raw x YStep + Y0).
enum class FloatSamples { kPhysical, kScaled };

// What a full-rate scaled read does with each chunk of doubles once it is
// scaled, while the chunk is still in the cache (a linearization, a running
// minimum and maximum). Called on the reading thread, in sample order.
class ScaledChunkHook {
 public:
  virtual void Apply(double* values, size_t count) = 0;

 protected:
  ~ScaledChunkHook() = default;
};

// Where the framework's reductions take their chunks from: normally the
// reader's own ReadChunk; a reader that keeps a state per read passes its own
// source (see ReadSamplesFrom).
class ChunkSource {
 public:
  virtual HRESULT ReadChunk(DataSourceResultType type, int64_t first, int32_t count, int32_t reduction, int64_t last,
                            IDataSegment* owner, SampleChunk& chunk) = 0;

 protected:
  ~ChunkSource() = default;
};

class DataReaderBase : public CRefCountedObjectRoot<IRefCountedObject> {
 public:
  DataReaderBase();
  ~DataReaderBase() override;
  DataReaderBase(const DataReaderBase&) = delete;
  DataReaderBase& operator=(const DataReaderBase&) = delete;

  // ---- Operations of every reader, in slot order ----

  // Reads `count` results from sample `first`: with reduction 1 a vector of
  // samples, with reduction r > 1 a 2 x N array of one pair per r samples.
  // `out` is set to VT_EMPTY first; missing data is S_OK with VT_EMPTY.
  virtual HRESULT ReadData(DataSourceResultType type, int64_t first, int32_t count, int32_t reduction, int64_t last,
                           IDataSegment* owner, VARIANT* out) = 0;
  // The 0-based index of the sample at `time`.
  virtual int64_t SampleIndexAtTime(double time) = 0;
  // Lowers *reduction to one the reader serves best.
  virtual HRESULT BestReductionFactor(int32_t* reduction) = 0;
  // Statistics of a range (below, "Statistics").
  virtual HRESULT MathCalculations(int64_t first, int32_t resultCount, int32_t reduction, int64_t last,
                                   IDataSegment* owner, VARIANT* min, VARIANT* max, VARIANT* sum,
                                   VARIANT* sumOfSquares);
  // Whether stored timer/counter statistics serve the reduction; false here.
  virtual bool HasTimerCounterParameter(int32_t reduction);
  // Whether a stored level holds timer/counter statistics; false here.
  virtual bool IsTimerCounterParameter(int32_t level);
  // The largest stored reduction step that serves the request, with its
  // level (from 1) in *level; here the request itself and level -1 (none).
  virtual int32_t GetStoredReduction(int32_t request, int32_t* level);
  // The number of samples the level's first record summarises and the
  // level's record layout code; both 0 here.
  virtual void GetParameterInfo(int32_t level, int32_t* firstRecordCount, uint32_t* layout);
  // The stored records first (0-based) .. first + count - 1 of a level as
  // one VT_ARRAY|VT_I1 vector of bytes; here S_OK with VT_EMPTY.
  virtual HRESULT ReadParameter(int32_t level, int32_t recordBytes, int64_t firstRecord, int32_t recordCount,
                                VARIANT* out);
  // Accumulates samples first .. first + count - 1 (read in chunks of raw
  // samples) into `record` of the layout, which InitAccumulator starts.
  // E_FAIL when a chunk read gives nothing (the record keeps what was
  // accumulated); the failure of a read passes through.
  virtual HRESULT ProcessRange(IDataSegment* owner, uint32_t layout, int64_t first, int64_t count, int64_t last,
                               void* record, bool sums);
  // Timer/counter settings: gate time in seconds (NaN: none), pulse timeout
  // (0), hold timeout (-1), channel type (-1), sample format word (none).
  virtual double GetGateTime();
  virtual int32_t GetPulseTimeout();
  virtual int32_t GetHoldTimeout();
  virtual int32_t GetChannelType();
  virtual uint32_t GetSampleFormat();
  // The reader's sample count; false when it is not known.
  virtual bool GetSampleCount(int64_t* count) = 0;
  virtual bool IsEventReader();
  // The process-wide processor of the reader's samples.
  virtual const CDataSampleProcessor& GetSampleProcessor();

  // ---- Added by the framework ----

  // Reads one chunk as ReadData(type, first, count, reduction, last, owner)
  // would, into `chunk`. This default calls ReadData and holds its array;
  // readers that can read straight into memory override it and fill the
  // chunk's storage, so that one buffer serves a whole read. An empty chunk
  // with S_OK is the end of the data.
  virtual HRESULT ReadChunk(DataSourceResultType type, int64_t first, int32_t count, int32_t reduction, int64_t last,
                            IDataSegment* owner, SampleChunk& chunk);

  // ---- Framework algorithms ----

  // Reduced pairs on the fly: one (maximum, minimum) pair per `factor` units
  // of `step` samples, `resultCount` pairs from `first` (fewer where `last`
  // ends the range). A head (the samples from `first` to the end of a unit
  // that `first` does not start) is read as one pair. Chunks of step 1 are
  // raw samples reduced by the processor, chunks of a larger step are pairs
  // reduced further. The result has the element type of the first chunk; it
  // is allocated once and shrunk to the pairs produced. S_OK when anything
  // was processed (VT_EMPTY when nothing could be read), else the failure.
  HRESULT ReadSamples(int64_t first, int32_t resultCount, int32_t factor, int32_t step, int64_t last,
                      IDataSegment* owner, VARIANT* out);
  // Statistics records from a stored level: a 4 x N VT_R8 array of
  // (minimum, maximum, sum, sum of squares), one per `factor` records.
  // VT_EMPTY and S_OK without a stored level.
  HRESULT ReadSampleBlock(int64_t first, int32_t resultCount, int32_t factor, int32_t step, int64_t last,
                          IDataSegment* owner, VARIANT* out);
  // The stored records (VT_ARRAY|VT_I1 bytes) that cover `count` units of
  // `step` from `first`, with partial records at both ends recomputed from
  // raw samples for the part of the unit inside [first, last]. *layout gets
  // the level's layout code. E_FAIL without a stored level; a level whose
  // first-record count or layout is not valid gives 0x81048006 with error
  // info.
  HRESULT ReadReducedSamples(int64_t first, int32_t count, int32_t step, int64_t last, IDataSegment* owner,
                             uint32_t* layout, VARIANT* out);
  // The stored (maximum, minimum) pairs of `count` units of the stored step
  // `step` from `first`: ReadReducedSamples, each record handed out as its
  // layout's pair (StoredRecordsToPairs, sample_processor.h). Partial units
  // at either end are recomputed from raw samples. Its failures, or S_OK
  // with VT_EMPTY when no record came.
  HRESULT ReadStoredPairs(int64_t first, int32_t count, int32_t step, int64_t last, IDataSegment* owner, VARIANT* out);
  // The number of samples from `first` to the end of its unit when
  // `reduction` is the stored step; 0 without a stored level.
  int64_t ReducedCount(int64_t first, int32_t reduction);
  // Reads n samples from `first` as one pair (ReadData with count 1 and
  // reduction n, n lowered to last - first + 1) and appends it to buffer.
  // Returns the buffer position after the pair (unchanged when nothing was
  // read).
  BYTE* ReadSamplesToBuffer(int64_t first, int32_t n, int64_t last, IDataSegment* owner, BYTE* buffer,
                            size_t elementBytes);
  // Appends the first pair of an array to buffer: both values of a 2-row
  // array, the single value twice from a vector. Elements must be
  // elementBytes wide. Returns the position after it (unchanged otherwise).
  static BYTE* CopySafeArrayData(const VARIANT& array, BYTE* buffer, size_t elementBytes);
  // Accumulates an array's samples into a record by the reader's processor.
  void AccumulateBlock(uint32_t layout, const VARIANT& array, void* record, bool sums);
  // The sample type (low 16 bits) of a format word.
  static uint32_t SampleTypeOfFormat(uint32_t format) { return format & 0xFFFF; }

  // Full-rate doubles: `count` samples from `first` (fewer where `last`
  // ends the range), read in chunks into one VT_R8 vector allocated once:
  // integer samples become raw x yStep + y0; floating-point samples are
  // widened and copied as they are (physical values), or scaled like
  // integers when `floats` says so. S_OK with VT_EMPTY when nothing could
  // be read; a failure after some chunks keeps what was read.
  // With a hook, each chunk's doubles pass through it in place before the
  // next chunk is read.
  HRESULT ReadScaled(int64_t first, int32_t count, int64_t last, IDataSegment* owner, double y0, double yStep,
                     VARIANT* out, ScaledChunkHook* hook = nullptr, FloatSamples floats = FloatSamples::kPhysical);
  // The same values chunk by chunk into `hook` alone, in one buffer of one
  // chunk (no result is kept). `count` may exceed 32 bits. The number of
  // samples read goes to *read; S_OK when any was read (or none was asked
  // for), else the failure of the first read.
  HRESULT ScanScaled(int64_t first, int64_t count, int64_t last, IDataSegment* owner, double y0, double yStep,
                     ScaledChunkHook& hook, int64_t* read, FloatSamples floats = FloatSamples::kPhysical);
  // Full-rate samples as they come: `count` samples from `first` (fewer
  // where `last` ends the range), read in chunks of the given type into one
  // vector of the first chunk's element type, allocated once; a later chunk
  // of a narrower integer or float type is widened to it, one that cannot be
  // widened exactly ends the read. Chunks of pairs (one per sample, as
  // timer/counter readers give their (count, ticks) words at
  // DataSourceResultType_Original) make a 2 x n array instead. S_OK with
  // VT_EMPTY when nothing could be read; a failure after some chunks keeps
  // what was read.
  HRESULT ReadFullRate(DataSourceResultType type, int64_t first, int32_t count, int64_t last, IDataSegment* owner,
                       VARIANT* out);

  // The reader lock: loader readers hold it for the whole of their ReadData.
  CRITICAL_SECTION& ReaderLock() { return lock_; }

 protected:
  // ReadSamples with its chunks taken from `source`.
  HRESULT ReadSamplesFrom(ChunkSource& source, int64_t first, int32_t resultCount, int32_t factor, int32_t step,
                          int64_t last, IDataSegment* owner, VARIANT* out);

 private:
  CRITICAL_SECTION lock_;
};

}  // namespace sorv::model
