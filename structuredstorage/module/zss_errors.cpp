#include "zss_errors.h"

#include "StructuredStorage.h"
#include "runtime/error_reporting.h"

namespace sorv::zss::server {

HRESULT ReportError(HRESULT hr) noexcept { return runtime::ReportErrorInfo(hr, CLSID_ZSSFiles, IID_IZSSFiles); }

}  // namespace sorv::zss::server
