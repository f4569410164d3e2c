// recinfo --save for legacy recordings: the channels go to the legacy
// library's SaveRecording export (looked up by name in the library that
// serves ZrfLoader), and the progress is polled and printed until the save
// ends.
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <thread>

#include "LegacyRecordingExports.h"
#include "platform/com.h"
#include "platform/messages.h"
#include "platform/module.h"
#include "platform/utf.h"
#include "recinfo.h"
#include "recinfo_legacy.h"

namespace recinfo {

namespace {

using ATL::Bstr;
using ATL::ComPtr;
namespace lr = ::LegacyRecording;

// Gives the word that the progress lines of RunLegacySave show for a status. A value outside the
// cases gives "unknown", so a line can still be printed for it.
const char* StatusName(LONG status) {
  switch (status) {
    case lr::zelSRS_Initializing: return "initializing";
    case lr::zelSRS_SavingInternals: return "saving internals";
    case lr::zelSRS_SavingData: return "saving data";
    case lr::zelSRS_SavingCollections: return "saving collections";
    case lr::zelSRS_Closing: return "closing";
    case lr::zelSRS_AllocatingDiskSpace: return "allocating disk space";
    case lr::zelSRS_Ready: return "ready";
    case lr::zelSRS_ErrorOccurred: return "error";
    case lr::zelSRS_Aborting: return "aborting";
    case lr::zelSRS_Aborted: return "aborted";
    default: return "unknown";
  }
}

// The system's text of hr, or the thread's error info; empty when neither.
std::string TextOf(HRESULT hr) {
  // The thread's error info wins over the system's text, as it can tell more than the bare code
  // does. The system is asked when ErrorText gives nothing.
  std::string text = ErrorText();
  if (!text.empty()) return text;
  char16_t buffer[512] = {};
  // FORMAT_MESSAGE_IGNORE_INSERTS is needed because no arguments are passed: a system text with
  // placeholders such as %1 keeps them as they stand. The loop below strips the line break at the
  // end of system texts, so the message on stderr stays on one line.
  if (FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, static_cast<DWORD>(hr), 0,
                     buffer, 512, nullptr) > 0) {
    text = platform::ToUtf8(buffer);
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

// Prints the one failure line and returns kExitSaveFailed, so that RunLegacySave can report and
// leave in one statement. The space before the text is left out when TextOf finds none.
int Failed(const std::string& target, HRESULT hr) {
  const std::string text = TextOf(hr);
  std::fprintf(stderr, "recinfo: saving %s failed: 0x%08X%s%s\n", target.c_str(), static_cast<unsigned>(hr),
               text.empty() ? "" : " ", text.c_str());
  return kExitSaveFailed;
}

}  // namespace

// Works in three steps: it collects the channels, hands them to the export in a SAFEARRAY, then
// polls the progress object the export gave back. A missing channel ends it before the export is
// called.
int RunLegacySave(const std::string& file, const LegacySave& save) {
  ComPtr<lr::IRecording> recording;
  // std::addressof gives the address of the ComPtr itself, which OpenLegacy takes; a plain & gives
  // the address of the interface pointer inside, as the getters below need it.
  const int opened = OpenLegacy(file, std::addressof(recording));
  if (opened != kExitOk) return opened;
  std::vector<ComPtr<lr::IChannelInfo>> channels;
  if (save.channels.empty()) {
    ComPtr<lr::IChannelGroups> groups;
    LONG groupCount = 0;
    // If the groups can't be had, groupCount stays 0, the loop is skipped and the check for an
    // empty list below reports it.
    if (SUCCEEDED(recording->get_ChannelGroups(&groups)) && groups) groups->get_Count(&groupCount);
    for (LONG g = 1; g <= groupCount; ++g) {
      ComPtr<lr::IChannelGroup> group;
      ComPtr<lr::IChannelInfos> infos;
      LONG count = 0;
      // Collections count from 1. A group that can't be read is passed over, and the channels of
      // the others are still saved.
      if (FAILED(groups->get_Item(g, &group)) || !group || FAILED(group->get_ChannelInfos(&infos)) || !infos) continue;
      infos->get_Count(&count);
      for (LONG c = 1; c <= count; ++c) {
        ComPtr<lr::IChannelInfo> channel;
        if (SUCCEEDED(infos->get_Item(c, &channel)) && channel) channels.push_back(channel);
      }
    }
  } else {
    for (const std::string& wanted : save.channels) {
      ComPtr<lr::IChannelInfo> channel = FindLegacyChannel(recording, wanted);
      if (!channel) {
        std::fprintf(stderr, "recinfo: no channel %s\n", wanted.c_str());
        return kExitNoData;
      }
      channels.push_back(channel);
    }
  }
  if (channels.empty()) {
    std::fprintf(stderr, "recinfo: %s has no channels to save\n", file.c_str());
    return kExitNoData;
  }
  // The library that serves ZrfLoader is loaded: its export by name.
  auto saveRecording = reinterpret_cast<lr::PfnSaveRecording>(
      GetProcAddress(GetModuleHandleW(u"sorvLegacyRecording.dll"), lr::kSaveRecordingExport));
  if (saveRecording == nullptr) return Failed(save.target, HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND));

  // A VT_DISPATCH array owns one reference for each element and releases them when it is
  // destroyed. QueryInterface hands out a counted reference, so the ones held in channels stay
  // valid.
  SAFEARRAY* list = SafeArrayCreateVector(VT_DISPATCH, 0, static_cast<ULONG>(channels.size()));
  if (list == nullptr) return Failed(save.target, E_OUTOFMEMORY);
  for (size_t i = 0; i < channels.size(); ++i) {
    channels[i]->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&static_cast<IDispatch**>(list->pvData)[i]));
  }
  // This bit pattern is a NaN. It stands in the call for a limit that was not given: with from = 2
  // and to = INFINITY the export gets 2 and this value, not the infinity.
  const double whole = std::bit_cast<double>(0x7FFFFFFFFFFFFFFFull);
  LONG options = 0;
  if (save.zss) options |= lr::zelSRF_UseZSS;
  if (save.skipReduced) options |= lr::zelSRF_SkipReducedStream;
  ComPtr<lr::ISaveRecordingProgress> progress;
  const HRESULT hr = saveRecording(Bstr(platform::ToUtf16(save.target).c_str()), &list,
                                   std::isfinite(save.from) ? save.from : whole, std::isfinite(save.to) ? save.to : whole,
                                   static_cast<lr::zelSaveRecordingFlags>(options), &progress);
  // The array is needed just for the call, so it goes before the result is looked at, on success
  // and failure alike.
  SafeArrayDestroy(list);
  // A success without a progress object leaves nothing to poll, so it is reported as E_UNEXPECTED.
  if (FAILED(hr) || !progress) return Failed(save.target, FAILED(hr) ? hr : E_UNEXPECTED);

  // Completion starts at -1 so that a first reading of 0% counts as new and is printed.
  LONG shownStatus = 0, shownCompletion = -1;
  for (;;) {
    lr::zelSaveRecordingStatus status = lr::zelSRS_Initializing;
    LONG completion = 0;
    progress->get_Status(&status);
    progress->get_Completion(&completion);
    if (status != shownStatus || completion != shownCompletion) {
      std::printf("%s %ld%%\n", StatusName(status), static_cast<long>(completion));
      // Without the flush, a redirected stdout would hold the lines back until its buffer fills or
      // the program ends.
      std::fflush(stdout);
      shownStatus = status;
      shownCompletion = completion;
    }
    // The export has returned long before this, so a failure while saving shows up as a status,
    // and its code comes from the progress object.
    if (status == lr::zelSRS_ErrorOccurred) {
      LONG error = 0;
      progress->get_ErrorCode(&error);
      return Failed(save.target, error);
    }
    if (status == lr::zelSRS_Ready || status == lr::zelSRS_Aborted) break;
    // The pause keeps the loop to about ten polls a second. A status that comes and goes between
    // two polls is not printed.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::printf("saved %s\n", save.target.c_str());
  return kExitOk;
}

}  // namespace recinfo
