// recinfo: a client that finds the registered recording loaders, loads a
// recording with the most confident one and prints its tree or one
// channel's samples as CSV. The parts shared by its two files.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "RecordingInterface.h"
#include "platform/atl.h"

namespace recinfo {

// Exit codes.
inline constexpr int kExitOk = 0;
inline constexpr int kExitUsage = 1;
inline constexpr int kExitNotFound = 2;
inline constexpr int kExitNoLoader = 3;
inline constexpr int kExitLoadFailed = 4;
inline constexpr int kExitNoData = 5;
inline constexpr int kExitSaveFailed = 6;

// What --save asks for: the target, one save segment (a sweep by number, or
// the time area from..to), the data type (1 sweeps, 2 continuous, 3 both)
// and one part file.
struct SaveOptions {
  std::string target;
  long sweep = 0;  // 0: the time area
  double from = -1e300, to = 1e300;
  int dataType = 3;
  bool singleFile = false;
};

// UTF-8 of a BSTR (empty for null).
std::string Text(BSTR text);
// A number as the output writes it.
std::string Number(double value);
// The description of the thread's error info; empty when none.
std::string ErrorText();

// Prints the recording's tree to out.
void PrintTree(IRecording* recording, FILE* out);
// Opens file with the legacy library's ZrfLoader (by CLSID) and prints its
// legacy tree, or with data the scaled samples of channel ("name" or
// "N/name", N a group's index) from t0 to t1 seconds as CSV, with reduce > 1
// as (max, min) pairs. An exit code.
int RunLegacy(const std::string& file, bool data, const std::string& channel, double t0, double t1, long reduce);
// Saves the recording into a new SZRF file through the Save Recording class
// (the recording's own saver or the copier through the outside writer),
// with progress on stderr. An exit code.
int SaveRecordingTo(IRecording* recording, const SaveOptions& options);
// Runs the recording writer stand-in on the script file in this process
// and follows the recording it writes into file through the first
// registered loader that follows a writer's recording: each announcement is
// printed as it comes, then the tree. Ctrl-C ends following (ITearDown). An
// exit code.
int RunFollow(const std::string& script, const std::string& file);
// The registered recording loaders: those of the loader category, then
// those known by ProgID alone.
std::vector<CLSID> FindLoaderClasses();
// The channel named name ("recorder/channel" or a channel name); null when
// none.
ATL::ComPtr<IDataChannel> FindChannel(IRecording* recording, const std::string& name);

}  // namespace recinfo
