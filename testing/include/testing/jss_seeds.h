// The seed corpus of the Jss fuzz target, built by JssBuilder: small Jss
// containers covering every entry width, block sizes that are and are not
// powers of two, the header area of either writer, scattered chains,
// discarded heads, element types 5 to 7, 32-unit names and nested
// containers. fuzz/seeds/jss_open holds them as files (written by
// jss_fuzz_seeds); jss_tests checks that the files are what this writes.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace sorv::testing {

// File name and bytes of every seed.
std::vector<std::pair<std::string, std::vector<uint8_t>>> JssFuzzSeeds();

}  // namespace sorv::testing
