// Transducer characteristics: CLinearization maps a scaled value to the
// linearized (physical) value (Forward) and back (Inverse). Two kinds:
// CPolyLinearization, a polynomial with a Newton inverse, and
// CSegLinearization, piecewise-linear segments. The data sources linearize
// single values with them; the normalization calculator applies them to
// whole arrays.
//
// The results are the formulas as written, computed without multiply-add
// contraction: a polynomial is summed from the constant term on, its powers
// built by repeated multiplication. The array forms give the same doubles as
// the single-value forms (the polynomial's array form works on several
// samples at once, each sample with the same operations in the same order).
// Characteristics are immutable after construction: any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/types.h"

namespace sorv::model {

class CLinearization {
 public:
  virtual ~CLinearization() = default;
  // The inverse of each of n values (source and destination may be the
  // same array).
  virtual void InverseArray(const double* source, double* destination, size_t n) const;
  virtual double Inverse(double y) const = 0;
  // The forward function of each of n values (source and destination may be
  // the same array).
  virtual void ForwardArray(const double* source, double* destination, size_t n) const;
  virtual double Forward(double x) const = 0;
};

// P(x) = c0 + c1 x + ... + c(n-1) x^(n-1). Inverse: Newton's method from a
// start value derived from the coefficients, at most 100000 iterations
// (the unset value of model/xml_helpers.h, a NaN, when it does not converge;
// NaN when the start value or a derivative is NaN, and for a polynomial of
// fewer than two coefficients).
class CPolyLinearization final : public CLinearization {
 public:
  static constexpr int32_t kMaxIterations = 100000;

  CPolyLinearization(const double* coefficients, int32_t count);
  double Forward(double x) const override;
  void ForwardArray(const double* source, double* destination, size_t n) const override;
  double Inverse(double y) const override;

  // Newton's start value (n >= 1 coefficients); NaN without coefficients.
  double StartValue() const;
  const std::vector<double>& coefficients() const { return coefficients_; }

 private:
  double Derivative(double x) const;
  std::vector<double> coefficients_;
};

// Segments {x0, x1, gain, offset}: the first segment with x0 <= x <= x1 gives
// x * gain + offset; below every segment the one with the smallest x0, above
// every segment the one with the largest x1 extrapolates; in a gap (or for
// NaN, or without segments) x is returned unchanged.
class CSegLinearization final : public CLinearization {
 public:
  struct Segment {
    double x0, x1, gain, offset;
  };

  CSegLinearization(const double* values, int32_t segments);
  double Forward(double x) const override;
  double Inverse(double y) const override;

 private:
  std::vector<Segment> segments_;
  int lowest_ = -1;   // the first segment with the smallest x0
  int highest_ = -1;  // the first segment with the largest x1
};

// The characteristic of a linearization record's numbers: type 1 a
// polynomial of bytes / 8 coefficients, type 2 bytes / 32 segments (rounded
// down); null for any other type. Throws std::bad_alloc.
std::unique_ptr<CLinearization> CreateLinearization(LONG type, const void* data, size_t bytes);

}  // namespace sorv::model
