// Channel groups: DataGroupBase, a named set of recorders, and the group
// collection DataGroupsBase of a recording.
#pragma once

#include "RecordingInterface.h"
#include "model/object_collection.h"
#include "model/parent_child.h"
#include "model/recording_dispatch.h"
#include "platform/atl.h"
#include "platform/sync.h"
#include "runtime/error_reporting.h"

namespace sorv::model {

class DataGroupsBase;
class DataRecorderBase;
class DataRecordersBase;
class DataRecordingBase;

// A group, created as ParentChildImpl<DataGroupBase, DataGroupsBase>. Its
// recorder collection (parent: the recording) is made on the first
// AddRecorder. Name and collection pointer are guarded by the object lock (a
// leaf).
class ATL_NO_VTABLE DataGroupBase : public ParentChildDef<DataGroupsBase>,
                                    public runtime::CErrorGenerator<GUID_NULL, IID_IDataGroup>,
                                    public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>,
                                    public SupportErrorInfoFor<IID_IDataGroup>,
                                    public RecordingDispatch<IDataGroup> {
 public:
  BEGIN_COM_MAP(DataGroupBase)
  COM_INTERFACE_ENTRY(IDataGroup)
  COM_INTERFACE_ENTRY(IDispatch)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  explicit DataGroupBase(DataGroupsBase* parent) : ParentChildDef<DataGroupsBase>(parent) {}
  ~DataGroupBase() override;

  HRESULT FinalConstruct() { return S_OK; }
  // Takes the recorder collection out and releases it.
  void FinalRelease();

  // A copy of name (null clears); E_OUTOFMEMORY when it cannot be made.
  HRESULT SetName(const OLECHAR* name);
  // Appends the recorder to the group's collection (made on first use);
  // false when it cannot be made or stored.
  bool AddRecorder(DataRecorderBase* recorder);

  // IDataGroup. Out parameters are cleared first; E_POINTER for null ones.
  STDMETHOD(get_Name)(BSTR* pVal) override;
  // The group's recorders; null before the first AddRecorder.
  STDMETHOD(get_Recorders)(IDataRecorders** pVal) override;
  // The parent collection's recording; null without a parent.
  STDMETHOD(get_Recording)(IRecording** pVal) override;

 private:
  BSTR name_ = nullptr;
  DataRecordersBase* recorders_ = nullptr;
};

typedef ObjectCollection<class DataGroupsBase, DataGroupBase, IDataGroup, DataRecordingBase, false,
                         RecordingDispatch<IDataGroups>>
    DataGroupsCollection;

// The group collection of a recording (not sorted; names compared with
// regard to case). Created as ParentChildImpl<DataGroupsBase,
// DataRecordingBase>.
class ATL_NO_VTABLE DataGroupsBase : public DataGroupsCollection,
                                     public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>,
                                     public SupportErrorInfoFor<IID_IDataGroups> {
 public:
  BEGIN_COM_MAP(DataGroupsBase)
  COM_INTERFACE_ENTRY(IDataGroups)
  COM_INTERFACE_ENTRY(IDispatch)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  explicit DataGroupsBase(DataRecordingBase* parent) : DataGroupsCollection(parent) {}

  // The first group whose name is name (exact, case-sensitive), without a
  // reference; null when none. Under the collection lock.
  DataGroupBase* FindGroup(const OLECHAR* name);

  // The parent recording; E_FAIL (null) without one.
  STDMETHOD(get_Recording)(IRecording** pVal) override;
};

}  // namespace sorv::model
