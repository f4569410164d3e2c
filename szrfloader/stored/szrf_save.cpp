// Saving a stored recording, whole or in part, into a new SZRF file: the
// "System" storage, then each mainframe's "Administration" (its triggers cut
// to the saved parts) and recorders, whose samples the framework's save walk
// copies through the sweeps.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "model/recording_model.h"
#include "model/storage_copy.h"
#include "model/stream_bytes.h"
#include "platform/files.h"
#include "platform/utf.h"
#include "runtime/critical_section_guard.h"
#include "szrfloader/save_info.h"
#include "szrfloader/save_target.h"
#include "szrfloader/szrf_base_recording.h"
#include "szrfloader/szrf_recorder.h"
#include "szrfloader/szrf_zss.h"

namespace sorv::szrf {

using ATL::Bstr;
using ATL::ComPtr;
using model::IsSaveAborted;
using model::ReportProgress;

namespace {

constexpr OLECHAR kAdministration[] = u"Administration";
// The smallest trigger record (the trigger time, source and channel) and the
// largest record size believed.
constexpr LONG kMinTriggerRecord = 24;
constexpr LONG kMaxTriggerRecord = 4096;

// Gives the bytes still present in a stream: a size of 100 with 30 discarded counts as 70.
// Negative values or more discarded than the size count as 0, so progress totals cannot shrink.
LONGLONG HeldBytes(LONGLONG size, LONGLONG discarded) {
  return size >= 0 && discarded >= 0 && discarded <= size ? size - discarded : 0;
}

// Cuts the copied "TriggerInfo" of a target "Administration" to the records
// whose time the request saves; they keep their order.
HRESULT FilterTriggerInfo(SZRFBaseRecording* recording, SZRFMainframeBase* mainframe, ISaveRecording* request,
                          IZSSStorage* administration) {
  // Compacts the stream in place: records are read in order, and those to keep are moved down over
  // the dropped ones. A missing stream counts as success.
  ComPtr<IZSSStream> stream;
  {
    KeepErrorInfo quiet;
    if (FAILED(administration->OpenStream(Bstr(u"TriggerInfo"), zssFlags_OpenStream, &stream)) || !stream)
      return S_OK;  // nothing to cut
  }
  INT identifier = 0;
  UCHAR block[24] = {};
  HRESULT hr = stream->GetProperties(&identifier, block);
  if (FAILED(hr)) return hr;
  LONG size = 0;
  std::memcpy(&size, block, sizeof size);
  // No recorded size means the smallest record, which has no match time of its own.
  if (size == 0) size = kMinTriggerRecord;
  // Records that cannot hold a trigger are not kept.
  if (size < kMinTriggerRecord || size > kMaxTriggerRecord) return stream->SetSize(0);
  // Record times are on the mainframe's own scale, and the request's times are compared after
  // adding this offset.
  const double offset = mainframe->GetTimeOffset();
  std::vector<UCHAR> record(static_cast<size_t>(size));
  const model::StreamBytes seam(stream);
  LONGLONG kept = 0;
  for (LONGLONG j = 0;; ++j) {
    int64_t got = 0;
    hr = seam.ReadAt(j * size, record.data(), size, &got);
    if (FAILED(hr)) return hr;
    // An incomplete record at the end stops the loop and is cut off by the final SetSize.
    if (got < size) break;
    double time = 0, match = std::nan("");
    std::memcpy(&time, record.data(), sizeof time);
    // Records shorter than 32 bytes have no match time, so it stays NaN and the trigger time is
    // used.
    if (size >= 32) std::memcpy(&match, record.data() + 24, sizeof match);
    // A match time of NaN means the trigger time, as when triggers are read.
    if (!std::isnan(match)) time = match;
    if (!recording->IsTimeSelected(mainframe->GetIndex(), request, time + offset)) continue;
    // Nothing is written until a record has been dropped. The write position is never ahead of the
    // read position, so no unread record is overwritten: if record 1 of 0, 1 and 2 is dropped,
    // record 2 moves to place 1 and the stream ends after two records.
    if (j != kept) {
      LONGLONG position = 0;
      hr = stream->Seek(kept * size, zssSeekFlags_Begin, &position);
      INT written = 0;
      if (SUCCEEDED(hr)) hr = stream->Write(record.data(), size, &written);
      // A short write that reports success would leave a damaged record, so it is turned into an
      // error.
      if (SUCCEEDED(hr) && written != size) hr = HRESULT_FROM_WIN32(ERROR_WRITE_FAULT);
      if (FAILED(hr)) return hr;
    }
    ++kept;
  }
  return stream->SetSize(kept * size);
}

}  // namespace

// ---- The mainframes' side -------------------------------------------------------------

HRESULT SZRFMainframeBase::CopyAdministration(ISaveRecording*, ISaveRecordingCallback*, IZSSStorage*) {
  // The base version writes nothing and does not go on to SaveRecorders, so a mainframe type that
  // has data to save must override it.
  return S_OK;
}

HRESULT SZRFMainframeBase::SaveRecorders(ISaveRecording* request, ISaveRecordingCallback* callback,
                                         IZSSStorage* storage) {
  if (owner_ == nullptr) return E_POINTER;
  Bstr file;
  owner_->get_Filename(&file);
  // The save info is shared by the mainframe's recorders and carries the target storage, which is
  // null when sizes are only being counted. The reference taken here is released below on success
  // and failure alike.
  auto* info = new SZRFMainframeSaveInfo(storage, file);
  const HRESULT hr = owner_->SaveRecorders(GetIndex(), request, callback, info);
  // Runs after the recorders have been gone through and before the info is released, whatever the
  // result was.
  info->ReplaySegments();
  info->Release();
  return hr;
}

bool SZRFMainframeBase::IsTimeInSavedSegments(ISaveRecording* request, double t) {
  return owner_ != nullptr && request != nullptr && owner_->IsTimeSelected(GetIndex(), request, t + GetTimeOffset());
}

// Runs in two ways: without a target it only reports the bytes to process, with one it copies and
// reports them as processed. Both then go on to the recorders.
HRESULT SZRFMainFrame::CopyAdministration(ISaveRecording* request, ISaveRecordingCallback* callback,
                                          IZSSStorage* target) {
  SZRFBaseRecording* recording = Owner();
  if (!GetStorage() || recording == nullptr) return S_OK;  // nothing of its own to save
  ComPtr<IZSSStorage> administration;
  HRESULT hr = GetStorage()->OpenStorage(Bstr(kAdministration), zssFlags_OpenStorageReadOnly, &administration);
  if (FAILED(hr) || !administration) return FAILED(hr) ? hr : E_UNEXPECTED;
  // Measured on the source, before any triggers are cut, so that the counting run and the copying
  // run report the same number.
  const LONGLONG bytes = static_cast<LONGLONG>(model::GetStorageSize(administration));
  ComPtr<IZSSStorage> storage;
  if (target) {
    hr = target->CreateStorage(GetStorageName(), zssFlags_CreateStorage, &storage);
    if (FAILED(hr) || !storage) return FAILED(hr) ? hr : E_UNEXPECTED;
    ComPtr<IZSSStorage> copy;
    hr = storage->CreateStorage(Bstr(kAdministration), zssFlags_CreateStorageOnStream, &copy);
    if (SUCCEEDED(hr) && copy) {
      hr = model::CopyStorageTree(administration, copy);
      // The cut is made on the copy; the source was opened read-only and keeps its triggers.
      if (SUCCEEDED(hr)) hr = FilterTriggerInfo(recording, this, request, copy);
    } else if (SUCCEEDED(hr)) {
      hr = E_UNEXPECTED;
    }
    if (FAILED(hr)) return hr;
    ReportProgress(callback, SaveStatusValue_Processed, bytes);
  } else {
    ReportProgress(callback, SaveStatusValue_ToProcess, bytes);
  }
  // The storage is null when counting, which tells the recorders below not to write either.
  return SaveRecorders(request, callback, storage.Get());
}

// ---- The recording's side ----------------------------------------------------------

STDMETHODIMP SZRFBaseRecording::Initialize(ISaveRecording* SaveRecording, ISaveRecordingCallback* Callback) {
  if (SaveRecording == nullptr) return ReportError(E_POINTER);
  const HRESULT hr = ATL::ComGuard([&] { return SaveParts(SaveRecording, Callback, nullptr); });
  return FAILED(hr) ? ReportError(hr) : hr;
}

// Writes into a storage given by the caller, or else into a new file named by the request. An
// object that does not offer IZSSStorage is not an error; the save falls through to the file name.
STDMETHODIMP SZRFBaseRecording::Save(ISaveRecording* SaveRecording, IUnknown* Storage,
                                     ISaveRecordingCallback* Callback) {
  if (SaveRecording == nullptr) return ReportError(E_POINTER);
  if (Storage != nullptr) {
    // The caller's storage: written and flushed, never removed or renamed.
    ComPtr<IZSSStorage> given;
    HRESULT hr = Storage->QueryInterface(IID_IZSSStorage, reinterpret_cast<void**>(&given));
    if (SUCCEEDED(hr) && given) {
      hr = ATL::ComGuard([&] { return SaveParts(SaveRecording, Callback, given); });
      // Flushed even after a failed save, but the result of the flush counts only if the save
      // itself succeeded, so the first error is the one reported.
      const HRESULT flushed = given->Flush();
      if (SUCCEEDED(hr)) hr = flushed;
      return FAILED(hr) ? ReportError(hr) : hr;
    }
  }
  Bstr name;
  HRESULT hr = SaveRecording->get_Filename(&name);
  if (FAILED(hr)) return ReportError(hr);
  if (name.IsEmpty()) return ReportError(E_INVALIDARG);
  const std::u16string target(name.View());
  Bstr source;
  get_Filename(&source);
  // The source stays open while it is read: saving onto it would destroy it.
  if (!source.IsEmpty() && SameFile(target, std::u16string(source.View()))) return ReportError(E_INVALIDARG);
  ComPtr<IZSSFiles> files;
  hr = CreateZSSFiles(&files);
  if (FAILED(hr)) return ReportError(hr);
  // Set beforehand so that the default holds if the request does not supply its flags.
  SaveRecordingFlags flags = SaveRecordingFlags_Default;
  SaveRecording->get_Flags(&flags);
  const zssFlags create = static_cast<zssFlags>(
      zssFlags_CreateLargeFile | ((flags & SaveRecordingFlags_SingleFile) ? zssFlags_MinimumNumberOfFiles : 0));
  // The file is made under a temporary name beside the target, so that a
  // save that fails or is aborted never leaves a file that looks complete.
  const std::u16string temporary = TemporarySaveName(target);
  ComPtr<IZSSStorage> root;
  hr = files->CreateStorage(Bstr(temporary.c_str()), create, &root);
  if (SUCCEEDED(hr) && !root) hr = E_UNEXPECTED;
  if (SUCCEEDED(hr)) {
    hr = ATL::ComGuard([&] { return SaveParts(SaveRecording, Callback, root); });
    const HRESULT flushed = root->Flush();
    if (SUCCEEDED(hr)) hr = flushed;
    // Must come before the move or the deletion below, as both work on the file by name and need
    // it closed.
    root = nullptr;  // closes the new file
    if (SUCCEEDED(hr) && !IsSaveAborted(SaveRecording)) {
      hr = MoveContainer(files, temporary, target);
    } else {
      // An aborted save also comes here. It keeps its successful result, so the caller sees no
      // error although no target file was made.
      KeepErrorInfo quiet;
      files->DeleteStorage(Bstr(temporary.c_str()));
    }
  }
  return FAILED(hr) ? ReportError(hr) : hr;
}

// Writes the system data, the mainframes and the voice and video data in that order, and stops at
// the first failure or abort. An abort returns the last successful result, so callers that must
// tell the two apart ask IsSaveAborted, as Save does.
HRESULT SZRFBaseRecording::SaveParts(ISaveRecording* request, ISaveRecordingCallback* callback,
                                     IZSSStorage* target) {
  HRESULT hr = SaveSystemStorage(request, callback, target);
  if (SUCCEEDED(hr) && !IsSaveAborted(request)) hr = SaveMainframes(request, callback, target);
  if (SUCCEEDED(hr) && !IsSaveAborted(request)) hr = SaveVoiceVideo(request, callback, target);
  return hr;
}

HRESULT SZRFBaseRecording::SaveSystemStorage(ISaveRecording* request, ISaveRecordingCallback* callback,
                                             IZSSStorage* target) {
  ComPtr<IZSSStorage> system;
  HRESULT hr = GetSystemStorage(&system);
  if (FAILED(hr)) return hr;
  const LONGLONG bytes = static_cast<LONGLONG>(model::GetStorageSize(system));
  if (!target) {
    ReportProgress(callback, SaveStatusValue_ToProcess, bytes);
    return S_OK;
  }
  ComPtr<IZSSStorage> copy;
  hr = target->CreateStorage(Bstr(u"System"), zssFlags_CreateStorageOnStream, &copy);
  if (FAILED(hr) || !copy) return FAILED(hr) ? hr : E_UNEXPECTED;
  // The request is passed along so that the copy can notice an abort.
  hr = model::CopyStorageTree(system, copy, nullptr, request);
  ReportProgress(callback, SaveStatusValue_Processed, bytes);
  return hr;
}

// Copies the pointers under the lock so that the long save runs without holding it. The recording
// still owns the mainframes, so the list is good only while they stay in place.
std::vector<SZRFMainframeBase*> SZRFBaseRecording::Mainframes() {
  std::vector<SZRFMainframeBase*> all;
  runtime::CriticalSectionGuard guard(dataLock_);
  for (const auto& mainframe : mainframes_) all.push_back(mainframe.get());
  return all;
}

HRESULT SZRFBaseRecording::SaveMainframes(ISaveRecording* request, ISaveRecordingCallback* callback,
                                          IZSSStorage* target) {
  ComPtr<IDataRecorders> recorders;
  HRESULT hr = get_Recorders(&recorders);  // every recorder exists and is loaded
  if (FAILED(hr)) return hr;
  for (SZRFMainframeBase* mainframe : Mainframes()) {
    hr = mainframe->CopyAdministration(request, callback, target);
    // An abort ends the loop with a successful result; SaveParts checks for it again before its
    // next step.
    if (FAILED(hr) || IsSaveAborted(request)) return hr;
  }
  return S_OK;
}

// Saves the recorders of mainframe m into the info shared by that mainframe. Recorders of other
// mainframes are skipped here, since each mainframe makes its own call.
HRESULT SZRFBaseRecording::SaveRecorders(LONG m, ISaveRecording* request, ISaveRecordingCallback* callback,
                                         SZRFMainframeSaveInfo* info) {
  ComPtr<IDataRecorders> built;
  HRESULT hr = get_Recorders(&built);
  if (FAILED(hr)) return hr;
  model::DataRecordersBase* recorders = GetRecorderCollection();
  for (long i = 1; recorders && i <= recorders->GetCount(); ++i) {
    auto* recorder = dynamic_cast<SZRFRecorderBase*>(recorders->GetRecorder(i));
    if (recorder == nullptr || recorder->GetMainframe() != m) continue;
    hr = recorder->SaveToStorage(request, callback, info);
    if (FAILED(hr) || IsSaveAborted(request)) return hr;
  }
  return S_OK;
}


// True if at least one segment of the request covers time t, which must already include the
// mainframe's offset. A segment that cannot be fetched is skipped, and a request whose type or
// count cannot be read selects nothing.
bool SZRFBaseRecording::IsTimeSelected(LONG m, ISaveRecording* request, double t) {
  SaveDataType dataType = SaveDataType_ContinuousAndSweep;
  LONG count = 0;
  if (FAILED(request->get_DataType(&dataType)) || FAILED(request->get_SegmentCount(&count))) return false;
  for (LONG i = 1; i <= count; ++i) {
    ComPtr<ISaveSegment> segment;
    if (FAILED(request->GetSegment(i, &segment)) || !segment) continue;
    SaveSegmentType type = static_cast<SaveSegmentType>(0);
    segment->get_SegmentType(&type);
    if (type == SaveSegmentType_Sweep && (dataType & SaveDataType_Sweep)) {
      // These starting values matter if the segment does not supply its own: sweep number 0 is
      // rejected by IsTimeInSweep, and a NaN trigger time means that it is not compared.
      LONG n = 0;
      double tt = std::nan("");
      segment->get_SweepNumber(&n);
      segment->get_SweepTriggerTime(&tt);
      if (IsTimeInSavedSweep(m, n, tt, t)) return true;
    } else if (type == SaveSegmentType_TimeArea && (dataType & SaveDataType_ContinuousAndSweep)) {
      double start = std::nan(""), end = std::nan("");
      segment->get_AreaStartTime(&start);
      segment->get_AreaEndTime(&end);
      // Both ends belong to the area. If either is still NaN the comparison is false, so an area
      // without limits selects nothing.
      if (start <= t && t <= end) return true;
    }
  }
  return false;
}

// One recorder of mainframe m whose sweep n contains t is enough, because a trigger record belongs
// to the mainframe and not to a single recorder.
bool SZRFBaseRecording::IsTimeInSavedSweep(LONG m, LONG n, double tt, double t) {
  ComPtr<IDataRecorders> built;
  if (FAILED(get_Recorders(&built))) return false;
  model::DataRecordersBase* recorders = GetRecorderCollection();
  for (long i = 1; recorders && i <= recorders->GetCount(); ++i) {
    auto* recorder = dynamic_cast<SZRFRecorderBase*>(recorders->GetRecorder(i));
    if (recorder && recorder->GetMainframe() == m && recorder->IsTimeInSweep(n, tt, t)) return true;
  }
  return false;
}

// ---- The recorder's side --------------------------------------------------------------

bool SZRFRecorderBase::IsTimeInSweep(LONG n, double tt, double t) {
  model::DataRecorderSweepsBase* sweeps = GetSweepList(DataSourceSelect_Sweeps);
  // Sweep numbers start at 1, and recorders of one mainframe may have different sweep counts, so a
  // number that is too high just means no match here.
  if (sweeps == nullptr || n < 1 || sweeps->GetCount() < n) return false;
  model::CModelPtr<model::DataRecorderSweepBase> sweep = sweeps->GetSweep(n);
  if (!sweep) return false;
  // The number alone may point to another sweep in this recorder, so a trigger time that is given
  // must match as well.
  if (!std::isnan(tt) && !MatchesSweepTriggerTime(tt, sweep)) return false;
  double start = sweep->GetTiming().start, end = sweep->GetEndTime();
  // With the ABA combiner the recorder's whole time span replaces that of the single sweep, so any
  // time within the recorder counts as saved.
  if (UseABACombiner()) {
    start = GetFirstTime();
    end = GetLastTime();
  }
  return start <= t && t <= end;
}

// Copies the recorder's administration, reports its size, and leaves the sweeps and samples to
// FillSaveInfo. Without a target storage nothing is created or copied, but the sizes are still
// added up.
HRESULT SZRFRecorder::SaveToStorage(ISaveRecording* request, ISaveRecordingCallback* callback,
                                    SZRFMainframeSaveInfo* info) {
  if (!administration_ || info == nullptr) return E_POINTER;
  ComPtr<IDataChannels> channels;
  // The channels are fetched for the side effect of building them, which FillSaveInfo relies on.
  get_Channels(&channels);  // the channels and their lists exist
  ComPtr<IZSSStorage> target;
  info->GetTargetStorage(&target);
  ComPtr<IZSSStorage> storage, administration;
  HRESULT hr = S_OK;
  if (target) {
    Bstr name;
    get_PhysicalName(&name);
    hr = target->CreateStorage(name, zssFlags_CreateStorage, &storage);
    if (SUCCEEDED(hr) && storage)
      hr = storage->CreateStorage(Bstr(kAdministration), zssFlags_CreateStorageOnStream, &administration);
    if (SUCCEEDED(hr) && !administration) hr = E_UNEXPECTED;
    if (FAILED(hr)) return hr;
  }
  int count = 0;
  hr = administration_->GetElementCount(&count);
  if (FAILED(hr)) return hr;
  LONGLONG total = 0;
  for (int i = 1; i <= count; ++i) {
    Bstr name;
    zssFlags flags{};
    LONGLONG size = 0, discarded = 0;
    hr = administration_->GetElementInfo(i, &name, &flags, &size, &discarded);
    if (FAILED(hr)) return hr;
    // The index streams are written anew for the saved items.
    if (name.View() == u"ContinuousDataInfo" || name.View() == u"SweepInfo") continue;
    if (administration) {
      hr = model::CopyStorageElement(name, administration_, administration);
      if (FAILED(hr)) return hr;
    }
    // Added outside the copy branch so that both runs arrive at the same total: streams holding 70
    // and 30 bytes give 100 to process and later 100 processed.
    total += HeldBytes(size, discarded);
  }
  ReportProgress(callback, storage ? SaveStatusValue_Processed : SaveStatusValue_ToProcess, total);
  // Both storages are null in a counting run. The reference held here is released after the walk,
  // whatever its result.
  auto* recorderInfo = new SZRFSaveInfoBase(info, storage.Get(), administration.Get());
  hr = FillSaveInfo(request, recorderInfo, callback);
  recorderInfo->Release();
  return hr;
}

}  // namespace sorv::szrf
