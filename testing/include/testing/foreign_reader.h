// A stand-in reader library of a foreign format (outside/readers) as tests
// use it: loaded from the tests' own folder by its DLL name, a file read
// through CreateIRecording, and its GetMuxData log and counts
// (legacy/foreign_reader.h).
#pragma once

#include <string>
#include <vector>

#include "LegacyRecording.h"
#include "legacy/foreign_reader.h"
#include "platform/atl.h"
#include "platform/module.h"

namespace sorv::testing {

class ForeignReaderLibrary {
 public:
  // Loads name ("BasZelRecording.dll"); loaded() tells whether it did.
  explicit ForeignReaderLibrary(const char16_t* name);
  ~ForeignReaderLibrary();
  ForeignReaderLibrary(const ForeignReaderLibrary&) = delete;
  ForeignReaderLibrary& operator=(const ForeignReaderLibrary&) = delete;

  bool loaded() const { return create_ != nullptr; }
  // The legacy recording of the file at path (UTF-8), null when the library
  // refuses it.
  ComPtr<LegacyRecording::IRecording> Open(const std::string& path) const;
  // CreateIRecording itself (a null path passed as null).
  IUnknown* Create(const char* path) const { return create_(path); }
  std::vector<legacy::ForeignMuxCall> MuxCalls() const;
  void ClearLog() const { clear_(); }
  int32_t Count(int32_t what) const { return count_(what); }

 private:
  HMODULE module_ = nullptr;
  legacy::CreateIRecordingFn create_ = nullptr;
  legacy::ForeignReaderMuxCallsFn calls_ = nullptr;
  legacy::ForeignReaderClearLogFn clear_ = nullptr;
  legacy::ForeignReaderCountFn count_ = nullptr;
};

}  // namespace sorv::testing
