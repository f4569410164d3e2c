// Channels and channel collections.
#include "model/channels.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "model/data_source.h"
#include "model/recorder_sweeps.h"
#include "model/recorders.h"
#include "model/recording.h"
#include "model/source_factories.h"
#include "model/xml_helpers.h"
#include "runtime/critical_section_guard.h"
#include "runtime/diagnostics.h"
#include "model_helpers.h"

namespace sorv::model {

using runtime::CriticalSectionGuard;
using runtime::DiagnosticsAssert;
using runtime::kAssertInternal;

namespace {

// Passing this check makes `type - 1` a legal index into the three source slots, so it comes
// before each use of a type that a caller handed in.
bool IsSourceType(LONG type) { return type >= DataSourceSelect_Continuous && type <= DataSourceSelect_Mixed; }

}  // namespace

// Both times start as NaN, which stands for "not set": the code tests them with std::isnan and
// never compares them with a particular number.
DataChannelBase::DataChannelBase(DataChannelsBase* parent)
    : ParentChildDef<DataChannelsBase>(parent), gateTime_(UnsetDouble()), announcedEnd_(UnsetDouble()) {}

DataChannelBase::~DataChannelBase() {
  // The last reference is gone, so the fields are read without the locks:
  // a channel that went through FinalRelease holds nothing more.
  if (sources_[0] || sources_[1] || sources_[2] || vnorms_.CountUnlocked() > 0) TakeSourcesAndEntries(true);
  // SysFreeString ignores null, so texts that were never set need no check.
  SysFreeString(yUnit_);
  SysFreeString(name_);
}

// ---- Sources ------------------------------------------------------------------

CModelPtr<DataSourceBase> DataChannelBase::Slot(LONG type) {
  // Reads the slot exactly as it is: an invalid type gives an empty pointer without an assertion,
  // and an empty Mixed slot is neither filled nor replaced by another source, unlike in
  // GetDataSourceSlot. The code that makes the Mixed source depends on this.
  ObjectLock lock(this);
  return IsSourceType(type) ? CModelPtr<DataSourceBase>(sources_[type - 1]) : CModelPtr<DataSourceBase>();
}

std::array<CModelPtr<DataSourceBase>, 3> DataChannelBase::Slots() {
  ObjectLock lock(this);
  return SlotsLocked();
}

// The caller must hold the channel's lock. The order is Continuous, Sweeps, Mixed, which is also
// the order in which PublishToSlots serves them.
std::array<CModelPtr<DataSourceBase>, 3> DataChannelBase::SlotsLocked() {
  return {CModelPtr<DataSourceBase>(sources_[DataSourceSelect_Continuous - 1]),
          CModelPtr<DataSourceBase>(sources_[DataSourceSelect_Sweeps - 1]),
          CModelPtr<DataSourceBase>(sources_[DataSourceSelect_Mixed - 1])};
}

CModelPtr<DataSourceBase> DataChannelBase::GetDataSourceSlot(LONG type) {
  if (!IsSourceType(type)) {
    DiagnosticsAssert(SORV_SOURCE_FILE, __LINE__, kSourceTypeAssertion, kAssertInternal);
    return {};
  }
  // Must come before the lock is taken, because making the owed source takes the lock itself and
  // publishes outside it.
  if (type == DataSourceSelect_Mixed) MakeOwedMixedSource();
  ObjectLock lock(this);
  if (type != DataSourceSelect_Mixed) return CModelPtr<DataSourceBase>(sources_[type - 1]);
  // A request for Mixed is answered by the best source there is: with only the Sweeps slot filled
  // it gives the Sweeps source. Requests for the other two types get exactly their own slot, empty
  // or not.
  for (LONG fallback : {DataSourceSelect_Mixed, DataSourceSelect_Sweeps, DataSourceSelect_Continuous})
    if (sources_[fallback - 1]) return CModelPtr<DataSourceBase>(sources_[fallback - 1]);
  return {};
}

// The slot takes over the caller's reference to source; null empties the slot. Publishing follows
// at once unless a PublishingDeferral is alive, and then it covers all filled slots, not just this
// one.
void DataChannelBase::SetDataSource(LONG type, DataSourceBase* source) {
  if (!PutInSlot(type, source, false)) return;
  PublishToSources();
}

// Only marks publishing as pending, even when no deferral is alive. The mark is picked up when the
// outermost PublishingDeferral next ends.
void DataChannelBase::PutDataSourceForLaterPublishing(LONG type, DataSourceBase* source) {
  PutInSlot(type, source, true);
}

// Publishes the new sources before they enter their slots, so no other thread can get one from the
// channel that still lacks its file name and times. Either argument may be null, which leaves that
// slot alone. Returns the filled slots as a combination of type values (only sweeps given to an
// empty channel: DataSourceSelect_Sweeps), or -1 when a Mixed source exists that still has to be
// refreshed.
LONG DataChannelBase::PutPublishedNewSources(DataSourceBase* sweeps, DataSourceBase* continuous) {
  DataRecorderBase* recorder = GetRecorder();
  if (recorder)
    WithRound(recorder, [&](const PublishingRound& round) {
      for (DataSourceBase* source : {sweeps, continuous})
        if (source)
          source->PublishNew(round.timeMarks_, round.recording_ ? &round.file_ : nullptr,
                             static_cast<SHORT>(round.year_), static_cast<SHORT>(round.day_), round.seconds_);
    });
  // The replaced sources are only collected under the lock and released after it, since a release
  // may destroy a source.
  DataSourceBase* old[2] = {};
  LONG filled = 0;
  {
    ObjectLock lock(this);
    if (sweeps) old[0] = std::exchange(sources_[DataSourceSelect_Sweeps - 1], sweeps);
    if (continuous) old[1] = std::exchange(sources_[DataSourceSelect_Continuous - 1], continuous);
    // Without a recorder nothing was published above, so the work is left to the end of a later
    // deferral.
    if (recorder == nullptr && (sweeps || continuous)) publishingPending_ = true;
    for (LONG type : {DataSourceSelect_Continuous, DataSourceSelect_Sweeps})
      if (sources_[type - 1]) filled |= type;
    // As RefreshMixedDataSource(true) leaves an empty slot; a Mixed source
    // already there is for the check's refresh.
    if (sources_[DataSourceSelect_Mixed - 1] != nullptr) {
      filled = -1;
    } else {
      mixedOwed_ = true;
    }
  }
  for (DataSourceBase* source : old) InternalReleaseOf(source);
  return filled;
}

// Returns true when the caller has to publish now. An invalid type stores nothing.
bool DataChannelBase::PutInSlot(LONG type, DataSourceBase* source, bool later) {
  const bool valid = IsSourceType(type);
  if (!valid) DiagnosticsAssert(SORV_SOURCE_FILE, __LINE__, kSourceTypeAssertion, kAssertInternal);
  DataSourceBase* old = nullptr;
  bool now;
  {
    // The slot and the pending mark change under one taking of the lock. A deferral ending on
    // another thread therefore either still counts here, and then finds the mark, or has already
    // gone, and then the caller publishes itself.
    ObjectLock lock(this);
    if (valid) {
      old = sources_[type - 1];
      sources_[type - 1] = source;
    }
    now = !later && publishingDeferrals_ == 0;
    publishingPending_ = publishingPending_ || !now;
  }
  InternalReleaseOf(old);
  return now;
}

DataChannelBase::PublishingDeferral::PublishingDeferral(DataChannelBase* channel) : channel_(channel) {
  ObjectLock lock(channel_);
  ++channel_->publishingDeferrals_;
}

// Also reports which slots were filled when the deferral began (element `type - 1`), read under
// the same lock so that no change can slip in between.
DataChannelBase::PublishingDeferral::PublishingDeferral(DataChannelBase* channel, std::array<bool, 3>* filled)
    : channel_(channel) {
  ObjectLock lock(channel_);
  ++channel_->publishingDeferrals_;
  for (size_t i = 0; i < filled->size(); ++i) (*filled)[i] = channel_->sources_[i] != nullptr;
}

DataChannelBase::PublishingDeferral::~PublishingDeferral() {
  std::array<CModelPtr<DataSourceBase>, 3> sources;
  {
    ObjectLock lock(channel_);
    // Only the outermost deferral publishes, and only when something changed. With two nested ones
    // and three SetDataSource calls, the inner end takes the count from 2 to 1 and returns; the
    // outer end reaches 0 and publishes once for all three.
    if (--channel_->publishingDeferrals_ > 0 || !channel_->publishingPending_) return;
    channel_->publishingPending_ = false;
    // The slots are read under this taking of the lock, not a second one.
    sources = channel_->SlotsLocked();
  }
  // Runs after the lock is released, on the sources copied under it, because publishing calls into
  // the recorder and the sources.
  channel_->PublishToSlots(sources);
}

DataSourceBase* DataChannelBase::MakeCombinedSource(bool abaMode, DataSourceBase* sweeps,
                                                    DataSourceBase* continuous) {
  return CreateCombinedDataSource(this, abaMode, sweeps, continuous);
}

DataSourceBase* DataChannelBase::MakeMixedFromSlots(DataRecorderBase* recorder) {
  // A channel without a recorder gets the ordinary combination, not the ABA one.
  const bool abaMode = recorder && recorder->UseABACombiner();
  CModelPtr<DataSourceBase> sweeps = Slot(DataSourceSelect_Sweeps);
  CModelPtr<DataSourceBase> continuous = Slot(DataSourceSelect_Continuous);
  return MakeCombinedSource(abaMode, sweeps, continuous);
}

DataSourceBase* DataChannelBase::CreateMixedDataSource() {
  DataSourceBase* combined = MakeMixedFromSlots(GetRecorder());
  if (combined == nullptr) return nullptr;
  // The slot now owns the source, so the pointer returned below is borrowed and stays good only
  // while the slot keeps it.
  SetDataSource(DataSourceSelect_Mixed, combined);
  return combined;
}

// Brings the Mixed source in line with the Sweeps and Continuous slots. If one is owed, it will be
// built from the slots when first asked for, so nothing is done now; if one exists, it gets the
// new parts; if there is none, it is made here, or merely noted as owed when makeWhenAsked is set.
void DataChannelBase::RefreshMixedDataSource(bool makeWhenAsked) {
  CModelPtr<DataSourceBase> mixed;
  {
    ObjectLock lock(this);
    if (mixedOwed_) {
      // The owed source is made from the slots of its moment; a refresh
      // with both gone would have removed a made one.
      if (!sources_[DataSourceSelect_Sweeps - 1] && !sources_[DataSourceSelect_Continuous - 1]) mixedOwed_ = false;
      return;
    }
    mixed = CModelPtr<DataSourceBase>(sources_[DataSourceSelect_Mixed - 1]);
    if (!mixed && makeWhenAsked) {
      mixedOwed_ = true;
      return;
    }
  }
  if (!mixed) {
    CreateMixedDataSource();
    return;
  }
  CModelPtr<DataSourceBase> sweeps = Slot(DataSourceSelect_Sweeps);
  CModelPtr<DataSourceBase> continuous = Slot(DataSourceSelect_Continuous);
  if (sweeps || continuous) {
    // The existing object gets new parts instead of being replaced, so clients that already hold
    // the Mixed source see the change.
    mixed->SetCombinedSources(sweeps, continuous);
    return;
  }
  // Nothing left to combine: a combined source goes, any other stays.
  if (mixed->SetCombinedSources(nullptr, nullptr)) SetDataSource(DataSourceSelect_Mixed, nullptr);
}

void DataChannelBase::MakeOwedMixedSource() {
  {
    ObjectLock lock(this);
    if (!mixedOwed_) return;
  }
  // Made and published outside the lock (the channel's lock is a leaf) and
  // before any client sees it; a source made at the same time by another
  // thread that came first wins and this one goes.
  DataRecorderBase* recorder = GetRecorder();
  // Reads the slots through Slot, not GetDataSourceSlot(Mixed), which would call back into this
  // method while the source is still owed.
  DataSourceBase* combined = MakeMixedFromSlots(recorder);
  if (combined && recorder) {
    const CModelPtr<DataSourceBase> made(combined);
    PublishTo(recorder, std::span(&made, 1));
  }
  {
    ObjectLock lock(this);
    // The state is tested again because the lock was free while the source was made: another
    // thread may have stored its own, or ReleaseDataSources may have cleared the debt.
    if (mixedOwed_ && sources_[DataSourceSelect_Mixed - 1] == nullptr) {
      sources_[DataSourceSelect_Mixed - 1] = combined;
      combined = nullptr;
    }
    // Cleared even when no source could be made, so later requests use the fallback and do not try
    // again until a refresh sets it anew.
    mixedOwed_ = false;
  }
  // Null when the slot took the source; otherwise this drops the one that was not needed.
  InternalReleaseOf(combined);
}

void DataChannelBase::AddSourceProperty(const OLECHAR* name, const VARIANT& value) {
  MakeOwedMixedSource();  // it would have been there to take the property
  for (const CModelPtr<DataSourceBase>& source : Slots())
    if (source) source->SetProperty(name, value);
}

void DataChannelBase::PublishToSources() {
  // One look at the slots serves the three rounds.
  const std::array<CModelPtr<DataSourceBase>, 3> sources = Slots();
  PublishToSlots(sources);
}

void DataChannelBase::PublishToSlots(std::span<const CModelPtr<DataSourceBase>> sources) {
  DataRecorderBase* recorder = GetRecorder();
  // Publishing needs the recorder for the time marks name and the recording, so a channel outside
  // a recorder's collection publishes nothing.
  if (recorder == nullptr) {
    DiagnosticsAssert(SORV_SOURCE_FILE, __LINE__, "pRecorder != NULL", kAssertInternal);
    return;
  }
  PublishTo(recorder, sources);
}

// Looks up the recorder's published values once and registers itself with the recorder, so that
// every WithRound of this thread reuses them until the round ends. With a null recorder it is a
// plain holder of values, as WithRound uses it.
DataChannelBase::PublishingRound::PublishingRound(DataRecorderBase* recorder) : recorder_(recorder) {
  if (recorder_ == nullptr) return;
  ReadPublished(recorder_, this);
  const DWORD self = GetCurrentThreadId();
  DWORD owner = 0;
  // Claims the recorder when no thread has it (0). A failed exchange puts the present holder into
  // owner: if that is this thread, the round nests and remembers the outer one. If thread B comes
  // while A holds it, B's round stays unregistered and B's publishing looks the values up itself.
  if (recorder_->roundThread_.compare_exchange_strong(owner, self) || owner == self) {
    outer_ = recorder_->round_;
    recorder_->round_ = this;
    registered_ = true;
  }
}

DataChannelBase::PublishingRound::~PublishingRound() {
  if (!registered_) return;
  // round_ is put back before the thread id is cleared. In the other order a second thread could
  // claim the recorder and then have its new round_ overwritten here. Nested rounds must end in
  // reverse order, on the thread that opened them.
  recorder_->round_ = outer_;
  if (outer_ == nullptr) recorder_->roundThread_.store(0);
}

void DataChannelBase::ReadPublished(DataRecorderBase* recorder, PublishingRound* into) {
  // Both names are shared by every source of the recording, not copied.
  into->timeMarks_ = recorder->GetSharedTimeMarksSourceName();
  into->recording_ = recorder->GetRecording();
  // Without a recording only the time marks name is filled in; publishers then pass a null file.
  if (into->recording_ == nullptr) return;
  try {
    into->file_ = into->recording_->GetSharedFilename();
  } catch (const std::bad_alloc&) {
    // As a file name that cannot be copied out: a null one.
  }
  // Preset so that the time reads as unset if GetUTCTime does not write it.
  into->seconds_ = UnsetDouble();
  into->recording_->GetUTCTime(&into->year_, &into->day_, &into->seconds_);
}

template <class Publish>
void DataChannelBase::WithRound(DataRecorderBase* recorder, Publish&& publish) {
  const PublishingRound* round = nullptr;
  // round_ is no atomic and is read only when roundThread_ names this thread. Only the registered
  // thread writes it, so another thread's round is never touched.
  if (recorder->roundThread_.load() == GetCurrentThreadId())
    round = static_cast<const PublishingRound*>(recorder->round_);
  if (round) {
    publish(*round);
    return;
  }
  // Outside a round of this recorder: looked up now (no round is opened).
  PublishingRound now(nullptr);
  ReadPublished(recorder, &now);
  publish(now);
}

void DataChannelBase::PublishTo(DataRecorderBase* recorder, std::span<const CModelPtr<DataSourceBase>> sources) {
  WithRound(recorder, [&](const PublishingRound& round) {
    // Each source takes the round's values under one taking of its lock.
    const SharedText* file = round.recording_ ? &round.file_ : nullptr;
    for (const CModelPtr<DataSourceBase>& source : sources)
      if (source)
        source->Publish(round.timeMarks_, file, static_cast<SHORT>(round.year_), static_cast<SHORT>(round.day_),
                        round.seconds_);
  });
}

// Before the sources turn static, each is told of the data not yet announced. With announcements
// up to 8 s and data up to 10 s, each gets OnDataAdded(8, 10) and then the new status.
// announcedEnd_ is not moved to the end here, so the sources later in the loop get the same range.
void DataChannelBase::SetStatus(DataSourceStatus status) {
  for (LONG type : {DataSourceSelect_Continuous, DataSourceSelect_Sweeps, DataSourceSelect_Mixed}) {
    CModelPtr<DataSourceBase> source = GetDataSourceSlot(type);
    if (!source) continue;
    if (status == DataSourceStatus_Static) {
      const double end = GetDataEndTime();
      if (!std::isnan(end)) {
        double from;
        {
          ObjectLock lock(this);
          from = announcedEnd_;
        }
        if (std::isnan(from)) {
          const double start = GetDataStartTime();
          ObjectLock lock(this);
          // The start time was read without the lock, so an announcement may have come in
          // meanwhile; its end then counts, not the start.
          if (std::isnan(announcedEnd_)) announcedEnd_ = start;
          from = announcedEnd_;
        }
        // Nothing is new when the announcements already reach the end.
        if (from < end) source->OnDataAdded(from, end);
      }
    }
    source->SetStatus(status);
  }
}

void DataChannelBase::ReleaseDataSources() { TakeSourcesAndEntries(/*exclusive=*/false); }

// exclusive means that no other thread can reach the channel any more (the destructor), so no
// locks are taken. The slots are emptied first and the sources released after the lock is gone.
void DataChannelBase::TakeSourcesAndEntries(bool exclusive) {
  DataSourceBase* sources[3];
  {
    std::optional<ObjectLock> lock;
    if (!exclusive) lock.emplace(this);
    for (int i = 0; i < 3; ++i) {
      sources[i] = sources_[i];
      sources_[i] = nullptr;
    }
    // Otherwise a later request for Mixed would build a source for a channel that has just been
    // emptied.
    mixedOwed_ = false;
  }
  for (DataSourceBase* source : sources) InternalReleaseOf(source);
  vnorms_.Clear(exclusive);
}

bool DataChannelBase::HasSweepData() {
  // Looks at the slots directly, so the question does not cause an owed Mixed source to be made.
  for (const CModelPtr<DataSourceBase>& source : Slots())
    if (source && source->HasSweeps()) return true;
  return false;
}

double DataChannelBase::GetDataStartTime() {
  // Asks the Mixed source or its fallback, so a channel with only one kind of data still gives its
  // own times; 0.0 means that there is no source at all.
  CModelPtr<DataSourceBase> source = GetDataSourceSlot(DataSourceSelect_Mixed);
  return source ? source->GetDataStartTime() : 0.0;
}

double DataChannelBase::GetDataEndTime() {
  CModelPtr<DataSourceBase> source = GetDataSourceSlot(DataSourceSelect_Mixed);
  return source ? source->GetDataEndTime() : 0.0;
}

double DataChannelBase::GetAnnouncedEnd() {
  ObjectLock lock(this);
  return announcedEnd_;
}

// Announces only what is new and inside limit (NaN: no limit). With announcedEnd_ 5, start 3, end
// 9 and limit 7, the source hears of 5 to 7. Only a Mixed announcement moves announcedEnd_, so for
// one stretch of data Mixed must be announced last: afterwards the same stretch is dropped for the
// other types.
void DataChannelBase::NotifyDataAdded(LONG type, double start, double end, double limit) {
  double from, to;
  {
    ObjectLock lock(this);
    // Only data after the last Mixed announcement is new, whatever the type.
    from = std::isnan(announcedEnd_) ? start : std::max(start, announcedEnd_);
    to = !std::isnan(limit) && limit < end ? limit : end;
    // Written as a negation so that a NaN start or end is dropped too, not just an empty range.
    if (!(from < to)) return;
    if (type == DataSourceSelect_Mixed) announcedEnd_ = to;
  }
  if (CModelPtr<DataSourceBase> source = GetDataSourceSlot(type)) source->OnDataAdded(from, to);
}

void DataChannelBase::FireInfoChanged(LONG type, LONG mask) {
  if (CModelPtr<DataSourceBase> source = GetDataSourceSlot(type)) source->FireInfoChanged(mask);
}

// ---- Other virtual operations --------------------------------------------------

const OLECHAR* DataChannelBase::GetInternalName() {
  // Returns the channel's own string, not a copy. The lock covers only the reading of the pointer,
  // which is good until SetInfo replaces the name or the channel goes.
  ObjectLock lock(this);
  return name_;
}

DataRecorderSweepsBase* DataChannelBase::GetSweepList(LONG type) {
  DataRecorderBase* recorder = GetRecorder();
  return recorder ? recorder->GetSweepList(type) : nullptr;
}

DataReaderBase* DataChannelBase::GetDataReader(DataReaderBase** reader, LONG type, DataRecorderSweepBase* sweep) {
  // Set to null first, so a caller never finds an old pointer there when there is no recorder to
  // make a reader.
  if (reader) *reader = nullptr;
  DataRecorderBase* recorder = GetRecorder();
  return recorder ? recorder->CreateDataReader(reader, static_cast<DataSourceSelect>(type), this, sweep) : nullptr;
}

const CDataVNorm* DataChannelBase::GetVNorm(int index) { return vnorms_.GetAt(index); }

LONG DataChannelBase::GetTimeInfo() {
  ObjectLock lock(this);
  return timeInfo_;
}

// ---- IDataChannel ----------------------------------------------------------------

STDMETHODIMP DataChannelBase::get_Name(BSTR* pVal) {
  if (pVal == nullptr) return E_POINTER;
  ObjectLock lock(this);
  return CopyTextOut(name_, pVal);
}

STDMETHODIMP DataChannelBase::get_Recording(IRecording** pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  // A channel without a parent is no error: the answer is S_OK with a null recording. The other
  // getters of this interface treat a missing object the same way.
  return parent_ ? parent_->GetRecording(pVal) : S_OK;
}

STDMETHODIMP DataChannelBase::get_Recorder(IDataRecorder** pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  DataRecorderBase* recorder = GetRecorder();
  return recorder ? recorder->QueryInterface(IID_IDataRecorder, reinterpret_cast<void**>(pVal)) : S_OK;
}

STDMETHODIMP DataChannelBase::get_DataSource(DataSourceSelect Type, IDataSrc** pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  // The first client to ask for Mixed causes an owed Mixed source to be made here. Where none can
  // be made, the client gets the Sweeps or Continuous source.
  CModelPtr<DataSourceBase> source = GetDataSourceSlot(Type);
  return source ? source->QueryInterface(IID_IDataSrc, reinterpret_cast<void**>(pVal)) : S_OK;
}

STDMETHODIMP DataChannelBase::get_ChannelType(DataChannelType* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = GetChannelType();
  return S_OK;
}

STDMETHODIMP DataChannelBase::get_TimeShift(DOUBLE* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = 0.0;
  return S_OK;
}

// ---- Loaders' operations ------------------------------------------------------------

HRESULT DataChannelBase::SetInfo(LONG index, const OLECHAR* name, const OLECHAR* yUnit) {
  ObjectLock lock(this);
  BSTR newName, newUnit;
  // Both new texts are ready before any field changes, so running out of memory leaves index, name
  // and unit as they were.
  if (!PrepareText(name, name_, &newName)) return E_OUTOFMEMORY;
  if (!PrepareText(yUnit, yUnit_, &newUnit)) {
    DiscardText(name_, newName);
    return E_OUTOFMEMORY;
  }
  index_ = index;
  CommitText(&name_, newName);
  CommitText(&yUnit_, newUnit);
  return S_OK;
}

namespace {

// The text as SetInfo keeps it: the string itself, or where it holds a
// zero, a copy up to there. False without memory.
bool KeptWhole(ATL::Bstr& text) {
  // For "ab", a zero and "c", the length up to the zero is 2 but the BSTR's is 4, so the text is
  // replaced by a copy holding "ab".
  if (text.m_str == nullptr || std::char_traits<OLECHAR>::length(text.m_str) == text.Length()) return true;
  ATL::Bstr cut;
  cut.Attach(SysAllocString(text.m_str));
  if (cut.m_str == nullptr) return false;
  text = std::move(cut);
  return true;
}

}  // namespace

HRESULT DataChannelBase::SetInfo(LONG index, ATL::Bstr&& name, ATL::Bstr&& yUnit) {
  // Done before the lock and before any change to the channel. After that nothing can fail: the
  // strings are handed over without copying.
  if (!KeptWhole(name) || !KeptWhole(yUnit)) return E_OUTOFMEMORY;
  ObjectLock lock(this);
  index_ = index;
  CommitText(&name_, name.Detach());
  CommitText(&yUnit_, yUnit.Detach());
  return S_OK;
}

void DataChannelBase::SetTimeInfo(LONG timeInfo) {
  ObjectLock lock(this);
  timeInfo_ = timeInfo;
}

LONG DataChannelBase::GetIndex() {
  ObjectLock lock(this);
  return index_;
}

// The recorder is reached through the parent collection and is null for a channel without one,
// which is why callers test it. The pointer is borrowed.
DataRecorderBase* DataChannelBase::GetRecorder() { return parent_ ? parent_->GetParent() : nullptr; }

DataRecordingBase* DataChannelBase::GetRecording() {
  DataRecorderBase* recorder = GetRecorder();
  return recorder ? recorder->GetRecording() : nullptr;
}

// The caller owns the returned copy and frees it with SysFreeString; the same holds for GetXUnit.
BSTR DataChannelBase::GetYUnit() {
  ObjectLock lock(this);
  BSTR copy = nullptr;
  CopyTextOut(yUnit_, &copy);
  return copy;
}

BSTR DataChannelBase::GetXUnit() {
  DataRecorderBase* recorder = GetRecorder();
  BSTR unit = nullptr;
  if (recorder) recorder->get_XUnits(&unit);
  return unit;
}

double DataChannelBase::GetTimeShift() {
  ObjectLock lock(this);
  return timeShift_;
}

void DataChannelBase::SetTimeShift(double seconds) {
  ObjectLock lock(this);
  timeShift_ = seconds;
}

void DataChannelBase::SetGateTime(double seconds) {
  ObjectLock lock(this);
  gateTime_ = seconds;
  // A real gate time also becomes the time shift, but an unset one leaves the shift alone: after
  // SetGateTime(2.5) and then SetGateTime(NaN), the gate is unset and the shift is still 2.5.
  if (!std::isnan(seconds)) timeShift_ = seconds;
}

double DataChannelBase::GetGateTime() {
  ObjectLock lock(this);
  return gateTime_;
}

void DataChannelBase::SetDataTypeCode(LONG code) {
  ObjectLock lock(this);
  dataTypeCode_ = code;
}

LONG DataChannelBase::GetDataTypeCode() {
  ObjectLock lock(this);
  return dataTypeCode_;
}

// ---- Vertical normalisations ---------------------------------------------------------

HRESULT DataChannelBase::AddVNorm(SHORT valid, double startTime, double y0Intern, double yStepIntern,
                                  double y0User, double yStepUser, double y0, double yStep, double displayFrom,
                                  double displayTo, const void* linearization, size_t linearizationSize) {
  return ATL::ComGuard([&]() -> HRESULT {
    // Made in place: the list keeps a channel's first entry without an
    // allocation.
    CDataVNorm entry;
    entry.Valid = valid;
    entry.StartTime = startTime;
    entry.Y0Intern = y0Intern;
    entry.YStepIntern = yStepIntern;
    entry.Y0User = y0User;
    entry.YStepUser = yStepUser;
    entry.Y0 = y0;
    entry.YStep = yStep;
    entry.DisplayFrom = displayFrom;
    entry.DisplayTo = displayTo;
    if (linearization != nullptr) {
      entry.Linearization = CDataLinearization::Create(linearization, linearizationSize);
      // Linearization data that cannot be used refuses the whole entry, so the list never gets one
      // that silently lacks its linearization. A null pointer simply means an entry without one.
      if (!entry.Linearization) return E_INVALIDARG;
    }
    return vnorms_.Add(std::move(entry));
  });
}

HRESULT DataChannelBase::AddVNormEntry(std::unique_ptr<CDataVNorm> entry) {
  if (!entry) return E_POINTER;
  // The contents move into the list; the emptied object is freed when entry goes out of scope,
  // whether or not the list took them.
  return vnorms_.Add(std::move(*entry));
}

int DataChannelBase::GetVNormCount() { return vnorms_.Count(); }

int DataChannelBase::GetVNormIndexAt(double t) { return vnorms_.IndexAt(t); }

// ---- Logical channels ------------------------------------------------------------------

void DataLogicalChannelBase::SetPhysicalChannel(DataChannelBase* channel) {
  ObjectLock lock(this);
  physical_ = channel;
}

DataChannelBase* DataLogicalChannelBase::GetPhysicalChannel() {
  ObjectLock lock(this);
  return physical_;
}

DataReaderBase* DataLogicalChannelBase::GetDataReader(DataReaderBase** reader, LONG type,
                                                      DataRecorderSweepBase* sweep) {
  if (reader) *reader = nullptr;
  DataRecorderBase* recorder = GetRecorder();
  // The reader is made for the physical channel, not for this one, since a logical channel's data
  // is read there. Without a physical channel there is no reader.
  DataChannelBase* physical = GetPhysicalChannel();
  return recorder && physical
             ? recorder->CreateDataReader(reader, static_cast<DataSourceSelect>(type), physical, sweep)
             : nullptr;
}

const CDataVNorm* DataLogicalChannelBase::GetVNorm(int index) {
  // The logical channel's own entry at this index wins, and only a missing one is looked up in the
  // physical channel. The choice is made per index: with a single own entry, index 0 is answered
  // here and index 1 by the physical channel.
  if (const CDataVNorm* own = DataChannelBase::GetVNorm(index)) return own;
  DataChannelBase* physical = GetPhysicalChannel();
  return physical ? physical->GetVNorm(index) : nullptr;
}

LONG DataLogicalChannelBase::GetTimeInfo() {
  // A value set on the logical channel itself with SetTimeInfo is not used here; the physical
  // channel's always counts.
  DataChannelBase* physical = GetPhysicalChannel();
  return physical ? physical->GetTimeInfo() : 0;
}

// ---- The channel collection -----------------------------------------------------------

DataChannelsBase::~DataChannelsBase() {
  // As RemoveAllChannels, without the locks: no other thread reaches a
  // collection being destroyed.
  for (CZelSimpleArray<DataChannelBase*>* list : {&items_, &physical_}) {
    int count = 0;
    const std::unique_ptr<DataChannelBase*[]> channels = list->TakeAllUnlocked(&count);
    // Each list entry holds one reference, taken in Add or AddAll, and gives it back here.
    for (int i = 0; i < count; ++i)
      if (channels[i]) ItemRelease(channels[i]);
  }
}

bool DataChannelsBase::Add(DataChannelBase* channel) {
  if (channel == nullptr) return false;
  CriticalSectionGuard guard(collectionLock_);
  // The reference is taken before the channel is stored, so the list never shows an entry it does
  // not hold, and given back when storing fails.
  ItemAddRef(channel);
  // Physical channels go into a list of their own, so positions and counts in items_ do not
  // include them.
  const bool stored = channel->IsPhysicalKind() ? physical_.Add(channel) : items_.Add(channel);
  if (!stored) ItemRelease(channel);
  return stored;
}

// added must have room for one flag per channel. A null channel or a failed store gives false and
// the rest are still tried, so callers have to look at each flag.
void DataChannelsBase::AddAll(std::span<DataChannelBase* const> channels, bool* added) {
  if (channels.size() == 1) {
    added[0] = Add(channels[0]);
    return;
  }
  CriticalSectionGuard guard(collectionLock_);
  // Each Add below enters the array's lock again, which only counts.
  CriticalSectionGuard items(items_.GetLock());
  // The locks are taken in the order collection, items_, physical_. Code that needs more than one
  // of them must keep this order, or two threads can block each other.
  CriticalSectionGuard physical(physical_.GetLock());
  for (size_t i = 0; i < channels.size(); ++i) {
    DataChannelBase* channel = channels[i];
    added[i] = false;
    if (channel == nullptr) continue;
    ItemAddRef(channel);
    added[i] = channel->IsPhysicalKind() ? physical_.Add(channel) : items_.Add(channel);
    if (!added[i]) ItemRelease(channel);
  }
}

void DataChannelsBase::RemoveAllChannels() {
  // Both lists are taken under the collection's lock and the channels
  // released outside it, as ObjectCollectionDef::RemoveAll does.
  int counts[2] = {};
  std::unique_ptr<DataChannelBase*[]> taken[2];
  {
    CriticalSectionGuard guard(collectionLock_);
    taken[0] = items_.TakeAll(&counts[0]);
    taken[1] = physical_.TakeAll(&counts[1]);
  }
  for (int list = 0; list < 2; ++list)
    for (int i = 0; i < counts[list]; ++i)
      if (taken[list][i]) ItemRelease(taken[list][i]);
}

// Physical channels are searched first and win when numbers are equal. A logical channel is
// compared by the number made from its own and its physical channel's index, so one without a
// physical channel is never found. The result carries no reference of its own.
DataChannelBase* DataChannelsBase::FindByIndex(int64_t number) {
  CriticalSectionGuard guard(collectionLock_);
  for (int i = 0; i < physical_.GetSize(); ++i) {
    DataChannelBase* channel = physical_.GetAt(i);
    if (channel && channel->GetIndex() == number) return channel;
  }
  for (int i = 0; i < items_.GetSize(); ++i) {
    DataChannelBase* channel = items_.GetAt(i);
    if (channel == nullptr) continue;
    if (auto* logical = dynamic_cast<DataLogicalChannelBase*>(channel)) {
      DataChannelBase* physical = logical->GetPhysicalChannel();
      if (physical && LogicalChannelNumber(logical->GetIndex(), physical->GetIndex()) == number) return channel;
    } else if (channel->GetIndex() == number) {
      return channel;
    }
  }
  return nullptr;
}

DataChannelBase* DataChannelsBase::FindLogicalChannel(LONG physical, LONG own) {
  CriticalSectionGuard guard(collectionLock_);
  for (int i = 0; i < items_.GetSize(); ++i) {
    auto* logical = dynamic_cast<DataLogicalChannelBase*>(items_.GetAt(i));
    // Both parts must match: FindLogicalChannel(3, 1) finds the logical channel with index 1 whose
    // physical channel has index 3, and passes over an index 1 that belongs to another physical
    // channel.
    if (logical == nullptr || logical->GetIndex() != own) continue;
    DataChannelBase* physicalChannel = logical->GetPhysicalChannel();
    if (physicalChannel && physicalChannel->GetIndex() == physical) return logical;
  }
  return nullptr;
}

std::vector<CModelPtr<DataChannelBase>> DataChannelsBase::GetChannelList() {
  CriticalSectionGuard guard(collectionLock_);
  // Every change of items_ is made under the collection's lock, held here.
  std::vector<CModelPtr<DataChannelBase>> list;
  // The list is a snapshot of items_ alone, without the physical channels. Callers can walk it
  // without the collection's lock while channels are added or removed.
  list.reserve(static_cast<size_t>(items_.SizeUnlocked()));
  for (int i = 0; i < items_.SizeUnlocked(); ++i) list.emplace_back(items_.ValueAtUnlocked(i));
  return list;
}

int DataChannelsBase::GetPhysicalCount() { return physical_.GetSize(); }

DataChannelBase* DataChannelsBase::GetPhysicalAt(int position) {
  // Held across the range check and the read, so the list cannot shrink between them. GetSize and
  // GetAt enter the same lock again, which only counts.
  CriticalSectionGuard guard(physical_.GetLock());
  return position >= 0 && position < physical_.GetSize() ? physical_.GetAt(position) : nullptr;
}

HRESULT DataChannelsBase::GetRecording(IRecording** recording) {
  if (recording == nullptr) return E_POINTER;
  *recording = nullptr;
  return parent_ ? parent_->get_Recording(recording) : S_OK;
}

}  // namespace sorv::model
