// The data path of DataSourceBase: cutting a time range into segments, the
// value at a time, and the reader and segment of the plain source. Compiled
// with -ffp-contract=off: scaled values are the formulas as written.
#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "model/channels.h"
#include "model/data_path_rules.h"
#include "model/data_sweeps.h"
#include "model/data_segment.h"
#include "model/data_source.h"
#include "model/linearization.h"
#include "model/recorder_sweeps.h"
#include "model/safe_array_wrapper.h"
#include "model/vnorm.h"
#include "model/xml_helpers.h"
#include "runtime/diagnostics.h"

namespace sorv::model {

namespace {

// The tolerance of time comparisons that decide sample alignment: 2^-52.
constexpr double kEpsilon = 2.220446049250313e-16;
// The end of the last VNorm entry: always beyond the range.
constexpr double kLastEntryEndForNegativeRange = 1e10;

// The larger of two times, a NaN one left out.
double Larger(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return std::max(a, b);
}

bool UsableInterval(double interval) { return std::isfinite(interval) && interval > 0; }

// One sweep as the data path reads it: an item of the recorder's list, or
// one of the source's own sweeps.
struct PathSweep {
  CModelPtr<DataRecorderSweepBase> item;
  CModelPtr<DataSweepBase> own;

  explicit operator bool() const { return item || own; }
  SweepTiming Timing() const { return item ? item->GetTiming() : own->GetTiming(); }
  // The recording time of its last sample (its start when it has none).
  double End() const { return item ? item->GetEndTime() : own->GetFieldEnd(); }
  // The reader that serves the source in it, with a reference: the
  // source's (CreateReader) for a recorder's item, the sweep's own reader
  // for an own sweep.
  CRefCountedPtr<DataReaderBase> Reader(DataSourceBase& source) const {
    return item ? source.CreateReader(item) : own->GetReader();
  }
  // The reader's number of the sample before the sweep's first: the item's
  // first-sample offset; for an own sweep the reader's index of its start,
  // as the segments count (kNoSample when the reader has none).
  int64_t ReaderBase(DataReaderBase& reader, const SweepTiming& timing) const {
    return item ? timing.firstSampleOffset : reader.SampleIndexAtTime(timing.start);
  }
};

// The sweeps the data path of a source walks: the source's own when it keeps
// a collection of them (AddSweep), else its channel's list of its type.
class PathSweeps {
 public:
  PathSweeps(DataSourceBase& source, DataChannelBase* channel) : own_(source.FindOwnSweeps()) {
    if (own_ == nullptr && channel != nullptr) list_ = channel->GetSweepList(source.GetSourceType());
  }
  bool empty() const { return own_ == nullptr && list_ == nullptr; }
  // Sweep n (from 1); none outside the list.
  PathSweep Get(LONG n) const {
    PathSweep sweep;
    if (own_)
      sweep.own = own_->GetSweep(n);
    else if (list_)
      sweep.item = list_->GetSweep(n);
    return sweep;
  }
  // The sweep that holds recording time t: the first that ends at or after
  // it, when that is also the last that starts at or before it; none when
  // t lies before, between or after the sweeps.
  PathSweep Holding(double t) const {
    PathSweep sweep;
    if (own_) {
      DataSweepBase* found = own_->FindSweepEndingAfter(t);
      if (found && found == own_->FindSweepStartingBefore(t)) sweep.own = found;
    } else if (list_) {
      DataRecorderSweepBase* found = list_->FindSweepEndingAfter(t);
      if (found && found == list_->FindSweepStartingBefore(t)) sweep.item = found;
    }
    return sweep;
  }

 private:
  DataSweepsBase* own_;
  DataRecorderSweepsBase* list_ = nullptr;
};

// The cut of one Data call: the walk over the VNorm entries and the relation
// state carry over from sweep to sweep.
class SegmentCutter {
 public:
  SegmentCutter(DataSourceBase& source, DataChannelBase& channel, DataSegmentsBase& segments, double start,
                double end)
      : source_(source), segments_(segments), rules_(source.GetDataPathRules()), start_(start), end_(end),
        shift_(channel.GetTimeShift()) {}

  void Run(const PathSweeps& sweeps, LONG count) {
    cur_ = source_.GetVNorm(0);
    next_ = source_.GetVNorm(1);
    first_ = cur_;
    from0_ = std::isnan(EntryStart(cur_)) || rules_.firstEntryServesEarlierSamples
                 ? start_
                 : std::max(EntryStart(cur_), start_);
    if (PathSweep first = sweeps.Get(1)) bound_ = first.Timing().start - shift_;
    for (LONG i = 1; i <= count; ++i) {
      PathSweep sweep = sweeps.Get(i);
      if (!sweep) break;
      if (!CutSweep(sweep)) break;
    }
  }

 private:
  // An entry's start as a source time.
  double EntryStart(const CDataVNorm* entry) const { return entry->StartTime - shift_; }

  // The end of the current entry's samples in a sweep of timing, when the
  // next entry starts at nextStart: one interval before the next entry's
  // first sample.
  double EntryEnd(const SweepTiming& timing, double nextStart) const {
    const double dt = timing.interval;
    if (rules_.entryServesSampleAfterItsStart) {
      // The next entry serves every sample from the first at or after its
      // start on, whether or not that sample lies in this sweep.
      const double k = std::ceil((nextStart - (timing.start - shift_)) / dt - rules_.grid.tolerance);
      return timing.start - shift_ + (k - 1) * dt;
    }
    const double t = AlignToSample(timing, nextStart, false, shift_, rules_.grid);
    return std::fabs(t - nextStart) < kEpsilon || t == nextStart ? nextStart - dt : nextStart;
  }

  // Cuts one sweep; false when the walk ends here.
  bool CutSweep(const PathSweep& sweep) {
    const SweepTiming timing = sweep.Timing();
    const double sweepStart = timing.start - shift_;
    const double sweepEnd = sweep.End() - shift_;
    const int64_t samples = timing.Samples();
    const bool contributes = rules_.closedRanges
                                 ? sweepEnd >= from0_ && end_ >= sweepStart
                                 : (sweepEnd > from0_ && end_ > sweepStart) || (sweepEnd == from0_ && samples == 1);
    if (!contributes) return !(sweepStart > end_);
    const double dt = timing.interval;
    if (!UsableInterval(dt)) {
      // Such a sweep would give no sample times, or endless ones.
      SORV_ASSERT_MESSAGE(runtime::kAssertInput, "Sweep with a sample interval of %g skipped", dt);
      return true;
    }
    if (samples <= 0) return true;
    reader_.Release();
    readerMade_ = false;
    double from = std::max(from0_, sweepStart);
    const double to = std::min(end_, sweepEnd);
    // A first sample that lies before the bound by less than this still
    // counts as at or after it.
    const double boundTolerance = rules_.entryServesSampleAfterItsStart ? rules_.grid.tolerance * dt : kEpsilon;
    for (;;) {
      double pieceEnd = to;
      const double vnEnd = next_                 ? EntryEnd(timing, EntryStart(next_))
                           : end_ < 0            ? kLastEntryEndForNegativeRange
                                                 : 2 * std::fabs(end_) + 10;
      const CDataVNorm* entry = cur_;
      bool further = false;
      if (to > vnEnd) {
        pieceEnd = vnEnd;
        cur_ = next_;
        ++k_;
        next_ = source_.GetVNorm(k_ + 1);
        further = true;
      }
      if (from > vnEnd) {
        // The entry ends before the range reaches it.
      } else if (entry->Valid == 0) {
        from = pieceEnd + dt;
      } else {
        if (!(rules_.firstEntryServesEarlierSamples && entry == first_)) bound_ = Larger(bound_, EntryStart(entry));
        double first = AlignToSample(timing, from, false, shift_, rules_.grid);
        if (bound_ - first >= boundTolerance) first += dt;
        const double last = AlignToSample(timing, pieceEnd, true, shift_, rules_.grid);
        if (last < first) {
          from = last + dt;
        } else {
          int64_t count = SampleCountBetween(timing, sweepEnd, first, last);
          for (int chunk = 0; count > 0; ++chunk) {
            const int64_t m = std::min(count, kMaxSegmentSamples);
            // A reader that holds fewer samples has nothing for later chunks.
            if (!MakeSegment(sweep, *entry, first, dt, m, chunk)) break;
            count -= m;
            first += static_cast<double>(m) * dt;
          }
          prevEnd_ = last;
          prevInterval_ = dt;
          from = last + dt;
        }
      }
      if (!further) return true;
    }
  }

  // Makes one segment of m samples at first; false when the reader cut it
  // short.
  bool MakeSegment(const PathSweep& sweep, const CDataVNorm& entry, double first, double dt, int64_t m, int chunk) {
    DataSegmentBase* segment = source_.CreateSegment(&segments_);
    if (segment == nullptr) ATL::AtlThrow(E_OUTOFMEMORY);
    CModelPtr<DataSegmentBase> created = CModelPtr<DataSegmentBase>::Adopt(segment);
    if (!segments_.Add(segment)) ATL::AtlThrow(E_OUTOFMEMORY);
    segment->SetDisplayRange(entry.DisplayFrom, entry.DisplayTo);
    segment->SetYScaling(entry.Y0, entry.YStep, entry.Y0User, entry.YStepUser, entry.Y0Intern, entry.YStepIntern);
    segment->SetFloatSamples(rules_.floats);
    if (entry.Linearization) {
      LONG type = 0;
      ULONG bytes = 0;
      entry.Linearization->GetType(&type);
      entry.Linearization->GetDataSize(&bytes);
      std::vector<double> values((bytes + 7) / 8);
      if (bytes > 0) entry.Linearization->GetData(values.data(), bytes);
      segment->SetLinearization(type, bytes, values.data());
    }
    if (!readerMade_) {
      reader_ = sweep.Reader(source_);
      readerMade_ = true;
    }
    segment->SetReader(reader_);
    segment->SetTimeShift(shift_);
    segment->SetTiming(first, dt, static_cast<LONG>(m));
    if (chunk >= 1) {
      segment->SetRelationToPrevious(SegmentRelation_Continuous);
    } else if (!std::isnan(prevEnd_)) {
      const double k = rules_.continuationIntervals;
      if (first <= prevEnd_ + k * prevInterval_ || first <= prevEnd_ + k * dt)
        segment->SetRelationToPrevious(first > prevEnd_ ? SegmentRelation_Continuous : SegmentRelation_Overlapped);
    }
    return segment->GetSampleCount() == m;
  }

  DataSourceBase& source_;
  DataSegmentsBase& segments_;
  const DataPathRules& rules_;
  const double start_, end_, shift_;
  const CDataVNorm* first_ = nullptr;
  const CDataVNorm* cur_ = nullptr;
  const CDataVNorm* next_ = nullptr;
  int k_ = 0;
  double from0_ = 0;
  double bound_ = UnsetDouble();
  double prevEnd_ = UnsetDouble();
  double prevInterval_ = UnsetDouble();
  // The reader of the sweep in hand, made with its first segment.
  CRefCountedPtr<DataReaderBase> reader_;
  bool readerMade_ = false;
};

// The VNorm entry of the source in force at recording time t: the last of
// the leading entries whose start is not later than t (a NaN start is not
// later); null when the first starts after t.
const CDataVNorm* EntryInForce(DataSourceBase& source, double t) {
  const CDataVNorm* inForce = nullptr;
  for (int i = 0;; ++i) {
    const CDataVNorm* entry = source.GetVNorm(i);
    if (entry == nullptr || entry->StartTime > t) return inForce;
    inForce = entry;
  }
}

// One element of a read array as a double.
double ElementAt(const CSafeArrayWrapper& values, size_t i, bool* known) {
  *known = true;
  const void* data = values.data();
  switch (values.ElementType()) {
    case VT_I2: return static_cast<const int16_t*>(data)[i];
    case VT_I4: return static_cast<const int32_t*>(data)[i];
    case VT_I8: return static_cast<double>(static_cast<const int64_t*>(data)[i]);
    case VT_R4: return static_cast<const float*>(data)[i];
    case VT_R8: return static_cast<const double*>(data)[i];
    default: *known = false; return UnsetDouble();
  }
}

}  // namespace

// ---- Data ---------------------------------------------------------------------------

STDMETHODIMP DataSourceBase::Data(DOUBLE StartTime, DOUBLE EndTime, VARIANT* Data) {
  if (Data == nullptr) return ReportError(E_POINTER);
  VariantInit(Data);
  if (!(StartTime <= EndTime)) return S_OK;
  return ATL::ComGuard([&]() -> HRESULT {
    ATL::ComPtr<IDataSweeps> sweeps;
    get_Sweeps(&sweeps);
    LONG count = 0;
    if (!sweeps || FAILED(sweeps->get_Count(&count)) || count <= 0) return S_OK;
    DataChannelBase* channel = parent_;
    if (channel == nullptr || GetVNorm(0) == nullptr) return S_OK;
    const PathSweeps walked(*this, channel);
    DataSourceSegmentsContainer* container = DataSourceSegmentsContainer::Create(this);
    if (container == nullptr) return E_OUTOFMEMORY;
    // The container's creation reference goes on every path.
    std::unique_ptr<DataSegmentsContainerBase, void (*)(DataSegmentsContainerBase*)> created(
        container, [](DataSegmentsContainerBase* c) { c->ReleaseCreation(); });
    DataSegmentsBase* segments = container->GetCollection();
    if (!walked.empty()) SegmentCutter(*this, *channel, *segments, StartTime, EndTime).Run(walked, count);
    IDataSegments* face = segments;
    IDataSegments* result = nullptr;
    const HRESULT hr = face->QueryInterface(IID_IDataSegments, reinterpret_cast<void**>(&result));
    if (FAILED(hr)) return hr;
    Data->vt = VT_DISPATCH;
    Data->pdispVal = result;
    return S_OK;
  });
}

// ---- The value at a time ---------------------------------------------------------------

double DataSourceBase::SampleTimeAtOrBefore(const SweepTiming& timing, double t, const SampleGrid& grid) {
  double ts = AlignToSample(timing, t, false, 0.0, grid);
  if (ts > t) ts -= timing.interval;
  return ts;
}

bool DataSourceBase::ReadAround(DataReaderBase* reader, const SweepTiming& timing, double ts, VARIANT* values) {
  return ReadAround(reader, timing, timing.firstSampleOffset, ts, values);
}

bool DataSourceBase::ReadAround(DataReaderBase* reader, const SweepTiming& timing, int64_t base, double ts,
                                VARIANT* values) {
  const int64_t index = SampleIndexAtTime(timing, ts);
  const int64_t own = timing.Samples();
  // The sweep's own samples follow the base: compare with them, not with
  // the reader's count.
  if (index == kNoSample || base < 0 || index + 1 > own) return false;
  const int64_t first = index + 1 + base;
  const int32_t count = index + 1 < own ? 2 : 1;
  return SUCCEEDED(reader->ReadData(DataSourceResultType_Double64, first, count, 1, first + count - 1, nullptr,
                                    values));
}

STDMETHODIMP DataSourceBase::GetValueAtTime(DOUBLE Time, VARIANT* Data) {
  if (Data == nullptr) return ReportError(E_POINTER);
  VariantInit(Data);
  ATL::ComGuard([&] {
    const PathSweeps walked(*this, parent_);
    if (walked.empty()) return;
    const DataPathRules& rules = GetDataPathRules();
    const double t = Time + GetTimeShift();
    const PathSweep sweep = walked.Holding(t);
    if (!sweep) return;
    CRefCountedPtr<DataReaderBase> reader = sweep.Reader(*this);
    if (!reader) return;
    const CDataVNorm* entry = EntryInForce(*this, t);
    if (entry == nullptr || entry->Valid == 0) return;
    const SweepTiming timing = sweep.Timing();
    const double ts = SampleTimeAtOrBefore(timing, t, rules.grid);
    if (std::isnan(ts) || entry->StartTime > ts) return;
    VARIANT read;
    VariantInit(&read);
    if (!ReadAround(reader, timing, sweep.ReaderBase(*reader, timing), ts, &read)) {
      VariantClear(&read);
      return;
    }
    CSafeArrayWrapper values;
    if (!values.Attach(&read)) {
      VariantClear(&read);
      return;
    }
    if (values.Count() == 0) return;
    std::unique_ptr<CLinearization> linearization;
    if (entry->Linearization) {
      LONG type = 0;
      ULONG bytes = 0;
      entry->Linearization->GetType(&type);
      entry->Linearization->GetDataSize(&bytes);
      std::vector<BYTE> data(bytes);
      if (bytes > 0) entry->Linearization->GetData(data.data(), bytes);
      linearization = CreateLinearization(type, data.data(), bytes);
    }
    // Floating-point samples (sample kind 2 of the reader's format word) of
    // a format whose floats are physical values are handed out as stored
    // (and linearized), as the segments' scaled reads do.
    const uint32_t format = reader->GetSampleFormat();
    const bool physical = rules.floats == FloatSamples::kPhysical && format != kNoSampleFormat &&
                          DataReaderBase::SampleTypeOfFormat(format) == 2 &&
                          (values.ElementType() == VT_R4 || values.ElementType() == VT_R8);
    auto scaled = [&](size_t i) {
      bool known = false;
      const double x = ElementAt(values, i, &known);
      if (!known) return UnsetDouble();
      const double y = physical ? x : x * entry->YStep + entry->Y0;
      return linearization ? linearization->Forward(y) : y;
    };
    const double p = scaled(0);
    if (std::isnan(p)) return;
    double value = p;
    if (values.Count() > 1) {
      const double q = scaled(1);
      if (!std::isnan(q)) value = p + (q - p) * (t - ts) / timing.interval;
    }
    Data->vt = VT_R8;
    Data->dblVal = value;
  });
  return S_OK;
}

// ---- Reader and segment --------------------------------------------------------------

CRefCountedPtr<DataReaderBase> DataSourceBase::CreateReader(DataRecorderSweepBase* sweep) {
  CRefCountedPtr<DataReaderBase> reader;
  if (parent_ == nullptr) return reader;
  DataReaderBase* made = nullptr;
  parent_->GetDataReader(&made, GetSourceType(), sweep);
  reader.Attach(made);  // GetDataReader handed over one reference
  return reader;
}

DataSegmentBase* DataSourceBase::CreateSegment(DataSegmentsBase* segments) {
  return ParentChildImpl<DataSegmentBase, DataSegmentsBase>::Create(segments);
}

}  // namespace sorv::model
