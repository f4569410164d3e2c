// The readers of SZRF sample streams (one channel in one segment or sweep).
//
// SZRFDataReaderBase keeps the list of a channel's pre-reduced streams (one
// record of a block's extremes, and sums, per `factor` raw samples) and
// answers reduced requests from the largest stored factor not above the
// request; it copies its stream and pre-reduced streams into a save target.
// SZRFDataReader reads a stream of evenly spaced samples: the stream's
// property block names the sample format word (bytes per sample in the high
// 16 bits, kind in the low 16); sample n (from 1) lies at byte
// (n - 1) x bytes per sample after the stream's discarded head.
// SZRFEventDataReader is the same reader for event words.
// SZRFAsyncDataReader reads a stream of timestamped records (calculated and
// harmonic-analysis channels). The timer/counter readers add their settings
// and refresh their statistics streams (szrf_timer_counter_reader.h).
//
// Every reader is made by Create..., which checks what the file says
// (format word, record size, the pre-reduced streams' factors, layouts and
// first-record counts) before any of it divides or sizes anything: a reader
// that cannot read its stream is not made (0x81048005 or 0x81048006 with
// error info), a pre-reduced stream that does not describe itself is left
// out of the list.
//
// Threads: readers read their streams through the byte seam
// (model/stream_bytes.h): positioned reads, which need no lock of the
// reader's, so threads that read one reader's samples (raw reads, chunks,
// blocks of a copy, timestamped records) run side by side. The reader lock
// (re-entrant) is held for the whole of ReadData, as the framework's readers
// do, and guards the descriptor list of the pre-reduced streams (made once,
// under it) and every read and write of those streams: the statistics
// refresh of a timer/counter reader writes them with Seek and Write, which a
// read must not split.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "RecordingInterface.h"
#include "StructuredStorage.h"
#include "model/recording_model.h"
#include "model/stream_bytes.h"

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
// The 16-byte timestamped value (time, value) of calculated channels.
inline constexpr uint32_t kAsyncSample = 0x100004;

// A factor that marks a pre-reduced stream never used for reading.
inline constexpr int32_t kUnusedFactor = 10000000;
// The most bytes one copy step moves.
inline constexpr int32_t kCopyChunkBytes = 1000000;

// The 0-based index of the sample at `time` of samples from x0, `interval`
// apart: trunc((time - x0) / interval + 0.0001), saturated; kNoSample when
// that is no number.
int64_t SampleIndexOf(double time, double x0, double interval);

// The VARTYPE a raw read of the format gives; VT_EMPTY when the format has
// none (unknown words, FREQ64).
VARTYPE RawTypeOfFormat(uint32_t format);

// Widens n floats at the start of memory (room for n doubles) to doubles in
// place, from the back, so no float is overwritten before it is read.
void WidenFloatsInPlace(void* memory, int64_t n);

// Whether a reader can read a stream with this format word: samples of one
// of the nine sample formats, or (timestamped) records of at least 16 bytes
// (432 for the harmonic kind 0x10) of the channel's own format `expected`
// (0: any).
bool SampleFormatReadable(uint32_t format);
bool RecordFormatReadable(uint32_t format, uint32_t expected);

// Whether a pre-reduced stream of this record layout can be read: the
// layouts the framework hands out as pairs (model::PairLayoutOf) but its
// float pairs 0x80002, which SZRF files do not use.
bool ReducedLayoutReadable(uint32_t layout);

// One pre-reduced stream of a reader: its factor, record layout and the
// samples its first record covers, and the way to its bytes. The stored
// reader's streams are ZSS streams (SZRFDataReaderParams); readers of data
// still being written describe theirs with their own byte source.
class SZRFDataReaderParamsBase {
 public:
  int32_t factor = 0;
  uint32_t layout = 0x20001;
  int32_t firstRecordCount = 0;
  int32_t partial = 0;
  uint8_t version = 0;
  // Whether WriteAt may change the stream (statistics refresh).
  bool writable = false;

  virtual ~SZRFDataReaderParamsBase() = default;
  // `bytes` bytes from byte `offset` of the readable records as a
  // VT_ARRAY|VT_I1 vector (lower bound 0), fewer at the end; VT_EMPTY for
  // none. The caller holds the reader lock.
  virtual HRESULT Read(int64_t offset, int64_t bytes, VARIANT* out) = 0;
  // Writes at `offset` of the readable records. The caller holds the
  // reader lock. Streams that cannot be written answer S_OK, 0 written.
  virtual HRESULT WriteAt(int64_t offset, const void* data, int32_t bytes, int32_t* written);
  // The stream's property block; S_OK and nothing for streams without one.
  virtual HRESULT GetProperties(INT* identifier, UCHAR properties[24]);
  virtual HRESULT SetProperties(INT identifier, UCHAR properties[24]);
  // The ZSS stream behind the descriptor; null when there is none.
  virtual IZSSStream* stream() const { return nullptr; }
};

// One pre-reduced ZSS stream of a stored reader, as its property block
// describes it.
class SZRFDataReaderParams : public SZRFDataReaderParamsBase {
 public:
  // stream may be null (every call then answers E_POINTER).
  explicit SZRFDataReaderParams(IZSSStream* stream);
  // From byte `offset` after the stream's discarded head.
  HRESULT Read(int64_t offset, int64_t bytes, VARIANT* out) override;
  HRESULT WriteAt(int64_t offset, const void* data, int32_t bytes, int32_t* written) override;
  HRESULT GetProperties(INT* identifier, UCHAR properties[24]) override;
  HRESULT SetProperties(INT identifier, UCHAR properties[24]) override;
  // Bytes after the discarded head.
  int64_t Readable();
  IZSSStream* stream() const override { return stream_.Get(); }

 private:
  ATL::ComPtr<IZSSStream> stream_;
  model::StreamBytes bytes_;
};

// What a copy into a save target is given. segmentKind: 1 continuous data,
// 2 sweep; target null in the counting pass.
struct CopyRequest {
  LONG segmentKind = 1;
  ISaveRecording* request = nullptr;
  ISaveRecordingCallback* callback = nullptr;
  model::SaveInfoBase* info = nullptr;
  int64_t first = 1;
  int64_t count = 0;
  IZSSStorage* target = nullptr;
  model::DataChannelBase* channel = nullptr;
  // The target item's timing (asynchronous copies cut by time): the
  // recording time of its first sample, its interval and sample count.
  double start = 0;
  double interval = 0;
  int64_t itemCount = 0;
};

// The readers that copy themselves into a save target.
class ISZRFCopySource {
 public:
  // S_OK when copied (or aborted); the first failure of a read, write or
  // target call otherwise.
  virtual HRESULT CopyToStorage(const CopyRequest& copy) = 0;

 protected:
  ~ISZRFCopySource() = default;
};

// Whether the save was aborted.
bool SaveAborted(ISaveRecording* request);

class SZRFDataReaderBase : public model::DataReaderBase, public ISZRFCopySource {
 public:
  // `reduced`: the storage of the channel's pre-reduced streams (held; may
  // be null).
  explicit SZRFDataReaderBase(IZSSStorage* reduced);
  ~SZRFDataReaderBase() override;

  // The largest stored factor (not the unused one) not above the request,
  // the first of equal ones; 1 (level -1) when none. Lists the pre-reduced
  // streams first.
  int32_t GetStoredReduction(int32_t request, int32_t* level) override;
  // The request lowered to a multiple of GetStoredReduction;
  // ArgumentError_InvalidPosition for a null pointer.
  HRESULT BestReductionFactor(int32_t* reduction) override;
  // Level n's first-record count and layout (1 and untouched outside the
  // list, asserted).
  void GetParameterInfo(int32_t level, int32_t* firstRecordCount, uint32_t* layout) override;
  // Records of level n as bytes, under the reader lock.
  HRESULT ReadParameter(int32_t level, int32_t recordBytes, int64_t firstRecord, int32_t recordCount,
                        VARIANT* out) override;

  // Copies the sample stream (and then the pre-reduced streams) into the
  // target.
  HRESULT CopyToStorage(const CopyRequest& copy) override;
  // The pre-reduced streams' records that cover copy.first .. + count.
  HRESULT CopyReducedStreams(const CopyRequest& copy);
  // `bytes` bytes from a position counted from the first readable byte, as a
  // VT_ARRAY|VT_I1 vector (lower bound 0); VT_EMPTY for none. A positioned
  // read: any thread, no lock.
  virtual HRESULT ReadBlock(int64_t position, int64_t bytes, VARIANT* out) = 0;
  // Bytes per sample (copies count samples in them); 0 when not known.
  virtual int64_t BytesPerUnit() = 0;

  // Lists the pre-reduced streams: the stored reader once, from their
  // storage (when it has one). Readers whose streams appear while they are
  // read list the new ones on every call (AppendReducedStream). Under the
  // reader lock, which it takes.
  virtual void ListReducedStreams();
  // The descriptors (listed first); the reader owns them. The list only
  // grows, so a descriptor stays valid while the reader lives.
  std::vector<SZRFDataReaderParamsBase*> ReducedStreams();

 protected:
  // Adds a descriptor at the end of the list. The caller holds the reader
  // lock.
  void AppendReducedStream(std::unique_ptr<SZRFDataReaderParamsBase> params);

  uint32_t format_ = 0;

 private:
  ATL::ComPtr<IZSSStorage> reduced_;
  bool listed_ = false;
  std::vector<std::unique_ptr<SZRFDataReaderParamsBase>> params_;
};

class SZRFDataReader : public SZRFDataReaderBase {
 public:
  // Makes a reader of `stream` (held) with the storage of its pre-reduced
  // streams (held; may be null), the item's start, interval and count (the
  // count lowered to what the stream holds). Null with 0x81048005 (a format
  // word without a raw type or a sample size of 0) and error info.
  static HRESULT Create(IZSSStream* stream, IZSSStorage* reduced, double x0, double interval, int64_t count,
                        bool event, model::CRefCountedPtr<model::DataReaderBase>* reader);

  SZRFDataReader(IZSSStream* stream, IZSSStorage* reduced, double x0, double interval, int64_t count);

  // E_INVALIDARG for first outside 1..count. At a stored factor: raw samples
  // (FLOAT32 as VT_R8) or the stored pairs; otherwise the framework reduces
  // from the largest stored factor that divides the request (or raw samples).
  HRESULT ReadData(DataSourceResultType type, int64_t first, int32_t count, int32_t reduction, int64_t last,
                   IDataSegment* owner, VARIANT* out) override;
  // Raw samples straight into the chunk's storage (one buffer for a whole
  // read); other requests as ReadData.
  HRESULT ReadChunk(DataSourceResultType type, int64_t first, int32_t count, int32_t reduction, int64_t last,
                    IDataSegment* owner, model::SampleChunk& chunk) override;
  // trunc((t - x0) / interval + 0.0001).
  int64_t SampleIndexAtTime(double time) override;
  // (stream size - discarded) / bytes per sample.
  bool GetSampleCount(int64_t* count) override;
  uint32_t GetSampleFormat() override { return format_; }

  // count raw samples from sample first (1-based) as a vector of the raw
  // type (FLOAT32 widened to VT_R8); fewer when the stream ends; VT_EMPTY
  // when none. E_INVALIDARG for a format without raw type.
  HRESULT ReadRaw(int64_t first, int32_t count, VARIANT* out);
  HRESULT ReadBlock(int64_t position, int64_t bytes, VARIANT* out) override;
  int64_t BytesPerUnit() override { return format_ >> 16; }
  int64_t GetCount() const { return count_; }
  double GetInterval() const { return interval_; }

 protected:
  // n raw samples from `first` into memory (n x bytes per sample bytes);
  // the samples read. Any thread, no lock.
  HRESULT ReadRawInto(int64_t first, int64_t n, void* memory, int64_t* read);

 private:
  ATL::ComPtr<IZSSStream> stream_;
  model::StreamBytes bytes_;
  double x0_;
  double interval_;
  int64_t count_;
  int64_t size_ = 0;
  int64_t discarded_ = 0;
};

class SZRFEventDataReader : public SZRFDataReader {
 public:
  using SZRFDataReader::SZRFDataReader;
  bool IsEventReader() override { return true; }
  const model::CDataSampleProcessor& GetSampleProcessor() override;
};

// The reader of a stream of timestamped records: each record starts with
// its stored time (double); recording time = stored time + time offset.
// Record indexes are absolute and 0-based (discarded head included).
class SZRFAsyncDataReader : public model::DataAsyncReaderBase, public ISZRFCopySource {
 public:
  // Null with 0x81048006 and error info for a record size (format word >>
  // 16) below 16 (a time and one value), and for composite records of
  // another size than the format says (0x1B00010: 432 bytes), and when
  // `expected` (the channel's record format; 0: any) differs from the
  // stream's.
  static HRESULT Create(IZSSStream* stream, IZSSStorage* reduced, double x0, double interval, int64_t count,
                        double timeOffset, uint32_t expected, model::CRefCountedPtr<model::DataReaderBase>* reader);

  SZRFAsyncDataReader(IZSSStream* stream, IZSSStorage* reduced, double x0, double interval, int64_t count,
                      double timeOffset);

  // Nothing: the segment's converter reads the records.
  HRESULT ReadData(DataSourceResultType type, int64_t first, int32_t count, int32_t reduction, int64_t last,
                   IDataSegment* owner, VARIANT* out) override;
  int64_t SampleIndexAtTime(double time) override;
  HRESULT BestReductionFactor(int32_t* reduction) override;
  int32_t GetStoredReduction(int32_t request, int32_t* level) override;
  bool GetSampleCount(int64_t* count) override;
  uint32_t GetSampleFormat() override { return format_; }

  int32_t GetRecordSize() override { return recordSize_; }
  double GetTimeOffset() override { return timeOffset_; }
  int64_t FindSampleIndex(int64_t byteOffset, double time) override;
  HRESULT ReadBlock(int64_t position, int64_t bytes, VARIANT* out) override;
  HRESULT GetValueAtTime(double time, model::IAsyncSampleExtractor* extractor, VARIANT* out) override;
  HRESULT ExtractValueAtTime(double time, model::IAsyncSampleExtractor* extractor, VARIANT* out) override;
  // One past the absolute index of the last record (discarded head
  // included): the stream's records when the reader was made. Readers of
  // records that still grow answer their current count.
  virtual int64_t GetAsyncSampleCount() { return total_; }
  // The absolute index of the first readable record (the records of the
  // discarded head).
  virtual int64_t GetFirstSampleIndex() { return firstIndex_; }

  // The records from the one at or before the item's start to one past the
  // one at or before its end, read through ReadBlock and the two counts.
  HRESULT CopyToStorage(const CopyRequest& copy) override;

 protected:
  // A reader without a stream of its own, for records that reach it through
  // another byte source: the derived class answers ReadBlock and the two
  // counts. `format` is the record format word (record size in the high 16
  // bits).
  SZRFAsyncDataReader(double x0, double interval, int64_t count, double timeOffset, uint32_t format);

 private:
  enum class Probe { kBefore, kAfter, kFound };
  // The search of [lo, hi] for recording time t: the index of the last
  // record at or before t (lo - 1, at least 0, when t is before them all).
  int64_t Search(int64_t lo, int64_t hi, double t, Probe* answer);
  Probe ProbeWindow(int64_t f, int64_t n, double t, int64_t* index);
  int Compare(double a, double b) const;

  ATL::ComPtr<IZSSStream> stream_;
  model::StreamBytes bytes_;
  ATL::ComPtr<IZSSStorage> reduced_;
  double x0_;
  double interval_;
  int64_t count_;
  double timeOffset_;
  uint32_t format_ = 0;
  int32_t recordSize_ = 0;
  int64_t total_ = 0;
  int64_t firstIndex_ = 0;
};

// Up to `bytes` bytes (at most INT32_MAX: E_OUTOFMEMORY above) at the
// absolute position through the seam, as a VT_ARRAY|VT_I1 vector with the
// lower bound given in *out; a short read shrinks it, none leaves VT_EMPTY.
// E_POINTER for an unbound seam; a failed read's HRESULT (VT_EMPTY).
HRESULT ReadBytesAt(const model::StreamBytes& stream, int64_t position, int64_t bytes, LONG lowerBound,
                    VARIANT* out);

// The stream's size and discarded count (absolute, from GetInfo); the
// failure of GetInfo, or E_FAIL for a discarded count outside 0 .. size.
HRESULT StreamExtent(IZSSStream* stream, int64_t* size, int64_t* discarded);

// The format word of a stream's property block (offset 4); 0 when it
// cannot be read.
uint32_t StreamFormat(IZSSStream* stream, INT* identifier = nullptr);

}  // namespace sorv::szrf
