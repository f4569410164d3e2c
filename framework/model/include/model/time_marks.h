// Time marks: the base of every mark (DataTimeMarkBase) and the mark
// collections kept in ascending time order (DataTimeMarksBase), with their
// ITimeMark/ITimeMarkEx and ITimeMarks faces.
//
// A mark's parent is the collection that made it; further collections may
// hold it too (a recorder's triggers, the results of the time-marks source).
// Every collection that holds a mark keeps it at its place by time: a mark
// whose time changes (ChangeTime) is moved in each of them.
//
// Lock order, outer first: the process-wide mark order lock (MarkOrderLock),
// which serialises every insertion, removal and time change of a mark
// together with the lists of collections that hold each mark; then a
// collection's lock and its array's lock; then a mark's own lock, a leaf that
// guards its fields. No mark lock is held while a collection or the
// recording's NotifyMarksChanged is called; NotifyMarksChanged is called
// without any of these locks.
#pragma once

#include <vector>

#include "RecordingInterface.h"
#include "model/object_collection.h"
#include "model/parent_child.h"
#include "model/recording_dispatch.h"
#include "platform/atl.h"
#include "platform/sync.h"
#include "runtime/error_reporting.h"

namespace sorv::model {

class DataRecordingBase;
class DataTimeMarksBase;

// The lock that orders the marks of every collection of the module.
CRITICAL_SECTION& MarkOrderLock();

// The base of every mark: type, time and internal time (both unset at
// construction). Kinds derive through DataTimeMarkKind.
class ATL_NO_VTABLE DataTimeMarkBase : public ParentChildDef<DataTimeMarksBase>,
                                       public runtime::CErrorGenerator<GUID_NULL, IID_ITimeMark>,
                                       public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>,
                                       public SupportErrorInfoFor<IID_ITimeMark>,
                                       public RecordingDispatch<ITimeMarkEx> {
 public:
  explicit DataTimeMarkBase(DataTimeMarksBase* parent);
  ~DataTimeMarkBase() override;

  // IUnknown of the mark (the creatable form supplies it).
  STDMETHOD_(ULONG, AddRef)() override = 0;
  STDMETHOD_(ULONG, Release)() override = 0;
  STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override = 0;

  HRESULT FinalConstruct() { return S_OK; }
  void FinalRelease() {}

  // Sets the type and moves the mark to its new time in every collection
  // that holds it.
  void SetTimeAndType(double time, TimeMarkType type);
  void SetTimeAndInternalTime(double time, double internalTime, TimeMarkType type);
  double GetTime();
  double GetInternalTime();
  TimeMarkType GetMarkType();
  // The recording of the parent collection; null without one.
  DataRecordingBase* GetRecording();

  // ITimeMark and ITimeMarkEx: the fields; null out pointers are skipped.
  STDMETHOD(get_MarkType)(TimeMarkType* pVal) override;
  STDMETHOD(get_Time)(DOUBLE* pVal) override;
  STDMETHOD(Info)(DOUBLE* dTime, TimeMarkType* pVal) override;
  // E_NOTIMPL unless the kind can be deleted.
  STDMETHOD(Delete)() override;
  STDMETHOD(get_InternalTime)(DOUBLE* pVal) override;

 protected:
  // Under the mark order lock: sets the fields (under the mark's lock) with
  // update, then moves the mark in every collection that holds it.
  template <class F>
  void ChangeOrdered(F&& update) {
    runtime::CriticalSectionGuard order(MarkOrderLock());
    {
      ObjectLock lock(this);
      update();
    }
    MoveInHolders();
  }
  void MoveInHolders();

  TimeMarkType type_ = static_cast<TimeMarkType>(0);
  double time_;
  double internalTime_;

 private:
  friend class DataTimeMarksBase;
  // The collections that hold the mark; under the mark order lock.
  std::vector<DataTimeMarksBase*> holders_;
};

// A kind of mark with its own interface KindInterface (which derives from
// ITimeMark): the kind's ITimeMark members are the mark's.
template <class KindInterface>
class ATL_NO_VTABLE DataTimeMarkKind : public DataTimeMarkBase, public RecordingDispatch<KindInterface> {
 public:
  BEGIN_COM_MAP(DataTimeMarkKind)
  COM_INTERFACE_ENTRY(KindInterface)
  COM_INTERFACE_ENTRY2(ITimeMark, KindInterface)
  COM_INTERFACE_ENTRY(ITimeMarkEx)
  COM_INTERFACE_ENTRY2(IDispatch, KindInterface)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  explicit DataTimeMarkKind(DataTimeMarksBase* parent) : DataTimeMarkBase(parent) {}

  STDMETHOD(get_MarkType)(TimeMarkType* pVal) override { return DataTimeMarkBase::get_MarkType(pVal); }
  STDMETHOD(get_Time)(DOUBLE* pVal) override { return DataTimeMarkBase::get_Time(pVal); }
  STDMETHOD(Info)(DOUBLE* dTime, TimeMarkType* pVal) override { return DataTimeMarkBase::Info(dTime, pVal); }
  STDMETHOD(Delete)() override { return DataTimeMarkBase::Delete(); }
};

// The store of a mark collection: marks in ascending time order, a mark
// whose time equals others' before them. Created through one of the kinds'
// collections (or DataTimeMarks) as ParentChildImpl<Collection,
// DataRecordingBase>.
class ATL_NO_VTABLE DataTimeMarksBase : public ObjectCollectionDef<DataTimeMarkBase, DataRecordingBase, true>,
                                        public ATL::CComObjectRootEx<ATL::CComMultiThreadModel> {
 public:
  explicit DataTimeMarksBase(DataRecordingBase* parent)
      : ObjectCollectionDef<DataTimeMarkBase, DataRecordingBase, true>(parent) {}

  HRESULT FinalConstruct() { return S_OK; }
  // Lets go of every mark (RemoveAllMarks).
  void FinalRelease() { RemoveAllMarks(); }

  // Inserts the mark by its time with an internal reference; false when it
  // cannot be stored. AddMarkOnce does nothing (true) for a mark the
  // collection already holds.
  bool AddMark(DataTimeMarkBase* mark);
  bool AddMarkOnce(DataTimeMarkBase* mark);
  // Takes the mark out and drops the collection's reference; false (and
  // reported) when the collection does not hold it.
  bool RemoveMark(DataTimeMarkBase* mark);
  // Takes every mark out and releases it; the collection stays usable.
  void RemoveAllMarks();
  bool Holds(DataTimeMarkBase* mark);
  // The mark at a 1-based number, without a reference; null outside
  // 1..Count.
  DataTimeMarkBase* GetMark(long number) { return GetAtNumber(number); }
  // The 0-based position of the first mark not earlier than time (Count
  // when every mark is earlier).
  int FindTimeIndex(double time);
  // Adds to target every mark whose time t has start <= t <= end; returns
  // how many were added.
  int CopyMarksBetween(double start, double end, DataTimeMarksBase* target);
  // The parent recording, without a reference.
  DataRecordingBase* GetRecording() { return this->parent_; }

  // The bodies of ITimeMarks (every kind's collection answers with them).
  // Out parameters are cleared first; E_POINTER for null ones.
  HRESULT CountOf(LONG* count);
  // The mark at a 1-based number as ITimeMark; null (S_OK) out of range.
  HRESULT ItemOf(LONG number, ITimeMark** mark);
  HRESULT NewEnumOf(IUnknown** enumerator);
  // Two vectors (VT_R8 times, VT_I4 types) in collection order; both null
  // for an empty collection.
  HRESULT TimesAndTypesOf(SAFEARRAY** times, SAFEARRAY** types);
  // The first mark at exactly time whose type lies within mask; null (S_OK)
  // when none.
  HRESULT ItemAtTimeOf(double time, TimeMarkType mask, ITimeMark** mark);

 protected:
  bool IsKeyedByName() const override { return false; }
  HRESULT GetItemKey(DataTimeMarkBase* item, VARIANT* key) override;
  int CompareItemToKey(DataTimeMarkBase* item, const VARIANT& key) override;

 private:
  friend class DataTimeMarkBase;
  // Marks come and go only through AddMark, RemoveMark and RemoveAllMarks,
  // which keep the marks' lists of their collections.
  using ObjectCollectionDef<DataTimeMarkBase, DataRecordingBase, true>::Add;
  using ObjectCollectionDef<DataTimeMarkBase, DataRecordingBase, true>::Remove;
  using ObjectCollectionDef<DataTimeMarkBase, DataRecordingBase, true>::RemoveAll;
  // Under the mark order lock: puts a held mark at the place of its time.
  void Reposition(DataTimeMarkBase* mark);
};

// The ITimeMarks face of a mark collection whose interface is
// CollectionInterface (ITimeMarks or an interface derived from it).
template <class CollectionInterface>
class ATL_NO_VTABLE DataTimeMarksFace : public DataTimeMarksBase,
                                        public SupportErrorInfoFor<IID_ITimeMarks>,
                                        public RecordingDispatch<CollectionInterface> {
 public:
  explicit DataTimeMarksFace(DataRecordingBase* parent) : DataTimeMarksBase(parent) {}

  STDMETHOD(get__NewEnum)(IUnknown** pVal) override { return NewEnumOf(pVal); }
  STDMETHOD(get_Item)(LONG lIndex, ITimeMark** pVal) override { return ItemOf(lIndex, pVal); }
  STDMETHOD(get_Count)(LONG* pVal) override { return CountOf(pVal); }
  STDMETHOD(TimesAndTypes)(SAFEARRAY** Times, SAFEARRAY** Result) override { return TimesAndTypesOf(Times, Result); }
  STDMETHOD(get_ItemAtTime)(DOUBLE dTime, TimeMarkType eType, ITimeMark** pMark) override {
    return ItemAtTimeOf(dTime, eType, pMark);
  }
};

// A collection of marks of any kind (the time-marks source's results).
// Created as ParentChildImpl<DataTimeMarks, DataRecordingBase>.
class ATL_NO_VTABLE DataTimeMarks : public DataTimeMarksFace<ITimeMarks> {
 public:
  BEGIN_COM_MAP(DataTimeMarks)
  COM_INTERFACE_ENTRY(ITimeMarks)
  COM_INTERFACE_ENTRY(IDispatch)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  explicit DataTimeMarks(DataRecordingBase* parent) : DataTimeMarksFace(parent) {}
};

}  // namespace sorv::model
