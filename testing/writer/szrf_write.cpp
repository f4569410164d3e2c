// szrf_write: writes one of the SZRF fixtures to a file, for the demo and
// for looking at the fixtures by hand.
//
//   szrf_write minimal|typical|full|demo|wide[:CHANNELS] PATH
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "testing/szrf_builder.h"

int main(int argc, char** argv) {
  using namespace sorv::testing;
  if (argc != 3) {
    std::fprintf(stderr, "usage: szrf_write minimal|typical|full|demo|wide[:CHANNELS] PATH\n");
    return 1;
  }
  const std::string kind = argv[1];
  SzrfRecording recording;
  if (kind == "minimal")
    recording = MinimalRecording();
  else if (kind == "typical")
    recording = TypicalRecording();
  else if (kind == "full")
    recording = FullRecording();
  else if (kind == "demo")
    recording = DemoRecording();
  else if (kind.rfind("wide", 0) == 0)
    recording = WideRecording(kind.size() > 5 ? std::atoi(kind.c_str() + 5) : 100);
  else {
    std::fprintf(stderr, "szrf_write: unknown fixture %s\n", kind.c_str());
    return 1;
  }
  try {
    WriteSzrf(argv[2], recording);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "szrf_write: %s\n", e.what());
    return 2;
  }
  return 0;
}
