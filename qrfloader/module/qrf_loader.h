// CQRFRecordingLoader: the loader of QRF recordings, created by CLSID or
// ProgID ("Sorvana.Loaders.QRF"; it joins no loader category). It keeps no
// state between calls: each load opens the container read-only through the
// Jss driver and returns a new recording that owns it. Free-threaded,
// aggregatable; no method takes the object's lock.
#pragma once

#include "JssStgInterface.h"
#include "QRFLoader.h"
#include "RecordingInterface.h"
#include "model/recording_dispatch.h"
#include "platform/atl.h"

namespace sorv::qrf {

// The registration of the class: its CLSID key and both ProgIDs.
inline constexpr const char16_t* kQRFLoaderRegistryScript =
    u"HKCR\n{\n"
    "  Sorvana.Loaders.QRF.1 = s 'CQRFRecordingLoader Object' { CLSID = s '%CLSID%' }\n"
    "  Sorvana.Loaders.QRF = s 'CQRFRecordingLoader Object'\n"
    "  {\n"
    "    CLSID = s '%CLSID%'\n"
    "    CurVer = s 'Sorvana.Loaders.QRF.1'\n"
    "  }\n"
    "  NoRemove CLSID\n"
    "  {\n"
    "    ForceRemove %CLSID% = s 'CQRFRecordingLoader Object'\n"
    "    {\n"
    "      ProgID = s 'Sorvana.Loaders.QRF.1'\n"
    "      VersionIndependentProgID = s 'Sorvana.Loaders.QRF'\n"
    "      ForceRemove Programmable\n"
    "      InprocServer32 = s '%MODULE%' { val ThreadingModel = s 'free' }\n"
    "      TypeLib = s '{8098371E-98AD-0069-BEF3-21B9A51D6B3E}'\n"
    "    }\n"
    "  }\n"
    "}\n";

// The confidence for a name with the extension "QRF".
inline constexpr LONG kQRFConfidence = 100;
// Attempts to open a file another process holds, 100 ms apart.
inline constexpr int kOpenAttempts = 20;

class ATL_NO_VTABLE CQRFRecordingLoader : public CComObjectRootEx<CComMultiThreadModel>,
                                          public CComCoClass<CQRFRecordingLoader, &CLSID_CQRFRecordingLoader>,
                                          public model::RecordingDispatch<IRecordingLoader>,
                                          public ISupportErrorInfoImpl<&IID_IRecordingLoader> {
 public:
  DECLARE_REGISTRY_SCRIPT(kQRFLoaderRegistryScript)

  // Makes the placeholder storage of the Jss interface library (when that
  // library is registered) and flushes it once; nothing reads it. Always
  // S_OK.
  HRESULT FinalConstruct();

  BEGIN_COM_MAP(CQRFRecordingLoader)
  COM_INTERFACE_ENTRY(IRecordingLoader)
  COM_INTERFACE_ENTRY(IDispatch)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  // Every method answers E_POINTER (with error info) for a null out
  // pointer and clears its out parameter first.

  // String 101 ("Movrand Recording File").
  STDMETHOD(get_Description)(BSTR* pVal) override;
  // String 102 ("QRF").
  STDMETHOD(get_Extension)(BSTR* pVal) override;
  // 100 when the text after the last dot of the name's last component is
  // the extension (any case), else 0. The file is not opened.
  STDMETHOD(CanLoadRecording)(BSTR Name, LONG* Result) override;
  // Opens the container (kOpenAttempts tries, 100 ms apart, while the
  // driver fails; then its last failure) and the recording on it.
  STDMETHOD(LoadRecording)(BSTR Name, IRecording** Recording) override;
  // The recording on a Jss storage: E_FAIL for null, the failure of the
  // query for IJssStorage otherwise.
  STDMETHOD(LoadRecordingFromInterface)(IUnknown* Source, IRecording** Recording) override;

  // The recording on root (which the caller keeps).
  static HRESULT CreateRecordingFromStorage(IJssStorage* root, IRecording** recording);

 private:
  ATL::ComPtr<IJssStorage> placeholder_;
};

}  // namespace sorv::qrf
