/*
 * Supplies the dialog's layout, its pictures, the version message and the manifest as constant
 * data. Code reaches the items by the ids in resources.h, so an id used here has to match the one
 * the dialog and the application look up.
 */
#include "resources.h"

#include "platform/locale_ids.h"
#include "platform/resources.h"

namespace sorv::setup {

namespace {

using ui::ControlKind;
using ui::ControlTemplate;

// Rows lie 16 units apart (label tops 8, 24, 40); HideX64Row measures the last gap to shorten the
// dialog. The images named here are only initial: OnInitDialog hides the pictures, and RefreshRows
// sets the real image before it shows one.
constexpr ControlTemplate kControls[] = {
    {ControlKind::kText, IDC_LABEL_VERSION, u"Checking Windows Version", 0, 28, 8, 141, 8, ui::SS_LEFT | ui::WS_VISIBLE},
    {ControlKind::kText, IDC_LABEL_32, u"Installing 32 bits SZRF Reader", 0, 28, 24, 141, 8,
     ui::SS_LEFT | ui::WS_VISIBLE},
    {ControlKind::kText, IDC_LABEL_64, u"Installing 64 bits SZRF Reader", 0, 28, 40, 141, 8,
     ui::SS_LEFT | ui::WS_VISIBLE},
    {ControlKind::kBitmap, IDC_BITMAP_VERSION, nullptr, IDB_FAILURE, 7, 7, 11, 10, ui::SS_BITMAP | ui::WS_VISIBLE},
    {ControlKind::kBitmap, IDC_BITMAP_32, nullptr, IDB_SUCCESS, 7, 23, 11, 10, ui::SS_BITMAP | ui::WS_VISIBLE},
    {ControlKind::kBitmap, IDC_BITMAP_64, nullptr, IDB_FAILURE, 7, 39, 11, 10, ui::SS_BITMAP | ui::WS_VISIBLE},
};

// The string table, in English for every language.
constexpr PlatformStringEntry kStrings[] = {
    {MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL), IDS_REQUIRES_XP_SP2,
     u"This version of Sorvana requires Windows XP with Service Pack 2 or higher installed.\n"
     u"Install the latest Windows XP Service Pack before starting the Sorvana installation."},
};

}  // namespace

// The height of 57 leaves 9 units under the last label (40 + 8 = 48); without the 64-bit row, 41
// leaves the same 9 under 32.
const ui::DialogTemplate kSetupDialog = {
    IDD_SETUPSZRFREADER_DIALOG,
    u"Setup SZRF Reader",
    20,
    20,
    176,
    57,
    ui::WS_POPUP | ui::WS_VISIBLE | ui::WS_CAPTION | ui::DS_MODALFRAME | ui::DS_SETFONT | ui::DS_FIXEDSYS,
    8,
    u"MS Shell Dlg",
    kControls,
};

// Both texts are six characters wide, so a row's label starts in the same column whichever is
// drawn.
std::map<int, std::u16string> Pictures() { return {{IDB_FAILURE, u"[FAIL]"}, {IDB_SUCCESS, u"[ OK ]"}}; }

const char kManifest[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<assembly xmlns=\"urn:schemas-microsoft-com:asm.v1\" manifestVersion=\"1.0\">\n"
    "  <trustInfo xmlns=\"urn:schemas-microsoft-com:asm.v3\">\n"
    "    <security><requestedPrivileges>\n"
    "      <requestedExecutionLevel level=\"requireAdministrator\" uiAccess=\"false\"/>\n"
    "    </requestedPrivileges></security>\n"
    "  </trustInfo>\n"
    "  <application xmlns=\"urn:schemas-microsoft-com:asm.v3\">\n"
    "    <windowsSettings><dpiAware xmlns=\"http://schemas.microsoft.com/SMI/2005/WindowsSettings\">true</dpiAware>"
    "</windowsSettings>\n"
    "  </application>\n"
    "</assembly>\n";

}  // namespace sorv::setup

// The program's string table, for LoadStringW on the main program.
PLATFORM_MODULE_STRINGS(sorv::setup::kStrings)
