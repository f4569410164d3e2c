// The program's resources: ids, the dialog template, the string table, the
// pictures, the icon, the manifest and the file version.
#pragma once

#include <map>
#include <string>

#include "platform/types.h"
#include "ui/dialog_template.h"

namespace sorv::setup {

constexpr int IDR_MAINFRAME = 128;  // the dialog's icon
constexpr int IDB_FAILURE = 130;    // the failure picture
constexpr int IDB_SUCCESS = 131;    // the success picture
constexpr int IDD_SETUPSZRFREADER_DIALOG = 136;
constexpr UINT IDS_REQUIRES_XP_SP2 = 100;

// The rows: a picture and a label each.
constexpr int IDC_BITMAP_VERSION = 1003;
constexpr int IDC_BITMAP_32 = 1004;
constexpr int IDC_BITMAP_64 = 1005;
constexpr int IDC_LABEL_32 = 1006;
constexpr int IDC_LABEL_64 = 1007;
constexpr int IDC_LABEL_VERSION = 1008;

// The dialog's timers.
constexpr UINT_PTR kRefreshTimer = 4660;  // every 200 ms: the rows
constexpr UINT kRefreshMs = 200;
constexpr UINT_PTR kCloseTimer = 22136;   // once, 2000 ms after the worker ended
constexpr UINT kCloseMs = 2000;

// The file version; its third part is the build number.
constexpr char16_t kFileVersion[] = u"7.20.18075.1511";
constexpr int kBuildNumber = 18075;

// Dialog 136.
extern const ui::DialogTemplate kSetupDialog;

// The text each picture is drawn as.
std::map<int, std::u16string> Pictures();

// The application manifest: the execution level it asks for and DPI
// awareness (kept as the program's data; nothing here elevates).
extern const char kManifest[];

}  // namespace sorv::setup
