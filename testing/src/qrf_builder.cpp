// QRF recordings for tests.
#include "testing/qrf_builder.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <map>

#include "JssDriver.h"
#include "JssStgInterface.h"
#include "platform/atl.h"
#include "platform/com.h"
#include "platform/utf.h"
#include "testing/bytes.h"
#include "testing/jss_builder.h"

namespace sorv::testing {

namespace {

// Writes the low byte first whatever the host's byte order: 0x0A0B0C0D becomes 0D 0C 0B 0A.
void Put32(QrfBytes& bytes, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
}
void Put64(QrfBytes& bytes, uint64_t value) {
  Put32(bytes, static_cast<uint32_t>(value));
  Put32(bytes, static_cast<uint32_t>(value >> 32));
}
void PutDouble(QrfBytes& bytes, double value) { Put64(bytes, std::bit_cast<uint64_t>(value)); }

QrfBytes Concat(std::initializer_list<QrfBytes> parts) {
  QrfBytes all;
  for (const QrfBytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

}  // namespace

// Drops an earlier stream with the same path first, so a replacement moves to the end of streams_
// and is written in that position.
void QrfRecording::Add(QrfStream stream) {
  Remove(stream.path);
  streams_.push_back(std::move(stream));
}

void QrfRecording::AddStream(const QrfPath& path, QrfBytes data, QrfProperties properties, int32_t identifier,
                             int64_t discarded) {
  Add(QrfStream{path, std::move(data), identifier, properties, discarded});
}

// Emits UTF-16 code units low byte first and without a terminator, so 'A' becomes 41 00. The
// optional FF FE mark announces that same order.
void QrfRecording::AddXml(const QrfPath& path, const std::u16string& text, bool bom) {
  QrfBytes bytes;
  if (bom) bytes = {0xFF, 0xFE};
  for (char16_t c : text) {
    bytes.push_back(static_cast<uint8_t>(c & 0xFF));
    bytes.push_back(static_cast<uint8_t>(c >> 8));
  }
  AddStream(path, std::move(bytes));
}

// Needed for storages that hold no stream; parents of streams are created on demand. Repeated
// paths are fine, since both writers look a path up before creating it.
void QrfRecording::AddStorage(const QrfPath& path) { storages_.push_back(path); }

void QrfRecording::Remove(const QrfPath& path) {
  std::erase_if(streams_, [&](const QrfStream& s) { return s.path == path; });
}

// The pointer refers to the entry inside streams_, so edits change the recording. It dangles once
// Add or Remove erases that path.
QrfStream* QrfRecording::Find(const QrfPath& path) {
  for (QrfStream& stream : streams_)
    if (stream.path == path) return &stream;
  return nullptr;
}

// Creates explicit storages first, then streams in list order. nodes maps each path created so far
// to its builder node, so streams with a common parent share one storage.
QrfBytes QrfRecording::Build() const {
  JssBuilder builder;
  std::map<QrfPath, int> nodes;
  nodes[{}] = 0;
  // Walks from the root and creates each missing prefix: for {System, SweepInfo} first {System},
  // then the full path, whose node is returned. An empty path yields node 0.
  auto storage = [&](const QrfPath& path) {
    QrfPath prefix;
    int node = 0;
    for (const std::u16string& name : path) {
      prefix.push_back(name);
      auto it = nodes.find(prefix);
      if (it == nodes.end()) it = nodes.emplace(prefix, builder.AddStorage(node, name)).first;
      node = it->second;
    }
    return node;
  };
  for (const QrfPath& path : storages_) storage(path);
  for (const QrfStream& stream : streams_) {
    // The path needs at least one name, because the last one is the stream's own. A single name
    // puts the stream directly under the root.
    const QrfPath parent(stream.path.begin(), stream.path.end() - 1);
    builder.AddStream(storage(parent), stream.path.back(), stream.data, stream.identifier, stream.properties,
                      stream.discarded);
  }
  return builder.Build();
}

void QrfRecording::Write(const std::string& file) const { WriteFileBytes(file, Build()); }

// Writes the same tree as Build, but through the driver's COM interfaces, so COM must be
// initialized on the calling thread. Stops at the first failing HRESULT and returns it, without
// removing a partly written file.
long QrfRecording::WriteThroughDriver(const std::string& file) const {
  ATL::ComPtr<IJssRootStorage> creator;
  HRESULT hr = CoCreateInstance(CLSID_CComRootStorage, nullptr, CLSCTX_INPROC_SERVER, IID_IJssRootStorage,
                                reinterpret_cast<void**>(&creator));
  if (FAILED(hr)) return hr;
  ATL::ComPtr<IJssStorage> root;
  hr = creator->CreateRootStorage(ATL::Bstr(platform::ToUtf16(file).c_str()), jssFlags_CreateFile, &root);
  if (FAILED(hr)) return hr;
  std::map<QrfPath, ATL::ComPtr<IJssStorage>> storages;
  storages[{}] = root;
  // Same prefix walk as in Build, with out assigned only on success. The map holds a reference to
  // each storage, so a shared parent is created once and stays open until the function returns.
  auto storage = [&](const QrfPath& path, ATL::ComPtr<IJssStorage>& out) -> HRESULT {
    QrfPath prefix;
    ATL::ComPtr<IJssStorage> parent = root;
    for (const std::u16string& name : path) {
      prefix.push_back(name);
      auto it = storages.find(prefix);
      if (it == storages.end()) {
        ATL::ComPtr<IJssStorage> child;
        const HRESULT made = parent->CreateStorage(ATL::Bstr(name.c_str()), jssFlags_CreateStorage, &child);
        if (FAILED(made)) return made;
        it = storages.emplace(prefix, child).first;
      }
      parent = it->second;
    }
    out = parent;
    return S_OK;
  };
  for (const QrfPath& path : storages_) {
    ATL::ComPtr<IJssStorage> made;
    if (FAILED(hr = storage(path, made))) return hr;
  }
  for (const QrfStream& item : streams_) {
    ATL::ComPtr<IJssStorage> parent;
    if (FAILED(hr = storage(QrfPath(item.path.begin(), item.path.end() - 1), parent))) return hr;
    ATL::ComPtr<IJssStream> stream;
    if (FAILED(hr = parent->CreateStream(ATL::Bstr(item.path.back().c_str()), jssFlags_CreateStream, &stream)))
      return hr;
    // The count is passed as an int, so data goes out in pieces of at most 1 MiB; 2.5 MiB takes
    // three calls. Empty data makes none.
    for (size_t at = 0; at < item.data.size();) {
      const int piece = static_cast<int>(std::min<size_t>(item.data.size() - at, 1 << 20));
      int written = 0;
      hr = stream->Write(const_cast<unsigned char*>(item.data.data() + at), piece, &written);
      if (FAILED(hr)) return hr;
      // A short write fails even if the call reported success, since advancing by piece would skip
      // the unwritten bytes.
      if (written != piece) return E_FAIL;
      at += static_cast<size_t>(piece);
    }
    QrfProperties properties = item.properties;
    if (FAILED(hr = stream->SetStreamProperties(item.identifier, properties.data()))) return hr;
    // item.data includes the head to be discarded, so this has to follow the writes.
    if (item.discarded > 0 && FAILED(hr = stream->Discard(item.discarded))) return hr;
  }
  return root->Flush();
}

// ---- Records ----------------------------------------------------------------------------

QrfProperties QrfWords(uint32_t word0, uint32_t word1, uint32_t word2) {
  QrfBytes bytes;
  Put32(bytes, word0);
  Put32(bytes, word1);
  Put32(bytes, word2);
  // The three words fill the first 12 bytes and the braces zero the rest. 0x80002 is stored as 02
  // 00 08 00.
  QrfProperties properties{};
  std::copy(bytes.begin(), bytes.end(), properties.begin());
  return properties;
}

// Six 8-byte fields make 48 bytes, the number TypicalQrf passes to QrfWords and FullQrf passes as
// a discarded length. A layout change must update both.
QrfBytes QrfSweepRecord(double start, double interval, int64_t count, int64_t firstSampleOffset, int64_t counter) {
  QrfBytes bytes;
  PutDouble(bytes, start);
  PutDouble(bytes, interval);
  Put64(bytes, static_cast<uint64_t>(count));
  Put64(bytes, static_cast<uint64_t>(firstSampleOffset));
  Put64(bytes, static_cast<uint64_t>(counter));
  Put64(bytes, 0);
  return bytes;
}

// An 80-byte record: id and valid flag in bytes 0 to 7, then time, offset and gain up to byte 31.
// The filler brings userOffset to byte 48, followed by factor and the display limits.
QrfBytes QrfScalingRecord(int32_t channelId, bool valid, double time, double offset, double gain, double userOffset,
                          double factor, double displayLow, double displayHigh) {
  QrfBytes bytes;
  Put32(bytes, static_cast<uint32_t>(channelId));
  Put32(bytes, valid ? 1 : 0);
  PutDouble(bytes, time);
  PutDouble(bytes, offset);
  PutDouble(bytes, gain);
  bytes.resize(48, 0xEE);  // not read
  PutDouble(bytes, userOffset);
  PutDouble(bytes, factor);
  PutDouble(bytes, displayLow);
  PutDouble(bytes, displayHigh);
  return bytes;
}

// The closing zero word rounds the record up to 24 bytes, the size TypicalQrf passes to QrfWords.
QrfBytes QrfTriggerRecord(double time, int64_t channelId, uint32_t source) {
  QrfBytes bytes;
  PutDouble(bytes, time);
  Put64(bytes, static_cast<uint64_t>(channelId));
  Put32(bytes, source);
  Put32(bytes, 0);
  return bytes;
}

QrfBytes QrfFloats(const std::vector<float>& values) {
  QrfBytes bytes;
  for (float v : values) Put32(bytes, std::bit_cast<uint32_t>(v));
  return bytes;
}

QrfBytes QrfInt16s(const std::vector<int16_t>& values) {
  QrfBytes bytes;
  for (int16_t v : values) {
    bytes.push_back(static_cast<uint8_t>(v & 0xFF));
    bytes.push_back(static_cast<uint8_t>((static_cast<uint16_t>(v) >> 8) & 0xFF));
  }
  return bytes;
}

// Packs values most significant bit first into 32-bit words, which are then stored low byte first.
// At 12 bits from bit 0, the values -7, 7, 100 start with the word 0xFF900706, stored as 06 07 90
// FF; the last four bits of 100 open the next word.
QrfBytes QrfPacked(const std::vector<int32_t>& values, int bits, int startBit) {
  const size_t totalBits = static_cast<size_t>(startBit) + values.size() * static_cast<size_t>(bits);
  // Rounds up to whole words; bits outside the values stay zero. Thirteen 12-bit values from bit 4
  // need 160 bits, exactly five words.
  std::vector<uint32_t> words((totalBits + 31) / 32, 0);
  size_t position = static_cast<size_t>(startBit);
  for (int32_t value : values) {
    for (int b = bits - 1; b >= 0; --b, ++position) {
      // The cast exposes the two's complement bits. Bits above the width are dropped unchecked, so
      // 2048 in 12 bits looks like -2048.
      const uint32_t bit = (static_cast<uint32_t>(value) >> b) & 1u;
      words[position / 32] |= bit << (31 - position % 32);
    }
  }
  QrfBytes bytes;
  for (uint32_t w : words) Put32(bytes, w);
  return bytes;
}

// Reduces samples to one minimum and maximum pair per group. Groups end at multiples of factor in
// absolute numbering, where s0 is the index of samples[0], so the first and last may be short.
// factor must be positive.
QrfBytes QrfFloatLevel(const std::vector<float>& samples, int factor, int64_t s0) {
  QrfBytes bytes;
  size_t i = 0;
  while (i < samples.size()) {
    // C++ remainders keep the dividend's sign, hence the second step. With factor 10, s0 = -3
    // gives 7 and a first group of three samples; s0 = 3 gives a first group of seven.
    const int64_t into = ((s0 + static_cast<int64_t>(i)) % factor + factor) % factor;
    const size_t n = std::min(samples.size() - i, static_cast<size_t>(factor - into));
    const auto [lo, hi] = std::minmax_element(samples.begin() + i, samples.begin() + i + n);
    Put32(bytes, std::bit_cast<uint32_t>(*lo));
    Put32(bytes, std::bit_cast<uint32_t>(*hi));
    i += n;
  }
  return bytes;
}

// ---- Fixtures -------------------------------------------------------------------------

QrfRecording MinimalQrf() {
  QrfRecording recording;
  recording.AddXml({u"System", u"RecordingInfo.xml"}, u"<RecordingInfo/>");
  // No stream lies under Data here, so without this call the storage would not exist.
  recording.AddStorage({u"Data"});
  return recording;
}

// Depends only on its arguments, so expected values can be recomputed. It adds an integer from -6
// to 6 to a sine of amplitude 100; channel 1 at index 0 gives 0 + 1 - 6 = -5. The int product
// limits index to about 271,000 for channels 1 and 2.
float QrfTypicalSample(int channel, int index) {
  const float wave = static_cast<float>(std::sin(index * 0.01 * channel) * 100.0);
  return wave + static_cast<float>((index * 7919 + channel * 104729) % 13) - 6.0f;
}

// Names tie the parts together and must change together: GroupID 1 with Group_1, MF1 and Rec1 with
// the scaling path, ChannelID 1 and 2 with the Channel_ streams. count must not be negative.
QrfRecording TypicalQrf(int count) {
  QrfRecording r;
  r.AddXml({u"System", u"RecordingInfo.xml"},
           u"<RecordingInfo><UTCYear>2024</UTCYear><UTCDay>45</UTCDay><UTCTime>3600.5</UTCTime>"
           u"<TestID>T-7</TestID><RecordingComment>bench run</RecordingComment>"
           u"<Mainframes><Mainframe><Name>MF1</Name><StorageInfo><Location>Internal</Location></StorageInfo>"
           u"<Recorders><Recorder><Name>Rec1</Name><PhysicalName>PRec1</PhysicalName><SerialNumber>S1</SerialNumber>"
           u"<GroupID>1</GroupID><Channels>"
           u"<Channel><Name>Ch1</Name><ChannelID>1</ChannelID><EngineeringUnit>V</EngineeringUnit>"
           u"<InputRangeLow>-5</InputRangeLow><InputRangeHigh>5</InputRangeHigh><ChannelColor>255</ChannelColor></Channel>"
           u"<Channel><Name>Ch2</Name><ChannelID>2</ChannelID><EngineeringUnit>V</EngineeringUnit></Channel>"
           u"</Channels></Recorder></Recorders></Mainframe></Mainframes>"
           u"<Groups><Group><GroupID>1</GroupID><GroupName>G</GroupName><SamplingFrequency>1000</SamplingFrequency>"
           u"<RecordingMode>0</RecordingMode></Group></Groups></RecordingInfo>");
  r.AddStream({u"System", u"SweepInfo", u"Group_1"}, QrfSweepRecord(0.0, 0.0, 0, 0), QrfWords(48));
  r.AddStream({u"System", u"MF1", u"Rec1"},
              Concat({QrfScalingRecord(1, true, 0.0, 1.0, 2.0, 0.0, 1.0, -10, 10),
                      QrfScalingRecord(2, true, 0.0, 1.0, 0.5, 0.0, 2.0, -10, 10)}),
              QrfWords(80));
  r.AddStream({u"System", u"TriggerInfo"}, QrfTriggerRecord(1.5, 2, 7), QrfWords(24));
  for (int channel = 1; channel <= 2; ++channel) {
    std::vector<float> samples(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) samples[static_cast<size_t>(i)] = QrfTypicalSample(channel, i);
    const std::u16string name = channel == 1 ? u"Channel_1" : u"Channel_2";
    r.AddStream({u"Data", u"Continuous Data", name}, QrfFloats(samples), QrfWords(0, 0, kQrfFloatFormat));
    for (int factor : {10, 100}) {
      const std::u16string level = factor == 10 ? u"L10" : u"L100";
      r.AddStream({u"Parameters", u"Continuous Data", level, name}, QrfFloatLevel(samples, factor),
                  QrfWords(static_cast<uint32_t>(factor), 0x80002), kQrfLevelIdentifier);
    }
  }
  return r;
}

const std::vector<int32_t> kQrfFullPacked = {0, 1, -1, 2047, -2048, 1000, -1000, 5, -5, 77, 123, -321, 9};
const std::vector<int16_t> kQrfFullVoice = {1, -1, 300, -300, 32767, -32768};

// Covers forms that TypicalQrf lacks: elements without a plural wrapper, a recorder with only a
// PhysicalName, packed and 16-bit samples, sweeps, marks and discarded heads. Channel 13 has
// neither a scaling record nor a data stream.
QrfRecording FullQrf() {
  QrfRecording r;
  r.AddXml({u"System", u"RecordingInfo.xml"},
           u"<RecordingInfo><UTCYear>2023</UTCYear><UTCDay>200</UTCDay>"
           u"<TestID>Full</TestID>"
           u"<Mainframe><Name>EXT</Name><StorageInfo><Location>External</Location></StorageInfo>"
           u"<Recorder><Name>X</Name><GroupID>A</GroupID><Channel><Name>x</Name><ChannelID>99</ChannelID></Channel>"
           u"</Recorder></Mainframe>"
           u"<Mainframe><Name>MF2</Name><StorageInfo/><Recorders>"
           u"<Recorder><Name>Fast</Name><GroupID>A</GroupID>"
           u"<Channel><Name>Packed</Name><ChannelID>11</ChannelID><EngineeringUnit>bar</EngineeringUnit></Channel>"
           u"<Channel><Name>Short</Name><ChannelID>12</ChannelID></Channel>"
           u"<Channel><Name>NoStream</Name><ChannelID>13</ChannelID></Channel>"
           u"</Recorder>"
           u"<Recorder><PhysicalName>Slow</PhysicalName><GroupID>B</GroupID>"
           u"<Channel><Name>Float</Name><ChannelID>21</ChannelID></Channel>"
           u"</Recorder></Recorders></Mainframe>"
           u"<Group><GroupID>A</GroupID><SamplingFrequency>1000</SamplingFrequency></Group>"
           u"<Group><GroupID>B</GroupID><SamplingFrequency>100</SamplingFrequency><RecordingMode>1</RecordingMode></Group>"
           u"</RecordingInfo>");
  r.AddXml({u"System", u"Setting"},
           u"<Setting><Mainframe><Recorder><Channel><ChannelID>21</ChannelID><Name>Setting21</Name></Channel>"
           u"</Recorder></Mainframe></Setting>");
  r.AddXml({u"System", u"SystemInfo"},
           u"<SystemInfo><AssemblyInfo><Assembly><AssemblyName>Movrand4i.exe</AssemblyName>"
           u"<AssemblyPath>C:\\m</AssemblyPath><AssemblyVersion>1.200.8326.5</AssemblyVersion></Assembly>"
           u"</AssemblyInfo></SystemInfo>");
  r.AddXml({u"System", u"MarkInfo.xml"},
           u"<Marks><Bookmark><Time>0.5</Time><Text>first</Text></Bookmark>"
           u"<Bookmark><Time>1.5</Time><Text>second</Text></Bookmark>"
           u"<Voice><Time>1.0</Time><Length>6</Length><Channels>1</Channels><BitsPerSample>16</BitsPerSample>"
           u"<SamplesPerSec>8000</SamplesPerSec><VoiceFile>v1.wav</VoiceFile></Voice></Marks>");
  // Must match the Voice entry above: the name v1.wav, and six 16-bit samples for Length 6.
  r.AddStream({u"System", u"VoicemarkInfo", u"v1.wav"}, QrfInt16s(kQrfFullVoice));
  r.AddStream({u"System", u"TriggerInfo"}, Concat({QrfTriggerRecord(0.25, 11, 0), QrfTriggerRecord(2.0, 21, 4)}));
  // Group A: one continuous record behind a discarded head of one record.
  r.AddStream({u"System", u"SweepInfo", u"Group_A"},
              Concat({QrfSweepRecord(99, 99, 99, 99), QrfSweepRecord(0.0, 0.001, 0, 0)}), {}, 0, 48);
  // Two sweeps of 50 samples, 0.01 apart, start at 0.0 and 2.0 and leave a gap from about 0.5. The
  // counts match the Channel_21 streams below.
  r.AddStream({u"System", u"SweepInfo", u"Group_B"},
              Concat({QrfSweepRecord(0.0, 0.01, 50, 0), QrfSweepRecord(2.0, 0.01, 50, 0)}));
  // Channel 11 has an invalid record before its valid one; using the first would show through its
  // offset and gain of 9.0.
  r.AddStream({u"System", u"MF2", u"Fast"},
              Concat({QrfScalingRecord(11, false, 0.0, 9.0, 9.0, 0.0, 1.0, -1, 1),
                      QrfScalingRecord(11, true, 0.0, 0.0, 1.0, 0.0, 1.0, -2048, 2047),
                      QrfScalingRecord(12, true, 0.0, 0.0, 1.0, 0.0, 1.0, -1, 1)}));
  r.AddStream({u"System", u"MF2", u"Slow"}, QrfScalingRecord(21, true, 0.0, 0.0, 1.0, 0.0, 2.0, -1, 1));
  // Channel 11: samples packed from the stream's first bit; the discarded
  // head (one word) holds the first three and a part of the fourth, so the
  // first readable sample starts at bit 4 of the second word.
  std::vector<int32_t> all = {-7, 7, 100};
  all.insert(all.end(), kQrfFullPacked.begin(), kQrfFullPacked.end());
  const QrfBytes packed = QrfPacked(all, 12);
  // The three extra samples take 36 bits. The 4 discarded bytes cover 32 of them, so 4 bits remain
  // ahead of kQrfFullPacked.
  r.AddStream({u"Data", u"Continuous Data", u"Channel_11"}, packed, QrfWords(0, 0, 0xC0003), 0, 4);
  r.AddStream({u"Data", u"Continuous Data", u"Channel_12"}, QrfInt16s({1, 2, 3, 4, 5, 6, 7, 8}),
              QrfWords(0, 0, 0x20001));
  for (int n = 1; n <= 2; ++n) {
    std::vector<float> samples(50);
    // Sweep 1 holds 100 to 149 and sweep 2 holds 200 to 249, so a stored value reveals its sweep
    // and index.
    for (int i = 0; i < 50; ++i) samples[static_cast<size_t>(i)] = static_cast<float>(n * 100 + i);
    r.AddStream({u"Data", u"Sweeps", n == 1 ? u"Sweep_1" : u"Sweep_2", u"Channel_21"}, QrfFloats(samples),
                QrfWords(0, 0, kQrfFloatFormat));
  }
  return r;
}

}  // namespace sorv::testing
