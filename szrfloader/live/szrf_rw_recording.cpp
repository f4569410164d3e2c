// SZRFRWRecording: attach, the model's build, the writer's recording and
// mainframe events, marks, teardown and release.
#include "szrfloader/live/writer_values.h"
#include "szrfloader/live/szrf_rw_recording.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "ErrorCodes.h"
#include "model/day_of_year.h"
#include "model/recording_model.h"
#include "model/xml_helpers.h"
#include "model/xml_nodes.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/sync.h"
#include "platform/oleauto.h"
#include "platform/typelib.h"
#include "platform/utf.h"
#include "runtime/critical_section_guard.h"
#include "runtime/diagnostics.h"
#include "szrfloader/live/live_records.h"
#include "szrfloader/live/recording_stats.h"
#include "szrfloader/live/szrf_rw_channels.h"
#include "szrfloader/live/szrf_rw_recorder.h"
#include "szrfloader/live/szrf_rw_sweep.h"
#include "szrfloader/szrf_zss.h"

namespace sorv::szrf {

using ATL::Bstr;
using ATL::ComPtr;
using runtime::CriticalSectionGuard;

namespace {

// Guards every read and replacement of a live recording's information
// document (process-wide).
std::mutex& DocumentLock() {
  // Allocated once and never deleted, so the mutex still exists if a recording is released while
  // the process's static objects are being destroyed.
  static std::mutex* lock = new std::mutex;
  return *lock;
}

// An unchecked cast: it holds because these receivers belong to an SZRFRWRecording. Callers test
// the owner for null first.
SZRFRWRecording* RecordingOf(const ComPtr<ITearDown>& owner) { return static_cast<SZRFRWRecording*>(owner.Get()); }

// Sets the thread's error info to text for hr (reported for IRecording).
HRESULT ReportText(HRESULT hr, const std::u16string& text) {
  // Failing to create the error object is tolerated. The text is then missing, but hr comes back
  // unchanged, so a caller can return this call's result directly.
  ComPtr<ICreateErrorInfo> create;
  if (SUCCEEDED(CreateErrorInfo(&create)) && create) {
    create->SetGUID(IID_IRecording);
    create->SetDescription(const_cast<LPOLESTR>(text.c_str()));
    // ICreateErrorInfo only fills the object in; SetErrorInfo wants the IErrorInfo side of it,
    // hence the query.
    ComPtr<IErrorInfo> info;
    if (SUCCEEDED(create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info))) && info)
      SetErrorInfo(0, info.Get());
  }
  return hr;
}

}  // namespace

// Answers false for a null channel and for a channel whose recording is null or of another type.
bool IsRecordingTornDown(model::DataChannelBase* channel) {
  auto* recording = dynamic_cast<SZRFRWRecording*>(channel ? channel->GetRecording() : nullptr);
  return recording && recording->IsTornDown();
}

// ---- Receivers ------------------------------------------------------------------------

HRESULT CRWRecordingEventReceiver::OnUTCTimeChanged(LONG year, LONG day, double seconds) {
  // The owner reference lives until the handler ends, so the recording can't go away halfway
  // through. Without an owner the event is dropped and the writer still gets S_OK.
  if (ComPtr<ITearDown> owner = TakeOwner()) HandleWriterEvent([&] {
      SZRFRWRecording* recording = RecordingOf(owner);
      LONG y = 0, d = 0;
      double s = 0;
      // The qualified call reads the stored start directly. This class's own GetUTCTime may wait
      // up to five seconds for the writer, which must not happen inside the writer's event.
      recording->model::DataRecordingBase::GetUTCTime(&y, &d, &s);
      // A start the recording already has is kept; the channel sources below take the values of
      // every event.
      if (std::isnan(s)) recording->SetUTCTime(static_cast<SHORT>(year), static_cast<SHORT>(day), seconds);
      ComPtr<IDataChannels> channels;
      recording->get_Channels(&channels);
      // Every channel of every recorder takes the start.
      for (const auto& recorder : recording->LiveRecorders(0))
        if (model::DataChannelsBase* own = recorder->GetChannels())
          for (long i = 1; i <= own->GetCount(); ++i)
            if (model::CModelPtr<model::DataChannelBase> channel = own->GetChannel(i))
              for (LONG type : {DataSourceSelect_Continuous, DataSourceSelect_Sweeps, DataSourceSelect_Mixed})
                if (model::CModelPtr<model::DataSourceBase> source = channel->GetDataSourceSlot(type))
                  source->SetUTCTime(static_cast<SHORT>(year), static_cast<SHORT>(day), seconds);
    });
  return S_OK;
}

HRESULT CRWMainframeEventReceiver::OnTriggerInfoChanged(IRWTrigger* trigger) {
  // The trigger is read and encoded before anything is queued, so the queued events carry a plain
  // record instead of the writer's interface, and a failed read queues nothing.
  if (ComPtr<ITearDown> owner = TakeOwner()) HandleWriterEvent([&] {
      TriggerFields fields;
      ATL::ThrowIfFailed(ReadWriterTrigger(trigger, &fields));
      const auto record = EncodeTriggerRecord(fields);
      for (const auto& recorder : RecordingOf(owner)->LiveRecorders(number))
        model::QueueDecoupledEvent(new CRWRecorderTriggerInfoChangedEvent(recorder.Get(), record));
    });
  return S_OK;
}

HRESULT CRWMainframeEventReceiver::OnUTCTimeChanged(LONG year, LONG day, double seconds) {
  // Passes the start to the recorders of this receiver's mainframe number only; the recording's
  // own start stays as it is.
  if (ComPtr<ITearDown> owner = TakeOwner()) HandleWriterEvent([&] {
      for (const auto& recorder : RecordingOf(owner)->LiveRecorders(number))
        recorder->SetUTCTime(static_cast<SHORT>(year), static_cast<SHORT>(day), seconds);
    });
  return S_OK;
}

HRESULT CRWMainframeEventReceiver::OnTopDeadCenterChanged(IRWTopDeadCenter* topDeadCenter) {
  if (ComPtr<ITearDown> owner = TakeOwner()) HandleWriterEvent([&] {
      if (topDeadCenter == nullptr) ATL::ThrowIfFailed(E_POINTER);
      // The call's result isn't checked: if the writer delivers no value, the recorders are given
      // NaN.
      double value = std::nan("");
      topDeadCenter->GetTopDeadCenter(&value);
      SZRFRWRecording* recording = RecordingOf(owner);
      for (const auto& recorder : recording->LiveRecorders(number)) recorder->SetTopDeadCenter(value);
      // UpdateStartTime gives up while a recorder's top dead center is not valid, so it is tried
      // again now that new values are in place.
      recording->UpdateStartTime();
    });
  return S_OK;
}

HRESULT CRWMainframeEventReceiver::OnRecordingEvent(double, double, LONG, VARIANT&) {
  // The event is taken by its number, so that the catch-up at the build and
  // this handler take each one once.
  if (ComPtr<ITearDown> owner = TakeOwner()) HandleWriterEvent([&] {
      SZRFRWRecording* recording = RecordingOf(owner);
      if (SZRFRWMainFrame* mainframe = recording->FindLiveMainframe(number)) mainframe->TakeNewEvents(recording);
    });
  return S_OK;
}

// ---- Mainframe -----------------------------------------------------------------------------

SZRFRWMainFrame::SZRFRWMainFrame(SZRFBaseRecording* owner, IRWMainframe* writer)
    : SZRFMainframeBase(owner), writer_(writer) {
  InitializeCriticalSection(&catchUpLock_);
}

SZRFRWMainFrame::~SZRFRWMainFrame() {
  // Detach enters catchUpLock_, so it has to run before the critical section is deleted.
  Detach();
  DeleteCriticalSection(&catchUpLock_);
}

// Returns a counted copy made under the lock, so a caller can finish its work with the writer even
// if Detach clears the member meanwhile. Null after Detach.
ComPtr<IRWMainframe> SZRFRWMainFrame::Writer() {
  CriticalSectionGuard guard(catchUpLock_);
  return writer_;
}

void SZRFRWMainFrame::Detach() {
  // Declared before the guard and therefore destroyed after it: the release of the writer,
  // possibly the last one, runs once the lock has been left.
  ComPtr<IRWMainframe> writer;
  CriticalSectionGuard guard(catchUpLock_);
  writer = std::move(writer_);
}

// eventsTaken_ counts the events already turned into marks. With 2 taken and a count of 5, the
// loop fetches events 3, 4 and 5 and leaves the counter at 5; a second caller that sees the same
// count does nothing. This lets the build and the event handler both call here in any order.
void SZRFRWMainFrame::TakeNewEvents(SZRFBaseRecording* recording) {
  // Each event becomes a mark once under the catch-up lock; the ranges are
  // announced after leaving it.
  std::vector<double> ranges;
  double low = std::nan(""), high = std::nan("");
  {
    CriticalSectionGuard guard(catchUpLock_);
    if (!writer_) return;
    // Stays 0 if the writer can't give a count, and the loop then takes nothing.
    LONG count = 0;
    writer_->GetEventCount(&count);
    for (; eventsTaken_ < count; ++eventsTaken_) {
      double time = std::nan(""), time2 = std::nan("");
      LONG kind = 0;
      ATL::Variant value;
      // The writer numbers events from 1 while eventsTaken_ starts from the number already done,
      // hence the + 1.
      writer_->GetEvent(eventsTaken_ + 1, &time, &time2, &kind, &value);
      recording->AddRecordingEventMark(GetIndex(), time, kind, value);
      ranges.push_back(time2);
      // A NaN must not enter low or high: comparisons with it are false, so it would make the
      // result depend on the order of the events.
      if (std::isnan(time2)) continue;
      low = std::isnan(low) ? time2 : std::min(low, time2);
      high = std::isnan(high) ? time2 : std::max(high, time2);
    }
  }
  // Single points first, then the whole span: times 3, 1 and 7 announce (3,3), (1,1), (7,7) and
  // finally (1,7). If no event had a valid time, the span is left out.
  for (double range : ranges) recording->NotifyRangeChanged(range, range);
  if (!std::isnan(low)) recording->NotifyRangeChanged(low, high);
}

// ---- Recording: attach ------------------------------------------------------------------------

SZRFRWRecording::SZRFRWRecording() { InitializeCriticalSection(&fieldsLock_); }

SZRFRWRecording::~SZRFRWRecording() {
  // The file is deleted only here, at the very end of the object. Detach merely asks the writer to
  // discard the recording and lets go of it.
  if (IsDeleteOnRelease()) DeleteRecordingFile();
  DeleteCriticalSection(&fieldsLock_);
}

// A counted copy taken under the lock, usable even if Detach clears the member meanwhile. It is
// null before Attach and after Detach, so callers have to test it.
ComPtr<IRWRecording> SZRFRWRecording::Writer() {
  CriticalSectionGuard guard(fieldsLock_);
  return writer_;
}

// Fails before touching any state if the writer is null or its type library isn't registered.
// After that the order matters: the writer is stored first, then the storages, the information
// document and the file name.
HRESULT SZRFRWRecording::Attach(IRWRecording* writer) {
  if (writer == nullptr) return ReportError(E_POINTER);
  {
    ComPtr<ITypeLib> library;
    // Loaded only to find out whether version 1.0 is registered; the reference is dropped at the
    // end of the block.
    if (FAILED(LoadRegTypeLib(LIBID_SZRFRecordingWriter, 1, 0, 0, &library)) || !library)
      return ReportError(TYPE_E_LIBNOTREGISTERED);
  }
  return ATL::ComGuard([&]() -> HRESULT {
    {
      CriticalSectionGuard guard(fieldsLock_);
      // Must come before LoadRecordingInfo, which reads the text through Writer() and fails with
      // E_POINTER without it.
      writer_ = writer;
    }
    Bstr name;
    writer->GetName(&name);
    ComPtr<IUnknown> rootObject, systemObject;
    writer->GetStorages(&rootObject, &systemObject);
    ComPtr<IZSSStorage> root, system;
    HRESULT hr = ATL::ComGuard([&] {
      root = QueryWriterInterface<IZSSStorage>(rootObject.Get(), IID_IZSSStorage);
      system = QueryWriterInterface<IZSSStorage>(systemObject.Get(), IID_IZSSStorage);
    });
    if (FAILED(hr)) return ReportError(hr);
    // The flag is true as soon as either storage is missing, for example with a root but no system
    // storage.
    SetRootStorage(root.Get(), !(root && system));
    SetSystemStorage(system.Get());
    hr = LoadRecordingInfo();
    if (FAILED(hr)) return hr;
    // An empty information text is no error for LoadRecordingInfo, which then returns S_OK without
    // a document. Attach needs one, so it is tested separately.
    if (!GetRecordingInfoDocument()) return ReportError(E_FAIL);
    hr = SetFileInfo(name, nullptr, nullptr);
    return FAILED(hr) ? ReportError(hr) : S_OK;
  });
}

// Fetches and parses the writer's text without the lock, then swaps the result in under it, so
// readers of the document don't wait for the writer or the parser. May be called repeatedly; each
// call that finds a writer replaces the document.
HRESULT SZRFRWRecording::LoadRecordingInfo() {
  ComPtr<IRWRecording> writer = Writer();
  if (!writer) return E_POINTER;
  Bstr text;
  writer->GetRecordingInfo(&text);
  ComPtr<IXMLDOMDocument> document;
  model::XmlParseFailure failure;
  HRESULT hr = S_OK;
  if (text.Length() > 0) hr = model::LoadXmlDocument(text, text.Length(), model::XmlLoadRules{}, &document, &failure);
  std::lock_guard<std::mutex> guard(DocumentLock());
  // Cleared before the outcome is looked at: a failed load or an empty text leaves no document
  // rather than an outdated one.
  info_ = nullptr;
  if (failure.code != S_OK) {
    std::u16string message = u"RecordingInfo (line " + platform::ToUtf16(std::to_string(failure.line)) +
                             u", column " + platform::ToUtf16(std::to_string(failure.column)) + u")";
    if (!failure.reason.empty()) message += u": " + failure.reason;
    // A parser code that is neither S_OK nor a failure becomes E_FAIL, so that a caller testing
    // with FAILED notices it.
    return ReportText(FAILED(failure.code) ? failure.code : E_FAIL, message);
  }
  if (FAILED(hr)) return ReportError(hr);
  info_ = document;
  return S_OK;
}

ComPtr<IXMLDOMDocument> SZRFRWRecording::GetRecordingInfoDocument() {
  std::lock_guard<std::mutex> guard(DocumentLock());
  return info_;
}

// n counts from 1 in document order: with three elements, 2 returns elements[1], while 0 and 4
// return null. If there is no document yet, one load is attempted, and its result shows only in
// whether a document is there afterwards.
ComPtr<IXMLDOMNode> SZRFRWRecording::GetMainframeElement(LONG n) {
  ComPtr<IXMLDOMDocument> document = GetRecordingInfoDocument();
  if (!document) {
    KeepErrorInfo quiet;
    LoadRecordingInfo();
    document = GetRecordingInfoDocument();
  }
  const auto elements = model::SelectNodes(document, u"//Mainframe");
  if (n < 1 || static_cast<size_t>(n) > elements.size()) return nullptr;
  return elements[static_cast<size_t>(n - 1)];
}

// Starts from the current UTC clock and lets the document overwrite it, so a value the reader
// leaves alone stays at the present time. Without a root element the stored start isn't touched.
void SZRFRWRecording::SetUTCStartFromInfo() {
  ComPtr<IXMLDOMNode> root = model::DocumentElement(GetRecordingInfoDocument());
  if (!root) return;
  SYSTEMTIME now = {};
  GetSystemTime(&now);
  SHORT year = static_cast<SHORT>(now.wYear);
  SHORT day = static_cast<SHORT>(model::DayOfYear(now.wYear, now.wMonth, now.wDay));
  // Seconds since midnight: 14:30:15.250 gives 50400 + 1800 + 15 + 0.25 = 52215.25.
  double seconds = now.wHour * 3600.0 + now.wMinute * 60.0 + now.wSecond + now.wMilliseconds / 1000.0;
  if (AllRolesAreSlave(root))
    ReadMainframeNode(root, &year, &day, &seconds);
  else
    ReadMainframeUTCTime(root, &year, &day, &seconds, false);
  SetUTCTime(year, day, seconds);
}

// ---- The build ---------------------------------------------------------------------------------

void SZRFRWRecording::BuildRecorders() {
  HandleWriterEvent([&] {
    ComPtr<IRWRecording> writer = Writer();
    if (!writer) return;
    {
      CriticalSectionGuard guard(fieldsLock_);
      if (recordingReceiver_) SORV_ASSERT_MESSAGE(runtime::kAssertInternal, "m_pRecordingEventReceiver == NULL");
    }
    // Advised before the start and the mainframes are read, so that a change of the start during
    // the build is reported too.
    ComPtr<CRWRecordingEventReceiver> receiver = AdviseReceiver<CRWRecordingEventReceiver>(writer.Get());
    {
      CriticalSectionGuard guard(fieldsLock_);
      recordingReceiver_ = receiver;
    }
    SetUTCStartFromInfo();
    // BuildMainframe fetches the recorder collection without creating it, so it has to exist by
    // now.
    if (GetOrCreateRecorders() == nullptr) return;
    LONG count = 0;
    writer->GetMainframeCount(&count);
    for (LONG n = 1; n <= count; ++n) {
      ComPtr<IRWMainframe> mainframe;
      writer->GetMainframe(n, &mainframe);
      if (!mainframe) {
        SORV_ASSERT_MESSAGE(runtime::kAssertInternal, "itfMainframe != NULL");
        continue;
      }
      HandleWriterEvent([&] { BuildMainframe(n, mainframe.Get()); });
    }
  });
  // Set before GetEventMarks is called, because that method tries to place the start mark only
  // once the build is done. The early returns above leave just the lambda, so this line is reached
  // after them as well.
  built_ = true;
  GetEventMarks();
}

void SZRFRWRecording::BuildMainframe(LONG n, IRWMainframe* mainframe) {
  LONG recorderCount = 0;
  mainframe->GetRecorderCount(&recorderCount);
  Bstr infoText, name;
  mainframe->GetMainframeInfo(&infoText);
  mainframe->GetName(&name);
  auto made = std::make_unique<SZRFRWMainFrame>(this, mainframe);
  made->SetName(name);
  made->SetIndex(n);
  // Ownership passes to AddMainframe; liveMainframes_ keeps a plain pointer for lookup by number,
  // and Detach empties that list.
  auto* live = static_cast<SZRFRWMainFrame*>(AddMainframe(std::move(made)));
  {
    CriticalSectionGuard guard(fieldsLock_);
    liveMainframes_.push_back(live);
  }
  ComPtr<IXMLDOMDocument> info;
  // Unreadable mainframe text counts as none: the recorders are still built, only without their
  // timebases.
  if (infoText.Length() > 0 && FAILED(model::LoadXmlFromString(infoText, &info))) info = nullptr;
  std::vector<ComPtr<IXMLDOMNode>> recorderElements;
  if (info) {
    for (const auto& node : model::SelectNodes(info, u"//Recorder")) recorderElements.emplace_back(node);
    if (static_cast<LONG>(recorderElements.size()) != recorderCount)
      SORV_ASSERT_MESSAGE(runtime::kAssertInternal, "lNodeCount == lRecCount");
  }
  ComPtr<IXMLDOMNode> element = GetMainframeElement(n);
  // These defaults go to the recorders as they are if the document has no element for this
  // mainframe.
  SHORT year = 0, day = 0;
  double seconds = model::UnsetDouble();
  double slaveDelay = 0;
  int correction = 0;
  Bstr networkName;
  if (element) {
    ReadMainframeUTCTime(element, &year, &day, &seconds, false);
    networkName = ReadNetworkName(element);
    ReadSlaveDelay(element, &slaveDelay, &correction);
  }
  model::DataRecordersBase* recorders = GetRecorderCollection();
  ComPtr<IXMLDOMDocument> document = GetRecordingInfoDocument();
  for (LONG i = 1; i <= recorderCount && recorders; ++i) {
    ComPtr<IRWRecorder> writerRecorder;
    mainframe->GetRecorder(i, &writerRecorder);
    if (!writerRecorder) continue;
    Bstr recorderName, serial, physical;
    writerRecorder->GetIdentity(&recorderName, &serial, &physical);
    Bstr groupName;
    // A recorder that isn't found in the document gets no model object. Its number i is still used
    // up, so later recorders keep the writer's numbering.
    if (!FindRecorderElement(document, serial.m_str ? serial.m_str : u"", networkName, physical, groupName)) continue;
    // Recorders without a group name share one group per mainframe, for example "Group2" for
    // mainframe 2.
    if (groupName.IsEmpty())
      groupName = Bstr(std::u16string_view(u"Group" + platform::ToUtf16(std::to_string(n))));
    model::DataGroupBase* group = GetOrAddGroup(groupName);
    SZRFRWRecorderObject* recorder = SZRFRWRecorderObject::Create(recorders);
    if (recorder == nullptr) ATL::ThrowIfFailed(E_OUTOFMEMORY);
    recorder->CreateTimeMarksSourceName();
    // Set before Add, so that LiveRecorders(n) can match the recorder as soon as it is in the
    // collection.
    recorder->SetMainframeAndIndex(n, i);
    if (recorders->Add(recorder)) {
      HandleWriterEvent([&] {
        recorder->Attach(writerRecorder.Get(), group);
        recorder->SetSlaveDelay(slaveDelay);
        recorder->SetUTCTime(year, day, seconds);
        // Elements are paired with recorders by position, the i-th with writer recorder i. If the
        // text lists fewer elements, the remaining recorders skip this step.
        if (static_cast<size_t>(i) <= recorderElements.size())
          recorder->ReadTimebases(recorderElements[static_cast<size_t>(i - 1)].Get(), false);
      });
    }
    // Gives back the reference held since Create, whether or not the collection took the recorder.
    recorder->InternalRelease();
  }
  // Advised before the existing triggers and events are read; the other way round, one arriving in
  // between would be missed.
  ComPtr<CRWMainframeEventReceiver> receiver = AdviseReceiver<CRWMainframeEventReceiver>(mainframe, n);
  if (receiver) {
    CriticalSectionGuard guard(fieldsLock_);
    mainframeReceivers_.push_back(receiver);
  }
  // Triggers so far; a null one is skipped, so the model stays whole.
  LONG triggers = 0;
  mainframe->GetTriggerCount(&triggers);
  for (LONG t = 1; t <= triggers; ++t) {
    ComPtr<IRWTrigger> trigger;
    mainframe->GetTrigger(t, &trigger);
    TriggerFields fields;
    if (FAILED(ReadWriterTrigger(trigger.Get(), &fields))) {
      SORV_ASSERT_MESSAGE(runtime::kAssertInternal, "itfTrigger != NULL");
      continue;
    }
    // Sends the trigger through the same encoding that OnTriggerInfoChanged uses, so caught-up and
    // live triggers reach the recorders with the same fields.
    const TriggerRecord record = DecodeTriggerInfoRecord(EncodeTriggerRecord(fields));
    for (const auto& recorder : LiveRecorders(n)) recorder->AddTriggerRecord(record, nullptr);
  }
  // Catches up on events from before the receiver was advised. Those the handler has already taken
  // are skipped through eventsTaken_.
  live->TakeNewEvents(this);
}

// Returns the recorders of mainframe n, or of all mainframes for 0. The list holds counted
// references, so callers can go through it while the collection changes. Recorders of another type
// are left out, and a missing collection gives an empty list.
std::vector<ComPtr<SZRFRWRecorder>> SZRFRWRecording::LiveRecorders(LONG n) {
  std::vector<ComPtr<SZRFRWRecorder>> found;
  model::DataRecordersBase* recorders = GetRecorderCollection();
  for (long i = 1; recorders && i <= recorders->GetCount(); ++i) {
    auto* recorder = dynamic_cast<SZRFRWRecorder*>(recorders->GetRecorder(i));
    if (recorder && (n == 0 || recorder->GetMainframe() == n)) found.emplace_back(recorder);
  }
  return found;
}

// Null for an unknown number and, since Detach empties the list, for any number afterwards.
SZRFRWMainFrame* SZRFRWRecording::FindLiveMainframe(LONG n) {
  CriticalSectionGuard guard(fieldsLock_);
  for (SZRFRWMainFrame* mainframe : liveMainframes_)
    if (mainframe->GetIndex() == n) return mainframe;
  return nullptr;
}

// ---- Marks and the end ------------------------------------------------------------------

model::DataEventMarksBase* SZRFRWRecording::GetEventMarks() {
  if (built_.load()) {
    bool first = false;
    {
      std::lock_guard<std::recursive_mutex> guard(marksLock_);
      first = !marksAsked_;
      // Marked as asked before UpdateStartTime runs, so a nested call from there goes straight to
      // the base class instead of starting over. Calls made before the build is done don't use up
      // this one attempt.
      marksAsked_ = true;
    }
    if (first) HandleWriterEvent([&] { UpdateStartTime(); });
  }
  return model::DataRecordingBase::GetEventMarks();
}

void SZRFRWRecording::UpdateStartTime() {
  {
    // Only a shortcut that saves the search; AddOnceMark tests the flag again when it places the
    // mark.
    std::lock_guard<std::recursive_mutex> guard(marksLock_);
    if (startMarkAdded_) return;
  }
  double t = std::nan("");
  for (const auto& recorder : LiveRecorders(0)) {
    // Waits for every recorder: one without a valid top dead center could still shift the earliest
    // time. The method is called again when new values arrive.
    if (!recorder->IsTDCValid()) return;
    const double first = recorder->GetFirstTime();
    // NaN means no data yet and is skipped: first times NaN, 2.5 and -0.5 give -0.5. If all are
    // NaN, no mark is placed and a later call tries again.
    if (!std::isnan(first)) t = std::isnan(t) ? first : std::min(t, first);
  }
  if (!std::isnan(t)) AddStartMark(t);
}

// A mark is placed once under marksLock_ and announced after leaving it:
// no lock of ours is held while clients hear of it.
void SZRFRWRecording::AddOnceMark(bool* added, double t, EventMarkType type) {
  {
    // Testing and setting the flag within one hold of the lock keeps two threads from both placing
    // the mark.
    std::lock_guard<std::recursive_mutex> guard(marksLock_);
    if (*added) return;
    *added = true;
    Bstr title;
    get_Title(&title);
    AddEventMark(t, type, title);
  }
  NotifyRangeChanged(t, t);
}

void SZRFRWRecording::AddStartMark(double t) {
  // The start mark is never later than 0: 2.5 becomes 0, while -0.5 stays. NaN is passed on
  // separately because std::min(0.0, NaN) would turn it into 0.
  AddOnceMark(&startMarkAdded_, std::isnan(t) ? t : std::min(0.0, t), EventMark_RecordingStart);
}

void SZRFRWRecording::AddEndMark(double t) { AddOnceMark(&endMarkAdded_, t, EventMark_RecordingEnd); }

// Can be called after each recorder's end; it returns early until the last one is done, then
// places the end mark at the latest time, for example 12.5 for last times 10, NaN and 12.5.
void SZRFRWRecording::OnRecorderFinished() {
  UpdateStartTime();
  double end = std::nan("");
  model::DataRecordersBase* recorders = GetRecorderCollection();
  for (long i = 1; recorders && i <= recorders->GetCount(); ++i) {
    auto* recorder = dynamic_cast<SZRFRWRecorder*>(recorders->GetRecorder(i));
    // Unlike LiveRecorders, which skips them, an entry that is null or of another type holds back
    // the end of the recording here.
    if (recorder == nullptr || !recorder->IsFinishProcessed()) return;
    const double last = recorder->GetLastTime();
    if (!std::isnan(last)) end = std::isnan(end) ? last : std::max(end, last);
  }
  // Every recorder finished: the marks first (a recording without data
  // starts and ends at 0), then the end actions, once.
  if (std::isnan(end)) AddStartMark(0.0);
  AddEndMark(std::isnan(end) ? 0.0 : end);
  {
    // Recorders finishing at the same moment can all get this far; the flag lets one of them
    // through to the end actions.
    std::lock_guard<std::recursive_mutex> guard(marksLock_);
    if (endActionsDone_) return;
    endActionsDone_ = true;
  }
  // The receivers are removed before the writer hears that all recorders are finished, so its
  // reaction no longer arrives here as events.
  UnadviseAll();
  if (ComPtr<IRWRecording> writer = Writer()) {
    ComPtr<IRWRecordingClose> close = QueryWriterInterface<IRWRecordingClose>(writer.Get(), IID_IRWRecordingClose);
    writer->AllRecordersFinished();
    if (close) close->ReaderClosed();
  }
  LogRecordingStats(RootStorage().Get());
}

// ---- Teardown and release -------------------------------------------------------------------

STDMETHODIMP SZRFRWRecording::TearDown() {
  // Set first, so that code asking IsRecordingTornDown already gets true while the receivers are
  // being removed. The writer and the document stay until Detach.
  tornDown_ = true;
  return ATL::ComGuard([&] { UnadviseAll(); });
}

// Runs from the recording's end, from TearDown and from Detach. The receivers are moved out of the
// members, so a repeated call finds none left and only asks the recorders again.
void SZRFRWRecording::UnadviseAll() {
  std::vector<ComPtr<CRWMainframeEventReceiver>> mainframeReceivers;
  ComPtr<CRWRecordingEventReceiver> recordingReceiver;
  {
    CriticalSectionGuard guard(fieldsLock_);
    mainframeReceivers.swap(mainframeReceivers_);
    recordingReceiver = std::move(recordingReceiver_);
  }
  // Called without fieldsLock_: an event handler running on another thread may need that lock, for
  // instance in FindLiveMainframe, while Unadvise is in progress.
  for (const auto& receiver : mainframeReceivers) receiver->Unadvise();
  if (recordingReceiver) recordingReceiver->Unadvise();
  for (const auto& recorder : LiveRecorders(0)) HandleWriterEvent([&] { recorder->UnadviseAll(); });
}

// Null is ignored; the same alias added twice is kept twice.
void SZRFRWRecording::AddAlias(SZRFRWAliasChannel* alias) {
  if (alias == nullptr) return;
  std::lock_guard<std::mutex> guard(aliasesLock_);
  aliases_.emplace_back(alias);
  hasAliases_ = true;
}

std::vector<model::CModelPtr<SZRFRWAliasChannel>> SZRFRWRecording::Aliases() {
  // Answers without the lock in the common case of no aliases. Otherwise the caller gets a copy
  // and holds no lock while going through it.
  if (!hasAliases_.load()) return {};
  std::lock_guard<std::mutex> guard(aliasesLock_);
  return aliases_;
}

// Lets go of everything from the writer: events first, then aliases, document, writer, recorders
// and mainframes. Each member is emptied as it goes, so a second call finds little left to do.
void SZRFRWRecording::Detach() {
  tornDown_ = true;
  UnadviseAll();
  std::vector<model::CModelPtr<SZRFRWAliasChannel>> aliases;  // let go after the lock
  {
    // aliasesLock_ isn't recursive. Releasing the aliases under it would deadlock if their
    // destruction led back to Aliases or AddAlias, so they are only swapped out here.
    std::lock_guard<std::mutex> guard(aliasesLock_);
    aliases.swap(aliases_);
    hasAliases_ = false;
  }
  aliases.clear();
  {
    std::lock_guard<std::mutex> guard(DocumentLock());
    info_ = nullptr;
  }
  ComPtr<IRWRecording> writer;
  {
    CriticalSectionGuard guard(fieldsLock_);
    // From here on Writer() returns null, so a late LoadRecordingInfo or BuildRecorders stops at
    // its own check and can't bring the document back.
    writer = std::move(writer_);
  }
  // The request has to go out while the writer is still held, and only for a recording marked for
  // deletion on release.
  if (writer && IsDeleteOnRelease())
    if (ComPtr<IRWDiscard> discard = QueryWriterInterface<IRWDiscard>(writer.Get(), IID_IRWDiscard))
      discard->RequestDiscard(static_cast<LONG>(0x80000000u));
  writer = nullptr;
  for (const auto& recorder : LiveRecorders(0)) HandleWriterEvent([&] { recorder->Detach(); });
  std::vector<SZRFRWMainFrame*> mainframes;
  {
    CriticalSectionGuard guard(fieldsLock_);
    mainframes.swap(liveMainframes_);
  }
  for (SZRFRWMainFrame* mainframe : mainframes) mainframe->Detach();
}

void SZRFRWRecording::FinalRelease() {
  // Detach comes first because it reaches the recorders through the collection that
  // ReleaseCollections gives up.
  HandleWriterEvent([&] { Detach(); });
  ReleaseRecording();
  ReleaseStorages();
  ReleaseCollections();
}

// ---- Storages, IExperiment, UTC start ---------------------------------------------------------

HRESULT SZRFRWRecording::GetSystemStorage(IZSSStorage** storage) {
  // On success the caller receives a reference of its own and must release it. Without a system
  // storage the output is set to null and the specific error is returned.
  if (storage == nullptr) return E_POINTER;
  *storage = HeldSystemStorage().Detach();
  return *storage ? S_OK : RecordingError_NoSystemStorage;
}

// Year 0 means that no start is known yet. The loop reloads the document about every 10 ms until a
// year appears or 5 seconds have passed. After a timeout the result is still S_OK, so callers have
// to look at the year.
STDMETHODIMP SZRFRWRecording::GetUTCTime(LONG* Year, LONG* YearDay, DOUBLE* Time) {
  const DWORD started = timeGetTime();
  LONG year = 0, day = 0;
  double seconds = 0;
  model::DataRecordingBase::GetUTCTime(&year, &day, &seconds);
  // One caller waits for the writer's start; once a wait ran out, later
  // calls answer at once (the data path asks for it on every read).
  while (year == 0 && !utcWaitedOut_.load()) {
    // The unsigned difference stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10 it
    // gives 32.
    if (timeGetTime() - started >= 5000) {
      utcWaitedOut_ = true;
      break;
    }
    {
      KeepErrorInfo quiet;
      LoadRecordingInfo();
    }
    SetUTCStartFromInfo();
    model::DataRecordingBase::GetUTCTime(&year, &day, &seconds);
    if (year == 0) Sleep(10);
  }
  // Each output is optional; a null pointer is skipped.
  if (Year) *Year = year;
  if (YearDay) *YearDay = day;
  if (Time) *Time = seconds;
  return S_OK;
}

STDMETHODIMP SZRFRWRecording::get_ReadOnly(VARIANT_BOOL* pVal) { return AnswerReadOnly(pVal, false); }

STDMETHODIMP SZRFRWRecording::get_CanSave(VARIANT_BOOL* pVal) { return AnswerReadOnly(pVal, true); }

STDMETHODIMP SZRFRWRecording::GetStorages(IUnknown** pRootStorage, IUnknown** pSystemStorage) {
  return AnswerStorages(pRootStorage, pSystemStorage);
}

}  // namespace sorv::szrf
