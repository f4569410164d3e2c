// DataSourceBase: the IDataSrc of one channel for one DataSourceSelect type,
// with its _IDataSrcEvents connection point and its properties. Created as
// ParentChildImpl<Source, DataChannelBase> and owned by the channel's slot.
//
// Data cuts a time range into segments (data_segment.h), one per sweep and
// vertical normalisation entry (at most 0x40000000 samples each), each with
// the reader of its sweep; GetValueAtTime reads one scaled, interpolated
// value. Both read the channel's sweep list and VNorm entries one item at a
// time through their locked accessors, so a growing recording may add sweeps
// or entries meanwhile; Data walks the sweep count it read at its start.
//
// Times: every time a client passes or gets is a source time, the recording
// time of a sample minus the channel's time shift (its delay); sweeps and
// VNorm entries hold recording times. Both operations work in one time base
// throughout (Data in source times, GetValueAtTime in recording times).
//
// The kinds (data_source_kinds.h) choose the reader and the segment class;
// the combined and time-marks sources derive from this class too.
//
// A loader whose sources keep sweeps and scaling entries of their own (one
// reader per channel and sweep, entries per source rather than per channel)
// adds them with AddSweep and AddVNormEntry: Sweeps then answers the source's
// own collection, GetVNorm its own entries, and Data and GetValueAtTime walk
// them through the same code as the recorder's lists. Sources that never get
// any work on their recorder's lists and their channel's entries. Where a
// format's data path has rules of its own (continuation, sample alignment,
// range ends, entry boundaries, float scaling), its source names them in
// GetDataPathRules (data_path_rules.h).
//
// Locks: the object lock is a leaf that guards the fields, the properties
// container, the own sweeps container pointer and the sink list; events are
// fired outside it (event_proxy.h). The own entries have their list's lock
// (a leaf). Data and GetValueAtTime take no lock of the source.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "RecordingInterface.h"
#include "model/data_path_rules.h"
#include "model/data_reader.h"
#include "model/event_proxy.h"
#include "model/parent_child.h"
#include "model/recording_dispatch.h"
#include "model/simple_array.h"
#include "model/source_properties.h"
#include "model/vnorm.h"
#include "platform/atl.h"
#include "runtime/error_reporting.h"

namespace sorv::model {

class DataChannelBase;
class DataRecorderSweepBase;
class DataRecorderSweepsBase;
class DataSegmentBase;
class DataSegmentsBase;
class DataSweepsBase;
class DataSweepsContainerBase;

class ATL_NO_VTABLE DataSourceBase : public ParentChildDef<DataChannelBase>,
                                     public runtime::CErrorGenerator<GUID_NULL, IID_IDataSrc>,
                                     public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>,
                                     public SupportErrorInfoFor<IID_IDataSrc>,
                                     public RecordingDispatch<IDataSrc>,
                                     public ATL::IConnectionPointContainerImpl<DataSourceBase>,
                                     public CProxy_IDataSrcEvents<DataSourceBase> {
 public:
  BEGIN_COM_MAP(DataSourceBase)
  COM_INTERFACE_ENTRY(IDataSrc)
  COM_INTERFACE_ENTRY(IDispatch)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  COM_INTERFACE_ENTRY(IConnectionPointContainer)
  END_COM_MAP()

  BEGIN_CONNECTION_POINT_MAP(DataSourceBase)
  CONNECTION_POINT_ENTRY(DIID__IDataSrcEvents)
  END_CONNECTION_POINT_MAP()

  explicit DataSourceBase(DataChannelBase* parent);
  ~DataSourceBase() override;

  HRESULT FinalConstruct() { return S_OK; }
  // Drops the properties container, the own sweeps and the own entries.
  void FinalRelease();

  // ---- Virtual operations --------------------------------------------------

  // The reader that serves this source in sweep, with a reference; null when
  // there is none. The base asks the channel (GetDataReader).
  virtual CRefCountedPtr<DataReaderBase> CreateReader(DataRecorderSweepBase* sweep);
  // A new segment whose parent is segments, with its creation reference;
  // null when it cannot be made. The base makes a DataSegmentBase.
  virtual DataSegmentBase* CreateSegment(DataSegmentsBase* segments);
  // Whether the source has sweeps of its own, or else whether the channel's
  // list of the source's type exists and is not empty.
  virtual bool HasSweeps();
  // Stores the status; a change to static fires InfoChanged(Status).
  virtual void SetStatus(DataSourceStatus status);
  // The end / start the source's own Sweeps report (GetStartAndEndTime);
  // the unset value (NaN) without one, as for an empty one, so that callers
  // skip it.
  virtual double GetDataEndTime();
  virtual double GetDataStartTime();
  // Fires DataAdded(start, end).
  virtual void OnDataAdded(double start, double end);
  // Fires InfoChanged(mask).
  virtual void FireInfoChanged(LONG mask);
  // A combined source takes its Sweeps and Continuous sources (each with a
  // reference) and answers true; every other source answers false.
  virtual bool SetCombinedSources(DataSourceBase* sweeps, DataSourceBase* continuous) { return false; }
  // The calculation of a calculated source (text copied) and its kind;
  // nothing in the other sources.
  virtual void SetCalculation(const OLECHAR* text, LONG kind) {}
  // Appends a sweep of the source's own (start, interval, count samples,
  // the trigger's time and source) read through reader (held by the sweep,
  // may be null) and, when count > 0, fires DataAdded(start, start + (count
  // - 1) x interval). Sweeps must come in time order. False when it cannot
  // be stored. A loader overrides it to check or keep more; its override
  // appends through GetOwnSweeps.
  virtual bool AddSweep(double start, double interval, int64_t count, double triggerTime,
                        TriggerSourceInfo triggerSource, DataReaderBase* reader);
  // The scaling entry at a 0-based index: the source's own when it has any,
  // else the channel's; null outside the list. No reference: entries live as
  // long as their owner.
  virtual const CDataVNorm* GetVNorm(int index);
  // The rules by which Data cuts and GetValueAtTime reads this source's data
  // (data_path_rules.h); kRecorderDataPathRules here. Any thread; the rules
  // never change while the source lives.
  virtual const DataPathRules& GetDataPathRules();

  // ---- Setters of the channel and the loaders --------------------------------

  void SetSourceType(LONG type);
  LONG GetSourceType();
  // For a source just made that no other thread reaches yet (in no slot,
  // held by no client): SetSourceType(type) and, with properties,
  // SetProperties(*properties), without the object lock. No sink can be
  // connected yet, so nothing is fired. The thread that made it hands it on
  // under a lock (a channel's slot), which makes the values visible.
  void InitializeNew(LONG type, const PropertyPairs* properties);
  // Stores the UTC start and fires InfoChanged(UTCTime).
  void SetUTCTime(SHORT year, SHORT dayOfYear, double seconds);
  // Sets the property (container made on first use) and fires
  // PropertiesChanged. E_OUTOFMEMORY when it cannot be stored (nothing
  // fired).
  HRESULT SetProperty(const OLECHAR* name, const VARIANT& value);
  // SetProperty with a VT_BSTR of text, which the source shares until a
  // client asks for its properties.
  HRESULT SetTextProperty(const OLECHAR* name, const SharedText& text);
  // What a channel publishes to its sources (DataChannelBase's publishing):
  // SetTextProperty("TimeMarksDS", timeMarks), then, when file is given,
  // SetTextProperty("RecordingFile", *file) and SetUTCTime(year, day,
  // seconds); the values set under one taking of the object lock, the
  // events fired after it in that order.
  void Publish(const SharedText& timeMarks, const SharedText* file, SHORT year, SHORT day, double seconds);
  // Publish for a source just made that no other thread reaches yet (as
  // InitializeNew): the values set without the object lock, nothing fired
  // (no sink can be connected yet).
  void PublishNew(const SharedText& timeMarks, const SharedText* file, SHORT year, SHORT day, double seconds);
  // One property to set by SetProperties.
  struct PropertySetting {
    const OLECHAR* name;
    const VARIANT* value;
  };
  // SetProperty of each in order under one lock, firing PropertiesChanged
  // once when any was set: for a source being made, which no client holds
  // yet. The first failure (the sets after it are still made), else S_OK.
  HRESULT SetProperties(std::span<const PropertySetting> settings);
  // SetProperty of every pair in order under one lock, firing
  // PropertiesChanged once: a source that has none yet holds pairs itself
  // (shared until one of its holders changes it). The first failure, else
  // S_OK; nothing is fired for an empty list.
  HRESULT SetProperties(const PropertyPairs& pairs);
  DataChannelBase* GetChannel() { return parent_; }

  // ---- The source's own sweeps and entries -------------------------------------

  // The own sweep collection, made on first use (under the object lock);
  // null when it cannot be made. No reference.
  DataSweepsBase* GetOwnSweeps();
  // The own sweep collection when it was ever made (null otherwise); no
  // reference.
  DataSweepsBase* FindOwnSweeps();
  // Whether the own collection holds a sweep.
  bool HasOwnSweeps();
  // Appends an own scaling entry; an invalid entry is dropped while the
  // list is empty (as the channel does). E_OUTOFMEMORY when it cannot be
  // stored.
  HRESULT AddVNormEntry(std::unique_ptr<CDataVNorm> entry);
  int GetOwnVNormCount();

  // ---- IDataSrc ----------------------------------------------------------------
  // Out parameters are cleared first; E_POINTER for null ones.

  // The channel's name; null without a channel.
  STDMETHOD(get_Name)(BSTR* pVal) override;
  // The recorder's x unit; null without one.
  STDMETHOD(get_XUnit)(BSTR* pVal) override;
  // The channel's Y unit; null without a channel.
  STDMETHOD(get_YUnit)(BSTR* pVal) override;
  // DataSourceDataType_AnalogWaveform.
  STDMETHOD(get_DataType)(DataSourceDataType* pVal) override;
  // The channel's time information; Implicit without a channel.
  STDMETHOD(get_TimeInfo)(DataSourceTimeInfo* pVal) override;
  STDMETHOD(get_Status)(DataSourceStatus* pVal) override;
  // VT_DISPATCH holding a new IDataSegments collection of the data from
  // StartTime to EndTime: one segment per sweep (the own ones, else the
  // channel's list) and VNorm entry in force (none for an entry that is not
  // valid), each of at most 0x40000000 samples, related to the segment
  // before it, under the source's rules (GetDataPathRules). VT_EMPTY with
  // S_OK for an empty or inverted range, no sweeps or no VNorm entry; a
  // range that meets no sweep gives an empty collection. Sweeps whose sample
  // interval is not a positive number are asserted and skipped.
  STDMETHOD(Data)(DOUBLE StartTime, DOUBLE EndTime, VARIANT* Data) override;
  STDMETHOD(get_Value)(VARIANT* pVal) override;
  // The own sweeps when the source has a collection of them, else the
  // channel's list of the source's type, as IDataSweeps; null when none.
  STDMETHOD(get_Sweeps)(IDataSweeps** pVal) override;
  // The properties; null when none was ever set.
  STDMETHOD(get_Properties)(IProperties** pVal) override;
  // VT_R8: the scaled (and linearized) value at Time, interpolated between
  // the sample at or before it and the next one of the same sweep.
  // Floating-point samples are scaled or not as the source's rules say (only
  // linearized when they are physical), as in the segments' Waveform. VT_EMPTY
  // with S_OK outside every sweep, before the first VNorm entry, under an
  // entry that is not valid, or when the read gives nothing.
  STDMETHOD(GetValueAtTime)(DOUBLE Time, VARIANT* Data) override;
  // The stored UTC start; Valid when the seconds are a number. Null out
  // pointers are skipped.
  STDMETHOD(GetUTCTime)(LONG* Year, LONG* YearDay, DOUBLE* Time, VARIANT_BOOL* Valid) override;

 protected:
  // The value Value answers (VT_EMPTY unless a derived source sets one).
  HRESULT SetValue(const VARIANT& value);
  // The channel's time shift; 0 without a channel.
  double GetTimeShift();
  // The time ts of the sample of timing at or before recording time t (a
  // sample a hair after t does not count); NaN when there is none.
  static double SampleTimeAtOrBefore(const SweepTiming& timing, double t,
                                     const SampleGrid& grid = kRecorderSampleGrid);
  // Reads, as doubles, the sample at ts and the one after it (when the
  // sweep has it) into *values; the sweep's sample k (from 0) is reader
  // sample base + k + 1 (base: the timing's first-sample offset unless
  // given). False when the sweep has no sample at ts or base is negative.
  static bool ReadAround(DataReaderBase* reader, const SweepTiming& timing, double ts, VARIANT* values);
  static bool ReadAround(DataReaderBase* reader, const SweepTiming& timing, int64_t base, double ts,
                         VARIANT* values);

 private:
  // Runs set (a change of properties_ giving an HRESULT) under the object
  // lock, then fires PropertiesChanged when it succeeded.
  template <class Set>
  HRESULT SetPropertyBy(Set&& set);
  // Publish's sets, under the object lock or on a new source; the results
  // of the two property sets (the second E_FAIL without file).
  void SetPublished(const SharedText& timeMarks, const SharedText* file, SHORT year, SHORT day, double seconds,
                    HRESULT* marks, HRESULT* named);

  LazyOwnerProperties<DataSourceBase> properties_;  // under the object lock
  DataSweepsContainerBase* ownSweeps_ = nullptr;  // one internal reference
  VNormEntries vnorms_;
  DataSourceStatus status_ = DataSourceStatus_Static;
  VARIANT value_;
  double utcSeconds_;
  SHORT utcYear_ = 0;
  SHORT utcDay_ = 0;
  LONG sourceType_ = DataSourceSelect_Sweeps;
};

}  // namespace sorv::model
