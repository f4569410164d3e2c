// The QRF load fuzz target's input.
#include "testing/qrf_fuzz_input.h"

#include <algorithm>

namespace sorv::testing {

namespace {

uint32_t Word(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

void PutWord(std::vector<uint8_t>& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// The fixtures are made once (the typical one with 1000 samples a channel,
// enough for both stored levels): a fuzz run asks for them at every input.
QrfRecording Base(uint8_t choice) {
  static const QrfRecording fixtures[3] = {MinimalQrf(), TypicalQrf(1000), FullQrf()};
  return fixtures[choice % 3];
}

constexpr size_t kChunkHeader = 21;

}  // namespace

QrfRecording QrfFromFuzzInput(const uint8_t* data, size_t size) {
  if (size == 0) return MinimalQrf();
  QrfRecording recording = Base(data[0]);
  std::vector<QrfStream>& streams = recording.Streams();
  size_t at = 1;
  while (at + kChunkHeader <= size && !streams.empty()) {
    QrfStream& stream = streams[data[at] % streams.size()];
    const QrfProperties words = QrfWords(Word(data + at + 1), Word(data + at + 5), Word(data + at + 9));
    std::copy(words.begin(), words.begin() + 12, stream.properties.begin());
    const uint32_t discarded = Word(data + at + 13);
    const size_t n = std::min<size_t>(Word(data + at + 17), size - at - kChunkHeader);
    stream.data.assign(data + at + kChunkHeader, data + at + kChunkHeader + n);
    stream.discarded = std::min<int64_t>(discarded, static_cast<int64_t>(n));
    at += kChunkHeader + n;
  }
  return recording;
}

std::vector<std::pair<std::string, std::vector<uint8_t>>> QrfFuzzSeeds() {
  std::vector<std::pair<std::string, std::vector<uint8_t>>> seeds;
  const char* names[] = {"minimal", "typical", "full"};
  for (uint8_t base = 0; base < 3; ++base) {
    QrfRecording recording = Base(base);
    seeds.push_back({std::string(names[base]), {base}});
    const std::vector<QrfStream>& streams = recording.Streams();
    for (size_t i = 0; i < streams.size(); ++i) {
      const QrfStream& stream = streams[i];
      std::vector<uint8_t> input = {base, static_cast<uint8_t>(i)};
      for (int w = 0; w < 3; ++w) PutWord(input, Word(stream.properties.data() + 4 * w));
      PutWord(input, static_cast<uint32_t>(stream.discarded));
      PutWord(input, static_cast<uint32_t>(stream.data.size()));
      input.insert(input.end(), stream.data.begin(), stream.data.end());
      seeds.push_back({std::string(names[base]) + "_" + std::to_string(i), std::move(input)});
    }
  }
  return seeds;
}

}  // namespace sorv::testing
