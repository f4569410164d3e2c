// Saves as a client runs them: SaveRecording taken from the loaded library
// by name, its progress polled until a final status, and a printed form of
// everything a saved recording gives back through the legacy interfaces, to
// compare a save with its source.
#pragma once

#include <bit>
#include <string>
#include <vector>

#include "LegacyRecordingExports.h"
#include "legacy_test_support.h"

namespace sorv::legacy::testing {

// The void time: a save from the recordings' start or to their end.
inline const double kWhole = std::bit_cast<double>(0x7FFFFFFFFFFFFFFFull);

// groups groups of channels analog channels ("Ch1", V) each, numbered 1..;
// sets norm sets of frames samples at 1 kHz, 100 s apart; F = 500.
sorv::testing::ZrfDescription ManyGroups(int groups, int32_t frames, int channels = 1, int sets = 3);

// The statuses a progress object showed, in order (repeats dropped), and
// its error code at the end.
struct SaveOutcome {
  HRESULT start = E_FAIL;
  std::vector<LONG> statuses;
  LONG error = 0;
  LONG last() const { return statuses.empty() ? 0 : statuses.back(); }
};

// A channel list argument of those channels.
ATL::SafeArray<IDispatch*> ListOf(const std::vector<ComPtr<IChannelInfo>>& channels);

// Polls Status every millisecond until it is Ready, ErrorOccurred or
// Aborted (at most a minute); the statuses seen.
void WaitForEnd(ISaveRecordingProgress* progress, SaveOutcome* outcome);

// What a recording gives back, one line per fact: its start, unit and
// comment; per group its norm sets, channels (names, unit, scaling) and the
// raw and stored reduced samples of every norm set; bookmarks, markers,
// triggers, voice marks with their samples, physical channels.
std::string Describe(IRecording* recording);

class LegacySaveTest : public LegacyTest {
 protected:
  void SetUp() override;
  HRESULT Start(const std::string& path, const std::vector<ComPtr<IChannelInfo>>& channels, double start,
                double end, LONG options, ISaveRecordingProgress** progress);
  // Starts a save and waits for its end.
  SaveOutcome Save(const std::string& path, const std::vector<ComPtr<IChannelInfo>>& channels, double start,
                   double end, LONG options = 0);

  LegacyRecording::PfnSaveRecording save_ = nullptr;
};

}  // namespace sorv::legacy::testing
