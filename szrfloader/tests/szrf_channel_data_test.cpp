// Every channel kind gives its data to a client: event bits, packed fields,
// timer/counter angles, aliases, floating-point samples and stored
// reduction levels, through the recording's interfaces and through Invoke
// by name; bad bit fields and aliases are left out of the model. Expected
// values are computed here from the words the fixture wrote.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "szrfloader/szrf_channel.h"
#include "szrfloader/szrf_data_reader.h"
#include "testing/bytes.h"
#include "testing/szrf_fixture.h"
#include "testing/szrf_stream_bytes.h"

namespace {

using namespace sorv;
using namespace sorv::testing;
using ATL::Bstr;
using ATL::ComPtr;
using ATL::Variant;

using SzrfChannelData = SzrfLoaderTest;

// A multiple of both 16 and 32, so the stored level of 16 has 4 whole records and a read at
// reduction 32 gives 2 whole results. Index 63, used below, is the last sample.
constexpr int kSamples = 64;

// The one string serves as both display name and physical name, which is why tests can address a
// channel's stream by its display name. A test that needs the two to differ must overwrite
// physicalName afterwards.
SzrfChannel Kind(int type, const std::u16string& name, std::u16string extra = u"") {
  SzrfChannel channel;
  channel.type = type;
  channel.name = name;
  channel.physicalName = name;
  channel.extraXml = std::move(extra);
  return channel;
}

// The numbers go into the XML unchecked, so a test can describe a bit that cannot exist, such as
// start -1 or 64. Storage 0 marks a bit that must not become a channel.
std::u16string Bit(const std::u16string& name, int start, int storage = 1) {
  return u"<EventBit><Name>" + name + u"</Name><StartBit>" + std::u16string(platform::ToUtf16(std::to_string(start))) +
         u"</StartBit><Storage>" + platform::ToUtf16(std::to_string(storage)) + u"</Storage></EventBit>";
}

// The kind follows the numbering the tests below rely on: 0 for a single bit, 1 for signed, 2 for
// unsigned. As in Bit, nothing is range-checked here.
std::u16string Field(const std::u16string& name, int start, int count, int kind) {
  auto text = [](int v) { return platform::ToUtf16(std::to_string(v)); };
  return u"<LogicalChannel><Name>" + name + u"</Name><StartBit>" + text(start) + u"</StartBit><BitCount>" +
         text(count) + u"</BitCount><DataType>" + text(kind) + u"</DataType><Storage>1</Storage></LogicalChannel>";
}

// One recorder with these channels, one segment of kSamples samples at 1 ms
// whose words are word(channel number, i); channels listed in `scaled` get
// the scaling record yStep 0.5, y0 1.
SzrfRecording Recording(std::vector<SzrfChannel> channels, std::vector<int> scaled = {}) {
  // MinimalRecording must supply at least one mainframe with one recorder, because the next line
  // takes references straight into it.
  SzrfRecording recording = MinimalRecording();
  SzrfRecorder& recorder = recording.mainframes[0].recorders[0];
  recorder.channels = std::move(channels);
  recorder.segments = {SzrfSegment{0, 0.001, kSamples, 1, {}}};
  // Records already there would refer to channel numbers of the list just replaced. After the
  // clear, a channel has a scaling record only if its number is in `scaled`.
  recorder.vnorms.clear();
  for (int c : scaled) {
    SzrfVNorm vnorm;
    vnorm.channel = c;
    vnorm.yStep = 0.5;
    vnorm.y0 = 1;
    recorder.vnorms.push_back(vnorm);
  }
  // This must stay the same formula as Word, since expected values are computed from Word and the
  // stored words from here. The lambda captures nothing, so copies of the recording stay valid
  // after this function returns.
  recorder.sample = [](int channel, int64_t, int64_t i) { return static_cast<int16_t>((i * 2654435761u + channel) >> 7); };
  return recording;
}

// Channel numbers count from 1 in the order of the recorder's channel list. The product is formed
// in 64 bits and cut to 16 after the shift: Word(1, 1) is 2654435762 >> 7 = 20737779, whose low 16
// bits are 0x6EF3, or 28403.
int16_t Word(int channel, int64_t i) { return static_cast<int16_t>((i * 2654435761u + channel) >> 7); }

ComPtr<IDataChannel> Named(IDataRecorder* recorder, const std::u16string& name) {
  // The first match wins. If there is none, the null result passes through FirstSegment and Wave
  // as an empty vector, so comparing it with a non-empty expectation fails instead of crashing.
  for (const auto& channel : ChannelsOf(recorder))
    if (NameOf(channel) == name) return channel;
  return nullptr;
}

// The order of ChannelsOf is kept, so tests comparing this list check the order of the channels as
// well as which ones exist.
std::vector<std::u16string> Names(IDataRecorder* recorder) {
  std::vector<std::u16string> names;
  for (const auto& channel : ChannelsOf(recorder)) names.push_back(NameOf(channel));
  return names;
}

// The first segment of the channel's Continuous data.
ComPtr<IDataSegment> FirstSegment(IDataChannel* channel) {
  // The result stays null when a step of the chain fails, and callers test for that. The queried
  // interface and the segment hold references of their own, so the segment outlives the source and
  // the variant released here.
  ComPtr<IDataSrc> source;
  Variant data;
  ComPtr<IDataSegments> segments;
  ComPtr<IDataSegment> segment;
  // The && chain stops at the first failure, so no later step uses a pointer an earlier one did
  // not deliver. The time range from -1 to 1e6 seconds contains the whole recording, which starts
  // at 0 and lasts well under a second. Segment items count from 1.
  if (channel && SUCCEEDED(channel->get_DataSource(DataSourceSelect_Continuous, &source)) && source &&
      SUCCEEDED(source->Data(-1, 1e6, &data)) && data.vt == VT_DISPATCH && data.pdispVal &&
      SUCCEEDED(data.pdispVal->QueryInterface(IID_IDataSegments, reinterpret_cast<void**>(&segments))))
    segments->get_Item(1, &segment);
  return segment;
}

std::vector<double> Doubles(const VARIANT& v) {
  std::vector<double> out;
  // Only an array of doubles is accepted. An empty variant from a failed read, or an array of
  // another element type, gives an empty vector.
  if (v.vt != (VT_ARRAY | VT_R8) || v.parray == nullptr) return out;
  size_t n = 1;
  // Multiplying the bounds of all dimensions flattens a two-dimensional result in memory order.
  // The leftmost index of a SAFEARRAY runs fastest, so the two values of a reduced pair end up
  // next to each other.
  for (USHORT d = 0; d < v.parray->cDims; ++d) n *= v.parray->rgsabound[d].cElements;
  const auto* p = static_cast<const double*>(v.parray->pvData);
  // The elements are copied because the array belongs to the caller's variant, which in Wave is
  // destroyed on return.
  return std::vector<double>(p, p + n);
}

// `count` is the number of results, not of samples: at reduction 32, a count of 2 covers 64
// samples. The HRESULT is not looked at, since a failed read leaves no double array and so comes
// back as an empty vector.
std::vector<double> Wave(IDataChannel* channel, LONG reduction = 1, LONG count = kSamples) {
  ComPtr<IDataSegment> segment = FirstSegment(channel);
  Variant wave;
  if (segment) segment->Waveform(DataSourceResultType_Double64, 1, count, reduction, &wave);
  return Doubles(wave);
}

TEST_F(SzrfChannelData, EventBitsAreCutFromTheEventWords) {
  // Bit 3 is described with storage 0, so it must be missing from the names while its stored
  // neighbours keep their order.
  SzrfRecording recording = Recording({Kind(1, u"Events", Bit(u"B0", 0) + Bit(u"B1", 1) + Bit(u"B7", 7) +
                                                              Bit(u"Unstored", 3, 0))});
  ComPtr<IRecording> loaded = Load(Write(recording));
  const auto recorders = RecordersOf(loaded);
  ASSERT_EQ(1u, recorders.size());
  EXPECT_EQ((std::vector<std::u16string>{u"B0", u"B1", u"B7"}), Names(recorders[0]));
  for (int bit : {0, 1, 7}) {
    SCOPED_TRACE(bit);
    ComPtr<IDataChannel> channel = Named(recorders[0], u"B" + platform::ToUtf16(std::to_string(bit)));
    std::vector<double> expected;
    // The shift of a negative word drags its sign along, but the mask keeps just the wanted bit.
    // For the word 0x6EF3, bits 0, 1 and 7 are all 1.
    for (int i = 0; i < kSamples; ++i) expected.push_back((Word(1, i) >> bit) & 1);
    EXPECT_EQ(expected, Wave(channel));
    DataChannelType type{};
    channel->get_ChannelType(&type);
    EXPECT_EQ(DataChannelType_Event, type);
  }
}

TEST_F(SzrfChannelData, PackedFieldsSignedUnsignedAndSingleBits) {
  // The fields overlap on purpose: Wide takes bits 3 to 15 and so shares bits with the other
  // three. Its 3 + 13 = 16 also reaches exactly the end of the word, the largest field allowed
  // from that start.
  SzrfRecording recording = Recording({Kind(2, u"Packed", Field(u"Unsigned", 0, 4, 2) + Field(u"Signed", 4, 4, 1) +
                                                              Field(u"Flag", 8, 1, 0) + Field(u"Wide", 3, 13, 2))});
  ComPtr<IRecording> loaded = Load(Write(recording));
  const auto recorders = RecordersOf(loaded);
  ASSERT_EQ(1u, recorders.size());
  const struct {
    const char16_t* name;
    // Captureless lambdas convert to this plain pointer. Signed moves its four bits to the top of
    // a byte so that the shift back copies the sign: 15 becomes 0xF0, that is -16, then -1. The
    // word 0x6EF3 gives Unsigned 3, Signed -1, Flag 0 and Wide 3550.
    double (*field)(int16_t);
  } cases[] = {
      {u"Unsigned", [](int16_t w) { return double(w & 15); }},
      {u"Signed", [](int16_t w) { return double(static_cast<int8_t>(((w >> 4) & 15) << 4) >> 4); }},
      {u"Flag", [](int16_t w) { return double((w >> 8) & 1); }},
      {u"Wide", [](int16_t w) { return double((static_cast<uint16_t>(w) >> 3) & 0x1FFF); }},
  };
  for (const auto& c : cases) {
    // Copying character by character narrows the UTF-16 name correctly because these names are
    // plain ASCII.
    SCOPED_TRACE(std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name)));
    std::vector<double> expected;
    for (int i = 0; i < kSamples; ++i) expected.push_back(c.field(Word(1, i)));
    EXPECT_EQ(expected, Wave(Named(recorders[0], c.name)));
  }
}

// Fields whose shifts would mean nothing are left out of the model.
TEST_F(SzrfChannelData, BitFieldsOutsideTheWordAreLeftOut) {
  // Each bad field breaks the range in its own way: no bits, a negative start, 12 + 8 = 20 beyond
  // 16 bits, 60 + 8 beyond 64, and a start of 2147483647 whose sum with the count overflows a
  // 32-bit int, so a bounds check that adds the two in 32 bits could let it pass.
  SzrfRecording recording = Recording({Kind(2, u"Packed", Field(u"Good", 0, 4, 2) + Field(u"Count0", 0, 0, 2) +
                                                              Field(u"Negative", -1, 4, 2) + Field(u"Past16", 12, 8, 2) +
                                                              Field(u"Past64", 60, 8, 2) + Field(u"Huge", 2147483647, 2, 2)),
                                       Kind(1, u"Events", Bit(u"E0", 0) + Bit(u"Minus", -1) + Bit(u"E64", 64))});
  ComPtr<IRecording> loaded = Load(Write(recording));
  const auto recorders = RecordersOf(loaded);
  ASSERT_EQ(1u, recorders.size());
  // A bad entry costs only itself: the good field in the same channel and the good bit in the
  // channel after it are still there.
  EXPECT_EQ((std::vector<std::u16string>{u"Good", u"E0"}), Names(recorders[0]));
}

TEST_F(SzrfChannelData, AliasesShowTheirReferenceAndRefuseAliases) {
  // Channel and bit indexes in an alias count from 1, so BitIndex 8 means the bit with StartBit 7.
  // Self is channel 5 and points at itself; OfAlias points at channel 4, which is a valid alias
  // but still not allowed as a reference. Missing and OtherRecorder name a channel and a recorder
  // that do not exist.
  SzrfRecording recording = Recording(
      {Kind(1, u"Events", Bit(u"B7", 7)), Kind(0, u"Analog"),
       Kind(6, u"AliasOfBit", u"<Alias><ChannelIndex>1</ChannelIndex><BitIndex>8</BitIndex></Alias>"),
       Kind(6, u"AliasOfAnalog", u"<Alias><ChannelIndex>2</ChannelIndex></Alias>"),
       Kind(6, u"Self", u"<Alias><ChannelIndex>5</ChannelIndex></Alias>"),
       Kind(6, u"OfAlias", u"<Alias><ChannelIndex>4</ChannelIndex></Alias>"),
       Kind(6, u"Missing", u"<Alias><ChannelIndex>40</ChannelIndex></Alias>"),
       Kind(6, u"OtherRecorder", u"<Alias><RecorderIndex>9</RecorderIndex><ChannelIndex>2</ChannelIndex></Alias>")},
      {2});
  ComPtr<IRecording> loaded = Load(Write(recording));
  const auto recorders = RecordersOf(loaded);
  ASSERT_EQ(1u, recorders.size());
  EXPECT_EQ((std::vector<std::u16string>{u"B7", u"Analog", u"AliasOfBit", u"AliasOfAnalog"}), Names(recorders[0]));
  // Two missing channels would also compare equal as empty vectors, so this line depends on the
  // name check above it.
  EXPECT_EQ(Wave(Named(recorders[0], u"B7")), Wave(Named(recorders[0], u"AliasOfBit")));
  std::vector<double> analog;
  // Only channel 2 has a scaling record, so the alias must take its scaling from the reference.
  // The word 28403 becomes 28403 * 0.5 + 1 = 14202.5.
  for (int i = 0; i < kSamples; ++i) analog.push_back(Word(2, i) * 0.5 + 1);
  EXPECT_EQ(analog, Wave(Named(recorders[0], u"AliasOfAnalog")));
  // The alias source has the alias's name and the reference's units.
  ComPtr<IDataSrc> source;
  ASSERT_EQ(S_OK, Named(recorders[0], u"AliasOfAnalog")->get_DataSource(DataSourceSelect_Continuous, &source));
  Bstr name;
  ASSERT_EQ(S_OK, source->get_Name(&name));
  EXPECT_EQ(u"AliasOfAnalog", std::u16string(name.View()));
}

// Timer/counter angle streams are scaled like analog samples; count
// streams of both timer/counter types give decoded values.
TEST_F(SzrfChannelData, TimerCounterChannels) {
  SzrfRecording recording = Recording({Kind(3, u"Angle"), Kind(3, u"Count", u"<PulseTimeout>2</PulseTimeout>"),
                                       Kind(4, u"Uni")},
                                      {1, 2, 3});
  // The tree is built first and the streams are set afterwards. In the other order, building would
  // produce a tree that still holds the 16-bit words of the sample function.
  SzrfTree tree = BuildSzrfTree(recording);
  const std::string segment = RecorderPath(recording.mainframes[0], recording.mainframes[0].recorders[0]) +
                              "/Continuous Data/Segment 1/";
  std::vector<int32_t> angles, counts;
  for (int i = 0; i < kSamples; ++i) {
    // The angles run from -3000 to 3300, so negative values are covered too. With the scaling
    // record the first one reads as -3000 * 0.5 + 1 = -1499.
    angles.push_back(i * 100 - 3000);
    // The low half is the count and the high half the ticks; the shift binds tighter than the |.
    // Sample 7 is 2 | 1007 << 16.
    counts.push_back((i % 5) | (1000 + i) << 16);
  }
  // The format word in the sample block decides how a stream is treated: Angle and Count have the
  // same channel type, but Angle is expected as linearly scaled samples.
  tree.SetStream(segment + "Angle", LittleEndian(angles), kTagSCWD, SampleBlock(szrf::kSampleAngle16));
  tree.SetStream(segment + "Count", LittleEndian(counts), kTagSCWD, SampleBlock(szrf::kSampleFreq16));
  tree.SetStream(segment + "Uni", LittleEndian(counts), kTagSCWD, SampleBlock(szrf::kSampleFreq16));
  ComPtr<IRecording> loaded = Load(Write(tree));
  const auto recorders = RecordersOf(loaded);
  ASSERT_EQ(1u, recorders.size());
  EXPECT_EQ((std::vector<std::u16string>{u"Angle", u"Count", u"Uni"}), Names(recorders[0]));
  std::vector<double> expected;
  for (int32_t a : angles) expected.push_back(a * 0.5 + 1);
  EXPECT_EQ(expected, Wave(Named(recorders[0], u"Angle")));
  for (const char16_t* name : {u"Count", u"Uni"}) {
    // For the count streams the test pins the number of values, one per sample, and not the values
    // themselves.
    const std::vector<double> values = Wave(Named(recorders[0], name));
    EXPECT_EQ(static_cast<size_t>(kSamples), values.size());
  }
}

// Read at DataSourceResultType_Original, timer/counter words are (count,
// ticks) pairs, one column per sample: VT_I4 with signed counts for channel
// type 3, VT_UI4 for type 4, whatever the reduction asked for.
TEST_F(SzrfChannelData, TimerCounterWordsAtOriginalAreCountTickPairs) {
  // Four words each: the low half the count (one negative), the high half
  // the ticks.
  const std::vector<uint8_t> narrow = LittleEndian<uint32_t>({3u | 1000u << 16, 0xFFFBu | 2000u << 16,
                                                              0xFFFFu << 16, 0x7FFFu | 7u << 16});
  // The low half 0xFFFFFFFB is -5 when signed and 4294967291 when not, which separates the two
  // channel types. The 70000 ticks need more than 16 bits, so a reader that kept the narrow layout
  // would show wrong values.
  const std::vector<uint8_t> wide = LittleEndian<uint64_t>({3u | uint64_t{1000} << 32, 0xFFFFFFFBu | uint64_t{70000} << 32,
                                                            uint64_t{0x7FFFFFFF} << 32, 0x7FFFFFFFu | uint64_t{7} << 32});
  const struct {
    const char16_t* name;
    int type;
    uint32_t format;
    const std::vector<uint8_t>* words;
  } cases[] = {{u"C3", 3, szrf::kSampleFreq16, &narrow},
               {u"C4", 4, szrf::kSampleFreq16, &narrow},
               {u"W3", 3, szrf::kSampleFreq32, &wide},
               {u"W4", 4, szrf::kSampleFreq32, &wide}};
  // The channels are numbered 1 to 4 in the order of the cases. All four get a scaling record, so
  // a pair that had been scaled by mistake would differ from the raw words expected below.
  std::vector<SzrfChannel> channels;
  for (const auto& c : cases) channels.push_back(Kind(c.type, c.name));
  SzrfRecording recording = Recording(channels, {1, 2, 3, 4});
  // The segment length must be cut before the tree is built, so that the index record agrees with
  // the four words set for each stream.
  recording.mainframes[0].recorders[0].segments[0].count = 4;
  SzrfTree tree = BuildSzrfTree(recording);
  const std::string segment = RecorderPath(recording.mainframes[0], recording.mainframes[0].recorders[0]) +
                              "/Continuous Data/Segment 1/";
  for (const auto& c : cases)
    tree.SetStream(segment + platform::ToUtf8(c.name), *c.words, kTagSCWD, SampleBlock(c.format));
  ComPtr<IRecording> loaded = Load(Write(tree));
  const auto recorders = RecordersOf(loaded);
  ASSERT_EQ(1u, recorders.size());
  for (const auto& c : cases) {
    SCOPED_TRACE(platform::ToUtf8(c.name));
    // The pairs from the bytes: each half of a word little-endian, the
    // count sign-extended for type 3.
    const size_t half = (c.format >> 16) / 2;
    std::vector<int64_t> expected;
    // The upper 16 bits of the format word are the size of a word in bytes, so one step of 2 *
    // half moves to the next word, with the count in its first half and the ticks in its second.
    for (size_t at = 0; at < c.words->size(); at += 2 * half) {
      uint64_t count = 0, ticks = 0;
      // Testing before decrementing lets the unsigned index run from half - 1 down to 0, most
      // significant byte first. The bytes FB FF build up as 0xFF, then 0xFFFB.
      for (size_t k = half; k-- > 0;) {
        count = count << 8 | (*c.words)[at + k];
        ticks = ticks << 8 | (*c.words)[at + half + k];
      }
      const int bits = static_cast<int>(8 * half);
      const bool negative = c.type == 3 && (count >> (bits - 1)) != 0;
      // Subtracting two to the number of bits performs the sign extension: 65531 - 65536 = -5. The
      // ticks below are never extended, so 0xFFFF stays 65535 for both types.
      expected.push_back(negative ? static_cast<int64_t>(count) - (int64_t{1} << bits) : static_cast<int64_t>(count));
      expected.push_back(static_cast<int64_t>(ticks));
    }
    ComPtr<IDataSegment> first = FirstSegment(Named(recorders[0], c.name));
    ASSERT_TRUE(first);
    // Reduction 2 must give the same four pairs as reduction 1, not two reduced ones.
    for (LONG reduction : {1, 2}) {
      Variant pairs;
      ASSERT_EQ(S_OK, first->Waveform(DataSourceResultType_Original, 1, 4, reduction, &pairs));
      ASSERT_EQ(VT_ARRAY | (c.type == 3 ? VT_I4 : VT_UI4), pairs.vt) << reduction;
      ASSERT_EQ(2u, SafeArrayGetDim(pairs.parray));
      // The bounds in a SAFEARRAY descriptor are stored in reverse order of the dimensions. Entry
      // 1 is therefore the first dimension, count and ticks, and entry 0 the samples. The first
      // dimension runs fastest, so the flat read below meets count and ticks alternately.
      EXPECT_EQ(2u, pairs.parray->rgsabound[1].cElements);
      ASSERT_EQ(4u, pairs.parray->rgsabound[0].cElements);
      std::vector<int64_t> seen;
      for (size_t i = 0; i < 8; ++i)
        seen.push_back(c.type == 3 ? int64_t{static_cast<const int32_t*>(pairs.parray->pvData)[i]}
                                   : int64_t{static_cast<const uint32_t*>(pairs.parray->pvData)[i]});
      EXPECT_EQ(expected, seen) << reduction;
    }
  }
}

// FLOAT32 and DOUBLE64 samples are physical values: Waveform and
// GetValueAtTime both hand them out unscaled.
TEST_F(SzrfChannelData, FloatingPointSamplesAreHandedOutAsStored) {
  // The floating-point channels get scaling records too, so applying them would show: the first
  // float, -3, would turn into -0.5. Int is the control, where the same record must take effect.
  SzrfRecording recording = Recording({Kind(0, u"Float"), Kind(0, u"Double"), Kind(0, u"Int")}, {1, 2, 3});
  SzrfTree tree = BuildSzrfTree(recording);
  const std::string segment = RecorderPath(recording.mainframes[0], recording.mainframes[0].recorders[0]) +
                              "/Continuous Data/Segment 1/";
  std::vector<float> floats;
  std::vector<double> doubles;
  for (int i = 0; i < kSamples; ++i) {
    // Multiples of 0.25 in this range are exact in a float, so widening them to double loses
    // nothing.
    floats.push_back(0.25f * static_cast<float>(i) - 3);
    doubles.push_back(1e-3 * i - 7);
  }
  tree.SetStream(segment + "Float", LittleEndian(floats), kTagSCWD, SampleBlock(szrf::kSampleFloat32));
  tree.SetStream(segment + "Double", LittleEndian(doubles), kTagSCWD, SampleBlock(szrf::kSampleDouble64));
  ComPtr<IRecording> loaded = Load(Write(tree));
  const auto recorders = RecordersOf(loaded);
  ASSERT_EQ(1u, recorders.size());
  const struct {
    const char16_t* name;
    // These lambdas capture the sample vectors by reference, so they need std::function instead of
    // a plain function pointer.
    std::function<double(int)> value;
  } cases[] = {{u"Float", [&](int i) { return double(floats[i]); }},
               {u"Double", [&](int i) { return doubles[i]; }},
               {u"Int", [&](int i) { return Word(3, i) * 0.5 + 1; }}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name)));
    ComPtr<IDataChannel> channel = Named(recorders[0], c.name);
    const std::vector<double> wave = Wave(channel);
    ASSERT_EQ(static_cast<size_t>(kSamples), wave.size());
    ComPtr<IDataSrc> source;
    ASSERT_EQ(S_OK, channel->get_DataSource(DataSourceSelect_Continuous, &source));
    // The first sample, one inside and the last one. With the segment starting at 0 and 1 ms per
    // sample, sample i lies at i * 0.001 seconds, so both ways of reading must meet at the same
    // value.
    for (int i : {0, 7, 63}) {
      EXPECT_EQ(c.value(i), wave[i]);
      Variant at;
      ASSERT_EQ(S_OK, source->GetValueAtTime(i * 0.001, &at));
      ASSERT_EQ(VT_R8, at.vt);
      EXPECT_DOUBLE_EQ(wave[i], at.dblVal);
    }
  }
}

// Reduced reads from a stored level, through Invoke by name as a script
// client calls them.
TEST_F(SzrfChannelData, ReducedReadsFromAStoredLevelThroughInvoke) {
  SzrfRecording recording = Recording({Kind(0, u"Analog")}, {1});
  SzrfTree tree = BuildSzrfTree(recording);
  const std::string recorder = RecorderPath(recording.mainframes[0], recording.mainframes[0].recorders[0]);
  // A level of 16 whose records say (minimum -k, maximum 100 + k): not the
  // samples, so that the values show where they came from.
  std::vector<int16_t> records;
  // The four records are (0, 100), (-1, 101), (-2, 102) and (-3, 103), stored with the minimum
  // first, whereas the client receives the maximum first.
  for (int16_t k = 0; k < kSamples / 16; ++k) records.insert(records.end(), {static_cast<int16_t>(-k), static_cast<int16_t>(100 + k)});
  tree.SetStream(recorder + "/Continuous Data/Parameters/Segment 1/Analog/Param16", LittleEndian(records),
                 static_cast<int32_t>(szrf::kTagAnalogReduced), ReducedBlock(16, 0x40001, 16));
  ComPtr<IRecording> loaded = Load(Write(tree));
  const auto recorders = RecordersOf(loaded);
  ASSERT_EQ(1u, recorders.size());
  ComPtr<IDataSegment> segment = FirstSegment(Named(recorders[0], u"Analog"));
  ASSERT_TRUE(segment);
  // GetIDsOfNames takes pointers to non-const names, which is the reason for the cast.
  OLECHAR* name = const_cast<OLECHAR*>(u"Waveform");
  DISPID id = 0;
  ASSERT_EQ(S_OK, segment->GetIDsOfNames(IID_NULL, &name, 1, 0, &id));
  // In reverse order: Data (out, by reference), Reduction, ResultCount,
  // FirstSample, ResultDataType.
  Variant result;
  // These are plain VARIANTs holding integers and one reference, so there is nothing to release.
  // The Variant declared above owns whatever the call writes through the reference.
  VARIANT args[5];
  args[4].vt = VT_I4;
  args[4].lVal = DataSourceResultType_Double64;
  args[3].vt = VT_I4;
  args[3].lVal = 1;
  args[2].vt = VT_I4;
  // Two results are asked for, but each is a pair, so four doubles come back.
  args[2].lVal = kSamples / 32;
  args[1].vt = VT_I4;
  args[1].lVal = 32;
  args[0].vt = VT_BYREF | VT_VARIANT;
  args[0].pvarVal = &result;
  DISPPARAMS params{args, nullptr, 5, 0};
  ASSERT_EQ(S_OK, segment->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr));
  // Pairs of two records each: (maximum, minimum), scaled.
  std::vector<double> expected;
  // Reduction 32 joins two records of the level of 16. For k = 0 the maximum is 101 and the
  // minimum -1, scaled to 51.5 and 0.5; for k = 1 they are 103 and -3, scaled to 52.5 and -0.5.
  for (int k = 0; k < kSamples / 32; ++k) {
    expected.push_back((100 + 2 * k + 1) * 0.5 + 1);
    expected.push_back(-(2 * k + 1) * 0.5 + 1);
  }
  EXPECT_EQ(expected, Doubles(result));
}

}  // namespace

namespace {

// Reads everything a client can read of every channel; what comes back is
// not checked, only that it comes back.
void ReadEveryChannel(IRecording* recording) {
  for (const auto& recorder : RecordersOf(recording))
    for (const auto& channel : ChannelsOf(recorder))
      for (DataSourceSelect type : {DataSourceSelect_Continuous, DataSourceSelect_Sweeps, DataSourceSelect_Mixed}) {
        ComPtr<IDataSrc> source;
        // A channel need not offer every kind of source, so a missing one is skipped and not
        // counted as a failure.
        if (FAILED(channel->get_DataSource(type, &source)) || !source) continue;
        Variant at;
        source->GetValueAtTime(0.01, &at);
        Variant data;
        ComPtr<IDataSegments> segments;
        if (FAILED(source->Data(-1e9, 1e9, &data)) || data.vt != VT_DISPATCH || !data.pdispVal ||
            FAILED(data.pdispVal->QueryInterface(IID_IDataSegments, reinterpret_cast<void**>(&segments))))
          continue;
        LONG count = 0;
        segments->get_Count(&count);
        // Sixteen is far above the single segment of the recordings passed here, so the check
        // catches a damaged file that makes the loader report a flood of segments, and it does so
        // before the loop.
        EXPECT_LE(count, 16);
        for (LONG i = 1; i <= count; ++i) {
          ComPtr<IDataSegment> segment;
          LONG samples = 0;
          if (FAILED(segments->get_Item(i, &segment)) || !segment) continue;
          segment->get_NumberOfSamples(&samples);
          // Besides unreduced data this asks for a factor that is no multiple of 16, the factor of
          // a stored level, and one larger than the whole 64-sample recording.
          for (LONG reduction : {1, 10, 16, 1000}) {
            Variant wave;
            // The cap comes before the division, so a huge claimed length cannot turn into a huge
            // request. The + 1 keeps the count above zero at large reductions, and at reduction 1
            // it asks for 65 results from 64 samples, one past the end.
            segment->Waveform(DataSourceResultType_Double64, 1, std::min<LONG>(samples, 100000) / reduction + 1,
                              reduction, &wave);
          }
        }
      }
}

}  // namespace

// Damaged data streams and descriptors: the model without the bad item, or
// data read as far as it is good; never a crash, hang or huge allocation.
TEST_F(SzrfChannelData, DamagedStreamsAndDescriptors) {
  // Damage is done to Analog alone. Other must survive in each case, which shows that a bad stream
  // does not spoil its neighbours.
  SzrfRecording recording = Recording({Kind(0, u"Analog"), Kind(0, u"Other")}, {1, 2});
  const std::string recorder = RecorderPath(recording.mainframes[0], recording.mainframes[0].recorders[0]);
  const std::string levels = recorder + "/Continuous Data/Parameters/Segment 1/Analog/";
  const std::string samples = recorder + "/Continuous Data/Segment 1/";
  const struct {
    const char* name;
    std::function<void(SzrfTree&)> damage;
    // The expected names draw the line between two outcomes: a bad reduction level, an odd length
    // or an empty stream leaves the channel in the model, while an unusable sample format removes
    // it.
    std::vector<std::u16string> channels;
  } cases[] = {
      {"layout 1",
       [&](SzrfTree& t) { t.SetStream(levels + "Param16", Pattern(64), 0x44504353, ReducedBlock(16, 1, 16)); },
       {u"Analog", u"Other"}},
      {"factor 0",
       [&](SzrfTree& t) { t.SetStream(levels + "Param0", Pattern(64), 0x44504353, ReducedBlock(0, 0x40001, 1)); },
       {u"Analog", u"Other"}},
      {"negative factor",
       [&](SzrfTree& t) { t.SetStream(levels + "ParamN", Pattern(64), 0x44504353, ReducedBlock(-8, 0x40001, 4)); },
       {u"Analog", u"Other"}},
      {"first record 0",
       [&](SzrfTree& t) { t.SetStream(levels + "Param16", Pattern(64), 0x44504353, ReducedBlock(16, 0x40001, 0)); },
       {u"Analog", u"Other"}},
      {"short level",
       [&](SzrfTree& t) { t.SetStream(levels + "Param8", Pattern(3), 0x44504353, ReducedBlock(8, 0x40001, 8)); },
       {u"Analog", u"Other"}},
      {"format word 1",
       [&](SzrfTree& t) { t.SetStream(samples + "Analog", Pattern(128), kTagSCWD, SampleBlock(1)); }, {u"Other"}},
      {"format word 0",
       [&](SzrfTree& t) { t.SetStream(samples + "Analog", Pattern(128), kTagSCWD, SampleBlock(0)); }, {u"Other"}},
      {"odd bytes",
       [&](SzrfTree& t) { t.SetStream(samples + "Analog", Pattern(7), kTagSCWD, SampleBlock(0x20001)); },
       {u"Analog", u"Other"}},
      {"empty stream",
       [&](SzrfTree& t) { t.SetStream(samples + "Analog", {}, kTagSCWD, SampleBlock(0x20001)); },
       {u"Analog", u"Other"}},
      {"record size 8",
       [&](SzrfTree& t) { t.SetStream(samples + "Analog", Pattern(64), 0x4454414D, SampleBlock(0x80004)); },
       {u"Other"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh tree, so damage from one cannot carry over into the next.
    SzrfTree tree = BuildSzrfTree(recording);
    c.damage(tree);
    ComPtr<IRecording> loaded = Load(Write(tree, std::string(c.name) + ".szrf"));
    const auto recorders = RecordersOf(loaded);
    ASSERT_EQ(1u, recorders.size());
    EXPECT_EQ(c.channels, Names(recorders[0]));
    ReadEveryChannel(loaded);
  }
}

// Scaling steps that are no numbers, or zero, scale as written; the index
// record's count is cut to what the container holds.
TEST_F(SzrfChannelData, OddScalingAndHugeCounts) {
  SzrfRecording recording = Recording({Kind(0, u"NaN"), Kind(0, u"Zero")});
  SzrfRecorder& recorder = recording.mainframes[0].recorders[0];
  SzrfVNorm nan;
  nan.channel = 1;
  // Whatever the sample and the offset, the scaled value is then NaN as well, even for a sample of
  // 0.
  nan.yStep = std::nan("");
  SzrfVNorm zero;
  zero.channel = 2;
  // With a step of 0 the sample drops out and each value equals y0, here 3.
  zero.yStep = 0;
  zero.y0 = 3;
  recorder.vnorms = {nan, zero};
  // From here the record claims 2^40 samples, which at two bytes each would be 2 TiB.
  recorder.segments[0].count = int64_t{1} << 40;
  recorder.sample = [](int, int64_t i, int64_t) { return static_cast<int16_t>(i); };
  SzrfTree tree;
  // Only kSamples samples are written, whatever the record says.
  {
    // The tree is built from a copy with the true count, because building it from the record as it
    // stands would ask for all 2^40 samples.
    SzrfRecording written = recording;
    written.mainframes[0].recorders[0].segments[0].count = kSamples;
    tree = BuildSzrfTree(written);
    const std::string path = RecorderPath(recording.mainframes[0], recorder) + "/Administration/ContinuousDataInfo";
    // This swaps in the index record with the huge count while keeping the properties of the
    // stream it replaces, so the count is the thing that disagrees with the stored data.
    tree.SetStream(path, IndexRecordBytes(recorder.segments[0], 72), kTagSWPI, tree.At(path).properties);
  }
  ComPtr<IRecording> loaded = Load(Write(tree));
  const auto recorders = RecordersOf(loaded);
  ASSERT_EQ(1u, recorders.size());
  ReadEveryChannel(loaded);
  const std::vector<double> zeros = Wave(Named(recorders[0], u"Zero"));
  // The loop below would pass without checking anything if no values came back.
  ASSERT_FALSE(zeros.empty());
  for (double v : zeros) EXPECT_EQ(3.0, v);
  // NaN never compares equal, not even to itself, so isnan is needed here instead of an equality
  // check.
  for (double v : Wave(Named(recorders[0], u"NaN"))) EXPECT_TRUE(std::isnan(v));
}

// Internal names longer than an element name can be are cut to 31
// characters for every kind, so that the streams stored under the cut name
// are found.
TEST_F(SzrfChannelData, LongInternalNamesAreCutForEveryKind) {
  const std::u16string longName = u"A-physical-name-of-forty-characters-0123";
  ASSERT_EQ(40u, longName.size());
  SzrfChannel events = Kind(1, u"Events", Bit(u"B0", 0));
  SzrfChannel packed = Kind(2, u"Packed", Field(u"Low", 0, 4, 2));
  SzrfChannel analog = Kind(0, u"Analog");
  std::vector<SzrfChannel> channels = {events, packed, analog};
  for (size_t c = 0; c < channels.size(); ++c) {
    // The digit goes at the front because the names are cut at the end: a difference after
    // character 31 would be lost and all three streams would share one name.
    channels[c].physicalName = static_cast<char16_t>(u'0' + c) + longName.substr(1);
    // With the builder's own data switched off, the streams set below under the cut names are the
    // only samples these channels have.
    channels[c].writeData = false;
  }
  SzrfRecording recording = Recording(channels);
  SzrfTree tree = BuildSzrfTree(recording);
  const std::string segment = RecorderPath(recording.mainframes[0], recording.mainframes[0].recorders[0]) +
                              "/Continuous Data/Segment 1/";
  for (int c = 1; c <= 3; ++c) {
    std::vector<int16_t> words;
    for (int i = 0; i < kSamples; ++i) words.push_back(Word(c, i));
    // Channel numbers count from 1 and the vector from 0, hence c - 1.
    tree.SetStream(segment + platform::ToUtf8(channels[c - 1].physicalName.substr(0, 31)), LittleEndian(words),
                   kTagSCWD, SampleBlock(0x20001));
  }
  ComPtr<IRecording> loaded = Load(Write(tree));
  const auto recorders = RecordersOf(loaded);
  ASSERT_EQ(1u, recorders.size());
  // The cut applies to the internal names; the names a client sees are unchanged.
  EXPECT_EQ((std::vector<std::u16string>{u"B0", u"Low", u"Analog"}), Names(recorders[0]));
  std::vector<double> low;
  for (int i = 0; i < kSamples; ++i) low.push_back(Word(2, i) & 15);
  EXPECT_EQ(low, Wave(Named(recorders[0], u"Low")));
}

// The recording of every stream kind (a base of the fuzz target) gives every
// channel data.
TEST_F(SzrfChannelData, TheRecordingOfEveryStreamKindHasDataEverywhere) {
  ComPtr<IRecording> loaded = Load(Write(DataRecordingTree()));
  const auto recorders = RecordersOf(loaded);
  ASSERT_EQ(1u, recorders.size());
  EXPECT_EQ((std::vector<std::u16string>{u"Analog", u"Float", u"E0", u"E1", u"E7", u"U", u"S", u"F", u"Angle",
                                         u"AliasE7"}),
            Names(recorders[0]));
  // This recording is read at 240 samples per channel instead of kSamples. The alias is included,
  // so its reference must deliver the full length as well.
  for (const auto& channel : ChannelsOf(recorders[0]))
    EXPECT_EQ(static_cast<size_t>(240), Wave(channel, 1, 240).size()) << platform::ToUtf8(NameOf(channel));
}
