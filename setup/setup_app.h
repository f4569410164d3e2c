// The installer program's application: checks the system's version, then
// runs the installer's dialog, or answers --help and --dry-run.
//
// Exit codes: 0 every step that ran succeeded; 1 a step failed (a dry run:
// a package would fail before anything is started); 2 the system's version
// is too old.
#pragma once

#include <string>

#include "install_steps.h"
#include "ui/app.h"

namespace sorv::setup {

enum ExitCode { kExitSucceeded = 0, kExitStepFailed = 1, kExitOldWindows = 2 };

class CSetupSZRFReaderApp : public ui::CWinApp {
 public:
  // context: the program's surroundings (all empty in the program itself).
  explicit CSetupSZRFReaderApp(SetupContext context = SetupContext());

  // Whether the system is Windows XP with Service Pack 2 or higher; when it
  // is not, shows string 100 in a message box and sets exit code 2.
  bool CheckWindowsVersion();

 protected:
  // Initialises the common controls and the class library, then: --help
  // (anywhere in the arguments) sends ID_HELP; --dry-run prints what would
  // be done; otherwise the version check and the dialog. Returns FALSE: the
  // program ends when the dialog closes.
  BOOL InitInstance() override;
  const ui::MessageMapEntry* GetMessageMap() const override;
  std::u16string HelpText() const override;

 private:
  SetupContext context_;
};

// Prints what the installer would do, starting nothing: the version check,
// the rows, and for each package its path, whether it exists, its product
// code, whether it is installed and msiexec's exact command line. Returns the
// exit code the installer would end with before anything runs (2, 1 when a
// package would fail without msiexec, else 0).
int RunDryRun(const SetupContext& context, std::FILE* out);

}  // namespace sorv::setup
