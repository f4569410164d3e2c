// Follows a recording that the recording writer stand-in fills from a script
// made of the fuzzer's bytes (UTF-8; the grammar of docs/live-reader.md):
// the SZRF Loader, created by CLSID like the writer, attaches to the
// writer's recording through LoadRecordingFromInterface while the script's
// threads run, the model is walked and read while they write and after they
// ended (descriptions, information texts, scaling bytes, timing and the
// writer's VARIANT kinds all come from the script), then the recording is
// torn down. Any crash, hang, leak or huge allocation is a bug. Seeds:
// fuzz/seeds/live_follow.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "RecordingWriter.h"
#include "RecordingWriterControl.h"
#include "platform/atl.h"
#include "platform/com.h"
#include "platform/utf.h"
#include "testing/fuzz_process.h"
#include "testing/szrf_fixture.h"

namespace {

using ATL::Bstr;
using ATL::ComPtr;
using ATL::Variant;
using namespace sorv::testing;

sorv::testing::FuzzProcess* g_process = nullptr;

// Everything a client reaches of the model.
void Walk(IRecording* recording) {
  ValuesOf(recording);
  UtcOf(recording);
  for (const auto& recorder : RecordersOf(recording)) {
    MarksOf(recorder);
    TriggersOf(recorder);
    for (const auto& channel : ChannelsOf(recorder)) {
      NameOf(channel);
      SweepsOf(channel, DataSourceSelect_Mixed);
      ReadSomeSamples(channel);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_process = new sorv::testing::FuzzProcess("live_follow_fuzz", ".szrf");
  g_process->RegisterServer("libsorvStructuredStorage.so");
  g_process->RegisterServer("libSZRFRecordingWriter.so");
  g_process->RegisterServer("libsorvSZRFLoader.so");
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ComPtr<IRWScriptControl> control;
  ComPtr<IRecordingLoader> loader;
  HRESULT hr = CoCreateInstance(CLSID_RWFileWriter, nullptr, CLSCTX_ALL, IID_IRWScriptControl,
                                reinterpret_cast<void**>(&control));
  if (SUCCEEDED(hr))
    hr = CoCreateInstance(CLSID_SZRFLoader, nullptr, CLSCTX_INPROC_SERVER, IID_IRecordingLoader,
                          reinterpret_cast<void**>(&loader));
  if (FAILED(hr)) {
    std::fprintf(stderr, "%s not created: 0x%08X\n", control ? "the loader" : "the writer",
                 static_cast<unsigned>(hr));
    std::abort();
  }
  // A recording start first: without one the reader waits 5 s for it on the
  // first walk (docs/live-reader.md), which would make each input slow.
  const std::u16string script =
      u"utc 2026 100 0\n" + platform::ToUtf16(std::string(reinterpret_cast<const char*>(data), size));
  LONG line = 0;
  if (FAILED(control->Load(Bstr(script), &line))) return 0;
  ComPtr<IUnknown> writer;
  if (FAILED(control->Begin(Bstr(platform::ToUtf16(g_process->path())), &writer)) || !writer) return 0;
  ComPtr<IRecording> live;
  loader->LoadRecordingFromInterface(writer.Get(), &live);
  if (live) RecordersOf(live);  // the model and its subscriptions before the run
  control->Run();
  if (live) Walk(live);  // while the script's threads write
  VARIANT_BOOL finished = VARIANT_FALSE;
  control->Wait(200, &finished);
  control->Stop();
  if (live) {
    Walk(live);
    ComPtr<ITearDown> teardown;
    if (SUCCEEDED(live.QueryInterface(&teardown)) && teardown) teardown->TearDown();
  }
  return 0;
}
