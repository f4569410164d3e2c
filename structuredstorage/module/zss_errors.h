// COM error info of the storage server. Texts come from the servers' shared
// error reporting (runtime/error_reporting.h): the message library
// sorvErrorMsg beside this module, in the language "LanguageID" names.
//
// Every function may be called from any thread.
#pragma once

#include "platform/types.h"

namespace sorv::zss::server {

// Reports hr as the calling thread's COM error info and returns it. S_OK is
// returned untouched. Error info the thread already holds for hr (its help
// context is hr: an earlier, more specific report of the same failure) stays
// as it is. Otherwise new error info: interface IZSSFiles, source the ProgID
// of ZSSFiles, help context hr, help file "No help file available.",
// description the text of hr (empty when there is none).
HRESULT ReportError(HRESULT hr) noexcept;

}  // namespace sorv::zss::server
