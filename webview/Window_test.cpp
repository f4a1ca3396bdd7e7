/*
 * Tests the Win32 windows through the Window interface: creation styles, operations from other
 * threads, palette stacking and painting, size limits, modal dialogs, theme detection and class
 * teardown. The fixture keeps a framed owner window on a UI thread, while the test body runs on
 * another thread, so most operations cross threads as they do in use. Modal dialogs are started as
 * a job on that UI thread, because run_modal blocks, and the test waits for the dialog to come up
 * and later for it to end. Posted messages have to be drained before their effects are checked.
 */
#include "webview/Window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "platform/win32/testsupport_registry.h"
#include "platform/win32/testsupport_ui_thread.h"
#include "platform/win32/testsupport_user.h"
#include "tests/support/testsupport_Common.h"
#include "webview/WindowMarshal.h"
#include "webview/WindowWindows.h"

namespace {

using QEL::Window;
using QEL::WindowConfig;

HWND Hwnd(Window& w) { return static_cast<HWND>(w.get_native_handle()); }

RECT RectOf(HWND h) {
  RECT r{};
  GetWindowRect(h, &r);
  return r;
}

// A product-like UI thread with a framed owner window on it.
class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    owner_ = Window::create();
    // The object is made on the test thread but the window on the UI thread, which thereby owns
    // it. The title is given in UTF-8 to test its conversion.
    ownerHwnd_ = ui_.Run([&] { return owner_->create_window(800, 600, "Owner \xc3\xa9", nullptr); });
    ASSERT_NE(ownerHwnd_, nullptr);
  }
  void TearDown() override {
    ui_.Run([&] {
      owner_->cleanup();
      return 0;
    });
  }

  // Runs the modal dialog of `w` on the UI thread; returns at once.
  void StartModal(Window* w) {
    // Post is given the address of the function, so it is kept in the fixture, where it outlives
    // this method.
    modalJob_ = [this, w] {
      modalCode_ = w->run_modal();
      // Set after the code, so a test that has seen modalDone_ reads the final result.
      modalDone_ = true;
    };
    ui_.Post(&modalJob_);
  }
  // The dialog has initialised and its loop has taken over: it is in the
  // foreground and (with a parent) its owner is disabled.
  HWND WaitDialogUp(Window& dialog, bool parented = true) {
    HWND d = nullptr;
    bool up = qeltest::WaitFor([&] {
      // Null until the dialog initialises, so the handle is read afresh on each try.
      d = Hwnd(dialog);
      return d && GetForegroundWindow() == d && (!parented || !IsWindowEnabled(ownerHwnd_));
    });
    return up ? d : nullptr;
  }
  bool WaitModalEnd() { return qeltest::WaitFor([&] { return modalDone_.load(); }); }
  void Drain() { ASSERT_TRUE(qeltest::platform::DrainPostedMessages(ui_.id())); }

  qeltest::platform::UiThread ui_;
  std::unique_ptr<Window> owner_;
  HWND ownerHwnd_ = nullptr;
  std::function<void()> modalJob_;
  // The dialog ends with 0 or 2, so -1 means that no result has come in yet.
  std::atomic<INT_PTR> modalCode_{-1};
  std::atomic<bool> modalDone_{false};
};

TEST_F(WindowTest, FramedWindowHasItsTitleStyleAndRunsTheCloseCallbackOnceWhenClosedByTheUser) {
  char16_t title[32];
  GetWindowTextW(ownerHwnd_, title, 32);
  EXPECT_EQ(std::u16string(title), u"Owner \u00e9");
  EXPECT_EQ(static_cast<DWORD>(GetWindowLongPtrW(ownerHwnd_, GWL_STYLE)) & WS_OVERLAPPEDWINDOW,
            static_cast<DWORD>(WS_OVERLAPPEDWINDOW));
  EXPECT_TRUE(owner_->is_visible());

  auto framed = Window::create();
  std::atomic<int> closed{0};
  HWND h = ui_.Run([&] { return framed->create_window(300, 200, "x", ownerHwnd_); });
  framed->set_close_callback([&] { ++closed; });
  // Sent across threads, so it returns only once the window has been destroyed and the callback
  // has run.
  SendMessageW(h, WM_SYSCOMMAND, SC_CLOSE, 0);  // the close box
  EXPECT_FALSE(IsWindow(h));
  EXPECT_EQ(closed.load(), 1);
  // The object still holds the old handle. The destroy cannot be delivered, and the callback was
  // already taken when it ran, so the count stays at 1.
  framed->cleanup();  // nothing left to destroy
  EXPECT_EQ(closed.load(), 1);
  EXPECT_FALSE(framed->show_window(true));  // no window any more

  auto other = Window::create();
  HWND g = ui_.Run([&] { return other->create_window(300, 200, "y", nullptr); });
  other->set_close_callback([&] { ++closed; });
  // Called from the test thread: cleanup passes the destroy to the UI thread and waits, so both
  // checks below hold at once.
  other->cleanup();  // from this thread: destroyed on its own
  EXPECT_FALSE(IsWindow(g));
  EXPECT_EQ(closed.load(), 2);
}

TEST_F(WindowTest, MarshalledOperationsRunOnTheWindowsThreadAndFailWithoutAWindow) {
  auto w = Window::create();
  EXPECT_FALSE(w->show_window(true));
  EXPECT_FALSE(w->set_position(1, 2));
  EXPECT_FALSE(w->is_visible());
  HWND h = ui_.Run([&] { return w->create_borderless_palette(300, 200, nullptr, nullptr); });
  EXPECT_TRUE(w->set_position(321, 123));
  EXPECT_EQ(RectOf(h).left, 321);
  EXPECT_TRUE(w->show_window(false));
  EXPECT_FALSE(w->is_visible());
  EXPECT_TRUE(w->enable_dragging(true));
  EXPECT_EQ(GetPropW(h, u"EnableDragging"), reinterpret_cast<HANDLE>(1));
  // Both ways a user can close are refused while the property is present; removing it, not storing
  // another value, lifts the refusal.
  EXPECT_TRUE(w->set_non_closable_modal(true));
  SendMessageW(h, WM_CLOSE, 0, 0);
  SendMessageW(h, WM_SYSCOMMAND, SC_CLOSE, 0);
  EXPECT_TRUE(IsWindow(h));  // refused
  EXPECT_TRUE(w->set_non_closable_modal(false));
  EXPECT_EQ(GetPropW(h, u"IsNonClosableModal"), nullptr);
  EXPECT_TRUE(w->start_drag_operation());
  DWORD ranOn = 0;
  w->run_on_window_thread([&] { ranOn = GetCurrentThreadId(); });
  EXPECT_EQ(ranOn, ui_.id());
  // The palette's frame takes 4 pixels on each side, so 300 leaves 292.
  EXPECT_EQ(Window::get_client_rect_from_handle(h).width, 300 - 8);
  w->cleanup();
  EXPECT_FALSE(IsWindow(h));

  // A window whose thread ended: the operations report failure.
  auto lost = Window::create();
  {
    qeltest::platform::UiThread gone;
    // The thread ends at the close of this block and its window goes with it, while the object
    // keeps the stale handle. The operations below must therefore fail on delivery, not for want
    // of a handle.
    gone.Run([&] { return lost->create_borderless_palette(200, 200, nullptr, nullptr); });
  }
  EXPECT_FALSE(lost->set_position(5, 5));
  EXPECT_FALSE(lost->set_size_constraints(1, 1, 2, 2));
  EXPECT_EQ(QEL::pending_window_thread_calls(), 0u);
  lost->cleanup();
}

TEST_F(WindowTest, PaletteSitsOnItsOwnerAndStaysAboveItWhenTheOwnerOrTheApplicationIsActivated) {
  auto palette = Window::create();
  HWND p = ui_.Run([&] { return palette->create_borderless_palette(300, 200, ownerHwnd_, nullptr); });
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(GetWindow(p, GW_OWNER), ownerHwnd_);
  // Compares the whole style, so an unexpected caption or border bit would fail too. WS_VISIBLE
  // was added by showing the window.
  EXPECT_EQ(static_cast<DWORD>(GetWindowLongPtrW(p, GWL_STYLE)), static_cast<DWORD>(WS_POPUP | WS_THICKFRAME | WS_VISIBLE));
  EXPECT_EQ(static_cast<DWORD>(GetWindowLongPtrW(p, GWL_EXSTYLE)), static_cast<DWORD>(WS_EX_NOACTIVATE | WS_EX_TOOLWINDOW));
  const RECT o = RectOf(ownerHwnd_), r = RectOf(p);
  EXPECT_EQ(r.left, o.left + 50);
  EXPECT_EQ(r.top, o.top + 50);
  EXPECT_EQ(r.right - r.left, 300);
  DWORD corner = 0;
  EXPECT_TRUE(qeltest::platform::WindowAttribute(p, DWMWA_WINDOW_CORNER_PREFERENCE, &corner));
  // 1 is DWMWCP_DONOTROUND.
  EXPECT_EQ(corner, 1u);
  EXPECT_EQ(GetPropW(p, u"IsPaletteWindow"), reinterpret_cast<HANDLE>(1));
  EXPECT_NE(GetForegroundWindow(), p);  // shown without taking activation
  EXPECT_TRUE(qeltest::platform::IsAbove(p, ownerHwnd_));

  HWND foreign = qeltest::platform::AddForeignWindow(RECT{0, 0, 1000, 800}, u"Another application");
  // Each step disturbs the stacking in a different way, through activation, a move or a direct
  // reordering, and the palette must be above its owner after every one.
  struct Step {
    const char* name;
    std::function<void()> act;
  } steps[] = {
      {"owner clicked", [&] { SetForegroundWindow(ownerHwnd_); }},
      {"other application", [&] { SetForegroundWindow(foreign); }},
      {"application reactivated", [&] { SetForegroundWindow(ownerHwnd_); }},
      {"moved", [&] {
         palette->set_position(10, 10);
         SendMessageW(p, WM_SYSCOMMAND, SC_MOVE, 0);
       }},
      {"pushed to the bottom", [&] { SetWindowPos(p, HWND_BOTTOM, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE); }},
      {"put under its owner", [&] {
         SetWindowPos(p, ownerHwnd_, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
       }},
  };
  for (auto& step : steps) {
    step.act();
    // On application activation the palette posts itself kMsgPaletteZOrder instead of raising at
    // once, so the order is settled only when the queue has been emptied.
    Drain();  // the z-order refresh the palette posts to itself
    EXPECT_TRUE(qeltest::platform::IsAbove(p, ownerHwnd_)) << step.name;
  }
  SetForegroundWindow(foreign);
  SetForegroundWindow(ownerHwnd_);
  Drain();
  // Coming back to the application lifts the palette above the other application's window as well
  // as above its owner.
  EXPECT_TRUE(qeltest::platform::IsAbove(p, foreign));
  qeltest::platform::RemoveForeignWindow(foreign);
  std::atomic<int> closed{0};
  palette->set_close_callback([&] { ++closed; });
  palette->cleanup();
  EXPECT_EQ(closed.load(), 1);
  EXPECT_FALSE(IsWindow(p));
}

TEST_F(WindowTest, EachPalettePaintsItsOwnColourAndReleasesItsBrush) {
  const COLORREF system = GetSysColor(COLOR_WINDOW);
  // A colour must have exactly seven characters, start with # and have at least one leading hex
  // digit; otherwise the system window colour is expected.
  struct Case {
    const char* colour;
    bool hasConfig;
    COLORREF expected;
  } cases[] = {
      {"#1A2B3C", true, RGB(0x1A, 0x2B, 0x3C)}, {"#ff0000", true, RGB(0xFF, 0, 0)},
      {"#12zz56", true, RGB(0, 0, 0x12)},  // a leading valid part is enough
      {"1A2B3C", true, system},            {"#1A2B3", true, system},
      {"#1A2B3C4", true, system},          {"#zzzzzz", true, system},
      {"", true, system},                  {"", false, system},
  };
  // The count covers more than these palettes, so the test compares differences from this starting
  // value.
  const int brushesBefore = qeltest::platform::LiveBrushCount();
  std::vector<std::unique_ptr<Window>> palettes;
  for (const auto& c : cases) {
    WindowConfig config;
    config.background_color = c.colour;
    auto w = Window::create();
    HWND h = ui_.Run([&] { return w->create_borderless_palette(120, 120, ownerHwnd_, c.hasConfig ? &config : nullptr); });
    ASSERT_NE(h, nullptr);
    palettes.push_back(std::move(w));
  }
  for (size_t i = 0; i < palettes.size(); ++i) {
    COLORREF painted = 0;
    ASSERT_TRUE(qeltest::platform::PaintedBackground(Hwnd(*palettes[i]), &painted)) << cases[i].colour;
    EXPECT_EQ(painted, cases[i].expected) << cases[i].colour;
  }
  // Three of the nine cases parse (the two full colours and "#12zz56"), so three brushes are
  // created and the other palettes have none.
  EXPECT_EQ(qeltest::platform::LiveBrushCount(), brushesBefore + 3);
  // The three brushes go by three routes: cleanup, a WM_CLOSE from outside, and the destructor
  // with the window still open. Each must end in WM_NCDESTROY, where the brush is released.
  palettes[0]->cleanup();  // destroyed by cleanup
  SendMessageW(Hwnd(*palettes[1]), WM_CLOSE, 0, 0);  // closed by the system
  palettes.clear();  // released with their windows still open
  EXPECT_EQ(qeltest::platform::LiveBrushCount(), brushesBefore);
}

TEST_F(WindowTest, BorderlessWindowsKeepTheirTrackingLimits) {
  auto w = Window::create();
  HWND h = ui_.Run([&] { return w->create_borderless_palette(300, 300, nullptr, nullptr); });
  // Without limits of its own a borderless window stops at 100 by 100, so 50 by 40 is raised in
  // both directions.
  SetWindowPos(h, nullptr, 0, 0, 50, 40, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  RECT r = RectOf(h);
  EXPECT_EQ(r.right - r.left, 100);
  EXPECT_EQ(r.bottom - r.top, 100);
  MINMAXINFO mmi{};
  // Arbitrary values that come back unchanged if the procedure leaves the maximum alone.
  mmi.ptMaxTrackSize = {12345, 6789};
  SendMessageW(h, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&mmi));
  EXPECT_EQ(mmi.ptMaxTrackSize.x, 12345);  // no maximum of its own
  EXPECT_EQ(mmi.ptMaxTrackSize.y, 6789);

  EXPECT_TRUE(w->set_size_constraints(200, 150, 400, 300));
  SetWindowPos(h, nullptr, 0, 0, 50, 50, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  r = RectOf(h);
  EXPECT_EQ(r.right - r.left, 200);
  EXPECT_EQ(r.bottom - r.top, 150);
  // Asks for far more than the maximum, so the window stops at 400 by 300.
  SetWindowPos(h, nullptr, 0, 0, 5000, 5000, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  r = RectOf(h);
  EXPECT_EQ(r.right - r.left, 400);
  EXPECT_EQ(r.bottom - r.top, 300);
  // The frame: 4 pixels on the sides and bottom, 1 on top.
  RECT c{};
  GetClientRect(h, &c);
  // The client area is 400 - 4 - 4 = 392 wide and 300 - 1 - 4 = 295 high.
  EXPECT_EQ(c.right, 400 - 8);
  EXPECT_EQ(c.bottom, 300 - 5);
  w->cleanup();
}

TEST_F(WindowTest, RunModalWithoutADialogReturnsZeroAtOnce) {
  auto w = Window::create();
  // No dialog was prepared, so run_modal returns before entering a message loop, and calling it on
  // the test thread does not block.
  EXPECT_EQ(w->run_modal(), 0);
}

TEST_F(WindowTest, NonClosableModalDialogRefusesTheUserButEndsOnRequestClose) {
  auto dialog = Window::create();
  WindowConfig config;
  config.closable = false;
  config.resizable = false;
  std::atomic<int> closed{0}, ready{0};
  // Gives back a token rather than a window. The callbacks are set next because InitDialog runs
  // the ready callback as soon as the dialog job starts.
  ASSERT_NE(dialog->create_borderless_modal_dialog(400, 300, config, ownerHwnd_), nullptr);
  dialog->set_close_callback([&] { ++closed; });
  dialog->set_ready_callback([&] { ++ready; });
  StartModal(dialog.get());
  HWND d = WaitDialogUp(*dialog);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(ready.load(), 1);
  EXPECT_FALSE(IsWindowEnabled(ownerHwnd_));
  const RECT o = RectOf(ownerHwnd_), r = RectOf(d);
  // With an owner of 800 by 600 the dialog sits (800 - 400) / 2 = 200 pixels in and (600 - 300) /
  // 2 = 150 pixels down.
  EXPECT_EQ(r.left, o.left + ((o.right - o.left) - 400) / 2);
  EXPECT_EQ(r.top, o.top + ((o.bottom - o.top) - 300) / 2);
  EXPECT_EQ(static_cast<DWORD>(GetWindowLongPtrW(d, GWL_STYLE)), static_cast<DWORD>(WS_POPUP | WS_VISIBLE));
  EXPECT_EQ(GetForegroundWindow(), d);
  // No sizing cursor anywhere along the edges.
  for (POINT pt : {POINT{r.left, r.top + 50}, POINT{r.right - 1, r.top + 50}, POINT{r.left + 50, r.bottom - 1},
                   POINT{r.right - 1, r.bottom - 1}, POINT{r.left + 50, r.top}}) {
    // The points lie on the left, right, bottom and top edges and in the bottom right corner. None
    // may give a sizing code, since the dialog procedure turns those into HTBORDER.
    LRESULT code = SendMessageW(d, WM_NCHITTEST, 0, MAKELONG(pt.x, pt.y));
    EXPECT_FALSE(code >= HTLEFT && code <= HTBOTTOMRIGHT) << pt.x << "," << pt.y << " -> " << code;
  }

  // Escape, Alt+F4, the close command and WM_CLOSE, both posted and sent, must all be refused
  // without running the close callback.
  qeltest::platform::PressKey(VK_ESCAPE);
  qeltest::platform::PressKey(VK_F4, true);
  PostMessageW(d, WM_SYSCOMMAND, SC_CLOSE, 0);
  PostMessageW(d, WM_CLOSE, 0, 0);
  SendMessageW(d, WM_CLOSE, 0, 0);
  // The posted messages have to be handled before the checks, or the dialog would seem to survive
  // merely because nothing had reached it.
  Drain();
  EXPECT_FALSE(modalDone_.load());
  EXPECT_TRUE(IsWindow(d));
  EXPECT_EQ(closed.load(), 0);

  // request_close posts kMsgCloseModal, which skips the non-closable check, so the dialog ends
  // with 0.
  dialog->request_close();
  ASSERT_TRUE(WaitModalEnd());
  EXPECT_EQ(modalCode_.load(), 0);
  EXPECT_EQ(closed.load(), 1);
  EXPECT_FALSE(IsWindow(d));
  // run_modal clears the handle before it returns, and modalDone_ is set after that, so this read
  // cannot see the old value.
  EXPECT_EQ(dialog->get_native_handle(), nullptr);
  EXPECT_TRUE(IsWindowEnabled(ownerHwnd_));
  dialog->cleanup();
}

TEST_F(WindowTest, ClosableModalDialogClosedByTheUserEndsWithTwo) {
  struct Route {
    const char* name;
    std::function<void(HWND)> act;
  } routes[] = {
      {"escape", [](HWND) { qeltest::platform::PressKey(VK_ESCAPE); }},
      {"alt+f4", [](HWND) { qeltest::platform::PressKey(VK_F4, true); }},
      {"close box", [](HWND d) { PostMessageW(d, WM_SYSCOMMAND, SC_CLOSE, 0); }},
  };
  for (auto& route : routes) {
    // The fixture is shared by the three rounds, so the flag is reset or WaitModalEnd would return
    // at once in the second.
    modalDone_ = false;
    auto dialog = Window::create();
    std::atomic<int> closed{0};
    dialog->create_borderless_modal_dialog(300, 200, WindowConfig{}, ownerHwnd_);
    dialog->set_close_callback([&] { ++closed; });
    StartModal(dialog.get());
    HWND d = WaitDialogUp(*dialog);
    ASSERT_NE(d, nullptr) << route.name;
    if (std::string(route.name) == "escape") {
      // A resizable dialog keeps the default sizing edges.
      RECT r = RectOf(d);
      // One pixel inside the left edge falls in the 4-pixel frame of a resizable dialog.
      EXPECT_EQ(SendMessageW(d, WM_NCHITTEST, 0, MAKELONG(r.left + 1, r.top + 50)), HTLEFT);
      EXPECT_TRUE(dialog->set_resizable(false));
      // Once resizing is off the frame is computed again without the inset, so the same point now
      // belongs to the client area.
      EXPECT_EQ(SendMessageW(d, WM_NCHITTEST, 0, MAKELONG(r.left + 1, r.top + 50)), HTCLIENT);
    }
    route.act(d);
    ASSERT_TRUE(WaitModalEnd()) << route.name;
    EXPECT_EQ(modalCode_.load(), 2) << route.name;
    EXPECT_EQ(closed.load(), 1) << route.name;
    // The handle is already null, so this sets only the pending flag, which cleanup clears.
    dialog->request_close();  // too late: nothing happens
    dialog->cleanup();
  }
}

TEST_F(WindowTest, RequestCloseBeforeTheDialogInitialisesEndsItOnceItDoes) {
  auto dialog = Window::create();
  std::atomic<int> closed{0}, ready{0};
  dialog->create_borderless_modal_dialog(300, 200, WindowConfig{}, nullptr);
  dialog->set_close_callback([&] { ++closed; });
  dialog->set_ready_callback([&] { ++ready; });
  // No window exists yet, so the request is remembered; InitDialog posts the close after it has
  // run the ready callback. That is why ready and closed both reach 1.
  dialog->request_close();
  StartModal(dialog.get());
  ASSERT_TRUE(WaitModalEnd());
  EXPECT_EQ(modalCode_.load(), 0);
  EXPECT_EQ(ready.load(), 1);
  EXPECT_EQ(closed.load(), 1);
  bool warned = false;
  // The warning is written when the dialog is prepared, since its parent is null; the output is
  // searched because other lines may be there too.
  for (const auto& line : qeltest::platform::DebugOutput())
    warned = warned || line == "WARNING: create_borderless_modal_dialog: parent is nullptr. Creating system-wide modal "
                               "(use with caution).\n";
  EXPECT_TRUE(warned);
  dialog->cleanup();
}

TEST_F(WindowTest, ModalDialogWithoutAParentIsTopmostAndCentredOnTheScreen) {
  auto dialog = Window::create();
  dialog->create_borderless_modal_dialog(400, 200, WindowConfig{}, nullptr);
  StartModal(dialog.get());
  // There is no owner to be disabled, so the wait checks only for the foreground.
  HWND d = WaitDialogUp(*dialog, false);
  ASSERT_NE(d, nullptr);
  RECT r = RectOf(d);
  EXPECT_EQ(r.left, (GetSystemMetrics(SM_CXSCREEN) - 400) / 2);
  EXPECT_EQ(r.top, (GetSystemMetrics(SM_CYSCREEN) - 200) / 2);
  EXPECT_TRUE(GetWindowLongPtrW(d, GWL_EXSTYLE) & WS_EX_TOPMOST);
  EXPECT_TRUE(GetWindowLongPtrW(d, GWL_EXSTYLE) & WS_EX_COMPOSITED);
  DWORD border = 0;
  EXPECT_TRUE(qeltest::platform::WindowAttribute(d, DWMWA_BORDER_COLOR, &border));
  EXPECT_EQ(border, static_cast<DWORD>(DWMWA_COLOR_NONE));
  // Other threads still operate on it while its loop runs.
  EXPECT_TRUE(dialog->set_position(5, 6));
  EXPECT_EQ(RectOf(d).left, 5);
  dialog->request_close();
  ASSERT_TRUE(WaitModalEnd());
  dialog->cleanup();
}

TEST_F(WindowTest, WindowRectangleQueries) {
  QEL::WebViewRect out{1, 2, 3, 4};
  EXPECT_FALSE(Window::get_window_rect_from_handle(nullptr, out));
  // With a null handle the output is left as it was, so the width is still 3.
  EXPECT_EQ(out.width, 3);
  RECT o = RectOf(ownerHwnd_);
  ASSERT_TRUE(Window::get_window_rect_from_handle(ownerHwnd_, out));
  EXPECT_EQ(out.x, o.left);
  EXPECT_EQ(out.width, 800);
  auto flat = Window::create();
  HWND h = ui_.Run([&] { return flat->create_window(0, 300, "flat", nullptr); });
  // A window of zero width makes the query return false, yet the rectangle is filled in, so
  // callers must check the result and not the contents.
  EXPECT_FALSE(Window::get_window_rect_from_handle(h, out));
  EXPECT_EQ(out.width, 0);  // filled all the same
  EXPECT_EQ(out.height, 300);
  QEL::WebViewRect none = Window::get_client_rect_from_handle(nullptr);
  EXPECT_EQ(none.width, 0);
  // A default-constructed rectangle is 800 wide, so the zero returned for a null handle is set on
  // purpose and is not the default.
  EXPECT_EQ(QEL::WebViewRect{}.width, 800);
  flat->cleanup();
}

TEST(WindowTheme, DarkModeFromTheRegistryElseFromSystemColours) {
  qeltest::TempDir dir;
  // Points registry reads at a temporary folder, so the result does not depend on the settings of
  // the machine running the test.
  qeltest::platform::SetRegistryFolder(dir.str());
  const char16_t key[] = u"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
  qeltest::platform::ResetSysColors();
  EXPECT_FALSE(Window::is_system_dark_mode());
  // With no registry value the colours decide: a dark window background with light text counts as
  // dark mode.
  qeltest::platform::SetSysColor(COLOR_WINDOW, RGB(20, 20, 20));
  qeltest::platform::SetSysColor(COLOR_WINDOWTEXT, RGB(240, 240, 240));
  EXPECT_TRUE(Window::is_system_dark_mode());
  qeltest::platform::SetRegistryDword(HKEY_CURRENT_USER, key, u"AppsUseLightTheme", 1);
  EXPECT_FALSE(Window::is_system_dark_mode());  // the setting wins
  qeltest::platform::SetRegistryDword(HKEY_CURRENT_USER, key, u"AppsUseLightTheme", 0);
  // The colours go back to light, so dark mode can now come only from the registry value 0.
  qeltest::platform::ResetSysColors();
  EXPECT_TRUE(Window::is_system_dark_mode());
  // A value of the wrong type is ignored. The system colours decide again, and they were reset to
  // light above.
  qeltest::platform::SetRegistryString(HKEY_CURRENT_USER, key, u"AppsUseLightTheme", u"0");  // not a DWORD
  EXPECT_FALSE(Window::is_system_dark_mode());
  qeltest::platform::SetRegistryFolder("");
}

TEST(WindowClasses, FinalisationDestroysOpenWindowsAndUnregistersTheClasses) {
  qeltest::platform::UiThread ui;
  auto w = Window::create();
  std::atomic<int> closed{0};
  HWND h = ui.Run([&] { return w->create_borderless_palette(100, 100, nullptr, nullptr); });
  w->set_close_callback([&] { ++closed; });
  // Called from the test thread while the UI thread still pumps messages, so the window is
  // destroyed there well within the bound.
  QEL::WindowWindows::release_window_classes(5000);
  EXPECT_FALSE(IsWindow(h));
  // Teardown goes through the ordinary destroy path, so the close callback still runs.
  EXPECT_EQ(closed.load(), 1);
  WNDCLASSEXW wc{};
  EXPECT_FALSE(GetClassInfoExW(GetModuleHandleW(nullptr), u"QELWebViewBorderlessPalette", &wc));
  // A later window registers the class again.
  HWND again = ui.Run([&] { return w->create_borderless_palette(100, 100, nullptr, nullptr); });
  // The same object is used again although its first window was destroyed from outside; creating a
  // palette replaces the stale handle.
  EXPECT_NE(again, nullptr);
  w->cleanup();
}

}  // namespace
