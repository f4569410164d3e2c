// The sample reader of a QRF channel in one sweep.
#include "qrf_data_reader.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "ErrorCodes.h"
#include "QRFLoader.h"
#include "jss_access.h"
#include "model/reader_arrays.h"
#include "model/recorder_sweeps.h"
#include "model/sample_chunk.h"
#include "runtime/critical_section_guard.h"
#include "runtime/error_reporting.h"

namespace sorv::qrf {

using model::CRefCountedPtr;
using model::detail::AddSaturated;
using model::detail::ArrayAccess;
using model::detail::ArrayHolder;
using model::detail::MulSaturated;
using runtime::CriticalSectionGuard;

namespace {

// The most elements of the parameter storage looked at for levels.
constexpr int32_t kMaxLevelElements = 1024;

// Serves the samples of one sweep from a stream, either raw or reduced with the help of
// precomputed levels. Create fixes the sweep's window and collects the usable levels; later reads
// pick a level and go to RawRead, StoredPairs or the base class's ReadSamples. Sample numbers
// start at 1, and reader sample k is stream sample k + skip_. Levels are aligned to the absolute
// sample grid, so their first record may be short; the FloorMod remainder, kept non-negative (-3
// mod 8 gives 5), measures that. ReadData, ReadChunk and ReadParameter take the reader lock before
// touching the streams, and the private helpers rely on it.
int64_t FloorMod(int64_t a, int64_t b) {
  const int64_t r = a % b;
  return r < 0 ? r + b : r;
}

// The absolute number of the sample at time t on the grid of interval
// (round(t / interval)); 0 when that is no usable number.
int64_t AbsoluteSample(double t, double interval) {
  const double r = std::nearbyint(t / interval);
  // A zero interval gives infinity or NaN and ends here. The bound keeps the cast inside the range
  // of int64_t.
  if (!std::isfinite(r) || std::fabs(r) > 4e18) return 0;
  return static_cast<int64_t>(r);
}

}  // namespace

// Returns null with the failure in *hr when the data stream cannot be described or an exception
// cuts the set-up short. A level that cannot be used is only left out.
CRefCountedPtr<CQRFDataReader> CQRFDataReader::Create(IJssStream* stream, IJssStorage* parameters, const Sweep& sweep,
                                                      int32_t channelId, bool continuous, HRESULT* hr) {
  CRefCountedPtr<CQRFDataReader> reader;
  StreamFacts facts;
  std::u16string name;
  *hr = ReadStreamFacts(stream, &facts, &name);
  if (FAILED(*hr)) return reader;
  *hr = ATL::ComGuard([&] {
    reader = new model::CRefCountedObjectImpl<CQRFDataReader>();
    CQRFDataReader& r = *reader.get();
    r.stream_.Bind(stream);
    r.format_ = DecodeSampleFormat(SampleFormatWord(facts.properties));
    r.samples_ = SamplesInStream(r.format_, facts.size, facts.discarded);
    r.discarded_ = facts.discarded;
    r.sweep_ = sweep;
    r.sweep_.firstSampleOffset = std::max<int64_t>(0, sweep.firstSampleOffset);
    // Cuts the sweep to what the stream holds: with 1000 samples available and offset 200, a count
    // of 900 becomes 800. An offset past the end gives 0.
    r.sweep_.count = std::clamp<int64_t>(sweep.count, 0, std::max<int64_t>(0, r.samples_.available - r.sweep_.firstSampleOffset));
    // A continuous reader counts from the start of the stream, so nothing is skipped; otherwise
    // reader sample 1 is the first one of the sweep.
    r.skip_ = continuous ? 0 : r.sweep_.firstSampleOffset;
    // The absolute grid number of stream sample 1: start 1.0, interval 0.001 and offset 200 give
    // 1000 - 200 = 800. It must be set before the level loop, which calls FirstRecordSamples.
    r.streamBase_ = AbsoluteSample(sweep.start, sweep.interval) - r.sweep_.firstSampleOffset;
    r.channelId_ = channelId;
    r.continuous_ = continuous;
    INT elements = 0;
    if (parameters == nullptr || FAILED(parameters->GetElementCount(&elements))) elements = 0;
    // Elements are numbered from 1, and the cap bounds the work for a container that claims a huge
    // count.
    for (INT i = 1; i <= std::min<INT>(elements, kMaxLevelElements); ++i) {
      ATL::Bstr element;
      INT flags = 0;
      LONGLONG size = 0, discarded = 0;
      if (FAILED(parameters->GetElementInfo(i, &element, &flags, &size, &discarded))) continue;
      if ((flags & jssType_Storage) == 0 || element.IsEmpty()) continue;
      // A level lies in a child storage, in a stream with the same name as the data stream. If the
      // storage does not open, the null parent simply yields a null stream.
      ATL::ComPtr<IJssStream> levelStream = OpenChildStream(OpenChildStorage(parameters, element), name.c_str());
      StreamFacts levelFacts;
      if (!levelStream || FAILED(ReadStreamFacts(levelStream, &levelFacts))) continue;
      const std::optional<LevelFormat> format = DecodeLevel(levelFacts.identifier, levelFacts.properties);
      if (!format) continue;
      // A level shorter than the data stream is damaged: the reads use
      // finer data instead of stopping where it ends.
      const int64_t records = levelFacts.Payload() / format->recordBytes;
      const int64_t f = format->factor;
      const int64_t q = r.FirstRecordSamples(f);
      const int64_t m = r.samples_.available;
      // Records needed to cover m samples: with q = 32, f = 64 and m = 200 it is 167 / 64 + 2 = 4,
      // the records ending at samples 32, 96, 160 and 224.
      const int64_t needed = m <= 0 ? 0 : (m <= q ? 1 : (m - q - 1) / f + 2);
      if (records < needed) continue;
      r.levels_.push_back({model::StreamBytes(levelStream), *format, levelFacts.discarded, records});
    }
  });
  if (FAILED(*hr)) reader.Release();
  return reader;
}

HRESULT CQRFDataReader::Fail(HRESULT hr) const {
  return runtime::ReportErrorInfo(hr, CLSID_CQRFRecordingLoader, IID_IDataSegment);
}

// ---- Levels ------------------------------------------------------------------------

const CQRFDataReader::Level* CQRFDataReader::SelectLevel(int32_t reduction, int32_t* number) const {
  *number = 0;
  // Stored levels are used only with the float format; other formats are reduced from their
  // samples.
  if (format_.word != kFloatFormat) return nullptr;
  const Level* best = nullptr;
  for (size_t i = 0; i < levels_.size(); ++i) {
    const Level& level = levels_[i];
    // Takes the largest factor that does not exceed the request, and the first one on a tie:
    // factors 10, 100 and 1000 with request 500 give 100. The factor need not divide the request,
    // so callers must check that.
    if (level.format.factor <= reduction && (best == nullptr || level.format.factor > best->format.factor)) {
      best = &level;
      *number = static_cast<int32_t>(i + 1);
    }
  }
  return best;
}

// Length of the level's first record, from stream sample 1 to the next multiple of f on the
// absolute grid. With streamBase_ 800 and f = 64, 800 mod 64 = 32 leaves 32 samples; with f = 50
// the stream starts on a boundary and the record is full.
int64_t CQRFDataReader::FirstRecordSamples(int64_t f) const {
  const int64_t into = FloorMod(streamBase_, f);
  return into == 0 ? f : f - into;
}

// Without a fitting level the request comes back unchanged and the level number is -1, not the 0
// that SelectLevel leaves.
int32_t CQRFDataReader::GetStoredReduction(int32_t request, int32_t* level) {
  CriticalSectionGuard guard(ReaderLock());
  int32_t number = 0;
  const Level* found = SelectLevel(request, &number);
  if (level) *level = found ? number : -1;
  return found ? found->format.factor : request;
}

void CQRFDataReader::GetParameterInfo(int32_t level, int32_t* firstRecordCount, uint32_t* layout) {
  if (firstRecordCount) *firstRecordCount = 0;
  if (layout) *layout = 0;
  // Level numbers start at 1. For a number out of range both outputs keep their zeros.
  if (level < 1 || level > static_cast<int32_t>(levels_.size())) return;
  const LevelFormat& format = levels_[static_cast<size_t>(level - 1)].format;
  if (firstRecordCount) *firstRecordCount = static_cast<int32_t>(FirstUnitEnd(format.factor));
  if (layout) *layout = format.format;
}

// Maps a stream sample, counted from 1, to a record counted from 0. With a first record of 32
// samples and f = 64, sample 32 is in record 0, samples 33 to 96 in record 1 and 97 in record 2.
int64_t CQRFDataReader::RecordOfStreamSample(int64_t m, int64_t f) const {
  const int64_t q = FirstRecordSamples(f);
  return m <= q ? 0 : (m - q - 1) / f + 1;
}

// The last reader sample of the first unit. With skip_ 200, a first record of 32 and f = 64,
// stream sample 201 lies in record 3, which ends at 224, so the unit ends at reader sample 24.
int64_t CQRFDataReader::FirstUnitEnd(int64_t f) const {
  // The record that holds reader sample 1 (stream sample 1 + skip) ends at
  // stream sample q + r f.
  return FirstRecordSamples(f) + RecordOfStreamSample(1 + skip_, f) * f - skip_;
}

HRESULT CQRFDataReader::BestReductionFactor(int32_t* reduction) {
  if (reduction == nullptr) return Fail(ArgumentError_InvalidPosition);
  if (*reduction < 1) return S_OK;
  CriticalSectionGuard guard(ReaderLock());
  int32_t number = 0;
  const Level* level = SelectLevel(*reduction, &number);
  // Rounds down to a multiple of the level's factor, for instance 250 to 200 with factor 100. The
  // result cannot reach 0, since the chosen factor is at most the request.
  if (level) *reduction -= *reduction % level->format.factor;
  return S_OK;
}

// ---- Times and counts ---------------------------------------------------------------

int64_t CQRFDataReader::SampleIndexAtTime(double time) {
  // The small addend keeps a time that lies on a sample from falling to the one before through
  // rounding: 4.99999 becomes 5.00009 and truncates to 5.
  const double r = (time - sweep_.start) / sweep_.interval + 0.0001;
  if (!std::isfinite(r) || std::fabs(r) > 4e18) return model::kNoSample;
  const int64_t index = static_cast<int64_t>(std::trunc(r));
  // A continuous reader's numbers include the samples ahead of the sweep, so index 5 with offset
  // 200 becomes 205.
  return continuous_ ? AddSaturated(index, sweep_.firstSampleOffset) : index;
}

bool CQRFDataReader::GetSampleCount(int64_t* count) {
  *count = sweep_.count + (continuous_ ? sweep_.firstSampleOffset : 0);
  return true;
}

HRESULT CQRFDataReader::MathCalculations(int64_t first, int32_t resultCount, int32_t reduction, int64_t last,
                                         IDataSegment* owner, VARIANT* min, VARIANT* max, VARIANT* sum,
                                         VARIANT* sumOfSquares) {
  // Only a result count of 0 goes to the base class. For other counts the outputs are set to empty
  // variants and the call succeeds.
  if (resultCount == 0)
    return DataReaderBase::MathCalculations(first, resultCount, reduction, last, owner, min, max, sum, sumOfSquares);
  for (VARIANT* value : {min, max, sum, sumOfSquares})
    if (value) VariantInit(value);
  return S_OK;
}

// ---- Reads ------------------------------------------------------------------------------

HRESULT CQRFDataReader::ReadData(DataSourceResultType, int64_t first, int32_t count, int32_t reduction, int64_t last,
                                 IDataSegment* owner, VARIANT* out) {
  if (out == nullptr) return E_POINTER;
  VariantInit(out);
  // Bad arguments are refused before the lock is taken. A count of 0 is valid and gives an empty
  // variant.
  if (first < 1 || reduction < 1 || count < 0) return Fail(E_INVALIDARG);
  if (count == 0) return S_OK;
  CriticalSectionGuard guard(ReaderLock());
  if (!format_.readable) return Fail(RecordingError_SampleTypeNotReadable);
  int32_t number = 0;
  const Level* level = SelectLevel(reduction, &number);
  int32_t f = level ? level->format.factor : 1;
  // Without a level f is 1, so the branch that dereferences level is reached only when one was
  // found.
  if (f == reduction) return reduction == 1 ? RawRead(first, count, last, out) : StoredPairs(*level, first, count, last, owner, out);
  // A level helps only if whole records make up a result: request 300 with factor 100 combines 3
  // records, while request 250 falls back to single samples.
  if (reduction % f != 0) f = 1;
  return ReadSamples(first, count, reduction / f, f, last, owner, out);
}

HRESULT CQRFDataReader::ReadChunk(DataSourceResultType type, int64_t first, int32_t count, int32_t reduction,
                                  int64_t last, IDataSegment* owner, model::SampleChunk& chunk) {
  // Reduced reads and odd arguments go to the base class before the lock is taken here.
  if (reduction != 1 || first < 1 || count < 0)
    return DataReaderBase::ReadChunk(type, first, count, reduction, last, owner, chunk);
  chunk.Clear();
  CriticalSectionGuard guard(ReaderLock());
  if (!format_.readable) return Fail(RecordingError_SampleTypeNotReadable);
  const int64_t n = RawLimit(first, count, last);
  if (n <= 0) return S_OK;
  return ATL::ComGuard([&] {
    void* target = chunk.Storage(static_cast<size_t>(n) * 4);
    int64_t got = 0;
    const HRESULT hr = ReadRaw(first, n, target, &got);
    if (got > 0) chunk.SetStored(format_.IsPacked() ? VT_I4 : VT_R4, static_cast<size_t>(got), false);
    // Samples already read outweigh a failure that came after them; the error is returned only
    // when there is nothing to deliver.
    return got > 0 ? S_OK : hr;
  });
}

// The smallest of the count asked for, the range up to last and the rest of the stream. With 1000
// samples, skip_ 200, first 700, count 500 and last 2000, stream sample 900 leaves 101.
int64_t CQRFDataReader::RawLimit(int64_t first, int64_t n, int64_t last) const {
  const int64_t m = AddSaturated(first, skip_);
  if (last < first || m > samples_.available) return 0;
  return std::min({n, last - first + 1, samples_.available - m + 1});
}

// Expects n > 0 and within RawLimit, and a target of n * 4 bytes. *got holds the complete samples
// delivered and may be positive even when the result is a failure.
HRESULT CQRFDataReader::ReadRaw(int64_t first, int64_t n, void* target, int64_t* got) {
  *got = 0;
  const int64_t m = first + skip_;
  if (!format_.IsPacked()) {
    int64_t read = 0;
    const HRESULT hr = stream_.ReadAt(discarded_ + (m - 1) * 4, target, n * 4, &read);
    *got = read / 4;
    return hr;
  }
  const int64_t bits = format_.bits;
  // Packed samples are addressed in bits from the start of the stream and read as whole 32-bit
  // words. With 12 bits, position 108 and n = 5, bits 108 to 167 need words 3 to 5, and unpacking
  // starts at bit 12.
  const int64_t position = (samples_.first + m - 1) * bits;
  const int64_t firstWord = position / 32;
  const int64_t lastWord = (position + n * bits - 1) / 32;
  std::vector<uint8_t> bytes(static_cast<size_t>(lastWord - firstWord + 1) * 4);
  int64_t read = 0;
  const HRESULT hr = stream_.ReadAt(firstWord * 4, bytes.data(), static_cast<int64_t>(bytes.size()), &read);
  const int64_t words = read / 4;
  const int32_t startBit = static_cast<int32_t>(position % 32);
  // Counts only samples that lie fully in the words read. In that example two words instead of
  // three hold (64 - 12) / 12 = 4 samples. With no word at all the clamp gives 0.
  const int64_t whole = std::clamp<int64_t>((words * 32 - startBit) / bits, 0, n);
  std::vector<uint32_t> values(static_cast<size_t>(words));
  for (int64_t i = 0; i < words; ++i) values[static_cast<size_t>(i)] = UInt32At(bytes.data() + 4 * i);
  UnpackBits(values.data(), values.size(), format_.bits, whole, startBit, static_cast<int32_t*>(target));
  *got = whole;
  return hr;
}

HRESULT CQRFDataReader::RawRead(int64_t first, int32_t count, int64_t last, VARIANT* out) {
  const int64_t n = RawLimit(first, count, last);
  if (n <= 0) return S_OK;
  const VARTYPE vt = format_.IsPacked() ? VT_I4 : VT_R4;
  ArrayHolder result(SafeArrayCreateVector(vt, 0, static_cast<ULONG>(n)));
  if (result.get() == nullptr) return Fail(E_OUTOFMEMORY);
  int64_t got = 0;
  HRESULT hr;
  {
    // The inner scope ends the access to the array's data before the array is shrunk or handed
    // out.
    ArrayAccess data(result.get());
    if (data.data() == nullptr) return Fail(E_UNEXPECTED);
    hr = ReadRaw(first, n, data.data(), &got);
  }
  // A partial read is delivered as a shorter array, and its failure code is dropped. Only an empty
  // read reports the failure.
  if (got <= 0) return FAILED(hr) ? Fail(hr) : S_OK;
  if (got < n && FAILED(model::detail::ShrinkItems(result.get(), static_cast<uint32_t>(got)))) return Fail(E_OUTOFMEMORY);
  out->vt = static_cast<VARTYPE>(VT_ARRAY | vt);
  out->parray = result.release();
  return S_OK;
}

HRESULT CQRFDataReader::StoredPairs(const Level& level, int64_t first, int32_t count, int64_t last,
                                    IDataSegment* owner, VARIANT* out) {
  // Never past the stream's samples, and never more pairs than asked: the
  // range ends with the count-th record that meets it.
  last = std::min(last, samples_.available - skip_);
  if (count <= 0 || last < first) return S_OK;
  const int64_t f = level.format.factor;
  const int64_t h = FirstUnitEnd(f);
  // Finds the unit that holds first, then ends the range count - 1 units later. With h = 24, f =
  // 64, first 30 and count 3 the unit is 1 and last becomes 24 + 64 * 3 = 216. The saturated
  // arithmetic keeps large requests from overflowing.
  const int64_t unit = first <= h ? 0 : (first - h - 1) / f + 1;
  last = std::min(last, AddSaturated(h, MulSaturated(f, AddSaturated(unit, count - 1))));
  const HRESULT hr = ReadStoredPairs(first, count, static_cast<int32_t>(f), last, owner, out);
  return FAILED(hr) ? Fail(hr) : hr;
}

HRESULT CQRFDataReader::ReadParameter(int32_t level, int32_t recordBytes, int64_t firstRecord, int32_t recordCount,
                                      VARIANT* out) {
  if (out == nullptr) return E_POINTER;
  VariantInit(out);
  CriticalSectionGuard guard(ReaderLock());
  if (level < 1 || level > static_cast<int32_t>(levels_.size()) || firstRecord < 0 || recordCount < 0)
    return E_INVALIDARG;
  const Level& stored = levels_[static_cast<size_t>(level - 1)];
  const int64_t size = stored.format.recordBytes;
  // The caller's record size must equal the level's own, because the result is untyped bytes that
  // the caller divides by that size.
  if (recordBytes != size) return E_INVALIDARG;
  // Unit 0 of the reader's numbering is the record that holds its sample 1.
  const int64_t record = AddSaturated(firstRecord, RecordOfStreamSample(1 + skip_, stored.format.factor));
  // Trims to the records that exist: 5 asked from record 8 of 10 give 2. A start past the end
  // leaves an empty variant and S_OK.
  const int64_t n = std::min<int64_t>(recordCount, stored.records - record);
  if (n <= 0) return S_OK;
  ArrayHolder bytes(SafeArrayCreateVector(VT_I1, 0, static_cast<ULONG>(n * size)));
  if (bytes.get() == nullptr) return E_OUTOFMEMORY;
  int64_t read = 0;
  HRESULT hr;
  {
    ArrayAccess data(bytes.get());
    if (data.data() == nullptr) return E_UNEXPECTED;
    hr = stored.stream.ReadAt(stored.discarded + record * size, data.data(), n * size, &read);
  }
  // Drops a record that was cut off: 50 bytes of 16-byte records give 3. The array is shrunk to
  // match, so its length stays a multiple of the record size.
  const int64_t whole = read / size;
  if (whole <= 0) return FAILED(hr) ? Fail(hr) : S_OK;
  if (whole < n && FAILED(model::detail::ShrinkItems(bytes.get(), static_cast<uint32_t>(whole * size))))
    return E_OUTOFMEMORY;
  out->vt = VT_ARRAY | VT_I1;
  out->parray = bytes.release();
  return S_OK;
}

}  // namespace sorv::qrf
