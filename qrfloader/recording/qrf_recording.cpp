// Opening a QRF recording, its triggers, comment and UTC start, and its
// mark collections.
#include "qrf_recording.h"

#include <cinttypes>
#include <cstdio>

#include "ErrorCodes.h"
#include "QRFLoader.h"
#include "jss_access.h"
#include "model/triggers.h"
#include "model/xml_helpers.h"
#include "platform/utf.h"
#include "qrf_xml.h"
#include "runtime/critical_section_guard.h"
#include "runtime/error_reporting.h"

namespace sorv::qrf {

using ATL::Bstr;
using ATL::ComPtr;
using runtime::CriticalSectionGuard;

namespace {

// Returns what ReportErrorInfo gives back, so Open can report and leave in one statement. `what`
// is the single insert of the message: the name of the storage or stream that failed.
HRESULT OpenError(HRESULT hr, const OLECHAR* what) {
  const platform::FormatArg inserts[] = {what};
  return runtime::ReportErrorInfo(hr, CLSID_CQRFRecordingLoader, IID_IRecordingLoader, inserts);
}

}  // namespace

CQRFRecording::CQRFRecording() { InitializeCriticalSection(&marksLock_); }

CQRFRecording::~CQRFRecording() { DeleteCriticalSection(&marksLock_); }

// The base class is released first, while the storages and documents are still held. The
// "Continuous Data" and "Sweeps" storages then go before the "Data" and "Parameters" storages they
// were opened from; keep that order when adding a storage member.
void CQRFRecording::FinalRelease() {
  DataRecordingBase::FinalRelease();
  recordingInfo_ = setting_ = systemInfo_ = markInfo_ = nullptr;
  dataContinuous_ = parametersContinuous_ = dataSweeps_ = parametersSweeps_ = nullptr;
  data_ = parameters_ = root_ = nullptr;
  settings_.reset();
  systemInfoModel_.reset();
}

// S_OK with a null text: the recording names no preferred layout. A null `text` is accepted.
HRESULT CQRFRecording::GetPreferredDisplayLayoutText(BSTR* text) {
  if (text) *text = nullptr;
  return S_OK;
}

// The order of the steps matters: "RecordingInfo.xml" must be loaded before ReadStartTime and
// ReadComment, which take their values from it, and "Setting" before ReadTriggers, because
// TriggerName looks the channel names up in settings_. No recorder or mark is made here.
HRESULT CQRFRecording::Open(IJssStorage* root) {
  if (root == nullptr) return E_POINTER;
  root_ = root;
  // A missing required storage is reported by its name.
  HRESULT hr = S_OK;
  // Held only for the length of the open; GetVoiceMarks and the builder open "System" again from
  // root_.
  ComPtr<IJssStorage> system = OpenChildStorage(root, u"System");
  if (!system) return OpenError(RecordingError_StorageMissing, u"System");
  data_ = OpenChildStorage(root, u"Data");
  if (!data_) return OpenError(RecordingError_StorageMissing, u"Data");
  {
    // Missing optional parts leave no error info behind.
    parameters_ = OpenChildStorage(root, u"Parameters");
    dataContinuous_ = OpenChildStorage(data_, u"Continuous Data");
    dataSweeps_ = OpenChildStorage(data_, u"Sweeps");
    if (parameters_) {
      parametersContinuous_ = OpenChildStorage(parameters_, u"Continuous Data");
      parametersSweeps_ = OpenChildStorage(parameters_, u"Sweeps");
    }
  }
  XmlParseFailure failure;
  hr = LoadXmlStream(system, u"RecordingInfo.xml", recordingInfo_, &failure);
  // A parse failure is told apart by failure.code, not by hr, since only it has a position to
  // report. Any other failure to load the document falls through to the FAILED(hr) test below and
  // is reported by the stream's name alone.
  if (failure.code != S_OK) {
    std::u16string text = u"RecordingInfo.xml";
    const std::string position =
        " (line " + std::to_string(failure.line) + ", column " + std::to_string(failure.column) + ")";
    text += platform::ToUtf16(position);
    if (!failure.reason.empty()) text += u": " + failure.reason;
    const platform::FormatArg inserts[] = {u"document element", text.c_str()};
    return runtime::ReportErrorInfo(RecordingError_ElementMissing, CLSID_CQRFRecordingLoader, IID_IRecordingLoader,
                                    inserts);
  }
  if (FAILED(hr)) return OpenError(hr, u"RecordingInfo.xml");
  // Success alone is not enough: the document pointer must be set too. The else branch resets it,
  // so settings_ exists only together with setting_; "SystemInfo" below follows the same rule.
  if (SUCCEEDED(LoadXmlStream(system, u"Setting", setting_)) && setting_)
    settings_ = std::make_unique<CQRFSettings>(CQRFSettings::Read(setting_));
  else
    setting_ = nullptr;
  if (SUCCEEDED(LoadXmlStream(system, u"SystemInfo", systemInfo_)) && systemInfo_)
    systemInfoModel_ = std::make_unique<CQRFSystemInfo>(CQRFSystemInfo::Read(systemInfo_));
  else
    systemInfo_ = nullptr;
  if (FAILED(LoadXmlStream(system, u"MarkInfo.xml", markInfo_))) markInfo_ = nullptr;
  ReadStartTime();
  const std::u16string comment = ReadComment();
  ReadTriggers(system);
  LONGLONG size = 0, discarded = 0;
  Bstr name;
  INT flags = 0;
  // A container that gives no storage info still opens, with an empty file name.
  if (FAILED(root->GetStorageInfo(&size, &discarded, &name, &flags))) name = Bstr();
  hr = SetFileInfo(name.m_str ? name.m_str : u"", comment.c_str(), nullptr);
  SetErrorInfo(0, nullptr);
  return hr;
}

// Year, day and time count only together: if one of them cannot be read, SetUTCTime is not called
// at all, so a partial start is never stored.
void CQRFRecording::ReadStartTime() {
  ComPtr<IXMLDOMNode> root = DocumentElement(recordingInfo_);
  const std::optional<int32_t> year = ChildInteger(root, u"UTCYear", 16);
  if (!year) return;
  const std::optional<int32_t> day = ChildInteger(root, u"UTCDay", 16);
  if (!day) return;
  const std::optional<double> time = ChildFloat(root, u"UTCTime");
  if (!time) return;
  SetUTCTime(static_cast<SHORT>(*year), static_cast<SHORT>(*day), *time);
}

// TestID "T7" and comment "warm run" give "T7;warm run"; with only one of them there is no
// separator.
std::u16string CQRFRecording::ReadComment() {
  ComPtr<IXMLDOMNode> root = DocumentElement(recordingInfo_);
  const std::u16string testId = ChildText(root, u"TestID").value_or(u"");
  const std::u16string comment = ChildText(root, u"RecordingComment").value_or(u"");
  if (testId.empty()) return comment;
  if (comment.empty()) return testId;
  return testId + u";" + comment;
}

std::u16string CQRFRecording::TriggerName(int64_t channelId) const {
  if (settings_)
    if (std::optional<std::u16string> name = settings_->GetSettingChannelName(static_cast<int32_t>(channelId)))
      return *name;
  // Reached without settings or without a name for the id. The longest 64-bit number,
  // -9223372036854775808, takes 20 characters and the terminator, so 32 are enough.
  char text[32];
  std::snprintf(text, sizeof text, "%" PRId64, channelId);
  return platform::ToUtf16(text);
}

void CQRFRecording::ReadTriggers(IJssStorage* system) {
  model::RecordStream records;
  RecordStreamLayout layout;
  // Anything but S_OK, other success codes included, means no triggers, and the open goes on.
  if (OpenRecordStream(system, u"TriggerInfo", kTriggerRecordSize, kTriggerRecordFields, &records, &layout) != S_OK)
    return;
  // Set once the stream is open, even if it holds no records: AddMainframe shares the trigger
  // collection with the recorders on this flag.
  hasTriggers_ = true;
  for (int64_t i = 0; i < layout.count; ++i) {
    const uint8_t* bytes = records.Record(i, layout.recordSize);
    if (bytes == nullptr) break;
    const TriggerRecord record = DecodeTriggerRecord(bytes);
    // Stored before the source is tested, because LoadSweeps finds a sweep's trigger by position.
    // Were source 0 records dropped here, each later sweep would take the trigger of another one.
    triggerRecords_.push_back(record);
    if (record.source == 0) continue;
    const std::u16string name = TriggerName(record.channelId);
    AddTrigger(record.time, static_cast<LONG>(record.source), name.c_str(), model::UnsetDouble(),
               model::UnsetDouble(), 0.0, nullptr);
  }
}

// ---- Marks --------------------------------------------------------------------------

model::DataBookMarksBase* CQRFRecording::GetBookMarks() {
  model::DataBookMarksBase* marks = DataRecordingBase::GetBookMarks();
  CriticalSectionGuard guard(marksLock_);
  if (bookmarksRead_) return marks;
  // Set before the fill, so a fill that stops early is not tried again and cannot add the same
  // marks twice.
  bookmarksRead_ = true;
  for (const ComPtr<IXMLDOMNode>& mark : Descendants(DocumentElement(markInfo_), u"Bookmark")) {
    const std::optional<double> time = ChildFloat(mark, u"Time");
    const std::optional<std::u16string> text = ChildText(mark, u"Text");
    // The first bookmark without a time or text ends the reading; those before it stay.
    if (!time || !text) break;
    AddBookMark(*time, text->c_str());
  }
  return marks;
}

model::DataEventMarksBase* CQRFRecording::GetEventMarks() {
  model::DataEventMarksBase* marks = DataRecordingBase::GetEventMarks();
  {
    CriticalSectionGuard guard(marksLock_);
    // First of two tests. The lock is given up afterwards for the build, so another thread may add
    // the marks in the meantime; the test repeated under the second lock keeps them from being
    // added twice.
    if (eventMarksMade_) return marks;
  }
  // The end is the latest end of the recorders' channels: the recorders are
  // built first, outside the marks lock (the build takes the object lock).
  ComPtr<IDataRecorders> built;
  // Called for its side effect, the build; the result is not looked at, and without recorders the
  // end stays 0.
  get_Recorders(&built);
  CriticalSectionGuard guard(marksLock_);
  if (eventMarksMade_) return marks;
  eventMarksMade_ = true;
  double end = 0.0;
  if (model::DataRecordersBase* recorders = GetRecorderCollection())
    for (long i = 1; i <= recorders->GetCount(); ++i)
      if (model::DataRecorderBase* recorder = recorders->GetRecorder(i)) {
        // Recorders that end at 12.5 and 9.0 put the end mark at 12.5. As `end` starts at 0, a
        // negative last time cannot move it before the start mark.
        const double last = recorder->GetLastTime();
        if (last > end) end = last;
      }
  Bstr title;
  get_Title(&title);
  AddEventMark(0.0, EventMark_RecordingStart, title.m_str ? title.m_str : u"");
  AddEventMark(end, EventMark_RecordingEnd, title.m_str ? title.m_str : u"");
  return marks;
}

model::DataVoiceMarksBase* CQRFRecording::GetVoiceMarks() {
  model::DataVoiceMarksBase* marks = DataRecordingBase::GetVoiceMarks();
  CriticalSectionGuard guard(marksLock_);
  // Without a collection the flag stays unset, so a later request can still fill it.
  if (voiceMarksRead_ || marks == nullptr) return marks;
  voiceMarksRead_ = true;
  ComPtr<IJssStorage> voices = OpenChildStorage(OpenChildStorage(root_, u"System"), u"VoicemarkInfo");
  for (const ComPtr<IXMLDOMNode>& mark : Descendants(DocumentElement(markInfo_), u"Voice")) {
    const std::optional<double> time = ChildFloat(mark, u"Time");
    const std::optional<int32_t> length = ChildInteger(mark, u"Length", 32);
    const std::optional<int32_t> channels = ChildInteger(mark, u"Channels", 32);
    const std::optional<int32_t> bits = ChildInteger(mark, u"BitsPerSample", 32);
    const std::optional<int32_t> rate = ChildInteger(mark, u"SamplesPerSec", 32);
    const std::optional<std::u16string> file = ChildText(mark, u"VoiceFile");
    // A voice mark needs all six values and its stream. The first one that lacks any of them ends
    // the loop, and the marks already added remain.
    if (!time || !length || !channels || !bits || !rate || !file) break;
    ComPtr<IJssStream> stream = OpenChildStream(voices, file->c_str());
    if (!stream) break;
    auto* voice = model::ParentChildImpl<CQRFDataVoiceMark, model::DataTimeMarksBase>::Create(marks);
    if (voice == nullptr) break;
    voice->SetTimeAndType(*time, TimeMarkType_VoiceMark);
    // The order here is length, channels, rate, bits, not the order in which they were read above.
    voice->SetVoiceInfo(*length, *channels, *rate, *bits);
    voice->stream.Bind(stream);
    voice->bitsPerSample = *bits;
    // The stream and sample width are set before this call, so the mark is complete when it enters
    // the collection. The release below gives up the reference held here since Create.
    AddVoiceMark(voice);
    voice->InternalRelease();
  }
  SetErrorInfo(0, nullptr);
  return marks;
}

}  // namespace sorv::qrf
