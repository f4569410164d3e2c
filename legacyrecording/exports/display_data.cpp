// GetDisplayData: the (max, min) envelope of one channel in Count columns
// from StartTime to EndTime, read in bounded pieces through
// GetScaledMuxData (reduced data where a column covers several samples).
#include <algorithm>
#include <cmath>

#include "exports/exports.h"
#include "exports/void_number.h"
#include "model/channel_list.h"
#include "model/recording_error.h"

namespace sorv::legacy {

namespace {

// Items a read delivers at most: 16384 pairs (32768 doubles).
constexpr LONG kDisplayRead = 16384;

// The columns of the result and the one being filled.
class Columns {
 public:
  Columns(float* data, LONG count, double start, double dt) : data_(data), count_(count), a_(start), dt_(dt) {}

  bool Remain() const noexcept { return column_ < count_; }
  double Time() const noexcept { return a_; }
  LONG Produced() const noexcept { return column_; }
  bool Received() const noexcept { return received_; }
  // Folds a (max, min) candidate into the column; void values do not count.
  void Fold(double high, double low) noexcept {
    if (!IsVoidValue(high) && (high > max_ || IsVoidValue(max_))) max_ = high;
    if (!IsVoidValue(low) && (low < min_ || IsVoidValue(min_))) min_ = low;
    received_ = true;
  }
  // Ends the column (void when nothing valid came) and begins the next.
  void Close() noexcept {
    if (min_ > max_) {
      Store(VoidValue(), VoidValue());
    } else {
      Store(max_, min_);
    }
    Next();
  }
  // Ends the column with a value of its own (interpolation: void stays void).
  void Set(double value) noexcept {
    Store(value, value);
    Next();
  }
  // The last column that received items counts, unclosed.
  void Finish() noexcept {
    if (received_ && Remain()) {
      Store(max_, min_);
      ++column_;
    }
  }

 private:
  void Store(double high, double low) noexcept {
    data_[2 * column_] = IsVoidValue(high) ? VoidFloat() : static_cast<float>(high);
    data_[2 * column_ + 1] = IsVoidValue(low) ? VoidFloat() : static_cast<float>(low);
  }
  void Next() noexcept {
    ++column_;
    a_ += dt_;
    max_ = -1e30;
    min_ = 1e30;
    received_ = false;
  }

  float* data_;
  LONG count_;
  double a_;
  double dt_;
  LONG column_ = 0;
  double max_ = -1e30;
  double min_ = 1e30;
  bool received_ = false;
};

// One read of scaled data of the channel: items (pairs when reduction >= 2)
// into values; 0 items (and the failure) when nothing came.
HRESULT ReadScaled(IChannelGroup* group, SAFEARRAY** list, LONG k, int64_t first, int64_t count, LONG reduction,
                   std::vector<double>* values, int64_t* items) {
  *items = 0;
  values->clear();
  if (first > 0x7FFFFFFF || count <= 0) return S_OK;
  SAFEARRAY* result = nullptr;
  const HRESULT hr =
      group->GetScaledMuxData(list, k, static_cast<LONG>(first), static_cast<LONG>(count), reduction, &result);
  if (FAILED(hr) || result == nullptr) {
    if (result) SafeArrayDestroy(result);
    return FAILED(hr) ? hr : S_OK;
  }
  const int64_t n = result->rgsabound[0].cElements;
  const int64_t width = reduction >= 2 ? 2 : 1;
  const auto* data = static_cast<const double*>(result->pvData);
  values->assign(data, data + n * width);
  *items = n;
  SafeArrayDestroy(result);
  return hr;
}

}  // namespace

}  // namespace sorv::legacy

using namespace sorv::legacy;

HRESULT STDAPICALLTYPE LegacyRecording::GetDisplayData(IChannelGroup* ChGrp, IChannelInfo* ChInfo, DOUBLE StartTime,
                                                       DOUBLE EndTime, LONG Count, SAFEARRAY** Result) {
  if (Result == nullptr) return E_POINTER;
  *Result = nullptr;
  if (!(StartTime <= EndTime) || !std::isfinite(StartTime) || !std::isfinite(EndTime) || Count <= 1)
    return E_INVALIDARG;
  if (ChGrp == nullptr || ChInfo == nullptr) return E_POINTER;
  return ATL::ComGuard([&]() -> HRESULT {
    ComPtr<IHNorms> hnorms;
    HRESULT hr = GetHNorms(ChGrp, hnorms);
    if (FAILED(hr)) return hr;
    LONG sets = 0;
    hnorms->get_Count(&sets);
    ComPtr<IHNorm> hnorm;
    hr = hnorms->GetFirstEndingAfter(StartTime, &hnorm);
    if (FAILED(hr)) return hr;
    if (!hnorm) return RaiseRecordingError(kErrorInvalidNormSetIndex, IID_IChannelGroup);

    SAFEARRAY* array = NewArray(VT_R4, 2, 0, static_cast<ULONG>(Count), 0);
    if (array == nullptr) return E_OUTOFMEMORY;
    ATL::SafeArray<FLOAT> owned;
    owned.Attach(array);
    SAFEARRAY* list = nullptr;
    hr = MakeChannelList(ChInfo, &list);
    if (FAILED(hr)) return hr;
    struct ListGuard {
      SAFEARRAY* p;
      ~ListGuard() { SafeArrayDestroy(p); }
    } listGuard{list};

    const double dt = (EndTime - StartTime) / (Count - 1);
    Columns columns(static_cast<float*>(array->pvData), Count, StartTime, dt);
    std::vector<double> values;
    bool firstSet = true;
    // Interpolation keeps the previous sample across reads and norm sets.
    double tq = 0.0, vq = VoidValue();
    bool havePrevious = false;
    HNormFacts set;
    while (hnorm && columns.Remain()) {
      hr = HNormFactsOf(hnorm, &set);
      if (FAILED(hr)) return hr;
      if (EndTime < set.startTime) break;
      const double x = set.xStep;
      const int64_t length = set.length;
      if (!(x > 0.0) || !std::isfinite(x)) break;
      // Columns before the norm set's first sample stay void.
      const bool interpolate = dt < x;
      if (!interpolate) {
        while (columns.Remain() && columns.Time() < set.startTime) columns.Close();
      }
      double first = firstSet ? std::floor((columns.Time() - set.startTime) / x) : 0.0;
      if (!(first > 0.0)) first = 0.0;
      const int64_t p0 = static_cast<int64_t>(std::min<double>(first, static_cast<double>(length)));
      int64_t p = p0;
      double tp = set.startTime + p * x;

      if (!interpolate) {
        const double ratio = std::floor(dt / x);
        LONG reduction = static_cast<LONG>(std::min(ratio, 2147483647.0)) / 2;
        ChGrp->GetBestReductionFactor(set.index, &reduction);
        const bool pairs = reduction >= 2;
        const LONG step = pairs ? reduction : 1;
        while (p < length && columns.Remain()) {
          const int64_t want = pairs ? std::min<int64_t>(kDisplayRead, (length - p - 1) / step + 1)
                                     : std::min<int64_t>(kDisplayRead, length - p);
          int64_t items = 0;
          hr = ReadScaled(ChGrp, &list, set.index, p + 1, want, pairs ? reduction : 1, &values, &items);
          if (items == 0) return FAILED(hr) ? hr : S_OK;
          for (int64_t i = 0; i < items && columns.Remain(); ++i) {
            if (pairs)
              columns.Fold(values[2 * i], values[2 * i + 1]);
            else
              columns.Fold(values[i], values[i]);
            tp += step * x;
            p += step;
            if (columns.Time() < tp) columns.Close();
          }
          if (items < want) break;
        }
      } else {
        // The previous sample of a later set is the last of the set before.
        int64_t have = 0;  // samples of this set read into values from p on
        int64_t base = p;
        auto sampleAt = [&](int64_t position, double* value) -> bool {
          if (position >= length) return false;
          if (position < base || position >= base + have) {
            base = position;
            hr = ReadScaled(ChGrp, &list, set.index, position + 1, std::min<int64_t>(kDisplayRead, length - position),
                            1, &values, &have);
            if (have == 0) return false;
          }
          *value = values[static_cast<size_t>(position - base)];
          return true;
        };
        double vp = 0.0;
        if (!sampleAt(p, &vp)) return FAILED(hr) ? hr : S_OK;
        if (!havePrevious) {
          tq = tp;
          vq = vp;
          havePrevious = true;
        }
        bool setDone = false;
        while (columns.Remain() && !setDone) {
          while (columns.Time() > tp) {
            double next = 0.0;
            if (!sampleAt(p + 1, &next)) {
              setDone = true;
              break;
            }
            tq = tp;
            vq = vp;
            ++p;
            tp += x;
            vp = next;
          }
          if (setDone) break;
          double value = VoidValue();
          if (!IsVoidValue(vq) && !IsVoidValue(vp))
            value = tp == tq ? vp : vq + (columns.Time() - tq) * (vp - vq) / (tp - tq);
          columns.Set(value);
        }
        // The last sample of this set is the previous one of the next.
        tq = tp;
        vq = vp;
      }
      firstSet = false;
      hnorm = nullptr;
      if (set.index + 1 > sets || FAILED(hnorms->get_Item(set.index + 1, &hnorm))) break;
    }
    columns.Finish();
    if (columns.Produced() == 0) return S_OK;
    SAFEARRAY* done = owned.Detach();
    if (columns.Produced() < Count) CutLastRange(done, static_cast<ULONG>(columns.Produced()));
    *Result = done;
    return S_OK;
  });
}
