// Test support of the data path's sources and segments: readers whose
// sample numbers follow a sweep's timing, a normalization calculator made by
// the tests and registered for the calculator's class, a recording with one
// channel to hang sources, sweeps and VNorm entries on, and short forms of
// the interface calls the tests make.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "RecordingLoaders.h"
#include "model/recording_model.h"
#include "reader_test_support.h"
#include "test_recording.h"

namespace sorv::model::test {

// A memory reader of one sweep: sample k (from 1) is at start + (k - 1 -
// offset) x interval, the first `offset` samples lying before the sweep.
template <class T>
class SweepReader : public MemoryReader<T> {
 public:
  SweepReader(std::vector<T> samples, double start, double interval, int64_t offset = 0)
      : MemoryReader<T>(std::move(samples)), start_(start), interval_(interval), offset_(offset) {}
  int64_t SampleIndexAtTime(double time) override {
    int64_t count = 0;
    this->GetSampleCount(&count);
    const int64_t own = model::SampleIndexAtTime(SweepTiming{start_, interval_, count, offset_}, time);
    return own == kNoSample ? kNoSample : own + offset_;
  }

 private:
  double start_, interval_;
  int64_t offset_;
};

template <class T>
CRefCountedPtr<SweepReader<T>> MakeSweepReader(std::vector<T> samples, double start, double interval,
                                               int64_t offset = 0) {
  return new CRefCountedObjectImpl<SweepReader<T>>(std::move(samples), start, interval, offset);
}

// n values from `from` on, `step` apart.
std::vector<int16_t> Ramp(int n, int16_t from = 0, int16_t step = 1);

// A reader with no samples, for tests that need a reader of a kind or a
// count of their own.
class StubReader : public DataReaderBase {
 public:
  HRESULT ReadData(DataSourceResultType, int64_t, int32_t, int32_t, int64_t, IDataSegment*, VARIANT* out) override {
    VariantInit(out);
    return S_OK;
  }
  int64_t SampleIndexAtTime(double) override { return 0; }
  HRESULT BestReductionFactor(int32_t*) override { return S_OK; }
  bool GetSampleCount(int64_t*) override { return false; }
};

// Expects source->GetUTCTime to set every output to the unset start (year
// and day 0, NaN seconds, not valid), whatever they held.
void ExpectUnsetUtc(IDataSrc* source);

// A normalization calculator made by the tests: the framework's
// characteristic of the numbers it is given. Counts its array calls.
class TestNormCalculator final : public INormCalculator {
 public:
  STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override;
  STDMETHOD_(ULONG, AddRef)() override { return ++refs_; }
  STDMETHOD_(ULONG, Release)() override;
  STDMETHOD(GetTypeInfoCount)(UINT* count) override;
  STDMETHOD(GetTypeInfo)(UINT, LCID, ITypeInfo** info) override;
  STDMETHOD(GetIDsOfNames)(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  STDMETHOD(Invoke)(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return E_NOTIMPL;
  }
  STDMETHOD(SetLinearizationInfo)(NormalizationType normType, SAFEARRAY* info) override;
  STDMETHOD(NormalizeSamples)(SAFEARRAY** pVals) override;
  STDMETHOD(NormalizeSample)(double dSample, double* dResult) override;
  STDMETHOD(DenormalizeSamples)(SAFEARRAY** pVals) override;
  STDMETHOD(DenormalizeSample)(double dSample, double* dResult) override;

  // NormalizeSamples calls of every test calculator.
  static std::atomic<int> normalizeCalls;

 private:
  std::atomic<ULONG> refs_{0};
  std::unique_ptr<CLinearization> linearization_;
};

// Registers a class object of TestNormCalculator for CLSID_ComNormCalculator
// (and initialises COM on the thread) while it lives.
class RegisteredNormCalculator {
 public:
  RegisteredNormCalculator();
  ~RegisteredNormCalculator();

 private:
  DWORD cookie_ = 0;
};

// The linearization record of a type and its numbers (file layout).
std::vector<BYTE> LinearizationRecord(LONG type, const std::vector<double>& values);

// One segment of a Data answer, as a client sees it.
struct SegmentRow {
  double start, end;
  LONG count;
  SegmentRelation relation;
  bool operator==(const SegmentRow&) const = default;
};
std::ostream& operator<<(std::ostream& out, const SegmentRow& row);

// The segment collection of source->Data(a, b); null when the answer holds
// none (*empty tells whether it was VT_EMPTY).
ComPtr<IDataSegments> SegmentsOf(IDataSrc* source, double a, double b, bool* empty = nullptr);
// The rows of source->Data(a, b).
std::vector<SegmentRow> Rows(IDataSrc* source, double a, double b);
// Segment n (from 1) of source->Data(a, b).
ComPtr<IDataSegment> SegmentOf(IDataSrc* source, double a, double b, LONG n = 1);
// segment->Waveform(...) as doubles (any numeric element type widened).
std::vector<double> WaveformOf(IDataSegment* segment, DataSourceResultType type, LONG first, LONG count,
                               LONG reduction = 1);
// The doubles of a numeric array VARIANT.
std::vector<double> NumbersOf(const VARIANT& value);

// A recording with recorder R and channel "c" (index 1, unit "V") whose data
// the tests lay out.
class SourceTest : public CountedModelTest {
 protected:
  void Build() override;
  void Reset() override;
  // A sweep of the list of type whose reader (for the channel) holds the
  // samples, the first `offset` of them before the sweep's start.
  template <class T>
  TestSweep* AddData(LONG type, double start, double interval, std::vector<T> samples, int64_t offset = 0,
                     DataChannelBase* channel = nullptr) {
    channel = channel ? channel : channel_;
    const int64_t count = static_cast<int64_t>(samples.size());
    // The sweep gets its offset and reader before it is published: a writer
    // thread must never show a sweep whose samples cannot be read yet.
    return AddSweep(recorder_, type, start, interval, count, nullptr, [&](TestSweep* sweep) {
      if (offset > 0) sweep->SetFirstSampleOffset(offset, start);
      sweep->CacheReader(channel->GetIndex() - 1, MakeSweepReader(std::move(samples), start, interval, offset));
    });
  }
  // A VNorm entry of the channel from start (recording time).
  void AddEntry(double start, double y0 = 0.0, double yStep = 1.0, bool valid = true,
                const std::vector<BYTE>& linearization = {}, DataChannelBase* channel = nullptr);
  // A source of class Source in the slot of type.
  template <class Source = DataSourceBase, class... Args>
  Source* AddTypedSource(LONG type, Args... args) {
    auto* source = ParentChildImpl<Source, DataChannelBase>::Create(channel_, args...);
    source->SetSourceType(type);
    channel_->SetDataSource(type, source);
    return source;
  }
  IDataSrc* Face(DataSourceBase* source) { return source; }

  ComPtr<TestRecordingObject> recording_;
  TestRecorder* recorder_ = nullptr;
  TestChannel* channel_ = nullptr;
};

}  // namespace sorv::model::test
