/*
 * Runs the application object through its start and end, and sends commands to the handlers of the
 * map that the derived class supplies. Run goes on to ExitInstance whatever InitInstance returned.
 */
#include "ui/app.h"

#include <atomic>

#include "platform/utf.h"
#include "ui/text_view.h"

namespace sorv::setup::ui {

namespace {
std::atomic<CWinApp*> g_current{nullptr};
const MessageMapEntry kNoEntries[] = {{0, nullptr}};
}  // namespace

CWinApp::CWinApp(const char16_t* appName) : appName_(appName ? appName : u"") {
  CWinApp* none = nullptr;
  // The exchange succeeds only while the slot is null, so a second object leaves the first in
  // place.
  g_current.compare_exchange_strong(none, this);
}

CWinApp::~CWinApp() {
  CWinApp* self = this;
  // Clears the slot only if this object holds it.
  g_current.compare_exchange_strong(self, nullptr);
}

CWinApp* CWinApp::Current() { return g_current.load(); }

int CWinApp::Run() {
  InitInstance();
  return ExitInstance();
}

bool CWinApp::OnCmdMsg(UINT id) {
  for (const MessageMapEntry* entry = GetMessageMap(); entry && entry->id != 0; ++entry) {
    if (entry->id == id) {
      (this->*entry->handler)();
      return true;
    }
  }
  return false;
}

const MessageMapEntry* CWinApp::GetMessageMap() const { return kNoEntries; }

int CWinApp::MessageBox(std::u16string_view text) { return ui::MessageBox(out_, text, appName_, MB_OK); }

void CWinApp::OnHelp() {
  std::fputs(platform::ToUtf8(HelpText()).c_str(), out_);
  std::fflush(out_);
}

}  // namespace sorv::setup::ui
