// Loads an SZRF recording built from the fuzzer's bytes (one of the SZRF
// fixtures with any of its streams replaced: testing/szrf_fuzz_input.h) with
// the stored-recording classes, through the storage server created by CLSID
// as the loader does, and walks everything a client reaches: the XML
// readers, the record readers, the sample readers of every stream kind and
// their pre-reduced streams (linearized by the normalization calculator
// where a scaling record names a characteristic). Any crash, hang,
// leak or huge allocation is a bug. With the whole library instrumented the
// features are many: long runs go much faster with -entropic=0.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/atl.h"
#include "platform/com.h"
#include "platform/oleauto.h"
#include "platform/registry.h"
#include "platform/utf.h"
#include "szrfloader/norm_calculator.h"
#include "szrfloader/szrf_recording.h"
#include "testing/szrf_fixture.h"
#include "testing/szrf_fuzz_input.h"

namespace {

using ATL::Bstr;
using ATL::ComPtr;
using ATL::Variant;
using namespace sorv::testing;

std::string g_folder;  // the registry and diagnostics of this process
std::string g_path;    // the recording file, rewritten for each input

void RemoveFiles() {
  std::error_code ignored;
  std::filesystem::remove(g_path, ignored);
  std::filesystem::remove_all(g_folder, ignored);
}

std::string BinFolderOfThisProgram() {
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  path[n] = 0;
  std::string folder(path);
  return folder.substr(0, folder.rfind('/'));
}

// A few samples of every segment, raw and reduced.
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
    for (LONG i = 1; i <= std::min<LONG>(count, 4); ++i) {
      ComPtr<IDataSegment> segment;
      LONG samples = 0;
      if (FAILED(segments->get_Item(i, &segment)) || !segment || FAILED(segment->get_NumberOfSamples(&samples)) ||
          samples <= 0)
        continue;
      Variant raw, reduced, value;
      segment->Waveform(DataSourceResultType_Double64, 1, std::min<LONG>(samples, 256), 1, &raw);
      segment->Waveform(DataSourceResultType_Int16, 1, 2, std::max<LONG>(1, std::min<LONG>(samples / 2, 4096)),
                        &reduced);
      // Reductions that stored levels serve, whole or in part, from an
      // aligned and an unaligned first sample.
      for (LONG reduction : {10, 20, 100, 150}) {
        for (LONG first : {LONG{1}, std::min<LONG>(samples, 7)}) {
          Variant stored;
          segment->Waveform(DataSourceResultType_Double64, first, 4, reduction, &stored);
        }
      }
      LONG best = 150;
      segment->BestReductionFactor(&best);
      double start = 0;
      segment->get_StartTime(&start);
      source->GetValueAtTime(start, &value);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char folder[] = "/tmp/szrf_load_fuzz_XXXXXX";
  if (mkdtemp(folder) == nullptr) std::abort();
  setenv("SORV_REGISTRY_DIR", folder, 1);
  setenv("SORV_DIAGNOSTICS_DIR", folder, 1);
  PlatformSetRegistryFolder(folder);
  const std::string server = BinFolderOfThisProgram() + "/libsorvStructuredStorage.so";
  void* library = dlopen(server.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) std::abort();
  auto registerServer = reinterpret_cast<HRESULT (*)()>(dlsym(library, "DllRegisterServer"));
  if (registerServer == nullptr || FAILED(registerServer())) std::abort();
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) std::abort();
  // Segments of linearized channels create their calculator by CLSID.
  ATL::CComObject<ATL::CComClassFactory>* factory = nullptr;
  if (FAILED(ATL::CComObject<ATL::CComClassFactory>::CreateInstance(&factory))) std::abort();
  factory->AddRef();
  factory->SetVoid(reinterpret_cast<void*>(&sorv::szrf::ComNormCalculator::_CreatorClass::CreateInstance));
  DWORD cookie = 0;
  if (FAILED(CoRegisterClassObject(CLSID_ComNormCalculator, factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE,
                                   &cookie)))
    std::abort();
  g_folder = folder;
  g_path = "/dev/shm/szrf_load_fuzz_" + std::to_string(getpid()) + ".szrf";
  std::atexit(RemoveFiles);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> bytes = SzrfTreeFromFuzzInput(data, size).Container();
  {
    std::ofstream out(g_path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  sorv::szrf::SZRFRecordingObject* object = nullptr;
  if (FAILED(sorv::szrf::SZRFRecordingObject::CreateInstance(&object))) return 0;
  ComPtr<sorv::szrf::SZRFRecordingObject> recording(object);
  if (FAILED(recording->Open(platform::ToUtf16(g_path).c_str()))) return 0;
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
