// The application and dialog layer on its own: timers and posted messages
// on the dialog's thread, the rows drawn as text, the message box and the
// message map.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/sync.h"
#include "setup_fixture.h"
#include "simulated_clock.h"
#include "ui/app.h"
#include "ui/dialog.h"

namespace sorv::setup::testing {
namespace {

using namespace sorv::setup::ui;

constexpr ControlTemplate kControls[] = {
    {ControlKind::kText, 11, u"First row", 0, 20, 4, 80, 8, WS_VISIBLE},
    {ControlKind::kBitmap, 21, nullptr, 7, 4, 3, 10, 10, WS_VISIBLE},
    {ControlKind::kText, 12, u"Second row", 0, 20, 20, 80, 8, WS_VISIBLE},
    {ControlKind::kBitmap, 22, nullptr, 7, 4, 19, 10, 10, 0},
};
constexpr DialogTemplate kTemplate = {1, u"Probe", 0, 0, 120, 40, WS_POPUP | WS_CAPTION, 8, u"Face", kControls};

// Records its timers' times; ends at a posted message 99. With `poster`,
// starts a thread that sleeps 1000 ms of the clock, posts 3, sleeps 100 ms
// and posts 99.
class ProbeDialog : public CDialog {
 public:
  ProbeDialog(SimulatedClock& clock, std::FILE* out, bool poster = false)
      : CDialog(kTemplate, clock, out, {{7, u"<*>"}}), clock_(clock), startPoster_(poster) {}
  ~ProbeDialog() override {
    if (poster_) {
      WaitForSingleObject(poster_, INFINITE);
      CloseHandle(poster_);
    }
  }
  std::vector<std::pair<UINT_PTR, uint64_t>> fired;
  DWORD thread = 0;

 protected:
  BOOL OnInitDialog() override {
    SetTimer(1, 300);
    SetTimer(2, 500);
    if (startPoster_) {
      clock_.Enter();
      poster_ = CreateThread(
          nullptr, 0,
          [](LPVOID p) -> DWORD {
            auto* d = static_cast<ProbeDialog*>(p);
            d->GetClock().Sleep(1000);
            d->PostTimer(3);
            d->GetClock().Sleep(100);
            d->PostTimer(99);
            d->GetClock().Exit();
            return 0;
          },
          this, 0, nullptr);
    }
    return TRUE;
  }
  void OnTimer(UINT_PTR id) override {
    fired.emplace_back(id, clock_.NowMs());
    thread = GetCurrentThreadId();
    if (id == 2) KillTimer(2);
    if (id == 3) GetDlgItem(22)->ShowWindow(SW_SHOW);
    if (id == 99) EndDialog(42);
  }

 private:
  SimulatedClock& clock_;
  bool startPoster_;
  HANDLE poster_ = nullptr;
};

TEST(DialogLayer, DeliversTimersAndPostedMessagesOnTheDialogsThread) {
  SimulatedClock clock;
  std::FILE* out = std::tmpfile();
  ProbeDialog dialog(clock, out, true);
  EXPECT_EQ(42, dialog.DoModal());
  const std::vector<std::pair<UINT_PTR, uint64_t>> expected = {{1, 300}, {2, 500}, {1, 600}, {1, 900},
                                                               {3, 1000}, {99, 1100}};
  EXPECT_EQ(expected, dialog.fired);
  EXPECT_EQ(GetCurrentThreadId(), dialog.thread);
  // Frames appended (not a terminal), each only when it changed; a hidden
  // picture keeps its place, a row with nothing shown is left out.
  EXPECT_EQ(
      "== Probe ==\n"
      "  <*> First row\n"
      "      Second row\n"
      "== Probe ==\n"
      "  <*> First row\n"
      "  <*> Second row\n",
      ReadAll(out));
  std::fclose(out);
}

TEST(DialogLayer, RowsFollowVisibilityAndPlace) {
  SimulatedClock clock;
  std::FILE* out = std::tmpfile();
  ProbeDialog dialog(clock, out);
  dialog.GetDlgItem(12)->ShowWindow(SW_HIDE);
  dialog.GetDlgItem(22)->SetImage(8);  // a picture without a text
  dialog.GetDlgItem(22)->ShowWindow(SW_SHOW);
  EXPECT_EQ(nullptr, dialog.GetDlgItem(13));
  dialog.SetIconic(false);  // paints
  EXPECT_EQ("== Probe ==\n  <*> First row\n  [?]\n", dialog.LastPaint());
  dialog.GetDlgItem(22)->ShowWindow(SW_HIDE);
  dialog.SetIconic(false);
  EXPECT_EQ("== Probe ==\n  <*> First row\n", dialog.LastPaint());
  std::fclose(out);
}

class HelpApp : public CWinApp {
 public:
  HelpApp() : CWinApp(u"HelpApp") {}
  int initCalls = 0;

 protected:
  BOOL InitInstance() override {
    ++initCalls;
    SetExitCode(OnCmdMsg(ID_HELP) && !OnCmdMsg(ID_HELP + 1) ? 7 : 8);
    return FALSE;
  }
  const MessageMapEntry* GetMessageMap() const override {
    static const MessageMapEntry map[] = {{ID_HELP, &CWinApp::OnHelp}, {0, nullptr}};
    return map;
  }
  std::u16string HelpText() const override { return u"help text\n"; }
};

TEST(DialogLayer, TheApplicationRunsInitInstanceAndItsMessageMap) {
  std::FILE* out = std::tmpfile();
  {
    HelpApp app;
    app.SetOutput(out);
    EXPECT_EQ(&app, CWinApp::Current());
    EXPECT_EQ(7, app.Run());
    EXPECT_EQ(1, app.initCalls);
    EXPECT_EQ(IDOK, app.MessageBox(u"line one\nline two"));
  }
  EXPECT_EQ(nullptr, CWinApp::Current());
  EXPECT_EQ("help text\n== HelpApp ==\nline one\nline two\n[ OK ]\n", ReadAll(out));
  std::fclose(out);
}

}  // namespace
}  // namespace sorv::setup::testing
