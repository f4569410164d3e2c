// Recorder sweeps: DataRecorderSweepBase, one stretch of evenly spaced
// samples that every channel of a recorder shares (a continuous-data
// fragment or a triggered sweep), and the list DataRecorderSweepsBase of a
// recorder, kept in ascending start order and searched by bisection.
//
// An item covers the samples offset + 1 .. count of its reader (the
// first-sample offset is raised by the live loader when older samples are
// gone); its own samples are numbered from 0 (index) or 1 (save sample
// numbers) at its start time.
//
// Locks, outer first: a list's collection lock (searches, additions, the
// running maximum of end times), then an item's object lock (a leaf guarding
// its timing). An item's sweep lock guards its reader cache for the loaders
// (GetSweepLock) and is never held while the list is called.
#pragma once

#include <cstdint>
#include <vector>

#include "RecordingInterface.h"
#include "model/data_reader.h"
#include "model/object_collection.h"
#include "model/parent_child.h"
#include "model/recording_dispatch.h"
#include "model/ref_counted.h"
#include "model/simple_array.h"
#include "platform/atl.h"
#include "platform/sync.h"

namespace sorv::model {

class DataChannelBase;
class DataRecorderBase;
class DataRecorderSweepsBase;
class DataTriggerBase;
class SaveInfoBase;

// The index SampleIndexAtTime gives when an item has no sample for a time.
inline constexpr int64_t kNoSample = -1;
// The allowance by which a time just before a sample counts as that sample.
inline constexpr double kSampleIndexAllowance = 0.001;

// An item's timing at one moment.
struct SweepTiming {
  double start;              // seconds relative to the recording; NaN until set
  double interval;           // seconds; NaN until set
  int64_t count;             // reader samples, offset included
  int64_t firstSampleOffset;
  // The item's own samples: count - offset, 0 when that is not positive.
  int64_t Samples() const { return count > firstSampleOffset ? count - firstSampleOffset : 0; }
};

// How times meet sample times, in intervals: a time up to `allowance`
// before a sample counts as that sample where the sample at or before it is
// sought; a sample more than `tolerance` before a time is passed over where
// the sample at or after it is sought.
struct SampleGrid {
  double allowance;
  double tolerance;
};
// The recorders' grid.
inline constexpr SampleGrid kRecorderSampleGrid = {kSampleIndexAllowance, 1.0 / 10000};

// The sample maths of an item with timing t (also used for a timing that
// is not an item's).
//
// The 0-based index of the sample at time: r = (time - start) / interval;
// the index is trunc(r + grid.allowance) clamped to [0, Samples() - 1];
// kNoSample when the item has no samples or r is not a finite number.
int64_t SampleIndexAtTime(const SweepTiming& t, double time, const SampleGrid& grid = kRecorderSampleGrid);
// The number of samples between t0 and t1 (t1 lowered to end): r = (t1 - t0)
// / interval + 1 - 0.00001; 0 when r < 0 or r is NaN; INT64_MAX when r >=
// 2^63; else n = trunc(r), plus one when t1 > t0 + (n - 1) * interval.
int64_t SampleCountBetween(const SweepTiming& t, double end, double t0, double t1);
// The time of the sample at time + shift (SampleIndexAtTime), less shift;
// rounded up to the next sample when roundUp and the sample lies more than
// grid.tolerance intervals before time (and is not the last). NaN when
// there is no sample.
double AlignToSample(const SweepTiming& t, double time, bool roundUp, double shift,
                     const SampleGrid& grid = kRecorderSampleGrid);

// The base of every item; loaders derive their items from it and create
// them as ParentChildImpl<Item, DataRecorderSweepsBase>.
class ATL_NO_VTABLE DataRecorderSweepBase : public ParentChildDef<DataRecorderSweepsBase>,
                                            public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>,
                                            public SupportErrorInfoFor<IID_IDataSweep>,
                                            public RecordingDispatch<IDataSweep> {
 public:
  BEGIN_COM_MAP(DataRecorderSweepBase)
  COM_INTERFACE_ENTRY(IDataSweep)
  COM_INTERFACE_ENTRY(IDispatch)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  explicit DataRecorderSweepBase(DataRecorderSweepsBase* parent);
  ~DataRecorderSweepBase() override;

  HRESULT FinalConstruct() { return S_OK; }
  void FinalRelease() { ReleaseReaders(); }

  // ---- Virtual operations --------------------------------------------------

  // The time of the item's last sample; its start when it has none. An
  // override whose answer changes must call NotifyEndChanged.
  virtual double GetEndTime();
  // Copies count samples of the item from firstSample (1 = the item's first
  // sample) into the save target: kind 1 for a fragment, 2 for a sweep.
  virtual HRESULT SaveToStorage(LONG kind, ISaveRecording* request, SaveInfoBase* info,
                                ISaveRecordingCallback* callback, int64_t firstSample, int64_t count) = 0;
  // The reader of the channel's data in this item (Continuous or Sweeps),
  // with a reference for the caller in *reader (cleared first), also
  // returned; null when the item holds none. The recorder's
  // CreateDataReader asks its item through this, so that a loader's item
  // makes its readers without the recorder knowing its class. None here.
  virtual DataReaderBase* CreateDataReader(DataReaderBase** reader, DataSourceSelect type, DataChannelBase* channel);
  // The format word (as DataReaderBase::GetSampleFormat gives it) of the
  // channel's stored data in this item when a reader could read it, else 0;
  // cheap, without making the reader (the load-time check of which channels
  // have data). 0 here.
  virtual uint32_t GetStoredFormat(DataSourceSelect type, DataChannelBase* channel) { return 0; }

  // ---- Timing ----------------------------------------------------------------

  // Sets start, interval, count and trigger (not referenced).
  void SetTiming(double start, double interval, int64_t count, DataTriggerBase* trigger);
  void SetSampleCount(int64_t count);
  void SetFirstSampleOffset(int64_t offset, double start);
  void SetFinished(bool finished);
  bool IsFinished();
  SweepTiming GetTiming();
  DataTriggerBase* GetTrigger();
  // Tells the list that the item's end time changed.
  void NotifyEndChanged();

  // The sample maths on the item's timing (see the free functions).
  int64_t SampleIndexAtTime(double time);
  int64_t SampleCountBetween(double t0, double t1);
  double AlignToSample(double time, bool roundUp, double shift);

  // The list's recorder; null without one.
  DataRecorderBase* GetRecorder();

  // ---- Reader cache ----------------------------------------------------------
  // Loaders cache one reader per channel (slot: the channel's index - 1)
  // while they hold the sweep lock.

  CRITICAL_SECTION& GetSweepLock() { return sweepLock_; }
  // The reader in slot, with a reference; null when none.
  CRefCountedPtr<DataReaderBase> GetCachedReader(int slot);
  // Stores reader in slot, filling the slots below with empty ones; false
  // for a negative slot or when memory runs out.
  bool CacheReader(int slot, DataReaderBase* reader);
  // Every cached reader (with references), for a loader that tells its
  // readers of a change to the item.
  std::vector<CRefCountedPtr<DataReaderBase>> GetCachedReaders();
  // Under the sweep lock, releases every cached reader and clears its slot.
  void ReleaseReaders();

  // ---- IDataSweep ------------------------------------------------------------
  // Null out pointers are skipped; always S_OK.

  STDMETHOD(GetInfo)(DOUBLE* StartTime, DOUBLE* EndTime, DOUBLE* TriggerTime, TriggerSourceInfo* TriggerSource,
                     VARIANT_BOOL* Finished) override;
  STDMETHOD(get_StartTime)(DOUBLE* pVal) override;
  STDMETHOD(get_EndTime)(DOUBLE* pVal) override;
  STDMETHOD(get_TriggerTime)(DOUBLE* pVal) override;
  STDMETHOD(get_TriggerSource)(TriggerSourceInfo* pVal) override;
  STDMETHOD(get_Finished)(VARIANT_BOOL* pVal) override;

 private:
  bool finished_ = true;
  double start_;
  double interval_;
  int64_t count_ = 0;
  int64_t firstSampleOffset_ = 0;
  DataTriggerBase* trigger_ = nullptr;
  CZelSimpleArray<CRefCountedPtr<DataReaderBase>> readers_;
  CRITICAL_SECTION sweepLock_;
};

typedef ObjectCollection<class DataRecorderSweepsBase, DataRecorderSweepBase, IDataSweep, DataRecorderBase, true,
                         RecordingDispatch<IDataSweeps>>
    DataRecorderSweepsCollection;

// A recorder's list of fragments or sweeps, created as
// ParentChildImpl<DataRecorderSweepsBase, DataRecorderBase>. Items stand in
// ascending start order: loaders append them in that order (Add) or insert
// them by start (AddSorted).
class ATL_NO_VTABLE DataRecorderSweepsBase : public DataRecorderSweepsCollection,
                                             public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>,
                                             public SupportErrorInfoFor<IID_IDataSweeps> {
 public:
  BEGIN_COM_MAP(DataRecorderSweepsBase)
  COM_INTERFACE_ENTRY(IDataSweeps)
  COM_INTERFACE_ENTRY(IDispatch)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  explicit DataRecorderSweepsBase(DataRecorderBase* parent);

  // The item at a 1-based number, without a reference; null outside
  // 1..Count.
  DataRecorderSweepBase* GetSweep(long number) { return GetAtNumber(number); }
  // Appends the item with an internal reference; false when it cannot be
  // stored.
  bool Add(DataRecorderSweepBase* item);
  // Inserts the item after the last one that starts at or before it (at the
  // front when none); false when it cannot be stored.
  bool AddSorted(DataRecorderSweepBase* item);
  // The first item (in list order) whose end time is at or after t, without
  // a reference; null when none (NaN ends never qualify). Bisects on the
  // running maximum of the end times, so items of different lengths are
  // found correctly.
  DataRecorderSweepBase* FindSweepEndingAfter(double t);
  // The last item whose start is at or before t, without a reference; null
  // when none (NaN starts never qualify).
  DataRecorderSweepBase* FindSweepStartingBefore(double t);
  void SetSweepSettings(double duration, double triggerPosition);
  // Fills the default duration and trigger position from the finished items.
  HRESULT ComputeSweepSettings();
  // An item's end time changed: the running maximum is refreshed from it on.
  void OnItemEndChanged(DataRecorderSweepBase* item);

  // IDataSweeps (Count, Item, _NewEnum come from ObjectCollection). Out
  // parameters are cleared first.
  STDMETHOD(FindFirstEndingAfter)(DOUBLE Time, IDataSweep** Sweep) override;
  STDMETHOD(FindLastStartingBefore)(DOUBLE Time, IDataSweep** Sweep) override;
  // The first item's start / the last item's end; NaN without items. Null
  // out pointers are skipped.
  STDMETHOD(get_StartTime)(DOUBLE* pVal) override;
  STDMETHOD(get_EndTime)(DOUBLE* pVal) override;
  STDMETHOD(GetStartAndEndTime)(DOUBLE* StartTime, DOUBLE* EndTime) override;
  STDMETHOD(GetSweepSettings)(DOUBLE* Duration, DOUBLE* TriggerPosition) override;

 protected:
  bool IsKeyedByName() const override { return false; }
  HRESULT GetItemKey(DataRecorderSweepBase* item, VARIANT* key) override;
  int CompareItemToKey(DataRecorderSweepBase* item, const VARIANT& key) override;

 private:
  // Under the collection lock: brings maxEnd_ up to date.
  void RefreshMaxEnd();

  double duration_;
  double triggerPosition_;
  // maxEnd_[i]: the largest end time of items 0..i (NaN ends left out);
  // valid below dirtyFrom_. Under the collection lock.
  std::vector<double> maxEnd_;
  size_t dirtyFrom_ = 0;
};

}  // namespace sorv::model
