// The legacy recording.
#include "model/uri_recording.h"

#include <cmath>

#include "model/export_binder.h"

namespace sorv::legacy {

namespace {

// Makes *slot on first use (a child of the recording) and returns it.
template <class T>
T* MadeOnce(T*& slot, IUnknown* recording) {
  // The caller must hold the recording's object lock: the null test and the store are separate
  // steps, so two threads here without it could each make a collection and one would leak.
  if (slot == nullptr) slot = new CURIChildObject<T>(recording);
  return slot;
}

HRESULT CopyText(const Bstr& text, BSTR* out) {
  // Carries the null check for the string getters, which lock and pass their out pointer straight
  // through.
  if (out == nullptr) return E_POINTER;
  return text.CopyTo(out);
}

}  // namespace

// The groups are made here, not on first use, so AddChannelGroup and get_ChannelGroups can use
// groups_ without a null test or the lock that MadeOnce needs.
CURIRecording::CURIRecording() { groups_ = new CURIChildObject<CURIChannelGroups>(Interface()); }

CURIRecording::~CURIRecording() { ReleaseCollections(); }

// The collections are plain pointers owned by the recording. Setting each to null after its delete
// makes a second call, such as the destructor's, do nothing, since deleting null has no effect.
void CURIRecording::ReleaseCollections() noexcept {
  delete groups_;
  groups_ = nullptr;
  delete triggers_;
  triggers_ = nullptr;
  delete markers_;
  markers_ = nullptr;
  delete bookmarks_;
  bookmarks_ = nullptr;
  delete physical_;
  physical_ = nullptr;
}

void CURIRecording::AddChannelGroup(CURIChannelGroup* group) { groups_->Append(group); }

CURITriggerInfos* CURIRecording::TriggerCollection() {
  ObjectLock lock(this);
  return MadeOnce(triggers_, Interface());
}

void CURIRecording::AddTriggerInfo(double time, LONG source, const OLECHAR* name, CURIChannelInfo* channel) {
  TriggerCollection()->Insert(time, source, name, channel);
}

// The lock covers only finding or making the collection; the insertion runs after it is released.
// The pointer stays good because a collection, once made, is kept until ReleaseCollections.
void CURIRecording::AddMarker(double time) {
  CURIMarkers* markers;
  {
    ObjectLock lock(this);
    markers = MadeOnce(markers_, Interface());
  }
  markers->Add(time);
}

void CURIRecording::AddBookmark(double time, const OLECHAR* text) {
  CURIBookmarks* bookmarks;
  {
    ObjectLock lock(this);
    bookmarks = MadeOnce(bookmarks_, Interface());
  }
  bookmarks->Insert(time, text);
}

void CURIRecording::SetPhysicalChannels(CURIPhysicalChannels* channels) {
  ObjectLock lock(this);
  // The first set wins. A later one is deleted at once, because the call has taken ownership of
  // it, so a caller must not use its pointer afterwards unless it knows that none was set before.
  if (physical_ == nullptr)
    physical_ = channels;
  else
    delete channels;
}

CURIPhysicalChannels* CURIRecording::PhysicalChannels() {
  ObjectLock lock(this);
  return physical_;
}

void CURIRecording::SetNames(const OLECHAR* title, const OLECHAR* location, const OLECHAR* extension,
                             const OLECHAR* comment, const OLECHAR* xUnits) {
  auto text = [](const OLECHAR* s) { return Bstr(s ? s : u""); };
  // The five copies are built before the lock is taken, so under it there are only moves and the
  // strings change together.
  Bstr t = text(title), l = text(location), e = text(extension), c = text(comment), x = text(xUnits);
  ObjectLock lock(this);
  title_ = std::move(t);
  location_ = std::move(l);
  extension_ = std::move(e);
  comment_ = std::move(c);
  xUnits_ = std::move(x);
}

void CURIRecording::SetXUnits(const OLECHAR* xUnits) {
  Bstr x(xUnits ? xUnits : u"");
  ObjectLock lock(this);
  xUnits_ = std::move(x);
}

void CURIRecording::SetComment(const OLECHAR* text) {
  Bstr c(text ? text : u"");
  ObjectLock lock(this);
  comment_ = std::move(c);
}

void CURIRecording::SetStartTime(LONG year, LONG yearDay, double seconds) {
  const RecordingApi& api = BindRecordingApi();
  // Both conversions are needed for the round trip from UTC to local time and back, so the triple
  // is normalised only when both are bound.
  if (api.recordingTimeToLocalTime && api.localTimeToRecordingTime) {
    // The conversions write through their pointers, so they work on copies. If the first succeeds
    // and the second fails, y, d and s hold a local time, and the UTC triple passed in is stored
    // instead.
    LONG y = year, d = yearDay;
    double s = seconds;
    if (SUCCEEDED(api.recordingTimeToLocalTime(&y, &d, &s)) && SUCCEEDED(api.localTimeToRecordingTime(&y, &d, &s))) {
      year = y;
      yearDay = d;
      seconds = s;
    }
  }
  ObjectLock lock(this);
  startYear_ = year;
  startDay_ = yearDay;
  startSeconds_ = seconds;
}

void CURIRecording::SetLocalStartTime(LONG year, LONG yearDay, double seconds) {
  const RecordingApi& api = BindRecordingApi();
  // One conversion is enough here, as the input is local already. Without it the local triple is
  // stored unconverted.
  if (api.localTimeToRecordingTime) {
    LONG y = year, d = yearDay;
    double s = seconds;
    if (SUCCEEDED(api.localTimeToRecordingTime(&y, &d, &s))) {
      year = y;
      yearDay = d;
      seconds = s;
    }
  }
  ObjectLock lock(this);
  startYear_ = year;
  startDay_ = yearDay;
  startSeconds_ = seconds;
}

// Reads the three values under one lock, so a caller can't get the year of one start with the day
// or seconds of another. The pointers must not be null.
void CURIRecording::StartTriple(LONG* year, LONG* yearDay, double* seconds) {
  ObjectLock lock(this);
  *year = startYear_;
  *yearDay = startDay_;
  *seconds = startSeconds_;
}

STDMETHODIMP CURIRecording::get_Title(BSTR* pVal) {
  ObjectLock lock(this);
  return CopyText(title_, pVal);
}

// Accepts the new title and drops it: the call succeeds, yet get_Title goes on returning the
// stored one. The setters for write protection and the UTC start do the same with their values.
STDMETHODIMP CURIRecording::put_Title(BSTR) { return S_OK; }

// The recording is the top of the model, so its parent is null with S_OK and callers must test the
// pointer as well as the result.
STDMETHODIMP CURIRecording::get_Parent(IDispatch** pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return S_OK;
}

STDMETHODIMP CURIRecording::get_Location(BSTR* pVal) {
  ObjectLock lock(this);
  return CopyText(location_, pVal);
}

STDMETHODIMP CURIRecording::get_Extension(BSTR* pVal) {
  ObjectLock lock(this);
  return CopyText(extension_, pVal);
}

STDMETHODIMP CURIRecording::get_ChannelGroups(IChannelGroups** pVal) {
  if (pVal == nullptr) return E_POINTER;
  return HandOut(groups_, pVal);
}

STDMETHODIMP CURIRecording::get_WriteProtect(VARIANT_BOOL* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = VARIANT_TRUE;
  return S_OK;
}

STDMETHODIMP CURIRecording::put_WriteProtect(VARIANT_BOOL) { return S_OK; }

STDMETHODIMP CURIRecording::get_TotalSize(LONG* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = 0;
  // With no API bound, or none with this export, the size is 0 and the call still succeeds. The
  // limits -1e200 and 1e200 are the same extremes Edge starts from, wide enough to take in the
  // whole recording.
  const RecordingApi* api = BoundRecordingApi();
  if (api == nullptr || api->getEstimatedTotalSize == nullptr) return S_OK;
  return api->getEstimatedTotalSize(this, -1e200, 1e200, pVal);
}

STDMETHODIMP CURIRecording::get_XUnits(BSTR* pVal) {
  ObjectLock lock(this);
  return CopyText(xUnits_, pVal);
}

STDMETHODIMP CURIRecording::get_UTCYear(SHORT* pVal) {
  if (pVal == nullptr) return E_POINTER;
  // The stored year is a LONG and is narrowed to the SHORT of the interface; a year such as 1999
  // fits unchanged.
  ObjectLock lock(this);
  *pVal = static_cast<SHORT>(startYear_);
  return S_OK;
}

STDMETHODIMP CURIRecording::put_UTCYear(SHORT) { return S_OK; }

STDMETHODIMP CURIRecording::get_UTCYearDay(SHORT* pVal) {
  if (pVal == nullptr) return E_POINTER;
  ObjectLock lock(this);
  *pVal = static_cast<SHORT>(startDay_);
  return S_OK;
}

STDMETHODIMP CURIRecording::put_UTCYearDay(SHORT) { return S_OK; }

STDMETHODIMP CURIRecording::get_UTCTimeOfDay(DOUBLE* pVal) {
  if (pVal == nullptr) return E_POINTER;
  ObjectLock lock(this);
  *pVal = startSeconds_;
  return S_OK;
}

STDMETHODIMP CURIRecording::put_UTCTimeOfDay(DOUBLE) { return S_OK; }

STDMETHODIMP CURIRecording::get_Acquiring(VARIANT_BOOL* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = VARIANT_FALSE;
  return S_OK;
}

STDMETHODIMP CURIRecording::get_CanBeReviewed(VARIANT_BOOL* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = VARIANT_TRUE;
  return S_OK;
}

HRESULT CURIRecording::Edge(bool first, double* time) {
  *time = first ? 1e200 : -1e200;
  ComPtr<IChannelGroups> groups;
  HRESULT hr = get_ChannelGroups(&groups);
  if (FAILED(hr)) return hr;
  if (!groups) return E_POINTER;
  LONG count = 0;
  groups->get_Count(&count);
  // Items are numbered from 1, so the last index is count itself. A group that can't be fetched is
  // left out of the result and does not fail the call.
  for (LONG i = 1; i <= count; ++i) {
    ComPtr<IChannelGroup> group;
    if (FAILED(groups->get_Item(i, &group)) || !group) continue;
    double t = 0.0;
    if (first) {
      group->get_StartTime(&t);
      *time = std::min(*time, t);
    } else {
      group->get_EndTime(&t);
      *time = std::max(*time, t);
    }
  }
  return S_OK;
}

STDMETHODIMP CURIRecording::get_StartTime(DOUBLE* pVal) {
  if (pVal == nullptr) return E_POINTER;
  return Edge(true, pVal);
}

STDMETHODIMP CURIRecording::get_EndTime(DOUBLE* pVal) {
  if (pVal == nullptr) return E_POINTER;
  return Edge(false, pVal);
}

STDMETHODIMP CURIRecording::get_Duration(DOUBLE* pVal) {
  if (pVal == nullptr) return E_POINTER;
  // With the ends -2.0 and 5.0 the duration is 7.0; without groups it is -1e200 - 1e200 = -2e200.
  // The out value is written on failure too, so callers must check the result first.
  double start = 0.0, end = 0.0;
  HRESULT hr = get_StartTime(&start);
  if (SUCCEEDED(hr)) hr = get_EndTime(&end);
  *pVal = end - start;
  return hr;
}

STDMETHODIMP CURIRecording::get_TimePerDivisionHint(DOUBLE* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = 1.0;
  return S_OK;
}

// Serves both date getters, which differ only in the flag passed on. The date is zeroed before
// anything can fail, and a missing conversion gives E_NOTIMPL.
HRESULT CURIRecording::Date(bool local, DATE* date) {
  if (date == nullptr) return E_POINTER;
  *date = 0.0;
  const RecordingApi& api = BindRecordingApi();
  if (api.recordingTimeToDATE == nullptr) return E_NOTIMPL;
  LONG year, day;
  double seconds;
  // Takes a copy of the start, so the lock is already released when the conversion is called.
  StartTriple(&year, &day, &seconds);
  return api.recordingTimeToDATE(year, day, seconds, local ? VARIANT_TRUE : VARIANT_FALSE, date);
}

STDMETHODIMP CURIRecording::get_UTCDate(DATE* pVal) { return Date(false, pVal); }

STDMETHODIMP CURIRecording::get_LocalDate(DATE* pVal) { return Date(true, pVal); }

STDMETHODIMP CURIRecording::get_Comment(BSTR* pVal) {
  ObjectLock lock(this);
  return CopyText(comment_, pVal);
}

STDMETHODIMP CURIRecording::put_Comment(BSTR) { return S_OK; }

STDMETHODIMP CURIRecording::get_Collection(zelRecordingCollection rcType, IUnknown** pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  // The mark collections may be made inside this call, and new can throw, so the whole switch runs
  // within ComGuard.
  return ATL::ComGuard([&]() -> HRESULT {
    switch (static_cast<ULONG>(rcType)) {
      case 1: {
        // Gives the same object as get_ChannelGroups, by way of that method.
        ComPtr<IChannelGroups> groups;
        const HRESULT hr = get_ChannelGroups(&groups);
        if (FAILED(hr)) return hr;
        return HandOut(groups.Get(), pVal);
      }
      // Asking for marks makes an empty collection if the reader has added none, so a recording
      // without marks still has one to hand out. Bookmarks and triggers work alike.
      case zelRecColMarkers: {
        ObjectLock lock(this);
        return HandOut(static_cast<ITimemarks*>(MadeOnce(markers_, Interface())), pVal);
      }
      case zelRecColBookmarks: {
        ObjectLock lock(this);
        return HandOut(static_cast<ITimemarks*>(MadeOnce(bookmarks_, Interface())), pVal);
      }
      case zelRecColTriggers: {
        ObjectLock lock(this);
        return HandOut(static_cast<ITimemarks*>(MadeOnce(triggers_, Interface())), pVal);
      }
      // Physical channels are not made on demand: this hands out what SetPhysicalChannels stored.
      case static_cast<ULONG>(zelRecColPhysicalChannelConfig): {
        ObjectLock lock(this);
        return HandOut(physical_, pVal);
      }
      // An unknown collection type is no error: the caller gets S_OK and the null set above.
      default:
        return S_OK;
    }
  });
}

// Reports success without removing anything.
STDMETHODIMP CURIRecording::Remove() { return S_OK; }

}  // namespace sorv::legacy
