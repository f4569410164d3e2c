// ChannelResampler.
#include "resampler/channel_resampler.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "exports/exports.h"
#include "exports/void_number.h"
#include "model/channel_list.h"
#include "platform/sync.h"

namespace sorv::legacy {

OBJECT_ENTRY_AUTO(CLSID_ChannelResampler, CChannelResampler)

// Owns a SAFEARRAY until it is handed out (outside the unnamed namespace:
// the class's Frames holds two).
struct ArrayDestroyer {
  // SafeArrayDestroy also clears the elements of a VARIANT array, so destroying a vector of column
  // vectors frees the inner arrays with it.
  void operator()(SAFEARRAY* array) const noexcept { SafeArrayDestroy(array); }
};
using OwnedArray = std::unique_ptr<SAFEARRAY, ArrayDestroyer>;

namespace {

// Frames a buffer request gives at most; fewer for lists of so many
// columns that a buffer would pass kMaxValues values.
constexpr int64_t kMaxFrames = 8192;
// This is 262144 values, so the full 8192 frames are given up to 32 columns, and fewer beyond
// that.
constexpr int64_t kMaxValues = int64_t{1} << 18;
// Group resamplers that run at once, and the pause between such batches.
constexpr size_t kBatch = 4;
constexpr DWORD kBatchPauseMs = 50;
// The first frame total that 64 bits do not hold.
constexpr double kFrameLimit = 9223372036854775808.0;

// A multiplexed output: [columns][frames] with lower bounds 1, or [frames]
// for one column; null for no column.
OwnedArray NewMuxArray(VARTYPE vt, LONG columns, int64_t frames) {
  // A kind without channels has no array at all, so callers must test the result before using its
  // data.
  if (columns <= 0) return nullptr;
  OwnedArray array(NewArray(vt, columns == 1 ? 0 : static_cast<ULONG>(columns), 1, static_cast<ULONG>(frames), 1));
  if (!array) ATL::AtlThrow(E_OUTOFMEMORY);
  return array;
}

// A vector (lower bound 1) of column `column` of a multiplexed array of
// `columns` columns and `frames` frames.
template <class T>
SAFEARRAY* ColumnVector(SAFEARRAY* mux, VARTYPE vt, LONG columns, LONG column, LONG frames) {
  OwnedArray vector(SafeArrayCreateVector(vt, 1, static_cast<ULONG>(frames)));
  if (!vector) ATL::AtlThrow(E_OUTOFMEMORY);
  const T* from = static_cast<const T*>(mux->pvData);
  T* to = static_cast<T*>(vector->pvData);
  // The values of one frame lie side by side, so a column is read with a stride of `columns`.
  // Column 1 of 3 takes the elements 1, 4, 7 and so on. The index is widened to 64 bits before the
  // multiplication.
  for (LONG f = 0; f < frames; ++f) to[f] = from[static_cast<int64_t>(f) * columns + column];
  return vector.release();
}

// A VARIANT vector (lower bound 1) of `columns` column vectors of mux.
template <class T>
SAFEARRAY* ColumnVectors(SAFEARRAY* mux, VARTYPE vt, LONG columns, LONG frames) {
  // A kind without columns gives null, not an empty vector.
  if (mux == nullptr) return nullptr;
  OwnedArray result(SafeArrayCreateVector(VT_VARIANT, 1, static_cast<ULONG>(columns)));
  if (!result) ATL::AtlThrow(E_OUTOFMEMORY);
  auto* items = static_cast<VARIANT*>(result->pvData);
  for (LONG c = 0; c < columns; ++c) {
    // The pointer is set before the type. If ColumnVector throws, the item is still VT_EMPTY, so
    // destroying the result clears only the finished columns.
    items[c].parray = ColumnVector<T>(mux, vt, columns, c, frames);
    items[c].vt = static_cast<VARTYPE>(VT_ARRAY | vt);
  }
  return result.release();
}

// array with its two index ranges swapped, element by element; a one-index
// array (or null) as it is.
SAFEARRAY* Transposed(SAFEARRAY* array) {
  if (array == nullptr || SafeArrayGetDim(array) != 2) return array;
  // Takes ownership of the source, which is freed on return and also when a later step throws. The
  // caller must have given it up; a one-index array is passed back as the same object.
  OwnedArray owned(array);
  VARTYPE vt = VT_EMPTY;
  ATL::ThrowIfFailed(SafeArrayGetVartype(array, &vt));
  LONG lower1 = 0, lower2 = 0, upper1 = -1, upper2 = -1;
  SafeArrayGetLBound(array, 1, &lower1);
  SafeArrayGetUBound(array, 1, &upper1);
  SafeArrayGetLBound(array, 2, &lower2);
  SafeArrayGetUBound(array, 2, &upper2);
  const ULONG rows = static_cast<ULONG>(upper1 - lower1 + 1), cols = static_cast<ULONG>(upper2 - lower2 + 1);
  // The lower bounds change places along with the sizes, so each index keeps its own numbering.
  OwnedArray swapped(NewArray(vt, cols, lower2, rows, lower1));
  if (!swapped) ATL::AtlThrow(E_OUTOFMEMORY);
  // Copying by element size lets the same loop serve the float and the 16-bit arrays.
  const size_t size = array->cbElements;
  const auto* from = static_cast<const unsigned char*>(array->pvData);
  auto* to = static_cast<unsigned char*>(swapped->pvData);
  // In a SAFEARRAY the first index runs fastest, so element (r, c) lies at c * rows + r in the
  // source and at r * cols + c in the result. With 2 rows and 3 columns, element (1, 0) moves from
  // position 1 to position 3.
  for (size_t r = 0; r < rows; ++r)
    for (size_t c = 0; c < cols; ++c) std::memcpy(to + (r * cols + c) * size, from + (c * rows + r) * size, size);
  return swapped.release();
}

}  // namespace

CChannelResampler::CChannelResampler()
    : startTime_(VoidValue()), endTime_(VoidValue()), xStep_(VoidValue()), invalidSampleValue_(VoidValue()) {}

CChannelResampler::~CChannelResampler() = default;

// The properties only store values. The grid and the invalid-sample value are read in
// StartChecked, so the frame total of a running request sequence doesn't follow a change until the
// next Start.
STDMETHODIMP CChannelResampler::get_StartTime(DOUBLE* pVal) { return Get(startTime_, pVal); }
STDMETHODIMP CChannelResampler::put_StartTime(DOUBLE newVal) { return Put(&startTime_, newVal); }
STDMETHODIMP CChannelResampler::get_EndTime(DOUBLE* pVal) { return Get(endTime_, pVal); }
STDMETHODIMP CChannelResampler::put_EndTime(DOUBLE newVal) { return Put(&endTime_, newVal); }
STDMETHODIMP CChannelResampler::get_XStep(DOUBLE* pVal) { return Get(xStep_, pVal); }

STDMETHODIMP CChannelResampler::put_XStep(DOUBLE newVal) {
  // Written as a negation so that NaN is refused along with zero and negative steps. An infinite
  // step passes here and is caught by StartChecked.
  if (!(newVal > 0)) return E_INVALIDARG;
  return Put(&xStep_, newVal);
}

STDMETHODIMP CChannelResampler::get_InvalidSampleValue(DOUBLE* pVal) { return Get(invalidSampleValue_, pVal); }
STDMETHODIMP CChannelResampler::put_InvalidSampleValue(DOUBLE newVal) { return Put(&invalidSampleValue_, newVal); }
STDMETHODIMP CChannelResampler::get_Flags(zelRecordingResamplerFlags* pVal) { return Get(flags_, pVal); }
STDMETHODIMP CChannelResampler::put_Flags(zelRecordingResamplerFlags newVal) { return Put(&flags_, newVal); }

STDMETHODIMP CChannelResampler::Start(SAFEARRAY** Channels) {
  // The lock is held for the whole start, and Reshaped takes the same one, so a buffer request
  // can't meet half-replaced groups and columns.
  ObjectLock lock(this);
  return ATL::ComGuard(CLSID_ChannelResampler, IID_IChannelResampler,
                       [&] { return StartChecked(Channels ? *Channels : nullptr); });
}

HRESULT CChannelResampler::StartChecked(SAFEARRAY* list) {
  // The grid: finite, a positive step, a frame total that 64 bits hold.
  if (!std::isfinite(startTime_) || !std::isfinite(endTime_) || !std::isfinite(xStep_) || !(xStep_ > 0))
    return Error(OLESTR("The resampler's grid is not set: StartTime, EndTime and XStep must be finite"),
                 IID_IChannelResampler, E_INVALIDARG);
  // Rounds the span to the nearest whole number of steps and adds 1, because both ends are frames:
  // 0 to 1 in steps of 0.25 gives 4 + 1 = 5. An end well before the start gives a total of zero or
  // less, which becomes 0 frames below.
  const double total = std::trunc((endTime_ - startTime_) / xStep_ + 0.5) + 1.0;
  // Finite inputs can still overflow to infinity in the subtraction or division; this test refuses
  // that too, and keeps the later conversion to int64_t within range.
  if (!(total < kFrameLimit))
    return Error(OLESTR("The resampler's grid has more frames than can be counted"), IID_IChannelResampler,
                 E_INVALIDARG);
  std::vector<ComPtr<IChannelInfo>> items;
  if (FAILED(ChannelListItems(list, &items)))
    return Error(OLESTR("The channel list is no list of channel infos"), IID_IChannelResampler, E_INVALIDARG);

  // First pass: each channel joins the resampler of its group (the same
  // group object by COM identity); a channel held already is not added.
  std::vector<std::unique_ptr<CGroupResampler>> groups;
  // Runs parallel to groups, with the same index for the same group. Holding the references keeps
  // the objects alive, so an address can't be reused by another group during the pass.
  std::vector<ComPtr<IUnknown>> identities;
  std::vector<size_t> groupOf(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    IChannelInfo* channel = items[i];
    ComPtr<IChannelGroup> group;
    ComPtr<IUnknown> identity;
    if (channel == nullptr || FAILED(channel->get_ChannelGroup(&group)) || !group ||
        FAILED(group->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity))))
      return Error(OLESTR("An element of the channel list is no channel info of a channel group"),
                   IID_IChannelResampler, E_INVALIDARG);
    size_t g = 0;
    while (g < identities.size() && identities[g].Get() != identity.Get()) ++g;
    // The limit is tested before adding, so the list may span exactly kMaxGroups groups and the
    // next new one is refused.
    if (g == identities.size()) {
      if (g == kMaxGroups)
        return Error(OLESTR("The channel list spans more than 1000 channel groups"), IID_IChannelResampler,
                     E_INVALIDARG);
      identities.push_back(identity);
      groups.push_back(std::make_unique<CGroupResampler>(group));
    }
    // The preset value makes a channel count as analog if the query fails without writing.
    VARIANT_BOOL event = VARIANT_FALSE;
    channel->get_EventChannel(&event);
    groups[g]->AddChannel(channel, event != VARIANT_FALSE);
    // Recorded per list element, not per distinct channel, so a channel listed twice ends up with
    // two entries for the same column.
    groupOf[i] = g;
  }
  // Second pass: each element's column among all columns of its kind.
  std::vector<ColumnOf> columns(items.size());
  // This can't be merged with the first pass: a column depends on the counts of all earlier
  // groups, and a later element may still add to those. If group 0 has 2 analog channels and 1
  // event channel, the first analog channel of group 1 gets column 2 and its first event channel
  // gets column 1.
  for (size_t i = 0; i < items.size(); ++i) {
    const size_t g = groupOf[i];
    VARIANT_BOOL event = VARIANT_FALSE;
    items[i]->get_EventChannel(&event);
    ColumnOf& to = columns[i];
    to.event = event != VARIANT_FALSE;
    to.column = groups[g]->PositionOf(items[i]);
    for (size_t before = 0; before < g; ++before)
      to.column += to.event ? groups[before]->EventCount() : groups[before]->AnalogCount();
  }
  for (auto& group : groups) group->Prepare(startTime_, xStep_, invalidSampleValue_);

  // The members are replaced only now, after every check has passed, so a Start refused with an
  // error leaves the previous run and its position as they were.
  groups_ = std::move(groups);
  columns_ = std::move(columns);
  frameTotal_ = total > 0 ? static_cast<int64_t>(total) : 0;
  delivered_ = 0;
  return S_OK;
}

// Adds to the values passed in, so callers must set both to 0 first.
void CChannelResampler::CountColumns(LONG* analog, LONG* events) const {
  for (const auto& group : groups_) {
    *analog += group->AnalogCount();
    *events += group->EventCount();
  }
}

// Expects the object lock to be held and the outputs preset to 0 and null, since it leaves them
// untouched when there is nothing to deliver.
HRESULT CChannelResampler::NextFrames(LONG* count, SAFEARRAY** analogOut, SAFEARRAY** eventOut) {
  LONG analogColumns = 0, eventColumns = 0;
  CountColumns(&analogColumns, &eventColumns);
  // At least 1, so that a list without channels doesn't divide by zero below.
  const int64_t columns = std::max<int64_t>(1, int64_t{analogColumns} + eventColumns);
  // The smallest of three limits: what is left of the grid, 8192, and the share of kMaxValues.
  // With 64 columns the last is 262144 / 64 = 4096 frames; the inner maximum keeps at least one
  // frame for extremely wide lists.
  const int64_t frames = std::min({frameTotal_ - delivered_, kMaxFrames, std::max<int64_t>(1, kMaxValues / columns)});
  if (frames <= 0) return S_OK;
  OwnedArray analog = NewMuxArray(VT_R4, analogColumns, frames);
  OwnedArray events = NewMuxArray(VT_I2, eventColumns, frames);
  auto* analogData = analog ? static_cast<float*>(analog->pvData) : nullptr;
  auto* eventData = events ? static_cast<int16_t*>(events->pvData) : nullptr;

  int64_t most = 0;
  LONG analogBase = 0, eventBase = 0;
  // Ten groups run as batches of 4, 4 and 2 with two pauses between them.
  for (size_t first = 0; first < groups_.size(); first += kBatch) {
    if (first > 0) Sleep(kBatchPauseMs);
    const size_t end = std::min(groups_.size(), first + kBatch);
    std::vector<std::unique_ptr<CResampleJob>> jobs;
    for (size_t g = first; g < end; ++g) jobs.push_back(std::make_unique<CResampleJob>(groups_[g].get(), frames));
    // All jobs of the batch are started before the first wait; starting and waiting in one loop
    // would run them one after another.
    for (auto& job : jobs) job->Start();
    for (auto& job : jobs) job->Wait();
    // Each group's frames into its columns; frames it did not make stay 0.
    for (const auto& job : jobs) {
      const int64_t made = job->Produced();
      const LONG groupAnalog = job->Group()->AnalogCount(), groupEvents = job->Group()->EventCount();
      // Copies frame by frame because a group's rows are narrower than the output's. With 5 analog
      // columns in all, a base of 2 and a group of 3, frame 1 goes from source element 3 to output
      // element 1 * 5 + 2 = 7.
      for (int64_t f = 0; f < made; ++f) {
        if (groupAnalog > 0)
          std::memcpy(analogData + f * analogColumns + analogBase, job->Analog() + f * groupAnalog,
                      sizeof(float) * static_cast<size_t>(groupAnalog));
        if (groupEvents > 0)
          std::memcpy(eventData + f * eventColumns + eventBase, job->Events() + f * groupEvents,
                      sizeof(int16_t) * static_cast<size_t>(groupEvents));
      }
      most = std::max(most, made);
      // The bases advance in the order of groups_, the order StartChecked used to number the
      // columns; changing one order without the other would mix up channels.
      analogBase += groupAnalog;
      eventBase += groupEvents;
    }
  }
  // No group made a frame: the arrays are freed here, delivered_ stays put and the caller sees
  // S_OK with a count of 0.
  if (most == 0) return S_OK;
  // The request is as long as the longest group. Frames are the last index, so cutting it drops
  // the unused tail without moving the frames that stay.
  if (most < frames) {
    if (analog) ATL::ThrowIfFailed(CutLastRange(analog.get(), static_cast<ULONG>(most)));
    if (events) ATL::ThrowIfFailed(CutLastRange(events.get(), static_cast<ULONG>(most)));
  }
  delivered_ += most;
  *count = static_cast<LONG>(most);
  *analogOut = analog.release();
  *eventOut = events.release();
  return S_OK;
}

// The multiplexed frames of one request and what a shape needs to know of
// them.
struct CChannelResampler::Frames {
  // Owning the arrays here means that whatever a shape hasn't released is freed when the request
  // ends, also after an exception.
  OwnedArray analog, events;
  LONG count = 0;
  LONG analogColumns = 0, eventColumns = 0;
};

// Common path of the four request methods: check the outputs, fetch frames under the lock, let
// shape turn them into the caller's form. Whether shape has one or two outputs is decided at
// compile time from how it can be called, and only a one-output shape may come with a null second.
template <class Shape>
HRESULT CChannelResampler::Reshaped(LONG* count, SAFEARRAY** first, SAFEARRAY** second, Shape shape) {
  // Cleared before the pointer check, so that even an E_POINTER return leaves no stale array
  // pointer with the caller.
  if (first) *first = nullptr;
  if (second) *second = nullptr;
  if (count == nullptr || first == nullptr || (second == nullptr && !std::is_invocable_v<Shape, Frames&, SAFEARRAY**>))
    return E_POINTER;
  *count = 0;
  ObjectLock lock(this);
  return ATL::ComGuard(CLSID_ChannelResampler, IID_IChannelResampler, [&]() -> HRESULT {
    Frames frames;
    SAFEARRAY* analog = nullptr;
    SAFEARRAY* events = nullptr;
    const HRESULT hr = NextFrames(&frames.count, &analog, &events);
    frames.analog.reset(analog);
    frames.events.reset(events);
    // With no frames the shape isn't run, so the caller gets null arrays and a count of 0. The
    // shapes can rely on at least one frame.
    if (FAILED(hr) || frames.count == 0) return hr;
    CountColumns(&frames.analogColumns, &frames.eventColumns);
    if constexpr (std::is_invocable_v<Shape, Frames&, SAFEARRAY**>)
      shape(frames, first);
    else
      shape(frames, first, second);
    *count = frames.count;
    return hr;
  });
}

STDMETHODIMP CChannelResampler::GetNextMuxDataBuffer(LONG* lItemCount, SAFEARRAY** AnalogData, SAFEARRAY** EventData) {
  return Reshaped(lItemCount, AnalogData, EventData, [](Frames& frames, SAFEARRAY** analog, SAFEARRAY** events) {
    *analog = frames.analog.release();
    *events = frames.events.release();
  });
}

STDMETHODIMP CChannelResampler::GetNextDataBuffers(LONG* lItemCount, SAFEARRAY** Result) {
  // Gives one vector per element of the channel list, in list order and with analog and event
  // channels mixed. A channel listed twice gets two separate copies of its column.
  return Reshaped(lItemCount, Result, nullptr, [this](Frames& frames, SAFEARRAY** result) {
    OwnedArray vectors(SafeArrayCreateVector(VT_VARIANT, 1, static_cast<ULONG>(columns_.size())));
    if (!vectors) ATL::AtlThrow(E_OUTOFMEMORY);
    auto* items = static_cast<VARIANT*>(vectors->pvData);
    for (size_t i = 0; i < columns_.size(); ++i) {
      const ColumnOf& at = columns_[i];
      // An entry of a kind implies at least one column of it, so the array read here is not null.
      if (at.event) {
        items[i].parray =
            ColumnVector<int16_t>(frames.events.get(), VT_I2, frames.eventColumns, at.column, frames.count);
        items[i].vt = VT_ARRAY | VT_I2;
      } else {
        items[i].parray =
            ColumnVector<float>(frames.analog.get(), VT_R4, frames.analogColumns, at.column, frames.count);
        items[i].vt = VT_ARRAY | VT_R4;
      }
    }
    *result = vectors.release();
  });
}

STDMETHODIMP CChannelResampler::GetNextChannelArrays(LONG* lItemCount, SAFEARRAY** Analog, SAFEARRAY** Event) {
  return Reshaped(lItemCount, Analog, Event, [](Frames& frames, SAFEARRAY** analog, SAFEARRAY** events) {
    // Both results are held by owners before either output is written. If building the second
    // throws, the first is freed and the caller's pointers stay null.
    OwnedArray analogVectors(ColumnVectors<float>(frames.analog.get(), VT_R4, frames.analogColumns, frames.count));
    OwnedArray eventVectors(ColumnVectors<int16_t>(frames.events.get(), VT_I2, frames.eventColumns, frames.count));
    *analog = analogVectors.release();
    *events = eventVectors.release();
  });
}

STDMETHODIMP CChannelResampler::GetNextTransposedArrays(LONG* lItemCount, SAFEARRAY** Analog, SAFEARRAY** Event) {
  return Reshaped(lItemCount, Analog, Event, [](Frames& frames, SAFEARRAY** analog, SAFEARRAY** events) {
    // Transposed takes over what it is given.
    OwnedArray analogSwapped(Transposed(frames.analog.release()));
    // Swapping gives [frames][columns], so a channel's samples lie next to each other in memory. A
    // single column stays a plain vector.
    OwnedArray eventsSwapped(Transposed(frames.events.release()));
    *analog = analogSwapped.release();
    *events = eventsSwapped.release();
  });
}

}  // namespace sorv::legacy
