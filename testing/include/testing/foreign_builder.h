// Files of the stand-in readers' own format (docs/foreign-formats.md) for
// tests, written byte by byte from a description, independently of the
// stand-ins' parser; and the two byte streams of a legacy display page (the
// page setup records and the trace assignment records) that the display
// layout writer reads.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sorv::testing {

// The loaders' first words (each stand-in accepts its own).
inline constexpr uint32_t kOrbelMagic = 0xAA55AA55;
inline constexpr uint32_t kSulvaneMagic = 0x55AAAA17;  // the low byte is masked out
inline constexpr uint32_t kKavorMagic = 0x00000000;    // any word: Kavor files are known by extension
inline constexpr uint32_t kBastorMagic = 0x62762701;
inline constexpr int32_t kForeignStoredFactor = 500;

struct ForeignVNormDescription {
  double startTime;
  double y0;
  double yStep;
};

struct ForeignChannelDescription {
  std::u16string name;
  std::u16string units;
  bool event = false;
  std::array<std::u16string, 16> bitNames{};
  std::vector<ForeignVNormDescription> vnorms;
};

struct ForeignNormSet {
  double startTime = 0;
  double xStep = 0.001;
  int32_t length = 0;
  // length x channels raw samples in frame order (fewer: zeros follow).
  std::vector<int16_t> frames;
  // The stored (max, min) pairs; none: computed from the frames.
  std::optional<std::vector<int16_t>> pairs;
};

struct ForeignGroupDescription {
  std::vector<ForeignChannelDescription> channels;
  std::vector<ForeignNormSet> normSets;
};

struct ForeignTriggerDescription {
  double time;
  int32_t source;  // zelTriggerSource
  std::u16string name;
  int32_t group = 0;    // 1-based source channel, 0: none
  int32_t channel = 0;
};

struct ForeignVoiceMarkDescription {
  double time;
  int32_t channels;
  int32_t samplesPerSec;
  int32_t bitsPerSample;
  int32_t length;
  std::vector<uint8_t> samples;
};

struct ForeignPhysicalDescription {
  int32_t board;
  int32_t channel;
  int32_t group;
  int32_t channelIndex;  // 0: not stored
};

struct ForeignPageDescription {
  std::optional<std::vector<uint8_t>> pageSetup;        // none: the page has no such stream
  std::optional<std::vector<uint8_t>> traceAssignment;
};

// Misbehaviour kinds and targets (outside/readers/foreign_file.h says what
// each does).
enum ForeignMisbehaviourKind : uint32_t {
  kForeignWithholdCollection = 1,
  kForeignFailCollectionQuery = 2,
  kForeignFailElementQuery = 3,
  kForeignWithholdElement = 4,
  kForeignWithholdPart = 5,
  kForeignFailMuxData = 6,
  kForeignRefuseFile = 7,
};
inline constexpr uint32_t kForeignTargetHNorms = 0x100;
inline constexpr uint32_t kForeignTargetVNorms = 0x101;
inline constexpr uint32_t kForeignTargetChannelGroups = 0x102;
inline constexpr uint32_t kForeignTargetChannelInfos = 0x103;

struct ForeignMisbehaviourDescription {
  uint32_t kind;
  uint32_t target = 0;
  int32_t result = 0;
};

struct ForeignDescription {
  uint32_t magic = kBastorMagic;
  std::u16string title = u"run1";
  std::u16string location = u"/data";
  std::u16string extension = u"RAW";
  std::u16string comment;
  std::u16string xUnits = u"s";
  int32_t utcYear = 2021;
  int32_t utcYearDay = 45;
  double utcTimeOfDay = 3600.5;
  std::vector<ForeignGroupDescription> groups;
  std::vector<double> markers;
  std::vector<std::pair<double, std::u16string>> bookmarks;
  std::vector<ForeignTriggerDescription> triggers;
  std::vector<ForeignVoiceMarkDescription> voiceMarks;
  std::optional<std::vector<ForeignPhysicalDescription>> physicalChannels;
  std::optional<std::vector<ForeignPageDescription>> pages;
  std::vector<ForeignMisbehaviourDescription> misbehaviour;
};

// Little-endian bytes of the format's values.
class ForeignBytes {
 public:
  ForeignBytes& U32(uint32_t v);
  ForeignBytes& I32(int32_t v) { return U32(static_cast<uint32_t>(v)); }
  ForeignBytes& I16(int16_t v);
  ForeignBytes& F64(double v);
  ForeignBytes& Text(const std::u16string& text);  // unit count, then the units
  ForeignBytes& Bytes(const std::vector<uint8_t>& bytes);
  // A record: the four tag characters, the size, the data.
  ForeignBytes& Record(const char (&tag)[5], const std::vector<uint8_t>& data);
  std::vector<uint8_t> data;
};

// The stored pairs of one norm set of a group: per item of 500 frames (the
// last the rest) and channel, (maximum, minimum), or OR and AND of event
// words.
std::vector<int16_t> ForeignStoredPairs(const ForeignGroupDescription& group, size_t set);

// The header (magic, "FRGN", version 1).
std::vector<uint8_t> ForeignHeader(uint32_t magic);
// The whole file.
std::vector<uint8_t> BuildForeignFile(const ForeignDescription& recording);

// Sample r of channel c (0-based) at frame f (0-based) of TypicalForeign's
// norm set s.
int16_t ForeignTypicalSample(size_t set, size_t channel, int32_t frame);
// Group 1 at 1 kHz: analog "Temp" (C, scaling change at 1.0 s), analog
// "Temp" again, an event channel with bits 2 ("Door") and 5 ("Pump"); two
// norm sets of frames samples, from 0 and from 10.0 s, a trigger inside
// the second. Group 2 at 100 Hz: analog "Speed" (km/h), one norm set of 50.
// Markers, bookmarks, a trigger on a channel, a 16-bit mono voice mark,
// physical channels (board 1 channels 1..3 stored, 1/4 not) and one display
// page with two ANA traces and a DIGI trace.
ForeignDescription TypicalForeign(uint32_t magic = kBastorMagic, int32_t frames = 2000);

// The seed corpus of the stand-in format's fuzz target: named files (the
// typical recording, one with every misbehaviour, one with hostile norm
// sets, one with pages of every record kind).
std::vector<std::pair<std::string, std::vector<uint8_t>>> ForeignFuzzSeeds();

// ---- Display pages -------------------------------------------------------------------

// The page setup stream of a legacy display page: a format word, then
// records {tag, size, data}. The typed records write the fields at their
// offsets in data of their usual size; size (when given) cuts or pads the
// data and sets its inner size field.
class PageSetupBytes {
 public:
  explicit PageSetupBytes(uint32_t format = 0x70736964);  // "disp"
  PageSetupBytes& Record(const char (&tag)[5], const std::vector<uint8_t>& data);
  // data of size bytes: its first 4 bytes the inner size (inner, or size),
  // fields written at their offsets where they fit.
  PageSetupBytes& Ana(uint32_t primary, bool fixed, double low, double high, uint32_t secondary,
                      uint32_t size = 60, std::optional<uint32_t> inner = std::nullopt);
  PageSetupBytes& Digi(uint32_t primary, uint32_t secondary, uint32_t size = 20,
                       std::optional<uint32_t> inner = std::nullopt);
  PageSetupBytes& Pand(double position, double height);
  PageSetupBytes& Panx(double position, double height, int32_t gridShown, uint32_t background, uint32_t separator,
                       uint32_t gridColor, int32_t gridHeight, uint32_t size = 80);
  PageSetupBytes& Pdef(int32_t gridShown, uint32_t background, uint32_t separator, uint32_t gridColor,
                       int32_t gridHeight, uint32_t size = 60);
  PageSetupBytes& Xann(int32_t show, int32_t mode, uint32_t foreground, uint32_t size = 28);
  PageSetupBytes& Yann(int32_t mode, int32_t zeroLine, uint32_t size = 16);
  PageSetupBytes& End();  // tag 0
  std::vector<uint8_t> bytes;
};

struct TraceAssignment {
  int32_t board;
  int32_t channel;
  int32_t bit;
  int32_t size = 16;
};
std::vector<uint8_t> TraceAssignmentBytes(const std::vector<TraceAssignment>& traces);

}  // namespace sorv::testing
