// QRF recordings for tests (docs/qrf-format.md): a tree of storages and
// streams laid out as a Jss container by the independent container writer
// (jss_builder.h), the binary records and sample layouts of the format, and
// three fixtures: a minimal, a typical and a full recording. The fixtures'
// numbers are public so that tests compute what a reader must give from
// the bytes written.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace sorv::testing {

using QrfBytes = std::vector<uint8_t>;
using QrfPath = std::vector<std::u16string>;
using QrfProperties = std::array<uint8_t, 24>;

struct QrfStream {
  QrfPath path;  // storages from the root, then the stream's name
  QrfBytes data;  // the discarded head included
  int32_t identifier = 0;
  QrfProperties properties{};
  int64_t discarded = 0;
};

class QrfRecording {
 public:
  // A stream (its storages made as needed); replaces one of the same path.
  void Add(QrfStream stream);
  void AddStream(const QrfPath& path, QrfBytes data, QrfProperties properties = {}, int32_t identifier = 0,
                 int64_t discarded = 0);
  // UTF-16LE text, with a byte-order mark when bom.
  void AddXml(const QrfPath& path, const std::u16string& text, bool bom = true);
  // An empty storage.
  void AddStorage(const QrfPath& path);
  void Remove(const QrfPath& path);
  QrfStream* Find(const QrfPath& path);
  // The streams in the order they were added.
  std::vector<QrfStream>& Streams() { return streams_; }

  // The container's bytes from the independent writer (jss_builder.h).
  QrfBytes Build() const;
  void Write(const std::string& file) const;
  // Writes the same tree through the Jss driver created by CLSID
  // (ComRootStorage; the driver registered and COM initialised by the
  // caller): storages and streams created with the driver's default flags,
  // each stream's bytes written, its identifier and property block set and
  // its head discarded. The first failure.
  long WriteThroughDriver(const std::string& file) const;

 private:
  std::vector<QrfPath> storages_;
  std::vector<QrfStream> streams_;
};

// ---- Records and words ------------------------------------------------------------

// Properties with the given little-endian words at bytes 0, 4 and 8.
QrfProperties QrfWords(uint32_t word0, uint32_t word1 = 0, uint32_t word2 = 0);
QrfBytes QrfSweepRecord(double start, double interval, int64_t count, int64_t firstSampleOffset,
                        int64_t counter = 0);
QrfBytes QrfScalingRecord(int32_t channelId, bool valid, double time, double offset, double gain,
                          double userOffset, double factor, double displayLow, double displayHigh);
QrfBytes QrfTriggerRecord(double time, int64_t channelId, uint32_t source);
QrfBytes QrfFloats(const std::vector<float>& values);
QrfBytes QrfInt16s(const std::vector<int16_t>& values);
// Signed bits-bit samples, most significant bit first, in little-endian
// 32-bit words from bit startBit of the first word on.
QrfBytes QrfPacked(const std::vector<int32_t>& values, int bits, int startBit = 0);
// A float level of factor f over samples whose first lies at absolute
// sample number s0: (minimum, maximum) float records, stored minimum first.
QrfBytes QrfFloatLevel(const std::vector<float>& samples, int factor, int64_t s0 = 0);
// The property words of a float data stream, of a level stream.
inline constexpr uint32_t kQrfFloatFormat = 0x40002;
inline constexpr int32_t kQrfLevelIdentifier = 0x44504353;

// ---- Fixtures -----------------------------------------------------------------------

// An empty RecordingInfo root and an empty "Data".
QrfRecording MinimalQrf();

// One internal mainframe "MF1" with recorder "Rec1" (group "1", 1000 Hz,
// continuous records) and float channels 1 "Ch1" and 2 "Ch2" (unit "V") of
// kQrfTypicalSamples samples each (QrfTypicalSample), one sweep record
// (start 0, interval 0, derived count), scaling records (Ch1: offset 1,
// gain 2, display -10..10; Ch2: offset 1, gain 0.5, factor 2, display
// -10..10), a trigger at 1.5 s (channel 2, source 7) and stored levels of
// factors 10 and 100 for both channels.
// A shorter typical recording (samples per channel) serves the fuzz target.
inline constexpr int kQrfTypicalSamples = 10000;
float QrfTypicalSample(int channel, int index);
QrfRecording TypicalQrf(int samples = kQrfTypicalSamples);

// An external mainframe first, then "MF2" (StorageInfo without Location)
// with recorders "Fast" (group "A", 1000 Hz, continuous) and "Slow" (group
// "B", 100 Hz, sweeps): Fast has channel 11 (packed 12-bit,
// kQrfFullPacked after three samples in a discarded head of one word), 12 (int16) and 13 (no
// stream); Slow has channel 21 (float, two sweeps of 50 samples each
// 2 s apart). Scaling: channel 11's first record invalid, then offset 0,
// gain 1; channel 21 factor 2 (gain 1). Setting names channel 21
// "Setting21"; SystemInfo names "Movrand4i.exe" 1.200.8326.5; MarkInfo.xml
// has bookmarks at 0.5 "first" and 1.5 "second" and a voice mark at 1.0 of
// 16-bit samples kQrfFullVoice; TriggerInfo has a record of source 0, then
// one at 2.0 s of source 4 on channel 21. The sweep and scaling streams
// use default record sizes; the SweepInfo stream of group A has a
// discarded head of one record.
extern const std::vector<int32_t> kQrfFullPacked;
extern const std::vector<int16_t> kQrfFullVoice;
QrfRecording FullQrf();

}  // namespace sorv::testing
