/*
 * Keeps a recording's voice and video marks in a storage of their own, with one data stream per
 * mark and an XML description that lists the marks. The description is read once, on first use,
 * and turned into mark objects whose streams are opened when needed. A change to a mark reaches
 * the recording through a notification, which sets a dirty flag and writes the description again.
 * Each mark guards its stream with its own lock, while the recording guards loading, creating,
 * writing and saving with a recursive one. Notifications go out after a mark's own lock is
 * released.
 */
#include "szrfloader/szrf_voice_video.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "ErrorCodes.h"
#include "model/parent_child.h"
#include "model/reader_arrays.h"
#include "model/storage_copy.h"
#include "model/stream_bytes.h"
#include "model/xml_helpers.h"
#include "platform/utf.h"
#include "runtime/critical_section_guard.h"
#include "runtime/error_reporting.h"
#include "szrfloader/szrf_base_recording.h"
#include "szrfloader/szrf_zss.h"

namespace sorv::szrf {

using ATL::Bstr;
using ATL::ComPtr;
using model::CModelPtr;

namespace {

// The most values one GetSamples answers (256 MiB of 16-bit values).
constexpr int64_t kMaxSampleValues = int64_t{1} << 27;
// Stream names the description may give: short, without separators.
constexpr size_t kMaxStreamName = 31;

HRESULT Fail(HRESULT hr, REFIID iid) { return runtime::ReportErrorInfo(hr, GUID_NULL, iid); }

// Serves both element text and quoted attribute values, hence the quotation mark among the escaped
// characters. Without this, a mark's text containing an ampersand would make the whole description
// unreadable.
std::u16string XmlText(std::u16string_view text) {
  std::u16string out;
  for (char16_t c : text) {
    switch (c) {
      case u'&': out += u"&amp;"; break;
      case u'<': out += u"&lt;"; break;
      case u'>': out += u"&gt;"; break;
      case u'"': out += u"&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// Seventeen significant digits bring a double back exactly when it is read again; 0.1 is written
// as 0.10000000000000001. NaN gets a fixed spelling because the C library's differs between
// platforms.
std::u16string NumberText(double value) {
  if (std::isnan(value)) return u"NaN";
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%.17g", value);
  return std::u16string(buffer, buffer + std::char_traits<char>::length(buffer));
}

// A LONG fits a double exactly and has at most ten digits, so it comes out as a plain integer:
// 44100 gives 44100.
std::u16string IntText(LONG value) { return NumberText(static_cast<double>(value)); }

// The attribute as VT_I4 (0 when absent or not a number).
LONG IntAttribute(IXMLDOMElement* element, const OLECHAR* name) {
  ATL::Variant value;
  if (FAILED(element->getAttribute(Bstr(name), &value))) return 0;
  if (FAILED(VariantChangeType(&value, &value, 0, VT_I4))) return 0;
  return value.lVal;
}

// A missing attribute and one that is not text both give an empty string, which UsableStreamName
// turns down.
Bstr TextAttribute(IXMLDOMElement* element, const OLECHAR* name) {
  ATL::Variant value;
  if (FAILED(element->getAttribute(Bstr(name), &value)) || value.vt != VT_BSTR) return Bstr();
  return Bstr(value.bstrVal);
}

// Checks a name read from the file before it is used to open or create a stream. The description's
// own name is refused, since a mark's data would otherwise land in the description. An embedded
// null character is refused because the name is later passed on as a null-terminated string and
// would be cut there.
bool UsableStreamName(const BSTR name) {
  const size_t length = name ? SysStringLen(name) : 0;
  if (length == 0 || length > kMaxStreamName) return false;
  const std::u16string_view text(name, length);
  return text != kVoiceVideoName && text.find_first_of(u"/\\:") == std::u16string_view::npos &&
         text.find(u'\0') == std::u16string_view::npos;
}

// prefix and the number, two digits at least ("Voice01").
std::u16string NumberedStreamName(const char16_t* prefix, long number) {
  char digits[24];
  // The width is a minimum: 1 gives 01, while 100 stays 100.
  std::snprintf(digits, sizeof digits, "%02ld", number);
  std::u16string name = prefix;
  name.append(digits, digits + std::char_traits<char>::length(digits));
  return name;
}

bool StreamExists(IZSSStorage* storage, const std::u16string& name) {
  // Failing to open is an expected answer here, so the caller's error information is kept.
  KeepErrorInfo quiet;
  ComPtr<IZSSStream> stream;
  return storage && SUCCEEDED(storage->OpenStream(Bstr(name.c_str()), zssFlags_OpenStreamReadOnly, &stream)) && stream;
}

// The held bytes of a stream: size and discarded bytes, checked.
HRESULT HeldBytes(IZSSStream* stream, LONGLONG* discarded, LONGLONG* held) {
  Bstr name;
  zssFlags flags{};
  LONGLONG size = 0;
  HRESULT hr = stream->GetInfo(&name, &flags, &size, discarded);
  if (FAILED(hr)) return hr;
  // The size includes the discarded bytes at the front: size 1000 with 200 discarded leaves 800
  // held. A negative or larger discarded count would give offsets outside the stream, so it is
  // reported as invalid data.
  if (*discarded < 0 || size < *discarded) return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
  *held = size - *discarded;
  return S_OK;
}

// Marks of a collection with a reference each, taken under its lock.
template <class Mark>
std::vector<CModelPtr<Mark>> MarksOf(model::DataTimeMarksBase* marks) {
  std::vector<CModelPtr<Mark>> result;
  if (marks == nullptr) return result;
  // The lock is held just while references are collected. Callers can then walk the result and
  // call into the marks without it, and a mark deleted meanwhile stays alive until the vector
  // goes.
  runtime::CriticalSectionGuard guard(marks->GetCollectionLock());
  for (long i = 1; i <= marks->GetCount(); ++i)
    if (auto* mark = dynamic_cast<Mark*>(marks->GetMark(i))) result.emplace_back(mark);
  return result;
}

}  // namespace

// Rounds up to whole bytes: 8 bits need 1, 12 bits need (12 - 1) / 8 + 1 = 2, and 16 also need 2.
// Zero stands for a width outside 1 to 16, and Format refuses it.
int VoiceBytesPerValue(LONG bitsPerSample) {
  return bitsPerSample >= 1 && bitsPerSample <= 16 ? static_cast<int>((bitsPerSample - 1) / 8 + 1) : 0;
}

// ---- The mark's stream ----------------------------------------------------------

void MarkStream::Set(IZSSStorage* storage, const OLECHAR* name, bool readOnly, bool described) {
  // Notes where the stream is without opening it; Open does that on first use. A stream held from
  // before is dropped, as it may belong to another name.
  storage_ = storage;
  stream_ = nullptr;
  name_ = name ? name : u"";
  readOnly_ = readOnly;
  described_ = described;
}

// Opens the stream on first use and keeps it for later calls; the caller gets a reference of its
// own. If the stream cannot be opened and may not be created, the answer is StorageError_NotFound,
// whatever the storage itself reported. Callers turn that into an empty result or a refusal.
HRESULT MarkStream::Open(bool create, int32_t tag, IZSSStream** stream, const unsigned char* properties) {
  *stream = nullptr;
  if (!storage_) return E_ACCESSDENIED;
  if (!stream_) {
    KeepErrorInfo quiet;
    const Bstr name(name_.c_str());
    ComPtr<IZSSStream> opened;
    HRESULT hr = storage_->OpenStream(name, readOnly_ ? zssFlags_OpenStreamReadOnly : zssFlags_OpenStream, &opened);
    if (FAILED(hr) || !opened) {
      // A read-only mark does not create a stream even when asked to.
      if (!create || readOnly_) return StorageError_NotFound;
      opened = nullptr;
      hr = storage_->CreateStream(name, zssFlags_CreateStream, &opened);
      if (FAILED(hr) || !opened) return FAILED(hr) ? hr : E_FAIL;
      unsigned char block[24] = {};
      if (properties) std::memcpy(block, properties, sizeof block);
      // Tag and properties are set on creation only. A stream that already exists keeps its own,
      // and the properties argument is then ignored.
      hr = opened->SetProperties(tag, block);
      if (FAILED(hr)) return hr;
    }
    stream_ = opened;
  }
  *stream = ComPtr<IZSSStream>(stream_).Detach();
  return S_OK;
}

HRESULT MarkStream::Destroy() {
  if (readOnly_) return E_ACCESSDENIED;
  // The held stream is released before its element is destroyed, so this object does not keep it
  // open. A mark whose stream was never made has nothing to destroy, which counts as success.
  stream_ = nullptr;
  if (!storage_) return S_OK;
  KeepErrorInfo quiet;
  if (!StreamExists(storage_, name_)) return S_OK;
  return storage_->DestroyElement(Bstr(name_.c_str()));
}

// ---- Voice marks ----------------------------------------------------------------------

void SZRFVoiceMark::SetStreamInfo(double time, const OLECHAR* name, IZSSStorage* storage, bool readOnly,
                                  bool described) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stream_.Set(storage, name, readOnly, described);
  }
  SetTimeAndType(time, TimeMarkType_VoiceMark);
}

bool SZRFVoiceMark::IsChanged() {
  ObjectLock lock(this);
  return changed_;
}

void SZRFVoiceMark::SetChanged(bool changed) {
  {
    ObjectLock lock(this);
    changed_ = changed;
  }
  // The recording is told after the object lock is released, because it writes the description and
  // that calls back into the marks. Clearing the flag sends no notification; otherwise
  // VoiceVideoDescription, which clears it, would start the next write from within the current
  // one.
  if (changed)
    if (model::DataRecordingBase* recording = GetRecording()) recording->NotifyMarksChanged();
}

// Reads the format through the base class and tells whether samples can be handled: 1 to 64
// channels of one or two bytes per value. The later divisions by bytes times channels rely on this
// check.
bool SZRFVoiceMark::Format(LONG* channels, int* bytes) {
  LONG bits = 0;
  DataVoiceMarkBase::get_Channels(channels);
  DataVoiceMarkBase::get_BitsPerSample(&bits);
  *bytes = VoiceBytesPerValue(bits);
  return *channels >= 1 && *channels <= 64 && *bytes != 0;
}

STDMETHODIMP SZRFVoiceMark::get_Length(LONG* pVal) {
  if (pVal == nullptr) return ReportError(E_POINTER);
  *pVal = 0;
  LONG channels = 0;
  int bytes = 0;
  // An unusable format is reported as length 0 here, while GetSamples and AppendSamples refuse it.
  if (!Format(&channels, &bytes)) return S_OK;
  std::lock_guard<std::mutex> guard(lock_);
  ComPtr<IZSSStream> stream;
  const HRESULT hr = stream_.Open(false, kTagVOIC, &stream);
  // A missing stream is empty while it can still be made.
  if (hr == StorageError_NotFound) return stream_.ReadOnly() ? ReportError(E_ACCESSDENIED) : S_OK;
  if (FAILED(hr)) return ReportError(hr);
  // Length counts one value per channel as one sample. With two channels of 16 bits, 1000 held
  // bytes give 1000 / 4 = 250, and an incomplete sample at the end is not counted.
  LONGLONG discarded = 0, held = 0;
  if (FAILED(HeldBytes(stream, &discarded, &held))) return ReportError(HRESULT_FROM_WIN32(ERROR_INVALID_DATA));
  *pVal = static_cast<LONG>(std::min<LONGLONG>(held / (bytes * channels), std::numeric_limits<LONG>::max()));
  return S_OK;
}

// Reads up to count samples from the one-based firstSample. The result stays empty, with S_OK, if
// there is nothing at that place; otherwise it is a flat array with the channels' values
// interleaved as they are stored.
HRESULT SZRFVoiceMark::GetSamples(LONG firstSample, LONG count, VARIANT* result) {
  if (result == nullptr) return ReportError(E_INVALIDARG);
  VariantInit(result);
  LONG channels = 0;
  int bytes = 0;
  if (firstSample < 1 || count < 0 || !Format(&channels, &bytes)) return ReportError(E_INVALIDARG);
  if (count == 0) return S_OK;
  std::lock_guard<std::mutex> guard(lock_);
  ComPtr<IZSSStream> stream;
  HRESULT hr = stream_.Open(false, kTagVOIC, &stream);
  if (hr == StorageError_NotFound) return stream_.ReadOnly() ? ReportError(E_ACCESSDENIED) : S_OK;
  if (FAILED(hr)) return ReportError(hr);
  LONGLONG discarded = 0, held = 0;
  if (FAILED(HeldBytes(stream, &discarded, &held))) return ReportError(HRESULT_FROM_WIN32(ERROR_INVALID_DATA));
  // With two 16-bit channels a frame is 4 bytes. If 1000 bytes are held and reading starts at
  // sample 241, 250 - 240 = 10 samples are there, so a request for 50 gets 10. A start beyond the
  // end makes the number zero or negative and leaves the result empty.
  const int64_t frame = int64_t{bytes} * channels;
  const int64_t there = held / frame - (int64_t{firstSample} - 1);
  const int64_t n = std::min<int64_t>({int64_t{count}, there, kMaxSampleValues / channels});
  if (n <= 0) return S_OK;
  // The stored bytes go straight into the result: one buffer for the read.
  const VARTYPE vt = bytes == 1 ? VT_I1 : VT_I2;
  model::detail::ArrayHolder array(SafeArrayCreateVector(vt, 0, static_cast<ULONG>(n * channels)));
  if (array.get() == nullptr) return ReportError(ResultError_ArrayNotCreated);
  auto* raw = static_cast<uint8_t*>(array.get()->pvData);
  int64_t got = 0;
  // Offsets count from the stream's original beginning, so the discarded bytes are added to reach
  // the first held sample.
  hr = model::StreamBytes(stream).ReadAt(discarded + (int64_t{firstSample} - 1) * frame, raw, n * frame, &got);
  if (FAILED(hr)) return ReportError(hr);
  // A short read may end inside a frame; the division drops that part, so each channel gets the
  // same number of values.
  const int64_t frames = got / frame;
  if (frames == 0) return S_OK;
  const int64_t values = frames * channels;
  if (bytes == 2) {
    // Little-endian in the stream; each value is rewritten where it lies.
    auto* out = static_cast<int16_t*>(array.get()->pvData);
    // Value i uses the very two bytes it was read from, so no unread value is overwritten. The
    // bytes 0x34 0x12 become 0x1234 on any machine.
    for (int64_t i = 0; i < values; ++i) out[i] = static_cast<int16_t>(raw[2 * i] | (raw[2 * i + 1] << 8));
  }
  if (frames < n && FAILED(model::detail::ShrinkItems(array.get(), static_cast<uint32_t>(values))))
    return ReportError(ResultError_ArrayNotCreated);
  // The result is filled in last, so an error on the way leaves it empty and the holder frees the
  // array.
  result->vt = static_cast<VARTYPE>(VT_ARRAY | vt);
  result->parray = array.release();
  return S_OK;
}

// Adds samples at the end of the stream. The array is checked and turned into bytes first, without
// the lock, and the stream is created if it does not exist yet.
HRESULT SZRFVoiceMark::AppendSamples(const VARIANT& data) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Tested early, so that a refused call does not copy the array first.
    if (stream_.ReadOnly()) return ReportError(E_ACCESSDENIED);
  }
  LONG channels = 0;
  int bytes = 0;
  if (!Format(&channels, &bytes)) return ReportError(E_INVALIDARG);
  const VARTYPE element = static_cast<VARTYPE>(data.vt & ~VT_ARRAY);
  // Only the width has to match the mark's format. Signed and unsigned elements are both taken,
  // and their bits are stored unchanged.
  const bool fits = bytes == 1 ? element == VT_I1 || element == VT_UI1 : element == VT_I2 || element == VT_UI2;
  if ((data.vt & VT_ARRAY) == 0 || data.parray == nullptr || !fits || SafeArrayGetElemsize(data.parray) != UINT(bytes))
    return ReportError(E_INVALIDARG);
  // The dimensions are multiplied, so an array of 2 by 500 counts as 1000 values. Checking the
  // limit after each one keeps the product well inside 64 bits, and an empty dimension gives 0.
  int64_t values = 1;
  for (UINT d = 1; d <= SafeArrayGetDim(data.parray); ++d) {
    LONG lower = 0, upper = -1;
    if (FAILED(SafeArrayGetLBound(data.parray, d, &lower)) || FAILED(SafeArrayGetUBound(data.parray, d, &upper)))
      return ReportError(E_INVALIDARG);
    values *= std::max<int64_t>(0, int64_t{upper} - lower + 1);
    if (values > kMaxSampleValues) return ReportError(E_INVALIDARG);
  }
  // A number of values that does not divide by the channels would shift the channels of everything
  // appended later.
  if (values % channels != 0) return ReportError(E_INVALIDARG);
  if (values == 0) return S_OK;
  std::vector<uint8_t> raw(static_cast<size_t>(values * bytes));
  void* source = nullptr;
  if (FAILED(SafeArrayAccessData(data.parray, &source))) return ReportError(E_INVALIDARG);
  if (bytes == 1) {
    std::copy_n(static_cast<const uint8_t*>(source), raw.size(), raw.data());
  } else {
    const auto* in = static_cast<const uint16_t*>(source);
    for (int64_t i = 0; i < values; ++i) {
      // Low byte first, the order GetSamples reads, whatever the machine's own order is.
      raw[2 * i] = static_cast<uint8_t>(in[i] & 0xFF);
      raw[2 * i + 1] = static_cast<uint8_t>(in[i] >> 8);
    }
  }
  SafeArrayUnaccessData(data.parray);
  {
    std::lock_guard<std::mutex> guard(lock_);
    ComPtr<IZSSStream> stream;
    HRESULT hr = stream_.Open(true, kTagVOIC, &stream);
    if (FAILED(hr)) return ReportError(hr == StorageError_NotFound ? E_ACCESSDENIED : hr);
    LONGLONG position = 0;
    // The end position is both where the samples go and the size to return to if the write fails.
    hr = stream->Seek(0, zssSeekFlags_End, &position);
    INT written = 0;
    // The value limit times two bytes is 2^28, so the size fits into an INT.
    if (SUCCEEDED(hr)) hr = stream->Write(raw.data(), static_cast<INT>(raw.size()), &written);
    if (SUCCEEDED(hr) && written != static_cast<INT>(raw.size())) hr = HRESULT_FROM_WIN32(ERROR_WRITE_FAULT);
    if (FAILED(hr)) {
      // Whole samples only: what a failed write left is cut off again.
      stream->SetSize(position);
      return ReportError(hr);
    }
  }
  // Called after the lock is released, since it leads to the recording's lock and to writing the
  // description.
  SetChanged(true);
  return S_OK;
}

HRESULT SZRFVoiceMark::OnDelete() {
  std::lock_guard<std::mutex> guard(lock_);
  const HRESULT hr = stream_.Destroy();
  return FAILED(hr) ? ReportError(hr) : S_OK;
}

STDMETHODIMP SZRFVoiceMark::Delete() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (stream_.ReadOnly()) return ReportError(E_ACCESSDENIED);
  }
  // Fetched before the base class deletes the mark, so that the notification does not depend on
  // what the mark still knows afterwards.
  model::DataRecordingBase* recording = GetRecording();
  const HRESULT hr = DataVoiceMarkBase::Delete();
  if (recording) recording->NotifyMarksChanged();
  return hr;
}

// ---- Video marks ----------------------------------------------------------------------

void SZRFVideoMark::SetStreamInfo(double time, const OLECHAR* name, IZSSStorage* storage, bool readOnly,
                                  bool described) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stream_.Set(storage, name, readOnly, described);
    // The cached format belongs to the stream set before, so it is forgotten and read again on
    // demand.
    storedFormat_ = 0;
    formatRead_ = false;
  }
  SetTimeAndType(time, TimeMarkType_VideoMark);
}

STDMETHODIMP SZRFVideoMark::get_Stream(IUnknown** pVal) {
  if (pVal == nullptr) return ReportError(E_POINTER);
  *pVal = nullptr;
  std::lock_guard<std::mutex> guard(lock_);
  // A stream made here holds the mark's format from the start. Only a mark
  // made since the open gets one: a described mark's stream stays as the
  // file has it (reading never changes the file).
  unsigned char properties[24] = {};
  // The format takes the first four bytes of the properties, the place StoredFormat reads it from.
  std::memcpy(properties, &storedFormat_, 4);
  ComPtr<IZSSStream> stream;
  HRESULT hr = stream_.Open(!stream_.Described(), kTagVIDE, &stream, properties);
  if (FAILED(hr)) return ReportError(hr);
  return stream->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(pVal));
}

// Reads the format from the stream once and keeps it. If a writable mark has no stream yet, the
// question stays open, because get_Stream may still create one; for a read-only mark it is settled
// at once.
int32_t SZRFVideoMark::StoredFormat() {
  std::lock_guard<std::mutex> guard(lock_);
  if (!formatRead_) {
    ComPtr<IZSSStream> stream;
    if (SUCCEEDED(stream_.Open(false, kTagVIDE, &stream))) {
      int identifier = 0;
      unsigned char properties[24] = {};
      KeepErrorInfo quiet;
      if (SUCCEEDED(stream->GetProperties(&identifier, properties))) {
        int32_t format = 0;
        std::memcpy(&format, properties, 4);
        // A zero in the stream does not replace a format that put_VideoFormat set before the
        // stream existed.
        if (format != 0) storedFormat_ = format;
      }
      formatRead_ = true;
    } else if (stream_.ReadOnly()) {
      formatRead_ = true;
    }
  }
  return storedFormat_;
}

STDMETHODIMP SZRFVideoMark::get_VideoFormat(VideoMarkFormat* pVal) {
  if (pVal == nullptr) return ReportError(E_POINTER);
  // Zero means that no format is stored, and the base class answers instead.
  if (const int32_t stored = StoredFormat()) {
    *pVal = static_cast<VideoMarkFormat>(stored);
    return S_OK;
  }
  return DataVideoMarkBase::get_VideoFormat(pVal);
}

STDMETHODIMP SZRFVideoMark::put_VideoFormat(VideoMarkFormat newVal) {
  if (stream_.ReadOnly()) return ReportError(E_ACCESSDENIED);
  // Taken before lock_ below, because StoredFormat locks the same mutex, which is not recursive.
  const int32_t before = StoredFormat();
  HRESULT hr = DataVideoMarkBase::put_VideoFormat(newVal);
  // Setting the format the stream already has writes nothing and does not mark the recording as
  // changed.
  if (FAILED(hr) || before == newVal) return hr;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Kept even if there is no stream yet, so that get_Stream can give it to the one it creates. A
    // missing stream is therefore no error here.
    storedFormat_ = newVal;
    ComPtr<IZSSStream> stream;
    if (SUCCEEDED(stream_.Open(false, kTagVIDE, &stream))) {
      unsigned char properties[24] = {};
      std::memcpy(properties, &storedFormat_, 4);
      hr = stream->SetProperties(kTagVIDE, properties);
      if (FAILED(hr)) return ReportError(hr);
    }
  }
  SetChanged(true);
  return S_OK;
}

STDMETHODIMP SZRFVideoMark::put_VideoInfo(BSTR newVal) {
  if (stream_.ReadOnly()) return ReportError(E_ACCESSDENIED);
  return DataVideoMarkBase::put_VideoInfo(newVal);
}

STDMETHODIMP SZRFVideoMark::put_MarkerTime(DOUBLE newVal) {
  if (stream_.ReadOnly()) return ReportError(E_ACCESSDENIED);
  return DataVideoMarkBase::put_MarkerTime(newVal);
}

STDMETHODIMP SZRFVideoMark::Delete() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (stream_.ReadOnly()) return ReportError(E_ACCESSDENIED);
    // The stream goes first: if it cannot be destroyed, the mark stays in its collection and still
    // refers to it.
    const HRESULT hr = stream_.Destroy();
    if (FAILED(hr)) return ReportError(hr);
  }
  return DataVideoMarkBase::Delete();
}

// ---- The recording's side ---------------------------------------------------------------

HRESULT SZRFBaseRecording::GetVoiceVideoStorage(bool create, IZSSStorage** storage) {
  // Opens the storage on first use, keeps it, and hands out a new reference each time. It is
  // created only when asked for and when the recording is writable, so plain reading leaves the
  // file as it is.
  if (storage == nullptr) return E_POINTER;
  *storage = nullptr;
  runtime::CriticalSectionGuard guard(storageLock_);
  if (!voiceVideoStorage_) {
    KeepErrorInfo quiet;
    ComPtr<IZSSStorage> root = rootStorage_;
    if (root && FAILED(root->OpenStorage(Bstr(u".VoiceVideo"), StorageOpenFlags(), &voiceVideoStorage_)))
      voiceVideoStorage_ = nullptr;
    if (root && !voiceVideoStorage_ && create && !readOnly_ &&
        FAILED(root->CreateStorage(Bstr(u".VoiceVideo"), zssFlags_CreateStorage, &voiceVideoStorage_)))
      voiceVideoStorage_ = nullptr;
  }
  *storage = ComPtr<IZSSStorage>(voiceVideoStorage_).Detach();
  return *storage ? S_OK : StorageError_NotFound;
}

// Loads the description before the first answer. Code inside the loader asks DataRecordingBase
// directly, since this version would lead back into LoadVoiceVideo.
model::DataVoiceMarksBase* SZRFBaseRecording::GetVoiceMarks() {
  LoadVoiceVideo();
  return DataRecordingBase::GetVoiceMarks();
}

model::DataVideoMarksBase* SZRFBaseRecording::GetVideoMarks() {
  LoadVoiceVideo();
  return DataRecordingBase::GetVideoMarks();
}

bool SZRFBaseRecording::StreamNameTaken(const std::u16string& name) {
  // Both kinds: a voice mark and a video mark that shared a stream would
  // write into each other.
  for (const auto& mark : MarksOf<SZRFVoiceMark>(DataRecordingBase::GetVoiceMarks()))
    if (mark->StreamName() == name) return true;
  for (const auto& mark : MarksOf<SZRFVideoMark>(DataRecordingBase::GetVideoMarks()))
    if (mark->StreamName() == name) return true;
  return false;
}

// Looks at both the marks and the storage, because a new mark may have no stream yet and a stream
// may be left without a mark. If a mark has Voice01 and a stream Voice02 lies in the storage, the
// next name is Voice03.
std::u16string SZRFBaseRecording::UnusedStreamName(const char16_t* prefix, IZSSStorage* storage) {
  for (long number = 1;; ++number) {
    std::u16string name = NumberedStreamName(prefix, number);
    if (!StreamNameTaken(name) && !StreamExists(storage, name)) return name;
  }
}

template <class Mark, class Base>
HRESULT SZRFBaseRecording::CreateMark(double time, const OLECHAR* name, model::DataTimeMarksBase* marks,
                                      Base** mark) {
  *mark = nullptr;
  // Both callers hold voiceVideoLock_, so no other mark can take the chosen name before this one
  // is in the collection.
  if (IsReadOnly()) return Fail(E_ACCESSDENIED, IID_IMarkerCollections);
  ComPtr<IZSSStorage> storage;
  // Without a collection or a storage the call succeeds with a null mark, so callers have to test
  // the pointer as well as the result.
  if (marks == nullptr || FAILED(GetVoiceVideoStorage(true, &storage)) || !storage) return S_OK;
  const std::u16string streamName =
      name ? std::u16string(name)
           : UnusedStreamName(std::is_same_v<Mark, SZRFVoiceMark> ? u"Voice" : u"Video", storage);
  Mark* made = model::ParentChildImpl<Mark, model::DataTimeMarksBase>::Create(marks);
  if (made == nullptr) return Fail(E_OUTOFMEMORY, IID_IMarkerCollections);
  // Marked as not described, which allows get_Stream to create the stream of a new video mark.
  made->SetStreamInfo(time, streamName.c_str(), storage, false, false);
  if (!marks->AddMark(made)) {
    // The reference from the creation is given back if the collection does not take the mark. On
    // success it is kept for the returned pointer.
    model::InternalReleaseOf(made);
    return Fail(E_OUTOFMEMORY, IID_IMarkerCollections);
  }
  // Sets the dirty flag without writing; the description follows with the next notification or
  // flush.
  if (!voiceVideoLoading_) {
    voiceVideoDirty_ = true;
    MarkChanged();
  }
  *mark = made;
  return S_OK;
}

HRESULT SZRFBaseRecording::CreateVoiceMark(double time, model::DataVoiceMarkBase** mark) {
  if (mark == nullptr) return E_POINTER;
  // The described marks have to be loaded first, or the new mark could be given a name one of them
  // uses.
  LoadVoiceVideo();
  SZRFVoiceMark* made = nullptr;
  HRESULT hr;
  {
    std::lock_guard<std::recursive_mutex> guard(voiceVideoLock_);
    hr = CreateMark<SZRFVoiceMark>(time, nullptr, DataRecordingBase::GetVoiceMarks(), &made);
  }
  *mark = made;
  // Outside the lock: the recorders' sources take their own.
  if (made) NotifyRangeChanged(time, time);
  return hr;
}

HRESULT SZRFBaseRecording::CreateVideoMark(double time, model::DataVideoMarkBase** mark) {
  if (mark == nullptr) return E_POINTER;
  LoadVoiceVideo();
  std::lock_guard<std::recursive_mutex> guard(voiceVideoLock_);
  SZRFVideoMark* made = nullptr;
  const HRESULT hr = CreateMark<SZRFVideoMark>(time, nullptr, DataRecordingBase::GetVideoMarks(), &made);
  *mark = made;
  return hr;
}

// Turns the description into marks, once per recording. Items that cannot be read are skipped, and
// a recording without a description simply has no marks.
void SZRFBaseRecording::LoadVoiceVideo() {
  std::vector<double> times;
  {
    std::lock_guard<std::recursive_mutex> guard(voiceVideoLock_);
    if (voiceVideoLoaded_) return;
    // Set before the work, so that a call coming back here returns at once. A failed load is not
    // repeated either.
    voiceVideoLoaded_ = true;
    KeepErrorInfo quiet;
    ComPtr<IZSSStorage> storage;
    ComPtr<IXMLDOMDocument> document;
    ComPtr<IXMLDOMNodeList> items;
    LONG count = 0;
    if (FAILED(GetVoiceVideoStorage(false, &storage)) || !storage ||
        FAILED(model::LoadXmlFromStorageStream(storage, kVoiceVideoName, &document)) || !document ||
        FAILED(document->getElementsByTagName(Bstr(u"Item"), &items)) || !items || FAILED(items->get_length(&count)))
      return;
    // While this is set, NotifyMarksChanged ignores what the setters report; otherwise a
    // half-loaded list could be written over the stored description.
    voiceVideoLoading_ = true;
    const bool readOnly = IsReadOnly();
    model::DataTimeMarksBase* voices = DataRecordingBase::GetVoiceMarks();
    model::DataTimeMarksBase* videos = DataRecordingBase::GetVideoMarks();
    for (LONG i = 0; i < count; ++i) {
      ComPtr<IXMLDOMNode> node;
      ComPtr<IXMLDOMElement> item;
      if (FAILED(items->get_item(i, &node)) || !node ||
          FAILED(node->QueryInterface(IID_IXMLDOMElement, reinterpret_cast<void**>(&item))) || !item)
        continue;
      const LONG type = IntAttribute(item, u"DataType");
      // Type 1 is a video mark and type 2 a voice mark, as VoiceVideoDescription writes them.
      // Other items are ignored.
      if (type != 1 && type != 2) continue;
      const double time = model::ParseDoubleOrNaN(TextAttribute(item, u"Time"));
      model::DataTimeMarksBase* marks = type == 1 ? videos : voices;
      if (marks == nullptr) continue;
      // The stream the item names; without a name, the one of its place
      // among the marks of its kind ("Video01" for the first video mark).
      // A name an earlier mark took gets the first free number, as a new
      // mark would.
      const char16_t* prefix = type == 1 ? u"Video" : u"Voice";
      Bstr name = TextAttribute(item, u"Name");
      std::u16string streamName = UsableStreamName(name) ? std::u16string(name, SysStringLen(name))
                                                         : NumberedStreamName(prefix, marks->GetCount() + 1);
      if (StreamNameTaken(streamName)) streamName = UnusedStreamName(prefix, storage);
      if (type == 1) {
        auto* mark = model::ParentChildImpl<SZRFVideoMark, model::DataTimeMarksBase>::Create(marks);
        if (mark == nullptr) continue;
        mark->SetStreamInfo(time, streamName.c_str(), storage, readOnly, true);
        Bstr text;
        item->get_text(&text);
        // Calls the base class directly because the mark's own setter refuses changes in a
        // read-only recording, and loading must work there too.
        mark->DataVideoMarkBase::put_VideoInfo(text);
        mark->SetChanged(false);
        marks->AddMark(mark);
        // The collection keeps its own reference, so the one from the creation is given up. If the
        // collection did not take the mark, this releases it.
        model::InternalReleaseOf(mark);
      } else {
        auto* mark = model::ParentChildImpl<SZRFVoiceMark, model::DataTimeMarksBase>::Create(marks);
        if (mark == nullptr) continue;
        mark->SetStreamInfo(time, streamName.c_str(), storage, readOnly, true);
        mark->SetVoiceInfo(-1, IntAttribute(item, u"Channels"), IntAttribute(item, u"SampleRate"),
                           IntAttribute(item, u"BitsPerSample"));
        if (marks->AddMark(mark)) times.push_back(time);
        model::InternalReleaseOf(mark);
      }
    }
    voiceVideoLoading_ = false;
  }
  // Sent after the lock is released, for the reason given in CreateVoiceMark, and just for voice
  // marks, as video marks do not announce a range there either.
  for (double time : times) NotifyRangeChanged(time, time);
}

// Called when a mark has changed or was deleted. The lock is given up before MarkChanged and taken
// again by WriteVoiceVideo, which writes the description at once.
void SZRFBaseRecording::NotifyMarksChanged() {
  if (IsReadOnly()) return;
  {
    std::lock_guard<std::recursive_mutex> guard(voiceVideoLock_);
    if (voiceVideoLoading_) return;
    voiceVideoDirty_ = true;
  }
  MarkChanged();
  WriteVoiceVideo();
}

void SZRFBaseRecording::FlushVoiceVideo() { WriteVoiceVideo(); }

// Builds the whole description anew, video marks first. Each item carries its stream name, so
// loading does not depend on the order. With clearChanged the marks count as saved; a copy for
// another file passes false and leaves them as they are.
std::u16string SZRFBaseRecording::VoiceVideoDescription(bool clearChanged) {
  std::u16string text = u"<Items>";
  for (const auto& mark : MarksOf<SZRFVideoMark>(DataRecordingBase::GetVideoMarks())) {
    if (clearChanged) mark->SetChanged(false);
    Bstr info;
    mark->get_VideoInfo(&info);
    text += u"<Item DataType=\"1\" Time=\"" + NumberText(mark->GetTime()) + u"\" Name=\"" +
            XmlText(mark->StreamName()) + u"\">" +
            XmlText(info ? std::u16string_view(info, SysStringLen(info)) : std::u16string_view()) + u"</Item>";
  }
  for (const auto& mark : MarksOf<SZRFVoiceMark>(DataRecordingBase::GetVoiceMarks())) {
    if (clearChanged) mark->SetChanged(false);
    LONG channels = 0, rate = 0, bits = 0;
    mark->get_Channels(&channels);
    mark->get_SamplesPerSec(&rate);
    mark->get_BitsPerSample(&bits);
    text += u"<Item DataType=\"2\" Time=\"" + NumberText(mark->GetTime()) + u"\" Channels=\"" + IntText(channels) +
            u"\" SampleRate=\"" + IntText(rate) + u"\" BitsPerSample=\"" + IntText(bits) + u"\" Name=\"" +
            XmlText(mark->StreamName()) + u"\"/>";
  }
  return text + u"</Items>";
}

HRESULT SZRFBaseRecording::WriteVoiceVideo() {
  if (IsReadOnly()) return S_OK;
  std::lock_guard<std::recursive_mutex> guard(voiceVideoLock_);
  // Without the first test, a recording whose marks were not loaded yet would replace its stored
  // description with an empty one.
  if (!voiceVideoLoaded_ || !voiceVideoDirty_) return S_OK;
  KeepErrorInfo quiet;
  ComPtr<IZSSStorage> storage;
  ComPtr<IZSSStorage> root = RootStorage();
  if (FAILED(GetVoiceVideoStorage(false, &storage)) || !storage || !root) {
    // Nothing was ever made: there is nothing to describe.
    voiceVideoDirty_ = false;
    return S_OK;
  }
  const std::u16string text = VoiceVideoDescription(true);
  HRESULT hr = model::SaveXmlTextToStream(Bstr(text.c_str()), storage, kVoiceVideoName);
  // The inner storage is flushed before the root that contains it. The dirty flag is cleared after
  // all steps have succeeded, so a failed write is tried again at the next call.
  if (SUCCEEDED(hr)) hr = storage->Flush();
  if (SUCCEEDED(hr)) hr = root->Flush();
  if (SUCCEEDED(hr)) voiceVideoDirty_ = false;
  return hr;
}

HRESULT SZRFBaseRecording::SaveVoiceVideo(ISaveRecording* save, ISaveRecordingCallback* callback,
                                          IZSSStorage* targetRoot) {
  // Marks nobody has asked for yet must be loaded, or they would be left out of the saved file.
  LoadVoiceVideo();
  std::lock_guard<std::recursive_mutex> guard(voiceVideoLock_);
  std::vector<std::u16string> names;
  for (const auto& mark : MarksOf<SZRFVideoMark>(DataRecordingBase::GetVideoMarks()))
    names.push_back(mark->StreamName());
  for (const auto& mark : MarksOf<SZRFVoiceMark>(DataRecordingBase::GetVoiceMarks()))
    names.push_back(mark->StreamName());
  if (names.empty()) return S_OK;
  ComPtr<IZSSStorage> source;
  {
    KeepErrorInfo quiet;
    GetVoiceVideoStorage(false, &source);
  }
  // Without a target this is the counting pass: it reports the held bytes of each stream as work
  // to come and copies nothing. Streams that cannot be opened add nothing.
  if (targetRoot == nullptr) {
    for (const auto& name : names) {
      ComPtr<IZSSStream> stream;
      LONGLONG discarded = 0, held = 0;
      KeepErrorInfo quiet;
      if (source && SUCCEEDED(source->OpenStream(Bstr(name.c_str()), zssFlags_OpenStreamReadOnly, &stream)) &&
          stream && SUCCEEDED(HeldBytes(stream, &discarded, &held)))
        model::ReportProgress(callback, SaveStatusValue_ToProcess, held);
    }
    return S_OK;
  }
  ComPtr<IZSSStorage> target;
  HRESULT hr = targetRoot->CreateStorage(Bstr(kVoiceVideoName), zssFlags_CreateStorage, &target);
  if (FAILED(hr) || !target) return Fail(FAILED(hr) ? hr : E_FAIL, IID_ISupportSave);
  for (const auto& name : names) {
    // An abort returns S_OK with the streams copied so far and no description in the target.
    if (model::IsSaveAborted(save)) return S_OK;
    // A mark whose stream was never written has nothing to copy.
    if (source) hr = model::CopyStorageElement(name.c_str(), source, target, callback);
    if (FAILED(hr)) return Fail(hr, IID_ISupportSave);
  }
  // Written after the streams, so the description appears in the target once the data it names has
  // been copied.
  hr = model::SaveXmlTextToStream(Bstr(VoiceVideoDescription(false).c_str()), target, kVoiceVideoName);
  if (SUCCEEDED(hr)) hr = target->Flush();
  return FAILED(hr) ? Fail(hr, IID_ISupportSave) : S_OK;
}

}  // namespace sorv::szrf
