/*
 * Runs a modal dialog on one thread and draws it as lines of text. The constructor turns the
 * template into controls. DoModal then loops: Dispatch hands posted ids and due timers to OnTimer,
 * OnPaint draws the result, and the clock sleeps until the next deadline. Only the posted queue is
 * locked, since PostTimer may come from another thread.
 */
#include "ui/dialog.h"

#include <algorithm>

#include "platform/utf.h"

namespace sorv::setup::ui {

// A null text becomes an empty string, and an image id counts only for a bitmap control.
CDialogItem::CDialogItem(const ControlTemplate& control)
    : id_(control.id),
      kind_(control.kind),
      text_(control.text ? control.text : u""),
      image_(control.kind == ControlKind::kBitmap ? control.imageId : 0),
      visible_((control.style & WS_VISIBLE) != 0),
      rect_{control.x, control.y, control.x + control.cx, control.y + control.cy} {}

CDialog::CDialog(const DialogTemplate& dialogTemplate, Clock& clock, std::FILE* out,
                 std::map<int, std::u16string> pictures)
    : caption_(dialogTemplate.caption),
      rect_{dialogTemplate.x, dialogTemplate.y, dialogTemplate.x + dialogTemplate.cx,
            dialogTemplate.y + dialogTemplate.cy},
      font_{dialogTemplate.fontName, dialogTemplate.fontSize, 400},
      clock_(clock),
      view_(out),
      pictures_(std::move(pictures)) {
  for (const ControlTemplate& control : dialogTemplate.controls) items_.emplace_back(control);
}

CDialog::~CDialog() = default;

INT_PTR CDialog::DoModal() {
  // Cleared here, so an EndDialog made before this call has no effect, while one made in
  // OnInitDialog skips the loop after a single paint.
  ended_ = false;
  clock_.Enter();
  OnInitDialog();
  OnPaint();
  while (!ended_) {
    const uint64_t next = Dispatch();
    OnPaint();
    if (!ended_) clock_.SleepUntil(next, &bell_);
  }
  clock_.Exit();
  return result_;
}

uint64_t CDialog::Dispatch() {
  // Posted messages first, as the platform's queue hands them out before
  // the timers.
  for (;;) {
    UINT_PTR id = 0;
    {
      // The lock covers only the queue: it is released before OnTimer runs, because a handler that
      // calls PostTimer locks the same mutex.
      std::lock_guard lock(postLock_);
      if (posted_.empty()) break;
      id = posted_.front();
      posted_.pop_front();
    }
    OnTimer(id);
    if (ended_) return Clock::kForever;
  }
  // Each due timer fires once; one that fell behind is not repeated.
  const uint64_t now = clock_.NowMs();
  // Ids are collected first because handlers may set or kill timers, and erasing one would
  // invalidate an iterator standing on it.
  std::vector<UINT_PTR> due;
  for (const auto& [id, timer] : timers_) {
    if (timer.dueMs <= now) due.push_back(id);
  }
  for (UINT_PTR id : due) {
    auto it = timers_.find(id);
    if (it == timers_.end()) continue;  // killed by an earlier handler
    // Rearmed before the handler, so that its own SetTimer or KillTimer has the last word. Counted
    // from now: a 100 ms timer due at 500 and handled at 730 is next due at 830.
    it->second.dueMs = now + it->second.elapseMs;
    OnTimer(id);
    if (ended_) return Clock::kForever;
  }
  uint64_t next = Clock::kForever;
  for (const auto& [id, timer] : timers_) next = std::min(next, timer.dueMs);
  return next;
}

void CDialog::EndDialog(INT_PTR result) {
  result_ = result;
  ended_ = true;
}

UINT_PTR CDialog::SetTimer(UINT_PTR id, UINT elapseMs) {
  timers_[id] = Timer{elapseMs, clock_.NowMs() + elapseMs};
  return id;
}

BOOL CDialog::KillTimer(UINT_PTR id) { return timers_.erase(id) != 0 ? TRUE : FALSE; }

void CDialog::PostTimer(UINT_PTR id) {
  {
    std::lock_guard lock(postLock_);
    posted_.push_back(id);
  }
  clock_.Ring(bell_);
}

CDialogItem* CDialog::GetDlgItem(int id) {
  // items_ is filled only in the constructor, so the pointer lasts as long as the dialog; with
  // duplicate ids the first wins.
  for (CDialogItem& item : items_) {
    if (item.GetDlgCtrlID() == id) return &item;
  }
  return nullptr;
}

void CDialog::MoveWindow(const Rect& rect) { rect_ = rect; }

void CDialog::SetIconic(bool iconic) {
  iconic_ = iconic;
  OnPaint();
}

void CDialog::OnPaint() { PaintRows(); }

void CDialog::PaintRows() {
  // Rows: visible controls whose vertical extents overlap share a line;
  // lines go top to bottom, controls on a line left to right. A hidden
  // picture keeps its place on a shown row.
  std::vector<const CDialogItem*> order;
  for (const CDialogItem& item : items_) order.push_back(&item);
  std::stable_sort(order.begin(), order.end(), [](const CDialogItem* a, const CDialogItem* b) {
    return a->GetWindowRect().top < b->GetWindowRect().top;
  });
  std::string frame = "== " + platform::ToUtf8(caption_) + " ==\n";
  for (size_t i = 0; i < order.size();) {
    std::vector<const CDialogItem*> row{order[i]};
    int bottom = order[i]->GetWindowRect().bottom;
    size_t j = i + 1;
    // The extent grows with each control taken: with spans 10-18, 16-30 and 28-36, the third joins
    // the line through the second although it misses the first.
    for (; j < order.size() && order[j]->GetWindowRect().top < bottom; ++j) {
      row.push_back(order[j]);
      bottom = std::max(bottom, order[j]->GetWindowRect().bottom);
    }
    i = j;
    std::stable_sort(row.begin(), row.end(), [](const CDialogItem* a, const CDialogItem* b) {
      return a->GetWindowRect().left < b->GetWindowRect().left;
    });
    bool shown = false;
    std::string line = " ";
    for (const CDialogItem* item : row) {
      std::u16string text;
      if (item->Kind() == ControlKind::kText) {
        if (!item->IsWindowVisible()) continue;
        text = item->Text();
      } else {
        auto picture = pictures_.find(item->Image());
        text = picture != pictures_.end() ? picture->second : u"[?]";
        // Blanks of the same length keep what stands to its right in place.
        if (!item->IsWindowVisible()) text.assign(text.size(), u' ');
      }
      shown = shown || item->IsWindowVisible();
      line += " " + platform::ToUtf8(text);
    }
    if (shown) frame += line + "\n";
  }
  lastPaint_ = frame;
  view_.Show(frame);
}

void CDialog::PaintIcon(int icon) {
  // Where the platform would draw it: centred in the client area.
  const int x = rect_.Width() / 2, y = rect_.Height() / 2;
  lastPaint_ = "== " + platform::ToUtf8(caption_) + " == (minimised: icon " + std::to_string(icon) + " at " +
               std::to_string(x) + "," + std::to_string(y) + ")\n";
  view_.Show(lastPaint_);
}

}  // namespace sorv::setup::ui
