// The file the writer stand-in lays down, read by the SZRF Loader once the
// recording is finished: the same recorders, channels, items and samples
// that the script wrote.
#include <gtest/gtest.h>

#include "RecordingWriter.h"
#include "RecordingWriterControl.h"
#include "platform/utf.h"
#include "testing/child_process.h"
#include "testing/szrf_fixture.h"

namespace {

using namespace sorv::testing;

class WriterFileTest : public SzrfLoaderTest {
 protected:
  // A static SetUpTestSuite hides the base class's, so the base setup is called by hand, and
  // first; the writer is then registered on top of it.
  static void SetUpTestSuite() {
    SzrfLoaderTest::SetUpTestSuite();
    ASSERT_EQ(0, RunTool("regsvr", {"/s", BinFolder() + "/libSZRFRecordingWriter.so"}).exitCode);
  }
};

TEST_F(WriterFileTest, TheFinishedFileLoadsAsAStoredRecording) {
  const std::string path = dir_.File("written.szrf");
  {
    // The inner block ends the lives of control and recording, so the test's references to the
    // writer are gone before the loader opens the file.
    ComPtr<IRWScriptControl> control;
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_RWFileWriter, nullptr, CLSCTX_ALL, IID_IRWScriptControl,
                                     reinterpret_cast<void**>(&control)));
    LONG line = 0;
    // R1 gets 100 samples 0.001 apart from time 0, so its last lies at 0.099; R2 gets only a sweep
    // of 20 samples from time 1. Both recorders are finished before the script ends.
    ASSERT_EQ(S_OK, control->Load(Bstr(u"mainframe MF1\n"
                                       u"recorder MF1 R1 serial=S1 group=G1\n"
                                       u"channel R1 Volt unit=V\n"
                                       u"recorder MF1 R2 serial=S2 group=G2\n"
                                       u"channel R2 Force unit=N\n"
                                       u"thread A\n"
                                       u"segment R1 0 0.001\n"
                                       u"block R1 100\n"
                                       u"vnorm R1 1 -1e20 0 0.5\n"
                                       u"sweep R2 1 0.01 1.2\n"
                                       u"block R2 20 sweep\n"
                                       u"finish R1\n"
                                       u"finish R2\n"
                                       u"end\n"),
                                  &line));
    ComPtr<IUnknown> recording;
    ASSERT_EQ(S_OK, control->Begin(Bstr(platform::ToUtf16(path)), &recording));
    ASSERT_EQ(S_OK, control->Run());
    VARIANT_BOOL finished = VARIANT_FALSE;
    ASSERT_EQ(S_OK, control->Wait(20000, &finished));
  }
  ComPtr<IRecording> recording = Load(path);
  ASSERT_TRUE(recording);
  const auto recorders = RecordersOf(recording);
  ASSERT_EQ(2u, recorders.size());
  EXPECT_EQ(u"R1", NameOf(recorders[0]));
  // Index 1 is R2: the loader's list keeps the script's order.
  EXPECT_EQ(u"G2", GroupNameOf(recorders[1]));
  const auto volt = ChannelsOf(recorders[0]);
  ASSERT_EQ(1u, volt.size());
  EXPECT_EQ(u"Volt", NameOf(volt[0]));
  // The pattern's samples 1000, 1001, ... of channel 1, scaled by 0.5.
  const std::vector<double> samples = SamplesOf(volt[0], DataSourceSelect_Continuous, 0.0, 0.099);
  ASSERT_EQ(100u, samples.size());
  // Sample 0 must be 500 and sample 99 must be 549.5. Halves of small integers are exact in a
  // double, so plain equality is enough.
  for (size_t i = 0; i < samples.size(); ++i) EXPECT_EQ(0.5 * (1000 + static_cast<double>(i)), samples[i]);
  const auto force = ChannelsOf(recorders[1]);
  ASSERT_EQ(1u, force.size());
  // R2 has no segment, so its data is asked for as sweeps; the one sweep line must come back as
  // one sweep.
  const auto sweeps = SweepsOf(force[0], DataSourceSelect_Sweeps);
  ASSERT_EQ(1u, sweeps.size());
}

}  // namespace
