// SZRFRecording: building the mainframes and recorders, and reading each
// mainframe's "TriggerInfo" and "Timemarks".
#include <string>

#include "ErrorCodes.h"
#include "platform/strings.h"
#include "platform/utf.h"
#include "runtime/diagnostics.h"
#include "szrfloader/host_switch.h"
#include "szrfloader/szrf_recorder.h"
#include "szrfloader/szrf_recording.h"
#include "szrfloader/save_info.h"
#include "szrfloader/szrf_zss.h"
#include "xml_reading.h"

namespace sorv::szrf {

using ATL::Bstr;
using ATL::ComPtr;

namespace {

constexpr OLECHAR kMainframeInfo[] = u"MainframeInfo.xml";
constexpr OLECHAR kTimemarks[] = u"Timemarks";
constexpr OLECHAR kTriggerInfo[] = u"TriggerInfo";

// An optional stream: missing is no error of the recording.
ComPtr<IZSSStream> OpenReadOnlyStream(IZSSStorage* storage, const OLECHAR* name) {
  KeepErrorInfo quiet;
  ComPtr<IZSSStream> stream;
  if (storage && FAILED(storage->OpenStream(Bstr(name), QuietFlags(zssFlags_OpenStreamReadOnly), &stream))) stream = nullptr;
  return stream;
}

// The children of a "StorageInfo" element, each read as ChildText.
enum { kLocation, kStorage };
const model::XmlFieldTable& StorageInfoFields() {
  static constexpr XmlField kFields[] = {{u"Location", XmlFieldKind::kString}, {u"Storage", XmlFieldKind::kString}};
  static const model::XmlFieldTable table(kFields, kSzrfNumbers);
  return table;
}

}  // namespace

// Each StorageInfo node gives one mainframe, which is put in the list first and then filled from
// its own storage by LoadMainframe. A node that fails is reported and passed over, so one bad
// mainframe does not keep the others from loading.
void SZRFRecording::BuildRecorders() {
  ATL::ComGuard([&] {
    if (GetOrCreateRecorders() == nullptr) return;
    ComPtr<IZSSStorage> root = RootStorage();
    LONG position = 0;
    for (const auto& storageInfo : SelectNodes(recordingInfo_, u"//StorageInfo")) {
      // Counted before any node is skipped, so the index is the place among all StorageInfo nodes
      // and not among the mainframes kept. If the second of three nodes is not internal, the other
      // two get 1 and 3.
      ++position;
      auto mainframe = std::make_unique<SZRFMainFrame>(this);
      ComPtr<IXMLDOMNode> element = ParentElement(storageInfo);
      if (element) {
        const Bstr name = ReadNetworkName(element);
        if (name.m_str) {
          mainframe->SetName(name);
          mainframe->SetIndex(position);
        }
      } else {
        SORV_ASSERT_MESSAGE(runtime::kAssertInternal, "itfMainframe != NULL");
      }
      const ChildFields fields(storageInfo, StorageInfoFields());
      // Declared outside the call so that text converted into it still exists when the view is
      // compared below.
      Bstr converted;
      const std::optional<std::u16string_view> location = fields.StringView(kLocation, converted);
      // A missing location counts as internal; only a location that is present and different skips
      // the node.
      if (location && *location != u"Internal") continue;
      // Ownership moves to the list here, so later steps use the returned pointer. The mainframe
      // stays listed even if its storage cannot be opened; CopyAdministration then finds no
      // storage on it and saves nothing for it.
      auto* added = static_cast<SZRFMainFrame*>(AddMainframe(std::move(mainframe)));
      const Bstr storageName = fields.String(kStorage);
      if (storageName.m_str == nullptr) {
        ReportError(RecordingError_ElementMissing, u"Storage", kRecordingInfo);
        continue;
      }
      added->SetStorageName(storageName);
      ComPtr<IZSSStorage> storage;
      if (!root || FAILED(root->OpenStorage(storageName, StorageOpenFlags(), &storage)) || !storage) {
        ReportError(RecordingError_MainframeStorage, storageName);
        continue;
      }
      // The result is not looked at: the storage is attached below even when loading stopped
      // early.
      LoadMainframe(element, position, storage);
      added->SetStorage(storage);
    }
  });
  // Published once complete: the start and end marks wait for it.
  recordersBuilt_ = true;
}

// Creates the recorders that "MainframeInfo.xml" lists, then feeds them the triggers and marks
// from the same "Administration" storage. Failing to open that storage or to read the XML ends the
// load with a reported error, while a recorder that lacks its name, storage or matching node is
// just left out.
HRESULT SZRFRecording::LoadMainframe(IXMLDOMNode* mainframe, LONG index, IZSSStorage* storage) {
  if (storage == nullptr) {
    SORV_ASSERT_MESSAGE(runtime::kAssertInternal, "itfMainframeStg != NULL");
    return E_FAIL;
  }
  ComPtr<IZSSStorage> administration;
  HRESULT hr = storage->OpenStorage(Bstr(u"Administration"), zssFlags_OpenStorageReadOnly, &administration);
  if (FAILED(hr) || !administration) return ReportError(FAILED(hr) ? hr : E_FAIL, u"Administration");
  ComPtr<IXMLDOMDocument> info;
  hr = model::LoadXmlFromStorageStream(administration, kMainframeInfo, &info);
  // A load that succeeds without yielding a document would otherwise pass the check below and
  // leave a null document to be searched.
  if (SUCCEEDED(hr) && !info) hr = RecordingError_StreamMissing;
  if (FAILED(hr)) return ReportError(hr, kMainframeInfo);
  double slaveDelay = 0;
  int correction = 0;
  // Read once here, since the delay belongs to the mainframe and the same value goes to every
  // recorder added below.
  ReadSlaveDelay(mainframe, &slaveDelay, &correction);
  const Bstr mainframeName = ReadNetworkName(mainframe);
  model::DataRecordersBase* recorders = GetRecorderCollection();
  // One name is asked for, so its matches are the first list of the result.
  const auto elements = model::SelectEverywhere(info, {u"Recorder"})[0];
  for (size_t k = 0; k < elements.size(); ++k) {
    IXMLDOMNode* element = elements[k];
    const Bstr physical = ChildText(element, u"PhysicalName");
    if (physical.m_str == nullptr) continue;
    ComPtr<IZSSStorage> recorderStorage;
    {
      KeepErrorInfo quiet;  // a recorder without storage is skipped silently
      if (FAILED(storage->OpenStorage(physical, QuietFlags(StorageOpenFlags()), &recorderStorage))) recorderStorage = nullptr;
    }
    if (!recorderStorage) continue;
    Bstr groupName;
    if (!FindRecorderNode(element, mainframeName, groupName)) continue;
    // Recorders without a group name fall back to a name made from the mainframe index, so those
    // of mainframe 2 meet in "Group2".
    if (groupName.IsEmpty()) groupName = Bstr(std::u16string_view(u"Group" + platform::ToUtf16(std::to_string(index))));
    model::DataGroupBase* group = GetOrAddGroup(groupName);
    SZRFRecorderObject* recorder = SZRFRecorderObject::Create(recorders);
    if (recorder == nullptr) continue;
    recorder->CreateTimeMarksSourceName();
    // The recorder index is the one-based place of the element in the XML. Skipped elements still
    // use up a number: if the first has no storage, the second keeps index 2.
    recorder->SetMainframeAndIndex(index, static_cast<LONG>(k + 1));
    if (recorders->Add(recorder)) {
      recorder->ReadAdministration(recorderStorage, element, group);
      SHORT year = 0, day = 0;
      double seconds = model::UnsetDouble();
      // The year, day and seconds start as unset values, so they are defined even if the read
      // leaves them alone.
      ReadMainframeUTCTime(mainframe, &year, &day, &seconds, false);
      recorder->SetUTCTime(year, day, seconds);
      recorder->SetSlaveDelay(slaveDelay);
    }
    // Gives up this function's own reference whether or not the collection took the recorder; the
    // pointer must not be used after this.
    recorder->InternalRelease();
  }
  // Has to follow the loop above, because trigger records are handed to recorders already in the
  // collection whose mainframe equals this index.
  ReadTriggerInfo(index, OpenReadOnlyStream(administration, kTriggerInfo));
  ReadMarkers(index, OpenReadOnlyStream(administration, kTimemarks));
  // Every recorder of the recording builds its catalogue, then drops the
  // channels without data.
  for (long i = 1; i <= recorders->GetCount(); ++i)
    if (model::DataRecorderBase* recorder = recorders->GetRecorder(i)) {
      ComPtr<IDataChannels> channels;
      // Called for its effect of building the channels; the returned reference is dropped at once.
      // This loop finishes for the whole collection before the next one starts removing channels.
      recorder->get_Channels(&channels);
    }
  for (long i = 1; i <= recorders->GetCount(); ++i)
    if (auto* recorder = dynamic_cast<SZRFRecorder*>(recorders->GetRecorder(i))) recorder->RemoveChannelsWithoutData();
  return S_OK;
}

// Looks up this recorder in the recording's own XML by serial number, mainframe name and physical
// name, and passes back the group found there. On false, LoadMainframe leaves the recorder out.
bool SZRFRecording::FindRecorderNode(IXMLDOMNode* recorder, const OLECHAR* mainframeName, Bstr& group) {
  // Both children in one walk, each read as ChildText.
  enum { kSerial, kPhysical };
  static constexpr XmlField kFields[] = {{u"SerialNumber", XmlFieldKind::kString},
                                         {u"PhysicalName", XmlFieldKind::kString}};
  static const model::XmlFieldTable kTable(kFields, kSzrfNumbers);
  const ChildFields fields(recorder, kTable);
  // These must outlive the pointers taken below, which may point into them.
  Bstr serialConverted, physicalConverted;
  const OLECHAR* serial = fields.StringOf(kSerial, serialConverted);
  const OLECHAR* physical = fields.StringOf(kPhysical, physicalConverted);
  // A missing serial number is passed as empty text, a missing physical name as null.
  return FindRecorderElement(recordingInfo_, serial ? serial : u"", mainframeName, physical, group);
}

// Hands every record of the stream to each recorder of mainframe m. The record size comes from the
// first integer of the stream's properties, and a size that is not accepted is reported and adds
// no triggers.
void SZRFRecording::ReadTriggerInfo(LONG m, IZSSStream* stream) {
  if (stream == nullptr) return;
  RecordStream records;
  if (FAILED(records.Open(stream))) return;
  const std::optional<int32_t> size = AcceptTriggerRecordSize(records.PropertyInt(0));
  if (!size) {
    ReportError(RecordingError_BadSampleLayout, kTriggerInfo);
    return;
  }
  model::DataRecordersBase* recorders = GetRecorderCollection();
  // The division drops an incomplete record at the end: 100 readable bytes with a size of 40 give
  // 2 records, and the last 20 bytes are ignored.
  const int64_t count = records.Readable() / *size;
  for (int64_t j = 0; j < count; ++j) {
    const uint8_t* bytes = records.NextRecord(*size);
    if (bytes == nullptr) break;
    const TriggerRecord record = DecodeTriggerInfoRecord({bytes, static_cast<size_t>(*size)});
    for (long i = 1; recorders && i <= recorders->GetCount(); ++i) {
      auto* recorder = dynamic_cast<SZRFRecorderBase*>(recorders->GetRecorder(i));
      if (recorder == nullptr || recorder->GetMainframe() != m) continue;
      // Each recorder takes the record as read: an ABA recorder's mark
      // stays its own.
      TriggerRecord own = record;
      // With the ABA combiner, the first record keeps its source as read and the later ones get
      // the no-data bit added to theirs. A source of 0 is left at 0.
      if (own.source != 0 && recorder->UseABACombiner() && j > 0) own.source |= kTriggerSourceNoData;
      recorder->AddTriggerRecord(own, nullptr);
    }
  }
}

void SZRFRecording::ReadMarkers(LONG m, IZSSStream* stream) {
  // Done before the null check, so these marks are added even when the recording has no
  // "Timemarks" stream.
  if (kScreenShotsSwitch.IsSet()) AddSampleEventMarks();
  if (stream == nullptr) return;
  RecordStream records;
  if (FAILED(records.Open(stream))) return;
  const std::optional<int32_t> head = AcceptTimemarkHeadSize(records.PropertyInt(0));
  if (!head) {
    ReportError(RecordingError_BadSampleLayout, kTimemarks);
    return;
  }
  std::vector<uint8_t> buffer(static_cast<size_t>(*head));
  std::vector<uint8_t> values;
  // The records vary in length, so the next position is known only from the length in the current
  // head. Fewer bytes than a head at the end of the stream are ignored.
  for (int64_t position = 0; position + *head <= records.Readable();) {
    if (!records.SeekTo(position) || !records.Read(buffer.data(), *head)) break;
    const TimemarkHead mark = DecodeTimemarkHead(buffer);
    // A record lies between its head and the next one: a length shorter
    // than the head, past the stream or of no sensible size ends the reading.
    if (mark.length < *head || mark.length > records.Readable() - position || mark.length > kTimemarkRecordCap) {
      ReportError(RecordingError_BadSampleLayout, kTimemarks);
      break;
    }
    // The length counts the head too: with a head of 32 bytes, a length of 48 leaves 16 bytes of
    // values and the next record starts 48 bytes further on. A length equal to the head leaves no
    // values, and a count of 0 then gives an empty value.
    values.resize(static_cast<size_t>(mark.length - *head));
    if (!values.empty() && !records.Read(values.data(), static_cast<int32_t>(values.size()))) break;
    ATL::Variant value;
    if (SUCCEEDED(DecodeTimemarkValues(values, mark.valueCount, &value))) {
      AddRecordingEvent(m, mark.time, mark.rangeTime, mark.kind, value);
    } else {
      // Values that do not fit their record add no mark; the range is still
      // announced.
      ReportError(RecordingError_BadSampleLayout, kTimemarks);
      NotifyRangeChanged(mark.rangeTime, mark.rangeTime);
    }
    // Also reached after values that could not be decoded, since the length was checked and still
    // leads to the next record. It is at least the head size, so the loop moves forward on each
    // turn.
    position += mark.length;
  }
}

}  // namespace sorv::szrf
