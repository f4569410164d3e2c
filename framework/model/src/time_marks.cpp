// The mark base and the mark collections kept in time order.
#include "model/time_marks.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "model/recording.h"
#include "model/xml_helpers.h"
#include "model_helpers.h"
#include "runtime/critical_section_guard.h"

namespace sorv::model {

using runtime::CriticalSectionGuard;

namespace {

// The order of times: numbers ascending, NaN after every number.
int CompareTimes(double a, double b) {
  // Two NaN times compare equal and NaN against 5 gives 1, which keeps the order consistent. A
  // plain < is false both ways for NaN and would make it equal to every number.
  const bool aNan = std::isnan(a), bNan = std::isnan(b);
  if (aNan || bNan) return aNan == bNan ? 0 : (aNan ? 1 : -1);
  return a < b ? -1 : (a > b ? 1 : 0);
}

}  // namespace

// One lock for all collections. It guards the holders_ lists and is taken before any
// collectionLock_; taking them the other way round could deadlock with RemoveAllMarks.
CRITICAL_SECTION& MarkOrderLock() {
  static CRITICAL_SECTION* const lock = NewLastingLock();
  return *lock;
}

// ---- DataTimeMarkBase --------------------------------------------------------

DataTimeMarkBase::DataTimeMarkBase(DataTimeMarksBase* parent)
    : ParentChildDef<DataTimeMarksBase>(parent), time_(UnsetDouble()), internalTime_(UnsetDouble()) {}

DataTimeMarkBase::~DataTimeMarkBase() = default;

// time_ is the key the holding collections are sorted by. Assigning it outside ChangeOrdered once
// the mark is held would leave the mark at its old place.
void DataTimeMarkBase::SetTimeAndType(double time, TimeMarkType type) {
  ChangeOrdered([&] {
    time_ = time;
    type_ = type;
  });
}

// internalTime_ has no part in the order: GetItemKey and CompareItemToKey use GetTime alone.
void DataTimeMarkBase::SetTimeAndInternalTime(double time, double internalTime, TimeMarkType type) {
  ChangeOrdered([&] {
    time_ = time;
    internalTime_ = internalTime;
    type_ = type;
  });
}

void DataTimeMarkBase::MoveInHolders() {
  // The holders list cannot change meanwhile: it is under the order lock,
  // which the caller holds.
  for (DataTimeMarksBase* holder : holders_) holder->Reposition(this);
}

// Collections call this with collectionLock_ held, so the mark's own lock comes last. Code that
// holds a mark's lock must not go on to take a collection's lock.
double DataTimeMarkBase::GetTime() {
  ObjectLock lock(this);
  return time_;
}

double DataTimeMarkBase::GetInternalTime() {
  ObjectLock lock(this);
  return internalTime_;
}

TimeMarkType DataTimeMarkBase::GetMarkType() {
  ObjectLock lock(this);
  return type_;
}

DataRecordingBase* DataTimeMarkBase::GetRecording() { return parent_ ? parent_->GetRecording() : nullptr; }

STDMETHODIMP DataTimeMarkBase::get_MarkType(TimeMarkType* pVal) {
  if (pVal) *pVal = GetMarkType();
  return S_OK;
}

STDMETHODIMP DataTimeMarkBase::get_Time(DOUBLE* pVal) {
  if (pVal) *pVal = GetTime();
  return S_OK;
}

// Reads both values under one lock, so they belong together; GetTime followed by GetMarkType could
// straddle a change. Either pointer may be null.
STDMETHODIMP DataTimeMarkBase::Info(DOUBLE* dTime, TimeMarkType* pVal) {
  ObjectLock lock(this);
  if (dTime) *dTime = time_;
  if (pVal) *pVal = type_;
  return S_OK;
}

STDMETHODIMP DataTimeMarkBase::Delete() { return ReportError(E_NOTIMPL); }

STDMETHODIMP DataTimeMarkBase::get_InternalTime(DOUBLE* pVal) {
  if (pVal) *pVal = GetInternalTime();
  return S_OK;
}

// ---- DataTimeMarksBase -------------------------------------------------------

HRESULT DataTimeMarksBase::GetItemKey(DataTimeMarkBase* item, VARIANT* key) {
  V_VT(key) = VT_R8;
  V_R8(key) = item->GetTime();
  return S_OK;
}

int DataTimeMarksBase::CompareItemToKey(DataTimeMarkBase* item, const VARIANT& key) {
  // A key of another type puts every item before it.
  if (V_VT(&key) != VT_R8) return -1;
  return CompareTimes(item->GetTime(), V_R8(&key));
}

// The index holds only while collectionLock_ is held. A negative search result becomes the count,
// so loops that start at the result do not run and an insert goes to the end.
int DataTimeMarksBase::FindTimeIndex(double time) {
  VARIANT key;
  V_VT(&key) = VT_R8;
  V_R8(&key) = time;
  bool found = false;
  const int position = FindIndex(key, &found, true);
  return position < 0 ? static_cast<int>(GetCount()) : position;
}

bool DataTimeMarksBase::AddMark(DataTimeMarkBase* mark) {
  if (mark == nullptr) return false;
  // The lock covers both the insertion and the holders_ entry. Between the two a time change would
  // not find this collection in the list and would leave the mark out of order.
  CriticalSectionGuard order(MarkOrderLock());
  if (!Add(mark)) return false;
  mark->holders_.push_back(this);
  return true;
}

bool DataTimeMarksBase::AddMarkOnce(DataTimeMarkBase* mark) {
  if (mark == nullptr) return false;
  CriticalSectionGuard order(MarkOrderLock());
  // AddMark enters the order lock a second time, which a critical section allows to the same
  // thread. Holding it here keeps another AddMarkOnce from adding the mark between test and
  // insertion. A mark already held also gives true.
  return Holds(mark) || AddMark(mark);
}

bool DataTimeMarksBase::Holds(DataTimeMarkBase* mark) {
  CriticalSectionGuard guard(collectionLock_);
  return items_.Find(mark) >= 0;
}

bool DataTimeMarksBase::RemoveMark(DataTimeMarkBase* mark) {
  if (mark == nullptr) return false;
  CriticalSectionGuard order(MarkOrderLock());
  auto& holders = mark->holders_;
  // Done before Remove, which may let go of the last reference to the mark; holders_ could not be
  // touched after that.
  holders.erase(std::remove(holders.begin(), holders.end(), this), holders.end());
  return Remove(mark);
}

void DataTimeMarksBase::RemoveAllMarks() {
  CriticalSectionGuard order(MarkOrderLock());
  CriticalSectionGuard guard(collectionLock_);
  // Every change of items_ is made under the collection's lock, held here:
  // an empty collection (most of a recording's, and each one again at its
  // final release) is done without the array's lock.
  if (items_.SizeUnlocked() == 0) return;
  // As RemoveAll: the array's lock once; the marks let go of this
  // collection, then are released, under the collection's lock.
  int count = 0;
  const std::unique_ptr<DataTimeMarkBase*[]> marks = items_.TakeAll(&count);
  // All marks forget this collection before the first one is released, since a release may destroy
  // a mark together with its holders_.
  for (int i = 0; i < count; ++i) {
    if (marks[i] == nullptr) continue;
    auto& holders = marks[i]->holders_;
    holders.erase(std::remove(holders.begin(), holders.end(), this), holders.end());
  }
  for (int i = 0; i < count; ++i)
    if (marks[i]) ItemRelease(marks[i]);
}

// Runs under the order lock, by way of MoveInHolders, after the mark's time has changed.
void DataTimeMarksBase::Reposition(DataTimeMarkBase* mark) {
  CriticalSectionGuard guard(collectionLock_);
  const int from = items_.Find(mark);
  if (from < 0) return;
  items_.RemoveAt(from);  // the collection's reference moves with the mark
  // Searched only after the mark is taken out, when the rest is in order again. With times 1, 2,
  // 3, 4 and the first changed to 3.5, the search sees 2, 3, 4 and gives 2, for 2, 3, 3.5, 4.
  const int to = FindTimeIndex(mark->GetTime());
  items_.InsertAt(to, mark);
}

// Both ends are included. The result counts the marks the target accepted, not those found.
int DataTimeMarksBase::CopyMarksBetween(double start, double end, DataTimeMarksBase* target) {
  if (target == nullptr) return 0;
  CriticalSectionGuard order(MarkOrderLock());
  // The marks are gathered first and added after this collection's lock is released, so the two
  // collection locks are not nested. The plain pointers stay usable because RemoveMark and
  // RemoveAllMarks need the order lock held here.
  std::vector<DataTimeMarkBase*> marks;
  {
    CriticalSectionGuard guard(collectionLock_);
    for (int i = FindTimeIndex(start); i < items_.GetSize(); ++i) {
      DataTimeMarkBase* mark = items_.GetAt(i);
      const double t = mark->GetTime();
      // Written as a negation so that NaN ends the loop too; such marks stand after all numbers.
      if (!(t >= start && t <= end)) break;
      marks.push_back(mark);
    }
  }
  int added = 0;
  for (DataTimeMarkBase* mark : marks) added += target->AddMark(mark) ? 1 : 0;
  return added;
}

HRESULT DataTimeMarksBase::CountOf(LONG* count) {
  if (count == nullptr) return E_POINTER;
  *count = static_cast<LONG>(GetCount());
  return S_OK;
}

// A number without a mark gives S_OK and a null *mark, so callers must test the pointer. The lock
// is held until QueryInterface has taken its reference.
HRESULT DataTimeMarksBase::ItemOf(LONG number, ITimeMark** mark) {
  if (mark == nullptr) return E_POINTER;
  *mark = nullptr;
  CriticalSectionGuard guard(collectionLock_);
  DataTimeMarkBase* found = GetAtNumber(number);
  return found ? found->QueryInterface(IID_ITimeMark, reinterpret_cast<void**>(mark)) : S_OK;
}

HRESULT DataTimeMarksBase::NewEnumOf(IUnknown** enumerator) {
  if (enumerator == nullptr) return E_POINTER;
  *enumerator = nullptr;
  return ATL::ComGuard([&] {
    std::vector<ATL::Variant> items;
    {
      // The lock covers only the copying. The enumerator works on this snapshot, so later
      // additions and removals do not show in it.
      CriticalSectionGuard guard(collectionLock_);
      items.resize(static_cast<size_t>(items_.GetSize()));
      for (size_t i = 0; i < items.size(); ++i) {
        IDispatch* dispatch = nullptr;
        if (SUCCEEDED(items_.GetAt(static_cast<int>(i))->QueryInterface(IID_IDispatch,
                                                                         reinterpret_cast<void**>(&dispatch)))) {
          items[i].vt = VT_DISPATCH;
          items[i].pdispVal = dispatch;  // the reference goes with the variant
        }
      }
    }
    return CObjectCollectionEnumVariantImpl<DataTimeMarkBase>::Create(items,
                                                                       reinterpret_cast<IEnumVARIANT**>(enumerator));
  });
}

HRESULT DataTimeMarksBase::TimesAndTypesOf(SAFEARRAY** times, SAFEARRAY** types) {
  // Whichever pointer was given is cleared before the check, so it holds null even when the other
  // one is missing.
  if (times) *times = nullptr;
  if (types) *types = nullptr;
  if (times == nullptr || types == nullptr) return E_POINTER;
  CriticalSectionGuard guard(collectionLock_);
  const int count = items_.GetSize();
  // No marks means S_OK with both arrays null, not arrays of length zero.
  if (count == 0) return S_OK;
  SAFEARRAY* timeArray = SafeArrayCreateVector(VT_R8, 0, static_cast<ULONG>(count));
  SAFEARRAY* typeArray = SafeArrayCreateVector(VT_I4, 0, static_cast<ULONG>(count));
  if (timeArray == nullptr || typeArray == nullptr) {
    if (timeArray) SafeArrayDestroy(timeArray);
    if (typeArray) SafeArrayDestroy(typeArray);
    return E_OUTOFMEMORY;
  }
  for (LONG i = 0; i < count; ++i) {
    DataTimeMarkBase* mark = items_.GetAt(static_cast<int>(i));
    double time = UnsetDouble();
    TimeMarkType type = static_cast<TimeMarkType>(0);
    mark->Info(&time, &type);
    LONG typeValue = static_cast<LONG>(type);
    SafeArrayPutElement(timeArray, &i, &time);
    SafeArrayPutElement(typeArray, &i, &typeValue);
  }
  *times = timeArray;
  *types = typeArray;
  return S_OK;
}

// Gives the first mark at this time whose type bits all lie in the mask: mask 5 accepts types 1, 4
// and 5 but not 6. Without a match the result is S_OK and null.
HRESULT DataTimeMarksBase::ItemAtTimeOf(double time, TimeMarkType mask, ITimeMark** mark) {
  if (mark == nullptr) return E_POINTER;
  *mark = nullptr;
  CriticalSectionGuard guard(collectionLock_);
  for (int i = FindTimeIndex(time); i < items_.GetSize(); ++i) {
    DataTimeMarkBase* candidate = items_.GetAt(i);
    double t = UnsetDouble();
    TimeMarkType type = static_cast<TimeMarkType>(0);
    candidate->Info(&t, &type);
    // The times ascend, so the first later mark ends the search. The negation also stops at a NaN
    // on either side.
    if (!(t <= time)) break;
    if ((static_cast<LONG>(mask) & static_cast<LONG>(type)) == static_cast<LONG>(type))
      return candidate->QueryInterface(IID_ITimeMark, reinterpret_cast<void**>(mark));
  }
  return S_OK;
}

}  // namespace sorv::model
