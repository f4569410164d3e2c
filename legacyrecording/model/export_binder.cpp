// Binding the exports the object model forwards to.
#include "model/export_binder.h"

#include <atomic>
#include <mutex>

namespace sorv::legacy {

namespace {

// Publishes one constant table of export pointers. BindRecordingApi builds the table and stores
// its address once; BoundRecordingApi only reads that address and gives null until then.
std::once_flag g_bound;
std::atomic<const RecordingApi*> g_api{nullptr};

}  // namespace

const RecordingApi& BindRecordingApi() noexcept {
  static const RecordingApi api = {
      &::LegacyRecording::GetResampledMuxData,      &::LegacyRecording::GetDisplayData,
      &::LegacyRecording::GetScaledMuxData,         &::LegacyRecording::GetSampleAtTime,
      &::LegacyRecording::GetValueAtTime,           &::LegacyRecording::RecordingTimeToLocalTime,
      &::LegacyRecording::LocalTimeToRecordingTime, &::LegacyRecording::RecordingTimeToDATE,
      &::LegacyRecording::GetReducedMuxData,        &::LegacyRecording::GetEstimatedTotalSize,
  };
  // The release store pairs with the acquire load in BoundRecordingApi, so a thread that sees the
  // pointer also sees the filled table.
  std::call_once(g_bound, [] { g_api.store(&api, std::memory_order_release); });
  return api;
}

const RecordingApi* BoundRecordingApi() noexcept { return g_api.load(std::memory_order_acquire); }

}  // namespace sorv::legacy
