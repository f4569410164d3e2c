// Segments: DataSegmentBase, one evenly sampled piece of a data source's data
// (the samples of one sweep under one vertical normalisation, at most
// 0x40000000 of them), the collection DataSegmentsBase that IDataSrc::Data
// answers with, and its owner DataSegmentsContainer<Parent>.
//
// A segment holds no samples: it holds its sweep's reader and asks it on
// every call. Sample k of a segment (from 1, as clients count) is reader
// sample base + k, where base = reader->SampleIndexAtTime(start + time
// shift); the segment's times are source times (recording time minus the
// channel's delay, which is the time shift).
//
// Ownership: a client's reference on a segment holds its collection, the
// collection holds its container, the container holds the data source (the
// parent rules of parent_child.h); the collection holds its segments and the
// container its collection through internal references.
//
// Threads: a segment is filled by its source (the setters, in the order
// display range, Y scaling, linearization, reader, time shift, timing,
// relation) before the collection is handed out and is read-only after, so
// its reads take no lock; readers lock themselves. The collection guards its
// array with its lock.
#pragma once

#include <cstdint>

#include "RecordingInterface.h"
#include "RecordingLoaders.h"
#include "model/data_reader.h"
#include "model/object_collection.h"
#include "model/parent_child.h"
#include "model/recording_dispatch.h"
#include "model/ref_counted.h"
#include "platform/atl.h"

namespace sorv::model {

class DataSegmentsBase;
class DataSegmentsContainerBase;
class DataSourceBase;

// The most samples one segment holds.
inline constexpr int64_t kMaxSegmentSamples = 0x40000000;

class ATL_NO_VTABLE DataSegmentBase : public ParentChildDef<DataSegmentsBase>,
                                      public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>,
                                      public SupportErrorInfoFor<IID_IDataSegment>,
                                      public RecordingDispatch<IDataSegment> {
 public:
  BEGIN_COM_MAP(DataSegmentBase)
  COM_INTERFACE_ENTRY(IDataSegment)
  COM_INTERFACE_ENTRY(IDispatch)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  explicit DataSegmentBase(DataSegmentsBase* parent);
  ~DataSegmentBase() override;

  HRESULT FinalConstruct() { return S_OK; }
  // Releases the reader and the normalization calculator.
  void FinalRelease();

  // The segment's own sample interval; S_OK.
  virtual HRESULT GetSampleInterval(double* interval);

  // ---- Setters of the data sources (before the segment is handed out) ----

  void SetDisplayRange(double from, double to);
  void SetYScaling(double y0, double yStep, double y0User, double yStepUser, double y0Intern, double yStepIntern);
  // Whether floating-point samples are physical values (the default) or
  // raw values scaled like integers (data_path_rules.h).
  void SetFloatSamples(FloatSamples floats);
  // Creates a normalization calculator (CLSID_ComNormCalculator, by COM) and
  // hands it the `bytes` / 8 doubles at values and the type (1 polynomial,
  // 2 linear segments). Nothing when values is null; a calculator that
  // cannot be created or given its numbers leaves the segment without
  // linearization.
  void SetLinearization(LONG type, ULONG bytes, const void* values);
  void SetReader(DataReaderBase* reader);
  void SetTimeShift(double shift);
  // Stores the timing; with a reader that knows its sample count N, lowers
  // the count to N - base when that is smaller (never below 0). A reader
  // without a sample for the start gives the count 0.
  void SetTiming(double start, double interval, LONG count);
  void SetRelationToPrevious(SegmentRelation relation);
  // Takes `samples` off the end (never below 0); used while combined
  // segments are fitted, before anything is handed out.
  void DropLastSamples(LONG samples);

  // ---- What the framework reads ---------------------------------------------

  double GetStart() const { return start_; }
  double GetInterval() const { return interval_; }
  LONG GetSampleCount() const { return samples_; }
  double GetTimeShift() const { return timeShift_; }
  DataReaderBase* GetReader() const { return reader_.get(); }
  bool IsLinearized() const { return calculator_ != nullptr; }

  // The read data scaled in place by the table of element and requested
  // types (integers to doubles or floats by raw x YStep + Y0, floats and
  // doubles converted, and scaled as integers are when the segment's floats
  // are scaled; Int16 requests of floating data cleared), then, for a
  // Double64 request, linearized. Nothing happens unless data holds an array;
  // an array that cannot be made clears data.
  void ScaleSamples(DataSourceResultType requested, VARIANT* data);
  // Replaces every value of a VT_ARRAY | VT_R8 array by the linearization's
  // forward function, when the segment has one.
  void ApplyLinearization(VARIANT* data);

  // ---- IDataSegment ------------------------------------------------------------
  // Getters answer E_POINTER for a null pointer unless stated.

  STDMETHOD(get_StartTime)(DOUBLE* pVal) override;
  // Start + (count - 1) x interval; a null pointer is ignored.
  STDMETHOD(get_EndTime)(DOUBLE* pVal) override;
  STDMETHOD(get_SampleInterval)(DOUBLE* pVal) override;
  STDMETHOD(get_NumberOfSamples)(LONG* pVal) override;
  STDMETHOD(get_RelationToPrevious)(SegmentRelation* pVal) override;
  // Null pointers are skipped in the range getters.
  STDMETHOD(XRange)(DOUBLE* StartTime, DOUBLE* EndTime, DOUBLE* Duration, LONG* NumSamples) override;
  STDMETHOD(XFullRange)(DOUBLE* X0User, DOUBLE* XStepUser) override;
  STDMETHOD(YRange)(DOUBLE* Y0, DOUBLE* YStep) override;
  STDMETHOD(get_Y0)(DOUBLE* pVal) override;
  STDMETHOD(get_YStep)(DOUBLE* pVal) override;
  STDMETHOD(YFullRange)(DOUBLE* Y0, DOUBLE* YStep, DOUBLE* Y0User, DOUBLE* YStepUser, DOUBLE* Y0Intern,
                        DOUBLE* YStepIntern) override;
  // The reader's best factor for *Reduction; 1 without a reader or for a
  // factor that is not positive.
  STDMETHOD(BestReductionFactor)(LONG* Reduction) override;
  // Samples FirstSample .. FirstSample + ResultCount x Reduction - 1 of the
  // segment (from 1): raw, scaled to doubles or floats, or reduced to
  // (maximum, minimum) pairs, then scaled (ScaleSamples). Full-rate reads go
  // in chunks of at most 100000 samples into one result. S_OK in every case;
  // missing data is VT_EMPTY (so is a FirstSample below 1).
  STDMETHOD(Waveform)(DataSourceResultType ResultDataType, LONG FirstSample, LONG ResultCount, LONG Reduction,
                      VARIANT* Data) override;
  // Times becomes VT_EMPTY, then Waveform.
  STDMETHOD(WaveformWithTimes)(DataSourceResultType ResultDataType, LONG FirstSample, LONG ResultCount,
                               LONG Reduction, VARIANT* Data, VARIANT* Times) override;
  // The reader's statistics of samples First .. the segment's last (one
  // VT_R8 element each; only Min, as VT_I8, for ResultCount 0). With a
  // linearization, Sum and SumOfSquares are cleared and Min and Max are
  // those of the linearized samples. S_OK in every case.
  STDMETHOD(MathCalculations)(LONG First, LONG ResultCount, LONG Reduction, VARIANT* Min, VARIANT* Max, VARIANT* Sum,
                              VARIANT* SumOfSquares) override;
  STDMETHOD(DisplayRange)(DOUBLE* DisplayFrom, DOUBLE* DisplayTo) override;
  STDMETHOD(get_DisplayFrom)(DOUBLE* pVal) override;
  STDMETHOD(get_DisplayTo)(DOUBLE* pVal) override;

 protected:
  // The reader's number of the sample before the segment's first; -1 when
  // there is no reader or no such sample.
  int64_t BaseSample();

  double start_ = 0;
  double interval_ = 1.0;
  double x0User_ = 0;
  double xStepUser_ = 1.0;
  double timeShift_ = 0;
  LONG samples_ = 0;
  SegmentRelation relation_ = SegmentRelation_None;
  double y0_ = 0;
  double yStep_ = 1.0;
  double y0User_ = 0;
  double yStepUser_ = 1.0;
  double y0Intern_ = 0;
  double yStepIntern_ = 1.0 / 6000;
  FloatSamples floats_ = FloatSamples::kPhysical;
  double displayFrom_ = 5.0;
  double displayTo_ = -5.0;
  CRefCountedPtr<DataReaderBase> reader_;
  ATL::ComPtr<INormCalculator> calculator_;
};

// A segment's collection: segments in the order of adding, each held by one
// internal reference. Created as ParentChildImpl<DataSegmentsBase,
// DataSegmentsContainerBase> by its container.
class ATL_NO_VTABLE DataSegmentsBase : public ObjectCollectionDef<DataSegmentBase, DataSegmentsContainerBase, false>,
                                       public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>,
                                       public SupportErrorInfoFor<IID_IDataSegments>,
                                       public RecordingDispatch<IDataSegments> {
 public:
  BEGIN_COM_MAP(DataSegmentsBase)
  COM_INTERFACE_ENTRY(IDataSegments)
  COM_INTERFACE_ENTRY(IDispatch)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  explicit DataSegmentsBase(DataSegmentsContainerBase* parent);

  HRESULT FinalConstruct() { return S_OK; }
  void FinalRelease() { RemoveAll(); }

  // The segment at a 1-based number, without a reference; null outside.
  DataSegmentBase* GetSegment(long number) { return GetAtNumber(number); }

  // IDataSegments. Out parameters are cleared first; E_POINTER for null ones.
  STDMETHOD(get__NewEnum)(IUnknown** pVal) override;
  // Null with S_OK outside 1..Count.
  STDMETHOD(get_Item)(LONG Index, IDataSegment** pVal) override;
  // Under the collection lock: vectors (lower bound 0) of every segment's
  // start, end and sample count.
  STDMETHOD(Positions)(SAFEARRAY** StartTimes, SAFEARRAY** EndTimes, SAFEARRAY** SampleCounts) override;
  STDMETHOD(get_Count)(LONG* pVal) override;

 protected:
  bool IsKeyedByName() const override { return false; }
};

// The owner of one segment collection (not a COM object: it answers no
// interface). Its count comes from ParentChildBase.
class DataSegmentsContainerBase : public ParentChildBase {
 public:
  // Creates the collection; fails (E_OUTOFMEMORY) when it cannot be made.
  HRESULT FinalConstruct();
  // Releases the collection.
  void FinalRelease();
  // The collection, without a reference.
  DataSegmentsBase* GetCollection() const { return collection_; }
  // Drops the creator's reference.
  virtual void ReleaseCreation() = 0;

 protected:
  DataSegmentsBase* collection_ = nullptr;
};

// The container of a source's Data result, created as
// ParentChildImpl<DataSegmentsContainer<Parent>, Parent>; it holds the source
// through the parent rules.
template <class Parent>
class DataSegmentsContainer : public DataSegmentsContainerBase, public ParentChildDef<Parent> {
 public:
  explicit DataSegmentsContainer(Parent* parent) : ParentChildDef<Parent>(parent) {}
  void ReleaseCreation() override { this->InternalRelease(); }
};

// The container of Data results of every source.
typedef ParentChildImpl<DataSegmentsContainer<DataSourceBase>, DataSourceBase> DataSourceSegmentsContainer;

}  // namespace sorv::model
