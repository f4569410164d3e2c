// SZRFSweep: one segment or sweep of an SZRF recorder and its readers.
#include "szrfloader/szrf_sweep.h"

#include <cmath>
#include <cstring>
#include <unordered_set>

#include "model/timer_counter_reader.h"
#include "runtime/critical_section_guard.h"
#include "runtime/diagnostics.h"
#include "szrfloader/save_info.h"
#include "szrfloader/szrf_base_recording.h"
#include "szrfloader/szrf_old_data_reader.h"
#include "szrfloader/szrf_timer_counter_reader.h"
#include "szrfloader/szrf_channel.h"
#include "szrfloader/szrf_data_reader.h"
#include "szrfloader/szrf_recorder.h"
#include "szrfloader/szrf_zss.h"

namespace sorv::szrf {

using ATL::Bstr;
using ATL::ComPtr;
using runtime::CriticalSectionGuard;

// The storage number is the key the other methods hand to the recorder to find this segment, so it
// has to be set before a storage is opened or an old-layout sweep is read. The trigger stays as
// raw bytes because SaveToStorage copies them unchanged into a new index record.
void SZRFSweep::SetInfo(const SweepIndexRecord& record, model::DataTriggerBase* trigger) {
  storageNumber_ = record.storageNumber;
  triggerInfo_ = record.triggerBytes;
  SetTiming(record.start, record.interval, record.count, trigger);
}

// A null storage_ is the sign of not being open, so a failed attempt is repeated on the next call,
// while after a successful one later calls return at once. Callers test storage_ afterwards, since
// the recorder's result is not passed on.
void SZRFSweep::OpenStorages(bool continuous) {
  if (storage_) return;
  // State from an earlier look goes before the new open. A listing that ListUnopened made is
  // dropped too, so the next ReadableFormat lists again, this time from the open storage.
  parameters_ = nullptr;
  parametersOpened_ = false;
  names_.reset();
  if (recorder_) recorder_->MakeSegmentName(continuous ? 1 : 0, storageNumber_, &storage_, nullptr);
}

// Lists the segment's streams through its parent storage, which spares opening the segment just to
// learn formats. On failure names_ stays empty, and ReadableFormat takes that as the signal to
// open the storage after all.
void SZRFSweep::ListUnopened(bool continuous) {
  IZSSStorage* parent = nullptr;
  std::u16string name;
  zssFlags flags{};
  if (!recorder_ || !recorder_->SegmentPlace(continuous ? 1 : 0, storageNumber_, &parent, &name, &flags)) return;
  names_.emplace();
  if (!names_->ListChild(parent, name.c_str(), flags)) names_.reset();
}

// The flag is set before the outcome is known, so a segment without a parameter storage is asked
// for it once and not again for each channel. OpenStorages clears the flag when it opens anew.
void SZRFSweep::OpenParameters(bool continuous) {
  if (!storage_ || parametersOpened_) return;
  parametersOpened_ = true;
  if (recorder_) recorder_->MakeSegmentName(continuous ? 1 : 0, storageNumber_, nullptr, &parameters_);
}

model::DataReaderBase* SZRFSweep::CreateDataReader(model::DataReaderBase** reader, DataSourceSelect type,
                                                   model::DataChannelBase* channel) {
  if (reader) *reader = nullptr;
  if (type != DataSourceSelect_Continuous && type != DataSourceSelect_Sweeps) return nullptr;
  return GetDataReader(reader, type == DataSourceSelect_Continuous, channel);
}

void SZRFSweep::StreamNames::List(IZSSStorage* storage) {
  int count = 0;
  if (FAILED(storage->GetElementCount(&count))) count = 0;
  // The reported count sizes the arrays below, so it is held between 0 and kMost before anything
  // is allocated.
  count = std::clamp(count, 0, kMost);
  ComPtr<IStorageListing> listing;
  if (count > 0 && SUCCEEDED(storage->QueryInterface(IID_IStorageListing, reinterpret_cast<void**>(&listing))) &&
      listing) {
    records_.resize(static_cast<size_t>(count));
    int listed = 0;
    if (FAILED(listing->ListElements(count, records_.data(), &listed))) listed = 0;
    records_.resize(static_cast<size_t>(std::clamp(listed, 0, count)));
    TakeRecords();
  } else {
    names_.reserve(static_cast<size_t>(count));
    streams_.reserve(static_cast<size_t>(count));
    for (int i = 1; i <= count; ++i) {  // numbered from 1
      Bstr element;
      zssFlags flags{};
      LONGLONG size = 0, discarded = 0;
      // A skipped element still uses up its number. With a substorage as element 2, the streams
      // kept are elements 1 and 3, which is why Listed holds the element number and not the
      // position in streams_.
      if (FAILED(storage->GetElementInfo(i, &element, &flags, &size, &discarded)) ||
          (flags & zssFlags_TypeMask) != zssFlags_TypeStream)
        continue;
      names_.push_back(std::move(element));  // reserved: views stay valid
      streams_.push_back(Listed{names_.back().View(), i, nullptr});
    }
  }
  Index();
}

// All or nothing: true means the whole child storage was listed and indexed, false leaves no
// records behind.
bool SZRFSweep::StreamNames::ListChild(IZSSStorage* parent, const OLECHAR* name, zssFlags flags) {
  ComPtr<IStorageListing> listing;
  if (FAILED(parent->QueryInterface(IID_IStorageListing, reinterpret_cast<void**>(&listing))) || !listing)
    return false;
  // A first guess, then as many as the storage holds.
  records_.resize(kFirstGuess);
  int listed = 0, total = 0;
  HRESULT hr = listing->ListStorageElements(name, flags, kFirstGuess, records_.data(), &listed, &total);
  // The first call also tells the total. With more elements than the guess, the array grows to
  // that total and the call is made once more. A total above kMost is not asked for again, and the
  // test below then refuses the listing.
  if (hr == S_OK && total > listed && total <= kMost) {
    records_.resize(static_cast<size_t>(total));
    hr = listing->ListStorageElements(name, flags, total, records_.data(), &listed, &total);
  }
  // A partial list counts as a failure, because Find would report a stream left out of it as
  // missing. This also catches a storage whose element count changed between the two calls.
  if (hr != S_OK || listed != total || listed < 0 || static_cast<size_t>(listed) > records_.size()) {
    records_.clear();
    return false;
  }
  records_.resize(static_cast<size_t>(listed));
  TakeRecords();
  Index();
  return true;
}

// The entries hold views and pointers into records_, so records_ must have its final size before
// this runs. Both callers do their last resize first.
void SZRFSweep::StreamNames::TakeRecords() {
  streams_.reserve(records_.size());
  for (size_t i = 0; i < records_.size(); ++i) {
    const StorageElementRecord& record = records_[i];
    if ((record.flags & zssFlags_TypeMask) != zssFlags_TypeStream) continue;
    // The view takes the stored length, cut to the array's size, so it cannot reach past
    // record.name.
    const size_t length = std::min<size_t>(record.nameLength, std::size(record.name));
    streams_.push_back(Listed{std::u16string_view(record.name, length), static_cast<int>(i + 1), &record});
  }
}

// Builds a hash table with linear probing over streams_. A slot holds the position plus one, which
// leaves 0 to mean empty.
void SZRFSweep::StreamNames::Index() {
  // A power of two, so that masking with size - 1 replaces a division. For 20 streams the loop
  // needs at least 40 slots and goes from 16 over 32 to 64. The empty slots left over are what
  // ends the probing here and in Find.
  size_t size = 16;
  while (size < 2 * streams_.size()) size *= 2;  // at most half full
  slots_.assign(size, 0);
  for (size_t at = 0; at < streams_.size(); ++at) {
    const std::u16string_view name = streams_[at].name;
    for (size_t slot = std::hash<std::u16string_view>{}(name) & (size - 1);; slot = (slot + 1) & (size - 1)) {
      if (slots_[slot] == 0) {
        slots_[slot] = static_cast<uint32_t>(at + 1);
        break;
      }
      if (streams_[slots_[slot] - 1].name == name) break;  // the first listed stays
    }
  }
}

// Follows the same probe path as Index and stops at the first empty slot. The result points into
// streams_ and is good until names_ is reset or filled again.
const SZRFSweep::StreamNames::Listed* SZRFSweep::StreamNames::Find(std::u16string_view name) const {
  if (slots_.empty()) return nullptr;
  const size_t mask = slots_.size() - 1;
  for (size_t slot = std::hash<std::u16string_view>{}(name) & mask; slots_[slot] != 0; slot = (slot + 1) & mask)
    if (streams_[slots_[slot] - 1].name == name) return &streams_[slots_[slot] - 1];
  return nullptr;
}

uint32_t SZRFSweep::GetStoredFormat(DataSourceSelect type, model::DataChannelBase* channel) {
  if (type != DataSourceSelect_Continuous && type != DataSourceSelect_Sweeps) return 0;
  return ReadableFormat(type == DataSourceSelect_Continuous, channel);
}

// Tells a channel's format from its stream properties without making a reader, and gives 0
// wherever there is nothing readable. The choices below follow those of MakeReader, so a change to
// one usually needs the same change in the other.
uint32_t SZRFSweep::ReadableFormat(bool continuous, model::DataChannelBase* channel) {
  SZRFRecorder* recorder = recorder_;
  if (recorder == nullptr || channel == nullptr) return 0;
  if (recorder->IsOldLayout()) {
    ATL::Variant probe;
    // Reading the first sample is the test for data here: both a result other than S_OK and an
    // empty value mean the channel has none in this sweep.
    return recorder->ReadInterleavedSweep(storageNumber_, channel->GetIndex(), 1, 1, &probe) == S_OK &&
                   probe.vt != VT_EMPTY
               ? kSampleInt16
               : 0;
  }
  const OLECHAR* name = channel->GetInternalName();
  if (name == nullptr || channel->GetDataStreamTag() == kTagNone) return 0;
  // Guards storage_ and names_, which GetDataReader also changes under this lock by way of
  // MakeReader.
  CriticalSectionGuard guard(GetSweepLock());
  if (!storage_ && !names_) ListUnopened(continuous);
  if (!names_) {
    OpenStorages(continuous);
    if (!storage_) return 0;
    // Listed once: one look per channel then costs the same however many
    // channels the storage holds.
    names_.emplace();
    names_->List(storage_.Get());
  }
  const StreamNames::Listed* found = names_->Find(std::u16string_view(name));
  if (found == nullptr) return 0;
  INT identifier = 0;
  UCHAR block[24] = {};
  // Entries from a bulk listing already carry identifier and properties. The others come from the
  // element loop in List, which runs after the storage was opened, so storage_ can be asked by
  // element number.
  if (found->listed) {
    identifier = found->listed->identifier;
    std::memcpy(block, found->listed->properties, sizeof block);
  } else if (FAILED(storage_->GetElementProperties(found->element, &identifier, block))) {
    return 0;
  }
  const uint32_t format = UInt32At(block + 4);
  ISZRFChannel* szrf = recorder->CatalogueChannel(channel);
  const LONG stored = szrf ? szrf->GetStoredChannelType() : kChannelAnalog;
  const bool timer = stored == kChannelTimer || stored == kChannelTimerUni;
  // Timer and event channels are judged by sample format even if their stream carries the
  // calculated-data tag, as MakeReader also decides for them before it looks at that tag.
  const bool records = !timer && channel->GetChannelType() != DataChannelType_Event &&
                       static_cast<ULONG>(identifier) == kTagCalculatedData;
  const bool readable = records ? RecordFormatReadable(format, szrf ? szrf->GetAsyncDataType() : 0)
                                : SampleFormatReadable(format);
  return readable ? format : 0;
}

// Readers are cached per channel under the one-based channel index less one. The reference made
// here passes to the out pointer, and the returned pointer is that same one without a reference of
// its own. With a null out pointer the call still fills the cache but returns null.
model::DataReaderBase* SZRFSweep::GetDataReader(model::DataReaderBase** reader, bool continuous,
                                                model::DataChannelBase* channel) {
  if (reader) *reader = nullptr;
  const LONG n = channel ? channel->GetIndex() : 0;
  if (n <= 0) return nullptr;
  // Held over both lookup and creation, so two threads cannot each make a reader for the same
  // channel.
  CriticalSectionGuard guard(GetSweepLock());
  model::CRefCountedPtr<model::DataReaderBase> made = GetCachedReader(n - 1);
  if (!made) {
    made = MakeReader(continuous, channel);
    if (!made) return nullptr;
    CacheReader(n - 1, made.get());
  }
  if (reader) *reader = made.Detach();
  return reader ? *reader : nullptr;
}

// Runs under the sweep lock that GetDataReader holds. A null result means the channel has no
// readable data here, and it is not cached, so the next request tries again.
model::CRefCountedPtr<model::DataReaderBase> SZRFSweep::MakeReader(bool continuous, model::DataChannelBase* channel) {
  OpenStorages(continuous);
  SZRFRecorder* recorder = recorder_;
  if (recorder == nullptr) return nullptr;
  const model::SweepTiming timing = GetTiming();
  if (recorder->IsOldLayout()) {
    ATL::Variant probe;
    if (FAILED(recorder->ReadInterleavedSweep(storageNumber_, channel->GetIndex(), 1, 1, &probe)) ||
        probe.vt == VT_EMPTY)
      return nullptr;
    auto* old = new (std::nothrow) model::CRefCountedObjectImpl<SZRFOldDataReader>(
        recorder, channel->GetIndex(), timing.start, timing.interval, timing.count, storageNumber_);
    return model::CRefCountedPtr<model::DataReaderBase>(old);
  }
  const OLECHAR* name = channel->GetInternalName();
  // An alias has no samples of its own.
  if (!storage_ || name == nullptr || channel->GetDataStreamTag() == kTagNone) return nullptr;
  ComPtr<IZSSStream> stream;
  ComPtr<IZSSStorage> reduced;
  {
    KeepErrorInfo quiet;  // a channel without a stream here has no data here
    if (FAILED(storage_->OpenStream(Bstr(name), QuietFlags(zssFlags_OpenStreamReadOnly), &stream)) || !stream)
      return nullptr;
    // Done after the channel's own stream was found, so a channel without data does not cause the
    // parameter storage to be opened. The reduced data is optional: if it cannot be opened, the
    // reader is made with a null storage for it.
    OpenParameters(continuous);
    SZRFBaseRecording* recording = recorder->GetSZRFRecording();
    const zssFlags flags = recording ? recording->StorageOpenFlags() : zssFlags_OpenStorageReadOnly;
    if (!parameters_ || FAILED(parameters_->OpenStorage(Bstr(name), QuietFlags(flags), &reduced))) reduced = nullptr;
  }
  model::CRefCountedPtr<model::DataReaderBase> made;
  if (channel->GetChannelType() == DataChannelType_Event) {
    SZRFDataReader::Create(stream.Get(), reduced.Get(), timing.start, timing.interval, timing.count, true, &made);
    return made;
  }
  INT identifier = 0;
  const uint32_t format = StreamFormat(stream.Get(), &identifier);
  ISZRFChannel* szrf = recorder->CatalogueChannel(channel);
  const LONG stored = szrf ? szrf->GetStoredChannelType() : kChannelAnalog;
  if (stored > 99) SORV_ASSERT_MESSAGE(runtime::kAssertInternal, "Unexpected channelType = %d", stored);
  const bool timer = stored == kChannelTimer || stored == kChannelTimerUni;
  // The stored channel type outranks the stream's identifier: a timer channel takes the timer path
  // even when its stream is tagged as calculated data.
  const ULONG tag = timer ? kTagTimerData : static_cast<ULONG>(identifier);
  if (tag == kTagCalculatedData) {
    SZRFAsyncDataReader::Create(stream.Get(), reduced.Get(), timing.start, timing.interval, timing.count,
                                recorder->GetTimeOffset(), szrf ? szrf->GetAsyncDataType() : 0, &made);
    return made;
  }
  if (!timer) {
    SZRFDataReader::Create(stream.Get(), reduced.Get(), timing.start, timing.interval, timing.count, false, &made);
    return made;
  }
  if (RawTypeOfFormat(format) == VT_EMPTY && format != kSampleFreq64) {
    SZRFDataReader::Create(stream.Get(), nullptr, 0, 1, 0, false, &made);  // reports the format
    return nullptr;
  }
  auto* made_tc = new (std::nothrow) model::CRefCountedObjectImpl<SZRFTimerCounterDataReader>(
      stream.Get(), reduced.Get(), timing.start, timing.interval, timing.count, stored, channel->GetGateTime(),
      szrf ? szrf->GetPulseTimeout() : 1);
  if (made_tc == nullptr) return nullptr;
  made = model::CRefCountedPtr<model::DataReaderBase>(made_tc);
  // Statistics written by an older decoding are rewritten where the file
  // may be written; the reader is made whatever that gives.
  if (auto* decoder = new (std::nothrow) model::CRefCountedObjectImpl<model::DataTimerCounterReaderBase>(made_tc)) {
    // The decoder serves just the refresh below. This holder releases it at the end of the block,
    // while made keeps the reader itself.
    model::CRefCountedPtr<model::DataReaderBase> hold(decoder);
    made_tc->RefreshStatistics(*decoder);
  }
  return made;
}

// Writes the part of this sweep that starts at the one-based firstSample as a new segment. A range
// with no samples in it is a success that creates nothing.
HRESULT SZRFSweep::SaveToStorage(LONG kind, ISaveRecording* request, model::SaveInfoBase* info,
                                 ISaveRecordingCallback* callback, int64_t firstSample, int64_t count) {
  SZRFRecorder* recorder = recorder_;
  auto* saveInfo = dynamic_cast<SZRFSaveInfoBase*>(info);
  if (recorder == nullptr || saveInfo == nullptr) return E_POINTER;
  const model::SweepTiming timing = GetTiming();
  if (firstSample < 1 || count <= 0) return S_OK;
  const double offset = recorder->GetTimeOffset();
  SegmentIndexRecord record;
  // The index holds times without the recorder's offset. With start 10, offset 2, interval 0.01
  // and firstSample 101 this gives 10 - 2 + 1 = 9, and copy.start below adds the offset again to
  // get 11.
  record.firstSampleTime = timing.start - offset + static_cast<double>(firstSample - 1) * timing.interval;
  record.sampleInterval = timing.interval;
  // Cut to what the sweep holds: of 1000 samples, a request for 500 from sample 901 gets 1000 + 1
  // - 901 = 100.
  record.sampleCount = std::min(timing.count + 1 - firstSample, count);
  record.storageNumber = storageNumber_;
  std::memcpy(record.trigger, triggerInfo_.data(), sizeof record.trigger);
  // Tested before the segment storage is created, so an empty range leaves no empty segment in the
  // target.
  if (record.sampleCount <= 0) return S_OK;
  ComPtr<IZSSStorage> target;
  HRESULT hr = saveInfo->CreateSegmentStorage(kind, &record, &target);
  if (FAILED(hr)) return hr;  // the segment would be lost: say so
  CopyRequest copy;
  copy.segmentKind = kind;
  copy.request = request;
  copy.callback = callback;
  copy.info = info;
  copy.first = firstSample;
  copy.count = record.sampleCount;
  copy.target = target.Get();
  copy.start = record.firstSampleTime + offset;
  copy.interval = timing.interval;
  copy.itemCount = record.sampleCount;
  return CopyItemChannels(recorder, this, copy);
}

HRESULT SZRFSweep::CopyChannel(const CopyRequest& copy) { return CopyItemChannel(recorder_, this, copy); }

HRESULT CopyItemChannel(model::DataRecorderBase* recorder, model::DataRecorderSweepBase* item,
                        const CopyRequest& copy) {
  if (recorder == nullptr || item == nullptr) return S_OK;
  model::CRefCountedPtr<model::DataReaderBase> reader;
  {
    model::DataReaderBase* raw = nullptr;
    // The lock covers getting the reader and is released before the copy, which may take long.
    CriticalSectionGuard guard(recorder->GetReaderLock());
    item->CreateDataReader(&raw, copy.segmentKind == kSegmentKindContinuous ? DataSourceSelect_Continuous
                                                                           : DataSourceSelect_Sweeps,
                           copy.channel);
    reader.Attach(raw);
  }
  auto* source = dynamic_cast<ISZRFCopySource*>(reader.get());
  // A channel without a reader, or with one that cannot copy itself, is passed over as a success,
  // so it does not stop the other channels.
  return source ? source->CopyToStorage(copy) : S_OK;
}

HRESULT CopyItemChannels(model::DataRecorderBase* recorder, model::DataRecorderSweepBase* item, CopyRequest copy) {
  model::DataChannelsBase* channels = recorder ? recorder->GetChannels() : nullptr;
  std::unordered_set<model::DataChannelBase*> copied;
  for (long i = 1; channels && i <= channels->GetCount(); ++i) {
    model::CModelPtr<model::DataChannelBase> channel = channels->GetChannel(i);
    model::DataChannelBase* physical = channel ? channel->GetPhysicalChannel() : nullptr;
    // Several channels may share one physical channel. The set lets the first of them through and
    // skips the rest, so its samples are copied once.
    if (physical == nullptr || !copied.insert(physical).second) continue;
    copy.channel = physical;
    const HRESULT hr = CopyItemChannel(recorder, item, copy);
    if (FAILED(hr)) return hr;
    // An abort ends the loop with S_OK, so the result alone does not tell it from a full copy.
    if (SaveAborted(copy.request)) return S_OK;
  }
  return S_OK;
}

}  // namespace sorv::szrf
