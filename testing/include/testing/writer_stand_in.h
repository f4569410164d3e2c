// Tests against the recording writer stand-in (libSZRFRecordingWriter.so):
// the suite registers it once, each test gets a writer of its own through
// its script control.
#pragma once

#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "RecordingWriterControl.h"
#include "platform/atl.h"
#include "platform/utf.h"
#include "testing/child_process.h"
#include "testing/regsvr.h"
#include "testing/szrf_fixture.h"

namespace sorv::testing {

// The stand-in's sample pattern: sample i (0-based, from the item's first
// sample written) of channel c.
inline int16_t WriterPattern(int channel, int64_t i) { return static_cast<int16_t>((channel * 1000 + i) % 30000); }

class WriterStandInTest : public SzrfLoaderTest {
 protected:
  static void SetUpTestSuite() {
    SzrfLoaderTest::SetUpTestSuite();
    ASSERT_EQ(0, RunRegsvr({"/s", BinFolder() + "/libSZRFRecordingWriter.so"}).exitCode);
  }
  void SetUp() override {
    SzrfLoaderTest::SetUp();
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_RWFileWriter, nullptr, CLSCTX_ALL, IID_IRWScriptControl,
                                     reinterpret_cast<void**>(&control_)));
  }
  void TearDown() override {
    control_ = nullptr;
    SzrfLoaderTest::TearDown();
  }

  // The file name (in the test's folder) loaded by the loader class of
  // progId, by CLSID; null, and a test failure, when it does not load.
  ATL::ComPtr<IRecording> LoadThrough(const char16_t* progId, const std::string& name) {
    CLSID clsid{};
    EXPECT_EQ(S_OK, CLSIDFromProgID(progId, &clsid));
    ATL::ComPtr<IRecordingLoader> loader;
    EXPECT_EQ(S_OK, CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IRecordingLoader,
                                     reinterpret_cast<void**>(&loader)));
    ATL::ComPtr<IRecording> recording;
    if (loader) {
      EXPECT_EQ(S_OK, loader->LoadRecording(ATL::Bstr(platform::ToUtf16(dir_.File(name)).c_str()), &recording));
    }
    return recording;
  }

  // Whether the test's folder holds nothing but files named source...
  // (what a save that failed or was aborted leaves).
  bool OnlySource() {
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path()))
      if (entry.path().filename().string().rfind("source", 0) != 0) return false;
    return true;
  }

  ATL::ComPtr<IRWScriptControl> control_;
};

// A suite that reads the stand-in's call log (process-wide), emptied with
// its faults before and after each test.
class WriterCallLogTest : public WriterStandInTest {
 protected:
  void SetUp() override {
    WriterStandInTest::SetUp();
    ASSERT_EQ(S_OK, control_->QueryInterface(IID_IRWCallLog, reinterpret_cast<void**>(&log_)));
    log_->ClearCallLog();
  }
  void TearDown() override {
    if (log_) log_->ClearCallLog();
    log_ = nullptr;
    WriterStandInTest::TearDown();
  }

  // The log's lines that start with prefix, in call order.
  std::vector<std::string> Logged(const std::string& prefix) {
    ATL::Bstr text;
    EXPECT_EQ(S_OK, log_->GetCallLog(&text));
    std::istringstream lines(platform::ToUtf8(std::u16string(text.View())));
    std::vector<std::string> found;
    for (std::string line; std::getline(lines, line);)
      if (line.rfind(prefix, 0) == 0) found.push_back(line);
    return found;
  }

  ATL::ComPtr<IRWCallLog> log_;
};

}  // namespace sorv::testing
