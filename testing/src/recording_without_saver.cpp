/*
 * Wraps a recording in an object whose QueryInterface answers only for what its COM map lists, so
 * a client can't get at the recording's other interfaces by asking the wrapper. WithoutSaver
 * creates the wrapper and gives it the recording and an optional function for the groups. Calls go
 * on to the recording and return its results unchanged, except that get_Groups may pass the
 * collection through that function.
 */
#include "testing/recording_without_saver.h"

#include <utility>

#include "testing/dispatch_forwarding.h"

namespace sorv::testing {
namespace {

using ATL::ComPtr;

// IDispatch goes to the wrapped recording's own.
class ATL_NO_VTABLE CRecordingWithoutSaver : public CComObjectRootEx<CComMultiThreadModel>,
                                             public DispatchForwarding<IRecording> {
 public:
  BEGIN_COM_MAP(CRecordingWithoutSaver)
  COM_INTERFACE_ENTRY(IRecording)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  GroupsWrapper wrapGroups;

  STDMETHOD(get_Title)(BSTR* pVal) override { return inner->get_Title(pVal); }
  STDMETHOD(get_Recorders)(IDataRecorders** pVal) override { return inner->get_Recorders(pVal); }
  STDMETHOD(get_Channels)(IDataChannels** pVal) override { return inner->get_Channels(pVal); }
  STDMETHOD(get_TimeTagRecorders)(IDataRecorders** pVal) override { return inner->get_TimeTagRecorders(pVal); }
  STDMETHOD(get_Sweeps)(ISweeps** pVal) override { return inner->get_Sweeps(pVal); }
  STDMETHOD(get_Filename)(BSTR* pVal) override { return inner->get_Filename(pVal); }
  STDMETHOD(get_Comment)(BSTR* pVal) override { return inner->get_Comment(pVal); }
  STDMETHOD(get_Groups)(IDataGroups** pVal) override {
    const HRESULT hr = inner->get_Groups(pVal);
    // Without a function, or with no collection to wrap, the recording's own answer stands.
    if (FAILED(hr) || !wrapGroups || !pVal || !*pVal) return hr;
    ComPtr<IDataGroups> groups;
    // Attach takes over the reference that get_Groups returned without adding one, and the Detach
    // below passes the new collection's reference to the caller. A plain assignment here would
    // leak one.
    groups.Attach(*pVal);
    *pVal = wrapGroups(groups).Detach();
    return S_OK;
  }
  STDMETHOD(GetUTCTime)(LONG* year, LONG* day, double* time) override { return inner->GetUTCTime(year, day, time); }
  STDMETHOD(DeleteOnRelease)() override { return inner->DeleteOnRelease(); }
  STDMETHOD(get_PreferredDisplayLayout)(BSTR* pVal) override { return inner->get_PreferredDisplayLayout(pVal); }
  STDMETHOD(get_DataValues)(IDataValues** pVal) override { return inner->get_DataValues(pVal); }
};

}  // namespace

ComPtr<IRecording> WithoutSaver(IRecording* recording, GroupsWrapper wrapGroups) {
  ComPtr<IRecording> wrapper;
  if (recording == nullptr) return wrapper;
  CComObject<CRecordingWithoutSaver>* object = nullptr;
  if (FAILED(CComObject<CRecordingWithoutSaver>::CreateInstance(&object))) return wrapper;
  object->inner = recording;
  object->wrapGroups = std::move(wrapGroups);
  // CreateInstance leaves the reference count at zero; this call takes the first reference, which
  // the returned pointer owns.
  object->QueryInterface(IID_IRecording, reinterpret_cast<void**>(&wrapper));
  return wrapper;
}

}  // namespace sorv::testing
