// What the legacy library's benchmarks share: ZRF storages and streams
// written through the platform's compound files, files read once into the
// page cache, and the library registered by regsvr in a temporary registry
// with COM started on the calling thread.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "platform/atl.h"
#include "platform/com.h"
#include "platform/storage.h"
#include "testing/child_process.h"
#include "testing/temp_dir.h"
#include "testing/temp_registry.h"

namespace sorv::bench {

// Creates stream name in storage with bytes; *out the stream when asked.
inline HRESULT PutStream(IStorage* storage, const char16_t* name, const std::vector<uint8_t>& bytes,
                         IStream** out = nullptr) {
  ATL::ComPtr<IStream> stream;
  HRESULT hr = storage->CreateStream(name, STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, 0, &stream);
  ULONG written = 0;
  if (SUCCEEDED(hr) && !bytes.empty()) hr = stream->Write(bytes.data(), static_cast<ULONG>(bytes.size()), &written);
  if (SUCCEEDED(hr) && out) *out = stream.Detach();
  return hr;
}

// Creates storage name in parent; aborts when it cannot.
inline ATL::ComPtr<IStorage> PutStorage(IStorage* parent, const char16_t* name) {
  ATL::ComPtr<IStorage> child;
  if (FAILED(parent->CreateStorage(name, STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, 0, &child)))
    std::abort();
  return child;
}

// Reads each file once, so that the timed reads find it in the page cache.
inline void WarmPageCache(std::initializer_list<std::string> paths) {
  for (const std::string& path : paths) {
    std::ifstream warm(path, std::ios::binary);
    std::vector<char> buffer(1 << 22);
    while (warm.read(buffer.data(), static_cast<std::streamsize>(buffer.size()))) {
    }
  }
}

// A temporary folder of the benchmark's own (its diagnostics too) and a
// temporary registry with the libraries registered by regsvr while it
// lives, COM started on the calling thread. Aborts on failure.
struct LegacyBenchFolder {
  explicit LegacyBenchFolder(std::initializer_list<const char*> libraries = {"libsorvLegacyRecording.so"}) {
    setenv("SORV_DIAGNOSTICS_DIR", folder.path().c_str(), 1);
    registry = std::make_unique<sorv::testing::TempRegistry>();
    for (const char* library : libraries) {
      const auto result = sorv::testing::RunTool("regsvr", {"/s", sorv::testing::BinFolder() + "/" + library});
      if (result.exitCode != 0) {
        std::fprintf(stderr, "registration failed: %s%s\n", result.out.c_str(), result.err.c_str());
        std::abort();
      }
    }
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  }
  sorv::testing::TempDir folder;
  std::unique_ptr<sorv::testing::TempRegistry> registry;
};

}  // namespace sorv::bench
