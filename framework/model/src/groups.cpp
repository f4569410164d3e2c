// Channel groups and the group collection.
#include "model/groups.h"

#include <string_view>

#include "model/recorders.h"
#include "model/recording.h"
#include "runtime/critical_section_guard.h"
#include "model_helpers.h"

namespace sorv::model {

using runtime::CriticalSectionGuard;

// Implements a channel group, which owns its name and a collection of recorders, and the search
// for a group by name. AddRecorder makes the recorder collection on first use, and FinalRelease
// detaches and releases it. The group's getters answer a missing child or parent with S_OK and a
// null result, so callers must check the pointer as well.
DataGroupBase::~DataGroupBase() {
  FinalRelease();
  SysFreeString(name_);
}

void DataGroupBase::FinalRelease() {
  DataRecordersBase* recorders;
  {
    ObjectLock lock(this);
    recorders = recorders_;
    // Cleared under the lock, so a second call, such as the destructor's, cannot release the same
    // reference twice. The release itself runs after the lock is given up.
    recorders_ = nullptr;
  }
  InternalReleaseOf(recorders);
}

HRESULT DataGroupBase::SetName(const OLECHAR* name) {
  ObjectLock lock(this);
  return ReplaceText(&name_, name);
}

bool DataGroupBase::AddRecorder(DataRecorderBase* recorder) {
  if (recorder == nullptr) return false;
  DataRecordersBase* recorders;
  {
    ObjectLock lock(this);
    if (recorders_ == nullptr) {
      DataRecordingBase* recording = parent_ ? parent_->GetParent() : nullptr;
      recorders_ = ParentChildImpl<DataRecordersBase, DataRecordingBase>::Create(recording);
    }
    recorders = recorders_;
  }
  return recorders && recorders->Add(recorder);
}

STDMETHODIMP DataGroupBase::get_Name(BSTR* pVal) {
  if (pVal == nullptr) return ReportError(E_POINTER);
  *pVal = nullptr;
  ObjectLock lock(this);
  return CopyTextOut(name_, pVal);
}

STDMETHODIMP DataGroupBase::get_Recorders(IDataRecorders** pVal) {
  if (pVal == nullptr) return ReportError(E_POINTER);
  *pVal = nullptr;
  CModelPtr<DataRecordersBase> recorders;
  {
    ObjectLock lock(this);
    recorders = recorders_;
  }
  return recorders ? recorders->QueryInterface(IID_IDataRecorders, reinterpret_cast<void**>(pVal)) : S_OK;
}

STDMETHODIMP DataGroupBase::get_Recording(IRecording** pVal) {
  if (pVal == nullptr) return ReportError(E_POINTER);
  *pVal = nullptr;
  return parent_ ? parent_->get_Recording(pVal) : S_OK;
}

DataGroupBase* DataGroupsBase::FindGroup(const OLECHAR* name) {
  // A null name is searched for as the empty string.
  const std::u16string_view wanted(name ? name : u"");
  CriticalSectionGuard guard(collectionLock_);
  for (int i = 0; i < items_.GetSize(); ++i) {
    DataGroupBase* group = items_.GetAt(i);
    ATL::Bstr groupName;
    // The match is exact, including case, and the first group in collection order wins. The
    // pointer is returned without an added reference. get_Name takes the group's lock while the
    // collection lock is held, so code that needs both must keep that order.
    if (group && SUCCEEDED(group->get_Name(&groupName)) && groupName.View() == wanted) return group;
  }
  return nullptr;
}

STDMETHODIMP DataGroupsBase::get_Recording(IRecording** pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  if (parent_ == nullptr) return E_FAIL;
  return parent_->QueryInterface(IID_IRecording, reinterpret_cast<void**>(pVal));
}

}  // namespace sorv::model
