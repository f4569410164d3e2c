// Opening SZRF recordings of 10, 100, 1,000 and 10,000 channels through the
// SZRF Loader created by CLSID: LoadRecording, the first Recorders (which
// builds mainframes, recorders and every channel) and the name of every
// channel. The peer is the catalogue alone: parsing the recording's
// "ChannelInfo.xml" with the platform's DOM and reading every channel's
// name. A second peer reads the container file's bytes with open, fstat and
// pread: the least any open of that file costs, whatever it parses. Prints
// the time per channel of each and, at the end, how the open's time per
// channel grows from 10 to 10,000 channels (aim: it does not; no step may be
// quadratic in the channel count).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/atl.h"
#include "platform/com.h"
#include "platform/msxml.h"
#include "platform/utf.h"
#include "testing/szrf_fixture.h"

namespace {

using ATL::Bstr;
using ATL::ComPtr;
using ATL::Variant;
using namespace sorv::testing;

constexpr int kCounts[] = {10, 100, 1000, 10000};

struct Setup {
  Setup() : servers(std::make_unique<SzrfServers>()) {
    if (!servers->ok()) {
      std::fprintf(stderr, "registration failed: %s\n", servers->log().c_str());
      std::abort();
    }
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    for (int count : kCounts) {
      const SzrfRecording recording = WideRecording(count);
      const std::string path = folder.File("wide" + std::to_string(count) + ".szrf");
      WriteSzrf(path, recording);
      paths[count] = path;
      catalogues[count] = ChannelInfoXml(recording.mainframes[0].recorders[0]);
    }
    if (FAILED(CoCreateInstance(CLSID_SZRFLoader, nullptr, CLSCTX_INPROC_SERVER, IID_IRecordingLoader,
                                reinterpret_cast<void**>(&loader))))
      std::abort();
  }
  TempDir folder;
  std::unique_ptr<SzrfServers> servers;
  ComPtr<IRecordingLoader> loader;
  std::map<int, std::string> paths;
  std::map<int, std::u16string> catalogues;
};

Setup& Shared() {
  static Setup setup;
  return setup;
}

// Reports the time of one iteration divided by the channel count.
void CountPerChannel(benchmark::State& state, int count) {
  state.counters["per_channel"] =
      benchmark::Counter(count, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_OpenAndNameEveryChannel(benchmark::State& state) {
  Setup& setup = Shared();
  const int count = static_cast<int>(state.range(0));
  const Bstr path(platform::ToUtf16(setup.paths[count]).c_str());
  for (auto _ : state) {
    ComPtr<IRecording> recording;
    if (FAILED(setup.loader->LoadRecording(path, &recording))) state.SkipWithError("load failed");
    size_t named = 0;
    for (const auto& recorder : RecordersOf(recording))
      for (const auto& channel : ChannelsOf(recorder)) named += NameOf(channel).size() > 0;
    if (named != static_cast<size_t>(count)) state.SkipWithError("channels missing");
  }
  CountPerChannel(state, count);
}

void BM_ParseCatalogueOnly(benchmark::State& state) {
  Setup& setup = Shared();
  const int count = static_cast<int>(state.range(0));
  const Bstr text(setup.catalogues[count].c_str());
  for (auto _ : state) {
    ComPtr<IXMLDOMDocument> document;
    platform::CreateXmlDocument(IID_IXMLDOMDocument, reinterpret_cast<void**>(&document));
    VARIANT_BOOL ok = VARIANT_FALSE;
    document->loadXML(text, &ok);
    ComPtr<IXMLDOMNodeList> list;
    document->selectNodes(Bstr(u"//Channel"), &list);
    LONG length = 0;
    list->get_length(&length);
    for (LONG i = 0; i < length; ++i) {
      ComPtr<IXMLDOMNode> channel, name;
      list->get_item(i, &channel);
      channel->selectSingleNode(Bstr(u"Name"), &name);
      Bstr value;
      if (name) name->get_text(&value);
      benchmark::DoNotOptimize(value.Length());
    }
  }
  CountPerChannel(state, count);
}

void BM_ReadFileOnly(benchmark::State& state) {
  Setup& setup = Shared();
  const int count = static_cast<int>(state.range(0));
  const std::string& path = setup.paths[count];
  std::vector<char> bytes;
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat facts {};
    if (fd < 0 || ::fstat(fd, &facts) != 0) {
      state.SkipWithError("open failed");
      if (fd >= 0) ::close(fd);
      break;
    }
    bytes.resize(static_cast<size_t>(facts.st_size));
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t got = ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
      if (got <= 0) break;
      done += static_cast<size_t>(got);
    }
    ::close(fd);
    benchmark::DoNotOptimize(bytes.data());
    if (done != bytes.size()) state.SkipWithError("short read");
  }
  CountPerChannel(state, count);
}

BENCHMARK(BM_OpenAndNameEveryChannel)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseCatalogueOnly)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadFileOnly)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// Keeps each run's time per channel.
class PerChannelReporter : public benchmark::ConsoleReporter {
 public:
  PerChannelReporter() : ConsoleReporter(OO_None) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs)
      if (auto it = run.counters.find("per_channel"); it != run.counters.end())
        perChannel[run.benchmark_name()] = it->second.value;
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> perChannel;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  PerChannelReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nchannels  open us/channel  catalogue us/channel  file read us/channel  open/catalogue"
              "  open/(catalogue+file read)\n");
  for (int count : kCounts) {
    const std::string suffix = "/" + std::to_string(count);
    const double open = reporter.perChannel["BM_OpenAndNameEveryChannel" + suffix] * 1e6;
    const double catalogue = reporter.perChannel["BM_ParseCatalogueOnly" + suffix] * 1e6;
    const double file = reporter.perChannel["BM_ReadFileOnly" + suffix] * 1e6;
    std::printf("%8d  %15.2f  %20.2f  %20.2f  %14.2f  %26.2f\n", count, open, catalogue, file,
                catalogue > 0 ? open / catalogue : 0, catalogue + file > 0 ? open / (catalogue + file) : 0);
  }
  const double first = reporter.perChannel["BM_OpenAndNameEveryChannel/10"];
  const double last = reporter.perChannel["BM_OpenAndNameEveryChannel/10000"];
  if (first > 0 && last > 0) std::printf("open time per channel, 10000 channels / 10 channels: %.2f\n", last / first);
  benchmark::Shutdown();
  return 0;
}
