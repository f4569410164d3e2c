// SZRF record streams whose head was discarded or that deliver fewer bytes
// than they claim, the open flags of a read-only recording, and names that
// are no paths at all.
#include <gtest/gtest.h>

#include <functional>

#include "ErrorCodes.h"
#include "platform/atl.h"
#include "platform/files.h"
#include "platform/utf.h"
#include "szrfloader/szrf_records.h"
#include "szrfloader/szrf_recording.h"
#include "testing/error_info.h"
#include "testing/szrf_fixture.h"
#include "testing/zss_fixture.h"

namespace {

using namespace sorv::testing;
using ATL::Bstr;
using ATL::ComPtr;

std::vector<std::u16string> Bookmarks(IRecording* recording) {
  std::vector<std::u16string> texts;
  const auto recorders = RecordersOf(recording);
  if (recorders.empty()) return texts;
  for (const MarkSeen& mark : MarksOf(recorders[0]))
    if (mark.type == TimeMarkType_BookMark) texts.push_back(mark.text);
  return texts;
}

std::vector<double> ItemStarts(IRecording* recording, DataSourceSelect type) {
  std::vector<double> starts;
  const auto recorders = RecordersOf(recording);
  if (recorders.empty() || ChannelsOf(recorders[0]).empty()) return starts;
  for (const SweepSeen& item : SweepsOf(ChannelsOf(recorders[0])[0], type)) starts.push_back(item.start);
  return starts;
}

using SzrfMends = SzrfLoaderTest;

// Mended: the readers of "Timemarks", the index records and the scaling
// records read from position 0, inside the stream's discarded head (reads
// there fail, or give records that are gone). Each stream here starts with a
// record that was discarded; only the records after it count.
TEST_F(SzrfMends, RecordStreamsStartAfterTheirDiscardedHead) {
  const std::string admin = "Mainframe1/Recorder1/Administration/";
  const struct {
    const char* name;
    std::function<void(SzrfRecorder&, SzrfMainframe&)> describe;
    std::string stream;
    int64_t discarded;
    std::function<void(IRecording*)> check;
  } cases[] = {
      {"Timemarks",
       [](SzrfRecorder&, SzrfMainframe& m) {
         m.timemarks = {TimemarkOf(1, 0.001, {std::u16string(u"gone")}), TimemarkOf(1, 0.002, {std::u16string(u"kept")})};
       },
       "Mainframe1/Administration/Timemarks",
       static_cast<int64_t>(TimemarkRecordBytes(TimemarkOf(1, 0.001, {std::u16string(u"gone")}), 28).size()),
       [](IRecording* r) { EXPECT_EQ(std::vector<std::u16string>{u"kept"}, Bookmarks(r)); }},
      {"ContinuousDataInfo",
       [](SzrfRecorder& r, SzrfMainframe&) { r.segments = {SzrfSegment{0, 0.001, 10, 1, {}}, SzrfSegment{1, 0.001, 5, 2, {}}}; },
       admin + "ContinuousDataInfo", 72,
       [](IRecording* r) { EXPECT_EQ(std::vector<double>{1.0}, ItemStarts(r, DataSourceSelect_Continuous)); }},
      {"SweepInfo",
       [](SzrfRecorder& r, SzrfMainframe&) { r.sweeps = {SzrfSegment{2, 0.001, 10, 1, {}}, SzrfSegment{3, 0.001, 5, 2, {}}}; },
       admin + "SweepInfo", 72,
       [](IRecording* r) { EXPECT_EQ(std::vector<double>{3.0}, ItemStarts(r, DataSourceSelect_Sweeps)); }},
      {"VNorms",
       [](SzrfRecorder& r, SzrfMainframe&) {
         // The discarded record would scale the samples from 5 ms by 100.
         SzrfVNorm gone = r.vnorms[0];
         gone.time = 0.005;
         gone.yStep = gone.yStepIntern = gone.yStepUser = 100;
         r.vnorms.insert(r.vnorms.begin(), gone);
       },
       admin + "VNorms", 84,
       [](IRecording* r) {
         const auto channel = ChannelsOf(RecordersOf(r).at(0)).at(0);
         EXPECT_EQ((std::vector<double>{0, 0.5, 1, 1.5, 2, 2.5, 3, 3.5, 4, 4.5}),
                   SamplesOf(channel, DataSourceSelect_Continuous, 0, 0.01));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SzrfRecording recording = MinimalRecording();
    c.describe(recording.mainframes[0].recorders[0], recording.mainframes[0]);
    SzrfTree tree = BuildSzrfTree(recording);
    tree.At(c.stream).discarded = c.discarded;
    ComPtr<IRecording> loaded = Load(Write(tree, std::string(c.name) + ".szrf"));
    ASSERT_TRUE(loaded);
    c.check(loaded);
  }
}

// A recording that exposes the readers of a mainframe's record streams, so
// that they can be given streams that deliver fewer bytes than they claim.
class ExposedRecording : public sorv::szrf::SZRFRecording {
 public:
  using SZRFRecording::ReadMarkers;
  using SZRFRecording::ReadTriggerInfo;
};

TEST_F(SzrfMends, TriggerAndTimemarkReadersStopAtAShortRead) {
  SzrfRecording recording = MinimalRecording();
  recording.mainframes[0].timemarks.clear();
  const std::string path = Write(recording);
  ATL::CComObject<ExposedRecording>* object = nullptr;
  ASSERT_EQ(S_OK, ATL::CComObject<ExposedRecording>::CreateInstance(&object));
  ComPtr<ATL::CComObject<ExposedRecording>> held(object);
  ASSERT_EQ(S_OK, object->Open(platform::ToUtf16(path).c_str()));
  const auto recorders = RecordersOf(object);
  ASSERT_EQ(1u, recorders.size());
  IDataRecorder* recorder = recorders[0];
  const size_t triggersBefore = TriggersOf(recorder).size();

  // Three trigger records claimed; the first whole, 6 bytes of the second.
  SzrfTrigger first, second;
  first.time = 0.0011;
  first.source = 1;
  second.time = 0.0042;
  second.source = 2;
  std::vector<UCHAR> bytes = TriggerRecordBytes(first, 24);
  const std::vector<uint8_t> more = TriggerRecordBytes(second, 24);
  bytes.insert(bytes.end(), more.begin(), more.end());
  bytes.resize(72, 0x41);
  MemoryStream triggers(bytes);
  triggers.readableEnd = 30;
  object->ReadTriggerInfo(1, &triggers);
  const auto seen = TriggersOf(recorder);
  ASSERT_EQ(triggersBefore + 1, seen.size());
  bool found = false;
  for (const TriggerSeen& trigger : seen) found |= trigger.time == 0.0011 && trigger.source == 1;
  EXPECT_TRUE(found);

  // Two "Timemarks" records claimed; the second is cut inside its values.
  std::vector<UCHAR> marks = TimemarkRecordBytes(TimemarkOf(1, 0.001, {std::u16string(u"whole")}), 28);
  const std::vector<uint8_t> cut = TimemarkRecordBytes(TimemarkOf(1, 0.002, {std::u16string(u"cut")}), 28);
  marks.insert(marks.end(), cut.begin(), cut.end());
  MemoryStream timemarks(marks);
  timemarks.readableEnd = marks.size() - 2;
  object->ReadMarkers(1, &timemarks);
  EXPECT_EQ(std::vector<std::u16string>{u"whole"}, Bookmarks(object));
}

// A recording that opens only read-only opens the storages it would change
// read-only (0x10001), not with both access bits (0x30001, no valid value);
// a writable one opens them read/write.
TEST_F(SzrfMends, ReadOnlyRecordingsOpenTheirStoragesReadOnly) {
  for (bool heldByWriter : {false, true}) {
    SCOPED_TRACE(heldByWriter);
    const std::string path = Write(MinimalRecording(), heldByWriter ? "held.szrf" : "free.szrf");
    HANDLE writer = heldByWriter ? CreateFileW(platform::ToUtf16(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr)
                                 : INVALID_HANDLE_VALUE;
    ASSERT_EQ(heldByWriter, writer != INVALID_HANDLE_VALUE);
    {
      sorv::szrf::SZRFRecordingObject* object = nullptr;
      ASSERT_EQ(S_OK, sorv::szrf::SZRFRecordingObject::CreateInstance(&object));
      ComPtr<sorv::szrf::SZRFRecordingObject> held(object);
      ASSERT_EQ(S_OK, object->Open(platform::ToUtf16(path).c_str()));
      EXPECT_EQ(heldByWriter, object->IsReadOnly());
      EXPECT_EQ(heldByWriter ? 0x10001 : 0x20001, static_cast<int>(object->StorageOpenFlags()));
      ComPtr<IZSSStorage> system;
      ASSERT_EQ(S_OK, object->GetSystemStorage(&system));
      Bstr name;
      zssFlags flags{};
      ASSERT_EQ(S_OK, system->GetInfo(&name, &flags));
      EXPECT_EQ(heldByWriter ? zssFlags_AccessReadOnly : zssFlags_AccessReadWrite, flags & zssFlags_AccessMask);
      // A read-only recording never makes the voice and video storage.
      ComPtr<IZSSStorage> voiceVideo;
      EXPECT_TRUE(FAILED(object->GetVoiceVideoStorage(true, &voiceVideo)) == heldByWriter);
      EXPECT_EQ(heldByWriter, voiceVideo == nullptr);
    }
    if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
  }
}

// '\\' separates folders in every path the platform takes: a recording
// named so is probed and loaded like one named with '/' (mended: the check
// for folders and FIFOs took the name as it stood and refused the file).
TEST_F(SzrfMends, APathWithBackslashesLoads) {
  std::string path = Write(MinimalRecording());
  for (char& c : path) c = c == '/' ? '\\' : c;
  const Bstr name(platform::ToUtf16(path).c_str());
  LONG confidence = 0;
  EXPECT_EQ(S_OK, loader_->CanLoadRecording(name.m_str, &confidence));
  EXPECT_EQ(95, confidence);
  ComPtr<IRecording> recording;
  EXPECT_EQ(S_OK, loader_->LoadRecording(name.m_str, &recording));
  EXPECT_EQ(1u, RecordersOf(recording).size());
}

// A null or empty name is no recording: 0 from the probe, a failure with
// error info from the load, never a crash.
TEST_F(SzrfMends, NamesThatAreNoPaths) {
  for (bool empty : {false, true}) {
    SCOPED_TRACE(empty ? "empty" : "null");
    const Bstr name = empty ? Bstr(u"") : Bstr();
    LONG confidence = 7;
    EXPECT_EQ(S_OK, loader_->CanLoadRecording(name.m_str, &confidence));
    EXPECT_EQ(0, confidence);
    ComPtr<IRecording> recording;
    TakeErrorInfo();
    EXPECT_TRUE(FAILED(loader_->LoadRecording(name.m_str, &recording)));
    EXPECT_FALSE(recording);
    EXPECT_TRUE(TakeErrorInfo().present);
  }
}

// The load probes the first sweep's old interleaved stream: a property block
// that gives no channels or no block length is no old layout (mended: a block
// length of 0 was divided by), and the load goes on without that recorder's
// sweep data.
TEST_F(SzrfMends, OldLayoutProbeRefusesBlocksWithoutLength) {
  const SzrfRecording full = FullRecording();
  const struct {
    const char* name;
    std::array<uint8_t, 24> properties;
    size_t channels;
  } cases[] = {
      {"sound", WordBlock(2, 0x20001, 4), 2},
      {"block length 0", WordBlock(2, 0x20001, 0), 0},
      {"negative block length", WordBlock(2, 0x20001, -1), 0},
      {"no channels", WordBlock(0, 0x20001, 4), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SzrfTree tree = BuildSzrfTree(full);
    tree.At("Mainframe2/Old/Sweeps/Sweep 1 Data").properties = c.properties;
    const auto recorders = RecordersOf(Load(Write(tree, std::string(c.name) + ".szrf")));
    ASSERT_EQ(2u, recorders.size());
    EXPECT_EQ(c.channels, ChannelsOf(recorders[1]).size());
  }
}

}  // namespace
