// Tests against the recording writer stand-in (libSZRFRecordingWriter.so):
// the suite registers it once, each test gets a writer of its own through
// its script control.
#pragma once

#include <cstdint>

#include "RecordingWriterControl.h"
#include "platform/atl.h"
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

  ATL::ComPtr<IRWScriptControl> control_;
};

}  // namespace sorv::testing
