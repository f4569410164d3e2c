// Notices to the host and thread names.
#include "model/host_notice.h"

#include <string>

#include "platform/atl.h"
#include "platform/messages.h"
#include "platform/module.h"
#include "runtime/error_reporting.h"
#include "runtime/thread_name.h"

namespace sorv::legacy {

// Forwards loader messages and thread names to the runtime layer. A message is looked up in the
// module's string table, dropped when missing or empty, and cut to 1023 UTF-16 units before it is
// posted.
void PostLoaderMessage(UINT id) noexcept {
  ATL::ComGuard([&] {
    std::optional<std::u16string> text = platform::LoadStringText(PlatformGetCurrentModule(), id);
    if (!text || text->empty()) return;
    if (text->size() > 1023) text->resize(1023);
    runtime::PostHostMessage(text->c_str(), true, u"ZRFLoader");
  });
}

void SetDebuggerThreadName(DWORD threadId, const char* name) noexcept { runtime::SetThreadName(threadId, name); }

}  // namespace sorv::legacy
