// The collections of a ZRF recording that load on first use: markers,
// bookmarks, triggers, voice marks, physical channels, display pages; and
// its summary information.
#include <algorithm>
#include <cstring>

#include "model/uri_display.h"
#include "platform/module.h"
#include "platform/propidl.h"
#include "platform/storage.h"
#include "platform/utf.h"
#include "zrf/zrf_group.h"
#include "zrf/zrf_recording.h"
#include "zrf/zrf_stream.h"
#include "zrf/zrf_voicemarks.h"

namespace sorv::legacy {

namespace {

// Bytes a trigger record holds before its name: size, source, time, group
// index, channel number.
constexpr int32_t kTriggerHeader = 24;
// Bytes a physical channel record holds before its names.
constexpr int32_t kPhysicalHeader = 24;
// A marker record: time and flag, then bytes the reader skips.
constexpr uint64_t kMarkerRecord = 12;

// The next name of a record's UTF-16 names: up to a NUL unit or the end of
// units; advances at.
std::u16string NextName(const std::vector<char16_t>& units, size_t* at) {
  // A name that runs to the end of units leaves at one past the end, so it is clamped here. For
  // the two units of "AB" with no NUL, the first call returns "AB" and sets at to 3; the next
  // starts at 2 and returns an empty name.
  const size_t begin = std::min(*at, units.size());
  size_t end = begin;
  while (end < units.size() && units[end] != u'\0') ++end;
  *at = end + 1;
  return std::u16string(units.begin() + static_cast<std::ptrdiff_t>(begin),
                        units.begin() + static_cast<std::ptrdiff_t>(end));
}

// The UTF-16 units of the bytes of a record from the reader's position to
// recordEnd (an odd byte dropped); false at a short read.
bool ReadUnits(ZrfReader& reader, uint64_t recordEnd, std::vector<char16_t>* units) {
  // The subtraction is unsigned, so a recordEnd behind the reader must give 0 here instead of
  // wrapping to a huge length. With 7 bytes left in the record, 3 units are read and the reader
  // stops one byte short of recordEnd, which is why callers seek to the next record themselves.
  const uint64_t bytes = recordEnd > reader.Position() ? recordEnd - reader.Position() : 0;
  units->assign(static_cast<size_t>(bytes / 2), u'\0');
  return reader.Read(units->data(), units->size() * 2);
}

// Copies the whole of source into target (positioned at 0 afterwards).
HRESULT CopyStreamContents(IStream* source, IStream* target) {
  uint64_t size = 0;
  HRESULT hr = StreamSize(source, &size);
  if (FAILED(hr)) return hr;
  LARGE_INTEGER zero{};
  ULARGE_INTEGER bytes;
  bytes.QuadPart = size;
  // Both streams are rewound first, since CopyTo works from the current positions, and SetSize
  // cuts off what a longer target held before.
  if (FAILED(hr = source->Seek(zero, STREAM_SEEK_SET, nullptr)) ||
      FAILED(hr = target->Seek(zero, STREAM_SEEK_SET, nullptr)) || FAILED(hr = target->SetSize(bytes)) ||
      FAILED(hr = source->CopyTo(target, bytes, nullptr, nullptr)))
    return hr;
  source->Seek(zero, STREAM_SEEK_SET, nullptr);
  return target->Seek(zero, STREAM_SEEK_SET, nullptr);
}

typedef HRESULT(STDAPICALLTYPE* CreatePropSetStgFn)(IStorage*, DWORD, IPropertySetStorage**);

// StgCreatePropSetStg of the platform library ("platform.dll", beside this
// module), looked up at run time once; null when it does not have it.
CreatePropSetStgFn PropertySetFunction() {
  // The static's initialiser runs once even with several threads calling, and a null result is
  // kept as well. The library handle is not released, so the function pointer stays valid.
  static const CreatePropSetStgFn function = [] {
    HMODULE platform = LoadLibraryW(u"platform.dll");
    return platform ? reinterpret_cast<CreatePropSetStgFn>(GetProcAddress(platform, "StgCreatePropSetStg")) : nullptr;
  }();
  return function;
}

}  // namespace

void CZrfRecording::LoadMarkers() {
  std::lock_guard<std::recursive_mutex> lock(loading_);
  if (markersLoaded_) return;
  // Set before the stream is opened: a missing or damaged stream is not tried again, and a second
  // call cannot add the same markers twice.
  markersLoaded_ = true;
  ComPtr<IStream> stream = OpenChildStream(data_, u"Markers01", accessMode_);
  if (!stream) return;
  ZrfReader reader(stream);
  int32_t count = 0;
  // A count of zero or less must leave here, because the count is the divisor below.
  if (!reader.ReadInt32(&count) || count <= 0) return;
  // Records of equal size share what follows the count; one too small to
  // hold a time and a flag holds no marker.
  const uint64_t recordSize = (reader.Size() - 4) / static_cast<uint64_t>(count);
  if (recordSize < kMarkerRecord) return;
  for (int32_t i = 0; i < count; ++i) {
    // Seeking from the index, not reading on, steps over whatever a record holds after its flag. A
    // 76-byte stream with count 3 has records of (76 - 4) / 3 = 24 bytes, at 4, 28 and 52.
    reader.Seek(4 + static_cast<uint64_t>(i) * recordSize);
    double time = 0.0;
    int32_t flag = 0;
    if (!reader.ReadDouble(&time) || !reader.ReadInt32(&flag)) break;
    // A record with a zero flag adds no marker, but the records after it are still read.
    if (flag != 0) AddMarker(time);
  }
}

void CZrfRecording::LoadBookmarks() {
  std::lock_guard<std::recursive_mutex> lock(loading_);
  if (bookmarksLoaded_) return;
  bookmarksLoaded_ = true;
  ComPtr<IStream> stream = OpenChildStream(data_, u"Bookmarks01", accessMode_);
  if (!stream) return;
  ZrfReader reader(stream);
  int32_t count = 0;
  if (!reader.ReadInt32(&count)) return;
  // A bookmark has no stored size; the 8 bytes of its time are the fixed part that the count is
  // bounded by.
  const int64_t n = reader.BoundCount(count, 8);
  for (int64_t i = 0; i < n; ++i) {
    double time = 0.0;
    std::u16string text;
    if (!reader.ReadDouble(&time)) break;
    // Reading the text also moves the reader to the next bookmark, so the records have to be read
    // in order. The result is not tested: once the time has been read, the bookmark is added with
    // whatever text came back.
    reader.ReadNulText(&text);
    AddBookmark(time, text.c_str());
  }
}

void CZrfRecording::LoadTriggers() {
  std::lock_guard<std::recursive_mutex> lock(loading_);
  if (triggersLoaded_) return;
  triggersLoaded_ = true;
  ComPtr<IStream> stream = OpenChildStream(data_, u"Triggers01", accessMode_);
  if (!stream) {
    // A recording without the stream gets its triggers from its segments. triggersLoaded_ is
    // already set, so this happens once.
    CreateTriggersFromSegments();
    return;
  }
  ZrfReader reader(stream);
  int32_t count = 0;
  if (!reader.ReadInt32(&count)) return;
  const int64_t n = reader.BoundCount(count, kTriggerHeader);
  for (int64_t i = 0; i < n; ++i) {
    const uint64_t start = reader.Position();
    int32_t size = 0, source = 0, groupIndex = 0, channelNumber = 0;
    double time = 0.0;
    // The size counts its own 4 bytes, which have been read by now, hence Left() + 4. With 36
    // bytes left, a size of 40 passes and 41 ends the loop. A size under 24 could not hold the
    // header, and the seek at the loop's end would land inside it. Triggers added before a bad
    // record are kept.
    if (!reader.ReadInt32(&size) || size < kTriggerHeader || static_cast<uint64_t>(size) > reader.Left() + 4 ||
        !reader.ReadInt32(&source) || !reader.ReadDouble(&time) || !reader.ReadInt32(&groupIndex) ||
        !reader.ReadInt32(&channelNumber))
      break;
    std::vector<char16_t> units;
    // The reader stands 24 bytes into the record, so a size of 40 leaves 16 bytes, or 8 units, for
    // the name and its padding.
    if (!ReadUnits(reader, start + static_cast<uint64_t>(size), &units)) break;
    size_t at = 0;
    const std::u16string name = NextName(units, &at);
    CURIChannelInfo* channel = nullptr;
    if (source == zelTriggerSrcChannel) {
      // The group index means nothing until the groups are loaded. The call takes the loading lock
      // again, which works because that lock is recursive.
      LoadChannelGroups();
      if (auto* group = static_cast<CZrfChannelGroup*>(ChannelGroupCollection()->At(groupIndex)))
        channel = group->FindChannelById(channelNumber);
    }
    // The channel is null for other sources and when the group or channel is not found; the
    // trigger is added all the same.
    AddTriggerInfo(time, source, name.c_str(), channel);
    reader.Seek(start + static_cast<uint64_t>(size));
  }
}

void CZrfRecording::LoadVoicemarks() {
  std::lock_guard<std::recursive_mutex> lock(loading_);
  if (voicemarksLoaded_) return;
  voicemarksLoaded_ = true;
  voicemarks_ = new CURIChildObject<CZrfVoicemarks>(this, data_.Get());
}

void CZrfRecording::LoadPhysicalChannels() {
  std::lock_guard<std::recursive_mutex> lock(loading_);
  if (physicalLoaded_) return;
  physicalLoaded_ = true;
  ComPtr<IStream> stream = OpenChildStream(data_, u"PhysicalChannelInfo", accessMode_);
  if (!stream) return;
  auto* channels = new CURIChildObject<CURIPhysicalChannels>(this);
  // The collection is attached before any record is read, so a stream with no usable record gives
  // an empty collection, while a missing stream attaches none.
  SetPhysicalChannels(channels);
  ZrfReader reader(stream);
  // The stream has no count: records follow one another until fewer bytes than a header remain.
  while (reader.Left() >= static_cast<uint64_t>(kPhysicalHeader)) {
    const uint64_t start = reader.Position();
    int32_t header[6] = {};
    if (!reader.Read(header, sizeof header)) break;
    const int32_t size = header[0];
    // The size includes the 24 header bytes just read, so they are added back to what is left. A
    // size of 56 needs 32 more bytes, which hold 16 units of names.
    if (size < kPhysicalHeader || static_cast<uint64_t>(size) > reader.Left() + kPhysicalHeader) break;
    std::vector<char16_t> units;
    if (!ReadUnits(reader, start + static_cast<uint64_t>(size), &units)) break;
    auto* channel = new CURIChildObject<CURIPhysicalChannel>(channels);
    size_t at = 0;
    // A record with fewer names than kChannelNames gives empty strings for the rest, since
    // NextName returns an empty name at the end of the units. The same four numbers are passed
    // with each name.
    for (int n = 0; n < kChannelNames; ++n) {
      const std::u16string name = NextName(units, &at);
      channel->SetInfo(header[1], header[2], header[3], header[4], name.c_str(), n);
    }
    channels->Append(channel);
    reader.Seek(start + static_cast<uint64_t>(size));
  }
}

HRESULT CZrfRecording::LoadDisplayPages(IUnknown** pages) {
  *pages = nullptr;
  // One caller at a time: the storage and its streams open exclusively.
  std::lock_guard<std::recursive_mutex> lock(loading_);
  ComPtr<IStorage> setup = OpenChildStorage(root_, u"Display Setup", accessMode_);
  if (!setup) return S_OK;
  auto* collection = new CURIHoldingObject<CURIDisplayPages>(Interface());
  ComPtr<IUnknown> held;
  // This reference keeps the collection alive while it is filled and frees it if an exception
  // leaves the loop; Detach then passes it to the caller.
  collection->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&held));
  // STGM_READ is 0, so the sharing flag alone means reading.
  constexpr DWORD kReadOnly = STGM_SHARE_EXCLUSIVE;
  // Pages are numbered from 1 and the first missing page setup ends the list: of pages 1, 2 and 4,
  // the first two are loaded.
  for (int64_t n = 1;; ++n) {
    ComPtr<IStream> pageSetup = OpenChildStream(setup, NumberedName(u"PageSetup ", n).c_str(), kReadOnly);
    if (!pageSetup) break;
    CURIDisplayPage* page = collection->AddPage();
    ComPtr<IStream> target;
    // A failed copy is not reported; the page stays in the collection.
    if (SUCCEEDED(page->PageSetupStream(&target))) CopyStreamContents(pageSetup, target);
    ComPtr<IStream> trace = OpenChildStream(setup, NumberedName(u"TraceAssignment ", n).c_str(), kReadOnly);
    // Releases the page setup stream before the pointer's address is passed out again.
    target = nullptr;
    if (trace && SUCCEEDED(page->TraceAssignmentStream(&target))) CopyStreamContents(trace, target);
  }
  *pages = held.Detach();
  return S_OK;
}

bool CZrfRecording::ReadSummaryString(ULONG id, std::u16string* text) {
  text->clear();
  if (!root_) return false;
  std::lock_guard<std::mutex> lock(summary_);
  ComPtr<IPropertySetStorage> sets;
  // The root is asked for its own property sets first; a storage that does not offer them gets an
  // implementation made over it by the platform library.
  if (FAILED(root_->QueryInterface(IID_IPropertySetStorage, reinterpret_cast<void**>(&sets))) || !sets) {
    sets = nullptr;
    const CreatePropSetStgFn create = PropertySetFunction();
    if (create == nullptr || FAILED(create(root_, 0, &sets)) || !sets) return false;
  }
  ComPtr<IPropertyStorage> summary;
  if (FAILED(sets->Open(FMTID_SummaryInformation, accessMode_, &summary)) || !summary) return false;
  PROPSPEC selector{};
  selector.ulKind = PRSPEC_PROPID;
  selector.propid = id;
  PROPVARIANT value;
  // Makes the clearing below valid even when the read fails and fills nothing in.
  PropVariantInit(&value);
  bool found = false;
  // ReadMultiple also succeeds, with S_FALSE, when the property does not exist; the type is then
  // VT_EMPTY and found stays false.
  if (SUCCEEDED(summary->ReadMultiple(1, &selector, &value))) {
    if (value.vt == VT_LPSTR && value.pszVal != nullptr) {
      *text = platform::ToUtf16(value.pszVal);
      found = true;
    } else if ((value.vt == VT_LPWSTR || value.vt == VT_BSTR) && value.pwszVal != nullptr) {
      *text = value.pwszVal;
      found = true;
    }
  }
  PropVariantClear(&value);
  return found;
}

STDMETHODIMP CZrfRecording::get_Collection(zelRecordingCollection rcType, IUnknown** pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return ATL::ComGuard([&]() -> HRESULT {
    // The groups are loaded whichever collection is asked for.
    LoadChannelGroups();
    switch (static_cast<ULONG>(rcType)) {
      case zelRecColMarkers:
        LoadMarkers();
        break;
      case zelRecColBookmarks:
        LoadBookmarks();
        break;
      case zelRecColTriggers:
        LoadTriggers();
        break;
      case static_cast<ULONG>(zelRecColPhysicalChannelConfig):
        LoadPhysicalChannels();
        break;
      case zelRecColVoicemarks: {
        LoadVoicemarks();
        // voicemarks_ is guarded by the loading lock, which LoadVoicemarks has released on return.
        std::lock_guard<std::recursive_mutex> lock(loading_);
        return HandOut(static_cast<ITimemarks*>(voicemarks_), pVal);
      }
      case static_cast<ULONG>(zelRecColDisplayPages):
        return LoadDisplayPages(pVal);
      default:
        break;
    }
    // The cases that break have filled the base class's collection, which hands it out; a type
    // without a case goes there unchanged.
    return CURIRecording::get_Collection(rcType, pVal);
  });
}

}  // namespace sorv::legacy
