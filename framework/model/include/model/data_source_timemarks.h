// DataSourceTimemarksBase: a recorder's time-marks source, whose data are the
// marks of a time range: the recorder's triggers and the recording's
// bookmarks, event marks, voice marks, markers and video marks. Its parent
// is the recorder's first channel; the recorder makes it once
// (DataRecorderBase::GetTimeMarksSource, through CreateTimemarksDataSource)
// and every channel source names it in its "TimeMarksDS" property.
#pragma once

#include "model/data_source.h"

namespace sorv::model {

class DataSourceTimemarksBase : public DataSourceBase {
 public:
  // name: copied (throws E_OUTOFMEMORY).
  DataSourceTimemarksBase(DataChannelBase* parent, const OLECHAR* name);
  ~DataSourceTimemarksBase() override;

  // A copy of the name.
  STDMETHOD(get_Name)(BSTR* pVal) override;
  // DataSourceDataType_TimeMarks.
  STDMETHOD(get_DataType)(DataSourceDataType* pVal) override;
  // VT_EMPTY and S_OK at any time.
  STDMETHOD(GetValueAtTime)(DOUBLE Time, VARIANT* Data) override;
  // The recording's UTC start; without a recording year and day 0, time NaN
  // and not valid. Null out pointers are skipped.
  STDMETHOD(GetUTCTime)(LONG* Year, LONG* YearDay, DOUBLE* Time, VARIANT_BOOL* Valid) override;
  // The source's own sweeps when a loader added any (AddSweep); else the
  // sweeps of the channel's Mixed source when the channel has one, else
  // those of the base.
  STDMETHOD(get_Sweeps)(IDataSweeps** pVal) override;
  // VT_DISPATCH holding a new ITimeMarks collection (parent: the recording)
  // of every mark whose time t has StartTime <= t <= EndTime, by time; the
  // marks are shared with the recording's collections. VT_EMPTY and S_OK
  // without a channel, recorder or recording.
  STDMETHOD(Data)(DOUBLE StartTime, DOUBLE EndTime, VARIANT* Data) override;

 private:
  BSTR name_ = nullptr;
};

}  // namespace sorv::model
