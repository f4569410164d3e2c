// The save engine as a client sees it: refused arguments, the status
// sequence and the file it leaves (stamped with the recording's start, or
// gone after an abort or error, an old target kept), the threads it runs,
// its progress read by name, paced saves on removable targets with the
// clock injected, and the module that stays loaded while a save runs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/utf.h"
#include "save_test_support.h"
#include "testing/bytes.h"
#include "testing/dispatch_forwarding.h"

namespace sorv::legacy::testing {
namespace {

using sorv::testing::MinimalZrf;
using sorv::testing::TypicalZrf;
using sorv::testing::ZrfDescription;


// Paths under the test's folder are on a removable volume.
UINT RemovableUnder(LPCWSTR path, void* context) {
  const std::u16string& folder = *static_cast<std::u16string*>(context);
  return path != nullptr && std::u16string(path).starts_with(folder) ? DRIVE_REMOVABLE : DRIVE_UNKNOWN;
}

// This process's threads now, by id, with their names.
std::map<std::string, std::string> Threads() {
  std::map<std::string, std::string> threads;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name)) threads[task.path().filename().string()] = name;
  }
  return threads;
}

class ZrfSaveEngine : public LegacySaveTest {
 protected:
  void TearDown() override {
    PlatformSetDriveTypeForTesting(nullptr, nullptr);
    LegacySaveTest::TearDown();
  }
  void MakeRemovable() {
    removable_ = platform::ToUtf16(dir_.path());
    PlatformSetDriveTypeForTesting(&RemovableUnder, &removable_);
  }
  std::u16string removable_;
};

TEST_F(ZrfSaveEngine, ArgumentsAreRefused) {
  ComPtr<IRecording> source = OpenCompound(MinimalZrf());
  const std::string sourcePath = WriteCompound(MinimalZrf(), "own.zrf");
  ComPtr<IRecording> own = Open(sourcePath);
  const auto channels = AllChannels(source);
  struct Case {
    const char* what;
    std::string path;
    std::vector<ComPtr<IChannelInfo>> list;
    LONG options;
    HRESULT expected;
  };
  const std::vector<Case> cases = {
      {"option 8", dir_.File("a.zrf"), channels, 8, E_INVALIDARG},
      {"empty name", "", channels, 0, E_INVALIDARG},
      {"empty list", dir_.File("a.zrf"), {}, 0, E_INVALIDARG},
      {"a source's own file", sourcePath, AllChannels(own), 0, E_INVALIDARG},
      {"a missing folder", dir_.File("none/a.zrf"), channels, 0, STG_E_PATHNOTFOUND},
  };
  for (const Case& c : cases) {
    ISaveRecordingProgress* progress = reinterpret_cast<ISaveRecordingProgress*>(1);
    const HRESULT hr = Start(c.path, c.list, kWhole, kWhole, c.options, &progress);
    EXPECT_EQ(c.expected, hr) << c.what;
    EXPECT_EQ(nullptr, progress) << c.what;
  }
  auto list = ListOf(channels);
  EXPECT_EQ(E_POINTER, save_(Bstr(u"x.zrf"), &list.m_psa, kWhole, kWhole, zelSaveRecordingFlags(0), nullptr));
  ISaveRecordingProgress* progress = nullptr;
  EXPECT_EQ(E_INVALIDARG, save_(Bstr(u"x.zrf"), nullptr, kWhole, kWhole, zelSaveRecordingFlags(0), &progress));
  // A list element that is no channel of a group.
  ATL::SafeArray<IDispatch*> groups(1);
  GroupAt(source, 1)->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&static_cast<IDispatch**>(groups.m_psa->pvData)[0]));
  EXPECT_EQ(E_INVALIDARG, save_(Bstr(u"x.zrf"), &groups.m_psa, kWhole, kWhole, zelSaveRecordingFlags(0), &progress));
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()) || !std::filesystem::exists(dir_.File("a.zrf")));
}

// Initializing, SavingInternals, AllocatingDiskSpace, SavingData, Closing,
// Ready: each save shows them in this order, and a few saves show each (a
// poll may miss a phase of a few milliseconds); the file's times are the
// recording's UTC start (2020 day 100 at 3600 s); the last snapshot, read
// through Invoke by name as well.
TEST_F(ZrfSaveEngine, StatusesInOrderAndTheFileStamped) {
  ComPtr<IRecording> source = OpenCompound(ManyGroups(2, 20000, 60));
  ComPtr<ISaveRecordingProgress> progress;
  const std::string out = dir_.File("out.zrf");
  const std::vector<LONG> sequence = {1, 2, 6, 3, 5, 0x10000};
  std::set<LONG> shown;
  for (int run = 0; run < 10 && shown.size() < sequence.size(); ++run) {
    progress = nullptr;
    ASSERT_EQ(S_OK, Start(out, AllChannels(source), kWhole, kWhole, 0, &progress));
    std::vector<LONG> seen;
    for (;;) {
      zelSaveRecordingStatus status{};
      ASSERT_EQ(S_OK, progress->get_Status(&status));
      if (seen.empty() || seen.back() != status) seen.push_back(status);
      if (status >= zelSRS_Ready) break;
    }
    auto next = sequence.begin();
    for (LONG status : seen) {
      next = std::find(next, sequence.end(), status);
      ASSERT_NE(sequence.end(), next) << "status " << status << " out of order";
    }
    EXPECT_EQ(0x10000, seen.back());
    shown.insert(seen.begin(), seen.end());
  }
  EXPECT_EQ(std::set<LONG>(sequence.begin(), sequence.end()), shown);
  struct stat st {};
  ASSERT_EQ(0, stat(out.c_str(), &st));
  EXPECT_EQ(1586394000, st.st_mtim.tv_sec);
  EXPECT_EQ(0, st.st_mtim.tv_nsec);
  EXPECT_EQ(1586394000, st.st_atim.tv_sec);
  // The last snapshot stays once the thread has gone.
  ComPtr<IDispatch> dispatch;
  ASSERT_EQ(S_OK, progress->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch)));
  struct Expected {
    const char16_t* name;
    LONG value;
  };
  for (const Expected& e : {Expected{u"Status", 0x10000}, Expected{u"Completion", 100}, Expected{u"ErrorCode", 0},
                            Expected{u"EstimatedSize", -1}, Expected{u"BytesProcessed", -1},
                            Expected{u"SizeMultiplier", 1}}) {
    OLECHAR name[32] = {};
    std::u16string(e.name).copy(name, 31);
    LPOLESTR names[] = {name};
    DISPID id = 0;
    ASSERT_EQ(S_OK, dispatch->GetIDsOfNames(IID_NULL, names, 1, 0, &id));
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    Variant result;
    ASSERT_EQ(S_OK, dispatch->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &result, nullptr, nullptr));
    EXPECT_EQ(VT_I4, result.vt);
    EXPECT_EQ(e.value, result.lVal) << platform::ToUtf8(e.name);
  }
  ComPtr<IRecordingProgress> other;
  ASSERT_EQ(S_OK, progress->QueryInterface(IID_IRecordingProgress, reinterpret_cast<void**>(&other)));
  zelRecordingProgressStatus status{};
  EXPECT_EQ(S_OK, other->get_Status(&status));
  EXPECT_EQ(zelRPS_Ready, status);
  EXPECT_EQ(E_POINTER, other->get_Completion(nullptr));
}

// Seven groups run five workers and write on them; two groups run two
// workers and the writer. A removable target paces the blocks, which keeps
// the threads there long enough to be seen.
TEST_F(ZrfSaveEngine, WorkersAndWriterByGroupCount) {
  MakeRemovable();
  struct Case {
    int groups;
    std::set<std::string> threads;
  };
  for (const Case& c : {Case{7, {"ZrfMain", "ZrfWork1", "ZrfWork2", "ZrfWork3", "ZrfWork4", "ZrfWork5"}},
                        Case{2, {"ZrfMain", "ZrfWork1", "ZrfWork2", "ZrfWrt"}}}) {
    ComPtr<IRecording> source = Open(WriteCompound(ManyGroups(c.groups, 100), "g" + std::to_string(c.groups) + ".zrf"));
    ComPtr<ISaveRecordingProgress> progress;
    const std::string out = dir_.File("g" + std::to_string(c.groups) + "-out.zrf");
    // Threads of earlier saves may linger under these names (a thread
    // inherits its maker's): only those born during this save count.
    const auto before = Threads();
    ASSERT_EQ(S_OK, Start(out, AllChannels(source), kWhole, kWhole, 0, &progress));
    std::set<std::string> seen;
    for (zelSaveRecordingStatus status = zelSRS_Initializing; status < zelSRS_Ready; progress->get_Status(&status)) {
      for (const auto& [id, name] : Threads()) {
        if (name.starts_with("Zrf") && !before.contains(id)) seen.insert(name);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(c.threads, seen) << c.groups;
    ComPtr<IRecording> saved = Open(out);
    EXPECT_EQ(Describe(source), Describe(saved));
  }
}

// On a removable volume 35 channels go in blocks of 3000 frames, one per
// 500 ms: the first bytes processed are one block's.
TEST_F(ZrfSaveEngine, RemovableTargetsTakeSmallPacedBlocks) {
  MakeRemovable();
  ComPtr<IRecording> source = OpenCompound(ManyGroups(1, 6000, 35));
  ComPtr<ISaveRecordingProgress> progress;
  ASSERT_EQ(S_OK, Start(dir_.File("out.zrf"), AllChannels(source), kWhole, kWhole, zelSRF_SkipReducedStream, &progress));
  LONG bytes = -1;
  do {
    progress->get_BytesProcessed(&bytes);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  } while (bytes <= 0);
  EXPECT_EQ(35 * 2 * 3000 - 1, bytes);
  SaveOutcome outcome;
  WaitForEnd(progress, &outcome);
  EXPECT_EQ(LONG(zelSRS_Ready), outcome.last());
}

// Holds a save's reads of one group: the first read passes, the next waits
// until the test opens the gate, so what the progress shows after the first
// block is seen whatever the machine's speed.
struct ReadGate {
  std::mutex mutex;
  std::condition_variable changed;
  int reads = 0;
  bool open = false;
  std::vector<ATL::ComPtr<IChannelInfo>> wrapped;  // the channels' wrappers and the wrapped, by position
  std::vector<ATL::ComPtr<IChannelInfo>> inner;

  void Pass() {
    std::unique_lock<std::mutex> lock(mutex);
    if (reads++ == 0) return;
    changed.wait_for(lock, std::chrono::seconds(60), [&] { return open; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex);
    open = true;
    changed.notify_all();
  }
};

class ATL_NO_VTABLE GatedGroup : public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>,
                                 public sorv::testing::DispatchForwarding<IChannelGroup> {
 public:
  BEGIN_COM_MAP(GatedGroup)
  COM_INTERFACE_ENTRY(IChannelGroup)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()
  ReadGate* gate = nullptr;

  // The read goes to the wrapped group with the wrapped channels.
  STDMETHOD(GetMuxData)(SAFEARRAY** ChInfo, LONG HNormIndex, LONG FirstSample, LONG ItemCount, LONG Reduction,
                        SAFEARRAY** Result) override {
    gate->Pass();
    if (ChInfo == nullptr || *ChInfo == nullptr) return E_INVALIDARG;
    const ULONG count = (*ChInfo)->rgsabound[0].cElements;
    ATL::SafeArray<IDispatch*> list(count);
    for (ULONG i = 0; i < count; ++i) {
      IDispatch* given = static_cast<IDispatch**>((*ChInfo)->pvData)[i];
      for (size_t k = 0; k < gate->wrapped.size(); ++k)
        if (ATL::ComPtr<IChannelInfo>(gate->wrapped[k]).Get() == QueryChannel(given).Get())
          gate->inner[k]->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&static_cast<IDispatch**>(list.m_psa->pvData)[i]));
    }
    return inner->GetMuxData(&list.m_psa, HNormIndex, FirstSample, ItemCount, Reduction, Result);
  }
  STDMETHOD(get_Parent)(IChannelGroups** pVal) override { return inner->get_Parent(pVal); }
  STDMETHOD(get_HNorms)(IHNorms** pVal) override { return inner->get_HNorms(pVal); }
  STDMETHOD(get_ChannelInfos)(IChannelInfos** pVal) override { return inner->get_ChannelInfos(pVal); }
  STDMETHOD(GetBestReductionFactor)(LONG HNormIndex, LONG* ReductionFactor) override { return inner->GetBestReductionFactor(HNormIndex, ReductionFactor); }
  STDMETHOD(get_StartTime)(DOUBLE* pVal) override { return inner->get_StartTime(pVal); }
  STDMETHOD(get_EndTime)(DOUBLE* pVal) override { return inner->get_EndTime(pVal); }
  STDMETHOD(get_Duration)(DOUBLE* pVal) override { return inner->get_Duration(pVal); }
  STDMETHOD(GetScaledMuxData)(SAFEARRAY** ChInfo, LONG HNormIndex, LONG FirstSample, LONG ItemCount, LONG Reduction, SAFEARRAY** Result) override { return inner->GetScaledMuxData(ChInfo, HNormIndex, FirstSample, ItemCount, Reduction, Result); }
  STDMETHOD(GetResampledMuxData)(SAFEARRAY** ChInfo, LONG HNormIndex, LONG FirstSample, LONG ItemCount, LONG Resample, SAFEARRAY** Result) override { return inner->GetResampledMuxData(ChInfo, HNormIndex, FirstSample, ItemCount, Resample, Result); }
  STDMETHOD(GetDisplayData)(IChannelInfo* ChInfo, DOUBLE StartTime, DOUBLE EndTime, LONG Count, SAFEARRAY** Result) override { return inner->GetDisplayData(ChInfo, StartTime, EndTime, Count, Result); }
  STDMETHOD(get_Recording)(IRecording** pVal) override { return inner->get_Recording(pVal); }
  STDMETHOD(get_Index)(LONG* pVal) override { return inner->get_Index(pVal); }

 private:
  static ATL::ComPtr<IChannelInfo> QueryChannel(IDispatch* given) {
    ATL::ComPtr<IChannelInfo> channel;
    if (given) given->QueryInterface(IID_IChannelInfo, reinterpret_cast<void**>(&channel));
    return channel;
  }
};

class ATL_NO_VTABLE GatedChannel : public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>,
                                   public sorv::testing::DispatchForwarding<IChannelInfo> {
 public:
  BEGIN_COM_MAP(GatedChannel)
  COM_INTERFACE_ENTRY(IChannelInfo)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()
  ATL::ComPtr<IChannelGroup> group;

  STDMETHOD(get_ChannelGroup)(IChannelGroup** pVal) override {
    if (pVal == nullptr) return E_POINTER;
    *pVal = group.Get();
    if (*pVal) (*pVal)->AddRef();
    return S_OK;
  }
  STDMETHOD(get_Name)(VARIANT BitNumber, BSTR* pVal) override { return inner->get_Name(BitNumber, pVal); }
  STDMETHOD(get_Parent)(IChannelInfos** pVal) override { return inner->get_Parent(pVal); }
  STDMETHOD(get_EventChannel)(VARIANT_BOOL* pVal) override { return inner->get_EventChannel(pVal); }
  STDMETHOD(get_SystemEventMask)(zelSystemEvent SysEvent, SHORT* pVal) override { return inner->get_SystemEventMask(SysEvent, pVal); }
  STDMETHOD(get_VNorms)(IVNorms** pVal) override { return inner->get_VNorms(pVal); }
  STDMETHOD(get_YUnits)(BSTR* pVal) override { return inner->get_YUnits(pVal); }
  STDMETHOD(GetSampleAtTime)(DOUBLE Time, SHORT* Value) override { return inner->GetSampleAtTime(Time, Value); }
  STDMETHOD(GetValueAtTime)(DOUBLE Time, DOUBLE* Value) override { return inner->GetValueAtTime(Time, Value); }
  STDMETHOD(get_Index)(LONG* pVal) override { return inner->get_Index(pVal); }
};

// The channels of one group, each wrapped, their group's reads held by gate.
std::vector<ATL::ComPtr<IChannelInfo>> GatedChannels(const std::vector<ATL::ComPtr<IChannelInfo>>& channels,
                                                     ReadGate* gate) {
  ATL::ComPtr<IChannelGroup> real;
  channels.at(0)->get_ChannelGroup(&real);
  ATL::CComObject<GatedGroup>* group = nullptr;
  EXPECT_EQ(S_OK, ATL::CComObject<GatedGroup>::CreateInstance(&group));
  group->inner = real;
  group->gate = gate;
  ATL::ComPtr<IChannelGroup> held(group);
  for (const auto& channel : channels) {
    ATL::CComObject<GatedChannel>* wrapper = nullptr;
    EXPECT_EQ(S_OK, ATL::CComObject<GatedChannel>::CreateInstance(&wrapper));
    wrapper->inner = channel;
    wrapper->group = held;
    gate->wrapped.emplace_back(wrapper);
    gate->inner.push_back(channel);
  }
  return gate->wrapped;
}

// On a fixed volume 35 channels go in blocks of 15000 frames: a set of
// 20000 frames shows bytes processed only at 15000 and 20000 frames (counted
// from -1). The source's second read waits until the first block shows.
TEST_F(ZrfSaveEngine, FixedTargetsTakeBlocksOf15000FramesAt35Channels) {
  ComPtr<IRecording> source = OpenCompound(ManyGroups(1, 20000, 35, 1));
  const LONG firstBlock = 35 * 2 * 15000 - 1, whole = 35 * 2 * 20000 - 1;
  ReadGate gate;
  ComPtr<ISaveRecordingProgress> progress;
  ASSERT_EQ(S_OK, Start(dir_.File("out.zrf"), GatedChannels(AllChannels(source), &gate), kWhole, kWhole,
                        zelSRF_SkipReducedStream, &progress));
  std::vector<LONG> seen;  // each value once, in order
  zelSaveRecordingStatus status{};
  do {
    LONG bytes = -1;
    progress->get_BytesProcessed(&bytes);
    progress->get_Status(&status);
    if (seen.empty() || seen.back() != bytes) seen.push_back(bytes);
    if (bytes == firstBlock) gate.Open();
    if (bytes != firstBlock) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  } while (status < zelSRS_Ready);
  gate.Open();
  EXPECT_EQ(zelSRS_Ready, status);
  std::vector<LONG> blocks;
  for (LONG bytes : seen)
    if (bytes > 0) blocks.push_back(bytes);
  EXPECT_EQ((std::vector<LONG>{firstBlock, whole}), blocks);
  EXPECT_EQ(2, gate.reads);
}

// Abort: Aborting at once with completion and time left 0, then Ready, and
// no file; an earlier file of that name stays as it was.
TEST_F(ZrfSaveEngine, AbortLeavesNoFileAndKeepsAnOldOne) {
  MakeRemovable();
  ComPtr<IRecording> source = OpenCompound(ManyGroups(2, 20000));
  const std::string out = dir_.File("out.zrf");
  sorv::testing::WriteFileText(out, "old");
  ComPtr<ISaveRecordingProgress> progress;
  ASSERT_EQ(S_OK, Start(out, AllChannels(source), kWhole, kWhole, 0, &progress));
  zelSaveRecordingStatus status{};
  do {
    progress->get_Status(&status);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  } while (status != zelSRS_SavingData);
  EXPECT_EQ(S_OK, progress->Abort());
  LONG completion = -1, left = -1;
  progress->get_Status(&status);
  progress->get_Completion(&completion);
  progress->get_EstimatedTimeLeft(&left);
  EXPECT_EQ(zelSRS_Aborting, status);
  EXPECT_EQ(0, completion);
  EXPECT_EQ(0, left);
  SaveOutcome outcome;
  WaitForEnd(progress, &outcome);
  EXPECT_EQ((std::vector<LONG>{zelSRS_Ready}), std::vector<LONG>(outcome.statuses.end() - 1, outcome.statuses.end()));
  EXPECT_EQ("old", sorv::testing::FileText(out));
  EXPECT_FALSE(std::filesystem::exists(out + ".saving"));
}

// A compound file's full stream may not pass 2 GB: the error before any
// data is written; once ErrorOccurred shows, the file is gone.
TEST_F(ZrfSaveEngine, AFullStreamPastTwoGigabytesFails) {
  ZrfDescription r = MinimalZrf();
  r.groups[0].hnorms[0].length = 1100000000;
  ComPtr<IRecording> source = OpenCompound(r);
  const std::string out = dir_.File("big.zrf");
  const SaveOutcome outcome = Save(out, AllChannels(source), kWhole, kWhole);
  EXPECT_EQ(LONG(zelSRS_ErrorOccurred), outcome.last());
  EXPECT_EQ(LONG(0x80080011), outcome.error);
  EXPECT_FALSE(std::filesystem::exists(out));
  EXPECT_FALSE(std::filesystem::exists(out + ".saving"));
}

struct TestClock {
  std::atomic<ULONGLONG> ticks{0};
  static ULONGLONG Monotonic(void* self) { return static_cast<TestClock*>(self)->ticks.load(); }
};

// An estimate of 3 x 2^30 bytes and a little more (2 x the samples of a set
// of 3 x 2^29 + 512 frames, no reduced stream, minus 1) is 3145728 KiB with
// multiplier 1024; the compound file's 2 GB limit then ends the save.
TEST_F(ZrfSaveEngine, LargeEstimatesComeInKibibytes) {
  ZrfDescription r = MinimalZrf();
  r.groups[0].hnorms[0].length = 1610613248;
  ComPtr<IRecording> source = OpenCompound(r);
  ComPtr<ISaveRecordingProgress> progress;
  ASSERT_EQ(S_OK, Start(dir_.File("big.zrf"), AllChannels(source), kWhole, kWhole, zelSRF_SkipReducedStream, &progress));
  LONG size = -1, multiplier = 0;
  zelSaveRecordingStatus status = zelSRS_Initializing;
  while (size == -1 && status < zelSRS_Ready) {
    progress->get_EstimatedSize(&size);
    progress->get_SizeMultiplier(&multiplier);
    progress->get_Status(&status);
  }
  EXPECT_EQ(3145728, size);
  EXPECT_EQ(1024, multiplier);
  SaveOutcome outcome;
  WaitForEnd(progress, &outcome);
  EXPECT_EQ(LONG(0x80080011), outcome.error);
}

// EstimatedTimeLeft stays 0 for the first 10 s of active time (the clock
// injected), then answers the estimate.
TEST_F(ZrfSaveEngine, NoTimeLeftForTheFirstTenSeconds) {
  MakeRemovable();
  TestClock clock;
  clock.ticks = 1000ull * 10000000ull;
  PlatformTestClock injected{nullptr, &TestClock::Monotonic, &clock};
  PlatformSetClockForTesting(&injected);
  ComPtr<IRecording> source = OpenCompound(ManyGroups(1, 40000));
  ComPtr<ISaveRecordingProgress> progress;
  ASSERT_EQ(S_OK, Start(dir_.File("out.zrf"), AllChannels(source), kWhole, kWhole, 0, &progress));
  LONG bytes = -1;
  do {
    progress->get_BytesProcessed(&bytes);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  } while (bytes <= 0);
  LONG active = -1, left = -1;
  clock.ticks += 99990000ull;  // 9.999 s
  progress->get_ActiveTime(&active);
  progress->get_EstimatedTimeLeft(&left);
  EXPECT_EQ(9, active);
  EXPECT_EQ(0, left);
  clock.ticks += 100010000ull;  // 20 s
  progress->get_ActiveTime(&active);
  progress->get_EstimatedTimeLeft(&left);
  EXPECT_EQ(20, active);
  EXPECT_GT(left, 0);
  progress->Abort();
  SaveOutcome outcome;
  WaitForEnd(progress, &outcome);
  PlatformSetClockForTesting(nullptr);
}

// The module stays loaded while a save runs, even with every client
// reference gone.
TEST_F(ZrfSaveEngine, TheModuleStaysWhileASaveRuns) {
  MakeRemovable();
  auto canUnload = Export<HRESULT STDAPICALLTYPE()>("DllCanUnloadNow");
  ASSERT_NE(nullptr, canUnload);
  {
    ComPtr<IRecording> source = OpenCompound(ManyGroups(1, 3000));
    ComPtr<ISaveRecordingProgress> progress;
    ASSERT_EQ(S_OK, Start(dir_.File("out.zrf"), AllChannels(source), kWhole, kWhole, 0, &progress));
  }
  loader_ = nullptr;
  EXPECT_EQ(S_FALSE, canUnload());
  HRESULT hr = S_FALSE;
  for (int i = 0; i < 1000 && hr == S_FALSE; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    hr = canUnload();
  }
  EXPECT_EQ(S_OK, hr);
  EXPECT_TRUE(std::filesystem::exists(dir_.File("out.zrf")));
}

}  // namespace
}  // namespace sorv::legacy::testing
