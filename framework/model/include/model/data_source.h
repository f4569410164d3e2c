// DataSourceBase: the IDataSrc of one channel for one DataSourceSelect type,
// with its _IDataSrcEvents connection point and its properties. Created as
// ParentChildImpl<Source, DataChannelBase> and owned by the channel's slot.
//
// This is the part the channels and values rely on: the parent channel,
// names and units from it, status, UTC start, properties, events, and the
// recorder sweep list of its type. The data path (Data, GetValueAtTime and
// the reader and segment operations) answers E_NOTIMPL with VT_EMPTY until
// it is built on top.
//
// Locks: the object lock is a leaf that guards the fields, the properties
// container and the sink list; events are fired outside it (event_proxy.h).
#pragma once

#include "RecordingInterface.h"
#include "model/event_proxy.h"
#include "model/parent_child.h"
#include "model/recording_dispatch.h"
#include "model/source_properties.h"
#include "platform/atl.h"
#include "runtime/error_reporting.h"

namespace sorv::model {

class DataChannelBase;
class DataRecorderSweepsBase;

class ATL_NO_VTABLE DataSourceBase : public ParentChildDef<DataChannelBase>,
                                     public runtime::CErrorGenerator<GUID_NULL, IID_IDataSrc>,
                                     public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>,
                                     public SupportErrorInfoFor<IID_IDataSrc>,
                                     public RecordingDispatch<IDataSrc>,
                                     public ATL::IConnectionPointContainerImpl<DataSourceBase>,
                                     public CProxy_IDataSrcEvents<DataSourceBase> {
 public:
  BEGIN_COM_MAP(DataSourceBase)
  COM_INTERFACE_ENTRY(IDataSrc)
  COM_INTERFACE_ENTRY(IDispatch)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  COM_INTERFACE_ENTRY(IConnectionPointContainer)
  END_COM_MAP()

  BEGIN_CONNECTION_POINT_MAP(DataSourceBase)
  CONNECTION_POINT_ENTRY(DIID__IDataSrcEvents)
  END_CONNECTION_POINT_MAP()

  explicit DataSourceBase(DataChannelBase* parent);
  ~DataSourceBase() override;

  HRESULT FinalConstruct() { return S_OK; }
  // Drops the properties container.
  void FinalRelease();

  // ---- Virtual operations --------------------------------------------------

  // Whether the channel's list of the source's type exists and is not empty.
  virtual bool HasSweeps();
  // Stores the status; a change to static fires InfoChanged(Status).
  virtual void SetStatus(DataSourceStatus status);
  // The end / start the source's own Sweeps report (GetStartAndEndTime); 0
  // without one.
  virtual double GetDataEndTime();
  virtual double GetDataStartTime();
  // Fires DataAdded(start, end).
  virtual void OnDataAdded(double start, double end);
  // Fires InfoChanged(mask).
  virtual void FireInfoChanged(LONG mask);
  // A combined source takes its Sweeps and Continuous sources (not
  // referenced) and answers true; every other source answers false.
  virtual bool SetCombinedSources(DataSourceBase* sweeps, DataSourceBase* continuous) { return false; }

  // ---- Setters of the channel and the loaders --------------------------------

  void SetSourceType(LONG type);
  LONG GetSourceType();
  // Stores the UTC start and fires InfoChanged(UTCTime).
  void SetUTCTime(SHORT year, SHORT dayOfYear, double seconds);
  // Sets the property (container made on first use) and fires
  // PropertiesChanged. E_OUTOFMEMORY when it cannot be stored (nothing
  // fired).
  HRESULT SetProperty(const OLECHAR* name, const VARIANT& value);
  DataChannelBase* GetChannel() { return parent_; }

  // ---- IDataSrc ----------------------------------------------------------------
  // Out parameters are cleared first; E_POINTER for null ones.

  // The channel's name; null without a channel.
  STDMETHOD(get_Name)(BSTR* pVal) override;
  // The recorder's x unit; null without one.
  STDMETHOD(get_XUnit)(BSTR* pVal) override;
  // The channel's Y unit; null without a channel.
  STDMETHOD(get_YUnit)(BSTR* pVal) override;
  // DataSourceDataType_AnalogWaveform.
  STDMETHOD(get_DataType)(DataSourceDataType* pVal) override;
  // The channel's time information; Implicit without a channel.
  STDMETHOD(get_TimeInfo)(DataSourceTimeInfo* pVal) override;
  STDMETHOD(get_Status)(DataSourceStatus* pVal) override;
  // VT_EMPTY and E_NOTIMPL: the data path is not part of this base.
  STDMETHOD(Data)(DOUBLE StartTime, DOUBLE EndTime, VARIANT* Data) override;
  STDMETHOD(get_Value)(VARIANT* pVal) override;
  // The channel's list of the source's type as IDataSweeps; null when none.
  STDMETHOD(get_Sweeps)(IDataSweeps** pVal) override;
  // The properties; null when none was ever set.
  STDMETHOD(get_Properties)(IProperties** pVal) override;
  // VT_EMPTY and E_NOTIMPL: the data path is not part of this base.
  STDMETHOD(GetValueAtTime)(DOUBLE Time, VARIANT* Data) override;
  // The stored UTC start; Valid when the seconds are a number. Null out
  // pointers are skipped.
  STDMETHOD(GetUTCTime)(LONG* Year, LONG* YearDay, DOUBLE* Time, VARIANT_BOOL* Valid) override;

 protected:
  // The value Value answers (VT_EMPTY unless a derived source sets one).
  HRESULT SetValue(const VARIANT& value);

 private:
  DataSourcePropertiesContainerBase* properties_ = nullptr;
  DataSourceStatus status_ = DataSourceStatus_Static;
  VARIANT value_;
  double utcSeconds_;
  SHORT utcYear_ = 0;
  SHORT utcDay_ = 0;
  LONG sourceType_ = DataSourceSelect_Sweeps;
};

}  // namespace sorv::model
