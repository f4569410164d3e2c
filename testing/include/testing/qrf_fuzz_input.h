// The input of the QRF load fuzz target: one of the QRF fixtures as the
// base, then any number of changed streams. fuzz/seeds/qrf_load holds the
// seeds this writes (qrf_fuzz_seeds); qrfloader_tests checks that the
// committed files are what it writes.
//
// Layout: byte 0 chooses the base fixture (modulo the fixtures: minimal,
// typical with 1000 samples a channel, full). Then chunks until the input
// ends: byte 0 chooses a stream of the base (modulo its streams, in the
// order they were added), bytes 1..12 are the first three words of its new property block, bytes 13..16
// its discarded count (cut to the content), bytes 17..20 the length n of
// the new content, then n bytes of content (fewer when the input ends).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "testing/qrf_builder.h"

namespace sorv::testing {

// The recording an input describes.
QrfRecording QrfFromFuzzInput(const uint8_t* data, size_t size);
// File name and bytes of every seed: each fixture with each of its streams
// restated as a chunk (so that mutations start from real content).
std::vector<std::pair<std::string, std::vector<uint8_t>>> QrfFuzzSeeds();

}  // namespace sorv::testing
