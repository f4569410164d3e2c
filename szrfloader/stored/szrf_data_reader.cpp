// SZRF sample streams: raw reads, pre-reduced streams and copies.
#include "szrfloader/szrf_data_reader.h"

#include <cmath>
#include <cstring>
#include <string>

#include "ErrorCodes.h"
#include "model/record_stream.h"
#include "model/sample_processor.h"
#include "platform/oleauto.h"
#include "platform/utf.h"
#include "runtime/critical_section_guard.h"
#include "runtime/diagnostics.h"
#include "runtime/error_reporting.h"
#include "szrfloader/save_info.h"
#include "szrfloader/szrf_channel.h"
#include "szrfloader/szrf_zss.h"

namespace sorv::szrf {

using ATL::Bstr;
using ATL::ComPtr;
using runtime::CriticalSectionGuard;

namespace {

// The most elements of a pre-reduced storage that are looked at.
constexpr int kMaxReducedElements = 4096;

// Stores the value lowest byte first whatever the byte order of the machine, so 0x01B00010 becomes
// 10 00 B0 01. The caller's buffer must have four bytes of room at p.
void PutWord(UCHAR* p, uint32_t value) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<UCHAR>(value >> (8 * i));
}

}  // namespace

// Success with an empty VARIANT means there was nothing to read, so callers that loop must test
// the type of out as well as the result. The array is made for the full request and cut down
// afterwards when the stream gives less.
HRESULT ReadBytesAt(const model::StreamBytes& stream, int64_t position, int64_t bytes, LONG lowerBound,
                    VARIANT* out) {
  VariantInit(out);
  if (bytes <= 0) return S_OK;
  if (!stream.IsBound()) return E_POINTER;
  // Tested before the cast to ULONG below, which would otherwise cut a larger count down to a
  // wrong array size.
  if (bytes > INT32_MAX) return E_OUTOFMEMORY;
  SAFEARRAY* array = SafeArrayCreateVector(VT_I1, lowerBound, static_cast<ULONG>(bytes));
  if (array == nullptr) return E_OUTOFMEMORY;
  int64_t got = 0;
  const HRESULT hr = stream.ReadAt(position, array->pvData, bytes, &got);
  if (FAILED(hr) || got <= 0) {
    SafeArrayDestroy(array);
    return FAILED(hr) ? hr : S_OK;
  }
  if (got < bytes) {
    // The shortened array keeps the caller's lower bound; only its element count drops to what was
    // read.
    SAFEARRAYBOUND bound{static_cast<ULONG>(got), lowerBound};
    SafeArrayRedim(array, &bound);
  }
  out->vt = VT_ARRAY | VT_I1;
  out->parray = array;
  return hr;
}

namespace {

// Writes all bytes; a short write is E_FAIL.
HRESULT WriteAll(IZSSStream* stream, const void* data, int64_t bytes) {
  // The length is narrowed to INT for the stream, so callers must pass blocks within that range.
  // The copy loops do so by working in chunks.
  INT written = 0;
  HRESULT hr = stream->Write(static_cast<UCHAR*>(const_cast<void*>(data)), static_cast<INT>(bytes), &written);
  if (FAILED(hr)) return hr;
  return written == bytes ? S_OK : E_FAIL;
}

void Increment(ISaveRecordingCallback* callback, SaveStatusValue what, int64_t bytes) {
  if (callback) callback->Increment(what, bytes);
}

// The error info of a stream that cannot be read.
HRESULT Refuse(HRESULT hr, const char* what) {
  runtime::LoadErrorMessageLibrary();
  const std::u16string text = platform::ToUtf16(what);
  const platform::FormatArg inserts[] = {text};
  return runtime::ReportErrorInfo(hr, GUID_NULL, IID_IDataSrc, inserts);
}

}  // namespace

// Gives the type of the values as they lie in the stream. VT_R4 is never handed out as such:
// ReadRaw and ReadChunk widen it to VT_R8. VT_EMPTY means that the format cannot be read raw.
VARTYPE RawTypeOfFormat(uint32_t format) {
  switch (format) {
    case kSampleInt16: return VT_I2;
    case kSampleInt32:
    case kSampleFreq16:
    case kSampleAngle16: return VT_I4;
    case kSampleFloat32: return VT_R4;
    case kSampleInt64:
    case kSampleFreq32: return VT_I8;
    case kSampleDouble64: return VT_R8;
    default: return VT_EMPTY;
  }
}

// kSampleFreq64 has no raw type yet counts as readable, so a reader can be made for it, while
// ReadRaw answers E_INVALIDARG and ReadChunk turns to the base class.
bool SampleFormatReadable(uint32_t format) { return RawTypeOfFormat(format) != VT_EMPTY || format == kSampleFreq64; }

// The upper 16 bits are the record size in bytes, the lower 16 its kind. 0x01B00010 is kind 0x10
// with 432 bytes and passes; 0x01A00010 has 416 bytes and fails. An expected format of 0 accepts
// whatever passes the size checks.
bool RecordFormatReadable(uint32_t format, uint32_t expected) {
  constexpr uint32_t kHarmonicKind = 0x10;
  constexpr uint32_t kHarmonicRecordBytes = 432;
  const uint32_t recordBytes = format >> 16;
  if (recordBytes < 16) return false;
  if ((format & 0xFFFF) == kHarmonicKind && recordBytes != kHarmonicRecordBytes) return false;
  return expected == 0 || format == expected;
}

bool ReducedLayoutReadable(uint32_t layout) {
  return layout != model::kLayoutFloatMinMax && model::PairLayoutOf(layout).vt != VT_EMPTY;
}

// A null stream or unreadable properties give format 0 and identifier 0. The upper half of that
// format is 0 bytes per sample, which the reader's constructor turns into a count of 0. The format
// sits at byte 4 of the property block, where CopyToStorage writes it.
uint32_t StreamFormat(IZSSStream* stream, INT* identifier) {
  if (identifier) *identifier = 0;
  if (stream == nullptr) return 0;
  INT id = 0;
  UCHAR properties[24] = {};
  if (FAILED(stream->GetProperties(&id, properties))) return 0;
  if (identifier) *identifier = id;
  return model::UInt32At(properties + 4);
}

// The size includes the discarded head, so size 1000 with 200 discarded leaves 800 readable bytes
// that begin at stream position 200. Both outputs stay 0 on failure.
HRESULT StreamExtent(IZSSStream* stream, int64_t* size, int64_t* discarded) {
  *size = *discarded = 0;
  if (stream == nullptr) return E_POINTER;
  Bstr name;
  zssFlags flags{};
  LONGLONG s = 0, d = 0;
  const HRESULT hr = stream->GetInfo(&name, &flags, &s, &d);
  if (FAILED(hr)) return hr;
  // Callers subtract discarded from size without a check of their own, so the difference must not
  // be negative.
  if (d < 0 || s < d) return E_FAIL;
  *size = s;
  *discarded = d;
  return S_OK;
}

// No request, or one that cannot be asked, counts as not aborted, so the copy goes on.
bool SaveAborted(ISaveRecording* request) {
  VARIANT_BOOL aborted = VARIANT_FALSE;
  return request && SUCCEEDED(request->get_Aborted(&aborted)) && aborted != VARIANT_FALSE;
}

// ---- SZRFDataReaderParams ------------------------------------------------------------

HRESULT SZRFDataReaderParamsBase::WriteAt(int64_t, const void*, int32_t, int32_t* written) {
  // The default succeeds without storing anything; a caller learns that only from written being 0.
  if (written) *written = 0;
  return S_OK;
}

// Succeeds without touching its outputs, so the caller must have set them beforehand.
HRESULT SZRFDataReaderParamsBase::GetProperties(INT*, UCHAR[24]) { return S_OK; }

HRESULT SZRFDataReaderParamsBase::SetProperties(INT, UCHAR[24]) { return S_OK; }

// The stream may be null: ListReducedStreams passes null when the stream could not be opened.
// Readable then gives 0, and Read with a positive byte count gives E_POINTER from StreamExtent.
SZRFDataReaderParams::SZRFDataReaderParams(IZSSStream* stream) : stream_(stream), bytes_(stream) {}

int64_t SZRFDataReaderParams::Readable() {
  int64_t size = 0, discarded = 0;
  return SUCCEEDED(StreamExtent(stream_.Get(), &size, &discarded)) ? size - discarded : 0;
}

// Offsets count from the first byte after the discarded head. The extent is asked for on each read
// with a positive byte count, not remembered, so bytes added to or discarded from the stream in
// the meantime are taken into account.
HRESULT SZRFDataReaderParams::Read(int64_t offset, int64_t bytes, VARIANT* out) {
  VariantInit(out);
  if (bytes <= 0) return S_OK;
  int64_t size = 0, discarded = 0;
  HRESULT hr = StreamExtent(stream_.Get(), &size, &discarded);
  if (FAILED(hr)) return hr;
  if (offset < 0 || offset >= size - discarded) return S_OK;
  // Never more than the stream holds, whatever was asked.
  return ReadBytesAt(bytes_, discarded + offset, std::min<int64_t>(bytes, size - discarded - offset), 0, out);
}

// The offset has the same origin as in Read, so the discarded head is added before the seek.
// StreamExtent also catches a null stream before it is used. What the stream reports as written is
// passed on even when the write fails.
HRESULT SZRFDataReaderParams::WriteAt(int64_t offset, const void* data, int32_t bytes, int32_t* written) {
  if (written) *written = 0;
  int64_t size = 0, discarded = 0;
  HRESULT hr = StreamExtent(stream_.Get(), &size, &discarded);
  if (FAILED(hr)) return hr;
  LONGLONG now = 0;
  if (FAILED(hr = stream_->Seek(discarded + offset, zssSeekFlags_Begin, &now))) return hr;
  INT done = 0;
  hr = stream_->Write(static_cast<UCHAR*>(const_cast<void*>(data)), bytes, &done);
  if (written) *written = done;
  return hr;
}

HRESULT SZRFDataReaderParams::GetProperties(INT* identifier, UCHAR properties[24]) {
  return stream_ ? stream_->GetProperties(identifier, properties) : E_POINTER;
}

HRESULT SZRFDataReaderParams::SetProperties(INT identifier, UCHAR properties[24]) {
  return stream_ ? stream_->SetProperties(identifier, properties) : E_POINTER;
}

// ---- SZRFDataReaderBase -------------------------------------------------------------------

SZRFDataReaderBase::SZRFDataReaderBase(IZSSStorage* reduced) : reduced_(reduced) {}

SZRFDataReaderBase::~SZRFDataReaderBase() = default;

// Fills params_ from the storage on first use. The flag is set before the early returns, so a
// listing that fails or stops midway is not tried again and what was found by then stands.
void SZRFDataReaderBase::ListReducedStreams() {
  CriticalSectionGuard guard(ReaderLock());
  if (listed_) return;
  listed_ = true;
  if (!reduced_) return;
  KeepErrorInfo quiet;
  int elements = 0;
  if (FAILED(reduced_->GetElementCount(&elements))) return;
  // Streams open for writing only where the file is open for writing.
  Bstr storageName;
  zssFlags storageFlags{};
  const bool storageWritable = SUCCEEDED(reduced_->GetInfo(&storageName, &storageFlags)) &&
                               (storageFlags & zssFlags_AccessReadWrite) != 0;
  const zssFlags streamFlags = storageWritable ? zssFlags_OpenStream : zssFlags_OpenStreamReadOnly;
  for (int i = 1; i <= std::min(elements, kMaxReducedElements); ++i) {  // numbered from 1
    INT identifier = 0;
    UCHAR block[24] = {};
    // Unreadable properties end the listing, whereas the later checks leave out just the one
    // element and go on.
    if (FAILED(reduced_->GetElementProperties(i, &identifier, block))) break;
    // The block holds the factor at byte 0, the layout at 4, the first record's sample count at 8,
    // the partial mark at 16 and the version at 20, the same places CopyReducedStreams writes. An
    // identifier of 0 is accepted only together with a factor of 500 or 100000.
    const auto factor = static_cast<int32_t>(model::UInt32At(block));
    const uint32_t tag = static_cast<uint32_t>(identifier);
    const bool known = tag == kTagPackedReduced || tag == kTagAnalogReduced || tag == kTagTimerReduced ||
                       tag == kTagEventReduced || (tag == 0 && (factor == 500 || factor == 100000));
    if (!known || factor == kUnusedFactor) continue;
    const uint32_t layout = model::UInt32At(block + 4);
    const auto firstRecordCount = static_cast<int32_t>(model::UInt32At(block + 8));
    // A factor below 2 divides by zero or reduces nothing; a layout of
    // another size cannot be read; a first record must cover 1..factor
    // samples.
    if (factor < 2 || !ReducedLayoutReadable(layout) || firstRecordCount < 1 || firstRecordCount > factor) {
      SORV_ASSERT_MESSAGE(runtime::kAssertInput,
                          "Pre-reduced stream %d left out (factor %d, layout 0x%X, first record %d)", i, factor,
                          layout, firstRecordCount);
      continue;
    }
    Bstr name;
    zssFlags flags{};
    LONGLONG size = 0, discarded = 0;
    if (FAILED(reduced_->GetElementInfo(i, &name, &flags, &size, &discarded))) continue;
    ComPtr<IZSSStream> stream;
    // A stream that does not open still takes its place in the list, with its factor and layout
    // but a null stream behind it.
    if (FAILED(reduced_->OpenStream(name, streamFlags, &stream))) stream = nullptr;
    auto params = std::make_unique<SZRFDataReaderParams>(stream.Get());
    params->factor = factor;
    params->layout = layout;
    params->firstRecordCount = firstRecordCount;
    params->partial = static_cast<int32_t>(model::UInt32At(block + 16));
    params->version = block[20];
    if (stream) {
      Bstr streamName;
      zssFlags streamFlags{};
      LONGLONG streamSize = 0, streamDiscarded = 0;
      // Judged by the flags the open stream reports, not by the mode that was asked for.
      params->writable = SUCCEEDED(stream->GetInfo(&streamName, &streamFlags, &streamSize, &streamDiscarded)) &&
                         (streamFlags & zssFlags_AccessReadWrite) != 0;
    }
    params_.push_back(std::move(params));
  }
}

// Takes ownership and ignores null. Levels are positions in params_, so an entry added before the
// first listing stands ahead of those from the storage.
void SZRFDataReaderBase::AppendReducedStream(std::unique_ptr<SZRFDataReaderParamsBase> params) {
  if (params) params_.push_back(std::move(params));
}

// The pointers stay owned by the reader and must not outlive it. Growth of params_ moves only the
// owning pointers, so the objects keep their addresses.
std::vector<SZRFDataReaderParamsBase*> SZRFDataReaderBase::ReducedStreams() {
  ListReducedStreams();
  CriticalSectionGuard guard(ReaderLock());
  std::vector<SZRFDataReaderParamsBase*> list;
  for (auto& params : params_) list.push_back(params.get());
  return list;
}

// Picks the largest factor not above the request, without asking whether it divides it. With 500
// and 100000 stored in that order, a request of 2000 gives 500 at level 1, and one of 300 gives 1
// at level -1. Levels count from 1, and of equal factors the first wins.
int32_t SZRFDataReaderBase::GetStoredReduction(int32_t request, int32_t* level) {
  ListReducedStreams();
  CriticalSectionGuard guard(ReaderLock());
  if (level) *level = -1;
  int32_t best = 1;
  if (request <= 1) return 1;
  for (size_t i = 0; i < params_.size(); ++i) {
    const int32_t b = params_[i]->factor;
    if (b != kUnusedFactor && b <= request && b > best) {
      best = b;
      if (level) *level = static_cast<int32_t>(i + 1);
    }
  }
  return best;
}

// Rounds the request down to a multiple of the best stored factor so that ReadData can build on
// stored records: with 500 stored, 1234 becomes 1000. The rounded value is never below that
// factor, so the same factor is found again.
HRESULT SZRFDataReaderBase::BestReductionFactor(int32_t* reduction) {
  if (reduction == nullptr) return ArgumentError_InvalidPosition;
  const int32_t best = GetStoredReduction(*reduction, nullptr);
  if (best > 1) *reduction -= *reduction % best;
  return S_OK;
}

// Does not list the streams itself, so the level should come from GetStoredReduction, which does.
// For an invalid level the first record count becomes 1 and the layout is left as the caller set
// it.
void SZRFDataReaderBase::GetParameterInfo(int32_t level, int32_t* firstRecordCount, uint32_t* layout) {
  CriticalSectionGuard guard(ReaderLock());
  if (level <= 0 || static_cast<size_t>(level) > params_.size()) {
    SORV_ASSERT_MESSAGE(runtime::kAssertInternal, "GetParameterInfo: Invalid parameter index");
    if (firstRecordCount) *firstRecordCount = 1;
    return;
  }
  if (firstRecordCount) *firstRecordCount = params_[level - 1]->firstRecordCount;
  if (layout) *layout = params_[level - 1]->layout;
}

HRESULT SZRFDataReaderBase::ReadParameter(int32_t level, int32_t recordBytes, int64_t firstRecord,
                                          int32_t recordCount, VARIANT* out) {
  if (out == nullptr) return E_POINTER;
  VariantInit(out);
  CriticalSectionGuard guard(ReaderLock());
  if (level <= 0 || static_cast<size_t>(level) > params_.size() || recordBytes <= 0 || firstRecord < 0 ||
      recordCount <= 0)
    return E_INVALIDARG;
  // An offset too large for 64 bits lies past any stream, so it is answered like a read beyond the
  // end: success with an empty result.
  if (firstRecord > INT64_MAX / recordBytes) return S_OK;
  return params_[level - 1]->Read(firstRecord * recordBytes, int64_t{recordCount} * recordBytes, out);
}

// Serves two passes. Without a target it only announces the bytes to come, for the samples and the
// reduced streams; with one it copies them. Sample numbers start at 1, and an empty or invalid
// range succeeds without doing anything.
HRESULT SZRFDataReaderBase::CopyToStorage(const CopyRequest& copy) {
  if (copy.channel == nullptr) return E_POINTER;
  const OLECHAR* name = copy.channel->GetInternalName();
  const ULONG tag = copy.channel->GetDataStreamTag();
  SORV_ASSERT(tag != 0 && "nPropertiesID != NULL");
  const int64_t unit = BytesPerUnit();
  // The bound on count keeps count times unit within 64 bits, with half the range to spare.
  if (unit <= 0 || copy.first < 1 || copy.count <= 0 || copy.count > INT64_MAX / unit / 2) return S_OK;
  // With 2 bytes per unit, first = 101 gives byte 200.
  int64_t position = unit * (copy.first - 1);
  const int64_t total = copy.count * unit;
  if (copy.target == nullptr) {
    Increment(copy.callback, SaveStatusValue_ToProcess, total);
    return CopyReducedStreams(copy);
  }
  if (name == nullptr) return E_POINTER;
  ComPtr<IZSSStream> target;
  HRESULT hr = copy.target->CreateStream(Bstr(name), zssFlags_CreateStream, &target);
  if (FAILED(hr)) return hr;
  if (!target) return E_POINTER;
  UCHAR block[24] = {};
  // A factor of 1 marks unreduced samples, in the place where the reduced streams carry theirs.
  PutWord(block, 1);
  PutWord(block + 4, format_);
  if (FAILED(hr = target->SetProperties(static_cast<INT>(tag), block))) return hr;
  int64_t copied = 0;
  HRESULT result = S_OK;
  while (copied < total) {
    ATL::Variant chunk;
    result = ReadBlock(position, std::min<int64_t>(total - copied, kCopyChunkBytes), &chunk);
    // An empty chunk with success means the source ended early; what was copied up to then is
    // kept.
    if (FAILED(result) || chunk.vt != (VT_ARRAY | VT_I1)) break;
    const int64_t got = chunk.parray->rgsabound[0].cElements;
    if (got <= 0) break;
    result = WriteAll(target.Get(), chunk.parray->pvData, got);
    if (FAILED(result)) break;
    position += got;
    copied += got;
    // An abort is reported as success. The part already written stays in the target, and the
    // reduced streams are not copied.
    if (SaveAborted(copy.request)) return S_OK;
  }
  // Credits the whole announced amount even when less was copied, so the progress adds up to what
  // the first pass announced.
  Increment(copy.callback, SaveStatusValue_Processed, total);
  if (copied == 0) {
    // Nothing was copied, so the stream is let go and its element removed rather than left empty
    // in the target. The result can still be S_OK when the source merely had no data.
    target = nullptr;
    copy.target->DestroyElement(Bstr(name));
    return result;
  }
  if (FAILED(result)) return result;
  return CopyReducedStreams(copy);
}

HRESULT SZRFDataReaderBase::CopyReducedStreams(const CopyRequest& copy) {
  GetStoredReduction(1000000, nullptr);  // lists the streams
  const ULONG tag = copy.channel ? copy.channel->GetReducedStreamTag() : 0;
  for (SZRFDataReaderParamsBase* params : ReducedStreams()) {
    const int64_t a = params->factor, b = params->firstRecordCount;
    const int64_t first = copy.first;
    int64_t start = 0, rem = 0;
    // Record 0 covers samples 1 to b, each later one a samples. With a = b = 500 and first = 1201,
    // 700 samples lie between, so d = 1 and m = 200: the copy begins inside record 2, of which rem
    // = 300 samples remain, and record 3 is the first whole one.
    if (b < first) {
      const int64_t d = (first - b - 1) / a, m = (first - b - 1) % a;
      if (m != 0) {
        rem = a - m;
        start = d + 2;
      } else {
        start = d + 1;
      }
    } else if (first == 1 && params->partial == 0) {
      start = 0;
      rem = 0;
    } else {
      // The copy begins inside record 0, so the rest of that record is the partial start: b = 500
      // and first = 101 leave 400 samples.
      start = 1;
      rem = b - first + 1;
    }
    if (rem == a) rem = 0;
    int64_t records = (copy.count - rem) / a;
    int32_t firstCount = params->factor, partial = 0;
    // The record cut by the start is taken along whole, and its sample count tells how much of it
    // belongs to the copy. In the example above start goes back to 2; a count of 2000 gives (2000
    // - 300) / 500 = 3 whole records and so 4 in all. The last 200 samples fill no record and are
    // left out.
    if (rem != 0) {
      start -= 1;
      records += 1;
      firstCount = static_cast<int32_t>(rem);
      partial = 1;
    }
    // A partial first record is worth copying only with a whole one after it. A count of 200 with
    // rem = 300 gives 0 + 1 records and is skipped.
    if (records < (rem != 0 ? 2 : 1) || start < 0) continue;
    const int64_t recordBytes = params->layout >> 16;
    const int64_t bytes = records * recordBytes;
    if (copy.target == nullptr) {
      Increment(copy.callback, SaveStatusValue_ToProcess, bytes);
      continue;
    }
    // Needed only when writing, so the announcing pass works without it.
    auto* info = dynamic_cast<SZRFSaveInfoBase*>(copy.info);
    if (info == nullptr || copy.channel == nullptr) return E_POINTER;
    ComPtr<IZSSStorage> parameters;
    HRESULT hr = info->OpenParameterStorage(copy.segmentKind, copy.target, copy.channel->GetInternalName(),
                                            &parameters);
    if (FAILED(hr)) return hr;
    if (!parameters) return E_POINTER;
    ComPtr<IZSSStream> target;
    // The name carries the factor, such as Param500, and tells the streams of one channel apart.
    const std::u16string name = u"Param" + platform::ToUtf16(std::to_string(params->factor));
    if (FAILED(hr = parameters->CreateStream(Bstr(name.c_str()), zssFlags_CreateStream, &target)))
      return hr;
    if (!target) return E_POINTER;
    UCHAR block[24] = {};
    PutWord(block, static_cast<uint32_t>(params->factor));
    PutWord(block + 4, params->layout);
    PutWord(block + 8, static_cast<uint32_t>(firstCount));
    PutWord(block + 12, static_cast<uint32_t>(params->factor));
    PutWord(block + 16, static_cast<uint32_t>(partial));
    block[20] = params->version;
    if (FAILED(hr = target->SetProperties(static_cast<INT>(tag), block))) return hr;
    int64_t position = start * recordBytes, copied = 0;
    while (copied < bytes) {
      ATL::Variant chunk;
      {
        // The lock is held for one chunk's read and not while writing, so other readers get their
        // turn during a long copy.
        CriticalSectionGuard guard(ReaderLock());
        hr = params->Read(position, std::min<int64_t>(bytes - copied, kCopyChunkBytes), &chunk);
      }
      if (FAILED(hr)) return hr;
      if (chunk.vt != (VT_ARRAY | VT_I1)) break;
      const int64_t got = chunk.parray->rgsabound[0].cElements;
      if (FAILED(hr = WriteAll(target.Get(), chunk.parray->pvData, got))) return hr;
      position += got;
      copied += got;
      if (SaveAborted(copy.request)) return S_OK;
    }
    Increment(copy.callback, SaveStatusValue_Processed, bytes);
    if (SaveAborted(copy.request)) return S_OK;
  }
  return S_OK;
}

// ---- SZRFDataReader ------------------------------------------------------------------------

HRESULT SZRFDataReader::Create(IZSSStream* stream, IZSSStorage* reduced, double x0, double interval, int64_t count,
                               bool event, model::CRefCountedPtr<model::DataReaderBase>* reader) {
  *reader = nullptr;
  // The format is checked before anything is made, so on refusal the caller gets a null reader
  // along with the error info.
  if (!SampleFormatReadable(StreamFormat(stream))) return Refuse(RecordingError_SampleTypeNotReadable, "sample format");
  model::DataReaderBase* made = nullptr;
  if (event)
    made = new (std::nothrow) model::CRefCountedObjectImpl<SZRFEventDataReader>(stream, reduced, x0, interval, count);
  else
    made = new (std::nothrow) model::CRefCountedObjectImpl<SZRFDataReader>(stream, reduced, x0, interval, count);
  if (made == nullptr) return E_OUTOFMEMORY;
  *reader = model::CRefCountedPtr<model::DataReaderBase>(made);
  return S_OK;
}

SZRFDataReader::SZRFDataReader(IZSSStream* stream, IZSSStorage* reduced, double x0, double interval, int64_t count)
    : SZRFDataReaderBase(reduced), stream_(stream), bytes_(stream), x0_(x0), interval_(interval), count_(count) {
  SORV_ASSERT(interval != 0.0 && "dXStep != 0.0");
  if (!stream) return;
  // With an unknown extent the count drops to 0, which makes ReadData and ReadChunk reject every
  // sample number.
  if (FAILED(StreamExtent(stream, &size_, &discarded_))) {
    count_ = 0;
    return;
  }
  format_ = StreamFormat(stream);
  // The upper half of the format is the bytes per sample. With 4 bytes, a size of 1000 and 200
  // discarded, at most 200 samples count, however many were given.
  const int64_t bytes = format_ >> 16;
  // Never more samples than the stream holds after its discarded head.
  if (bytes > 0 && count_ > (size_ - discarded_) / bytes) count_ = (size_ - discarded_) / bytes;
  if (bytes <= 0 || count_ < 0) count_ = 0;
}

int64_t SampleIndexOf(double time, double x0, double interval) {
  // The small addition keeps rounding errors from losing a sample: 0.3 / 0.1 comes out just below
  // 3 and would be truncated to 2. The index at x0 is 0, whereas ReadData counts samples from 1.
  const double index = (time - x0) / interval + 0.0001;
  if (!std::isfinite(index)) return model::kNoSample;
  // Converting a double outside the 64-bit range is undefined, so values near its ends are clamped
  // first.
  if (index >= 9.2e18) return INT64_MAX;
  if (index <= -9.2e18) return INT64_MIN;
  return static_cast<int64_t>(index);
}

int64_t SZRFDataReader::SampleIndexAtTime(double time) { return SampleIndexOf(time, x0_, interval_); }

// Counts what the stream held when the reader was made, so it can exceed count_, which the
// constructor also limits to the number it was given.
bool SZRFDataReader::GetSampleCount(int64_t* count) {
  const int64_t bytes = format_ >> 16;
  *count = bytes > 0 ? (size_ - discarded_) / bytes : 0;
  return true;
}

HRESULT SZRFDataReader::ReadData(DataSourceResultType type, int64_t first, int32_t count, int32_t reduction,
                                 int64_t last, IDataSegment* owner, VARIANT* out) {
  if (out == nullptr) return E_POINTER;
  VariantInit(out);
  // GetStoredReduction enters the same lock again while it is held here, so the lock must allow
  // re-entry by its own thread.
  CriticalSectionGuard guard(ReaderLock());
  if (first <= 0 || first > count_) return E_INVALIDARG;
  if (reduction < 1) reduction = 1;
  int32_t f = GetStoredReduction(reduction, nullptr);
  // With 500 stored, a reduction of 500 returns the stored records, 1000 combines them two at a
  // time, and 750, which 500 does not divide, is worked out from the raw samples. A reduction of 1
  // reads raw.
  if (f == reduction) {
    if (f == 1) {
      int64_t n = count;
      // last is inclusive: first = 10, count = 100 and last = 19 leave 10 samples.
      if (last < first + n - 1) n = last - first + 1;
      if (n <= 0) return S_OK;
      return ReadRaw(first, static_cast<int32_t>(n), out);
    }
    return ReadStoredPairs(first, count, f, last, owner, out);
  }
  if (reduction % f != 0) f = 1;
  return ReadSamples(first, count, reduction / f, f, last, owner, out);
}

// Checks neither range nor room: callers have made sure that first lies within count_, which also
// rules out a sample size of 0, and that memory holds n samples. A trailing part of a sample is
// not counted, so 10 bytes of 4-byte samples give 2.
HRESULT SZRFDataReader::ReadRawInto(int64_t first, int64_t n, void* memory, int64_t* read) {
  *read = 0;
  const int64_t bytesPerSample = format_ >> 16;
  const int64_t position = (first - 1) * bytesPerSample;
  int64_t got = 0;
  const HRESULT hr = bytes_.ReadAt(discarded_ + position, memory, n * bytesPerSample, &got);
  if (FAILED(hr)) return hr;
  *read = got / bytesPerSample;
  return S_OK;
}

// Needs room for n doubles, with the floats packed at its start. Double i covers floats 2i and 2i
// + 1, so going from the end overwrites only floats already converted; going forward would destroy
// float 1 with the first store.
void WidenFloatsInPlace(void* memory, int64_t n) {
  auto* floats = static_cast<float*>(memory);
  auto* doubles = static_cast<double*>(memory);
  for (int64_t i = n - 1; i >= 0; --i) {
    float value;
    std::memcpy(&value, floats + i, sizeof value);
    doubles[i] = value;
  }
}

HRESULT SZRFDataReader::ReadRaw(int64_t first, int32_t count, VARIANT* out) {
  VariantInit(out);
  const VARTYPE raw = RawTypeOfFormat(format_);
  if (raw == VT_EMPTY) return E_INVALIDARG;
  if (!stream_) return E_POINTER;
  if (first < 1 || count <= 0 || first > count_) return S_OK;
  const int64_t n = std::min<int64_t>(count, count_ - first + 1);
  // The array is made for doubles from the start, so the floats read fill its first half and are
  // widened where they lie.
  const VARTYPE result = raw == VT_R4 ? static_cast<VARTYPE>(VT_R8) : raw;
  SAFEARRAY* array = SafeArrayCreateVector(result, 0, static_cast<ULONG>(n));
  if (array == nullptr) return E_OUTOFMEMORY;
  int64_t read = 0;
  const HRESULT hr = ReadRawInto(first, n, array->pvData, &read);
  if (FAILED(hr) || read <= 0) {
    SafeArrayDestroy(array);
    return FAILED(hr) ? hr : S_OK;
  }
  if (raw == VT_R4) WidenFloatsInPlace(array->pvData, read);
  if (read < n) {
    SAFEARRAYBOUND bound{static_cast<ULONG>(read), 0};
    SafeArrayRedim(array, &bound);
  }
  out->vt = VT_ARRAY | result;
  out->parray = array;
  return S_OK;
}

// Reads unreduced samples straight into the chunk's own storage, without a SAFEARRAY between.
// Reduced requests and formats without a raw type go to the base class.
HRESULT SZRFDataReader::ReadChunk(DataSourceResultType type, int64_t first, int32_t count, int32_t reduction,
                                  int64_t last, IDataSegment* owner, model::SampleChunk& chunk) {
  const VARTYPE raw = RawTypeOfFormat(format_);
  if (reduction > 1 || raw == VT_EMPTY || !stream_)
    return SZRFDataReaderBase::ReadChunk(type, first, count, reduction, last, owner, chunk);
  chunk.Clear();
  if (first <= 0 || first > count_) return E_INVALIDARG;
  int64_t n = std::min<int64_t>(count, count_ - first + 1);
  if (last < first + n - 1) n = last - first + 1;
  if (n <= 0) return S_OK;
  // Floats need the room of the doubles they become; other types keep their size in the stream.
  const size_t bytesPerValue = raw == VT_R4 ? 8 : static_cast<size_t>(format_ >> 16);
  return ATL::ComGuard([&]() -> HRESULT {
    void* memory = chunk.Storage(static_cast<size_t>(n) * bytesPerValue);
    int64_t read = 0;
    const HRESULT hr = ReadRawInto(first, n, memory, &read);
    if (FAILED(hr)) return hr;
    if (read <= 0) return S_OK;
    if (raw == VT_R4) WidenFloatsInPlace(memory, read);
    chunk.SetStored(raw == VT_R4 ? static_cast<VARTYPE>(VT_R8) : raw, static_cast<size_t>(read), false);
    return S_OK;
  });
}

// The position is in bytes after the discarded head. The extent is the one taken at construction,
// so it agrees with count_ even if the stream has grown since. Past the end the result is empty
// with success, which ends the loop in CopyToStorage.
HRESULT SZRFDataReader::ReadBlock(int64_t position, int64_t bytes, VARIANT* out) {
  VariantInit(out);
  if (bytes <= 0) return S_OK;
  if (!stream_) return E_POINTER;
  if (position < 0 || position >= size_ - discarded_) return S_OK;
  return ReadBytesAt(bytes_, discarded_ + position, std::min(bytes, size_ - discarded_ - position), 0, out);
}

const model::CDataSampleProcessor& SZRFEventDataReader::GetSampleProcessor() {
  return model::CDataEventSampleProcessor::Instance();
}

}  // namespace sorv::szrf
