// SetupSZRFReader: installs the SZRF reader packages that lie beside it
// (setup_app.h).
#include "setup_app.h"

namespace {
// The program's one application object.
sorv::setup::CSetupSZRFReaderApp theApp;
}  // namespace

int main() { return sorv::setup::ui::CWinApp::Current()->Run(); }
