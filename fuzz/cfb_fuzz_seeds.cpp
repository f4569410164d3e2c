// Writes the seed corpus of cfb_open_fuzz (built by the test builder) into
// the folder named on the command line, normally fuzz/seeds/cfb_open.
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "testing/cfb_builder.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: cfb_fuzz_seeds <folder>\n");
    return 2;
  }
  std::filesystem::path folder(argv[1]);
  std::filesystem::create_directories(folder);
  for (const auto& [name, bytes] : sorv::testing::CfbSeeds()) {
    std::ofstream out(folder / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
      std::fprintf(stderr, "cannot write %s\n", (folder / name).c_str());
      return 1;
    }
  }
  return 0;
}
