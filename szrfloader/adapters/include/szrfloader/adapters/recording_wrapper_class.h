// The COM class IRecordingWrapper: a client hands in an object that answers
// the legacy IRecording and gets a recording of the object model over it
// (wrapper_recording.h). Free-threaded, creatable and aggregatable; it
// keeps no state.
#pragma once

#include "LegacyRecording.h"
#include "RecordingLoaders.h"
#include "platform/atl.h"
#include "szrfloader/registry_scripts.h"

namespace sorv::adapters {

class ATL_NO_VTABLE IRecordingWrapper
    : public CComObjectRootEx<CComMultiThreadModel>,
      public CComCoClass<IRecordingWrapper, &CLSID_IRecordingWrapper>,
      public IDispatchImpl<IIRecordingWrapper, &IID_IIRecordingWrapper, &LIBID_RecordingLoaders, 1, 0>,
      public ISupportErrorInfoImpl<&IID_IIRecordingWrapper> {
 public:
  DECLARE_REGISTRY_SCRIPT(sorv::szrf::SZRFLoaderRegistryScript(201))

  BEGIN_COM_MAP(IRecordingWrapper)
  COM_INTERFACE_ENTRY(IIRecordingWrapper)
  COM_INTERFACE_ENTRY(IDispatch)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  // *Result (cleared first): a new wrapped recording over Source's legacy
  // recording, holding no library. E_POINTER for a null Result;
  // E_INVALIDARG (error info) when Source is null or answers no legacy
  // IRecording; the failure of the recording's initialisation (the new
  // object is destroyed).
  STDMETHOD(CreateWrapper)(IDispatch* Source, IRecording** Result) override;
};

}  // namespace sorv::adapters
