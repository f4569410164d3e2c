#include "testing/zss_seeds.h"

#include "testing/zss_builder.h"

namespace sorv::testing {

namespace {

std::vector<uint8_t> Bytes(size_t size, unsigned seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>((i * 131 + seed * 17) >> 1);
  return bytes;
}

void Fill(ZssBuilder& builder, int32_t blockSize) {
  builder.AddStream(0, u"RecordingInfo.xml", Bytes(700, 1), 0x4F464E49);
  builder.AddStream(0, u"Data", Bytes(static_cast<size_t>(blockSize) * 3 + 11, 2), 0x4154414D, {}, blockSize + 5);
  int system = builder.AddStorage(0, u"System");
  builder.AddStream(system, u"Info", Bytes(90, 3));
  int deeper = builder.AddStorage(system, u"Deeper");
  builder.AddStream(deeper, u"Leaf", Bytes(10, 4));
}

}  // namespace

std::vector<std::pair<std::string, std::vector<uint8_t>>> ZssFuzzSeeds() {
  std::vector<std::pair<std::string, std::vector<uint8_t>>> seeds;
  struct Geometry {
    int32_t blockSize, width;
    bool interleaved;
  };
  const Geometry geometries[] = {{256, 4, false}, {256, 1, true}, {256, 2, false}, {512, 8, true}, {1024, 4, true}};
  for (const Geometry& g : geometries) {
    ZssBuilder builder(g.blockSize, g.width);
    builder.SetInterleaved(g.interleaved);
    Fill(builder, g.blockSize);
    seeds.emplace_back("plain_" + std::to_string(g.blockSize) + "_" + std::to_string(g.width) + ".zss",
                       builder.Build());
  }
  ZssBuilder inner(256, 4);
  Fill(inner, 256);
  ZssBuilder outer(256, 4);
  outer.AddNested(0, u"Nested", inner);
  outer.AddStream(0, u"Beside", Bytes(300, 5));
  seeds.emplace_back("nested.zss", outer.Build());
  ZssBuilder stats(512, 4);
  stats.SetStatistics({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13});
  Fill(stats, 512);
  seeds.emplace_back("statistics.zss", stats.Build());
  seeds.emplace_back("empty.zss", ZssBuilder(256, 4).Build());
  return seeds;
}

}  // namespace sorv::testing
