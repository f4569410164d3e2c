// Loads a QRF recording built from the fuzzer's bytes (one of the QRF
// fixtures with any of its streams replaced: testing/qrf_fuzz_input.h) with
// the QRF recording classes, through the Jss driver created by CLSID as the
// loader does, and walks everything a client reaches: the XML readers, the
// record readers, the sample reader and its stored levels. Any crash, hang,
// leak or huge allocation is a bug. The features are many: long runs go
// much faster with -entropic=0.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "JssDriver.h"
#include "platform/atl.h"
#include "platform/com.h"
#include "platform/registry.h"
#include "platform/utf.h"
#include "qrf_recording.h"
#include "testing/bytes.h"
#include "testing/fuzz_process.h"
#include "testing/qrf_fixture.h"
#include "testing/qrf_fuzz_input.h"

namespace {

using ATL::Bstr;
using ATL::ComPtr;

sorv::testing::FuzzProcess* g_process = nullptr;  // its registry and the recording file
ComPtr<IJssRootStorage> g_opener;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_process = new sorv::testing::FuzzProcess("qrf_load_fuzz", ".qrf");
  g_process->RegisterServer("libJssDriver.so");
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) std::abort();
  if (FAILED(CoCreateInstance(CLSID_CComRootStorage, nullptr, CLSCTX_ALL, IID_IJssRootStorage,
                              reinterpret_cast<void**>(&g_opener))))
    std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sorv::testing::WriteFileBytes(g_process->path(), sorv::testing::QrfFromFuzzInput(data, size).Build());
  ComPtr<IJssStorage> root;
  if (FAILED(g_opener->OpenRootStorage(Bstr(platform::ToUtf16(g_process->path()).c_str()), &root)) || !root) return 0;
  sorv::qrf::CQRFRecordingObject* object = nullptr;
  if (FAILED(sorv::qrf::CQRFRecordingObject::CreateInstance(&object))) return 0;
  ComPtr<sorv::qrf::CQRFRecordingObject> recording(object);
  if (FAILED(recording->Open(root))) return 0;
  sorv::testing::WalkRecording(recording);
  return 0;
}
