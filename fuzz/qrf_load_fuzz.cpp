// Loads a QRF recording built from the fuzzer's bytes (one of the QRF
// fixtures with any of its streams replaced: testing/qrf_fuzz_input.h) with
// the QRF recording classes, through the Jss driver created by CLSID as the
// loader does, and walks everything a client reaches: the XML readers, the
// record readers, the sample reader and its stored levels. Any crash, hang,
// leak or huge allocation is a bug. The features are many: long runs go
// much faster with -entropic=0.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "JssDriver.h"
#include "platform/atl.h"
#include "platform/com.h"
#include "platform/registry.h"
#include "platform/utf.h"
#include "qrf_recording.h"
#include "testing/bytes.h"
#include "testing/qrf_fixture.h"
#include "testing/qrf_fuzz_input.h"

namespace {

using ATL::Bstr;
using ATL::ComPtr;

std::string g_folder;  // the registry and diagnostics of this process
std::string g_path;    // the recording file, rewritten for each input
ComPtr<IJssRootStorage> g_opener;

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

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char folder[] = "/tmp/qrf_load_fuzz_XXXXXX";
  if (mkdtemp(folder) == nullptr) std::abort();
  setenv("SORV_REGISTRY_DIR", folder, 1);
  setenv("SORV_DIAGNOSTICS_DIR", folder, 1);
  PlatformSetRegistryFolder(folder);
  const std::string driver = BinFolderOfThisProgram() + "/libJssDriver.so";
  void* library = dlopen(driver.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) std::abort();
  auto registerServer = reinterpret_cast<HRESULT (*)()>(dlsym(library, "DllRegisterServer"));
  if (registerServer == nullptr || FAILED(registerServer())) std::abort();
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) std::abort();
  if (FAILED(CoCreateInstance(CLSID_CComRootStorage, nullptr, CLSCTX_ALL, IID_IJssRootStorage,
                              reinterpret_cast<void**>(&g_opener))))
    std::abort();
  g_folder = folder;
  g_path = "/dev/shm/qrf_load_fuzz_" + std::to_string(getpid()) + ".qrf";
  std::atexit(RemoveFiles);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sorv::testing::WriteFileBytes(g_path, sorv::testing::QrfFromFuzzInput(data, size).Build());
  ComPtr<IJssStorage> root;
  if (FAILED(g_opener->OpenRootStorage(Bstr(platform::ToUtf16(g_path).c_str()), &root)) || !root) return 0;
  sorv::qrf::CQRFRecordingObject* object = nullptr;
  if (FAILED(sorv::qrf::CQRFRecordingObject::CreateInstance(&object))) return 0;
  ComPtr<sorv::qrf::CQRFRecordingObject> recording(object);
  if (FAILED(recording->Open(root))) return 0;
  sorv::testing::WalkRecording(recording);
  return 0;
}
