// Combined (Mixed) sources: DataSourceCombinerBase shows a channel's Sweeps
// and Continuous sources as one source (the sweep segments in order, with
// the continuous data that fills the time before, between and after them);
// DataSourceCombinerABABase does the same with one synthetic sweep spanning
// both sources and DataAdded events that wait for it. Their sweep
// collections: DataSweepsCombiner (forwards to the sweep source's sweeps)
// and DataSweepsCombinerABA (the one sweep DataSweepABA).
//
// Ownership: the combined source holds both sources with a reference each,
// so a source the channel replaces stays valid while it is used; its sweeps
// container and collection always ask it for the current two. Created as
// ParentChildImpl<Combiner, DataChannelBase> through
// CreateCombinedDataSource (source_factories.h).
//
// Locks: the object lock (a leaf) guards the two sources, the sweeps
// container and the ABA pending start; sources are used outside it.
#pragma once

#include "model/data_source.h"
#include "model/data_sweeps.h"

namespace sorv::model {

class DataSourceCombinerBase : public DataSourceBase {
 public:
  explicit DataSourceCombinerBase(DataChannelBase* parent);
  ~DataSourceCombinerBase() override;

  // Drops the sweeps container and both sources, then the base's release.
  void FinalRelease();

  // Takes both sources (either may be null), each with a reference.
  void SetSources(DataSourceBase* sweeps, DataSourceBase* continuous);
  // The current two, each with a reference.
  void GetSources(CModelPtr<DataSourceBase>* sweeps, CModelPtr<DataSourceBase>* continuous);

  // SetSources; true.
  bool SetCombinedSources(DataSourceBase* sweeps, DataSourceBase* continuous) override;
  // Always false.
  bool HasSweeps() override;
  // The later end (earlier start) of the two sources' Sweeps; NaN when
  // neither gives one.
  double GetDataEndTime() override;
  double GetDataStartTime() override;

  // The sweep source's answer, else the continuous source's, else the
  // combined source's own.
  STDMETHOD(get_Name)(BSTR* pVal) override;
  STDMETHOD(get_XUnit)(BSTR* pVal) override;
  STDMETHOD(get_YUnit)(BSTR* pVal) override;
  STDMETHOD(get_DataType)(DataSourceDataType* pVal) override;
  STDMETHOD(get_TimeInfo)(DataSourceTimeInfo* pVal) override;
  STDMETHOD(get_Status)(DataSourceStatus* pVal) override;
  STDMETHOD(get_Value)(VARIANT* pVal) override;
  STDMETHOD(get_Properties)(IProperties** pVal) override;
  STDMETHOD(GetUTCTime)(LONG* Year, LONG* YearDay, DOUBLE* Time, VARIANT_BOOL* Valid) override;
  // The sweep source's value when it is a VT_R8 number, else the continuous
  // source's (with its HRESULT); S_OK with the last answer otherwise.
  STDMETHOD(GetValueAtTime)(DOUBLE Time, VARIANT* Data) override;
  // The collection of the sweeps container, made on the first call under the
  // object lock.
  STDMETHOD(get_Sweeps)(IDataSweeps** pVal) override;
  // The sweep source's segments in order, with the continuous source's
  // segments for the time before, between and after them (all wrapped in
  // DataSegmentCombined and fitted: continuous data gives way where it meets
  // a sweep segment). VT_EMPTY with S_OK for an inverted range.
  STDMETHOD(Data)(DOUBLE StartTime, DOUBLE EndTime, VARIANT* Data) override;

 protected:
  // A new sweeps container whose parent is this source, with its creation
  // reference.
  virtual DataSweepsContainerBase* CreateSweepsContainer();

 private:
  // Calls method on the sweep source, else the continuous one, else the base.
  template <class Method>
  HRESULT Forward(Method&& method);

  CModelPtr<DataSourceBase> sweeps_;
  CModelPtr<DataSourceBase> continuous_;
  DataSweepsContainerBase* sweepsContainer_ = nullptr;
};

class DataSourceCombinerABABase : public DataSourceCombinerBase {
 public:
  explicit DataSourceCombinerABABase(DataChannelBase* parent);

  // Announces new data once the synthetic sweep exists: everything from the
  // first unannounced start to end; before, it only remembers the earliest
  // start.
  void OnDataAdded(double start, double end) override;

 protected:
  DataSweepsContainerBase* CreateSweepsContainer() override;

 private:
  double pendingStart_;
};

// The plain combiner's sweeps: the sweep source's, with start and end merged
// from both sources.
class DataSweepsCombiner : public DataSweepsBase {
 public:
  DataSweepsCombiner(DataSweepsContainerBase* parent, DataSourceCombinerBase* combiner);

  STDMETHOD(get__NewEnum)(IUnknown** pVal) override;
  STDMETHOD(get_Item)(VARIANT IndexOrName, IDataSweep** pVal) override;
  STDMETHOD(get_Count)(LONG* pVal) override;
  STDMETHOD(FindFirstEndingAfter)(DOUBLE Time, IDataSweep** Sweep) override;
  STDMETHOD(FindLastStartingBefore)(DOUBLE Time, IDataSweep** Sweep) override;
  STDMETHOD(GetStartAndEndTime)(DOUBLE* StartTime, DOUBLE* EndTime) override;
  // The sweep source's settings; without its collection the continuous
  // source's; NaN and NaN without either.
  STDMETHOD(GetSweepSettings)(DOUBLE* Duration, DOUBLE* TriggerPosition) override;

 private:
  // The sweep source's sweeps; null when none.
  ATL::ComPtr<IDataSweeps> SweepSweeps();

  DataSourceCombinerBase* combiner_;  // holds this collection's container
};

// The ABA combiner's sweeps: at most one sweep, spanning both sources, made
// once the combined information is valid.
class DataSweepsCombinerABA : public DataSweepsBase {
 public:
  // The information of the one sweep.
  struct Info {
    double start, end, triggerTime;
    TriggerSourceInfo triggerSource;
    bool finished;
  };

  DataSweepsCombinerABA(DataSweepsContainerBase* parent, DataSourceCombinerBase* combiner);

  // The combined information, computed afresh: start and end span both
  // sources' data; NaN start while it is not valid.
  Info GetCombinedInfo();

  STDMETHOD(get__NewEnum)(IUnknown** pVal) override;
  STDMETHOD(get_Item)(VARIANT IndexOrName, IDataSweep** pVal) override;
  // 1 once the sweep exists (it is made here, once, under the collection
  // lock, when the information is valid); else 0.
  STDMETHOD(get_Count)(LONG* pVal) override;
  STDMETHOD(FindFirstEndingAfter)(DOUBLE Time, IDataSweep** Sweep) override;
  STDMETHOD(FindLastStartingBefore)(DOUBLE Time, IDataSweep** Sweep) override;
  STDMETHOD(GetStartAndEndTime)(DOUBLE* StartTime, DOUBLE* EndTime) override;
  // The sweep source's settings (NaN and NaN without its collection); the
  // continuous source's only when there is no sweep source.
  STDMETHOD(GetSweepSettings)(DOUBLE* Duration, DOUBLE* TriggerPosition) override;

 private:
  // Makes the sweep when the information is valid; whether it exists.
  bool EnsureSweep();
  // The two sources, one standing for both when the other is missing.
  void Sources(CModelPtr<DataSourceBase>* sweeps, CModelPtr<DataSourceBase>* continuous);

  DataSourceCombinerBase* combiner_;
};

// The one sweep of the ABA collection; its information is its parent's.
class DataSweepABA : public DataSweepBase {
 public:
  explicit DataSweepABA(DataSweepsBase* parent) : DataSweepBase(parent) {}
  // The combined information of a DataSweepsCombinerABA parent; S_OK and
  // nothing written under any other parent.
  STDMETHOD(GetInfo)(DOUBLE* StartTime, DOUBLE* EndTime, DOUBLE* TriggerTime, TriggerSourceInfo* TriggerSource,
                     VARIANT_BOOL* Finished) override;
};

}  // namespace sorv::model
