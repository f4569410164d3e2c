// A save request as the model's save walk sees it: segments of either kind
// (a sweep by number and trigger time, or a time area), the kinds of data to
// save, and an abort after a given number of Aborted queries or once a
// condition of the test holds.
#pragma once

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "RecordingInterface.h"
#include "testing/zss_fixture.h"

namespace sorv::testing {

// One segment of a save request.
class FakeSaveSegment final : public FakeDispatch<ISaveSegment> {
 public:
  STDMETHODIMP get_SegmentType(SaveSegmentType* value) override {
    *value = type;
    return S_OK;
  }
  STDMETHODIMP get_SweepNumber(LONG* value) override {
    *value = sweepNumber;
    return S_OK;
  }
  STDMETHODIMP put_SweepNumber(LONG value) override {
    sweepNumber = value;
    return S_OK;
  }
  STDMETHODIMP get_SweepTriggerTime(DOUBLE* value) override {
    *value = sweepTriggerTime;
    return S_OK;
  }
  STDMETHODIMP put_SweepTriggerTime(DOUBLE value) override {
    sweepTriggerTime = value;
    return S_OK;
  }
  STDMETHODIMP get_AreaStartTime(DOUBLE* value) override {
    *value = areaStart;
    return S_OK;
  }
  STDMETHODIMP put_AreaStartTime(DOUBLE value) override {
    areaStart = value;
    return S_OK;
  }
  STDMETHODIMP get_AreaEndTime(DOUBLE* value) override {
    *value = areaEnd;
    return S_OK;
  }
  STDMETHODIMP put_AreaEndTime(DOUBLE value) override {
    areaEnd = value;
    return S_OK;
  }

  SaveSegmentType type = SaveSegmentType_TimeArea;
  LONG sweepNumber = 0;
  double sweepTriggerTime = std::nan("");
  double areaStart = std::nan("");
  double areaEnd = std::nan("");
};

// A save request with its segments (1-based) and the kinds of data to save;
// Aborted answers true from the abortAfter-th query on (never when
// negative), from the first query at which abortWhen (when set) answers
// true, or after Abort.
class FakeSaveRequest final : public FakeSaveRecording {
 public:
  // A sweep segment (trigger time NaN: any sweep of that number).
  void AddSweep(LONG number, double triggerTime = std::nan("")) {
    auto segment = std::make_unique<FakeSaveSegment>();
    segment->type = SaveSegmentType_Sweep;
    segment->sweepNumber = number;
    segment->sweepTriggerTime = triggerTime;
    segments.push_back(std::move(segment));
  }
  void AddArea(double start, double end) {
    auto segment = std::make_unique<FakeSaveSegment>();
    segment->areaStart = start;
    segment->areaEnd = end;
    segments.push_back(std::move(segment));
  }

  // The target's name (not set: E_NOTIMPL) and the flags.
  STDMETHODIMP get_Filename(BSTR* value) override {
    if (filename.empty()) return FakeSaveRecording::get_Filename(value);
    *value = SysAllocStringLen(filename.data(), static_cast<UINT>(filename.size()));
    return S_OK;
  }
  STDMETHODIMP get_Flags(SaveRecordingFlags* value) override {
    *value = flags;
    return S_OK;
  }
  STDMETHODIMP get_DataType(SaveDataType* value) override {
    *value = dataType;
    return S_OK;
  }
  STDMETHODIMP put_DataType(SaveDataType value) override {
    dataType = value;
    return S_OK;
  }
  STDMETHODIMP get_SegmentCount(LONG* value) override {
    *value = static_cast<LONG>(segments.size());
    return S_OK;
  }
  STDMETHODIMP GetSegment(LONG index, ISaveSegment** segment) override {
    *segment = nullptr;
    if (index < 1 || index > static_cast<LONG>(segments.size())) return E_INVALIDARG;
    *segment = segments[static_cast<size_t>(index - 1)].get();
    (*segment)->AddRef();
    return S_OK;
  }
  STDMETHODIMP get_Aborted(VARIANT_BOOL* value) override {
    if (abortAfter >= 0 && queries + 1 >= abortAfter) aborted = true;
    if (abortWhen && !aborted && abortWhen()) aborted = true;
    return FakeSaveRecording::get_Aborted(value);
  }

  std::u16string filename;
  SaveRecordingFlags flags = SaveRecordingFlags_Default;
  SaveDataType dataType = SaveDataType_ContinuousAndSweep;
  std::vector<std::unique_ptr<FakeSaveSegment>> segments;
  int abortAfter = -1;
  std::function<bool()> abortWhen;
};

}  // namespace sorv::testing
