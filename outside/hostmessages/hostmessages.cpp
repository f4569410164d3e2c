// libsorvHostMessages.so: a stand-in for the host's message service, so that
// the notices the servers post can be seen and tested. Every notice it
// receives goes to the diagnostics log (sorvLib32) under the category
// "HostMessages": level 2 for an error, 0 otherwise, with the text
// "<source>: <text>".
//
// Registered like any server (regsvr, DllInstall "user"); free-threaded.
#include "HostMessages.h"
#include "peruser/server_module.h"
#include "platform/atl.h"
#include "sorvLib32.h"

namespace {

constexpr long kErrorFlag = 0x40000000;

typedef IDispatchImpl<IHostMessageChannel, &IID_IHostMessageChannel, &LIBID_HostMessages, 1, 0> ChannelDispatch;
typedef IDispatchImpl<IHostMessageService, &IID_IHostMessageService, &LIBID_HostMessages, 1, 0> ServiceDispatch;

// The channel of user notices: records each one in the diagnostics log.
class ATL_NO_VTABLE CHostMessageChannel : public CComObjectRootEx<CComMultiThreadModel>, public ChannelDispatch {
 public:
  BEGIN_COM_MAP(CHostMessageChannel)
  COM_INTERFACE_ENTRY(IHostMessageChannel)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  // Logs the notice; S_OK. A null source or text logs as empty.
  STDMETHOD(PostNotice)(LONG flags, BSTR source, BSTR text, BSTR /*details*/) override {
    return ComGuard([&] {
      std::u16string line = source ? source : u"";
      line += u": ";
      if (text) line += text;
      SORVLogW(u"HostMessages", line.c_str(),
               (flags & kErrorFlag) != 0 ? SORV_LOG_LEVEL_ERROR : SORV_LOG_LEVEL_TRACE);
    });
  }
};

class ATL_NO_VTABLE CHostMessageService : public CComObjectRootEx<CComMultiThreadModel>,
                                          public CComCoClass<CHostMessageService, &CLSID_HostMessageService>,
                                          public ServiceDispatch {
 public:
  DECLARE_REGISTRY_SCRIPT(
      u"HKCR\n"
      u"{\n"
      u"  NoRemove CLSID\n"
      u"  {\n"
      u"    ForceRemove %CLSID% = s 'Host Message Service'\n"
      u"    {\n"
      u"      InprocServer32 = s '%MODULE%' { val ThreadingModel = s 'Free' }\n"
      u"      TypeLib = s '{6A1C3F52-5E0B-4D7A-9C21-3B8E7F1D0A41}'\n"
      u"    }\n"
      u"  }\n"
      u"}\n")

  BEGIN_COM_MAP(CHostMessageService)
  COM_INTERFACE_ENTRY(IHostMessageService)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  // 1.
  STDMETHOD(ServiceVersion)(LONG* version) override {
    if (version == nullptr) return E_POINTER;
    *version = 1;
    return S_OK;
  }
  // Kind 2 gives a new notice channel; other kinds E_INVALIDARG.
  STDMETHOD(OpenChannel)(LONG kind, IUnknown** channel) override {
    if (channel == nullptr) return E_POINTER;
    *channel = nullptr;
    if (kind != 2) return E_INVALIDARG;
    return ComGuard([&]() -> HRESULT {
      CComObject<CHostMessageChannel>* object = nullptr;
      HRESULT hr = CComObject<CHostMessageChannel>::CreateInstance(&object);
      if (FAILED(hr)) return hr;
      return object->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(channel));
    });
  }
};

OBJECT_ENTRY_AUTO(CLSID_HostMessageService, CHostMessageService)

class CHostMessagesModule : public sorv::peruser::CServerModuleT<CHostMessagesModule> {
 public:
  DECLARE_LIBID(LIBID_HostMessages)
};

CHostMessagesModule g_module;

}  // namespace

SORV_SERVER_EXPORTS(g_module)
