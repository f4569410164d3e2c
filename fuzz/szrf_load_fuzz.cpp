// Loads an SZRF recording built from the fuzzer's bytes (one of the SZRF
// fixtures with any of its streams replaced: testing/szrf_fuzz_input.h) with
// the stored-recording classes, through the storage server created by CLSID
// as the loader does, and walks everything a client reaches: the XML
// readers, the record readers, the sample readers of every stream kind and
// their pre-reduced streams (linearized by the normalization calculator
// where a scaling record names a characteristic). Any crash, hang,
// leak or huge allocation is a bug. With the whole library instrumented the
// features are many: long runs go much faster with -entropic=0.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/atl.h"
#include "platform/com.h"
#include "platform/oleauto.h"
#include "platform/registry.h"
#include "platform/utf.h"
#include "szrfloader/norm_calculator.h"
#include "szrfloader/szrf_recording.h"
#include "testing/bytes.h"
#include "testing/fuzz_process.h"
#include "testing/szrf_fixture.h"
#include "testing/szrf_fuzz_input.h"

namespace {

using ATL::Bstr;
using ATL::ComPtr;
using ATL::Variant;
using namespace sorv::testing;

sorv::testing::FuzzProcess* g_process = nullptr;  // its registry and the recording file
DWORD g_calculatorCookie = 0;                      // the normalization calculator's class object

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_process = new sorv::testing::FuzzProcess("szrf_load_fuzz", ".szrf");
  g_process->RegisterServer("libsorvStructuredStorage.so");
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) std::abort();
  // Segments of linearized channels create their calculator by CLSID.
  ATL::CComObject<ATL::CComClassFactory>* factory = nullptr;
  if (FAILED(ATL::CComObject<ATL::CComClassFactory>::CreateInstance(&factory))) std::abort();
  factory->AddRef();
  factory->SetVoid(reinterpret_cast<void*>(&sorv::szrf::ComNormCalculator::_CreatorClass::CreateInstance));
  if (FAILED(CoRegisterClassObject(CLSID_ComNormCalculator, factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE,
                                   &g_calculatorCookie)))
    std::abort();
  factory->Release();  // the registration holds it; revoked at exit, it goes
  std::atexit([] { CoRevokeClassObject(g_calculatorCookie); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  WriteFileBytes(g_process->path(), SzrfTreeFromFuzzInput(data, size).Container());
  sorv::szrf::SZRFRecordingObject* object = nullptr;
  if (FAILED(sorv::szrf::SZRFRecordingObject::CreateInstance(&object))) return 0;
  ComPtr<sorv::szrf::SZRFRecordingObject> recording(object);
  if (FAILED(recording->Open(platform::ToUtf16(g_process->path()).c_str()))) return 0;
  Bstr text;
  recording->get_Comment(&text);
  recording->get_PreferredDisplayLayout(&text);
  ValuesOf(recording);
  ComPtr<IDataChannels> all;
  recording->get_Channels(&all);
  for (const auto& recorder : RecordersOf(recording)) {
    MarksOf(recorder);
    TriggersOf(recorder);
    for (const auto& channel : ChannelsOf(recorder)) {
      SweepsOf(channel, DataSourceSelect_Mixed);
      ReadSomeSamples(channel);
    }
  }
  return 0;
}
