// Source sweeps, their collection and its container.
#include "model/data_sweeps.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "model/xml_helpers.h"
#include "runtime/critical_section_guard.h"

namespace sorv::model {

using runtime::CriticalSectionGuard;

namespace {

// Reads one bound of a sweep through its interface, for the two searches below. Sweeps keep their
// timing and reader under their own lock, while the collection guards its list and cached settings
// with collectionLock_, and the container creates the collection on first use and releases it at
// the end. Both searches narrow a range of 1-based numbers by halving and then scan what is left,
// which needs the sweeps to be ordered by time. NaN stands for an unset time throughout;
// comparisons with it fail, so the final scan passes over such a sweep.
double TimeOf(IDataSweep* sweep, bool end) {
  double t = UnsetDouble();
  if (end)
    sweep->get_EndTime(&t);
  else
    sweep->get_StartTime(&t);
  return t;
}

// The larger of two values, a NaN one left out.
double Larger(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return std::max(a, b);
}

}  // namespace

// ---- DataSweepBase -------------------------------------------------------------------

DataSweepBase::DataSweepBase(DataSweepsBase* parent)
    : ParentChildDef<DataSweepsBase>(parent), start_(UnsetDouble()), trigger_(UnsetDouble()), interval_(UnsetDouble()) {}

DataSweepBase::~DataSweepBase() { ReleaseReader(); }

void DataSweepBase::SetInfo(double start, double interval, int64_t count, int64_t offset, double triggerTime,
                            TriggerSourceInfo triggerSource, bool finished) {
  ObjectLock lock(this);
  start_ = start;
  interval_ = interval;
  count_ = count;
  offset_ = offset;
  trigger_ = triggerTime;
  triggerSource_ = triggerSource;
  finished_ = finished;
}

double DataSweepBase::GetFieldStart() {
  ObjectLock lock(this);
  return start_;
}

double DataSweepBase::GetFieldEnd() {
  ObjectLock lock(this);
  // The offset is subtracted from the count, and the last sample lies one interval less than the
  // remaining number after the start. With start 2, interval 0.5, count 10 and offset 4, six
  // samples remain and the end is 2 + 5 * 0.5 = 4.5. With none left the end equals the start.
  const int64_t own = count_ - offset_;
  return own < 1 ? start_ : start_ + static_cast<double>(own - 1) * interval_;
}

SweepTiming DataSweepBase::GetTiming() {
  ObjectLock lock(this);
  return SweepTiming{start_, interval_, count_, offset_};
}

void DataSweepBase::SetReader(DataReaderBase* reader) {
  ObjectLock lock(this);
  reader_ = reader;
}

CRefCountedPtr<DataReaderBase> DataSweepBase::GetReader() {
  ObjectLock lock(this);
  return reader_;
}

void DataSweepBase::ReleaseReader() {
  // Declared outside the block so that the reader is let go after the lock is released; its
  // destruction then does not run under this sweep's lock.
  CRefCountedPtr<DataReaderBase> reader;
  {
    ObjectLock lock(this);
    reader = std::move(reader_);
  }
}

// The getters below pass through here with null for what they do not want, so each output must
// stay optional.
STDMETHODIMP DataSweepBase::GetInfo(DOUBLE* StartTime, DOUBLE* EndTime, DOUBLE* TriggerTime,
                                    TriggerSourceInfo* TriggerSource, VARIANT_BOOL* Finished) {
  const double end = GetFieldEnd();
  ObjectLock lock(this);
  if (StartTime) *StartTime = start_;
  if (EndTime) *EndTime = end;
  if (TriggerTime) *TriggerTime = trigger_;
  if (TriggerSource) *TriggerSource = triggerSource_;
  if (Finished) *Finished = finished_ ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

STDMETHODIMP DataSweepBase::get_StartTime(DOUBLE* pVal) { return GetInfo(pVal, nullptr, nullptr, nullptr, nullptr); }
STDMETHODIMP DataSweepBase::get_EndTime(DOUBLE* pVal) { return GetInfo(nullptr, pVal, nullptr, nullptr, nullptr); }
STDMETHODIMP DataSweepBase::get_TriggerTime(DOUBLE* pVal) { return GetInfo(nullptr, nullptr, pVal, nullptr, nullptr); }
STDMETHODIMP DataSweepBase::get_TriggerSource(TriggerSourceInfo* pVal) {
  return GetInfo(nullptr, nullptr, nullptr, pVal, nullptr);
}
STDMETHODIMP DataSweepBase::get_Finished(VARIANT_BOOL* pVal) { return GetInfo(nullptr, nullptr, nullptr, nullptr, pVal); }

// ---- DataSweepsBase ------------------------------------------------------------------

DataSweepsBase::DataSweepsBase(DataSweepsContainerBase* parent)
    : DataSweepsCollection(parent), duration_(UnsetDouble()), triggerPosition_(UnsetDouble()) {}

STDMETHODIMP DataSweepsBase::get_Item(VARIANT IndexOrName, IDataSweep** pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  const VARIANT* index = &IndexOrName;
  // Script callers may pass the index as a reference to another variant, so one such level is
  // unwrapped for the type test.
  if (V_VT(index) == (VT_BYREF | VT_VARIANT) && index->pvarVal) index = index->pvarVal;
  // Sweeps have no names: a text index, by value or by reference, finds nothing and still
  // succeeds.
  if ((V_VT(index) & VT_TYPEMASK) == VT_BSTR) return S_OK;
  return DataSweepsCollection::get_Item(IndexOrName, pVal);
}

DataSweepBase* DataSweepsBase::FindSweepEndingAfter(double t) {
  CriticalSectionGuard guard(collectionLock_);
  const long c = GetCount();
  if (c == 0) return nullptr;
  long lo = 1, hi = c;
  // Narrows down to two neighbours. With ends 1, 2, 3, 4, 5 and t = 3, the middle 3 becomes lo
  // because 3 < 3 is false, then 4 becomes hi, and the scan returns sweep 3. An end equal to t
  // must stay in the range, as the scan accepts it.
  while (hi - lo >= 2 && c >= 3) {
    const long mid = (lo + hi) / 2;
    if (t < TimeOf(GetAtNumber(mid), true))
      hi = mid;
    else
      lo = mid;
  }
  for (long i = lo; i <= hi; ++i)
    if (DataSweepBase* item = GetAtNumber(i); t <= TimeOf(item, true)) return item;
  return nullptr;
}

DataSweepBase* DataSweepsBase::FindSweepStartingBefore(double t) {
  CriticalSectionGuard guard(collectionLock_);
  const long c = GetCount();
  if (c == 0) return nullptr;
  long lo = 1, hi = c;
  // The mirror image of the search above. With starts 0, 10, 20, 30 and t = 20, lo moves to 2 and
  // hi to 3; the scan runs downwards, so the later sweep 3 wins.
  while (hi - lo >= 2 && c >= 3) {
    const long mid = (lo + hi) / 2;
    if (t > TimeOf(GetAtNumber(mid), false))
      lo = mid;
    else
      hi = mid;
  }
  for (long i = hi; i >= lo; --i)
    if (DataSweepBase* item = GetAtNumber(i); t >= TimeOf(item, false)) return item;
  return nullptr;
}

STDMETHODIMP DataSweepsBase::FindFirstEndingAfter(DOUBLE Time, IDataSweep** Sweep) {
  if (Sweep == nullptr) return E_POINTER;
  *Sweep = nullptr;
  IDataSweep* item = FindSweepEndingAfter(Time);
  // QueryInterface adds a reference for the caller to release. Finding no sweep is success with a
  // null pointer.
  return item ? item->QueryInterface(IID_IDataSweep, reinterpret_cast<void**>(Sweep)) : S_OK;
}

STDMETHODIMP DataSweepsBase::FindLastStartingBefore(DOUBLE Time, IDataSweep** Sweep) {
  if (Sweep == nullptr) return E_POINTER;
  *Sweep = nullptr;
  IDataSweep* item = FindSweepStartingBefore(Time);
  return item ? item->QueryInterface(IID_IDataSweep, reinterpret_cast<void**>(Sweep)) : S_OK;
}

STDMETHODIMP DataSweepsBase::get_StartTime(DOUBLE* pVal) { return GetStartAndEndTime(pVal, nullptr); }
STDMETHODIMP DataSweepsBase::get_EndTime(DOUBLE* pVal) { return GetStartAndEndTime(nullptr, pVal); }

STDMETHODIMP DataSweepsBase::GetStartAndEndTime(DOUBLE* StartTime, DOUBLE* EndTime) {
  CriticalSectionGuard guard(collectionLock_);
  const long c = GetCount();
  // Takes the first sweep's start and the last one's end, which spans the collection as long as
  // the sweeps are in time order. An empty collection answers NaN for both.
  if (StartTime) *StartTime = c > 0 ? GetAtNumber(1)->GetFieldStart() : UnsetDouble();
  if (EndTime) *EndTime = c > 0 ? GetAtNumber(c)->GetFieldEnd() : UnsetDouble();
  return S_OK;
}

// Works out one duration and trigger position that cover the finished sweeps, and caches them once
// both are numbers. While either is still NaN, a later call computes them again.
STDMETHODIMP DataSweepsBase::GetSweepSettings(DOUBLE* Duration, DOUBLE* TriggerPosition) {
  std::vector<CModelPtr<DataSweepBase>> items;
  {
    CriticalSectionGuard guard(collectionLock_);
    // The sweeps are gathered into smart pointers under the lock so that they can be queried after
    // it has been left.
    if (std::isnan(duration_) || std::isnan(triggerPosition_))
      for (long i = 1; i <= GetCount(); ++i) items.emplace_back(GetAtNumber(i));
  }
  if (!items.empty()) {
    // Computed outside the lock: a sweep's GetInfo may ask other sources.
    double pre = UnsetDouble(), post = UnsetDouble();
    double duration = UnsetDouble(), position = UnsetDouble();
    bool decided = false;
    for (const CModelPtr<DataSweepBase>& item : items) {
      double start = UnsetDouble(), end = UnsetDouble(), trigger = UnsetDouble();
      VARIANT_BOOL finished = VARIANT_FALSE;
      static_cast<IDataSweep*>(item.get())->GetInfo(&start, &end, &trigger, nullptr, &finished);
      // An unfinished sweep may still grow, so its bounds do not count yet.
      if (finished == VARIANT_FALSE) continue;
      // A trigger before the start settles the matter with this sweep alone: start 5, end 9 and
      // trigger 4 give duration 4 and position -1.
      if (trigger - start < 0) {
        duration = end - start;
        position = trigger - start;
        decided = true;
        break;
      }
      // Otherwise the longest stretch before and the longest after a trigger are combined, even
      // from different sweeps. Start, trigger, end of 0, 1, 5 and 10, 13, 15 give pre = 3 and post
      // = 4, so duration 7 and position 3. Sweeps without a trigger add NaN, which Larger leaves
      // out.
      pre = Larger(pre, trigger - start);
      post = Larger(post, end - trigger);
    }
    if (!decided) {
      duration = pre + post;
      position = pre;
    }
    CriticalSectionGuard guard(collectionLock_);
    // Tested again because another thread may have stored its result while the lock was free; a
    // complete earlier result is kept.
    if (std::isnan(duration_) || std::isnan(triggerPosition_)) {
      duration_ = duration;
      triggerPosition_ = position;
    }
  }
  CriticalSectionGuard guard(collectionLock_);
  if (Duration) *Duration = duration_;
  if (TriggerPosition) *TriggerPosition = triggerPosition_;
  return S_OK;
}

// ---- DataSweepsContainerBase ---------------------------------------------------------

DataSweepsContainerBase::DataSweepsContainerBase() { InitializeCriticalSection(&lock_); }

DataSweepsContainerBase::~DataSweepsContainerBase() {
  // Must come before the critical section is deleted, since FinalRelease enters it.
  FinalRelease();
  DeleteCriticalSection(&lock_);
}

void DataSweepsContainerBase::FinalRelease() {
  DataSweepsBase* collection;
  {
    CriticalSectionGuard guard(lock_);
    collection = collection_;
    // Cleared under the lock, so a second call does not release the same collection twice; the
    // release itself happens outside the lock.
    collection_ = nullptr;
  }
  InternalReleaseOf(collection);
}

DataSweepsBase* DataSweepsContainerBase::GetCollection() {
  CriticalSectionGuard guard(lock_);
  // Creation happens with the lock held, so two threads asking at once share one collection. The
  // pointer is returned without an added reference.
  if (collection_ == nullptr) collection_ = CreateCollection();
  return collection_;
}

DataSweepsBase* DataSweepsContainerBase::CreateCollection() {
  return ParentChildImpl<DataSweepsBase, DataSweepsContainerBase>::Create(this);
}

}  // namespace sorv::model
