// The seed corpus of the ZSS fuzz target, built by ZssBuilder: small
// containers covering every entry width, several block sizes, chains that
// are not contiguous, discarded heads, nested containers and a statistics
// record. fuzz/seeds/zss_open holds them as files (written by
// zss_fuzz_seeds); zss_tests checks that the files are what this writes.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace sorv::testing {

// File name and bytes of every seed.
std::vector<std::pair<std::string, std::vector<uint8_t>>> ZssFuzzSeeds();

}  // namespace sorv::testing
