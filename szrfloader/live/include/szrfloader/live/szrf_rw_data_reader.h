// Readers of one channel of a sweep or segment that the outside writer is
// still writing. They take their bytes, sample count, timing and
// pre-reduced streams from the writer's data item (IRWData) instead of a ZSS
// stream, and plug into the framework's data path as the stored readers do
// (szrfloader/szrf_data_reader.h).
//
// Sample numbers count from 1 at the item's first sample ever written: the
// samples the writer has discarded from the item's start keep their numbers
// but cannot be read, so a reader of d discarded and n held samples serves
// d + 1 .. d + n. The discarded count is set by the sweep's data event on
// the writer's thread and read by every reading thread: an atomic.
//
// Writer answers are outside input: arrays are accepted as numeric vectors
// and cut to the bytes asked (writer_values.h); pre-reduced streams whose
// factor, first-group count or record layout cannot be read are left out.
//
// Threads: ReadData, ReadRaw and the listing of pre-reduced streams hold the
// reader lock (re-entrant) for their whole run, writer calls included;
// ReadBlock, GetSampleCount and SampleIndexAtTime take no lock. Writer calls
// run on the caller's thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <set>

#include "RecordingWriter.h"
#include "szrfloader/szrf_data_reader.h"

namespace sorv::szrf {

// One pre-reduced stream of the writer's data item.
class SZRFRWDataReaderParams : public SZRFDataReaderParamsBase {
 public:
  // Asks the stream for its factor, its record layout (reducedFormat when
  // not 0, else the stream's own) and its first-group count (the alignment;
  // 0 means one factor). stream may be null (nothing usable).
  SZRFRWDataReaderParams(int32_t channel, IRWReducedData* stream, uint32_t reducedFormat);
  // Whether the stream can serve reads: a factor of 2 or more (not the
  // unused one), a first group of 1 .. factor samples and a layout of
  // (maximum, minimum) records the reader knows.
  bool Usable() const;
  // The writer's bytes from `offset`, at most `bytes` (VT_ARRAY|VT_I1, lower
  // bound 0); E_POINTER without a stream.
  HRESULT Read(int64_t offset, int64_t bytes, VARIANT* out) override;

 private:
  int32_t channel_;
  ATL::ComPtr<IRWReducedData> stream_;
};

// Raw samples of an analog channel, and the base of the event reader.
class SZRFRWDataReader : public SZRFDataReaderBase {
 public:
  // Makes the reader for `channel` (1-based) of the item: its format word
  // (IRWDataInfo's for the channel, else the item's), its start (writer
  // start + timeOffset, moved back over the discarded samples), interval
  // and discarded count. E_POINTER for a null item; a failed IRWDataInfo
  // query other than E_NOINTERFACE is returned.
  static HRESULT Create(IRWData* data, int32_t channel, double timeOffset, bool event,
                        model::CRefCountedPtr<model::DataReaderBase>* reader);

  SZRFRWDataReader(IRWData* data, int32_t channel, double timeOffset);

  // E_INVALIDARG for a first sample outside the held ones. A reduction is
  // first cut to the range to `last`; at a stored factor the raw samples or
  // the writer's pairs, otherwise the framework reduces from the largest
  // stored factor that divides it (raw samples when that gives nothing).
  // 0x81048005 for a format word without a raw type (asserted).
  HRESULT ReadData(DataSourceResultType type, int64_t first, int32_t count, int32_t reduction, int64_t last,
                   IDataSegment* owner, VARIANT* out) override;
  // trunc((t - start) / interval + 0.0001).
  int64_t SampleIndexAtTime(double time) override;
  // Writer count + discarded count; true.
  bool GetSampleCount(int64_t* count) override;
  uint32_t GetSampleFormat() override { return format_; }
  // Lists the writer's streams not examined before (a stream number the
  // writer answers null for is asked again next time).
  void ListReducedStreams() override;
  // Up to `bytes` writer bytes from the absolute byte position, as a
  // VT_ARRAY|VT_I1 vector (lower bound 0). No lock.
  HRESULT ReadBlock(int64_t position, int64_t bytes, VARIANT* out) override;
  int64_t BytesPerUnit() override { return format_ >> 16; }

  // count samples from `first` as a vector of the raw type (FLOAT32 widened
  // to VT_R8), fewer when the writer gives fewer; VT_EMPTY and the writer's
  // HRESULT when it gives none. 0x81048005 for a format without raw type.
  virtual HRESULT ReadRaw(DataSourceResultType type, int64_t first, int32_t count, VARIANT* out);
  // Full-rate chunks as ReadData's raw samples, copied from the writer's
  // answer straight into the chunk's storage; the rest through ReadData.
  HRESULT ReadChunk(DataSourceResultType type, int64_t first, int32_t count, int32_t reduction, int64_t last,
                    IDataSegment* owner, model::SampleChunk& chunk) override;

  // Samples the writer discarded from the item's start. Any thread.
  void SetDiscardedCount(int64_t count) { discarded_.store(count < 0 ? 0 : count); }
  int64_t GetDiscardedCount() const { return discarded_.load(); }
  double GetStartTime() const { return start_; }
  double GetInterval() const { return interval_; }

 protected:
  // The item's held sample count (GetTiming); 0 when it answers nothing
  // usable.
  int64_t WriterCount();
  // Reads format, timing and discarded count from the item.
  HRESULT Init();
  // The writer's answer for count raw samples from `first`, under the reader
  // lock: *samples whole samples at *data inside *answer (0 when it gives
  // none; *writer is its HRESULT). 0x81048005 for a format without raw type.
  HRESULT FetchRaw(int64_t first, int32_t count, VARIANT* answer, const void** data, int64_t* samples,
                   HRESULT* writer);

  ATL::ComPtr<IRWData> data_;
  int32_t channel_;
  double timeOffset_;

 private:
  double start_ = 0;
  double interval_ = 0;
  std::atomic<int64_t> discarded_{0};
  // Writer stream numbers examined (listed or left out); under the reader
  // lock.
  std::set<LONG> examined_;
};

class SZRFRWEventDataReader : public SZRFRWDataReader {
 public:
  using SZRFRWDataReader::SZRFRWDataReader;
  bool IsEventReader() override { return true; }
  const model::CDataSampleProcessor& GetSampleProcessor() override;
};

// Timer/counter words of a writer item, with the channel's settings: the
// framework's timer/counter source decodes them through the settings, as it
// does a stored channel's (szrfloader/szrf_timer_counter_reader.h), so live
// and stored values agree. Angle words (format 0x40004) are read as they
// are.
class SZRFRWTimerCounterDataReader : public SZRFRWDataReader {
 public:
  // channelType: the channel's type code (3 or 4; 100 and more asserted,
  // the reader is made all the same); dataType: the channel's "DataType",
  // the reader's format word when not 0; gateTime (NaN: none) and
  // pulseTimeout: the channel's. Errors as SZRFRWDataReader::Create.
  static HRESULT Create(IRWData* data, int32_t channel, double timeOffset, int32_t channelType, uint32_t dataType,
                        double gateTime, int32_t pulseTimeout, model::CRefCountedPtr<model::DataReaderBase>* reader);

  SZRFRWTimerCounterDataReader(IRWData* data, int32_t channel, double timeOffset, int32_t channelType,
                               uint32_t dataType, double gateTime, int32_t pulseTimeout);

  // At DataSourceResultType_Original with reduction 1: (count, ticks) pairs
  // (2 x n, VT_I4 for channel type 3, VT_UI4 for 4), angle words as read;
  // E_OUTOFMEMORY when the pairs cannot be made. Otherwise as
  // SZRFRWDataReader.
  HRESULT ReadData(DataSourceResultType type, int64_t first, int32_t count, int32_t reduction, int64_t last,
                   IDataSegment* owner, VARIANT* out) override;
  // Through ReadData: its words become pairs there.
  HRESULT ReadChunk(DataSourceResultType type, int64_t first, int32_t count, int32_t reduction, int64_t last,
                    IDataSegment* owner, model::SampleChunk& chunk) override {
    return model::DataReaderBase::ReadChunk(type, first, count, reduction, last, owner, chunk);
  }
  double GetGateTime() override { return gateTime_; }
  int32_t GetPulseTimeout() override { return pulseTimeout_; }
  int32_t GetChannelType() override { return channelType_; }

 protected:
  // Makes a reader of class R (this one or a subclass) as Create describes.
  template <class R>
  static HRESULT Make(IRWData* data, int32_t channel, double timeOffset, int32_t channelType, uint32_t dataType,
                      double gateTime, int32_t pulseTimeout, model::CRefCountedPtr<model::DataReaderBase>* reader);

 private:
  int32_t channelType_;
  double gateTime_;
  int32_t pulseTimeout_;
};

// Angle words of a timer channel (data type 0x40004), read as they are and
// scaled by the framework's timer/counter source. A channel type other than
// 3 or a data type other than 0x40004 is asserted; the reader is made all
// the same.
class SZRFRWTimerCounterAngleDataReader : public SZRFRWTimerCounterDataReader {
 public:
  static HRESULT Create(IRWData* data, int32_t channel, double timeOffset, int32_t channelType, uint32_t dataType,
                        model::CRefCountedPtr<model::DataReaderBase>* reader);
  using SZRFRWTimerCounterDataReader::SZRFRWTimerCounterDataReader;
};

// Timestamped records of a calculated channel, read through the writer's
// item: ReadBlock under the reader lock, the counts from the item's extent
// (IRWDataExtent, asked anew every time) or, without it, from its timing.
class SZRFRWAsyncDataReader : public SZRFAsyncDataReader {
 public:
  // E_POINTER for a null item; a failed query other than E_NOINTERFACE is
  // returned. The format word is the channel's (IRWDataInfo) or 0x100004;
  // a record size below 16 bytes is refused (0x81048006).
  static HRESULT Create(IRWData* data, int32_t channel, double timeOffset,
                        model::CRefCountedPtr<model::DataReaderBase>* reader);

  HRESULT ReadBlock(int64_t position, int64_t bytes, VARIANT* out) override;
  // One past the absolute index of the last held record: extent bytes (all
  // written, the discarded ones included) / record size, or the item's
  // discarded + held count.
  int64_t GetAsyncSampleCount() override;
  // The absolute index of the first held record.
  int64_t GetFirstSampleIndex() override;

  SZRFRWAsyncDataReader(IRWData* data, int32_t channel, double x0, double interval, double timeOffset,
                        uint32_t format);

 private:
  // The item's extent in records (first held, one past the last); false
  // without IRWDataExtent.
  bool Extent(int64_t* first, int64_t* end);

  ATL::ComPtr<IRWData> data_;
  int32_t channel_;
};

}  // namespace sorv::szrf
