// Opening a ZRF recording, its "Intern01", and the repairs of old files.
#include "zrf/zrf_recording.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "StructuredStorage.h"
#include "model/export_binder.h"
#include "model/host_notice.h"
#include "model/recording_error.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/propidl.h"
#include "platform/storage.h"
#include "zrf/zrf_group.h"
#include "zrf/zrf_stream.h"
#include "zrf/zrf_voicemarks.h"

namespace sorv::legacy {

namespace {

// "Intern01" items of the recording.
constexpr int16_t kTagNotTransferred = 1;
constexpr int16_t kTagXUnits = 2;
// The local start items count only until the first UTC item; see LoadInternals.
constexpr int16_t kTagLocalYear = 3;
constexpr int16_t kTagLocalDay = 4;
constexpr int16_t kTagLocalSeconds = 5;
constexpr int16_t kTagDivisionHint = 7;
constexpr int16_t kTagUtcYear = 8;
constexpr int16_t kTagUtcDay = 9;
constexpr int16_t kTagUtcSeconds = 10;
constexpr int16_t kTagVersion = 20;

// The start a recording without one takes, as local time.
constexpr LONG kDefaultYear = 1999;
constexpr LONG kDefaultDay = 201;
// Noon, in seconds of the day: 12 x 3600.
constexpr double kDefaultSeconds = 43200.0;

// The ZSS server's flags for a storage opened read/write and read-only.
constexpr LONG kZssOpenReadWrite = 0x20001;
constexpr LONG kZssOpenReadOnly = 0x10001;

// A new recording with one reference of its own (released when the open is
// done), opened by open(recording).
template <class Open>
HRESULT OpenNew(IRecording** result, Open open) {
  *result = nullptr;
  return ATL::ComGuard([&]() -> HRESULT {
    ATL::CComObject<CZrfRecording>* object = nullptr;
    if (FAILED(ATL::CComObject<CZrfRecording>::CreateInstance(&object)) || object == nullptr) return E_OUTOFMEMORY;
    // CreateInstance gives an object without references, so this one keeps it alive while it
    // opens. When the open fails, its release destroys the object and the result stays null.
    ComPtr<IRecording> own(object);
    const HRESULT hr = open(object);
    if (FAILED(hr)) return hr;
    return own->QueryInterface(IID_IRecording, reinterpret_cast<void**>(result));
  });
}

// Null when the server cannot be created or lacks the interface; hr then tells why.
ComPtr<IZSSFiles> CreateZssFiles(HRESULT* hr) {
  ComPtr<IUnknown> object;
  *hr = CoCreateInstance(CLSID_ZSSFiles, nullptr, CLSCTX_ALL, IID_IUnknown, reinterpret_cast<void**>(&object));
  ComPtr<IZSSFiles> files;
  if (SUCCEEDED(*hr) && object) *hr = object->QueryInterface(IID_IZSSFiles, reinterpret_cast<void**>(&files));
  return files;
}

}  // namespace

HRESULT OpenZrfRecording(const OLECHAR* path, IRecording** recording) {
  if (recording == nullptr) return E_POINTER;
  return OpenNew(recording, [&](CZrfRecording* object) { return object->Open(path); });
}

// For a storage the caller has already opened. With zss the version is set up front, which makes
// the groups read 16-byte index entries.
HRESULT OpenZrfRecordingOnStorage(IStorage* root, bool zss, IRecording** recording) {
  if (recording == nullptr) return E_POINTER;
  return OpenNew(recording, [&](CZrfRecording* object) { return object->OpenOnStorage(root, zss); });
}

// The order matters: groups hold plain pointers to the "Data" storage, so the collections go
// before data_, and data_ before its parent. The file times come last, because StampFileTimes
// opens the file without sharing and the storage holds it exclusively until root_ is released.
CZrfRecording::~CZrfRecording() {
  delete voicemarks_;
  voicemarks_ = nullptr;
  ReleaseCollections();
  data_ = nullptr;
  root_ = nullptr;
  if (modified_.load()) StampFileTimes();
}

// Tries three ways in turn: a compound file read/write, the same read-only when access is denied,
// then the ZSS server for whatever still fails. A null path is taken as an empty one.
HRESULT CZrfRecording::Open(const OLECHAR* path) {
  path_ = path ? path : u"";
  ComPtr<IStorage> root;
  HRESULT hr = StgOpenStorage(path_.c_str(), nullptr, STGM_READWRITE | STGM_SHARE_EXCLUSIVE, nullptr, 0, &root);
  // Read access is the flag value 0, so naming only the share mode asks for read-only.
  if (hr == STG_E_ACCESSDENIED) hr = StgOpenStorage(path_.c_str(), nullptr, STGM_SHARE_EXCLUSIVE, nullptr, 0, &root);
  if (FAILED(hr)) {
    root = nullptr;
    // Replaces hr, so the caller gets the outcome of this last attempt and not that of
    // StgOpenStorage.
    ComPtr<IZSSFiles> files = CreateZssFiles(&hr);
    if (files) {
      const Bstr name(path_.c_str());
      ComPtr<IZSSStorage> storage;
      hr = files->OpenStorage(name, static_cast<zssFlags>(kZssOpenReadWrite), &storage);
      // The test is for a missing storage, whatever the first call returned; hr then comes from
      // the read-only attempt.
      if (!storage) hr = files->OpenStorage(name, static_cast<zssFlags>(kZssOpenReadOnly), &storage);
      if (storage && SUCCEEDED(hr)) hr = storage->QueryInterface(IID_IStorage, reinterpret_cast<void**>(&root));
      // Turns a success without a storage into a failure.
      if (SUCCEEDED(hr) && !root) hr = E_NOINTERFACE;
    }
    // Has to be set before LoadInternals, which takes a 4-byte version item only while no version
    // is known.
    version_.store(kVersionZss);
  }
  root_ = root;
  return OpenDataStorage(hr);
}

HRESULT CZrfRecording::OpenOnStorage(IStorage* root, bool zss) {
  root_ = root;
  if (zss) version_.store(kVersionZss);
  return OpenDataStorage(root ? S_OK : E_POINTER);
}

// Finishes both kinds of open. Without a root it passes on the failure of the last open; a root
// without "Data" is refused as not being a recording. What LoadRecordingInfo cannot read does not
// fail the open.
HRESULT CZrfRecording::OpenDataStorage(HRESULT lastOpen) {
  modified_.store(false);
  if (!root_) return FAILED(lastOpen) ? lastOpen : E_FAIL;
  STATSTG stat{};
  if (SUCCEEDED(root_->Stat(&stat, STATFLAG_NONAME))) {
    // Takes the access the root was really opened with, so that its children do not ask for more.
    // Streams and storages inside a compound file have to be opened exclusively.
    accessMode_ = (stat.grfMode & (STGM_WRITE | STGM_READWRITE)) | STGM_SHARE_EXCLUSIVE;
  }
  totalSize_.store(0);
  timePerDivisionHint_ = 1.0;
  data_ = OpenChildStorage(root_, u"Data", accessMode_);
  if (!data_) return STG_E_INVALIDNAME;
  opened_ = true;
  LoadRecordingInfo();
  return S_OK;
}

void CZrfRecording::LoadRecordingInfo() {
  STATSTG stat{};
  // STATFLAG_DEFAULT asks for the name too, which is the caller's to free. A name that is not
  // empty replaces path_, which is how a recording opened on a storage gets its path.
  if (SUCCEEDED(root_->Stat(&stat, STATFLAG_DEFAULT)) && stat.pwcsName != nullptr) {
    if (stat.pwcsName[0] != 0) path_ = stat.pwcsName;
    CoTaskMemFree(stat.pwcsName);
  }
  // Both separators count; the extension's dot lies in the last component.
  const size_t slash = path_.find_last_of(u"/\\");
  const size_t nameStart = slash == std::u16string::npos ? 0 : slash + 1;
  // "/rec/a.b.zrf" gives the location "/rec", the title "a.b" and the extension "zrf". In
  // "/rec.old/run" the last dot lies before the name, so the title is "run" and there is no
  // extension.
  size_t dot = path_.rfind(u'.');
  if (dot == std::u16string::npos || dot < nameStart) dot = path_.size();
  const std::u16string location = slash == std::u16string::npos ? u"" : path_.substr(0, slash);
  const std::u16string title = path_.substr(nameStart, dot - nameStart);
  const std::u16string extension = dot < path_.size() ? path_.substr(dot + 1) : u"";
  SetNames(title.c_str(), location.c_str(), extension.c_str(), nullptr, nullptr);
  // Must run before the repair, which decides by the version read here.
  LoadInternals();
  FixUpOldMainframeFile();
}

// Starts from the default start and lets the items of "Intern01" replace it; a missing stream
// leaves the defaults. Once a UTC item has come, local items are ignored and the start is set as
// UTC.
void CZrfRecording::LoadInternals() {
  LONG year = kDefaultYear, day = kDefaultDay;
  double seconds = kDefaultSeconds;
  bool utc = false;
  std::u16string xUnits;
  ComPtr<IStream> stream = OpenChildStream(data_, u"Intern01", accessMode_);
  if (stream) {
    ZrfReader reader(stream);
    WalkTaggedItems(reader, [&](int16_t tag, int32_t length, ZrfReader& value) {
      int32_t number = 0;
      double real = 0.0;
      const bool localAllowed = !utc;
      switch (tag) {
        case kTagNotTransferred:
          // Any value but -1 posts the notice.
          if (length >= 4 && value.ReadInt32(&number) && number != -1) PostLoaderMessage(kNoticeNotTransferred);
          break;
        case kTagXUnits:
          value.ReadText(static_cast<uint64_t>(length), &xUnits);
          break;
        case kTagLocalYear:
        case kTagUtcYear:
          if ((tag == kTagUtcYear || localAllowed) && length >= 4 && value.ReadInt32(&number)) year = number;
          break;
        case kTagLocalDay:
        case kTagUtcDay:
          if ((tag == kTagUtcDay || localAllowed) && length >= 4 && value.ReadInt32(&number)) day = number;
          break;
        case kTagLocalSeconds:
        case kTagUtcSeconds:
          if ((tag == kTagUtcSeconds || localAllowed) && length >= 8 && value.ReadDouble(&real)) seconds = real;
          break;
        case kTagDivisionHint:
          if (length >= 8 && value.ReadDouble(&real)) timePerDivisionHint_ = real;
          break;
        case kTagVersion:
          // An item of another length counts as kVersionCompound. A 4-byte value is taken only
          // while the version is kVersionNone, so it does not replace the version set for a ZSS
          // storage.
          if (length != 4)
            version_.store(kVersionCompound);
          else if (version_.load() == kVersionNone && value.ReadInt32(&number))
            version_.store(number);
          break;
        default:
          break;
      }
      if (tag == kTagUtcYear || tag == kTagUtcDay || tag == kTagUtcSeconds) utc = true;
    });
  }
  SetXUnits(xUnits.c_str());
  // A year of -1 means there is no start: all three parts go back to the defaults, which are local
  // time.
  if (year == -1) {
    year = kDefaultYear;
    day = kDefaultDay;
    seconds = kDefaultSeconds;
    utc = false;
  }
  if (utc)
    SetStartTime(year, day, seconds);
  else
    SetLocalStartTime(year, day, seconds);
}

// Creates the group objects in the order of "Config01" without loading their contents. The flag is
// set first, so a missing stream leaves the recording without groups and is not looked for again.
void CZrfRecording::LoadChannelGroups() {
  std::lock_guard<std::recursive_mutex> lock(loading_);
  if (groupsLoaded_) return;
  groupsLoaded_ = true;
  ComPtr<IStream> stream = OpenChildStream(data_, u"Config01", accessMode_);
  if (!stream) return;
  ZrfReader reader(stream);
  bool ended = false;
  for (int32_t number : ReadConfigList(reader, &ended)) {
    AddChannelGroup(new CURIChildObject<CZrfChannelGroup>(this, data_.Get(), number));
  }
}

// Compares the application name in the file's summary with three known ones, case included. This
// keeps the repairs away from files other programs wrote; a file without that name is not repaired
// either.
bool CZrfRecording::IsAcquisitionSystemFile() {
  std::u16string application;
  if (!ReadSummaryString(PIDSI_APPNAME, &application)) return false;
  const Bstr name(application.c_str());
  for (const char16_t* known : {u"Quarvel", u"Zideva", u"Korvadel"}) {
    const Bstr candidate(known);
    if (VarBstrCmp(name, candidate, LOCALE_USER_DEFAULT, 0) == VARCMP_EQ) return true;
  }
  return false;
}

// Repairs a file with a version below kVersionCompound once. SaveInternals comes last because it
// raises the version, after which neither this method nor CreateTriggersFromSegments does
// anything.
void CZrfRecording::FixUpOldMainframeFile() {
  if (Version() >= kVersionCompound || !IsAcquisitionSystemFile()) return;
  LoadChannelGroups();
  CURIChannelGroups* groups = ChannelGroupCollection();
  const LONG count = groups->Count();
  // The scaling changes of all groups are handled before any group is filled, since
  // VoidFillChannel rewrites "VNorms01" and must write these voids too.
  for (LONG i = 1; i <= count; ++i) static_cast<CZrfChannelGroup*>(groups->At(i))->VoidInvalidStretches();
  for (LONG i = 1; i <= count; ++i) {
    // A group without norm sets ends the repair here; the version stays as it was, so the next
    // open tries again.
    if (!static_cast<CZrfChannelGroup*>(groups->At(i))->VoidFillChannel()) return;
  }
  LoadTriggers();
  SaveInternals();
}

void CZrfRecording::CreateTriggersFromSegments() {
  std::lock_guard<std::recursive_mutex> lock(loading_);
  if (Version() >= kVersionCompound || !IsAcquisitionSystemFile()) return;
  LoadChannelGroups();
  // Candidates in time order; one within 3 steps of another (by either's
  // step) is the same trigger seen by another group.
  std::vector<ZrfTriggerTime> candidates;
  CURIChannelGroups* groups = ChannelGroupCollection();
  for (LONG i = 1, n = groups->Count(); i <= n; ++i) {
    for (const ZrfTriggerTime& found : static_cast<CZrfChannelGroup*>(groups->At(i))->FindTriggerTimes()) {
      // Finds the first candidate later than the found time, so the two neighbours to compare with
      // are at and the one before it.
      auto at = std::upper_bound(candidates.begin(), candidates.end(), found.time,
                                 [](double t, const ZrfTriggerTime& c) { return t < c.time; });
      auto close = [&](const ZrfTriggerTime& c) {
        const double distance = std::fabs(c.time - found.time);
        // With a candidate at 1.000 s and a new time of 1.002 s at a step of 0.001 s, the distance
        // 0.002 is within 0.003, so the new one is dropped and the time of the earlier group
        // stays.
        return distance <= 3.0 * found.xStep || distance <= 3.0 * c.xStep;
      };
      if ((at != candidates.end() && close(*at)) || (at != candidates.begin() && close(*(at - 1)))) continue;
      candidates.insert(at, found);
    }
  }
  for (const ZrfTriggerTime& c : candidates) AddTriggerInfo(c.time, zelTriggerSrcUnknown, nullptr, nullptr);
  SaveTriggers();
}

// Writes the whole trigger list, replacing the stream. Each record has 26 bytes: its size at
// offset 0, the time at 8 and zeros elsewhere. Two triggers take 4 + 2 x 26 = 56 bytes, with the
// second record at 30 and its time at 38.
void CZrfRecording::SaveTriggers() {
  std::lock_guard<std::recursive_mutex> lock(loading_);
  CURITriggerInfos* triggers = TriggerCollection();
  const LONG count = triggers->EntryCount();
  constexpr int32_t kRecordSize = 26;
  std::vector<uint8_t> bytes(4 + static_cast<size_t>(count) * kRecordSize, 0);
  std::memcpy(bytes.data(), &count, 4);
  for (LONG i = 1; i <= count; ++i) {
    const double time = triggers->EntryTime(i);
    uint8_t* record = bytes.data() + 4 + static_cast<size_t>(i - 1) * kRecordSize;
    std::memcpy(record, &kRecordSize, 4);
    std::memcpy(record + 8, &time, 8);
  }
  ComPtr<IStream> stream;
  // When the stream cannot be created, as in a read-only file, the triggers exist in memory alone.
  if (FAILED(data_->CreateStream(u"Triggers01", STGM_CREATE | STGM_WRITE | STGM_SHARE_EXCLUSIVE, 0, 0, &stream)) ||
      !stream)
    return;
  WriteAt(stream, 0, bytes.data(), bytes.size());
}

// Records in the file that the repair is done. It asks for write access whatever accessMode_ is,
// so a read-only file fails at this open and keeps its version, in memory as well.
void CZrfRecording::SaveInternals() {
  ComPtr<IStream> stream = OpenChildStream(data_, u"Intern01", STGM_READWRITE | STGM_SHARE_EXCLUSIVE);
  if (!stream) return;
  ZrfReader reader(stream);
  uint64_t end = 0;           // where the items read whole end
  uint64_t versionValue = 0;  // the value of a version item of 4 bytes
  bool versionItem = false;   // there is a version item
  WalkTaggedItems(reader, [&](int16_t tag, int32_t length, ZrfReader& value) {
    if (tag == kTagVersion) {
      versionItem = true;
      // A tag of 2 bytes and a length of 4 come before the value, so a real position is at least 6
      // and 0 can mean that none was found.
      if (length == 4) versionValue = value.Position();
    }
    // The callback does not read the value, so the position is still its start: a 4-byte value at
    // 46 ends at 50.
    end = value.Position() + static_cast<uint64_t>(length);
  });
  const int32_t version = kVersionCompound;
  HRESULT hr = S_OK;
  if (versionItem) {
    // Only the value changes: the items after it stay. A version item of
    // another length reads as 0x20000 already.
    if (versionValue != 0) hr = WriteAt(stream, versionValue, &version, 4);
  } else {
    // A complete item of 12 bytes: tag, length, value and a closing tag of -1. Written where the
    // last whole item ends, it takes the place of the old end mark and sets a new one.
    uint8_t item[2 + 4 + 4 + 2];
    const int16_t tag = kTagVersion, last = -1;
    const int32_t length = 4;
    std::memcpy(item, &tag, 2);
    std::memcpy(item + 2, &length, 4);
    std::memcpy(item + 6, &version, 4);
    std::memcpy(item + 10, &last, 2);
    hr = WriteAt(stream, end, item, sizeof item);
  }
  // After a failed write the old version stays in force and the file times are not touched.
  if (FAILED(hr)) return;
  version_.store(kVersionCompound);
  // Makes the destructor stamp the file times.
  modified_.store(true);
}

// Sets the creation, access and write times of the file to the start of the recording. Each step
// that fails leaves the times as they are. It needs the storage released, as the open below shares
// nothing.
void CZrfRecording::StampFileTimes() {
  const RecordingApi& api = BindRecordingApi();
  if (api.recordingTimeToDATE == nullptr) return;
  LONG year, day;
  double seconds;
  StartTriple(&year, &day, &seconds);
  DATE date = 0.0;
  SYSTEMTIME system{};
  FILETIME file{};
  if (FAILED(api.recordingTimeToDATE(year, day, seconds, VARIANT_FALSE, &date)) ||
      !VariantTimeToSystemTime(date, &system) || !SystemTimeToFileTime(&system, &file))
    return;
  HANDLE handle = CreateFileW(path_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return;
  SetFileTime(handle, &file, &file, &file);
  CloseHandle(handle);
}

STDMETHODIMP CZrfRecording::get_ChannelGroups(IChannelGroups** pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return ATL::ComGuard([&] {
    // The groups are read on the first request, not when the file is opened.
    LoadChannelGroups();
    return CURIRecording::get_ChannelGroups(pVal);
  });
}

STDMETHODIMP CZrfRecording::get_Comment(BSTR* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return ATL::ComGuard([&] {
    std::u16string comment;
    // The summary is read at each call; without a comment in it, the last one set is returned.
    if (ReadSummaryString(PIDSI_COMMENTS, &comment)) SetComment(comment.c_str());
    return CURIRecording::get_Comment(pVal);
  });
}

STDMETHODIMP CZrfRecording::put_Comment(BSTR newVal) {
  return ATL::ComGuard([&] {
    SetComment(newVal);
    return S_OK;
  });
}

STDMETHODIMP CZrfRecording::get_TotalSize(LONG* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = 0;
  return ATL::ComGuard([&] {
    // The size is kept in units of 1024 bytes, so 5000 bytes give 4. Zero means not yet known, so
    // a file below 1024 bytes is measured again at each call.
    if (totalSize_.load() == 0) {
      LONGLONG bytes = 0;
      HRESULT hr = E_FAIL;
      ComPtr<IZSSFiles> files = CreateZssFiles(&hr);
      // The server is asked first; if it is missing, fails or gives nothing, the size of the file
      // itself counts.
      if (!files || FAILED(files->GetStorageSize(Bstr(path_.c_str()), &bytes)) || bytes <= 0) {
        bytes = 0;
        HANDLE handle = CreateFileW(path_.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
        if (handle != INVALID_HANDLE_VALUE) {
          LARGE_INTEGER size{};
          if (GetFileSizeEx(handle, &size)) bytes = size.QuadPart;
          CloseHandle(handle);
        }
      }
      // Limits the result to the largest LONG before the cast.
      totalSize_.store(static_cast<LONG>(std::min<LONGLONG>(bytes / 1024, 0x7FFFFFFF)));
    }
    *pVal = totalSize_.load();
    return S_OK;
  });
}

// Answers 1.0 unless "Intern01" holds a hint.
STDMETHODIMP CZrfRecording::get_TimePerDivisionHint(DOUBLE* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = timePerDivisionHint_;
  return S_OK;
}

}  // namespace sorv::legacy
