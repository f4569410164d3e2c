// The ZRF load fuzz target's input.
#include "testing/zrf_fuzz_input.h"

#include <algorithm>

#include "testing/bytes.h"

namespace sorv::testing {

namespace {

constexpr size_t kChunkHeader = 5;

const std::vector<CfbNode>& Base(uint8_t choice) {
  static const std::vector<CfbNode> fixtures[3] = {ZrfTree(MinimalZrf()), ZrfTree(TypicalZrf(200)),
                                                   ZrfTree(OldAcquisitionZrf())};
  return fixtures[choice % 3];
}

// The streams of a tree, depth first.
void Streams(std::vector<CfbNode>& nodes, std::vector<CfbNode*>* out) {
  for (CfbNode& node : nodes) {
    if (node.storage)
      Streams(node.children, out);
    else
      out->push_back(&node);
  }
}

}  // namespace

std::vector<CfbNode> ZrfTreeFromFuzzInput(const uint8_t* data, size_t size) {
  std::vector<CfbNode> tree = Base(size ? data[0] : 0);
  std::vector<CfbNode*> streams;
  Streams(tree, &streams);
  size_t at = 1;
  while (at + kChunkHeader <= size && !streams.empty()) {
    CfbNode* stream = streams[data[at] % streams.size()];
    const size_t n = std::min<size_t>(LeWord(data + at + 1), size - at - kChunkHeader);
    stream->data.assign(data + at + kChunkHeader, data + at + kChunkHeader + n);
    at += kChunkHeader + n;
  }
  return tree;
}

std::vector<std::pair<std::string, std::vector<uint8_t>>> ZrfFuzzSeeds() {
  std::vector<std::pair<std::string, std::vector<uint8_t>>> seeds;
  const char* names[] = {"minimal", "typical", "old"};
  for (uint8_t base = 0; base < 3; ++base) {
    seeds.push_back({std::string(names[base]), {base}});
    std::vector<CfbNode> tree = Base(base);
    std::vector<CfbNode*> streams;
    Streams(tree, &streams);
    for (size_t i = 0; i < streams.size(); ++i) {
      std::vector<uint8_t> input = {base, static_cast<uint8_t>(i)};
      const uint32_t n = static_cast<uint32_t>(streams[i]->data.size());
      for (int b = 0; b < 4; ++b) input.push_back(static_cast<uint8_t>(n >> (8 * b)));
      input.insert(input.end(), streams[i]->data.begin(), streams[i]->data.end());
      seeds.push_back({std::string(names[base]) + "_" + std::to_string(i), input});
    }
  }
  return seeds;
}

}  // namespace sorv::testing
