// Stored SZRF recordings: the tree of the fixtures, the read-only state and
// IExperiment, the recording start, the mainframes of "RecordingInfo.xml",
// values, start and end marks, and a recording that is only read staying as
// it is on disk.
#include <gtest/gtest.h>

#include <cmath>

#include "ErrorCodes.h"
#include "platform/atl.h"
#include "platform/files.h"
#include "platform/oleauto.h"
#include "platform/utf.h"
#include "szrfloader/szrf_recording.h"
#include "testing/bytes.h"
#include "testing/diagnostics_log.h"
#include "testing/error_info.h"
#include "testing/szrf_fixture.h"
#include "testing/szrf_marks.h"

namespace {

using namespace sorv::testing;
using ATL::Bstr;
using ATL::ComPtr;
using ATL::Variant;

std::vector<std::u16string> ChannelNames(IDataRecorder* recorder) {
  std::vector<std::u16string> names;
  for (const auto& channel : ChannelsOf(recorder)) names.push_back(NameOf(channel));
  return names;
}

std::u16string YUnit(IDataChannel* channel) {
  ComPtr<IDataSrc> source;
  Bstr unit;
  if (SUCCEEDED(channel->get_DataSource(DataSourceSelect_Mixed, &source)) && source) source->get_YUnit(&unit);
  return std::u16string(unit.View());
}

// Reads every segment of the channel's source of that type: full rate as
// values and as stored, reduced, statistics, a value at a time.
void ReadAllData(IDataChannel* channel, DataSourceSelect type) {
  ComPtr<IDataSrc> source;
  Variant data;
  ComPtr<IDataSegments> segments;
  if (FAILED(channel->get_DataSource(type, &source)) || !source) return;
  Variant value;
  source->GetValueAtTime(0.5, &value);
  if (FAILED(source->Data(-1e9, 1e9, &data)) || data.vt != VT_DISPATCH || !data.pdispVal ||
      FAILED(data.pdispVal->QueryInterface(IID_IDataSegments, reinterpret_cast<void**>(&segments))))
    return;
  LONG count = 0;
  segments->get_Count(&count);
  for (LONG i = 1; i <= count; ++i) {
    ComPtr<IDataSegment> segment;
    LONG n = 0;
    if (FAILED(segments->get_Item(i, &segment)) || !segment || FAILED(segment->get_NumberOfSamples(&n)) || n <= 0)
      continue;
    for (DataSourceResultType result : {DataSourceResultType_Double64, DataSourceResultType_Original}) {
      Variant wave;
      segment->Waveform(result, 1, n, 1, &wave);
    }
    Variant reduced, min, max, sum, squares;
    segment->Waveform(DataSourceResultType_Double64, 1, (n + 9) / 10, 10, &reduced);
    segment->MathCalculations(1, 1, n, &min, &max, &sum, &squares);
  }
}

// Every voice mark's samples and every video mark's format and stream.
void ReadAllMarks(IRecording* recording) {
  ComPtr<IVoiceMarks> voices = VoiceMarksOf(recording);
  for (LONG m = 1; m <= MarkCount(voices); ++m) {
    ComPtr<IVoiceMark> voice = VoiceAt(voices, m);
    LONG length = 0;
    voice->get_Length(&length);
    EXPECT_FALSE(VoiceSamples(voice, 1, length).empty());
  }
  ComPtr<ITimeMarks> videos = VideoMarksOf(recording);
  for (LONG m = 1; m <= MarkCount(videos); ++m) {
    ComPtr<IVideoMark> video = VideoAt(videos, m);
    VideoMarkFormat format{};
    Bstr info;
    video->get_VideoFormat(&format);
    video->get_VideoInfo(&info);
    ComPtr<IUnknown> unknown;
    ComPtr<IZSSStream> stream;
    ASSERT_EQ(S_OK, video->get_Stream(&unknown));
    ASSERT_EQ(S_OK, unknown->QueryInterface(IID_IZSSStream, reinterpret_cast<void**>(&stream)));
    EXPECT_FALSE(ReadAll(stream).empty());
  }
}

using SzrfStored = SzrfLoaderTest;

TEST_F(SzrfStored, TypicalRecordingTree) {
  ComPtr<IRecording> recording = Load(Write(TypicalRecording(), "typical.szrf"));
  ASSERT_TRUE(recording);
  Bstr title;
  recording->get_Title(&title);
  EXPECT_EQ(u"typical", title.View());
  const UtcSeen start = UtcOf(recording);
  EXPECT_EQ(2023, start.year);
  EXPECT_EQ(100, start.day);
  EXPECT_EQ(3600.5, start.seconds);
  const auto recorders = RecordersOf(recording);
  ASSERT_EQ(2u, recorders.size());
  EXPECT_EQ(u"Engine 1 kHz", NameOf(recorders[0]));
  EXPECT_EQ(u"Engine", GroupNameOf(recorders[0]));
  EXPECT_EQ(u"Climate 100 Hz", NameOf(recorders[1]));
  EXPECT_EQ(u"Climate", GroupNameOf(recorders[1]));
  EXPECT_EQ((std::vector<std::u16string>{u"Speed", u"Torque"}), ChannelNames(recorders[0]));
  EXPECT_EQ((std::vector<std::u16string>{u"Temperature"}), ChannelNames(recorders[1]));
  const auto torque = ChannelsOf(recorders[0])[1];
  EXPECT_EQ(u"Nm", YUnit(torque));
  // Two fragments with a gap and one sweep whose trigger is its own.
  const auto fragments = SweepsOf(torque, DataSourceSelect_Continuous);
  ASSERT_EQ(2u, fragments.size());
  EXPECT_DOUBLE_EQ(0.999, fragments[0].end);
  EXPECT_DOUBLE_EQ(2.0, fragments[1].start);
  // "SweepInfo" is read once: asking Sweeps (null by design) adds nothing.
  for (int round = 0; round < 2; ++round) {
    ComPtr<ISweeps> none;
    EXPECT_EQ(S_OK, recorders[0]->get_Sweeps(&none));
    EXPECT_FALSE(none);
  }
  const auto sweeps = SweepsOf(torque, DataSourceSelect_Sweeps);
  ASSERT_EQ(1u, sweeps.size());
  EXPECT_DOUBLE_EQ(5.1, sweeps[0].triggerTime);
  // Scaled samples: raw x 0.1 - 5 (channel 2, item 2, sample i: 2200 + i).
  const std::vector<double> samples = SamplesOf(torque, DataSourceSelect_Continuous, 2.0, 2.001);
  ASSERT_EQ(2u, samples.size());
  EXPECT_DOUBLE_EQ(215.0, samples[0]);
  EXPECT_DOUBLE_EQ(215.1, samples[1]);
  // The trigger of "TriggerInfo" and of the sweep are one.
  const auto triggers = TriggersOf(recorders[0]);
  ASSERT_EQ(1u, triggers.size());
  EXPECT_DOUBLE_EQ(5.1, triggers[0].time);
  // Values: scalars of the catalogue and "InfoData".
  const auto values = ValuesOf(recording);
  ASSERT_EQ(4u, values.size());
  EXPECT_EQ(2.5, values.at(u"Calibration").value.dblVal);
  EXPECT_EQ(u"Engine.Engine 1 kHz", values.at(u"Calibration").group);
  EXPECT_EQ(1.5, values.at(u"Gain").value.dblVal);
  EXPECT_EQ(u"Sensor", values.at(u"Gain").group);
  EXPECT_EQ(u"dB", values.at(u"Gain").units);
  EXPECT_EQ(u"Jane Doe", std::u16string(values.at(u"Operator").value.bstrVal));
  // Marks: start, bookmark, link lost of "Torque", pause, sync lost, end.
  const auto marks = MarksOf(recorders[1]);
  std::vector<std::pair<double, std::u16string>> seen;
  for (const MarkSeen& mark : marks)
    if (mark.type != TimeMarkType_Trigger) seen.emplace_back(mark.time, mark.text);
  const std::vector<std::pair<double, std::u16string>> expected = {
      {0.0, u"typical"},
      {0.5, u"Start of test"},
      {1.2, u"Channel: Torque"},
      {1.5, u"The recording was paused."},
      {2.5, u"The clock of mainframe MF1 is no longer synchronized with GPS."},
      {5.199, u"typical"}};
  EXPECT_EQ(expected, seen);
}

TEST_F(SzrfStored, FullRecordingTree) {
  ComPtr<IRecording> recording = Load(Write(FullRecording(), "full.szrf"));
  ASSERT_TRUE(recording);
  Bstr comment, layout;
  recording->get_Comment(&comment);
  EXPECT_EQ(u"Full fixture", comment.View());
  recording->get_PreferredDisplayLayout(&layout);
  EXPECT_NE(std::u16string::npos, layout.View().find(u"<Layout>three charts</Layout>"));
  const auto recorders = RecordersOf(recording);
  ASSERT_EQ(2u, recorders.size());
  // Every kind of the catalogue but type 7; the event and packed channels
  // show their bits and fields, the harmonic analysis its items (none
  // without a "Storage").
  EXPECT_EQ((std::vector<std::u16string>{u"Pressure", u"Door", u"Alarm", u"Gear", u"Brake", u"Counter", u"Power",
                                         u"Alias of Pressure"}),
            ChannelNames(recorders[0]));
  const DataChannelType types[] = {DataChannelType_Analog, DataChannelType_Event,  DataChannelType_Event,
                                   DataChannelType_Analog, DataChannelType_Event,  DataChannelType_Analog,
                                   DataChannelType_Analog, DataChannelType_Analog};
  const auto channels = ChannelsOf(recorders[0]);
  for (size_t i = 0; i < channels.size(); ++i) {
    DataChannelType type{};
    channels[i]->get_ChannelType(&type);
    EXPECT_EQ(types[i], type) << i;
  }
  // The old recorder runs on the timebase "Angle" (top dead centre 0.25 s).
  Bstr units;
  recorders[1]->get_XUnits(&units);
  EXPECT_EQ(u"deg", units.View());
  const auto sweeps = SweepsOf(ChannelsOf(recorders[1])[0], DataSourceSelect_Sweeps);
  ASSERT_EQ(2u, sweeps.size());
  EXPECT_DOUBLE_EQ(1.75, sweeps[0].start);
  // The mainframe is the second StorageInfo: a channel trigger of its
  // "TriggerInfo" names channel 1 of recorder 1.
  const auto triggers = TriggersOf(recorders[0]);
  ASSERT_EQ(2u, triggers.size());
  EXPECT_EQ(u"Pressure", triggers[1].name);
  std::vector<std::u16string> texts;
  for (const MarkSeen& mark : MarksOf(recorders[0]))
    if (mark.type == TimeMarkType_EventMark || mark.type == TimeMarkType_BookMark) texts.push_back(mark.text);
  EXPECT_EQ((std::vector<std::u16string>{u"full", u"Bookmark", u"Mainframe MF2 uses PTP master: 01-02",
                                         u"Mainframe 'MF2' GPS module cannot find enough satellites for GPS "
                                         u"synchronization. GPS module now running in holdover mode.",
                                         u"full"}),
            texts);
  const auto values = ValuesOf(recording);
  EXPECT_EQ(u"Line 1\r\nLine 2", std::u16string(values.at(u"Project").value.bstrVal));
  EXPECT_EQ(2.25, values.at(u"Pressure").value.dblVal);
  EXPECT_EQ(u"R7", std::u16string(values.at(u"Rig").value.bstrVal));
}

// A file another writer holds opens read-only: ReadOnly, not CanSave, the
// storages handed out, "System" read-only too.
TEST_F(SzrfStored, FileHeldByAWriterOpensReadOnly) {
  const std::string path = Write(TypicalRecording());
  HANDLE writer = CreateFileW(platform::ToUtf16(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, writer);
  {
    ComPtr<IRecording> recording = Load(path);
    ASSERT_TRUE(recording);
    ComPtr<IExperiment> experiment;
    ASSERT_EQ(S_OK, recording->QueryInterface(IID_IExperiment, reinterpret_cast<void**>(&experiment)));
    VARIANT_BOOL readOnly = VARIANT_FALSE, canSave = VARIANT_TRUE;
    EXPECT_EQ(S_OK, experiment->get_ReadOnly(&readOnly));
    EXPECT_EQ(S_OK, experiment->get_CanSave(&canSave));
    EXPECT_EQ(VARIANT_TRUE, readOnly);
    EXPECT_EQ(VARIANT_FALSE, canSave);
    EXPECT_EQ(E_POINTER, experiment->get_ReadOnly(nullptr));
    EXPECT_EQ(S_OK, experiment->GetStorages(nullptr, nullptr));
    ComPtr<IUnknown> root, system;
    EXPECT_EQ(S_OK, experiment->GetStorages(&root, &system));
    ComPtr<IZSSStorage> systemStorage;
    ASSERT_TRUE(root && system);
    ASSERT_EQ(S_OK, system->QueryInterface(IID_IZSSStorage, reinterpret_cast<void**>(&systemStorage)));
    Bstr name;
    zssFlags flags{};
    EXPECT_EQ(S_OK, systemStorage->GetInfo(&name, &flags));
    EXPECT_EQ(zssFlags_AccessReadOnly, flags & zssFlags_AccessMask);
    EXPECT_EQ(2u, RecordersOf(recording).size());
  }
  CloseHandle(writer);
  ComPtr<IRecording> writable = Load(path);
  ComPtr<IExperiment> experiment;
  ASSERT_EQ(S_OK, writable->QueryInterface(IID_IExperiment, reinterpret_cast<void**>(&experiment)));
  VARIANT_BOOL readOnly = VARIANT_TRUE;
  experiment->get_ReadOnly(&readOnly);
  EXPECT_EQ(VARIANT_FALSE, readOnly);
}

// Loading, walking everything (the tree, every channel's data, every mark's
// samples and stream) and releasing writes nothing: not the file times, not
// a root entry, nothing. The marks: a voice item that names its stream and
// a video item that does not (it reads "Video01", the stream of the first
// video mark). The fixture holds no statistics of an older timer/counter
// decoding (those are rewritten in a writable file).
TEST_F(SzrfStored, ARecordingThatIsOnlyReadStaysAsItIsOnDisk) {
  SzrfTree tree = TreeWithMarks(FullRecording(),
                                u"<Items><Item DataType=\"1\" Time=\"0.5\">clip</Item>"
                                u"<Item DataType=\"2\" Time=\"0.25\" Channels=\"2\" SampleRate=\"8000\" "
                                u"BitsPerSample=\"16\" Name=\"Voice01\"/></Items>",
                                {{"Voice01", {1, 0, 2, 0, 3, 0, 4, 0}}});
  tree.SetStream(".VoiceVideo/Video01", {9, 8, 7}, 0x45444956 /* "VIDE" */, WordBlock(2, 0));
  for (bool heldByWriter : {false, true}) {
    SCOPED_TRACE(heldByWriter);
    const std::string path = Write(tree, heldByWriter ? "held.szrf" : "free.szrf");
    const FileState before = StateOf(path);
    HANDLE writer = heldByWriter ? CreateFileW(platform::ToUtf16(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr)
                                 : INVALID_HANDLE_VALUE;
    {
      ComPtr<IRecording> recording = Load(path);
      ASSERT_TRUE(recording);
      for (const auto& recorder : RecordersOf(recording)) {
        MarksOf(recorder);
        TriggersOf(recorder);
        for (const auto& channel : ChannelsOf(recorder))
          for (DataSourceSelect type : {DataSourceSelect_Continuous, DataSourceSelect_Sweeps, DataSourceSelect_Mixed})
            ReadAllData(channel, type);
      }
      ReadAllMarks(recording);
      ValuesOf(recording);
      Bstr text;
      recording->get_Comment(&text);
      recording->get_PreferredDisplayLayout(&text);
      ComPtr<IDataGroups> groups;
      recording->get_Groups(&groups);
    }
    if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
    EXPECT_EQ(before, StateOf(path));
  }
}

// Without (usable) "RecordingInfo.xml" the recording loads without
// mainframes and without a start.
TEST_F(SzrfStored, WithoutRecordingInfoNoRecordersAndNoStart) {
  const struct {
    const char* name;
    std::vector<uint8_t> text;
  } cases[] = {{"missing", {}}, {"not well formed", Utf16Text(u"<RecordingInfo><Mainframes>")}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SzrfTree tree = BuildSzrfTree(TypicalRecording());
    if (c.text.empty())
      tree.Remove("System/RecordingInfo.xml");
    else
      tree.SetStream("System/RecordingInfo.xml", c.text);
    ComPtr<IRecording> recording = Load(Write(tree, std::string(c.name) + ".szrf"));
    ASSERT_TRUE(recording);
    EXPECT_TRUE(RecordersOf(recording).empty());
    const UtcSeen start = UtcOf(recording);
    EXPECT_EQ(2004, start.year);
    EXPECT_EQ(1, start.day);
    EXPECT_TRUE(std::isnan(start.seconds));
  }
}

TEST_F(SzrfStored, StartOfARecordingWhoseMainframesAreAllSlaves) {
  SzrfRecording recording = MinimalRecording();
  recording.role = 2;
  recording.utcYear = 1999;
  recording.mainframes[0].role = 2;
  recording.mainframes[0].utcYear = 2021;
  recording.mainframes[0].utcDay = 7;
  recording.mainframes[0].utcTime = 12.25;
  ComPtr<IRecording> loaded = Load(Write(recording));
  const UtcSeen start = UtcOf(loaded);
  EXPECT_EQ(2021, start.year);
  EXPECT_EQ(7, start.day);
  EXPECT_EQ(12.25, start.seconds);
}

// What "StorageInfo" and its mainframe element say: positions count every
// StorageInfo, a mainframe without "NetworkName" keeps index 0 (its events
// then find no mainframe name), problems only set error info.
TEST_F(SzrfStored, MainframesOfRecordingInfo) {
  auto withGpsEvent = [](SzrfRecording recording) {
    recording.mainframes.back().timemarks.push_back(TimemarkOf(147, 0.002));
    return recording;
  };
  SzrfRecording second = withGpsEvent(MinimalRecording());
  SzrfMainframe external;
  external.networkName = u"Remote";
  external.storageName = u"Remote";
  external.location = u"External";
  external.storage = false;
  second.mainframes.insert(second.mainframes.begin(), external);
  SzrfRecording unnamed = withGpsEvent(MinimalRecording());
  unnamed.mainframes[0].networkName.clear();
  SzrfRecording noStorageElement = MinimalRecording();
  noStorageElement.mainframes[0].storageElement = false;
  SzrfRecording noStorage = MinimalRecording();
  noStorage.mainframes[0].storage = false;
  const struct {
    const char* name;
    SzrfRecording recording;
    size_t recorders;
    std::u16string gpsText;
    HRESULT error;
  } cases[] = {
      {"second StorageInfo", second, 1, u"Mainframe 'MF1' GPS module", S_OK},
      {"no NetworkName", unnamed, 1, u"Mainframe '(unknown)' GPS module", S_OK},
      {"no Storage element", noStorageElement, 0, u"", RecordingError_ElementMissing},
      {"no mainframe storage", noStorage, 0, u"", RecordingError_MainframeStorage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ComPtr<IRecording> recording = Load(Write(c.recording, std::string(c.name) + ".szrf"));
    ASSERT_TRUE(recording);
    TakeErrorInfo();
    ComPtr<IDataRecorders> recorders;
    EXPECT_EQ(S_OK, recording->get_Recorders(&recorders));
    const TakenErrorInfo info = TakeErrorInfo();
    if (c.error != S_OK) {
      EXPECT_TRUE(info.present);
      EXPECT_EQ(static_cast<DWORD>(c.error), info.helpContext);
    }
    const auto list = RecordersOf(recording);
    ASSERT_EQ(c.recorders, list.size());
    if (c.gpsText.empty()) continue;
    bool found = false;
    for (const MarkSeen& mark : MarksOf(list[0])) found |= mark.text.rfind(c.gpsText, 0) == 0;
    EXPECT_TRUE(found);
  }
}

// The start mark at the earliest first time, the end mark at the latest
// last time, once; both at 0 without data.
TEST_F(SzrfStored, StartAndEndMarksOnce) {
  SzrfRecording recording = TypicalRecording();
  auto& recorders = recording.mainframes[0].recorders;
  recorders[0].segments = {SzrfSegment{10, 1, 11, 1, {}}};  // 10 .. 20
  recorders[0].sweeps.clear();
  recorders[1].segments = {SzrfSegment{12, 1, 4, 1, {}}};   // 12 .. 15
  recording.mainframes[0].timemarks.clear();
  // A single sample at 0: the recording starts and ends there.
  SzrfRecording empty = recording;
  for (auto& recorder : empty.mainframes[0].recorders) recorder.segments = {SzrfSegment{0, 1, 1, 1, {}}};
  const struct {
    const char* name;
    SzrfRecording recording;
    double start, end;
  } cases[] = {{"data", recording, 10, 20}, {"one sample", empty, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ComPtr<IRecording> loaded = Load(Write(c.recording, std::string(c.name) + ".szrf"));
    const auto list = RecordersOf(loaded);
    ASSERT_FALSE(list.empty());
    for (int round = 0; round < 2; ++round) {
      std::vector<std::pair<double, LONG>> events;
      for (const MarkSeen& mark : MarksOf(list[0]))
        if (mark.type == TimeMarkType_EventMark) events.emplace_back(mark.time, mark.eventType);
      EXPECT_EQ((std::vector<std::pair<double, LONG>>{{c.start, EventMark_RecordingStart},
                                                      {c.end, EventMark_RecordingEnd}}),
                events);
    }
  }
}

// "InfoData" values and catalogue scalars: numbers with a decimal comma,
// texts with line ends, groups, unknown types.
TEST_F(SzrfStored, ValuesAndScalars) {
  SzrfRecording recording = MinimalRecording();
  recording.infoData = {{u"Comma", u"mm", u"Number", u"A.B.C.D", u"1,5"},
                        {u"Text", u"", u"string", u"", u"a\nb"},
                        {u"NotANumber", u"", u"N", u".A.B", u"NaN"},
                        {u"Binary", u"", u"B", u"", u"01"},
                        {u"", u"", u"N", u"", u"3"}};
  recording.mainframes[0].recorders[0].scalarsXml =
      u"<Scalar><Name>Comma</Name><DataType>N</DataType><Value>1,5</Value></Scalar>"
      u"<Scalar><Name>Missing</Name><DataType>N</DataType><Value>NaN</Value></Scalar>"
      u"<Scalar><Name>Skipped</Name><DataType>X</DataType><Value>1</Value></Scalar>";
  ComPtr<IRecording> loaded = Load(Write(recording));
  // Values first (InfoData), then the recorders (scalars).
  auto values = ValuesOf(loaded);
  ASSERT_EQ(3u, values.size());
  EXPECT_EQ(1.5, values.at(u"Comma").value.dblVal);
  EXPECT_EQ(u"B", values.at(u"Comma").group);
  EXPECT_EQ(u"a\r\nb", std::u16string(values.at(u"Text").value.bstrVal));
  EXPECT_TRUE(std::isnan(values.at(u"NotANumber").value.dblVal));
  EXPECT_EQ(u".A.B", values.at(u"NotANumber").group);
  bool asserted = false;
  for (const LogRecord& record : ReadDiagnosticsLog(servers_->diagnosticsFolder()))
    asserted |= record.text.find("Unknown value type: B") != std::string::npos;
  EXPECT_TRUE(asserted);
  RecordersOf(loaded);
  ComPtr<IDataValues> all;
  loaded->get_DataValues(&all);
  LONG count = 0;
  all->get_Count(&count);
  EXPECT_EQ(5, count);
  ComPtr<IDataValue> scalar;
  all->get_Item(Variant(4), &scalar);
  Variant number;
  scalar->get_Value(&number);
  EXPECT_EQ(1.0, number.dblVal);  // read up to the comma
  all->get_Item(Variant(5), &scalar);
  scalar->get_Value(&number);
  EXPECT_TRUE(std::isnan(number.dblVal));
}

TEST_F(SzrfStored, MissingInfoDataSetsErrorInfoOnly) {
  ComPtr<IRecording> recording = Load(Write(MinimalRecording()));
  TakeErrorInfo();
  ComPtr<IDataValues> values;
  EXPECT_EQ(S_OK, recording->get_DataValues(&values));
  const TakenErrorInfo info = TakeErrorInfo();
  EXPECT_TRUE(info.present);
  EXPECT_EQ(static_cast<DWORD>(StorageError_NotFound), info.helpContext);
}

// ---- The recording's release, in this process --------------------------------

// A recording that records what its release finds when it writes the
// client's changes (into the test's variables: the object is gone after).
class ProbeRecording : public sorv::szrf::SZRFRecording {
 public:
  void FlushVoiceVideo() override {
    ++*flushes;
    *rootHeld = RootStorage() != nullptr;
  }
  int* flushes = nullptr;
  bool* rootHeld = nullptr;
};

// Mended: the release let the root storage go before the client's changes
// were written, which need it. Writes happen only after a change.
TEST_F(SzrfStored, ReleaseWritesChangesFirstAndOnlyChanges) {
  const std::string path = Write(MinimalRecording());
  for (bool changed : {false, true}) {
    SCOPED_TRACE(changed);
    int flushes = 0;
    bool rootHeld = false;
    ATL::CComObject<ProbeRecording>* object = nullptr;
    ASSERT_EQ(S_OK, ATL::CComObject<ProbeRecording>::CreateInstance(&object));
    object->AddRef();
    object->flushes = &flushes;
    object->rootHeld = &rootHeld;
    ASSERT_EQ(S_OK, object->Open(platform::ToUtf16(path).c_str()));
    ComPtr<IDataRecorders> recorders;
    object->get_Recorders(&recorders);
    recorders = nullptr;
    if (changed) object->MarkChanged();
    object->Release();
    EXPECT_EQ(changed ? 1 : 0, flushes);
    EXPECT_EQ(changed, rootHeld);
  }
  // A change also sets the file times to the recording's start.
  FILETIME start;
  ASSERT_TRUE(sorv::szrf::RecordingStartToFileTime(2023, 100, 3600.5, &start));
  const int64_t ticks = (static_cast<int64_t>(start.dwHighDateTime) << 32) | start.dwLowDateTime;
  EXPECT_EQ((ticks - 116444736000000000LL) / 10000000, StateOf(path).modifiedSeconds);
}

}  // namespace
