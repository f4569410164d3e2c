// SZRFRecorder: the recorder storage of a stored SZRF recording.
#include "szrfloader/szrf_recorder.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ErrorCodes.h"
#include "platform/module.h"
#include "platform/oleauto.h"
#include "platform/strings.h"
#include "runtime/critical_section_guard.h"
#include "runtime/diagnostics.h"
#include "szrfloader/host_switch.h"
#include "szrfloader/szrf_base_recording.h"
#include "szrfloader/szrf_data_reader.h"
#include "szrfloader/szrf_linearization.h"
#include "szrfloader/szrf_sweep.h"
#include "szrfloader/szrf_zss.h"
#include "xml_reading.h"

namespace sorv::szrf {

using ATL::Bstr;
using ATL::ComPtr;
using runtime::CriticalSectionGuard;

namespace {

// The stream in the administration storage that ReadCatalogue turns into channels. The scaling
// records, the sweep index and the segment index are read after it, from streams of the same
// storage, and the name also serves as the insert text of catalogue errors.
constexpr OLECHAR kChannelInfo[] = u"ChannelInfo.xml";

// "IGNORE_INVALID_VNORMS" converts to a nonzero number (its leading decimal
// digits).
bool IgnoreInvalidVNorms() {
  OLECHAR buffer[100] = {};
  // A result of 0 means that the variable is unset or empty.
  if (GetEnvironmentVariableW(u"IGNORE_INVALID_VNORMS", buffer, 100) == 0) return false;
  const OLECHAR* p = buffer;
  while (*p == u' ' || *p == u'\t') ++p;
  if (*p == u'+' || *p == u'-') ++p;
  // Digits are tested and not added up, so a long number cannot overflow: "007" and "-1" count as
  // set, "000" and "abc" do not.
  bool nonzero = false;
  for (; *p >= u'0' && *p <= u'9'; ++p) nonzero = nonzero || *p != u'0';
  return nonzero;
}

// Opens child storage name of parent (null stays null); a missing one is no
// error of the recording.
ComPtr<IZSSStorage> OpenChildStorage(IZSSStorage* parent, const OLECHAR* name, zssFlags flags) {
  KeepErrorInfo quiet;
  ComPtr<IZSSStorage> child;
  if (parent && FAILED(parent->OpenStorage(Bstr(name), QuietFlags(flags), &child))) child = nullptr;
  return child;
}

}  // namespace

SZRFRecorder::SZRFRecorder(model::DataRecordersBase* parent) : SZRFRecorderBase(parent) {
  // The first lock serialises ReadInterleaved, the second guards the one-time opening in
  // ParametersOf.
  InitializeCriticalSection(&interleavedLock_);
  InitializeCriticalSection(&parametersLock_);
}

SZRFRecorder::~SZRFRecorder() {
  DeleteCriticalSection(&parametersLock_);
  DeleteCriticalSection(&interleavedLock_);
}

HRESULT SZRFRecorder::ReadAdministration(IZSSStorage* recorderStorage, IXMLDOMNode* recorder,
                                         model::DataGroupBase* group) {
  SZRFBaseRecording* recording = GetSZRFRecording();
  const zssFlags flags = recording ? recording->StorageOpenFlags() : zssFlags_OpenStorageReadOnly;
  recorderStorage_ = recorderStorage;
  // The administration is opened read-only whatever the recording asks for; the two data storages
  // follow the recording's flags. A storage that is not there stays null, and the methods that use
  // it test for that.
  administration_ = OpenChildStorage(recorderStorage, u"Administration", zssFlags_OpenStorageReadOnly);
  sweeps_ = OpenChildStorage(recorderStorage, u"Sweeps", flags);
  segments_ = OpenChildStorage(recorderStorage, u"Continuous Data", flags);
  // The recorder element's children in one walk, each read as alone.
  enum { kPhysical, kName, kStorageMode, kTimebaseSource };
  // The entries must stay in the order of the enum above, whose values are used as positions in
  // this table.
  static constexpr XmlField kFields[] = {{u"PhysicalName", XmlFieldKind::kString},
                                         {u"Name", XmlFieldKind::kString},
                                         {u"StorageMode", XmlFieldKind::kInteger},
                                         {u"TimebaseSource", XmlFieldKind::kString}};
  static const model::XmlFieldTable kTable(kFields, kSzrfNumbers);
  const ChildFields fields(recorder, kTable);
  const Bstr physical = fields.String(kPhysical);
  Bstr name = fields.String(kName);
  // A recorder without a "Name" goes by its physical name.
  if (name.m_str == nullptr) name = physical;
  int mode = 0;
  if (fields.Int(kStorageMode, &mode)) SetStorageMode(mode);
  // Declared outside the call because the view passed to UseTimebase may point into this string.
  Bstr converted;
  UseTimebase(recorder, fields.StringView(kTimebaseSource, converted).value_or(std::u16string_view()), false);
  return SetNames(name, physical, group);
}

// ---- The catalogue ------------------------------------------------------------

void SZRFRecorder::BuildChannels() { catalogueResult_ = ATL::ComGuard([&] { return ReadCatalogue(); }); }

HRESULT SZRFRecorder::ReadCatalogue() {
  ComPtr<IXMLDOMDocument> catalogue;
  // A recorder without an administration storage is treated like one whose catalogue stream is
  // missing.
  HRESULT hr = administration_ ? model::LoadXmlFromStorageStream(administration_, kChannelInfo, &catalogue)
                               : RecordingError_StreamMissing;
  if (SUCCEEDED(hr) && !catalogue) hr = RecordingError_StreamMissing;
  if (FAILED(hr)) return ReportError(hr, kChannelInfo);
  if (GetOrCreateChannelCollection() == nullptr) return ReportError(E_OUTOFMEMORY);
  ChannelIndex index;
  // Channels come before scalings, because ReadVNorms finds its targets through the index filled
  // here. What the scaling and index reads return is not passed on, so damage there still leaves a
  // usable list of channels; a failure of the catalogue itself ends the build above.
  ReadScalars(ReadChannelElements(catalogue, &index));
  ReadVNorms(index);
  EnsureSweepIndex();
  if (!segmentIndexRead_) {
    // Set before the read, so a segment index that fails is not tried again and its records are
    // not added twice.
    segmentIndexRead_ = true;
    ReadDataInfo(1);
  }
  return S_OK;
}

STDMETHODIMP SZRFRecorder::get_Channels(IDataChannels** pVal) {
  if (pVal == nullptr) return ReportError(E_POINTER);
  *pVal = nullptr;
  // Called before catalogueResult_ is looked at, because this call may be the one that runs
  // BuildChannels and sets it.
  const HRESULT hr = model::DataRecorderBase::get_Channels(pVal);
  HRESULT built;
  {
    ObjectLock lock(this);
    built = catalogueResult_;
  }
  if (SUCCEEDED(built)) return hr;
  // The base call may have handed out a collection although the catalogue failed. Its reference is
  // given back so that the caller gets null together with the error.
  if (*pVal) {
    (*pVal)->Release();
    *pVal = nullptr;
  }
  return ReportError(built, kChannelInfo);
}

void SZRFRecorder::EnsureSweepIndex() {
  ObjectLock lock(this);
  if (sweepIndexRead_) return;
  // Set before the read and under the lock: a second thread waits and then finds the work done,
  // and a failed read is not repeated, which could add the same sweeps twice.
  sweepIndexRead_ = true;
  ReadDataInfo(0);
}

STDMETHODIMP SZRFRecorder::get_Sweeps(ISweeps** pVal) {
  if (pVal == nullptr) return ReportError(E_POINTER);
  *pVal = nullptr;
  ATL::ComGuard([&] { EnsureSweepIndex(); });
  return S_OK;
}

// ---- Index records -----------------------------------------------------------------

HRESULT SZRFRecorder::ReadDataInfo(LONG kind) {
  // Kind 0 stands for sweeps and kind 1 for continuous segments, the same numbering that
  // SegmentPlace and ParametersOf use.
  if (kind == 0) return ReadIndexStream(u"SweepInfo", GetSweepList(DataSourceSelect_Sweeps));
  if (kind == 1) return ReadIndexStream(u"ContinuousDataInfo", GetSweepList(DataSourceSelect_Continuous));
  return E_FAIL;
}

HRESULT SZRFRecorder::ReadIndexStream(const OLECHAR* name, model::DataRecorderSweepsBase* list) {
  if (!administration_) return ReportError(RecordingError_StorageMissing, u"Administration");
  ComPtr<IZSSStream> stream;
  HRESULT hr = administration_->OpenStream(Bstr(name), zssFlags_OpenStreamReadOnly, &stream);
  if (FAILED(hr) || !stream) return ReportError(FAILED(hr) ? hr : RecordingError_StreamMissing, name);
  RecordStream records;
  hr = records.Open(stream);
  if (FAILED(hr)) return ReportError(hr, name);
  // The stream states its own record size, and one that is not accepted ends the read before it is
  // used as a divisor.
  const std::optional<int32_t> size = AcceptIndexRecordSize(records.PropertyInt(0));
  if (!size) return ReportError(RecordingError_BadSampleLayout, name);
  if (list == nullptr) return E_OUTOFMEMORY;
  // Whole records only: with 1000 readable bytes and records of 96, count is 10 and the last 40
  // bytes are ignored.
  const int64_t count = records.Readable() / *size;
  const double duration = records.PropertyDouble(4);
  // The settings need at least one record and a positive duration; otherwise the list keeps what
  // it has.
  if (count > 0 && duration > 0.0) list->SetSweepSettings(duration, records.PropertyDouble(12));
  const double offset = GetTimeOffset();
  const bool sorted = kRecoverSwitch.IsSet();
  SZRFBaseRecording* recording = GetSZRFRecording();
  const int64_t maxSamples = recording ? recording->MaxItemSamples() : INT64_MAX;
  for (int64_t k = 0; k < count; ++k) {
    const uint8_t* bytes = records.NextRecord(*size);
    // A stream that ends early keeps the sweeps added so far and still counts as success.
    if (bytes == nullptr) break;
    SweepIndexRecord record = DecodeSweepIndexRecord({bytes, static_cast<size_t>(*size)});
    if (record.count <= 0) continue;
    // A count beyond the file's bytes would make data requests cut it into
    // that many pieces; no file holds more than this.
    record.count = std::min(record.count, maxSamples);
    // Written as a negated comparison so that NaN is refused too; the second test catches
    // infinity.
    if (!(record.interval > 0.0) || !std::isfinite(record.interval)) {
      // A sample interval that is not a positive number would be divided by.
      ReportError(RecordingError_BadSampleLayout, name);
      continue;
    }
    record.start += offset;
    // Asks quietly for one sample of channel 1 in the first record's sweep. If a value comes back,
    // this recorder keeps interleaved "Sweep n Data" streams, and IsOldLayout answers true from
    // then on. S_OK alone is not enough, since a stream without samples also gives S_OK, with an
    // empty VARIANT.
    if (k == 0) {
      ATL::Variant probe;
      if (ReadInterleaved(record.storageNumber, 1, 1, 1, &probe, false) == S_OK && probe.vt != VT_EMPTY)
        oldLayout_ = true;
    }
    // With the ABA combiner in use, triggers after the first record get the no-data mark; the OR
    // keeps the other bits of the source.
    if (record.trigger.source != 0 && UseABACombiner() && k > 0) record.trigger.source |= kTriggerSourceNoData;
    model::DataTriggerBase* trigger = AddTriggerRecord(record.trigger, nullptr);
    SZRFSweepObject* sweep = SZRFSweepObject::Create(list, this);
    if (sweep == nullptr) return ReportError(E_OUTOFMEMORY);
    // Filled in before the list sees the sweep, since a sorted insert has to compare its values.
    sweep->SetInfo(record, trigger);
    if (sorted)
      list->AddSorted(sweep);
    else
      list->Add(sweep);
    // Drops the reference this loop holds.
    sweep->InternalRelease();
  }
  return S_OK;
}

HRESULT SZRFRecorder::ReadVNorms(const ChannelIndex& channels) {
  if (!administration_) return ReportError(RecordingError_StorageMissing, u"Administration");
  ComPtr<IZSSStream> stream;
  HRESULT hr = administration_->OpenStream(Bstr(u"VNorms"), zssFlags_OpenStreamReadOnly, &stream);
  if (FAILED(hr) || !stream) return ReportError(FAILED(hr) ? hr : RecordingError_StreamMissing, u"VNorms");
  RecordStream records;
  hr = records.Open(stream);
  if (FAILED(hr)) return ReportError(hr, u"VNorms");
  // As with the index streams, the record size comes from the stream's properties and must be
  // accepted before it divides the readable bytes.
  const std::optional<int32_t> size = AcceptVNormRecordSize(records.PropertyInt(0));
  if (!size) return ReportError(RecordingError_BadSampleLayout, u"VNorms");
  const int64_t count = records.Readable() / *size;
  // Only records that carry an id name a linearization; a damaged stream
  // keeps the records read before the damage.
  CLinearizationInfos linearizations;
  if (*size >= kVNormRecordDefault) {
    hr = linearizations.Read(administration_.Get());
    if (FAILED(hr)) ReportError(hr, kLinearizationStream);
  }
  const bool ignoreInvalid = IgnoreInvalidVNorms();
  // The offset is the same for every record: looked up once, at the first
  // record that needs it, while the top dead centre is known (without it
  // every lookup asserts, as it always did).
  std::optional<double> offset;
  auto timeOffset = [&] {
    if (offset) return *offset;
    const double now = GetTimeOffset();
    if (!std::isnan(GetTopDeadCenter())) offset = now;
    return now;
  };
  for (int64_t k = 0; k < count; ++k) {
    const uint8_t* bytes = records.NextRecord(*size);
    if (bytes == nullptr) break;
    const VNormRecord record = DecodeVNormRecord({bytes, static_cast<size_t>(*size)});
    model::DataChannelBase* channel = channels.Find(record.channelIndex);
    // Records for channels that the catalogue did not produce are passed over, and so are those
    // for event channels, which include one-bit packed fields.
    if (channel == nullptr || channel->GetChannelType() == DataChannelType_Event) continue;
    if (ignoreInvalid && record.valid == 0) continue;
    std::span<const uint8_t> linearization;
    // An id that is not found leaves the span empty, and AddVNorm then gets a null pointer with
    // size 0, just as for a record without a linearization.
    if (record.hasLinearization) linearizations.FindById(record.linearizationId, &linearization);
    // The flag is passed in the COM form of a truth value, -1 for true. The record's time is moved
    // by the recorder's time offset, as the sweep starts are in ReadIndexStream.
    channel->AddVNorm(record.valid ? -1 : 0, record.time + timeOffset(), record.y0Intern, record.yStepIntern,
                      record.y0User, record.yStepUser, record.y0, record.yStep, record.displayFrom,
                      record.displayTo, linearization.empty() ? nullptr : linearization.data(),
                      linearization.size());
  }
  return S_OK;
}

// ---- Segment and sweep storages --------------------------------------------------------

void SZRFRecorder::MakeSegmentName(LONG kind, int64_t n, IZSSStorage** storage, IZSSStorage** parameters) {
  // Either result may be left out by passing null. A storage handed out is detached from its smart
  // pointer, so the caller owns that reference and must release it; null means that it could not
  // be opened.
  if (storage) *storage = nullptr;
  if (parameters) *parameters = nullptr;
  if (kind != 0 && kind != 1) return;
  IZSSStorage* parent = nullptr;
  std::u16string name;
  zssFlags flags{};
  SegmentPlace(kind, n, &parent, &name, &flags);
  if (storage && parent) *storage = OpenChildStorage(parent, name.c_str(), flags).Detach();
  if (parameters == nullptr) return;
  // The parameters of an item lie under the same name inside the shared "Parameters" storage, so
  // "Sweep 12" is looked up there as well.
  if (IZSSStorage* parametersParent = ParametersOf(kind))
    *parameters = OpenChildStorage(parametersParent, name.c_str(), flags).Detach();
}

// Works out where an item lives without opening it: kind 0 with n 12 gives "Sweep 12" in the sweep
// storage, kind 1 gives "Segment 12" in the continuous one. The parent is lent without a reference
// of its own and lives as long as this recorder holds it. False means a wrong kind or a storage
// that was not opened.
bool SZRFRecorder::SegmentPlace(LONG kind, int64_t n, IZSSStorage** parent, std::u16string* name, zssFlags* flags) {
  *parent = nullptr;
  if (kind != 0 && kind != 1) return false;
  *name = (kind == 0 ? u"Sweep " : u"Segment ") + platform::ToUtf16(std::to_string(n));
  SZRFBaseRecording* recording = GetSZRFRecording();
  *flags = QuietFlags(recording ? recording->StorageOpenFlags() : zssFlags_OpenStorageReadOnly);
  *parent = kind == 0 ? sweeps_.Get() : segments_.Get();
  return *parent != nullptr;
}

IZSSStorage* SZRFRecorder::ParametersOf(LONG kind) {
  CriticalSectionGuard guard(parametersLock_);
  bool& opened = kind == 0 ? sweepParametersOpened_ : segmentParametersOpened_;
  ATL::ComPtr<IZSSStorage>& parameters = kind == 0 ? sweepParameters_ : segmentParameters_;
  if (!opened) {
    // Set even if the opening below fails, so a missing "Parameters" storage is looked for once
    // per kind and not again for each item. The pointer returned is lent, not owned.
    opened = true;
    SZRFBaseRecording* recording = GetSZRFRecording();
    const zssFlags flags = recording ? recording->StorageOpenFlags() : zssFlags_OpenStorageReadOnly;
    parameters = OpenChildStorage(kind == 0 ? sweeps_.Get() : segments_.Get(), u"Parameters", flags);
  }
  return parameters.Get();
}

HRESULT SZRFRecorder::ReadInterleavedSweep(int64_t n, LONG channel, int64_t first, LONG count, VARIANT* out) {
  return ReadInterleaved(n, channel, first, count, out, true);
}

// With report false an error comes back as a plain HRESULT and is not reported, which the layout
// probe in ReadIndexStream needs, as most of its misses are normal.
HRESULT SZRFRecorder::ReadInterleaved(int64_t n, LONG channel, int64_t first, LONG count, VARIANT* out,
                                      bool report) {
  if (out == nullptr) return E_POINTER;
  VariantInit(out);
  auto fail = [&](HRESULT hr, const OLECHAR* insert) { return report ? ReportError(hr, insert) : hr; };
  if (!sweeps_) return fail(RecordingError_StorageMissing, u"Sweeps");
  // ReadIndexStream can arrive here from EnsureSweepIndex with the object lock held, so the order
  // is object lock first, then this one. Code that takes them the other way round can deadlock.
  CriticalSectionGuard guard(interleavedLock_);
  // For n = 12 this is the stream "Sweep 12 Data", directly in the sweep storage and distinct from
  // the child storage "Sweep 12" of SegmentPlace.
  const std::u16string name = u"Sweep " + platform::ToUtf16(std::to_string(n)) + u" Data";
  ComPtr<IZSSStream> stream;
  {
    // Asked quietly: a missing stream is reported below as this reader's
    // own error (or, for a probe, not at all), so the storage's text would
    // only be dropped.
    std::optional<KeepErrorInfo> quiet;
    if (!report) quiet.emplace();
    if (FAILED(sweeps_->OpenStream(Bstr(name.c_str()), QuietFlags(zssFlags_OpenStreamReadOnly), &stream)))
      stream = nullptr;
  }
  if (!stream) return fail(RecordingError_StreamMissing, name.c_str());
  RecordStream records;
  if (FAILED(records.Open(stream))) return fail(RecordingError_StreamMissing, name.c_str());
  // The stream's properties give the number of channels at byte 0, the sample type at 4 and the
  // samples per block at 8.
  const int64_t channels = records.PropertyInt(0);
  const uint32_t type = static_cast<uint32_t>(records.PropertyInt(4));
  const int64_t block = records.PropertyInt(8);
  if (type != kSampleInt16) {
    SORV_ASSERT_MESSAGE(runtime::kAssertInternal, "props.InterleavedChannelData.nDataType == SZRF_DATA_TYPE_INT16");
    return fail(RecordingError_SampleTypeNotReadable, name.c_str());
  }
  // Must come before the arithmetic below, which divides by block and takes channel as 1 to
  // channels.
  if (channels <= 0 || channel < 1 || channel > channels || block <= 0)
    return fail(RecordingError_BadSampleLayout, name.c_str());
  if (first < 1 || count < 0) return E_INVALIDARG;
  const int64_t samplesInStream = records.Readable() / 2;
  // Limits the reservation to what the stream can hold, so a huge count does not allocate memory
  // for samples that are not there.
  const int64_t wanted = std::min<int64_t>(count, samplesInStream);
  std::vector<int16_t> samples;
  samples.reserve(static_cast<size_t>(std::max<int64_t>(wanted, 0)));
  // Cycle r of the stream holds block r x channels + (channel - 1) of this
  // channel; positions are worked out wide, so that no first sample can
  // overflow them.
  int64_t cycle = (first - 1) / block;
  int64_t offset = (first - 1) % block;
  while (static_cast<int64_t>(samples.size()) < wanted) {
    const __int128 blockNumber = static_cast<__int128>(cycle) * channels + (channel - 1);
    const __int128 position = (blockNumber * block + offset) * 2;
    if (position >= records.Readable()) break;
    const int64_t at = static_cast<int64_t>(position);
    // The smallest of what is still wanted, what is left of this block and what is left of the
    // stream, so one read does not run into the next channel's block.
    const int64_t have = std::min({wanted - static_cast<int64_t>(samples.size()), block - offset,
                                   (records.Readable() - at) / 2});
    if (have <= 0) break;
    std::vector<uint8_t> bytes(static_cast<size_t>(have * 2));
    if (!records.ReadAt(at, bytes.data(), static_cast<int64_t>(bytes.size()))) break;
    // Samples are stored low byte first: 0x34 followed by 0x12 becomes 0x1234, whatever the byte
    // order of the machine.
    for (int64_t i = 0; i < have; ++i)
      samples.push_back(static_cast<int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)));
    // The first block may be entered in the middle; the following ones are read from their start.
    offset = 0;
    ++cycle;
  }
  // No samples at this position is a success with an empty VARIANT. The layout probe and
  // SZRFOldDataReader::CopyToStorage both rely on that.
  if (samples.empty()) return S_OK;
  SAFEARRAY* array = SafeArrayCreateVector(VT_I2, 0, static_cast<ULONG>(samples.size()));
  if (array == nullptr) return E_OUTOFMEMORY;
  std::memcpy(array->pvData, samples.data(), samples.size() * 2);
  // The type is set once the array exists and is filled, so on a failed allocation the caller is
  // left with an empty VARIANT.
  out->vt = VT_ARRAY | VT_I2;
  out->parray = array;
  return S_OK;
}

bool SZRFRecorder::IsOldLayout() { return oldLayout_; }

// ---- The catalogue's channels ------------------------------------------------------------

size_t SZRFRecorder::CataloguePartAt(const model::DataChannelBase* channel) const {
  // The binary search needs catalogueParts_ sorted by channel address under the same std::less,
  // which orders unrelated pointers where a plain < gives no such promise. The size of the list as
  // result means not found.
  const auto it = std::lower_bound(catalogueParts_.begin(), catalogueParts_.end(), channel,
                                   [](const CataloguePart& entry, const model::DataChannelBase* wanted) {
                                     return std::less<const model::DataChannelBase*>()(entry.channel, wanted);
                                   });
  return it != catalogueParts_.end() && it->channel == channel ? static_cast<size_t>(it - catalogueParts_.begin())
                                                               : catalogueParts_.size();
}

ISZRFChannel* SZRFRecorder::CatalogueChannel(const model::DataChannelBase* channel) const {
  const size_t at = CataloguePartAt(channel);
  // Null stands for an unknown channel and also for one whose entry RemoveChannelsWithoutData has
  // cleared.
  return at < catalogueParts_.size() ? catalogueParts_[at].part : nullptr;
}

// ---- Readers and the data check ---------------------------------------------------------

model::DataReaderBase* SZRFRecorder::CreateDataReader(model::DataReaderBase** reader, DataSourceSelect type,
                                                      model::DataChannelBase* channel,
                                                      model::DataRecorderSweepBase* sweep) {
  // Cleared before the checks, so that a refused request leaves no old pointer behind.
  if (reader) *reader = nullptr;
  if (type != DataSourceSelect_Continuous && type != DataSourceSelect_Sweeps) return nullptr;
  if (sweep == nullptr || channel == nullptr) return nullptr;
  // Taken after the argument checks and held over the base call, so that threads asking for
  // readers pass through it one at a time.
  CriticalSectionGuard guard(GetReaderLock());
  // Every item of this recorder's lists is an SZRFSweep, which answers.
  return model::DataRecorderBase::CreateDataReader(reader, type, channel, sweep);
}


void SZRFRecorder::RemoveChannelsWithoutData() {
  // Every channel's check publishes the recorder's names and the recording's
  // start, looked up once for the round.
  const model::DataChannelBase::PublishingRound round(this);
  if (model::DataChannelsBase* channels = GetChannels()) {
    // Taken in one step; a channel that goes stays alive until the walk
    // has passed it.
    const std::vector<model::CModelPtr<model::DataChannelBase>> list = channels->GetChannelList();
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
      model::DataChannelBase* channel = it->get();
      if (channel && channel->CheckDataSources() == 0) {
        // The part is cleared before the channel goes, so CatalogueChannel does not hand out a
        // pointer to it later. The entry itself stays, which leaves the order for the binary
        // search as it was.
        if (const size_t at = CataloguePartAt(channel); at < catalogueParts_.size()) catalogueParts_[at].part = nullptr;
        channels->Remove(channel);
      }
    }
  }
  for (LONG type : {DataSourceSelect_Sweeps, DataSourceSelect_Continuous}) {
    model::DataRecorderSweepsBase* list = GetSweepList(type);
    // Items are numbered from 1, so the count is the number of the last one. Checks such as those
    // of the event and packed channels look at the last item, and the readers held there are let
    // go once the round is over.
    if (list && list->GetCount() > 0)
      if (model::DataRecorderSweepBase* last = list->GetSweep(list->GetCount())) last->ReleaseReaders();
  }
}

}  // namespace sorv::szrf
