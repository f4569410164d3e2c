// The bytes of SZRF sample streams and pre-reduced streams for tests of the
// data path: values in the file's byte order, the property blocks of sample
// and pre-reduced streams, and streams put into a container with them.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "StructuredStorage.h"
#include "platform/atl.h"
#include "testing/szrf_builder.h"

namespace sorv::testing {

// The values' bytes, little-endian, back to back.
template <class T>
std::vector<uint8_t> LittleEndian(const std::vector<T>& values) {
  std::vector<uint8_t> bytes(values.size() * sizeof(T));
  if (!values.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}
template <class T>
std::vector<uint8_t> LittleEndian(std::initializer_list<T> values) {
  return LittleEndian(std::vector<T>(values));
}
std::vector<uint8_t> Concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b);

// The property block of a sample stream: factor 1, the format word.
std::array<uint8_t, 24> SampleBlock(uint32_t format);
// The property block of a pre-reduced stream.
std::array<uint8_t, 24> ReducedBlock(int32_t factor, uint32_t layout, int32_t firstRecordCount, int32_t partial = 0,
                                     uint8_t version = 0);

// A new stream `name` in storage with the bytes (the first `discarded` of
// them then discarded), the identifier and the property block. Fails the
// test when a call fails.
ATL::ComPtr<IZSSStream> MakeStream(IZSSStorage* storage, const char16_t* name, const std::vector<uint8_t>& bytes,
                                   uint32_t identifier, const std::array<uint8_t, 24>& block, int64_t discarded = 0);
// The same for a pre-reduced stream (arguments in the order of its block).
inline ATL::ComPtr<IZSSStream> AddReduced(IZSSStorage* storage, const char16_t* name, uint32_t identifier,
                                          const std::array<uint8_t, 24>& block, const std::vector<uint8_t>& bytes,
                                          int64_t discarded = 0) {
  return MakeStream(storage, name, bytes, identifier, block, discarded);
}

// A recording with data of every stream kind the readers read: an int16
// analog channel with a discarded head and pre-reduced streams of 10 and
// 100, a FLOAT32 channel, an event channel with three bits, a packed
// channel with three fields, a timer/counter angle channel, an alias of an
// event bit; one segment of 240 samples and one sweep of 40.
SzrfTree DataRecordingTree();

}  // namespace sorv::testing
