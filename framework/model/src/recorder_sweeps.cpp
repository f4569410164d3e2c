// Recorder sweeps, their sample maths and the lists that hold them.
#include "model/recorder_sweeps.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "model/recorders.h"
#include "model/triggers.h"
#include "model/xml_helpers.h"
#include "runtime/critical_section_guard.h"

namespace sorv::model {

using runtime::CriticalSectionGuard;

namespace {

// r >= this does not fit a signed 64-bit count.
constexpr double kTwoTo63 = 9223372036854775808.0;
// What SampleCountBetween takes off so that a time a hair before a sample
// does not count it.
constexpr double kCountAllowance = 0.00001;

// Keeps zero, negative, NaN and infinite intervals out of the divisions below.
bool UsableInterval(double interval) { return std::isfinite(interval) && interval > 0; }

// The larger of two times; a NaN one is left out.
double MaxTime(double a, double b) {
  // Tested by hand because std::max compares with <, which is false for NaN, and so its answer
  // would depend on the argument order.
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return std::max(a, b);
}

}  // namespace

// Gives the zero-based index of the last sample at or before the time, held to the samples there
// are. With start 10, interval 0.5 and 5 samples, 11.2 gives r = 2.4 and index 2, 9 gives 0 and 20
// gives 4.
int64_t SampleIndexAtTime(const SweepTiming& t, double time, const SampleGrid& grid) {
  const int64_t samples = t.Samples();
  if (samples <= 0 || !UsableInterval(t.interval)) return kNoSample;
  const double r = (time - t.start) / t.interval;
  // An unset or infinite time has no sample; it is not held to the first or last one.
  if (!std::isfinite(r)) return kNoSample;
  if (r < 0) return 0;
  const double rounded = r + grid.allowance;
  // Compared as doubles before the cast, since casting a value beyond the int64_t range is
  // undefined.
  if (rounded >= static_cast<double>(samples - 1)) return samples - 1;
  // For very large counts samples - 1 may round up as a double, so the cast value is limited once
  // more.
  return std::min(static_cast<int64_t>(rounded), samples - 1);
}

// Counts the samples from t0 up to the first one at or past t1, both included, after t1 has been
// cut to the sweep's end.
int64_t SampleCountBetween(const SweepTiming& t, double end, double t0, double t1) {
  if (!UsableInterval(t.interval)) return 0;
  if (t1 > end) t1 = end;
  // For interval 0.5, t0 = 1 and t1 = 2, r is 2.99999 and n becomes 2; the check below finds 2 >
  // 1.5 and makes it 3, for the samples at 1, 1.5 and 2.
  const double r = (t1 - t0) / t.interval + 1.0 - kCountAllowance;
  // r is negative once t1 lies an interval or more before t0.
  if (std::isnan(r) || r < 0) return 0;
  // Held at the largest count, because the cast below could not represent it.
  if (r >= kTwoTo63) return std::numeric_limits<int64_t>::max();
  int64_t n = static_cast<int64_t>(r);
  if (t1 > t0 + static_cast<double>(n - 1) * t.interval) ++n;
  return n;
}

// Moves a time onto a sample's time: the one at or before it, or with roundUp the one at or after
// it. The shift is added for the lookup and taken off the result, so the caller stays on its own
// time scale. With start 10, interval 0.5 and no shift, 11.2 gives 11.0, or 11.5 when rounded up.
// The last sample is never passed, and an unusable timing or time gives UnsetDouble().
double AlignToSample(const SweepTiming& t, double time, bool roundUp, double shift, const SampleGrid& grid) {
  const int64_t index = SampleIndexAtTime(t, time + shift, grid);
  if (index == kNoSample) return UnsetDouble();
  double s = t.start - shift + static_cast<double>(index) * t.interval;
  // Only a sample before the time is rounded past: the index may already
  // name the sample just after it (the allowance of SampleIndexAtTime).
  if (roundUp && index < t.Samples() - 1 && s < time - t.interval * grid.tolerance) s += t.interval;
  return s;
}

// ---- DataRecorderSweepBase ---------------------------------------------------

DataRecorderSweepBase::DataRecorderSweepBase(DataRecorderSweepsBase* parent)
    : ParentChildDef<DataRecorderSweepsBase>(parent), start_(UnsetDouble()), interval_(UnsetDouble()) {
  InitializeCriticalSection(&sweepLock_);
}

DataRecorderSweepBase::~DataRecorderSweepBase() {
  // Must come before the lock is deleted, because ReleaseReaders enters it.
  ReleaseReaders();
  DeleteCriticalSection(&sweepLock_);
}

// The end is the time of the last sample, not one interval after it: start 10, interval 0.5 and 5
// samples end at 12. Without samples it is the start.
double DataRecorderSweepBase::GetEndTime() {
  const SweepTiming t = GetTiming();
  const int64_t samples = t.Samples();
  return samples <= 0 ? t.start : t.start + static_cast<double>(samples - 1) * t.interval;
}

void DataRecorderSweepBase::SetTiming(double start, double interval, int64_t count, DataTriggerBase* trigger) {
  {
    // The object lock is let go before NotifyEndChanged, which enters the list's collectionLock_.
    // The list's searches take the two locks the other way round, calling GetTiming while they
    // hold collectionLock_, so keeping this one could deadlock.
    ObjectLock lock(this);
    start_ = start;
    interval_ = interval;
    count_ = count;
    trigger_ = trigger;
  }
  NotifyEndChanged();
}

void DataRecorderSweepBase::SetSampleCount(int64_t count) {
  {
    ObjectLock lock(this);
    count_ = count;
  }
  NotifyEndChanged();
}

// Offset and start change under one lock, so GetTiming never pairs a new offset with an old start.
void DataRecorderSweepBase::SetFirstSampleOffset(int64_t offset, double start) {
  {
    ObjectLock lock(this);
    firstSampleOffset_ = offset;
    start_ = start;
  }
  NotifyEndChanged();
}

void DataRecorderSweepBase::SetFinished(bool finished) {
  ObjectLock lock(this);
  finished_ = finished;
}

bool DataRecorderSweepBase::IsFinished() {
  ObjectLock lock(this);
  return finished_;
}

// Returns a copy taken under the lock, so that the sample maths works on values that belong
// together while a recording grows.
SweepTiming DataRecorderSweepBase::GetTiming() {
  ObjectLock lock(this);
  return SweepTiming{start_, interval_, count_, firstSampleOffset_};
}

DataTriggerBase* DataRecorderSweepBase::GetTrigger() {
  ObjectLock lock(this);
  return trigger_;
}

// Lets the list mark its running maximum of end times stale from this item on; a sweep without a
// parent has nobody to tell.
void DataRecorderSweepBase::NotifyEndChanged() {
  if (parent_) parent_->OnItemEndChanged(this);
}

int64_t DataRecorderSweepBase::SampleIndexAtTime(double time) { return model::SampleIndexAtTime(GetTiming(), time); }

int64_t DataRecorderSweepBase::SampleCountBetween(double t0, double t1) {
  return model::SampleCountBetween(GetTiming(), GetEndTime(), t0, t1);
}

double DataRecorderSweepBase::AlignToSample(double time, bool roundUp, double shift) {
  return model::AlignToSample(GetTiming(), time, roundUp, shift);
}

DataRecorderBase* DataRecorderSweepBase::GetRecorder() { return parent_ ? parent_->GetParent() : nullptr; }

// The base has no reader to make, so both the out parameter and the result are null.
DataReaderBase* DataRecorderSweepBase::CreateDataReader(DataReaderBase** reader, DataSourceSelect, DataChannelBase*) {
  if (reader) *reader = nullptr;
  return nullptr;
}

// A slot that is negative or not filled yet gives an empty pointer, which callers must expect.
CRefCountedPtr<DataReaderBase> DataRecorderSweepBase::GetCachedReader(int slot) {
  CriticalSectionGuard guard(readers_.GetLock());
  if (slot < 0 || slot >= readers_.GetSize()) return {};
  return readers_.GetAt(slot);
}

// Slots need not be filled in order: caching slot 3 in an empty array first adds four empty
// entries, then sets the last. False for a negative slot or when the array cannot grow.
bool DataRecorderSweepBase::CacheReader(int slot, DataReaderBase* reader) {
  if (slot < 0) return false;
  CriticalSectionGuard guard(readers_.GetLock());
  while (readers_.GetSize() <= slot)
    if (!readers_.Add(CRefCountedPtr<DataReaderBase>())) return false;
  return readers_.SetAtIndex(slot, reader);
}

// Returns counted pointers and leaves out empty slots, so the caller can use the readers after the
// lock is released, but cannot tell their slot numbers.
std::vector<CRefCountedPtr<DataReaderBase>> DataRecorderSweepBase::GetCachedReaders() {
  std::vector<CRefCountedPtr<DataReaderBase>> readers;
  CriticalSectionGuard guard(readers_.GetLock());
  for (int i = 0; i < readers_.GetSize(); ++i)
    if (CRefCountedPtr<DataReaderBase> reader = readers_.GetAt(i)) readers.push_back(reader);
  return readers;
}

void DataRecorderSweepBase::ReleaseReaders() {
  CriticalSectionGuard guard(sweepLock_);
  for (int i = 0; i < readers_.GetSize(); ++i) {
    // Holds the reader until its slot is empty, so that if this is the last reference, the reader
    // goes away only after the array has let go of it.
    CRefCountedPtr<DataReaderBase> reader = readers_.GetAt(i);
    readers_.SetAtIndex(i, CRefCountedPtr<DataReaderBase>());
  }
}

// Each out pointer may be null, which lets the single-value getters below share this method. An
// untriggered sweep reports TriggerSource_NoTrigger and an unset trigger time.
STDMETHODIMP DataRecorderSweepBase::GetInfo(DOUBLE* StartTime, DOUBLE* EndTime, DOUBLE* TriggerTime,
                                            TriggerSourceInfo* TriggerSource, VARIANT_BOOL* Finished) {
  DataTriggerBase* trigger;
  {
    ObjectLock lock(this);
    if (StartTime) *StartTime = start_;
    if (Finished) *Finished = finished_ ? VARIANT_TRUE : VARIANT_FALSE;
    // Only the pointer is read under the lock; the trigger's own methods are called after it is
    // released.
    trigger = trigger_;
  }
  if (EndTime) *EndTime = GetEndTime();
  if (TriggerSource)
    *TriggerSource = static_cast<TriggerSourceInfo>(trigger ? trigger->GetSweepTriggerSource() : TriggerSource_NoTrigger);
  if (TriggerTime) *TriggerTime = trigger ? trigger->GetTime() : UnsetDouble();
  return S_OK;
}

STDMETHODIMP DataRecorderSweepBase::get_StartTime(DOUBLE* pVal) { return GetInfo(pVal, nullptr, nullptr, nullptr, nullptr); }
STDMETHODIMP DataRecorderSweepBase::get_EndTime(DOUBLE* pVal) { return GetInfo(nullptr, pVal, nullptr, nullptr, nullptr); }
STDMETHODIMP DataRecorderSweepBase::get_TriggerTime(DOUBLE* pVal) {
  return GetInfo(nullptr, nullptr, pVal, nullptr, nullptr);
}
STDMETHODIMP DataRecorderSweepBase::get_TriggerSource(TriggerSourceInfo* pVal) {
  return GetInfo(nullptr, nullptr, nullptr, pVal, nullptr);
}
STDMETHODIMP DataRecorderSweepBase::get_Finished(VARIANT_BOOL* pVal) {
  return GetInfo(nullptr, nullptr, nullptr, nullptr, pVal);
}

// ---- DataRecorderSweepsBase ----------------------------------------------------

DataRecorderSweepsBase::DataRecorderSweepsBase(DataRecorderBase* parent)
    : DataRecorderSweepsCollection(parent), duration_(UnsetDouble()), triggerPosition_(UnsetDouble()) {}

// The key is the start time as a VT_R8, the type CompareItemToKey expects.
HRESULT DataRecorderSweepsBase::GetItemKey(DataRecorderSweepBase* item, VARIANT* key) {
  V_VT(key) = VT_R8;
  V_R8(key) = item->GetTiming().start;
  return S_OK;
}

int DataRecorderSweepsBase::CompareItemToKey(DataRecorderSweepBase* item, const VARIANT& key) {
  // A key of another type never compares equal; nothing is converted.
  if (V_VT(&key) != VT_R8) return -1;
  const double start = item->GetTiming().start;
  return start < V_R8(&key) ? -1 : (start > V_R8(&key) ? 1 : 0);
}

// Appends without looking at the start time, so callers must add in time order for the searches to
// work; AddSorted finds the place itself.
bool DataRecorderSweepsBase::Add(DataRecorderSweepBase* item) {
  if (item == nullptr) return false;
  CriticalSectionGuard guard(collectionLock_);
  // The list's own reference, given back if the array cannot take the item.
  ItemAddRef(item);
  if (!items_.Add(item)) {
    ItemRelease(item);
    return false;
  }
  // The new last entry has no running maximum yet.
  dirtyFrom_ = std::min(dirtyFrom_, static_cast<size_t>(items_.GetSize() - 1));
  return true;
}

// Inserts after the last item that starts at or before this one, so items with equal starts keep
// the order in which they came.
bool DataRecorderSweepsBase::AddSorted(DataRecorderSweepBase* item) {
  if (item == nullptr) return false;
  const double start = item->GetTiming().start;
  CriticalSectionGuard guard(collectionLock_);
  // The search enters collectionLock_ again, which a critical section allows on the same thread;
  // holding it here keeps the position valid until the insertion.
  DataRecorderSweepBase* before = FindSweepStartingBefore(start);
  const int position = before ? items_.Find(before) + 1 : 0;
  ItemAddRef(item);
  if (!items_.InsertAt(position, item)) {
    ItemRelease(item);
    return false;
  }
  // Items from this place on have moved up by one, so their maxima no longer fit.
  dirtyFrom_ = std::min(dirtyFrom_, static_cast<size_t>(position));
  return true;
}

void DataRecorderSweepsBase::OnItemEndChanged(DataRecorderSweepBase* item) {
  CriticalSectionGuard guard(collectionLock_);
  // Items change at the end of the list, where a growing recording adds.
  for (int i = items_.GetSize() - 1; i >= 0; --i)
    if (items_.GetAt(i) == item) {
      // Only lowered, never raised, so an earlier stale place is not forgotten.
      dirtyFrom_ = std::min(dirtyFrom_, static_cast<size_t>(i));
      return;
    }
}

// Brings maxEnd_ up to date, where entry i holds the latest end among items 0 to i; the caller
// must hold collectionLock_. Ends of 5, 9, 7 and 12 give 5, 9, 9 and 12. Only entries from
// dirtyFrom_ on are computed, so appending to a long list stays cheap.
void DataRecorderSweepsBase::RefreshMaxEnd() {
  const size_t count = static_cast<size_t>(items_.GetSize());
  // Additions mark their place dirty; an item taken out shifts all.
  if (maxEnd_.size() > count) dirtyFrom_ = 0;
  maxEnd_.resize(count);
  for (size_t i = dirtyFrom_; i < count; ++i) {
    DataRecorderSweepBase* item = items_.GetAt(static_cast<int>(i));
    const double end = item ? item->GetEndTime() : UnsetDouble();
    maxEnd_[i] = MaxTime(i > 0 ? maxEnd_[i - 1] : UnsetDouble(), end);
  }
  dirtyFrom_ = count;
}

// Finds the first item that ends at or after t, or null. Item ends may go up and down, but the
// running maximum never falls, which is what makes halving possible: with maxima 5, 9, 9 and 12, t
// = 8 finds item 1. No reference is added for the caller.
DataRecorderSweepBase* DataRecorderSweepsBase::FindSweepEndingAfter(double t) {
  CriticalSectionGuard guard(collectionLock_);
  RefreshMaxEnd();
  // The running maximum first reaches t at the first item that ends at or
  // after t; before it, it is below t (or NaN while no item has an end).
  size_t lo = 0, hi = maxEnd_.size();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    // False for a NaN maximum, which moves the search on past leading items without an end.
    if (maxEnd_[mid] >= t)
      hi = mid;
    else
      lo = mid + 1;
  }
  return lo < maxEnd_.size() ? items_.GetAt(static_cast<int>(lo)) : nullptr;
}

// Finds the last item that starts at or before t, or null, by halving; this needs the list in
// order of start time.
DataRecorderSweepBase* DataRecorderSweepsBase::FindSweepStartingBefore(double t) {
  CriticalSectionGuard guard(collectionLock_);
  const int count = items_.GetSize();
  auto startsBefore = [&](int i) { return items_.GetAt(i)->GetTiming().start <= t; };
  int lo = 0, hi = count;  // the first item that does not start at or before t
  while (lo < hi) {
    const int mid = lo + (hi - lo) / 2;
    if (startsBefore(mid))
      lo = mid + 1;
    else
      hi = mid;
  }
  // The item before lo has just passed the test, but SetTiming can change a start without holding
  // collectionLock_, so it is tested again and the walk goes back if needed.
  for (int i = lo - 1; i >= 0; --i)
    if (startsBefore(i)) return items_.GetAt(i);
  return nullptr;
}

void DataRecorderSweepsBase::SetSweepSettings(double duration, double triggerPosition) {
  CriticalSectionGuard guard(collectionLock_);
  duration_ = duration;
  triggerPosition_ = triggerPosition;
}

// Derives settings wide enough for the finished, triggered sweeps: the longest time before a
// trigger plus the longest after one. Sweeps from 0 to 10 triggered at 2 and from 20 to 28
// triggered at 25 give pre 5 and post 8, so a duration of 13 and a trigger position of 5.
HRESULT DataRecorderSweepsBase::ComputeSweepSettings() {
  CriticalSectionGuard guard(collectionLock_);
  double pre = UnsetDouble(), post = UnsetDouble();
  for (int i = 0; i < items_.GetSize(); ++i) {
    DataRecorderSweepBase* item = items_.GetAt(i);
    if (item == nullptr) continue;
    double start = UnsetDouble(), end = UnsetDouble(), trigger = UnsetDouble();
    VARIANT_BOOL finished = VARIANT_FALSE;
    item->GetInfo(&start, &end, &trigger, nullptr, &finished);
    // An unfinished sweep may still grow, so its length says nothing yet.
    if (finished == VARIANT_FALSE) continue;
    // NaN for a sweep without a trigger; it fails the test below and MaxTime leaves it out. If no
    // sweep counts, both settings stay unset and the next request computes them again.
    const double before = trigger - start;
    if (before < 0) {
      // A trigger before its sweep: the sweep's length and that position.
      duration_ = end - start;
      triggerPosition_ = before;
      return S_OK;
    }
    pre = MaxTime(pre, before);
    post = MaxTime(post, end - trigger);
  }
  duration_ = pre + post;
  triggerPosition_ = pre;
  return S_OK;
}

STDMETHODIMP DataRecorderSweepsBase::FindFirstEndingAfter(DOUBLE Time, IDataSweep** Sweep) {
  if (Sweep == nullptr) return E_POINTER;
  *Sweep = nullptr;
  // Held until QueryInterface has taken the caller's reference, as the search itself adds none.
  // Finding nothing is S_OK with a null Sweep.
  CriticalSectionGuard guard(collectionLock_);
  DataRecorderSweepBase* found = FindSweepEndingAfter(Time);
  return found ? found->QueryInterface(IID_IDataSweep, reinterpret_cast<void**>(Sweep)) : S_OK;
}

STDMETHODIMP DataRecorderSweepsBase::FindLastStartingBefore(DOUBLE Time, IDataSweep** Sweep) {
  if (Sweep == nullptr) return E_POINTER;
  *Sweep = nullptr;
  CriticalSectionGuard guard(collectionLock_);
  DataRecorderSweepBase* found = FindSweepStartingBefore(Time);
  return found ? found->QueryInterface(IID_IDataSweep, reinterpret_cast<void**>(Sweep)) : S_OK;
}

// Takes the start of the first item and the end of the last one by position, so an earlier item
// that ends later does not show here. An empty list gives unset times.
STDMETHODIMP DataRecorderSweepsBase::GetStartAndEndTime(DOUBLE* StartTime, DOUBLE* EndTime) {
  CriticalSectionGuard guard(collectionLock_);
  const int count = items_.GetSize();
  if (StartTime) *StartTime = count > 0 ? items_.GetAt(0)->GetTiming().start : UnsetDouble();
  if (EndTime) *EndTime = count > 0 ? items_.GetAt(count - 1)->GetEndTime() : UnsetDouble();
  return S_OK;
}

STDMETHODIMP DataRecorderSweepsBase::get_StartTime(DOUBLE* pVal) { return GetStartAndEndTime(pVal, nullptr); }
STDMETHODIMP DataRecorderSweepsBase::get_EndTime(DOUBLE* pVal) { return GetStartAndEndTime(nullptr, pVal); }

STDMETHODIMP DataRecorderSweepsBase::GetSweepSettings(DOUBLE* Duration, DOUBLE* TriggerPosition) {
  CriticalSectionGuard guard(collectionLock_);
  HRESULT hr = S_OK;
  // Computed on first request; one missing value is enough to derive both again, replacing the one
  // that was set.
  if (std::isnan(duration_) || std::isnan(triggerPosition_)) hr = ComputeSweepSettings();
  if (Duration) *Duration = duration_;
  if (TriggerPosition) *TriggerPosition = triggerPosition_;
  return hr;
}

}  // namespace sorv::model
