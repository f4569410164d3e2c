// Timestamped data: DataAsyncReaderBase, the reader of a stream of
// timestamped records (each record starts with its 8-byte time) that the
// loaders derive their asynchronous readers from, and DataSegmentAsync, the
// segment of a calculated source, whose evenly spaced values the
// asynchronous sample converter makes from those records.
//
// The converter lives in the loader library, above the framework: the loader
// module hands the framework its maker (SetAsyncSampleConverterFactory) when
// it loads; without one, Waveform of such a segment answers E_OUTOFMEMORY.
#pragma once

#include <cstdint>

#include "RecordingLoaders.h"
#include "model/async_sample_extractor.h"
#include "model/data_reader.h"
#include "model/data_segment.h"
#include "platform/sync.h"

namespace sorv::model {

// Record indexes are absolute and 0-based: record i lies at byte i x record
// size of the stream, any discarded head included.
class DataAsyncReaderBase : public DataReaderBase {
 public:
  // Bytes per record; 0 when not known.
  virtual int32_t GetRecordSize() = 0;
  // Seconds added to every stored time to give recording time.
  virtual double GetTimeOffset() = 0;
  // The index of the record at or just before recording time `time`,
  // searched from byteOffset / record size records past the first readable
  // one; -1 when there is none.
  virtual int64_t FindSampleIndex(int64_t byteOffset, double time) = 0;
  // Up to `bytes` bytes from an absolute byte position as a VT_ARRAY | VT_I1
  // vector (shorter at the end of the data, VT_EMPTY when nothing is
  // there); a failed read's HRESULT.
  virtual HRESULT ReadBlock(int64_t position, int64_t bytes, VARIANT* out) = 0;
  // VT_R8: the value at recording time `time`, interpolated between the
  // record at or before it and the next; VT_EMPTY when there is none.
  virtual HRESULT GetValueAtTime(double time, IAsyncSampleExtractor* extractor, VARIANT* out) = 0;
  // The extractor's value of the record at or before `time`; VT_EMPTY when
  // there is none.
  virtual HRESULT ExtractValueAtTime(double time, IAsyncSampleExtractor* extractor, VARIANT* out) = 0;
};

// Makes a new asynchronous sample converter, with one reference for the
// caller, in *converter.
using AsyncSampleConverterFactory = HRESULT (*)(IAsyncSampleConverter** converter);
// Sets the module's maker of converters (null: none). Any thread.
void SetAsyncSampleConverterFactory(AsyncSampleConverterFactory factory);
AsyncSampleConverterFactory GetAsyncSampleConverterFactory();

// The segment of a calculated source: created as
// ParentChildImpl<DataSegmentAsync, DataSegmentsBase> with the source's
// extractor, which it holds with one reference.
class ATL_NO_VTABLE DataSegmentAsync : public DataSegmentBase {
 public:
  DataSegmentAsync(DataSegmentsBase* parent, IAsyncSampleExtractor* extractor);
  ~DataSegmentAsync() override;

  // Stores a copy of the calculation text and the conversion mode (a
  // ConversionMode: Repeat 1, Interpolate 2, plus Stop_After_Last_Sample).
  void SetCalculation(const OLECHAR* text, LONG mode);
  LONG GetConversionMode() const { return mode_; }

  // Double64 or Original only (VT_EMPTY and S_OK otherwise): evenly spaced
  // values or (minimum, maximum) pairs from the records, made by a new
  // converter (E_OUTOFMEMORY when none can be made), which reads them back
  // through WaveformWithTimes. A request that starts and ends past the last
  // sample asks nothing. Otherwise the converter's HRESULT.
  STDMETHOD(Waveform)(DataSourceResultType ResultDataType, LONG FirstSample, LONG ResultCount, LONG Reduction,
                      VARIANT* Data) override;
  // The records FirstSample .. FirstSample + ResultCount - 1, counted from
  // the record at or before the segment's start (1 = that record): Times
  // the recording times of the records read, Data the extractor's values of
  // them (VT_EMPTY without an extractor). Nothing (S_OK, both untouched)
  // unless the reader reads timestamped records and the type is Double64 or
  // Original; a record size of 0 is asserted and answered with 0x81048006;
  // a failed read answers its HRESULT. Reduction is not used.
  STDMETHOD(WaveformWithTimes)(DataSourceResultType ResultDataType, LONG FirstSample, LONG ResultCount,
                               LONG Reduction, VARIANT* Data, VARIANT* Times) override;

 private:
  // The index of the segment's first record, found once.
  int64_t FirstRecord(DataAsyncReaderBase& reader);

  CRITICAL_SECTION firstRecordLock_;
  int64_t firstRecord_ = -1;
  BSTR calculation_ = nullptr;
  LONG mode_ = ConversionMode_Repeat;
  CRefCountedPtr<IAsyncSampleExtractor> extractor_;
};

}  // namespace sorv::model
