// A stand-in file of the foreign formats from the fuzzer's bytes, loaded as a
// client loads it: the Bastor Loader created by CLSID from a registry written
// as regsvr does, its reader library loaded beside the loader library, the
// loader released before the recording is used. Then everything a client
// reaches is walked: the tree, marks, triggers, sweeps, samples raw and
// reduced, and the preferred display layout. Seeds: fuzz/seeds/foreign_loader
// (a link to foreign_load: the same bytes as foreign_load_fuzz's).
#include <cstdint>
#include <cstdlib>

#include "RecordingInterface.h"
#include "RecordingLoaders.h"
#include "platform/atl.h"
#include "platform/com.h"
#include "platform/module.h"
#include "platform/utf.h"
#include "testing/bytes.h"
#include "testing/child_process.h"
#include "testing/fuzz_process.h"
#include "testing/qrf_fixture.h"

namespace {

using ATL::Bstr;
using ATL::ComPtr;

sorv::testing::FuzzProcess* g_process = nullptr;  // its registry and the recording file

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_process = new sorv::testing::FuzzProcess("foreign_loader_fuzz", ".raw");
  for (const char* server : {"sorvRecordingInterface.olb", "libsorvStructuredStorage.so", "libsorvHostMessages.so",
                             "libsorvSZRFLoader.so"})
    g_process->RegisterServer(server);
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) std::abort();
  // The recording frees the reader library when it goes; held here, its
  // coverage counters stay mapped for the fuzzer between inputs.
  const std::string reader = sorv::testing::BinFolder() + "/libBasZelRecording.so";
  if (LoadLibraryW(platform::ToUtf16(reader).c_str()) == nullptr) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sorv::testing::WriteFileBytes(g_process->path(), std::vector<BYTE>(data, data + size));
  ComPtr<IRecording> recording;
  {
    ComPtr<IRecordingLoader> loader;
    if (FAILED(CoCreateInstance(CLSID_BastorLoader, nullptr, CLSCTX_INPROC_SERVER, IID_IRecordingLoader,
                                reinterpret_cast<void**>(&loader))))
      std::abort();
    LONG confidence = 0;
    const Bstr path(platform::ToUtf16(g_process->path()).c_str());
    loader->CanLoadRecording(path, &confidence);
    if (FAILED(loader->LoadRecording(path, &recording)) || !recording) return 0;
  }
  sorv::testing::WalkRecording(recording.Get());
  Bstr layout;
  recording->get_PreferredDisplayLayout(&layout);
  return 0;
}
