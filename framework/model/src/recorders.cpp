// Recorders and the recorder collection.
#include "model/recorders.h"

#include <cmath>
#include <string>
#include <utility>

#include "model/recording_model.h"
#include "model/xml_helpers.h"
#include "runtime/critical_section_guard.h"
#include "runtime/diagnostics.h"
#include "model_helpers.h"

namespace sorv::model {

using runtime::CriticalSectionGuard;
using runtime::DiagnosticsAssert;
using runtime::kAssertInternal;

namespace {

// Holds a recorder's names, UTC time, channels, triggers, sweep lists and time marks source, and
// finds recorders in their collection. Channels and the time marks source are made on first
// request, under the object lock, so that two threads do not make them twice. fieldsLock_ covers
// short reads and swaps of fields; where both locks are needed, the object lock is taken first.
// Triggers are added through the recording and then entered in the recorder's own collection, and
// new data is announced to the channels or the time marks source.
int YearLength(int year) { return (year % 4 == 0 && (year % 100 != 0 || year % 400 == 0)) ? 366 : 365; }

}  // namespace

// Returns the first time minus the second, in seconds, from years and days of the year. The whole
// years between them are added or taken off in days: day 1 of 2021 against day 366 of 2020 starts
// at -365, gains 366 for 2020 and leaves 1 day, or 86400 seconds.
double UTCDifferenceSeconds(int y1, int d1, double s1, int y2, int d2, double s2) {
  int32_t days = d1 - d2;
  int y = y2;
  while (y < y1) days += YearLength(y++);
  while (y > y1) days -= YearLength(--y);
  return (s1 - s2) + static_cast<double>(days * 24) * 3600.0;
}

std::u16string TimeMarksSourceNameFromGuid(const GUID& guid) {
  OLECHAR text[40] = {};
  // The text form takes 38 characters and a closing null, so 40 are enough.
  StringFromGUID2(guid, text, 40);
  std::u16string name(text);
  // The braces go and hyphens become underscores, leaving one dot in the name, the one before
  // TimeMarks.
  if (!name.empty() && name.front() == u'{') name.erase(0, 1);
  if (!name.empty() && name.back() == u'}') name.pop_back();
  for (char16_t& c : name)
    if (c == u'-') c = u'_';
  return name + u".TimeMarks";
}

DataRecorderBase::DataRecorderBase(DataRecordersBase* parent)
    : ParentChildDef<DataRecordersBase>(parent), utcSeconds_(UnsetDouble()), timeOffset_(UnsetDouble()) {
  InitializeCriticalSection(&fieldsLock_);
  InitializeCriticalSection(&readerLock_);
  xUnit_ = SysAllocString(u"s");
  if (xUnit_ == nullptr) ATL::AtlThrow(E_OUTOFMEMORY);
}

DataRecorderBase::~DataRecorderBase() {
  // Comes before the locks are deleted, because it enters both fieldsLock_ and the object lock.
  ReleaseChannels();
  DeleteCriticalSection(&readerLock_);
  DeleteCriticalSection(&fieldsLock_);
  SysFreeString(timeMarksSourceName_);
  SysFreeString(xUnit_);
  SysFreeString(physicalName_);
  SysFreeString(name_);
}

// Empties each field under fieldsLock_ but releases the object after leaving it, so that a
// destructor does not run while that lock is held. Fields that are already empty give null, so a
// second call does no harm.
void DataRecorderBase::ReleaseChannels() {
  ObjectLock lock(this);
  auto take = [this](auto*& field) {
    CriticalSectionGuard guard(fieldsLock_);
    auto* taken = field;
    field = nullptr;
    return taken;
  };
  // The source first: its parent is one of the channels.
  InternalReleaseOf(take(timeMarksSource_));
  InternalReleaseOf(take(channels_));
  InternalReleaseOf(take(triggers_));
  DataRecorderSweepsBase* fragments;
  DataRecorderSweepsBase* sweeps;
  {
    CriticalSectionGuard guard(fieldsLock_);
    // Exchanged atomically, because GetSweepList reads these two without a lock.
    fragments = fragments_.exchange(nullptr);
    sweeps = sweeps_.exchange(nullptr);
  }
  InternalReleaseOf(fragments);
  InternalReleaseOf(sweeps);
}

// ---- Virtual operations -----------------------------------------------------

double DataRecorderBase::GetTimeOffset() {
  SHORT year, day;
  double seconds;
  {
    CriticalSectionGuard guard(fieldsLock_);
    // Worked out once and then kept. The zeros returned below are not kept, so a call made before
    // the recording has its UTC time does not settle the answer.
    if (!std::isnan(timeOffset_)) return timeOffset_;
    year = utcYear_;
    day = utcDay_;
    seconds = utcSeconds_;
  }
  // Year 0 counts as no UTC time, for the recorder here and for the recording below.
  if (year == 0) return 0;
  DataRecordingBase* recording = GetRecording();
  if (recording == nullptr) return 0;
  LONG recordingYear = 0, recordingDay = 0;
  double recordingSeconds = 0;
  // Called without fieldsLock_, so no field lock is held while another object is at work.
  recording->GetUTCTime(&recordingYear, &recordingDay, &recordingSeconds);
  if (std::isnan(recordingSeconds) || recordingYear == 0) return 0;
  const double offset = UTCDifferenceSeconds(year, day, seconds, recordingYear, recordingDay, recordingSeconds);
  CriticalSectionGuard guard(fieldsLock_);
  timeOffset_ = offset;
  return offset;
}

// The sweep makes the reader; without one the result and the out parameter are null.
DataReaderBase* DataRecorderBase::CreateDataReader(DataReaderBase** reader, DataSourceSelect type,
                                                   DataChannelBase* channel, DataRecorderSweepBase* sweep) {
  if (reader) *reader = nullptr;
  return sweep ? sweep->CreateDataReader(reader, type, channel) : nullptr;
}

// Unset here; NotifyDataAdded passes it on to the channels as the limit.
double DataRecorderBase::GetCurrentEndTime() { return UnsetDouble(); }

DataSourceBase* DataRecorderBase::MakeTimeMarksSource(DataChannelBase* channel, const OLECHAR* name) {
  return CreateTimemarksDataSource(channel, name);
}

// The value GetLastTime starts from: a derived class that returns a time here sets a lower bound
// for the result.
double DataRecorderBase::LastTimeStart() { return UnsetDouble(); }

// ---- IDataRecorder ----------------------------------------------------------

STDMETHODIMP DataRecorderBase::get_Name(BSTR* pVal) {
  if (pVal == nullptr) return ReportError(E_POINTER);
  CriticalSectionGuard guard(fieldsLock_);
  // Copied while the lock is held, because SetNames may free the field's string as soon as it is
  // released.
  return CopyTextOut(name_, pVal);
}

STDMETHODIMP DataRecorderBase::get_PhysicalName(BSTR* pVal) {
  if (pVal == nullptr) return ReportError(E_POINTER);
  CriticalSectionGuard guard(fieldsLock_);
  return CopyTextOut(physicalName_, pVal);
}

STDMETHODIMP DataRecorderBase::get_XUnits(BSTR* pVal) {
  if (pVal == nullptr) return ReportError(E_POINTER);
  CriticalSectionGuard guard(fieldsLock_);
  return CopyTextOut(xUnit_, pVal);
}

STDMETHODIMP DataRecorderBase::get_Channels(IDataChannels** pVal) {
  if (pVal == nullptr) return ReportError(E_POINTER);
  *pVal = nullptr;
  return ATL::ComGuard([&] {
    // The first request can make the recorder build its channels, which is why this goes through
    // GetChannels and not the field.
    DataChannelsBase* channels = GetChannels();
    return channels ? channels->QueryInterface(IID_IDataChannels, reinterpret_cast<void**>(pVal)) : S_OK;
  });
}

STDMETHODIMP DataRecorderBase::get_Recording(IRecording** pVal) {
  if (pVal == nullptr) return ReportError(E_POINTER);
  *pVal = nullptr;
  // A recorder without a parent answers S_OK with null.
  return parent_ ? parent_->get_Recording(pVal) : S_OK;
}

STDMETHODIMP DataRecorderBase::get_Sweeps(ISweeps** pVal) {
  if (pVal == nullptr) return ReportError(E_POINTER);
  *pVal = nullptr;
  // The base offers no sweeps here, even when GetSweepList has a list; the same holds for
  // get_ContinuousData.
  return S_OK;
}

STDMETHODIMP DataRecorderBase::get_ContinuousData(ISweeps** pVal) {
  if (pVal == nullptr) return ReportError(E_POINTER);
  *pVal = nullptr;
  return S_OK;
}

STDMETHODIMP DataRecorderBase::get_Triggers(ITriggers** pVal) {
  if (pVal == nullptr) return ReportError(E_POINTER);
  *pVal = nullptr;
  CriticalSectionGuard guard(fieldsLock_);
  // Gives what is there and makes nothing: null with S_OK means no collection yet.
  if (triggers_) triggers_->QueryInterface(IID_ITriggers, reinterpret_cast<void**>(pVal));
  return S_OK;
}

STDMETHODIMP DataRecorderBase::get_DataSource(DataSourceSelect Type, IDataSrc** pVal) {
  if (pVal == nullptr) return ReportError(E_POINTER);
  *pVal = nullptr;
  // The recorder itself has only the time marks source; other types give S_OK and null.
  if (Type != DataSourceSelect_Timemarks) return S_OK;
  return ATL::ComGuard([&] {
    DataSourceBase* source = GetTimeMarksSource();
    return source ? source->QueryInterface(IID_IDataSrc, reinterpret_cast<void**>(pVal)) : S_OK;
  });
}

STDMETHODIMP DataRecorderBase::get_Group(IDataGroup** pVal) {
  if (pVal == nullptr) return ReportError(E_POINTER);
  *pVal = nullptr;
  DataGroupBase* group = GetGroup();
  return group ? group->QueryInterface(IID_IDataGroup, reinterpret_cast<void**>(pVal)) : S_OK;
}

// ---- Setters ----------------------------------------------------------------

HRESULT DataRecorderBase::CreateTimeMarksSourceName() {
  // Makes a new unique name and, where they are missing, the two sweep lists. The name is kept as
  // a BSTR and as a shared string, both built before either field changes, so running out of
  // memory for them leaves the old name in place.
  GUID guid{};
  CoCreateGuid(&guid);
  const std::u16string name = TimeMarksSourceNameFromGuid(guid);
  BSTR copy = SysAllocStringLen(name.data(), static_cast<UINT>(name.size()));
  if (copy == nullptr) return ReportError(E_OUTOFMEMORY);
  SharedText shared;
  try {
    shared = std::make_shared<const std::u16string>(name);
  } catch (const std::bad_alloc&) {
    // No field owns the copy yet, so it has to be freed here.
    SysFreeString(copy);
    return ReportError(E_OUTOFMEMORY);
  }
  // Made before fieldsLock_ is entered, even if they turn out not to be needed.
  DataRecorderSweepsBase* fragments = ParentChildImpl<DataRecorderSweepsBase, DataRecorderBase>::Create(this);
  DataRecorderSweepsBase* sweeps = ParentChildImpl<DataRecorderSweepsBase, DataRecorderBase>::Create(this);
  CriticalSectionGuard guard(fieldsLock_);
  SysFreeString(timeMarksSourceName_);
  timeMarksSourceName_ = copy;
  sharedTimeMarksName_ = std::move(shared);
  // A list that is stored leaves null in the local variable, so the releases below drop only a
  // list that was not used.
  if (fragments_.load() == nullptr) fragments_.store(std::exchange(fragments, nullptr));
  if (sweeps_.load() == nullptr) sweeps_.store(std::exchange(sweeps, nullptr));
  InternalReleaseOf(fragments);  // lists of an earlier call stay
  InternalReleaseOf(sweeps);
  return fragments_.load() && sweeps_.load() ? S_OK : E_OUTOFMEMORY;
}

// Prepares both strings before committing either, so a failure leaves both names and the group as
// they were. A caller may pass a field's own string, which is then kept and not freed.
HRESULT DataRecorderBase::SetNames(const OLECHAR* name, const OLECHAR* physicalName, DataGroupBase* group) {
  {
    CriticalSectionGuard guard(fieldsLock_);
    BSTR newName, newPhysical;
    if (!PrepareText(name, name_, &newName)) return ReportError(E_OUTOFMEMORY);
    if (!PrepareText(physicalName, physicalName_, &newPhysical)) {
      DiscardText(name_, newName);
      return ReportError(E_OUTOFMEMORY);
    }
    CommitText(&name_, newName);
    CommitText(&physicalName_, newPhysical);
    group_ = group;
  }
  // After the lock is released, since this calls into the group with the recorder's names already
  // in place.
  if (group) group->AddRecorder(this);
  return S_OK;
}

void DataRecorderBase::SetMainframeAndIndex(LONG mainframe, LONG index) {
  CriticalSectionGuard guard(fieldsLock_);
  mainframe_ = mainframe;
  index_ = index;
}

// The three parts change together, so GetTimeOffset never mixes the year of one time with the
// seconds of another.
void DataRecorderBase::SetUTCTime(SHORT year, SHORT dayOfYear, double seconds) {
  CriticalSectionGuard guard(fieldsLock_);
  utcYear_ = year;
  utcDay_ = dayOfYear;
  utcSeconds_ = seconds;
}

void DataRecorderBase::SetSlaveDelay(double seconds) {
  CriticalSectionGuard guard(fieldsLock_);
  slaveDelay_ = seconds;
}

LONG DataRecorderBase::GetMainframe() {
  CriticalSectionGuard guard(fieldsLock_);
  return mainframe_;
}

LONG DataRecorderBase::GetIndex() {
  CriticalSectionGuard guard(fieldsLock_);
  return index_;
}

double DataRecorderBase::GetSlaveDelay() {
  CriticalSectionGuard guard(fieldsLock_);
  return slaveDelay_;
}

DataGroupBase* DataRecorderBase::GetGroup() {
  CriticalSectionGuard guard(fieldsLock_);
  return group_;
}

// The caller owns the returned string and must free it. Null means either no name or no memory.
BSTR DataRecorderBase::GetTimeMarksSourceName() {
  CriticalSectionGuard guard(fieldsLock_);
  BSTR copy = nullptr;
  CopyTextOut(timeMarksSourceName_, &copy);
  return copy;
}

// Hands out a reference to the shared string, so no text is copied, and a holder keeps the old
// name when a new one is made.
SharedText DataRecorderBase::GetSharedTimeMarksSourceName() {
  CriticalSectionGuard guard(fieldsLock_);
  return sharedTimeMarksName_;
}

DataRecordingBase* DataRecorderBase::GetRecording() { return parent_ ? parent_->GetParent() : nullptr; }

// ---- Owned collections ------------------------------------------------------

DataChannelsBase* DataRecorderBase::CreateChannels(DataRecorderBase* recorder) {
  return ParentChildImpl<DataChannelsBase, DataRecorderBase>::Create(recorder);
}

// Makes an empty collection if needed but does not start BuildChannels, so it can be used to add
// channels while they are being built.
DataChannelsBase* DataRecorderBase::GetOrCreateChannelCollection() {
  CriticalSectionGuard guard(fieldsLock_);
  if (channels_ == nullptr) channels_ = CreateChannels(this);
  return channels_;
}

// False for a null channel, when there is no collection, or when the collection refuses the
// channel.
bool DataRecorderBase::AddChannel(DataChannelBase* channel) {
  DataChannelsBase* channels = GetOrCreateChannelCollection();
  return channels && channel && channels->Add(channel);
}

void DataRecorderBase::EnsureChannelsBuilt() {
  ObjectLock lock(this);
  if (channelsBuilt_) return;
  // Set before the call: BuildChannels may come back to GetChannels on this thread, and with the
  // flag still false it would start over without end. Other threads wait for the object lock until
  // building is done.
  channelsBuilt_ = true;
  BuildChannels();
}

DataChannelsBase* DataRecorderBase::GetChannels() {
  EnsureChannelsBuilt();
  CriticalSectionGuard guard(fieldsLock_);
  return channels_;
}

DataTriggersBase* DataRecorderBase::GetTriggerCollection() {
  {
    CriticalSectionGuard guard(fieldsLock_);
    if (triggers_) return triggers_;
  }
  // Asked without fieldsLock_, because get_Triggers enters it and a derived version may do much
  // more. The returned reference is dropped at once, as only the field read afterwards counts.
  ITriggers* triggers = nullptr;
  get_Triggers(&triggers);  // a loader may make them on request
  if (triggers) triggers->Release();
  CriticalSectionGuard guard(fieldsLock_);
  return triggers_;
}

void DataRecorderBase::ShareTriggerCollection(DataTriggersBase* triggers) {
  // Added before the old one is released, so that sharing the same collection again cannot destroy
  // it in between.
  InternalAddRefOf(triggers);
  DataTriggersBase* old;
  {
    ObjectLock lock(this);
    CriticalSectionGuard guard(fieldsLock_);
    old = triggers_;
    triggers_ = triggers;
  }
  InternalReleaseOf(old);
}

// Reads without a lock; acquire makes a list stored by another thread visible in full. The pointer
// carries no reference, and types other than these two give null.
DataRecorderSweepsBase* DataRecorderBase::GetSweepList(LONG type) {
  if (type == DataSourceSelect_Continuous) return fragments_.load(std::memory_order_acquire);
  if (type == DataSourceSelect_Sweeps) return sweeps_.load(std::memory_order_acquire);
  return nullptr;
}

DataSourceBase* DataRecorderBase::GetTimeMarksSource() {
  {
    CriticalSectionGuard guard(fieldsLock_);
    if (timeMarksSource_) return timeMarksSource_;
  }
  // Made once: two first requests on different threads never make two.
  ObjectLock lock(this);
  DataChannelsBase* channels;
  BSTR name;
  {
    CriticalSectionGuard guard(fieldsLock_);
    // Looked up again, as another thread may have made it while this one waited for the object
    // lock.
    if (timeMarksSource_) return timeMarksSource_;
    channels = channels_;
    name = timeMarksSourceName_;
  }
  DataChannelBase* first = channels ? channels->GetChannel(1) : nullptr;
  // The source needs a channel as its parent. Nothing is stored here, so a later call tries again
  // once a channel exists.
  if (first == nullptr) return nullptr;
  // Runs without fieldsLock_, so it can use getters that enter it. The object lock stays held, and
  // ReleaseChannels needs that too, so it cannot take the channels away meanwhile.
  DataSourceBase* source = MakeTimeMarksSource(first, name);
  CriticalSectionGuard guard(fieldsLock_);
  timeMarksSource_ = source;
  return source;
}

// ---- Triggers and notifications --------------------------------------------

DataTriggerBase* DataRecorderBase::AddTrigger(double time, LONG source, const OLECHAR* name, double matchTime,
                                              double internalTime, int* result) {
  // Set first, so the early returns below report that nothing changed.
  if (result) *result = kTriggerUnchanged;
  if (source == TriggerSource_NoTrigger) {
    DiagnosticsAssert(SORV_SOURCE_FILE, __LINE__, "TriggerSource_NoTrigger != Source", kAssertInternal);
    return nullptr;
  }
  DataRecordingBase* recording = GetRecording();
  if (recording == nullptr) return nullptr;
  DataTriggersBase* own;
  {
    ObjectLock lock(this);
    CriticalSectionGuard guard(fieldsLock_);
    // The collection's parent is the recording, not this recorder, which fits a collection that
    // ShareTriggerCollection can pass between recorders.
    if (triggers_ == nullptr) triggers_ = ParentChildImpl<DataTriggersBase, DataRecordingBase>::Create(recording);
    own = triggers_;
  }
  if (own == nullptr) return nullptr;
  // The mark order lock keeps the count, the merge and the insertion into
  // the recorder's collection together.
  CriticalSectionGuard order(MarkOrderLock());
  // With two triggers already there, the third and later ones also carry the NoData bit; the other
  // source bits stay.
  if (UseABACombiner() && own->GetCount() > 1) source |= static_cast<LONG>(TriggerSource_NoData);
  DataTriggerBase* trigger =
      recording->AddTrigger(time, source, name, matchTime, internalTime, GetSlaveDelay(), result);
  // The recording may answer with a trigger it already had, which may be in this collection too,
  // hence the adding once.
  if (trigger) own->AddMarkOnce(trigger);
  return trigger;
}

void DataRecorderBase::NotifyDataAdded(LONG type, double start, double end, LONG physicalIndex) {
  // A range without both ends cannot be announced.
  if (std::isnan(start) || std::isnan(end)) return;
  const double limit = GetCurrentEndTime();
  DataChannelsBase* channels = GetChannels();
  if (channels == nullptr) return;
  for (long i = 1; i <= channels->GetCount(); ++i) {
    CModelPtr<DataChannelBase> channel = channels->GetChannel(i);
    DataChannelBase* physical = channel ? channel->GetPhysicalChannel() : nullptr;
    // A physicalIndex of -1 reaches the channels of all indexes; a channel without a physical
    // channel is passed over.
    if (physical == nullptr || (physicalIndex != -1 && physical->GetIndex() != physicalIndex)) continue;
    // The mixed source holds data of either type and is told each time, so for Mixed itself this
    // call is left out to avoid telling it twice.
    if (type != DataSourceSelect_Mixed) channel->NotifyDataAdded(type, start, end, limit);
    channel->NotifyDataAdded(DataSourceSelect_Mixed, start, end, limit);
  }
}

void DataRecorderBase::NotifyTimeMarksAdded(double start, double end) {
  DataSourceBase* source;
  {
    CriticalSectionGuard guard(fieldsLock_);
    // Copied under the lock and called after it, so a listener can call back into the recorder. If
    // nobody has asked for the source yet, none is made just to be told.
    source = timeMarksSource_;
  }
  if (source) source->OnDataAdded(start, end);
}

void DataRecorderBase::FireTimeMarksChanged() {
  DataSourceBase* source;
  {
    CriticalSectionGuard guard(fieldsLock_);
    source = timeMarksSource_;
  }
  if (source) source->Fire_DataChanged();
}

// Goes through the mixed source of each channel for the earliest start or the latest end. The
// result stays unset when no channel has a time and, for the end, LastTimeStart gives none.
double DataRecorderBase::ChannelTimes(bool first) {
  IDataChannels* built = nullptr;
  get_Channels(&built);  // lets the loader build its channels
  if (built) built->Release();
  double result = first ? UnsetDouble() : LastTimeStart();
  DataChannelsBase* channels = GetChannels();
  if (channels == nullptr) return result;
  for (long i = 1; i <= channels->GetCount(); ++i) {
    DataChannelBase* channel = channels->GetChannel(i);
    CModelPtr<DataSourceBase> source = channel ? channel->GetDataSourceSlot(DataSourceSelect_Mixed) : nullptr;
    if (!source) continue;
    const double t = first ? source->GetDataStartTime() : source->GetDataEndTime();
    if (std::isnan(t)) continue;
    // The first real time replaces an unset result, since comparing with NaN would never be true:
    // starts of NaN, 3.0 and 1.5 give 3.0, then 1.5.
    if (std::isnan(result) || (first ? t < result : t > result)) result = t;
  }
  return result;
}

double DataRecorderBase::GetFirstTime() { return ChannelTimes(true); }
double DataRecorderBase::GetLastTime() { return ChannelTimes(false); }

// An unset time asks for no particular trigger and matches whatever the sweep is. Otherwise the
// times must be exactly equal, and a missing or untriggered sweep never matches, as its time stays
// NaN.
bool DataRecorderBase::MatchesSweepTriggerTime(double time, DataRecorderSweepBase* sweep) {
  if (std::isnan(time)) return true;
  double triggerTime = UnsetDouble();
  if (sweep) sweep->get_TriggerTime(&triggerTime);
  return time == triggerTime;
}

// ---- The recorder collection ------------------------------------------------

DataRecorderBase* DataRecordersBase::FindByIndex(LONG mainframe, LONG recorder) {
  // Held during the whole search while each candidate enters its own fieldsLock_, so code that
  // holds a recorder's fieldsLock_ must not wait for this lock. The result carries no added
  // reference.
  CriticalSectionGuard guard(collectionLock_);
  for (int i = 0; i < items_.GetSize(); ++i) {
    DataRecorderBase* candidate = items_.GetAt(i);
    if (candidate && candidate->GetMainframe() == mainframe && candidate->GetIndex() == recorder) return candidate;
  }
  return nullptr;
}

STDMETHODIMP DataRecordersBase::get_Recording(IRecording** pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  // A collection without a recording is an error here, whereas a recorder without a collection
  // answers S_OK with null.
  if (parent_ == nullptr) return E_FAIL;
  return parent_->QueryInterface(IID_IRecording, reinterpret_cast<void**>(pVal));
}

}  // namespace sorv::model
