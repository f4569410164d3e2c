// Saving a live recording into a new SZRF file: the recording's system step,
// each live mainframe's administration (the writer's mainframe information,
// the triggers in the saved parts, the writer's events), each live
// recorder's administration and its items' samples, read through the
// writer as far as it has written. The save walk itself is the stored
// recording's (szrfloader/stored/szrf_save.cpp); every step returns its
// first failure, so that the walk stops and removes the file.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "model/recording_model.h"
#include "model/storage_copy.h"
#include "model/xml_helpers.h"
#include "runtime/diagnostics.h"
#include "platform/utf.h"
#include "szrfloader/live/live_records.h"
#include "szrfloader/live/szrf_rw_recorder.h"
#include "szrfloader/live/szrf_rw_recording.h"
#include "szrfloader/live/szrf_rw_sweep.h"
#include "szrfloader/live/writer_values.h"
#include "szrfloader/save_info.h"
#include "szrfloader/szrf_records.h"
#include "szrfloader/szrf_sweep.h"
#include "szrfloader/szrf_zss.h"

namespace sorv::szrf {

using ATL::Bstr;
using ATL::ComPtr;
using model::ReportProgress;

namespace {

// Used for two storages: the one in the mainframe's own storage and the one in each recorder's
// storage.
constexpr OLECHAR kAdministration[] = u"Administration";
// Stream identifiers: their little-endian bytes spell the tag.
constexpr INT kIdentifierTriggers = 0x47495254;  // "TRIG"
constexpr INT kIdentifierVNorms = 0x4D524E56;    // "VNRM"
// Bytes reported per scaling record (the record and its linearization).
constexpr LONGLONG kReportedVNormBytes = 132;

// Shows which pass is running. A null target means that the step announces the bytes still to
// come; a real target means that they have just been written. The steps below run in both passes
// and report the same figure as long as the source stays unchanged.
SaveStatusValue ProgressKind(const void* target) {
  return target ? SaveStatusValue_Processed : SaveStatusValue_ToProcess;
}

// A new stream with its identifier and a property block whose first int32
// is the record size.
HRESULT CreateRecordStream(IZSSStorage* storage, const OLECHAR* name, INT identifier, INT recordSize,
                           ComPtr<IZSSStream>& stream) {
  // A call that succeeds without handing back a stream is turned into a failure, since the next
  // step would call through a null pointer.
  HRESULT hr = storage->CreateStream(Bstr(name), zssFlags_CreateStream, &stream);
  if (SUCCEEDED(hr) && !stream) hr = E_UNEXPECTED;
  if (FAILED(hr)) return hr;
  // The block is zeroed first, so the 20 bytes after the record size go out as zeros.
  UCHAR block[24] = {};
  std::memcpy(block, &recordSize, sizeof recordSize);
  return stream->SetProperties(identifier, block);
}

// A child storage created with flags; E_UNEXPECTED when none comes back.
HRESULT CreateChild(IZSSStorage* parent, const OLECHAR* name, zssFlags flags, ComPtr<IZSSStorage>& child) {
  HRESULT hr = parent->CreateStorage(Bstr(name), flags, &child);
  if (SUCCEEDED(hr) && !child) hr = E_UNEXPECTED;
  return hr;
}

// The whole 84-byte records of a writer's scaling answer as bytes (at most
// `asked` records); none for an answer that is no byte vector.
std::vector<uint8_t> VNormBytes(const VARIANT& answer, LONG asked) {
  // The pointer is read from the variant's union before the type is known, which does no harm
  // because it is followed only once the type test below has passed.
  const SAFEARRAY* array = answer.parray;
  // One dimension and one-byte elements are required because the copy below takes the element
  // count as a byte count.
  if ((answer.vt != (VT_ARRAY | VT_UI1) && answer.vt != (VT_ARRAY | VT_I1)) || array == nullptr ||
      array->cDims != 1 || array->cbElements != 1 || array->pvData == nullptr)
    return {};
  // Integer division drops a record cut short at the end: with 84-byte records, 200 bytes give 2
  // records and 168 bytes copied.
  int64_t records = static_cast<int64_t>(array->rgsabound[0].cElements) / kLiveVNormRecord;
  records = std::min<int64_t>(records, asked);
  const auto* bytes = static_cast<const uint8_t*>(array->pvData);
  // The bytes are copied, so the result does not depend on how long the variant lives.
  return std::vector<uint8_t>(bytes, bytes + records * kLiveVNormRecord);
}

}  // namespace

// ---- The recording's system step ---------------------------------------------------------

HRESULT SZRFRWRecording::SaveSystemStorage(ISaveRecording* request, ISaveRecordingCallback* callback,
                                           IZSSStorage* target) {
  // Both sources are measured before the target is looked at, so the announcing pass and the
  // writing pass report the same kind of total.
  ComPtr<IZSSStorage> system = HeldSystemStorage();
  const ComPtr<IXMLDOMDocument> info = GetRecordingInfoDocument();
  const LONGLONG bytes =
      static_cast<LONGLONG>(model::GetStorageSize(system)) + static_cast<LONGLONG>(model::GetXmlByteLength(info));
  HRESULT hr = S_OK;
  if (target) {
    ComPtr<IZSSStorage> copy;
    hr = CreateChild(target, u"System", zssFlags_CreateStorageOnStream, copy);
    // A recording without a system storage or without an information document still gets the
    // System storage; just the absent part is left out.
    if (SUCCEEDED(hr) && system) hr = model::CopyStorageTree(system, copy, nullptr, request);
    if (SUCCEEDED(hr) && info) hr = model::SaveXmlNodeToStream(info, copy, u"RecordingInfo.xml");
    if (FAILED(hr)) return hr;
  }
  // Reached after a successful copy, or with no target at all. A failed copy returns above and
  // reports nothing as processed.
  ReportProgress(callback, ProgressKind(target), bytes);
  return hr;
}

// ---- The mainframe's step ----------------------------------------------------------------

std::u16string SZRFRWMainFrame::StorageName() {
  // The name stored in the recording's information for this mainframe wins. If the owner is of
  // another type, the lookup fails, or the value is empty or no string, the name is built from the
  // index, such as "Mainframe 2" for index 2.
  if (auto* recording = dynamic_cast<SZRFRWRecording*>(Owner())) {
    ATL::Variant name;
    KeepErrorInfo quiet;
    if (SUCCEEDED(model::GetXmlChildValue(recording->GetMainframeElement(GetIndex()).Get(), u"StorageInfo/Storage",
                                          &name)) &&
        name.vt == VT_BSTR && SysStringLen(name.bstrVal) > 0)
      return std::u16string(name.bstrVal, SysStringLen(name.bstrVal));
  }
  return u"Mainframe " + platform::ToUtf16(std::to_string(GetIndex()));
}

HRESULT SZRFRWMainFrame::CopyAdministration(ISaveRecording* request, ISaveRecordingCallback* callback,
                                            IZSSStorage* target) {
  ComPtr<IZSSStorage> storage, administration;
  HRESULT hr = S_OK;
  if (target) {
    // The string returned by StorageName is a temporary. It lives until this call has ended, which
    // is long enough for CreateChild to build its own Bstr from it.
    hr = CreateChild(target, StorageName().c_str(), zssFlags_CreateStorage, storage);
    // The recorders go into the mainframe's storage: without it nothing is
    // saved of them.
    if (FAILED(hr)) return hr;
    hr = CreateChild(storage.Get(), kAdministration, zssFlags_CreateStorageOnStream, administration);
  }
  // The check on hr matters beyond passing the error on. If the administration storage could not
  // be created, its pointer is null, and the three steps would take that for the announcing pass
  // and report bytes to process in the middle of writing.
  if (SUCCEEDED(hr)) hr = SaveMainframeInfo(callback, administration.Get());
  if (SUCCEEDED(hr)) hr = SaveTriggerInfo(request, callback, administration.Get());
  if (SUCCEEDED(hr)) hr = SaveTimemarks(callback, administration.Get());
  // Recorders are saved even when the administration failed, since they need the mainframe's
  // storage and not its administration. The administration's error is still the one returned when
  // both fail.
  const HRESULT recorders = SaveRecorders(request, callback, storage.Get());
  return FAILED(hr) ? hr : recorders;
}

HRESULT SZRFRWMainFrame::SaveMainframeInfo(ISaveRecordingCallback* callback, IZSSStorage* administration) {
  if (!writer_) return E_POINTER;
  Bstr text;
  // The text is fetched in the announcing pass too, because its length is the figure to report.
  writer_->GetMainframeInfo(&text);
  if (administration) {
    const HRESULT hr = model::SaveXmlTextToStream(text, administration, u"MainframeInfo.xml");
    if (FAILED(hr)) return hr;
  }
  // SysStringByteLen counts bytes and not characters, and gives 0 for a null string.
  ReportProgress(callback, ProgressKind(administration), SysStringByteLen(text));
  return S_OK;
}

HRESULT SZRFRWMainFrame::SaveTriggerInfo(ISaveRecording* request, ISaveRecordingCallback* callback,
                                         IZSSStorage* administration) {
  if (!writer_) return E_POINTER;
  LONG count = 0;
  writer_->GetTriggerCount(&count);
  // A negative count is taken as 0, and the product is formed in 64 bits so that a large count
  // does not overflow. The figure covers the writer's whole trigger count, including triggers
  // skipped below, so progress adds up to what was announced.
  const LONGLONG bytes = static_cast<LONGLONG>(std::max<LONG>(count, 0)) * kTriggerRecordFull;
  if (administration == nullptr) {
    ReportProgress(callback, SaveStatusValue_ToProcess, bytes);
    return S_OK;
  }
  ComPtr<IZSSStream> stream;
  // The writer numbers its triggers from 1, so the last one is count itself.
  for (LONG t = 1; t <= count; ++t) {
    ComPtr<IRWTrigger> trigger;
    writer_->GetTrigger(t, &trigger);
    TriggerFields fields;
    // A trigger that can't be read is skipped and does not end the save.
    if (!trigger || FAILED(ReadWriterTrigger(trigger.Get(), &fields))) continue;
    if (!IsTimeInSavedSegments(request, fields.time)) continue;
    // The stream is created at the first trigger that falls into a saved part. When none does, the
    // file gets no TriggerInfo stream rather than an empty one.
    if (!stream) {
      const HRESULT hr = CreateRecordStream(administration, u"TriggerInfo", kIdentifierTriggers,
                                            kTriggerRecordFull, stream);
      if (FAILED(hr)) return hr;
    }
    const auto record = EncodeTriggerRecord(fields);
    const HRESULT hr = WriteWhole(stream.Get(), record.data(), static_cast<INT>(record.size()));
    if (FAILED(hr)) return hr;
  }
  ReportProgress(callback, SaveStatusValue_Processed, bytes);
  return S_OK;
}

HRESULT SZRFRWMainFrame::SaveTimemarks(ISaveRecordingCallback* callback, IZSSStorage* administration) {
  if (!writer_) return E_POINTER;
  LONG count = 0;
  writer_->GetEventCount(&count);
  // Without events there is neither a stream nor a progress report, in both passes alike.
  if (count <= 0) return S_OK;
  // Just the fixed record heads are counted; the values that follow them have varying lengths and
  // are not part of the figure.
  const LONGLONG bytes = static_cast<LONGLONG>(count) * kTimemarkHeadSize;
  if (administration == nullptr) {
    ReportProgress(callback, SaveStatusValue_ToProcess, bytes);
    return S_OK;
  }
  ComPtr<IZSSStream> stream;
  HRESULT hr = CreateRecordStream(administration, u"Timemarks", kIdentifierTimemarks, kTimemarkHeadSize, stream);
  if (FAILED(hr)) return hr;
  for (LONG e = 1; e <= count; ++e) {
    // Both times start as not-a-number, so a time that the writer leaves untouched does not pass
    // for time 0.
    double time = std::nan(""), time2 = std::nan("");
    LONG kind = 0;
    ATL::Variant value;
    writer_->GetEvent(e, &time, &time2, &kind, &value);
    // An array goes as its elements, one value each, as the record's reader
    // takes them back; any other value (an array of another rank too) as one.
    std::vector<ATL::Variant> elements;
    // These pointers refer to elements and value above, so those must stay unchanged until the
    // record has been appended.
    std::vector<const VARIANT*> values;
    // The size limit is there because the number of values is handed on as an INT. An array of 3
    // elements gives one record with 3 values.
    if (ArrayElements(value, &elements) == S_OK && elements.size() <= INT32_MAX)
      for (const ATL::Variant& element : elements) values.push_back(&element);
    else
      values.push_back(&value);
    hr = AppendTimemarkRecord(stream.Get(), kind, time, time2, static_cast<INT>(values.size()), values);
    if (hr == E_BOUNDS) {
      // Too long for a reader to take: left out, so that the marks after it
      // stay readable.
      SORV_ASSERT_MESSAGE(runtime::kAssertInput, "Event %ld left out of the saved time marks: its value is too long",
                          static_cast<long>(e));
      continue;
    }
    if (FAILED(hr)) return hr;
  }
  ReportProgress(callback, SaveStatusValue_Processed, bytes);
  return S_OK;
}

// ---- The recorder's step -------------------------------------------------------------------

HRESULT SZRFRWRecorder::SaveToStorage(ISaveRecording* request, ISaveRecordingCallback* callback,
                                      SZRFMainframeSaveInfo* info) {
  if (info == nullptr) return E_POINTER;
  GetChannels();  // the channels and their items exist
  ComPtr<IZSSStorage> target;
  // A null target storage marks the announcing pass. No storages are created then, and the null
  // pointers carry that on to the steps below.
  info->GetTargetStorage(&target);
  ComPtr<IZSSStorage> storage, administration;
  if (target) {
    Bstr name;
    get_PhysicalName(&name);
    // The recorder's storage is named after its physical name, with an empty string standing in
    // for a null one.
    HRESULT hr = CreateChild(target.Get(), name.m_str ? name.m_str : u"", zssFlags_CreateStorage, storage);
    if (SUCCEEDED(hr)) hr = CreateChild(storage.Get(), kAdministration, zssFlags_CreateStorageOnStream, administration);
    if (FAILED(hr)) return hr;
  }
  // The recorder's own information is written before its items, and a failure here ends the
  // recorder's step before an item is touched.
  HRESULT hr = WriteRecorderInfo(callback, administration.Get());
  if (FAILED(hr)) return hr;
  // The save information carries the recorder's two storages to the items. The reference that
  // comes with creation is given up once FillSaveInfo is back, and hr is returned after that, so a
  // failure does not leak the object.
  auto* recorderInfo = new SZRFSaveInfoBase(info, storage.Get(), administration.Get());
  hr = FillSaveInfo(request, recorderInfo, callback);
  recorderInfo->Release();
  return hr;
}

HRESULT SZRFRWRecorder::WriteRecorderInfo(ISaveRecordingCallback* callback, IZSSStorage* administration) {
  ComPtr<IRWRecorder> writer = Writer();
  // A recorder without a writer has nothing to save here, which does not count as a failure.
  if (!writer) return S_OK;
  Bstr text;
  writer->GetChannelInfo(&text);
  if (administration) {
    const HRESULT hr = model::SaveXmlTextToStream(text, administration, u"ChannelInfo.xml");
    if (FAILED(hr)) return hr;
  }
  LONG count = 0;
  writer->GetVNormCount(&count);
  // The channel information has been written by now, so a recorder without scaling records still
  // gets its ChannelInfo.xml.
  if (count <= 0) return S_OK;
  // An estimate from the count, not from the bytes written: 3 records and a text of 200 bytes give
  // 3 * 132 + 200 = 596, whether or not the records have linearizations.
  const LONGLONG size = static_cast<LONGLONG>(count) * kReportedVNormBytes + SysStringByteLen(text);
  if (administration == nullptr) {
    ReportProgress(callback, SaveStatusValue_ToProcess, size);
    return S_OK;
  }
  ATL::Variant answer;
  writer->GetVNorms(1, count, &answer);
  const std::vector<uint8_t> bytes = VNormBytes(answer, count);
  HRESULT hr = S_OK;
  // An answer without a whole record creates no streams, yet the size is still reported as
  // processed, to match what was announced.
  if (!bytes.empty()) {
    ComPtr<IZSSStream> vnorms;
    hr = CreateRecordStream(administration, u"VNorms", kIdentifierVNorms, kLiveVNormRecord, vnorms);
    if (SUCCEEDED(hr)) hr = WriteWhole(vnorms.Get(), bytes.data(), static_cast<INT>(bytes.size()));
    // Each record's linearization, appended with its length.
    ComPtr<IRWRecorderInfo> info = QueryWriterInterface<IRWRecorderInfo>(writer.Get(), IID_IRWRecorderInfo);
    ComPtr<IZSSStream> linearizations;
    // The same answer is decoded again, this time for the linearization identifiers. The
    // linearizations follow the order of the records, and an identifier used by two records is
    // written twice.
    for (const VNormRecord& record : DecodeWriterVNorms(answer, count)) {
      // Also catches a failure to create or fill the VNorms stream, so no linearization is written
      // after it.
      if (FAILED(hr)) break;
      if (!record.hasLinearization || record.linearizationId == 0) continue;
      const std::vector<uint8_t> linearization = WriterLinearization(info.Get(), record.linearizationId);
      if (linearization.empty()) continue;
      // Created at the first linearization that has bytes, so a recorder without one gets no such
      // stream.
      if (!linearizations) {
        hr = administration->CreateStream(Bstr(u"Linearization"), zssFlags_CreateStream, &linearizations);
        if (SUCCEEDED(hr) && !linearizations) hr = E_UNEXPECTED;
      }
      if (SUCCEEDED(hr))
        hr = WriteWhole(linearizations.Get(), linearization.data(), static_cast<INT>(linearization.size()));
    }
  }
  if (FAILED(hr)) return hr;
  ReportProgress(callback, SaveStatusValue_Processed, size);
  return S_OK;
}

// ---- The items' step ------------------------------------------------------------------------

HRESULT SZRFRWSweep::SaveToStorage(LONG kind, ISaveRecording* request, model::SaveInfoBase* info,
                                   ISaveRecordingCallback* callback, int64_t firstSample, int64_t count) {
  // Takes its own reference, so the writer's item stays valid through the copy even if the sweep
  // is detached meanwhile.
  ComPtr<IRWData> item = Item();
  SZRFSaveInfoBase* saveInfo = AsSZRFSaveInfo(info);
  if (!item || saveInfo == nullptr || recorder_ == nullptr) return E_POINTER;
  // Sample numbers start at 1 here. An empty request is a success with nothing written.
  if (firstSample < 1 || count <= 0) return S_OK;
  WriterTiming timing;
  ReadWriterTiming(item.Get(), &timing);
  // The writer's values as they are now: its held samples from firstSample
  // on, at most those asked for.
  const int64_t held = std::max<int64_t>(timing.count, 0);
  // With 100 held samples, firstSample 41 and a count of 500, 60 samples remain and 60 are saved.
  // A first sample of 101 leaves 0, and the step ends without creating a segment.
  const int64_t samples = std::min(held - firstSample + 1, count);
  if (samples <= 0) return S_OK;
  const auto bytes = IndexRecordOfItem(timing);
  SegmentIndexRecord record;
  // The record is filled by copying raw bytes, so the struct and the encoded record must have the
  // same size; a changed struct stops the build here.
  static_assert(sizeof record == std::tuple_size_v<std::decay_t<decltype(bytes)>>, "index records are 72 bytes");
  std::memcpy(&record, bytes.data(), sizeof record);
  // The encoded record describes the whole item, so its count and first time are replaced by those
  // of the saved part. With start 5.0, interval 0.5 and firstSample 41, the first time becomes 5.0
  // + 40 * 0.5 = 25.0.
  record.sampleCount = samples;
  record.firstSampleTime = timing.start + static_cast<double>(firstSample - 1) * timing.interval;
  // Starts at 0 so that a call which sets nothing counts as no discards; a negative answer is
  // treated the same way.
  LONGLONG discarded = 0;
  item->GetDiscardedCount(&discarded);
  if (discarded < 0) discarded = 0;
  ComPtr<IZSSStorage> target;
  HRESULT hr = saveInfo->CreateSegmentStorage(kind, &record, &target);
  if (FAILED(hr)) return hr;
  ReportProgress(callback, ProgressKind(target.Get()), static_cast<LONGLONG>(sizeof record));
  CopyRequest copy;
  copy.segmentKind = kind;
  copy.request = request;
  copy.callback = callback;
  copy.info = info;
  // Held samples are numbered from the oldest one still there, the readers' from the very first.
  // After 1000 discarded samples, held sample 41 is the readers' sample 1041.
  copy.first = firstSample + discarded;  // in the readers' numbering
  copy.count = samples;
  copy.target = target.Get();
  // The index record keeps the time without the recorder's offset, while the copy works with the
  // offset added, as the readers do.
  copy.start = record.firstSampleTime + recorder_->GetTimeOffset();
  copy.interval = timing.interval;
  copy.itemCount = samples;
  return CopyItemChannels(recorder_, this, copy);
}

}  // namespace sorv::szrf
