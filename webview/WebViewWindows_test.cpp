/*
 * Checks the WebView2 view against a real host window that lives on its own UI thread. The fixture
 * creates that window before each test and tears it down on the same thread afterwards, while the
 * test body runs on another thread and marshals work with ui_.Run. Results are judged by return
 * values together with captured log lines, matched on text and level. The colour table needs no
 * window, so it runs outside the fixture.
 */
#include "webview/WebViewWindows.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "platform/webview2/testsupport_webview2.h"
#include "platform/win32/testsupport_files.h"
#include "platform/win32/testsupport_ui_thread.h"
#include "tests/support/testsupport_Common.h"
#include "webview/Window.h"
#include "webview/WebViewUtils.h"
#include "webview/testsupport_WebViewLog.h"

namespace {

using QEL::WebView;
using QEL::WebViewConfig;
using QEL::WebViewEvent;

class WebViewWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    window_ = QEL::Window::create();
    // A native window belongs to the thread that creates it, so creation happens inside ui_.Run
    // rather than on the test thread.
    hwnd_ = ui_.Run([&] { return window_->create_window(640, 480, "Host", nullptr); });
    ASSERT_NE(hwnd_, nullptr);
  }
  void TearDown() override {
    // Cleanup needs the UI thread still running, so it comes before Stop.
    ui_.Run([&] { window_->cleanup(); });
    ui_.Stop();
    // Joined here because root_ and folders_ are destroyed only after TearDown returns.
    QEL::WebViewUtils::join_cache_cleanup_threads(10000);
  }
  qeltest::TempDir root_;
  // Built from root_.str(), so root_ must stay declared above it; reverse destruction then ends
  // this override before the folder object goes.
  qeltest::platform::ScopedFolderRoot folders_{root_.str()};
  qeltest::WebViewLogCapture log_;
  qeltest::platform::UiThread ui_;
  std::unique_ptr<QEL::Window> window_;
  HWND hwnd_ = nullptr;
};

TEST_F(WebViewWindowsTest, FactoryMakesTheWebView2View) {
  auto v = WebView::create(WebViewConfig());
  ASSERT_NE(v, nullptr);
  // dynamic_cast yields null for any other implementation, so this pins the concrete type behind
  // the factory.
  EXPECT_NE(dynamic_cast<QEL::WebViewWindows*>(v.get()), nullptr);
  EXPECT_EQ(v->get_native_controller(), nullptr);
  EXPECT_EQ(v->get_title(), "");
}

TEST_F(WebViewWindowsTest, NullParentIsRefused) {
  auto v = WebView::create(WebViewConfig());
  EXPECT_FALSE(v->initialize(nullptr));
  EXPECT_EQ(log_.Count("Invalid parent window handle provided", 2), 1) << log_.All();
}

// initialize is never called here. The operations run while the table is being built, top to
// bottom, so their order decides the queue totals logged; the loop below merely compares stored
// results.
TEST_F(WebViewWindowsTest, OperationsBeforeTheBrowserExists) {
  auto v = WebView::create(WebViewConfig());
  struct Case {
    const char* name;
    bool got;
    bool want;
  } cases[] = {
      {"load_url", v->load_url("https://a.example/"), false},
      {"load_html", v->load_html("<p>x</p>", ""), false},
      {"reload", v->reload(), false},
      {"go_back", v->go_back(), false},
      {"go_forward", v->go_forward(), false},
      {"stop", v->stop(), false},
      {"execute_javascript", v->execute_javascript("1"), false},
      {"execute_javascript_async queues", v->execute_javascript_async("1", nullptr), true},
      {"on_main_thread queues", v->execute_javascript_async_on_main_thread("2", nullptr), true},
      {"inject document start stores", v->inject_javascript("a", QEL::InjectAt::DOCUMENT_START), true},
      {"inject now stores", v->inject_javascript("b", QEL::InjectAt::IMMEDIATE), true},
      {"add_script_message_handler", v->add_script_message_handler("qel"), false},
      {"resize records only", v->resize({1, 2, 30, 40}), false},
      {"set_visible", v->set_visible(true), false},
      {"set_focus", v->set_focus(), false},
      {"can_go_back", v->can_go_back(), false},
      {"can_go_forward", v->can_go_forward(), false},
      {"is_navigating", v->is_navigating(), false},
      {"is_ready", v->is_ready(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
  EXPECT_EQ(log_.Count("Cannot load URL - WebView not ready or not initialized", 2), 1);
  EXPECT_EQ(log_.Count("Cannot execute JavaScript - WebView not initialized", 2), 1);
  // Two rows queue a script, and a total of 2 is reached only if both count towards the same
  // figure.
  EXPECT_EQ(log_.Count("WebView not ready, queued JavaScript execution (total queued: 2)", 5), 1) << log_.All();
  EXPECT_EQ(log_.Count("WebView not ready - storing script for later injection", 5), 1);
  v->invoke_content_menu_command("copy");
  EXPECT_EQ(log_.Count("WebViewWindows::invoke_content_menu_command aborted id='copy' controller=null webview=null", 2),
            1)
      << log_.All();
}

TEST_F(WebViewWindowsTest, CreationFailureRaisesNavigationFailedOnTheWindowThread) {
  auto v = WebView::create(WebViewConfig());
  std::atomic<int> failed{0};
  // Written on the UI thread and read by the test thread, hence atomic. The callback stores it
  // before raising failed, so once failed reads 1 the thread id is already set.
  std::atomic<DWORD> thread{0};
  bool ready = false;
  v->set_ready_callback([&] { ready = true; });
  v->set_event_callback([&](WebViewEvent e, const std::string& t) {
    if (e == WebViewEvent::NAVIGATION_FAILED && t.empty()) {
      thread = GetCurrentThreadId();
      ++failed;
    }
  });
  bool started;
  {
    // Scoped to the initialize call, so the missing browser path is in force only while creation
    // is attempted.
    qeltest::platform::ScopedChromiumPath none((root_.path() / "no-such-browser").string());
    started = ui_.Run([&] { return v->initialize(hwnd_); });
  }
  EXPECT_FALSE(started) << "no browser: creation cannot start";
  // Polled, because the event may arrive after initialize has already returned false.
  EXPECT_TRUE(qeltest::WaitFor([&] { return failed.load() == 1; }));
  EXPECT_EQ(thread.load(), ui_.id());
  EXPECT_FALSE(ready);
  EXPECT_FALSE(v->is_ready());
  // 0x80070002 is the HRESULT form of the Win32 file-not-found error.
  EXPECT_EQ(log_.Count("Failed to create WebView2 environment (HRESULT: 0x80070002)", 2), 1) << log_.All();
  EXPECT_TRUE(v->execute_javascript_async("kept", nullptr)) << "still queued, never run";
  // Destroyed on the window's thread, where engine references are used, and before TearDown
  // removes the parent window.
  ui_.Run([&] { v.reset(); });
}

// Each row gives the text, the expected channels and the log line with its level. For #00FF80 the
// pairs 00, FF and 80 become 0, 255 and 128. In #12zzzz only 12 is read, giving 18 in the lowest
// byte, which is blue. Alpha is 255 throughout.
TEST(ParseColor, Table) {
  qeltest::WebViewLogCapture log;
  struct Case {
    const char* name;
    std::string text;
    BYTE a, r, g, b;
    const char* line;
    int level;
  } cases[] = {
      {"green blue", "#00FF80", 255, 0, 255, 128, "Parsed color #00FF80 to RGB(0,255,128)", 5},
      {"lower case", "#a0b1c2", 255, 0xa0, 0xb1, 0xc2, "Parsed color #a0b1c2", 5},
      {"no hash", "00FF80", 255, 255, 255, 255, "Invalid hex color format: 00FF80, using white as fallback", 3},
      {"short", "#FFF", 255, 255, 255, 255, "Invalid hex color format: #FFF, using white as fallback", 3},
      {"no digits", "#zzzzzz", 255, 255, 255, 255, "Failed to parse hex color #zzzzzz: ", 2},
      {"leading valid part", "#12zzzz", 255, 0, 0, 0x12, "Parsed color #12zzzz to RGB(0,0,18)", 5},
  };
  for (const auto& c : cases) {
    // Cleared per row so that a count of 1 refers to this row's line alone.
    log.Clear();
    COREWEBVIEW2_COLOR col = QEL::WebViewWindows::parse_color(c.text);
    EXPECT_EQ(col.A, c.a) << c.name;
    EXPECT_EQ(col.R, c.r) << c.name;
    EXPECT_EQ(col.G, c.g) << c.name;
    EXPECT_EQ(col.B, c.b) << c.name;
    EXPECT_EQ(log.Count(c.line, c.level), 1) << c.name << "\n" << log.All();
  }
}

}  // namespace
