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

// A few samples of the first segments of each source kind, raw and reduced,
// and a value at a time.
void ReadSomeSamples(IDataChannel* channel) {
  for (DataSourceSelect type : {DataSourceSelect_Continuous, DataSourceSelect_Sweeps, DataSourceSelect_Mixed}) {
    ComPtr<IDataSrc> source;
    Variant data;
    ComPtr<IDataSegments> segments;
    if (FAILED(channel->get_DataSource(type, &source)) || !source || FAILED(source->Data(-1e12, 1e12, &data)) ||
        data.vt != VT_DISPATCH || !data.pdispVal ||
        FAILED(data.pdispVal->QueryInterface(IID_IDataSegments, reinterpret_cast<void**>(&segments))) || !segments)
      continue;
    LONG count = 0;
    segments->get_Count(&count);
    for (LONG i = 1; i <= std::min<LONG>(count, 3); ++i) {
      ComPtr<IDataSegment> segment;
      LONG samples = 0;
      if (FAILED(segments->get_Item(i, &segment)) || !segment || FAILED(segment->get_NumberOfSamples(&samples)) ||
          samples <= 0)
        continue;
      Variant raw, scaled, reduced, value;
      segment->Waveform(DataSourceResultType_Original, 1, std::min<LONG>(samples, 128), 1, &raw);
      segment->Waveform(DataSourceResultType_Double64, std::max<LONG>(1, samples - 64), 64, 1, &scaled);
      segment->Waveform(DataSourceResultType_Int16, 1, 2, std::max<LONG>(2, std::min<LONG>(samples / 2, 4096)),
                        &reduced);
      double start = 0;
      segment->get_StartTime(&start);
      source->GetValueAtTime(start, &value);
    }
  }
}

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
  if (FAILED(CoCreateInstance(CLSID_RWFileWriter, nullptr, CLSCTX_ALL, IID_IRWScriptControl,
                              reinterpret_cast<void**>(&control))) ||
      FAILED(CoCreateInstance(CLSID_SZRFLoader, nullptr, CLSCTX_INPROC_SERVER, IID_IRecordingLoader,
                              reinterpret_cast<void**>(&loader))))
    std::abort();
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
