// The input of the SZRF load fuzz target: one of the SZRF fixtures as the
// base, then any number of changed streams. fuzz/seeds/szrf_load holds the
// seeds this writes (szrf_fuzz_seeds); szrfloader_tests checks that the
// committed files are what it writes.
//
// Layout: byte 0 chooses the base fixture (modulo the fixtures: minimal,
// typical, full, data of every stream kind, timestamped records and
// linearized samples, the typical recording as the generic copier writes it). Then chunks until the input
// ends: byte 0 chooses a stream of the base's tree (its low 7 bits modulo
// its streams, in the tree's order), bytes 1..4 are the new first word of
// its property block (the second word, the sample format or record layout,
// when bit 7 of byte 0 is set), bytes 5..8 the length n of the new
// content, then n bytes of content (fewer when the input ends).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "testing/szrf_builder.h"

namespace sorv::testing {

// The tree an input describes.
SzrfTree SzrfTreeFromFuzzInput(const uint8_t* data, size_t size);
// File name and bytes of every seed: each fixture with each of its streams
// restated as a chunk (so that mutations start from real content).
std::vector<std::pair<std::string, std::vector<uint8_t>>> SzrfFuzzSeeds();

}  // namespace sorv::testing
