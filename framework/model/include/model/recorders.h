// Recorders: DataRecorderBase, from which every loader derives its recorder
// class (created as ParentChildImpl<Recorder, DataRecordersBase>), and the
// recorder collection DataRecordersBase of a recording or a group.
//
// A recorder owns its channel collection, its two recorder-sweep lists
// (continuous fragments and sweeps), its trigger collection (whose parent is
// the recording) and its time-marks data source (a child of its first
// channel). It computes its start relative to the recording and walks its
// fragments and sweeps when a recording is saved (recorder_save.cpp).
//
// Locks, outer first: the recorder's object lock (the recorder lock)
// serialises its lazy builds (BuildChannels, the trigger collection, the
// time-marks source), guards the owned collections at final release and is
// taken by loaders while they add fragments or sweeps; the reader lock
// serialises reader creation (CreateDataReader); fieldsLock_ is a leaf that
// guards names, numbers, times and pointers and is never held while anything
// is called. A recording's object lock comes before a recorder's: a
// recorder's lazy build must not ask its recording for Recorders, Channels,
// Groups, Comment or DataValues.
#pragma once

#include <atomic>

#include "RecordingInterface.h"
#include "model/object_collection.h"
#include "model/parent_child.h"
#include "model/recording_dispatch.h"
#include "model/shared_text.h"
#include "platform/atl.h"
#include "platform/sync.h"
#include "runtime/error_reporting.h"

namespace sorv::model {

class DataChannelBase;
class DataChannelsBase;
class DataGroupBase;
class DataReaderBase;
class DataRecorderBase;
class DataRecorderSweepBase;
class DataRecorderSweepsBase;
class DataRecordersBase;
class DataRecordingBase;
class DataSourceBase;
class DataTriggerBase;
class DataTriggersBase;
class SaveInfoBase;

// The seconds from the second instant (year y2, day of year d2, seconds s2)
// to the first, with the Gregorian leap-year rule. Days are counted in 32
// bits.
double UTCDifferenceSeconds(int y1, int d1, double s1, int y2, int d2, double s2);

// The name of a recorder's time-marks source made from a GUID: its registry
// form without braces, '-' replaced by '_', followed by ".TimeMarks".
std::u16string TimeMarksSourceNameFromGuid(const GUID& guid);

class ATL_NO_VTABLE DataRecorderBase : public ParentChildDef<DataRecordersBase>,
                                       public runtime::CErrorGenerator<GUID_NULL, IID_IDataRecorder>,
                                       public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>,
                                       public SupportErrorInfoFor<IID_IDataRecorder>,
                                       public RecordingDispatch<IDataRecorder> {
 public:
  BEGIN_COM_MAP(DataRecorderBase)
  COM_INTERFACE_ENTRY(IDataRecorder)
  COM_INTERFACE_ENTRY(IDispatch)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  explicit DataRecorderBase(DataRecordersBase* parent);
  ~DataRecorderBase() override;

  HRESULT FinalConstruct() { return S_OK; }
  // Releases what the recorder owns (ReleaseChannels).
  void FinalRelease() { ReleaseChannels(); }

  // ---- Virtual operations --------------------------------------------------

  // Seconds from the recording's UTC start to this recorder's: computed once
  // both starts are known and then kept; 0 (nothing kept) before.
  virtual double GetTimeOffset();
  // The reader of one channel in one sweep or fragment, with a reference for
  // the caller, in *reader (cleared first), also returned. The base asks the
  // item (DataRecorderSweepBase::CreateDataReader); none without an item.
  virtual DataReaderBase* CreateDataReader(DataReaderBase** reader, DataSourceSelect type, DataChannelBase* channel,
                                           DataRecorderSweepBase* sweep);
  // Whether the Mixed sources of this recorder's channels combine in ABA mode.
  virtual bool UseABACombiner() { return false; }
  // The time up to which a growing recording's data is known; NaN for stored
  // recordings.
  virtual double GetCurrentEndTime();
  // The loader's lazy build of the channels: run once, under the recorder
  // lock, before Channels answers for the first time. Nothing in the base.
  virtual void BuildChannels() {}
  // Makes the time-marks source (CreateTimemarksDataSource); called once,
  // under the recorder lock, by GetTimeMarksSource.
  virtual DataSourceBase* MakeTimeMarksSource(DataChannelBase* channel, const OLECHAR* name);
  // The value GetLastTime starts from: NaN here, so that a recorder whose
  // channels give no end answers NaN; a loader whose recordings never end
  // before time 0 answers 0.
  virtual double LastTimeStart();

  // ---- IDataRecorder -------------------------------------------------------
  // Every method clears its out parameter first; E_POINTER for a null one.

  STDMETHOD(get_Name)(BSTR* pVal) override;
  STDMETHOD(get_PhysicalName)(BSTR* pVal) override;
  // The channel collection after the loader's build; null when none.
  STDMETHOD(get_Channels)(IDataChannels** pVal) override;
  // The parent collection's recording; null without one.
  STDMETHOD(get_Recording)(IRecording** pVal) override;
  // Null: sweeps are offered through the data sources.
  STDMETHOD(get_Sweeps)(ISweeps** pVal) override;
  STDMETHOD(get_ContinuousData)(ISweeps** pVal) override;
  STDMETHOD(get_Triggers)(ITriggers** pVal) override;
  // For DataSourceSelect_Timemarks the time-marks source (made on first use
  // once the recorder has a channel); null for every other type.
  STDMETHOD(get_DataSource)(DataSourceSelect Type, IDataSrc** pVal) override;
  STDMETHOD(get_Group)(IDataGroup** pVal) override;
  STDMETHOD(get_XUnits)(BSTR* pVal) override;

  // ---- Operations for loaders and the framework ----------------------------

  // Makes the time-marks source name and the two recorder-sweep lists
  // (fragments first). Run once, right after creation. S_OK, or
  // E_OUTOFMEMORY when a list cannot be made.
  HRESULT CreateTimeMarksSourceName();
  // Copies both names (null clears), stores the group and, when it is not
  // null, adds the recorder to it. E_OUTOFMEMORY when a copy fails.
  HRESULT SetNames(const OLECHAR* name, const OLECHAR* physicalName, DataGroupBase* group);
  void SetMainframeAndIndex(LONG mainframe, LONG index);
  void SetUTCTime(SHORT year, SHORT dayOfYear, double seconds);
  void SetSlaveDelay(double seconds);
  LONG GetMainframe();
  LONG GetIndex();
  double GetSlaveDelay();

  // A channel collection for recorder (null: the recording's list).
  static DataChannelsBase* CreateChannels(DataRecorderBase* recorder);
  // Appends a channel made with this recorder's channel collection
  // (GetOrCreateChannelCollection) as parent; false when it cannot be
  // stored.
  bool AddChannel(DataChannelBase* channel);
  // The channel collection, made when missing, without the loader's build;
  // null when it cannot be made. No reference.
  DataChannelsBase* GetOrCreateChannelCollection();
  // The channel collection after the loader's build; null when none. No
  // reference.
  DataChannelsBase* GetChannels();
  // The trigger collection (through get_Triggers when not made yet); null
  // when none. No reference.
  DataTriggersBase* GetTriggerCollection();
  // Makes triggers (held with an internal reference; null drops it) the
  // collection Triggers answers with, in place of one of the recorder's own:
  // for a loader whose recorders all show the recording's triggers. Call it
  // before the recorder adds triggers of its own.
  void ShareTriggerCollection(DataTriggersBase* triggers);
  // The fragment list for DataSourceSelect_Continuous, the sweep list for
  // DataSourceSelect_Sweeps, null otherwise. No reference.
  DataRecorderSweepsBase* GetSweepList(LONG type);
  // The time-marks source, made once (under the recorder lock) when the
  // recorder has at least one channel; null before. No reference.
  DataSourceBase* GetTimeMarksSource();
  // A copy of the time-marks source name (null when not made).
  BSTR GetTimeMarksSourceName();
  // The time-marks source name shared (null when not made).
  SharedText GetSharedTimeMarksSourceName();
  // The parent collection's recording; null without one. No reference.
  DataRecordingBase* GetRecording();
  // The group, without a reference; null when none.
  DataGroupBase* GetGroup();

  // Adds a trigger of this recorder: merged with a near trigger of the
  // recording (tolerance: the slave delay) and kept, in time order, in the
  // recorder's own trigger collection. In ABA mode the third and later
  // triggers of the recorder carry TriggerSource_NoData. Returns the
  // trigger (no reference) and in *result (when not null) 0 unchanged, 1
  // added, 2 updated; null for TriggerSource_NoTrigger (asserted) or without
  // a recording.
  DataTriggerBase* AddTrigger(double time, LONG source, const OLECHAR* name, double matchTime, double internalTime,
                              int* result = nullptr);
  // New data of type from start to end for the channels whose physical
  // channel has the index physicalIndex (-1: every channel), clipped to
  // GetCurrentEndTime: each matching channel is told of its type (unless
  // Mixed) and then once of Mixed. Nothing when start or end is NaN.
  void NotifyDataAdded(LONG type, double start, double end, LONG physicalIndex);
  // The time-marks source (when it exists) fires DataAdded(start, end) /
  // DataChanged.
  void NotifyTimeMarksAdded(double start, double end);
  void FireTimeMarksChanged();
  // The earliest start and latest end of the channels' Mixed sources; NaN
  // when no channel gives one. The latest end is compared from
  // LastTimeStart() on.
  double GetFirstTime();
  double GetLastTime();
  // Whether time is NaN or equals the sweep's trigger time exactly.
  static bool MatchesSweepTriggerTime(double time, DataRecorderSweepBase* sweep);

  // The recorder's part of a save: the default sweep settings into info,
  // then for every save segment of request the sweeps (SaveDataType_Sweep)
  // and fragments (SaveDataType_Continuous) it asks for, each saved through
  // its SaveToStorage; stops when the request is aborted. S_OK, the first
  // failure of a save or of the request, or E_POINTER for a null request or
  // info.
  HRESULT FillSaveInfo(ISaveRecording* request, SaveInfoBase* info, ISaveRecordingCallback* callback);

  // The recorder's final release: under the recorder lock, releases the
  // time-marks source, the channel collection, the trigger collection and
  // both recorder-sweep lists.
  void ReleaseChannels();

  // The lock loaders hold while they create a reader.
  CRITICAL_SECTION& GetReaderLock() { return readerLock_; }

 private:
  void EnsureChannelsBuilt();
  HRESULT SaveSweep(ISaveSegment* segment, ISaveRecording* request, SaveInfoBase* info,
                    ISaveRecordingCallback* callback, LONG segmentIndex, LONG* nextSweep);
  HRESULT SaveABASweep(LONG sweepNumber, ISaveRecording* request, SaveInfoBase* info,
                       ISaveRecordingCallback* callback, LONG segmentIndex);
  HRESULT SaveArea(DataRecorderSweepsBase* list, LONG kind, LONG firstPosition, double areaStart, double areaEnd,
                   ISaveRecording* request, SaveInfoBase* info, ISaveRecordingCallback* callback, LONG segmentIndex);
  double ChannelTimes(bool first);

  CRITICAL_SECTION fieldsLock_;
  CRITICAL_SECTION readerLock_;
  SHORT utcYear_ = 0;
  SHORT utcDay_ = 1;
  double utcSeconds_;
  double slaveDelay_ = 0;
  BSTR name_ = nullptr;
  BSTR physicalName_ = nullptr;
  BSTR xUnit_ = nullptr;
  DataTriggersBase* triggers_ = nullptr;
  DataSourceBase* timeMarksSource_ = nullptr;
  // Set under fieldsLock_, read without it (every channel asks, often).
  std::atomic<DataRecorderSweepsBase*> sweeps_{nullptr};
  std::atomic<DataRecorderSweepsBase*> fragments_{nullptr};
  BSTR timeMarksSourceName_ = nullptr;
  SharedText sharedTimeMarksName_;  // the same text, under fieldsLock_
  DataChannelsBase* channels_ = nullptr;
  DataGroupBase* group_ = nullptr;
  LONG mainframe_ = 0;
  LONG index_ = 0;
  double timeOffset_;
  bool channelsBuilt_ = false;  // under the recorder lock
  // The innermost publishing round open on this recorder and the thread
  // that opened it (0: none). Only that thread changes or reads the round;
  // another thread finds a foreign id and looks the values up itself.
  friend class DataChannelBase;
  std::atomic<DWORD> roundThread_{0};
  const void* round_ = nullptr;
};

typedef ObjectCollection<class DataRecordersBase, DataRecorderBase, IDataRecorder, DataRecordingBase, false,
                         RecordingDispatch<IDataRecorders>>
    DataRecordersCollection;

// The recorder collection of a recording or of a group (not sorted; names
// compared with regard to case). Created as ParentChildImpl<DataRecordersBase,
// DataRecordingBase>.
class ATL_NO_VTABLE DataRecordersBase : public DataRecordersCollection,
                                        public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>,
                                        public SupportErrorInfoFor<IID_IDataRecorders> {
 public:
  BEGIN_COM_MAP(DataRecordersBase)
  COM_INTERFACE_ENTRY(IDataRecorders)
  COM_INTERFACE_ENTRY(IDispatch)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  explicit DataRecordersBase(DataRecordingBase* parent) : DataRecordersCollection(parent) {}

  // The recorder at a 1-based number, without a reference; null outside
  // 1..Count.
  DataRecorderBase* GetRecorder(long number) { return GetAtNumber(number); }
  // The first recorder with both numbers, without a reference; null when
  // none.
  DataRecorderBase* FindByIndex(LONG mainframe, LONG recorder);

  // The parent recording; E_FAIL (null) without one.
  STDMETHOD(get_Recording)(IRecording** pVal) override;
};

}  // namespace sorv::model
