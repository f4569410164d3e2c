// Writes the seed corpus of zrf_load_fuzz (the ZRF fixtures with their
// streams as chunks) into the folder named on the command line, normally
// fuzz/seeds/zrf_load.
#include <cstdio>
#include <filesystem>

#include "testing/bytes.h"
#include "testing/zrf_fuzz_input.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: zrf_fuzz_seeds <folder>\n");
    return 2;
  }
  std::filesystem::create_directories(argv[1]);
  for (const auto& [name, bytes] : sorv::testing::ZrfFuzzSeeds())
    sorv::testing::WriteFileBytes(std::string(argv[1]) + "/" + name, bytes);
  return 0;
}
