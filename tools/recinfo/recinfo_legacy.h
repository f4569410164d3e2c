// recinfo's legacy (ZRF) recordings: opening them with the legacy library's
// ZrfLoader, finding their channels, and saving a part of them with the
// library's SaveRecording export (recinfo_legacy_save.cpp).
#pragma once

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
