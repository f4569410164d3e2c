// The data path where threads meet: clients read Data, Waveform and values
// of one channel while a live-style writer adds sweeps, and the combined
// sources' lazy parts are made once however many threads ask at once.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "source_test_support.h"

namespace {

using namespace sorv::model;
using namespace sorv::model::test;

constexpr int kSweeps = 120;
constexpr int kSamples = 40;
constexpr double kSpacing = 100;

// Sweep k starts at k x kSpacing; its sample i holds k + i.
std::vector<int16_t> SweepValues(int k) {
  std::vector<int16_t> values(kSamples);
  for (int i = 0; i < kSamples; ++i) values[static_cast<size_t>(i)] = static_cast<int16_t>(k + i);
  return values;
}

class SourceThreads : public SourceTest {
 protected:
  void Build() override {
    SourceTest::Build();
    AddEntry(-1);
    sweeps_ = AddTypedSource(DataSourceSelect_Sweeps);
    continuous_ = AddTypedSource(DataSourceSelect_Continuous);
    AddData(DataSourceSelect_Continuous, 0, 1, std::vector<int16_t>(100, 7));
  }
  // Runs fn on n threads started together.
  template <class Fn>
  static void OnThreads(int n, Fn fn) {
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < n; ++t)
      threads.emplace_back([&, t] {
        ++ready;
        while (ready.load() < n) std::this_thread::yield();
        fn(t);
      });
    for (std::thread& thread : threads) thread.join();
  }
  DataSourceBase* sweeps_ = nullptr;
  DataSourceBase* continuous_ = nullptr;
};

TEST_F(SourceThreads, ClientsReadWhileAWriterAddsSweeps) {
  DataSourceBase* mixed = channel_->CreateMixedDataSource();
  std::atomic<bool> done{false};
  std::atomic<int> checked{0};
  std::thread writer([&] {
    for (int k = 1; k <= kSweeps; ++k) AddData(DataSourceSelect_Sweeps, k * kSpacing, 1, SweepValues(k));
    done = true;
  });
  OnThreads(3, [&](int t) {
    while (!done.load() || checked.load() < 3) {
      ComPtr<IDataSegments> segments = SegmentsOf(Face(t == 2 ? mixed : sweeps_), 0, 1e6);
      LONG count = 0;
      if (segments) segments->get_Count(&count);
      for (LONG i = 1; i <= count; ++i) {
        ComPtr<IDataSegment> segment;
        segments->get_Item(i, &segment);
        double start = 0;
        LONG n = 0;
        segment->XRange(&start, nullptr, nullptr, &n);
        if (start < kSpacing) continue;  // continuous data
        const int k = static_cast<int>(start / kSpacing);
        const std::vector<double> values = WaveformOf(segment, DataSourceResultType_Double64, 1, n);
        ASSERT_EQ(static_cast<size_t>(n), values.size());
        for (size_t j = 0; j < values.size(); ++j) ASSERT_EQ(k + static_cast<int>(j), values[j]);
      }
      Variant value;
      sweeps_->GetValueAtTime(kSpacing + 3, &value);
      if (value.vt == VT_R8) { EXPECT_EQ(4, value.dblVal); }
      if (done.load()) ++checked;
    }
  });
  writer.join();
  EXPECT_EQ(static_cast<size_t>(kSweeps), Rows(Face(sweeps_), 0, 1e6).size());
}

TEST_F(SourceThreads, LazyPartsOfCombinedSourcesAreMadeOnce) {
  recorder_->aba = true;
  AddData(DataSourceSelect_Sweeps, 200, 1, SweepValues(2));
  DataSourceBase* mixed = channel_->CreateMixedDataSource();
  std::vector<IDataSweeps*> seen(8, nullptr);
  OnThreads(8, [&](int t) {
    ComPtr<IDataSweeps> sweeps;
    Face(mixed)->get_Sweeps(&sweeps);
    LONG count = 0;
    sweeps->get_Count(&count);
    EXPECT_EQ(1, count);
    seen[static_cast<size_t>(t)] = sweeps.Get();
  });
  for (IDataSweeps* sweeps : seen) EXPECT_EQ(seen[0], sweeps) << "one container";
  ComPtr<IDataSweeps> sweeps;
  Face(mixed)->get_Sweeps(&sweeps);
  ComPtr<IUnknown> enumerator;
  sweeps->get__NewEnum(&enumerator);
  EXPECT_EQ(1u, Enumerate(enumerator).size()) << "one sweep";
}

// Threads asking for the default settings at once all get the same pair.
// (The cached pair was read without the lock while another thread stored
// it.)
TEST_F(SourceThreads, SweepSettingsAreReadAsAPair) {
  auto* container = ParentChildImpl<DataSweepsContainer, DataSourceBase>::Create(sweeps_);
  DataSweepsBase* collection = container->GetCollection();
  for (int k = 0; k < 20; ++k) {
    auto* sweep = ParentChildImpl<DataSweepBase, DataSweepsBase>::Create(collection);
    sweep->SetInfo(k * 10.0, 1.0, 5, 0, k * 10.0 + 1 + k % 3, TriggerSource_Manual, true);
    collection->Add(sweep);
    sweep->InternalRelease();
  }
  OnThreads(6, [&](int) {
    double duration = 0, position = 0;
    collection->GetSweepSettings(&duration, &position);
    EXPECT_EQ(3 + 3, duration);
    EXPECT_EQ(3, position);
  });
  container->ReleaseCreation();
}

}  // namespace
