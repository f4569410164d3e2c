// The ZRF fixtures: minimal, typical (and its ZSS twin), and a file of the
// old acquisition system.
#include "testing/zrf_builder.h"

namespace sorv::testing {

namespace {

ZrfChannelDescription Analog(int32_t number, const std::u16string& name, const std::u16string& units,
                             std::vector<ZrfVNorm> vnorms) {
  ZrfChannelDescription channel;
  channel.number = number;
  channel.name = name;
  channel.units = units;
  channel.vnorms = std::move(vnorms);
  return channel;
}

ZrfChannelDescription Event(int32_t number) {
  ZrfChannelDescription channel;
  channel.number = number;
  channel.event = true;
  for (int n = 0; n < 16; ++n) channel.bitNames[n] = u"Bit" + std::u16string(1, static_cast<char16_t>(u'A' + n));
  return channel;
}

std::vector<uint8_t> Ramp(size_t count, int step) {
  std::vector<uint8_t> bytes(count);
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(i * static_cast<size_t>(step));
  return bytes;
}

std::vector<uint8_t> Text(const char* text) {
  const std::string s(text);
  return std::vector<uint8_t>(s.begin(), s.end());
}

}  // namespace

ZrfDescription MinimalZrf() {
  ZrfDescription r;
  r.version = 0x20000;
  r.utcStart = {2020, 100, 3600};
  ZrfGroupDescription group;
  group.number = 1;
  group.channels.push_back(Analog(1, u"Ch1", u"V", {{0.0, 0.0, 0.5}}));
  group.hnorms.push_back({0.0, 0.001, 10});
  std::vector<int16_t> frames;
  for (int16_t i = 0; i < 10; ++i) frames.push_back(i);
  group.frames.push_back(frames);
  r.groups.push_back(group);
  return r;
}

int16_t ZrfTypicalSample(int group, int channel, size_t set, int32_t frame) {
  if (group == 1 && channel == 2) {
    // Event words: a counter in the low bits, bit 0x100 every 100th frame.
    return static_cast<int16_t>(((frame / 10) & 0xFF) | (frame % 100 == 0 ? 0x100 : 0));
  }
  const int32_t base = (frame * (7 + channel * 3) + static_cast<int32_t>(set) * 1111 + group * 333) % 20001;
  return static_cast<int16_t>(base - 10000);
}

ZrfDescription TypicalZrf(int32_t frames) {
  ZrfDescription r;
  r.version = 0x20000;
  r.transferred = -1;
  r.xUnits = u"s";
  r.utcStart = {2021, 45, 36000.5};
  r.divisionHint = 0.25;

  ZrfGroupDescription fast;
  fast.number = 1;
  fast.factor = 500;
  fast.channels.push_back(Analog(1, u"Speed", u"km/h", {{0.0, 0.0, 0.01}, {1.0, 5.0, 0.02}}));
  fast.channels.push_back(Analog(2, u"Torque", u"Nm", {{0.0, -10.0, 0.001}}));
  fast.channels.push_back(Event(0));
  fast.hnorms = {{0.0, 0.001, frames}, {3.0, 0.001, frames}};
  for (size_t set = 0; set < fast.hnorms.size(); ++set) {
    std::vector<int16_t> values;
    for (int32_t f = 0; f < frames; ++f)
      for (int c = 0; c < 3; ++c) values.push_back(ZrfTypicalSample(1, c, set, f));
    fast.frames.push_back(values);
  }
  r.groups.push_back(fast);

  ZrfGroupDescription slow;
  slow.number = 2;
  slow.channels.push_back(Analog(5, u"Temp", u"C", {{0.0, 20.0, 0.1}}));
  const int32_t slowFrames = frames / 10;
  slow.hnorms = {{0.0, 0.01, slowFrames}};
  std::vector<int16_t> values;
  for (int32_t f = 0; f < slowFrames; ++f) values.push_back(ZrfTypicalSample(2, 0, 0, f));
  slow.frames.push_back(values);
  r.groups.push_back(slow);

  r.markers = {{0.5, 1}, {1.5, 0}, {2.5, 1}};
  r.bookmarks = {{0.25, u"start"}, {3.5, u"later"}};
  r.triggers = std::vector<ZrfTrigger>{{3, 1.0, 1, 1, u"T1"}, {1, 3.2, 0, 0, u"ext"}};
  ZrfPhysicalChannel speed{1, 1, 1, 1, {}}, torque{1, 2, 1, 2, {}}, spare{2, 7, 0, 0, {}};
  speed.names[0] = u"Speed";
  torque.names[0] = u"Torque";
  spare.names[0] = u"Spare";
  spare.names[3] = u"Bit3";
  r.physicalChannels = std::vector<ZrfPhysicalChannel>{speed, torque, spare};
  r.voiceMarks.push_back({1, 8000, 8, 1, 100, 0.1, Ramp(100, 3)});
  r.voiceMarks.push_back({2, 22050, 16, 2, 50, 3.1, Ramp(50 * 2 * 2, 5)});
  r.displayPages.push_back({Text("page one setup"), Text("page one traces")});
  r.displayPages.push_back({Text("page two setup"), std::nullopt});
  r.comment = "typical";
  r.application = "Recorder";
  return r;
}

ZrfDescription TypicalZrfZssTwin(int32_t frames) {
  ZrfDescription r = TypicalZrf(frames);
  r.wideIndex = true;
  return r;
}

ZrfDescription OldAcquisitionZrf() {
  ZrfDescription r;
  r.localStart = {1998, 10, 7200};
  r.application = "Zideva";
  r.relativeReducedOffsets = true;
  ZrfGroupDescription group;
  group.number = 1;
  group.factor = 10;
  group.channels.push_back(Event(0));
  group.channels.push_back(Analog(1, u"Pressure", u"bar", {{0.0, 0.0, 0.1}, {0.5, 1.0, 0.2}}));
  group.hnorms = {{0.0, 0.001, 1000}, {2.0, 0.001, 1000}};
  constexpr int16_t kInvalid = static_cast<int16_t>(0x8000);
  for (size_t set = 0; set < 2; ++set) {
    std::vector<int16_t> values;
    for (int32_t sample = 1; sample <= 1000; ++sample) {
      values.push_back(static_cast<int16_t>(0x02 | (sample == kZrfOldTriggerSample ? 0x40 : 0)));
      bool invalid = (set == 0 && sample <= kZrfOldLeading) || (set == 1 && sample > 1000 - kZrfOldTrailing) ||
                     (set == 0 && sample >= 480 && sample <= 520);
      values.push_back(invalid ? kInvalid : static_cast<int16_t>(sample % 500 + 100 * static_cast<int>(set)));
    }
    group.frames.push_back(values);
  }
  r.groups.push_back(group);
  return r;
}

}  // namespace sorv::testing
