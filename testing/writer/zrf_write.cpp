// zrf_write: writes a ZRF fixture (testing/zrf_builder.h) as a compound file
// from the independent writer: the demo recording of ./run demo, and the
// fixtures for a look by hand.
//
//   zrf_write demo|typical|minimal|old FILE
#include <cstdio>
#include <cstring>

#include "testing/zrf_builder.h"

int main(int argc, char** argv) {
  using namespace sorv::testing;
  if (argc != 3) {
    std::fputs("usage: zrf_write demo|typical|minimal|old FILE\n", stderr);
    return 1;
  }
  const char* kind = argv[1];
  ZrfDescription recording;
  if (std::strcmp(kind, "demo") == 0 || std::strcmp(kind, "typical") == 0)
    recording = TypicalZrf();
  else if (std::strcmp(kind, "minimal") == 0)
    recording = MinimalZrf();
  else if (std::strcmp(kind, "old") == 0)
    recording = OldAcquisitionZrf();
  else {
    std::fprintf(stderr, "zrf_write: unknown fixture %s\n", kind);
    return 1;
  }
  WriteZrfCompoundFile(recording, argv[2]);
  return 0;
}
