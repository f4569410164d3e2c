// One channel group put onto the resampler's grid.
#include "resampler/group_resampler.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "exports/void_number.h"
#include "model/host_notice.h"
#include "platform/com.h"
#include "platform/handle.h"
#include "platform/sync.h"

namespace sorv::legacy {

namespace {

// Input samples read at a time, fewer for groups of so many channels that
// a block would pass kBlockValues values.
constexpr int64_t kBlockItems = 8192;
constexpr int64_t kBlockValues = int64_t{1} << 20;
// A sample this close to a grid time lies on it (seconds).
constexpr double kTolerance = 1e-9;
// The name debuggers show for a worker (8 characters at most).
constexpr char kWorkerName[] = "Resample";

// A count from a double that may be anything: trunc(value) within [low,
// high]; low for NaN.
int64_t Clamped(double value, int64_t low, int64_t high) {
  // Written as a negated comparison so that NaN, which fails every comparison, takes this exit
  // too. The range tests come before the cast because converting a double outside the range of
  // int64_t is undefined.
  if (!(value >= static_cast<double>(low))) return low;
  if (value >= static_cast<double>(high)) return high;
  return std::max(low, std::min(high, static_cast<int64_t>(value)));
}

}  // namespace

// ---- CVNormTracker ------------------------------------------------------------------

void CVNormTracker::Start(IChannelInfo* channel, double time) {
  *this = CVNormTracker();
  ComPtr<IVNorm> vnorm;
  // The reset above leaves the tracker invalid and without an end. If a lookup fails here it stays
  // that way for the whole pass, since MoveTo does nothing without a current set, and the
  // channel's frames carry the invalid value.
  if (FAILED(channel->get_VNorms(&vnorms_)) || !vnorms_ || FAILED(vnorms_->GetFromTime(time, &vnorm)) || !vnorm) return;
  vnorm->get_Index(&index_);
  Take(vnorm);
}

// The locals hold defaults, so a getter that fails without writing leaves offset 0, step 1 and no
// end.
void CVNormTracker::Take(IVNorm* vnorm) {
  vnorm_ = vnorm;
  double y0 = 0.0, yStep = 1.0, endTime = kNoEnd;
  vnorm->get_Y0(&y0);
  vnorm->get_YStep(&yStep);
  vnorm->get_EndTime(&endTime);
  y0_ = y0;
  yStep_ = yStep;
  endTime_ = endTime;
  invalid_ = IsVoidValue(yStep);
}

void CVNormTracker::MoveTo(double time) {
  // A set that ends exactly at time is left behind: with an end of 2.0, a sample at 2.0 belongs to
  // the next set. When there is no next set the current one stays in force past its end. The index
  // test keeps index_ + 1 from overflowing.
  while (vnorm_ && endTime_ <= time && index_ < 0x7FFFFFFF) {
    ComPtr<IVNorm> next;
    if (FAILED(vnorms_->get_Item(index_ + 1, &next)) || !next) return;
    ++index_;
    Take(next);
  }
}

// ---- CGroupResampler ----------------------------------------------------------------

CGroupResampler::~CGroupResampler() {
  ReleaseBlock();
  if (list_) SafeArrayDestroy(list_);
}

// Call this before the first Prepare, which builds the channel list once. Columns count separately
// by kind: adding analog, event, analog gives columns 0, 0 and 1, while held_ keeps the places 0,
// 1 and 2 in channels_.
int CGroupResampler::AddChannel(IChannelInfo* channel, bool event) {
  const int held = PositionOf(channel);
  if (held >= 0) return held;
  Channel added;
  added.info = channel;
  added.event = event;
  added.column = event ? eventCount_++ : analogCount_++;
  held_.emplace(channel, channels_.size());
  channels_.push_back(std::move(added));
  return channels_.back().column;
}

int CGroupResampler::PositionOf(IChannelInfo* channel) const {
  const auto found = held_.find(channel);
  return found == held_.end() ? -1 : channels_[found->second].column;
}

void CGroupResampler::Prepare(double start, double step, double invalidValue) {
  start_ = start;
  step_ = step;
  invalidValue_ = IsVoidValue(invalidValue) ? VoidFloat() : static_cast<float>(invalidValue);
  produced_ = 0;
  // Built on the first Prepare and reused by later ones. The order must be that of channels_,
  // because ValueAt and WordAt find a channel's value by its place there.
  if (list_ == nullptr) {
    list_ = SafeArrayCreateVector(VT_UNKNOWN, 1, static_cast<ULONG>(channels_.size()));
    if (list_ == nullptr) ATL::AtlThrow(E_OUTOFMEMORY);
    for (size_t i = 0; i < channels_.size(); ++i) {
      LONG at = static_cast<LONG>(i + 1);
      ATL::ThrowIfFailed(SafeArrayPutElement(list_, &at, static_cast<IUnknown*>(channels_[i].info.Get())));
    }
  }
  for (Channel& c : channels_) {
    if (c.event)
      c.tracker = CVNormTracker();
    else
      c.tracker.Start(c.info, start);
    // Without a previous sample there is no line to interpolate on, so a first frame that lies
    // before its sample takes that sample's value as it is.
    c.previousValid = false;
  }
  PlaceInput(start);
}

void CGroupResampler::PlaceInput(double time) {
  ReleaseBlock();
  hnorms_ = nullptr;
  hnormIndex_ = 0;
  consumed_ = 0;
  consumedLast_ = false;
  // Set before the lookups, so that each early return leaves an input that has ended and Resample
  // makes no frames from it.
  ended_ = true;
  ComPtr<IHNorm> hnorm;
  if (FAILED(group_->get_HNorms(&hnorms_)) || !hnorms_) return;
  // The second lookup serves a grid that begins before the first norm set.
  if (FAILED(hnorms_->GetLastStartingBefore(time, &hnorm)) || !hnorm)
    if (FAILED(hnorms_->GetFirstEndingAfter(time, &hnorm)) || !hnorm) return;
  LONG index = 0;
  if (FAILED(hnorm->get_Index(&index)) || index <= 0) return;
  hnormIndex_ = index;
  TakeHNorm(hnorm, 0);
  // The sample at or before the grid's start, or the set's first after it.
  int64_t position = 0;
  // With a set from 10.0, step 0.5 and 100 samples, time 12.3 gives trunc(4.6) = 4, the sample at
  // 12.0. Starting at or before the grid gives the first frame a previous sample for its line. A
  // time beyond the set takes its last sample, so that the line can cross the gap to the next set.
  if (time >= hnormStart_) {
    if (time <= hnormStart_ + static_cast<double>(hnormLength_) * hnormStep_)
      position = Clamped((time - hnormStart_) / hnormStep_, 0, hnormLength_);
    else
      position = std::max<int64_t>(hnormLength_ - 1, 0);
  }
  position_ = position;
  ended_ = false;
  ReadBlock();
}

// Values that cannot be read stay 0. A length of 0 makes ReadBlock go on to the next set.
void CGroupResampler::TakeHNorm(IHNorm* hnorm, int64_t position) {
  double start = 0.0, step = 0.0;
  LONG length = 0;
  hnorm->get_StartTime(&start);
  hnorm->get_XStep(&step);
  hnorm->get_Length(&length);
  hnormStart_ = start;
  hnormStep_ = step;
  hnormLength_ = length;
  position_ = position;
}

void CGroupResampler::ReleaseBlock() noexcept {
  if (blockArray_) {
    // A safe array whose data is still being accessed is locked and cannot be destroyed, so the
    // access ends first.
    if (block_) SafeArrayUnaccessData(blockArray_);
    SafeArrayDestroy(blockArray_);
  }
  blockArray_ = nullptr;
  block_ = nullptr;
  items_ = 0;
}

bool CGroupResampler::ReadBlock() {
  if (ended_) return false;
  // Moves past what Resample used of the old block before that block is released. The caller must
  // have consumed all of it, or the unused samples would be read again.
  position_ += consumed_;
  consumed_ = 0;
  ReleaseBlock();
  rows_ = static_cast<int64_t>(channels_.size());
  // Loops so that empty norm sets are passed over. A failed or unusable read leaves the loop and
  // ends the input for good; it does not skip to the next set.
  for (;;) {
    if (position_ >= hnormLength_) {
      // The norm set is used up: on to the next one.
      ComPtr<IHNorm> next;
      if (hnormIndex_ >= 0x7FFFFFFF || FAILED(hnorms_->get_Item(hnormIndex_ + 1, &next)) || !next) break;
      ++hnormIndex_;
      TakeHNorm(next, 0);
      continue;
    }
    // With 200 channels the value limit gives 1048576 / 200 = 5242 samples; up to 128 channels the
    // limit of 8192 holds. At least one sample is asked for, however many channels there are.
    const int64_t count = std::min(
        {kBlockItems, std::max<int64_t>(1, kBlockValues / std::max<int64_t>(rows_, 1)), hnormLength_ - position_});
    SAFEARRAY* result = nullptr;
    if (FAILED(group_->GetScaledMuxData(&list_, hnormIndex_, static_cast<LONG>(position_ + 1), static_cast<LONG>(count),
                                        1, &result)) ||
        result == nullptr)
      break;
    // The answer is checked before use: doubles, a whole number of frames of
    // this list, no more than were asked.
    VARTYPE vt = VT_EMPTY;
    int64_t elements = 1;
    for (UINT d = 0; d < result->cDims; ++d) elements *= result->rgsabound[d].cElements;
    const int64_t items = rows_ > 0 ? elements / rows_ : 0;
    void* data = nullptr;
    // Fewer samples than asked are accepted, because the next read goes on after items_.
    if (FAILED(SafeArrayGetVartype(result, &vt)) || vt != VT_R8 || result->cDims == 0 || items < 1 || items > count ||
        items * rows_ != elements || FAILED(SafeArrayAccessData(result, &data))) {
      SafeArrayDestroy(result);
      break;
    }
    blockArray_ = result;
    // The array stays accessed while the block is in use, which keeps this pointer valid until
    // ReleaseBlock.
    block_ = static_cast<const double*>(data);
    items_ = items;
    return true;
  }
  ended_ = true;
  return false;
}

int16_t CGroupResampler::WordAt(const Channel& c, int64_t item) const noexcept {
  // The event word lies in the low-order bytes of the element.
  int16_t word = 0;
  // The channel's row comes from its address, so c must be the element of channels_ itself and not
  // a copy.
  std::memcpy(&word, &block_[item * rows_ + static_cast<int64_t>(&c - channels_.data())], sizeof word);
  return word;
}

void CGroupResampler::MakeFrame(int64_t item, double d, double a, bool onGrid, float* analog, int16_t* events) {
  for (Channel& c : channels_) {
    if (c.event) {
      events[c.column] = WordAt(c, item);
      continue;
    }
    const double v = ValueAt(c, item);
    if (c.tracker.Invalid() || IsVoidValue(v)) {
      analog[c.column] = invalidValue_;
      // Forgetting the previous sample keeps a later line from being drawn across an invalid
      // stretch.
      c.previousValid = false;
    } else if (onGrid || !c.previousValid) {
      analog[c.column] = static_cast<float>(v);
    } else {
      // Goes back from the current sample along the line. With 2.0 at time 1.0 and 6.0 at time
      // 2.0, grid time 1.25 gives 6 - 0.75 / 1 * 4 = 3.0.
      analog[c.column] = static_cast<float>(v - (d - a) / (d - c.previousTime) * (v - c.previousValue));
    }
  }
}

void CGroupResampler::MakeLastFrame(float* analog, int16_t* events) {
  for (const Channel& c : channels_) {
    if (c.event)
      events[c.column] = 0;
    else
      analog[c.column] = c.previousValid ? static_cast<float>(c.previousValue) : invalidValue_;
  }
}

void CGroupResampler::Consume(int64_t item, double d) {
  for (Channel& c : channels_) {
    if (c.event) continue;
    const double v = ValueAt(c, item);
    // Judged by the norm set in force now, so this must run before the tracker moves on to a later
    // set.
    c.previousValid = !c.tracker.Invalid() && !IsVoidValue(v);
    c.previousTime = d;
    c.previousValue = v;
  }
}

int64_t CGroupResampler::Resample(int64_t frames, float* analog, int16_t* events) {
  int64_t made = 0;
  while (made < frames) {
    if (consumed_ >= items_ && !ReadBlock()) {
      // The last sample lay before the pending grid time. With samples at 0, 1 and 2 and a grid
      // step of 0.7, the sample at 2 is passed on the way to 2.1; one closing frame at 2.1 repeats
      // it. Clearing the flag keeps later calls from adding more.
      if (consumedLast_) {
        MakeLastFrame(analog + made * analogCount_, events + made * eventCount_);
        ++made;
        consumedLast_ = false;
      }
      break;
    }
    // A run of samples under one vertical norm set of every channel.
    // A sample belongs to the set that starts at or before it and ends after
    // it, as the scaled values do: the run ends before the first sample at
    // or after the earliest end.
    const double first = hnormStart_ + static_cast<double>(position_ + consumed_) * hnormStep_;
    double limit = CVNormTracker::kNoEnd;
    for (Channel& c : channels_) {
      if (c.event) continue;
      c.tracker.MoveTo(first);
      limit = std::min(limit, c.tracker.EndTime());
    }
    const int64_t left = items_ - consumed_;
    // With a step of 0.5, first 10.0 and limit 11.2, ceil(2.4) = 3 samples run: 10.0, 10.5 and
    // 11.0. With limit 11.0 just two run. The lower bound of 1 keeps the loop advancing when the
    // limit is already past.
    const int64_t runEnd = consumed_ + Clamped(std::ceil((limit - first) / hnormStep_), 1, left);
    while (consumed_ < runEnd && made < frames) {
      const double d = hnormStart_ + static_cast<double>(position_ + consumed_) * hnormStep_;
      // Computed from the frame number rather than by adding steps, so rounding errors do not
      // build up. produced_ grows after the loop, hence the made term.
      const double a = start_ + static_cast<double>(produced_ + made) * step_;
      const double gap = d - a;
      // The sample is kept, not consumed, because several grid times may lie before it.
      if (gap > kTolerance) {
        MakeFrame(consumed_, d, a, false, analog + made * analogCount_, events + made * eventCount_);
        ++made;
        consumedLast_ = false;
      } else if (gap < -kTolerance) {
        Consume(consumed_, d);
        ++consumed_;
        consumedLast_ = true;
      } else {
        MakeFrame(consumed_, d, a, true, analog + made * analogCount_, events + made * eventCount_);
        Consume(consumed_, d);
        ++consumed_;
        ++made;
        consumedLast_ = false;
      }
    }
  }
  produced_ += made;
  return made;
}

// ---- CResampleJob -------------------------------------------------------------------

CResampleJob::CResampleJob(CGroupResampler* group, int64_t frames)
    : group_(group),
      frames_(frames),
      analog_(static_cast<size_t>(group->AnalogCount() * frames)),
      events_(static_cast<size_t>(group->EventCount() * frames)) {}

// The worker writes into this object's buffers, so they must not go away before it ends.
CResampleJob::~CResampleJob() { Wait(); }

bool CResampleJob::Start() {
  thread_ = CreateThread(nullptr, 0, &CResampleJob::Run, this, 0, &threadId_);
  if (thread_ != nullptr) return true;
  // The work is complete on return and thread_ stays null, so Wait returns at once. With a thread,
  // the results may be read after Wait.
  Work();
  return false;
}

void CResampleJob::Wait() {
  if (thread_ == nullptr) return;
  WaitForSingleObject(thread_, INFINITE);
  CloseHandle(thread_);
  thread_ = nullptr;
}

DWORD WINAPI CResampleJob::Run(LPVOID job) {
  const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  SetDebuggerThreadName(static_cast<DWORD>(-1), kWorkerName);
  static_cast<CResampleJob*>(job)->Work();
  // CoUninitialize must balance successful calls only; S_FALSE counts as one.
  if (SUCCEEDED(hr)) CoUninitialize();
  return 0;
}

void CResampleJob::Work() noexcept { produced_ = group_->Resample(frames_, analog_.data(), events_.data()); }

}  // namespace sorv::legacy
