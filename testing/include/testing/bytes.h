// Bytes for tests: a repeatable pseudo-random pattern, and whole files read
// and written.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"

namespace sorv::testing {

// size bytes of a linear congruential sequence; the same seed gives the same
// bytes, different seeds different ones.
std::vector<BYTE> Pattern(size_t size, unsigned seed = 1);

// The bytes of a file (empty when it cannot be read).
std::vector<BYTE> FileBytes(const std::string& path);
std::string FileText(const std::string& path);
// Replaces the file's content (creating it).
void WriteFileBytes(const std::string& path, const std::vector<BYTE>& bytes);
void WriteFileText(const std::string& path, std::string_view text);

// A little-endian 32-bit word: read from p, or appended to out.
inline uint32_t LeWord(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
inline void AppendLeWord(std::vector<uint8_t>& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

}  // namespace sorv::testing
