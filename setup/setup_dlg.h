// The installer's dialog: one row per step (the version check, the 32-bit
// package and, on a 64-bit system, the 64-bit one), each shown with its
// success or failure picture once its step has run. A worker thread runs the
// steps; the dialog closes itself two seconds after the worker ends.
//
// Threads: the dialog's thread runs the handlers; the worker
// (InstallThreadProc) writes the status slots and posts refreshes
// (PostTimer). The slots are atomic; nothing else is shared, and the worker
// reads only what OnInitDialog fixed before starting it.
#pragma once

#include <atomic>
#include <cstdint>

#include "install_steps.h"
#include "platform/sync.h"
#include "ui/dialog.h"

namespace sorv::setup {

class CSetupSZRFReaderDlg : public ui::CDialog {
 public:
  static constexpr int kSlots = 10;
  static constexpr int32_t kNotRun = -1;
  static constexpr int32_t kFailed = 0;
  static constexpr int32_t kSucceeded = 1;

  explicit CSetupSZRFReaderDlg(const SetupContext& context);
  ~CSetupSZRFReaderDlg() override;

  // A step's status (kNotRun, kFailed, kSucceeded). Any thread.
  int32_t Status(int slot) const { return status_[slot].load(); }
  // Whether a step that ran failed: the program's exit code is then 1.
  bool AnyStepFailed() const;
  // The bold copy of the dialog's font (made, not given to the labels).
  const ui::Font& BoldFont() const { return boldFont_; }
  // What the platform asks for while a minimised dialog is dragged.
  int OnQueryDragIcon() const { return icon_; }
  // The colours of any control or of the dialog: white.
  ui::CtlColor OnCtlColor(const ui::CDialogItem* item) override;

 protected:
  BOOL OnInitDialog() override;
  void OnTimer(UINT_PTR id) override;
  // Minimised: the icon, centred; else the rows.
  void OnPaint() override;

 private:
  // On a 32-bit system: the dialog loses the height of one row, and the
  // 64-bit row's label and picture are hidden.
  void HideX64Row();
  static DWORD WINAPI InstallThreadProc(LPVOID dialog);
  // The worker's steps.
  DWORD RunInstallSteps();
  // One package's row: refresh, pause, install, record.
  void InstallPackage(const PackageRow& row);
  // Shows the picture of each hidden row whose step has run.
  void RefreshRows();
  bool WorkerEnded() const;

  const SetupContext& context_;
  std::atomic<int32_t> status_[kSlots];
  ui::CDialogItem* labels_[kSlots] = {};  // prepared, never filled
  ui::Font boldFont_;
  int icon_;
  bool is64Bit_ = false;   // fixed before the worker starts
  bool quiet_ = false;     // fixed before the worker starts
  InstallerService* service_ = nullptr;  // the worker's
  HANDLE worker_ = nullptr;
  DWORD workerId_ = 0;
};

}  // namespace sorv::setup
