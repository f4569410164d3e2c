// The sink through which live objects follow a writer object's events:
// arguments converted by the writer's registered type library, the owner
// held while subscribed and released after, and unsubscribing from inside a
// handler while the writer fires.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "platform/typelib.h"
#include "platform/utf.h"
#include "szrfloader/live/event_receiver.h"
#include "testing/temp_registry.h"

namespace {

using namespace sorv::szrf;
using ATL::ComPtr;
using ATL::Variant;

// What the events reach: a COM object that counts its references, as the
// live objects do.
struct Owner : IUnknown {
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    *ppv = riid == IID_IUnknown ? static_cast<IUnknown*>(this) : nullptr;
    if (*ppv == nullptr) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
  STDMETHODIMP_(ULONG) Release() override { return --refs; }
  std::atomic<ULONG> refs{1};
  std::vector<std::string> seen;
};

class ATL_NO_VTABLE CProbeReceiver : public CEventReceiverBase<CProbeReceiver, Owner, &DIID__IRWRecorderEvents> {
 public:
  BEGIN_SINK_MAP(CProbeReceiver)
  SINK_ENTRY_EX(1, DIID__IRWRecorderEvents, 6, &CProbeReceiver::OnFinished)
  SINK_ENTRY_EX(1, DIID__IRWRecorderEvents, 7, &CProbeReceiver::OnDataProcessedTo)
  END_SINK_MAP()

  HRESULT OnFinished() {
    if (ComPtr<Owner> owner = TakeOwner()) owner->seen.push_back("finished");
    if (unadviseInHandler) Unadvise();
    return S_OK;
  }
  HRESULT OnDataProcessedTo(double time) {
    if (ComPtr<Owner> owner = TakeOwner()) owner->seen.push_back("to " + std::to_string(time));
    return S_OK;
  }
  bool unadviseInHandler = false;
};

// A writer object that fires _IRWRecorderEvents over a snapshot of its sinks.
class ATL_NO_VTABLE CFakeRecorder : public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>,
                                    public ATL::IConnectionPointContainerImpl<CFakeRecorder>,
                                    public ATL::IConnectionPointImpl<CFakeRecorder, &DIID__IRWRecorderEvents> {
 public:
  BEGIN_COM_MAP(CFakeRecorder)
  COM_INTERFACE_ENTRY(IConnectionPointContainer)
  END_COM_MAP()
  BEGIN_CONNECTION_POINT_MAP(CFakeRecorder)
  CONNECTION_POINT_ENTRY(DIID__IRWRecorderEvents)
  END_CONNECTION_POINT_MAP()

  // Over a snapshot of the sinks, each reached through its IDispatch.
  HRESULT Fire(DISPID dispid, std::vector<Variant> args = {}) {
    for (ComPtr<IUnknown>& sink : GetSinks()) {
      ComPtr<IDispatch> dispatch;
      if (FAILED(sink->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch))) || !dispatch) continue;
      const HRESULT hr = ATL::DispEventInvoke(dispatch.Get(), dispid, args.data(), static_cast<UINT>(args.size()));
      if (FAILED(hr)) return hr;
    }
    return S_OK;
  }
};

ComPtr<ATL::CComObject<CFakeRecorder>> MakeSource() {
  ATL::CComObject<CFakeRecorder>* p = nullptr;
  EXPECT_EQ(ATL::CComObject<CFakeRecorder>::CreateInstance(&p), S_OK);
  return ComPtr<ATL::CComObject<CFakeRecorder>>(p);
}

Variant Text(const char16_t* s) {
  Variant v;
  v.vt = VT_BSTR;
  v.bstrVal = SysAllocString(s);
  return v;
}

void RegisterWriterLibrary() {
  ComPtr<ITypeLib> lib;
  const std::u16string path = ::platform::ToUtf16(WRITER_TLB_MODULE);
  ASSERT_EQ(LoadTypeLib(path.c_str(), &lib), S_OK);
  ASSERT_EQ(RegisterTypeLib(lib, path.c_str(), nullptr), S_OK);
}

TEST(LiveEventReceiver, UnregisteredWriterLibraryIsReported) {
  sorv::testing::TempRegistry registry;
  auto source = MakeSource();
  ComPtr<CProbeReceiver> receiver;
  ASSERT_EQ(CProbeReceiver::Create(receiver), S_OK);
  Owner owner;
  EXPECT_EQ(receiver->Advise(source->GetUnknown(), &owner), TYPE_E_LIBNOTREGISTERED);
  EXPECT_FALSE(receiver->IsAdvised());
  EXPECT_EQ(owner.refs, 1u);
  EXPECT_EQ(source->Fire(6), S_OK);
  EXPECT_TRUE(owner.seen.empty());
}

TEST(LiveEventReceiver, FollowsUntilUnadvised) {
  sorv::testing::TempRegistry registry;
  RegisterWriterLibrary();
  auto source = MakeSource();
  ComPtr<CProbeReceiver> receiver;
  ASSERT_EQ(CProbeReceiver::Create(receiver), S_OK);
  Owner owner;
  EXPECT_EQ(receiver->Advise(nullptr, &owner), S_FALSE);
  ASSERT_EQ(receiver->Advise(source->GetUnknown(), &owner), S_OK);
  EXPECT_EQ(owner.refs, 2u);
  EXPECT_EQ(receiver->Advise(source->GetUnknown(), &owner), E_FAIL);

  EXPECT_EQ(source->Fire(7, {Variant(2.5)}), S_OK);
  EXPECT_EQ(source->Fire(7, {Text(u"1.5")}), S_OK);  // converted to the library's double
  EXPECT_EQ(source->Fire(6), S_OK);
  EXPECT_EQ(source->Fire(5), S_OK);  // not in the sink map: ignored
  EXPECT_EQ(owner.seen, (std::vector<std::string>{"to 2.500000", "to 1.500000", "finished"}));

  EXPECT_EQ(receiver->Unadvise(), S_OK);
  EXPECT_FALSE(receiver->IsAdvised());
  EXPECT_EQ(owner.refs, 1u);
  EXPECT_EQ(source->Fire(6), S_OK);
  EXPECT_EQ(owner.seen.size(), 3u);
  EXPECT_EQ(receiver->Unadvise(), S_OK);  // a second time: nothing to do

  // Advised again after an unadvise.
  ASSERT_EQ(receiver->Advise(source->GetUnknown(), &owner), S_OK);
  EXPECT_EQ(receiver->Unadvise(), S_OK);
  EXPECT_EQ(owner.refs, 1u);
}

TEST(LiveEventReceiver, UnadviseInsideAHandler) {
  sorv::testing::TempRegistry registry;
  RegisterWriterLibrary();
  auto source = MakeSource();
  Owner owner;
  {
    ComPtr<CProbeReceiver> receiver;
    ASSERT_EQ(CProbeReceiver::Create(receiver), S_OK);
    receiver->unadviseInHandler = true;
    ASSERT_EQ(receiver->Advise(source->GetUnknown(), &owner), S_OK);
  }
  // Only the source holds the receiver now; the handler drops the
  // subscription while the source fires, and the receiver goes after it.
  EXPECT_EQ(source->Fire(6), S_OK);
  EXPECT_EQ(owner.seen, std::vector<std::string>{"finished"});
  EXPECT_EQ(owner.refs, 1u);
  EXPECT_EQ(source->Fire(6), S_OK);
  EXPECT_EQ(owner.seen.size(), 1u);
}

}  // namespace
