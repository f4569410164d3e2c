// The AVX2 merge kernels against the plain ones, bit for bit, on a table of
// runs: NaN at the start and inside, +0/-0 ties, integer extremes, and
// lengths around the vector widths.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "model/reduce_kernels.h"

namespace sorv::model {
namespace {

namespace k = kernels;

// The lengths sit on and beside multiples of 8 and 32, where a vector loop hands over to its
// remainder, and include an empty input. The long one is odd, so it leaves a remainder for every
// vector width.
const size_t kLengths[] = {0, 1, 7, 8, 9, 31, 32, 33, 100001};

// A multiple of 5 gives hi, another multiple of 3 gives lo, and the rest give i % 100: the
// sequence starts hi, 1, 2, lo, 4, hi, lo. Both extremes thus move through the vector lanes
// instead of staying in one.
template <class T>
std::vector<T> Ramp(size_t n, T lo, T hi) {
  std::vector<T> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = (i * 7919) % 5 == 0 ? hi : (i % 3 == 0 ? lo : static_cast<T>(i % 100));
  return v;
}

// Compares bytes because == would call +0 and -0 equal and a NaN different from itself, and these
// are the cases where the two paths may part.
template <class T>
bool SameBits(const T* a, const T* b, size_t n) {
  return std::memcmp(a, b, n * sizeof(T)) == 0;
}

class ReduceKernels : public ::testing::Test {
 protected:
  // A skip in SetUp also skips the test body, so no AVX2 instruction runs on a processor that
  // lacks it.
  void SetUp() override {
    if (!k::ProcessorSupportsAvx2()) GTEST_SKIP() << "no AVX2 on this processor";
  }
  // Both paths merge the input into the same start record.
  template <class T>
  void ExpectSamePaths(const std::vector<T>& input, T start0, T start1) {
    for (size_t n : kLengths) {
      // Short inputs take part with the lengths they can fill, so their later elements count only
      // if one of the lengths reaches them.
      if (n > input.size()) continue;
      SCOPED_TRACE(n);
      T plain[2] = {start0, start1}, wide[2] = {start0, start1};
      k::plain::MergeSamples(input.data(), n, plain);
      k::avx2::MergeSamples(input.data(), n, wide);
      EXPECT_TRUE(SameBits(plain, wide, 2)) << plain[0] << " " << plain[1] << " / " << wide[0] << " " << wide[1];
      // The same data is read as pairs. An odd last value is left out, and a length of 1 gives
      // zero pairs, which must leave the start record as it was.
      const size_t pairs = n / 2;
      T plainPairs[2] = {start0, start1}, widePairs[2] = {start0, start1};
      k::plain::MergePairs(input.data(), pairs, plainPairs);
      k::avx2::MergePairs(input.data(), pairs, widePairs);
      EXPECT_TRUE(SameBits(plainPairs, widePairs, 2));
    }
  }
  template <class T>
  void ExpectSameEventPaths(const std::vector<T>& input) {
    for (size_t n : kLengths) {
      if (n > input.size()) continue;
      SCOPED_TRACE(n);
      // The neutral start for event words: 0 for the OR in the first field and all bits set for
      // the AND in the second.
      T plain[2] = {0, static_cast<T>(-1)}, wide[2] = {0, static_cast<T>(-1)};
      k::plain::MergeEventWords(input.data(), n, plain);
      k::avx2::MergeEventWords(input.data(), n, wide);
      EXPECT_TRUE(SameBits(plain, wide, 2));
      T plainPairs[2] = {0, static_cast<T>(-1)}, widePairs[2] = {0, static_cast<T>(-1)};
      k::plain::MergeEventPairs(input.data(), n / 2, plainPairs);
      k::avx2::MergeEventPairs(input.data(), n / 2, widePairs);
      EXPECT_TRUE(SameBits(plainPairs, widePairs, 2));
    }
  }
};

TEST_F(ReduceKernels, IntegersWithTheirExtremes) {
  ExpectSamePaths(Ramp<int16_t>(100001, INT16_MIN, INT16_MAX), int16_t{0}, int16_t{0});
  ExpectSamePaths(Ramp<int32_t>(100001, INT32_MIN, INT32_MAX), int32_t{5}, int32_t{5});
  ExpectSamePaths(Ramp<int64_t>(100001, INT64_MIN, INT64_MAX), int64_t{-1}, int64_t{-1});
  // Extremes only in the tail after the vector loop.
  std::vector<int16_t> tail(33, 1);
  // An AVX2 vector holds 16 of these values, so 33 values leave one over. Only length 33 reaches
  // the extreme, and a kernel that dropped the remainder would keep the minimum at 1.
  tail[32] = INT16_MIN;
  ExpectSamePaths(tail, int16_t{1}, int16_t{1});
}

// Floating results depend on the order of the comparison: a NaN never compares as larger or
// smaller, and +0 ties with -0. The vector path has to settle both exactly as the plain one does.
TEST_F(ReduceKernels, FloatingValuesKeepThePlainRules) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<double> values;
    double start;
  };
  std::vector<double> big = Ramp<double>(100001, -1e300, 1e300);
  std::vector<double> withNan = big;
  // The first NaN is met from length 31 on, the second only in the longest run.
  withNan[17] = withNan[40000] = nan;
  std::vector<double> zeros(100001, 0.0);
  for (size_t i = 0; i < zeros.size(); i += 3) zeros[i] = -0.0;
  std::vector<double> negativeZerosFirst(40, 0.0);
  // The sign of zero changes at element 20, inside the longer runs, so the tie has to be settled
  // between elements far apart.
  for (size_t i = 0; i < 20; ++i) negativeZerosFirst[i] = -0.0;
  std::vector<double> zerosAndNegatives(64, -0.0);
  zerosAndNegatives[40] = 0.0;
  zerosAndNegatives[5] = -3.0;
  // The extremes come first, then NaN in every lane they were in.
  std::vector<double> extremesBeforeNan(100001);
  for (size_t i = 0; i < extremesBeforeNan.size(); ++i) extremesBeforeNan[i] = i % 2 == 0 ? nan : 0.001 * (i % 50);
  // Every later even element is NaN, and vector lanes keep even and odd elements apart. A lane
  // that let a NaN replace its running maximum would lose this 100.
  extremesBeforeNan[0] = 100.0;
  extremesBeforeNan[1] = -100.0;
  const Case cases[] = {
      {"ramp", big, 1.0},
      {"extremes before NaN", extremesBeforeNan, 1.0},
      {"NaN inside", withNan, 1.0},
      {"NaN at the start", withNan, nan},
      {"+0 and -0 mixed", zeros, 0.0},
      {"-0 before +0", negativeZerosFirst, 0.0},
      {"-0 start", negativeZerosFirst, -0.0},
      {"zero ties with a negative", zerosAndNegatives, -0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectSamePaths(c.values, c.start, c.start);
    // NaN and the sign of zero survive the conversion, so the float kernels meet the same cases
    // with twice as many lanes per vector.
    std::vector<float> floats(c.values.begin(), c.values.end());
    ExpectSamePaths(floats, static_cast<float>(c.start), static_cast<float>(c.start));
  }
}

TEST_F(ReduceKernels, EventWords) {
  std::vector<int16_t> words16(100001);
  std::vector<int32_t> words32(100001);
  std::vector<int64_t> words64(100001);
  for (size_t i = 0; i < words16.size(); ++i) {
    // The fixed bits survive the AND and the moving bit adds to the OR, so both results show which
    // words were merged. Seven words give the OR 0x0F7F and the AND 0x0F0F.
    words16[i] = static_cast<int16_t>(0x0F0F | (1 << (i % 16)));
    words32[i] = static_cast<int32_t>(0x00FF00FF | (1u << (i % 32)));
    words64[i] = static_cast<int64_t>(0x0F0F0F0F0F0F0F0Full | (uint64_t{1} << (i % 64)));
  }
  ExpectSameEventPaths(words16);
  ExpectSameEventPaths(words32);
  ExpectSameEventPaths(words64);
}

}  // namespace
}  // namespace sorv::model
