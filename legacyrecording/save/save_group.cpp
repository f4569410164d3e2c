// Channel groups and channels of a save: phases 1 to 5 (docs/zrf-format.md,
// "Writing").
#include "save/save_group.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include "StructuredStorage.h"
#include "exports/exports.h"
#include "platform/clock.h"
#include "runtime/diagnostics.h"
#include "save/save_threads.h"

namespace sorv::legacy {

namespace {

// Recorded when a compound file's full stream would pass 2 GB.
constexpr HRESULT kErrorStreamTooLarge = static_cast<HRESULT>(0x80080011u);
// IZSSStorage::CreateStorage of a channel storage: read/write, 32-bit
// table, 256-byte blocks, a storage kept on a stream.
constexpr LONG kChannelStorageOnStream = 0x24103;
// The tag under which SaveInternals writes kSavedReduction into Config01, behind the -1 that ends
// the channel ids.
constexpr int16_t kItemReduction = 0x4000;
// The largest int32_t, so the cast in ClampedLength stays defined.
constexpr double kMaxLength = 2147483647.0;
// Sample counts from time differences: a time that lies on a sample counts
// it, whatever the last bit of the division says.
constexpr double kOnSample = 1e-6;

// trunc(value) kept within [0, kMaxLength]; NaN gives 0.
int32_t ClampedLength(double value) {
  // The negated test catches NaN as well as zero and negative values.
  if (!(value > 0.0)) return 0;
  return static_cast<int32_t>(std::min(std::trunc(value), kMaxLength));
}

// Appends the bytes as they lie in memory. Callers append records field by field, so no structure
// padding gets into a stream.
void AppendBytes(std::vector<uint8_t>* out, const void* bytes, size_t count) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  out->insert(out->end(), p, p + count);
}

}  // namespace

// ---- CSaveChannelInfo ---------------------------------------------------------------

CSaveChannelInfo::CSaveChannelInfo(IChannelInfo* channel, LONG id) : id_(id) {
  SetSource(channel, IID_IChannelInfo);
  VARIANT_BOOL event = VARIANT_FALSE;
  if (channel != nullptr && SUCCEEDED(channel->get_EventChannel(&event))) event_ = event != VARIANT_FALSE;
}

// Reads the kind again during the save, from SelectNormSets. If the source cannot answer, the
// value from construction stays.
void CSaveChannelInfo::LoadKind() {
  ComPtr<IChannelInfo> channel = Source<IChannelInfo>();
  VARIANT_BOOL event = VARIANT_FALSE;
  if (channel && SUCCEEDED(channel->get_EventChannel(&event))) event_ = event != VARIANT_FALSE;
}

// The range is in save time, which is source time plus offset. With offset 5, a range start of 12
// is looked up at 7, and the starts that are stored get the 5 added back. When a lookup fails the
// list stays empty, and Save then writes no VNorms01 stream.
void CSaveChannelInfo::CollectVNorms(double rangeStart, double rangeEnd, double offset, CThreadBase* thread) {
  vnorms_.clear();
  ComPtr<IChannelInfo> channel = Source<IChannelInfo>();
  ComPtr<IVNorms> vnorms;
  if (!channel || FAILED(channel->get_VNorms(&vnorms)) || !vnorms) return;
  LONG count = 0;
  if (FAILED(vnorms->get_Count(&count)) || count <= 0) return;
  ComPtr<IVNorm> first;
  if (FAILED(vnorms->GetFromTime(rangeStart - offset, &first)) || !first) return;
  LONG index = 0;
  if (FAILED(first->get_Index(&index))) return;
  // Begins with the set in force at the range start, even if that set began earlier, because the
  // first samples need its scaling.
  for (LONG k = std::max<LONG>(index, 1); k <= count; ++k) {
    if (thread != nullptr && thread->IsStopped()) break;
    ComPtr<IVNorm> vnorm;
    if (FAILED(vnorms->get_Item(k, &vnorm)) || !vnorm) break;
    SavedVNorm record{};
    vnorm->get_StartTime(&record.startTime);
    vnorm->get_Y0(&record.y0);
    vnorm->get_YStep(&record.yStep);
    record.startTime += offset;
    // Ends the walk at the first set that starts after the range; this relies on sets in ascending
    // order of start time.
    if (record.startTime > rangeEnd) break;
    vnorms_.push_back(record);
  }
}

HRESULT CSaveChannelInfo::Save(IStorage* group) {
  ComPtr<IChannelInfo> channel = Source<IChannelInfo>();
  if (!channel || group == nullptr) return E_FAIL;
  const std::u16string name = NumberedName(u"Channel", id_);
  ComPtr<IStorage> storage;
  HRESULT hr;
  ComPtr<IZSSStorage> zss;
  // A group storage that offers IZSSStorage makes the child itself, with its own flags; others
  // take the common path through CreateSaveStorage.
  if (SUCCEEDED(group->QueryInterface(IID_IZSSStorage, reinterpret_cast<void**>(&zss))) && zss) {
    ComPtr<IZSSStorage> made;
    hr = zss->CreateStorage(Bstr(name.c_str()), static_cast<zssFlags>(kChannelStorageOnStream), &made);
    // Success without an object counts as a failure, so the code below has a storage to work with.
    if (SUCCEEDED(hr)) hr = made ? made.QueryInterface(&storage) : E_FAIL;
  } else {
    hr = CreateSaveStorage(group, name, &storage);
  }
  if (FAILED(hr)) return hr;

  ComPtr<IStream> intern;
  hr = CreateSaveStream(storage, u"Intern01", &intern);
  if (FAILED(hr)) return hr;
  Bstr units;
  if (!event_) channel->get_YUnits(&units);
  // Collects errors while writing goes on: a failed tag does not stop the ones after it, but the
  // result still reports a failure.
  ErrorSlot result;
  result.Record(WriteTagInt32(intern, 101, 1));
  result.Record(WriteTagString(intern, 100, TextOf(units)));
  result.Record(WriteTagInt32(intern, 102, event_ ? -1 : 0));
  // An analog channel writes one name, under tag 0. An event channel writes sixteen, under tags 1
  // to 16, one for each bit. The result of get_Name is not checked, so a name that could not be
  // read is written as whatever text holds.
  for (LONG bit = event_ ? 1 : 0; bit <= (event_ ? 16 : 0); ++bit) {
    Bstr text;
    channel->get_Name(Variant(static_cast<LONG>(bit)), &text);
    result.Record(WriteTagString(intern, static_cast<int16_t>(bit), TextOf(text)));
  }
  const int16_t end = -1;
  // A 16-bit -1 in place of a tag number ends the list.
  result.Record(WriteAll(intern, &end, 2));

  if (!vnorms_.empty()) {
    ComPtr<IStream> stream;
    hr = result.Record(CreateSaveStream(storage, u"VNorms01", &stream));
    if (SUCCEEDED(hr)) {
      std::vector<uint8_t> bytes;
      // The stream is a 4-byte count followed by 24 bytes a set, so two sets take 52 bytes.
      const int32_t count = static_cast<int32_t>(vnorms_.size());
      AppendBytes(&bytes, &count, 4);
      for (const SavedVNorm& v : vnorms_) {
        AppendBytes(&bytes, &v.startTime, 8);
        AppendBytes(&bytes, &v.y0, 8);
        AppendBytes(&bytes, &v.yStep, 8);
      }
      result.Record(WriteAll(stream, bytes.data(), static_cast<ULONG>(bytes.size())));
    }
  }
  return result.Get();
}

// ---- CSaveChannelGroup ----------------------------------------------------------------

CSaveChannelGroup::CSaveChannelGroup(IChannelGroup* group, int id, int sourceIndex)
    : id_(id), sourceIndex_(sourceIndex) {
  SetSource(group, IID_IChannelGroup);
}

CSaveChannelGroup::~CSaveChannelGroup() {
  // Gives up what is still registered when Close has not run; after Close the cookies are 0.
  GitRevoke(storageCookie_);
  GitRevoke(fullCookie_);
  GitRevoke(reducedCookie_);
}

CSaveChannelInfo* CSaveChannelGroup::AddChannel(IChannelInfo* channel) {
  LONG id = 0;
  if (channel == nullptr || FAILED(channel->get_Index(&id))) return nullptr;
  // Keeps channels_ sorted by id and without duplicates: adding 5, 2, 5 gives 2, 5, and the third
  // call returns the object of the first. This order is the column order of the sample data and
  // the id order in Config01. The returned pointer survives later insertions because the vector
  // holds unique_ptrs.
  auto at = std::lower_bound(channels_.begin(), channels_.end(), id,
                             [](const std::unique_ptr<CSaveChannelInfo>& c, LONG v) { return c->Id() < v; });
  if (at != channels_.end() && (*at)->Id() == id) return at->get();
  return channels_.insert(at, std::make_unique<CSaveChannelInfo>(channel, id))->get();
}

// Positions count from 1; 0 means that the group does not hold the id.
LONG CSaveChannelGroup::PositionOf(LONG id) const {
  for (size_t i = 0; i < channels_.size(); ++i) {
    if (channels_[i]->Id() == id) return static_cast<LONG>(i + 1);
  }
  return 0;
}

HRESULT CSaveChannelGroup::CreateStreams(IStorage* data) {
  ComPtr<IStorage> storage;
  HRESULT hr = RecordError(CreateSaveStorage(data, NumberedName(u"ChGroup", id_), &storage));
  if (FAILED(hr)) return hr;
  ComPtr<IStream> full, reduced;
  hr = RecordError(CreateSaveStream(storage, u"MuxData02", &full));
  if (SUCCEEDED(hr) && !(flags_ & zelSRF_SkipReducedStream)) {
    hr = RecordError(CreateSaveStream(storage, NumberedName(u"MuxData", kSavedReduction), &reduced));
  }
  // The interfaces are kept as cookies, and each later phase fetches its own pointers with GitGet,
  // since phases may run on other threads than this one.
  if (SUCCEEDED(hr)) hr = RecordError(GitRegister(storage, IID_IStorage, &storageCookie_));
  if (SUCCEEDED(hr)) hr = RecordError(GitRegister(full, IID_IStream, &fullCookie_));
  if (SUCCEEDED(hr) && reduced) hr = RecordError(GitRegister(reduced, IID_IStream, &reducedCookie_));
  return hr;
}

void CSaveChannelGroup::ClampRange(double start, double end) {
  ComPtr<IChannelGroup> group = Source<IChannelGroup>();
  double groupStart = start, groupEnd = end;
  if (group) {
    group->get_StartTime(&groupStart);
    group->get_EndTime(&groupEnd);
  }
  // The group's times are moved by offset_ into save time before they are compared. For a request
  // of 0 to 10, a group from 3 to 20 and offset -1, the range becomes 2 to 10. SelectNormSets
  // selects nothing until this has set hasRange_.
  startTime_ = std::max(start, groupStart + offset_);
  endTime_ = std::min(end, groupEnd + offset_);
  hasRange_ = true;
}

bool CSaveChannelGroup::Stopped(CThreadBase* thread) const { return thread != nullptr && thread->IsStopped(); }

// The phases build on each other: selection fills selected_ and skip_, the internals and stream
// headers are written from them, and SaveData starts at the positions that AllocateStreams leaves.
// Other phase numbers do nothing.
void CSaveChannelGroup::Execute(int phase, CThreadBase* thread) {
  switch (phase) {
    case kPhaseSelectNormSets: SelectNormSets(thread); break;
    case kPhaseSaveInternals: SaveInternals(); break;
    case kPhaseAllocateStreams: AllocateStreams(thread); break;
    case kPhaseSaveData: SaveData(thread); break;
    case kPhaseClose: Close(true); break;
    case kPhaseCloseAfterAbort: Close(false); break;
    default: break;
  }
}

void CSaveChannelGroup::SelectNormSets(CThreadBase* thread) {
  selected_.clear();
  sourceIndices_.clear();
  skip_ = 0;
  int64_t total = 0;
  ComPtr<IChannelGroup> group = Source<IChannelGroup>();
  ComPtr<IHNorms> hnorms;
  LONG count = 0;
  if (group && SUCCEEDED(group->get_HNorms(&hnorms)) && hnorms && SUCCEEDED(hnorms->get_Count(&count)) && count > 0 &&
      hasRange_) {
    ComPtr<IHNorm> first;
    // Takes the set that is under way at the range start, or set 1 when none starts before it.
    if (FAILED(hnorms->GetLastStartingBefore(startTime_ - offset_, &first)) || !first) {
      first = nullptr;
      hnorms->get_Item(1, &first);
    }
    HNormFacts facts;
    if (first && SUCCEEDED(HNormFactsOf(first, &facts))) {
      // Keeps this one set whole and replaces the range with its own times. A set from 4.0 with
      // step 0.5 and 5 samples gives an end of 6.0. The vertical norm sets below are then
      // collected for the new range.
      if (flags_ & zelSRF_TriggeredSegmentOnly) {
        const double start = facts.startTime + offset_;
        selected_.push_back({start, facts.xStep, facts.length});
        sourceIndices_.push_back(facts.index);
        total = facts.length;
        startTime_ = start;
        endTime_ = start + (facts.length - 1) * facts.xStep;
      } else {
        for (LONG k = std::max<LONG>(facts.index, 1); k <= count && !Stopped(thread); ++k) {
          ComPtr<IHNorm> hnorm;
          HNormFacts set;
          if (FAILED(hnorms->get_Item(k, &hnorm)) || !hnorm || FAILED(HNormFactsOf(hnorm, &set))) break;
          // A step that is not positive, or a value that is not finite, would spoil the divisions
          // below, so the selection ends here.
          if (!(set.xStep > 0.0) || !std::isfinite(set.xStep) || !std::isfinite(set.startTime)) break;
          double start = set.startTime + offset_;
          if (start > endTime_) break;
          double length = set.length;
          double skip = 0.0;
          // The front is cut only until a set has been selected; sets after that are kept from
          // their first sample.
          if (selected_.empty()) {
            if (start + (length - 1) * set.xStep >= startTime_) {
              // With range start 2.3, set start 1.0 and step 0.5, trunc(2.6) = 2 samples are
              // skipped, and the data begins at 2.0, the last sample at or before the range start.
              if (startTime_ > start) skip = std::trunc((startTime_ - start) / set.xStep + kOnSample);
              start += skip * set.xStep;
              length -= skip;
            } else {
              length = 0;
            }
          }
          // Cuts the end. From 2.0 with step 0.5 to a range end of 4.2, trunc(4.4 + 1) = 5 samples
          // stay, 2.0 to 4.0, or fewer when the set is shorter.
          const int32_t kept = std::min(ClampedLength(length), ClampedLength((endTime_ - start) / set.xStep + 1 + kOnSample));
          if (kept > 0 && start + (kept - 1 + kOnSample) * set.xStep >= startTime_) {
            // Must be stored before the push, while selected_ is still empty. SaveData needs it to
            // find the first kept sample in the source, since selected_ holds the start after the
            // cut.
            if (selected_.empty()) skip_ = static_cast<int64_t>(skip);
            selected_.push_back({start, set.xStep, kept});
            // Runs parallel to selected_: entry k tells SaveData which source set to read for
            // saved set k.
            sourceIndices_.push_back(k);
            total += kept;
          }
        }
      }
    }
  }
  totalFrames_.store(total);
  // Runs after the selection because the triggered case above changes the range.
  for (const auto& channel : channels_) {
    if (Stopped(thread)) break;
    channel->LoadKind();
    if (hasRange_) channel->CollectVNorms(startTime_, endTime_, offset_, thread);
  }
}

void CSaveChannelGroup::SaveInternals() {
  ComPtr<IStorage> storage = GitGet<IStorage>(storageCookie_);
  if (!storage) return;
  ComPtr<IStream> config, hnorms;
  if (SUCCEEDED(RecordError(CreateSaveStream(storage, u"Config01", &config)))) {
    std::vector<int32_t> ids;
    for (const auto& channel : channels_) ids.push_back(channel->Id());
    // -1 ends the id list. The ids stand in column order, which is how a reader can match columns
    // to channel storages.
    ids.push_back(-1);
    RecordError(WriteAll(config, ids.data(), static_cast<ULONG>(ids.size() * 4)));
    if (!(flags_ & zelSRF_SkipReducedStream)) RecordError(WriteTagInt32(config, kItemReduction, kSavedReduction));
  }
  if (SUCCEEDED(RecordError(CreateSaveStream(storage, u"HNorms02", &hnorms)))) {
    std::vector<uint8_t> bytes;
    // A 4-byte count and then 20 bytes a set (start, step, length), so three sets take 64 bytes.
    const int32_t count = static_cast<int32_t>(selected_.size());
    AppendBytes(&bytes, &count, 4);
    for (const SavedHNorm& h : selected_) {
      AppendBytes(&bytes, &h.startTime, 8);
      AppendBytes(&bytes, &h.xStep, 8);
      AppendBytes(&bytes, &h.length, 4);
    }
    RecordError(WriteAll(hnorms, bytes.data(), static_cast<ULONG>(bytes.size())));
  }
  // A channel whose description is lost would be read back without names
  // and scaling: its failure fails the save.
  for (const auto& channel : channels_) RecordError(channel->Save(storage));
}

void CSaveChannelGroup::AllocateStreams(CThreadBase* thread) {
  ComPtr<IStream> full = GitGet<IStream>(fullCookie_);
  ComPtr<IStream> reduced = GitGet<IStream>(reducedCookie_);
  if (!full || selected_.empty()) return;
  const bool wide = (flags_ & zelSRF_UseZSS) != 0;
  const uint64_t channels = channels_.size();
  const uint64_t n = selected_.size();
  // Both streams begin with a count and one entry a set, made of data offset and item count. An
  // entry is two 64-bit values when wide and two 32-bit values otherwise, so one set gives a
  // header of 20 or 12 bytes.
  const uint64_t header = 4 + n * (wide ? 16 : 8);
  std::vector<uint8_t> fullHead, reducedHead;
  const int32_t count = static_cast<int32_t>(n);
  AppendBytes(&fullHead, &count, 4);
  AppendBytes(&reducedHead, &count, 4);
  uint64_t fullOffset = header, reducedOffset = header;
  for (const SavedHNorm& h : selected_) {
    const uint64_t items = static_cast<uint64_t>(h.length);
    // Rounds up, so a last item that covers fewer samples still has its place. SaveData closes
    // such an item at the end of each set to match.
    const uint64_t reducedItems = (items - 1) / kSavedReduction + 1;
    if (wide) {
      const int64_t entry[4] = {static_cast<int64_t>(fullOffset), static_cast<int64_t>(items),
                                static_cast<int64_t>(reducedOffset), static_cast<int64_t>(reducedItems)};
      // The first two values of entry describe the set in the full stream, the last two in the
      // reduced one.
      AppendBytes(&fullHead, entry, 16);
      AppendBytes(&reducedHead, entry + 2, 16);
    } else {
      const int32_t entry[4] = {static_cast<int32_t>(fullOffset), static_cast<int32_t>(items),
                                static_cast<int32_t>(reducedOffset), static_cast<int32_t>(reducedItems)};
      AppendBytes(&fullHead, entry, 8);
      AppendBytes(&reducedHead, entry + 2, 8);
    }
    // A full sample is one 16-bit value a channel; a reduced item is two, maximum and minimum. Two
    // channels with 1000 samples take 4000 bytes in the full stream.
    fullOffset += channels * 2 * items;
    reducedOffset += channels * 4 * reducedItems;
  }
  RecordError(WriteAll(full, fullHead.data(), static_cast<ULONG>(fullHead.size())));
  if (reduced) RecordError(WriteAll(reduced, reducedHead.data(), static_cast<ULONG>(reducedHead.size())));
  // Samples follow directly after the headers; SaveData seeks here.
  fullDataPos_ = reducedDataPos_ = header;
  if (Stopped(thread) || FAILED(Error())) return;
  if (reduced) {
    ULARGE_INTEGER size;
    size.QuadPart = reducedOffset;
    RecordError(reduced->SetSize(size));
  }
  const uint64_t total = header + channels * 2 * static_cast<uint64_t>(totalFrames_.load());
  fullTotal_.store(static_cast<int64_t>(total));
  // Offsets in the narrow header are signed 32-bit values, so a larger stream could not be
  // described.
  if (!wide && total > 0x7FFFFFFFu) {
    RecordError(kErrorStreamTooLarge);
    return;
  }
  const uint64_t step = wide ? 0x40000000u : 0x800000u;
  int steps = 0;
  // Grows the stream in steps so that a stop request is noticed and fullAllocated_ shows progress.
  // A narrow stream of 20 MiB goes to 8 MiB, then 16 MiB, and gets its exact size after the loop.
  for (uint64_t size = std::max(step, header); size < total; size += step) {
    if (Stopped(thread) || FAILED(Error())) return;
    ULARGE_INTEGER grown;
    grown.QuadPart = size;
    if (FAILED(RecordError(full->SetSize(grown)))) return;
    fullAllocated_.store(static_cast<int64_t>(size));
    if (++steps % 2 == 0) RecordError(full->Commit(STGC_DEFAULT));
  }
  if (Stopped(thread) || FAILED(Error())) return;
  ULARGE_INTEGER last;
  last.QuadPart = total;
  if (SUCCEEDED(RecordError(full->SetSize(last)))) fullAllocated_.store(static_cast<int64_t>(total));
}

LONG CSaveChannelGroup::BlockFrames(size_t channels, bool removable) noexcept {
  // Also keeps the divisions below from dividing by zero.
  if (channels == 0) return 100000;
  if (removable) {
    // Rounds up to a multiple of 500 frames: 100 channels give (999 / 500 + 1) * 500 = 1000. Four
    // channels reach the upper limit of 25000.
    const LONG paced = static_cast<LONG>(((100000 / channels - 1) / 500 + 1) * 500);
    return std::clamp<LONG>(paced, 500, 25000);
  }
  // Above 69 channels a block is cut to 2 MiB, so that many channels do not
  // make blocks (and the writer's queue of five) of hundreds of megabytes.
  if (channels > 34) return static_cast<LONG>(std::min<size_t>(15000, std::max<size_t>(1, 1048576 / channels)));
  // The steps keep a block to about a million values: 34 channels at 30000 frames, 18 at 50000 or
  // 10 at 100000.
  if (channels > 18) return 30000;
  if (channels > 10) return 50000;
  return 100000;
}

// Takes the frames over. Without a writer they are written before the call returns, so the order
// in the stream is the order of the calls either way.
void CSaveChannelGroup::QueueFrames(IStream* full, std::vector<int16_t> frames) {
  if (writer_ != nullptr) {
    writer_->QueueBuffer(this, full, std::move(frames));
  } else {
    Write(full, frames.data(), static_cast<ULONG>(frames.size() * 2));
  }
}

void CSaveChannelGroup::SaveData(CThreadBase* thread) {
  ComPtr<IChannelGroup> group = Source<IChannelGroup>();
  ComPtr<IStream> full = GitGet<IStream>(fullCookie_);
  ComPtr<IStream> reduced = GitGet<IStream>(reducedCookie_);
  if (!group || !full || selected_.empty() || channels_.empty()) return;
  const size_t channels = channels_.size();
  const LONG block = BlockFrames(channels, removable_);
  ATL::SafeArray<IDispatch*> list(static_cast<ULONG>(channels));
  for (size_t i = 0; i < channels; ++i) {
    ComPtr<IChannelInfo> channel = channels_[i]->Source<IChannelInfo>();
    if (!channel) {
      RecordError(E_FAIL);
      return;
    }
    // QueryInterface puts its reference straight into the array slot, without a further AddRef.
    // Slot i is column i of the frames that GetMuxData returns.
    channel->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&static_cast<IDispatch**>(list.m_psa->pvData)[i]));
  }
  // The columns whose reduced values are OR and AND instead of maximum and minimum; itemOr_ and
  // itemAnd_ are indexed by place in this list, not by column.
  eventChannels_.clear();
  for (size_t c = 0; c < channels; ++c) {
    if (channels_[c]->IsEvent()) eventChannels_.push_back(c);
  }
  itemOr_.assign(eventChannels_.size(), 0);
  itemAnd_.assign(eventChannels_.size(), 0);
  itemMax_.assign(channels, 0);
  itemMin_.assign(channels, 0);
  if (reduced) {
    // Counted in reduced items, not values: each item takes two values a channel. The reserve
    // stays below this when the whole save needs less.
    reducedCapacity_ = removable_ ? 10000 : 100000;
    reduced_.clear();
    reduced_.reserve(channels * 2 * std::min<size_t>(reducedCapacity_, static_cast<size_t>(totalFrames_.load()) / 500 + 2));
  }
  LARGE_INTEGER at;
  // From here on both streams are written one block after another without further seeks, so blocks
  // must be queued in the order of the samples.
  at.QuadPart = static_cast<LONGLONG>(fullDataPos_);
  RecordError(full->Seek(at, STREAM_SEEK_SET, nullptr));
  if (reduced) {
    at.QuadPart = static_cast<LONGLONG>(reducedDataPos_);
    RecordError(reduced->Seek(at, STREAM_SEEK_SET, nullptr));
  }
  for (size_t k = 0; k < selected_.size() && !Stopped(thread) && SUCCEEDED(Error()); ++k) {
    // Source samples count from 1. With skip_ at 2, reading of the first set begins at sample 3;
    // later sets begin at sample 1.
    int64_t first = k == 0 ? skip_ + 1 : 1;
    int64_t left = selected_[k].length;
    itemFill_ = 0;
    while (left > 0 && !Stopped(thread) && SUCCEEDED(Error())) {
      const LONG ask = static_cast<LONG>(std::min<int64_t>(block, left));
      const uint64_t began = GetTickCount64();
      SAFEARRAY* result = nullptr;
      const HRESULT hr = group->GetMuxData(&list.m_psa, sourceIndices_[k], static_cast<LONG>(first), ask, 1, &result);
      if (FAILED(hr)) {
        if (result) SafeArrayDestroy(result);
        RecordError(hr);
        break;
      }
      // No array leaves the read loop without recording an error. The samples still due are then
      // filled in below, and the save goes on.
      if (result == nullptr) {
        runtime::DiagnosticsAssert("SaveRecording", __LINE__, "No buffer returned. Would result in endless loop", 0);
        break;
      }
      size_t elements = 1;
      for (UINT d = 0; d < result->cDims; ++d) elements *= result->rgsabound[d].cElements;
      // Elements that are not 2 bytes wide count as no frames and take the same way out as an
      // empty answer.
      size_t frames = result->cbElements == 2 ? elements / channels : 0;
      if (frames == 0) {
        SafeArrayDestroy(result);
        runtime::DiagnosticsAssert("SaveRecording", __LINE__, "Empty buffer returned. Would result in endless loop", 0);
        break;
      }
      const auto* values = static_cast<const int16_t*>(result->pvData);
      // With 3 channels, 10 frames left and 32 elements returned, 10 frames (30 values) are copied
      // and the rest is dropped. Without the cut the surplus would shift every set after this one.
      if (frames > static_cast<size_t>(left) || frames * channels != elements) {
        // More than asked, or no whole frames: only the frames of the set.
        frames = std::min(frames, static_cast<size_t>(left));
        std::vector<int16_t> copy(values, values + frames * channels);
        SafeArrayDestroy(result);
        BuildReducedData(copy.data(), frames, reduced);
        QueueFrames(full, std::move(copy));
      } else {
        // The reduction reads the values first, because QueueArray is handed the array itself and
        // this code does not destroy it afterwards.
        BuildReducedData(values, frames, reduced);
        if (writer_ != nullptr) {
          writer_->QueueArray(this, full, result);
        } else {
          Write(full, values, static_cast<ULONG>(elements * 2));
          SafeArrayDestroy(result);
        }
      }
      // Advances by what came, not by what was asked, so a short answer is followed by a request
      // for the rest.
      first += static_cast<int64_t>(frames);
      left -= static_cast<int64_t>(frames);
      if (removable_) {
        const uint64_t took = GetTickCount64() - began;
        // Paces a removable target to about one block in half a second: a block that took 200 ms
        // waits 300 more. One that took over 500 ms is followed by a full 500 ms pause.
        std::this_thread::sleep_for(std::chrono::milliseconds(took > 500 ? 500 : 500 - took));
      }
    }
    // A norm set the source answers short of is filled with invalid
    // samples, so that every later set stays where its index points.
    while (left > 0 && !Stopped(thread) && SUCCEEDED(Error())) {
      const size_t frames = static_cast<size_t>(std::min<int64_t>(block, left));
      std::vector<int16_t> fill(frames * channels, kInvalidSample);
      // The fill goes through the reduction too, so the reduced stream has as many items as its
      // header states.
      BuildReducedData(fill.data(), frames, reduced);
      QueueFrames(full, std::move(fill));
      left -= static_cast<int64_t>(frames);
    }
    // Closes an item that is only partly filled, so that no reduced item spans two norm sets.
    FinishReducedItem(reduced);
  }
  if (!Stopped(thread) && SUCCEEDED(Error())) {
    FlushReduced(reduced);
  } else {
    // After a stop or an error the reduced items not yet flushed are dropped.
    reduced_.clear();
  }
}

// An item may stretch over several calls, with its state kept in itemFill_ and the item vectors.
// If span were 500, two blocks of 300 frames would fill 300, then add 200 and close the item, then
// start the next with 100.
void CSaveChannelGroup::BuildReducedData(const int16_t* frames, size_t count, IStream* reduced) {
  if (reduced == nullptr) return;
  const size_t channels = channels_.size();
  const size_t span = static_cast<size_t>(kSavedReduction);
  int16_t* high = itemMax_.data();
  int16_t* low = itemMin_.data();
  for (size_t f = 0; f < count;) {
    // The rest of the reduced item under way that this block holds: frame by frame
    // over all channels as max and min (the inner loop vectorises), then the
    // event channels again as OR and AND.
    const size_t take = std::min(span - itemFill_, count - f);
    const int16_t* base = frames + f * channels;
    // The first frame of an item sets the starting values, replacing those of the item before, so
    // the loops then begin at the second frame.
    const size_t first = itemFill_ == 0 ? 1 : 0;
    if (first == 1) {
      std::copy(base, base + channels, high);
      std::copy(base, base + channels, low);
    }
    for (size_t k = first; k < take; ++k) {
      const int16_t* row = base + k * channels;
      for (size_t c = 0; c < channels; ++c) {
        high[c] = std::max(high[c], row[c]);
        low[c] = std::min(low[c], row[c]);
      }
    }
    for (size_t e = 0; e < eventChannels_.size(); ++e) {
      const size_t c = eventChannels_[e];
      // Words 0101 and 0110 (binary) give OR 0111, the bits set at some time in the item, and AND
      // 0100, the bits set throughout.
      int16_t any = first == 1 ? base[c] : itemOr_[e], all = first == 1 ? base[c] : itemAnd_[e];
      for (size_t k = first; k < take; ++k) {
        any = static_cast<int16_t>(any | base[k * channels + c]);
        all = static_cast<int16_t>(all & base[k * channels + c]);
      }
      itemOr_[e] = any;
      itemAnd_[e] = all;
    }
    itemFill_ += take;
    f += take;
    if (itemFill_ == span) FinishReducedItem(reduced);
  }
}

void CSaveChannelGroup::FinishReducedItem(IStream* reduced) {
  // An empty item is not written, so a set whose length is a multiple of the span gets no extra
  // item at its end.
  if (reduced == nullptr || itemFill_ == 0) return;
  for (size_t e = 0; e < eventChannels_.size(); ++e) {
    // Replaces the maximum and minimum that the common loop also computed for event columns, which
    // mean nothing for bit patterns.
    itemMax_[eventChannels_[e]] = itemOr_[e];
    itemMin_[eventChannels_[e]] = itemAnd_[e];
  }
  for (size_t c = 0; c < itemMax_.size(); ++c) {
    reduced_.push_back(itemMax_[c]);
    reduced_.push_back(itemMin_[c]);
  }
  itemFill_ = 0;
  if (reduced_.size() >= reducedCapacity_ * 2 * itemMax_.size()) FlushReduced(reduced);
}

void CSaveChannelGroup::FlushReduced(IStream* reduced) {
  if (reduced == nullptr || reduced_.empty()) return;
  std::vector<int16_t> buffer;
  // The swap leaves reduced_ empty for the next items and lets the writer take the buffer without
  // a copy.
  buffer.swap(reduced_);
  if (writer_ != nullptr) {
    writer_->QueueBuffer(this, reduced, std::move(buffer));
  } else {
    Write(reduced, buffer.data(), static_cast<ULONG>(buffer.size() * 2));
  }
}

void CSaveChannelGroup::Close(bool keep) {
  ComPtr<IStorage> storage = GitGet<IStorage>(storageCookie_);
  // The streams are committed or emptied before the storage that holds them is committed.
  for (DWORD cookie : {reducedCookie_, fullCookie_}) {
    ComPtr<IStream> stream = GitGet<IStream>(cookie);
    if (!stream) continue;
    if (keep) {
      RecordError(stream->Commit(STGC_DEFAULT));
    } else if (!(flags_ & zelSRF_UseZSS)) {
      // After an abort the stream is cut to nothing, so the space already allocated is not kept.
      // Errors on this path are not recorded.
      ULARGE_INTEGER zero;
      zero.QuadPart = 0;
      stream->SetSize(zero);
    }
  }
  if (storage) {
    const HRESULT hr = storage->Commit(STGC_DEFAULT);
    if (keep) RecordError(hr);
  }
  // Setting the cookies to 0 tells the destructor that nothing is registered any more.
  for (DWORD* cookie : {&storageCookie_, &fullCookie_, &reducedCookie_}) {
    GitRevoke(*cookie);
    *cookie = 0;
  }
}

HRESULT CSaveChannelGroup::Write(IStream* stream, const void* bytes, ULONG count) {
  if (stream == nullptr) return RecordError(E_POINTER);
  ULONG written = 0;
  HRESULT hr = stream->Write(bytes, count, &written);
  bytesWritten_.fetch_add(written);
  // A stream may report success and still take fewer bytes than given; that is turned into an
  // error here, as the samples after it would be misplaced. The bytes that did get written are
  // counted in either case.
  if (SUCCEEDED(hr) && written != count) hr = STG_E_MEDIUMFULL;
  if (SUCCEEDED(hr)) hr = stream->Commit(STGC_DEFAULT);
  return RecordError(hr);
}

// Counts 16-bit values and doubles them to bytes at the end; headers and descriptions are left
// out. Two channels with 1000 frames and no reduced stream give 4000. The result is 0 until
// SelectNormSets has stored a frame total.
int64_t CSaveChannelGroup::EstimateSize() const noexcept {
  const int64_t frames = totalFrames_.load();
  if (frames <= 0) return 0;
  const int64_t a = frames * static_cast<int64_t>(channels_.size());
  if (a <= 0) return 0;
  int64_t size = a;
  if (!(flags_ & zelSRF_SkipReducedStream)) size += 2 * ((a - 1) / kSavedReduction + 1);
  return size * 2;
}

}  // namespace sorv::legacy
