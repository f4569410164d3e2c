// Combined (Mixed) sources and their sweep collections.
#include "model/data_source_combiner.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "model/data_segment_combined.h"
#include "model/xml_helpers.h"
#include "runtime/critical_section_guard.h"

namespace sorv::model {

using runtime::CriticalSectionGuard;

namespace {

// The earlier (later) of two times, a NaN one left out.
double Earlier(double a, double b) {
  // Two NaN times give NaN, because b is handed back unchecked when a is NaN. The tests come first
  // because std::min compares with <, which is false for NaN, so its answer would depend on the
  // order of the arguments.
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return std::min(a, b);
}
double Later(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return std::max(a, b);
}

// A null source gives a null list. The result code of get_Sweeps is dropped, so callers decide by
// the pointer alone.
ATL::ComPtr<IDataSweeps> SweepsOf(DataSourceBase* source) {
  ATL::ComPtr<IDataSweeps> sweeps;
  if (source) source->get_Sweeps(&sweeps);
  return sweeps;
}

// The start and end of a source's Sweeps; NaN without them.
void StartAndEnd(DataSourceBase* source, double* start, double* end) {
  *start = UnsetDouble();
  *end = UnsetDouble();
  // Both outputs were set to NaN beforehand, so a source that is null or has no list still leaves
  // defined values for Earlier and Later to skip.
  if (ATL::ComPtr<IDataSweeps> sweeps = SweepsOf(source)) sweeps->GetStartAndEndTime(start, end);
}

// The segment collection of a Data answer; null when it holds none.
ATL::ComPtr<IDataSegments> SegmentsOf(const VARIANT& answer) {
  ATL::ComPtr<IDataSegments> segments;
  // punkVal and pdispVal share storage and IDispatch derives from IUnknown, so one read serves
  // both variant types. QueryInterface adds a reference for the returned pointer, and the answer
  // keeps its own, so the segments outlive the variant.
  if ((answer.vt == VT_DISPATCH || answer.vt == VT_UNKNOWN) && answer.punkVal)
    answer.punkVal->QueryInterface(IID_IDataSegments, reinterpret_cast<void**>(&segments));
  return segments;
}

// The containers of the combined sources' sweep collections.
class CombinerSweepsContainer : public DataSweepsContainer {
 public:
  explicit CombinerSweepsContainer(DataSourceBase* parent) : DataSweepsContainer(parent) {}

 protected:
  // The static_cast holds because this container is made in
  // DataSourceCombinerBase::CreateSweepsContainer, which passes itself as the parent. Creating it
  // for another kind of source would make the cast invalid.
  DataSweepsBase* CreateCollection() override {
    return ParentChildImpl<DataSweepsCombiner, DataSweepsContainerBase>::Create(
        this, static_cast<DataSourceCombinerBase*>(parent_));
  }
};

class CombinerABASweepsContainer : public DataSweepsContainer {
 public:
  explicit CombinerABASweepsContainer(DataSourceBase* parent) : DataSweepsContainer(parent) {}

 protected:
  // The parent is a DataSourceCombinerABABase here, handed over by its CreateSweepsContainer, so
  // the cast to its base class holds.
  DataSweepsBase* CreateCollection() override {
    return ParentChildImpl<DataSweepsCombinerABA, DataSweepsContainerBase>::Create(
        this, static_cast<DataSourceCombinerBase*>(parent_));
  }
};

// Builds one combined Data answer into segments.
class Combination {
 public:
  // The two sources are kept as plain pointers without references, so the caller must hold both,
  // and the segment collection, until Run returns. Either source may be null.
  Combination(DataSegmentsBase& segments, DataSourceBase* sweeps, DataSourceBase* continuous)
      : segments_(segments), sweeps_(sweeps), continuous_(continuous) {}

  // Sweep segments take precedence and the continuous source fills what they leave open, with from
  // marking how far the range is covered. For a range of 0 to 10 with sweep segments at 2 to 3 and
  // 5 to 6, the continuous source is asked for 0 to 2, 3 to 5 and 6 to 10, and the pieces are
  // added in that order.
  void Run(double start, double end) {
    double from = start;
    bool sweepSegments = false;
    if (sweeps_) {
      ATL::Variant answer;
      sweeps_->Data(start, end, &answer);
      if (ATL::ComPtr<IDataSegments> found = SegmentsOf(answer)) {
        LONG count = 0;
        found->get_Count(&count);
        for (LONG i = 1; i <= count; ++i) {
          ATL::ComPtr<IDataSegment> segment;
          found->get_Item(i, &segment);
          if (!segment) continue;
          double segmentStart = UnsetDouble(), segmentEnd = UnsetDouble();
          segment->XRange(&segmentStart, &segmentEnd, nullptr, nullptr);
          // A gap is filled before the sweep segment is added, which keeps the collection in time
          // order. A segment that begins at or before from leaves no gap, and a NaN start compares
          // false, so nothing is filled then either.
          if (from < segmentStart) AddContinuous(from, segmentStart);
          Add(segment, false);
          sweepSegments = true;
          from = segmentEnd;
        }
      }
    }
    // The second condition serves a range of a single instant. For 5 to 5 without sweep segments,
    // end > from is false, yet the continuous source must still be asked for its value at 5. Once
    // a sweep segment was added, only a real remainder is filled.
    if (end > from || !sweepSegments) AddContinuous(from, end);
    // This comes after the last Add because it gets the whole collection, sweep and continuous
    // segments together.
    FitCombinedSegments(segments_);
  }

 private:
  // One gap can bring several segments, and each is wrapped on its own. A missing source or an
  // answer without segments leaves the gap empty, which is not an error.
  void AddContinuous(double a, double b) {
    if (!continuous_) return;
    ATL::Variant answer;
    continuous_->Data(a, b, &answer);
    ATL::ComPtr<IDataSegments> found = SegmentsOf(answer);
    if (!found) return;
    LONG count = 0;
    found->get_Count(&count);
    for (LONG i = 1; i <= count; ++i) {
      ATL::ComPtr<IDataSegment> segment;
      found->get_Item(i, &segment);
      if (segment) Add(segment, true);
    }
  }

  void Add(IDataSegment* wrapped, bool fromContinuous) {
    auto* segment = ParentChildImpl<DataSegmentCombined, DataSegmentsBase>::Create(&segments_);
    if (segment == nullptr) ATL::AtlThrow(E_OUTOFMEMORY);
    // From here the creation reference belongs to created, so it is dropped both on the normal
    // return and when the throw below leaves the function. The throws pass through Run to the
    // ComGuard in Data.
    CModelPtr<DataSegmentCombined> created = CModelPtr<DataSegmentCombined>::Adopt(segment);
    segment->Wrap(wrapped, fromContinuous);
    if (!segments_.Add(segment)) ATL::AtlThrow(E_OUTOFMEMORY);
  }

  DataSegmentsBase& segments_;
  DataSourceBase* sweeps_;
  DataSourceBase* continuous_;
};

}  // namespace

// ---- DataSourceCombinerBase ----------------------------------------------------------

DataSourceCombinerBase::DataSourceCombinerBase(DataChannelBase* parent) : DataSourceBase(parent) {
  SetSourceType(DataSourceSelect_Mixed);
}

// A virtual call in a destructor reaches this class's own FinalRelease. If that has already run,
// the fields of this class are null and there is nothing left here to release twice.
DataSourceCombinerBase::~DataSourceCombinerBase() { FinalRelease(); }

void DataSourceCombinerBase::FinalRelease() {
  DataSweepsContainerBase* container;
  CModelPtr<DataSourceBase> sweeps, continuous;
  {
    // The fields are only emptied under the lock, and the references are let go after it, so that
    // no foreign release code runs while the lock is held. The container reference dropped below
    // is the one get_Sweeps stored at creation.
    ObjectLock lock(this);
    container = sweepsContainer_;
    sweepsContainer_ = nullptr;
    sweeps = std::move(sweeps_);
    continuous = std::move(continuous_);
  }
  if (container) container->ReleaseCreation();
  DataSourceBase::FinalRelease();
}

void DataSourceCombinerBase::SetSources(DataSourceBase* sweeps, DataSourceBase* continuous) {
  CModelPtr<DataSourceBase> newSweeps(sweeps), newContinuous(continuous);
  {
    // Both pointers change under one lock, so GetSources can't return a new sweeps source together
    // with an old continuous one. Null is accepted for either.
    ObjectLock lock(this);
    std::swap(sweeps_, newSweeps);
    std::swap(continuous_, newContinuous);
  }
  // The old ones go here, when their holders leave, outside the lock.
}

// The caller gets its own references and can use the sources after the lock is left, even if
// SetSources replaces them meanwhile. Either output may be null when only one source is wanted.
// Callers pass empty pointers, so the assignments release nothing under the lock.
void DataSourceCombinerBase::GetSources(CModelPtr<DataSourceBase>* sweeps, CModelPtr<DataSourceBase>* continuous) {
  ObjectLock lock(this);
  if (sweeps) *sweeps = sweeps_;
  if (continuous) *continuous = continuous_;
}

bool DataSourceCombinerBase::SetCombinedSources(DataSourceBase* sweeps, DataSourceBase* continuous) {
  SetSources(sweeps, continuous);
  return true;
}

bool DataSourceCombinerBase::HasSweeps() { return false; }

double DataSourceCombinerBase::GetDataEndTime() {
  CModelPtr<DataSourceBase> sweeps, continuous;
  GetSources(&sweeps, &continuous);
  double start, sweepEnd, continuousEnd;
  StartAndEnd(sweeps, &start, &sweepEnd);
  StartAndEnd(continuous, &start, &continuousEnd);
  // If the sweeps end at 12 and the continuous source has no time, the answer is 12. It is NaN
  // only when neither source has an end.
  return Later(sweepEnd, continuousEnd);
}

double DataSourceCombinerBase::GetDataStartTime() {
  CModelPtr<DataSourceBase> sweeps, continuous;
  GetSources(&sweeps, &continuous);
  double end, sweepStart, continuousStart;
  StartAndEnd(sweeps, &sweepStart, &end);
  StartAndEnd(continuous, &continuousStart, &end);
  return Earlier(sweepStart, continuousStart);
}

// The sweeps source answers if there is one, else the continuous source, else the method gets
// null. The choice depends on which source is set, not on whether its call succeeds. The local
// pointers keep the chosen source alive during the call.
template <class Method>
HRESULT DataSourceCombinerBase::Forward(Method&& method) {
  CModelPtr<DataSourceBase> sweeps, continuous;
  GetSources(&sweeps, &continuous);
  if (sweeps) return method(sweeps.get());
  if (continuous) return method(continuous.get());
  return method(static_cast<DataSourceBase*>(nullptr));
}

STDMETHODIMP DataSourceCombinerBase::get_Name(BSTR* pVal) {
  // The null case names DataSourceBase explicitly. An unqualified call would dispatch back to this
  // override and recurse without end. The properties below follow the same pattern.
  return Forward([&](DataSourceBase* s) { return s ? s->get_Name(pVal) : DataSourceBase::get_Name(pVal); });
}

STDMETHODIMP DataSourceCombinerBase::get_XUnit(BSTR* pVal) {
  return Forward([&](DataSourceBase* s) { return s ? s->get_XUnit(pVal) : DataSourceBase::get_XUnit(pVal); });
}

STDMETHODIMP DataSourceCombinerBase::get_YUnit(BSTR* pVal) {
  return Forward([&](DataSourceBase* s) { return s ? s->get_YUnit(pVal) : DataSourceBase::get_YUnit(pVal); });
}

STDMETHODIMP DataSourceCombinerBase::get_DataType(DataSourceDataType* pVal) {
  return Forward([&](DataSourceBase* s) { return s ? s->get_DataType(pVal) : DataSourceBase::get_DataType(pVal); });
}

STDMETHODIMP DataSourceCombinerBase::get_TimeInfo(DataSourceTimeInfo* pVal) {
  return Forward([&](DataSourceBase* s) { return s ? s->get_TimeInfo(pVal) : DataSourceBase::get_TimeInfo(pVal); });
}

STDMETHODIMP DataSourceCombinerBase::get_Status(DataSourceStatus* pVal) {
  return Forward([&](DataSourceBase* s) { return s ? s->get_Status(pVal) : DataSourceBase::get_Status(pVal); });
}

STDMETHODIMP DataSourceCombinerBase::get_Value(VARIANT* pVal) {
  return Forward([&](DataSourceBase* s) { return s ? s->get_Value(pVal) : DataSourceBase::get_Value(pVal); });
}

STDMETHODIMP DataSourceCombinerBase::get_Properties(IProperties** pVal) {
  return Forward(
      [&](DataSourceBase* s) { return s ? s->get_Properties(pVal) : DataSourceBase::get_Properties(pVal); });
}

STDMETHODIMP DataSourceCombinerBase::GetUTCTime(LONG* Year, LONG* YearDay, DOUBLE* Time, VARIANT_BOOL* Valid) {
  // Without sources the combined source's own start (the channel gives it
  // the recording's), so that the outputs are always set.
  return Forward([&](DataSourceBase* s) {
    return s ? s->GetUTCTime(Year, YearDay, Time, Valid) : DataSourceBase::GetUTCTime(Year, YearDay, Time, Valid);
  });
}

STDMETHODIMP DataSourceCombinerBase::GetValueAtTime(DOUBLE Time, VARIANT* Data) {
  if (Data == nullptr) return ReportError(E_POINTER);
  VariantInit(Data);
  CModelPtr<DataSourceBase> sweeps, continuous;
  GetSources(&sweeps, &continuous);
  // The first source that gives a number wins, so a sweep's value hides the continuous one at the
  // same time, and the continuous source serves the times between sweeps.
  for (DataSourceBase* source : {sweeps.get(), continuous.get()}) {
    if (source == nullptr) continue;
    // The first source may have left something other than a usable number, which must be freed
    // before the next one writes to the same variant.
    VariantClear(Data);
    const HRESULT hr = source->GetValueAtTime(Time, Data);
    if (Data->vt == VT_R8 && !std::isnan(Data->dblVal)) return hr;
  }
  // Without a number from either source, Data keeps the last answer, or stays empty if no source
  // is set. A failure code from a source is not passed on in that case.
  return S_OK;
}

DataSweepsContainerBase* DataSourceCombinerBase::CreateSweepsContainer() {
  return ParentChildImpl<CombinerSweepsContainer, DataSourceBase>::Create(this);
}

STDMETHODIMP DataSourceCombinerBase::get_Sweeps(IDataSweeps** pVal) {
  if (pVal == nullptr) return ReportError(E_POINTER);
  *pVal = nullptr;
  DataSweepsContainerBase* container;
  {
    ObjectLock lock(this);
    // The container is made on first use and under the lock, so two threads asking at once share
    // one. CreateSweepsContainer is virtual, which is how the derived class gets a different
    // collection from the same code. The stored reference lasts until FinalRelease.
    if (sweepsContainer_ == nullptr) sweepsContainer_ = CreateSweepsContainer();
    container = sweepsContainer_;
  }
  DataSweepsBase* collection = container ? container->GetCollection() : nullptr;
  if (collection == nullptr) return S_OK;
  return static_cast<IDataSweeps*>(collection)->QueryInterface(IID_IDataSweeps, reinterpret_cast<void**>(pVal));
}

STDMETHODIMP DataSourceCombinerBase::Data(DOUBLE StartTime, DOUBLE EndTime, VARIANT* Data) {
  if (Data == nullptr) return ReportError(E_POINTER);
  VariantInit(Data);
  // Written as a negation so that a NaN bound is refused too. A reversed range gives S_OK with an
  // empty variant, while equal bounds go through.
  if (!(StartTime <= EndTime)) return S_OK;
  return ATL::ComGuard([&]() -> HRESULT {
    CModelPtr<DataSourceBase> sweeps, continuous;
    GetSources(&sweeps, &continuous);
    DataSourceSegmentsContainer* container = DataSourceSegmentsContainer::Create(this);
    if (container == nullptr) return E_OUTOFMEMORY;
    // The creation reference of the container is dropped on every exit, by return or by exception.
    // What the caller holds afterwards is the reference that QueryInterface adds to the segments
    // below.
    std::unique_ptr<DataSegmentsContainerBase, void (*)(DataSegmentsContainerBase*)> created(
        container, [](DataSegmentsContainerBase* c) { c->ReleaseCreation(); });
    DataSegmentsBase* segments = container->GetCollection();
    // The local sweeps and continuous pointers hold the sources for the whole run, as Combination
    // needs.
    Combination(*segments, sweeps, continuous).Run(StartTime, EndTime);
    IDataSegments* result = nullptr;
    const HRESULT hr =
        static_cast<IDataSegments*>(segments)->QueryInterface(IID_IDataSegments, reinterpret_cast<void**>(&result));
    if (FAILED(hr)) return hr;
    // The variant is filled only after everything has succeeded, so a failure leaves it empty. It
    // takes over the reference in result, which the caller releases by clearing it.
    Data->vt = VT_DISPATCH;
    Data->pdispVal = result;
    return S_OK;
  });
}

// ---- DataSourceCombinerABABase -------------------------------------------------------

DataSourceCombinerABABase::DataSourceCombinerABABase(DataChannelBase* parent)
    : DataSourceCombinerBase(parent), pendingStart_(UnsetDouble()) {}

DataSweepsContainerBase* DataSourceCombinerABABase::CreateSweepsContainer() {
  return ParentChildImpl<CombinerABASweepsContainer, DataSourceBase>::Create(this);
}

// Additions that arrive before the combined sweep exists are gathered and reported with the first
// one after it. Say 3 to 4 and then 2 to 5 arrive with no sweep: pendingStart_ becomes 3, then 2,
// and nothing is fired. When 5 to 6 arrives with the sweep present, 2 to 6 is fired and
// pendingStart_ becomes 6.
void DataSourceCombinerABABase::OnDataAdded(double start, double end) {
  LONG count = 0;
  {
    // This is done before the lock is taken because get_Sweeps locks the object itself and the
    // count may ask both sources. The inner scope drops the list again before the lock.
    ATL::ComPtr<IDataSweeps> sweeps;
    get_Sweeps(&sweeps);
    if (sweeps) sweeps->get_Count(&count);  // may make the one sweep
  }
  double from;
  {
    ObjectLock lock(this);
    if (std::isnan(pendingStart_)) pendingStart_ = start;
    if (count < 1) {
      if (start < pendingStart_) pendingStart_ = start;
      return;
    }
    // After the first report pendingStart_ is the end of the previous one, so a gap is covered as
    // well: with 6 pending, an addition of 8 to 9 is reported as 6 to 9.
    from = std::min(pendingStart_, start);
    pendingStart_ = end;
  }
  // The range was copied to from so that the event can be fired without the lock, since a handler
  // may call back into this source.
  Fire_DataAdded(from, end);
}

// ---- DataSweepsCombiner ------------------------------------------------------------------

DataSweepsCombiner::DataSweepsCombiner(DataSweepsContainerBase* parent, DataSourceCombinerBase* combiner)
    : DataSweepsBase(parent), combiner_(combiner) {}

// The list is fetched anew on each call and not stored, so a change made by SetSources shows in
// the next call.
ATL::ComPtr<IDataSweeps> DataSweepsCombiner::SweepSweeps() {
  CModelPtr<DataSourceBase> sweeps;
  combiner_->GetSources(&sweeps, nullptr);
  return SweepsOf(sweeps);
}

STDMETHODIMP DataSweepsCombiner::get__NewEnum(IUnknown** pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  if (ATL::ComPtr<IDataSweeps> sweeps = SweepSweeps()) return sweeps->get__NewEnum(pVal);
  // Without a list the caller gets an enumerator over nothing instead of a null pointer, so a loop
  // over the collection simply ends at once.
  return ATL::ComGuard([&] {
    return ATL::CComEnumVariant::Create(std::vector<ATL::Variant>(), reinterpret_cast<IEnumVARIANT**>(pVal));
  });
}

STDMETHODIMP DataSweepsCombiner::get_Item(VARIANT IndexOrName, IDataSweep** pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  ATL::ComPtr<IDataSweeps> sweeps = SweepSweeps();
  // A missing list is not an error: the item stays null and the result is S_OK. With a list, its
  // result code is passed on unchanged, and the sweep belongs to the sweeps source.
  return sweeps ? sweeps->get_Item(IndexOrName, pVal) : S_OK;
}

STDMETHODIMP DataSweepsCombiner::get_Count(LONG* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = 0;
  ATL::ComPtr<IDataSweeps> sweeps = SweepSweeps();
  return sweeps ? sweeps->get_Count(pVal) : S_OK;
}

STDMETHODIMP DataSweepsCombiner::FindFirstEndingAfter(DOUBLE Time, IDataSweep** Sweep) {
  if (Sweep == nullptr) return E_POINTER;
  *Sweep = nullptr;
  ATL::ComPtr<IDataSweeps> sweeps = SweepSweeps();
  return sweeps ? sweeps->FindFirstEndingAfter(Time, Sweep) : S_OK;
}

STDMETHODIMP DataSweepsCombiner::FindLastStartingBefore(DOUBLE Time, IDataSweep** Sweep) {
  if (Sweep == nullptr) return E_POINTER;
  *Sweep = nullptr;
  ATL::ComPtr<IDataSweeps> sweeps = SweepSweeps();
  return sweeps ? sweeps->FindLastStartingBefore(Time, Sweep) : S_OK;
}

// Unlike the count and the items, the span covers both sources. Sweeps from 2 to 8 and a
// continuous source from 0 to 10 give 0 to 10, although the items are still only the sweeps.
STDMETHODIMP DataSweepsCombiner::GetStartAndEndTime(DOUBLE* StartTime, DOUBLE* EndTime) {
  CModelPtr<DataSourceBase> sweeps, continuous;
  combiner_->GetSources(&sweeps, &continuous);
  double start, end, continuousStart, continuousEnd;
  StartAndEnd(sweeps, &start, &end);
  if (ATL::ComPtr<IDataSweeps> other = SweepsOf(continuous)) {
    continuousStart = continuousEnd = UnsetDouble();
    other->GetStartAndEndTime(&continuousStart, &continuousEnd);
    // The isnan test lets the continuous time replace an unknown one. A NaN continuousEnd compares
    // false and so leaves a known end as it is; the start below works the same way.
    if (std::isnan(end) || continuousEnd > end) end = continuousEnd;
    if (std::isnan(start) || continuousStart < start) start = continuousStart;
  }
  if (StartTime) *StartTime = start;
  if (EndTime) *EndTime = end;
  return S_OK;
}

STDMETHODIMP DataSweepsCombiner::GetSweepSettings(DOUBLE* Duration, DOUBLE* TriggerPosition) {
  double duration = UnsetDouble(), position = UnsetDouble();
  CModelPtr<DataSourceBase> sweeps, continuous;
  combiner_->GetSources(&sweeps, &continuous);
  ATL::ComPtr<IDataSweeps> list = SweepsOf(sweeps);
  // The fallback depends on the list being absent, not on its values. If the sweeps source has a
  // list that leaves the settings unset, the continuous source is not asked and NaN is returned.
  if (!list) list = SweepsOf(continuous);
  if (list) list->GetSweepSettings(&duration, &position);
  if (Duration) *Duration = duration;
  if (TriggerPosition) *TriggerPosition = position;
  return S_OK;
}

// ---- DataSweepsCombinerABA ---------------------------------------------------------------

DataSweepsCombinerABA::DataSweepsCombinerABA(DataSweepsContainerBase* parent, DataSourceCombinerBase* combiner)
    : DataSweepsBase(parent), combiner_(combiner) {}

// A single source plays both parts, so the code below needs no separate case for it. Both stay
// null only when neither is set.
void DataSweepsCombinerABA::Sources(CModelPtr<DataSourceBase>* sweeps, CModelPtr<DataSourceBase>* continuous) {
  combiner_->GetSources(sweeps, continuous);
  if (!*sweeps) *sweeps = *continuous;
  if (!*continuous) *continuous = *sweeps;
}

// A NaN start in the result means there is no combined sweep yet, and EnsureSweep relies on this.
// The trigger values may already be filled in such a result, so they say nothing about the range.
DataSweepsCombinerABA::Info DataSweepsCombinerABA::GetCombinedInfo() {
  Info info{UnsetDouble(), UnsetDouble(), UnsetDouble(), static_cast<TriggerSourceInfo>(0), false};
  CModelPtr<DataSourceBase> sweeps, continuous;
  Sources(&sweeps, &continuous);
  if (!sweeps || !continuous) return info;
  DataSourceStatus sweepStatus = DataSourceStatus_Static, continuousStatus = DataSourceStatus_Static;
  sweeps->get_Status(&sweepStatus);
  continuous->get_Status(&continuousStatus);
  // The two tests differ on purpose of the rule they keep: the sweeps source must merely not be
  // dynamic, while the continuous one must be exactly static. Both variables start as static, so a
  // source that leaves its status unset counts as finished.
  const bool finished = sweepStatus != DataSourceStatus_Dynamic && continuousStatus == DataSourceStatus_Static;
  ATL::ComPtr<IDataSweeps> list = SweepsOf(sweeps);
  if (!list) return info;
  double s = UnsetDouble(), e = UnsetDouble();
  list->GetStartAndEndTime(&s, &e);
  if (std::isnan(s)) return info;
  ATL::Variant first;
  // Items count from 1, so this asks for the first sweep, whose trigger time and source stand for
  // the whole combined sweep.
  first.vt = VT_I4;
  first.lVal = 1;
  ATL::ComPtr<IDataSweep> item;
  list->get_Item(first, &item);
  if (item) item->GetInfo(nullptr, nullptr, &info.triggerTime, &info.triggerSource, nullptr);
  double cs = UnsetDouble(), ce = UnsetDouble();
  if (ATL::ComPtr<IDataSweeps> other = SweepsOf(continuous)) {
    other->GetStartAndEndTime(&cs, &ce);
  } else if (finished) {
    // With nothing continuous and both sources finished, the sweeps alone give the span. While one
    // is still running, the branch below returns a NaN start instead, which keeps EnsureSweep from
    // making the sweep early.
    cs = s;
    ce = e;
  } else {
    return info;
  }
  if (std::isnan(cs)) return info;
  // Both starts are known by now, so std::min is enough. An end can still be NaN and needs Later:
  // 0 to 10 combined with 2 to NaN gives 0 to 10.
  info.start = std::min(cs, s);
  info.end = Later(ce, e);
  info.finished = finished;
  return info;
}

// The collection holds at most the one sweep made here. Once it exists, true is returned without
// asking the sources again.
bool DataSweepsCombinerABA::EnsureSweep() {
  {
    CriticalSectionGuard guard(collectionLock_);
    if (GetCount() > 0) return true;
  }
  // Worked out without the lock: it asks both sources.
  if (std::isnan(GetCombinedInfo().start)) return false;
  CriticalSectionGuard guard(collectionLock_);
  if (GetCount() > 0) return true;  // another thread made it meanwhile
  auto* sweep = ParentChildImpl<DataSweepABA, DataSweepsBase>::Create(this);
  if (sweep == nullptr) return false;
  const bool added = Add(sweep);
  // The creation reference is given up whether or not Add succeeded, so afterwards the sweep lives
  // by the collection's hold alone.
  InternalReleaseOf(sweep);
  return added;
}

STDMETHODIMP DataSweepsCombinerABA::get__NewEnum(IUnknown** pVal) {
  // The result is not needed: when no sweep can be made yet, the base class answers for an empty
  // collection. The item and find methods below do the same.
  EnsureSweep();
  return DataSweepsBase::get__NewEnum(pVal);
}

STDMETHODIMP DataSweepsCombinerABA::get_Item(VARIANT IndexOrName, IDataSweep** pVal) {
  EnsureSweep();
  return DataSweepsBase::get_Item(IndexOrName, pVal);
}

STDMETHODIMP DataSweepsCombinerABA::get_Count(LONG* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = EnsureSweep() ? static_cast<LONG>(GetCount()) : 0;
  return S_OK;
}

STDMETHODIMP DataSweepsCombinerABA::FindFirstEndingAfter(DOUBLE Time, IDataSweep** Sweep) {
  EnsureSweep();
  return DataSweepsBase::FindFirstEndingAfter(Time, Sweep);
}

STDMETHODIMP DataSweepsCombinerABA::FindLastStartingBefore(DOUBLE Time, IDataSweep** Sweep) {
  EnsureSweep();
  return DataSweepsBase::FindLastStartingBefore(Time, Sweep);
}

STDMETHODIMP DataSweepsCombinerABA::GetStartAndEndTime(DOUBLE* StartTime, DOUBLE* EndTime) {
  // The span comes straight from the sources, so asking for it doesn't create the sweep.
  const Info info = GetCombinedInfo();
  if (StartTime) *StartTime = info.start;
  if (EndTime) *EndTime = info.end;
  return S_OK;
}

STDMETHODIMP DataSweepsCombinerABA::GetSweepSettings(DOUBLE* Duration, DOUBLE* TriggerPosition) {
  double duration = UnsetDouble(), position = UnsetDouble();
  CModelPtr<DataSourceBase> sweeps, continuous;
  Sources(&sweeps, &continuous);
  // Sources has already put the continuous source in place of a missing sweeps source. If the
  // sweeps source is set but has no list, both settings stay NaN.
  if (ATL::ComPtr<IDataSweeps> list = SweepsOf(sweeps)) list->GetSweepSettings(&duration, &position);
  if (Duration) *Duration = duration;
  if (TriggerPosition) *TriggerPosition = position;
  return S_OK;
}

// ---- DataSweepABA --------------------------------------------------------------------------

STDMETHODIMP DataSweepABA::GetInfo(DOUBLE* StartTime, DOUBLE* EndTime, DOUBLE* TriggerTime,
                                   TriggerSourceInfo* TriggerSource, VARIANT_BOOL* Finished) {
  // The sweep stores no times of its own and works them out from its parent on each call, so its
  // end can move on while data arrives. Without a parent of this type the outputs stay as the
  // caller set them and the result is still S_OK.
  auto* parent = dynamic_cast<DataSweepsCombinerABA*>(parent_);
  if (parent == nullptr) return S_OK;
  const DataSweepsCombinerABA::Info info = parent->GetCombinedInfo();
  if (StartTime) *StartTime = info.start;
  if (EndTime) *EndTime = info.end;
  if (TriggerTime) *TriggerTime = info.triggerTime;
  if (TriggerSource) *TriggerSource = info.triggerSource;
  if (Finished) *Finished = info.finished ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

}  // namespace sorv::model
