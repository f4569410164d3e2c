// Recordings built in memory for the model tests, from classes derived as the
// loaders derive theirs: a recording, recorders, channels (ordinary,
// physical, logical), sources, sweeps and voice marks; a script-style
// dispatch client; and the module lock count.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "model/recording_model.h"
#include "model_test_support.h"
#include "platform/atl.h"

namespace sorv::model::test {

using ATL::Bstr;
using ATL::ComPtr;
using ATL::Variant;

// The quiet NaN that empty ranges and unset times report.
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

class TestRecording : public DataRecordingBase {
 public:
  void NotifyMarksChanged() override { ++marksChanged; }
  HRESULT GetPreferredDisplayLayoutText(BSTR* text) override { return layout.CopyTo(text); }
  void BuildRecorders() override {
    ++recorderBuilds;
    if (onBuildRecorders) onBuildRecorders();
  }
  // Voice and video marks made, stored and handed out with a reference.
  HRESULT CreateVoiceMark(double time, DataVoiceMarkBase** mark) override;
  HRESULT CreateVideoMark(double time, DataVideoMarkBase** mark) override;

  std::atomic<int> marksChanged{0};
  std::atomic<int> recorderBuilds{0};
  Bstr layout;
  std::function<void()> onBuildRecorders;
};
typedef ATL::CComObject<TestRecording> TestRecordingObject;

// A data source that records the combined sources it is handed.
class TestDataSource : public DataSourceBase {
 public:
  explicit TestDataSource(DataChannelBase* parent) : DataSourceBase(parent) {}
  bool SetCombinedSources(DataSourceBase* sweeps, DataSourceBase* continuous) override {
    if (!combiner) return false;
    combinedSweeps = sweeps;
    combinedContinuous = continuous;
    return true;
  }
  bool combiner = false;
  DataSourceBase* combinedSweeps = nullptr;
  DataSourceBase* combinedContinuous = nullptr;
};
typedef ParentChildImpl<TestDataSource, DataChannelBase> DataSourceObject;

class TestRecorder : public DataRecorderBase {
 public:
  explicit TestRecorder(DataRecordersBase* parent) : DataRecorderBase(parent) {}
  bool UseABACombiner() override { return aba; }
  double GetCurrentEndTime() override { return currentEnd; }
  void BuildChannels() override {
    ++channelBuilds;
    if (onBuildChannels) onBuildChannels();
  }
  DataSourceBase* MakeTimeMarksSource(DataChannelBase* channel, const OLECHAR* name) override {
    ++timeMarksSourcesMade;
    if (frameworkTimeMarksSource) return DataRecorderBase::MakeTimeMarksSource(channel, name);
    return DataSourceObject::Create(channel);
  }
  // The reader a test cached in the sweep for the channel (slot: the
  // channel's index - 1), as loaders cache theirs.
  DataReaderBase* CreateDataReader(DataReaderBase** reader, DataSourceSelect, DataChannelBase* channel,
                                   DataRecorderSweepBase* sweep) override {
    if (reader == nullptr) return nullptr;
    *reader = sweep && channel ? sweep->GetCachedReader(channel->GetIndex() - 1).Detach() : nullptr;
    return *reader;
  }
  bool aba = false;
  bool frameworkTimeMarksSource = false;
  double currentEnd = std::numeric_limits<double>::quiet_NaN();
  std::atomic<int> channelBuilds{0};
  std::atomic<int> timeMarksSourcesMade{0};
  std::function<void()> onBuildChannels;
};
typedef ParentChildImpl<TestRecorder, DataRecordersBase> Recorder;

// One announcement a channel was given.
struct Notification {
  LONG type;
  double start, end, limit;
};

// A channel whose Mixed source is a TestDataSource combiner (when combine is
// set) rather than one of the framework's.
class TestChannel : public DataChannelBase {
 public:
  explicit TestChannel(DataChannelsBase* parent) : DataChannelBase(parent) {}
  DataSourceBase* MakeCombinedSource(bool abaMode, DataSourceBase* sweeps, DataSourceBase* continuous) override {
    if (!combine) return DataChannelBase::MakeCombinedSource(abaMode, sweeps, continuous);
    auto* source = DataSourceObject::Create(this);
    source->combiner = true;
    source->SetCombinedSources(sweeps, continuous);
    combinedAba = abaMode;
    return source;
  }
  void NotifyDataAdded(LONG type, double start, double end, double limit) override {
    notified.push_back({type, start, end, limit});
    DataChannelBase::NotifyDataAdded(type, start, end, limit);
  }
  bool combine = false;
  bool combinedAba = false;
  std::vector<Notification> notified;
};
typedef ParentChildImpl<TestChannel, DataChannelsBase> Channel;

class TestPhysicalChannel : public DataPhysicalChannelBase {
 public:
  explicit TestPhysicalChannel(DataChannelsBase* parent) : DataPhysicalChannelBase(parent) {}
};
class TestLogicalChannel : public DataLogicalChannelBase {
 public:
  explicit TestLogicalChannel(DataChannelsBase* parent) : DataLogicalChannelBase(parent) {}
  void NotifyDataAdded(LONG type, double start, double end, double limit) override {
    notified.push_back({type, start, end, limit});
    DataLogicalChannelBase::NotifyDataAdded(type, start, end, limit);
  }
  std::vector<Notification> notified;
};

// One SaveToStorage call of a sweep.
struct SaveCall {
  LONG kind;
  int64_t first;
  int64_t count;
  bool operator==(const SaveCall&) const = default;
};

// A sweep that records its saves; a save fails with failWith when set.
class TestSweep : public DataRecorderSweepBase {
 public:
  explicit TestSweep(DataRecorderSweepsBase* parent) : DataRecorderSweepBase(parent) {}
  HRESULT SaveToStorage(LONG kind, ISaveRecording*, SaveInfoBase*, ISaveRecordingCallback*, int64_t firstSample,
                        int64_t count) override {
    saves.push_back({kind, firstSample, count});
    return failWith;
  }
  std::vector<SaveCall> saves;
  HRESULT failWith = S_OK;
};
typedef ParentChildImpl<TestSweep, DataRecorderSweepsBase> Sweep;

class TestVoiceMark : public DataVoiceMarkBase {
 public:
  explicit TestVoiceMark(DataTimeMarksBase* parent) : DataVoiceMarkBase(parent) {}
  HRESULT GetSamples(LONG, LONG, VARIANT*) override { return S_OK; }
  HRESULT AppendSamples(const VARIANT&) override { return S_OK; }
  HRESULT OnDelete() override {
    ++deletes;
    return S_OK;
  }
  int deletes = 0;
};

// ---- Building ----------------------------------------------------------------

// A new recording with one reference for the test.
ComPtr<TestRecordingObject> MakeRecording();
// A recorder appended to the recording (the collection holds it).
TestRecorder* AddRecorder(DataRecordingBase* recording, const OLECHAR* name, LONG mainframe = 0, LONG index = 0,
                          DataGroupBase* group = nullptr);
// A channel appended to the recorder (the collection holds it).
template <class ChannelClass = TestChannel>
ChannelClass* AddChannel(DataRecorderBase* recorder, LONG index, const OLECHAR* name, const OLECHAR* unit = nullptr) {
  auto* channel = ParentChildImpl<ChannelClass, DataChannelsBase>::Create(recorder->GetOrCreateChannelCollection());
  EXPECT_EQ(S_OK, channel->SetInfo(index, name, unit));
  EXPECT_TRUE(recorder->AddChannel(channel));
  channel->InternalRelease();
  return channel;
}
// A source put into a slot of the channel.
TestDataSource* AddSource(DataChannelBase* channel, LONG type);
// An item appended to the recorder's list of type (1 fragments, 2 sweeps).
TestSweep* AddSweep(DataRecorderBase* recorder, LONG type, double start, double interval, int64_t count,
                    DataTriggerBase* trigger = nullptr, const std::function<void(TestSweep*)>& prepare = {});

// A recording of two recorders in group "G": A (mainframe 1, recorder 1)
// with channels a1 (index 1, unit "V") and a2 (index 2), a physical channel
// p3 (index 3) and its logical channel bit5 (index 5); B (1, 2) with channel
// b1 (index 1). Values "Gain" (2.5 dB, group "G") and "Comment" ("hello").
struct SampleRecording {
  ComPtr<TestRecordingObject> recording;
  TestRecorder* a = nullptr;
  TestRecorder* b = nullptr;
  TestChannel* a1 = nullptr;
  TestChannel* a2 = nullptr;
  TestPhysicalChannel* p3 = nullptr;
  TestLogicalChannel* bit5 = nullptr;
  TestChannel* b1 = nullptr;
};
SampleRecording BuildSampleRecording();

// A test that leaves the module's lock count as it found it: Build makes its
// objects after the count is read, Reset lets them go before it is checked.
class CountedModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    baseLocks_ = ModuleLockCount();
    Build();
  }
  void TearDown() override {
    Reset();
    EXPECT_EQ(baseLocks_, ModuleLockCount()) << "every model object is gone";
  }
  virtual void Build() {}
  virtual void Reset() {}
  LONG baseLocks_ = 0;
};

// A counted test over the sample recording.
class SampleRecordingTest : public CountedModelTest {
 protected:
  void Build() override { sample_ = BuildSampleRecording(); }
  void Reset() override { sample_ = SampleRecording(); }
  SampleRecording sample_;
};

// ---- Events ----------------------------------------------------------------------

// A sink of _IDataSrcEvents that records what it is told (any thread). Its
// Invoke answers failWith.
class EventSink final : public IDispatch {
 public:
  struct Event {
    DISPID id;
    std::vector<double> args;  // numbers in call order
  };
  STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override;
  STDMETHOD_(ULONG, AddRef)() override { return ++refs_; }
  STDMETHOD_(ULONG, Release)() override { return --refs_; }  // owned by the test
  STDMETHOD(GetTypeInfoCount)(UINT* count) override;
  STDMETHOD(GetTypeInfo)(UINT, LCID, ITypeInfo** info) override;
  STDMETHOD(GetIDsOfNames)(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  STDMETHOD(Invoke)(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*, UINT*) override;

  EventSink() = default;
  // Disconnects from the object it was connected to.
  ~EventSink();
  // Connects to object's _IDataSrcEvents (once); the cookie in *cookie.
  HRESULT Advise(IUnknown* object, DWORD* cookie);
  std::vector<Event> Events();
  std::vector<Event> Events(DISPID id);
  void Clear();
  ULONG References() const { return refs_; }

  HRESULT failWith = S_OK;

 private:
  std::atomic<ULONG> refs_{1};
  ComPtr<IUnknown> connected_;
  DWORD cookie_ = 0;
  std::mutex mutex_;
  std::vector<Event> events_;
};

// ---- A script-style client -----------------------------------------------------

// The result of member name of object called through IDispatch as a script
// calls it (GetIDsOfNames, then Invoke with the arguments in order, as a
// property get or method). *hr receives Invoke's result; without hr a failure
// fails the test.
Variant Invoke(IDispatch* object, const char16_t* name, std::vector<Variant> args = {}, HRESULT* hr = nullptr);
// The IDispatch of a VT_DISPATCH result (null otherwise), with a reference.
ComPtr<IDispatch> AsDispatch(const Variant& value);
// The items of an _NewEnum, as the enumerator hands them out.
std::vector<Variant> Enumerate(IUnknown* enumerator);

}  // namespace sorv::model::test
