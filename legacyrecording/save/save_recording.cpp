// The model of a save and the recording-level streams it writes.
#include "save/save_recording.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <tuple>

#include "exports/exports.h"
#include "platform/propidl.h"
#include "platform/utf.h"

namespace sorv::legacy {

namespace {

// Samples a voice mark hands out per GetData call.
constexpr LONG kVoiceCall = 100000;

// COM guarantees one IUnknown pointer per object only when it is asked for through QueryInterface,
// so two interface pointers are compared by this result and not directly. Null in gives null out.
ComPtr<IUnknown> Identity(IUnknown* object) {
  ComPtr<IUnknown> unknown;
  if (object != nullptr) object->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown));
  return unknown;
}

// Copies the value's raw bytes with no padding between calls, so records are packed and T must be
// a plain type. The stream layouts below depend on the exact type passed, hence the int32_t casts.
template <class T>
void Append(std::vector<uint8_t>* out, const T& value) {
  const auto* p = reinterpret_cast<const uint8_t*>(&value);
  out->insert(out->end(), p, p + sizeof(T));
}

void AppendText(std::vector<uint8_t>* out, const std::u16string& text) {
  const auto* p = reinterpret_cast<const uint8_t*>(text.c_str());
  // The terminating zero is included: "ab" adds 6 bytes and an empty text 2.
  out->insert(out->end(), p, p + 2 * (text.size() + 1));
}

// The collection of kind as I (null when the source has none).
template <class I>
ComPtr<I> CollectionAs(IRecording* recording, zelRecordingCollection kind) {
  ComPtr<IUnknown> unknown;
  ComPtr<I> collection;
  if (recording != nullptr && SUCCEEDED(recording->get_Collection(kind, &unknown)) && unknown) {
    unknown->QueryInterface(PLATFORM_UUIDOF(I), reinterpret_cast<void**>(&collection));
  }
  return collection;
}

// The time-ordered items First..Last of a mark collection within [S, E]
// (source times + offset), each handed to keep as I with its saved time.
template <class I, class Collection, class Keep>
void CollectTimemarks(Collection* collection, double start, double end, double offset, bool positive, Keep keep) {
  if (collection == nullptr) return;
  LONG first = -1, last = -1;
  // The collection counts in its own recording's time, so the offset is taken off for the query
  // and added back below. With offset 30, a range of 35 to 40 asks for 5 to 10.
  if (FAILED(collection->GetIndicesFromTime(start - offset, end - offset, &first, &last))) return;
  // With positive set, index 0 or below means nothing was found; otherwise only -1 does, and 0 is
  // a usable index.
  if (positive ? (first <= 0 || last <= 0) : (first == -1 || last == -1)) return;
  for (LONG i = first; i <= last; ++i) {
    ComPtr<IUnknown> unknown;
    ComPtr<I> item;
    if (FAILED(collection->get_Item(i, &unknown)) || !unknown ||
        FAILED(unknown->QueryInterface(PLATFORM_UUIDOF(I), reinterpret_cast<void**>(&item))) || !item) {
      continue;
    }
    double time = 0.0;
    if (FAILED(item->get_Time(&time))) continue;
    time += offset;
    // The index range isn't taken as exact: the time is tested again, with both ends included.
    if (time >= start && time <= end) keep(item.Get(), time);
  }
}

}  // namespace

// ---- Sources and mark lists ---------------------------------------------------------

CSaveRecordingItf::CSaveRecordingItf(IRecording* recording) {
  SetSource(recording, IID_IRecording);
  LoadInfo();
}

// Runs on construction and again from PrepareRange, so the range is worked out from what the
// recording reports at that point.
void CSaveRecordingItf::LoadInfo() {
  ComPtr<IRecording> recording = Source<IRecording>();
  if (!recording) return;
  recording->get_StartTime(&start_);
  recording->get_EndTime(&end_);
  recording->get_TimePerDivisionHint(&hint_);
  recording->get_UTCYear(&utcYear_);
  recording->get_UTCYearDay(&utcDay_);
  recording->get_UTCTimeOfDay(&utcSeconds_);
  Bstr units;
  recording->get_XUnits(&units);
  xUnits_ = TextOf(units);
}

// Location "D:/rec", title "run" and extension "dat" give "D:/rec/run.dat"; an empty location or
// extension drops its separator too. StartSaveRecording compares the result with the target.
std::u16string CSaveRecordingItf::FilePath() const {
  ComPtr<IRecording> recording = Source<IRecording>();
  if (!recording) return {};
  Bstr location, title, extension;
  recording->get_Location(&location);
  recording->get_Title(&title);
  recording->get_Extension(&extension);
  std::u16string path = TextOf(location);
  if (!path.empty()) path += u'/';
  path += TextOf(title);
  if (!TextOf(extension).empty()) path += u"." + TextOf(extension);
  return path;
}

void CCollectionItems::Insert(std::unique_ptr<CCollectionItem> item) {
  // upper_bound places an item after those with an equal time, so the list stays sorted and marks
  // of the same time keep the order they were added in.
  auto at = std::upper_bound(items_.begin(), items_.end(), item->time_,
                             [](double t, const std::unique_ptr<CCollectionItem>& i) { return t < i->time_; });
  items_.insert(at, std::move(item));
}

// ---- Building ---------------------------------------------------------------------

std::unique_ptr<CSaveRecording> CreateSaveRecording(SAFEARRAY* channels) {
  std::vector<ComPtr<IChannelInfo>> list;
  if (channels == nullptr || FAILED(ListChannels(&channels, &list)) || list.empty()) return nullptr;
  auto model = std::make_unique<CSaveRecording>();
  for (const ComPtr<IChannelInfo>& channel : list) {
    ComPtr<IChannelGroup> group;
    if (!channel || FAILED(channel->get_ChannelGroup(&group)) || !group) return nullptr;
    // Channels of one source group end up in one saved group even when others stand between them
    // in the list.
    CSaveChannelGroup* saved = model->AddGroup(group);
    if (saved == nullptr || saved->AddChannel(channel) == nullptr) return nullptr;
  }
  return model;
}

CSaveChannelGroup* CSaveRecording::AddGroup(IChannelGroup* source) {
  ComPtr<IUnknown> identity = Identity(source);
  if (!identity) return nullptr;
  for (const auto& group : groups_) {
    if (Identity(group->Source<IChannelGroup>()).Get() == identity.Get()) return group.get();
  }
  ComPtr<IRecording> recording;
  if (FAILED(source->get_Recording(&recording)) || !recording) return nullptr;
  ComPtr<IUnknown> recordingIdentity = Identity(recording);
  // Finds the recording among the known sources, or ends at sources_.size(), in which case it is
  // appended at just that index. The group stores the index, so sources_ must not be reordered
  // later.
  size_t index = 0;
  while (index < sources_.size() && Identity(sources_[index]->Source<IRecording>()).Get() != recordingIdentity.Get()) ++index;
  if (index == sources_.size()) sources_.push_back(std::make_unique<CSaveRecordingItf>(recording));
  groups_.push_back(
      std::make_unique<CSaveChannelGroup>(source, static_cast<int>(groups_.size() + 1), static_cast<int>(index)));
  // SetFlags reaches groups that exist already; a group added later gets the flags here.
  groups_.back()->SetFlags(flags_);
  return groups_.back().get();
}

void CSaveRecording::SetFlags(LONG flags) {
  flags_ = flags;
  for (const auto& group : groups_) group->SetFlags(flags);
}

// Keeps the request as given. Limits are applied in PrepareRange, once the sources' times have
// been read again and aligned.
HRESULT CSaveRecording::SetRange(double start, double end) {
  if (sources_.empty() || groups_.empty()) return E_INVALIDARG;
  requestedStart_ = start;
  requestedEnd_ = end;
  return S_OK;
}

void CSaveRecording::AlignRecordings() {
  const CSaveRecordingItf* earliest = nullptr;
  for (const auto& source : sources_) {
    // Year, day and seconds are compared in that order. With <= the last of several equal starts
    // wins, and the saved time hint and X units come from it as well. sources_ must not be empty,
    // since earliest is dereferenced below; PrepareRange turns that case away first.
    if (earliest == nullptr ||
        std::tie(source->utcYear_, source->utcDay_, source->utcSeconds_) <=
            std::tie(earliest->utcYear_, earliest->utcDay_, earliest->utcSeconds_)) {
      earliest = source.get();
    }
  }
  utcYear_ = earliest->utcYear_;
  utcDay_ = earliest->utcDay_;
  utcSeconds_ = earliest->utcSeconds_;
  hint_ = earliest->hint_;
  xUnits_ = earliest->xUnits_;
  DATE base = 0.0;
  // Both dates are taken at midnight, so their difference is whole days, also across a year's end;
  // the seconds are added apart from it.
  LegacyRecording::RecordingTimeToDATE(utcYear_, utcDay_, 0.0, VARIANT_FALSE, &base);
  for (const auto& source : sources_) {
    source->offset_ = 0.0;
    // With this flag the offsets stay 0 and the recordings are laid over each other by their own
    // times.
    if (flags_ & zelSRF_SkipAbsoluteTimeAlign) continue;
    DATE day = 0.0;
    LegacyRecording::RecordingTimeToDATE(source->utcYear_, source->utcDay_, 0.0, VARIANT_FALSE, &day);
    // With the earliest start on day 10 at 86390 s, a source starting on day 11 at 20 s gets 86400
    // + (20 - 86390) = 30.
    source->offset_ = 86400.0 * (day - base) + (source->utcSeconds_ - utcSeconds_);
  }
}

// The steps depend on each other: fresh source times, then offsets, then the overall span, then
// the group ranges. Has to run before Save, which picks marks by the range set here.
HRESULT CSaveRecording::PrepareRange() {
  if (sources_.empty()) return E_INVALIDARG;
  for (const auto& source : sources_) source->LoadInfo();
  AlignRecordings();
  double earliest = 0.0, latest = 0.0;
  for (size_t i = 0; i < sources_.size(); ++i) {
    const double start = sources_[i]->start_ + sources_[i]->offset_;
    const double end = sources_[i]->end_ + sources_[i]->offset_;
    // Span over the sources in saved time: 0 to 10 and, with offset 30, 0 to 15 give 0 to 45.
    earliest = i == 0 ? start : std::min(earliest, start);
    latest = i == 0 ? end : std::max(latest, end);
  }
  for (const auto& group : groups_) group->offset_ = sources_[static_cast<size_t>(group->SourceIndex())]->offset_;
  double start = requestedStart_, end = requestedEnd_;
  // The negated comparisons also send NaN to the limit. On a span of 0 to 45, a request of 5 to
  // 100 becomes 5 to 45.
  if (IsVoidValue(start) || !(start >= earliest)) start = earliest;
  if (IsVoidValue(end) || !(end <= latest)) end = latest;
  startTime_ = start;
  endTime_ = end;
  for (const auto& group : groups_) {
    // A request past the data, such as 50 to 60 on that span, leaves start 50 and end 45; the
    // groups' ranges are then cleared and the call still succeeds.
    if (start > end) {
      group->ClearRange();
    } else {
      group->ClampRange(start, end);
    }
  }
  return S_OK;
}

void CSaveRecording::UnionTriggeredRange() {
  // Uses the ranges the groups hold at this point, so it belongs after PrepareRange, which would
  // set the overall range again. Groups of 2 to 4 and 6 to 9 give 2 to 9, gap included.
  if (!(flags_ & zelSRF_TriggeredSegmentOnly) || groups_.empty()) return;
  double start = groups_[0]->startTime_, end = groups_[0]->endTime_;
  for (const auto& group : groups_) {
    start = std::min(start, group->startTime_);
    end = std::max(end, group->endTime_);
  }
  startTime_ = start;
  endTime_ = end;
}

DATE CSaveRecording::StartDate() const {
  DATE date = 0.0;
  LegacyRecording::RecordingTimeToDATE(utcYear_, utcDay_, utcSeconds_, VARIANT_FALSE, &date);
  return date;
}

// place is written only on success, so callers set or reset it themselves. Its position is the
// channel's 1-based place within the group, apart from its id.
bool CSaveRecording::FindSavedChannel(IChannelInfo* channel, SavedChannelPlace* place) const {
  ComPtr<IChannelGroup> sourceGroup;
  if (channel == nullptr || FAILED(channel->get_ChannelGroup(&sourceGroup)) || !sourceGroup) return false;
  ComPtr<IUnknown> groupIdentity = Identity(sourceGroup), channelIdentity = Identity(channel);
  for (const auto& group : groups_) {
    if (Identity(group->Source<IChannelGroup>()).Get() != groupIdentity.Get()) continue;
    const auto& channels = group->Channels();
    for (size_t i = 0; i < channels.size(); ++i) {
      if (Identity(channels[i]->Source<IChannelInfo>()).Get() == channelIdentity.Get()) {
        *place = {group->Id(), channels[i]->Id(), static_cast<LONG>(i + 1)};
        return true;
      }
    }
  }
  return false;
}

LONG CSaveRecording::GetCompletion(LONG status) const {
  int64_t written = 0, estimated = 0, allocated = 0, total = 0;
  for (const auto& group : groups_) {
    written += group->BytesWritten();
    estimated += group->EstimateSize();
    allocated += group->FullAllocated();
    total += group->FullTotal();
  }
  // Writing fills at most 89 points while it stays within the estimate: 50 of 200 bytes give
  // 22.25, cut to 22. Zero on either side gives 0 and avoids dividing by 0.
  const LONG share = written > 0 && estimated > 0
                         ? static_cast<LONG>(std::trunc(89.0 * static_cast<double>(written) / static_cast<double>(estimated)))
                         : 0;
  switch (status & 0xFFFF) {
    case zelSRS_AllocatingDiskSpace:
      if (total <= 0) return 0;
      // Allocation covers 0 to 10, so saving can go on from 10: 3 of 12 allocated give 2. With the
      // share added, a save written up to its estimate stands at 99.
      return std::clamp<LONG>(static_cast<LONG>(10.0 * static_cast<double>(allocated) / static_cast<double>(total)), 0,
                              10);
    case zelSRS_SavingData:
    case zelSRS_Closing: return 10 + share;
    default: return share;
  }
}

// ---- Writing ----------------------------------------------------------------------

HRESULT CSaveRecording::Save(IStorage* data) {
  // A failed stream doesn't keep the others from being tried; errors are gathered and answered at
  // the end.
  ErrorSlot result;
  ComPtr<IStream> intern, config;
  if (SUCCEEDED(result.Record(CreateSaveStream(data, u"Intern01", &intern)))) {
    result.Record(WriteTagInt32(intern, 1, -1));
    result.Record(WriteTagInt32(intern, 6, 0));
    result.Record(WriteTagDouble(intern, 7, hint_));
    result.Record(WriteTagInt32(intern, 8, utcYear_));
    result.Record(WriteTagInt32(intern, 9, utcDay_));
    result.Record(WriteTagDouble(intern, 10, utcSeconds_));
    result.Record(WriteTagString(intern, 2, xUnits_));
    result.Record(WriteTagInt32(intern, 20, (flags_ & zelSRF_UseZSS) ? 0x30000 : 0x20000));
    const int16_t end = -1;
    result.Record(Write(intern, &end, 2));
  }
  if (SUCCEEDED(result.Record(CreateSaveStream(data, u"Config01", &config)))) {
    std::vector<int32_t> ids;
    for (const auto& group : groups_) ids.push_back(group->Id());
    // -1 ends the id list, so two groups make 12 bytes.
    ids.push_back(-1);
    result.Record(Write(config, ids.data(), static_cast<ULONG>(ids.size() * 4)));
  }
  CollectMarks();
  result.Record(SaveCollections(data));
  return result.Get();
}

// Adds to the lists without clearing them, so a second call on one model would store the marks
// twice. Sources are gone through one by one; Insert merges their marks by saved time.
void CSaveRecording::CollectMarks() {
  const double start = startTime_, end = endTime_;
  for (const auto& source : sources_) {
    ComPtr<IRecording> recording = source->Source<IRecording>();
    const double offset = source->offset_;
    if (ComPtr<IBookmarks> bookmarks = CollectionAs<IBookmarks>(recording, zelRecColBookmarks)) {
      LONG count = 0;
      bookmarks->get_Count(&count);
      for (LONG i = 1; i <= count; ++i) {
        ComPtr<IBookmark> bookmark;
        double time = 0.0;
        if (FAILED(bookmarks->get_Item(i, &bookmark)) || !bookmark || FAILED(bookmark->get_Time(&time))) continue;
        time += offset;
        if (!(time >= start && time <= end)) continue;
        Bstr name;
        bookmark->get_Name(&name);
        bookmarks_.Insert(std::make_unique<CBookmarkItem>(time, TextOf(name)));
      }
    }
    ComPtr<IMarkers> markers = CollectionAs<IMarkers>(recording, zelRecColMarkers);
    CollectTimemarks<IMarker>(markers.Get(), start, end, offset, false, [&](IMarker*, double time) {
      markers_.Insert(std::make_unique<CCollectionItem>(time));
    });
    ComPtr<IVoiceMarks> voices = CollectionAs<IVoiceMarks>(recording, zelRecColVoicemarks);
    // The item keeps the source mark, because its audio is read later, in SaveVoicemarks.
    CollectTimemarks<IVoiceMark>(voices.Get(), start, end, offset, true, [&](IVoiceMark* mark, double time) {
      voicemarks_.Insert(std::make_unique<CVoicemarkItem>(time, mark));
    });
    ComPtr<ITriggerInfos> triggers = CollectionAs<ITriggerInfos>(recording, zelRecColTriggers);
    CollectTimemarks<ITriggerInfo>(triggers.Get(), start, end, offset, true, [&](ITriggerInfo* trigger, double time) {
      triggers_.Insert(std::make_unique<CTriggerItem>(time, trigger));
    });
  }
}

HRESULT CSaveRecording::SaveCollections(IStorage* data) {
  ErrorSlot result;
  auto writeStream = [&](const char16_t* name, const std::vector<uint8_t>& bytes) {
    ComPtr<IStream> stream;
    if (FAILED(result.Record(CreateSaveStream(data, name, &stream)))) return;
    result.Record(Write(stream, bytes.data(), static_cast<ULONG>(bytes.size())));
  };
  if (!bookmarks_.Empty()) {
    std::vector<uint8_t> bytes;
    // The count leads, then time and zero-terminated name for each bookmark; there is no record
    // length, so a reader finds the next one by the terminator.
    Append(&bytes, static_cast<int32_t>(bookmarks_.Items().size()));
    for (const auto& item : bookmarks_.Items()) {
      Append(&bytes, item->time_);
      AppendText(&bytes, static_cast<const CBookmarkItem&>(*item).text_);
    }
    writeStream(u"Bookmarks01", bytes);
  }
  if (!markers_.Empty()) {
    std::vector<uint8_t> bytes;
    Append(&bytes, static_cast<int32_t>(markers_.Items().size()));
    for (const auto& item : markers_.Items()) {
      Append(&bytes, item->time_);
      Append(&bytes, int32_t{2});
    }
    writeStream(u"Markers01", bytes);
  }
  if (!voicemarks_.Empty()) result.Record(SaveVoicemarks(data));
  if (!triggers_.Empty()) {
    std::vector<uint8_t> bytes;
    Append(&bytes, static_cast<int32_t>(triggers_.Items().size()));
    for (const auto& item : triggers_.Items()) {
      ComPtr<ITriggerInfo> trigger = item->Source<ITriggerInfo>();
      zelTriggerSource source = zelTriggerSrcUnknown;
      Bstr name;
      // -1 stands for a trigger without a saved channel: another kind of source, or a channel left
      // out of this save.
      SavedChannelPlace place{-1, -1, 0};
      if (trigger) {
        trigger->get_Source(&source);
        trigger->get_Name(&name);
        ComPtr<IChannelInfo> channel;
        if (source == zelTriggerSrcChannel && SUCCEEDED(trigger->get_ChannelInfo(&channel)) && channel &&
            !FindSavedChannel(channel, &place)) {
          place = {-1, -1, 0};
        }
      }
      const std::u16string text = TextOf(name);
      // The length counts itself: 4 + 4 + 8 + 4 + 4 bytes of fields and 2 for the terminator make
      // 26, so a name of 4 characters gives 34.
      Append(&bytes, static_cast<int32_t>(26 + 2 * text.size()));
      Append(&bytes, static_cast<int32_t>(source));
      Append(&bytes, item->time_);
      Append(&bytes, static_cast<int32_t>(place.groupId));
      Append(&bytes, static_cast<int32_t>(place.channelId));
      AppendText(&bytes, text);
    }
    writeStream(u"Triggers01", bytes);
  }
  return result.Get();
}

HRESULT CSaveRecording::SaveVoicemarks(IStorage* data) {
  ErrorSlot result;
  ComPtr<IStorage> storage;
  if (FAILED(result.Record(CreateSaveStorage(data, u"Voicemarks", &storage)))) return result.Get();
  std::vector<uint8_t> records;
  Append(&records, static_cast<int32_t>(voicemarks_.Items().size()));
  int32_t number = 0;
  for (const auto& item : voicemarks_.Items()) {
    // Counted before any skip, so the number in a record matches the name of its audio stream even
    // when earlier marks have none.
    ++number;
    ComPtr<IVoiceMark> mark = item->Source<IVoiceMark>();
    LONG rate = 0, bits = 0, channels = 0, length = 0;
    if (mark) {
      mark->get_SamplesPerSec(&rate);
      mark->get_BitsPerSample(&bits);
      mark->get_Channels(&channels);
      mark->get_Length(&length);
    }
    // 32 is the record's size: six 4-byte values and the 8-byte time.
    for (int32_t value : {int32_t{32}, number, rate, bits, channels, length}) Append(&records, value);
    Append(&records, item->time_);
    // Skips only the audio. The record is already stored, so the count at the head stays right.
    if (!mark || bits < 1 || channels < 1 || length < 1) continue;
    // Bits are rounded up to whole bytes: 12 bits and 2 channels give 4 bytes a frame, and 1000
    // frames 4000 bytes. The 64-bit types keep long marks from overflowing.
    const uint64_t frameBytes = static_cast<uint64_t>((bits - 1) / 8 + 1) * static_cast<uint64_t>(channels);
    const uint64_t total = frameBytes * static_cast<uint64_t>(length);
    ComPtr<IStream> stream;
    uint64_t written = 0;
    // Copied in parts of what GetData answers, up to an empty answer.
    for (LONG first = 1; first <= length && written < total;) {
      Variant part;
      if (FAILED(mark->GetData(first, std::min(kVoiceCall, length - first + 1), &part)) ||
          !(part.vt & VT_ARRAY) || part.parray == nullptr) {
        break;
      }
      SAFEARRAY* array = part.parray;
      uint64_t bytes = array->cbElements;
      for (UINT d = 0; d < array->cDims; ++d) bytes *= array->rgsabound[d].cElements;
      bytes = std::min(bytes, total - written);
      if (bytes == 0) break;
      // Made on the first data, so a mark that yields nothing gets no stream.
      if (!stream) {
        if (FAILED(result.Record(CreateSaveStream(storage, NumberedName(u"Voicemark", number), &stream)))) break;
        ULARGE_INTEGER size;
        size.QuadPart = total;
        if (FAILED(result.Record(stream->SetSize(size)))) break;
      }
      if (FAILED(result.Record(Write(stream, array->pvData, static_cast<ULONG>(bytes))))) break;
      written += bytes;
      // Moves on by what was delivered, not by what was asked for: 40000 bytes at 4 a frame take
      // first from 1 to 10001.
      const uint64_t frames = bytes / frameBytes;
      // Less than one frame would leave first where it is and repeat the same request.
      if (frames == 0) break;
      first += static_cast<LONG>(frames);
    }
  }
  ComPtr<IStream> intern;
  if (SUCCEEDED(result.Record(CreateSaveStream(storage, u"Intern01", &intern)))) {
    result.Record(Write(intern, records.data(), static_cast<ULONG>(records.size())));
  }
  return result.Get();
}

HRESULT CSaveRecording::WriteSummaryInformation(IStorage* root) {
  std::u16string comment;
  for (const auto& source : sources_) {
    ComPtr<IRecording> recording = source->Source<IRecording>();
    Bstr text;
    if (!recording || FAILED(recording->get_Comment(&text))) continue;
    if (!comment.empty()) comment += u"\r\n";
    comment += TextOf(text);
  }
  ComPtr<IPropertySetStorage> sets;
  HRESULT hr = StgCreatePropSetStg(root, 0, &sets);
  if (FAILED(hr)) return hr;
  ComPtr<IPropertyStorage> properties;
  hr = sets->Create(FMTID_SummaryInformation, nullptr, PROPSETFLAG_ANSI,
                    STGM_CREATE | STGM_SHARE_EXCLUSIVE | STGM_READWRITE, &properties);
  if (FAILED(hr)) return hr;
  // pszVal points into this string, so it must live until WriteMultiple returns.
  std::string ansi = platform::ToUtf8(comment);
  PROPSPEC property{};
  property.ulKind = PRSPEC_PROPID;
  property.propid = PIDSI_COMMENTS;
  PROPVARIANT value{};
  value.vt = VT_LPSTR;
  value.pszVal = ansi.data();
  hr = properties->WriteMultiple(1, &property, &value, 2);
  if (SUCCEEDED(hr)) hr = properties->Commit(STGC_DEFAULT);
  return hr;
}

HRESULT CSaveRecording::SavePhysicalChannels(IStorage* data) {
  std::vector<uint8_t> records;
  // Number of channel groups in the sources already handled, saved or not; it shifts the board
  // numbers of later recordings. If the first recording has 2 groups, board 1 of the second
  // becomes 3.
  LONG groupsBefore = 0;
  for (const auto& source : sources_) {
    ComPtr<IRecording> recording = source->Source<IRecording>();
    ComPtr<IPhysicalChannels> physical = CollectionAs<IPhysicalChannels>(recording, zelRecColPhysicalChannelConfig);
    LONG count = 0;
    if (physical) physical->get_Count(&count);
    for (LONG i = 1; i <= count; ++i) {
      ComPtr<IPhysicalChannel> item;
      if (FAILED(physical->get_Item(i, &item)) || !item) continue;
      ComPtr<IChannelInfo> channel;
      item->get_ChannelInfo(&channel);
      // Stays true when no channel is found, so names 1 to 16 are asked for as well.
      VARIANT_BOOL event = VARIANT_TRUE;
      if (channel) channel->get_EventChannel(&event);
      std::vector<uint8_t> names;
      // Each record holds 17 texts. For a channel that isn't an event channel, 1 to 16 stay empty
      // and take 2 bytes apiece, so a reader can count on the number.
      for (LONG bit = 0; bit <= 16; ++bit) {
        Bstr name;
        if (bit == 0 || event != VARIANT_FALSE) item->get_Name(Variant(bit), &name);
        AppendText(&names, TextOf(name));
      }
      LONG board = 0, number = 0;
      item->get_Board(&board);
      item->get_Channel(&number);
      SavedChannelPlace place;
      if (!channel || !FindSavedChannel(channel, &place)) place = {};
      // The size counts its own field: six 4-byte values make 24, so with 17 empty names the
      // record has 58 bytes.
      Append(&records, static_cast<int32_t>(24 + names.size()));
      Append(&records, static_cast<int32_t>(board + groupsBefore));
      Append(&records, static_cast<int32_t>(number));
      Append(&records, static_cast<int32_t>(place.groupId));
      Append(&records, static_cast<int32_t>(place.position));
      Append(&records, int32_t{0});
      records.insert(records.end(), names.begin(), names.end());
    }
    ComPtr<IChannelGroups> groups;
    LONG groupCount = 0;
    if (recording && SUCCEEDED(recording->get_ChannelGroups(&groups)) && groups) groups->get_Count(&groupCount);
    groupsBefore += groupCount;
  }
  // Without records there is no stream, and that is a success.
  if (records.empty()) return S_OK;
  ComPtr<IStream> stream;
  HRESULT hr = CreateSaveStream(data, u"PhysicalChannelInfo", &stream);
  if (SUCCEEDED(hr)) hr = Write(stream, records.data(), static_cast<ULONG>(records.size()));
  return hr;
}

}  // namespace sorv::legacy
