// A channel group of a ZRF recording: the "ChGroup%d" storage in "Data",
// with its channel list and reduction factor ("Config01"), horizontal norm
// sets ("HNorms02"), and the multiplexed full-rate and reduced data
// ("MuxData02", "MuxData<F>"). docs/zrf-format.md gives the layouts.
//
// Locks, outer first: the group's object lock (held for a whole GetMuxData,
// so the group's streams are used by one call at a time), then its loading
// lock (recursive; the one-time loads and the opening of the data streams),
// then a channel's loading lock. Neither is held while another group or the
// recording is called.
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "zrf/zrf_channel.h"

namespace sorv::legacy {

// One entry of a data index: where a norm set's items start in the stream
// and how many there are.
struct ZrfIndexEntry {
  int64_t offset;
  int64_t count;
};

// A trigger found in a group's data: its time and the sample step there.
struct ZrfTriggerTime {
  double time;
  double xStep;
};

class CZrfChannelGroup : public CURIChannelGroup {
 public:
  // data: the recording's "Data" storage (the recording keeps it); number:
  // the n of "ChGroup%d".
  CZrfChannelGroup(CZrfRecording* recording, IStorage* data, int32_t number);

  int32_t Number() const noexcept { return number_; }

  // Loads the horizontal norm sets once; the open's HRESULT of "HNorms02".
  HRESULT LoadHNorms();
  // Loads the channel list and the reduction factor once. S_OK.
  HRESULT LoadChannels();
  // Opens the data streams and reads their indexes once; the failure of
  // opening "MuxData02" (tried again on the next call).
  HRESULT OpenMuxData();
  // The channel whose number is number (after loading the list), or null.
  CZrfChannelInfo* FindChannelById(int32_t number);
  // StartTime, XStep and Length of norm set k; false when there is none.
  bool GetHNormInfo(LONG k, double* startTime, double* xStep, LONG* length);

  // ---- Repairs of old files (zrf_repairs.cpp) ----
  // The triggers marked in the event words of channel 0 (bit 0x02: the
  // acquisition was armed; bit 0x40: the trigger), one per norm set.
  std::vector<ZrfTriggerTime> FindTriggerTimes();
  // Void norm sets over the invalid samples around every scaling change of
  // every analog channel (kept in memory).
  void VoidInvalidStretches();
  // Void norm sets over the invalid samples at the start and end of every
  // analog channel, then each rewrites its "VNorms01". False when the group
  // has no norm set.
  bool VoidFillChannel();

  // IChannelGroup.
  // ReductionFactor >= F becomes the largest multiple of F not above it.
  STDMETHOD(GetBestReductionFactor)(LONG HNormIndex, LONG* ReductionFactor) override;
  // Docs/zrf-format.md, "Reading": argument errors E_INVALIDARG; a request
  // at a reduction the group does not store goes to the export
  // GetReducedMuxData; a norm set without index entry error 10104; items
  // limited to the norm set, its index entry and the stream's bytes (none:
  // an empty array).
  STDMETHOD(GetMuxData)
  (SAFEARRAY** ChInfo, LONG HNormIndex, LONG FirstSample, LONG ItemCount, LONG Reduction, SAFEARRAY** Result) override;

 protected:
  HRESULT LoadHNormsFirst() override { return LoadHNorms(); }
  HRESULT LoadChannelsFirst() override { return LoadChannels(); }

 private:
  HRESULT OpenGroupStorage();
  // Reads an index (count, then entries of entrySize bytes) from the
  // stream's start.
  static std::vector<ZrfIndexEntry> ReadIndex(IStream* stream, uint64_t entrySize);
  // The invalid stretch around the scaling change at time t of channel.
  void VoidAroundNormChange(CZrfChannelInfo* channel, double t);
  // Raw samples first..first+count-1 of norm set k of one channel (fewer
  // at the end of what is there).
  std::vector<int16_t> ReadChannel(CZrfChannelInfo* channel, LONG k, LONG first, LONG count);

  CZrfRecording* zrf_;
  IStorage* data_;
  const int32_t number_;
  std::recursive_mutex loading_;
  ComPtr<IStorage> storage_;                 // under loading_
  ComPtr<IStream> full_;                     // under loading_, used under the object lock
  ComPtr<IStream> reduced_;                  // the same
  uint64_t fullSize_ = 0, reducedSize_ = 0;  // the same
  std::vector<ZrfIndexEntry> fullIndex_;     // the same
  std::vector<ZrfIndexEntry> reducedIndex_;  // the same
  std::atomic<LONG> factor_{1};              // F
  LONG channelCount_ = 0;                    // C; under loading_
  bool hnormsLoaded_ = false;                // under loading_
  bool channelsLoaded_ = false;              // under loading_
};

}  // namespace sorv::legacy
