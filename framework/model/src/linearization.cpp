// Transducer characteristics. Compiled with -ffp-contract=off: every value is
// the formula as written, on every path.
#include "model/linearization.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "model/xml_helpers.h"
#include "runtime/sample_converter.h"

#if defined(__x86_64__)
#include <immintrin.h>
#define SORV_LINEARIZATION_AVX 1
#else
#define SORV_LINEARIZATION_AVX 0
#endif

namespace sorv::model {

namespace {

// Converts samples through a transducer characteristic, either a polynomial or a list of straight
// segments, and back again. CreateLinearization picks the kind from a record's type. The base
// array methods convert element by element, while the polynomial has its own forward path with
// AVX. Polynomials are inverted by Newton's method, and this tolerance is the absolute step in x
// at which it stops; segments are inverted directly.
constexpr double kNewtonTolerance = 1e-12;

// Adds from the constant term upward with a running power: c = {1, 2, 3} at x = 2 gives 1 + 4 + 12
// = 17. Changing the order would change the rounding and part this from the AVX path.
double Polynomial(const std::vector<double>& c, double x) {
  double sum = 0.0;
  double power = 1.0;
  for (double coefficient : c) {
    sum += coefficient * power;
    power *= x;
  }
  return sum;
}

#if SORV_LINEARIZATION_AVX
// Four samples at a time, each lane with the operations of Polynomial in the
// same order (no multiply-add: the target has no FMA).
__attribute__((target("avx"))) size_t PolynomialAvx(const std::vector<double>& c, const double* source,
                                                    double* destination, size_t n) {
  size_t i = 0;
  // Takes whole groups of four only: for n = 10 it returns 8, and the caller converts the last
  // two.
  for (; i + 4 <= n; i += 4) {
    const __m256d x = _mm256_loadu_pd(source + i);
    __m256d sum = _mm256_setzero_pd();
    __m256d power = _mm256_set1_pd(1.0);
    for (double coefficient : c) {
      sum = _mm256_add_pd(sum, _mm256_mul_pd(_mm256_set1_pd(coefficient), power));
      power = _mm256_mul_pd(power, x);
    }
    _mm256_storeu_pd(destination + i, sum);
  }
  return i;
}
#endif

}  // namespace

// ---- CLinearization ------------------------------------------------------------

void CLinearization::InverseArray(const double* source, double* destination, size_t n) const {
  for (size_t i = 0; i < n; ++i) destination[i] = Inverse(source[i]);
}

void CLinearization::ForwardArray(const double* source, double* destination, size_t n) const {
  for (size_t i = 0; i < n; ++i) destination[i] = Forward(source[i]);
}

// ---- CPolyLinearization --------------------------------------------------------

CPolyLinearization::CPolyLinearization(const double* coefficients, int32_t count)
    : coefficients_(coefficients, coefficients + std::max(count, 0)) {}

double CPolyLinearization::Forward(double x) const { return Polynomial(coefficients_, x); }

void CPolyLinearization::ForwardArray(const double* source, double* destination, size_t n) const {
  size_t done = 0;
#if SORV_LINEARIZATION_AVX
  if (runtime::IsAvxUsable()) done = PolynomialAvx(coefficients_, source, destination, n);
#endif
  for (size_t i = done; i < n; ++i) destination[i] = Polynomial(coefficients_, source[i]);
}

double CPolyLinearization::Derivative(double x) const {
  double sum = 0.0;
  double power = 1.0;
  // The constant term drops out, so k starts at 1: {1, 2, 3} at x = 2 gives 2 + 12 = 14.
  for (size_t k = 1; k < coefficients_.size(); ++k) {
    sum += static_cast<double>(k) * coefficients_[k] * power;
    power *= x;
  }
  return sum;
}

// The start is the smallest |c0 / ci|^(1/i) over the coefficients, worked out in logarithms. For
// {-6, 1, 1} the candidates are about 2.45 and 6, so Newton starts at 2.45, near the root 2. The
// value y plays no part.
double CPolyLinearization::StartValue() const {
  const size_t n = coefficients_.size();
  if (n == 0) return std::numeric_limits<double>::quiet_NaN();
  const size_t m = n - 1;
  const double l0 = std::log(std::fabs(coefficients_[0]));
  double s = std::exp((l0 - std::log(std::fabs(coefficients_[m]))) / static_cast<double>(m));
  // With a single coefficient m is 0 and m - 1 wraps to the largest size_t; the test i < m then
  // ends the loop before any access.
  for (size_t i = m - 1; i >= 1 && i < m; --i) {
    if (coefficients_[i] == 0.0) continue;  // a NaN coefficient counts as not 0
    s = std::min(std::exp((l0 - std::log(std::fabs(coefficients_[i]))) / static_cast<double>(i)), s);
  }
  return s;
}

double CPolyLinearization::Inverse(double y) const {
  if (coefficients_.size() < 2) return std::numeric_limits<double>::quiet_NaN();
  double x = StartValue();
  double f = Forward(x) - y;
  double d = Derivative(x);
  for (int32_t i = 0;; ++i) {
    const double next = x - f / d;
    // Written as a negation so that a NaN step also ends the loop and is returned. For {1, 2} and
    // y = 5 the start is about 0.5, the first step leads to 2, and the next one no longer moves.
    if (!(std::fabs(x - next) > kNewtonTolerance)) return next;
    // No root found: 0.0 would pass for a value; the unset value says so.
    if (i >= kMaxIterations) return UnsetDouble();
    f = Forward(next) - y;
    d = Derivative(next);
    x = next;
  }
}

// ---- CSegLinearization ---------------------------------------------------------

CSegLinearization::CSegLinearization(const double* values, int32_t segments) {
  segments_.resize(static_cast<size_t>(std::max(segments, 0)));
  // Copies raw doubles, so Segment must keep the layout of the record.
  if (!segments_.empty()) std::memcpy(segments_.data(), values, segments_.size() * sizeof(Segment));
  for (size_t i = 0; i < segments_.size(); ++i) {
    // A negative index means none chosen yet. The comparisons are strict, so among equal ends the
    // first segment stays.
    if (lowest_ < 0 || segments_[i].x0 < segments_[lowest_].x0) lowest_ = static_cast<int>(i);
    if (highest_ < 0 || segments_[i].x1 > segments_[highest_].x1) highest_ = static_cast<int>(i);
  }
}

double CSegLinearization::Forward(double x) const {
  // The first segment that holds x wins, also at a shared end. Beyond the outer ends the outermost
  // segment is extended: with one segment 0 to 10, gain 2 and offset 1, x = 12 gives 25. An x in a
  // gap between segments comes back unchanged.
  for (const Segment& s : segments_)
    if (s.x0 <= x && x <= s.x1) return x * s.gain + s.offset;
  if (lowest_ >= 0 && x < segments_[lowest_].x0) return x * segments_[lowest_].gain + segments_[lowest_].offset;
  if (highest_ >= 0 && x > segments_[highest_].x1)
    return x * segments_[highest_].gain + segments_[highest_].offset;
  return x;
}

double CSegLinearization::Inverse(double y) const {
  for (const Segment& s : segments_)
    if (s.gain * s.x0 + s.offset <= y && y <= s.gain * s.x1 + s.offset) return (y - s.offset) / s.gain;
  return y;
}

std::unique_ptr<CLinearization> CreateLinearization(LONG type, const void* data, size_t bytes) {
  if (type != 1 && type != 2) return nullptr;
  // Records need not be aligned for doubles.
  std::vector<double> values(bytes / 8);
  if (!values.empty()) std::memcpy(values.data(), data, values.size() * sizeof(double));
  if (type == 1) return std::make_unique<CPolyLinearization>(values.data(), static_cast<int32_t>(values.size()));
  // Four doubles make a segment, and an incomplete one at the end is ignored: 70 bytes give 2
  // segments.
  return std::make_unique<CSegLinearization>(values.data(), static_cast<int32_t>(bytes / 32));
}

}  // namespace sorv::model
