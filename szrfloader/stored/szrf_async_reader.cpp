// SZRFAsyncDataReader: streams of timestamped records.
#include <cmath>
#include <algorithm>
#include <cstring>

#include "ErrorCodes.h"
#include "model/record_stream.h"
#include "platform/oleauto.h"
#include "platform/utf.h"
#include "runtime/diagnostics.h"
#include "runtime/error_reporting.h"
#include "szrfloader/szrf_data_reader.h"

namespace sorv::szrf {

using ATL::Bstr;
using ATL::ComPtr;
using model::DoubleAt;

namespace {

// Records per step of a time search and of a copy.
constexpr int64_t kSearchWindow = 1000;
// With 16-byte records a full step is 2 MiB.
constexpr int64_t kCopyRecords = 131072;
// The smallest record: a time and one value.
constexpr int32_t kMinRecordBytes = 16;

// The bytes of a VT_ARRAY|VT_I1 read (null and 0 for anything else).
const uint8_t* BytesOf(const VARIANT& v, int64_t* count) {
  *count = 0;
  // The returned pointer borrows the array's memory, so it is valid only while the variant lives.
  if (v.vt != (VT_ARRAY | VT_I1) || v.parray == nullptr) return nullptr;
  *count = v.parray->rgsabound[0].cElements;
  return static_cast<const uint8_t*>(v.parray->pvData);
}

}  // namespace

HRESULT SZRFAsyncDataReader::Create(IZSSStream* stream, IZSSStorage* reduced, double x0, double interval,
                                    int64_t count, double timeOffset, uint32_t expected,
                                    model::CRefCountedPtr<model::DataReaderBase>* reader) {
  *reader = nullptr;
  // The format is checked before the reader is made, because the record size and all later offsets
  // are derived from it.
  const uint32_t format = StreamFormat(stream);
  if (!RecordFormatReadable(format, expected)) {
    SORV_ASSERT_MESSAGE(runtime::kAssertInput, "Timestamped records of format 0x%X cannot be read", format);
    runtime::LoadErrorMessageLibrary();
    const platform::FormatArg inserts[] = {u"timestamped records"};
    return runtime::ReportErrorInfo(RecordingError_BadSampleLayout, GUID_NULL, IID_IDataSrc, inserts);
  }
  auto* made = new (std::nothrow)
      model::CRefCountedObjectImpl<SZRFAsyncDataReader>(stream, reduced, x0, interval, count, timeOffset);
  if (made == nullptr) return E_OUTOFMEMORY;
  *reader = model::CRefCountedPtr<model::DataReaderBase>(made);
  return S_OK;
}

SZRFAsyncDataReader::SZRFAsyncDataReader(IZSSStream* stream, IZSSStorage* reduced, double x0, double interval,
                                         int64_t count, double timeOffset)
    : stream_(stream), bytes_(stream), reduced_(reduced), x0_(x0), interval_(interval), count_(count),
      timeOffset_(timeOffset) {
  // Compare derives its tolerance from the interval; at zero, even equal times would not compare
  // as equal.
  SORV_ASSERT(interval != 0.0 && "dXStep != 0.0");
  format_ = StreamFormat(stream);
  // The upper 16 bits of the format are the record's size in bytes: 0x200002 gives 32.
  recordSize_ = static_cast<int32_t>(format_ >> 16);
  int64_t size = 0, discarded = 0;
  if (recordSize_ <= 0 || FAILED(StreamExtent(stream, &size, &discarded))) return;
  // Division drops an incomplete record at the end: 100 bytes of 32-byte records count as 3.
  total_ = size / recordSize_;
  firstIndex_ = discarded / recordSize_;
}

// Without a stream, ReadBlock answers S_OK with an empty result, so callers must cope with that.
SZRFAsyncDataReader::SZRFAsyncDataReader(double x0, double interval, int64_t count, double timeOffset,
                                         uint32_t format)
    : x0_(x0), interval_(interval), count_(count), timeOffset_(timeOffset) {
  format_ = format;
  recordSize_ = static_cast<int32_t>(format >> 16);
}

HRESULT SZRFAsyncDataReader::ReadData(DataSourceResultType, int64_t, int32_t, int32_t, int64_t, IDataSegment*,
                                      VARIANT* out) {
  if (out) VariantInit(out);
  return S_OK;
}

int64_t SZRFAsyncDataReader::SampleIndexAtTime(double time) { return SampleIndexOf(time, x0_, interval_); }

HRESULT SZRFAsyncDataReader::BestReductionFactor(int32_t* reduction) {
  return reduction ? S_OK : ArgumentError_InvalidPosition;
}

int32_t SZRFAsyncDataReader::GetStoredReduction(int32_t, int32_t* level) {
  if (level) *level = -1;
  return 1;
}

bool SZRFAsyncDataReader::GetSampleCount(int64_t* count) {
  if (count) *count = 0;
  return false;
}

// Reads up to bytes bytes at position, asking for the stream's extent on each call. A position at
// or past the end is no error but leaves out VT_EMPTY, and a range that crosses the end is cut: 32
// bytes at 96 of a 100-byte stream give 4. Callers therefore have to check how much they got.
HRESULT SZRFAsyncDataReader::ReadBlock(int64_t position, int64_t bytes, VARIANT* out) {
  if (out == nullptr) return E_POINTER;
  VariantInit(out);
  if (!stream_ || bytes <= 0 || position < 0) return S_OK;
  int64_t size = 0, discarded = 0;
  HRESULT hr = StreamExtent(stream_.Get(), &size, &discarded);
  if (FAILED(hr)) return hr;
  if (position >= size) return S_OK;
  bytes = std::min<int64_t>(std::min<int64_t>(bytes, size - position), INT32_MAX);
  return ReadBytesAt(bytes_, position, bytes, 1, out);
}

// Times closer than a thousandth of the interval count as equal; with an interval of 0.01, that is
// less than 0.00001 apart.
int SZRFAsyncDataReader::Compare(double a, double b) const {
  const double tolerance = std::fabs(interval_ * 0.001);
  if (std::fabs(a - b) < tolerance) return 0;
  return a < b ? -1 : 1;
}

// Places t, in the records' own time, relative to the n records from f. A failed or empty read
// answers kBefore, which sends the search towards lower indexes.
SZRFAsyncDataReader::Probe SZRFAsyncDataReader::ProbeWindow(int64_t f, int64_t n, double t, int64_t* index) {
  ATL::Variant block;
  if (FAILED(ReadBlock(f * recordSize_, n * recordSize_, &block))) return Probe::kBefore;
  int64_t bytes = 0;
  const uint8_t* p = BytesOf(block, &bytes);
  const int64_t k = bytes / recordSize_;
  if (p == nullptr || k <= 0) return Probe::kBefore;
  if (Compare(DoubleAt(p), t) > 0) return Probe::kBefore;
  if (Compare(DoubleAt(p + (k - 1) * recordSize_), t) < 0) {
    // A full window may have later records behind it, so the search goes on. A short one has
    // reached the end of the data, and its last record is the answer.
    if (k == n) return Probe::kAfter;
    *index = f + k - 1;
    return Probe::kFound;
  }
  // Counts the records not later than t, so among equal times the last in the window wins. With f
  // = 1000, times 1, 2, 3 and t = 2.5, two are counted and the index is 1001.
  int64_t scanned = 0;
  while (scanned < k && Compare(DoubleAt(p + scanned * recordSize_), t) <= 0) ++scanned;
  *index = std::max<int64_t>(f + scanned - 1, 0);
  return Probe::kFound;
}

// Binary search by windows for the last record not later than t. The callers pass the sample count
// as hi, one past the last index: for 10 records from 0, the window asks for 11 and gets 10, so a
// time after the end finds record 9.
int64_t SZRFAsyncDataReader::Search(int64_t lo, int64_t hi, double t, Probe* answer) {
  // t arrives as a recording time, while the stored times lack the offset.
  t -= timeOffset_;
  *answer = Probe::kBefore;
  if (lo > hi || recordSize_ <= 0) return lo > 0 ? lo - 1 : 0;
  int64_t low = lo, high = hi;
  while (low <= high) {
    const int64_t mid = low + (high - low) / 2;
    // The window is centred on mid and clamped to lo and high. For 0 to 10000 it covers 4500 to
    // 5499; the next range then ends at 4499 or starts at 5500. Both moves shrink the range, so
    // the loop ends.
    const int64_t f = std::max(mid - kSearchWindow / 2, lo);
    const int64_t n = std::min(high - f + 1, kSearchWindow);
    int64_t index = -1;
    *answer = ProbeWindow(f, n, t, &index);
    if (*answer == Probe::kFound) return index;
    if (*answer == Probe::kBefore)
      high = f - 1;
    else
      low = std::max(low + 1, f + n);
  }
  // No window held t, for example because it lies before lo or between two windows. The result is
  // then the nearest index below, but not less than 0, and the answer is not kFound.
  return std::max<int64_t>(*answer == Probe::kBefore ? high : low - 1, 0);
}

int64_t SZRFAsyncDataReader::FindSampleIndex(int64_t byteOffset, double time) {
  if (recordSize_ <= 0 || byteOffset < 0 || std::isnan(time)) return -1;
  Probe answer;
  // The byte offset counts from the first held record: 64 with 32-byte records starts the search
  // two records later.
  const int64_t index = Search(GetFirstSampleIndex() + byteOffset / recordSize_, GetAsyncSampleCount(), time, &answer);
  return answer == Probe::kFound ? index : -1;
}

HRESULT SZRFAsyncDataReader::GetValueAtTime(double time, model::IAsyncSampleExtractor* extractor, VARIANT* out) {
  if (out == nullptr) return E_POINTER;
  VariantInit(out);
  const int64_t i = FindSampleIndex(0, time);
  if (i < 0) return S_OK;
  // The last record has no successor to interpolate with, so the extractor supplies its value.
  if (i + 1 >= GetAsyncSampleCount()) return ExtractValueAtTime(time, extractor, out);
  ATL::Variant block;
  HRESULT hr = ReadBlock(i * recordSize_, 2 * int64_t{recordSize_}, &block);
  if (FAILED(hr)) return hr;
  int64_t bytes = 0;
  const uint8_t* p = BytesOf(block, &bytes);
  if (p == nullptr || bytes < kMinRecordBytes) return S_OK;
  const double t1 = timeOffset_ + DoubleAt(p), y1 = DoubleAt(p + 8);
  double value = y1;
  // The second record may be cut short; unless its time and value are both there, the first value
  // stands.
  if (bytes >= recordSize_ + kMinRecordBytes) {
    const double t2 = timeOffset_ + DoubleAt(p + recordSize_), y2 = DoubleAt(p + recordSize_ + 8);
    SORV_ASSERT(t2 - t1 != 0 && "t2 - t1 != 0");
    // Linear interpolation in recording time: from (1, 10) to (3, 20), time 2 gives 15. Equal
    // times would divide by zero and keep y1.
    if (t2 != t1) value = y1 + (y2 - y1) / (t2 - t1) * (time - t1);
  }
  out->vt = VT_R8;
  out->dblVal = value;
  return S_OK;
}

HRESULT SZRFAsyncDataReader::ExtractValueAtTime(double time, model::IAsyncSampleExtractor* extractor,
                                                VARIANT* out) {
  if (out == nullptr) return E_POINTER;
  VariantInit(out);
  const int64_t i = FindSampleIndex(0, time);
  if (i < 0 || extractor == nullptr) return S_OK;
  ATL::Variant block;
  HRESULT hr = ReadBlock(i * recordSize_, recordSize_, &block);
  if (FAILED(hr)) return hr;
  int64_t bytes = 0;
  const uint8_t* p = BytesOf(block, &bytes);
  // The extractor is given a whole record or is not called; the bytes belong to block and last
  // only for that call.
  if (p == nullptr || bytes < recordSize_) return S_OK;
  return extractor->ExtractValue(p, recordSize_, out);
}

HRESULT SZRFAsyncDataReader::CopyToStorage(const CopyRequest& copy) {
  if (copy.channel == nullptr) return E_POINTER;
  const OLECHAR* name = copy.channel->GetInternalName();
  const ULONG tag = copy.channel->GetDataStreamTag();
  SORV_ASSERT(tag != 0 && "nPropertiesID != NULL");
  // The division guards the multiplication below against overflow.
  if (recordSize_ <= 0 || copy.count <= 0 || copy.count > INT64_MAX / recordSize_) return S_OK;
  const int64_t bytes = copy.count * recordSize_;
  // Without a target this is a counting pass that only announces the work. The same figure, taken
  // from copy.count and not from the records written, is reported as processed at the end, so the
  // two match.
  if (copy.target == nullptr) {
    if (copy.callback) copy.callback->Increment(SaveStatusValue_ToProcess, bytes);
    return S_OK;
  }
  if (name == nullptr) return E_POINTER;
  ComPtr<IZSSStream> target;
  HRESULT hr = copy.target->CreateStream(Bstr(name), zssFlags_CreateStream, &target);
  if (FAILED(hr)) return hr;
  if (!target) return E_POINTER;
  UCHAR block[24] = {1};
  // The format goes into bytes 4 to 7, low byte first: 0x200002 becomes 02 00 20 00.
  for (int i = 0; i < 4; ++i) block[4 + i] = static_cast<UCHAR>(format_ >> (8 * i));
  if (FAILED(hr = target->SetProperties(static_cast<INT>(tag), block))) return hr;
  // The time of the last item, not one past it: start 10, 5 items and interval 0.5 give 12.
  const double end = copy.start + static_cast<double>(copy.itemCount - 1) * copy.interval;
  Probe answer;
  // Both times are recording times; the search takes the offset off.
  const int64_t first = GetFirstSampleIndex(), total = GetAsyncSampleCount();
  // For a start before the first held record, Search can return an index below first, hence the
  // clamp.
  const int64_t i0 = std::max(Search(first, total, copy.start, &answer), first);
  const int64_t i1 = Search(i0, total, end, &answer);
  // One record past the end time is included, so that times up to the end still have a successor
  // to interpolate with. For records at 0, 1, 2, 3, 4 and a range of 1.5 to 2.5, records 1 to 3
  // are copied.
  const int64_t last = std::min(i1 + 1, total - 1);
  HRESULT result = S_OK;
  for (int64_t i = i0; i <= last;) {
    const int64_t n = std::min(last - i + 1, kCopyRecords);
    ATL::Variant chunk;
    result = ReadBlock(i * recordSize_, n * recordSize_, &chunk);
    int64_t got = 0;
    const uint8_t* p = BytesOf(chunk, &got);
    if (FAILED(result) || p == nullptr || got <= 0) break;
    INT written = 0;
    result = target->Write(const_cast<UCHAR*>(p), static_cast<INT>(got), &written);
    // A short write counts as a failure even when the stream reports success.
    if (SUCCEEDED(result) && written != got) result = E_FAIL;
    if (FAILED(result)) break;
    i += got / recordSize_;
    // A partial record ends the loop, which could otherwise repeat without advancing i. An abort
    // also stops here, keeping the successful result and the records written so far.
    if (got % recordSize_ != 0 || SaveAborted(copy.request)) break;
  }
  if (copy.callback) copy.callback->Increment(SaveStatusValue_Processed, bytes);
  int64_t size = 0, discarded = 0;
  if (SUCCEEDED(StreamExtent(target.Get(), &size, &discarded)) && size == 0) {
    // The stream reference is let go before its element is removed from the storage.
    target = nullptr;
    copy.target->DestroyElement(Bstr(name));
  }
  return result;
}

}  // namespace sorv::szrf
