/*
 * Writes dialog frames and message boxes as text to a stream. Show skips a repeated frame, redraws
 * in place on a terminal and appends elsewhere. It remembers the line count because the next
 * redraw moves up that far from just below the last frame.
 */
#include "ui/text_view.h"

#include <unistd.h>

#include <algorithm>

#include "platform/utf.h"

namespace sorv::setup::ui {

TextView::TextView(std::FILE* out) : out_(out ? out : stdout), terminal_(isatty(fileno(out_)) == 1) {}

void TextView::Show(const std::string& frame) {
  if (frame == shown_) return;
  if (terminal_ && shownLines_ > 0) {
    // Up to the first line of the last frame, then overwrite it line by line.
    std::fprintf(out_, "\x1b[%zuA", shownLines_);
    std::string replaced;
    size_t start = 0;
    while (start < frame.size()) {
      size_t end = frame.find('\n', start);
      // The length includes the '\n', so the frame's final one brings start to frame.size() and
      // ends the loop.
      replaced += "\x1b[2K" + frame.substr(start, end - start + 1);
      start = end + 1;
    }
    // Lines the new frame no longer has are cleared.
    const size_t lines = static_cast<size_t>(std::count(frame.begin(), frame.end(), '\n'));
    for (size_t i = lines; i < shownLines_; ++i) replaced += "\x1b[2K\n";
    // Leaves the cursor just below the new frame: from 5 lines to 3, it went up 5, wrote 3,
    // cleared 2 and now goes up 2.
    if (shownLines_ > lines) replaced += "\x1b[" + std::to_string(shownLines_ - lines) + "A";
    std::fputs(replaced.c_str(), out_);
  } else {
    std::fputs(frame.c_str(), out_);
  }
  std::fflush(out_);
  shown_ = frame;
  shownLines_ = static_cast<size_t>(std::count(frame.begin(), frame.end(), '\n'));
}

int MessageBox(std::FILE* out, std::u16string_view text, std::u16string_view caption, int type) {
  std::FILE* to = out ? out : stdout;
  std::fprintf(to, "== %s ==\n%s\n[ OK ]\n", platform::ToUtf8(caption).c_str(), platform::ToUtf8(text).c_str());
  std::fflush(to);
  return IDOK;
}

}  // namespace sorv::setup::ui
