// SZRFRecording: opening a stored recording, its storages, IExperiment, the
// start and end marks and what happens at release.
#include "szrfloader/szrf_recording.h"

#include <cmath>

#include "ErrorCodes.h"
#include "model/recording_model.h"
#include "platform/clock.h"
#include "platform/com.h"
#include "platform/files.h"
#include "platform/utf.h"
#include "runtime/critical_section_guard.h"
#include "runtime/diagnostics.h"
#include "szrfloader/szrf_zss.h"
#include "xml_reading.h"

namespace sorv::szrf {

using ATL::Bstr;
using ATL::ComPtr;
using runtime::CriticalSectionGuard;

namespace {

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

constexpr DWORD kNoFile = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE;

// The bytes of the container's files, -1 when unknown. The opened root
// states the size of the byte array under it (the root's IStorage view; 0
// when it cannot tell, as no container that opened is empty), without
// asking the file system for every part by name again; a root that does not
// answer leaves it to IZSSFiles::GetStorageSize.
LONGLONG ContainerBytes(IZSSStorage* root, IZSSFiles* files, const OLECHAR* path) {
  ComPtr<IStorage> view;
  STATSTG facts = {};
  if (SUCCEEDED(root->QueryInterface(IID_IStorage, reinterpret_cast<void**>(&view))) && view &&
      SUCCEEDED(view->Stat(&facts, STATFLAG_NONAME)) && facts.cbSize.QuadPart > 0 &&
      facts.cbSize.QuadPart <= static_cast<ULONGLONG>(INT64_MAX))
    return static_cast<LONGLONG>(facts.cbSize.QuadPart);
  LONGLONG bytes = -1;
  return SUCCEEDED(files->GetStorageSize(Bstr(path), &bytes)) ? bytes : -1;
}

}  // namespace

bool IsRegularFile(const OLECHAR* path) {
  if (path == nullptr || *path == 0) return false;
  const DWORD attributes = GetFileAttributesW(path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & kNoFile) == 0;
}

bool NamesOtherThanFile(const OLECHAR* path) {
  if (path == nullptr || *path == 0) return false;
  const DWORD attributes = GetFileAttributesW(path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & kNoFile) != 0;
}

bool RecordingStartToFileTime(int year, int dayOfYear, double seconds, FILETIME* time) {
  static constexpr int kCommon[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365};
  static constexpr int kLeap[] = {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366};
  if (!(seconds >= 0.0 && seconds < 86400.0) || year < 1601 || year > 30827) return false;
  const int* offsets = IsLeapYear(year) ? kLeap : kCommon;
  if (dayOfYear < 1 || dayOfYear > offsets[12]) return false;
  int month = 1;
  while (offsets[month] < dayOfYear) ++month;
  SYSTEMTIME calendar = {};
  calendar.wYear = static_cast<WORD>(year);
  calendar.wMonth = static_cast<WORD>(month);
  calendar.wDay = static_cast<WORD>(dayOfYear - offsets[month - 1]);
  const int64_t whole = static_cast<int64_t>(seconds);
  calendar.wHour = static_cast<WORD>(whole / 3600);
  calendar.wMinute = static_cast<WORD>(whole % 3600 / 60);
  calendar.wSecond = static_cast<WORD>(whole % 60);
  calendar.wMilliseconds = static_cast<WORD>(static_cast<int64_t>(seconds * 1000) % 1000);
  return SystemTimeToFileTime(&calendar, time) != FALSE;
}

// ---- Open ------------------------------------------------------------------------

HRESULT SZRFRecording::Open(const OLECHAR* path) {
  HRESULT hr = SetFileInfo(path, nullptr, nullptr);
  if (FAILED(hr)) return ReportError(hr);
  ComPtr<IZSSFiles> files;
  hr = CreateZSSFiles(&files);
  if (FAILED(hr)) return hr;
  // A folder, FIFO or device is no container (opening it could block); a
  // path that names nothing is left to the open, whose failure says so.
  if (NamesOtherThanFile(path)) return ReportError(StorageError_NotStorageFile);
  ComPtr<IZSSStorage> root;
  bool readOnly = false;
  if (FAILED(files->OpenStorage(Bstr(path), zssFlags_OpenStorage, &root)) || !root) {
    readOnly = true;
    root = nullptr;
    hr = files->OpenStorage(Bstr(path), zssFlags_OpenStorageReadOnly, &root);
    if (FAILED(hr) || !root) return ReportError(FAILED(hr) ? hr : E_FAIL);
  }
  SetRootStorage(root, readOnly);
  {
    KeepErrorInfo quiet;
    const LONGLONG bytes = ContainerBytes(root, files, path);
    if (bytes >= 0) maxItemSamples_ = bytes / 2;
  }
  ComPtr<IZSSStorage> system;
  GetSystemStorage(&system);
  if (!system) return ReportError(RecordingError_NoSystemStorage);
  ComPtr<IXMLDOMDocument> document;
  hr = model::LoadXmlFromStorageStream(system, kRecordingInfo, &document);
  recordingInfo_ = SUCCEEDED(hr) ? document : nullptr;
  const HRESULT result = SUCCEEDED(hr) ? hr : S_OK;
  const Bstr comment = ReadSummaryComment(system);
  SetFileInfo(path, comment, nullptr);
  ReadRecordingStart();
  return result;
}

HRESULT SZRFRecording::GetSystemStorage(IZSSStorage** storage) {
  if (storage == nullptr) return E_POINTER;
  *storage = nullptr;
  CriticalSectionGuard guard(StorageLock());
  ComPtr<IZSSStorage> system = HeldSystemStorage();
  if (!system) {
    ComPtr<IZSSStorage> root = RootStorage();
    // A read-only recording opens it read-only (0x10001), not with both
    // access bits.
    if (root && SUCCEEDED(root->OpenStorage(Bstr(u"System"), StorageOpenFlags(), &system)) && system)
      SetSystemStorage(system);
  }
  *storage = system.Detach();
  return *storage ? S_OK : RecordingError_NoSystemStorage;
}

void SZRFRecording::ReadRecordingStart() {
  ComPtr<IXMLDOMNode> root = DocumentElement(recordingInfo_);
  if (!root) return;
  SHORT year = 0, day = 0;
  double seconds = model::UnsetDouble();
  if (AllRolesAreSlave(root))
    ReadMainframeNode(root, &year, &day, &seconds);
  else
    ReadMainframeUTCTime(root, &year, &day, &seconds, false);
  SetUTCTime(year, day, seconds);
}

// ---- IExperiment ----------------------------------------------------------------

STDMETHODIMP SZRFRecording::get_ReadOnly(VARIANT_BOOL* pVal) { return AnswerReadOnly(pVal, false); }

STDMETHODIMP SZRFRecording::get_CanSave(VARIANT_BOOL* pVal) { return AnswerReadOnly(pVal, true); }

STDMETHODIMP SZRFRecording::GetStorages(IUnknown** pRootStorage, IUnknown** pSystemStorage) {
  return AnswerStorages(pRootStorage, pSystemStorage);
}

// ---- Start and end marks --------------------------------------------------------

model::DataEventMarksBase* SZRFRecording::GetEventMarks() {
  // Once the recorders are built, the first caller adds the marks under the
  // object lock; the others wait there until the marks are in (the thread
  // that adds them passes through again, recursively, and finds them
  // started).
  if (recordersBuilt_.load() && !marksDone_.load()) {
    ObjectLock lock(this);
    if (!marksStarted_) {
      marksStarted_ = true;
      ATL::ComGuard([&] { AddStartAndEndMarks(); });
      marksDone_ = true;
    }
  }
  return model::DataRecordingBase::GetEventMarks();
}

void SZRFRecording::AddStartAndEndMarks() {
  double start = 1e20, end = -1e20;
  model::DataRecordersBase* recorders = GetRecorderCollection();
  for (long i = 1; recorders && i <= recorders->GetCount(); ++i) {
    model::DataRecorderBase* recorder = recorders->GetRecorder(i);
    if (recorder == nullptr) continue;
    end = std::max(end, recorder->GetLastTime());
    start = std::min(start, recorder->GetFirstTime());
  }
  if (recorders == nullptr || recorders->GetCount() == 0 || end < start) start = end = 0;
  Bstr title;
  get_Title(&title);
  AddEventMark(start, EventMark_RecordingStart, title);
  AddEventMark(end, EventMark_RecordingEnd, title);
}

// ---- Release ----------------------------------------------------------------------

void SZRFRecording::FinalRelease() {
  const bool write = !IsReadOnly() && HasChanges();
  // What the client changed is written first, while every storage is open.
  if (write) FlushVoiceVideo();
  if (write)
    if (ComPtr<IZSSStorage> root = RootStorage()) {
      ComPtr<IStorage> view;
      if (SUCCEEDED(root->QueryInterface(IID_IStorage, reinterpret_cast<void**>(&view))) && view)
        SetFileTimes(view);
    }
  recordingInfo_ = nullptr;
  ReleaseStorages();
  ReleaseCollections();
}

void SZRFRecording::SetFileTimes(IStorage* root) {
  LONG year = 0, day = 0;
  double seconds = model::UnsetDouble();
  GetUTCTime(&year, &day, &seconds);
  FILETIME time;
  if (std::isnan(seconds) || !RecordingStartToFileTime(year, day, seconds, &time)) return;
  root->SetElementTimes(nullptr, &time, &time, &time);
}

SZRFRecording::~SZRFRecording() {
  if (IsDeleteOnRelease()) DeleteRecordingFile();
}

}  // namespace sorv::szrf
