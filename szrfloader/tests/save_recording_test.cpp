// The Save Recording class as a client uses it: created by CLSID, segments
// made by CreateSegment, a stored recording saved through its own saver with
// progress that reaches what it announced, aborts, refused concurrent saves,
// recordings that cannot save themselves, and the remaining-time estimate.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <thread>

#include "model/xml_helpers.h"
#include "platform/atl.h"
#include "platform/oleauto.h"
#include "platform/utf.h"
#include "szrfloader/save_recording.h"
#include "testing/error_info.h"
#include "testing/recording_without_saver.h"
#include "testing/registry_keys.h"
#include "testing/szrf_fixture.h"
#include "testing/zss_fixture.h"

namespace {

using namespace sorv::testing;
using ATL::Bstr;
using ATL::ComPtr;
using sorv::szrf::CLSID_SaveRecording;
using sorv::szrf::SaveRecording;

class SzrfSaveRecording : public SzrfLoaderTest {
 protected:
  ComPtr<ISaveRecording> NewSave(const std::string& target) {
    ComPtr<ISaveRecording> save;
    EXPECT_EQ(S_OK, CoCreateInstance(CLSID_SaveRecording, nullptr, CLSCTX_INPROC_SERVER, IID_ISaveRecording,
                                     reinterpret_cast<void**>(&save)));
    if (save) { EXPECT_EQ(S_OK, save->put_Filename(Bstr(platform::ToUtf16(target).c_str()))); }
    return save;
  }
  static void AddArea(ISaveRecording* save, double start, double end) {
    ComPtr<ISaveSegment> segment;
    ASSERT_EQ(S_OK, save->CreateSegment(SaveSegmentType_TimeArea, &segment));
    ASSERT_TRUE(segment);
    segment->put_AreaStartTime(start);
    segment->put_AreaEndTime(end);
  }
};

std::map<std::u16string, std::vector<double>> ContinuousData(IRecording* recording) {
  std::map<std::u16string, std::vector<double>> all;
  for (const auto& recorder : RecordersOf(recording))
    for (const auto& channel : ChannelsOf(recorder))
      all[NameOf(recorder) + u"/" + NameOf(channel)] = SamplesOf(channel, DataSourceSelect_Continuous, -1e9, 1e9);
  return all;
}

TEST_F(SzrfSaveRecording, SavesAStoredRecordingWithProgressToTheEnd) {
  const std::u16string key = u"Software\\Classes\\CLSID\\{EC8A08C8-998F-4092-8D73-22C96EFB78EA}";
  EXPECT_EQ(u"Sorvana Save Recording", ReadString(HKEY_LOCAL_MACHINE, key));
  EXPECT_EQ(u"Free", ReadString(HKEY_LOCAL_MACHINE, key + u"\\InprocServer32", u"ThreadingModel"));

  ComPtr<IRecording> source = Load(Write(TypicalRecording(), "source.szrf"));
  const std::string target = dir_.File("saved.szrf");
  RecordingCallback client;  // kept by the object after the save: it must outlive it
  ComPtr<ISaveRecording> save = NewSave(target);
  ASSERT_TRUE(save);
  SaveStatus status = SaveStatus_Finished;
  LONG elapsed = -1, remaining = -1;
  ASSERT_EQ(S_OK, save->GetProgress(&status, nullptr, nullptr, &elapsed, &remaining));
  EXPECT_EQ(SaveStatus_Initializing, status);
  EXPECT_EQ(0, elapsed);
  EXPECT_EQ(0, remaining);

  AddArea(save, -1e9, 1e9);
  ASSERT_EQ(S_OK, save->Save(source, &client));
  double toProcess = 0, processed = 0;
  ASSERT_EQ(S_OK, save->GetProgress(&status, &toProcess, &processed, nullptr, nullptr));
  EXPECT_EQ(SaveStatus_Finished, status);
  EXPECT_GT(toProcess, 0);
  EXPECT_EQ(toProcess, processed);
  EXPECT_EQ(toProcess, static_cast<double>(client.Total(SaveStatusValue_ToProcess)));
  EXPECT_EQ(processed, static_cast<double>(client.Total(SaveStatusValue_Processed)));
  ComPtr<IRecording> saved = Load(target);
  ASSERT_TRUE(saved);
  EXPECT_EQ(ContinuousData(source), ContinuousData(saved));
}

TEST_F(SzrfSaveRecording, Segments) {
  ComPtr<ISaveRecording> save = NewSave(dir_.File("saved.szrf"));
  ASSERT_TRUE(save);
  ISaveSegment* untouched = reinterpret_cast<ISaveSegment*>(0x1);
  EXPECT_EQ(S_OK, save->CreateSegment(static_cast<SaveSegmentType>(3), &untouched));
  EXPECT_EQ(reinterpret_cast<ISaveSegment*>(0x1), untouched);
  ComPtr<ISaveSegment> sweep;
  ASSERT_EQ(S_OK, save->CreateSegment(SaveSegmentType_Sweep, &sweep));
  LONG count = 0;
  ASSERT_EQ(S_OK, save->get_SegmentCount(&count));
  EXPECT_EQ(1, count);
  LONG number = 0;
  EXPECT_EQ(S_OK, sweep->get_SweepNumber(&number));
  EXPECT_EQ(1, number);
  for (LONG index : {0L, 2L}) {
    ComPtr<ISaveSegment> segment;
    EXPECT_EQ(E_INVALIDARG, save->GetSegment(index, &segment));
    EXPECT_FALSE(segment);
  }
  ComPtr<ISaveSegment> first;
  ASSERT_EQ(S_OK, save->GetSegment(1, &first));
  EXPECT_EQ(sweep.Get(), first.Get());
  // Accessors of the other kind answer the unset value and change nothing.
  double start = 0;
  EXPECT_EQ(S_OK, sweep->put_AreaStartTime(3.0));
  EXPECT_EQ(S_OK, sweep->get_AreaStartTime(&start));
  EXPECT_TRUE(std::isnan(start));
}

// An abort during the save answers S_OK and leaves no file; a second save of
// the same object, or a new name, while one runs is refused.
TEST_F(SzrfSaveRecording, AbortAndConcurrentSaves) {
  ComPtr<IRecording> source = Load(Write(TypicalRecording(), "source.szrf"));
  const std::string target = dir_.File("saved.szrf");
  RecordingCallback client;
  ComPtr<ISaveRecording> save = NewSave(target);
  ASSERT_TRUE(save);
  AddArea(save, -1e9, 1e9);
  HRESULT nested = S_OK, renamed = S_OK;
  bool once = false;
  client.onIncrement = [&] {
    if (once || client.calls.back().kind != SaveStatusValue_Processed) return;
    once = true;
    RecordingCallback other;
    nested = save->Save(source, &other);
    renamed = save->put_Filename(Bstr(u"elsewhere.szrf"));
    save->Abort();
  };
  EXPECT_EQ(S_OK, save->Save(source, &client));
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_BUSY), nested);
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_BUSY), renamed);
  VARIANT_BOOL aborted = VARIANT_FALSE;
  EXPECT_EQ(S_OK, save->get_Aborted(&aborted));
  EXPECT_EQ(VARIANT_TRUE, aborted);
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) files += entry.is_regular_file();
  EXPECT_EQ(1u, files);  // the source only
}

// A recording without its own saver needs the outside recording writer,
// which this suite does not register: its class is missing, nothing is
// written and the error info names the writer.
TEST_F(SzrfSaveRecording, RecordingsThatCannotSaveThemselves) {
  ComPtr<ISaveRecording> save = NewSave(dir_.File("saved.szrf"));
  ASSERT_TRUE(save);
  AddArea(save, -1e9, 1e9);
  ComPtr<IRecording> source = Load(Write(TypicalRecording(), "source.szrf"));
  EXPECT_EQ(REGDB_E_CLASSNOTREG, save->Save(WithoutSaver(source), nullptr));
  const TakenErrorInfo info = TakeErrorInfo();
  EXPECT_NE(std::u16string::npos, info.description.find(u"{8098371E-98AD-01DC-BEF3-21B9A51D6B3E}"));
  EXPECT_FALSE(std::filesystem::exists(dir_.File("saved.szrf")));
  EXPECT_FALSE(std::filesystem::exists(dir_.File("saved.szrf.saving")));
  SaveStatus status = SaveStatus_Initializing;
  ASSERT_EQ(S_OK, save->GetProgress(&status, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(SaveStatus_Finished, status);
}

TEST(SaveRecordingEstimate, RemainingSeconds) {
  struct Case {
    SaveRecording::ProgressPoint first, last;
    double toProcess;
    LONG expected;
  };
  const Case cases[] = {
      {{0, 0}, {1000, 100}, 1100, 11},          // 10 s left, rounded up
      {{0, 5}, {500, 5}, 100, 0},               // no progress between the points
      {{0, 0}, {100000, 1}, 1e15, 2147483637},  // a huge backlog at a slow rate
      {{0xFFFFFF00u, 0}, {0x00000100u, 512}, 1024, 1},  // the timer wrapped: 512 ms, 0.5 s left
  };
  for (const Case& c : cases) EXPECT_EQ(c.expected, SaveRecording::EstimateRemaining(c.first, c.last, c.toProcess));
}

// A save while another thread reads the same recording and polls the
// progress: the reads see the file's data, progress never runs backwards.
using SzrfSaveRecordingThreads = SzrfSaveRecording;

TEST_F(SzrfSaveRecordingThreads, SavingWhileAnotherThreadReads) {
  ComPtr<IRecording> source = Load(Write(TypicalRecording(), "source.szrf"));
  const auto expected = ContinuousData(source);
  const std::string target = dir_.File("saved.szrf");
  ComPtr<ISaveRecording> save = NewSave(target);
  ASSERT_TRUE(save);
  AddArea(save, -1e9, 1e9);
  std::atomic<int> mismatches{0};
  std::thread reader([&] {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    double last = 0;
    for (int round = 0; round < 20; ++round) {
      if (ContinuousData(source) != expected) ++mismatches;
      double processed = 0;
      save->GetProgress(nullptr, nullptr, &processed, nullptr, nullptr);
      if (processed < last) ++mismatches;
      last = processed;
    }
    CoUninitialize();
  });
  const HRESULT hr = save->Save(source, nullptr);
  reader.join();
  EXPECT_EQ(S_OK, hr);
  EXPECT_EQ(0, mismatches.load());
  ComPtr<IRecording> saved = Load(target);
  ASSERT_TRUE(saved);
  EXPECT_EQ(expected, ContinuousData(saved));
}

}  // namespace
