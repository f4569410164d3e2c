// A recorder's part of saving a recording: the sweeps and time areas a save
// request asks for, each item saved through its SaveToStorage.
#include <cmath>

#include "model/recording_model.h"
#include "model/xml_helpers.h"
#include "runtime/diagnostics.h"

namespace sorv::model {

using runtime::DiagnosticsAssert;
using runtime::kAssertInternal;

namespace {

// The kinds an item saves itself as.
constexpr LONG kSaveFragment = 1;
constexpr LONG kSaveSweep = 2;

// A request that cannot answer counts as not aborted, so the save goes on.
bool IsAborted(ISaveRecording* request) {
  VARIANT_BOOL aborted = VARIANT_FALSE;
  return SUCCEEDED(request->get_Aborted(&aborted)) && aborted != VARIANT_FALSE;
}

}  // namespace

// Walks the request's segments, counted from 1, and hands each to SaveSweep or SaveArea. The first
// failed save ends the walk with its error, while an abort ends it with S_OK and keeps what was
// saved so far.
HRESULT DataRecorderBase::FillSaveInfo(ISaveRecording* request, SaveInfoBase* info,
                                       ISaveRecordingCallback* callback) {
  if (request == nullptr || info == nullptr) return ReportError(E_POINTER);
  return ATL::ComGuard([&]() -> HRESULT {
    // The list position where a time area starts looking for sweeps. SaveSweep moves it on, so
    // after sweep 3 has been saved a later area starts at sweep 4 and does not write sweep 3
    // again.
    LONG nextSweep = 1;
    const LONG nextFragment = 1;  // areas never advance it
    DataRecorderSweepsBase* sweeps = GetSweepList(DataSourceSelect_Sweeps);
    DataRecorderSweepsBase* fragments = GetSweepList(DataSourceSelect_Continuous);
    if (sweeps) {
      double duration = UnsetDouble(), triggerPosition = UnsetDouble();
      sweeps->GetSweepSettings(&duration, &triggerPosition);
      info->SetSweepSettings(duration, triggerPosition);
    }
    SaveDataType dataType = static_cast<SaveDataType>(0);
    HRESULT hr = request->get_DataType(&dataType);
    if (FAILED(hr)) return hr;
    LONG count = 0;
    hr = request->get_SegmentCount(&count);
    if (FAILED(hr)) return hr;
    for (LONG i = 1; i <= count; ++i) {
      ATL::ComPtr<ISaveSegment> segment;
      if (FAILED(request->GetSegment(i, &segment)) || !segment) continue;
      SaveSegmentType type = static_cast<SaveSegmentType>(0);
      segment->get_SegmentType(&type);
      if (type == SaveSegmentType_Sweep) {
        if (dataType & SaveDataType_Sweep) hr = SaveSweep(segment, request, info, callback, i, &nextSweep);
      } else if (type == SaveSegmentType_TimeArea) {
        // If an end stays unset, it passes both comparisons in SaveArea as NaN, then gives
        // kNoSample there, so nothing is saved for the area.
        double areaStart = UnsetDouble(), areaEnd = UnsetDouble();
        segment->get_AreaStartTime(&areaStart);
        segment->get_AreaEndTime(&areaEnd);
        if (dataType & SaveDataType_Sweep)
          hr = SaveArea(sweeps, kSaveSweep, nextSweep, areaStart, areaEnd, request, info, callback, i);
        if (SUCCEEDED(hr) && (dataType & SaveDataType_Continuous))
          hr = SaveArea(fragments, kSaveFragment, nextFragment, areaStart, areaEnd, request, info, callback, i);
      }
      if (FAILED(hr)) return hr;
      // Checked once a segment is done, so an abort never skips the first one.
      if (IsAborted(request)) break;
    }
    return S_OK;
  });
}

HRESULT DataRecorderBase::SaveSweep(ISaveSegment* segment, ISaveRecording* request, SaveInfoBase* info,
                                    ISaveRecordingCallback* callback, LONG segmentIndex, LONG* nextSweep) {
  LONG number = 0;
  segment->get_SweepNumber(&number);
  if (UseABACombiner()) return SaveABASweep(number, request, info, callback, segmentIndex);
  DataRecorderSweepsBase* sweeps = GetSweepList(DataSourceSelect_Sweeps);
  CModelPtr<DataRecorderSweepBase> sweep = sweeps ? sweeps->GetSweep(number) : nullptr;
  // A sweep that is not there is passed over with S_OK, so the other segments are still saved.
  if (!sweep) return S_OK;
  double triggerTime = UnsetDouble();
  segment->get_SweepTriggerTime(&triggerTime);
  // The number alone may name another sweep than the one asked for, so a given trigger time must
  // match too. On a mismatch nextSweep stays as it was.
  if (!MatchesSweepTriggerTime(triggerTime, sweep)) return S_OK;
  *nextSweep = number + 1;
  const SweepTiming timing = sweep->GetTiming();
  info->AddSegment(number, timing.start, sweep->GetEndTime(), segmentIndex);
  return sweep->SaveToStorage(kSaveSweep, request, info, callback, 1, timing.Samples());
}

// Here sweep 1 stands for the whole recorded time, from GetFirstTime to GetLastTime, and is saved
// from both lists. It adds that range as segment 1 before SaveArea adds the parts.
HRESULT DataRecorderBase::SaveABASweep(LONG sweepNumber, ISaveRecording* request, SaveInfoBase* info,
                                       ISaveRecordingCallback* callback, LONG segmentIndex) {
  if (sweepNumber != 1) {
    DiagnosticsAssert(SORV_SOURCE_FILE, __LINE__, "nSweepIndex == 1", kAssertInternal);
    return S_OK;
  }
  const double from = GetFirstTime();
  const double to = GetLastTime();
  info->AddSegment(1, from, to, segmentIndex);
  HRESULT hr = SaveArea(GetSweepList(DataSourceSelect_Sweeps), kSaveSweep, 1, from, to, request, info, callback,
                        segmentIndex);
  if (SUCCEEDED(hr))
    hr = SaveArea(GetSweepList(DataSourceSelect_Continuous), kSaveFragment, 1, from, to, request, info, callback,
                  segmentIndex);
  return hr;
}

// Saves the part of each listed item that falls within the area. The list must be in order of
// start time, because the walk stops at the first item that starts after the area.
HRESULT DataRecorderBase::SaveArea(DataRecorderSweepsBase* list, LONG kind, LONG firstPosition, double areaStart,
                                   double areaEnd, ISaveRecording* request, SaveInfoBase* info,
                                   ISaveRecordingCallback* callback, LONG segmentIndex) {
  if (list == nullptr) return S_OK;
  for (long position = firstPosition < 1 ? 1 : firstPosition; position <= list->GetCount(); ++position) {
    CModelPtr<DataRecorderSweepBase> item = list->GetSweep(position);
    if (!item) continue;
    double start = UnsetDouble(), end = UnsetDouble();
    item->GetInfo(&start, &end, nullptr, nullptr, nullptr);
    if (areaEnd < start) break;
    // The item ends before the area, but a later one may still reach into it.
    if (areaStart > end) continue;
    // The samples at or before the area's ends, by the rule of the sample
    // index (a time a hair before a sample counts as that sample).
    const SweepTiming timing = item->GetTiming();
    // With start 0, interval 0.5 and 10 samples, an area from 1.2 to 3.0 gives first 2 and last 6:
    // the segment runs from 1.0 to 3.0. Times outside the item are held to its first or last
    // sample.
    const int64_t first = SampleIndexAtTime(timing, areaStart);
    const int64_t last = SampleIndexAtTime(timing, areaEnd);
    if (first == kNoSample || last == kNoSample || last < first) continue;
    info->AddSegment(kTimeRangeIndex, timing.start + static_cast<double>(first) * timing.interval,
                     timing.start + static_cast<double>(last) * timing.interval, segmentIndex);
    // SaveToStorage counts samples from 1, hence first + 1; indexes 2 to 6 become position 3 and a
    // count of 5.
    const HRESULT hr = item->SaveToStorage(kind, request, info, callback, first + 1, last - first + 1);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

}  // namespace sorv::model
