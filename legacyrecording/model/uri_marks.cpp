// Trigger infos, markers and bookmarks.
#include "model/uri_marks.h"

#include <algorithm>

namespace sorv::legacy {

namespace {

// A new item of class T (made with args after the collection), handed out
// as I; it holds the collection while it lives.
template <class T, class I, class Collection, class... Args>
HRESULT NewItem(Collection* collection, I** out, Args&&... args) {
  *out = nullptr;
  // The cast goes through ITimemarks because a collection reaches IUnknown through more than one
  // base, so a direct cast would be ambiguous.
  auto* item = new CURIHoldingObject<T>(static_cast<IUnknown*>(static_cast<ITimemarks*>(collection)), collection,
                                        std::forward<Args>(args)...);
  return item->QueryInterface(PLATFORM_UUIDOF(I), reinterpret_cast<void**>(out));
}

}  // namespace

// ---- Trigger infos --------------------------------------------------------------

void CURITriggerInfos::Insert(double time, LONG source, const OLECHAR* name, CURIChannelInfo* channel) {
  // The entry and its string are built before the lock is taken, so the lock covers just the
  // search and the insert. A null name is stored as an empty string.
  TriggerEntry entry{channel, time, Bstr(name ? name : u""), source};
  ObjectLock lock(this);
  // With times 1.0, 2.0, 2.0, 3.0 a new 2.0 gets position 3: mid 2 holds 2.0, so lo becomes 3; mid
  // 3 holds 3.0, so hi becomes 3. Search and insert must share one lock, or another insert could
  // make the position stale before it is used.
  const size_t at = SortedInsertPosition(entries_, time, [](const TriggerEntry& e) { return e.time; });
  entries_.insert(entries_.begin() + static_cast<std::ptrdiff_t>(at), std::move(entry));
}

LONG CURITriggerInfos::EntryCount() {
  ObjectLock lock(this);
  return static_cast<LONG>(entries_.size());
}

double CURITriggerInfos::EntryTime(LONG index) {
  ObjectLock lock(this);
  // The index is 1-based. The range check and the read share one lock, so the size tested is the
  // size read from.
  return index >= 1 && index <= static_cast<LONG>(entries_.size()) ? entries_[index - 1].time : 0.0;
}

STDMETHODIMP CURITriggerInfos::get_Item(LONG Index, IUnknown** pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return ATL::ComGuard([&]() -> HRESULT {
    // The entry is copied out under the lock, which is released before NewItem runs, so no object
    // is created or queried while the collection is locked.
    TriggerEntry entry{};
    {
      ObjectLock lock(this);
      if (Index <= 0 || Index > static_cast<LONG>(entries_.size())) return S_OK;
      entry = entries_[Index - 1];
    }
    // The item keeps the values and the Index of this moment: a later Insert at an earlier time
    // shifts the entry in the collection but not the Index of this item.
    return NewItem<CURITriggerInfo>(this, pVal, entry, Index);
  });
}

CURITriggerInfo::CURITriggerInfo(CURITriggerInfos* collection, const TriggerEntry& entry, LONG index)
    : collection_(collection),
      channel_(entry.channel),
      time_(entry.time),
      name_(entry.name),
      source_(entry.source),
      index_(index) {}

STDMETHODIMP CURITriggerInfo::get_Time(DOUBLE* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = time_;
  return S_OK;
}

STDMETHODIMP CURITriggerInfo::get_Index(LONG* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = index_;
  return S_OK;
}

STDMETHODIMP CURITriggerInfo::get_Parent(ITriggerInfos** pVal) {
  if (pVal == nullptr) return E_POINTER;
  return HandOut(collection_, pVal);
}

STDMETHODIMP CURITriggerInfo::get_Source(zelTriggerSource* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = static_cast<zelTriggerSource>(source_);
  return S_OK;
}

STDMETHODIMP CURITriggerInfo::get_Name(BSTR* pVal) {
  if (pVal == nullptr) return E_POINTER;
  return name_.CopyTo(pVal);
}

STDMETHODIMP CURITriggerInfo::get_ChannelInfo(IChannelInfo** pVal) {
  if (pVal == nullptr) return E_POINTER;
  return HandOut(channel_, pVal);
}

// ---- Markers --------------------------------------------------------------------

LONG CURIMarkers::EntryCount() {
  ObjectLock lock(this);
  return static_cast<LONG>(times_.size());
}

double CURIMarkers::EntryTime(LONG index) {
  ObjectLock lock(this);
  return index >= 1 && index <= static_cast<LONG>(times_.size()) ? times_[index - 1] : 0.0;
}

STDMETHODIMP CURIMarkers::get_Item(LONG Index, IUnknown** pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  if (Index <= 0 || Index > EntryCount()) return E_INVALIDARG;
  // Asks for IMarker, so pVal receives the marker's IMarker pointer; the cast works because every
  // COM interface begins with the IUnknown methods. Only the index is passed on, as the marker
  // stores no time of its own.
  return ATL::ComGuard([&] { return NewItem<CURIMarker>(this, reinterpret_cast<IMarker**>(pVal), Index); });
}

STDMETHODIMP CURIMarkers::Add(DOUBLE dTime) {
  return ATL::ComGuard([&]() -> HRESULT {
    ObjectLock lock(this);
    // The comparison is exact, so 1.0 and 1.0000001 are two markers. Lookup and insert share one
    // lock, so two threads adding the same time can't both insert it. A duplicate also answers
    // S_OK, so the caller can't tell whether a marker was added.
    if (std::find(times_.begin(), times_.end(), dTime) != times_.end()) return S_OK;
    const size_t at = SortedInsertPosition(times_, dTime, [](double t) { return t; });
    times_.insert(times_.begin() + static_cast<std::ptrdiff_t>(at), dTime);
    return S_OK;
  });
}

// The answer follows the position, not the mark: with times 1.0 and 3.0 the marker of index 2
// answers 3.0, and after Add(2.0) the same object answers 2.0.
STDMETHODIMP CURIMarker::get_Time(DOUBLE* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = collection_->EntryTime(index_);
  return S_OK;
}

STDMETHODIMP CURIMarker::get_Index(LONG* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = index_;
  return S_OK;
}

STDMETHODIMP CURIMarker::get_Parent(IMarkers** pVal) {
  if (pVal == nullptr) return E_POINTER;
  HandOut(collection_, pVal);
  return S_OK;
}

// ---- Bookmarks ------------------------------------------------------------------

size_t CURIBookmarks::Insert(double time, const OLECHAR* text) {
  BookmarkEntry entry{time, Bstr(text ? text : u"")};
  ObjectLock lock(this);
  const size_t at = SortedInsertPosition(entries_, time, [](const BookmarkEntry& e) { return e.time; });
  entries_.insert(entries_.begin() + static_cast<std::ptrdiff_t>(at), std::move(entry));
  return at;
}

LONG CURIBookmarks::EntryCount() {
  ObjectLock lock(this);
  return static_cast<LONG>(entries_.size());
}

double CURIBookmarks::EntryTime(LONG index) {
  ObjectLock lock(this);
  return index >= 1 && index <= static_cast<LONG>(entries_.size()) ? entries_[index - 1].time : 0.0;
}

STDMETHODIMP CURIBookmarks::get_Item(LONG Index, IUnknown** pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return ATL::ComGuard([&]() -> HRESULT {
    BookmarkEntry entry{};
    {
      ObjectLock lock(this);
      if (Index <= 0 || Index > static_cast<LONG>(entries_.size())) return S_OK;
      entry = entries_[Index - 1];
    }
    return NewItem<CURIBookmark>(this, pVal, entry, Index);
  });
}

STDMETHODIMP CURIBookmarks::get_Item(LONG Index, IBookmark** pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  ComPtr<IUnknown> item;
  // &item is an IUnknown**, which selects the other overload. Its S_OK with null for an index out
  // of range is returned as it is by the next check, so QueryInterface never runs on a null item.
  const HRESULT hr = get_Item(Index, &item);
  if (FAILED(hr) || !item) return hr;
  return item->QueryInterface(IID_IBookmark, reinterpret_cast<void**>(pVal));
}

STDMETHODIMP CURIBookmarks::Add(DOUBLE dTime, BSTR strBookmark, IBookmark** pVal) {
  // Tested before Insert, so a null pVal leaves the collection unchanged.
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  // Insert answers a 0-based position while Item counts from 1: a bookmark of 2.0 put between 1.0
  // and 3.0 lands at position 1 and is fetched as Item 2.
  return ATL::ComGuard([&] { return get_Item(static_cast<LONG>(Insert(dTime, strBookmark) + 1), pVal); });
}

CURIBookmark::CURIBookmark(CURIBookmarks* collection, const BookmarkEntry& entry, LONG index)
    : collection_(collection), time_(entry.time), text_(entry.text), index_(index) {}

STDMETHODIMP CURIBookmark::get_Name(BSTR* pVal) {
  if (pVal == nullptr) return E_POINTER;
  return text_.CopyTo(pVal);
}

STDMETHODIMP CURIBookmark::get_Parent(IBookmarks** pVal) {
  if (pVal == nullptr) return E_POINTER;
  return HandOut(collection_, pVal);
}

STDMETHODIMP CURIBookmark::get_Time(DOUBLE* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = time_;
  return S_OK;
}

STDMETHODIMP CURIBookmark::get_Index(LONG* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = index_;
  return S_OK;
}

STDMETHODIMP CURIBookmark::Remove() { return E_NOTIMPL; }

}  // namespace sorv::legacy
