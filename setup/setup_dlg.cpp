/*
 * Installs the packages on a worker thread while the dialog's thread stays free to draw.
 * OnInitDialog settles what the worker reads and starts it; the worker stores each outcome in an
 * atomic slot and posts the refresh timer, on which RefreshRows shows the pictures. Once OnTimer
 * finds the worker ended, it swaps the refresh timer for the close timer, which ends the dialog.
 */
#include "setup_dlg.h"

#include "resources.h"

namespace sorv::setup {

CSetupSZRFReaderDlg::CSetupSZRFReaderDlg(const SetupContext& context)
    : ui::CDialog(kSetupDialog, context.Clock(), context.out, Pictures()), context_(context), icon_(IDR_MAINFRAME) {
  for (auto& slot : status_) slot.store(kNotRun);
}

CSetupSZRFReaderDlg::~CSetupSZRFReaderDlg() {
  if (worker_) {
    WaitForSingleObject(worker_, INFINITE);  // the worker uses this object until it ends
    CloseHandle(worker_);
  }
  // Deleted only after the wait above, since the worker uses the service for each package it
  // installs.
  delete service_;
}

bool CSetupSZRFReaderDlg::AnyStepFailed() const {
  for (const auto& slot : status_) {
    if (slot.load() == kFailed) return true;
  }
  return false;
}

BOOL CSetupSZRFReaderDlg::OnInitDialog() {
  for (auto& slot : status_) slot.store(kNotRun);
  for (auto& label : labels_) label = nullptr;
  ui::CDialog::OnInitDialog();
  boldFont_ = GetFont();
  boldFont_.weight = ui::FW_BOLD;
  SetIcon(icon_, true);
  SetIcon(icon_, false);

  SetTimer(kRefreshTimer, kRefreshMs);
  for (int id : {IDC_BITMAP_VERSION, IDC_BITMAP_32, IDC_BITMAP_64}) GetDlgItem(id)->ShowWindow(ui::SW_HIDE);
  is64Bit_ = Is64BitWindows();
  HideX64Row();

  quiet_ = IsQuietInstall();
  service_ = new InstallerService();
  // This Enter needs one Exit: the worker's own at the end of RunInstallSteps, or the one below if
  // no thread was made.
  GetClock().Enter();  // for the worker
  worker_ = CreateThread(nullptr, 0, &InstallThreadProc, this, 0, &workerId_);
  if (!worker_) GetClock().Exit();  // no steps will run: the rows stay as they are
  SetTopMost();
  return TRUE;
}

void CSetupSZRFReaderDlg::HideX64Row() {
  if (is64Bit_) return;
  // Label tops of 24 and 40 give 16, so the height goes from 57 to 41.
  const int rowHeight = GetDlgItem(IDC_LABEL_64)->GetWindowRect().top - GetDlgItem(IDC_LABEL_32)->GetWindowRect().top;
  ui::Rect rect = GetWindowRect();
  rect.bottom -= rowHeight;
  MoveWindow(rect);
  GetDlgItem(IDC_LABEL_64)->ShowWindow(ui::SW_HIDE);
  GetDlgItem(IDC_BITMAP_64)->ShowWindow(ui::SW_HIDE);
}

DWORD WINAPI CSetupSZRFReaderDlg::InstallThreadProc(LPVOID dialog) {
  return static_cast<CSetupSZRFReaderDlg*>(dialog)->RunInstallSteps();
}

DWORD CSetupSZRFReaderDlg::RunInstallSteps() {
  ui::Clock& clock = GetClock();
  PostTimer(kRefreshTimer);
  clock.Sleep(2000);
  status_[0].store(kSucceeded);  // the dialog shows only after the version check passed
  InstallPackage(kPackage32);
  if (is64Bit_) InstallPackage(kPackage64);
  clock.Sleep(2000);
  clock.Exit();
  return 0;
}

void CSetupSZRFReaderDlg::InstallPackage(const PackageRow& row) {
  PostTimer(kRefreshTimer);
  GetClock().Sleep(2000);
  const bool installed = setup::InstallPackage(row, context_, *service_, quiet_);
  // Stored before the post, so the refresh it causes finds the new status.
  status_[row.slot].store(installed ? kSucceeded : kFailed);
  PostTimer(kRefreshTimer);
}

// A thread that could not be created counts as ended, so the dialog still closes; the zero timeout
// polls without blocking.
bool CSetupSZRFReaderDlg::WorkerEnded() const {
  return worker_ == nullptr || WaitForSingleObject(worker_, 0) == WAIT_OBJECT_0;
}

void CSetupSZRFReaderDlg::OnTimer(UINT_PTR id) {
  if (id == kRefreshTimer) {
    // A posted refresh can arrive after the timer was killed; HasTimer keeps it from starting the
    // close timer again.
    if (WorkerEnded() && HasTimer(kRefreshTimer)) {
      SetTimer(kCloseTimer, kCloseMs);
      KillTimer(kRefreshTimer);
    }
    RefreshRows();
  } else if (id == kCloseTimer) {
    KillTimer(kCloseTimer);
    EndDialog(ui::IDOK);
  }
  ui::CDialog::OnTimer(id);
}

void CSetupSZRFReaderDlg::RefreshRows() {
  const int pictures[] = {IDC_BITMAP_VERSION, IDC_BITMAP_32, IDC_BITMAP_64};
  for (int slot = 0; slot < 3; ++slot) {
    ui::CDialogItem* picture = GetDlgItem(pictures[slot]);
    const int32_t status = status_[slot].load();
    // A picture already shown is final. On a 32-bit system slot 2 stays kNotRun, which keeps the
    // 64-bit picture hidden.
    if (picture->IsWindowVisible() || status == kNotRun) continue;
    picture->SetImage(status == kSucceeded ? IDB_SUCCESS : IDB_FAILURE);
    picture->ShowWindow(ui::SW_SHOW);
  }
}

void CSetupSZRFReaderDlg::OnPaint() {
  if (IsIconic()) {
    PaintIcon(icon_);
  } else {
    ui::CDialog::OnPaint();
  }
}

ui::CtlColor CSetupSZRFReaderDlg::OnCtlColor(const ui::CDialogItem*) { return ui::CtlColor{ui::kWhite, ui::WHITE_BRUSH}; }

}  // namespace sorv::setup
