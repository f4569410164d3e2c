// The live reader against its peers, in one run (the writer stand-in fills
// the recordings from scripts; the SZRF Loader follows them by CLSID):
//   latency from a block written (the writer's own data event, taken by a
//     sink of this program's beside the reader's) to the client's DataAdded
//     on the live channel, p50 and p99, against a bare handoff of a time
//     stamp from one thread to another (mutex and condition variable);
//   Waveform of a finished channel of 20 million int16 samples, live against
//     LoadRecording of the same file: full rate scaled to Double64, and
//     reduced by 1000 from the writer's level of 1000;
//   following 64 channels of 10 kHz in 10 ms blocks for 20 s of data
//     (written as fast as the writer goes): the worker's CPU time per second
//     of data, the queue (the lag of the announcements behind the writer at
//     each quarter and the drain after its end) and the memory against the
//     writer alone.
// Ratios: ours / the peer's for latencies (below 1 ours is faster), the
// peer's time / ours for Waveform (above 1 ours is faster).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "RecordingWriter.h"
#include "RecordingWriterControl.h"
#include "platform/atl.h"
#include "platform/com.h"
#include "platform/utf.h"
#include "ratio_reporter.h"
#include "testing/child_process.h"
#include "testing/event_sink.h"
#include "testing/szrf_fixture.h"

namespace {

using ATL::Bstr;
using ATL::ComPtr;
using ATL::Variant;
using namespace sorv::testing;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }

struct Servers {
  Servers() : szrf(std::make_unique<SzrfServers>()) {
    if (!szrf->ok() || RunTool("regsvr", {"/s", BinFolder() + "/libSZRFRecordingWriter.so"}).exitCode != 0) {
      std::fprintf(stderr, "registration failed: %s\n", szrf->log().c_str());
      std::abort();
    }
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  }
  TempDir folder;
  std::unique_ptr<SzrfServers> szrf;
};
Servers& Shared() {
  static Servers servers;
  return servers;
}

ComPtr<IRecordingLoader> Loader() {
  ComPtr<IRecordingLoader> loader;
  if (FAILED(CoCreateInstance(CLSID_SZRFLoader, nullptr, CLSCTX_INPROC_SERVER, IID_IRecordingLoader,
                              reinterpret_cast<void**>(&loader))))
    std::abort();
  return loader;
}

// A writer that ran `script` through its set-up into path.
struct Writer {
  ComPtr<IRWScriptControl> control;
  ComPtr<IUnknown> recording;
};
Writer Begin(const std::string& script, const std::string& path) {
  Writer writer;
  LONG line = 0;
  if (FAILED(CoCreateInstance(CLSID_RWFileWriter, nullptr, CLSCTX_ALL, IID_IRWScriptControl,
                              reinterpret_cast<void**>(&writer.control))) ||
      FAILED(writer.control->Load(Bstr(platform::ToUtf16(script)), &line)) ||
      FAILED(writer.control->Begin(Bstr(platform::ToUtf16(path)), &writer.recording))) {
    ComPtr<IErrorInfo> info;
    Bstr text;
    if (GetErrorInfo(0, &info) == S_OK && info) info->GetDescription(&text);
    std::fprintf(stderr, "script failed at line %d: %s\n", static_cast<int>(line),
                 platform::ToUtf8(text ? std::u16string(text) : std::u16string()).c_str());
    std::abort();
  }
  return writer;
}
// The writer's recorder 1 of mainframe 1.
ComPtr<IRWRecorder> FirstRecorder(IUnknown* writer) {
  ComPtr<IRWRecording> recording;
  ComPtr<IRWMainframe> mainframe;
  ComPtr<IRWRecorder> recorder;
  if (FAILED(writer->QueryInterface(IID_IRWRecording, reinterpret_cast<void**>(&recording))) ||
      FAILED(recording->GetMainframe(1, &mainframe)) || FAILED(mainframe->GetRecorder(1, &recorder)) || !recorder)
    std::abort();
  return recorder;
}
void WaitForTheWriter(IRWScriptControl* control) {
  VARIANT_BOOL finished = VARIANT_FALSE;
  if (FAILED(control->Wait(600000, &finished)) || finished == VARIANT_FALSE) std::abort();
}

ComPtr<IDataSrc> SourceOf(IRecording* recording, DataSourceSelect type, size_t channel = 0) {
  ComPtr<IDataSrc> source;
  if (FAILED(ChannelsOf(RecordersOf(recording).at(0)).at(channel)->get_DataSource(type, &source))) std::abort();
  return source;
}
void WaitStatic(IDataSrc* source) {
  DataSourceStatus status = DataSourceStatus_Dynamic;
  while (SUCCEEDED(source->get_Status(&status)) && status != DataSourceStatus_Static)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}
ComPtr<IDataSegment> FirstSegment(IDataSrc* source) {
  Variant data;
  ComPtr<IDataSegments> segments;
  ComPtr<IDataSegment> segment;
  if (FAILED(source->Data(-1e9, 1e9, &data)) || data.vt != VT_DISPATCH ||
      FAILED(data.pdispVal->QueryInterface(IID_IDataSegments, reinterpret_cast<void**>(&segments))) ||
      FAILED(segments->get_Item(1, &segment)))
    std::abort();
  return segment;
}

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())))];
}

// ---- Latency ------------------------------------------------------------------------------

constexpr int kLatencyBlocks = 300;

void Latency() {
  std::string script =
      "mainframe MF\nrecorder MF R\nchannel R A\nutc 2026 100 0\nmfutc MF 2026 100 0\n"
      "thread T\ntdc MF 0\nvnorm R 1 0 0 1\nsegment R 0 0.001\nsleep 300\n";
  for (int k = 1; k <= kLatencyBlocks; ++k)
    script += "block R 10\nprocessed R " + std::to_string(k * 0.01) + "\nsleep 10\n";
  script += "finish R\nend\n";
  Writer writer = Begin(script, Shared().folder.File("latency.szrf"));
  ComPtr<IRecording> live;
  if (FAILED(Loader()->LoadRecordingFromInterface(writer.recording.Get(), &live))) std::abort();
  ComPtr<IDataSrc> source = SourceOf(live, DataSourceSelect_Mixed);

  std::mutex lock;
  std::map<long, double> written;                   // channel total -> time
  std::vector<std::pair<double, double>> announced;  // range end -> time
  auto onWritten = [&](DISPID id, const DISPPARAMS& params) {
    if (id != 3 || params.cArgs != 3) return;
    const double now = Seconds(Clock::now());
    std::lock_guard<std::mutex> guard(lock);
    written.emplace(static_cast<long>(EventArgument(params, 1)), now);
  };
  auto onAnnounced = [&](DISPID id, const DISPPARAMS& params) {
    if (id != 2 || params.cArgs != 2) return;
    const double now = Seconds(Clock::now());
    std::lock_guard<std::mutex> guard(lock);
    announced.emplace_back(EventArgument(params, 1), now);
  };
  EventSink<decltype(onWritten)> writerSink(DIID__IRWDataEvents, onWritten);
  EventSink<decltype(onAnnounced)> clientSink(DIID__IDataSrcEvents, onAnnounced);
  const DWORD clientCookie = AdviseEvents(source.Get(), DIID__IDataSrcEvents, &clientSink);

  if (FAILED(writer.control->Run())) std::abort();
  // The segment exists during the script's first sleep.
  ComPtr<IRWRecorder> recorder = FirstRecorder(writer.recording.Get());
  LONG segments = 0;
  while (SUCCEEDED(recorder->GetSegmentCount(&segments)) && segments < 1)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ComPtr<IUnknown> item;
  recorder->GetSegment(1, &item);
  const DWORD writerCookie = AdviseEvents(item.Get(), DIID__IRWDataEvents, &writerSink);
  WaitForTheWriter(writer.control.Get());
  WaitStatic(source.Get());
  UnadviseEvents(item.Get(), DIID__IRWDataEvents, writerCookie);
  UnadviseEvents(source.Get(), DIID__IDataSrcEvents, clientCookie);

  // Each block: from its data event to the first announcement reaching its
  // last sample.
  std::vector<double> ours;
  {
    std::lock_guard<std::mutex> guard(lock);
    for (const auto& [total, at] : written) {
      const double last = (static_cast<double>(total) - 1) * 0.001 - 1e-9;
      for (const auto& [end, when] : announced)
        if (end >= last && when >= at) {
          ours.push_back(when - at);
          break;
        }
    }
  }

  // The peer: a time stamp handed from one thread to another every 10 ms.
  std::vector<double> peer;
  {
    std::mutex m;
    std::condition_variable ready;
    std::vector<double> stamps;
    bool done = false;
    std::thread consumer([&] {
      size_t seen = 0;
      std::unique_lock<std::mutex> guard(m);
      while (true) {
        ready.wait(guard, [&] { return done || stamps.size() > seen; });
        const double now = Seconds(Clock::now());
        while (seen < stamps.size()) peer.push_back(now - stamps[seen++]);
        if (done) return;
      }
    });
    for (int k = 0; k < kLatencyBlocks; ++k) {
      {
        std::lock_guard<std::mutex> guard(m);
        stamps.push_back(Seconds(Clock::now()));
      }
      ready.notify_one();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    {
      std::lock_guard<std::mutex> guard(m);
      done = true;
    }
    ready.notify_one();
    consumer.join();
  }
  const double p50 = Percentile(ours, 0.5), p99 = Percentile(ours, 0.99);
  const double q50 = Percentile(peer, 0.5), q99 = Percentile(peer, 0.99);
  std::printf("Latency block written -> DataAdded (%zu of %d blocks): p50 %.3f ms, p99 %.3f ms\n", ours.size(),
              kLatencyBlocks, p50 * 1e3, p99 * 1e3);
  std::printf("Bare two-thread handoff: p50 %.3f ms, p99 %.3f ms\n", q50 * 1e3, q99 * 1e3);
  if (q50 > 0 && q99 > 0)
    std::printf("Latency ours / handoff: p50 %.1f, p99 %.1f\n", p50 / q50, p99 / q99);
}

// ---- Waveform of a finished channel -----------------------------------------------------

constexpr int64_t kSamples = 20'000'000;

struct Finished {
  Finished() {
    path = Shared().folder.File("finished.szrf");
    writer = Begin("mainframe MF\nrecorder MF R\nchannel R A\nutc 2026 100 0\nmfutc MF 2026 100 0\nreduce R 1000\n"
                   "thread T\ntdc MF 0\nvnorm R 1 0 -2.5 0.001\nsegment R 0 0.001\nblock R 10000000\n"
                   "block R 10000000\nfinish R\nend\n",
                   path);
    if (FAILED(writer.control->Run())) std::abort();
    WaitForTheWriter(writer.control.Get());
    if (FAILED(Loader()->LoadRecordingFromInterface(writer.recording.Get(), &live))) std::abort();
    ComPtr<IDataSrc> source = SourceOf(live, DataSourceSelect_Continuous);
    WaitStatic(source.Get());
    liveSegment = FirstSegment(source.Get());
  }
  // Lets the live recording and the writer go, then loads the file.
  void LoadStored() {
    if (storedSegment) return;
    liveSegment = nullptr;
    live = nullptr;
    writer = Writer();
    HRESULT hr = E_FAIL;
    for (int i = 0; i < 4000 && FAILED(hr); ++i) {
      stored = nullptr;
      hr = Loader()->LoadRecording(Bstr(platform::ToUtf16(path)), &stored);
      if (FAILED(hr)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (FAILED(hr)) std::abort();
    storedSegment = FirstSegment(SourceOf(stored, DataSourceSelect_Continuous).Get());
  }
  std::string path;
  Writer writer;
  ComPtr<IRecording> live, stored;
  ComPtr<IDataSegment> liveSegment, storedSegment;
};
Finished& TheFinished() {
  static Finished finished;
  return finished;
}

void Read(benchmark::State& state, IDataSegment* segment, LONG reduction) {
  const LONG count = static_cast<LONG>(kSamples / reduction);
  for (auto _ : state) {
    Variant out;
    if (FAILED(segment->Waveform(DataSourceResultType_Double64, 1, count, reduction, &out)) ||
        out.vt != (VT_ARRAY | VT_R8))
      std::abort();
    benchmark::DoNotOptimize(out.parray->pvData);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSamples * 2);
}

// Two untimed full-rate reads before the timed ones: the first reads of a
// fresh process fault in their large results far slower than later ones,
// and the stored ones, which run later, would get that memory warm.
void WarmUp() {
  for (int i = 0; i < 2; ++i) {
    Variant out;
    if (FAILED(TheFinished().liveSegment->Waveform(DataSourceResultType_Double64, 1, static_cast<LONG>(kSamples), 1,
                                                   &out)))
      std::abort();
  }
}

// The live ones run first: the stored ones let the live recording go.
void BM_LiveFullRate(benchmark::State& state) { Read(state, TheFinished().liveSegment.Get(), 1); }
void BM_LiveReduced1000(benchmark::State& state) { Read(state, TheFinished().liveSegment.Get(), 1000); }
void BM_StoredFullRate(benchmark::State& state) {
  TheFinished().LoadStored();
  Read(state, TheFinished().storedSegment.Get(), 1);
}
void BM_StoredReduced1000(benchmark::State& state) {
  TheFinished().LoadStored();
  Read(state, TheFinished().storedSegment.Get(), 1000);
}
BENCHMARK(BM_LiveFullRate)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_LiveReduced1000)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_StoredFullRate)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_StoredReduced1000)->Unit(benchmark::kMillisecond)->Iterations(20);

// ---- Following 64 channels ----------------------------------------------------------------

constexpr int kChannels = 64;
constexpr int kBlocks = 2000;  // 10 ms each: 20 s of data

// The CPU seconds of the loader's worker thread (named by the framework).
double WorkerCpuSeconds() {
  double total = 0;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(tasks)) {
      if (entry->d_name[0] == '.') continue;
      const std::string base = std::string("/proc/self/task/") + entry->d_name;
      std::string name;
      std::getline(std::ifstream(base + "/comm"), name);
      if (name != "SZRFLoad") continue;  // the framework names it by 8 bytes
      std::string stat;
      std::getline(std::ifstream(base + "/stat"), stat);
      const size_t close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::vector<std::string> fields;
      std::string field;
      for (char c : stat.substr(close + 2)) {
        if (c == ' ') {
          fields.push_back(field);
          field.clear();
        } else {
          field += c;
        }
      }
      if (fields.size() > 12)
        total += static_cast<double>(std::stol(fields[11]) + std::stol(fields[12])) /
                 static_cast<double>(sysconf(_SC_CLK_TCK));
    }
    closedir(tasks);
  }
  return total;
}
long RssKiB() {
  long pages = 0, resident = 0;
  std::ifstream("/proc/self/statm") >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE) / 1024;
}

// Runs the 64-channel script, followed or not; prints the figures.
void Follow(bool followed) {
  std::string script = "mainframe MF\nrecorder MF R\n";
  for (int c = 1; c <= kChannels; ++c) script += "channel R C" + std::to_string(c) + "\n";
  script += "utc 2026 100 0\nmfutc MF 2026 100 0\nthread T\ntdc MF 0\n";
  for (int c = 1; c <= kChannels; ++c) script += "vnorm R " + std::to_string(c) + " 0 0 1\n";
  script += "segment R 0 0.0001\n";
  for (int k = 1; k <= kBlocks; ++k)
    script += "block R 100\nprocessed R " + std::to_string(k * 0.01) + "\n";
  script += "finish R\nend\n";
  Writer writer = Begin(script, Shared().folder.File(followed ? "followed.szrf" : "alone.szrf"));
  ComPtr<IRecording> live;
  ComPtr<IDataSrc> source;
  std::atomic<double> announcedEnd{0};
  auto onAnnounced = [&](DISPID id, const DISPPARAMS& params) {
    if (id == 2 && params.cArgs == 2) announcedEnd = std::max(announcedEnd.load(), EventArgument(params, 1));
  };
  EventSink<decltype(onAnnounced)> clientSink(DIID__IDataSrcEvents, onAnnounced);
  DWORD cookie = 0;
  if (followed) {
    if (FAILED(Loader()->LoadRecordingFromInterface(writer.recording.Get(), &live))) std::abort();
    source = SourceOf(live, DataSourceSelect_Mixed, kChannels - 1);
    cookie = AdviseEvents(source.Get(), DIID__IDataSrcEvents, &clientSink);
  }
  ComPtr<IRWRecorder> recorder = FirstRecorder(writer.recording.Get());

  const double cpu0 = WorkerCpuSeconds();
  const long rss0 = RssKiB();
  const auto start = Clock::now();
  if (FAILED(writer.control->Run())) std::abort();
  // Quarters of the writer's data: how far the announcements lag behind.
  std::string quarters;
  int quarter = 1;
  VARIANT_BOOL finished = VARIANT_FALSE;
  while (SUCCEEDED(writer.control->Wait(1, &finished)) && finished == VARIANT_FALSE) {
    double end = 0;
    ComPtr<IRWRecorderInfo> info;
    if (SUCCEEDED(recorder.QueryInterface(&info))) info->GetCurrentEndTime(&end);
    if (quarter <= 3 && end >= quarter * kBlocks * 0.01 / 4) {
      char line[160];
      std::snprintf(line, sizeof line, "  %d/4: written to %.2f s, announced to %.2f s, memory +%.1f MiB\n", quarter,
                    end, announcedEnd.load(), static_cast<double>(RssKiB() - rss0) / 1024);
      quarters += line;
      ++quarter;
    }
  }
  const double written = std::chrono::duration<double>(Clock::now() - start).count();
  if (followed) WaitStatic(source.Get());
  const double drained = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = WorkerCpuSeconds() - cpu0;
  const long grown = RssKiB() - rss0;
  if (followed) UnadviseEvents(source.Get(), DIID__IDataSrcEvents, cookie);
  const double data = kBlocks * 0.01;
  if (followed) {
    std::printf("Following %d channels x 10 kHz, %.0f s of data in 10 ms blocks: written in %.2f s, static %.3f s "
                "later\n%s",
                kChannels, data, written, drained - written, quarters.c_str());
    std::printf("  worker CPU %.3f s: %.2f ms per second of data; memory +%.1f MiB\n", cpu, cpu / data * 1e3,
                static_cast<double>(grown) / 1024);
  } else {
    std::printf("The writer alone: written in %.2f s; memory +%.1f MiB\n", written,
                static_cast<double>(grown) / 1024);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Shared();
  Latency();
  TheFinished();
  WarmUp();
  sorv::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio("Waveform full rate", "BM_LiveFullRate", "BM_StoredFullRate", 0.5);
  reporter.PrintRatio("Waveform reduced by 1000", "BM_LiveReduced1000", "BM_StoredReduced1000", 0.5);
  Follow(false);
  Follow(true);
  benchmark::Shutdown();
  return 0;
}
