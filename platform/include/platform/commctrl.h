// The common controls' initialisation, with the platform's names. There are
// no window classes to register here: InitCommonControlsEx only checks its
// argument.
#pragma once

#include "platform/hresult.h"

typedef struct tagINITCOMMONCONTROLSEX {
  DWORD dwSize;  // sizeof(INITCOMMONCONTROLSEX)
  DWORD dwICC;   // ICC_* classes
} INITCOMMONCONTROLSEX, *LPINITCOMMONCONTROLSEX;

#define ICC_LISTVIEW_CLASSES 0x00000001u
#define ICC_TREEVIEW_CLASSES 0x00000002u
#define ICC_BAR_CLASSES 0x00000004u
#define ICC_TAB_CLASSES 0x00000008u
#define ICC_UPDOWN_CLASS 0x00000010u
#define ICC_PROGRESS_CLASS 0x00000020u
#define ICC_HOTKEY_CLASS 0x00000040u
#define ICC_ANIMATE_CLASS 0x00000080u
#define ICC_WIN95_CLASSES 0x000000FFu

// TRUE for a structure of the right size; FALSE with ERROR_INVALID_PARAMETER
// for a null pointer or another dwSize.
PLATFORM_API BOOL InitCommonControlsEx(const INITCOMMONCONTROLSEX* picce);
