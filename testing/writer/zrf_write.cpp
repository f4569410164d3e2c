// zrf_write: writes a ZRF fixture (testing/zrf_builder.h) as a compound file
// from the independent writer, or a stand-in file of a foreign format
// (testing/foreign_builder.h): the demo recordings of ./run demo, and the
// fixtures for a look by hand.
//
//   zrf_write demo|typical|minimal|old|bastor|orbel|sulvane|kavor FILE
#include <cstdio>
#include <cstring>

#include "testing/bytes.h"
#include "testing/foreign_builder.h"
#include "testing/zrf_builder.h"

int main(int argc, char** argv) {
  using namespace sorv::testing;
  if (argc != 3) {
    std::fputs("usage: zrf_write demo|typical|minimal|old|bastor|orbel|sulvane|kavor FILE\n", stderr);
    return 1;
  }
  const char* kind = argv[1];
  const struct {
    const char* kind;
    uint32_t magic;
  } foreign[] = {{"bastor", kBastorMagic}, {"orbel", kOrbelMagic}, {"sulvane", kSulvaneMagic}, {"kavor", kKavorMagic}};
  for (const auto& format : foreign) {
    if (std::strcmp(kind, format.kind) != 0) continue;
    WriteFileBytes(argv[2], BuildForeignFile(TypicalForeign(format.magic)));
    return 0;
  }
  ZrfDescription recording;
  if (std::strcmp(kind, "demo") == 0) {
    // The typical recording with a first display page a layout is made of:
    // Speed and Torque in one pane.
    recording = TypicalZrf();
    PageSetupBytes setup;
    setup.Pand(0.0, 1.0).Ana(255, true, -10.0, 10.0, 192).Ana(65280, false, 0, 0, 49152).End();
    recording.displayPages[0] = {setup.bytes, TraceAssignmentBytes({{1, 1, 0}, {1, 2, 0}})};
  } else if (std::strcmp(kind, "typical") == 0) {
    recording = TypicalZrf();
  } else if (std::strcmp(kind, "minimal") == 0) {
    recording = MinimalZrf();
  } else if (std::strcmp(kind, "old") == 0) {
    recording = OldAcquisitionZrf();
  } else {
    std::fprintf(stderr, "zrf_write: unknown fixture %s\n", kind);
    return 1;
  }
  WriteZrfCompoundFile(recording, argv[2]);
  return 0;
}
