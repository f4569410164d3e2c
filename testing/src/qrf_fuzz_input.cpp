// The QRF load fuzz target's input.
#include "testing/qrf_fuzz_input.h"

#include <algorithm>

#include "testing/bytes.h"

namespace sorv::testing {

namespace {

// The fixtures are made once (the typical one with 1000 samples a channel,
// enough for both stored levels): a fuzz run asks for them at every input.
QrfRecording Base(uint8_t choice) {
  static const QrfRecording fixtures[3] = {MinimalQrf(), TypicalQrf(1000), FullQrf()};
  // Returns a copy, so changes made for one input don't reach the shared fixtures. The modulo lets
  // any byte pick one: 7 gives the typical recording.
  return fixtures[choice % 3];
}

// One byte for the stream, three property words, the discarded count and the data length: 1 + 3 *
// 4 + 4 + 4.
constexpr size_t kChunkHeader = 21;

}  // namespace

// The first byte picks the fixture, then each chunk overwrites one stream of it. A tail shorter
// than a chunk header is ignored, so a lone byte gives the fixture unchanged.
QrfRecording QrfFromFuzzInput(const uint8_t* data, size_t size) {
  if (size == 0) return MinimalQrf();
  QrfRecording recording = Base(data[0]);
  std::vector<QrfStream>& streams = recording.Streams();
  size_t at = 1;
  while (at + kChunkHeader <= size && !streams.empty()) {
    QrfStream& stream = streams[data[at] % streams.size()];
    const QrfProperties words = QrfWords(LeWord(data + at + 1), LeWord(data + at + 5), LeWord(data + at + 9));
    // Only the first 12 property bytes come from the input; the rest stay the fixture's.
    std::copy(words.begin(), words.begin() + 12, stream.properties.begin());
    const uint32_t discarded = LeWord(data + at + 13);
    // Cut to the bytes left, a difference the loop condition keeps from going below zero: a length
    // of 100 with 8 bytes left gives n = 8.
    const size_t n = std::min<size_t>(LeWord(data + at + 17), size - at - kChunkHeader);
    stream.data.assign(data + at + kChunkHeader, data + at + kChunkHeader + n);
    stream.discarded = std::min<int64_t>(discarded, static_cast<int64_t>(n));
    at += kChunkHeader + n;
  }
  return recording;
}

// Each fixture gives one seed of its lone byte and one for each stream, which writes the stream's
// own bytes back in the chunk layout QrfFromFuzzInput reads.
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
      for (int w = 0; w < 3; ++w) AppendLeWord(input, LeWord(stream.properties.data() + 4 * w));
      AppendLeWord(input, static_cast<uint32_t>(stream.discarded));
      AppendLeWord(input, static_cast<uint32_t>(stream.data.size()));
      input.insert(input.end(), stream.data.begin(), stream.data.end());
      seeds.push_back({std::string(names[base]) + "_" + std::to_string(i), std::move(input)});
    }
  }
  return seeds;
}

}  // namespace sorv::testing
