// The legacy library's own errors: HRESULT 0x80040000 | string id, with COM
// error info whose description is the string of the module's string table.
#pragma once

#include "platform/guid.h"
#include "platform/hresult.h"
#include "platform/types.h"

namespace sorv::legacy {

// String ids of the error texts (the module's string table).
inline constexpr UINT kErrorIndexOutOfRange = 10001;
inline constexpr UINT kErrorCannotBeReviewed = 10100;
inline constexpr UINT kErrorReadOnly = 10101;
inline constexpr UINT kErrorDeleted = 10102;
inline constexpr UINT kErrorTimeOutOfRange = 10103;
inline constexpr UINT kErrorDataNotAvailable = 10104;
inline constexpr UINT kErrorInvalidChannelInfo = 10200;
inline constexpr UINT kErrorInvalidNormSetIndex = 10201;
inline constexpr UINT kErrorNoHorizontalNormSets = 10202;
inline constexpr UINT kErrorBitNumberOutOfRange = 10300;
inline constexpr UINT kErrorEventChannel = 10301;
inline constexpr UINT kErrorNoVerticalNormSets = 10302;
inline constexpr UINT kErrorNoSamples = 10400;
// The notice of the ZRF reader for a file that did not come through the
// acquisition system's recording manager.
inline constexpr UINT kNoticeNotTransferred = 101;

// The HRESULT of string id.
constexpr HRESULT RecordingErrorCode(UINT id) { return static_cast<HRESULT>(0x80040000u | id); }

// Sets the thread's error info (GUID iid, source "Zelmora Technologies
// Recording Definition", description string id of this module's string
// table, "Unknown Error" when it has none) and returns
// RecordingErrorCode(id). Any thread; never fails (without memory for the
// error info the code is still returned).
HRESULT RaiseRecordingError(UINT id, REFIID iid) noexcept;

}  // namespace sorv::legacy
