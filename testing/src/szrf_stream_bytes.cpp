// Bytes and streams of SZRF sample and pre-reduced streams for tests.
#include "testing/szrf_stream_bytes.h"

#include <gtest/gtest.h>

namespace sorv::testing {

namespace {

// The block has a fixed size and does not grow, so the offset may be at most 20.
void Put(std::array<uint8_t, 24>& block, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) block[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

// The first vector is taken by value, so the caller's own stays unchanged unless it is moved in.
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

// The factor is stored twice, at offsets 0 and 12. The version takes one byte at 20 and the three
// after it stay zero.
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

// Failed calls are reported as test failures without ending the test. The caller gets a null
// pointer when the stream can't be created, so it should check before use.
ATL::ComPtr<IZSSStream> MakeStream(IZSSStorage* storage, const char16_t* name, const std::vector<uint8_t>& bytes,
                                   uint32_t identifier, const std::array<uint8_t, 24>& block, int64_t discarded) {
  ATL::ComPtr<IZSSStream> stream;
  EXPECT_EQ(S_OK, storage->CreateStream(ATL::Bstr(name), zssFlags_CreateStream, &stream));
  if (!stream) return stream;
  std::vector<uint8_t> copy = bytes;
  INT written = 0;
  if (!copy.empty()) {
    EXPECT_EQ(S_OK, stream->Write(copy.data(), static_cast<INT>(copy.size()), &written));
  }
  // Discarding comes after writing, since the head must exist before it can be dropped.
  if (discarded > 0) {
    EXPECT_EQ(S_OK, stream->Discard(discarded));
  }
  std::array<uint8_t, 24> properties = block;
  EXPECT_EQ(S_OK, stream->SetProperties(static_cast<INT>(identifier), properties.data()));
  return stream;
}

// Builds the tree from generated samples first, then replaces the Analog, Float and Angle streams
// with data of their own type. Events and Packed keep the generated samples.
SzrfTree DataRecordingTree() {
  SzrfRecording recording = MinimalRecording();
  SzrfRecorder& recorder = recording.mainframes[0].recorders[0];
  auto channel = [](int type, const char16_t* name, const char16_t* extra) {
    SzrfChannel c;
    c.type = type;
    c.name = name;
    c.physicalName = name;
    c.extraXml = extra;
    return c;
  };
  recorder.channels = {
      channel(0, u"Analog", u""),
      channel(0, u"Float", u""),
      channel(1, u"Events",
              u"<EventBit><Name>E0</Name><StartBit>0</StartBit><Storage>1</Storage></EventBit>"
              u"<EventBit><Name>E1</Name><StartBit>1</StartBit><Storage>1</Storage></EventBit>"
              u"<EventBit><Name>E7</Name><StartBit>7</StartBit><Storage>1</Storage></EventBit>"),
      channel(2, u"Packed",
              u"<LogicalChannel><Name>U</Name><StartBit>0</StartBit><BitCount>4</BitCount><DataType>2</DataType>"
              u"<Storage>1</Storage></LogicalChannel>"
              u"<LogicalChannel><Name>S</Name><StartBit>4</StartBit><BitCount>4</BitCount><DataType>1</DataType>"
              u"<Storage>1</Storage></LogicalChannel>"
              u"<LogicalChannel><Name>F</Name><StartBit>8</StartBit><BitCount>1</BitCount><DataType>0</DataType>"
              u"<Storage>1</Storage></LogicalChannel>"),
      channel(3, u"Angle", u"<GateTime>0.01</GateTime>"),
      channel(6, u"AliasE7", u"<Alias><ChannelIndex>3</ChannelIndex><BitIndex>8</BitIndex></Alias>"),
  };
  recorder.channels.back().writeData = false;  // an alias has no stream
  recorder.vnorms.clear();
  // These are Analog, Float and Angle by their place in the list. A raw 4 scales to 1 + 0.5 * 4 =
  // 3.
  for (int32_t c : {1, 2, 5}) {
    SzrfVNorm vnorm;
    vnorm.channel = c;
    vnorm.yStep = 0.5;
    vnorm.y0 = 1;
    recorder.vnorms.push_back(vnorm);
  }
  recorder.segments = {SzrfSegment{0, 0.001, 240, 1, {}}};
  recorder.sweeps = {SzrfSegment{1, 0.001, 40, 1, {}}};
  // Spreads the bits so that events and packed fields change often, yet gives the same values on
  // each run. Channel 3, item 1, sample 0 yields 2932 >> 3 = 366.
  recorder.sample = [](int c, int64_t item, int64_t i) { return static_cast<int16_t>((i * 40503 + c * 977 + item) >> 3); };
  SzrfTree tree = BuildSzrfTree(recording);
  const std::string path = RecorderPath(recording.mainframes[0], recorder);
  for (const char* folder : {"/Continuous Data/", "/Sweeps/"}) {
    const bool segment = folder[1] == 'C';
    // The counts repeat those of the segment and the sweep above and must change with them.
    const int64_t n = segment ? 240 : 40;
    const std::string item = path + folder + (segment ? "Segment 1/" : "Sweep 1/");
    // Sample i therefore stands at index i + 2 in this vector.
    std::vector<int16_t> analog = {-1, -1};  // the discarded head
    std::vector<float> floats;
    std::vector<int32_t> angles;
    for (int64_t i = 0; i < n; ++i) {
      // Values stay within -1000 to 1000 and jump between neighbours, so a wrong index or range
      // shows up: the first two are -1000 and 916.
      analog.push_back(static_cast<int16_t>((i * 7919) % 2001 - 1000));
      floats.push_back(0.5f * static_cast<float>(i) - 3.0f);
      angles.push_back(static_cast<int32_t>(i * 90 - 1800));
    }
    // The last argument is the size of the discarded head in bytes: two samples of two bytes.
    tree.SetStream(item + "Analog", LittleEndian(analog), kTagSCWD, SampleBlock(0x20001), 4);
    tree.SetStream(item + "Float", LittleEndian(floats), kTagSCWD, SampleBlock(0x40002));
    tree.SetStream(item + "Angle", LittleEndian(angles), 0x44574354, SampleBlock(0x40004));
    const std::string levels = path + folder + "Parameters/" + (segment ? "Segment 1/" : "Sweep 1/") + "Analog/";
    for (int factor : {10, 100}) {
      std::vector<int16_t> records;
      // Starts behind the discarded head, so records line up with the first real sample. The last
      // record may cover fewer samples: 240 at factor 100 gives three records, the last over 40.
      for (int64_t a = 2; a < n + 2; a += factor) {
        int16_t lo = analog[a], hi = analog[a];
        for (int64_t i = a; i < std::min<int64_t>(a + factor, n + 2); ++i) {
          lo = std::min(lo, analog[i]);
          hi = std::max(hi, analog[i]);
        }
        // Each record is the minimum followed by the maximum. Both levels are taken from the
        // samples themselves, not one from the other.
        records.insert(records.end(), {lo, hi});
      }
      tree.SetStream(levels + "Param" + std::to_string(factor), LittleEndian(records), 0x44504353,
                     ReducedBlock(factor, 0x40001, factor));
    }
  }
  return tree;
}

}  // namespace sorv::testing
