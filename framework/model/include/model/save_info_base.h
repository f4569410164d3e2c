// The save information a recorder fills while a recording is saved: the
// source recorder's default sweep settings and the list of saved time ranges.
// The savers of the loaders derive their target bookkeeping from it.
//
// A plain reference-counted object, count 1 after construction; the creator
// ends it with Release. One saving thread at a time; only the range list has
// a lock of its own.
#pragma once

#include "model/ref_counted.h"
#include "model/simple_array.h"
#include "platform/types.h"

namespace sorv::model {

// The sweep index of a range that is a time area, not a sweep.
inline constexpr LONG kTimeRangeIndex = -1;

// One saved range.
struct SegmentInfo {
  double start = 0;
  double end = 0;
  LONG saveSegment = 0;  // 1-based index of the save segment that produced it
  LONG sweepIndex = kTimeRangeIndex;
};

// The save information of one target recorder or mainframe.
class SaveInfoBase : public CRefCountedObject {
 public:
  SaveInfoBase();
  ~SaveInfoBase() override;

  // Records a saved range. Entries of the same save segment and sweep index
  // that the range overlaps or touches (end points included) are merged
  // into one entry covering them all; otherwise a new entry is appended.
  // Ranges with NaN ends never merge.
  virtual void AddSegment(LONG sweepIndex, double start, double end, LONG saveSegment);
  // AddSegment of a time area.
  void AddRange(double start, double end, LONG saveSegment) { AddSegment(kTimeRangeIndex, start, end, saveSegment); }
  // OnSegment for every stored range, in list order.
  void ReplaySegments();
  // The per-range hook of ReplaySegments; nothing in the base.
  virtual void OnSegment(double start, double end, LONG sweepIndex);

  // The source recorder's default sweep settings (seconds), filled before
  // any segment is saved; unset (NaN) until then.
  double GetSweepDuration() const { return sweepDuration_; }
  double GetTriggerPosition() const { return triggerPosition_; }
  void SetSweepSettings(double sweepDuration, double triggerPosition) {
    sweepDuration_ = sweepDuration;
    triggerPosition_ = triggerPosition;
  }

  // A copy of the stored ranges, in list order.
  int GetRangeCount() const { return ranges_.GetSize(); }
  SegmentInfo GetRange(int index) const;

 private:
  double sweepDuration_;
  double triggerPosition_;
  CZelSimpleArray<SegmentInfo*> ranges_;
};

}  // namespace sorv::model
