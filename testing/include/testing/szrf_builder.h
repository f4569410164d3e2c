// SZRF recordings for tests, demos, seeds and benchmarks, written from a
// description without the loader's code: the XML documents, the binary
// records and the sample streams are encoded here, field by field, and laid
// into a ZSS container by ZssBuilder (which does not use the container
// engine either). docs/szrf-format.md describes what is written.
//
// A description (SzrfRecording) becomes a tree of storages and streams
// (SzrfTree); tests change the tree (replace, add or remove elements) before
// it becomes the container's bytes, so that damaged and unusual recordings
// need no code of their own.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "testing/szrf_linearization_bytes.h"

namespace sorv::testing {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The file's "absent" double (all bits but the sign set).
double AbsentTime();

// ---- Records ----------------------------------------------------------------

// A trigger record (TriggerInfo, and the trigger part of index records).
struct SzrfTrigger {
  double time = 0;
  uint32_t source = 0;       // TriggerSourceInfo (7: a channel trigger)
  uint32_t channel = 0;      // channel reference for source 7
  double matchTime = kNaN;   // written at 24 when the record has 32 bytes or more
  double internalTime = 0;   // written at 32 when the record has 40 bytes or more
};
// size bytes (24, 32, 40 or more, zero-filled).
std::vector<uint8_t> TriggerRecordBytes(const SzrfTrigger& trigger, int size);

// A segment or sweep index record.
struct SzrfSegment {
  double start = 0;
  double interval = 0.001;
  int64_t count = 0;
  int64_t storageNumber = 1;
  SzrfTrigger trigger;
};
// size bytes: 56 (24-byte trigger part) or 72 and more (40-byte trigger part).
std::vector<uint8_t> IndexRecordBytes(const SzrfSegment& segment, int size);

// A scaling record.
struct SzrfVNorm {
  int32_t channel = 1;
  int32_t valid = 1;
  double time = -1e20;
  double y0 = 0, yStep = 1, y0Intern = 0, yStepIntern = 1, y0User = 0, yStepUser = 1;
  double displayFrom = 10, displayTo = -10;
  uint32_t linearization = 0;  // written at 80 when the record has 84 bytes or more
};
std::vector<uint8_t> VNormRecordBytes(const SzrfVNorm& vnorm, int size);

// A value of a "Timemarks" record (serialized VARIANT): VT_I4, VT_R8,
// VT_BSTR, or a bare tag (VT_EMPTY, VT_NULL, ...).
struct SzrfTag {
  uint32_t vt;
};
using SzrfValue = std::variant<int32_t, double, std::u16string, SzrfTag>;
std::vector<uint8_t> SerializedValueBytes(const SzrfValue& value);

// A "Timemarks" record: head (headSize bytes) then the values; its length
// word is the record's size unless length is given.
struct SzrfTimemark {
  int32_t kind = 1;
  double time = 0;
  double rangeTime = 0;
  std::vector<SzrfValue> values;
  std::optional<int32_t> length;       // a length word other than the true one
  std::optional<int32_t> valueCount;   // a count word other than values.size()
};
std::vector<uint8_t> TimemarkRecordBytes(const SzrfTimemark& mark, int headSize);
// A mark of kind at time (also its range time) with values.
SzrfTimemark TimemarkOf(int32_t kind, double time, std::vector<SzrfValue> values = {});

// A 24-byte property block: word at 0, then the doubles at 4 and 12.
std::array<uint8_t, 24> PropertyBlock(int32_t word, double at4 = 0, double at12 = 0);
// A property block of three 32-bit words (SingleChannelData, interleaved data).
std::array<uint8_t, 24> WordBlock(int32_t first, int32_t second, int32_t third = 0);
// UTF-16LE text with the byte-order mark, as the XML streams are stored.
std::vector<uint8_t> Utf16Text(std::u16string_view text);
// The summary information property set stream holding one comment
// (PIDSI_COMMENTS, VT_LPSTR of the 8-bit text).
std::vector<uint8_t> SummaryInformationBytes(const std::string& comment);
// XML escaping of element text.
std::u16string XmlEscape(std::u16string_view text);

// Stream identifiers.
inline constexpr int32_t kTagSWPI = 0x49505753;
inline constexpr int32_t kTagVNRM = 0x4D524E56;
inline constexpr int32_t kTagTMRK = 0x4B524D54;
inline constexpr int32_t kTagTRGI = 0x49475254;
inline constexpr int32_t kTagSCWD = 0x44574353;

// ---- Description ---------------------------------------------------------------

struct SzrfChannel {
  int type = 0;                      // ChannelType; -1 writes none
  std::u16string name;
  std::u16string physicalName;       // names the sample streams
  std::u16string units;
  std::u16string extraXml;           // more elements inside <Channel>
  bool writeData = true;             // sample streams in every segment and sweep
};

struct SzrfRecorder {
  std::u16string physicalName = u"Recorder1";
  std::u16string name = u"Recorder A";   // empty: no <Name>
  std::u16string serial = u"S1";
  std::u16string group = u"Group A";     // <GroupName> in RecordingInfo.xml
  std::u16string listedMainframe;        // <MainframeNetworkName> there (default: the mainframe's)
  std::u16string listedPhysicalName;     // <PhysicalName> there (default: physicalName)
  bool listed = true;                    // listed in RecordingInfo.xml
  bool storage = true;                   // its storage exists
  int storageMode = -1;                  // -1: no <StorageMode>
  std::u16string timebaseSource;         // empty: no <TimebaseSource>
  std::vector<SzrfChannel> channels;
  std::u16string scalarsXml;             // <Scalar> elements of ChannelInfo.xml
  std::vector<SzrfSegment> segments;     // ContinuousDataInfo
  std::vector<SzrfSegment> sweeps;       // SweepInfo
  int32_t indexRecordSize = 72;          // records written; the property word is indexWord
  int32_t indexWord = 0;
  double sweepDuration = kNaN, triggerPosition = kNaN;
  std::vector<SzrfVNorm> vnorms;
  int32_t vnormRecordSize = 84;
  int32_t vnormWord = 0;
  std::vector<SzrfLinearization> linearizations;  // "Linearization", when any
  bool oldLayout = false;                // sweeps as interleaved "Sweep n Data" streams
  int32_t oldBlockLength = 4;
  // Sample i (from 0) of the channel with catalogue number channel in the
  // item with storage number item.
  std::function<int16_t(int channel, int64_t item, int64_t i)> sample = DefaultSample;

  static int16_t DefaultSample(int channel, int64_t item, int64_t i) {
    return static_cast<int16_t>(channel * 1000 + item * 100 + i % 100);
  }
};

struct SzrfMainframe {
  std::u16string networkName = u"MF1";   // empty: no <NetworkName>
  std::u16string storageName = u"Mainframe1";
  std::u16string location = u"Internal"; // empty: no <Location>
  bool storageElement = true;            // <Storage> present
  bool storage = true;                   // its storage exists
  int role = 0;
  int utcYear = 2023, utcDay = 100;
  double utcTime = 3600.5;
  double slaveDelay = 0;
  std::vector<SzrfRecorder> recorders;
  std::vector<SzrfTrigger> triggers;
  int32_t triggerRecordSize = 24;
  int32_t triggerWord = 0;
  std::vector<SzrfTimemark> timemarks;
  int32_t timemarkHeadSize = 28;
  int32_t timemarkWord = 0;
  std::u16string timebasesXml;           // <Timebase> elements of MainframeInfo.xml
};

struct SzrfInfoValue {
  std::u16string variable, units, type, fullVariable, value;
};

struct SzrfRecording {
  int role = 0;
  int utcYear = 2023, utcDay = 100;
  double utcTime = 3600.5;
  std::vector<SzrfMainframe> mainframes;
  std::vector<SzrfInfoValue> infoData;
  std::string comment;        // empty: no summary information
  std::u16string layout;      // empty: no display layout
};

// ---- The tree ----------------------------------------------------------------------

// Storages and streams by path ("A/B/c", '/' between names), in the order
// they were added.
class SzrfTree {
 public:
  struct Node {
    bool stream = false;
    std::vector<uint8_t> data;
    int32_t identifier = 0;
    std::array<uint8_t, 24> properties{};
    int64_t discarded = 0;
  };
  // Adds or replaces a stream (its parents are made as storages).
  void SetStream(const std::string& path, std::vector<uint8_t> data, int32_t identifier = 0,
                 std::array<uint8_t, 24> properties = {}, int64_t discarded = 0);
  void AddStorage(const std::string& path);
  // Removes the element and everything below it.
  void Remove(const std::string& path);
  bool Has(const std::string& path) const { return index_.count(path) != 0; }
  // The paths of the streams, in the order they were added.
  std::vector<std::string> StreamPaths() const;
  Node& At(const std::string& path);
  // The container's bytes.
  std::vector<uint8_t> Container() const;
  // Writes them to path; throws std::runtime_error when that fails.
  void Write(const std::string& path) const;

 private:
  std::vector<std::pair<std::string, Node>> nodes_;
  std::map<std::string, size_t> index_;
};

// The tree of a recording.
SzrfTree BuildSzrfTree(const SzrfRecording& recording);
// The documents the tree holds, for tests that change them.
std::u16string RecordingInfoXml(const SzrfRecording& recording);
std::u16string MainframeInfoXml(const SzrfMainframe& mainframe);
std::u16string ChannelInfoXml(const SzrfRecorder& recorder);
// Paths of a mainframe's and a recorder's storages.
std::string MainframePath(const SzrfMainframe& mainframe);
std::string RecorderPath(const SzrfMainframe& mainframe, const SzrfRecorder& recorder);
// BuildSzrfTree(recording).Write(path).
void WriteSzrf(const std::string& path, const SzrfRecording& recording);

// ---- Fixtures ------------------------------------------------------------------------

// One mainframe, one recorder, one analog channel "Voltage" (V) with one
// continuous segment of 10 samples at 1 ms (samples 0 .. 9 of channel 1,
// scaled by 0.5 V).
SzrfRecording MinimalRecording();
// Two recorders at 1 kHz and 100 Hz in two groups, units, two continuous
// segments with a gap, sweeps with triggers, values, bookmarks and events.
SzrfRecording TypicalRecording();
// Everything the loader reads: several StorageInfo entries (the first not
// internal), triggers in 24- and 40-byte records, 56- and 72-byte index
// records, 80- and 84-byte scaling records, an old interleaved sweep
// layout, "Timemarks" with 32-byte heads, InfoData and Scalar values, a
// timebase, every channel kind of the catalogue, a comment and a layout.
SzrfRecording FullRecording();
// The demo recording: two recorders, continuous data and sweeps, marks.
SzrfRecording DemoRecording();
// The typical recording as the generic copier writes it through the outside
// writer (a whole time area, data type 3): the same mainframe, recorders,
// channels and items, each sample stream holding the scaled values as 8-byte
// doubles (format 0x80002), and every scaling record storing them as they
// are (Y0 0, YStep 1; internal and user scaling kept). The copier's tests
// check that it reads as a real copy does; the SZRF fuzz target starts from
// it too.
SzrfTree CopiedTypicalTree();
// A recording with one recorder of `channels` analog channels (for
// benchmarks): one segment of `samples` samples each.
SzrfRecording WideRecording(int channels, int64_t samples = 4);

}  // namespace sorv::testing
