// Repairs of files of the old acquisition system: triggers from the event
// words, void scaling over invalid samples (at both ends and around a
// scaling change), the version item, and the file times; what a read-only
// file and another application's file get.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "legacy_test_support.h"
#include "platform/storage.h"
#include "platform/utf.h"

namespace sorv::legacy::testing {
namespace {

using sorv::testing::OldAcquisitionZrf;
using sorv::testing::ZrfDescription;

std::vector<uint8_t> FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// A stream of the file, read through the platform's compound files.
std::vector<uint8_t> StreamOf(const std::string& path, const std::vector<std::u16string>& where) {
  ComPtr<IStorage> storage;
  if (FAILED(StgOpenStorage(platform::ToUtf16(path).c_str(), nullptr, STGM_SHARE_EXCLUSIVE, nullptr, 0, &storage)))
    return {};
  for (size_t i = 0; i + 1 < where.size(); ++i) {
    ComPtr<IStorage> child;
    if (FAILED(storage->OpenStorage(where[i].c_str(), nullptr, STGM_SHARE_EXCLUSIVE, nullptr, 0, &child))) return {};
    storage = child;
  }
  ComPtr<IStream> stream;
  if (FAILED(storage->OpenStream(where.back().c_str(), nullptr, STGM_SHARE_EXCLUSIVE, 0, &stream))) return {};
  std::vector<uint8_t> bytes;
  uint8_t buffer[4096];
  ULONG got = 0;
  while (SUCCEEDED(stream->Read(buffer, sizeof buffer, &got)) && got > 0)
    bytes.insert(bytes.end(), buffer, buffer + got);
  return bytes;
}

struct Scale {
  double start, y0, yStep;
};

std::vector<Scale> ScalesOf(IChannelInfo* channel) {
  std::vector<Scale> scales;
  ComPtr<IVNorms> vnorms;
  channel->get_VNorms(&vnorms);
  for (LONG i = 1; i <= CountOf(vnorms.Get()); ++i) {
    ComPtr<IVNorm> vnorm;
    vnorms->get_Item(i, &vnorm);
    Scale s{};
    vnorm->get_StartTime(&s.start);
    vnorm->get_Y0(&s.y0);
    vnorm->get_YStep(&s.yStep);
    scales.push_back(s);
  }
  return scales;
}

// The scaling of the repaired channel: void over the leading, middle and
// trailing invalid samples; each void ends where valid samples resume.
void ExpectRepairedScales(IChannelInfo* channel) {
  const std::vector<Scale> scales = ScalesOf(channel);
  const std::vector<Scale> expected = {{0.0, 0, NAN},    {0.005, 0.0, 0.1}, {0.479, 0, NAN},
                                       {0.52, 1.0, 0.2}, {2.993, 0, NAN},   {3.0, 1.0, 0.2}};
  ASSERT_EQ(expected.size(), scales.size());
  for (size_t i = 0; i < scales.size(); ++i) {
    EXPECT_NEAR(expected[i].start, scales[i].start, 1e-9) << i;
    if (std::isnan(expected[i].yStep)) {
      EXPECT_TRUE(IsVoid(scales[i].yStep)) << i;
    } else {
      EXPECT_DOUBLE_EQ(expected[i].y0, scales[i].y0) << i;
      EXPECT_DOUBLE_EQ(expected[i].yStep, scales[i].yStep) << i;
    }
  }
}

std::vector<double> TriggerTimes(IRecording* recording) {
  std::vector<double> times;
  ComPtr<ITimemarks> triggers = CollectionOf<ITimemarks>(recording, zelRecColTriggers);
  for (LONG i = 1; i <= CountOf(triggers.Get()); ++i) {
    ComPtr<IUnknown> item;
    ComPtr<ITriggerInfo> trigger;
    triggers->get_Item(i, &item);
    item->QueryInterface(IID_ITriggerInfo, reinterpret_cast<void**>(&trigger));
    double time = 0;
    zelTriggerSource source = zelTriggerSrcChannel;
    ComPtr<IChannelInfo> channel;
    trigger->get_Time(&time);
    trigger->get_Source(&source);
    trigger->get_ChannelInfo(&channel);
    EXPECT_EQ(zelTriggerSrcUnknown, source);
    EXPECT_FALSE(channel);
    times.push_back(time);
  }
  return times;
}

class ZrfRepair : public LegacyTest {};

TEST_F(ZrfRepair, OldAcquisitionFileIsRepairedInMemoryAndOnDisk) {
  const std::string path = WriteCompound(OldAcquisitionZrf());
  DATE start = 0;
  {
    ComPtr<IRecording> recording = Open(path);
    ExpectRepairedScales(ChannelAt(GroupAt(recording, 1), 2));
    const std::vector<double> times = TriggerTimes(recording);
    ASSERT_EQ(2u, times.size());
    EXPECT_NEAR(0.299, times[0], 1e-9);
    EXPECT_NEAR(2.299, times[1], 1e-9);
    ASSERT_EQ(S_OK, recording->get_UTCDate(&start));
  }
  // On disk: a version item 0x20000 ends "Intern01", "Triggers01" holds the
  // two triggers, the channel's "VNorms01" the repaired sets.
  const std::vector<uint8_t> intern = StreamOf(path, {u"Data", u"Intern01"});
  ASSERT_GE(intern.size(), 12u);
  const std::vector<uint8_t> tail(intern.end() - 12, intern.end());
  EXPECT_EQ(std::vector<uint8_t>({20, 0, 4, 0, 0, 0, 0, 0, 2, 0, 0xFF, 0xFF}), tail);
  const std::vector<uint8_t> triggers = StreamOf(path, {u"Data", u"Triggers01"});
  EXPECT_EQ(4u + 2 * 26, triggers.size());
  const std::vector<uint8_t> vnorms = StreamOf(path, {u"Data", u"ChGroup1", u"Channel1", u"VNorms01"});
  EXPECT_EQ(4u + 6 * 24, vnorms.size());
  // The file's times are the recording's UTC start.
  struct stat info {};
  ASSERT_EQ(0, stat(path.c_str(), &info));
  EXPECT_NEAR((start - 25569.0) * 86400.0, static_cast<double>(info.st_mtime), 1.0);

  // Opened again it is a repaired file: nothing more changes.
  const std::vector<uint8_t> before = FileBytes(path);
  {
    ComPtr<IRecording> recording = Open(path);
    ExpectRepairedScales(ChannelAt(GroupAt(recording, 1), 2));
    EXPECT_EQ(2u, TriggerTimes(recording).size());
  }
  EXPECT_EQ(before, FileBytes(path));
}

// A read-only file is repaired in memory only.
TEST_F(ZrfRepair, ReadOnlyFileIsRepairedInMemoryOnly) {
  const std::string path = WriteCompound(OldAcquisitionZrf());
  ReadOnlyFile readOnly(path);
  const std::vector<uint8_t> before = FileBytes(path);
  {
    ComPtr<IRecording> recording = Open(path);
    ExpectRepairedScales(ChannelAt(GroupAt(recording, 1), 2));
    EXPECT_EQ(2u, TriggerTimes(recording).size());
  }
  EXPECT_EQ(before, FileBytes(path));
}

// Only the acquisition system's own names count, in their own case.
TEST_F(ZrfRepair, OtherApplicationsFilesAreNotRepaired) {
  for (const char* application : {"zideva", "Recorder"}) {
    ZrfDescription old = OldAcquisitionZrf();
    old.application = application;
    const std::string path = WriteCompound(old);
    const std::vector<uint8_t> before = FileBytes(path);
    {
      ComPtr<IRecording> recording = Open(path);
      EXPECT_EQ(2u, ScalesOf(ChannelAt(GroupAt(recording, 1), 2)).size()) << application;
      EXPECT_EQ(0, CountOf(CollectionOf<ITimemarks>(recording, zelRecColTriggers).Get())) << application;
    }
    EXPECT_EQ(before, FileBytes(path)) << application;
  }
}

// A version item below 0x20000 followed by the UTC start: the repair writes
// the new version into the item and keeps the start after it.
TEST_F(ZrfRepair, VersionItemIsOverwrittenAndTheItemsAfterItStay) {
  ZrfDescription old = OldAcquisitionZrf();
  old.localStart.reset();
  old.version = 0x10000;
  old.versionFirst = true;
  old.utcStart = {2003, 200, 1000.0};  // written after item 20
  const std::string path = WriteCompound(old);
  Open(path);
  SHORT year = 0, day = 0;
  double seconds = 0;
  {
    ComPtr<IRecording> again = Open(path);
    again->get_UTCYear(&year);
    again->get_UTCYearDay(&day);
    again->get_UTCTimeOfDay(&seconds);
  }
  EXPECT_EQ(2003, year);
  EXPECT_EQ(200, day);
  EXPECT_DOUBLE_EQ(1000.0, seconds);
  const std::vector<uint8_t> intern = StreamOf(path, {u"Data", u"Intern01"});
  const std::vector<uint8_t> version = {20, 0, 4, 0, 0, 0, 0, 0, 2, 0};
  EXPECT_NE(intern.end(), std::search(intern.begin(), intern.end(), version.begin(), version.end()));
}

// A channel whose only scaling starts before a leading gap: the void covers
// the gap, and that scaling resumes after it (not void to the end).
TEST_F(ZrfRepair, VoidOverALeadingGapEndsWhereTheSamplesResume) {
  ZrfDescription old = OldAcquisitionZrf();
  old.groups[0].channels[1].vnorms = {{-1.0, 2.0, 0.5}};
  ComPtr<IRecording> recording = OpenCompound(old);
  const std::vector<Scale> scales = ScalesOf(ChannelAt(GroupAt(recording, 1), 2));
  ASSERT_GE(scales.size(), 3u);
  EXPECT_DOUBLE_EQ(-1.0, scales[0].start);
  EXPECT_DOUBLE_EQ(0.0, scales[1].start);
  EXPECT_TRUE(IsVoid(scales[1].yStep));
  EXPECT_NEAR(0.005, scales[2].start, 1e-12);
  EXPECT_DOUBLE_EQ(0.5, scales[2].yStep);
  // A value in the middle of the recording is scaled, not void.
  double value = 0;
  EXPECT_EQ(S_OK, ChannelAt(GroupAt(recording, 1), 2)->GetValueAtTime(0.2, &value));
  EXPECT_FALSE(IsVoid(value));
}

}  // namespace
}  // namespace sorv::legacy::testing
