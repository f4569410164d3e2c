// The input of the ZRF load fuzz target: one of the ZRF fixtures as the
// base, then any number of changed streams, built into a compound file by
// the independent writer. fuzz/seeds/zrf_load holds the seeds this writes
// (zrf_fuzz_seeds); legacyrecording_tests checks that the committed files
// are what it writes.
//
// Layout: byte 0 chooses the base fixture (modulo the fixtures: minimal,
// typical with 200 frames a set, old acquisition file). Then chunks until
// the input ends: byte 0 chooses a stream of the base (modulo its streams,
// depth first in the tree's order), bytes 1..4 the length n of the new
// content, then n bytes of content (fewer when the input ends).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "testing/zrf_builder.h"

namespace sorv::testing {

// The tree of the recording an input describes.
std::vector<CfbNode> ZrfTreeFromFuzzInput(const uint8_t* data, size_t size);
// File name and bytes of every seed: each fixture with each of its streams
// restated as a chunk (so that mutations start from real content).
std::vector<std::pair<std::string, std::vector<uint8_t>>> ZrfFuzzSeeds();

}  // namespace sorv::testing
