// Loads a ZRF recording built from the fuzzer's bytes (one of the ZRF
// fixtures with any of its streams replaced: testing/zrf_fuzz_input.h) as a
// compound file in memory, opens it with the legacy library's recording
// classes and walks everything a client reaches: groups, norm sets,
// channels, data at every reduction, the exports, marks, voice data,
// physical channels and display pages (old files are repaired on the way,
// in memory). Any crash, hang, leak or huge allocation is a bug.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/atl.h"
#include "platform/com.h"
#include "platform/storage.h"
#include "testing/zrf_fuzz_input.h"
#include "testing/zrf_walk.h"
#include "zrf/zrf_recording.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<BYTE> file = sorv::testing::BuildCompoundFile(sorv::testing::ZrfTreeFromFuzzInput(data, size));
  HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, file.size());
  if (memory == nullptr) return 0;
  std::memcpy(GlobalLock(memory), file.data(), file.size());
  GlobalUnlock(memory);
  ATL::ComPtr<ILockBytes> bytes;
  if (FAILED(CreateILockBytesOnHGlobal(memory, TRUE, &bytes))) {
    GlobalFree(memory);
    return 0;
  }
  ATL::ComPtr<IStorage> root;
  if (FAILED(StgOpenStorageOnILockBytes(bytes, nullptr, STGM_READWRITE | STGM_SHARE_EXCLUSIVE, nullptr, 0, &root)))
    return 0;
  ATL::ComPtr<LegacyRecording::IRecording> recording;
  if (FAILED(sorv::legacy::OpenZrfRecordingOnStorage(root, false, &recording))) return 0;
  sorv::testing::zrf::WalkRecording(recording);
  return 0;
}
