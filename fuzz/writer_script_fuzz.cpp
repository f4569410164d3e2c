// Drives the recording writer stand-in (created by CLSID from the fuzzer's
// folder, as clients create it) with a script made of the fuzzer's bytes
// (UTF-8): load, begin, run with a deadline, stop, then read back what was
// written through the writer's interfaces. Any crash, hang, leak or huge
// allocation is a bug. Seeds: fuzz/seeds/writer_script (the scripts of
// docs/live-reader.md's grammar).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "RecordingWriter.h"
#include "RecordingWriterControl.h"
#include "platform/atl.h"
#include "platform/com.h"
#include "platform/utf.h"
#include "testing/fuzz_process.h"

namespace {

using ATL::Bstr;
using ATL::ComPtr;
using ATL::Variant;

sorv::testing::FuzzProcess* g_process = nullptr;

// Reads a little of every item of every recorder.
void ReadBack(IRWRecording* recording) {
  LONG mainframes = 0;
  recording->GetMainframeCount(&mainframes);
  Bstr info;
  recording->GetRecordingInfo(&info);
  for (LONG m = 1; m <= mainframes; ++m) {
    ComPtr<IRWMainframe> mainframe;
    if (FAILED(recording->GetMainframe(m, &mainframe)) || !mainframe) continue;
    LONG recorders = 0;
    mainframe->GetRecorderCount(&recorders);
    for (LONG r = 1; r <= recorders; ++r) {
      ComPtr<IRWRecorder> recorder;
      if (FAILED(mainframe->GetRecorder(r, &recorder)) || !recorder) continue;
      LONG vnorms = 0;
      recorder->GetVNormCount(&vnorms);
      Variant records;
      recorder->GetVNorms(1, vnorms, &records);
      for (bool sweep : {false, true}) {
        LONG items = 0;
        sweep ? recorder->GetSweepCount(&items) : recorder->GetSegmentCount(&items);
        for (LONG i = 1; i <= items && i <= 4; ++i) {
          ComPtr<IUnknown> object;
          ComPtr<IRWData> item;
          if (FAILED(sweep ? recorder->GetSweep(i, &object) : recorder->GetSegment(i, &object)) || !object ||
              FAILED(object.QueryInterface(&item)))
            continue;
          LONGLONG count = 0;
          item->GetTiming(nullptr, nullptr, &count, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
          Variant bytes;
          item->ReadData(1, 0, 64, &bytes);
          LONG reduced = 0;
          item->GetReducedDataCount(&reduced);
          for (LONG k = 1; k <= reduced && k <= 4; ++k) {
            ComPtr<IRWReducedData> stream;
            Variant pairs;
            if (SUCCEEDED(item->GetReducedData(k, &stream)) && stream) stream->ReadData(1, 0, 64, &pairs);
          }
        }
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_process = new sorv::testing::FuzzProcess("writer_script_fuzz", ".szrf");
  g_process->RegisterServer("libsorvStructuredStorage.so");
  g_process->RegisterServer("libSZRFRecordingWriter.so");
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ComPtr<IRWScriptControl> control;
  if (FAILED(CoCreateInstance(CLSID_RWFileWriter, nullptr, CLSCTX_ALL, IID_IRWScriptControl,
                              reinterpret_cast<void**>(&control))))
    std::abort();
  const std::u16string script = platform::ToUtf16(std::string(reinterpret_cast<const char*>(data), size));
  LONG line = 0;
  if (FAILED(control->Load(Bstr(script), &line))) return 0;
  ComPtr<IUnknown> object;
  if (FAILED(control->Begin(Bstr(platform::ToUtf16(g_process->path())), &object)) || !object) return 0;
  control->Run();
  VARIANT_BOOL finished = VARIANT_FALSE;
  control->Wait(500, &finished);
  control->Stop();
  ComPtr<IRWRecording> recording;
  if (SUCCEEDED(object.QueryInterface(&recording))) ReadBack(recording);
  return 0;
}
