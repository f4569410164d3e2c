// Values: named scalars of a recording's metadata (numbers with units and
// texts), each a DataValueBase in the recording's DataValuesBase. A value is
// also a degenerate data source (IDataSrc with constant answers) with the
// _IDataSrcEvents connection point and properties (the framework stores a
// value's group as the property "Group").
//
// Values are made only by DataRecordingBase::AddNumberValue and
// AddStringValue, as ParentChildImpl<DataValueNumber, DataValuesBase> or
// ParentChildImpl<DataValueString, DataValuesBase>.
//
// Locks: the object lock is a leaf that guards the fields, the properties
// container and the sink list; events are fired outside it.
#pragma once

#include "RecordingInterface.h"
#include "model/event_proxy.h"
#include "model/object_collection.h"
#include "model/parent_child.h"
#include "model/recording_dispatch.h"
#include "model/source_properties.h"
#include "platform/atl.h"
#include "runtime/error_reporting.h"

namespace sorv::model {

class DataRecordingBase;
class DataValuesBase;

// The UTC start every value answers: 2006, day 1, noon, not valid.
inline constexpr LONG kValueUtcYear = 2006;
inline constexpr LONG kValueUtcDay = 1;
inline constexpr double kValueUtcSeconds = 43200.0;

class ATL_NO_VTABLE DataValueBase : public ParentChildDef<DataValuesBase>,
                                    public runtime::CErrorGenerator<GUID_NULL, IID_IDataValue>,
                                    public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>,
                                    public ATL::CComCoClass<DataValueBase>,
                                    public SupportErrorInfoFor<IID_IDataValue>,
                                    public RecordingDispatch<IDataValue>,
                                    public RecordingDispatch<IDataSrc>,
                                    public ATL::IConnectionPointContainerImpl<DataValueBase>,
                                    public CProxy_IDataSrcEvents<DataValueBase> {
 public:
  BEGIN_COM_MAP(DataValueBase)
  COM_INTERFACE_ENTRY(IDataValue)
  COM_INTERFACE_ENTRY(IDataSrc)
  COM_INTERFACE_ENTRY2(IDispatch, IDataValue)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  COM_INTERFACE_ENTRY(IConnectionPointContainer)
  END_COM_MAP()

  BEGIN_CONNECTION_POINT_MAP(DataValueBase)
  CONNECTION_POINT_ENTRY(DIID__IDataSrcEvents)
  END_CONNECTION_POINT_MAP()

  explicit DataValueBase(DataValuesBase* parent);
  ~DataValueBase() override;

  HRESULT FinalConstruct() { return S_OK; }
  // Drops the properties container.
  void FinalRelease();

  // A copy of name (null clears); E_OUTOFMEMORY when it cannot be made.
  HRESULT SetName(const OLECHAR* name);
  // Sets the property (container made on first use) and fires
  // PropertiesChanged. E_OUTOFMEMORY when it cannot be stored (nothing
  // fired).
  HRESULT SetProperty(const OLECHAR* name, const VARIANT& value);

  // IDataValue and the IDataSrc members of the same name. Out parameters
  // are cleared first; E_POINTER for null ones.
  STDMETHOD(get_Name)(BSTR* pVal) override;
  STDMETHOD(get_Units)(BSTR* pVal) override;

  // IDataSrc.
  STDMETHOD(get_XUnit)(BSTR* pVal) override;
  // The units.
  STDMETHOD(get_YUnit)(BSTR* pVal) override;
  STDMETHOD(get_TimeInfo)(DataSourceTimeInfo* pVal) override;
  STDMETHOD(get_Status)(DataSourceStatus* pVal) override;
  // VT_EMPTY.
  STDMETHOD(Data)(DOUBLE StartTime, DOUBLE EndTime, VARIANT* Data) override;
  // Null.
  STDMETHOD(get_Sweeps)(IDataSweeps** pVal) override;
  // The properties; null when the value has none.
  STDMETHOD(get_Properties)(IProperties** pVal) override;
  // VT_EMPTY.
  STDMETHOD(GetValueAtTime)(DOUBLE Time, VARIANT* Data) override;
  // 2006, 1, 43200.0 and not valid; null pointers are skipped.
  STDMETHOD(GetUTCTime)(LONG* Year, LONG* YearDay, DOUBLE* Time, VARIANT_BOOL* Valid) override;

 protected:
  // Under the object lock: copies of name and units (null clears).
  HRESULT SetNameAndUnits(const OLECHAR* name, const OLECHAR* units);

 private:
  BSTR name_ = nullptr;
  BSTR units_ = nullptr;
  DataSourcePropertiesContainerBase* properties_ = nullptr;
};

// A number with units: Value VT_R8, DataType Numerical.
class ATL_NO_VTABLE DataValueNumber : public DataValueBase {
 public:
  explicit DataValueNumber(DataValuesBase* parent);
  HRESULT SetValue(const OLECHAR* name, double number, const OLECHAR* units);
  STDMETHOD(get_Value)(VARIANT* pVal) override;
  STDMETHOD(get_DataType)(DataSourceDataType* pVal) override;

 private:
  double number_;
};

// A text: Value VT_BSTR (a null BSTR without text), DataType String, no
// units.
class ATL_NO_VTABLE DataValueString : public DataValueBase {
 public:
  explicit DataValueString(DataValuesBase* parent) : DataValueBase(parent) {}
  ~DataValueString() override;
  HRESULT SetValue(const OLECHAR* name, const OLECHAR* text);
  STDMETHOD(get_Value)(VARIANT* pVal) override;
  STDMETHOD(get_DataType)(DataSourceDataType* pVal) override;

 private:
  BSTR text_ = nullptr;
};

typedef ObjectCollection<class DataValuesBase, DataValueBase, IDataValue, DataRecordingBase, false,
                         RecordingDispatch<IDataValues>>
    DataValuesCollection;

// The value collection of a recording, in the order of addition; names
// compared with regard to case. Created as ParentChildImpl<DataValuesBase,
// DataRecordingBase>.
class ATL_NO_VTABLE DataValuesBase : public DataValuesCollection,
                                     public ATL::CComObjectRootEx<ATL::CComMultiThreadModel> {
 public:
  BEGIN_COM_MAP(DataValuesBase)
  COM_INTERFACE_ENTRY(IDataValues)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  explicit DataValuesBase(DataRecordingBase* parent) : DataValuesCollection(parent) {}
};

}  // namespace sorv::model
