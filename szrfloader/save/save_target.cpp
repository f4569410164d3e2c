/*
 * Brings a saved recording from a temporary name to the target's own. CreateWriterFile has the
 * outside writer make the recording; once that is filled and released, FinishWriterFile checks the
 * container and either moves it, with its part files, or deletes it. Failures travel as an HRESULT
 * with COM error info on the thread, which later calls can overwrite; FirstFailure therefore holds
 * the earliest one until Restore puts it back.
 */
#include "szrfloader/save_target.h"

#include <cstdio>
#include <filesystem>

#include "platform/com.h"
#include "platform/files.h"
#include "platform/oleauto.h"
#include "platform/utf.h"
#include "szrfloader/save_recording.h"
#include "szrfloader/szrf_zss.h"

namespace sorv::szrf {

using ATL::Bstr;
using ATL::ComPtr;

namespace {

// Part files beyond the first carry ".F" and four digits.
constexpr int kMaxPartFiles = 9999;

// Part 1 is the path itself; part 2 of "rec" is "rec.F0002". The remainder keeps the number to
// four digits, so the suffix and its terminator take 7 of the 8 chars.
std::u16string PartFileName(const std::u16string& path, int part) {
  if (part == 1) return path;
  char digits[8];
  std::snprintf(digits, sizeof digits, ".F%04d", part % 10000);
  return path + platform::ToUtf16(digits);
}

bool FileExists(const std::u16string& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// What the writer is told: the file's flags (0x40000000 for one part file).
constexpr LONG kCreateFlags = 3;
constexpr LONG kSingleFileFlag = 0x40000000;

constexpr char16_t kNoWriterText[] =
    u"Saving needs the outside recording writer (class {8098371E-98AD-01DC-BEF3-21B9A51D6B3E}), which could not "
    u"be started.";
constexpr char16_t kNoFileText[] = u"The outside recording writer could not create the target file.";
constexpr char16_t kMoveText[] = u"The saved file could not take the target file's name.";
constexpr char16_t kUnfinishedText[] = u"The outside recording writer did not finish the target file.";

HRESULT Report(HRESULT hr, const char16_t* text) {
  return AtlReportError(CLSID_SaveRecording, text, IID_ISaveRecording, hr);
}

}  // namespace

// Appending keeps the temporary file in the target's folder, so the final move is a rename.
std::u16string TemporarySaveName(const std::u16string& target) { return target + u".saving"; }

bool SameFile(const std::u16string& a, const std::u16string& b) {
  std::error_code error;
  const std::filesystem::path pa(platform::ToUtf8(a)), pb(platform::ToUtf8(b));
  // Two existing files are compared by identity, so different spellings or links of one file
  // match; a target not yet made can only be compared by its normalized path.
  if (std::filesystem::exists(pa, error) && std::filesystem::exists(pb, error))
    return std::filesystem::equivalent(pa, pb, error);
  return std::filesystem::weakly_canonical(pa, error) == std::filesystem::weakly_canonical(pb, error);
}

HRESULT MoveContainer(IZSSFiles* files, const std::u16string& from, const std::u16string& to) {
  if (!FileExists(PartFileName(from, 2)) && !FileExists(PartFileName(to, 2))) {
    if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return HRESULT_FROM_WIN32(GetLastError());
    return S_OK;
  }
  // Old parts go first: if the target had three and the new container has two, the old ".F0003"
  // would otherwise stay beside them. The result is not checked; the moves below report their own
  // failures.
  if (FileExists(to)) {
    KeepErrorInfo quiet;
    files->DeleteStorage(Bstr(to.c_str()));
  }
  for (int part = 1; part <= kMaxPartFiles; ++part) {
    const std::u16string source = PartFileName(from, part);
    if (!FileExists(source)) break;
    if (!MoveFileExW(source.c_str(), PartFileName(to, part).c_str(), MOVEFILE_REPLACE_EXISTING))
      return HRESULT_FROM_WIN32(GetLastError());
  }
  return S_OK;
}

HRESULT ReportSaveError(HRESULT hr, const char16_t* text) { return Report(hr, text); }

HRESULT CreateWriterFile(ISaveRecording* save, const std::u16string& path, IRWRecording** target) {
  *target = nullptr;
  ComPtr<IUnknown> object;
  HRESULT hr =
      CoCreateInstance(CLSID_RWFileWriter, nullptr, CLSCTX_ALL, IID_IUnknown, reinterpret_cast<void**>(&object));
  if (SUCCEEDED(hr) && !object) hr = E_UNEXPECTED;
  if (SUCCEEDED(hr)) hr = OleRun(object);
  ComPtr<IRWFileWriter> writer;
  if (SUCCEEDED(hr)) hr = object->QueryInterface(IID_IRWFileWriter, reinterpret_cast<void**>(&writer));
  if (FAILED(hr)) return Report(hr, kNoWriterText);
  SaveRecordingFlags flags = SaveRecordingFlags_Default;
  save->get_Flags(&flags);
  const LONG create = kCreateFlags | ((flags & SaveRecordingFlags_SingleFile) ? kSingleFileFlag : 0);
  // Clears what earlier calls left, so that error info found after a failure belongs to this
  // creation.
  SetErrorInfo(0, nullptr);
  ComPtr<IRWRecording> made;
  hr = writer->CreateRecording(Bstr(path.c_str()), create, &made);
  if (SUCCEEDED(hr) && !made) hr = E_POINTER;
  if (FAILED(hr)) {
    ComPtr<IErrorInfo> info;
    if (GetErrorInfo(0, &info) == S_OK && info) {
      // GetErrorInfo takes the object off the thread, so it is put back for the caller.
      SetErrorInfo(0, info);
      return hr;
    }
    return Report(hr, kNoFileText);
  }
  *target = made.Detach();
  return S_OK;
}

HRESULT FinishWriterFile(const std::u16string& temporary, const std::u16string& target, bool keep) {
  ComPtr<IZSSFiles> files;
  const HRESULT made = CreateZSSFiles(&files);
  HRESULT hr = S_OK;
  // The writer's release answers nothing: a file it could not finish is
  // found by opening it as a recording before it takes the target's name.
  if (keep && SUCCEEDED(made) && !HoldsRecording(files, temporary.c_str())) {
    SetErrorInfo(0, nullptr);
    hr = Report(E_FAIL, kUnfinishedText);
  } else if (keep) {
    hr = SUCCEEDED(made) ? MoveContainer(files, temporary, target) : made;
    if (FAILED(hr)) Report(hr, kMoveText);
  }
  if ((!keep || FAILED(hr)) && files) {
    KeepErrorInfo quiet;
    files->DeleteStorage(Bstr(temporary.c_str()));
  }
  return hr;
}

// Keeps the first failure and returns hr unchanged, so that a call can be wrapped in it. Later
// failures, such as those of cleaning up, do not replace it. A failure without error info gets one
// made from text.
HRESULT FirstFailure::Note(HRESULT hr, const char16_t* text) {
  if (FAILED(hr) && SUCCEEDED(hr_)) {
    hr_ = hr;
    info_ = nullptr;
    if (GetErrorInfo(0, &info_) != S_OK || !info_) {
      Report(hr, text);
      GetErrorInfo(0, &info_);
    }
  }
  return hr;
}

HRESULT FirstFailure::Restore() {
  if (SUCCEEDED(hr_)) return S_OK;
  SetErrorInfo(0, info_);
  return hr_;
}

}  // namespace sorv::szrf
