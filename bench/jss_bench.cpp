// Jss streams against pread of the same bytes, in one run: sequential reads
// of a 256 MiB stream from the page cache, and random 4 KiB reads
// (container_bench.h: 8 KiB blocks after a 256-byte header area; the
// table's blocks interrupt the chain). Prints the ratios at the end (aim: at
// least 0.8 of pread).
#include <cstdio>

#include "container_bench.h"
#include "platform/files.h"
#include "ratio_reporter.h"
#include "storagecore/file_array.h"

namespace sorv::bench {

namespace {

CZssPtr<CPhysicalByteArray> FileArray(const std::u16string& path, DWORD access, DWORD disposition) {
  HANDLE file = CreateFileW(path.c_str(), access, FILE_SHARE_READ, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return {};
  return CZssPtr<CPhysicalByteArray>(new storage::CFileArray(file, false));
}

}  // namespace

const ContainerKind& Kind() {
  static const ContainerKind kind{
      "jss", storage::kJssElementPolicy, 0x24601,  // jssFlags_CreateFile: 8 KiB blocks, 4-byte entries
      [](const std::u16string& path) { return FileArray(path, GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS); },
      [](const std::u16string& path) { return FileArray(path, GENERIC_READ, OPEN_EXISTING); }};
  return kind;
}

BENCHMARK(StreamSequentialRead)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(PreadSequentialRead)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(StreamRandomRead4K)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(PreadRandomRead4K)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace sorv::bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  sorv::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n");
  reporter.PrintRatio("sequential read, 1 MiB", "StreamSequentialRead", "PreadSequentialRead", 0.8);
  reporter.PrintRatio("random read, 4 KiB", "StreamRandomRead4K", "PreadRandomRead4K", 0.8);
  benchmark::Shutdown();
  sorv::bench::RemoveFolder();
  return 0;
}
