// The legacy library as a client meets it: the library, the storage server
// and the host message stand-in registered by regsvr in a temporary
// registry; ZrfLoader by its ProgID; the fixtures written into a folder of
// the test's own; and the exports taken from the loaded library by name.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "LegacyRecording.h"
#include "platform/atl.h"
#include "testing/temp_dir.h"
#include "testing/temp_registry.h"
#include "testing/zrf_builder.h"
#include "testing/zrf_walk.h"

namespace sorv::legacy::testing {

using ATL::Bstr;
using ATL::ComPtr;
using ATL::Variant;
using namespace ::LegacyRecording;
using namespace sorv::testing::zrf;

// Whether value is the library's void value (high word 0x7FFFFFFF).
inline bool IsVoid(double value) { return (std::bit_cast<uint64_t>(value) >> 32) == 0x7FFFFFFFu; }

// Registers the libraries with regsvr while it lives (its own registry and
// diagnostics folder). Create it while no other thread runs.
class LegacyServers {
 public:
  LegacyServers();
  ~LegacyServers();
  LegacyServers(const LegacyServers&) = delete;
  LegacyServers& operator=(const LegacyServers&) = delete;
  const std::string& log() const { return log_; }
  const std::string& diagnostics() const { return diagnostics_.path(); }

 private:
  sorv::testing::TempDir diagnostics_;
  sorv::testing::TempRegistry registry_;
  std::string log_;
};

// Makes a file read-only for this process while it lives: no write
// permission, and for root (whom permissions do not stop) the immutable
// flag of the file system; both are taken away again.
class ReadOnlyFile {
 public:
  explicit ReadOnlyFile(std::string path);
  ~ReadOnlyFile();
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

 private:
  std::string path_;
  bool immutable_ = false;
};

// Every channel of every group of the recording, in group and channel order.
std::vector<ComPtr<IChannelInfo>> AllChannels(IRecording* recording);

// Resamples every channel of the recording with a ChannelResampler made by
// CLSID onto a grid of 1001 frames over the recording's time range (0 to
// 10 s when it has none), pulling up to two buffers; the frames are not
// checked (damaged recordings: it must end).
void ResampleEveryChannel(IRecording* recording);

class LegacyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  void TearDown() override;

  // The fixture as a compound file (independent writer) in the test's
  // folder; its path.
  std::string WriteCompound(const sorv::testing::ZrfDescription& recording, const std::string& name = "rec.zrf");
  // The fixture as a ZSS container (through the storage server).
  std::string WriteZss(const sorv::testing::ZrfDescription& recording, const std::string& name = "rec.zss");
  // OpenRecording's result; *recording the recording.
  HRESULT TryOpen(const std::string& path, ComPtr<IRecording>* recording);
  // Opens; fails the test unless S_OK.
  ComPtr<IRecording> Open(const std::string& path);
  ComPtr<IRecording> OpenCompound(const sorv::testing::ZrfDescription& recording);

  // An export of the loaded library by name (null when missing).
  template <class F>
  F* Export(const char* name) {
    return reinterpret_cast<F*>(ExportAddress(name));
  }
  void* ExportAddress(const char* name);

  sorv::testing::TempDir dir_;
  ComPtr<IZrfLoader> loader_;
  static inline LegacyServers* servers_ = nullptr;
};



}  // namespace sorv::legacy::testing
