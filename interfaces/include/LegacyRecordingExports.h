// The C exports of the legacy recording library (sorvLegacyRecording) that
// its type library's module does not declare: SaveRecording and
// RecordingTimeToSystemTime. Clients load the library and look each up by
// the name below, casting to its Pfn type; nothing links the library. The
// exports of module ZelmoraRecordingAPI are declared in LegacyRecording.h.
#pragma once

#include "LegacyRecording.h"

namespace LegacyRecording {

// Saves the channels of ChannelInfos (one index range of IChannelInfo
// pointers, of one or several recordings) between StartTime and EndTime
// (void: the recordings' start and end) as a new ZRF file FileName: a
// compound file, or with zelSRF_UseZSS a ZSS container. Returns at once
// with *Result, the progress of the save that runs on the library's
// threads. E_POINTER for a null Result; E_INVALIDARG for an empty name, a
// null or empty list, an element that is no channel of a group, Options
// with a bit outside 0x1007, or a target that is a source's file; the
// failure to create the file.
extern "C" PLATFORM_EXPORT HRESULT STDAPICALLTYPE SaveRecording(BSTR FileName, SAFEARRAY** ChannelInfos,
                                                                DOUBLE StartTime, DOUBLE EndTime,
                                                                zelSaveRecordingFlags Options,
                                                                ISaveRecordingProgress** Result);

// Calendar fields of a recording time: wYear = Year; the month and day of
// YearDay (left as they are for a day outside the year); hours, minutes,
// seconds and milliseconds of Time; the Gregorian day of the week (0 =
// Sunday). E_POINTER for a null out pointer, E_INVALIDARG for a Time that is
// not finite or outside one day. Not in the type library (SYSTEMTIME is no
// automation type).
extern "C" PLATFORM_EXPORT HRESULT STDAPICALLTYPE RecordingTimeToSystemTime(LONG Year, LONG YearDay, DOUBLE Time,
                                                                            SYSTEMTIME* Result);

using PfnSaveRecording = decltype(&SaveRecording);
inline constexpr char kSaveRecordingExport[] = "SaveRecording";
using PfnRecordingTimeToSystemTime = decltype(&RecordingTimeToSystemTime);
inline constexpr char kRecordingTimeToSystemTimeExport[] = "RecordingTimeToSystemTime";

}  // namespace LegacyRecording
