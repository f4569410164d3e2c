// The input of the SZRF load fuzz target.
#include "testing/szrf_fuzz_input.h"

#include <cstring>

#include "testing/bytes.h"
#include "testing/szrf_stream_bytes.h"
#include "testing/szrf_timestamped_fixture.h"

namespace sorv::testing {

namespace {

// The order is part of the input format: the first input byte selects a tree by its position, and
// the names in SzrfFuzzSeeds run parallel. Add new trees at the end and extend the names too.
std::vector<SzrfTree> Bases() {
  return {BuildSzrfTree(MinimalRecording()), BuildSzrfTree(TypicalRecording()), BuildSzrfTree(FullRecording()),
          DataRecordingTree(), TimestampedRecordingTree(), CopiedTypicalTree()};
}

}  // namespace

// Byte 0 picks the base tree. Then come edits of a selector byte, a property word, a data length
// and the data. Empty input gives the first base unchanged.
SzrfTree SzrfTreeFromFuzzInput(const uint8_t* data, size_t size) {
  static const std::vector<SzrfTree> bases = Bases();
  // Must follow bases, which its initializer reads. Both are built once, and each call edits its
  // own copy.
  static const std::vector<std::vector<std::string>> paths = [] {
    std::vector<std::vector<std::string>> all;
    for (const SzrfTree& tree : bases) all.push_back(tree.StreamPaths());
    return all;
  }();
  const size_t base = size > 0 ? data[0] % bases.size() : 0;
  SzrfTree tree = bases[base];
  for (size_t at = 1; at + 9 <= size;) {
    const std::string& path = paths[base][(data[at] & 0x7F) % paths[base].size()];
    const uint32_t word = LeWord(data + at + 1);
    // A length beyond the input is cut to the bytes left, so the last edit takes the rest.
    const size_t length = std::min<size_t>(LeWord(data + at + 5), size - at - 9);
    SzrfTree::Node& node = tree.At(path);
    node.data.assign(data + at + 9, data + at + 9 + length);
    // The selector's high bit chooses the second property word over the first.
    std::memcpy(node.properties.data() + (data[at] & 0x80 ? 4 : 0), &word, 4);
    at += 9 + length;
  }
  return tree;
}

std::vector<std::pair<std::string, std::vector<uint8_t>>> SzrfFuzzSeeds() {
  const char* names[] = {"minimal", "typical", "full", "data", "timestamped", "copy"};
  std::vector<std::pair<std::string, std::vector<uint8_t>>> seeds;
  const std::vector<SzrfTree> bases = Bases();
  for (size_t b = 0; b < bases.size(); ++b) {
    SzrfTree tree = bases[b];
    const std::vector<std::string> paths = tree.StreamPaths();
    std::vector<uint8_t> bare = {static_cast<uint8_t>(b)};
    seeds.emplace_back(std::string(names[b]) + "-base", bare);
    for (size_t i = 0; i < paths.size(); ++i) {
      const SzrfTree::Node& node = tree.At(paths[i]);
      std::vector<uint8_t> seed = bare;
      // Below 128 the high bit is clear, so the edit writes back the first property word and the
      // same data, reproducing the base tree.
      seed.push_back(static_cast<uint8_t>(i));
      uint32_t word = 0;
      std::memcpy(&word, node.properties.data(), 4);
      AppendLeWord(seed, word);
      AppendLeWord(seed, static_cast<uint32_t>(node.data.size()));
      seed.insert(seed.end(), node.data.begin(), node.data.end());
      seeds.emplace_back(std::string(names[b]) + "-" + std::to_string(i), seed);
    }
  }
  return seeds;
}

}  // namespace sorv::testing
