// Opening SZRF recordings through the SZRF Loader created by CLSID: the
// loader's answers, the recording root and its read-only state.
#include <gtest/gtest.h>

#include "ErrorCodes.h"
#include "platform/atl.h"
#include "platform/utf.h"
#include "testing/error_info.h"
#include "testing/szrf_fixture.h"

namespace {

using namespace sorv::testing;
using ATL::Bstr;
using ATL::ComPtr;

using SzrfOpen = SzrfLoaderTest;

TEST_F(SzrfOpen, MinimalRecordingShowsItsChannelAndSamples) {
  ComPtr<IRecording> recording = Load(Write(MinimalRecording()));
  ASSERT_TRUE(recording);
  auto recorders = RecordersOf(recording);
  ASSERT_EQ(1u, recorders.size());
  EXPECT_EQ(u"Recorder A", NameOf(recorders[0]));
  EXPECT_EQ(u"Group A", GroupNameOf(recorders[0]));
  auto channels = ChannelsOf(recorders[0]);
  ASSERT_EQ(1u, channels.size());
  EXPECT_EQ(u"Voltage", NameOf(channels[0]));
  const std::vector<double> samples = SamplesOf(channels[0], DataSourceSelect_Continuous, -1, 1);
  EXPECT_EQ((std::vector<double>{0, 0.5, 1, 1.5, 2, 2.5, 3, 3.5, 4, 4.5}), samples);
}

}  // namespace
