// ZrfLoader: the creatable class that opens ZRF recordings into the legacy
// object model (by CLSID or ProgID "Sorvana.Legacy.ZrfLoader";
// free-threaded, aggregatable). It keeps no state between calls; each
// recording it opens owns its file until its last reference goes.
#pragma once

#include "model/uri_base.h"

namespace sorv::legacy {

// The registration of the class (registration script 101): its CLSID key
// and both ProgIDs.
inline constexpr const char16_t* kZrfLoaderRegistryScript =
    u"HKCR\n{\n"
    "  Sorvana.Legacy.ZrfLoader.1 = s 'ZrfLoader Class' { CLSID = s '%CLSID%' }\n"
    "  Sorvana.Legacy.ZrfLoader = s 'ZrfLoader Class'\n"
    "  {\n"
    "    CLSID = s '%CLSID%'\n"
    "    CurVer = s 'Sorvana.Legacy.ZrfLoader.1'\n"
    "  }\n"
    "  NoRemove CLSID\n"
    "  {\n"
    "    ForceRemove %CLSID% = s 'ZrfLoader Class'\n"
    "    {\n"
    "      ProgID = s 'Sorvana.Legacy.ZrfLoader.1'\n"
    "      VersionIndependentProgID = s 'Sorvana.Legacy.ZrfLoader'\n"
    "      ForceRemove Programmable\n"
    "      InprocServer32 = s '%MODULE%' { val ThreadingModel = s 'Free' }\n"
    "      TypeLib = s '{CDCB2A08-A9DF-11D1-B7D9-00A024E1317D}'\n"
    "    }\n"
    "  }\n"
    "}\n";

class ATL_NO_VTABLE CZrfLoader : public CComObjectRootEx<CComMultiThreadModel>,
                                 public CComCoClass<CZrfLoader, &CLSID_ZrfLoader>,
                                 public LegacyDispatch<IZrfLoader>,
                                 public URI_ISupportErrorInfoImpl<IZrfLoader> {
 public:
  DECLARE_REGISTRY_SCRIPT(kZrfLoaderRegistryScript)

  BEGIN_COM_MAP(CZrfLoader)
  COM_INTERFACE_ENTRY(IZrfLoader)
  COM_INTERFACE_ENTRY(IDispatch)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  // Opens the recording at FileName (OpenZrfRecording).
  STDMETHOD(OpenRecording)(BSTR FileName, IRecording** pVal) override;
};

}  // namespace sorv::legacy
