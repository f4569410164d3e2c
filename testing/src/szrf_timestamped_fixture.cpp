#include "testing/szrf_timestamped_fixture.h"

#include <cstring>

namespace sorv::testing {

namespace {

constexpr int32_t kTagMATD = 0x4454414D;

void OverwriteDouble(std::vector<uint8_t>& out, size_t at, double value) { std::memcpy(out.data() + at, &value, 8); }

}  // namespace

float HarmonicFieldValue(int k, int offset) { return static_cast<float>(k * 1000 + offset); }

std::vector<uint8_t> HarmonicRecordBytes(int n, double start) {
  std::vector<uint8_t> out(static_cast<size_t>(n) * 432, 0);
  for (int k = 0; k < n; ++k) {
    OverwriteDouble(out, 432 * static_cast<size_t>(k), start + 0.001 * k);
    for (int offset = 12; offset + 4 <= 432; offset += 4) {
      if (offset == 24 || offset == 28) continue;  // not a field
      const float value = HarmonicFieldValue(k, offset);
      std::memcpy(out.data() + 432 * static_cast<size_t>(k) + offset, &value, 4);
    }
  }
  return out;
}

std::vector<uint8_t> CalculatedRecordBytes(const std::vector<std::pair<double, double>>& records) {
  std::vector<uint8_t> out(16 * records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    OverwriteDouble(out, 16 * i, records[i].first);
    OverwriteDouble(out, 16 * i + 8, records[i].second);
  }
  return out;
}

SzrfTree TimestampedRecordingTree() {
  SzrfRecording recording = MinimalRecording();
  SzrfRecorder& recorder = recording.mainframes[0].recorders[0];
  // Channels of timestamped records have no samples of the builder's.
  auto channel = [](int type, const char16_t* name, const char16_t* extra) {
    SzrfChannel c;
    c.type = type;
    c.name = c.physicalName = name;
    c.extraXml = extra;
    c.writeData = type != 5;
    return c;
  };
  SzrfChannel lin = channel(0, u"Lin", u"");
  lin.units = u"V";
  const SzrfChannel power = channel(
      5, u"Power", u"<Calculation><AsyncDataType>1048580</AsyncDataType><ResampleType>33</ResampleType></Calculation>");
  const SzrfChannel mains =
      channel(5, u"Mains", u"<Calculation><AsyncDataType>28311568</AsyncDataType></Calculation><Storage>6</Storage>");
  recorder.channels = {lin, power, mains};
  recorder.vnorms[0].linearization = 7;
  for (int32_t c : {2, 3}) {
    SzrfVNorm unscaled;
    unscaled.channel = c;
    recorder.vnorms.push_back(unscaled);
  }
  recorder.linearizations = {{7, 1, {1, 2, 1}}};
  recorder.segments = {SzrfSegment{0, 0.001, 40, 1, {}}};
  recorder.sweeps = {SzrfSegment{1, 0.001, 40, 1, {}}};
  SzrfTree tree = BuildSzrfTree(recording);
  const std::string path = RecorderPath(recording.mainframes[0], recorder);
  for (const auto& [item, start] : {std::pair<std::string, double>{"/Continuous Data/Segment 1/", 0},
                                    std::pair<std::string, double>{"/Sweeps/Sweep 1/", 1}}) {
    tree.SetStream(path + item + "Power",
                   CalculatedRecordBytes({{start, 1.5}, {start + 0.002, 2.5}, {start + 0.002, 3.5},
                                          {start + 0.005, -4}}),
                   kTagMATD, WordBlock(1, 0x100004));
    tree.SetStream(path + item + "Mains", HarmonicRecordBytes(5, start), kTagMATD, WordBlock(1, 0x1B00010));
  }
  return tree;
}

}  // namespace sorv::testing
