// A stand-in reader library as tests use it (testing/foreign_reader.h).
#include "testing/foreign_reader.h"

#include <algorithm>

namespace sorv::testing {

// create_ is taken over last, once the other three exports are found, so a set create_ means that
// the whole interface is there. Open and MuxCalls call through their pointers without a check.
ForeignReaderLibrary::ForeignReaderLibrary(const char16_t* name) : module_(LoadLibraryW(name)) {
  if (module_ == nullptr) return;
  calls_ = reinterpret_cast<legacy::ForeignReaderMuxCallsFn>(
      GetProcAddress(module_, legacy::kForeignReaderMuxCallsExport));
  clear_ = reinterpret_cast<legacy::ForeignReaderClearLogFn>(
      GetProcAddress(module_, legacy::kForeignReaderClearLogExport));
  count_ = reinterpret_cast<legacy::ForeignReaderCountFn>(GetProcAddress(module_, legacy::kForeignReaderCountExport));
  auto create =
      reinterpret_cast<legacy::CreateIRecordingFn>(GetProcAddress(module_, legacy::kCreateIRecordingExport));
  if (calls_ && clear_ && count_) create_ = create;
}

// Objects obtained from Open must be released before this, because their code lives in the
// library.
ForeignReaderLibrary::~ForeignReaderLibrary() {
  if (module_) FreeLibrary(module_);
}

ComPtr<LegacyRecording::IRecording> ForeignReaderLibrary::Open(const std::string& path) const {
  ComPtr<LegacyRecording::IRecording> recording;
  // The created object arrives with one reference and QueryInterface adds another for `recording`,
  // so the first is released whether or not the query succeeds. Without an object the result is
  // null.
  IUnknown* object = create_(path.c_str());
  if (object) {
    object->QueryInterface(LegacyRecording::IID_IRecording, reinterpret_cast<void**>(&recording));
    object->Release();
  }
  return recording;
}

// The first call asks for the number of entries and the second fills the vector. At most 65536 are
// fetched, so a log of 70000 comes back cut.
std::vector<legacy::ForeignMuxCall> ForeignReaderLibrary::MuxCalls() const {
  const int32_t total = calls_(nullptr, 0);
  std::vector<legacy::ForeignMuxCall> calls(static_cast<size_t>(std::min<int32_t>(total, 65536)));
  calls_(calls.data(), static_cast<int32_t>(calls.size()));
  return calls;
}

}  // namespace sorv::testing
