// The kernels of the asynchronous sample converter: they turn one batch of
// timestamped samples (times non-decreasing) into evenly spaced output
// points, either one value per point or one (minimum, maximum) pair per bin
// of `reduction` points. The converter object (async_sample_converter.h)
// fetches the batches and calls them; the state carries everything one batch
// hands to the next, so the result does not depend on where the batches
// split the samples.
//
// Output point j (counted from the first point of the request) lies at
// firstTime + j x unit, unit being the interval (values) or the output step
// (pairs); times are compared with the tolerance interval x 0.001 through
// CompareDoubles. The kernels allocate nothing and touch only their
// arguments, so any thread may run them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sorv::szrf {

// 0 when |a - b| < tolerance (a negative tolerance means 2^-52); else -1
// when a < b, 1 when a > b, and 0 when the two cannot be ordered (NaN).
int CompareDoubles(double a, double b, double tolerance);

// What fills the points between samples.
enum class FillKind { kRepeat, kInterpolate };

// The state of one conversion, set up by the converter before the first
// batch and carried from batch to batch.
struct ConversionState {
  int32_t reduction = 1;      // 1: values; above 1: (minimum, maximum) pairs
  int32_t resultCount = 0;    // points of the whole request (after clipping)
  int32_t written = 0;        // points produced so far
  double interval = 0;        // raw sample interval, seconds, > 0
  double firstTime = 0;       // time of output point 0
  double endTime = 0;         // time of the last raw point covered
  // The point before the current batch: the request's before point at
  // first, then the last sample of the previous batch. `beforeValue` is also
  // the held value of Repeat (0 on a segment that does not continue its
  // predecessor); `beforeKnown` tells whether (beforeTime, beforeValue) is a
  // real point to interpolate from.
  double beforeTime = 0;
  double beforeValue = 0;
  bool beforeKnown = false;
  // Pairs: the samples of bin `written` seen in earlier batches, which did
  // not reach the bin's end.
  double pendingLo = 0;
  double pendingHi = 0;
  bool pendingAny = false;

  double Unit() const { return interval * reduction; }
  double Tolerance() const { return interval * 0.001; }
};

// One batch: `count` >= 1 samples. `last` tells that no batch follows, so
// that points up to endTime are produced (the last value held after the
// last sample); otherwise only the points that no later sample can change.
struct SampleBatch {
  const double* times;
  const double* values;
  size_t count;
  bool last;
};

// Writes the next points of the request to `out` (values: one double per
// point; pairs: minimum then maximum), at most `capacity` points, advances
// state.written by the number written and makes the batch's last sample the
// before point of the next batch. Returns the number of points written.
size_t ConvertBatch(ConversionState& state, FillKind kind, const SampleBatch& batch, double* out, size_t capacity);

// The four kernels behind ConvertBatch, for tests and benchmarks.
size_t ConvertValuesRepeat(ConversionState& state, const SampleBatch& batch, double* out, size_t capacity);
size_t ConvertValuesInterpolate(ConversionState& state, const SampleBatch& batch, double* out, size_t capacity);
size_t ConvertPairsRepeat(ConversionState& state, const SampleBatch& batch, double* out, size_t capacity);
size_t ConvertPairsInterpolate(ConversionState& state, const SampleBatch& batch, double* out, size_t capacity);

}  // namespace sorv::szrf
