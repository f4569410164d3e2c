// SZRFRecorderBase: top dead centre, triggers, timebases, storage mode and
// scalars of an SZRF recorder.
#include <algorithm>
#include <cmath>

#include "runtime/critical_section_guard.h"
#include "runtime/diagnostics.h"
#include "szrfloader/szrf_base_recording.h"
#include "szrfloader/szrf_recorder.h"
#include "xml_reading.h"

namespace sorv::szrf {

using ATL::Bstr;
using ATL::ComPtr;
using runtime::CriticalSectionGuard;

// Turns a recorder's stored timebase, triggers and scalars into model data. Trigger times count
// from top dead centre, so records that arrive while it is NaN wait in pending_ until
// SetTopDeadCenter gets a real value and replays them. UseTimebase supplies that value, the x
// units and the external flag that later marks catalogue channels. szrfLock_ guards these fields
// and is dropped before calls into the recording or the base class.
SZRFRecorderBase::SZRFRecorderBase(model::DataRecordersBase* parent) : model::DataRecorderBase(parent) {
  InitializeCriticalSection(&szrfLock_);
}

SZRFRecorderBase::~SZRFRecorderBase() { DeleteCriticalSection(&szrfLock_); }

SZRFBaseRecording* SZRFRecorderBase::GetSZRFRecording() { return dynamic_cast<SZRFBaseRecording*>(GetRecording()); }

double SZRFRecorderBase::GetTimeOffset() {
  const double tdc = GetTopDeadCenter();
  if (std::isnan(tdc)) SORV_ASSERT_MESSAGE(runtime::kAssertInternal, "IsTDCValid()");
  // With a base offset of 10 and top dead centre at 2 this gives 8, so a trigger recorded at 5
  // lands at 13.
  return model::DataRecorderBase::GetTimeOffset() - tdc;
}

double SZRFRecorderBase::GetTopDeadCenter() {
  CriticalSectionGuard guard(szrfLock_);
  return topDeadCenter_;
}

LONG SZRFRecorderBase::GetStorageMode() {
  CriticalSectionGuard guard(szrfLock_);
  return storageMode_;
}

void SZRFRecorderBase::SetStorageMode(LONG mode) {
  CriticalSectionGuard guard(szrfLock_);
  storageMode_ = mode;
}

bool SZRFRecorderBase::HasExternalTimebase() {
  CriticalSectionGuard guard(szrfLock_);
  return externalTimebase_;
}

STDMETHODIMP SZRFRecorderBase::get_XUnits(BSTR* pVal) {
  if (pVal == nullptr) return ReportError(E_POINTER);
  *pVal = nullptr;
  {
    CriticalSectionGuard guard(szrfLock_);
    // Units from a timebase win over those of the base class. The test is on the pointer, so a
    // timebase with empty but non-null units still counts.
    if (xUnits_.m_str) return xUnits_.CopyTo(pVal);
  }
  return model::DataRecorderBase::get_XUnits(pVal);
}

void SZRFRecorderBase::SetTopDeadCenter(double seconds) {
  {
    CriticalSectionGuard guard(szrfLock_);
    topDeadCenter_ = seconds;
  }
  // The value must be stored before the queue is replayed, because AddTriggerRecord tests it again
  // and would put each record back. NaN is stored too, and later records then queue up.
  if (!std::isnan(seconds)) ApplyPendingTriggers();
}

model::DataTriggerBase* SZRFRecorderBase::AddTriggerRecord(const TriggerRecord& record, int* result) {
  if (result) *result = model::kTriggerUnchanged;
  {
    // Test and push share one lock. Otherwise top dead centre could be set and the queue emptied
    // in between, leaving this record stranded.
    CriticalSectionGuard guard(szrfLock_);
    if (std::isnan(topDeadCenter_)) {
      pending_.push_back(record);
      // A queued record also returns null with kTriggerUnchanged, so null does not mean that the
      // record was dropped.
      return nullptr;
    }
  }
  if (record.source == 0) return nullptr;
  Bstr name;
  if ((record.source & kTriggerSourceKindMask) == kTriggerSourceChannel) {
    model::DataChannelsBase* channels = GetChannels();
    ChannelReference reference = DecodeChannelReference(record.channel, channels ? channels->GetCount() : 0);
    // Recorder 0 in the decoded reference stands for this recorder.
    if (reference.recorder == 0) reference.recorder = GetIndex();
    if (model::DataRecordingBase* recording = GetRecording())
      recording->GetChannelName(GetMainframe(), reference.recorder, reference.channel, &name);
  }
  const double offset = GetTimeOffset();
  return AddTrigger(offset + record.time, static_cast<LONG>(record.source), name, offset + record.matchTime,
                    record.internalTime, result);
}

model::DataTriggerBase* SZRFRecorderBase::AddTriggerFlags(const TriggerRecord& record, int* flags) {
  int result = model::kTriggerUnchanged;
  model::DataTriggerBase* trigger = AddTriggerRecord(record, &result);
  // Flags are OR-ed in, so the caller must set them to a start value and can gather several
  // records in one variable.
  if (flags) *flags |= result;
  return trigger;
}

void SZRFRecorderBase::ApplyPendingTriggers() {
  std::vector<TriggerRecord> pending;
  {
    CriticalSectionGuard guard(szrfLock_);
    // Taking the whole queue lets the loop run without the lock, and a record queued again
    // meanwhile goes into the fresh pending_ instead of the vector being walked.
    pending.swap(pending_);
  }
  if (pending.empty()) return;
  // Gathers the flags of the whole batch, so each kind of notification goes out at most once
  // however many records were waiting.
  int changes = 0;
  for (const TriggerRecord& record : pending) AddTriggerFlags(record, &changes);
  if (changes & kTriggerFlagAnnounceRange) NotifyTimeMarksAdded(pending.front().time, pending.back().time);
  if (changes & kTriggerFlagSweepsChanged) FireTimeMarksChanged();
}

bool SZRFRecorderBase::AddCatalogueChannel(model::DataChannelBase* channel) {
  return AddCatalogueChannel(channel, GetCatalogueTarget());
}

SZRFRecorderBase::CatalogueTarget SZRFRecorderBase::GetCatalogueTarget() {
  // The external flag is a snapshot: UseTimebase has to run first for the channels added with this
  // target to be marked external.
  return {GetOrCreateChannelCollection(), HasExternalTimebase()};
}

bool SZRFRecorderBase::AddCatalogueChannel(model::DataChannelBase* channel, const CatalogueTarget& target) {
  bool added = false;
  AddCatalogueChannels(std::span(&channel, 1), target, &added);
  return added;
}

// The added array needs room for one result per channel, since even a missing collection fills
// every slot with false.
void SZRFRecorderBase::AddCatalogueChannels(std::span<model::DataChannelBase* const> channels,
                                            const CatalogueTarget& target, bool* added) {
  if (target.channels == nullptr) {
    std::fill_n(added, channels.size(), false);
    return;
  }
  if (target.external)
    for (model::DataChannelBase* channel : channels)
      if (channel) channel->SetTimeInfo(DataSourceTimeInfo_External);
  target.channels->AddAll(channels, added);
}

void SZRFRecorderBase::ReadStorageMode(IXMLDOMNode* recorder) {
  int mode = 0;
  if (ChildInt(recorder, u"StorageMode", &mode)) SetStorageMode(mode);
}

void SZRFRecorderBase::ReadTimebases(IXMLDOMNode* recorder, bool force) {
  UseTimebase(recorder, ChildText(recorder, u"TimebaseSource").View(), force);
}

void SZRFRecorderBase::UseTimebase(IXMLDOMNode* recorder, std::u16string_view source, bool force) {
  if (source.empty() || source == u"Internal") return;
  {
    CriticalSectionGuard guard(szrfLock_);
    // Set before the lookup, so the recorder counts as external even if the named timebase is not
    // found.
    externalTimebase_ = true;
  }
  SZRFBaseRecording* recording = GetSZRFRecording();
  if (recording == nullptr) return;
  // Timebases are kept in the recording by mainframe and name, so the XML is read only when no
  // earlier recorder has added this one.
  SZRFTimebase* timebase = recording->FindTimebase(GetMainframe(), source);
  if (timebase == nullptr) {
    ComPtr<IXMLDOMNode> timebases = SelectNode(ParentElement(ParentElement(recorder)), u"Timebases");
    if (std::unique_ptr<SZRFTimebase> read = ReadTimebase(timebases, source))
      timebase = recording->AddTimebase(std::move(read));
  }
  if (timebase == nullptr) return;
  {
    CriticalSectionGuard guard(szrfLock_);
    xUnits_ = Bstr(timebase->units);
  }
  // Without force, a timebase that has no top dead centre leaves the recorder's present value
  // alone; with force, NaN replaces it.
  if (!std::isnan(timebase->topDeadCenter) || force) SetTopDeadCenter(timebase->topDeadCenter);
}

std::unique_ptr<SZRFTimebase> SZRFRecorderBase::ReadTimebase(IXMLDOMNode* timebases, std::u16string_view name) {
  for (const auto& element : SelectNodes(timebases, u"Timebase")) {
    const Bstr elementName = ChildText(element, u"Name");
    if (elementName.m_str == nullptr || elementName.View() != name) continue;
    const Bstr units = ChildText(element, u"Units");
    // An entry without Units is passed over, and a later one of the same name can still match.
    if (units.m_str == nullptr) continue;
    auto timebase = std::make_unique<SZRFTimebase>();
    timebase->name = name;
    timebase->units = units.View();
    timebase->mainframe = GetMainframe();
    if (SelectNode(element, u"TopDeadCenter")) {
      timebase->topDeadCenter = model::UnsetDouble();
      ChildDouble(element, u"TopDeadCenter", &timebase->topDeadCenter);
    }
    return timebase;
  }
  return nullptr;
}

void SZRFRecorderBase::ReadScalars(const std::vector<ComPtr<IXMLDOMNode>>& scalars) {
  SZRFBaseRecording* recording = GetSZRFRecording();
  if (recording == nullptr) return;
  std::u16string group;
  if (model::DataGroupBase* owner = GetGroup()) {
    Bstr name;
    owner->get_Name(&name);
    group = name.View();
  }
  Bstr recorderName;
  get_Name(&recorderName);
  if (!recorderName.IsEmpty()) {
    // Group "Engine" and recorder "R1" give "Engine.R1"; an unnamed recorder leaves just the group
    // name.
    group += u'.';
    group += recorderName.View();
  }
  for (const auto& scalar : scalars) {
    const Bstr name = ChildText(scalar, u"Name");
    const Bstr type = ChildText(scalar, u"DataType");
    // The empty check on the type also protects the read of its first character below.
    if (name.IsEmpty() || type.IsEmpty()) continue;
    // Only the first letter counts, in either case, so "Numeric" and "n" both take the number
    // branch; other letters are skipped.
    const char16_t kind = type.View()[0];
    if (kind == u'N' || kind == u'n') {
      double number = model::UnsetDouble();
      ChildDouble(scalar, u"Value", &number);
      recording->AddNumberValue(name, number, ChildText(scalar, u"Units"), group.c_str());
    } else if (kind == u'S' || kind == u's') {
      recording->AddStringValue(name, ChildText(scalar, u"Value"), group.c_str());
    }
  }
}

}  // namespace sorv::szrf
