// IChannelGroup::GetMuxData of ZRF groups: the shapes of its results, the
// worked example of the format's documentation, reductions the group stores
// and those it folds on the fly, the old files' relative reduced offsets,
// and the arguments and channel lists it refuses.
#include <gtest/gtest.h>

#include <algorithm>

#include "legacy_test_support.h"

namespace sorv::legacy::testing {
namespace {

using sorv::testing::TypicalZrf;
using sorv::testing::ZrfDescription;
using sorv::testing::ZrfReducedPairs;

class ZrfMux : public LegacyTest {
 protected:
  void SetUp() override {
    LegacyTest::SetUp();
    written_ = TypicalZrf();
    recording_ = OpenCompound(written_);
    fast_ = GroupAt(recording_, 1);
    slow_ = GroupAt(recording_, 2);
  }

  // GetMuxData with the channels of the list; the HRESULT, the array.
  HRESULT Read(IChannelGroup* group, const std::vector<IChannelInfo*>& channels, LONG k, LONG first, LONG count,
               LONG reduction, ATL::SafeArray<SHORT>* out) {
    auto list = ChannelList(channels);
    SAFEARRAY* result = nullptr;
    const HRESULT hr = group->GetMuxData(&list.m_psa, k, first, count, reduction, &result);
    if (result) out->Attach(result);
    return hr;
  }
  // Raw frame value of the typical fast group: set k (1-based), sample s
  // (1-based), channel position c (1-based).
  int16_t Raw(LONG k, LONG s, LONG c) const {
    return written_.groups[0].frames[k - 1][static_cast<size_t>((s - 1) * 3 + (c - 1))];
  }
  // The stored (max, min) pair of item i (1-based) of set k, channel c.
  std::pair<int16_t, int16_t> Pair(LONG k, LONG i, LONG c) const {
    const std::vector<int16_t> pairs = ZrfReducedPairs(written_.groups[0], static_cast<size_t>(k - 1));
    const size_t at = static_cast<size_t>((i - 1) * 6 + (c - 1) * 2);
    return {pairs[at], pairs[at + 1]};
  }

  ZrfDescription written_;
  ComPtr<IRecording> recording_;
  ComPtr<IChannelGroup> fast_, slow_;
};

TEST_F(ZrfMux, ShapesOfTheResult) {
  ComPtr<IChannelInfo> speed = ChannelAt(fast_, 1), torque = ChannelAt(fast_, 2);
  ATL::SafeArray<SHORT> one, two, pairs;
  // One channel at full rate: a vector, lower bound 0.
  ASSERT_EQ(S_OK, Read(fast_, {speed}, 1, 1, 5, 1, &one));
  EXPECT_EQ(1u, SafeArrayGetDim(one.m_psa));
  EXPECT_EQ((Range{0, 5}), Bounds(one.m_psa, 1));
  EXPECT_EQ(Raw(1, 1, 1), Elements<int16_t>(one.m_psa)[0]);
  // Two channels: [2][N], lower bounds 1, the channel varying fastest.
  ASSERT_EQ(S_OK, Read(fast_, {torque, speed}, 1, 4, 3, 1, &two));
  EXPECT_EQ(2u, SafeArrayGetDim(two.m_psa));
  EXPECT_EQ((Range{1, 2}), Bounds(two.m_psa, 1));
  EXPECT_EQ((Range{1, 3}), Bounds(two.m_psa, 2));
  const std::vector<int16_t> values = Elements<int16_t>(two.m_psa);
  EXPECT_EQ(std::vector<int16_t>({Raw(1, 4, 2), Raw(1, 4, 1), Raw(1, 5, 2), Raw(1, 5, 1), Raw(1, 6, 2), Raw(1, 6, 1)}),
            values);
  // One channel at the stored reduction: [2][N] of (max, min).
  ASSERT_EQ(S_OK, Read(fast_, {speed}, 2, 1, 10, 500, &pairs));
  EXPECT_EQ((Range{1, 2}), Bounds(pairs.m_psa, 1));
  EXPECT_EQ((Range{1, 4}), Bounds(pairs.m_psa, 2));
  EXPECT_EQ(Pair(2, 4, 1).first, Elements<int16_t>(pairs.m_psa)[6]);
  EXPECT_EQ(Pair(2, 4, 1).second, Elements<int16_t>(pairs.m_psa)[7]);
}

// A group of 3 channels, F = 500, a norm set of 2000 samples: channels 3 and
// 1 from sample 1001, 10 items at 500 give items 3 and 4 of the set; at
// 1000 one folded item (reduction 2 of the stored pairs); at 7 ten items
// folded from raw samples.
TEST_F(ZrfMux, WorkedExample) {
  ComPtr<IChannelInfo> speed = ChannelAt(fast_, 1), event = ChannelAt(fast_, 3);
  ATL::SafeArray<SHORT> stored, folded, raw;
  ASSERT_EQ(S_OK, Read(fast_, {event, speed}, 1, 1001, 10, 500, &stored));
  EXPECT_EQ((Range{1, 4}), Bounds(stored.m_psa, 1));
  EXPECT_EQ((Range{1, 2}), Bounds(stored.m_psa, 2));
  std::vector<int16_t> expected;
  for (LONG item : {3, 4})
    for (LONG c : {3, 1}) {
      expected.push_back(Pair(1, item, c).first);
      expected.push_back(Pair(1, item, c).second);
    }
  EXPECT_EQ(expected, Elements<int16_t>(stored.m_psa));

  ASSERT_EQ(S_OK, Read(fast_, {event, speed}, 1, 1001, 10, 1000, &folded));
  EXPECT_EQ((Range{1, 1}), Bounds(folded.m_psa, 2));
  const auto [e3, e4] = std::make_pair(Pair(1, 3, 3), Pair(1, 4, 3));
  const auto [s3, s4] = std::make_pair(Pair(1, 3, 1), Pair(1, 4, 1));
  EXPECT_EQ(
      std::vector<int16_t>({static_cast<int16_t>(e3.first | e4.first), static_cast<int16_t>(e3.second & e4.second),
                            std::max(s3.first, s4.first), std::min(s3.second, s4.second)}),
      Elements<int16_t>(folded.m_psa));

  ASSERT_EQ(S_OK, Read(fast_, {speed}, 1, 1001, 10, 7, &raw));
  ASSERT_EQ((Range{1, 10}), Bounds(raw.m_psa, 2));
  for (LONG item = 0; item < 10; ++item) {
    int16_t high = INT16_MIN, low = INT16_MAX;
    for (LONG s = 1001 + 7 * item; s < 1008 + 7 * item; ++s) {
      high = std::max(high, Raw(1, s, 1));
      low = std::min(low, Raw(1, s, 1));
    }
    EXPECT_EQ(high, Elements<int16_t>(raw.m_psa)[static_cast<size_t>(2 * item)]) << item;
    EXPECT_EQ(low, Elements<int16_t>(raw.m_psa)[static_cast<size_t>(2 * item + 1)]) << item;
  }
}

TEST_F(ZrfMux, ItemCountsAtTheEndsOfANormSet) {
  ComPtr<IChannelInfo> speed = ChannelAt(fast_, 1);
  const LONG length = written_.groups[0].hnorms[0].length;
  const struct {
    LONG first, count, reduction;
    ULONG items;
  } cases[] = {
      {length, 5, 1, 1},        // FirstSample = Length: one item
      {length - 3, 100, 1, 4},  // cut to the rest of the set
      {1, 1000000, 500, 4},     // reduced: (Length - 1) / F + 1 items
      {length + 1, 5, 1, 0},    // past the set: an empty array
      {1, 0, 1, 0},             // nothing asked: an empty array
      {1, -4, 500, 0},
  };
  for (const auto& c : cases) {
    ATL::SafeArray<SHORT> result;
    ASSERT_EQ(S_OK, Read(fast_, {speed}, 1, c.first, c.count, c.reduction, &result)) << c.first << " " << c.count;
    EXPECT_EQ(c.items, result.m_psa->rgsabound[0].cElements) << c.first << " " << c.count;
  }
}

TEST_F(ZrfMux, ArgumentsAndListsItRefuses) {
  ComPtr<IChannelInfo> speed = ChannelAt(fast_, 1), temp = ChannelAt(slow_, 1);
  ATL::SafeArray<SHORT> result;
  EXPECT_EQ(E_INVALIDARG, Read(fast_, {speed}, 0, 1, 5, 1, &result));
  EXPECT_EQ(E_INVALIDARG, Read(fast_, {speed}, 3, 1, 5, 1, &result));
  EXPECT_EQ(E_INVALIDARG, Read(fast_, {speed}, 1, 0, 5, 1, &result));
  EXPECT_EQ(E_INVALIDARG, Read(fast_, {speed}, 1, 1, 5, 0, &result));
  // A channel of another group, a null element.
  EXPECT_EQ(E_FAIL, Read(fast_, {speed, temp}, 1, 1, 5, 1, &result));
  EXPECT_EQ(E_FAIL, Read(fast_, {speed, nullptr}, 1, 1, 5, 1, &result));
  SAFEARRAY* out = nullptr;
  EXPECT_EQ(E_POINTER, fast_->GetMuxData(nullptr, 1, 1, 5, 1, nullptr));
  EXPECT_EQ(E_INVALIDARG, fast_->GetMuxData(nullptr, 1, 1, 5, 1, &out));
  // Lists that are no lists of interfaces: strings, a two-index array, an
  // interface that is no channel.
  ATL::SafeArray<BSTR> strings(2);
  EXPECT_EQ(E_INVALIDARG, fast_->GetMuxData(&strings.m_psa, 1, 1, 5, 1, &out));
  SAFEARRAYBOUND bounds[2] = {{1, 0}, {1, 0}};
  SAFEARRAY* square = SafeArrayCreate(VT_DISPATCH, 2, bounds);
  EXPECT_EQ(E_INVALIDARG, fast_->GetMuxData(&square, 1, 1, 5, 1, &out));
  SafeArrayDestroy(square);
  ComPtr<IChannelGroups> groups;
  recording_->get_ChannelGroups(&groups);
  auto wrong = ChannelList({reinterpret_cast<IChannelInfo*>(static_cast<IDispatch*>(groups.Get()))});
  EXPECT_EQ(E_INVALIDARG, fast_->GetMuxData(&wrong.m_psa, 1, 1, 5, 1, &out));
  EXPECT_EQ(nullptr, out);
}

// The stored factor shapes the reductions the group serves itself; a group
// without reduced stream serves only full rate and leaves requests alone.
TEST_F(ZrfMux, BestReductionFactor) {
  const struct {
    IChannelGroup* group;
    LONG asked, given;
  } cases[] = {
      {fast_, 499, 499}, {fast_, 500, 500}, {fast_, 1499, 1000}, {fast_, 7, 7}, {slow_, 500, 500}, {slow_, 3, 3},
  };
  // The factor is known once the group's data are open.
  ATL::SafeArray<SHORT> result;
  Read(fast_, {ChannelAt(fast_, 1)}, 1, 1, 1, 1, &result);
  Read(slow_, {ChannelAt(slow_, 1)}, 1, 1, 1, 1, &result);
  for (const auto& c : cases) {
    LONG factor = c.asked;
    EXPECT_EQ(S_OK, c.group->GetBestReductionFactor(1, &factor));
    EXPECT_EQ(c.given, factor) << c.asked;
  }
  EXPECT_EQ(E_POINTER, fast_->GetBestReductionFactor(1, nullptr));
  // The slow group folds any reduction from raw samples.
  ATL::SafeArray<SHORT> pairs;
  ASSERT_EQ(S_OK, Read(slow_, {ChannelAt(slow_, 1)}, 1, 1, 3, 10, &pairs));
  EXPECT_EQ(3u, pairs.m_psa->rgsabound[0].cElements);
}

// Old files count the reduced offsets from the end of the index: reads at
// the stored reduction still give each set's first items.
TEST_F(ZrfMux, OldFilesRelativeReducedOffsets) {
  const ZrfDescription old = sorv::testing::OldAcquisitionZrf();
  ComPtr<IChannelGroup> group = GroupAt(Open(WriteCompound(old, "old.zrf")), 1);
  for (LONG k : {1, 2}) {
    ATL::SafeArray<SHORT> result;
    ASSERT_EQ(S_OK, Read(group, {ChannelAt(group, 1)}, k, 1, 2, 10, &result));
    const std::vector<int16_t> pairs = ZrfReducedPairs(old.groups[0], static_cast<size_t>(k - 1));
    EXPECT_EQ(std::vector<int16_t>({pairs[0], pairs[1], pairs[4], pairs[5]}), Elements<int16_t>(result.m_psa)) << k;
  }
}

}  // namespace
}  // namespace sorv::legacy::testing
