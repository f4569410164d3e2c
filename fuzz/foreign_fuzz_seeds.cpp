// Writes the seed corpus of foreign_load_fuzz (files of the stand-in
// readers' format) into the folder named on the command line, normally
// fuzz/seeds/foreign_load.
#include <cstdio>
#include <filesystem>

#include "testing/bytes.h"
#include "testing/foreign_builder.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: foreign_fuzz_seeds <folder>\n");
    return 2;
  }
  std::filesystem::create_directories(argv[1]);
  for (const auto& [name, bytes] : sorv::testing::ForeignFuzzSeeds())
    sorv::testing::WriteFileBytes(std::string(argv[1]) + "/" + name, bytes);
  return 0;
}
