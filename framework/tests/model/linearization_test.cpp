// Transducer characteristics: the polynomial and its Newton inverse, the
// linear segments, and array forms that give the single-value doubles.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "model/linearization.h"
#include "model/xml_helpers.h"
#include "runtime/sample_converter.h"

namespace {

using namespace sorv::model;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(Characteristics, PolynomialAndItsInverse) {
  const double line[] = {1, 2};
  const CPolyLinearization p(line, 2);
  EXPECT_EQ(1 + 2 * 3.5, p.Forward(3.5));
  EXPECT_NEAR(3.5, p.Inverse(p.Forward(3.5)), 1e-12);
  const double cubic[] = {-2, 1, 0, 1};  // x^3 + x - 2
  const CPolyLinearization q(cubic, 4);
  EXPECT_DOUBLE_EQ(std::cbrt(2.0), q.StartValue()) << "the zero coefficient is skipped";
  EXPECT_NEAR(1.0, q.Inverse(0), 1e-12);
  const CPolyLinearization none(nullptr, 0);
  EXPECT_EQ(0.0, none.Forward(5));
  EXPECT_TRUE(std::isnan(none.Inverse(5)));
}

// x^2 + 1 never reaches 0.5: Newton's method wanders until it gives up, and
// the answer is the unset value, never a number that passes for a value.
TEST(Characteristics, InverseWithoutARootIsTheUnsetValue) {
  const double parabola[] = {1, 0, 1};
  const double y = CPolyLinearization(parabola, 3).Inverse(0.5);
  const double unset = UnsetDouble();
  EXPECT_EQ(0, std::memcmp(&unset, &y, sizeof y)) << y;
}

TEST(Characteristics, Segments) {
  const double values[] = {0, 10, 2, 1, 20, 30, 1, 0};
  const CSegLinearization s(values, 2);
  struct Case {
    double x, y;
  } cases[] = {{5, 11}, {15, 15}, {-1, -1}, {40, 40}, {25, 25}};
  for (const Case& c : cases) EXPECT_EQ(c.y, s.Forward(c.x)) << c.x;
  EXPECT_TRUE(std::isnan(s.Forward(kNaN)));
  EXPECT_EQ(5, s.Inverse(11));
  EXPECT_EQ(50, s.Inverse(50)) << "no segment: unchanged";
}

TEST(Characteristics, CreatedFromARecordsNumbers) {
  const double values[] = {1, 2, 3, 4, 5};
  EXPECT_EQ(1 + 2 * 2.0 + 3 * 4.0 + 4 * 8.0 + 5 * 16.0, CreateLinearization(1, values, sizeof values)->Forward(2));
  EXPECT_EQ(2 * 3.0 + 4, CreateLinearization(2, values, sizeof values)->Forward(2)) << "one whole segment";
  EXPECT_EQ(nullptr, CreateLinearization(3, values, sizeof values));
}

// The array form works on several samples at once with the operations of
// the single-value form, whatever path the processor takes.
TEST(Characteristics, ArraysGiveTheSingleValues) {
  const double coefficients[] = {0.125, -1.5, 3.25, 1e-3, -7e-6, 0.3};
  const CPolyLinearization p(coefficients, 6);
  std::vector<double> x = {kNaN, kInf, -kInf, 0.0, -0.0, 1e300, -1e-300};
  for (int i = 0; i < 1000; ++i) x.push_back(std::sin(i * 0.7) * 1000.0 / (1 + i % 13));
  for (int avx : {0, 1}) {
    if (avx == 1 && !sorv::runtime::sample_converter::ProcessorSupportsAvx()) continue;
    SCOPED_TRACE(avx);
    sorv::runtime::sample_converter::SetAvxDecisionForTesting(avx);
    std::vector<double> y(x.size());
    p.ForwardArray(x.data(), y.data(), x.size());
    for (size_t i = 0; i < x.size(); ++i) {
      const double single = p.Forward(x[i]);
      EXPECT_EQ(0, std::memcmp(&single, &y[i], sizeof single)) << i;
    }
  }
  sorv::runtime::sample_converter::SetAvxDecisionForTesting(-1);
}

}  // namespace
