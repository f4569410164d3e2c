// The save information base: default sweep settings and saved ranges.
#include "model/save_info_base.h"

#include <new>

#include "model/xml_helpers.h"
#include "runtime/critical_section_guard.h"
#include "runtime/diagnostics.h"

namespace sorv::model {

using runtime::CriticalSectionGuard;
using runtime::DiagnosticsLog;
using runtime::kLogError;

namespace {

// Whether [s, e] and [a, b] overlap or touch, end points included. Any NaN
// makes them apart.
bool RangesMeet(double s, double e, double a, double b) {
  return (s >= a && s <= b) || (e >= a && e <= b) || (s <= a && a <= e) || (s <= b && b <= e);
}

}  // namespace

SaveInfoBase::SaveInfoBase() : sweepDuration_(UnsetDouble()), triggerPosition_(UnsetDouble()) { AddRef(); }

SaveInfoBase::~SaveInfoBase() {
  const int count = ranges_.GetSize();
  for (int i = 0; i < count; ++i) delete ranges_.GetAt(i);
  ranges_.RemoveAll();
}

void SaveInfoBase::AddSegment(LONG sweepIndex, double start, double end, LONG saveSegment) {
  CriticalSectionGuard guard(ranges_.GetLock());
  // The first entry that the range meets takes it in; every further entry
  // that the widened range meets is folded into that one, so the entries of
  // one save segment and sweep never overlap or touch each other.
  SegmentInfo* target = nullptr;
  double s = start, e = end;
  for (int i = 0; i < ranges_.GetSize();) {
    SegmentInfo* entry = ranges_.GetAt(i);
    if (entry == nullptr || entry->saveSegment != saveSegment || entry->sweepIndex != sweepIndex ||
        !RangesMeet(s, e, entry->start, entry->end)) {
      ++i;
      continue;
    }
    if (target == nullptr) {
      target = entry;
      if (s < target->start) target->start = s;
      if (e > target->end) target->end = e;
      s = target->start;
      e = target->end;
      // Entries before this one did not meet the narrower range but may
      // meet the widened one.
      i = 0;
      continue;
    }
    if (entry == target) {
      ++i;
      continue;
    }
    if (entry->start < target->start) target->start = entry->start;
    if (entry->end > target->end) target->end = entry->end;
    s = target->start;
    e = target->end;
    ranges_.RemoveAt(i);
    delete entry;
    i = 0;
  }
  if (target != nullptr) return;
  auto* entry = new (std::nothrow) SegmentInfo{start, end, saveSegment, sweepIndex};
  if (entry == nullptr || !ranges_.Add(entry)) {
    delete entry;
    DiagnosticsLog("SaveInfo", "Unable to record a saved range", kLogError);
  }
}

void SaveInfoBase::ReplaySegments() {
  // The count is read on every step: a hook may add ranges.
  for (int i = 0; i < ranges_.GetSize(); ++i) {
    SegmentInfo range;
    {
      CriticalSectionGuard guard(ranges_.GetLock());
      const SegmentInfo* entry = i < ranges_.GetSize() ? ranges_.GetAt(i) : nullptr;
      if (entry == nullptr) continue;
      range = *entry;
    }
    OnSegment(range.start, range.end, range.sweepIndex);
  }
}

void SaveInfoBase::OnSegment(double, double, LONG) {}

SegmentInfo SaveInfoBase::GetRange(int index) const {
  CriticalSectionGuard guard(ranges_.GetLock());
  if (index < 0 || index >= ranges_.GetSize()) return SegmentInfo{};
  const SegmentInfo* entry = ranges_.GetAt(index);
  return entry != nullptr ? *entry : SegmentInfo{};
}

}  // namespace sorv::model
