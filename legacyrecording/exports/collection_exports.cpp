// Searches of a recording's mark collections by time.
#include <algorithm>
#include <cmath>

#include "exports/exports.h"
#include "exports/void_number.h"

namespace sorv::legacy {

namespace {

// An item that cannot be had, or that is no ITimemark, counts as time 0.0 and raises no error.
double TimeOf(ITimemarks* marks, LONG index) {
  ComPtr<IUnknown> item;
  ComPtr<ITimemark> mark;
  double time = 0.0;
  if (SUCCEEDED(marks->get_Item(index, &item)) && item &&
      SUCCEEDED(item->QueryInterface(IID_ITimemark, reinterpret_cast<void**>(&mark))) && mark)
    mark->get_Time(&time);
  return time;
}

double TimeOf(IBookmarks* marks, LONG index) {
  ComPtr<IBookmark> mark;
  double time = 0.0;
  if (SUCCEEDED(marks->get_Item(index, &mark)) && mark) mark->get_Time(&time);
  return time;
}

// The tolerance is absolute. Neighbouring doubles near 1.0 already lie about 2.2e-16 apart, so
// except for times very close to zero this holds for identical values only.
bool Equal(double a, double b) { return std::fabs(a - b) < 1e-20; }

// The index Direction picks around item i (time t) for Time, by the rules
// of FindItemFromTimeCollection; 0 for none.
LONG Pick(LONG i, double t, double time, LONG direction) {
  // With items at 1, 2 and 3 and Time 2, i is 2 and the directions 1, 0 and -1 give 3, 2 and 1.
  // With Time 2.5, i is 3 and they give 3, 0 and 2. The result can be 0 or one past the last item,
  // so callers check the range before they use it.
  if (direction > 0) return Equal(t, time) ? i + 1 : i;
  // An item already before Time comes from a backward search and is the answer itself; otherwise i
  // is at or after Time and the answer is the one before it.
  if (direction < 0) return t < time && !Equal(t, time) ? i : i - 1;
  return Equal(t, time) ? i : 0;
}

}  // namespace

}  // namespace sorv::legacy

using namespace sorv::legacy;

HRESULT STDAPICALLTYPE LegacyRecording::GetEventTimesFromCollection(IRecording* Recording,
                                                                    zelRecordingCollection Collection, DOUBLE StartTime,
                                                                    DOUBLE EndTime, LONG Count, SAFEARRAY** Items) {
  if (Items == nullptr) return E_POINTER;
  *Items = nullptr;
  if (Recording == nullptr) return E_POINTER;
  if (Count < 0) return E_INVALIDARG;
  return ATL::ComGuard([&]() -> HRESULT {
    HRESULT hr = S_OK;
    // A void bound stands for the recording's own start or end. The parameter itself is
    // overwritten, so keep and the index search below see the real time.
    if (IsVoidValue(StartTime) && FAILED(hr = Recording->get_StartTime(&StartTime))) return hr;
    if (IsVoidValue(EndTime) && FAILED(hr = Recording->get_EndTime(&EndTime))) return hr;
    ComPtr<IUnknown> collection;
    hr = Recording->get_Collection(Collection, &collection);
    if (FAILED(hr)) return hr;
    if (!collection) return S_OK;
    std::vector<double> times;
    auto keep = [&](double t) {
      // Both bounds are inclusive, and Count limits the times kept, not the items looked at.
      if (StartTime <= t && t <= EndTime && static_cast<LONG>(times.size()) < Count) times.push_back(t);
    };
    if (Collection == zelRecColBookmarks) {
      ComPtr<IBookmarks> bookmarks;
      LONG n = 0;
      if (SUCCEEDED(collection->QueryInterface(IID_IBookmarks, reinterpret_cast<void**>(&bookmarks))) && bookmarks)
        bookmarks->get_Count(&n);
      // Bookmarks are scanned from item 1, without an index search; the loop ends early once Count
      // times are kept.
      for (LONG i = 1; i <= n && static_cast<LONG>(times.size()) < Count; ++i) keep(TimeOf(bookmarks, i));
    } else if (Collection == zelRecColMarkers || Collection == zelRecColVoicemarks || Collection == zelRecColTriggers) {
      ComPtr<ITimemarks> marks;
      LONG first = -1, last = -1;
      // If the interface or the search gives nothing, first stays -1 and the loop is skipped. The
      // times found still pass through keep, which checks them against the bounds again.
      if (SUCCEEDED(collection->QueryInterface(IID_ITimemarks, reinterpret_cast<void**>(&marks))) && marks)
        marks->GetIndicesFromTime(StartTime, EndTime, &first, &last);
      if (first > 0)
        for (LONG i = first; i <= last && static_cast<LONG>(times.size()) < Count; ++i) keep(TimeOf(marks, i));
    }
    // No match is a success with *Items null, not an empty array. A Collection value outside the
    // four handled above ends here too.
    if (times.empty()) return S_OK;
    SAFEARRAY* array = SafeArrayCreateVector(VT_R8, 0, static_cast<ULONG>(times.size()));
    if (array == nullptr) return E_OUTOFMEMORY;
    std::copy(times.begin(), times.end(), static_cast<double*>(array->pvData));
    *Items = array;
    return S_OK;
  });
}

HRESULT STDAPICALLTYPE LegacyRecording::FindItemFromTimeCollection(IRecording* Recording,
                                                                   zelRecordingCollection Collection, DOUBLE Time,
                                                                   LONG Direction, IUnknown** Result) {
  if (Result == nullptr) return E_POINTER;
  *Result = nullptr;
  if (Recording == nullptr) return E_POINTER;
  // Only the sign of Direction matters: forward, backward, or 0 for an item exactly at Time.
  const LONG direction = Direction < 0 ? -1 : Direction > 0 ? 1 : 0;
  return ATL::ComGuard([&]() -> HRESULT {
    double start = 0.0, end = 0.0;
    HRESULT hr = Recording->get_StartTime(&start);
    if (SUCCEEDED(hr)) hr = Recording->get_EndTime(&end);
    if (FAILED(hr)) return hr;
    ComPtr<IUnknown> collection;
    hr = Recording->get_Collection(Collection, &collection);
    if (FAILED(hr) || !collection) return hr;

    ComPtr<ITimemarks> marks;
    ComPtr<IBookmarks> bookmarks;
    // The interface the collection answers to chooses the branch, not the Collection value.
    if (SUCCEEDED(collection->QueryInterface(IID_ITimemarks, reinterpret_cast<void**>(&marks))) && marks) {
      LONG count = 0, first = -1, last = -1;
      marks->get_Count(&count);
      // Searches from Time to the end of the recording, so first is the nearest candidate at or
      // after Time.
      marks->GetIndicesFromTime(Time, end, &first, &last);
      LONG i = first;
      // With nothing at or after Time, only a backward search can still succeed. It takes the last
      // item between the start and Time: with marks at 1 and 2 and Time 5, i becomes 2 and Pick
      // keeps it.
      if (first <= 0) {
        if (direction >= 0) return S_OK;
        marks->GetIndicesFromTime(start, Time, &first, &last);
        if (last <= 0) return S_OK;
        i = last;
      }
      const LONG index = Pick(i, TimeOf(marks, i), Time, direction);
      // Pick stepped off either end of the collection: success with a null *Result.
      if (index < 1 || index > count) return S_OK;
      return marks->get_Item(index, Result);
    }
    if (SUCCEEDED(collection->QueryInterface(IID_IBookmarks, reinterpret_cast<void**>(&bookmarks))) && bookmarks) {
      LONG count = 0;
      bookmarks->get_Count(&count);
      // Stops at the first bookmark not before Time, which relies on the bookmarks being in
      // ascending time order.
      LONG i = 1;
      while (i <= count && TimeOf(bookmarks, i) < Time) ++i;
      LONG index = 0;
      // When all bookmarks lie before Time, a backward search takes the last one and the others
      // find nothing. An empty collection gives 0 either way.
      if (i > count)
        index = direction < 0 ? count : 0;
      else
        index = Pick(i, TimeOf(bookmarks, i), Time, direction);
      if (index < 1 || index > count) return S_OK;
      ComPtr<IBookmark> mark;
      hr = bookmarks->get_Item(index, &mark);
      if (FAILED(hr) || !mark) return hr;
      // QueryInterface gives the caller a reference of its own; the one in mark is released on
      // return.
      return mark->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(Result));
    }
    return S_OK;
  });
}
