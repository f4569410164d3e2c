// qrf_write: writes one of the QRF fixtures to a file, for the demo (a QRF
// recording that cannot save itself, saved to SZRF by recinfo --save) and
// for looking at the fixtures by hand.
//
//   qrf_write minimal|typical|full|demo PATH
//
// demo is the typical recording with 20000 samples per channel.
#include <cstdio>
#include <exception>
#include <string>

#include "testing/qrf_builder.h"

int main(int argc, char** argv) {
  using namespace sorv::testing;
  if (argc != 3) {
    std::fprintf(stderr, "usage: qrf_write minimal|typical|full|demo PATH\n");
    return 1;
  }
  const std::string kind = argv[1];
  QrfRecording recording;
  if (kind == "minimal")
    recording = MinimalQrf();
  else if (kind == "typical")
    recording = TypicalQrf();
  else if (kind == "full")
    recording = FullQrf();
  else if (kind == "demo")
    recording = TypicalQrf(20000);
  else {
    std::fprintf(stderr, "qrf_write: unknown fixture %s\n", kind.c_str());
    return 1;
  }
  try {
    recording.Write(argv[2]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qrf_write: %s\n", e.what());
    return 2;
  }
  return 0;
}
