// A modal dialog of our own, in place of the class library's: made from a
// template held as data, with controls that can be shown, hidden, moved and
// given an image; timers and posted messages delivered by the dialog's
// message loop on the thread that runs DoModal; and drawn as text on an
// output stream (text_view.h), where the windowing system would paint it.
//
// Painting: after every message or timer it handles, the loop paints
// (OnPaint); the view writes a frame only when it differs from the last one.
//
// Threads: everything but PostTimer and the clock runs on the dialog's
// thread (the one in DoModal, or before it the one that made the dialog).
#pragma once

#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ui/clock.h"
#include "ui/dialog_template.h"
#include "ui/text_view.h"

namespace sorv::setup::ui {

// A rectangle in dialog units.
struct Rect {
  int left = 0, top = 0, right = 0, bottom = 0;
  int Height() const { return bottom - top; }
  int Width() const { return right - left; }
};

// A font as the dialog describes it (no glyphs are ever drawn here).
struct Font {
  std::u16string faceName;
  int height = 0;  // points
  int weight = 400;  // FW_NORMAL; FW_BOLD is 700
};

constexpr int FW_BOLD = 700;
constexpr int SW_HIDE = 0;
constexpr int SW_SHOW = 5;
constexpr DWORD WHITE_BRUSH = 0;  // the stock object's index
constexpr DWORD kWhite = 0x00FFFFFF;  // COLORREF

// What OnCtlColor answers for a control or the dialog: a background colour
// and a brush (a stock object's index).
struct CtlColor {
  DWORD background = 0;
  DWORD brush = 0;
};

// One control of a dialog.
class CDialogItem {
 public:
  CDialogItem(const ControlTemplate& control);

  int GetDlgCtrlID() const { return id_; }
  ControlKind Kind() const { return kind_; }
  const std::u16string& Text() const { return text_; }
  // The bitmap resource shown (kBitmap), as STM_SETIMAGE with IMAGE_BITMAP
  // sets it; 0 for none.
  int Image() const { return image_; }
  void SetImage(int bitmapId) { image_ = bitmapId; }
  bool IsWindowVisible() const { return visible_; }
  void ShowWindow(int command) { visible_ = command != SW_HIDE; }
  Rect GetWindowRect() const { return rect_; }

 private:
  int id_;
  ControlKind kind_;
  std::u16string text_;
  int image_;
  bool visible_;
  Rect rect_;
};

class CDialog {
 public:
  // out: where the dialog is drawn (stdout when null); clock: where its
  // timers run.
  CDialog(const DialogTemplate& dialogTemplate, Clock& clock, std::FILE* out,
          std::map<int, std::u16string> pictures);
  virtual ~CDialog();
  CDialog(const CDialog&) = delete;
  CDialog& operator=(const CDialog&) = delete;

  // Calls OnInitDialog, then delivers timers and posted messages on this
  // thread until EndDialog. Returns the EndDialog result.
  INT_PTR DoModal();
  // Ends the loop after the message being handled.
  void EndDialog(INT_PTR result);

  // Timer `id` every `elapseMs` (again with a new period when it exists).
  // Returns id.
  UINT_PTR SetTimer(UINT_PTR id, UINT elapseMs);
  // FALSE when there is no such timer.
  BOOL KillTimer(UINT_PTR id);
  bool HasTimer(UINT_PTR id) const { return timers_.count(id) != 0; }
  // Any thread: has OnTimer(id) called on the dialog's thread, ahead of
  // the timers that are due.
  void PostTimer(UINT_PTR id);

  // The control with that id, null when there is none.
  CDialogItem* GetDlgItem(int id);
  const std::vector<CDialogItem>& Items() const { return items_; }

  const std::u16string& Caption() const { return caption_; }
  Rect GetWindowRect() const { return rect_; }
  void MoveWindow(const Rect& rect);
  // Makes the dialog top-most, keeping its place and size.
  void SetTopMost() { topMost_ = true; }
  bool IsTopMost() const { return topMost_; }
  // Minimised; nothing minimises it here but a test.
  bool IsIconic() const { return iconic_; }
  void SetIconic(bool iconic);
  const Font& GetFont() const { return font_; }
  // The big and the small icon (resource ids).
  void SetIcon(int icon, bool big) { (big ? bigIcon_ : smallIcon_) = icon; }
  int GetIcon(bool big) const { return big ? bigIcon_ : smallIcon_; }
  Clock& GetClock() { return clock_; }
  // What painting drew last: the dialog's rows, or the icon when minimised.
  const std::string& LastPaint() const { return lastPaint_; }

 protected:
  // Handlers, called on the dialog's thread.
  // Once, before the loop; TRUE as the platform's dialogs return.
  virtual BOOL OnInitDialog() { return TRUE; }
  virtual void OnTimer(UINT_PTR id) {}
  // Paints: the default draws the dialog as text.
  virtual void OnPaint();
  // The colours of a control (null: the dialog itself).
  virtual CtlColor OnCtlColor(const CDialogItem* item) { return CtlColor{}; }

  // Draws the dialog's rows as text and remembers the frame.
  void PaintRows();
  // Draws the icon centred in the dialog, as a minimised dialog shows it.
  void PaintIcon(int icon);

 private:
  // Calls the handlers of what is due; returns the next deadline.
  uint64_t Dispatch();

  std::u16string caption_;
  Rect rect_;
  Font font_;
  std::vector<CDialogItem> items_;
  Clock& clock_;
  TextView view_;
  std::map<int, std::u16string> pictures_;
  bool topMost_ = false;
  bool iconic_ = false;
  int bigIcon_ = 0;
  int smallIcon_ = 0;
  std::string lastPaint_;

  struct Timer {
    UINT elapseMs;
    uint64_t dueMs;
  };
  std::map<UINT_PTR, Timer> timers_;
  bool ended_ = false;
  INT_PTR result_ = 0;

  // Posted messages: guarded by postLock_; the doorbell by the clock.
  std::mutex postLock_;
  std::deque<UINT_PTR> posted_;
  Doorbell bell_;
};

}  // namespace sorv::setup::ui
