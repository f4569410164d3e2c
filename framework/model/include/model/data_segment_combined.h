// DataSegmentCombined: a segment of a combined (Mixed) source that wraps a
// segment of its sweep or continuous source. Its own start, end, sample
// count and relation are those left after the combined collection is fitted
// (pieces of continuous data give way where they meet a sweep segment); its
// scaling and samples are the wrapped segment's, from the wrapped sample
// 1 + front trim on. Created as ParentChildImpl<DataSegmentCombined,
// DataSegmentsBase>; filled by the combined source before the collection is
// handed out, read-only after.
#pragma once

#include "model/data_segment.h"

namespace sorv::model {

class ATL_NO_VTABLE DataSegmentCombined : public DataSegmentBase {
 public:
  explicit DataSegmentCombined(DataSegmentsBase* parent);

  // Holds wrapped (one reference) and takes its start, end, sample count and
  // relation; the own interval is duration / (count - 1), or the wrapped
  // segment's interval for fewer than two samples.
  void Wrap(IDataSegment* wrapped, bool fromContinuous);
  bool FromContinuous() const { return fromContinuous_; }
  double GetEnd() const { return end_; }
  LONG GetFrontTrim() const { return frontTrim_; }
  // The fitting of the combined collection.
  void SetStart(double start) { start_ = start; }
  void SetEnd(double end) { end_ = end; }
  void SetCount(LONG count) { samples_ = count; }
  // Skips h more wrapped samples at the front.
  void AddFrontTrim(LONG h) { frontTrim_ += h; }
  // The wrapped segment loses e samples at its end (when it is one of ours).
  void DropWrappedSamples(LONG e);

  STDMETHOD(get_StartTime)(DOUBLE* pVal) override;
  STDMETHOD(get_EndTime)(DOUBLE* pVal) override;
  // The wrapped segment's interval.
  STDMETHOD(get_SampleInterval)(DOUBLE* pVal) override;
  STDMETHOD(XRange)(DOUBLE* StartTime, DOUBLE* EndTime, DOUBLE* Duration, LONG* NumSamples) override;
  // The wrapped segment's answers.
  STDMETHOD(XFullRange)(DOUBLE* X0User, DOUBLE* XStepUser) override;
  STDMETHOD(YRange)(DOUBLE* Y0, DOUBLE* YStep) override;
  STDMETHOD(get_Y0)(DOUBLE* pVal) override;
  STDMETHOD(get_YStep)(DOUBLE* pVal) override;
  STDMETHOD(YFullRange)(DOUBLE* Y0, DOUBLE* YStep, DOUBLE* Y0User, DOUBLE* YStepUser, DOUBLE* Y0Intern,
                        DOUBLE* YStepIntern) override;
  STDMETHOD(BestReductionFactor)(LONG* Reduction) override;
  STDMETHOD(DisplayRange)(DOUBLE* DisplayFrom, DOUBLE* DisplayTo) override;
  STDMETHOD(get_DisplayFrom)(DOUBLE* pVal) override;
  STDMETHOD(get_DisplayTo)(DOUBLE* pVal) override;
  // The wrapped segment's, from its sample FirstSample + front trim.
  STDMETHOD(Waveform)(DataSourceResultType ResultDataType, LONG FirstSample, LONG ResultCount, LONG Reduction,
                      VARIANT* Data) override;
  STDMETHOD(WaveformWithTimes)(DataSourceResultType ResultDataType, LONG FirstSample, LONG ResultCount,
                               LONG Reduction, VARIANT* Data, VARIANT* Times) override;
  STDMETHOD(MathCalculations)(LONG First, LONG ResultCount, LONG Reduction, VARIANT* Min, VARIANT* Max, VARIANT* Sum,
                              VARIANT* SumOfSquares) override;

 private:
  // FirstSample + front trim, saturated at the 32-bit limit.
  LONG WrappedFirst(LONG first) const;

  ATL::ComPtr<IDataSegment> wrapped_;
  DataSegmentBase* wrappedBase_ = nullptr;  // the wrapped segment when it is one of ours
  double end_;
  LONG frontTrim_ = 0;
  bool fromContinuous_ = false;
};

// Fits a combined collection: each segment's start against the one before
// and its end against the one after (continuous pieces give way to sweep
// segments by whole samples; neighbours within 1.0001 intervals become
// Continuous), then segments left without samples are removed and the rest
// fitted again, until nothing is removed.
void FitCombinedSegments(DataSegmentsBase& segments);

}  // namespace sorv::model
