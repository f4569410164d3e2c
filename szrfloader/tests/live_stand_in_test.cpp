// The live readers over the writer stand-in's items, created by CLSID as a
// client creates them and driven by its script: the samples it wrote are
// read back across a discard.
#include <gtest/gtest.h>

#include <cstdint>

#include "RecordingWriter.h"
#include "RecordingWriterControl.h"
#include "platform/utf.h"
#include "szrfloader/live/szrf_rw_data_reader.h"
#include "testing/child_process.h"
#include "testing/szrf_fixture.h"
#include "testing/writer_stand_in.h"

namespace {

using namespace sorv::szrf;
using ATL::Bstr;
using ATL::ComPtr;
using sorv::model::CRefCountedPtr;
using sorv::model::DataReaderBase;

constexpr auto Pattern = sorv::testing::WriterPattern;

class LiveStandIn : public sorv::testing::WriterStandInTest {
 protected:

  // Runs the script to its end; the first segment of recorder 1 of
  // mainframe 1 as the writer's data item.
  ComPtr<IRWData> RunAndTakeSegment(const char16_t* script) {
    LONG line = -1;
    EXPECT_EQ(S_OK, control_->Load(Bstr(script), &line));
    ComPtr<IUnknown> object;
    EXPECT_EQ(S_OK, control_->Begin(Bstr(::platform::ToUtf16(dir_.File("live.szrf"))), &object));
    EXPECT_EQ(S_OK, control_->Run());
    VARIANT_BOOL finished = VARIANT_FALSE;
    EXPECT_EQ(S_OK, control_->Wait(20000, &finished));
    ComPtr<IRWRecording> recording;
    if (object) object.QueryInterface(&recording);
    ComPtr<IRWMainframe> mainframe;
    if (recording) recording->GetMainframe(1, &mainframe);
    ComPtr<IRWRecorder> recorder;
    if (mainframe) mainframe->GetRecorder(1, &recorder);
    ComPtr<IUnknown> item;
    if (recorder) recorder->GetSegment(1, &item);
    ComPtr<IRWData> data;
    if (item) item.QueryInterface(&data);
    EXPECT_TRUE(data);
    return data;
  }

};

TEST_F(LiveStandIn, SamplesAcrossADiscard) {
  ComPtr<IRWData> data = RunAndTakeSegment(
      u"mainframe MF\n"
      u"recorder MF R\n"
      u"channel R A\n"
      u"channel R B\n"
      u"thread T\n"
      u"segment R 0 0.001\n"
      u"block R 100\n"
      u"discard R 10 0.01\n");
  ASSERT_TRUE(data);
  CRefCountedPtr<DataReaderBase> reader;
  ASSERT_EQ(SZRFRWDataReader::Create(data.Get(), 2, 0.0, false, &reader), S_OK);
  auto* live = static_cast<SZRFRWDataReader*>(reader.get());
  EXPECT_EQ(live->GetDiscardedCount(), 10);
  // The writer's start is the first held sample's (0.01); sample 1 keeps
  // the time of the first sample written.
  EXPECT_DOUBLE_EQ(live->GetStartTime(), 0.0);
  EXPECT_EQ(reader->GetSampleFormat(), 0x20001u);
  int64_t count = 0;
  EXPECT_TRUE(reader->GetSampleCount(&count));
  EXPECT_EQ(count, 100);

  ATL::Variant none;
  EXPECT_EQ(reader->ReadData(DataSourceResultType_Original, 10, 1, 1, 100, nullptr, &none), E_INVALIDARG);
  ATL::Variant held;
  ASSERT_EQ(reader->ReadData(DataSourceResultType_Original, 11, 90, 1, 100, nullptr, &held), S_OK);
  ASSERT_EQ(held.vt, VT_ARRAY | VT_I2);
  ASSERT_EQ(held.parray->rgsabound[0].cElements, 90u);
  const auto* samples = static_cast<const int16_t*>(held.parray->pvData);
  for (int64_t s = 11; s <= 100; ++s) ASSERT_EQ(samples[s - 11], Pattern(2, s - 1)) << s;
}

}  // namespace

namespace {

// The writer's pre-reduced streams are listed and read as (maximum, minimum)
// pairs, equal to the groups of the samples written.
TEST_F(LiveStandIn, WritersPreReducedStreamsAreListed) {
  ComPtr<IRWData> data = RunAndTakeSegment(
      u"mainframe MF\n"
      u"recorder MF R\n"
      u"reduce R 10 100\n"
      u"channel R A\n"
      u"thread T\n"
      u"segment R 0 0.001\n"
      u"block R 1000\n");
  ASSERT_TRUE(data);
  CRefCountedPtr<DataReaderBase> reader;
  ASSERT_EQ(SZRFRWDataReader::Create(data.Get(), 1, 0.0, false, &reader), S_OK);
  int32_t level = -1;
  EXPECT_EQ(reader->GetStoredReduction(10, &level), 10);
  EXPECT_GE(level, 0);
  EXPECT_EQ(reader->GetStoredReduction(500, &level), 100);
  EXPECT_GE(level, 0);

  ATL::Variant pairs;
  ASSERT_EQ(reader->ReadData(DataSourceResultType_Original, 1, 3, 10, 1000, nullptr, &pairs), S_OK);
  ASSERT_TRUE(pairs.vt & VT_ARRAY);
  ASSERT_EQ(pairs.parray->cDims, 2);
  const auto* values = static_cast<const int16_t*>(pairs.parray->pvData);
  for (int g = 0; g < 3; ++g) {
    EXPECT_EQ(values[2 * g], Pattern(1, 10 * g + 9)) << g;
    EXPECT_EQ(values[2 * g + 1], Pattern(1, 10 * g)) << g;
  }
}

}  // namespace
