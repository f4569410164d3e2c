// The exports the object model's data methods forward to (ZelmoraRecordingAPI
// of the legacy type library): the group's scaled, resampled and display
// data, a channel's value and sample at a time, and the recording's size
// and dates.
#pragma once

#include "model/uri_base.h"

namespace sorv::legacy {

// One pointer per export; null when the export is not bound.
struct RecordingApi {
  decltype(&::LegacyRecording::GetResampledMuxData) getResampledMuxData;
  decltype(&::LegacyRecording::GetDisplayData) getDisplayData;
  decltype(&::LegacyRecording::GetScaledMuxData) getScaledMuxData;
  decltype(&::LegacyRecording::GetSampleAtTime) getSampleAtTime;
  decltype(&::LegacyRecording::GetValueAtTime) getValueAtTime;
  decltype(&::LegacyRecording::RecordingTimeToLocalTime) recordingTimeToLocalTime;
  decltype(&::LegacyRecording::LocalTimeToRecordingTime) localTimeToRecordingTime;
  decltype(&::LegacyRecording::RecordingTimeToDATE) recordingTimeToDATE;
  decltype(&::LegacyRecording::GetReducedMuxData) getReducedMuxData;
  decltype(&::LegacyRecording::GetEstimatedTotalSize) getEstimatedTotalSize;
};

// Binds the exports of this module itself, once per process (the first
// call, under a once-flag; concurrent first calls wait for it), and returns
// them. The functions are this module's own: nothing is loaded from a path
// the registry names. Any thread.
const RecordingApi& BindRecordingApi() noexcept;

// The exports when BindRecordingApi has already run, else null (for
// IRecording::TotalSize, which does not bind).
const RecordingApi* BoundRecordingApi() noexcept;

}  // namespace sorv::legacy
