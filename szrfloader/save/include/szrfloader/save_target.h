// The target file of a save: how every saver of the loader library lays a
// new file down so that a failed or aborted save never leaves one that looks
// complete. The file is made under a temporary name beside the target
// ("<target>.saving") and takes the target's name only when complete.
#pragma once

#include <string>

#include "RecordingInterface.h"
#include "RecordingWriter.h"
#include "StructuredStorage.h"
#include "platform/atl.h"

namespace sorv::szrf {

// The name a save writes under before the file is complete.
std::u16string TemporarySaveName(const std::u16string& target);

// Whether both names lead to the same file (after links), or to the same
// place when one does not exist yet.
bool SameFile(const std::u16string& a, const std::u16string& b);

// Moves a finished container (every part file) from its temporary name to
// the target. A one-part container replaces a one-part target in one step,
// so the old target stays whole until the new one is in place; otherwise the
// target's old parts are removed first (through files). S_OK, or the
// failing rename's HRESULT.
HRESULT MoveContainer(IZSSFiles* files, const std::u16string& from, const std::u16string& to);

// Sets error info of a save (source: the Save Recording class) with text;
// returns hr.
HRESULT ReportSaveError(HRESULT hr, const char16_t* text);

// Starts the outside recording writer (RWFileWriter by CLSID, OleRun,
// IRWFileWriter) and has it create path, as one part file when the request's
// flags ask for it. S_OK and *target; else the failure with error info (the
// writer's own when it set one).
HRESULT CreateWriterFile(ISaveRecording* save, const std::u16string& path, IRWRecording** target);

// Ends a save through the outside writer once its recording was let go:
// with keep, the file at temporary must open as a recording and then takes
// target's name; otherwise, or when either step fails, it is removed. S_OK,
// or the failure with error info (with keep only).
HRESULT FinishWriterFile(const std::u16string& temporary, const std::u16string& target, bool keep);

// The first failure of a save that goes on past failures, with its error
// info.
class FirstFailure {
 public:
  // Keeps hr when it is the first failure, with the thread's error info or,
  // when there is none, text. Returns hr.
  HRESULT Note(HRESULT hr, const char16_t* text);
  bool Failed() const { return FAILED(hr_); }
  HRESULT Result() const { return hr_; }
  void Clear() {
    hr_ = S_OK;
    info_ = nullptr;
  }
  // The kept failure, its error info set on the thread again; S_OK when none.
  HRESULT Restore();

 private:
  HRESULT hr_ = S_OK;
  ATL::ComPtr<IErrorInfo> info_;
};

}  // namespace sorv::szrf
