// Source sweeps: the IDataSweeps collection of a source that owns its sweeps
// (DataSweepsBase, items DataSweepBase) and its owner
// DataSweepsContainer<DataSourceBase>. The combined sources build their
// sweep collections on them (data_source_combiner.h); the plain sources hand
// out their recorder's lists instead.
//
// Ownership: the container owns its collection (made on first use), the
// collection its items (internal references); a client's reference on an
// item or the collection holds the chain up to the source.
//
// Locks, outer first: the container's lock (the collection's lazy build),
// the collection's lock (searches, additions, the cached sweep settings),
// its array's lock, an item's lock (a leaf guarding its fields). Items' times
// are read without the collection lock where an item's GetInfo may call
// other sources (GetSweepSettings).
#pragma once

#include <cstdint>

#include "RecordingInterface.h"
#include "model/data_reader.h"
#include "model/object_collection.h"
#include "model/parent_child.h"
#include "model/recorder_sweeps.h"
#include "model/recording_dispatch.h"
#include "platform/atl.h"
#include "platform/sync.h"

namespace sorv::model {

class DataSourceBase;
class DataSweepsBase;
class DataSweepsContainerBase;

// One sweep of a source's own collection. Created as
// ParentChildImpl<Sweep, DataSweepsBase>.
class ATL_NO_VTABLE DataSweepBase : public ParentChildDef<DataSweepsBase>,
                                    public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>,
                                    public SupportErrorInfoFor<IID_IDataSweep>,
                                    public RecordingDispatch<IDataSweep> {
 public:
  BEGIN_COM_MAP(DataSweepBase)
  COM_INTERFACE_ENTRY(IDataSweep)
  COM_INTERFACE_ENTRY(IDispatch)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  explicit DataSweepBase(DataSweepsBase* parent);
  ~DataSweepBase() override;

  HRESULT FinalConstruct() { return S_OK; }
  void FinalRelease() { ReleaseReader(); }

  // Sets the fields (the trigger time and source too).
  void SetInfo(double start, double interval, int64_t count, int64_t offset, double triggerTime,
               TriggerSourceInfo triggerSource, bool finished);
  // The end of the sweep's own samples: start + (count - offset - 1) x
  // interval, or the start when it has none.
  double GetFieldEnd();
  double GetFieldStart();
  // The fields as the data path reads a sweep (count and offset as set).
  SweepTiming GetTiming();
  void SetReader(DataReaderBase* reader);
  // The sweep's reader, with a reference; null when it has none.
  CRefCountedPtr<DataReaderBase> GetReader();
  void ReleaseReader();

  // IDataSweep. GetInfo answers the fields (null out pointers skipped);
  // derived sweeps answer their own. The properties read through GetInfo.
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
  double trigger_;
  double interval_;
  int64_t count_ = 0;
  int64_t offset_ = 0;
  TriggerSourceInfo triggerSource_ = static_cast<TriggerSourceInfo>(0);
  CRefCountedPtr<DataReaderBase> reader_;
};

typedef ObjectCollection<class DataSweepsBase, DataSweepBase, IDataSweep, DataSweepsContainerBase, false,
                         RecordingDispatch<IDataSweeps>>
    DataSweepsCollection;

// A source's own sweep collection: items in the order of adding (their
// owner adds them in time order). Created as ParentChildImpl<Collection,
// DataSweepsContainerBase> by its container.
class ATL_NO_VTABLE DataSweepsBase : public DataSweepsCollection,
                                     public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>,
                                     public SupportErrorInfoFor<IID_IDataSweeps> {
 public:
  BEGIN_COM_MAP(DataSweepsBase)
  COM_INTERFACE_ENTRY(IDataSweeps)
  COM_INTERFACE_ENTRY(IDispatch)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  explicit DataSweepsBase(DataSweepsContainerBase* parent);

  HRESULT FinalConstruct() { return S_OK; }
  void FinalRelease() { RemoveAll(); }

  // The item at a 1-based number, without a reference; null outside.
  DataSweepBase* GetSweep(long number) { return GetAtNumber(number); }
  // The first item whose EndTime is at or after t, and the last item whose
  // StartTime is at or before t, as FindFirstEndingAfter and
  // FindLastStartingBefore find them; without a reference (items stay while
  // the collection lives); null when none.
  DataSweepBase* FindSweepEndingAfter(double t);
  DataSweepBase* FindSweepStartingBefore(double t);

  // IDataSweeps (Count and _NewEnum from ObjectCollection). Out parameters
  // are cleared first; E_POINTER for null ones unless stated.

  // A number counted from 1; a name (sweeps have none) or a number outside
  // 1..Count gives null with S_OK.
  STDMETHOD(get_Item)(VARIANT IndexOrName, IDataSweep** pVal) override;
  // The first item whose EndTime is at or after Time (bisection, items read
  // through IDataSweep, under the collection lock); null when none.
  STDMETHOD(FindFirstEndingAfter)(DOUBLE Time, IDataSweep** Sweep) override;
  // The last item whose StartTime is at or before Time; null when none.
  STDMETHOD(FindLastStartingBefore)(DOUBLE Time, IDataSweep** Sweep) override;
  // Through GetStartAndEndTime.
  STDMETHOD(get_StartTime)(DOUBLE* pVal) override;
  STDMETHOD(get_EndTime)(DOUBLE* pVal) override;
  // The first item's start and the last item's end from their fields; NaN
  // without items. Null out pointers are skipped.
  STDMETHOD(GetStartAndEndTime)(DOUBLE* StartTime, DOUBLE* EndTime) override;
  // The default sweep duration and trigger position from the finished
  // items, computed while either cached value is NaN and then kept; the
  // pair is stored and read as one. Null out pointers are skipped.
  STDMETHOD(GetSweepSettings)(DOUBLE* Duration, DOUBLE* TriggerPosition) override;

 protected:
  bool IsKeyedByName() const override { return false; }

 private:
  double duration_;
  double triggerPosition_;
};

// The owner of one source sweep collection (not a COM object: it answers no
// interface). Its count comes from ParentChildBase.
class DataSweepsContainerBase : public ParentChildBase {
 public:
  DataSweepsContainerBase();
  ~DataSweepsContainerBase() override;
  // Releases the collection.
  void FinalRelease();
  // The collection, made on first use under the container's lock; null
  // when it cannot be made. No reference.
  DataSweepsBase* GetCollection();
  // Drops the creator's reference.
  virtual void ReleaseCreation() = 0;

 protected:
  // A new collection whose parent is this container, with its creation
  // reference; a DataSweepsBase here.
  virtual DataSweepsBase* CreateCollection();

 private:
  CRITICAL_SECTION lock_;
  DataSweepsBase* collection_ = nullptr;
};

// The container of a source's own sweeps, created as
// ParentChildImpl<Container, DataSourceBase> with the source as parent.
class DataSweepsContainer : public DataSweepsContainerBase, public ParentChildDef<DataSourceBase> {
 public:
  explicit DataSweepsContainer(DataSourceBase* parent) : ParentChildDef<DataSourceBase>(parent) {}
  HRESULT FinalConstruct() { return S_OK; }
  void ReleaseCreation() override { this->InternalRelease(); }
};

}  // namespace sorv::model
