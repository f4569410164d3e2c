// ZRF recordings for tests (docs/zrf-format.md): a description of a
// recording (groups with their channels, norm sets and samples, marks,
// physical channels, display pages, summary information), the streams the
// format makes of it as a tree of storages and streams, and writers of that
// tree: a compound file from the independent writer (cfb_builder.h), any
// IStorage (a compound file of the platform's engine, a ZSS container's
// IStorage view), and folders for `gsf createole`. The fixtures' numbers are
// public so that tests compute what a reader must give from what was
// written.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/objidl.h"
#include "testing/cfb_builder.h"

namespace sorv::testing {

struct ZrfVNorm {
  double startTime;
  double y0;
  double yStep;
};

struct ZrfChannelDescription {
  int32_t number = 0;  // the m of "Channel%d"
  std::u16string name;
  std::u16string units;
  bool event = false;
  std::array<std::u16string, 16> bitNames{};  // event channels
  bool stored = true;                         // false writes item 101 = 0
  std::vector<ZrfVNorm> vnorms;
};

struct ZrfHNorm {
  double startTime;
  double xStep;
  int32_t length;
};

struct ZrfGroupDescription {
  int32_t number = 1;  // the n of "ChGroup%d"
  std::vector<ZrfChannelDescription> channels;
  std::vector<ZrfHNorm> hnorms;
  // Per norm set, its frames: length x channels raw samples in frame order
  // (of the stored channels, in list order).
  std::vector<std::vector<int16_t>> frames;
  int32_t factor = 1;  // F; 1 writes no reduced stream and no item 0x4000
};

struct ZrfTrigger {
  int32_t source;
  double time;
  int32_t groupIndex;
  int32_t channelNumber;
  std::u16string name;
};

struct ZrfPhysicalChannel {
  int32_t board;
  int32_t channel;
  int32_t groupIndex;
  int32_t channelIndex;
  std::array<std::u16string, 17> names{};
};

struct ZrfVoiceMark {
  int32_t number;  // the n of "Voicemark%d"
  int32_t samplesPerSec;
  int32_t bitsPerSample;
  int32_t channels;
  int32_t length;  // samples per channel
  double time;
  std::vector<uint8_t> samples;
};

struct ZrfDisplayPage {
  std::vector<uint8_t> pageSetup;
  std::optional<std::vector<uint8_t>> traceAssignment;
};

struct ZrfDescription {
  std::optional<int32_t> version;      // item 20 (4 bytes)
  bool versionFirst = false;           // item 20 before the others, else last
  std::optional<int32_t> transferred;  // item 1
  std::u16string xUnits = u"s";
  std::optional<std::array<double, 3>> localStart;  // items 3, 4, 5
  std::optional<std::array<double, 3>> utcStart;    // items 8, 9, 10
  std::optional<double> divisionHint;               // item 7
  std::vector<ZrfGroupDescription> groups;
  std::vector<std::pair<double, int32_t>> markers;  // time, flag
  std::vector<std::pair<double, std::u16string>> bookmarks;
  std::optional<std::vector<ZrfTrigger>> triggers;  // none: no "Triggers01"
  std::optional<std::vector<ZrfPhysicalChannel>> physicalChannels;
  std::vector<ZrfVoiceMark> voiceMarks;
  std::vector<ZrfDisplayPage> displayPages;
  std::optional<std::string> application;  // summary information PIDSI_APPNAME
  std::optional<std::string> comment;      // PIDSI_COMMENTS
  // Data index entries of 16 bytes (a ZSS container's) instead of 8.
  bool wideIndex = false;
  // Reduced offsets counted from the end of the index (old files).
  bool relativeReducedOffsets = false;
};

// ---- Streams ----------------------------------------------------------------------

// Little-endian writer of the format's values.
class ZrfBytes {
 public:
  ZrfBytes& Int16(int16_t v);
  ZrfBytes& Int32(int32_t v);
  ZrfBytes& Int64(int64_t v);
  ZrfBytes& Double(double v);
  // UTF-16 units, with a NUL unit when nul.
  ZrfBytes& Text(const std::u16string& text, bool nul = true);
  ZrfBytes& Bytes(const std::vector<uint8_t>& bytes);
  // A tagged item: tag, length, then the value's bytes.
  ZrfBytes& Item(int16_t tag, const std::vector<uint8_t>& value);
  ZrfBytes& Item(int16_t tag, const ZrfBytes& value) { return Item(tag, value.data); }
  ZrfBytes& End() { return Int16(-1); }
  std::vector<uint8_t> data;
};

// The (max, min) pairs of a group's reduced stream for one norm set: F
// frames each (the last the rest); event channels OR and AND.
std::vector<int16_t> ZrfReducedPairs(const ZrfGroupDescription& group, size_t set);

// A property set stream ("\005SummaryInformation") holding the code page
// 65001 and the given VT_LPSTR properties.
std::vector<uint8_t> SummaryInformationStream(const std::vector<std::pair<uint32_t, std::string>>& properties);

// The recording as the root's storages and streams.
std::vector<CfbNode> ZrfTree(const ZrfDescription& recording);

// ---- Writers ------------------------------------------------------------------------

// The compound file of the independent writer.
std::vector<BYTE> BuildZrfCompoundFile(const ZrfDescription& recording);
void WriteZrfCompoundFile(const ZrfDescription& recording, const std::string& path);
// Writes the tree into root (storages and streams created; nothing else
// there is touched) and commits. The first failure.
HRESULT WriteZrfToStorage(const ZrfDescription& recording, IStorage* root);
// A ZSS container at path through the ZSS server created by CLSID (the
// server registered and COM initialised by the caller), written through its
// IStorage view. The first failure.
HRESULT WriteZrfZss(const ZrfDescription& recording, const std::string& path);
// The tree as folders and files under folder, for `gsf createole`.
void WriteZrfFolders(const ZrfDescription& recording, const std::string& folder);

// ---- Fixtures -----------------------------------------------------------------------

// One group of one analog channel "Ch1" (V), one norm set of 10 samples at
// 1 kHz from 0 (raw 0..9), scaling 0 + r x 0.5, version 0x20000, UTC start
// 2020 day 100 at 3600 s.
ZrfDescription MinimalZrf();

// Group 1 (1 kHz, F = 500): analog "Speed" (km/h) with a scaling change at
// 1.0 s, analog "Torque" (Nm), and event channel 0 with bit names; two norm
// sets of kZrfTypicalFrames frames from 0 and from 3.0 s (a gap). Group 2
// (100 Hz, no reduced stream): analog "Temp" (C), one norm set. Every mark
// kind: markers (one with flag 0), bookmarks, triggers (one on a channel),
// 8-bit mono and 16-bit stereo voice marks; physical channels (one not
// stored); two display pages (the second without trace assignment); the
// comment "typical" and the application "Recorder".
inline constexpr int32_t kZrfTypicalFrames = 2000;
int16_t ZrfTypicalSample(int group, int channel, size_t set, int32_t frame);
ZrfDescription TypicalZrf(int32_t frames = kZrfTypicalFrames);
// The same with the index of a ZSS container (version 0x30000, 16-byte
// entries), written with WriteZrfZss.
ZrfDescription TypicalZrfZssTwin(int32_t frames = kZrfTypicalFrames);

// A file of the old acquisition system: no version item, no "Triggers01",
// application "Zideva", 8-byte index with reduced offsets relative to the
// index (F = 10); channel 0 has trigger bits (0x02 armed from sample 20,
// 0x40 at sample kZrfOldTriggerSample of each norm set); analog channel 1
// has 0x8000 runs at both ends (kZrfOldLeading and kZrfOldTrailing samples)
// and around its scaling change at 0.5 s (samples 480 to 520 of norm set 1
// invalid). Two norm sets of 1000 samples at 1 kHz, from 0 and from 2.0 s.
inline constexpr int32_t kZrfOldTriggerSample = 300;
inline constexpr int32_t kZrfOldLeading = 5;
inline constexpr int32_t kZrfOldTrailing = 7;
ZrfDescription OldAcquisitionZrf();

}  // namespace sorv::testing
