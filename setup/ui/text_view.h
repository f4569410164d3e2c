// Text output in place of the windowing system: frames of a dialog drawn as
// lines of text, and message boxes.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace sorv::setup::ui {

// Where a dialog's frames go. On a terminal each frame replaces the one
// before it in place; elsewhere (a file, a pipe) frames are appended, each
// only when it differs from the last. One thread at a time.
class TextView {
 public:
  // out null: standard output.
  explicit TextView(std::FILE* out);
  // Shows a frame of whole lines (each ending with '\n').
  void Show(const std::string& frame);
  std::FILE* Out() const { return out_; }

 private:
  std::FILE* out_;
  bool terminal_;
  std::string shown_;
  size_t shownLines_ = 0;
};

constexpr int MB_OK = 0;
constexpr int IDOK = 1;

// Writes a message box: its caption, its text and its OK button, and returns
// at once with the button's id (IDOK): there is nobody to press it here.
int MessageBox(std::FILE* out, std::u16string_view text, std::u16string_view caption, int type);

}  // namespace sorv::setup::ui
