// Voice and video marks of stored SZRF recordings, through the loader by
// CLSID: new marks and their stream names, reloads after deletes, sample
// reads and appends, and recordings that are only read staying unchanged.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "ErrorCodes.h"
#include "platform/atl.h"
#include "platform/files.h"
#include "platform/oleauto.h"
#include "platform/utf.h"
#include "testing/bytes.h"
#include "testing/child_process.h"
#include "szrfloader/szrf_recording.h"
#include "szrfloader/szrf_zss.h"
#include "testing/com_threads.h"
#include "testing/szrf_fixture.h"
#include "testing/szrf_marks.h"

namespace {

using ATL::Bstr;
using ATL::ComPtr;
using namespace sorv::testing;

constexpr int32_t kVIDE = 0x45444956;  // "VIDE", the video streams' identifier

class SzrfVoiceVideo : public SzrfLoaderTest {
 protected:
  // A minimal recording whose ".VoiceVideo" holds description and streams.
  std::string WriteWithMarks(const std::u16string& description,
                             const std::vector<std::pair<std::string, std::vector<uint8_t>>>& streams,
                             const std::string& name = "marks.szrf") {
    return Write(TreeWithMarks(MinimalRecording(), description, streams), name);
  }
  // A voice item of the description at 8000 samples per second.
  static std::u16string VoiceItem(int time, int channels, int bits, const char16_t* name) {
    return platform::ToUtf16("<Item DataType=\"2\" Time=\"" + std::to_string(time) + "\" Channels=\"" +
                             std::to_string(channels) + "\" SampleRate=\"8000\" BitsPerSample=\"" +
                             std::to_string(bits) + "\" Name=\"") +
           name + u"\"/>";
  }
  static bool HasStream(const std::string& path, const char16_t* name) {
    return VoiceVideoStream(path, name).has_value();
  }
};

TEST_F(SzrfVoiceVideo, NewMarksGetNumberedStreamsAndSurviveAReload) {
  const std::string path = Write(MinimalRecording());
  {
    ComPtr<IRecording> recording = Load(path);
    ComPtr<IVoiceMarks> voices = VoiceMarksOf(recording);
    ASSERT_TRUE(voices);
    ComPtr<IVoiceMark> first, second;
    ASSERT_EQ(S_OK, voices->Add(0.5, 8000, 16, 1, &first));
    ASSERT_EQ(S_OK, voices->Add(0.25, 8000, 16, 2, &second));
    EXPECT_EQ(S_OK, first->Append(Int16Vector({1, -1, 300, -32768})));
    EXPECT_EQ(S_OK, second->Append(Int16Vector({7, 8})));
    ComPtr<IVideoMarks> videos = MarkCollection<IVideoMarks>(recording, TimeMarkType_VideoMark, IID_IVideoMarks);
    ASSERT_TRUE(videos);
    ComPtr<IVideoMark> video;
    ASSERT_EQ(S_OK, videos->AddVideoMark(0.75, &video));
    ASSERT_TRUE(video);
    EXPECT_EQ(S_OK, video->put_VideoInfo(Bstr(u"<clip a=\"1\">&</clip>")));
    EXPECT_EQ(S_OK, video->put_VideoFormat(VideoMarkFormat_Mpg));
    ComPtr<IUnknown> stream;
    EXPECT_EQ(S_OK, video->get_Stream(&stream));
  }
  for (const char16_t* name : {u"Voice01", u"Voice02", u"Video01"})
    EXPECT_TRUE(HasStream(path, name)) << platform::ToUtf8(name);
  ComPtr<IRecording> recording = Load(path);
  ComPtr<IVoiceMarks> voices = VoiceMarksOf(recording);
  ASSERT_EQ(2, MarkCount(voices));
  // Sorted by time: the second mark (0.25) comes first.
  LONG length = 0;
  VoiceAt(voices, 1)->get_Length(&length);
  EXPECT_EQ(1, length);
  EXPECT_EQ((std::vector<int>{7, 8}), VoiceSamples(VoiceAt(voices, 1), 1, 10));
  EXPECT_EQ((std::vector<int>{1, -1, 300, -32768}), VoiceSamples(VoiceAt(voices, 2), 1, 10));
  ComPtr<IVideoMark> video = VideoAt(VideoMarksOf(recording), 1);
  ASSERT_TRUE(video);
  Bstr info;
  video->get_VideoInfo(&info);
  EXPECT_EQ(std::u16string(u"<clip a=\"1\">&</clip>"), std::u16string(info));
  VideoMarkFormat format{};
  video->get_VideoFormat(&format);
  EXPECT_EQ(VideoMarkFormat_Mpg, format);
}

// After Voice01 is deleted, the reloaded survivor still reads Voice02, and a
// new mark takes the free Voice01 without touching it. A deleted mark's
// stream goes with it (video marks too).
TEST_F(SzrfVoiceVideo, DeleteThenReloadKeepsTheRightAudio) {
  const std::string path = Write(MinimalRecording());
  {
    ComPtr<IRecording> recording = Load(path);
    ComPtr<IVoiceMarks> voices = VoiceMarksOf(recording);
    ComPtr<IVoiceMark> first, second;
    ASSERT_EQ(S_OK, voices->Add(1, 8000, 16, 1, &first));
    ASSERT_EQ(S_OK, voices->Add(2, 8000, 16, 1, &second));
    first->Append(Int16Vector({1, 1}));
    second->Append(Int16Vector({2, 2, 2}));
    EXPECT_EQ(S_OK, first->Delete());
    ComPtr<IVideoMark> video;
    ASSERT_EQ(S_OK, MarkCollection<IVideoMarks>(recording, TimeMarkType_VideoMark, IID_IVideoMarks)
                        ->AddVideoMark(3, &video));
    ComPtr<IUnknown> stream;
    ASSERT_EQ(S_OK, video->get_Stream(&stream));
    stream = nullptr;
    EXPECT_EQ(S_OK, video->Delete());
  }
  EXPECT_FALSE(HasStream(path, u"Voice01"));
  EXPECT_FALSE(HasStream(path, u"Video01"));
  {
    ComPtr<IRecording> recording = Load(path);
    ComPtr<IVoiceMarks> voices = VoiceMarksOf(recording);
    ASSERT_EQ(1, MarkCount(voices));
    EXPECT_EQ(0, MarkCount(VideoMarksOf(recording)));
    EXPECT_EQ((std::vector<int>{2, 2, 2}), VoiceSamples(VoiceAt(voices, 1), 1, 10));
    ComPtr<IVoiceMark> added;
    ASSERT_EQ(S_OK, voices->Add(3, 8000, 16, 1, &added));
    added->Append(Int16Vector({3}));
  }
  EXPECT_TRUE(HasStream(path, u"Voice01"));
  ComPtr<IRecording> recording = Load(path);
  ComPtr<IVoiceMarks> voices = VoiceMarksOf(recording);
  EXPECT_EQ((std::vector<int>{2, 2, 2}), VoiceSamples(VoiceAt(voices, 1), 1, 10));
  EXPECT_EQ((std::vector<int>{3}), VoiceSamples(VoiceAt(voices, 2), 1, 10));
}

// Items map to their streams by "Name", whatever their order.
TEST_F(SzrfVoiceVideo, ItemsReadTheStreamsTheyName) {
  const std::string path = WriteWithMarks(
      u"<Items>" + VoiceItem(1, 1, 8, u"Voice02") +
      VoiceItem(2, 1, 8, u"Voice01") +
      u"<Item DataType=\"7\" Time=\"3\"/></Items>",
      {{"Voice01", {1, 1}}, {"Voice02", {2, 2, 2}}});
  ComPtr<IRecording> recording = Load(path);
  ComPtr<IVoiceMarks> voices = VoiceMarksOf(recording);
  ASSERT_EQ(2, MarkCount(voices));
  EXPECT_EQ((std::vector<int>{2, 2, 2}), VoiceSamples(VoiceAt(voices, 1), 1, 10));
  EXPECT_EQ((std::vector<int>{1, 1}), VoiceSamples(VoiceAt(voices, 2), 1, 10));
}

// An item without "Name" reads the stream of its place among the marks of
// its kind ("Video01" for the first video mark); when an earlier item took
// that name, the first free number. Reading them writes nothing.
TEST_F(SzrfVoiceVideo, UnnamedItemsReadTheStreamOfTheirPlace) {
  SzrfTree tree = TreeWithMarks(
      MinimalRecording(),
      u"<Items><Item DataType=\"1\" Time=\"0.5\">first</Item><Item DataType=\"1\" Time=\"0.7\">second</Item>" +
          VoiceItem(1, 1, 8, u"Voice02") +
          u"<Item DataType=\"2\" Time=\"2\" Channels=\"1\" SampleRate=\"8000\" BitsPerSample=\"16\"/></Items>",
      {{"Voice02", {5, 5}}});
  const struct {
    const char* name;
    VideoMarkFormat format;
    std::vector<uint8_t> bytes;
  } videos[] = {{"Video01", VideoMarkFormat_Mov, {1, 1}}, {"Video02", VideoMarkFormat_Mpg, {2, 2, 2}}};
  for (const auto& v : videos)
    tree.SetStream(std::string(".VoiceVideo/") + v.name, v.bytes, kVIDE,
                   WordBlock(static_cast<int32_t>(v.format), 0));
  const std::string path = Write(tree, "unnamed.szrf");
  const std::vector<BYTE> before = FileBytes(path);
  {
    ComPtr<IRecording> recording = Load(path);
    ComPtr<ITimeMarks> marks = VideoMarksOf(recording);
    ASSERT_EQ(2, MarkCount(marks));
    for (LONG m = 1; m <= 2; ++m) {
      SCOPED_TRACE(videos[m - 1].name);
      ComPtr<IVideoMark> video = VideoAt(marks, m);
      ASSERT_TRUE(video);
      VideoMarkFormat format{};
      EXPECT_EQ(S_OK, video->get_VideoFormat(&format));
      EXPECT_EQ(videos[m - 1].format, format);
      ComPtr<IUnknown> unknown;
      ComPtr<IZSSStream> stream;
      ASSERT_EQ(S_OK, video->get_Stream(&unknown));
      ASSERT_EQ(S_OK, unknown->QueryInterface(IID_IZSSStream, reinterpret_cast<void**>(&stream)));
      EXPECT_EQ(videos[m - 1].bytes, ReadAll(stream));
    }
    ComPtr<IVoiceMarks> voices = VoiceMarksOf(recording);
    ASSERT_EQ(2, MarkCount(voices));
    EXPECT_EQ((std::vector<int>{5, 5}), VoiceSamples(VoiceAt(voices, 1), 1, 10));
    EXPECT_TRUE(VoiceSamples(VoiceAt(voices, 2), 1, 10).empty());
  }
  EXPECT_EQ(before, FileBytes(path));
  // The unnamed voice item's place took "Voice02" already: it writes to
  // the first free number.
  {
    ComPtr<IRecording> recording = Load(path);
    EXPECT_EQ(S_OK, VoiceAt(VoiceMarksOf(recording), 2)->Append(Int16Vector({9})));
  }
  EXPECT_EQ((std::vector<UCHAR>{9, 0}), VoiceVideoStream(path, u"Voice01"));
  EXPECT_EQ((std::vector<UCHAR>{5, 5}), VoiceVideoStream(path, u"Voice02"));
}

// A voice item that names "Video01" keeps the first video item from that
// stream: an append to the one would otherwise write into the other.
TEST_F(SzrfVoiceVideo, AVoiceAndAVideoMarkNeverShareAStream) {
  const std::string path =
      WriteWithMarks(u"<Items>" + VoiceItem(1, 1, 16, u"Video01") + u"<Item DataType=\"1\" Time=\"2\">clip</Item></Items>",
                     {{"Video01", {1, 0, 2, 0}}});
  ComPtr<IRecording> recording = Load(path);
  ComPtr<IVideoMark> video = VideoAt(VideoMarksOf(recording), 1);
  ASSERT_TRUE(video);
  ComPtr<IUnknown> stream;
  EXPECT_EQ(StorageError_NotFound, video->get_Stream(&stream));
  EXPECT_EQ((std::vector<int>{1, 2}), VoiceSamples(VoiceAt(VoiceMarksOf(recording), 1), 1, 10));
}

TEST_F(SzrfVoiceVideo, GetSamplesCutsAtTheEndAndRefusesBadArguments) {
  // 16-bit stereo, 3 samples; 8-bit mono, 5 samples.
  const std::string path = WriteWithMarks(
      u"<Items>" + VoiceItem(1, 2, 16, u"Voice01") +
      VoiceItem(2, 1, 8, u"Voice02") +
      VoiceItem(3, 0, 8, u"Voice03") + u"</Items>",
      {{"Voice01", {1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 9}}, {"Voice02", {1, 2, 3, 4, 0xFF}}, {"Voice03", {1, 2}}});
  ComPtr<IRecording> recording = Load(path);
  ComPtr<IVoiceMarks> voices = VoiceMarksOf(recording);
  const struct {
    LONG mark, first, count;
    HRESULT hr;
    std::vector<int> values;
  } cases[] = {
      {1, 1, 100, S_OK, {1, 2, 3, 4, 5, 6}},
      {1, 3, 100, S_OK, {5, 6}},
      {1, 2, 1, S_OK, {3, 4}},
      {1, 4, 1, S_OK, {}},
      {1, 100, 5, S_OK, {}},
      {1, 1, 0, S_OK, {}},
      {1, 0, 1, E_INVALIDARG, {}},
      {1, 1, -1, E_INVALIDARG, {}},
      {2, 1, 100, S_OK, {1, 2, 3, 4, -1}},
      {2, 5, 1, S_OK, {-1}},
      {3, 1, 1, E_INVALIDARG, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.mark << " " << c.first << " " << c.count);
    HRESULT hr = E_FAIL;
    EXPECT_EQ(c.values, VoiceSamples(VoiceAt(voices, c.mark), c.first, c.count, &hr));
    EXPECT_EQ(c.hr, hr);
  }
  const LONG lengths[] = {3, 5, 0};
  for (LONG m = 1; m <= 3; ++m) {
    LONG length = -1;
    EXPECT_EQ(S_OK, VoiceAt(voices, m)->get_Length(&length));
    EXPECT_EQ(lengths[m - 1], length);
  }
}

// Results the memory cannot hold: a sample array that cannot be made is
// 0x8100403B, and an append whose copy cannot be made fails with an
// HRESULT (no exception leaves the call). Run in a child whose address
// space is cut to a little more than it uses.
TEST_F(SzrfVoiceVideo, ResultsTheMemoryCannotHoldAreReported) {
#if defined(SORV_TESTING_SANITIZER_ALLOCATOR)
  GTEST_SKIP() << "an address space limit does not mix with the sanitizer's shadow memory";
#else
  constexpr size_t kBytes = size_t{32} << 20;
  const std::string path =
      WriteWithMarks(u"<Items>" + VoiceItem(1, 1, 8, u"Voice01") + u"</Items>", {{"Voice01", std::vector<uint8_t>(kBytes, 7)}});
  ComPtr<IRecording> recording = Load(path);
  ComPtr<IVoiceMark> mark = VoiceAt(VoiceMarksOf(recording), 1);
  ASSERT_TRUE(mark);
  LONG length = 0;
  ASSERT_EQ(S_OK, mark->get_Length(&length));
  ASSERT_EQ(static_cast<LONG>(kBytes), length);
  EXPECT_EQ(0, RunForked([&] {
    try {
      if (!LimitAddressSpace(kBytes / 4)) return 2;
      ATL::Variant samples;
      if (mark->GetData(1, length, &samples) != static_cast<HRESULT>(0x8100403Bu)) return 3;
      if (samples.vt != VT_EMPTY) return 4;
      return 0;
    } catch (...) {
      return 5;
    }
  }));
  EXPECT_EQ(0, RunForked([&] {
    try {
      ATL::Variant data;
      data.vt = VT_ARRAY | VT_UI1;
      data.parray = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(kBytes));
      // Room for the copy Append makes, not for one more of that size.
      if (data.parray == nullptr || !LimitAddressSpace(kBytes + kBytes / 2)) return 2;
      if (mark->Append(data) != E_OUTOFMEMORY) return 3;
      return 0;
    } catch (...) {
      return 5;
    }
  }));
  EXPECT_EQ(kBytes, VoiceVideoStream(path, u"Voice01")->size());
#endif
}

TEST_F(SzrfVoiceVideo, AppendTakesOnlyWholeSamplesOfTheMarksFormat) {
  const std::string path = Write(MinimalRecording());
  ComPtr<IRecording> recording = Load(path);
  ComPtr<IVoiceMarks> voices = VoiceMarksOf(recording);
  ComPtr<IVoiceMark> mark;
  ASSERT_EQ(S_OK, voices->Add(1, 8000, 16, 2, &mark));
  ATL::Variant text;
  text.vt = VT_ARRAY | VT_BSTR;
  text.parray = SafeArrayCreateVector(VT_BSTR, 0, 2);
  ATL::Variant longs;
  longs.vt = VT_ARRAY | VT_I4;
  longs.parray = SafeArrayCreateVector(VT_I4, 0, 2);
  ATL::Variant scalar(static_cast<LONG>(5));
  const ATL::Variant odd = Int16Vector({1, 2, 3});
  for (const VARIANT* bad : {static_cast<const VARIANT*>(&text), static_cast<const VARIANT*>(&longs),
                             static_cast<const VARIANT*>(&scalar), static_cast<const VARIANT*>(&odd)})
    EXPECT_EQ(E_INVALIDARG, mark->Append(*bad));
  LONG length = -1;
  mark->get_Length(&length);
  EXPECT_EQ(0, length);
  EXPECT_EQ(S_OK, mark->Append(Int16Vector({1, 2, 3, 4})));
  mark->get_Length(&length);
  EXPECT_EQ(2, length);
}

// A writable recording that is only read leaves its marks' file alone:
// marks listed without streams are not given any (not even when a video
// mark's stream is asked for), reading a format writes nothing, and the
// description is not rewritten at release. A new mark joins the marks
// already described.
TEST_F(SzrfVoiceVideo, ReadingWritesNothingAndNewMarksKeepTheDescription) {
  const std::u16string description =
      u"<Items><Item DataType=\"1\" Time=\"0.5\">clip</Item>" +
      VoiceItem(1, 1, 8, u"Voice01") + u"</Items>";
  const std::string path = WriteWithMarks(description, {});
  const std::vector<BYTE> before = FileBytes(path);
  {
    ComPtr<IRecording> recording = Load(path);
    ComPtr<IVoiceMarks> voices = VoiceMarksOf(recording);
    LONG length = -1;
    ASSERT_TRUE(VoiceAt(voices, 1));
    EXPECT_EQ(S_OK, VoiceAt(voices, 1)->get_Length(&length));
    EXPECT_EQ(0, length);
    EXPECT_TRUE(VoiceSamples(VoiceAt(voices, 1), 1, 5).empty());
    ComPtr<IVideoMark> video = VideoAt(VideoMarksOf(recording), 1);
    ASSERT_TRUE(video);
    VideoMarkFormat format{};
    EXPECT_EQ(S_OK, video->get_VideoFormat(&format));
    ComPtr<IUnknown> stream;
    EXPECT_EQ(StorageError_NotFound, video->get_Stream(&stream));
    EXPECT_FALSE(stream);
  }
  EXPECT_EQ(before, FileBytes(path));
  {
    // Released without the marks ever being asked for.
    ComPtr<IRecording> recording = Load(path);
  }
  EXPECT_EQ(before, FileBytes(path));
  {
    // Changed otherwise (as a save does) and released with the marks never
    // read: the description stays.
    ATL::CComObject<sorv::szrf::SZRFRecording>* object = nullptr;
    ASSERT_EQ(S_OK, ATL::CComObject<sorv::szrf::SZRFRecording>::CreateInstance(&object));
    object->AddRef();
    ASSERT_EQ(S_OK, object->Open(platform::ToUtf16(path).c_str()));
    object->MarkChanged();
    object->Release();
  }
  EXPECT_EQ(std::optional<std::vector<UCHAR>>(Utf16Text(description)), VoiceVideoStream(path, u".VoiceVideo"));
  {
    ComPtr<IRecording> recording = Load(path);
    ComPtr<IVoiceMark> added;
    ASSERT_EQ(S_OK, VoiceMarksOf(recording)->Add(2, 8000, 8, 1, &added));
  }
  ComPtr<IRecording> recording = Load(path);
  EXPECT_EQ(2, MarkCount(VoiceMarksOf(recording)));
  EXPECT_EQ(1, MarkCount(VideoMarksOf(recording)));
}

// A read-only recording changes nothing; a voice mark whose stream is
// missing there cannot get one, and says so.
TEST_F(SzrfVoiceVideo, AReadOnlyRecordingRefusesChangesAndStaysAsItIs) {
  const std::string path = WriteWithMarks(
      u"<Items><Item DataType=\"1\" Time=\"0.5\" Name=\"Video01\">clip</Item>" +
      VoiceItem(1, 1, 8, u"Voice01") + VoiceItem(2, 1, 8, u"Voice02") + u"</Items>",
      {{"Voice01", {1, 2, 3}}});
  const std::vector<BYTE> before = FileBytes(path);
  // A writer holding the file makes the recording read-only.
  HANDLE writer = CreateFileW(platform::ToUtf16(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, writer);
  {
    ComPtr<IRecording> recording = Load(path);
    ComPtr<IVoiceMarks> voices = VoiceMarksOf(recording);
    ComPtr<IVoiceMark> voice = VoiceAt(voices, 1);
    ASSERT_TRUE(voice);
    EXPECT_EQ((std::vector<int>{1, 2, 3}), VoiceSamples(voice, 1, 10));
    ComPtr<IVoiceMark> added;
    EXPECT_EQ(E_ACCESSDENIED, voices->Add(2, 8000, 8, 1, &added));
    EXPECT_FALSE(added);
    EXPECT_EQ(E_ACCESSDENIED, voice->Append(Int16Vector({1})));
    ComPtr<IVideoMark> video = VideoAt(VideoMarksOf(recording), 1);
    ASSERT_TRUE(video);
    VideoMarkFormat format{};
    video->get_VideoFormat(&format);
    EXPECT_EQ(E_ACCESSDENIED, video->put_VideoFormat(VideoMarkFormat_Wmv));
    EXPECT_EQ(E_ACCESSDENIED, video->put_VideoInfo(Bstr(u"other")));
    EXPECT_EQ(E_ACCESSDENIED, video->Delete());
    EXPECT_EQ(E_ACCESSDENIED, voice->Delete());
    EXPECT_EQ(2, MarkCount(voices));
    ComPtr<IVoiceMark> missing = VoiceAt(voices, 2);
    ASSERT_TRUE(missing);
    HRESULT hr = S_OK;
    EXPECT_TRUE(VoiceSamples(missing, 1, 10, &hr).empty());
    EXPECT_EQ(E_ACCESSDENIED, hr);
    LONG length = -1;
    EXPECT_EQ(E_ACCESSDENIED, missing->get_Length(&length));
    EXPECT_EQ(0, length);
  }
  CloseHandle(writer);
  EXPECT_EQ(before, FileBytes(path));
}

// What a save of the recording calls: the bytes to copy counted, then every
// written stream and the description copied into the new file; the source
// stays as it is, an abort stops the copy, a failure comes back.
TEST_F(SzrfVoiceVideo, SavingCopiesTheMarksStreamsAndDescription) {
  const std::string source = WriteWithMarks(
      u"<Items><Item DataType=\"1\" Time=\"0.5\" Name=\"Video01\">clip</Item>" +
      VoiceItem(1, 1, 8, u"Voice02") +
      VoiceItem(2, 1, 8, u"Voice03") + u"</Items>",
      {{"Video01", {9, 9, 9, 9, 9, 9, 9}}, {"Voice02", {1, 2, 3}}});
  const std::vector<BYTE> before = FileBytes(source);
  ATL::CComObject<sorv::szrf::SZRFRecording>* object = nullptr;
  ASSERT_EQ(S_OK, ATL::CComObject<sorv::szrf::SZRFRecording>::CreateInstance(&object));
  object->AddRef();
  ASSERT_EQ(S_OK, object->Open(platform::ToUtf16(source).c_str()));
  RecordingCallback counted;
  EXPECT_EQ(S_OK, object->SaveVoiceVideo(nullptr, &counted, nullptr));
  EXPECT_EQ(10, counted.Total(SaveStatusValue_ToProcess));

  ComPtr<IZSSFiles> files;
  ASSERT_EQ(S_OK, sorv::szrf::CreateZSSFiles(&files));
  const struct {
    const char* name;
    bool aborted;
  } targets[] = {{"copy.szrf", false}, {"aborted.szrf", true}};
  for (const auto& t : targets) {
    SCOPED_TRACE(t.name);
    const std::string target = dir_.path() + "/" + t.name;
    {
      ComPtr<IZSSStorage> root;
      ASSERT_EQ(S_OK, files->CreateStorage(Bstr(platform::ToUtf16(target).c_str()), zssFlags_CreateFile, &root));
      FakeSaveRecording save;
      save.aborted = t.aborted;
      RecordingCallback copied;
      EXPECT_EQ(S_OK, object->SaveVoiceVideo(&save, &copied, root));
      EXPECT_EQ(t.aborted ? 0 : 10, copied.Total(SaveStatusValue_Processed));
      EXPECT_EQ(0, copied.Total(SaveStatusValue_ToProcess));
    }
    EXPECT_EQ(t.aborted ? std::nullopt : std::optional<std::vector<UCHAR>>({1, 2, 3}),
              VoiceVideoStream(target, u"Voice02"));
    EXPECT_EQ(!t.aborted, HasStream(target, u"Video01"));
    EXPECT_FALSE(HasStream(target, u"Voice03"));
    EXPECT_EQ(!t.aborted, HasStream(target, u".VoiceVideo"));
  }
  // A target that cannot take the marks.
  const std::string readOnly = dir_.path() + "/copy.szrf";
  ComPtr<IZSSStorage> closed = OpenContainer(readOnly);
  ASSERT_TRUE(closed);
  EXPECT_TRUE(FAILED(object->SaveVoiceVideo(nullptr, nullptr, closed)));
  closed = nullptr;
  object->Release();
  EXPECT_EQ(before, FileBytes(source));
}

using SzrfVoiceVideoThreads = SzrfVoiceVideo;

// Mended: a mark's seek-then-read and seek-then-append ran unguarded, so a
// read during an append met a half-written sample run or read from the
// position the append had moved to.
TEST_F(SzrfVoiceVideoThreads, ReadsDuringAppendsSeeWholeAppends) {
  ComPtr<IRecording> recording = Load(Write(MinimalRecording()));
  ComPtr<IVoiceMark> mark;
  ASSERT_EQ(S_OK, VoiceMarksOf(recording)->Add(1, 8000, 16, 1, &mark));
  constexpr int kAppends = 100;
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  OnComThreads(3, [&](int i) {
    if (i == 0) {
      for (int16_t n = 1; n <= kAppends; ++n) mark->Append(Int16Vector({n, n, n, n}));
      done = true;
      return;
    }
    while (!done.load()) {
      const std::vector<int> values = VoiceSamples(mark, 1, 1000);
      if (values.size() % 4 != 0) ++torn;
      for (size_t k = 0; k < values.size(); ++k)
        if (values[k] != static_cast<int>(k / 4 + 1)) ++torn;
    }
  });
  EXPECT_EQ(0, torn.load());
  LONG length = 0;
  mark->get_Length(&length);
  EXPECT_EQ(4 * kAppends, length);
}

// Marks made at once get streams of their own: none appends to another's.
TEST_F(SzrfVoiceVideoThreads, MarksMadeAtOnceGetTheirOwnStreams) {
  const std::string path = Write(MinimalRecording());
  {
    ComPtr<IRecording> recording = Load(path);
    ComPtr<IVoiceMarks> voices = VoiceMarksOf(recording);
    ASSERT_TRUE(voices);
    OnComThreads(4, [&](int i) {
      for (int k = 0; k < 3; ++k) {
        ComPtr<IVoiceMark> mark;
        const int16_t value = static_cast<int16_t>(10 * i + k);
        if (SUCCEEDED(voices->Add(value, 8000, 16, 1, &mark)) && mark) mark->Append(Int16Vector({value}));
      }
    });
  }
  ComPtr<IRecording> recording = Load(path);
  ComPtr<IVoiceMarks> voices = VoiceMarksOf(recording);
  ASSERT_EQ(12, MarkCount(voices));
  for (LONG m = 1; m <= 12; ++m) {
    ComPtr<IVoiceMark> mark = VoiceAt(voices, m);
    double time = 0;
    mark->get_Time(&time);
    EXPECT_EQ((std::vector<int>{static_cast<int>(time)}), VoiceSamples(mark, 1, 10)) << m;
  }
}

}  // namespace
