/*
 * Builds a fixed set of JSS images, each paired with a file name, for use as fuzzing seeds. Bytes
 * supplies repeatable content, and Fill puts the same tree of storages and streams into a builder.
 * JssFuzzSeeds runs Fill over several geometries, then adds a nested and an empty image.
 */
#include "testing/jss_seeds.h"

#include "testing/jss_builder.h"

namespace sorv::testing {

namespace {

// The result depends on size and seed alone; seed 1 starts 8, 74, 139.
std::vector<uint8_t> Bytes(size_t size, unsigned seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>((i * 131 + seed * 17) >> 1);
  return bytes;
}

void Fill(JssBuilder& builder, int32_t blockSize) {
  builder.AddStream(0, u"RecordingInfo.xml", Bytes(700, 1), 0x4F464E49);
  // With 256-byte blocks this is 779 bytes with 261 discarded, so the discarded head ends five
  // bytes into the second block.
  builder.AddStream(0, u"Data", Bytes(static_cast<size_t>(blockSize) * 3 + 11, 2), 0x4154414D, {}, blockSize + 5);
  const int system = builder.AddStorage(0, u"System", 0x20005);
  builder.AddStream(system, u"ABCDEFGHIJKLMNOPQRSTUVWXYZ012345", Bytes(90, 3), 0, {}, 0, 0x20006);
  const int deeper = builder.AddStorage(system, u"Deeper");
  builder.AddStream(deeper, u"Leaf", Bytes(10, 4));
}

}  // namespace

std::vector<std::pair<std::string, std::vector<uint8_t>>> JssFuzzSeeds() {
  std::vector<std::pair<std::string, std::vector<uint8_t>>> seeds;
  struct Geometry {
    int32_t blockSize, width, headerSize;
    int64_t firstDataBlock;
    bool scattered;
  };
  const Geometry geometries[] = {{256, 4, 256, 0, false},  {256, 1, 256, 130, true}, {256, 2, 256, 0, false},
                                 {512, 8, 256, 0, true},   {1000, 4, 256, 0, true},  {1024, 4, 1024, 0, false}};
  for (const Geometry& g : geometries) {
    JssBuilder builder(g.blockSize, g.width, g.headerSize);
    builder.SetFirstDataBlock(g.firstDataBlock);
    builder.SetScattered(g.scattered);
    Fill(builder, g.blockSize);
    // Only block size and width form the name, so geometries sharing both would get equal names.
    seeds.emplace_back("plain_" + std::to_string(g.blockSize) + "_" + std::to_string(g.width) + ".jss",
                       builder.Build());
  }
  JssBuilder inner(256, 4);
  Fill(inner, 256);
  JssBuilder outer(256, 4);
  outer.AddNested(0, u"Nested", inner);
  outer.AddStream(0, u"Beside", Bytes(300, 5));
  seeds.emplace_back("nested.jss", outer.Build());
  seeds.emplace_back("empty.jss", JssBuilder(8192, 4).Build());
  return seeds;
}

}  // namespace sorv::testing
