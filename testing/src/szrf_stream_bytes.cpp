// Bytes and streams of SZRF sample and pre-reduced streams for tests.
#include "testing/szrf_stream_bytes.h"

#include <gtest/gtest.h>

namespace sorv::testing {

namespace {

void Put(std::array<uint8_t, 24>& block, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) block[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

std::vector<uint8_t> Concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::array<uint8_t, 24> SampleBlock(uint32_t format) {
  std::array<uint8_t, 24> block{};
  Put(block, 0, 1);
  Put(block, 4, format);
  return block;
}

std::array<uint8_t, 24> ReducedBlock(int32_t factor, uint32_t layout, int32_t firstRecordCount, int32_t partial,
                                     uint8_t version) {
  std::array<uint8_t, 24> block{};
  Put(block, 0, static_cast<uint32_t>(factor));
  Put(block, 4, layout);
  Put(block, 8, static_cast<uint32_t>(firstRecordCount));
  Put(block, 12, static_cast<uint32_t>(factor));
  Put(block, 16, static_cast<uint32_t>(partial));
  block[20] = version;
  return block;
}

ATL::ComPtr<IZSSStream> MakeStream(IZSSStorage* storage, const char16_t* name, const std::vector<uint8_t>& bytes,
                                   uint32_t identifier, const std::array<uint8_t, 24>& block, int64_t discarded) {
  ATL::ComPtr<IZSSStream> stream;
  EXPECT_EQ(S_OK, storage->CreateStream(ATL::Bstr(name), zssFlags_CreateStream, &stream));
  if (!stream) return stream;
  std::vector<uint8_t> copy = bytes;
  INT written = 0;
  if (!copy.empty()) EXPECT_EQ(S_OK, stream->Write(copy.data(), static_cast<INT>(copy.size()), &written));
  if (discarded > 0) EXPECT_EQ(S_OK, stream->Discard(discarded));
  std::array<uint8_t, 24> properties = block;
  EXPECT_EQ(S_OK, stream->SetProperties(static_cast<INT>(identifier), properties.data()));
  return stream;
}

}  // namespace sorv::testing
