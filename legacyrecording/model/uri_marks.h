// Time marks of a legacy recording: trigger infos, markers and bookmarks.
// Each collection keeps plain entries sorted by time and makes a new item
// object on every Item call; the item copies the entry (a marker looks its
// time up on each call) and holds its collection while it lives.
//
// The collections guard their entries with their own lock: the reader fills
// them while it loads, and IMarkers::Add and IBookmarks::Add insert later,
// from any thread.
#pragma once

#include <vector>

#include "model/uri_channel.h"

namespace sorv::legacy {

// The position for a new entry of time t in entries sorted by time: after
// every entry of an equal time.
template <class Entries, class TimeOf>
size_t SortedInsertPosition(const Entries& entries, double t, TimeOf timeOf) {
  size_t lo = 0, hi = entries.size();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (timeOf(entries[mid]) <= t)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

// The marks from startTime to endTime among count marks whose 1-based
// position i has time timeAt(i), in stored order: first the position of the
// first mark at or after startTime, last that of the last mark from there on
// while the times stay at or before endTime; both -1 when there is none.
template <class TimeAt>
void IndicesFromTime(LONG count, TimeAt timeAt, double startTime, double endTime, LONG* first, LONG* last) {
  *first = -1;
  *last = -1;
  LONG i = 1;
  while (i <= count && !(startTime <= timeAt(i))) ++i;
  if (i > count) return;
  *first = i;
  for (; i <= count && timeAt(i) <= endTime; ++i) *last = i;
  if (*last == -1) *first = -1;
}

// What every time-mark collection answers through ITimemarks (Interface is
// ITimemarks or an interface derived from it): Parent (the recording),
// Count, GetIndicesFromTime and the snapshot _NewEnum over Item. The class
// supplies its entries through EntryCount and EntryTime.
template <class Interface>
class ATL_NO_VTABLE CURITimemarksBase : public CComObjectRootEx<CComMultiThreadModel>,
                                        public CURIChild,
                                        public LegacyDispatch<Interface> {
 public:
  explicit CURITimemarksBase(IUnknown* recording) noexcept : CURIChild(recording) {}

  // The number of entries (after any load the collection needs).
  virtual LONG EntryCount() = 0;
  // The time of the entry at the 1-based position (0.0 when there is none).
  virtual double EntryTime(LONG index) = 0;

  STDMETHOD(get_Parent)(IRecording** pVal) override {
    if (pVal == nullptr) return E_POINTER;
    return HandOut(ParentUnknown(), pVal);
  }
  STDMETHOD(get_Count)(LONG* pVal) override {
    if (pVal == nullptr) return E_POINTER;
    *pVal = EntryCount();
    return S_OK;
  }
  STDMETHOD(GetIndicesFromTime)(DOUBLE StartTime, DOUBLE EndTime, LONG* First, LONG* Last) override {
    if (First) *First = -1;
    if (Last) *Last = -1;
    if (First == nullptr || Last == nullptr) return E_POINTER;
    IndicesFromTime(
        EntryCount(), [&](LONG i) { return EntryTime(i); }, StartTime, EndTime, First, Last);
    return S_OK;
  }
  STDMETHOD(get__NewEnum)(IUnknown** pVal) override {
    if (pVal == nullptr) return E_POINTER;
    return MakeSnapshotEnum(
        EntryCount(),
        [&](LONG i) {
          ComPtr<IUnknown> item;
          static_cast<ITimemarks*>(this)->get_Item(i, &item);
          return item;
        },
        pVal);
  }
};

// ---- Trigger infos --------------------------------------------------------------

struct TriggerEntry {
  CURIChannelInfo* channel;  // of the same recording; may be null
  double time;
  Bstr name;
  LONG source;  // zelTriggerSource
};

class ATL_NO_VTABLE CURITriggerInfos : public CURITimemarksBase<ITriggerInfos>,
                                       public URI_ISupportErrorInfoImpl<ITriggerInfos> {
 public:
  explicit CURITriggerInfos(IUnknown* recording) noexcept : CURITimemarksBase(recording) {}

  BEGIN_COM_MAP(CURITriggerInfos)
  COM_INTERFACE_ENTRY(ITriggerInfos)
  COM_INTERFACE_ENTRY(ITimemarks)
  COM_INTERFACE_ENTRY(IDispatch)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  // Inserts a trigger after every one of an equal time.
  void Insert(double time, LONG source, const OLECHAR* name, CURIChannelInfo* channel);
  LONG EntryCount() override;
  double EntryTime(LONG index) override;

  // Out of range: S_OK with null; else a new trigger info as IUnknown.
  STDMETHOD(get_Item)(LONG Index, IUnknown** pVal) override;

 private:
  std::vector<TriggerEntry> entries_;  // under the object lock
};

class CURITriggerInfo : public CComObjectRootEx<CComMultiThreadModel>,
                        public CMemoryRelease,
                        public LegacyDispatch<ITriggerInfo>,
                        public URI_ISupportErrorInfoImpl<ITriggerInfo> {
 public:
  CURITriggerInfo(CURITriggerInfos* collection, const TriggerEntry& entry, LONG index);

  BEGIN_COM_MAP(CURITriggerInfo)
  COM_INTERFACE_ENTRY(ITriggerInfo)
  COM_INTERFACE_ENTRY(ITimemark)
  COM_INTERFACE_ENTRY(IDispatch)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  STDMETHOD(get_Time)(DOUBLE* pVal) override;
  STDMETHOD(get_Index)(LONG* pVal) override;
  STDMETHOD(get_Parent)(ITriggerInfos** pVal) override;
  STDMETHOD(get_Source)(zelTriggerSource* pVal) override;
  STDMETHOD(get_Name)(BSTR* pVal) override;
  // The source channel, or S_OK with null when the trigger has none.
  STDMETHOD(get_ChannelInfo)(IChannelInfo** pVal) override;

 private:
  CURITriggerInfos* collection_;
  CURIChannelInfo* channel_;
  double time_;
  Bstr name_;
  LONG source_;
  LONG index_;
};

// ---- Markers --------------------------------------------------------------------

class ATL_NO_VTABLE CURIMarkers : public CURITimemarksBase<IMarkers>, public URI_ISupportErrorInfoImpl<IMarkers> {
 public:
  explicit CURIMarkers(IUnknown* recording) noexcept : CURITimemarksBase(recording) {}

  BEGIN_COM_MAP(CURIMarkers)
  COM_INTERFACE_ENTRY(IMarkers)
  COM_INTERFACE_ENTRY(ITimemarks)
  COM_INTERFACE_ENTRY(IDispatch)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  LONG EntryCount() override;
  // The time of the marker at index, 0.0 when there is none.
  double EntryTime(LONG index) override;

  // Out of range: E_INVALIDARG; else a new marker as IMarker.
  STDMETHOD(get_Item)(LONG Index, IUnknown** pVal) override;
  // Inserts the time in order; nothing when a marker of that time exists.
  STDMETHOD(Add)(DOUBLE dTime) override;

 private:
  std::vector<double> times_;  // under the object lock
};

class CURIMarker : public CComObjectRootEx<CComMultiThreadModel>,
                   public CMemoryRelease,
                   public LegacyDispatch<IMarker>,
                   public URI_ISupportErrorInfoImpl<IMarker> {
 public:
  CURIMarker(CURIMarkers* collection, LONG index) noexcept : collection_(collection), index_(index) {}

  BEGIN_COM_MAP(CURIMarker)
  COM_INTERFACE_ENTRY(IMarker)
  COM_INTERFACE_ENTRY(ITimemark)
  COM_INTERFACE_ENTRY(IDispatch)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  // The collection's time at this marker's index (0.0 when it is gone).
  STDMETHOD(get_Time)(DOUBLE* pVal) override;
  STDMETHOD(get_Index)(LONG* pVal) override;
  STDMETHOD(get_Parent)(IMarkers** pVal) override;

 private:
  CURIMarkers* collection_;
  LONG index_;
};

// ---- Bookmarks ------------------------------------------------------------------

struct BookmarkEntry {
  double time;
  Bstr text;
};

class ATL_NO_VTABLE CURIBookmarks : public CURITimemarksBase<ITimemarks>,
                                    public LegacyDispatch<IBookmarks>,
                                    public URI_ISupportErrorInfoImpl<IBookmarks> {
 public:
  explicit CURIBookmarks(IUnknown* recording) noexcept : CURITimemarksBase(recording) {}

  BEGIN_COM_MAP(CURIBookmarks)
  COM_INTERFACE_ENTRY(IBookmarks)
  COM_INTERFACE_ENTRY2(IDispatch, IBookmarks)
  COM_INTERFACE_ENTRY(ITimemarks)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  // Inserts a bookmark after every one of an equal time; returns its
  // 0-based position.
  size_t Insert(double time, const OLECHAR* text);
  LONG EntryCount() override;
  double EntryTime(LONG index) override;

  // ITimemarks::Item: out of range S_OK with null; else a new bookmark as
  // IUnknown. IBookmarks::Item: the same as IBookmark.
  STDMETHOD(get_Item)(LONG Index, IUnknown** pVal) override;
  STDMETHOD(get_Item)(LONG Index, IBookmark** pVal) override;
  // Insert, then the bookmark at its position.
  STDMETHOD(Add)(DOUBLE dTime, BSTR strBookmark, IBookmark** pVal) override;
  // The same on both interfaces.
  STDMETHOD(get_Parent)(IRecording** pVal) override { return CURITimemarksBase::get_Parent(pVal); }
  STDMETHOD(get_Count)(LONG* pVal) override { return CURITimemarksBase::get_Count(pVal); }
  STDMETHOD(GetIndicesFromTime)(DOUBLE StartTime, DOUBLE EndTime, LONG* First, LONG* Last) override {
    return CURITimemarksBase::GetIndicesFromTime(StartTime, EndTime, First, Last);
  }
  STDMETHOD(get__NewEnum)(IUnknown** pVal) override { return CURITimemarksBase::get__NewEnum(pVal); }

 private:
  std::vector<BookmarkEntry> entries_;  // under the object lock
};

class CURIBookmark : public CComObjectRootEx<CComMultiThreadModel>,
                     public CMemoryRelease,
                     public LegacyDispatch<IBookmark>,
                     public LegacyDispatch<ITimemark>,
                     public URI_ISupportErrorInfoImpl<IBookmark> {
 public:
  CURIBookmark(CURIBookmarks* collection, const BookmarkEntry& entry, LONG index);

  BEGIN_COM_MAP(CURIBookmark)
  COM_INTERFACE_ENTRY(IBookmark)
  COM_INTERFACE_ENTRY2(IDispatch, IBookmark)
  COM_INTERFACE_ENTRY(ITimemark)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  STDMETHOD(get_Name)(BSTR* pVal) override;
  STDMETHOD(get_Parent)(IBookmarks** pVal) override;
  STDMETHOD(get_Time)(DOUBLE* pVal) override;
  STDMETHOD(get_Index)(LONG* pVal) override;
  // E_NOTIMPL.
  STDMETHOD(Remove)() override;

 private:
  CURIBookmarks* collection_;
  double time_;
  Bstr text_;
  LONG index_;
};

}  // namespace sorv::legacy
