// The SZRF fixtures: minimal, typical, full, demo and wide recordings.
#include <cmath>

#include "platform/utf.h"
#include "testing/szrf_builder.h"

namespace sorv::testing {

namespace {

// Leaves the channel type and the extra XML at their defaults. Callers that need an event, packed,
// timer, calculated or alias channel set both fields on the result. The physical name also ends
// stream paths, so it must differ within a recorder.
SzrfChannel Analog(std::u16string name, std::u16string physical, std::u16string units) {
  SzrfChannel channel;
  channel.name = std::move(name);
  channel.physicalName = std::move(physical);
  channel.units = std::move(units);
  return channel;
}

// Channel numbers count from 1 in the order of the recorder's channel list. The plain, intern and
// user copies get the same step and offset, so a reader gets one result whichever copy it picks. A
// sample becomes y0 + yStep * raw: Scaling(2, 0.1, -5) turns raw 100 into 5.
SzrfVNorm Scaling(int32_t channel, double yStep, double y0 = 0) {
  SzrfVNorm vnorm;
  vnorm.channel = channel;
  vnorm.yStep = vnorm.yStepIntern = vnorm.yStepUser = yStep;
  vnorm.y0 = vnorm.y0Intern = vnorm.y0User = y0;
  return vnorm;
}

// Serves segments and sweeps alike. The number becomes part of the stream path, such as "Segment
// 2", so it must be unique within its list. Item(2.0, 0.001, 500, 2) has its last sample at 2.499.
SzrfSegment Item(double start, double interval, int64_t count, int64_t number, SzrfTrigger trigger = {}) {
  return SzrfSegment{start, interval, count, number, trigger};
}

}  // namespace

// WideRecording and DataRecordingTree start from this recording and reach into its first mainframe
// and recorder, so both must stay present.
SzrfRecording MinimalRecording() {
  SzrfRecording recording;
  SzrfMainframe mainframe;
  SzrfRecorder recorder;
  recorder.channels.push_back(Analog(u"Voltage", u"Ch1", u"V"));
  recorder.segments.push_back(Item(0, 0.001, 10, 1));
  recorder.vnorms.push_back(Scaling(1, 0.5));
  // The raw value is the sample index, so with the step of 0.5 the ten samples read 0 to 4.5.
  // Indexes above 32767 do not fit the 16-bit sample and wrap.
  recorder.sample = [](int, int64_t, int64_t i) { return static_cast<int16_t>(i); };
  // The recorder is copied here, so later changes to the local variable would not reach the
  // recording.
  mainframe.recorders.push_back(recorder);
  recording.mainframes.push_back(mainframe);
  return recording;
}

// Two recorders with different rates, a gap between segments, one sweep and several kinds of
// marks. No sample function is set, so the default of SzrfRecorder supplies the raw values.
// DemoRecording and CopiedTypicalTree build on this.
SzrfRecording TypicalRecording() {
  SzrfRecording recording;
  SzrfMainframe mainframe;
  mainframe.networkName = u"MF1";

  SzrfRecorder fast;
  fast.physicalName = u"Fast";
  fast.name = u"Engine 1 kHz";
  fast.serial = u"F-100";
  fast.group = u"Engine";
  fast.channels = {Analog(u"Speed", u"Speed", u"rpm"), Analog(u"Torque", u"Torque", u"Nm")};
  // The first segment covers one second, so nothing is recorded between 1.0 and 2.0.
  fast.segments = {Item(0, 0.001, 1000, 1), Item(2.0, 0.001, 500, 2)};
  SzrfTrigger trigger;
  // The trigger time has to agree with the sweep below: start 5.0 plus trigger position 0.1 gives
  // 5.1. The sweep duration of 0.2 is likewise 200 samples of 0.001.
  trigger.time = 5.1;
  trigger.source = 1;
  trigger.matchTime = 5.1;
  fast.sweeps = {Item(5.0, 0.001, 200, 1, trigger)};
  fast.sweepDuration = 0.2;
  fast.triggerPosition = 0.1;
  fast.vnorms = {Scaling(1, 2.0), Scaling(2, 0.1, -5)};
  fast.scalarsXml =
      u"<Scalar><Name>Calibration</Name><DataType>N</DataType><Value>2.5</Value><Units>V</Units></Scalar>"
      u"<Scalar><Name>Sensor</Name><DataType>S</DataType><Value>PT100</Value></Scalar>";

  SzrfRecorder slow;
  slow.physicalName = u"Slow";
  slow.name = u"Climate 100 Hz";
  slow.serial = u"S-200";
  slow.group = u"Climate";
  slow.channels = {Analog(u"Temperature", u"Temp", u"degC")};
  slow.segments = {Item(0, 0.01, 300, 1)};
  slow.vnorms = {Scaling(1, 0.01, 20)};

  // DemoRecording picks the recorders by index, so fast must stay first and slow second.
  mainframe.recorders = {fast, slow};
  mainframe.triggers = {trigger};
  // The marks carry a string, an integer or no value at all, which gives records of different
  // lengths.
  mainframe.timemarks = {TimemarkOf(1, 0.5, {std::u16string(u"Start of test")}),
                         TimemarkOf(102, 1.2, {int32_t{0x00010002}}),
                         TimemarkOf(106, 1.5, {}),
                         TimemarkOf(100, 2.5, {int32_t{2}})};
  recording.mainframes.push_back(mainframe);
  // The Gain value has a decimal comma, so a parser that expects a point would stop after the 1.
  recording.infoData = {{u"Operator", u"", u"S", u"Test.Operator", u"Jane Doe"},
                        {u"Gain", u"dB", u"N", u"Setup.Sensor.Gain", u"1,5"}};
  return recording;
}

// Gathers the rarer layouts: a mainframe without storage, several record sizes, many channel types
// and an old sweep layout. The two recorders differ in their record sizes on purpose, so one load
// meets both forms.
SzrfRecording FullRecording() {
  SzrfRecording recording;
  recording.comment = "Full fixture";
  recording.layout = u"<Layout>three charts</Layout>";
  recording.infoData = {{u"Project", u"", u"S", u"Project", u"Line 1\nLine 2"},
                        {u"Pressure", u"bar", u"N", u"Setup.Rig.Pressure", u"2,25"}};

  // This mainframe gets names and a location but no recorders, triggers or marks.
  SzrfMainframe external;
  external.networkName = u"Remote";
  external.storageName = u"RemoteMF";
  external.location = u"External";
  external.storage = false;

  SzrfMainframe mainframe;
  mainframe.networkName = u"MF2";
  mainframe.storageName = u"Mainframe2";
  mainframe.timebasesXml = u"<Timebase><Name>Angle</Name><Units>deg</Units><TopDeadCenter>0.25</TopDeadCenter></Timebase>";
  // At 40 bytes a trigger record has room for the internal time at offset 32. A smaller size would
  // drop the values 11.0 and 13.0 set below.
  mainframe.triggerRecordSize = 40;
  mainframe.triggerWord = 40;
  SzrfTrigger first;
  first.time = 1.0;
  first.source = 1;
  // A NaN match time compares unequal to everything, itself included, so a reader can't test for
  // it with ==.
  first.matchTime = kNaN;
  first.internalTime = 11.0;
  SzrfTrigger second;
  second.time = 3.0;
  second.source = 7;
  second.channel = 0x00010001;
  second.matchTime = 3.0;
  second.internalTime = 13.0;
  mainframe.triggers = {first, second};
  // TimemarkRecordBytes fills 28 bytes of the head. The last four stay zero and the values start
  // at offset 32.
  mainframe.timemarkHeadSize = 32;
  mainframe.timemarkWord = 32;
  mainframe.timemarks = {TimemarkOf(1, 0.25, {std::u16string(u"Bookmark")}), TimemarkOf(140, 0.75, {std::u16string(u"01-02")}),
                         TimemarkOf(147, 1.25, {}), TimemarkOf(2, 1.5, {double{7}})};

  // Every kind of the catalogue, with 72-byte index and 84-byte scaling records.
  SzrfRecorder catalogue;
  catalogue.physicalName = u"Catalogue";
  catalogue.name = u"All kinds";
  catalogue.serial = u"C-1";
  catalogue.group = u"Kinds";
  // Bits 0 and 7 are named and the six between them are not, so a bit's place in the list differs
  // from its position in the sample.
  SzrfChannel events = Analog(u"Events", u"Events", u"");
  events.type = 1;
  events.extraXml =
      u"<EventBit><Name>Door</Name><StartBit>0</StartBit><Storage>1</Storage></EventBit>"
      u"<EventBit><Name>Alarm</Name><StartBit>7</StartBit><Storage>1</Storage></EventBit>";
  // Gear takes bits 0 to 3 and Brake bit 4. Brake leaves out the DataType element, so a reader has
  // to cope without it.
  SzrfChannel packed = Analog(u"Packed", u"Packed", u"");
  packed.type = 2;
  packed.extraXml =
      u"<LogicalChannel><Name>Gear</Name><StartBit>0</StartBit><BitCount>4</BitCount><DataType>2</DataType>"
      u"<Storage>1</Storage></LogicalChannel>"
      u"<LogicalChannel><Name>Brake</Name><StartBit>4</StartBit><BitCount>1</BitCount><Storage>1</Storage>"
      u"</LogicalChannel>";
  SzrfChannel timer = Analog(u"Counter", u"Counter", u"Hz");
  timer.type = 3;
  timer.extraXml = u"<GateTime>0.01</GateTime><PulseTimeout>3</PulseTimeout>";
  // The two type 5 channels differ in their AsyncDataType value, so they exercise separate cases
  // of one channel type.
  SzrfChannel calculated = Analog(u"Power", u"Power", u"kW");
  calculated.type = 5;
  calculated.extraXml = u"<Calculation><AsyncDataType>1048580</AsyncDataType></Calculation>";
  SzrfChannel harmonic = Analog(u"Harmonics", u"Harmonics", u"");
  harmonic.type = 5;
  harmonic.extraXml = u"<Calculation><AsyncDataType>28311568</AsyncDataType></Calculation>";
  SzrfChannel alias = Analog(u"Alias of Pressure", u"AliasP", u"bar");
  alias.type = 6;
  // The index counts from 1, so this names Pressure, the first channel in the list below.
  alias.extraXml = u"<Alias><ChannelIndex>1</ChannelIndex></Alias>";
  SzrfChannel unknown = Analog(u"Unknown", u"Unknown", u"");
  unknown.type = 7;
  // This order fixes the channel numbers used elsewhere: Pressure is 1 for the alias and the first
  // scaling, Counter is 4 for the second. Inserting a channel in front would shift them.
  catalogue.channels = {Analog(u"Pressure", u"Pressure", u"bar"), events, packed, timer, calculated, harmonic,
                        alias, unknown};
  catalogue.channels[0].extraXml =
      u"<PrimaryColor>255</PrimaryColor><Delay>0.5</Delay>"
      u"<Property><Key>Sensor</Key><Type>8</Type><Value>P-7</Value></Property>"
      u"<Property><Key>Range</Key><Type>5</Type><Value>10.5</Value></Property>";
  catalogue.segments = {Item(0, 0.001, 100, 1)};
  catalogue.vnorms = {Scaling(1, 0.01), Scaling(4, 1.0)};
  // Characteristics no scaling record names (a damaged record may).
  catalogue.linearizations = {{5, 1, {0, 1, 0.5}}, {6, 2, {0, 10, 2, 0, 10, 20, 1, 10}}};
  catalogue.scalarsXml = u"<Scalar><Name>Rig</Name><DataType>S</DataType><Value>R7</Value></Scalar>";

  // 56-byte index records, 80-byte scaling records, an old sweep layout and
  // an external timebase.
  SzrfRecorder old;
  old.physicalName = u"Old";
  old.name = u"Old layout";
  old.serial = u"O-1";
  old.group = u"Legacy";
  old.timebaseSource = u"Angle";
  // A 56-byte index record is 32 bytes of its own plus a 24-byte trigger, which ends before the
  // match time.
  old.indexRecordSize = 56;
  old.indexWord = 56;
  // An 80-byte scaling record ends just before the linearization number at offset 80.
  old.vnormRecordSize = 80;
  old.vnormWord = 80;
  old.oldLayout = true;
  old.oldBlockLength = 4;
  old.channels = {Analog(u"A", u"A", u"V"), Analog(u"B", u"B", u"V")};
  SzrfTrigger sweepTrigger;
  sweepTrigger.time = 2.05;
  sweepTrigger.source = 2;
  sweepTrigger.matchTime = 2.05;
  // The first sweep's trigger lies at 2.0 + 0.05, matching the trigger position below. The second
  // sweep keeps a default trigger.
  old.sweeps = {Item(2.0, 0.01, 10, 1, sweepTrigger), Item(4.0, 0.01, 10, 2)};
  old.sweepDuration = 0.1;
  old.triggerPosition = 0.05;
  old.vnorms = {Scaling(1, 1.0), Scaling(2, 2.0)};

  mainframe.recorders = {catalogue, old};
  recording.mainframes = {external, mainframe};
  return recording;
}

// Keeps the names, scalings and marks of the typical recording and replaces the segments and the
// sample functions, so that charts show smooth curves.
SzrfRecording DemoRecording() {
  SzrfRecording recording = TypicalRecording();
  recording.comment = "Demo recording of the SZRF reader";
  SzrfRecorder& fast = recording.mainframes[0].recorders[0];
  fast.segments = {Item(0, 0.001, 2000, 1), Item(3.0, 0.001, 1000, 2)};
  fast.sample = [](int channel, int64_t item, int64_t i) {
    // The offsets 0.0 and 3.0 repeat the segment starts above and must change with them, or the
    // curve would be out of phase after the gap.
    const double t = (item == 1 ? 0.0 : 3.0) + i * 0.001;
    // Raw speed swings between 500 and 1500 at 2 Hz, which the step of 2.0 scales to 1000 to 3000
    // rpm. Raw torque runs from 10 to 90 and scales to -4 to 4 Nm.
    return static_cast<int16_t>(std::lround(channel == 1 ? 1000 + 500 * std::sin(2 * M_PI * 2 * t)
                                                         : 50 + 40 * std::cos(2 * M_PI * t)));
  };
  SzrfRecorder& slow = recording.mainframes[0].recorders[1];
  slow.segments = {Item(0, 0.01, 400, 1)};
  // Raw 400 to 600 scales to 24 to 26 degC with the typical offset of 20 and step of 0.01.
  slow.sample = [](int, int64_t, int64_t i) { return static_cast<int16_t>(std::lround(500 + 100 * std::sin(i * 0.05))); };
  return recording;
}

// Builds the typical recording as a copy whose streams hold scaled doubles instead of raw
// integers. The tree comes from a recording with neutral scaling, while the untouched source
// supplies the scaling that is worked into the samples.
SzrfTree CopiedTypicalTree() {
  const SzrfRecording source = TypicalRecording();
  SzrfRecording copy = source;
  for (SzrfMainframe& mainframe : copy.mainframes)
    for (SzrfRecorder& recorder : mainframe.recorders)
      for (SzrfVNorm& vnorm : recorder.vnorms) {
        // With offset 0 and step 1 a reader leaves the doubles as they are. The old factors here
        // would scale them twice. The intern and user fields keep their original values.
        vnorm.y0 = 0;
        vnorm.yStep = 1;
      }
  SzrfTree tree = BuildSzrfTree(copy);
  for (const SzrfMainframe& mainframe : source.mainframes)
    for (const SzrfRecorder& recorder : mainframe.recorders) {
      // Names are equal in source and copy, so paths made from the source lead to the nodes built
      // from the copy.
      const std::string path = RecorderPath(mainframe, recorder);
      auto items = [&](const std::vector<SzrfSegment>& list, const std::string& prefix) {
        for (const SzrfSegment& item : list)
          for (size_t c = 0; c < recorder.channels.size(); ++c) {
            const int channel = static_cast<int>(c + 1);
            double y0 = 0, yStep = 1;
            for (const SzrfVNorm& vnorm : recorder.vnorms)
              if (vnorm.channel == channel && vnorm.time <= item.start) {
                y0 = vnorm.y0;
                yStep = vnorm.yStep;
              }
            std::vector<uint8_t> doubles;
            for (int64_t i = 0; i < item.count; ++i) {
              const double value = y0 + yStep * recorder.sample(channel, item.storageNumber, i);
              // The bytes go out in host order, which gives the little-endian form of the other
              // streams on a little-endian machine.
              const auto* bytes = reinterpret_cast<const uint8_t*>(&value);
              doubles.insert(doubles.end(), bytes, bytes + sizeof value);
            }
            SzrfTree::Node& node =
                tree.At(path + "/" + prefix + std::to_string(item.storageNumber) + "/" +
                        platform::ToUtf8(recorder.channels[c].physicalName));
            node.data = std::move(doubles);
            // The properties must change together with the data, as the block from the build
            // describes the samples it replaced.
            node.properties = WordBlock(1, 0x80002);
          }
      };
      items(recorder.segments, "Continuous Data/Segment ");
      items(recorder.sweeps, "Sweeps/Sweep ");
    }
  return tree;
}

// For load tests of chosen size. The sample function of the minimal recording remains, so all
// channels hold the same ramp. Zero channels gives a recorder with empty lists.
SzrfRecording WideRecording(int channels, int64_t samples) {
  SzrfRecording recording = MinimalRecording();
  SzrfRecorder& recorder = recording.mainframes[0].recorders[0];
  recorder.channels.clear();
  // Without this the scaling of the minimal recording would stay as a second entry for channel 1.
  recorder.vnorms.clear();
  recorder.segments = {Item(0, 0.001, samples, 1)};
  for (int c = 1; c <= channels; ++c) {
    const std::u16string number = platform::ToUtf16(std::to_string(c));
    recorder.channels.push_back(Analog(u"Channel " + number, u"C" + number, u"V"));
    recorder.vnorms.push_back(Scaling(c, 0.001));
  }
  return recording;
}

}  // namespace sorv::testing
