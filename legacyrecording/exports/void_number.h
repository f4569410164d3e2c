// The void number: a double whose upper 32 bits are 0x7FFFFFFF marks a
// missing time or value; the library writes 0x7FFFFFFFFFFFFFFF. As a float
// (display data) it is 0x7FFFFFFF, which converts back to a void double.
#pragma once

#include <bit>
#include <cstdint>

namespace sorv::legacy {

inline constexpr uint64_t kVoidBits = 0x7FFFFFFFFFFFFFFFull;
inline constexpr uint32_t kVoidFloatBits = 0x7FFFFFFFu;
// The invalid raw sample.
inline constexpr int16_t kInvalidSample = static_cast<int16_t>(0x8000);

inline double VoidValue() noexcept { return std::bit_cast<double>(kVoidBits); }
inline float VoidFloat() noexcept { return std::bit_cast<float>(kVoidFloatBits); }
inline bool IsVoidValue(double value) noexcept { return (std::bit_cast<uint64_t>(value) >> 32) == 0x7FFFFFFFu; }

}  // namespace sorv::legacy
