// Saving a stored recording into a new file: the file reopened through the
// loader holds the saved ranges of every channel, the values and only the
// triggers of what was saved; counting and saving agree; an aborted or
// failed save leaves no file; the source is never the target.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>

#include "platform/atl.h"
#include "platform/oleauto.h"
#include "platform/utf.h"
#include "szrfloader/szrf_zss.h"
#include "testing/error_info.h"
#include "testing/model_save_fakes.h"
#include "testing/szrf_fixture.h"
#include "testing/szrf_marks.h"
#include "testing/szrf_stream_bytes.h"

namespace {

using namespace sorv::testing;
using ATL::ComPtr;

class SzrfSave : public SzrfLoaderTest {
 protected:
  // Saves recording into target with the request; the HRESULT.
  HRESULT SaveTo(IRecording* recording, FakeSaveRequest& request, const std::string& target,
                 ISaveRecordingCallback* callback = nullptr) {
    request.filename = platform::ToUtf16(target);
    ComPtr<ISupportSave> saver;
    EXPECT_EQ(S_OK, recording->QueryInterface(IID_ISupportSave, reinterpret_cast<void**>(&saver)));
    if (!saver) return E_NOINTERFACE;
    return saver->Save(&request, nullptr, callback);
  }
  std::string Target(const std::string& name = "saved.szrf") { return dir_.File(name); }
};

std::vector<double> SweepStarts(IRecording* recording) {
  std::vector<double> starts;
  for (const auto& recorder : RecordersOf(recording))
    if (const auto channels = ChannelsOf(recorder); !channels.empty())
      for (const auto& sweep : SweepsOf(channels[0], DataSourceSelect_Sweeps)) starts.push_back(sweep.start);
  return starts;
}

// Saved parts of the typical recording (continuous 0 .. 1 s and 2 .. 2.5 s,
// one sweep 5.0 .. 5.199 s triggered at 5.1 s), reopened by CLSID.
TEST_F(SzrfSave, SavedPartsReopenWithTheirDataAndTriggers) {
  struct Case {
    const char* name;
    std::function<void(FakeSaveRequest&)> request;
    double from, to;                     // the continuous range that must equal the source
    size_t continuousChannels;           // channels with continuous data in the saved file
    std::vector<double> sweeps;          // sweep starts of the first channel of each recorder
    bool keepsTriggers;
  };
  const Case cases[] = {
      {"whole", [](FakeSaveRequest& r) { r.AddArea(-1e9, 1e9); }, -1, 10, 3, {5.0}, true},
      {"continuous-only area", [](FakeSaveRequest& r) {
         r.dataType = SaveDataType_Continuous;
         r.AddArea(0.2, 0.5);
       }, 0.2, 0.5, 3, {}, false},
      {"sweeps only", [](FakeSaveRequest& r) {
         r.dataType = SaveDataType_Sweep;
         r.AddSweep(1);
       }, 0, 0, 0, {5.0}, true},
      {"a sweep with its trigger time", [](FakeSaveRequest& r) { r.AddSweep(1, 5.1); }, 0, 0, 0, {5.0}, true},
      {"a sweep with another trigger time", [](FakeSaveRequest& r) { r.AddSweep(1, 7.0); }, 0, 0, 0, {}, false},
      {"a sweep segment in a continuous-only save", [](FakeSaveRequest& r) {
         r.dataType = SaveDataType_Continuous;
         r.AddSweep(1);
         r.AddArea(0.1, 0.3);
       }, 0.1, 0.3, 3, {}, false},
      {"no segments", [](FakeSaveRequest&) {}, 0, 0, 0, {}, false},
      {"an area without bounds", [](FakeSaveRequest& r) { r.AddArea(kNaN, kNaN); }, 0, 0, 0, {}, false},
      {"single file", [](FakeSaveRequest& r) {
         r.flags = SaveRecordingFlags_SingleFile;
         r.AddArea(-1e9, 1e9);
       }, -1, 10, 3, {5.0}, true},
  };
  ComPtr<IRecording> source = Load(Write(TypicalRecording(), "source.szrf"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSaveRequest request;
    c.request(request);
    const std::string target = Target(std::string(c.name) + ".szrf");
    ASSERT_EQ(S_OK, SaveTo(source, request, target));
    ComPtr<IRecording> saved = Load(target);
    ASSERT_TRUE(saved);
    EXPECT_EQ(RecordersOf(source).size(), RecordersOf(saved).size());
    EXPECT_EQ(ValuesOf(source).size(), ValuesOf(saved).size());
    if (c.keepsTriggers && c.continuousChannels > 0) {
      // Every mark of the source is there; the saved ranges add their own
      // (the start and end marks carry the file's title).
      const auto before = MarksOf(RecordersOf(source)[0]);
      const auto after = MarksOf(RecordersOf(saved)[0]);
      for (const MarkSeen& mark : before)
        if (mark.eventType != EventMark_RecordingStart && mark.eventType != EventMark_RecordingEnd) {
          EXPECT_TRUE(std::any_of(after.begin(), after.end(), [&](const MarkSeen& seen) {
            return seen.time == mark.time && seen.type == mark.type && seen.eventType == mark.eventType &&
                   seen.text == mark.text;
          })) << mark.time;
        }
    }
    EXPECT_EQ(c.sweeps, SweepStarts(saved));
    EXPECT_EQ(c.keepsTriggers ? TriggerTimes(source) : std::vector<double>{}, TriggerTimes(saved));
    const auto savedData = AllSamples(saved, DataSourceSelect_Continuous, -1, 10);
    EXPECT_EQ(c.continuousChannels, savedData.size());
    if (c.continuousChannels > 0) {
      EXPECT_EQ(AllSamples(source, DataSourceSelect_Continuous, c.from, c.to), savedData);
    }
    if (!c.sweeps.empty()) {
      EXPECT_EQ(AllSamples(source, DataSourceSelect_Sweeps, -1, 10),
                AllSamples(saved, DataSourceSelect_Sweeps, -1, 10));
    }
  }
}

// Initialize only counts, and announces exactly the bytes Save processes
// (also for sweeps in the old interleaved layout).
TEST_F(SzrfSave, CountingAnnouncesTheBytesSaved) {
  for (const bool oldLayout : {false, true}) {
    SCOPED_TRACE(oldLayout ? "old layout" : "current layout");
    SzrfRecording recording = TypicalRecording();
    recording.mainframes[0].recorders[0].oldLayout = oldLayout;
    ComPtr<IRecording> source = Load(Write(recording, oldLayout ? "old.szrf" : "current.szrf"));
    const std::string target = Target(oldLayout ? "old saved.szrf" : "current saved.szrf");
    FakeSaveRequest request;
    // Old recordings hold sweeps only.
    if (!oldLayout) request.AddArea(0.5, 2.2);
    request.AddSweep(1);
    request.filename = platform::ToUtf16(target);
    ComPtr<ISupportSave> saver;
    ASSERT_EQ(S_OK, source->QueryInterface(IID_ISupportSave, reinterpret_cast<void**>(&saver)));
    RecordingCallback counted, copied;
    ASSERT_EQ(S_OK, saver->Initialize(&request, &counted));
    EXPECT_FALSE(std::filesystem::exists(target));
    ASSERT_EQ(S_OK, saver->Save(&request, nullptr, &copied));
    EXPECT_GT(counted.Total(SaveStatusValue_ToProcess), 0);
    EXPECT_EQ(0, counted.Total(SaveStatusValue_Processed));
    EXPECT_EQ(0, copied.Total(SaveStatusValue_ToProcess));
    EXPECT_EQ(counted.Total(SaveStatusValue_ToProcess), copied.Total(SaveStatusValue_Processed));
    ComPtr<IRecording> saved = Load(target);
    ASSERT_TRUE(saved);
    EXPECT_EQ(AllSamples(source, DataSourceSelect_Sweeps, -1, 10), AllSamples(saved, DataSourceSelect_Sweeps, -1, 10));
  }
}

// An abort or a failure leaves no file behind, neither the target nor the
// one written on the way.
TEST_F(SzrfSave, AbortedAndFailedSavesLeaveNoFile) {
  ComPtr<IRecording> source = Load(Write(TypicalRecording(), "source.szrf"));
  FakeSaveRequest aborted;
  aborted.AddArea(-1e9, 1e9);
  aborted.abortAfter = 1;
  EXPECT_EQ(S_OK, SaveTo(source, aborted, Target()));
  EXPECT_FALSE(std::filesystem::exists(Target()));

  // The target's folder does not exist.
  FakeSaveRequest failing;
  failing.AddArea(-1e9, 1e9);
  EXPECT_TRUE(FAILED(SaveTo(source, failing, dir_.File("missing/saved.szrf"))));
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) files += entry.is_regular_file();
  EXPECT_EQ(1u, files);  // the source only
}

// Saving onto the source itself is refused and leaves it as it was.
TEST_F(SzrfSave, TheSourceIsNeverTheTarget) {
  const std::string path = Write(TypicalRecording(), "source.szrf");
  const FileState before = StateOf(path);
  {
    ComPtr<IRecording> source = Load(path);
    FakeSaveRequest request;
    request.AddArea(-1e9, 1e9);
    EXPECT_EQ(E_INVALIDARG, SaveTo(source, request, path));
    EXPECT_TRUE(TakeErrorInfo().present);
  }
  EXPECT_EQ(before.bytes, StateOf(path).bytes);
}

// A mainframe without a storage of its own is left out; the others are
// saved.
TEST_F(SzrfSave, MainframesWithoutStorageAreLeftOut) {
  ComPtr<IRecording> source = Load(Write(FullRecording(), "source.szrf"));
  FakeSaveRequest request;
  request.AddArea(-1e9, 1e9);
  ASSERT_EQ(S_OK, SaveTo(source, request, Target()));
  ComPtr<IRecording> saved = Load(Target());
  ASSERT_TRUE(saved);
  EXPECT_EQ(AllSamples(source, DataSourceSelect_Continuous, -1e9, 1e9),
            AllSamples(saved, DataSourceSelect_Continuous, -1e9, 1e9));
}

// Triggers are kept by their match time, or by their trigger time when the
// match time is NaN; records too small to hold a trigger are not kept.
TEST_F(SzrfSave, TriggersAreKeptByTheirTime) {
  struct Case {
    const char* name;
    int32_t recordSize, word;
    double time, match;
    std::vector<double> kept;  // trigger times in the saved file
  };
  const Case cases[] = {
      {"24-byte record in the area", 24, 0, 0.4, kNaN, {0.4}},
      {"32-byte record, match time in the area", 32, 32, 1.8, 0.4, {1.8}},
      {"32-byte record, match time outside", 32, 32, 0.4, 1.8, {}},
      {"32-byte record, NaN match time", 32, 32, 0.4, kNaN, {0.4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SzrfRecording recording = TypicalRecording();
    SzrfMainframe& mainframe = recording.mainframes[0];
    SzrfTrigger trigger;
    trigger.time = c.time;
    trigger.source = 1;
    trigger.matchTime = c.match;
    mainframe.triggers = {trigger};
    mainframe.triggerRecordSize = c.recordSize;
    mainframe.triggerWord = c.word;
    for (auto& recorder : mainframe.recorders) recorder.sweeps.clear();
    ComPtr<IRecording> source = Load(Write(recording, std::string(c.name) + ".szrf"));
    FakeSaveRequest request;
    request.AddArea(0.3, 0.5);
    const std::string target = Target(std::string(c.name) + " saved.szrf");
    ASSERT_EQ(S_OK, SaveTo(source, request, target));
    ComPtr<IRecording> saved = Load(target);
    ASSERT_TRUE(saved);
    std::vector<double> times;
    for (const auto& recorder : RecordersOf(saved))
      for (const auto& seen : TriggersOf(recorder)) times.push_back(seen.time);
    // Each recorder of the mainframe shows the mainframe's triggers.
    std::vector<double> expected;
    for (size_t i = 0; i < RecordersOf(saved).size(); ++i) expected.insert(expected.end(), c.kept.begin(), c.kept.end());
    EXPECT_EQ(expected, times);
  }
}

// A sweep of a recorder that combines its data (storage mode 4) spans all
// of its data, so it keeps triggers outside the sweep's own range.
TEST_F(SzrfSave, ASweepOfACombiningRecorderSpansItsData) {
  for (const int mode : {-1, 4}) {
    SCOPED_TRACE(mode);
    SzrfRecording recording = TypicalRecording();
    SzrfMainframe& mainframe = recording.mainframes[0];
    for (auto& recorder : mainframe.recorders) recorder.storageMode = mode;
    SzrfTrigger trigger;
    trigger.time = 0.4;
    trigger.source = 1;
    mainframe.triggers = {trigger};
    const std::string name = "mode " + std::to_string(mode);
    ComPtr<IRecording> source = Load(Write(recording, name + ".szrf"));
    FakeSaveRequest request;
    request.dataType = SaveDataType_Sweep;
    request.AddSweep(1);
    ASSERT_EQ(S_OK, SaveTo(source, request, Target(name + " saved.szrf")));
    ComPtr<IRecording> saved = Load(Target(name + " saved.szrf"));
    ASSERT_TRUE(saved);
    const std::vector<double> times = TriggerTimes(saved);
    EXPECT_EQ(mode == 4, std::find(times.begin(), times.end(), 0.4) != times.end());
  }
}

// Reduced data of every channel (by ten, served from a stored level where the
// file has one), by recorder and channel name.
std::map<std::u16string, std::vector<double>> ReducedSamples(IRecording* recording) {
  std::map<std::u16string, std::vector<double>> all;
  for (const auto& recorder : RecordersOf(recording))
    for (const auto& channel : ChannelsOf(recorder)) {
      ComPtr<IDataSrc> source;
      ATL::Variant data;
      if (FAILED(channel->get_DataSource(DataSourceSelect_Continuous, &source)) || !source ||
          FAILED(source->Data(-1e9, 1e9, &data)) || data.vt != VT_DISPATCH || !data.pdispVal)
        continue;
      ComPtr<IDataSegments> segments;
      if (FAILED(data.pdispVal->QueryInterface(IID_IDataSegments, reinterpret_cast<void**>(&segments))) || !segments)
        continue;
      LONG count = 0;
      segments->get_Count(&count);
      for (LONG i = 1; i <= count; ++i) {
        ComPtr<IDataSegment> segment;
        LONG samples = 0;
        ATL::Variant wave;
        if (FAILED(segments->get_Item(i, &segment)) || !segment || FAILED(segment->get_NumberOfSamples(&samples)) ||
            FAILED(segment->Waveform(DataSourceResultType_Double64, 1, samples / 10, 10, &wave)) ||
            wave.vt != (VT_ARRAY | VT_R8))
          continue;
        const auto* values = static_cast<const double*>(wave.parray->pvData);
        all[NameOf(recorder) + u"/" + NameOf(channel)].insert(all[NameOf(recorder) + u"/" + NameOf(channel)].end(),
                                                               values, values + wave.parray->rgsabound[0].cElements);
      }
    }
  return all;
}

// Every stream kind (a discarded head, stored levels, floating-point, event,
// packed, timer/counter and alias channels) travels whole: full-rate and
// reduced data of the saved file equal the source's.
TEST_F(SzrfSave, EveryStreamKindTravels) {
  ComPtr<IRecording> source = Load(Write(DataRecordingTree(), "source.szrf"));
  FakeSaveRequest request;
  request.AddArea(-1e9, 1e9);  // the sweeps too
  ASSERT_EQ(S_OK, SaveTo(source, request, Target()));
  ComPtr<IRecording> saved = Load(Target());
  ASSERT_TRUE(saved);
  for (const DataSourceSelect type : {DataSourceSelect_Continuous, DataSourceSelect_Sweeps}) {
    const auto before = AllSamples(source, type, -1e9, 1e9);
    EXPECT_FALSE(before.empty());
    const auto after = AllSamples(saved, type, -1e9, 1e9);
    EXPECT_EQ(before.size(), after.size());
    for (const auto& [name, samples] : before) {
      const auto found = after.find(name);
      EXPECT_TRUE(found != after.end() && found->second == samples) << platform::ToUtf8(name) << " " << type;
    }
  }
  const auto reduced = ReducedSamples(source);
  EXPECT_FALSE(reduced.empty());
  EXPECT_EQ(reduced, ReducedSamples(saved));
}

// Records too short to hold a trigger are not carried into the saved file.
TEST_F(SzrfSave, TriggerRecordsOfAnUnusableSizeAreDropped) {
  SzrfRecording recording = TypicalRecording();
  recording.mainframes[0].triggerWord = 16;
  ComPtr<IRecording> source = Load(Write(recording, "source.szrf"));
  FakeSaveRequest request;
  request.AddArea(-1e9, 1e9);
  ASSERT_EQ(S_OK, SaveTo(source, request, Target()));
  ComPtr<IZSSFiles> files;
  ASSERT_EQ(S_OK, sorv::szrf::CreateZSSFiles(&files));
  ComPtr<IZSSStorage> root, mainframe, administration;
  ASSERT_EQ(S_OK, files->OpenStorage(ATL::Bstr(platform::ToUtf16(Target()).c_str()), zssFlags_OpenStorageReadOnly,
                                     &root));
  ASSERT_EQ(S_OK, root->OpenStorage(ATL::Bstr(u"Mainframe1"), zssFlags_OpenStorageReadOnly, &mainframe));
  ASSERT_EQ(S_OK, mainframe->OpenStorage(ATL::Bstr(u"Administration"), zssFlags_OpenStorageReadOnly, &administration));
  ComPtr<IZSSStream> triggers;
  ASSERT_EQ(S_OK, administration->OpenStream(ATL::Bstr(u"TriggerInfo"), zssFlags_OpenStreamReadOnly, &triggers));
  ATL::Bstr name;
  zssFlags flags{};
  LONGLONG size = -1, discarded = 0;
  ASSERT_EQ(S_OK, triggers->GetInfo(&name, &flags, &size, &discarded));
  EXPECT_EQ(0, size);
}

// Voice marks a client made travel with a save: the reopened copy holds
// each mark's samples.
TEST_F(SzrfSave, VoiceMarksTravelWithTheSave) {
  const std::string path = Write(MinimalRecording(), "voices.szrf");
  {
    ComPtr<IRecording> recording = Load(path);
    ComPtr<IVoiceMarks> voices = VoiceMarksOf(recording);
    ASSERT_TRUE(voices);
    ComPtr<IVoiceMark> first, second;
    ASSERT_EQ(S_OK, voices->Add(0.5, 8000, 16, 1, &first));
    ASSERT_EQ(S_OK, voices->Add(0.25, 8000, 16, 1, &second));
    ASSERT_EQ(S_OK, first->Append(Int16Vector({1, -1, 300, -32768})));
    ASSERT_EQ(S_OK, second->Append(Int16Vector({7, 8})));
  }
  ComPtr<IRecording> source = Load(path);
  FakeSaveRequest request;
  request.AddArea(-1e9, 1e9);
  const std::string target = Target("voices saved.szrf");
  ASSERT_EQ(S_OK, SaveTo(source, request, target));
  ComPtr<IRecording> saved = Load(target);
  ASSERT_TRUE(saved);
  ComPtr<IVoiceMarks> copies = VoiceMarksOf(saved);
  ASSERT_TRUE(copies);
  ASSERT_EQ(2, MarkCount(copies));
  std::vector<std::vector<int>> samples;
  for (LONG i = 1; i <= 2; ++i) samples.push_back(VoiceSamples(VoiceAt(copies, i), 1, 10));
  std::sort(samples.begin(), samples.end());
  EXPECT_EQ((std::vector<std::vector<int>>{{1, -1, 300, -32768}, {7, 8}}), samples);
}

// A save onto an existing file replaces it whole.
TEST_F(SzrfSave, ASaveReplacesAnOlderFile) {
  ComPtr<IRecording> source = Load(Write(TypicalRecording(), "source.szrf"));
  const std::string target = Target("replaced.szrf");
  FakeSaveRequest whole;
  whole.AddArea(-1e9, 1e9);
  ASSERT_EQ(S_OK, SaveTo(source, whole, target));
  FakeSaveRequest sweeps;
  sweeps.dataType = SaveDataType_Sweep;
  sweeps.AddSweep(1);
  ASSERT_EQ(S_OK, SaveTo(source, sweeps, target));
  EXPECT_FALSE(std::filesystem::exists(target + ".saving"));
  ComPtr<IRecording> saved = Load(target);
  ASSERT_TRUE(saved);
  EXPECT_TRUE(AllSamples(saved, DataSourceSelect_Continuous, -1, 10).empty());
  EXPECT_EQ(AllSamples(source, DataSourceSelect_Sweeps, -1, 10), AllSamples(saved, DataSourceSelect_Sweeps, -1, 10));
}

}  // namespace
