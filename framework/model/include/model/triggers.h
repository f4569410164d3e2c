// Triggers: DataTriggerBase, a time mark with a source, names, a match time
// and a tolerance, and the trigger collection DataTriggersBase (one per
// recording with every trigger, one per recorder with its own). Triggers of
// several recorders that fire within their tolerances are merged into one.
//
// Lock order: time_marks.h; AddTrigger runs under the mark order lock, which
// serialises it with every other insertion and time change. The names of all
// triggers share one process-wide lock (a leaf).
#pragma once

#include <string>
#include <vector>

#include "RecordingInterface.h"
#include "model/time_marks.h"

namespace sorv::model {

// The results of DataTriggersBase::AddTrigger.
inline constexpr int kTriggerUnchanged = 0;
inline constexpr int kTriggerAdded = 1;
inline constexpr int kTriggerUpdated = 2;

// A trigger (type Trigger, or TriggerAnnotation for one without data),
// created as ParentChildImpl<DataTriggerBase, DataTimeMarksBase>.
class ATL_NO_VTABLE DataTriggerBase : public DataTimeMarkKind<ITrigger> {
 public:
  explicit DataTriggerBase(DataTimeMarksBase* parent);

  // Takes the new data: time and internal time (the mark moves in every
  // collection that holds it), type Annotation for a negative source (one
  // carrying TriggerSource_NoData) else Trigger, the name (added when not
  // empty), match time, tolerance, and the source without TriggerSource_NoData.
  void SetTriggerData(double time, LONG source, const OLECHAR* name, double matchTime, double tolerance,
                      double internalTime);
  // Adds the name unless an equal one is held (ordinal comparison).
  void AddName(const OLECHAR* name);
  // |match time - t| < tolerance + own tolerance + 0.000001.
  bool IsNear(double t, double tolerance);
  // The source, with TriggerSource_NoData for a trigger without data.
  LONG GetSweepTriggerSource();
  // The stored source (without TriggerSource_NoData).
  LONG GetSource();
  double GetMatchTime();

  // ITrigger. Null out pointers are skipped; Name is the names joined with
  // "\n" (null when none).
  STDMETHOD(get_TriggerSource)(TriggerSourceInfo* pVal) override;
  STDMETHOD(get_Name)(BSTR* pVal) override;
  STDMETHOD(TriggerInfo)(DOUBLE* Time, TriggerSourceInfo* Source, BSTR* Name) override;

 private:
  std::vector<std::u16string> names_;  // under the trigger names lock
  LONG source_ = TriggerSource_Unknown;
  double matchTime_;
  double tolerance_;
};

// A trigger collection, created as ParentChildImpl<DataTriggersBase,
// DataRecordingBase>. Items stand in time order.
class ATL_NO_VTABLE DataTriggersBase : public DataTimeMarksFace<ITriggers> {
 public:
  BEGIN_COM_MAP(DataTriggersBase)
  COM_INTERFACE_ENTRY(ITriggers)
  COM_INTERFACE_ENTRY(ITimeMarks)
  COM_INTERFACE_ENTRY(IDispatch)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  explicit DataTriggersBase(DataRecordingBase* parent) : DataTimeMarksFace(parent) {}

  // Adds a trigger or merges it with a near one (FindNearTrigger): without
  // one, a new trigger is inserted by time (*result kTriggerAdded); a near
  // trigger whose source (low 16 bits) is greater keeps its data
  // (kTriggerUnchanged); otherwise it takes the new data and moves to its new
  // time in every collection that holds it (kTriggerUpdated). Returns the
  // trigger (no reference); null (kTriggerUnchanged) when a new one cannot be
  // made. result may be null.
  DataTriggerBase* AddTrigger(double time, LONG source, const OLECHAR* name, double matchTime, double internalTime,
                              double tolerance, int* result);
  // The first trigger near matchTime among the five around its place by
  // time; null when none.
  DataTriggerBase* FindNearTrigger(double matchTime, double tolerance);
};

}  // namespace sorv::model
