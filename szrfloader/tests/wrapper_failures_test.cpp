// The recording wrapper over a legacy recording that misbehaves as an
// outside library may: a fake legacy model over a real ZRF recording
// forwards every call but the ones a case changes (a collection withheld,
// norm sets with impossible steps or lengths) and logs every GetMuxData.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ErrorCodes.h"
#include "model/ref_counted.h"
#include "testing/dispatch_forwarding.h"
#include "wrapper_test_support.h"

namespace sorv::adapters {
namespace {

using namespace wrapper_test;
using ATL::CComMultiThreadModel;
using ATL::CComObject;
using ATL::CComObjectRootEx;
namespace L = ::LegacyRecording;

// What the fake changes, and its log of GetMuxData calls.
struct Misbehaviour {
  // A withheld collection is answered as S_OK with a null pointer, so code that checks only the
  // HRESULT would go on without an object. This holds for the four withhold switches.
  bool withholdHNorms = false;
  bool withholdChannelInfos = false;
  bool withholdTriggers = false;
  bool withholdGroups = false;
  // Takes effect in FakeHNorms::get_Count; the channel infos and the groups keep forwarding their
  // real count.
  bool hugeCounts = false;  // collections claim 0x7FFFFFFF items
  // Raised before the call goes on to the real recording, so it counts a removal that the real
  // Remove refuses as well.
  std::atomic<int> removes{0};
  // An empty optional forwards to the real norm set. A value replaces the answer of each wrapped
  // norm set, since the fakes of one tree share this struct.
  std::optional<double> xStep;
  std::optional<LONG> length;
  // Guards muxCalls alone. The switches are plain fields, so a case has to set them before
  // WrapFake hands the fake out; from then on they are only read.
  std::mutex lock;
  std::vector<std::vector<LONG>> muxCalls;  // norm set, first, count, reduction
};

// Common base of the fakes: the wrapped object, the shared switches and the way back to the fake
// recording. The derived classes override the members they change and pass the rest to `inner` by
// hand.
template <class Itf>
class ATL_NO_VTABLE Fake : public CComObjectRootEx<CComMultiThreadModel>, public sorv::testing::DispatchForwarding<Itf> {
 public:
  using sorv::testing::DispatchForwarding<Itf>::inner;
  // Shared with the test, so a switch or a log entry is the same one for the whole tree, and the
  // log stays readable however long the wrapper holds its fakes.
  std::shared_ptr<Misbehaviour> how;
  // Handed down by WrapIn from parent to child. FakeRecording leaves its own empty and passes
  // `this` instead, since an object that holds itself would never be released.
  ComPtr<L::IRecording> recording;  // the fake recording (for the fake groups)
};

// Replaces *out (hr's answer of the wrapped object) by a fake W over it.
template <class W, class Out>
HRESULT WrapIn(HRESULT hr, Out** out, const std::shared_ptr<Misbehaviour>& how, L::IRecording* recording) {
  // A failure or a null result passes through unchanged, so an index outside the collection
  // answers as the real library answers it.
  if (FAILED(hr) || out == nullptr || *out == nullptr) return hr;
  CComObject<W>* object = nullptr;
  if (FAILED(CComObject<W>::CreateInstance(&object))) return E_OUTOFMEMORY;
  // Attach takes over the reference that the wrapped call left in *out without another AddRef,
  // which is why *out can simply be overwritten below.
  object->inner.Attach(*out);
  object->how = how;
  object->recording = recording;
  // CreateInstance gives an object whose count is zero. This AddRef is the reference that the
  // caller receives through *out and has to release.
  object->AddRef();
  *out = object;
  // The answer of the wrapped call is kept, so a success code other than S_OK still reaches the
  // caller.
  return hr;
}

// Lets QueryInterface find the faked interface and IDispatch, with IUnknown served by ATL. Another
// interface of the real object cannot be had through the fake, so a caller cannot slip past it
// that way.
#define FAKE_MAP(Class, Itf)     \
  BEGIN_COM_MAP(Class)           \
  COM_INTERFACE_ENTRY(Itf)       \
  COM_INTERFACE_ENTRY(IDispatch) \
  END_COM_MAP()

// Replaces length and step independently of each other. Start, end and duration remain those of
// the real set, so the rest of the model still sees plausible times.
class ATL_NO_VTABLE FakeHNorm : public Fake<L::IHNorm> {
 public:
  FAKE_MAP(FakeHNorm, L::IHNorm)
  STDMETHOD(get_StartTime)(DOUBLE* v) override { return inner->get_StartTime(v); }
  // Leads to the real collection and so out of the fakes. The ways up that stay inside are the
  // channel info's get_ChannelGroup, the group's get_Recording and the groups' get_Parent.
  STDMETHOD(get_Parent)(L::IHNorms** v) override { return inner->get_Parent(v); }
  STDMETHOD(get_Length)(LONG* v) override {
    if (how->length && v) *v = *how->length;
    return how->length ? S_OK : inner->get_Length(v);
  }
  STDMETHOD(get_Index)(LONG* v) override { return inner->get_Index(v); }
  STDMETHOD(get_XStep)(DOUBLE* v) override {
    // The presence of the optional decides and not its value; a step of 0.0 is a replacement too
    // and is answered with S_OK.
    if (how->xStep && v) *v = *how->xStep;
    return how->xStep ? S_OK : inner->get_XStep(v);
  }
  STDMETHOD(get_Duration)(DOUBLE* v) override { return inner->get_Duration(v); }
  STDMETHOD(get_EndTime)(DOUBLE* v) override { return inner->get_EndTime(v); }
};

// Each get_Item makes a new FakeHNorm over the real item, so asking twice for one index gives two
// different objects. Compare them by get_Index, not by pointer.
class ATL_NO_VTABLE FakeHNorms : public Fake<L::IHNorms> {
 public:
  FAKE_MAP(FakeHNorms, L::IHNorms)
  STDMETHOD(get_Item)(LONG i, L::IHNorm** v) override { return WrapIn<FakeHNorm>(inner->get_Item(i, v), v, how, recording); }
  STDMETHOD(get_Parent)(L::IChannelGroup** v) override { return inner->get_Parent(v); }
  STDMETHOD(get_Count)(LONG* v) override {
    // Only the count is false: get_Item and the enumerator still end after the real items, so a
    // caller that sizes or loops by the count parts ways with one that follows the enumerator.
    if (how->hugeCounts && v) *v = 0x7FFFFFFF;
    return how->hugeCounts ? S_OK : inner->get_Count(v);
  }
  // Norm sets found by time come back unwrapped, with their real step and length even when a case
  // replaces these.
  STDMETHOD(GetFirstEndingAfter)(DOUBLE t, L::IHNorm** v) override { return inner->GetFirstEndingAfter(t, v); }
  STDMETHOD(GetLastStartingBefore)(DOUBLE t, L::IHNorm** v) override { return inner->GetLastStartingBefore(t, v); }
  // Builds its own enumerator rather than forwarding, because the real one would hand out real
  // norm sets and the replaced steps and lengths would go unnoticed.
  STDMETHOD(get__NewEnum)(IUnknown** v) override {
    std::vector<Variant> items;
    LONG count = 0;
    // Asks the real collection, as this class's own get_Count may claim 0x7FFFFFFF items. If the
    // call fails, count stays 0 and the enumerator is empty.
    inner->get_Count(&count);
    for (LONG i = 1; i <= count; ++i) {
      ComPtr<L::IHNorm> item;
      // Goes through this class's get_Item, which wraps the item; a failed or missing item ends
      // the list early.
      if (FAILED(get_Item(i, &item)) || !item) break;
      items.emplace_back(static_cast<IDispatch*>(item.Get()));
    }
    return ATL::CComEnumVariant::Create(items, reinterpret_cast<IEnumVARIANT**>(v));
  }
};

// Changes the group and forwards the rest. A reader that goes from the channel to its group must
// arrive at the fake group, otherwise its GetMuxData calls would not be logged.
class ATL_NO_VTABLE FakeChannelInfo : public Fake<L::IChannelInfo> {
 public:
  FAKE_MAP(FakeChannelInfo, L::IChannelInfo)
  ComPtr<L::IChannelGroup> group;  // the fake group
  STDMETHOD(get_Name)(VARIANT bit, BSTR* v) override { return inner->get_Name(bit, v); }
  STDMETHOD(get_Parent)(L::IChannelInfos** v) override { return inner->get_Parent(v); }
  STDMETHOD(get_EventChannel)(VARIANT_BOOL* v) override { return inner->get_EventChannel(v); }
  STDMETHOD(get_SystemEventMask)(L::zelSystemEvent e, SHORT* v) override { return inner->get_SystemEventMask(e, v); }
  STDMETHOD(get_VNorms)(L::IVNorms** v) override { return inner->get_VNorms(v); }
  STDMETHOD(get_YUnits)(BSTR* v) override { return inner->get_YUnits(v); }
  STDMETHOD(GetSampleAtTime)(DOUBLE t, SHORT* v) override { return inner->GetSampleAtTime(t, v); }
  STDMETHOD(GetValueAtTime)(DOUBLE t, DOUBLE* v) override { return inner->GetValueAtTime(t, v); }
  STDMETHOD(get_ChannelGroup)(L::IChannelGroup** v) override { return group.CopyTo(v); }
  STDMETHOD(get_Index)(LONG* v) override { return inner->get_Index(v); }
};

class ATL_NO_VTABLE FakeChannelInfos : public Fake<L::IChannelInfos> {
 public:
  FAKE_MAP(FakeChannelInfos, L::IChannelInfos)
  ComPtr<L::IChannelGroup> group;
  STDMETHOD(get_Item)(LONG i, L::IChannelInfo** v) override {
    HRESULT hr = WrapIn<FakeChannelInfo>(inner->get_Item(i, v), v, how, recording);
    // The downcast holds because a successful WrapIn has just put a FakeChannelInfo in *v; a null
    // item is left alone.
    if (SUCCEEDED(hr) && v && *v) static_cast<FakeChannelInfo*>(*v)->group = group;
    return hr;
  }
  STDMETHOD(get_Parent)(L::IChannelGroup** v) override { return inner->get_Parent(v); }
  STDMETHOD(get_Count)(LONG* v) override { return inner->get_Count(v); }
  // Enumerated channel infos are the real ones, unlike those of get_Item. GetMuxData takes both
  // kinds.
  STDMETHOD(get__NewEnum)(IUnknown** v) override { return inner->get__NewEnum(v); }
};

class ATL_NO_VTABLE FakeGroup : public Fake<L::IChannelGroup> {
 public:
  FAKE_MAP(FakeGroup, L::IChannelGroup)
  STDMETHOD(get_Parent)(L::IChannelGroups** v) override { return inner->get_Parent(v); }
  STDMETHOD(get_HNorms)(L::IHNorms** v) override {
    if (how->withholdHNorms) {
      *v = nullptr;
      return S_OK;
    }
    return WrapIn<FakeHNorms>(inner->get_HNorms(v), v, how, recording);
  }
  STDMETHOD(get_ChannelInfos)(L::IChannelInfos** v) override {
    if (how->withholdChannelInfos) {
      *v = nullptr;
      return S_OK;
    }
    HRESULT hr = WrapIn<FakeChannelInfos>(inner->get_ChannelInfos(v), v, how, recording);
    // The child refers to the group, but the group keeps no pointer to the child, so the two do
    // not hold each other alive.
    if (SUCCEEDED(hr) && *v) static_cast<FakeChannelInfos*>(*v)->group = this;
    return hr;
  }
  STDMETHOD(GetBestReductionFactor)(LONG set, LONG* r) override { return inner->GetBestReductionFactor(set, r); }
  STDMETHOD(get_StartTime)(DOUBLE* v) override { return inner->get_StartTime(v); }
  STDMETHOD(get_EndTime)(DOUBLE* v) override { return inner->get_EndTime(v); }
  STDMETHOD(get_Duration)(DOUBLE* v) override { return inner->get_Duration(v); }
  // Logs the call and asks the real group for the real channels.
  STDMETHOD(GetMuxData)(SAFEARRAY** channels, LONG set, LONG first, LONG count, LONG reduction,
                        SAFEARRAY** result) override {
    {
      // The entry is made before the arguments are checked, so a refused call is logged too. The
      // lock ends with this block and is not held while the legacy library works.
      std::lock_guard<std::mutex> guard(how->lock);
      how->muxCalls.push_back({set, first, count, reduction});
    }
    if (channels == nullptr || *channels == nullptr) return E_INVALIDARG;
    // The caller's array holds fakes that the legacy library did not make. A second array of the
    // same size carries the wrapped objects, and the caller's array stays as it was.
    SAFEARRAY* real = SafeArrayCreateVector(VT_DISPATCH, 1, (*channels)->rgsabound[0].cElements);
    auto** from = static_cast<IDispatch**>((*channels)->pvData);
    auto** to = static_cast<IDispatch**>(real->pvData);
    for (ULONG i = 0; i < (*channels)->rgsabound[0].cElements; ++i) {
      // An element that is not a fake, such as a channel info from the enumerator, is passed on as
      // it is.
      auto* fake = dynamic_cast<FakeChannelInfo*>(from[i]);
      to[i] = fake ? static_cast<IDispatch*>(fake->inner.Get()) : from[i];
      // SafeArrayDestroy releases each element of a VT_DISPATCH array, so the copy needs
      // references of its own; without them the caller's objects would lose one per call.
      if (to[i]) to[i]->AddRef();
    }
    const HRESULT hr = inner->GetMuxData(&real, set, first, count, reduction, result);
    SafeArrayDestroy(real);
    return hr;
  }
  // This call and the two after it refuse, so data cannot be read along a path that the GetMuxData
  // log does not see.
  STDMETHOD(GetScaledMuxData)(SAFEARRAY**, LONG, LONG, LONG, LONG, SAFEARRAY**) override { return E_NOTIMPL; }
  STDMETHOD(GetResampledMuxData)(SAFEARRAY**, LONG, LONG, LONG, LONG, SAFEARRAY**) override { return E_NOTIMPL; }
  STDMETHOD(GetDisplayData)(L::IChannelInfo*, DOUBLE, DOUBLE, LONG, SAFEARRAY**) override { return E_NOTIMPL; }
  STDMETHOD(get_Recording)(L::IRecording** v) override { return recording.CopyTo(v); }
  STDMETHOD(get_Index)(LONG* v) override { return inner->get_Index(v); }
};

// Groups are wrapped by get_Item. The enumerator hands out the real groups, to which neither the
// switches nor the log apply.
class ATL_NO_VTABLE FakeGroups : public Fake<L::IChannelGroups> {
 public:
  FAKE_MAP(FakeGroups, L::IChannelGroups)
  STDMETHOD(get_Item)(LONG i, L::IChannelGroup** v) override {
    return WrapIn<FakeGroup>(inner->get_Item(i, v), v, how, recording);
  }
  STDMETHOD(get_Parent)(L::IRecording** v) override { return recording.CopyTo(v); }
  STDMETHOD(get_Count)(LONG* v) override { return inner->get_Count(v); }
  STDMETHOD(get__NewEnum)(IUnknown** v) override { return inner->get__NewEnum(v); }
};

// Root of the fake tree and the object given to the wrapper. It keeps no group collection; each
// get_ChannelGroups makes a new one that refers back here.
class ATL_NO_VTABLE FakeRecording : public Fake<L::IRecording> {
 public:
  FAKE_MAP(FakeRecording, L::IRecording)
  STDMETHOD(get_Title)(BSTR* v) override { return inner->get_Title(v); }
  STDMETHOD(put_Title)(BSTR v) override { return inner->put_Title(v); }
  STDMETHOD(get_Parent)(IDispatch** v) override { return inner->get_Parent(v); }
  STDMETHOD(get_Location)(BSTR* v) override { return inner->get_Location(v); }
  STDMETHOD(get_Extension)(BSTR* v) override { return inner->get_Extension(v); }
  // The groups answer this fake as their recording.
  STDMETHOD(get_ChannelGroups)(L::IChannelGroups** v) override {
    if (how->withholdGroups) {
      *v = nullptr;
      return S_OK;
    }
    return WrapIn<FakeGroups>(inner->get_ChannelGroups(v), v, how, this);
  }
  STDMETHOD(get_WriteProtect)(VARIANT_BOOL* v) override { return inner->get_WriteProtect(v); }
  STDMETHOD(put_WriteProtect)(VARIANT_BOOL v) override { return inner->put_WriteProtect(v); }
  STDMETHOD(get_TotalSize)(LONG* v) override { return inner->get_TotalSize(v); }
  STDMETHOD(get_XUnits)(BSTR* v) override { return inner->get_XUnits(v); }
  STDMETHOD(get_UTCYear)(SHORT* v) override { return inner->get_UTCYear(v); }
  STDMETHOD(put_UTCYear)(SHORT v) override { return inner->put_UTCYear(v); }
  STDMETHOD(get_UTCYearDay)(SHORT* v) override { return inner->get_UTCYearDay(v); }
  STDMETHOD(put_UTCYearDay)(SHORT v) override { return inner->put_UTCYearDay(v); }
  STDMETHOD(get_UTCTimeOfDay)(DOUBLE* v) override { return inner->get_UTCTimeOfDay(v); }
  STDMETHOD(put_UTCTimeOfDay)(DOUBLE v) override { return inner->put_UTCTimeOfDay(v); }
  STDMETHOD(get_Acquiring)(VARIANT_BOOL* v) override { return inner->get_Acquiring(v); }
  STDMETHOD(get_CanBeReviewed)(VARIANT_BOOL* v) override { return inner->get_CanBeReviewed(v); }
  STDMETHOD(get_StartTime)(DOUBLE* v) override { return inner->get_StartTime(v); }
  STDMETHOD(get_EndTime)(DOUBLE* v) override { return inner->get_EndTime(v); }
  STDMETHOD(get_Duration)(DOUBLE* v) override { return inner->get_Duration(v); }
  STDMETHOD(get_TimePerDivisionHint)(DOUBLE* v) override { return inner->get_TimePerDivisionHint(v); }
  STDMETHOD(get_UTCDate)(DATE* v) override { return inner->get_UTCDate(v); }
  STDMETHOD(get_LocalDate)(DATE* v) override { return inner->get_LocalDate(v); }
  STDMETHOD(get_Comment)(BSTR* v) override { return inner->get_Comment(v); }
  STDMETHOD(put_Comment)(BSTR v) override { return inner->put_Comment(v); }
  // Triggers are the one kind that can be withheld. The other kinds come from the real recording,
  // whatever the switches say.
  STDMETHOD(get_Collection)(L::zelRecordingCollection kind, IUnknown** v) override {
    if (kind == L::zelRecColTriggers && how->withholdTriggers) {
      *v = nullptr;
      return S_OK;
    }
    return inner->get_Collection(kind, v);
  }
  STDMETHOD(Remove)() override {
    ++how->removes;
    return inner->Remove();
  }
};

class WrapperFailureTest : public WrapperTest {
 protected:
  // The typical recording behind a fake that misbehaves as `how` says.
  ComPtr<IRecording> WrapFake(const std::shared_ptr<Misbehaviour>& how,
                              ZrfDescription description = sorv::testing::TypicalZrf()) {
    // The counter gives run1.zrf, run2.zrf and so on, so a test that loops over cases does not
    // write over the file of an earlier recording that may still be open.
    ComPtr<L::IRecording> real = OpenLegacy(description, "run" + std::to_string(++files_) + ".zrf");
    if (!real) return nullptr;
    CComObject<FakeRecording>* fake = nullptr;
    if (FAILED(CComObject<FakeRecording>::CreateInstance(&fake))) return nullptr;
    // Takes the first reference to the new object, whose count is still zero, before it is passed
    // to the wrapper. Each WrapFake replaces the fake of the call before.
    fake_ = fake;
    fake->inner = real;
    fake->how = how;
    ComPtr<IRecording> recording;
    // ASSERT_EQ cannot be used here because it returns no value. After a failure the test goes on,
    // and the caller has to check the recording itself.
    EXPECT_EQ(S_OK, CreateWrappedRecording(fake_.Get(), nullptr, &recording));
    return recording;
  }
  // Legacy side of the latest WrapFake, for tests that read a channel past the wrapper's model.
  ComPtr<L::IRecording> fake_;
  int files_ = 0;
};

// A legacy object that is not there stops the build with E_POINTER and error
// info; the build is not repeated: later calls answer what was built.
TEST_F(WrapperFailureTest, WithheldObjectsStopTheBuildOnce) {
  const struct {
    const char* name;
    void (*set)(Misbehaviour&);
    LONG channelsAfter;  // channels of recorder 1 in the partial model
  } cases[] = {
      {"channel infos", [](Misbehaviour& m) { m.withholdChannelInfos = true; }, 0},
      {"triggers", [](Misbehaviour& m) { m.withholdTriggers = true; }, 2 + 16},
      {"norm sets", [](Misbehaviour& m) { m.withholdHNorms = true; }, 2 + 16},
  };
  // The counts tell how far the build got: with no channel infos there is nothing to add, while
  // the 2 analog channels and 16 bits were already in the model when the triggers or norm sets
  // turned out missing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto how = std::make_shared<Misbehaviour>();
    c.set(*how);
    ComPtr<IRecording> recording = WrapFake(how);
    ASSERT_TRUE(recording);
    ComPtr<IDataRecorder> recorder = RecorderAt(recording.Get(), 1);
    ASSERT_TRUE(recorder);
    ComPtr<IDataChannels> channels;
    EXPECT_EQ(E_POINTER, recorder->get_Channels(&channels));
    EXPECT_FALSE(channels);
    EXPECT_TRUE(sorv::testing::TakeErrorInfo().present);
    // The switch is still on, so a repeated build would fail again; S_OK can come only from the
    // model kept by the first call.
    ASSERT_EQ(S_OK, recorder->get_Channels(&channels));
    EXPECT_EQ(c.channelsAfter, Count(channels.Get()));
  }
}

// Without channel groups the recording's build stops after the marks; the
// next call answers that model and adds no mark again.
TEST_F(WrapperFailureTest, RecordingBuildStopsOnceAfterTheMarks) {
  auto how = std::make_shared<Misbehaviour>();
  how->withholdGroups = true;
  ComPtr<IRecording> recording = WrapFake(how);
  ComPtr<IDataRecorders> recorders;
  EXPECT_EQ(E_POINTER, recording->get_Recorders(&recorders));
  EXPECT_FALSE(recorders);
  EXPECT_TRUE(sorv::testing::TakeErrorInfo().present);
  ASSERT_EQ(S_OK, recording->get_Recorders(&recorders));
  EXPECT_EQ(0, Count(recorders.Get()));
  // With no recorder to ask for the marks, the test reads the lists from the model class behind
  // the interface.
  auto* inner = dynamic_cast<model::DataRecordingBase*>(recording.Get());
  // Two calls to get_Recorders have gone by; marks added by both would make 4 of each kind.
  EXPECT_EQ(2, MarkCount(inner->GetBookMarks()));
  EXPECT_EQ(2, MarkCount(inner->GetEventMarks()));
  EXPECT_EQ(2, MarkCount(inner->GetVoiceMarks()));
}

// Norm sets whose step is 0, negative or not a number, or whose length is
// negative, give no sweep; the channels are there and the call that built
// them reports the set.
TEST_F(WrapperFailureTest, ImpossibleNormSetsMakeNoSweep) {
  const struct {
    std::optional<double> xStep;
    std::optional<LONG> length;
  } cases[] = {{0.0, std::nullopt}, {-0.001, std::nullopt}, {std::nan(""), std::nullopt},
               {HUGE_VAL, std::nullopt}, {std::nullopt, -5}};
  // A case replaces one value, and does so for each norm set of the recording, so Speed is left
  // without data to read.
  for (const auto& c : cases) {
    auto how = std::make_shared<Misbehaviour>();
    how->xStep = c.xStep;
    how->length = c.length;
    ComPtr<IRecording> recording = WrapFake(how);
    ComPtr<IDataRecorder> recorder = RecorderAt(recording.Get(), 1);
    ComPtr<IDataChannels> channels;
    EXPECT_EQ(RecordingError_BadSampleLayout, recorder->get_Channels(&channels));
    const sorv::testing::TakenErrorInfo info = sorv::testing::TakeErrorInfo();
    EXPECT_TRUE(info.present);
    // The error text has to name the recorder whose norm sets were refused.
    EXPECT_NE(std::u16string::npos, info.description.find(u"Recorder1")) << platform::ToUtf8(info.description);
    ASSERT_EQ(S_OK, recorder->get_Channels(&channels));
    ComPtr<IDataChannel> speed = ChannelNamed(channels.Get(), u"Speed");
    ASSERT_TRUE(speed);
    ComPtr<IDataSrc> source;
    speed->get_DataSource(DataSourceSelect_Mixed, &source);
    Variant data;
    // With no sweep to read from, both reads must still succeed. What they leave in the variants
    // is not checked.
    EXPECT_EQ(S_OK, source->Data(0.0, 10.0, &data));
    Variant at;
    EXPECT_EQ(S_OK, source->GetValueAtTime(0.5, &at));
  }
}

// DeleteOnRelease asks the legacy recording to remove itself at once.
TEST_F(WrapperFailureTest, DeleteOnReleaseRemovesTheLegacyRecording) {
  auto how = std::make_shared<Misbehaviour>();
  ComPtr<IRecording> recording = WrapFake(how);
  EXPECT_EQ(S_OK, recording->DeleteOnRelease());
  // Read while `recording` is still held, so the removal must come from the call itself and not
  // from the last release.
  EXPECT_EQ(1, how->removes.load());
}

// A collection that claims far more items than its enumerator gives costs
// no more than the items there are.
TEST_F(WrapperFailureTest, HugeCountsTakeWhatTheEnumeratorGives) {
  auto how = std::make_shared<Misbehaviour>();
  how->hugeCounts = true;
  ComPtr<IRecording> recording = WrapFake(how);
  ComPtr<IDataChannels> channels = ChannelsOf(RecorderAt(recording.Get(), 1).Get());
  ComPtr<IDataSrc> source;
  ChannelNamed(channels.Get(), u"Speed")->get_DataSource(DataSourceSelect_Sweeps, &source);
  ComPtr<IDataSweeps> sweeps;
  source->get_Sweeps(&sweeps);
  // Two is the number of norm sets the enumerator gives; the count claimed beside them is
  // 0x7FFFFFFF.
  EXPECT_EQ(2, Count(sweeps.Get()));
}

// What reads ask the legacy library for: the partial first block as one
// item of its samples, the whole blocks as stored items, the trailing
// partial block as one item; other reductions as they come.
TEST_F(WrapperFailureTest, ReadsAskTheLegacyLibraryForWhatTheyNeed) {
  auto how = std::make_shared<Misbehaviour>();
  ComPtr<IRecording> recording = WrapFake(how, sorv::testing::TypicalZrf(6000));
  // Taken from the fake, so the channel's group is the fake group that logs the reads.
  ComPtr<L::IChannelInfo> info = LegacyChannel(fake_.Get(), 1, 2);
  ASSERT_TRUE(info);
  model::CRefCountedPtr<model::DataReaderBase> reader = ReaderOf(info.Get());
  // In the first case blocks of 1000 end at 2000, so 1201..2000 is asked for as one item of 800
  // samples and the other two items start at 2001. In the second, `last` cuts the fourth block to
  // 1501..1800, one item of 300.
  const struct {
    int64_t first;
    int32_t count, reduction;
    int64_t last;
    std::vector<std::vector<LONG>> calls;  // norm set, first, count, reduction
  } cases[] = {
      {1201, 3, 1000, 100000, {{1, 1201, 1, 800}, {1, 2001, 2, 1000}}},
      {1, 4, 500, 1800, {{1, 1, 3, 500}, {1, 1501, 1, 300}}},
      {1, 2, 1500, 6000, {{1, 1, 2, 1500}}},
      {1, 5, 250, 1100, {{1, 1, 5, 250}}},
      {1, 5, 750, 1100, {{1, 1, 2, 750}}},
      {1, 100000, 50000, 6000, {{1, 1, 1, 6000}}},  // count x R past 32 bits
      {10, 5, 1, 9, {}},
      {3000000000, 1, 1, 3000000005, {}},  // a number the legacy library cannot take
  };
  // Where no split is made, the count is still cut to the samples there are: 1100 samples at 750
  // give 2 items although 5 were asked for. A range whose first is past its last, and a first
  // sample above the 32-bit maximum, lead to no call but still to S_OK.
  for (const auto& c : cases) {
    {
      // One reader serves all the cases, so the log is emptied before each read.
      std::lock_guard<std::mutex> guard(how->lock);
      how->muxCalls.clear();
    }
    Variant out;
    EXPECT_EQ(S_OK, reader->ReadData(DataSourceResultType_Original, c.first, c.count, c.reduction, c.last, nullptr,
                                     &out));
    std::lock_guard<std::mutex> guard(how->lock);
    EXPECT_EQ(c.calls, how->muxCalls) << c.first << " " << c.count << " " << c.reduction;
  }
}

// Two threads ask a fresh recording for its recorders, channels and data at
// once: one build each, whole when seen.
TEST_F(WrapperFailureTest, FirstCallsFromTwoThreads) {
  // The race exists only at the first call on a recording, hence a fresh recording in each round.
  for (int round = 0; round < 5; ++round) {
    auto how = std::make_shared<Misbehaviour>();
    ComPtr<IRecording> recording = WrapFake(how);
    // The start values cannot pass the checks below, so a thread that got nothing shows up. Each
    // thread writes its own element and needs no lock for it.
    std::vector<LONG> counts(2, -1);
    std::vector<size_t> values(2, 0);
    auto client = [&](int k) {
      CoInitializeEx(nullptr, COINIT_MULTITHREADED);
      ComPtr<IDataRecorders> recorders;
      recording->get_Recorders(&recorders);
      ComPtr<IDataChannels> all;
      recording->get_Channels(&all);
      counts[k] = Count(all.Get());
      ComPtr<IDataChannel> torque = ChannelNamed(all.Get(), u"Torque");
      // From 0.0 to 1.999 s at a step of 0.001 s is 2000 samples, the number asked for below.
      ComPtr<IDataSegment> segment = FirstSegment(torque.Get(), DataSourceSelect_Mixed, 0.0, 1.999);
      Variant data;
      if (segment) segment->Waveform(DataSourceResultType_Double64, 1, 2000, 1, &data);
      values[k] = Doubles(data).size();
      CoUninitialize();
    };
    std::thread other(client, 1);
    // The test's own thread plays the second client, so both run through the same calls at the
    // same time.
    client(0);
    other.join();
    // Recorder 1 gives 2 analog channels and 16 bits, recorder 2 gives one more: 19 in the whole
    // recording. A half-built model seen by either thread would give fewer, a double build more.
    EXPECT_EQ((std::vector<LONG>{2 + 16 + 1, 2 + 16 + 1}), counts);
    EXPECT_EQ((std::vector<size_t>{2000, 2000}), values);
    auto* inner = dynamic_cast<model::DataRecordingBase*>(recording.Get());
    EXPECT_EQ(2, MarkCount(inner->GetBookMarks()));
    EXPECT_EQ(2, MarkCount(inner->GetEventMarks()));
  }
}

}  // namespace
}  // namespace sorv::adapters
