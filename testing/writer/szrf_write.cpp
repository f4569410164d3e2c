// szrf_write: writes one of the SZRF fixtures to a file, for the demo and
// for looking at the fixtures by hand.
//
//   szrf_write minimal|typical|full|demo|demo-video|wide[:CHANNELS] PATH
//
// demo-video is the demo recording with one video mark whose stream
// ("Video01" of ".VoiceVideo", the recording's video) holds a short
// synthetic AVI: uncompressed 32 x 24 frames of moving stripes.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "testing/szrf_builder.h"

namespace {

void Put32(std::vector<uint8_t>& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}
void PutTag(std::vector<uint8_t>& out, const char* tag) { out.insert(out.end(), tag, tag + 4); }
// A chunk: tag, size, body (padded to an even size).
void PutChunk(std::vector<uint8_t>& out, const char* tag, const std::vector<uint8_t>& body) {
  PutTag(out, tag);
  Put32(out, static_cast<uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  if (body.size() % 2) out.push_back(0);
}
// A list: "LIST", size, kind, body.
void PutList(std::vector<uint8_t>& out, const char* kind, const std::vector<uint8_t>& body) {
  PutTag(out, "LIST");
  Put32(out, static_cast<uint32_t>(body.size() + 4));
  PutTag(out, kind);
  out.insert(out.end(), body.begin(), body.end());
}

// An AVI of `frames` uncompressed 24-bit frames of width x height at 10 fps.
std::vector<uint8_t> SyntheticAvi(uint32_t width, uint32_t height, uint32_t frames) {
  const uint32_t frameBytes = width * height * 3;
  std::vector<uint8_t> avih, strh, strf, movi, idx1;
  for (uint32_t v : {100000u, frameBytes * 10, 0u, 0x10u, frames, 0u, 1u, frameBytes, width, height, 0u, 0u, 0u, 0u})
    Put32(avih, v);  // main header: 100 ms per frame, has an index
  PutTag(strh, "vids");
  PutTag(strh, "DIB ");
  for (uint32_t v : {0u, 0u, 0u, 1u, 10u, 0u, frames, frameBytes, 0xFFFFFFFFu, 0u, 0u, 0u}) Put32(strh, v);
  strh.resize(strh.size() - 8);  // the frame rectangle is 4 x 16 bits
  Put32(strh, 0);
  Put32(strh, (height << 16) | width);
  for (uint32_t v : {40u, width, height}) Put32(strf, v);
  strf.insert(strf.end(), {1, 0, 24, 0});  // planes, bits per pixel
  for (uint32_t v : {0u, frameBytes, 0u, 0u, 0u, 0u}) Put32(strf, v);
  uint32_t offset = 4;
  for (uint32_t f = 0; f < frames; ++f) {
    std::vector<uint8_t> pixels(frameBytes);
    for (uint32_t y = 0; y < height; ++y)
      for (uint32_t x = 0; x < width; ++x) {
        uint8_t* p = &pixels[(y * width + x) * 3];
        const bool stripe = ((x + f * 2) / 4) % 2 == 0;
        p[0] = stripe ? 255 : 40;
        p[1] = static_cast<uint8_t>(y * 10);
        p[2] = stripe ? 30 : 200;
      }
    PutChunk(movi, "00db", pixels);
    PutTag(idx1, "00db");
    Put32(idx1, 0x10);  // a key frame
    Put32(idx1, offset);
    Put32(idx1, frameBytes);
    offset += 8 + frameBytes;
  }
  std::vector<uint8_t> strl, hdrl, body;
  PutChunk(strl, "strh", strh);
  PutChunk(strl, "strf", strf);
  PutChunk(hdrl, "avih", avih);
  PutList(hdrl, "strl", strl);
  PutList(body, "hdrl", hdrl);
  PutList(body, "movi", movi);
  PutChunk(body, "idx1", idx1);
  std::vector<uint8_t> avi;
  PutTag(avi, "RIFF");
  Put32(avi, static_cast<uint32_t>(body.size() + 4));
  PutTag(avi, "AVI ");
  avi.insert(avi.end(), body.begin(), body.end());
  return avi;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace sorv::testing;
  if (argc != 3) {
    std::fprintf(stderr, "usage: szrf_write minimal|typical|full|demo|demo-video|wide[:CHANNELS] PATH\n");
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
  else if (kind == "demo" || kind == "demo-video")
    recording = DemoRecording();
  else if (kind.rfind("wide", 0) == 0)
    recording = WideRecording(kind.size() > 5 ? std::atoi(kind.c_str() + 5) : 100);
  else {
    std::fprintf(stderr, "szrf_write: unknown fixture %s\n", kind.c_str());
    return 1;
  }
  try {
    if (kind == "demo-video") {
      SzrfTree tree = BuildSzrfTree(recording);
      tree.SetStream(".VoiceVideo/.VoiceVideo",
                     Utf16Text(u"<Items><Item DataType=\"1\" Time=\"0.5\" Name=\"Video01\">demo clip</Item></Items>"));
      std::array<uint8_t, 24> properties{};
      properties[0] = 1;  // VideoMarkFormat_Avi
      tree.SetStream(".VoiceVideo/Video01", SyntheticAvi(32, 24, 20), 0x45444956, properties);  // "VIDE"
      tree.Write(argv[2]);
      return 0;
    }
    WriteSzrf(argv[2], recording);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "szrf_write: %s\n", e.what());
    return 2;
  }
  return 0;
}
