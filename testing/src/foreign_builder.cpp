// Files of the stand-in readers' format and display page bytes
// (testing/foreign_builder.h).
#include "testing/foreign_builder.h"

#include <algorithm>
#include <cstring>

namespace sorv::testing {
namespace {

// Copies the value in the machine's own byte order, whereas ForeignBytes shifts out the low byte
// first. Callers can pass a short record and let the fields that no longer fit drop out whole.
template <class T>
void Put(std::vector<uint8_t>& data, size_t offset, T value) {
  if (offset + sizeof(T) > data.size()) return;  // a field past the record's bytes is left out
  std::memcpy(data.data() + offset, &value, sizeof(T));
}

// The first four bytes state the record's size. `inner` replaces that number without changing the
// real length, so a test can make the two disagree.
std::vector<uint8_t> Sized(uint32_t size, std::optional<uint32_t> inner) {
  std::vector<uint8_t> data(size, 0);
  Put<uint32_t>(data, 0, inner.value_or(size));
  return data;
}

void Optional(ForeignBytes& out, const std::optional<std::vector<uint8_t>>& bytes) {
  if (!bytes) {
    // Length -1 marks absent bytes, which keeps them apart from bytes that are present but empty,
    // written as length 0.
    out.I32(-1);
    return;
  }
  out.U32(static_cast<uint32_t>(bytes->size())).Bytes(*bytes);
}

}  // namespace

// Low byte first on whatever machine: 0x01020304 is stored as 04 03 02 01.
ForeignBytes& ForeignBytes::U32(uint32_t v) {
  for (int i = 0; i < 4; ++i) data.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return *this;
}
ForeignBytes& ForeignBytes::I16(int16_t v) {
  const auto u = static_cast<uint16_t>(v);
  data.push_back(static_cast<uint8_t>(u));
  data.push_back(static_cast<uint8_t>(u >> 8));
  return *this;
}
ForeignBytes& ForeignBytes::F64(double v) {
  uint64_t bits = 0;
  // Copying the bits gives an integer to shift without breaking the aliasing rules.
  std::memcpy(&bits, &v, 8);
  for (int i = 0; i < 8; ++i) data.push_back(static_cast<uint8_t>(bits >> (8 * i)));
  return *this;
}
// The count is in UTF-16 units, not bytes, so a surrogate pair counts as two. "C" becomes 01 00 00
// 00 43 00.
ForeignBytes& ForeignBytes::Text(const std::u16string& text) {
  U32(static_cast<uint32_t>(text.size()));
  for (char16_t c : text) I16(static_cast<int16_t>(c));
  return *this;
}
ForeignBytes& ForeignBytes::Bytes(const std::vector<uint8_t>& bytes) {
  data.insert(data.end(), bytes.begin(), bytes.end());
  return *this;
}
// The tag's four letters are written without the terminator. The length covers the payload and
// leaves out the 8 bytes of tag and length.
ForeignBytes& ForeignBytes::Record(const char (&tag)[5], const std::vector<uint8_t>& bytes) {
  data.insert(data.end(), tag, tag + 4);
  U32(static_cast<uint32_t>(bytes.size()));
  return Bytes(bytes);
}

// Condenses a set to one high and low value per channel for each run of kForeignStoredFactor
// frames. The output goes run by run, then channel by channel, high before low. The last run may
// be shorter: one frame more than the factor gives two runs. A length of zero or less gives no
// pairs.
std::vector<int16_t> ForeignStoredPairs(const ForeignGroupDescription& group, size_t set) {
  const ForeignNormSet& s = group.normSets[set];
  const size_t width = group.channels.size();
  std::vector<int16_t> pairs;
  if (s.length <= 0) return pairs;
  auto sample = [&](int64_t f, size_t c) -> int16_t {
    // Samples are interleaved by frame: with 3 channels, frame 2 of channel 1 is at 2 * 3 + 1 = 7.
    // Samples missing from the description count as 0, as they do when BuildForeignFile writes
    // them.
    const size_t at = static_cast<size_t>(f) * width + c;
    return at < s.frames.size() ? s.frames[at] : 0;
  };
  for (int64_t from = 0; from < s.length; from += kForeignStoredFactor) {
    const int64_t to = std::min<int64_t>(from + kForeignStoredFactor, s.length);
    for (size_t c = 0; c < width; ++c) {
      const bool event = group.channels[c].event;
      // The start values leave the first sample unchanged: 0 for OR, all ones for AND, and the
      // ends of the 16-bit range for max and min.
      int32_t high = event ? 0 : -32768, low = event ? 0xFFFF : 32767;
      for (int64_t f = from; f < to; ++f) {
        const int16_t v = sample(f, c);
        if (event) {
          // For event channels high collects the bits set in at least one frame and low those set
          // in all frames. Samples 0x02 and 0x12 give high 0x12 and low 0x02. The unsigned cast
          // keeps a negative sample from spreading its sign into the upper bits.
          high |= static_cast<uint16_t>(v);
          low &= static_cast<uint16_t>(v);
        } else {
          high = std::max<int32_t>(high, v);
          low = std::min<int32_t>(low, v);
        }
      }
      pairs.push_back(static_cast<int16_t>(high));
      pairs.push_back(static_cast<int16_t>(low));
    }
  }
  return pairs;
}

// Twelve bytes in front of the first record: the magic, four letters and the number 1.
std::vector<uint8_t> ForeignHeader(uint32_t magic) {
  ForeignBytes out;
  out.U32(magic);
  out.data.insert(out.data.end(), {'F', 'R', 'G', 'N'});
  out.U32(1);
  return out.data;
}

// Builds each record's payload in its own ForeignBytes first, because Record needs the final
// length before the content. RECD comes first, then one GRUP for each group, then the records that
// have something to say.
std::vector<uint8_t> BuildForeignFile(const ForeignDescription& r) {
  ForeignBytes out;
  out.data = ForeignHeader(r.magic);
  ForeignBytes recd;
  recd.Text(r.title).Text(r.location).Text(r.extension).Text(r.comment).Text(r.xUnits);
  recd.I32(r.utcYear).I32(r.utcYearDay).F64(r.utcTimeOfDay);
  out.Record("RECD", recd.data);
  for (const ForeignGroupDescription& g : r.groups) {
    ForeignBytes grup;
    grup.U32(static_cast<uint32_t>(g.channels.size()));
    for (const ForeignChannelDescription& c : g.channels) {
      grup.Text(c.name).Text(c.units).U32(c.event ? 1 : 0);
      // Bit names are written for analog channels too, and no count goes with them.
      for (const std::u16string& bit : c.bitNames) grup.Text(bit);
      grup.U32(static_cast<uint32_t>(c.vnorms.size()));
      for (const ForeignVNormDescription& v : c.vnorms) grup.F64(v.startTime).F64(v.y0).F64(v.yStep);
    }
    grup.U32(static_cast<uint32_t>(g.normSets.size()));
    // The headings of all sets come before the samples of the first set, and all samples come
    // before the first pair. These three loops cannot be merged without changing the format.
    for (const ForeignNormSet& s : g.normSets) grup.F64(s.startTime).F64(s.xStep).I32(s.length);
    for (const ForeignNormSet& s : g.normSets) {
      // The sample count follows from the length, not from frames: missing samples become 0 and
      // surplus ones are dropped. A negative length is still written in the heading but brings no
      // samples.
      const size_t count = s.length > 0 ? static_cast<size_t>(s.length) * g.channels.size() : 0;
      for (size_t i = 0; i < count; ++i) grup.I16(i < s.frames.size() ? s.frames[i] : 0);
    }
    for (size_t n = 0; n < g.normSets.size(); ++n) {
      // Pairs given in the description replace the computed ones, so a test can store pairs that
      // contradict the samples. No count precedes them, so giving a different number shifts
      // whatever follows in the record. The conditional yields a temporary vector, which the loop
      // keeps alive.
      for (int16_t v : g.normSets[n].pairs ? *g.normSets[n].pairs : ForeignStoredPairs(g, n)) grup.I16(v);
    }
    out.Record("GRUP", grup.data);
  }
  if (!r.markers.empty()) {
    ForeignBytes mark;
    mark.U32(static_cast<uint32_t>(r.markers.size()));
    for (double t : r.markers) mark.F64(t);
    out.Record("MARK", mark.data);
  }
  if (!r.bookmarks.empty()) {
    ForeignBytes book;
    book.U32(static_cast<uint32_t>(r.bookmarks.size()));
    for (const auto& [time, name] : r.bookmarks) book.F64(time).Text(name);
    out.Record("BOOK", book.data);
  }
  if (!r.triggers.empty()) {
    ForeignBytes trig;
    trig.U32(static_cast<uint32_t>(r.triggers.size()));
    for (const ForeignTriggerDescription& t : r.triggers) {
      trig.F64(t.time).I32(t.source).Text(t.name).I32(t.group).I32(t.channel);
    }
    out.Record("TRIG", trig.data);
  }
  if (!r.voiceMarks.empty()) {
    ForeignBytes voic;
    voic.U32(static_cast<uint32_t>(r.voiceMarks.size()));
    for (const ForeignVoiceMarkDescription& v : r.voiceMarks) {
      voic.F64(v.time).I32(v.channels).I32(v.samplesPerSec).I32(v.bitsPerSample).I32(v.length);
      voic.U32(static_cast<uint32_t>(v.samples.size())).Bytes(v.samples);
    }
    out.Record("VOIC", voic.data);
  }
  // An empty list still writes a PHYS record with count 0; only an absent one leaves it out. The
  // markers above differ: there an empty list writes nothing.
  if (r.physicalChannels) {
    ForeignBytes phys;
    phys.U32(static_cast<uint32_t>(r.physicalChannels->size()));
    for (const ForeignPhysicalDescription& p : *r.physicalChannels) {
      phys.I32(p.board).I32(p.channel).I32(p.group).I32(p.channelIndex);
    }
    out.Record("PHYS", phys.data);
  }
  // Pages have no count record, so an empty list and an absent one give the same bytes.
  if (r.pages) {
    for (const ForeignPageDescription& page : *r.pages) {
      ForeignBytes bytes;
      Optional(bytes, page.pageSetup);
      Optional(bytes, page.traceAssignment);
      out.Record("PAGE", bytes.data);
    }
  }
  if (!r.misbehaviour.empty()) {
    ForeignBytes misb;
    misb.U32(static_cast<uint32_t>(r.misbehaviour.size()));
    for (const ForeignMisbehaviourDescription& m : r.misbehaviour) misb.U32(m.kind).U32(m.target).I32(m.result);
    out.Record("MISB", misb.data);
  }
  return out.data;
}

// A fixed formula, so tests can compute the value expected at a frame. Channel 2 is a bit pattern:
// at frame 22, 22 / 7 = 3 is odd and 22 divides by 11, giving 0x12. Other channels run from -10000
// to 10000 for frames from 0 up: set 1, channel 1, frame 500 gives 24500 % 20001 - 10000 = -5501.
int16_t ForeignTypicalSample(size_t set, size_t channel, int32_t frame) {
  if (channel == 2) return static_cast<int16_t>(((frame / 7) % 2 ? 0x02 : 0) | (frame % 11 == 0 ? 0x10 : 0));
  return static_cast<int16_t>((frame * 37 + static_cast<int32_t>(channel) * 1000 + static_cast<int32_t>(set) * 5000) %
                                  20001 -
                              10000);
}

// A description with a bit of everything but misbehaviour. `frames` sets the length of the first
// group's two sets; the second group has 50 frames whatever the argument.
ForeignDescription TypicalForeign(uint32_t magic, int32_t frames) {
  ForeignDescription r;
  r.magic = magic;
  r.comment = u"typical";
  ForeignGroupDescription g1;
  // The first two channels share a name and units, so a lookup by name alone cannot tell them
  // apart.
  g1.channels.push_back({u"Temp", u"C", false, {}, {{-1e20, 0.0, 0.01}, {1.0, 5.0, 0.02}}});
  g1.channels.push_back({u"Temp", u"C", false, {}, {{-1e20, 1.0, 0.5}}});
  ForeignChannelDescription events{u"", u"", true, {}, {}};
  // Indexes 1 and 4 name the bits 0x02 and 0x10 that ForeignTypicalSample sets on channel 2.
  events.bitNames[1] = u"Door";
  events.bitNames[4] = u"Pump";
  g1.channels.push_back(events);
  for (size_t s = 0; s < 2; ++s) {
    ForeignNormSet set{s == 0 ? 0.0 : 10.0, 0.001, frames, {}, std::nullopt};
    for (int32_t f = 0; f < frames; ++f) {
      // Channels run in the inner loop because frames are stored interleaved; ForeignStoredPairs
      // indexes them that way.
      for (size_t c = 0; c < 3; ++c) set.frames.push_back(ForeignTypicalSample(s, c, f));
    }
    g1.normSets.push_back(std::move(set));
  }
  r.groups.push_back(std::move(g1));
  ForeignGroupDescription g2;
  g2.channels.push_back({u"Speed", u"km/h", false, {}, {{-1e20, 0.0, 0.1}}});
  ForeignNormSet slow{0.0, 0.01, 50, {}, std::nullopt};
  for (int32_t f = 0; f < 50; ++f) slow.frames.push_back(static_cast<int16_t>(f * 3));
  g2.normSets.push_back(std::move(slow));
  r.groups.push_back(std::move(g2));
  r.markers = {0.25, 0.5};
  r.bookmarks = {{0.1, u"start"}, {10.2, u"second run"}};
  r.triggers = {{10.5, 3, u"Temp", 1, 1}, {0.75, 2, u""}};
  r.voiceMarks.push_back({0.3, 1, 8000, 16, 4, {1, 0, 2, 0, 3, 0, 4, 0}});
  r.physicalChannels = std::vector<ForeignPhysicalDescription>{{1, 1, 1, 1}, {1, 2, 1, 2}, {1, 3, 1, 3}, {1, 4, 1, 0}};
  PageSetupBytes setup;
  setup.Pand(0.0, 0.5).Ana(255, true, -10.0, 10.0, 192).Ana(65280, false, 0, 0, 49152).Pand(0.5, 0.5);
  setup.Digi(16711680, 12582912).End();
  r.pages = std::vector<ForeignPageDescription>{
      {setup.bytes, TraceAssignmentBytes({{1, 1, 0}, {1, 2, 0}, {1, 3, 2}})}};
  return r;
}

// Named start inputs for a fuzzer. The first has 600 frames in its long sets; the others use 20,
// which keeps them small while they vary other parts of the format.
std::vector<std::pair<std::string, std::vector<uint8_t>>> ForeignFuzzSeeds() {
  std::vector<std::pair<std::string, std::vector<uint8_t>>> seeds;
  seeds.emplace_back("typical", BuildForeignFile(TypicalForeign(kBastorMagic, 600)));
  ForeignDescription misbehaving = TypicalForeign(kBastorMagic, 20);
  // The casts are needed because these values exceed the int32_t range, and braces refuse a
  // narrowing conversion.
  misbehaving.misbehaviour = {{kForeignWithholdCollection, 3},
                              {kForeignFailCollectionQuery, 2, static_cast<int32_t>(0x80004002)},
                              {kForeignFailElementQuery, 4, static_cast<int32_t>(0x80004005)},
                              {kForeignWithholdElement, kForeignTargetChannelInfos},
                              {kForeignWithholdPart, kForeignTargetVNorms},
                              {kForeignFailMuxData, 2, static_cast<int32_t>(0x8000FFFF)}};
  seeds.emplace_back("misbehaving", BuildForeignFile(misbehaving));
  ForeignDescription hostile = TypicalForeign(kBastorMagic, 20);
  // Steps of zero and below and a negative length. The frames are left empty, so the first two
  // sets are written as five zero samples and the third as a bare heading.
  hostile.groups[1].normSets = {{0, 0.0, 5, {}, std::nullopt}, {1, -1.0, 5, {}, std::nullopt},
                                {2, 0.01, -3, {}, std::nullopt}};
  seeds.emplace_back("hostile_norms", BuildForeignFile(hostile));
  ForeignDescription pages = TypicalForeign(kBastorMagic, 20);
  PageSetupBytes setup;
  setup.Pdef(1, 1, 2, 3, 4).Panx(0, 0.5, 1, 5, 6, 7, 8).Xann(2, 1, 9).Yann(3, 1).Ana(1, true, -1, 1, 2);
  setup.Digi(3, 4).Pand(0.5, 0.5).Ana(5, false, 0, 0, 6, 56).Record("XSRC", {1, 2, 3}).End();
  // Needs a description whose pages are set, as TypicalForeign leaves them. Its own page stays
  // first; the last one added holds just a format number, with no records, no end mark and no
  // trace assignment.
  pages.pages->push_back({setup.bytes, TraceAssignmentBytes({{1, 1, 0}, {1, 3, 2}, {1, 2, 0}})});
  pages.pages->push_back({PageSetupBytes(768).bytes, std::nullopt});
  seeds.emplace_back("pages", BuildForeignFile(pages));
  return seeds;
}

// ---- Display pages ----------------------------------------------------------------------

PageSetupBytes::PageSetupBytes(uint32_t format) {
  // The format number stands ahead of the records, low byte first.
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(format >> (8 * i)));
}

// Lends the bytes to a ForeignBytes to reuse its tag and length writing, moving them out and back
// so that long setups are not copied for each record.
PageSetupBytes& PageSetupBytes::Record(const char (&tag)[5], const std::vector<uint8_t>& data) {
  ForeignBytes out;
  out.data = std::move(bytes);
  out.Record(tag, data);
  bytes = std::move(out.data);
  return *this;
}

// `size` is the real record length and cuts off trailing fields. With size 56, as one fuzz seed
// uses, low and high still fit, but secondary at offset 56 would end at 60 and is left out.
PageSetupBytes& PageSetupBytes::Ana(uint32_t primary, bool fixed, double low, double high, uint32_t secondary,
                                    uint32_t size, std::optional<uint32_t> inner) {
  std::vector<uint8_t> data = Sized(size, inner);
  Put<uint32_t>(data, 12, primary);
  Put<int32_t>(data, 16, fixed ? 1 : 0);
  Put<double>(data, 24, low);
  Put<double>(data, 32, high);
  Put<uint32_t>(data, 56, secondary);
  return Record("ANA ", data);
}

// Needs 20 bytes for both colours; a shorter record loses secondary first.
PageSetupBytes& PageSetupBytes::Digi(uint32_t primary, uint32_t secondary, uint32_t size,
                                     std::optional<uint32_t> inner) {
  std::vector<uint8_t> data = Sized(size, inner);
  Put<uint32_t>(data, 8, primary);
  Put<uint32_t>(data, 16, secondary);
  return Record("DIGI", data);
}

// The fields fill the record exactly: the last one ends at 16 + 8 = 24.
PageSetupBytes& PageSetupBytes::Pand(double position, double height) {
  std::vector<uint8_t> data = Sized(24, std::nullopt);
  Put<double>(data, 8, position);
  Put<double>(data, 16, height);
  return Record("PAND", data);
}

// Position and height stand where PAND has them. The last field ends at 80, so a smaller size
// loses fields from the back.
PageSetupBytes& PageSetupBytes::Panx(double position, double height, int32_t gridShown, uint32_t background,
                                     uint32_t separator, uint32_t gridColor, int32_t gridHeight, uint32_t size) {
  std::vector<uint8_t> data = Sized(size, std::nullopt);
  Put<double>(data, 8, position);
  Put<double>(data, 16, height);
  Put<int32_t>(data, 56, gridShown);
  Put<uint32_t>(data, 60, background);
  Put<uint32_t>(data, 68, separator);
  Put<uint32_t>(data, 72, gridColor);
  Put<int32_t>(data, 76, gridHeight);
  return Record("PANX", data);
}

// The last four fields stand 20 bytes earlier than in PANX, but gridShown stands 52 earlier, so
// one common shift cannot turn one layout into the other.
PageSetupBytes& PageSetupBytes::Pdef(int32_t gridShown, uint32_t background, uint32_t separator,
                                     uint32_t gridColor, int32_t gridHeight, uint32_t size) {
  std::vector<uint8_t> data = Sized(size, std::nullopt);
  Put<int32_t>(data, 4, gridShown);
  Put<uint32_t>(data, 40, background);
  Put<uint32_t>(data, 48, separator);
  Put<uint32_t>(data, 52, gridColor);
  Put<int32_t>(data, 56, gridHeight);
  return Record("PDEF", data);
}

// Holds the three fields in full from size 28 on.
PageSetupBytes& PageSetupBytes::Xann(int32_t show, int32_t mode, uint32_t foreground, uint32_t size) {
  std::vector<uint8_t> data = Sized(size, std::nullopt);
  Put<int32_t>(data, 4, show);
  Put<int32_t>(data, 8, mode);
  Put<uint32_t>(data, 24, foreground);
  return Record("XANN", data);
}

// Holds both fields in full from size 16 on.
PageSetupBytes& PageSetupBytes::Yann(int32_t mode, int32_t zeroLine, uint32_t size) {
  std::vector<uint8_t> data = Sized(size, std::nullopt);
  Put<int32_t>(data, 4, mode);
  Put<int32_t>(data, 12, zeroLine);
  return Record("YANN", data);
}

// Eight zero bytes have the shape of a record heading with a blank tag and length 0. Call it last,
// since later records would land behind it.
PageSetupBytes& PageSetupBytes::End() {
  bytes.insert(bytes.end(), 8, 0);
  return *this;
}

// Sixteen bytes for each trace, with no count and no end mark: three traces give 48 bytes, and an
// empty list gives none.
std::vector<uint8_t> TraceAssignmentBytes(const std::vector<TraceAssignment>& traces) {
  ForeignBytes out;
  for (const TraceAssignment& t : traces) out.I32(t.size).I32(t.board).I32(t.channel).I32(t.bit);
  return out.data;
}

}  // namespace sorv::testing
