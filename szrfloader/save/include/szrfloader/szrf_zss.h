// The storage server as the SZRF reader and the savers reach it: ZSSFiles by CLSID.
#pragma once

#include "StructuredStorage.h"
#include "platform/atl.h"
#include "platform/oleauto.h"

namespace sorv::szrf {

// The stream in "System" that describes the recording.
inline constexpr OLECHAR kRecordingInfo[] = u"RecordingInfo.xml";

// A new ZSSFiles object of the storage server, created by its CLSID with
// the class context of every server kind (a server that is not in-process
// is run first). S_OK and *files, or the creation's failure and null.
HRESULT CreateZSSFiles(IZSSFiles** files);

// Whether path opens (read-only) as a container with "System" and
// "System"/"RecordingInfo.xml": what makes a file a recording. The thread's
// error info is kept.
bool HoldsRecording(IZSSFiles* files, const OLECHAR* path);

// Keeps the thread's error info as it was across a scope in which the
// storage server may report failures that are expected (opens of optional
// elements), so that the error info a caller finds is the reader's own.
class KeepErrorInfo {
 public:
  KeepErrorInfo() noexcept { GetErrorInfo(0, &saved_); }
  ~KeepErrorInfo() { SetErrorInfo(0, saved_); }
  KeepErrorInfo(const KeepErrorInfo&) = delete;
  KeepErrorInfo& operator=(const KeepErrorInfo&) = delete;

 private:
  ATL::ComPtr<IErrorInfo> saved_;
};

// flags for the open of an optional element: a missing one answers S_OK and
// no element, without the storage making an error text that would only be
// dropped (zssFlags_NoErrorReturn).
inline zssFlags QuietFlags(DWORD flags) noexcept { return static_cast<zssFlags>(flags | zssFlags_NoErrorReturn); }

}  // namespace sorv::szrf
