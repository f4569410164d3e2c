// A dialog template held as data, the way a resource script describes one:
// the dialog's caption, place and size in dialog units, style and font, and
// its controls with their ids, places, sizes, texts, images and styles.
#pragma once

#include <span>

#include "platform/types.h"

namespace sorv::setup::ui {

// Window and control styles the layer reads (the platform's values).
constexpr DWORD WS_POPUP = 0x80000000u;
constexpr DWORD WS_VISIBLE = 0x10000000u;
constexpr DWORD WS_CAPTION = 0x00C00000u;
constexpr DWORD DS_MODALFRAME = 0x00000080u;
constexpr DWORD DS_SETFONT = 0x00000040u;
constexpr DWORD DS_FIXEDSYS = 0x00000008u;
constexpr DWORD SS_LEFT = 0x00000000u;
constexpr DWORD SS_BITMAP = 0x0000000Eu;

enum class ControlKind {
  kText,    // LTEXT: a static text
  kBitmap,  // BITMAP: a static control showing a bitmap
};

struct ControlTemplate {
  ControlKind kind;
  int id;
  const char16_t* text;  // kText
  int imageId;           // kBitmap: the bitmap resource it starts with
  int x, y, cx, cy;      // dialog units
  DWORD style;           // WS_VISIBLE: shown at start
};

struct DialogTemplate {
  int id;
  const char16_t* caption;
  int x, y, cx, cy;  // dialog units
  DWORD style;
  int fontSize;  // points
  const char16_t* fontName;
  std::span<const ControlTemplate> controls;
};

}  // namespace sorv::setup::ui
