// The converter's kernels. Compiled without multiply-add contraction, so
// that every point is the same double whatever the compiler and whichever
// batch produced it.
#include "szrfloader/async_conversion.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace sorv::szrf {

int CompareDoubles(double a, double b, double tolerance) {
  if (tolerance < 0) tolerance = DBL_EPSILON;
  if (std::fabs(a - b) < tolerance) return 0;
  if (a < b) return -1;
  if (a > b) return 1;
  return 0;
}

namespace {

// The line through (ta, va) and (tb, vb) at t, kept between the two points;
// vb when the two times do not rise.
double Lerp(double ta, double va, double tb, double vb, double t) {
  if (!(tb > ta)) return vb;
  double f = (t - ta) / (tb - ta);
  if (f < 0) f = 0;
  if (f > 1) f = 1;
  return va + f * (vb - va);
}

// Decides which points a batch may write. The last batch writes up to the end
// time; any other only the points that no later sample (at or after the
// batch's last time) can change: a value point before the last time, a bin
// that ends at it.
class PointWindow {
 public:
  PointWindow(const ConversionState& state, const SampleBatch& batch, size_t capacity)
      : state_(state),
        last_(batch.last),
        lastTime_(batch.times[batch.count - 1]),
        unit_(state.Unit()),
        tol_(state.Tolerance()),
        end_(std::min<int64_t>(state.resultCount, int64_t{state.written} + static_cast<int64_t>(std::min<size_t>(
                                                                                capacity, INT32_MAX)))) {}

  // The time of point j, or false when point j is not written by this batch.
  bool Next(int64_t j, double* time) const {
    if (j >= end_) return false;
    const double t = state_.firstTime + static_cast<double>(j) * unit_;
    if (last_) {
      if (CompareDoubles(t, state_.endTime, tol_) > 0) return false;
    } else if (state_.reduction == 1) {
      if (CompareDoubles(t, lastTime_, tol_) >= 0) return false;
    } else if (CompareDoubles(t + unit_, lastTime_, tol_) > 0) {
      return false;
    }
    *time = t;
    return true;
  }

  double unit() const { return unit_; }
  double tol() const { return tol_; }

 private:
  const ConversionState& state_;
  bool last_;
  double lastTime_;
  double unit_;
  double tol_;
  int64_t end_;
};

// The (minimum, maximum) of one bin: the samples of earlier batches that
// fell into it, then this batch's.
struct Bin {
  Bin(ConversionState& state, int64_t j) {
    if (state.pendingAny && j == state.written) {
      lo = state.pendingLo;
      hi = state.pendingHi;
      any = true;
    }
    state.pendingAny = false;
  }
  // Takes the samples from i on that lie before binEnd; returns the index
  // after them.
  size_t Collect(const SampleBatch& batch, size_t i, double binEnd, double tol) {
    size_t end = i;
    if (tol > 0) {
      // For a positive tolerance, CompareDoubles(t, binEnd, tol) < 0 is
      // exactly binEnd - t >= tol (false for NaN): the cheap scan finds the
      // bin's end, then the values are reduced in a loop without branches.
      while (end < batch.count && binEnd - batch.times[end] >= tol) ++end;
    } else {
      while (end < batch.count && CompareDoubles(batch.times[end], binEnd, tol) < 0) ++end;
    }
    double l = lo, h = hi;
    for (size_t k = i; k < end; ++k) {
      const double v = batch.values[k];
      l = v < l ? v : l;
      h = v > h ? v : h;
    }
    lo = l;
    hi = h;
    any = any || end > i;
    return end;
  }
  double lo = DBL_MAX, hi = -DBL_MAX;
  bool any = false;
};

// After a batch that is not the last: its samples from i on lie in bin
// `written`, which a later sample may still reach; keeps their range.
void KeepPending(ConversionState& state, const SampleBatch& batch, size_t i, double step, double tol) {
  if (batch.last || i >= batch.count || state.written >= state.resultCount) return;
  const double t = state.firstTime + static_cast<double>(state.written) * step;
  while (i < batch.count && CompareDoubles(batch.times[i], t, tol) < 0) ++i;
  Bin bin(state, state.written);
  bin.Collect(batch, i, t + step, tol);
  state.pendingLo = bin.lo;
  state.pendingHi = bin.hi;
  state.pendingAny = bin.any;
}

// Whether the before point is a real point to draw a line from.
bool BeforeUsable(const ConversionState& state) {
  return state.beforeKnown && std::isfinite(state.beforeTime) && std::isfinite(state.beforeValue);
}

// The batch's last sample becomes the point before the next batch.
size_t Finish(ConversionState& state, const SampleBatch& batch, size_t written) {
  state.beforeTime = batch.times[batch.count - 1];
  state.beforeValue = batch.values[batch.count - 1];
  state.beforeKnown = true;
  state.written += static_cast<int32_t>(written);
  return written;
}

}  // namespace

size_t ConvertValuesRepeat(ConversionState& state, const SampleBatch& batch, double* out, size_t capacity) {
  const PointWindow window(state, batch, capacity);
  const double tol = window.tol();
  double hold = state.beforeValue;
  size_t i = 0, k = 0;
  double t;
  for (int64_t j = state.written; window.Next(j, &t); ++j) {
    while (i < batch.count && CompareDoubles(batch.times[i], t, tol) <= 0) hold = batch.values[i++];
    out[k++] = hold;
  }
  return Finish(state, batch, k);
}

size_t ConvertValuesInterpolate(ConversionState& state, const SampleBatch& batch, double* out, size_t capacity) {
  const PointWindow window(state, batch, capacity);
  const double tol = window.tol();
  const size_t n = batch.count;
  const bool before = BeforeUsable(state);
  size_t i = 0, k = 0;
  double t;
  for (int64_t j = state.written; window.Next(j, &t); ++j) {
    while (i < n && CompareDoubles(batch.times[i], t, tol) <= 0) ++i;
    double v;
    if (i == 0) {
      v = before ? Lerp(state.beforeTime, state.beforeValue, batch.times[0], batch.values[0], t) : batch.values[0];
    } else if (i == n) {
      v = batch.values[n - 1];
    } else {
      v = Lerp(batch.times[i - 1], batch.values[i - 1], batch.times[i], batch.values[i], t);
    }
    out[k++] = v;
  }
  return Finish(state, batch, k);
}

size_t ConvertPairsRepeat(ConversionState& state, const SampleBatch& batch, double* out, size_t capacity) {
  const PointWindow window(state, batch, capacity);
  const double tol = window.tol(), step = window.unit();
  const double* times = batch.times;
  const double* values = batch.values;
  const size_t n = batch.count;
  double hold = state.beforeValue;
  size_t i = 0, k = 0;
  double t;
  for (int64_t j = state.written; window.Next(j, &t); ++j) {
    while (i < n && CompareDoubles(times[i], t, tol) < 0) hold = values[i++];
    Bin bin(state, j);
    i = bin.Collect(batch, i, t + step, tol);
    double lo = bin.lo, hi = bin.hi;
    if (bin.any) {
      if (i > 0) hold = values[i - 1];
    } else {
      lo = hi = hold;
    }
    out[2 * k] = lo;
    out[2 * k + 1] = hi;
    ++k;
  }
  Finish(state, batch, k);
  KeepPending(state, batch, i, step, tol);
  return k;
}

size_t ConvertPairsInterpolate(ConversionState& state, const SampleBatch& batch, double* out, size_t capacity) {
  const PointWindow window(state, batch, capacity);
  const double tol = window.tol(), step = window.unit();
  const double* times = batch.times;
  const double* values = batch.values;
  const size_t n = batch.count;
  bool havePrev = BeforeUsable(state);
  double prevT = state.beforeTime, prevV = state.beforeValue;
  size_t i = 0, k = 0;
  double t;
  for (int64_t j = state.written; window.Next(j, &t); ++j) {
    for (; i < n && CompareDoubles(times[i], t, tol) < 0; ++i) {
      prevT = times[i];
      prevV = values[i];
      havePrev = true;
    }
    const double binEnd = t + step;
    Bin bin(state, j);
    const size_t from = i;
    i = bin.Collect(batch, i, binEnd, tol);
    double lo = bin.lo, hi = bin.hi;
    if (bin.any) {
      if (i > from) {
        prevT = times[i - 1];
        prevV = values[i - 1];
        havePrev = true;
      }
    } else if (i < n && havePrev) {
      const double a = Lerp(prevT, prevV, times[i], values[i], t);
      const double b = Lerp(prevT, prevV, times[i], values[i], binEnd);
      lo = a < b ? a : b;
      hi = a < b ? b : a;
    } else if (i < n) {
      lo = hi = values[i];  // nothing known before the next sample
    } else {
      lo = hi = prevV;  // after the last sample: held
    }
    out[2 * k] = lo;
    out[2 * k + 1] = hi;
    ++k;
  }
  Finish(state, batch, k);
  KeepPending(state, batch, i, step, tol);
  return k;
}

size_t ConvertBatch(ConversionState& state, FillKind kind, const SampleBatch& batch, double* out, size_t capacity) {
  if (batch.count == 0 || out == nullptr) return 0;
  if (state.reduction == 1)
    return kind == FillKind::kRepeat ? ConvertValuesRepeat(state, batch, out, capacity)
                                     : ConvertValuesInterpolate(state, batch, out, capacity);
  return kind == FillKind::kRepeat ? ConvertPairsRepeat(state, batch, out, capacity)
                                   : ConvertPairsInterpolate(state, batch, out, capacity);
}

}  // namespace sorv::szrf
