// recinfo's legacy (ZRF) recordings: opening them with the legacy library's
// ZrfLoader, finding their channels, and saving a part of them with the
// library's SaveRecording export (recinfo_legacy_save.cpp).
#pragma once

#include <cmath>
#include <string>
#include <vector>

#include "LegacyRecording.h"
#include "platform/atl.h"

namespace recinfo {

// Opens file with ZrfLoader (by CLSID). kExitOk and *recording, else the
// exit code, with a message on stderr.
int OpenLegacy(const std::string& file, ATL::ComPtr<LegacyRecording::IRecording>* recording);
// The channel "name" (the first of that name) or "N/name" (in group N);
// null when there is none.
ATL::ComPtr<LegacyRecording::IChannelInfo> FindLegacyChannel(LegacyRecording::IRecording* recording,
                                                             const std::string& wanted);

// Opens file as a legacy recording and prints the frames of its channels
// (names as FindLegacyChannel takes them) on the grid t0, t0 + step, ... up
// to t1 as the legacy library's ChannelResampler makes them, as CSV: time
// and one column per channel. t0 and t1 not finite: the earliest start and
// the latest end of the channels' groups. An exit code
// (recinfo_resample.cpp).
int RunResample(const std::string& file, double step, double t0, double t1, const std::vector<std::string>& channels);

// A save of a legacy recording: the target, the range (not finite: the
// recording's start or end), the channels ("name" or "N/name"; none: all)
// and the options.
struct LegacySave {
  std::string target;
  double from = -INFINITY;
  double to = INFINITY;
  std::vector<std::string> channels;
  bool zss = false;
  bool skipReduced = false;
};

// Saves and prints each new status with its completion until the save
// ends. kExitOk, or kExitSaveFailed with the HRESULT and its text on
// stderr, or the exit code of the open or a missing channel.
int RunLegacySave(const std::string& file, const LegacySave& save);

}  // namespace recinfo
