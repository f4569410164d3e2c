// The error raiser of the legacy library.
#include "model/recording_error.h"

#include "platform/atl.h"
#include "platform/messages.h"
#include "platform/module.h"

namespace sorv::legacy {

// Builds the code from id before anything else, so an early return inside the guarded lambda loses
// only the error info: id 10300 (0x283C) still gives 0x8004283C.
HRESULT RaiseRecordingError(UINT id, REFIID iid) noexcept {
  const HRESULT code = RecordingErrorCode(id);
  ATL::ComGuard([&] {
    std::u16string text = platform::LoadStringText(PlatformGetCurrentModule(), id).value_or(u"Unknown Error");
    // A longer text is cut to 1023 UTF-16 units; data() stays null-terminated, which
    // SetDescription relies on.
    if (text.size() > 1023) text.resize(1023);
    ATL::ComPtr<ICreateErrorInfo> create;
    if (FAILED(CreateErrorInfo(&create)) || !create) return;
    create->SetGUID(iid);
    create->SetSource(const_cast<LPOLESTR>(u"Zelmora Technologies Recording Definition"));
    create->SetDescription(text.data());
    ATL::ComPtr<IErrorInfo> info;
    if (SUCCEEDED(create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info))) && info)
      SetErrorInfo(0, info);
  });
  return code;
}

}  // namespace sorv::legacy
