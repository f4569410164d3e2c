// Writes the seed corpus of a container fuzz target (built by the test
// builders) into the folder named on the command line: zss_fuzz_seeds
// writes fuzz/seeds/zss_open, jss_fuzz_seeds fuzz/seeds/jss_open (the kind
// named when the program is built, SORV_CONTAINER_KIND).
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "testing/jss_seeds.h"
#include "testing/zss_seeds.h"

int main(int argc, char** argv) {
  const std::string_view kind = SORV_CONTAINER_KIND;
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s_fuzz_seeds <folder>\n", SORV_CONTAINER_KIND);
    return 2;
  }
  std::filesystem::path folder(argv[1]);
  std::filesystem::create_directories(folder);
  for (const auto& [name, bytes] : kind == "jss" ? sorv::testing::JssFuzzSeeds() : sorv::testing::ZssFuzzSeeds()) {
    std::ofstream out(folder / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
      std::fprintf(stderr, "cannot write %s\n", (folder / name).c_str());
      return 1;
    }
  }
  return 0;
}
