// The channel resampler's work on one channel group: the channels of the
// group that a list names, read in blocks of scaled samples through
// IChannelGroup::GetScaledMuxData and put onto a time grid (analog channels
// on the line between their samples, event channels as the word of the
// first sample at or after each grid time). A buffer request of the
// resampler runs each group's CResampleJob on a worker thread of its own.
//
// Not COM objects. A CGroupResampler is used by one thread at a time: the
// resampler's thread while it prepares it, then one worker per request; the
// resampler waits for the worker before it touches it again. The legacy
// objects it calls are free-threaded.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "model/uri_base.h"

namespace sorv::legacy {

// The vertical norm set in force for one channel: its Y0, YStep and the
// time it ends. An event channel (and an analog channel without any norm
// set at the start of the grid) has none; its end lies beyond every time.
class CVNormTracker {
 public:
  static constexpr double kNoEnd = 1e200;

  // Takes the norm set VNorms.GetFromTime(time) of channel; none when the
  // channel has no VNorms or no set.
  void Start(IChannelInfo* channel, double time);
  // Moves on, set after set (by Index + 1), while the current set ends at or
  // before time and a next one exists.
  void MoveTo(double time);

  bool HasNorm() const noexcept { return vnorm_ != nullptr; }
  // Samples under the current set are invalid: no set, or a void YStep.
  bool Invalid() const noexcept { return invalid_; }
  double EndTime() const noexcept { return endTime_; }
  double Y0() const noexcept { return y0_; }
  double YStep() const noexcept { return yStep_; }

 private:
  void Take(IVNorm* vnorm);

  double y0_ = 0.0;
  double yStep_ = 1.0;
  ComPtr<IVNorms> vnorms_;
  ComPtr<IVNorm> vnorm_;
  LONG index_ = 0;
  double endTime_ = kNoEnd;
  bool invalid_ = true;
};

class CGroupResampler {
 public:
  // group: the channel group whose channels AddChannel takes.
  explicit CGroupResampler(IChannelGroup* group) noexcept : group_(group) {}
  virtual ~CGroupResampler();
  CGroupResampler(const CGroupResampler&) = delete;
  CGroupResampler& operator=(const CGroupResampler&) = delete;

  IChannelGroup* Group() const noexcept { return group_; }
  // Adds channel (of this group) unless it is held already. Its position
  // among the group's channels of its kind (0-based).
  int AddChannel(IChannelInfo* channel, bool event);
  // The position of channel among the held channels of its kind, or -1.
  int PositionOf(IChannelInfo* channel) const;
  int AnalogCount() const noexcept { return analogCount_; }
  int EventCount() const noexcept { return eventCount_; }

  // Prepares for the grid start, start + step, ...: trackers at start, the
  // norm set that holds start (or the first after it), the first block.
  // invalidValue: what analog frames in invalid stretches carry. Throws on
  // memory only; a group without usable norm sets makes no frames.
  void Prepare(double start, double step, double invalidValue);

  // Makes up to frames frames: analog values into analog (AnalogCount()
  // floats a frame), event words into events (EventCount() a frame). The
  // frames made; fewer than asked when the input has ended.
  int64_t Resample(int64_t frames, float* analog, int16_t* events);

 private:
  struct Channel {
    ComPtr<IChannelInfo> info;
    bool event = false;
    int column = 0;  // among the channels of its kind
    CVNormTracker tracker;
    double previousTime = 0.0;
    double previousValue = 0.0;
    bool previousValid = false;
  };

  // Places the input at the norm set that holds time.
  void PlaceInput(double time);
  // Takes norm set hnorm as the current one, at sample position.
  void TakeHNorm(IHNorm* hnorm, int64_t position);
  // Reads the next block of the current norm set (or of the next one); false
  // when the input has ended.
  bool ReadBlock();
  void ReleaseBlock() noexcept;
  // The scaled value of channel c at item i of the block.
  double ValueAt(const Channel& c, int64_t item) const noexcept {
    return block_[item * rows_ + static_cast<int64_t>(&c - channels_.data())];
  }
  int16_t WordAt(const Channel& c, int64_t item) const noexcept;
  // One frame at grid time a from the current item (at time d): exact when
  // on the grid, else moved to the line through the previous sample.
  void MakeFrame(int64_t item, double d, double a, bool onGrid, float* analog, int16_t* events);
  // One frame from the previous samples (event words 0).
  void MakeLastFrame(float* analog, int16_t* events);
  // The current item is passed: analog channels remember it.
  void Consume(int64_t item, double d);

  ComPtr<IChannelGroup> group_;
  std::vector<Channel> channels_;
  std::unordered_map<IChannelInfo*, size_t> held_;  // channel -> its place in channels_
  SAFEARRAY* list_ = nullptr;                       // VT_UNKNOWN, lower bound 1, the channels in order
  int analogCount_ = 0;
  int eventCount_ = 0;

  // The grid.
  double start_ = 0.0;
  double step_ = 0.0;
  float invalidValue_ = 0.0f;
  int64_t produced_ = 0;

  // The input: the current horizontal norm set and the block read from it.
  ComPtr<IHNorms> hnorms_;
  LONG hnormIndex_ = 0;  // 0: none
  double hnormStart_ = 0.0;
  double hnormStep_ = 0.0;
  int64_t hnormLength_ = 0;
  int64_t position_ = 0;  // of the block's first item in the norm set
  SAFEARRAY* blockArray_ = nullptr;
  const double* block_ = nullptr;
  int64_t rows_ = 0;
  int64_t items_ = 0;
  int64_t consumed_ = 0;
  bool ended_ = true;
  // The last step consumed input without making a frame.
  bool consumedLast_ = false;
};

// One group's part of one buffer request: its buffers and the worker thread
// that fills them. Start starts the thread; Wait joins it.
class CResampleJob {
 public:
  CResampleJob(CGroupResampler* group, int64_t frames);
  ~CResampleJob();
  CResampleJob(const CResampleJob&) = delete;
  CResampleJob& operator=(const CResampleJob&) = delete;

  // Starts the worker; false when no thread can be started (the job then
  // runs on the caller's thread).
  bool Start();
  // Waits for the worker to end and closes its handle.
  void Wait();
  HANDLE Thread() const noexcept { return thread_; }

  CGroupResampler* Group() const noexcept { return group_; }
  int64_t Produced() const noexcept { return produced_; }
  const float* Analog() const noexcept { return analog_.data(); }
  const int16_t* Events() const noexcept { return events_.data(); }

 private:
  static DWORD WINAPI Run(LPVOID job);
  void Work() noexcept;

  CGroupResampler* group_;
  int64_t frames_;
  std::vector<float> analog_;
  std::vector<int16_t> events_;
  HANDLE thread_ = nullptr;
  DWORD threadId_ = 0;
  int64_t produced_ = 0;
};

}  // namespace sorv::legacy
