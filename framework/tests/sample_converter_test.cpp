// The sample converters: both paths give the formula's result bit for bit.
// Compiled with -ffp-contract=off, like the converters, so that the
// reference below rounds the product before the sum.
#include "runtime/sample_converter.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

#include "runtime_test_support.h"

namespace {

using namespace sorv::runtime;

using sorv::runtime::test::DiagnosticsTest;
using sorv::testing::LogRecord;
namespace sc = sorv::runtime::sample_converter;

template <class T>
double Reference(T sample, double offset, double scale) {
  volatile double product = static_cast<double>(sample) * scale;
  return product + offset;
}

bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

template <class T>
std::vector<T> Samples() {
  using L = std::numeric_limits<T>;
  std::vector<T> samples = {L::min(),
                            L::max(),
                            0,
                            1,
                            -1,
                            static_cast<T>(L::min() + 1),
                            static_cast<T>(L::max() - 1),
                            static_cast<T>(L::max() / 3),
                            static_cast<T>(L::min() / 7),
                            12345,
                            -321};
  if constexpr (std::is_floating_point_v<T>) {
    // What only floats hold: signed zero, the infinities, a NaN, values below
    // the normal range and fractions.
    for (T v : {-T(0), L::infinity(), -L::infinity(), L::quiet_NaN(), L::denorm_min(), L::lowest(), T(0.1), T(-2.5e-3)})
      samples.push_back(v);
  }
  if constexpr (sizeof(T) == 8 && std::is_integral_v<T>) {
    // Values a double cannot hold exactly: the conversion itself rounds.
    for (int64_t v : {(int64_t{1} << 53) + 1, -(int64_t{1} << 53) - 1, (int64_t{1} << 62) + 3, INT64_MAX - 511,
                      INT64_MAX - 512, INT64_MIN + 1025})
      samples.push_back(v);
  }
  return samples;
}

const double kScales[] = {1.0,
                          0.3,
                          -1e-5,
                          1.0 / 32768.0,
                          1e300,
                          -1e300,
                          std::numeric_limits<double>::min(),
                          std::numeric_limits<double>::denorm_min(),
                          0.0,
                          -0.0,
                          std::numeric_limits<double>::infinity(),
                          std::numeric_limits<double>::quiet_NaN()};
const double kOffsets[] = {
    0.0, 0.3, -1e10, 1e308, -0.0, std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};

template <class T>
using Converter = void (*)(const T*, double*, size_t, double, double);

// Runs both paths (and the public converter) over every sample, scale and
// offset, for counts 0 to 13 at every alignment of input and output, and
// compares each element with the reference formula.
template <class T>
void CheckPaths(Converter<T> plain, Converter<T> avx, Converter<T> chosen) {
  std::vector<T> samples = Samples<T>();
  // Repeat the samples so that every one lands in every lane of a vector.
  std::vector<T> input;
  for (int round = 0; round < 5; ++round) input.insert(input.end(), samples.begin(), samples.end());
  input.push_back(7);
  const size_t n = input.size();
  std::vector<double> outPlain(n), outAvx(n), outChosen(n);
  for (double scale : kScales) {
    for (double offset : kOffsets) {
      plain(input.data(), outPlain.data(), n, offset, scale);
      avx(input.data(), outAvx.data(), n, offset, scale);
      chosen(input.data(), outChosen.data(), n, offset, scale);
      for (size_t i = 0; i < n; ++i) {
        double expected = Reference(input[i], offset, scale);
        ASSERT_TRUE(SameBits(outPlain[i], expected)) << "plain " << +input[i] << " " << scale << " " << offset;
        ASSERT_TRUE(SameBits(outAvx[i], expected)) << "avx " << +input[i] << " " << scale << " " << offset;
        ASSERT_TRUE(SameBits(outChosen[i], expected)) << "chosen " << +input[i] << " " << scale << " " << offset;
      }
    }
  }
  // Short counts and every alignment; elements past the count stay untouched.
  constexpr double kUntouched = -12345.678;
  for (size_t shift = 0; shift < 4; ++shift) {
    for (size_t count = 0; count <= 13; ++count) {
      std::vector<double> out(count + 8, kUntouched);
      avx(input.data() + shift, out.data() + shift, count, 0.5, -2.0);
      for (size_t i = 0; i < out.size(); ++i) {
        bool inside = i >= shift && i < shift + count;
        double expected = inside ? Reference(input[i], 0.5, -2.0) : kUntouched;
        ASSERT_TRUE(SameBits(out[i], expected)) << "shift " << shift << " count " << count << " at " << i;
      }
    }
  }
}

class SampleConverterTest : public DiagnosticsTest {
 protected:
  void SetUp() override {
    DiagnosticsTest::SetUp();
    if (!sc::ProcessorSupportsAvx()) GTEST_SKIP() << "this processor has no usable AVX";
  }
  void TearDown() override {
    sc::SetAvxDecisionForTesting(-1);
    DiagnosticsTest::TearDown();
  }
};

TEST_F(SampleConverterTest, Int16PathsAgree) {
  CheckPaths<int16_t>(sc::Int16ToDoublePlain, sc::Int16ToDoubleAvx, ConvertInt16ToDouble);
}
TEST_F(SampleConverterTest, Int32PathsAgree) {
  CheckPaths<int32_t>(sc::Int32ToDoublePlain, sc::Int32ToDoubleAvx, ConvertInt32ToDouble);
}
TEST_F(SampleConverterTest, Int64PathsAgree) {
  CheckPaths<int64_t>(sc::Int64ToDoublePlain, sc::Int64ToDoubleAvx, ConvertInt64ToDouble);
}
TEST_F(SampleConverterTest, FloatPathsAgree) {
  CheckPaths<float>(sc::FloatToDoublePlain, sc::FloatToDoubleAvx, ConvertFloatToDouble);
}

TEST_F(SampleConverterTest, SelfTestPassesSilently) {
  EXPECT_TRUE(sc::RunSelfTest());
  EXPECT_TRUE(Records("ASSERT").empty());
}

TEST_F(SampleConverterTest, DecisionIsMadeOnceAndLogged) {
  sc::SetAvxDecisionForTesting(-1);
  EXPECT_TRUE(IsAvxUsable());
  EXPECT_TRUE(IsAvxUsable());
  std::vector<LogRecord> logs = Records("LOG");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].place, "SampleConverter");
  EXPECT_EQ(logs[0].text, "AVX Supported");
  EXPECT_EQ(logs[0].level, "0");
}

TEST_F(SampleConverterTest, PlainPathWhenAvxIsNotUsed) {
  ASSERT_TRUE(sc::SetAvxDecisionForTesting(0));
  EXPECT_FALSE(IsAvxUsable());
  CheckPaths<int32_t>(sc::Int32ToDoublePlain, sc::Int32ToDoubleAvx, ConvertInt32ToDouble);
  ASSERT_TRUE(sc::SetAvxDecisionForTesting(1));
  EXPECT_TRUE(IsAvxUsable());
}

TEST(SampleConverterPlainTest, CountZeroWritesNothing) {
  const int16_t in16[1] = {5};
  const int32_t in32[1] = {5};
  const int64_t in64[1] = {5};
  const float inFloat[1] = {5};
  double out = 42.0;
  ConvertInt16ToDouble(in16, &out, 0, 1.0, 1.0);
  ConvertInt32ToDouble(in32, &out, 0, 1.0, 1.0);
  ConvertInt64ToDouble(in64, &out, 0, 1.0, 1.0);
  ConvertFloatToDouble(inFloat, &out, 0, 1.0, 1.0);
  EXPECT_EQ(out, 42.0);
  ConvertInt64ToDouble(in64, &out, 1, 0.25, 2.0);
  EXPECT_EQ(out, 10.25);
}

TEST(SampleConverterPlainTest, DecisionFollowsTheProcessor) {
  sc::SetAvxDecisionForTesting(-1);
  EXPECT_EQ(IsAvxUsable(), sc::ProcessorSupportsAvx());
  if (!sc::ProcessorSupportsAvx()) {
    EXPECT_FALSE(sc::SetAvxDecisionForTesting(1)) << "refused without AVX";
  }
  sc::SetAvxDecisionForTesting(-1);
}

}  // namespace
