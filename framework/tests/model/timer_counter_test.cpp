// Timer/counter decoding: conversion, spreading of empty gates' ticks,
// carry into chunks that start anywhere, filling within the hold timeout,
// (count, ticks) arrays, angle words, and the state each read keeps to
// itself (also between threads).
#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

#include "model/timer_counter_reader.h"
#include "reader_test_support.h"

namespace sorv::model {
namespace {

using test::FakeSegment;
using test::MakeReader;
using test::MemoryReader;
using test::ReadCall;
using test::TestVariant;
using test::ValuesOf;

// A 32-bit word: count in the low half, ticks in the high half.
int32_t Word(int count, int ticks) {
  return static_cast<int32_t>((static_cast<uint32_t>(ticks) << 16) | (static_cast<uint32_t>(count) & 0xFFFF));
}

struct Settings {
  double gateTime = 4.0;
  int32_t pulseTimeout = 10;
  int32_t holdTimeout = 0;
  int32_t channelType = SZRF_TIMER_CHANNEL;
};

// A timer/counter reader over words, with its inner reader.
struct TimerReader {
  TimerReader(std::vector<int32_t> words, Settings s = {}) : inner(MakeReader(std::move(words))) {
    inner->gateTime = s.gateTime;
    inner->pulseTimeout = s.pulseTimeout;
    inner->holdTimeout = s.holdTimeout;
    inner->channelType = s.channelType;
    reader = new CRefCountedObjectImpl<DataTimerCounterReaderBase>(inner.get());
  }
  std::vector<double> Read(int64_t first, int32_t count, IDataSegment* owner, int32_t reduction = 1) {
    int64_t n = 0;
    inner->GetSampleCount(&n);
    TestVariant out;
    EXPECT_EQ(S_OK, reader->ReadData(DataSourceResultType_Double64, first, count, reduction, n, owner, &out));
    return ValuesOf<double>(out);
  }
  CRefCountedPtr<MemoryReader<int32_t>> inner;
  CRefCountedPtr<DataTimerCounterReaderBase> reader;
};

// The example: two empty gates of 500 ticks, then counts of 3 over 1000.
const std::vector<int32_t> kSpreadWords = {Word(0, 500),  Word(0, 500),  Word(3, 1000), Word(3, 1000),
                                           Word(3, 1000), Word(3, 1000), Word(3, 1000)};

TEST(TimerCounterDecoding, ValueIsCountOverTicksAndNoTicksRepeatsTheValue) {
  const int32_t words[] = {Word(10, 2000), Word(5, 0)};
  double values[2];
  TimerCounterReadContext context;
  DataTimerCounterReaderCommon::ConvertSamples(context, VT_I4, words, values, 2, SZRF_TIMER_CHANNEL, 0, 0, 1.0, 2.0,
                                               1, 0.0, 0, true, false);
  EXPECT_EQ(0.005 * 2.0 + 1.0, values[0]);
  EXPECT_EQ(values[0], values[1]);
  EXPECT_EQ(values[0], context.heldValue);
}

// With G = 4 and pulse timeout 10 the 1000 empty ticks are spread as 250 on
// each of the four samples after the gap; the fifth gets 3 / 1000. Reads
// that start inside the gap, or a whole gate after sample 1, find the same
// values (carry into the chunk).
TEST(TimerCounterDecoding, EmptyTicksSpreadOverTheNextGate) {
  const std::vector<double> expected = {0, 0, 3.0 / 1250, 3.0 / 1250, 3.0 / 1250, 3.0 / 1250, 3.0 / 1000};
  TimerReader timer(kSpreadWords);
  FakeSegment segment(0.0, 1.0, 1.0);
  EXPECT_EQ(expected, timer.Read(1, 7, &segment));
  for (int64_t first : {2, 5, 6, 7}) {
    SCOPED_TRACE(first);
    EXPECT_EQ(std::vector<double>(expected.begin() + first - 1, expected.end()),
              timer.Read(first, static_cast<int32_t>(8 - first), &segment));
  }
  // Scaling by the owner; reduced pairs are built from decoded values.
  FakeSegment scaled(1.0, 1000.0, 1.0);
  EXPECT_EQ(3.0 / 1250 * 1000.0 + 1.0, timer.Read(5, 1, &scaled)[0]);
  EXPECT_EQ((std::vector<double>{3.0 / 1250, 0, 3.0 / 1250, 3.0 / 1250, 3.0 / 1000, 3.0 / 1000}),
            timer.Read(1, 3, &segment, 3));
}

// A gate shorter than one sample, an interval of 0 or no gate time: the
// gate is unknown, nothing is spread or filled (no division by zero).
TEST(TimerCounterDecoding, UnknownGateSpreadsNothing) {
  const std::vector<double> plain = {0, 0, 3.0 / 1000, 3.0 / 1000, 3.0 / 1000, 3.0 / 1000, 3.0 / 1000};
  struct Case {
    double gateTime, interval;
  };
  for (const Case c : {Case{0.5, 1.0}, Case{4.0, 0.0}, Case{std::nan(""), 1.0}, Case{4.0, -1.0}, Case{1e300, 1e-300}}) {
    SCOPED_TRACE(c.gateTime);
    Settings s;
    s.gateTime = c.gateTime;
    s.holdTimeout = 5;
    TimerReader timer(kSpreadWords, s);
    FakeSegment segment(0.0, 1.0, c.interval);
    EXPECT_EQ(plain, timer.Read(1, 7, &segment));
  }
  EXPECT_EQ(0, GateLengthInSamples(4.0, 0.0));
  EXPECT_EQ(4, GateLengthInSamples(4.5, 1.0));
}

// Gaps of empty values up to hold timeout x G are filled with the following
// value; a longer gap stays 0, also when a read starts inside it.
const std::vector<int32_t> kGapWords = {Word(2, 1000), Word(0, 1000), Word(0, 1000), Word(4, 1000), Word(0, 1000),
                                        Word(0, 1000), Word(0, 1000), Word(0, 1000), Word(0, 1000), Word(6, 1000)};

TEST(TimerCounterDecoding, HoldTimeoutFillsShortGaps) {
  struct Case {
    int32_t holdTimeout;
    std::vector<double> values;
  };
  const double a = 0.002, b = 4.0 / 3000, c = 0.001;  // G = 1: the empty ticks go to the next sample
  const Case cases[] = {
      {3, {a, b, b, b, 0, 0, 0, 0, 0, c}},
      {-1, {a, b, b, b, c, c, c, c, c, c}},  // no limit
      {0, {a, 0, 0, b, 0, 0, 0, 0, 0, c}},   // no filling
  };
  FakeSegment segment;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.holdTimeout);
    Settings s;
    s.gateTime = 1.0;
    s.holdTimeout = k.holdTimeout;
    TimerReader timer(kGapWords, s);
    EXPECT_EQ(k.values, timer.Read(1, 10, &segment));
    for (int64_t first = 2; first <= 10; ++first) {
      SCOPED_TRACE(first);
      EXPECT_EQ(std::vector<double>(k.values.begin() + first - 1, k.values.end()),
                timer.Read(first, static_cast<int32_t>(11 - first), &segment));
    }
  }
}

// A trailing gap with no value after it: an unlimited hold timeout searches
// to the end of the data and stops there; the gap is filled with 0.
TEST(TimerCounterDecoding, UnlimitedHoldEndsWithTheData) {
  Settings s;
  s.gateTime = 1.0;
  s.holdTimeout = -1;
  TimerReader timer({Word(2, 1000), Word(0, 1000), Word(0, 1000)}, s);
  FakeSegment segment;
  EXPECT_EQ((std::vector<double>{0.002, 0, 0}), timer.Read(1, 3, &segment));
}

// The backward window pulse x G + 1 is computed in 64 bits and kept within
// 1 .. 1000000: a huge pulse timeout reads at most 1000000 words at once, a
// pulse timeout below -1 one word.
TEST(TimerCounterDecoding, SearchWindowIsBounded) {
  struct Case {
    int32_t pulseTimeout;
    ReadCall backward;
  };
  for (const Case c : {Case{1 << 30, {1, 7, 1}}, Case{-5, {7, 1, 1}}}) {
    SCOPED_TRACE(c.pulseTimeout);
    Settings s;
    s.pulseTimeout = c.pulseTimeout;
    TimerReader timer(std::vector<int32_t>(10, Word(0, 100)), s);
    FakeSegment segment;
    timer.Read(8, 3, &segment);
    const auto calls = timer.inner->TakeCalls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ((ReadCall{8, 3, 1}), calls[0]);
    EXPECT_EQ(c.backward, calls[1]);
    for (const ReadCall& call : calls) EXPECT_LE(call.count, 1000000);
  }
}

// The held value belongs to one read: a later read does not start with an
// earlier read's value.
TEST(TimerCounterDecoding, HeldValueIsPerRead) {
  Settings s;
  s.gateTime = std::nan("");
  TimerReader timer({Word(3, 1000), Word(5, 0)}, s);
  FakeSegment segment;
  EXPECT_EQ((std::vector<double>{0.003, 0.003}), timer.Read(1, 2, &segment));
  EXPECT_EQ((std::vector<double>{0.003}), timer.Read(1, 1, &segment));
  EXPECT_EQ((std::vector<double>{0.0}), timer.Read(2, 1, &segment));
}

TEST(TimerCounterDecoding, OriginalTypeGivesTheInnerWordsAndIgnoresTheReduction) {
  TimerReader timer(kSpreadWords);
  TestVariant out;
  ASSERT_EQ(S_OK, timer.reader->ReadData(DataSourceResultType_Original, 1, 3, 5, 7, nullptr, &out));
  EXPECT_EQ((std::vector<ReadCall>{{1, 3, 1}}), timer.inner->TakeCalls());
  EXPECT_EQ(std::vector<int32_t>(kSpreadWords.begin(), kSpreadWords.begin() + 3), ValuesOf<int32_t>(out));
}

TEST(TimerCounterDecoding, TimerArrayOfCountsAndTicks) {
  struct Case {
    int32_t channelType;
    VARTYPE vt;
    std::vector<uint32_t> pairs;
  };
  const Case cases[] = {{SZRF_TIMER_CHANNEL, VT_I4, {3, 1000, 0xFFFFFFFFu, 7}},
                        {SZRF_TIMER_UNI_CHANNEL, VT_UI4, {3, 1000, 0xFFFF, 7}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channelType);
    TestVariant value;
    SAFEARRAY* words = SafeArrayCreateVector(VT_I4, 0, 2);
    static_cast<int32_t*>(words->pvData)[0] = Word(3, 1000);
    static_cast<int32_t*>(words->pvData)[1] = Word(-1, 7);
    value.vt = VT_ARRAY | VT_I4;
    value.parray = words;
    EXPECT_EQ(0, DataTimerCounterReaderCommon::ToTimerArray(&value, c.channelType));
    EXPECT_EQ(VT_ARRAY | c.vt, value.vt);
    EXPECT_EQ(2u, SafeArrayGetDim(value.parray));
    EXPECT_EQ(c.pairs, ValuesOf<uint32_t>(value));
  }
}

TEST(TimerCounterDecoding, AngleWords) {
  TestVariant value;
  SAFEARRAY* words = SafeArrayCreateVector(VT_I4, 0, 2);
  static_cast<int32_t*>(words->pvData)[0] = 0x00001234;
  static_cast<int32_t*>(words->pvData)[1] = 0x00008001;
  value.vt = VT_ARRAY | VT_I4;
  value.parray = words;
  ASSERT_EQ(S_OK, ConvertAngleWords(&value));
  EXPECT_EQ((std::vector<double>{4660, 0}), ValuesOf<double>(value));
  // The reader of angle samples only scales what its inner reader gives.
  auto inner = MakeReader(std::vector<double>{4660, 0});
  inner->sampleFormat = kAngleSampleFormat;
  CRefCountedPtr<DataTimerCounterReaderBase> reader = new CRefCountedObjectImpl<DataTimerCounterReaderBase>(inner.get());
  FakeSegment segment(1.0, 0.5);
  TestVariant out;
  ASSERT_EQ(S_OK, reader->ReadData(DataSourceResultType_Double64, 1, 2, 1, 2, &segment, &out));
  EXPECT_EQ((std::vector<double>{2331, 1}), ValuesOf<double>(out));
}

// One shared reader read by several threads at once gives every thread the
// values a lone read gives.
TEST(TimerCounterConcurrency, SharedReaderReadsDoNotMix) {
  std::vector<int32_t> words;
  for (int i = 0; i < 400; ++i) words.push_back(i % 7 < 3 ? Word(0, 300) : Word(i % 5 + 1, 1000 + i));
  Settings s;
  s.gateTime = 2.0;
  s.holdTimeout = 2;
  TimerReader timer(words, s);
  timer.inner->logCalls = false;
  FakeSegment segment;
  std::vector<std::vector<double>> expected;
  for (int t = 0; t < 4; ++t) expected.push_back(timer.Read(1 + 37 * t, 200, &segment));
  std::vector<std::thread> threads;
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 50; ++round)
        if (timer.Read(1 + 37 * t, 200, &segment) != expected[t]) ++mismatches[t];
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ((std::vector<int>{0, 0, 0, 0}), mismatches);
}

}  // namespace
}  // namespace sorv::model
