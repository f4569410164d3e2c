// Triggers and trigger collections.
#include "model/triggers.h"

#include <cmath>
#include <string>

#include "model/xml_helpers.h"
#include "model_helpers.h"
#include "runtime/critical_section_guard.h"

namespace sorv::model {

using runtime::CriticalSectionGuard;

namespace {

// Keeps triggers as time marks and merges those whose match times lie close together. AddTrigger
// searches for a near trigger, then either inserts a new one or updates the one found, depending
// on how their sources rank under kSourceMask. MarkOrderLock spans that whole sequence, while the
// collection lock, the object lock and the names lock are taken inside it for shorter steps. Names
// pile up over merges, whereas times, tolerance and source are replaced.
constexpr LONG kNoData = static_cast<LONG>(TriggerSource_NoData);
constexpr LONG kSourceMask = static_cast<LONG>(TriggerSource_Mask);
// The slack IsNear adds to the two tolerances.
constexpr double kNearSlack = 0.000001;

// The lock of every trigger's names (a leaf).
CRITICAL_SECTION& TriggerNamesLock() {
  static CRITICAL_SECTION* const lock = NewLastingLock();
  return *lock;
}

}  // namespace

// The unset value is a NaN, and comparisons with it are false, so IsNear cannot match this trigger
// before SetTriggerData has run.
DataTriggerBase::DataTriggerBase(DataTimeMarksBase* parent)
    : DataTimeMarkKind(parent), matchTime_(UnsetDouble()), tolerance_(UnsetDouble()) {
  type_ = TimeMarkType_Trigger;
}

void DataTriggerBase::SetTriggerData(double time, LONG source, const OLECHAR* name, double matchTime,
                                     double tolerance, double internalTime) {
  // The sign of source picks the type, and the kNoData bits are then stripped from source_.
  // GetSweepTriggerSource restores them from type_, so the two fields must change together.
  const TimeMarkType type = source < 0 ? TimeMarkType_TriggerAnnotation : TimeMarkType_Trigger;
  if (name != nullptr && *name != 0) AddName(name);
  ChangeOrdered([&] {
    time_ = time;
    internalTime_ = internalTime;
    type_ = type;
    matchTime_ = matchTime;
    tolerance_ = tolerance;
    source_ = source & ~kNoData;
  });
}

void DataTriggerBase::AddName(const OLECHAR* name) {
  const std::u16string text(name ? name : u"");
  CriticalSectionGuard guard(TriggerNamesLock());
  // A repeated name is dropped, so merging the same event twice does not list it twice. Names keep
  // their order of arrival.
  for (const std::u16string& held : names_)
    if (held == text) return;
  names_.push_back(text);
}

bool DataTriggerBase::IsNear(double t, double tolerance) {
  ObjectLock lock(this);
  // The slack lets a distance equal to the summed tolerances still match: with tolerances 0.01 and
  // 0.02, a distance of 0.03 is below 0.030001.
  return std::fabs(matchTime_ - t) < tolerance + tolerance_ + kNearSlack;
}

LONG DataTriggerBase::GetSweepTriggerSource() {
  ObjectLock lock(this);
  return type_ == TimeMarkType_TriggerAnnotation ? (source_ | kNoData) : source_;
}

LONG DataTriggerBase::GetSource() {
  ObjectLock lock(this);
  return source_;
}

double DataTriggerBase::GetMatchTime() {
  ObjectLock lock(this);
  return matchTime_;
}

STDMETHODIMP DataTriggerBase::get_TriggerSource(TriggerSourceInfo* pVal) { return TriggerInfo(nullptr, pVal, nullptr); }

STDMETHODIMP DataTriggerBase::get_Name(BSTR* pVal) { return TriggerInfo(nullptr, nullptr, pVal); }

// The object lock is released before the names lock is taken, so the two are not nested here.
// Names are joined with line feeds, and a trigger without names gives S_OK and a null string.
STDMETHODIMP DataTriggerBase::TriggerInfo(DOUBLE* Time, TriggerSourceInfo* Source, BSTR* Name) {
  if (Name) *Name = nullptr;
  {
    ObjectLock lock(this);
    if (Time) *Time = time_;
    if (Source) *Source = static_cast<TriggerSourceInfo>(source_);
  }
  if (Name == nullptr) return S_OK;
  std::u16string joined;
  {
    CriticalSectionGuard guard(TriggerNamesLock());
    if (names_.empty()) return S_OK;
    for (size_t i = 0; i < names_.size(); ++i) {
      if (i > 0) joined += u'\n';
      joined += names_[i];
    }
  }
  *Name = SysAllocStringLen(joined.data(), static_cast<UINT>(joined.size()));
  return *Name ? S_OK : E_OUTOFMEMORY;
}

DataTriggerBase* DataTriggersBase::FindNearTrigger(double matchTime, double tolerance) {
  CriticalSectionGuard guard(collectionLock_);
  const int position = FindTimeIndex(matchTime);
  // Looks at no more than five marks around the insertion point: position 10 gives numbers 7 to
  // 11, position 2 gives 1 to 5. The first match in number order wins, even if a later one is
  // closer.
  const long first = position < 4 ? 1 : position - 3;
  for (long number = first; number < first + 5 && number <= GetCount(); ++number) {
    DataTimeMarkBase* mark = GetAtNumber(number);
    if (mark == nullptr) return nullptr;
    auto* trigger = dynamic_cast<DataTriggerBase*>(mark);
    if (trigger && trigger->IsNear(matchTime, tolerance)) return trigger;
  }
  return nullptr;
}

DataTriggerBase* DataTriggersBase::AddTrigger(double time, LONG source, const OLECHAR* name, double matchTime,
                                              double internalTime, double tolerance, int* result) {
  if (result) *result = kTriggerUnchanged;
  // The search, the merge and the insertion are one step for every
  // collection of the module.
  CriticalSectionGuard order(MarkOrderLock());
  DataTriggerBase* match = FindNearTrigger(matchTime, tolerance);
  if (match == nullptr) {
    auto* trigger = ParentChildImpl<DataTriggerBase, DataTimeMarksBase>::Create(this);
    if (trigger == nullptr) return nullptr;
    trigger->SetTriggerData(time, source, name, matchTime, tolerance, internalTime);
    const bool added = AddMark(trigger);
    // If AddMark failed, this gives up the reference from Create, and the pointer must not be used
    // afterwards.
    trigger->InternalRelease();  // the collection's reference keeps it
    if (!added) return nullptr;
    if (result) *result = kTriggerAdded;
    return trigger;
  }
  const LONG existing = match->GetSweepTriggerSource();
  // A lower-ranked source changes nothing, and its name is not recorded either. Equal rank goes on
  // to update.
  if ((source & kSourceMask) < (existing & kSourceMask)) return match;
  // Bits outside the mask are taken from the new source just when the existing one already has
  // some.
  const LONG passed = (existing & ~kSourceMask) == 0 ? (source & kSourceMask) : source;
  match->SetTriggerData(time, passed, name, matchTime, tolerance, internalTime);
  if (result) *result = kTriggerUpdated;
  return match;
}

}  // namespace sorv::model
