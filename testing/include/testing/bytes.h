// Bytes for tests: a repeatable pseudo-random pattern, and whole files read
// and written.
#pragma once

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

}  // namespace sorv::testing
