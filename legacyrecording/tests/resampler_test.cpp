// ChannelResampler as a client meets it (created by CLSID and ProgID from
// the registry regsvr wrote): grids over small recordings whose values are
// known, the shapes of its four buffer requests, the grids and lists Start
// refuses, and six groups resampled at once (ThreadSanitizer runs these).
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "legacy/channel_resampler_arrays.h"
#include "legacy_test_support.h"
#include "platform/com.h"
#include "testing/error_info.h"

namespace sorv::legacy::testing {
namespace {

using sorv::testing::ZrfDescription;
using sorv::testing::ZrfGroupDescription;
using sorv::testing::ZrfVNorm;

// The tests build small recordings in memory, open them through OpenCompound and drive the
// resampler through its COM interfaces. Group turns per-channel samples into interleaved frames,
// and Recording wraps the groups with a fixed header. The fixture then sets the grid properties,
// passes a channel list to Start and pulls buffers, where a count of 0 frames marks the end of a
// pass. Recordings are chosen so that the expected values can be worked out by hand, except in the
// six-group test, which compares with each group resampled alone. The last two tests share one
// resampler between threads.
constexpr double kInvalid = -999.0;
// This bit pattern is a NaN, so it is unequal even to itself. Code that looks for it has to
// compare bits, as the property and grid tests do.
const double kVoid = std::bit_cast<double>(0x7FFFFFFFFFFFFFFFull);

// A channel of a fixture group: its kind, scaling and raw samples.
struct Ch {
  bool event = false;
  std::vector<ZrfVNorm> vnorms;
  // All channels of one group need equally many samples, because Group takes the length from the
  // first channel and indexes the others with it.
  std::vector<int16_t> raw;
};

// One group sampled every step seconds from start, one norm set.
ZrfGroupDescription Group(int32_t number, double start, double step, const std::vector<Ch>& channels) {
  ZrfGroupDescription group;
  group.number = number;
  for (size_t c = 0; c < channels.size(); ++c) {
    sorv::testing::ZrfChannelDescription channel;
    channel.number = static_cast<int32_t>(c + 1);
    // The name is C plus one digit counted up from 1, which gives digits for up to nine channels.
    channel.name = u"C" + std::u16string(1, static_cast<char16_t>(u'1' + c));
    channel.event = channels[c].event;
    channel.vnorms = channels[c].vnorms;
    group.channels.push_back(channel);
  }
  // The group must have at least one channel, since front() on an empty list is undefined.
  const size_t length = channels.front().raw.size();
  group.hnorms.push_back({start, step, static_cast<int32_t>(length)});
  std::vector<int16_t> frames;
  // Frames are stored interleaved, one value per channel for each sample time: channels {10, 20}
  // and {1, 2} become 10, 1, 20, 2.
  for (size_t s = 0; s < length; ++s)
    for (const Ch& c : channels) frames.push_back(c.raw[s]);
  group.frames.push_back(frames);
  return group;
}

ZrfDescription Recording(std::vector<ZrfGroupDescription> groups) {
  ZrfDescription r;
  r.version = 0x20000;
  r.utcStart = {2020, 100, 3600};
  r.groups = std::move(groups);
  return r;
}

// The three numbers are the time the scaling begins, the offset and the factor: {0.0, 0.5, 2.0}
// turns raw 1 into 0.5 + 2 * 1 = 2.5. Here the raw value comes through unchanged.
const std::vector<ZrfVNorm> kUnit = {{0.0, 0.0, 1.0}};

// Raw 10, 20, 30, 40 at 0, 1, 2, 3 s, scaled 1:1.
Ch Line() { return {false, kUnit, {10, 20, 30, 40}}; }

// The values a list element received over a pass, and each call's count.
struct Pass {
  // Analog floats and event words both go into doubles, which hold either exactly, so columns of
  // both kinds can be compared with ==.
  std::vector<std::vector<double>> columns;
  // The closing 0 is recorded too, so a pass of one buffer of five frames reads {5, 0}.
  std::vector<LONG> counts;
};

class Resampler : public LegacyTest {
 protected:
  ComPtr<IChannelResampler> Create() {
    ComPtr<IChannelResampler> resampler;
    EXPECT_EQ(S_OK, CoCreateInstance(CLSID_ChannelResampler, nullptr, CLSCTX_INPROC_SERVER, IID_IChannelResampler,
                                     reinterpret_cast<void**>(&resampler)));
    return resampler;
  }
  // A resampler on the grid, started on channels; Start's answer in *hr.
  ComPtr<IChannelResampler> Started(double start, double end, double step, const std::vector<IChannelInfo*>& channels,
                                    HRESULT* hr = nullptr) {
    // The grid is set before Start is called. The list is local to this method, so it is gone by
    // the time the caller pulls the first buffer.
    ComPtr<IChannelResampler> resampler = Create();
    resampler->put_StartTime(start);
    resampler->put_EndTime(end);
    resampler->put_XStep(step);
    resampler->put_InvalidSampleValue(kInvalid);
    auto list = ChannelList(channels);
    const HRESULT started = resampler->Start(&list.m_psa);
    if (hr)
      *hr = started;
    else
      EXPECT_EQ(S_OK, started);
    return resampler;
  }
  // GetNextDataBuffers until 0 frames.
  static Pass PullAll(IChannelResampler* resampler) {
    Pass pass;
    for (;;) {
      // The preset of -1 keeps a call that never writes the count from passing for the end of the
      // pass.
      LONG count = -1;
      SAFEARRAY* result = nullptr;
      EXPECT_EQ(S_OK, resampler->GetNextDataBuffers(&count, &result));
      pass.counts.push_back(count);
      if (count == 0) {
        EXPECT_EQ(nullptr, result);
        return pass;
      }
      const auto items = Elements<VARIANT>(result);
      // Each buffer has one item per list element, so after the first buffer this changes nothing
      // and the loop below appends to the columns already collected.
      pass.columns.resize(items.size());
      for (size_t i = 0; i < items.size(); ++i) {
        // Each vector is indexed from 1 and holds exactly the number of frames the call reported.
        EXPECT_EQ((Range{1, static_cast<ULONG>(count)}), Bounds(items[i].parray, 1));
        // The element type tells the kinds apart: analog vectors hold floats, and the others are
        // read as 16-bit event words.
        if (items[i].vt == (VT_ARRAY | VT_R4))
          for (float v : Elements<float>(items[i].parray)) pass.columns[i].push_back(v);
        else
          for (int16_t v : Elements<int16_t>(items[i].parray)) pass.columns[i].push_back(v);
      }
      // Destroying an array of VARIANTs also clears its elements, which frees the inner vectors.
      SafeArrayDestroy(result);
    }
  }
};

TEST_F(Resampler, CreatedByClsidAndProgId) {
  // The name without a version and the versioned one must both lead to the same class.
  for (const char16_t* progId : {u"Sorvana.Recording.ChannelResampler", u"Sorvana.Recording.ChannelResampler.1"}) {
    CLSID clsid{};
    ASSERT_EQ(S_OK, CLSIDFromProgID(progId, &clsid));
    EXPECT_TRUE(IsEqualCLSID(CLSID_ChannelResampler, clsid));
    ComPtr<IDispatch> resampler;
    ASSERT_EQ(S_OK, CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                                     reinterpret_cast<void**>(&resampler)));
    // GetIDsOfNames takes a non-const string pointer, hence the writable array instead of a
    // literal.
    OLECHAR name[] = u"XStep";
    LPOLESTR names[] = {name};
    DISPID id = 0;
    EXPECT_EQ(S_OK, resampler->GetIDsOfNames(IID_NULL, names, 1, 0, &id));
    // Late-bound clients may keep the dispatch id they compiled against, so the number itself is
    // checked.
    EXPECT_EQ(4, id);
  }
}

struct GridCase {
  const char* what;
  double start, end, step;
  std::vector<Ch> channels;
  std::vector<std::vector<double>> columns;  // per list element
};

// One group sampled every second from 0; the list is its channels in order.
TEST_F(Resampler, ValuesOnTheGrid) {
  // The scaling changes at 1.5 s to a void factor and at 2.5 s back to 1:1, so only the sample at
  // 2 s falls in the stretch.
  const Ch voidStretch = {false, {{0.0, 0.0, 1.0}, {1.5, 0.0, kVoid}, {2.5, 0.0, 1.0}}, {0, 10, 20, 30, 40}};
  const Ch events = {true, {}, {1, 2, 3, 4}};
  // An analog channel without any scaling has no value to give, so its frames hold the invalid
  // value even where raw samples exist.
  const Ch noScaling = {false, {}, {1, 2, 3, 4}};
  // A group's last frame is the first grid time at or after its last sample. With samples up to 3
  // s and a grid of 2.5, 3.5, 4.5 s, the first frame is halfway between 30 and 40, the second
  // holds 40, and 4.5 s is not delivered. In the event case 0.25 and 0.75 s both take the word at
  // 1 s, and 3.25 s has no later sample and gives 0.
  const std::vector<GridCase> cases = {
      {"five frames", 0, 1, 0.25, {Line()}, {{10, 12.5, 15, 17.5, 20}}},
      {"a quarter of the way from 10 to 20", 0.25, 0.25, 1, {Line()}, {{12.5}}},
      {"on a sample within 1e-9 s", 1 + 5e-10, 2 + 5e-10, 1, {Line()}, {{20, 30}}},
      {"before the data: the first sample", -1, 0, 0.5, {Line()}, {{10, 10, 10}}},
      {"past the data: one last frame of the last sample", 2.5, 5, 1, {Line()}, {{35, 40}}},
      // Samples 0, 10 valid, 20 invalid (1.5 to 2.5 s), 30, 40 valid again:
      // the frames up to 3.0 take 30 itself, not a line from the stretch;
      // the last sample before the stretch (10 at 1.0) keeps its value.
      {"a void stretch",
       0,
       4,
       0.25,
       {voidStretch},
       {{0, 2.5, 5, 7.5, 10, kInvalid, kInvalid, kInvalid, kInvalid, 30, 30, 30, 30, 32.5, 35, 37.5, 40}}},
      {"event words: the first sample at or after the grid time; 0 in the last frame",
       0.25,
       3.25,
       0.5,
       {Line(), events},
       {{12.5, 17.5, 22.5, 27.5, 32.5, 37.5, 40}, {2, 2, 3, 3, 4, 4, 0}}},
      {"no vertical norm set at the start", 2.5, 5, 1, {Line(), noScaling}, {{35, 40}, {kInvalid, kInvalid}}},
  };
  for (const GridCase& c : cases) {
    SCOPED_TRACE(c.what);
    ComPtr<IRecording> recording = OpenCompound(Recording({Group(1, 0, 1, c.channels)}));
    // The vector holds the references while list has only plain pointers into it, so it must
    // outlive the use of list.
    std::vector<ComPtr<IChannelInfo>> held = AllChannels(recording);
    std::vector<IChannelInfo*> list(held.begin(), held.end());
    ComPtr<IChannelResampler> resampler = Started(c.start, c.end, c.step, list);
    const Pass pass = PullAll(resampler);
    // Exact comparison works because each expected value, such as 12.5 or -999, is representable
    // as a float.
    EXPECT_EQ(c.columns, pass.columns);
  }
}

TEST_F(Resampler, FiveFramesThenZero) {
  ComPtr<IRecording> recording = OpenCompound(Recording({Group(1, 0, 1, {Line()})}));
  ComPtr<IChannelResampler> resampler = Started(0, 1, 0.25, {ChannelAt(GroupAt(recording, 1), 1)});
  EXPECT_EQ((std::vector<LONG>{5, 0}), PullAll(resampler).counts);
}

// Group 1 every 0.1 s for 1 s, group 2 every 0.25 s for 0.5 s; the list
// names group 2 first, so its columns come first.
class TwoRates : public Resampler {
 protected:
  // The base class is set up first, since the recording is opened on top of it.
  void SetUp() override {
    Resampler::SetUp();
    Ch fast{false, kUnit, {}};
    // Sample i lies at i * 0.1 s, so the value is ten times the time: 0.25 s falls halfway between
    // 2 and 3 and gives 2.5.
    for (int16_t i = 0; i <= 10; ++i) fast.raw.push_back(i);
    recording_ =
        OpenCompound(Recording({Group(1, 0, 0.1, {fast}), Group(2, 0, 0.25, {{false, kUnit, {100, 200, 300}}})}));
    fast_ = ChannelAt(GroupAt(recording_, 1), 1);
    slow_ = ChannelAt(GroupAt(recording_, 2), 1);
  }
  ComPtr<IRecording> recording_;
  ComPtr<IChannelInfo> fast_, slow_;
};

TEST_F(TwoRates, OneGridWithZeroWhereAGroupHasNoData) {
  ComPtr<IChannelResampler> resampler = Started(0, 1, 0.25, {slow_, fast_});
  LONG count = 0;
  SAFEARRAY *analog = nullptr, *events = nullptr;
  ASSERT_EQ(S_OK, resampler->GetNextMuxDataBuffer(&count, &analog, &events));
  EXPECT_EQ(5, count);
  // Without an event channel in the list there is no event array at all, not an empty one.
  EXPECT_EQ(nullptr, events);
  // The first index runs over channels and the second over frames. The first index varies fastest
  // in a SAFEARRAY, so the values below come in pairs, one pair per frame.
  EXPECT_EQ((Range{1, 2}), Bounds(analog, 1));
  EXPECT_EQ((Range{1, 5}), Bounds(analog, 2));
  // The slow group ends at 0.5 s with 300, so its places at 0.75 and 1 s are filled with 0, not
  // with the invalid value.
  EXPECT_EQ((std::vector<float>{100, 0, 200, 2.5, 300, 5, 0, 7.5, 0, 10}), Elements<float>(analog));
  SafeArrayDestroy(analog);
}

TEST_F(TwoRates, DataBuffersPerListElement) {
  // A channel named twice has one column and two vectors.
  ComPtr<IChannelResampler> resampler = Started(0, 1, 0.25, {slow_, fast_, slow_});
  const Pass pass = PullAll(resampler);
  EXPECT_EQ((std::vector<std::vector<double>>{{100, 200, 300, 0, 0}, {0, 2.5, 5, 7.5, 10}, {100, 200, 300, 0, 0}}),
            pass.columns);
}

TEST_F(TwoRates, StartAgainBeginsANewPass) {
  ComPtr<IChannelResampler> resampler = Started(0, 1, 0.25, {fast_});
  const Pass first = PullAll(resampler);
  auto list = ChannelList({fast_});
  // The first pass was read to its end. Start on the same object and grid must bring back the same
  // frames.
  ASSERT_EQ(S_OK, resampler->Start(&list.m_psa));
  EXPECT_EQ(first.columns, PullAll(resampler).columns);
  // Started again in the middle of a pass, on another grid.
  LONG count = 0;
  SAFEARRAY* result = nullptr;
  resampler->put_StartTime(0.5);
  ASSERT_EQ(S_OK, resampler->Start(&list.m_psa));
  ASSERT_EQ(S_OK, resampler->GetNextDataBuffers(&count, &result));
  SafeArrayDestroy(result);
  resampler->put_StartTime(0.75);
  ASSERT_EQ(S_OK, resampler->Start(&list.m_psa));
  // The grid from 0.75 to 1 s has two frames. Anything left over from the pass begun at 0.5 s
  // would show up here as extra values.
  EXPECT_EQ((std::vector<std::vector<double>>{{7.5, 10}}), PullAll(resampler).columns);
}

TEST_F(Resampler, OneAnalogChannelIsAVectorWithoutEventData) {
  ComPtr<IRecording> recording = OpenCompound(Recording({Group(1, 0, 1, {Line()})}));
  ComPtr<IChannelResampler> resampler = Started(0, 3, 1, {ChannelAt(GroupAt(recording, 1), 1)});
  LONG count = 0;
  // The event pointer starts out non-null, so the null found afterwards must have been written by
  // the call.
  SAFEARRAY *analog = nullptr, *events = reinterpret_cast<SAFEARRAY*>(1);
  ASSERT_EQ(S_OK, resampler->GetNextMuxDataBuffer(&count, &analog, &events));
  EXPECT_EQ(nullptr, events);
  // A single channel gives a plain vector, not a matrix with one row.
  EXPECT_EQ(1u, SafeArrayGetDim(analog));
  EXPECT_EQ((Range{1, 4}), Bounds(analog, 1));
  EXPECT_EQ((std::vector<float>{10, 20, 30, 40}), Elements<float>(analog));
  SafeArrayDestroy(analog);
}

// The two operations after Flags give the frames of GetNextMuxDataBuffer
// column by column and transposed.
TEST_F(Resampler, ChannelAndTransposedArrays) {
  const Ch second = {false, {{0.0, 0.5, 2.0}}, {1, 2, 3, 4}};
  // The event channel stands between the two analog ones, so the analog results must close the gap
  // and keep the order of the list.
  ComPtr<IRecording> recording = OpenCompound(Recording({Group(1, 0, 1, {Line(), {true, {}, {5, 6, 7, 8}}, second})}));
  std::vector<ComPtr<IChannelInfo>> held = AllChannels(recording);
  std::vector<IChannelInfo*> list(held.begin(), held.end());
  // The second half is the second analog channel after scaling: 0.5 + 2 * 1 = 2.5 up to 0.5 + 2 *
  // 4 = 8.5.
  const std::vector<float> analogByColumn = {10, 20, 30, 40, 2.5, 4.5, 6.5, 8.5};
  const std::vector<int16_t> events = {5, 6, 7, 8};

  // Each call starts a new resampler, because reading a pass uses it up. Detach hands over the
  // reference and Attach below takes it without adding another, so the count stays balanced.
  auto arrays = [&] { return static_cast<IChannelResamplerArrays*>(Started(0, 3, 1, list).Detach()); };
  ComPtr<IChannelResamplerArrays> byChannel;
  byChannel.Attach(arrays());
  LONG count = 0;
  SAFEARRAY *analog = nullptr, *event = nullptr;
  ASSERT_EQ(S_OK, byChannel->GetNextChannelArrays(&count, &analog, &event));
  EXPECT_EQ(4, count);
  const auto analogItems = Elements<VARIANT>(analog);
  ASSERT_EQ(2u, analogItems.size());
  EXPECT_EQ((Range{1, 2}), Bounds(analog, 1));
  std::vector<float> joined;
  for (const VARIANT& v : analogItems) {
    EXPECT_EQ(VT_ARRAY | VT_R4, v.vt);
    for (float f : Elements<float>(v.parray)) joined.push_back(f);
  }
  EXPECT_EQ(analogByColumn, joined);
  const auto eventItems = Elements<VARIANT>(event);
  ASSERT_EQ(1u, eventItems.size());
  EXPECT_EQ(VT_ARRAY | VT_I2, eventItems[0].vt);
  EXPECT_EQ(events, Elements<int16_t>(eventItems[0].parray));
  SafeArrayDestroy(analog);
  SafeArrayDestroy(event);
  // Both pointers still hold arrays that were just destroyed, so a null analog pointer shows that
  // the call overwrote it at the end of the pass.
  ASSERT_EQ(S_OK, byChannel->GetNextChannelArrays(&count, &analog, &event));
  EXPECT_EQ(0, count);
  EXPECT_EQ(nullptr, analog);

  ComPtr<IChannelResamplerArrays> transposed;
  transposed.Attach(arrays());
  ASSERT_EQ(S_OK, transposed->GetNextTransposedArrays(&count, &analog, &event));
  EXPECT_EQ(4, count);
  // Here frames are the first index and channels the second. As the first index varies fastest,
  // memory holds one whole channel after the other, the same sequence as the joined vectors above.
  EXPECT_EQ((Range{1, 4}), Bounds(analog, 1));
  EXPECT_EQ((Range{1, 2}), Bounds(analog, 2));
  EXPECT_EQ(analogByColumn, Elements<float>(analog));
  EXPECT_EQ(1u, SafeArrayGetDim(event));
  EXPECT_EQ(events, Elements<int16_t>(event));
  SafeArrayDestroy(analog);
  SafeArrayDestroy(event);
}

TEST_F(Resampler, PropertiesAndNullPointers) {
  ComPtr<IChannelResampler> resampler = Create();
  double value = 0;
  for (auto get : {&IChannelResampler::get_StartTime, &IChannelResampler::get_EndTime, &IChannelResampler::get_XStep,
                   &IChannelResampler::get_InvalidSampleValue}) {
    EXPECT_EQ(S_OK, (resampler.Get()->*get)(&value));
    // The bits are compared because the void value is a NaN and would fail any comparison by
    // value.
    EXPECT_EQ(0x7FFFFFFFFFFFFFFFull, std::bit_cast<uint64_t>(value)) << "void after construction";
    EXPECT_EQ(E_POINTER, (resampler.Get()->*get)(nullptr));
  }
  ASSERT_EQ(S_OK, resampler->put_XStep(0.5));
  // A refused step must leave the earlier one in place, so 0.5 is read back afterwards.
  for (double refused : {0.0, -1.0, std::nan("")}) EXPECT_EQ(E_INVALIDARG, resampler->put_XStep(refused));
  resampler->get_XStep(&value);
  EXPECT_EQ(0.5, value);
  // The preset 7 differs from the expected answer, so reading RRF_None proves that the getter
  // wrote it.
  zelRecordingResamplerFlags flags = static_cast<zelRecordingResamplerFlags>(7);
  EXPECT_EQ(S_OK, resampler->get_Flags(&flags));
  EXPECT_EQ(RRF_None, flags);
  EXPECT_EQ(S_OK, resampler->put_Flags(static_cast<zelRecordingResamplerFlags>(3)));
  resampler->get_Flags(&flags);
  EXPECT_EQ(3, flags);
  EXPECT_EQ(E_POINTER, resampler->get_Flags(nullptr));

  LONG count = 0;
  SAFEARRAY* array = nullptr;
  auto* arrays = static_cast<IChannelResamplerArrays*>(resampler.Get());
  // Each output pointer is null in turn. The others may share one variable because the call is
  // refused.
  EXPECT_EQ(E_POINTER, resampler->GetNextMuxDataBuffer(nullptr, &array, &array));
  EXPECT_EQ(E_POINTER, resampler->GetNextMuxDataBuffer(&count, nullptr, &array));
  EXPECT_EQ(E_POINTER, resampler->GetNextMuxDataBuffer(&count, &array, nullptr));
  EXPECT_EQ(E_POINTER, resampler->GetNextDataBuffers(nullptr, &array));
  EXPECT_EQ(E_POINTER, resampler->GetNextDataBuffers(&count, nullptr));
  EXPECT_EQ(E_POINTER, arrays->GetNextChannelArrays(&count, nullptr, &array));
  EXPECT_EQ(E_POINTER, arrays->GetNextTransposedArrays(nullptr, &array, &array));
  // Not started: no frames.
  EXPECT_EQ(S_OK, resampler->GetNextDataBuffers(&count, &array));
  EXPECT_EQ(0, count);
  EXPECT_EQ(nullptr, array);
}

// Grids that Start refuses: a void or non-finite value, or more frames
// than 64 bits count (trunc((end - start) / step + 0.5) + 1).
TEST_F(Resampler, StartRefusesGridsItCannotCount) {
  ComPtr<IRecording> recording = OpenCompound(Recording({Group(1, 0, 1, {Line()})}));
  ComPtr<IChannelInfo> channel = ChannelAt(GroupAt(recording, 1), 1);
  const double inf = INFINITY, nan = std::nan("");
  struct Row {
    double start, end, step;
    HRESULT hr;
  };
  // The bounds lie around the largest signed 64-bit number, about 9.22e18: 9.2e18 frames can be
  // counted, 9.3e18 cannot. From -1e308 to 1e308 the difference itself overflows a double to
  // infinity. The last row gives trunc(-2 + 0.5) + 1 = 0 frames, which is allowed.
  const Row rows[] = {
      {kVoid, 1, 1, E_INVALIDARG},
      {0, kVoid, 1, E_INVALIDARG},
      {0, 1, kVoid, E_INVALIDARG},
      {nan, 1, 1, E_INVALIDARG},
      {0, inf, 1, E_INVALIDARG},
      {-inf, 1, 1, E_INVALIDARG},
      {-1e308, 1e308, 1e-300, E_INVALIDARG},
      {0, 9.3e18, 1, E_INVALIDARG},
      {0, 9.2e18, 1, S_OK},
      {2, 0, 1, S_OK},  // no frames
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << row.start << " " << row.end << " " << row.step);
    // A new object per row keeps values set by one row out of the next.
    ComPtr<IChannelResampler> resampler = Create();
    resampler->put_StartTime(row.start);
    resampler->put_EndTime(row.end);
    // put_XStep refuses a NaN, but a new resampler already has the void step, so leaving it alone
    // produces the state this row needs.
    if (std::bit_cast<uint64_t>(row.step) != std::bit_cast<uint64_t>(kVoid)) resampler->put_XStep(row.step);
    auto list = ChannelList({channel});
    EXPECT_EQ(row.hr, resampler->Start(&list.m_psa));
    if (FAILED(row.hr)) {
      // COM keeps error information per thread, and it is read right after the failed call, before
      // another call can replace it.
      const sorv::testing::TakenErrorInfo info = sorv::testing::TakeErrorInfo();
      EXPECT_TRUE(info.present);
      EXPECT_NE(u"", info.description);
    }
  }
  ComPtr<IChannelResampler> empty = Started(2, 0, 1, {channel});
  EXPECT_EQ((std::vector<LONG>{0}), PullAll(empty).counts);
}

// Lists that Start refuses (E_INVALIDARG): no list,
// a list of two indices, an element that is no channel info, a null
// element, channels of more than 1000 groups.
TEST_F(Resampler, StartRefusesListsItCannotMap) {
  std::vector<ZrfGroupDescription> groups;
  for (int32_t g = 1; g <= 1001; ++g) groups.push_back(Group(g, 0, 1, {{false, kUnit, {static_cast<int16_t>(g)}}}));
  ComPtr<IRecording> recording = OpenCompound(Recording(std::move(groups)));
  std::vector<ComPtr<IChannelInfo>> held = AllChannels(recording);
  std::vector<IChannelInfo*> all(held.begin(), held.end());
  // Leaving out the first channel gives exactly 1000 groups, which Start accepts. The full list of
  // 1001 is refused, so the two calls pin the limit from both sides.
  ComPtr<IChannelResampler> resampler = Started(0, 0, 1, {all.begin() + 1, all.end()});
  auto tooMany = ChannelList(all);
  EXPECT_EQ(E_INVALIDARG, resampler->Start(&tooMany.m_psa));
  EXPECT_EQ(E_INVALIDARG, resampler->Start(nullptr));
  auto withNull = ChannelList({all[0], nullptr});
  EXPECT_EQ(E_INVALIDARG, resampler->Start(&withNull.m_psa));
  ATL::SafeArray<IDispatch*> withGroup(1);
  ComPtr<IChannelGroup> group = GroupAt(recording, 1);
  // The group is a valid IDispatch, so the array is well formed and only the kind of its element
  // is wrong. The new reference is written straight into the array's storage.
  group->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&static_cast<IDispatch**>(withGroup.m_psa->pvData)[0]));
  EXPECT_EQ(E_INVALIDARG, resampler->Start(&withGroup.m_psa));
  // One element in each of two dimensions: the number of dimensions alone has to cause the
  // refusal.
  SAFEARRAYBOUND bounds[2] = {{1, 0}, {1, 0}};
  SAFEARRAY* square = SafeArrayCreate(VT_DISPATCH, 2, bounds);
  EXPECT_EQ(E_INVALIDARG, resampler->Start(&square));
  SafeArrayDestroy(square);
}

// Six groups of different rates resampled by one resampler (two batches,
// workers on threads of their own) while two other threads start and read
// resamplers of their own over the same channels: all give what each group
// gives alone.
class ResamplerThreads : public Resampler {};

TEST_F(ResamplerThreads, SixGroups) {
  std::vector<ZrfGroupDescription> groups;
  for (int32_t g = 1; g <= 6; ++g) {
    // Offset and sample pattern depend on the group number, so data mixed up between groups would
    // not match.
    Ch channel{false, {{0.0, static_cast<double>(g), 0.5}}, {}};
    Ch events{true, {}, {}};
    const int samples = 1000 * g;
    for (int s = 0; s < samples; ++s) {
      // The result stays between -10000 and 9999 and so fits 16 bits.
      channel.raw.push_back(static_cast<int16_t>((s * 37 + g) % 20000 - 10000));
      events.raw.push_back(static_cast<int16_t>(s));
    }
    // Each group spans 10 s with 1000 * g samples. The last one comes a step before 10 s, at 9.99
    // s for group 1 and near 9.998 s for group 6, so their passes end at different frames.
    groups.push_back(Group(g, 0, 10.0 / samples, {channel, events}));
  }
  ComPtr<IRecording> recording = OpenCompound(Recording(std::move(groups)));
  std::vector<ComPtr<IChannelInfo>> held = AllChannels(recording);
  std::vector<IChannelInfo*> all(held.begin(), held.end());
  std::vector<Pass> alone;
  // Each group has an analog and an event channel, so group g, counted from 0, owns list elements
  // 2g and 2g + 1.
  for (size_t g = 0; g < 6; ++g) alone.push_back(PullAll(Started(0, 10, 0.001, {all[2 * g], all[2 * g + 1]})));

  ComPtr<IChannelResampler> shared = Started(0, 10, 0.001, all);
  // The vector has its full size before the threads start, and each thread writes only its own
  // element, so no lock is needed.
  std::vector<Pass> passes(3);
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      // COM is initialised per thread, and the resampler a thread creates is a temporary that is
      // released before CoUninitialize.
      CoInitializeEx(nullptr, COINIT_MULTITHREADED);
      if (t == 0)
        passes[0] = PullAll(shared);
      else
        passes[static_cast<size_t>(t)] = PullAll(Started(0, 10, 0.001, all));
      CoUninitialize();
    });
  }
  // The passes may be read only after the join, which makes the threads' writes visible here.
  for (std::thread& t : threads) t.join();
  // Groups that end sooner than the longest have 0 in the frames after.
  size_t longest = 0;
  // The longest pass decides the length of the combined one, and shorter columns are padded with 0
  // to match it.
  for (const Pass& pass : alone) longest = std::max(longest, pass.columns[0].size());
  for (Pass& pass : alone)
    for (auto& column : pass.columns) column.resize(longest, 0.0);
  for (const Pass& pass : passes) {
    ASSERT_EQ(12u, pass.columns.size());
    for (size_t g = 0; g < 6; ++g) {
      EXPECT_EQ(alone[g].columns[0], pass.columns[2 * g]) << "group " << g + 1;
      EXPECT_EQ(alone[g].columns[1], pass.columns[2 * g + 1]) << "group " << g + 1;
    }
  }
}

// Start from one thread while another pulls buffers: they take turns (each
// buffer is whole: its frames and the shape of its arrays agree).
TEST_F(ResamplerThreads, StartWhileAnotherThreadPulls) {
  // Constant samples let each frame be checked without knowing which pass it came from or where
  // that pass stood.
  ComPtr<IRecording> recording =
      OpenCompound(Recording({Group(1, 0, 0.001, {{false, kUnit, std::vector<int16_t>(20000, 7)}}),
                              Group(2, 0, 0.01, {{false, kUnit, std::vector<int16_t>(2000, 9)}})}));
  std::vector<ComPtr<IChannelInfo>> held = AllChannels(recording);
  std::vector<IChannelInfo*> all(held.begin(), held.end());
  ComPtr<IChannelResampler> shared = Started(0, 19.999, 0.001, all);
  std::atomic<bool> done{false};
  std::thread starter([&] {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    auto list = ChannelList(all);
    while (!done) EXPECT_EQ(S_OK, shared->Start(&list.m_psa));
    CoUninitialize();
  });
  for (int pull = 0; pull < 40; ++pull) {
    LONG count = 0;
    SAFEARRAY *analog = nullptr, *events = nullptr;
    ASSERT_EQ(S_OK, shared->GetNextMuxDataBuffer(&count, &analog, &events));
    if (count == 0) continue;  // the pass ended before the next Start
    EXPECT_EQ((Range{1, static_cast<ULONG>(count)}), Bounds(analog, 2));
    const std::vector<float> values = Elements<float>(analog);
    // Even positions belong to the first channel, which has data up to the last grid time. The
    // second ends at 19.99 s and has 0 in the frames after, so its values are not checked.
    for (size_t i = 0; i < values.size(); i += 2) ASSERT_EQ(7.0f, values[i]) << i;
    SafeArrayDestroy(analog);
  }
  // The starter loops until it sees this flag, so it has to be set before the join.
  done = true;
  starter.join();
}

}  // namespace
}  // namespace sorv::legacy::testing
