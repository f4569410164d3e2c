// CSZRFLoader: the SZRF Loader, the class a client creates (by CLSID, or
// found in the loaders' component category) to ask whether a file is an
// SZRF recording and to load it. It keeps no state between calls: each call
// makes what it needs, and the recording it returns owns the open file.
// Free-threaded, aggregatable; no method takes the object's lock.
#pragma once

#include "RecordingLoaders.h"
#include "model/recording_dispatch.h"
#include "platform/atl.h"
#include "szrfloader/registry_scripts.h"

namespace sorv::szrf {

// The loader's confidence for an SZRF recording.
inline constexpr LONG kSZRFConfidence = 95;

class ATL_NO_VTABLE CSZRFLoader : public CComObjectRootEx<CComMultiThreadModel>,
                                  public CComCoClass<CSZRFLoader, &CLSID_SZRFLoader>,
                                  public model::RecordingDispatch<IRecordingLoader>,
                                  public ISupportErrorInfoImpl<&IID_IRecordingLoader> {
 public:
  DECLARE_REGISTRY_SCRIPT(SZRFLoaderRegistryScript(207))

  BEGIN_COM_MAP(CSZRFLoader)
  COM_INTERFACE_ENTRY(IRecordingLoader)
  COM_INTERFACE_ENTRY(IDispatch)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  // String 102 ("Sorvana Recording File").
  STDMETHOD(get_Description)(BSTR* pVal) override;
  // String 101 ("SZRF"), or "szrf" when it is empty.
  STDMETHOD(get_Extension)(BSTR* pVal) override;
  // 95 when Name is a container with "System" and "System"/"RecordingInfo.xml"
  // (whatever the XML holds), else 0 (also for a missing path, a folder, a
  // FIFO or a device, which are never opened). ArgumentError_NullResult for a
  // null Result; S_OK otherwise. Opens read-only and writes nothing.
  STDMETHOD(CanLoadRecording)(BSTR Name, LONG* Result) override;
  // Opens the recording (SZRFRecording::Open). Its failure is returned with
  // the recording's error info; 0x81016005 and 0x81016007 also post the
  // host notices 3200 and 3201 with the path. E_OUTOFMEMORY when the
  // recording cannot be made.
  STDMETHOD(LoadRecording)(BSTR Name, IRecording** Recording) override;
  // A live writer's recording would be attached here; the live reader is
  // not part of this library yet. E_NOTIMPL (with error info) for any
  // source, after asking it for the writer's interface; a failure of that
  // query other than E_NOINTERFACE is returned. Every reference taken is
  // given back on every path.
  STDMETHOD(LoadRecordingFromInterface)(IUnknown* Source, IRecording** Recording) override;
};

}  // namespace sorv::szrf
