// The stand-in readers' own file format (docs/foreign-formats.md) read into
// plain values: a header with the loader's magic word, then tagged records
// (recording facts, groups with their channels, norm sets, frames and
// stored pairs, marks, physical channels, display pages, requested
// misbehaviour). Every count and size is checked against the bytes there
// before use, so a hostile file gives an error, never a huge allocation.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sorv::readers {

inline constexpr uint32_t kForeignSignature = 0x4E475246;  // "FRGN" in file order
inline constexpr uint32_t kForeignVersion = 1;
inline constexpr int32_t kStoredFactor = 500;  // frames per stored (max, min) pair

struct ForeignVNorm {
  double startTime = 0;
  double y0 = 0;
  double yStep = 1;
};

struct ForeignChannel {
  std::u16string name;
  std::u16string units;
  bool event = false;
  std::array<std::u16string, 16> bitNames{};
  std::vector<ForeignVNorm> vnorms;
};

struct ForeignHNorm {
  double startTime = 0;
  double xStep = 1;
  int32_t length = 0;          // as stored: may be 0 or negative in a hostile file
  std::vector<int16_t> frames;  // max(length, 0) frames of one value per channel
  std::vector<int16_t> pairs;   // per stored item and channel: maximum, minimum
};

struct ForeignGroup {
  std::vector<ForeignChannel> channels;
  std::vector<ForeignHNorm> hnorms;
};

struct ForeignTrigger {
  double time = 0;
  int32_t source = 0;
  std::u16string name;
  int32_t group = 0;    // 1-based; 0: no source channel
  int32_t channel = 0;  // 1-based within the group
};

struct ForeignVoiceMark {
  double time = 0;
  int32_t channels = 1;
  int32_t samplesPerSec = 8000;
  int32_t bitsPerSample = 16;
  int32_t length = 0;  // samples per channel
  std::vector<uint8_t> samples;
};

struct ForeignPhysical {
  int32_t board = 0;
  int32_t channel = 0;
  int32_t group = 0;         // 1-based group of the stored channel
  int32_t channelIndex = 0;  // 1-based within the group; 0: not stored
};

struct ForeignPage {
  std::optional<std::vector<uint8_t>> pageSetup;
  std::optional<std::vector<uint8_t>> traceAssignment;
};

// Misbehaviour a file asks for, as an outside library may show it.
enum class Misbehaviour : uint32_t {
  kWithholdCollection = 1,  // Collection(target) answers S_OK with null
  kFailCollectionQuery = 2,  // Collection(target) gives an object whose queries fail with result
  kFailElementQuery = 3,     // the first element of target's enumerator fails its queries with result
  kWithholdElement = 4,      // Item(1) of target answers S_OK with null
  kWithholdPart = 5,         // target's property answers S_OK with null
  kFailMuxData = 6,          // GetMuxData of group target (0: every group) fails with result
  kRefuseFile = 7,           // CreateIRecording returns null
};
// Targets besides the recording's collection numbers (2..5, 0x80000001, 0x80000002).
inline constexpr uint32_t kTargetHNorms = 0x100;         // a group's HNorms
inline constexpr uint32_t kTargetVNorms = 0x101;         // a channel's VNorms
inline constexpr uint32_t kTargetChannelGroups = 0x102;  // the recording's ChannelGroups
inline constexpr uint32_t kTargetChannelInfos = 0x103;   // a group's ChannelInfos

struct ForeignMisbehaviour {
  Misbehaviour kind;
  uint32_t target = 0;
  int32_t result = 0;  // an HRESULT
};

struct ForeignFile {
  uint32_t magic = 0;
  std::u16string title, location, extension, comment, xUnits;
  int32_t utcYear = 1999;
  int32_t utcYearDay = 1;
  double utcTimeOfDay = 0;
  std::vector<ForeignGroup> groups;
  std::vector<double> markers;
  std::vector<std::pair<double, std::u16string>> bookmarks;
  std::vector<ForeignTrigger> triggers;
  std::vector<ForeignVoiceMark> voiceMarks;
  std::optional<std::vector<ForeignPhysical>> physicalChannels;  // none: no "PHYS" record
  std::optional<std::vector<ForeignPage>> pages;                 // none: no "PAGE" record
  std::vector<ForeignMisbehaviour> misbehaviour;

  // The misbehaviour of kind for target, if the file asks for it.
  const ForeignMisbehaviour* Find(Misbehaviour kind, uint32_t target) const;
};

// Parses bytes. Returns false with *error set (what was wrong and where)
// when the header is not the format's, a record or value runs past its
// bytes, or a count promises more than is there. Values the model must
// answer as they are (a zero or NaN step, a negative length) are kept.
bool ParseForeignFile(const uint8_t* data, size_t size, ForeignFile* file, std::string* error);

}  // namespace sorv::readers
