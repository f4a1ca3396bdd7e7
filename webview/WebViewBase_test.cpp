/*
 * Exercises the shared web view logic without a browser by replacing the engine half with a
 * recorder. RecordingView keeps injected and started scripts in vectors and sends early scripts
 * through the real queue, so a test can compare exact contents and order. Tests drive readiness,
 * navigation starts and page messages by hand through members the recorder makes public, then
 * check callbacks, recorded scripts and captured log lines. The fixture supplies a temporary
 * folder root and a fresh log capture for each test.
 */
#include "webview/WebViewBase.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/win32/testsupport_files.h"
#include "tests/support/testsupport_Common.h"
#include "webview/PageScripts.h"
#include "webview/WebViewUtils.h"
#include "webview/testsupport_WebViewLog.h"

namespace {

using QEL::InjectAt;
using QEL::JSResult;
using QEL::WebViewConfig;

// The base with the engine half recorded instead of run.
class RecordingView : public QEL::WebViewBase {
 public:
  explicit RecordingView(const WebViewConfig& c = WebViewConfig()) : WebViewBase(c) {}

  std::vector<std::string> injected;
  std::vector<std::string> started;  // scripts handed to the main-thread path, in order
  // Optional log owned by the test. Sharing one vector between scripts and the ready callback is
  // what makes their relative order visible.
  std::vector<std::string>* order = nullptr;

  // The engine operations below are pure stubs that report failure; they exist so the class can be
  // instantiated, and no test here relies on them doing anything.
  bool initialize(void*) override { return false; }
  bool load_url(const std::string&) override { return false; }
  bool load_html(const std::string&, const std::string&) override { return false; }
  bool reload() override { return false; }
  bool go_back() override { return false; }
  bool go_forward() override { return false; }
  bool stop() override { return false; }
  bool execute_javascript(const std::string&) override { return false; }
  bool execute_javascript_async(const std::string& s, QEL::JSCallback cb) override {
    // Same gate a real view needs: before readiness the script goes to the base queue and counts
    // as accepted, so the result is true although nothing has started.
    if (!is_ready()) {
      queue_javascript_until_ready(s, std::move(cb));
      return true;
    }
    started.push_back(s);
    if (order) order->push_back("script " + s);
    // The script text comes back as the result value, which lets a test tell which script a
    // callback belongs to.
    if (cb) cb(JSResult{0, s, ""});
    return true;
  }
  bool execute_javascript_async_on_main_thread(const std::string& s, QEL::JSCallback cb) override {
    // Everything runs on the test's thread, so this path needs no hand-over. The base flush enters
    // here, which means flushed scripts pass the readiness gate again.
    return execute_javascript_async(s, std::move(cb));
  }
  bool inject_javascript(const std::string& s, InjectAt) override {
    injected.push_back(s);
    return true;
  }
  bool resize(const QEL::WebViewRect&) override { return false; }
  bool set_visible(bool) override { return false; }
  bool set_focus() override { return false; }
  bool can_go_back() const override { return false; }
  bool can_go_forward() const override { return false; }
  bool is_navigating() override { return false; }
  ICoreWebView2Controller* get_native_controller() override { return nullptr; }

  // The order matters: if the trigger came first, the flush would find the view not ready and
  // execute_javascript_async would queue every script again.
  void BecomeReady() {
    set_ready();
    trigger_ready_callback();
  }
  using WebViewBase::inject_context_menu_handler;
  using WebViewBase::inject_keyboard_shortcuts_handler;
  using WebViewBase::note_navigation_starting;
  using WebViewBase::note_owner_navigation;
  using WebViewBase::set_current_url;
  using WebViewBase::trigger_load_callback;
  using WebViewBase::trigger_script_message_callback;
};

class WebViewBaseTest : public ::testing::Test {
 protected:
  // Declared first because folders_ is built from its path. Members are destroyed in reverse, so
  // the folder root is released before the directory it points to.
  qeltest::TempDir root_;
  qeltest::platform::ScopedFolderRoot folders_{root_.str()};
  qeltest::WebViewLogCapture log_;
  // Runs before the fixture's members are destroyed, so cleanup threads are waited for while the
  // temporary folder and the log capture still exist.
  void TearDown() override { QEL::WebViewUtils::join_cache_cleanup_threads(10000); }
};

// Pins the defaults that callers get when they leave a field alone. Mode 3 is BLOCK_ALL and the
// menu is off, so an untouched record is the restrictive one; -1 marks a view id not yet assigned.
TEST_F(WebViewBaseTest, DefaultRecordAndRect) {
  WebViewConfig c;
  EXPECT_FALSE(c.devtools);
  EXPECT_FALSE(c.context_menu);
  EXPECT_EQ(c.shortcuts_mode, 3u);
  EXPECT_EQ(c.shortcuts, "");
  EXPECT_TRUE(c.builtin_error_page);
  EXPECT_EQ(c.background_color, "");
  EXPECT_EQ(c.reserved_double, 3.0);
  EXPECT_EQ(c.automation_config_path, "");
  EXPECT_EQ(c.reserved_byte, 0);
  EXPECT_EQ(c.webview_id, -1);
  QEL::WebViewRect r;
  EXPECT_EQ(r.x, 0);
  EXPECT_EQ(r.y, 0);
  EXPECT_EQ(r.width, 800);
  EXPECT_EQ(r.height, 600);
}

TEST_F(WebViewBaseTest, ConstructionNumbersTheViewAndLogsTheRecord) {
  WebViewConfig c;
  c.devtools = true;
  // Declarators are initialised from left to right, so a takes its number first and b the next
  // one. If a gets 4, b gets 5 and a's cache folder is named cache_4.
  RecordingView a(c), b;
  EXPECT_EQ(c.webview_id, -1) << "the caller's record is not changed";
  EXPECT_EQ(b.config().webview_id, a.config().webview_id + 1);
  EXPECT_EQ(std::filesystem::path(a.get_cache_directory()).filename(),
            "cache_" + std::to_string(a.config().webview_id));
  // Only a was built with dev tools enabled, and its id is part of the text, so the line logged
  // for b cannot match.
  EXPECT_EQ(log_.Count("QEL::WebViewBase::WebViewBase - Creating WebView with configuration - devtools: enabled, "
                       "context_menu: disabled, shortcuts_mode: BLOCK_ALL, webview_id: " +
                       std::to_string(a.config().webview_id)),
            1)
      << log_.All();
}

TEST_F(WebViewBaseTest, ShortcutModeNames) {
  struct Case {
    std::uint32_t mode;
    const char* log;
    // The last row uses 7, outside the known range 0 to 3, to reach the default branch of both
    // functions.
    const char* page;
  } cases[] = {{0, "ALLOW_ALL", "allow_all"}, {1, "ALLOW_LIST", "allowlist"}, {2, "BLOCK_LIST", "blocklist"},
               {3, "BLOCK_ALL", "block_all"}, {7, "", ""}};
  for (const auto& c : cases) {
    EXPECT_STREQ(QEL::shortcuts_mode_log_name(c.mode), c.log) << c.mode;
    EXPECT_STREQ(QEL::shortcuts_mode_page_name(c.mode), c.page) << c.mode;
  }
  WebViewConfig c;
  // An unknown mode must not stop construction or injection: the name is simply blank in the log
  // and in the script, while the empty shortcut list still becomes "[]".
  c.shortcuts_mode = 7;
  RecordingView v(c);
  EXPECT_EQ(log_.Count("shortcuts_mode: , webview_id"), 1);
  v.inject_keyboard_shortcuts_handler();
  EXPECT_EQ(log_.Count("Keyboard shortcuts mode: , shortcuts: []", 4), 1) << log_.All();
  ASSERT_EQ(v.injected.size(), 1u);
  EXPECT_EQ(v.injected[0], QEL::PageScripts::keyboard_shortcuts_script("", "[]"));
}

TEST_F(WebViewBaseTest, ContextMenuScriptFollowsTheRecord) {
  struct Case {
    const char* name;
    bool menu, devtools;
    std::string script;
  } cases[] = {
      {"blocker", false, false, QEL::PageScripts::context_menu_blocker_script()},
      {"web menu without dev tools", true, false,
       "window._qel_enable_dev_tools = false;\n" + QEL::PageScripts::web_menu_script()},
      {"web menu with dev tools", true, true,
       "window._qel_enable_dev_tools = true;\n" + QEL::PageScripts::web_menu_script()},
  };
  for (const auto& c : cases) {
    WebViewConfig cfg;
    cfg.context_menu = c.menu;
    cfg.devtools = c.devtools;
    RecordingView v(cfg);
    v.inject_context_menu_handler();
    // Exactly one script per view: the menu and its blocker must not both be injected, nor may the
    // flag line be sent as a script of its own.
    ASSERT_EQ(v.injected.size(), 1u) << c.name;
    EXPECT_EQ(v.injected[0], c.script) << c.name;
  }
}

TEST_F(WebViewBaseTest, HandlerNames) {
  RecordingView v;
  EXPECT_TRUE(v.add_script_message_handler("qel"));
  EXPECT_TRUE(v.add_script_message_handler("qel"));
  EXPECT_EQ(v.injected.size(), 2u) << "the bridge object is injected each time";
  EXPECT_EQ(v.injected[0], QEL::PageScripts::bridge_object_script("qel"));
  EXPECT_TRUE(v.remove_script_message_handler("qel"));
  // Adding "qel" twice left a single map entry, so the first removal takes it and the second finds
  // nothing.
  EXPECT_FALSE(v.remove_script_message_handler("qel"));
  EXPECT_FALSE(v.remove_script_message_handler("never"));
}

TEST_F(WebViewBaseTest, ReadyOrderQueuedScriptsThenCallback) {
  RecordingView v;
  std::vector<std::string> order;
  v.order = &order;
  std::vector<std::string> results;
  // One script enters by each public path to show that both reach the same queue. The second has
  // no callback, which the flush must tolerate.
  EXPECT_TRUE(v.execute_javascript_async("1", [&](const JSResult& r) { results.push_back(r.value); }));
  EXPECT_TRUE(v.execute_javascript_async_on_main_thread("2", nullptr));
  EXPECT_EQ(log_.Count("WebView not ready, queued JavaScript execution (total queued: 2)", 5), 1) << log_.All();
  EXPECT_TRUE(v.started.empty());
  v.set_ready_callback([&] { order.push_back("ready"); });
  EXPECT_TRUE(order.empty()) << "not ready yet";
  v.BecomeReady();
  // The shared vector shows that queued scripts start in the order they were requested and that
  // the owner hears of readiness after them.
  EXPECT_EQ(order, (std::vector<std::string>{"script 1", "script 2", "ready"}));
  // Script 2 was queued with a null callback, so just the result of script 1 arrives.
  EXPECT_EQ(results, std::vector<std::string>{"1"});
  EXPECT_EQ(log_.Count("Flushing 2 pending scripts", 4), 1);
  // Once ready, a new ready callback runs at once; an empty one does nothing.
  int calls = 0;
  v.set_ready_callback([&] { ++calls; });
  EXPECT_EQ(calls, 1);
  v.set_ready_callback(nullptr);
  // A script on a ready view starts at once without the queue line.
  log_.Clear();
  EXPECT_TRUE(v.execute_javascript_async("3", nullptr));
  EXPECT_EQ(v.started.back(), "3");
  EXPECT_EQ(log_.Count("queued JavaScript"), 0);
}

TEST_F(WebViewBaseTest, EmptyFlushLogs) {
  RecordingView v;
  // Readiness with neither a queued script nor a ready callback: both steps must be passed over
  // without a call, leaving just their log lines.
  v.BecomeReady();
  EXPECT_EQ(log_.Count("No pending scripts to flush", 5), 1);
  EXPECT_EQ(log_.Count("QEL::WebViewBase::trigger_ready_callback - WebView is ready for operation", 4), 1) << log_.All();
}

TEST_F(WebViewBaseTest, LoadCallbackAndTitle) {
  RecordingView v;
  std::vector<std::pair<bool, std::string>> loads;
  v.set_load_callback([&](bool ok, const std::string& e) { loads.emplace_back(ok, e); });
  v.trigger_load_callback(true, "");
  v.trigger_load_callback(false, "Navigation failed");
  ASSERT_EQ(loads.size(), 2u);
  // The error text must reach the owner unchanged, next to the log line that adds its own prefix.
  EXPECT_EQ(loads[1], std::make_pair(false, std::string("Navigation failed")));
  EXPECT_EQ(log_.Count("Page loaded successfully", 4), 1);
  EXPECT_EQ(log_.Count("Page load failed: Navigation failed", 2), 1);
  v.set_current_url("https://a.example/x");
  EXPECT_EQ(v.get_current_url(), "https://a.example/x");
  // Setting the address leaves the title alone; nothing in the base assigns it, so it stays empty.
  EXPECT_EQ(v.get_title(), "");
}

TEST_F(WebViewBaseTest, PageMessageIsLoggedCutAt200) {
  RecordingView v;
  std::vector<std::string> got;
  v.set_script_message_callback([&](const std::string& h, const std::string& m) { got.push_back(h + ":" + m); });
  // Fifty characters over the limit: the log must show the first 200 followed by "...", while the
  // receiver gets all 250.
  std::string msg(250, 'm');
  v.trigger_script_message_callback("qel", msg);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], "qel:" + msg);
  EXPECT_EQ(log_.Count("Script message received from handler 'qel': " + std::string(200, 'm') + "...", 5), 1);
  log_.Clear();
  // This message is well under 200 characters, so the token's absence from the log is due to
  // masking and not to the cut.
  v.trigger_script_message_callback("qel", "{\"target\":\"x\",\"args\":{\"access_token\":\"sekrit-tok\"}}");
  EXPECT_EQ(log_.All().find("sekrit-tok"), std::string::npos) << log_.All();
  EXPECT_EQ(got.back().find("sekrit-tok") != std::string::npos, true) << "the receiver gets the message as sent";
  // With no receiver the message is still logged, but dispatch returns before touching the source
  // record, so got stays at two entries.
  v.set_script_message_callback(nullptr);
  v.trigger_script_message_callback("qel", "x");  // nothing to call
  EXPECT_EQ(got.size(), 2u);
}

TEST_F(WebViewBaseTest, MessageSourceTellsTheOwnersDocument) {
  RecordingView v;
  struct Seen {
    std::string source;
    bool main, owner;
  };
  std::vector<Seen> seen;
  v.set_script_message_callback([&](const std::string&, const std::string&) {
    // The record describes the sender only while this callback runs, so the fields are copied out
    // for the checks made after the dispatch.
    const auto& s = v.current_message_source();
    seen.push_back({s.source, s.main_frame, s.owner_document});
  });
  // The steps share one view and build on each other, so their order is part of the test.
  // Returning to a.example after the redirect stays false because the page, not the owner,
  // navigated. The data: rows have no origin, so the whole address is compared: "data:text/html,x"
  // matches the opened document and "data:text/html,y" does not.
  struct Step {
    const char* name;
    bool owner_navigates;
    std::string navigate;  // "" = no navigation
    std::string source;
    bool main;
    bool owner;
  } steps[] = {
      {"before any navigation", false, "", "https://a.example/", true, false},
      {"owner page", true, "https://a.example/app", "https://a.example/app", true, true},
      {"same origin page navigation", false, "https://a.example/other", "https://a.example/other", true, true},
      {"frame of the owner page", false, "", "https://a.example/frame", false, false},
      {"redirect to another origin", false, "https://evil.example/", "https://evil.example/", true, false},
      {"back to the first origin by the page", false, "https://a.example/app", "https://a.example/app", true, false},
      {"owner loads html", true, "data:text/html,x", "data:text/html,x", true, true},
      {"other opaque document", false, "", "data:text/html,y", true, false},
      {"empty source", false, "", "", true, false},
  };
  for (const auto& s : steps) {
    // Comes before the navigation start, which consumes the mark; the other way round the
    // navigation would count as the page's own.
    if (s.owner_navigates) v.note_owner_navigation();
    std::uint64_t before = v.document_id();
    if (!s.navigate.empty()) v.note_navigation_starting(s.navigate);
    // The id has to change on a navigation and stay put otherwise. The frame, other opaque
    // document and empty source rows send a message without navigating, so they are judged against
    // the document already shown.
    EXPECT_EQ(v.document_id() != before, !s.navigate.empty()) << s.name;
    v.trigger_script_message_callback("qel", "{}", s.source, s.main);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().source, s.source) << s.name;
    EXPECT_EQ(seen.back().owner, s.owner) << s.name;
    // The callback has returned, so the record saved before the dispatch is back; for a dispatch
    // that is not nested this is the default one.
    EXPECT_EQ(v.current_message_source().source, "") << "cleared after the dispatch: " << s.name;
  }
}

}  // namespace
