// Segments of combined sources and the fitting of their collections.
#include "model/data_segment_combined.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <vector>

#include "model/xml_helpers.h"

namespace sorv::model {

namespace {

// Two segments whose samples lie at most this many intervals apart continue
// one another.
constexpr double kContinuationIntervals = 1.0001;
// The part of the smaller interval by which a start may lie after the end
// before it and still overlap it.
constexpr double kOverlapAllowance = 1.0 / 10000;

// A sample count of a double, clamped to the 32-bit range.
LONG ClampCount(double value) {
  // NaN compares false with both bounds below, and casting it to an integer is undefined, so it is
  // caught first.
  if (std::isnan(value)) return 0;
  if (value >= static_cast<double>(INT_MAX)) return INT_MAX;
  if (value <= static_cast<double>(INT_MIN)) return INT_MIN;
  return static_cast<LONG>(value);
}

LONG SubtractClamped(LONG a, LONG b) {
  // The 64-bit difference cannot overflow before it is clamped. Callers also pass -1 as b to add
  // one without passing INT_MAX.
  const int64_t r = int64_t{a} - int64_t{b};
  return static_cast<LONG>(std::clamp<int64_t>(r, INT_MIN, INT_MAX));
}

double OwnInterval(DataSegmentCombined* segment) {
  // The 1.0 stands if the getter fails without writing a value, as the fitting divides by the
  // result.
  double interval = 1.0;
  segment->GetSampleInterval(&interval);
  return interval;
}

// Moves the start of cur past the end of prev by whole sample intervals, so its samples stay on
// their own time grid. With prev ending at 10, both intervals 1 and cur starting at 8.3, e is
// 10.0001 and h is floor(2.2001) = 2. The new start is 10.3 and two samples go.
void FitStart(DataSegmentCombined* prev, DataSegmentCombined* cur) {
  const double prevInterval = OwnInterval(prev), curInterval = OwnInterval(cur);
  const double e = prev->GetEnd() + std::min(prevInterval, curInterval) * kOverlapAllowance;
  const double start = cur->GetStart();
  if (start <= e) {
    cur->SetRelationToPrevious(SegmentRelation_Continuous);
    if (!cur->FromContinuous()) return;
    LONG h = ClampCount(std::floor((e - start) / curInterval + 0.5));
    double newStart = start + static_cast<double>(h) * curInterval;
    // Rounding to the nearest interval can stop short of e. From a start of 8.8, h is 1 and the
    // new start 9.8, still before 10.0001, so one more step gives h = 2 and 10.8.
    if (e >= newStart) {
      h = SubtractClamped(h, -1);
      newStart += curInterval;
    }
    cur->SetStart(newStart);
    // Start, front trim and count must change together. Otherwise sample 1 of this segment would
    // no longer be the wrapped sample recorded at the new start.
    cur->AddFrontTrim(h);
    // The count can fall to zero or below when prev covers cur completely. FitCombinedSegments
    // removes such segments after the pass.
    cur->SetCount(SubtractClamped(cur->GetSampleCount(), h));
  } else if ((start - prev->GetEnd()) / std::max(prevInterval, curInterval) <= kContinuationIntervals) {
    // There is no overlap here, but the gap is about one interval at most. With intervals of 1, an
    // end at 10 and a start at 11 continue one another, while a start at 12 leaves the relation as
    // it was.
    cur->SetRelationToPrevious(SegmentRelation_Continuous);
  }
}

// Shortens cur by whole intervals until it ends before next starts. With an end at 10, next
// starting at 8.3 and an interval of 1, e is ceil(1.7) = 2, so the new end is 8 and two samples
// go.
void FitEnd(DataSegmentCombined* cur, DataSegmentCombined* next) {
  const double curInterval = OwnInterval(cur), nextInterval = OwnInterval(next);
  const double end = cur->GetEnd(), nextStart = next->GetStart();
  if (end < nextStart) {
    if ((nextStart - end) / std::max(curInterval, nextInterval) <= kContinuationIntervals)
      next->SetRelationToPrevious(SegmentRelation_Continuous);
    return;
  }
  next->SetRelationToPrevious(SegmentRelation_Continuous);
  if (!cur->FromContinuous()) return;  // sweep segments are never shortened
  LONG e = ClampCount(std::ceil((end - nextStart) / curInterval));
  double newEnd = end - static_cast<double>(e) * curInterval;
  // The new end must lie strictly before the next start, or both segments would hold a sample for
  // the same time. If next starts at 8, two steps land exactly on 8, so a third gives 7.
  if (newEnd >= nextStart) {
    newEnd -= curInterval;
    e = SubtractClamped(e, -1);
  }
  cur->SetEnd(newEnd);
  if (e > 0) cur->DropWrappedSamples(e);
  cur->SetCount(SubtractClamped(cur->GetSampleCount(), e));
}

}  // namespace

DataSegmentCombined::DataSegmentCombined(DataSegmentsBase* parent) : DataSegmentBase(parent), end_(UnsetDouble()) {}

void DataSegmentCombined::Wrap(IDataSegment* wrapped, bool fromContinuous) {
  wrapped_ = wrapped;
  // This is null when the wrapped object is some other implementation of the interface. Samples
  // dropped at the end are then counted off here only.
  wrappedBase_ = dynamic_cast<DataSegmentBase*>(wrapped);
  fromContinuous_ = fromContinuous;
  double start = UnsetDouble(), end = UnsetDouble(), duration = UnsetDouble();
  LONG count = 0;
  wrapped->XRange(&start, &end, &duration, &count);
  start_ = start;
  end_ = end;
  samples_ = count;
  // The end is the time of the last sample, so a count of n spans n - 1 intervals: 101 samples
  // over 10 seconds give 0.1. A single sample would divide by zero, so the wrapped segment is
  // asked instead.
  if (count >= 2) {
    interval_ = duration / static_cast<double>(count - 1);
  } else {
    double interval = 1.0;
    if (SUCCEEDED(wrapped->get_SampleInterval(&interval))) interval_ = interval;
  }
  SegmentRelation relation = SegmentRelation_None;
  wrapped->get_RelationToPrevious(&relation);
  relation_ = relation;
}

// Samples cut at the end are passed on to the wrapped segment, whereas a front trim is kept here
// and applied by WrappedFirst.
void DataSegmentCombined::DropWrappedSamples(LONG e) {
  if (wrappedBase_) wrappedBase_->DropLastSamples(e);
}

LONG DataSegmentCombined::WrappedFirst(LONG first) const {
  // Turns a sample number of this segment into one of the wrapped segment: after a front trim of
  // 2, sample 1 is wrapped sample 3. The sum is made in 64 bits and capped, so a huge first sample
  // cannot wrap round to a negative one.
  return static_cast<LONG>(std::min<int64_t>(int64_t{first} + frontTrim_, INT_MAX));
}

STDMETHODIMP DataSegmentCombined::get_StartTime(DOUBLE* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = start_;
  return S_OK;
}

STDMETHODIMP DataSegmentCombined::get_EndTime(DOUBLE* pVal) {
  if (pVal) *pVal = end_;
  return S_OK;
}

STDMETHODIMP DataSegmentCombined::get_SampleInterval(DOUBLE* pVal) {
  if (pVal == nullptr) return E_POINTER;
  return wrapped_ ? wrapped_->get_SampleInterval(pVal) : DataSegmentBase::get_SampleInterval(pVal);
}

STDMETHODIMP DataSegmentCombined::XRange(DOUBLE* StartTime, DOUBLE* EndTime, DOUBLE* Duration, LONG* NumSamples) {
  // Answers with the fitted range, not the wrapped segment's own. Callers pass null for the values
  // they don't want.
  if (StartTime) *StartTime = start_;
  if (EndTime) *EndTime = end_;
  if (Duration) *Duration = end_ - start_;
  if (NumSamples) *NumSamples = samples_;
  return S_OK;
}

STDMETHODIMP DataSegmentCombined::XFullRange(DOUBLE* X0User, DOUBLE* XStepUser) {
  return wrapped_ ? wrapped_->XFullRange(X0User, XStepUser) : DataSegmentBase::XFullRange(X0User, XStepUser);
}

STDMETHODIMP DataSegmentCombined::YRange(DOUBLE* Y0, DOUBLE* YStep) {
  return wrapped_ ? wrapped_->YRange(Y0, YStep) : DataSegmentBase::YRange(Y0, YStep);
}

STDMETHODIMP DataSegmentCombined::get_Y0(DOUBLE* pVal) {
  return wrapped_ ? wrapped_->get_Y0(pVal) : DataSegmentBase::get_Y0(pVal);
}

STDMETHODIMP DataSegmentCombined::get_YStep(DOUBLE* pVal) {
  return wrapped_ ? wrapped_->get_YStep(pVal) : DataSegmentBase::get_YStep(pVal);
}

STDMETHODIMP DataSegmentCombined::YFullRange(DOUBLE* Y0, DOUBLE* YStep, DOUBLE* Y0User, DOUBLE* YStepUser,
                                             DOUBLE* Y0Intern, DOUBLE* YStepIntern) {
  if (!wrapped_) return DataSegmentBase::YFullRange(Y0, YStep, Y0User, YStepUser, Y0Intern, YStepIntern);
  return wrapped_->YFullRange(Y0, YStep, Y0User, YStepUser, Y0Intern, YStepIntern);
}

STDMETHODIMP DataSegmentCombined::BestReductionFactor(LONG* Reduction) {
  return wrapped_ ? wrapped_->BestReductionFactor(Reduction) : DataSegmentBase::BestReductionFactor(Reduction);
}

STDMETHODIMP DataSegmentCombined::DisplayRange(DOUBLE* DisplayFrom, DOUBLE* DisplayTo) {
  return wrapped_ ? wrapped_->DisplayRange(DisplayFrom, DisplayTo)
                  : DataSegmentBase::DisplayRange(DisplayFrom, DisplayTo);
}

STDMETHODIMP DataSegmentCombined::get_DisplayFrom(DOUBLE* pVal) {
  return wrapped_ ? wrapped_->get_DisplayFrom(pVal) : DataSegmentBase::get_DisplayFrom(pVal);
}

STDMETHODIMP DataSegmentCombined::get_DisplayTo(DOUBLE* pVal) {
  return wrapped_ ? wrapped_->get_DisplayTo(pVal) : DataSegmentBase::get_DisplayTo(pVal);
}

STDMETHODIMP DataSegmentCombined::Waveform(DataSourceResultType ResultDataType, LONG FirstSample, LONG ResultCount,
                                           LONG Reduction, VARIANT* Data) {
  if (!wrapped_) return DataSegmentBase::Waveform(ResultDataType, FirstSample, ResultCount, Reduction, Data);
  return wrapped_->Waveform(ResultDataType, WrappedFirst(FirstSample), ResultCount, Reduction, Data);
}

STDMETHODIMP DataSegmentCombined::WaveformWithTimes(DataSourceResultType ResultDataType, LONG FirstSample,
                                                    LONG ResultCount, LONG Reduction, VARIANT* Data,
                                                    VARIANT* Times) {
  if (!wrapped_)
    return DataSegmentBase::WaveformWithTimes(ResultDataType, FirstSample, ResultCount, Reduction, Data, Times);
  return wrapped_->WaveformWithTimes(ResultDataType, WrappedFirst(FirstSample), ResultCount, Reduction, Data, Times);
}

STDMETHODIMP DataSegmentCombined::MathCalculations(LONG First, LONG ResultCount, LONG Reduction, VARIANT* Min,
                                                   VARIANT* Max, VARIANT* Sum, VARIANT* SumOfSquares) {
  if (!wrapped_) return DataSegmentBase::MathCalculations(First, ResultCount, Reduction, Min, Max, Sum, SumOfSquares);
  return wrapped_->MathCalculations(WrappedFirst(First), ResultCount, Reduction, Min, Max, Sum, SumOfSquares);
}

// Fits neighbours in passes until one removes nothing. Each removal brings together two segments
// that have not yet been compared, so the whole list is fitted again.
void FitCombinedSegments(DataSegmentsBase& segments) {
  for (;;) {
    const long count = segments.GetCount();
    if (count == 0) return;
    std::vector<DataSegmentCombined*> list;
    // The cast is unchecked, so the collection must hold nothing but DataSegmentCombined objects.
    // The pointers are gathered first because removing a segment shifts the positions of those
    // after it.
    for (long k = 1; k <= count; ++k) list.push_back(static_cast<DataSegmentCombined*>(segments.GetSegment(k)));
    for (size_t k = 0; k < list.size(); ++k) {
      // FitEnd for a pair runs before FitStart for the same pair, which comes in the next round.
      // In an overlap the earlier segment therefore gives way if it is from a continuous source.
      // Otherwise it stays whole and the later one is trimmed, if that one is continuous.
      if (k > 0) FitStart(list[k - 1], list[k]);
      if (k + 1 < list.size()) FitEnd(list[k], list[k + 1]);
    }
    // Remove stands first in the || so that it runs for every empty segment, even after one has
    // gone. Only a removal that succeeded starts another pass, so one that fails cannot keep the
    // loop going.
    bool removed = false;
    for (DataSegmentCombined* segment : list)
      if (segment->GetSampleCount() < 1) removed = segments.Remove(segment) || removed;
    if (!removed) return;
  }
}

}  // namespace sorv::model
