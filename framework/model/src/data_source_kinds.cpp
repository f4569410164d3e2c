// The kinds of data source.
#include "model/data_source_kinds.h"

#include <cmath>

#include "model/channels.h"
#include "model/data_event_reader.h"
#include "model/data_packed_reader.h"
#include "model/data_segment_async.h"
#include "model/recorder_sweeps.h"
#include "model/timer_counter_reader.h"
#include "model/vnorm.h"
#include "model/xml_helpers.h"
#include "model/reader_arrays.h"
#include "runtime/diagnostics.h"

namespace sorv::model {

namespace {

// Specialises a channel's data source in four ways. Three of them take the reader that the base
// class makes for a sweep and wrap it in one of their own; the fourth keeps a calculation text and
// kind and passes them to the asynchronous segments it creates. A query for a single time, in the
// calculated and event sources, goes through SweepAt, which shifts the time by the channel's
// delay, finds the sweep and asks the source itself for a reader. The calculation and the
// packed-channel settings are shared state, read and written under the object's lock.
constexpr double kEpsilon = 2.220446049250313e-16;
// How far before a sweep's first sample, in intervals, a time still counts
// as that sample.
constexpr double kStartAllowance = 1e-7;

// For the calculated and event sources: the sweep of source's list that ends
// at or after the recording time of `time`, *t that time (moved onto the
// sweep's first sample when it lies a hair before it), and the source's
// reader there. Null when there is no such sweep, t lies before it, or no
// reader can be made.
CModelPtr<DataRecorderSweepBase> SweepAt(DataSourceBase& source, double time, double* t,
                                         CRefCountedPtr<DataReaderBase>* reader) {
  DataChannelBase* channel = source.GetChannel();
  // This exit leaves *t unwritten, so callers must test the returned sweep before they use the
  // time.
  if (channel == nullptr) return {};
  *t = time + channel->GetTimeShift();
  DataRecorderSweepsBase* list = channel->GetSweepList(source.GetSourceType());
  CModelPtr<DataRecorderSweepBase> sweep = list ? list->FindSweepEndingAfter(*t) : nullptr;
  if (!sweep) return sweep;
  const SweepTiming timing = sweep->GetTiming();
  if (*t < timing.start) {
    // The allowance is relative to the interval: with start 10 and interval 0.001, a time 5e-11
    // early gives 5e-8 and passes, while one 1e-9 early gives 1e-6 and is refused. The negated
    // comparison also refuses a NaN or infinite quotient, such as a zero interval yields.
    if (!(std::fabs((*t - timing.start) / timing.interval) < kStartAllowance)) return {};
    *t = timing.start;
  }
  *reader = source.CreateReader(sweep);
  if (!*reader) return {};
  return sweep;
}

// Puts reader into a new wrapping reader of type Wrapper; null without one.
template <class Wrapper, class... Args>
CRefCountedPtr<DataReaderBase> Wrap(const CRefCountedPtr<DataReaderBase>& inner, Args... args) {
  // A base reader that could not be made stays null through the wrapping, so CreateReader callers
  // have one test for both cases.
  if (!inner) return {};
  auto* wrapper = new CRefCountedObjectImpl<Wrapper>(inner.get(), args...);
  return CRefCountedPtr<DataReaderBase>(wrapper);
}

}  // namespace

// ---- CalculatedDataSourceBase -----------------------------------------------------

CalculatedDataSourceBase::CalculatedDataSourceBase(DataChannelBase* parent, IAsyncSampleExtractor* extractor)
    : DataSourceBase(parent), extractor_(extractor) {}

CalculatedDataSourceBase::~CalculatedDataSourceBase() { SysFreeString(calculation_); }

void CalculatedDataSourceBase::SetCalculation(const OLECHAR* text, LONG kind) {
  // The copy is made before the lock and before the old text is freed, so running out of memory
  // throws with the previous calculation still in place. A null text clears the calculation.
  BSTR copy = text ? SysAllocString(text) : nullptr;
  if (text && copy == nullptr) ATL::AtlThrow(E_OUTOFMEMORY);
  ObjectLock lock(this);
  SysFreeString(calculation_);
  calculation_ = copy;
  kind_ = kind;
}

LONG CalculatedDataSourceBase::GetCalculationKind() {
  ObjectLock lock(this);
  return kind_;
}

DataSegmentBase* CalculatedDataSourceBase::CreateSegment(DataSegmentsBase* segments) {
  auto* segment = ParentChildImpl<DataSegmentAsync, DataSegmentsBase>::Create(segments, extractor_.get());
  if (segment == nullptr) return nullptr;
  DataSourceStatus status = DataSourceStatus_Static;
  // Asked before the lock is taken, so the status query does not run while this function holds it.
  // The preset value stands if the call leaves status untouched.
  get_Status(&status);
  ObjectLock lock(this);
  // The mode is built by addition: the repeat mode, plus 1 for the interpolating kind, plus the
  // stop flag while the source is still dynamic. The sum depends on the numeric values of these
  // constants, so renumbering them changes the mode.
  const LONG mode = ConversionMode_Repeat + (kind_ == kInterpolatingKind ? 1 : 0) +
                    (status == DataSourceStatus_Dynamic ? Stop_After_Last_Sample : 0);
  // The lock is still held here because SetCalculation of this source may free calculation_ at any
  // moment. On failure the new segment is released again and the caller gets null.
  if (FAILED(ATL::ComGuard([&] { segment->SetCalculation(calculation_, mode); }))) {
    InternalReleaseOf(segment);
    return nullptr;
  }
  return segment;
}

STDMETHODIMP CalculatedDataSourceBase::get_DataType(DataSourceDataType* pVal) {
  if (pVal) *pVal = DataSourceDataType_AnalogWaveform;
  return S_OK;
}

STDMETHODIMP CalculatedDataSourceBase::get_TimeInfo(DataSourceTimeInfo* pVal) {
  if (pVal == nullptr) return ReportError(E_POINTER);
  *pVal = DataSourceTimeInfo_Explicit;
  return S_OK;
}

// Past the null check the answer is S_OK whatever happens inside the guard; a caller learns that
// there is no value from Data staying VT_EMPTY.
STDMETHODIMP CalculatedDataSourceBase::GetValueAtTime(DOUBLE Time, VARIANT* Data) {
  if (Data == nullptr) return ReportError(E_POINTER);
  VariantInit(Data);
  ATL::ComGuard([&] {
    double t = 0;
    CRefCountedPtr<DataReaderBase> reader;
    CModelPtr<DataRecorderSweepBase> sweep = SweepAt(*this, Time, &t, &reader);
    // The extraction calls below exist on the asynchronous reader, so a reader of another type
    // yields no value.
    auto* records = dynamic_cast<DataAsyncReaderBase*>(reader.get());
    if (!sweep || records == nullptr) return;
    // The entry before the first that starts after t by epsilon or more.
    const CDataVNorm* entry = nullptr;
    for (int i = 0;; ++i) {
      const CDataVNorm* next = GetVNorm(i);
      // Stopping at the first later entry relies on the list being ordered by StartTime. With
      // starts 0, 5 and 10 and t = 7, the loop stops at 10 and keeps the entry at 5. For t of 1 or
      // more the next larger double is already at least kEpsilon away, so the tolerance matters
      // just for smaller times.
      if (next == nullptr || next->StartTime - t >= kEpsilon) break;
      entry = next;
    }
    if (entry == nullptr || entry->Valid == 0) return;
    if (t < entry->StartTime && !(std::fabs(t - entry->StartTime) < kEpsilon)) return;
    // Read into a local first, so an exception in the reader leaves Data empty instead of half
    // written.
    VARIANT value;
    VariantInit(&value);
    if (GetCalculationKind() == kInterpolatingKind)
      records->GetValueAtTime(t, extractor_.get(), &value);
    else
      records->ExtractValueAtTime(t, extractor_.get(), &value);
    *Data = value;  // handed over as it comes
  });
  return S_OK;
}

// ---- EventDataSourceBase ------------------------------------------------------------

CRefCountedPtr<DataReaderBase> EventDataSourceBase::CreateReader(DataRecorderSweepBase* sweep) {
  // The channel's index tells the event reader which channel it serves; without a parent the
  // assertion reports it and index 1 is used.
  LONG index = 1;
  if (DataChannelBase* channel = GetChannel())
    index = channel->GetIndex();
  else
    runtime::DiagnosticsAssert(SORV_SOURCE_FILE, __LINE__, "m_pParent != NULL", runtime::kAssertInternal);
  return Wrap<DataEventReaderBase>(DataSourceBase::CreateReader(sweep), static_cast<int32_t>(index));
}

STDMETHODIMP EventDataSourceBase::get_DataType(DataSourceDataType* pVal) {
  if (pVal == nullptr) return ReportError(E_POINTER);
  *pVal = DataSourceDataType_DigitalWaveform;
  return S_OK;
}

STDMETHODIMP EventDataSourceBase::GetValueAtTime(DOUBLE Time, VARIANT* Data) {
  if (Data == nullptr) return ReportError(E_POINTER);
  VariantInit(Data);
  ATL::ComGuard([&] {
    // The same time base as Data: the channel's delay applies.
    double t = 0;
    CRefCountedPtr<DataReaderBase> reader;
    CModelPtr<DataRecorderSweepBase> sweep = SweepAt(*this, Time, &t, &reader);
    if (!sweep) return;
    const SweepTiming timing = sweep->GetTiming();
    // Reading starts from a sample time rather than from t itself; NaN means that the sweep has no
    // sample to offer.
    const double ts = SampleTimeAtOrBefore(timing, t);
    if (std::isnan(ts)) return;
    VARIANT read;
    VariantInit(&read);
    if (!ReadAround(reader, timing, ts, &read)) {
      VariantClear(&read);
      return;
    }
    const VARTYPE vt = detail::ArrayTypeOf(read);
    // Just 16, 32 and 64 bit integer arrays with at least one element are accepted; other results
    // are cleared and Data stays empty.
    if ((vt != VT_I2 && vt != VT_I4 && vt != VT_I8) || detail::ElementCount(read.parray) == 0) {
      VariantClear(&read);
      return;
    }
    const size_t count = detail::ElementCount(read.parray);
    // Picks the nearer of two samples. With ts = 2.0 and interval 0.1, t = 2.07 lies 0.7 of the
    // way and takes the second, t = 2.03 takes the first; exactly half way keeps the first.
    const size_t pick = count == 2 && (t - ts) / timing.interval > 0.5 ? 1 : 0;
    double value = 0;
    {
      // The enclosing block ends the array access before the array is destroyed by the
      // VariantClear below.
      detail::ArrayAccess data(read.parray);
      if (data.data() == nullptr) {
        VariantClear(&read);
        return;
      }
      if (vt == VT_I2)
        value = data.as<int16_t>()[pick];
      else if (vt == VT_I4)
        value = data.as<int32_t>()[pick];
      else
        value = static_cast<double>(data.as<int64_t>()[pick]);
    }
    VariantClear(&read);
    // The result is a double whatever the integer width was, so 64 bit values beyond 2^53 may be
    // rounded.
    Data->vt = VT_R8;
    Data->dblVal = value;
  });
  return S_OK;
}

// ---- PackedDataSourceBase -----------------------------------------------------------

void PackedDataSourceBase::SetPackedChannelInfo(LONG startBit, LONG bitCount, LONG kind) {
  // The three settings change together under one lock, so CreateReader cannot pick up a mixture of
  // old and new ones.
  ObjectLock lock(this);
  startBit_ = startBit;
  bitCount_ = bitCount;
  kind_ = kind;
}

CRefCountedPtr<DataReaderBase> PackedDataSourceBase::CreateReader(DataRecorderSweepBase* sweep) {
  CRefCountedPtr<DataReaderBase> reader = Wrap<DataPackedReaderBase>(DataSourceBase::CreateReader(sweep));
  if (reader) {
    ObjectLock lock(this);
    // The cast holds because Wrap has just created exactly this type. The reader receives the
    // settings as they are now; a later SetPackedChannelInfo on the source does not pass them on
    // to it.
    static_cast<DataPackedReaderBase*>(reader.get())->SetPackedChannelInfo(startBit_, bitCount_, kind_);
  }
  return reader;
}

// ---- TimerCounterDataSourceBase --------------------------------------------------------

CRefCountedPtr<DataReaderBase> TimerCounterDataSourceBase::CreateReader(DataRecorderSweepBase* sweep) {
  return Wrap<DataTimerCounterReaderBase>(DataSourceBase::CreateReader(sweep));
}

}  // namespace sorv::model
