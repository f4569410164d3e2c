// Saving a recording that cannot save itself: Save Recording (by CLSID)
// copies an SZRF recording of 2 recorders x 8 channels x N samples (10
// million unless SORV_COPIER_BENCH_SAMPLES says otherwise), its own saver
// hidden, through the writer stand-in into a new file of doubles. Peers in
// the same run: pwrite of the same doubles in the copier's blocks (the
// limit) and the recording's own SZRF save of the same request. Prints
// samples per second of each and the ratios, then the peak memory of one
// run of each in a child process beside that of a child that does nothing
// (the copy holds one block of 0x100000 doubles at a time, never a channel).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/atl.h"
#include "platform/com.h"
#include "platform/utf.h"
#include "child_peak.h"
#include "ratio_reporter.h"
#include "testing/child_process.h"
#include "testing/recording_without_saver.h"
#include "testing/szrf_fixture.h"

namespace {

using ATL::Bstr;
using ATL::ComPtr;
using namespace sorv::testing;

// {EC8A08C8-998F-4092-8D73-22C96EFB78EA}: the Save Recording class.
constexpr CLSID kSaveRecording = {0xEC8A08C8, 0x998F, 0x4092, {0x8D, 0x73, 0x22, 0xC9, 0x6E, 0xFB, 0x78, 0xEA}};
constexpr int kRecorders = 2;
constexpr int kChannels = 8;
constexpr int64_t kBlock = 0x100000;

int64_t Samples() {
  const char* text = std::getenv("SORV_COPIER_BENCH_SAMPLES");
  const long long value = text ? std::atoll(text) : 0;
  return value > 0 ? value : 10000000;
}

struct Setup {
  Setup() : servers(std::make_unique<SzrfServers>()) {
    if (!servers->ok() || RunTool("regsvr", {"/s", BinFolder() + "/libSZRFRecordingWriter.so"}).exitCode != 0) {
      std::fprintf(stderr, "registration failed: %s\n", servers->log().c_str());
      std::abort();
    }
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    SzrfRecording recording = WideRecording(kChannels, samples);
    SzrfRecorder second = recording.mainframes[0].recorders[0];
    second.physicalName = u"Recorder2";
    second.name = u"Recorder B";
    second.serial = u"S2";
    second.group = u"Group B";
    recording.mainframes[0].recorders.push_back(second);
    source = folder.File("source.szrf");
    WriteSzrf(source, recording);
    ComPtr<IRecordingLoader> loader;
    if (FAILED(CoCreateInstance(CLSID_SZRFLoader, nullptr, CLSCTX_INPROC_SERVER, IID_IRecordingLoader,
                                reinterpret_cast<void**>(&loader))) ||
        FAILED(loader->LoadRecording(Bstr(platform::ToUtf16(source).c_str()), &recording_)))
      std::abort();
  }
  // Saves the whole recording (or its copy without the saver) to target.
  HRESULT Save(bool copy, const std::string& target) {
    ComPtr<ISaveRecording> save;
    HRESULT hr = CoCreateInstance(kSaveRecording, nullptr, CLSCTX_INPROC_SERVER, IID_ISaveRecording,
                                  reinterpret_cast<void**>(&save));
    if (FAILED(hr)) return hr;
    save->put_Filename(Bstr(platform::ToUtf16(target).c_str()));
    ComPtr<ISaveSegment> segment;
    save->CreateSegment(SaveSegmentType_TimeArea, &segment);
    segment->put_AreaStartTime(-1e9);
    segment->put_AreaEndTime(1e9);
    save->put_DataType(SaveDataType_Continuous);
    hr = save->Save(copy ? WithoutSaver(recording_) : recording_, nullptr);
    std::remove(target.c_str());
    return hr;
  }

  const int64_t samples = Samples();
  TempDir folder;
  std::unique_ptr<SzrfServers> servers;
  std::string source;
  ComPtr<IRecording> recording_;
};

Setup& Shared() {
  static Setup setup;
  return setup;
}

void Count(benchmark::State& state, int64_t samples) {
  state.SetBytesProcessed(state.iterations() * kRecorders * kChannels * samples * int64_t{sizeof(double)});
  state.counters["samples_per_second"] = benchmark::Counter(
      static_cast<double>(state.iterations() * kRecorders * kChannels * samples), benchmark::Counter::kIsRate);
}

void BM_CopyThroughWriter(benchmark::State& state) {
  Setup& setup = Shared();
  for (auto _ : state)
    if (FAILED(setup.Save(true, setup.folder.File("copy.szrf")))) state.SkipWithError("copy failed");
  Count(state, setup.samples);
}

void BM_OwnSave(benchmark::State& state) {
  Setup& setup = Shared();
  for (auto _ : state)
    if (FAILED(setup.Save(false, setup.folder.File("own.szrf")))) state.SkipWithError("save failed");
  Count(state, setup.samples);
}

// The same doubles written with pwrite, one block at a time per channel.
// False when a write fell short.
bool PwriteDoubles(Setup& setup) {
  const std::string path = setup.folder.File("limit.bin");
  std::vector<double> block(kBlock, 1.5);
  bool ok = true;
  const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
  off_t at = 0;
  for (int c = 0; c < kRecorders * kChannels; ++c)
    for (int64_t first = 0; first < setup.samples; first += kBlock) {
      const size_t bytes = static_cast<size_t>(std::min(kBlock, setup.samples - first)) * sizeof(double);
      if (::pwrite(fd, block.data(), bytes, at) != static_cast<ssize_t>(bytes)) ok = false;
      at += static_cast<off_t>(bytes);
    }
  ::close(fd);
  std::remove(path.c_str());
  return ok;
}

void BM_PwriteDoubles(benchmark::State& state) {
  Setup& setup = Shared();
  for (auto _ : state)
    if (!PwriteDoubles(setup)) state.SkipWithError("pwrite");
  Count(state, setup.samples);
}

BENCHMARK(BM_PwriteDoubles)->Iterations(2)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_OwnSave)->Iterations(2)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_CopyThroughWriter)->Iterations(2)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Peaks first: a heap that earlier runs left grown would hide what a run adds.
  using sorv::bench::ChildPeakKiB;
  Setup& setup = Shared();
  const double idle = ChildPeakKiB([] {}) / 1024.0;
  const double pwrite = ChildPeakKiB([&] { PwriteDoubles(setup); }) / 1024.0;
  // A failed run says so: its peak would mean nothing.
  const auto run = [&](bool copy, const char* name) {
    const HRESULT hr = setup.Save(copy, setup.folder.File(name));
    if (FAILED(hr)) std::fprintf(stderr, "%s failed: 0x%08X\n", name, static_cast<unsigned>(hr));
  };
  const double own = ChildPeakKiB([&] { run(false, "own.szrf"); }) / 1024.0;
  const double copy = ChildPeakKiB([&] { run(true, "copy.szrf"); }) / 1024.0;
  sorv::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n");
  reporter.PrintRatio("copy vs pwrite", "BM_CopyThroughWriter", "BM_PwriteDoubles", 0.25);
  reporter.PrintRatio("copy vs own save", "BM_CopyThroughWriter", "BM_OwnSave", 0.15);
  std::printf("peak memory: idle %.0f MiB, pwrite %.0f MiB, own save %.0f MiB, copy %.0f MiB\n", idle, pwrite, own,
              copy);
  benchmark::Shutdown();
  return 0;
}
