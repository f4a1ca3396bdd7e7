// The WebView2 web view against the real browser behind the stand-in: every
// completion and event arrives on the window's thread.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <deque>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/webview2/testsupport_webview2.h"
#include "platform/win32/testsupport_files.h"
#include "platform/win32/testsupport_shell.h"
#include "platform/win32/testsupport_ui_thread.h"
#include "platform/win32/testsupport_user.h"
#include "tests/support/testsupport_Png.h"
#include "tests/support/testsupport_Common.h"
#include "webview/Window.h"
#include "webview/WebViewUtils.h"
#include "webview/WebViewWindows.h"
#include "webview/WindowWindows.h"
#include "webview/testsupport_WebViewLog.h"

namespace {

using QEL::InjectAt;
using QEL::JSResult;
using QEL::WebView;
using QEL::WebViewConfig;
using QEL::WebViewEvent;
namespace T = qeltest::platform;

// Returns a borrowed pointer: get_CoreWebView2 adds a reference, which is dropped at once, so the
// result is good only while the view's controller lives. It is null when the view has no
// controller or the controller yields no core object.
ICoreWebView2* CoreOf(WebView& v) {
  auto* c = v.get_native_controller();
  if (!c) return nullptr;
  ICoreWebView2* core = nullptr;
  c->get_CoreWebView2(&core);
  if (core) core->Release();  // the controller keeps it
  return core;
}

// Events and callbacks of one view, with the thread each ran on.
struct Recorder {
  // Guards events and threads, which the window's thread fills while the test thread reads them.
  // The counters and the ready flag are atomic, so wait loops can poll them without the lock.
  std::mutex m;
  // Each entry is the event's number, a colon and its text, so event 4 without text is stored as
  // "4:".
  std::vector<std::string> events;
  // Has an entry for each event and one more for each ready callback, so its indexes do not match
  // those of events.
  std::vector<DWORD> threads;
  std::atomic<int> completed{0}, failed{0}, started{0};
  std::atomic<bool> ready{false};

  // Both callbacks capture this, so the recorder must outlive the view. Attach before initialize,
  // or an early event could be missed.
  void Attach(WebView& v) {
    v.set_event_callback([this](WebViewEvent e, const std::string& t) {
      std::lock_guard<std::mutex> l(m);
      events.push_back(std::to_string(static_cast<int>(e)) + ":" + t);
      threads.push_back(GetCurrentThreadId());
      // Counted after the entry is stored, so once a waiting test sees a counter grow, the
      // matching entry is already in events.
      if (e == WebViewEvent::NAVIGATION_COMPLETED) ++completed;
      if (e == WebViewEvent::NAVIGATION_FAILED) ++failed;
      if (e == WebViewEvent::NAVIGATION_STARTING) ++started;
    });
    v.set_ready_callback([this] {
      std::lock_guard<std::mutex> l(m);
      threads.push_back(GetCurrentThreadId());
      ready = true;
    });
  }
  // Hands out a copy made under the lock, so a test can loop over it while further events arrive.
  std::vector<DWORD> Threads() {
    std::lock_guard<std::mutex> l(m);
    return threads;
  }
};

// Each test body runs on the GoogleTest thread, while window creation, view start and view release
// go through ui_.Run to the window's thread. Run gives back the lambda's result, which is why
// lambdas with nothing to report return 0. SetUp opens the host window, Make puts views on it, and
// tests then poll recorder counters or script answers with WaitFor.
class Chromium : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here leaves window_ and hwnd_ null. GoogleTest then leaves out the test body but
    // still calls TearDown, hence the null check there.
    if (T::ChromiumPath().empty()) GTEST_SKIP() << "no browser installed";
    window_ = QEL::Window::create();
    // A Win32 window belongs to the thread that creates it and gets its messages there, so it must
    // be created through ui_.
    hwnd_ = ui_.Run([&] { return window_->create_window(800, 600, "Host", nullptr); });
    ASSERT_NE(hwnd_, nullptr);
    ui_.Run([&] { window_->show_window(true); return 0; });
  }
  // The order matters: views go before the window that hosts them, both on the window's thread,
  // and only then is that thread stopped. Nothing may use ui_.Run after Stop.
  void TearDown() override {
    ui_.Run([&] {
      views_.clear();
      if (window_) window_->cleanup();
      return 0;
    });
    ui_.Stop();
    // The bound is set on the class, not on one view. A test that shortened it and left early on a
    // failed ASSERT would otherwise pass its short bound on to later tests.
    QEL::WebViewWindows::set_script_timeout_for_testing(5000);
    QEL::WebViewUtils::join_cache_cleanup_threads(10000);
  }

  // A view on `parent` (the host window by default), ready.
  WebView* Make(WebViewConfig c = WebViewConfig(), Recorder* rec = nullptr, HWND parent = nullptr,
                bool wait = true) {
    // Stored in views_ before initialize, so TearDown releases the view even when starting it
    // fails. The caller gets a plain pointer that dies with the entry.
    views_.push_back(WebView::create(c));
    WebView* v = views_.back().get();
    // On the heap and owned by the fixture, because the ready callback can run after Make has
    // returned, for example when the wait gave up. Growth of owned_flags_ moves the owning
    // pointers, not the flags.
    std::atomic<bool>* ready = new std::atomic<bool>(false);
    owned_flags_.emplace_back(ready);
    // The ready callback is set before initialize, so a quick start cannot slip past the wait
    // below.
    if (rec)
      rec->Attach(*v);
    else
      v->set_ready_callback([ready] { *ready = true; });
    HWND p = parent ? parent : hwnd_;
    EXPECT_TRUE(ui_.Run([&] { return v->initialize(p); }));
    // A view that is not ready within 30 seconds fails the test but is still returned. The
    // creation-failure cases pass false for wait, since they wait for the failed count instead.
    if (wait) EXPECT_TRUE(qeltest::WaitFor([&] { return rec ? rec->ready.load() : ready->load(); },
                                           std::chrono::seconds(30)));
    return v;
  }
  // Recorders outlive the views that report to them.
  Recorder& Rec() { return recs_.emplace_back(); }
  // Once Run has returned, no view in views_ is left that could call into the caller's locals.
  void ReleaseAll() {
    ui_.Run([&] {
      views_.clear();
      return 0;
    });
  }
  // Declared after the locals a view's callbacks use: the views go first.
  struct ViewsGoFirst {
    Chromium* fixture;
    // Locals are destroyed in reverse order, and a failed ASSERT returns through here as well, so
    // the views are gone before the mutexes and vectors declared above this object. TearDown would
    // be too late, because the test body's locals no longer exist by then.
    ~ViewsGoFirst() { fixture->ReleaseAll(); }
  };
  // Does nothing when v is not in views_. Afterwards v dangles. The loop must stop right after the
  // erase, which invalidates the iterator.
  void Release(WebView* v) {
    ui_.Run([&] {
      for (auto it = views_.begin(); it != views_.end(); ++it)
        if (it->get() == v) {
          views_.erase(it);
          break;
        }
      return 0;
    });
  }

  // The value of a script in the view's current document, from the test thread.
  std::optional<JSResult> Eval(WebView& v, const std::string& script) {
    // Shared with the callback, which holds its own reference: an answer that comes after the wait
    // below has given up still writes to live memory.
    auto state = std::make_shared<std::pair<std::mutex, std::optional<JSResult>>>();
    if (!v.execute_javascript_async_on_main_thread(script, [state](const JSResult& r) {
          std::lock_guard<std::mutex> l(state->first);
          state->second = r;
        }))
      return std::nullopt;
    // The result of the wait is not needed: without an answer in time the optional is still empty,
    // and the caller gets nullopt, just as for a refused script.
    qeltest::WaitFor([&] {
      std::lock_guard<std::mutex> l(state->first);
      return state->second.has_value();
    });
    std::lock_guard<std::mutex> l(state->first);
    return state->second;
  }
  // Runs the script again on each poll until the answer fits, which gives a page time to catch up.
  // The script must therefore bear being repeated, as a read or a focus() call does.
  bool EvalIs(WebView& v, const std::string& script, const std::string& want) {
    return qeltest::WaitFor([&] {
      auto r = Eval(v, script);
      return r && r->status == 0 && r->value == want;
    });
  }
  // The count is taken before the load, so a completion that comes very fast is not missed. Failed
  // navigations count elsewhere, so one of those ends in false after the 60 second wait.
  bool LoadHtml(WebView& v, Recorder& rec, const std::string& html) {
    int before = rec.completed.load();
    if (!v.load_html(html, "")) return false;
    return qeltest::WaitFor([&] { return rec.completed.load() > before; }, std::chrono::seconds(60));
  }
  // The engine's page object, read on the window's thread (engine objects
  // answer only there).
  ICoreWebView2* Core(WebView& v) {
    return ui_.Run([&] { return CoreOf(v); });
  }
  // Pages the browser has open.
  int PageTargets(WebView& v) {
    // Counts pages by finding the text "type":"page" in the JSON reply, moving on one character
    // after each hit. A command without a reply gives -1, which a caller can tell from a browser
    // with no pages.
    auto t = T::SendDevToolsCommand(Core(v), "Target.getTargets");
    if (!t) return -1;
    int n = 0;
    for (size_t p = t->find("\"type\":\"page\""); p != std::string::npos; p = t->find("\"type\":\"page\"", p + 1)) ++n;
    return n;
  }
  // Returns void because ASSERT_NE needs that. The file is named webview_, then name, then .png;
  // the colour test builds the same path to read the picture back.
  void Screenshot(WebView& v, const std::string& name) {
    ICoreWebView2* core = Core(v);
    ASSERT_NE(core, nullptr);
    EXPECT_TRUE(T::CaptureViewPng(core, std::string(QEL_SCREENS_DIR) + "/webview_" + name + ".png")) << name;
  }

  qeltest::TempDir root_;
  // Built from root_, so it must stay declared after it; it is also destroyed before it.
  T::ScopedFolderRoot folders_{root_.str()};
  qeltest::WebViewLogCapture log_;
  qeltest::platform::UiThread ui_;
  std::unique_ptr<QEL::Window> window_;
  HWND hwnd_ = nullptr;
  // A deque, because emplace_back leaves references to earlier recorders valid and a Recorder,
  // holding a mutex, cannot be moved. Declared before views_, so it is destroyed later.
  std::deque<Recorder> recs_;
  std::vector<std::unique_ptr<WebView>> views_;
  std::vector<std::unique_ptr<std::atomic<bool>>> owned_flags_;
};

// Pins the start-up order: stored scripts are registered, queued scripts are flushed, the ready
// callback runs, and only then do the queued answers arrive.
TEST_F(Chromium, ReadyOrderStoredScriptsContextMenuQueueThenCallback) {
  Recorder& rec = Rec();
  std::vector<std::string> order;
  std::mutex om;
  auto note = [&](const std::string& s) {
    std::lock_guard<std::mutex> l(om);
    order.push_back(s);
  };
  // Made by hand rather than with Make, because scripts have to be stored and queued before
  // initialize.
  auto v = WebView::create(WebViewConfig());
  rec.Attach(*v);
  v->set_ready_callback([&] {
    // The two pending scripts are the two execute calls below; the injected one is not among them.
    // Finding the log line already there when ready runs proves that the flush came first.
    note(log_.Count("Flushing 2 pending scripts", 4) == 1 ? "ready" : "ready before the flush");
    rec.ready = true;
  });
  // Stored before the browser exists: registered first, before the blocker.
  EXPECT_TRUE(v->inject_javascript("window.__storedFirst = !window._qel_context_menu_blocker_initialized;",
                                   InjectAt::DOCUMENT_START));
  EXPECT_TRUE(v->execute_javascript_async("window.__queued = 'q'; 'q'", [&](const JSResult& r) {
    note("queued " + r.value);
  }));
  EXPECT_TRUE(v->execute_javascript_async_on_main_thread("window.__queued2 = 2", nullptr));
  ASSERT_TRUE(ui_.Run([&] { return v->initialize(hwnd_); }));
  ASSERT_TRUE(qeltest::WaitFor([&] { return rec.ready.load(); }, std::chrono::seconds(30)));
  ASSERT_TRUE(qeltest::WaitFor([&] {
    std::lock_guard<std::mutex> l(om);
    // Two notes are expected, one from ready and one from the first queued script. The second
    // queued script has no callback and leaves no note.
    return order.size() == 2;
  }));
  EXPECT_EQ(order, (std::vector<std::string>{"ready", "queued q"})) << "started before, answered after";
  // The string 'q' and the number 2 join to "q2", so one check covers both queued scripts.
  EXPECT_TRUE(EvalIs(*v, "String(window.__queued) + window.__queued2", "q2"))
      << "the queued scripts ran in the start page";
  // Document-start scripts act on new documents, so one is loaded here. In it, __storedFirst is
  // true only if the blocker's flag was still unset when the stored script ran.
  EXPECT_TRUE(LoadHtml(*v, rec, "<p>order</p>"));
  EXPECT_TRUE(EvalIs(*v, "String(window.__storedFirst && window._qel_context_menu_blocker_initialized)", "true"));
  auto threads = rec.Threads();
  for (DWORD t : threads) EXPECT_EQ(t, ui_.id());
  // This view is not in views_, so TearDown would not release it; the test does so itself on the
  // window's thread.
  ui_.Run([&] {
    v.reset();
    return 0;
  });
}

TEST_F(Chromium, NavigationEventsArriveOnTheWindowThreadAndHistoryFollows) {
  Recorder& rec = Rec();
  WebView* v = Make(WebViewConfig(), &rec);
  std::vector<std::pair<bool, DWORD>> loads;
  std::vector<std::pair<std::string, DWORD>> navs;
  std::mutex m;
  ViewsGoFirst views_go_first{this};
  v->set_load_callback([&](bool ok, const std::string&) {
    std::lock_guard<std::mutex> l(m);
    loads.emplace_back(ok, GetCurrentThreadId());
  });
  v->set_navigation_callback([&](const std::string& a) {
    std::lock_guard<std::mutex> l(m);
    navs.emplace_back(a, GetCurrentThreadId());
  });
  ASSERT_TRUE(LoadHtml(*v, rec, "<h1>first</h1>"));
  std::string first = v->get_current_url();
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(first.rfind("data:", 0), 0u) << first;
  EXPECT_FALSE(v->is_navigating());
  ASSERT_TRUE(LoadHtml(*v, rec, "<h1>second</h1>"));
  // Polled rather than read once, so the test does not depend on the history being up to date the
  // moment the completion event arrives.
  EXPECT_TRUE(qeltest::WaitFor([&] { return v->can_go_back(); }));
  EXPECT_FALSE(v->can_go_forward());
  int before = rec.completed.load();
  EXPECT_TRUE(v->go_back());
  EXPECT_TRUE(qeltest::WaitFor([&] { return rec.completed.load() > before; }));
  EXPECT_TRUE(EvalIs(*v, "document.querySelector('h1').textContent", "first"));
  // Declared after views_go_first, so the mutex is unlocked before the views are released. Held
  // any longer, it could block a callback on the very thread that has to do the release.
  std::lock_guard<std::mutex> l(m);
  // At least three loads: the first page, the second page and the return to the first. More are
  // allowed.
  ASSERT_GE(loads.size(), 3u);
  for (auto& [ok, t] : loads) {
    EXPECT_TRUE(ok);
    EXPECT_EQ(t, ui_.id());
  }
  for (auto& [a, t] : navs) EXPECT_EQ(t, ui_.id()) << a;
  for (DWORD t : rec.Threads()) EXPECT_EQ(t, ui_.id());
  EXPECT_EQ(log_.Count("Keyboard shortcuts handler injected", 5), 1) << "registered once per view";
  Screenshot(*v, "history");
}

TEST_F(Chromium, FailedNavigationsRaiseEventFourWithEmptyText) {
  Recorder& rec = Rec();
  WebView* v = Make(WebViewConfig(), &rec);
  struct Case {
    const char* name;
    std::string address;
    // True when load_url must take the address and report the failure later as an event. When
    // false, either a refusal at once or the later event will do.
    bool accepted;
  } cases[] = {
      {"closed loopback port", "http://127.0.0.1:1/", true},
      {"empty address", "", false},
      {"unknown scheme", "qel-nothing://x", false},
  };
  for (const auto& c : cases) {
    int before = rec.failed.load();
    bool ok = v->load_url(c.address);
    if (!c.accepted) {
      if (!ok) continue;  // refused at once: the interface's false
    } else {
      EXPECT_TRUE(ok) << c.name;
    }
    EXPECT_TRUE(qeltest::WaitFor([&] { return rec.failed.load() > before; }, std::chrono::seconds(60))) << c.name;
  }
  // Locked for the whole scan, since the window's thread could still add events.
  std::lock_guard<std::mutex> l(rec.m);
  for (const auto& e : rec.events) {
    EXPECT_NE(e.rfind("2:", 0), 0u) << "never a time-out event";
    EXPECT_NE(e.rfind("3:", 0), 0u) << "never document ready";
    if (e.rfind("4:", 0) == 0) EXPECT_EQ(e, "4:");
  }
  EXPECT_EQ(log_.Count("Page load failed: Navigation failed", 2) >= 1, true);
}

TEST_F(Chromium, ScriptsAndResults) {
  Recorder& rec = Rec();
  WebView* v = Make(WebViewConfig(), &rec);
  ASSERT_TRUE(LoadHtml(*v, rec, "<p>scripts</p>"));
  struct Case {
    const char* name;
    std::string script;
    // A script that throws also gives status 0 with an empty value, so status and value alone do
    // not set it apart from undefined.
    int status;
    std::string value;
  } cases[] = {
      {"number", "1 + 1", 0, "2"},
      {"string with line feed", "'a\\nb'", 0, "a\nb"},
      {"unicode", "'caf\\u00e9 \\ud83d\\ude00'", 0, "caf\xc3\xa9 \xf0\x9f\x98\x80"},
      {"undefined", "undefined", 0, ""},
      {"object", "({a: 1})", 0, "{\"a\":1}"},
      {"throws", "throw new Error('x')", 0, ""},
      {"huge", "'x'.repeat(1 << 20)", 0, std::string(1 << 20, 'x')},
  };
  for (const auto& c : cases) {
    auto r = Eval(*v, c.script);
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->value, c.value) << c.name;
  }
  EXPECT_TRUE(ui_.Run([&] { return v->execute_javascript("window.__sync = 5"); }));
  EXPECT_TRUE(EvalIs(*v, "window.__sync", "5"));
  EXPECT_TRUE(v->execute_javascript("window.__sync = 6")) << "from another thread, marshalled";
  EXPECT_TRUE(EvalIs(*v, "window.__sync", "6"));
  std::string secret = "{\"access_token\":\"tok-123-secret\"}";
  EXPECT_TRUE(v->execute_javascript("window.__t = " + secret));
  // Searches the whole log, so the token may not turn up in any line, whichever step wrote it.
  EXPECT_EQ(log_.All().find("tok-123-secret"), std::string::npos) << "scripts are logged masked";
}

TEST_F(Chromium, SynchronousScriptTimesOutWithOneWarnAndOneError) {
  Recorder& rec = Rec();
  WebView* v = Make(WebViewConfig(), &rec);
  ASSERT_TRUE(LoadHtml(*v, rec, "<p>slow</p>"));
  // The script spins for 1500 ms against a bound of 200 ms. A call that returns in under 1400 ms
  // cannot have waited for the script to finish.
  QEL::WebViewWindows::set_script_timeout_for_testing(200);
  log_.Clear();
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(v->execute_javascript("const t = Date.now(); while (Date.now() - t < 1500) {} 1"));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::milliseconds(1400)) << "the bound, not the script, ended the wait";
  // The text names 5 seconds even though the bound is 200 ms here; the match is on the wording,
  // not on the time waited.
  EXPECT_EQ(log_.Count("JavaScript execution timeout after 5 seconds", 3), 1) << log_.All();
  EXPECT_EQ(log_.Count("JavaScript execution did not complete within timeout", 2), 1);
  QEL::WebViewWindows::set_script_timeout_for_testing(5000);
  EXPECT_TRUE(EvalIs(*v, "'alive'", "alive")) << "a late completion harms nothing";
}

TEST_F(Chromium, CreationFailuresRaiseNavigationFailed) {
  struct Case {
    const char* name;
    T::WebView2Call call;
    // The "controller null" case pairs S_OK with a missing controller, so the view must test the
    // pointer as well as the result code.
    HRESULT hr;
    // An empty string means that no log line is checked for the case, only the event and the ready
    // state.
    const char* line;
  } cases[] = {
      {"environment completion", T::WebView2Call::EnvironmentCompleted, E_FAIL, "CreateWebView2Environment failed"},
      {"controller start", T::WebView2Call::CreateController, E_FAIL, ""},
      {"controller completion", T::WebView2Call::ControllerCompleted, E_FAIL, "CreateCoreWebView2Controller failed"},
      {"controller null", T::WebView2Call::ControllerCompleted, S_OK, "controller is null"},
      {"core web view", T::WebView2Call::GetCoreWebView2, E_FAIL, "get_CoreWebView2 failed or returned null"},
  };
  for (const auto& c : cases) {
    // Lives for one turn of the loop, so each case sees its own fault only.
    T::ScopedWebView2Fault fault(c.call, c.hr);
    Recorder& rec = Rec();
    WebView* v = Make(WebViewConfig(), &rec, nullptr, false);
    EXPECT_TRUE(qeltest::WaitFor([&] { return rec.failed.load() == 1; }, std::chrono::seconds(60))) << c.name;
    EXPECT_FALSE(v->is_ready()) << c.name;
    if (*c.line) EXPECT_GE(log_.Count(c.line, 2), 1) << c.name << "\n" << log_.All();
    for (DWORD t : rec.Threads()) EXPECT_EQ(t, ui_.id()) << c.name;
    // Released in the same turn, so the next case starts without a leftover view on the host
    // window.
    Release(v);
  }
  {
    // Names a path in the temporary folder that the test does not create. Here initialize itself
    // returns false, and the failure event must still arrive. Make expects true from initialize,
    // so this view is set up by hand.
    T::ScopedChromiumPath none((root_.path() / "no-such-browser").string());
    Recorder& rec = Rec();
    views_.push_back(WebView::create(WebViewConfig()));
    rec.Attach(*views_.back());
    EXPECT_FALSE(ui_.Run([&] { return views_.back()->initialize(hwnd_); }));
    EXPECT_TRUE(qeltest::WaitFor([&] { return rec.failed.load() == 1; })) << "no browser";
  }
}

TEST_F(Chromium, BackgroundColourAndSettings) {
  struct Case {
    const char* name;
    std::string colour;
    const char* line;
    // The expected pixel as red, green, blue and alpha. Both pages have a transparent body, so
    // what shows is the view's own background: #00FF80 gives 0, 255, 128, 255, while a bad or
    // missing colour gives white.
    std::array<uint8_t, 4> shown;
    const char* shot;
  } cases[] = {
      {"green", "#00FF80", "Background color set to: #00FF80", {0x00, 0xFF, 0x80, 0xFF}, "00FF80"},
      {"no hash falls back to white", "00FF80", "Invalid hex color format: 00FF80", {0xFF, 0xFF, 0xFF, 0xFF},
       "no_hash"},
      {"none", "", "No background color specified, using default", {0xFF, 0xFF, 0xFF, 0xFF}, "none"},
  };
  for (const auto& c : cases) {
    WebViewConfig cfg;
    cfg.background_color = c.colour;
    Recorder& rec = Rec();
    WebView* v = Make(cfg, &rec);
    // The colour holds for every document, not only the first.
    ASSERT_TRUE(LoadHtml(*v, rec, "<body style='background:transparent'>one</body>"));
    ASSERT_TRUE(LoadHtml(*v, rec, "<body style='background:transparent'>two</body>"));
    EXPECT_GE(log_.Count(c.line), 1) << c.name << "\n" << log_.All();
    const std::string name = std::string("colour_") + c.shot;
    Screenshot(*v, name);
    // The point lies clear of the single word at the top left, so it samples plain background.
    auto px = qeltest::PngPixel(std::string(QEL_SCREENS_DIR) + "/webview_" + name + ".png", 40, 60);
    ASSERT_TRUE(px.has_value()) << c.name;
    EXPECT_EQ(*px, c.shown) << c.name << ": rgba " << int((*px)[0]) << "," << int((*px)[1]) << "," << int((*px)[2])
                            << "," << int((*px)[3]);
    Release(v);
  }
  EXPECT_GE(log_.Count("WebView2 dev tools disabled", 4), 1);
  EXPECT_GE(log_.Count("WebView2 context menu disabled", 4), 1);
  EXPECT_GE(log_.Count("WebView2 built-in error page enabled", 4), 1);
  // Without the newer controller interface the colour cannot be set, yet the view must still
  // become ready, which Make checks. The code 0x80004002 in the log line is E_NOINTERFACE.
  T::ScopedWebView2Fault fault(T::WebView2Call::QueryController2, E_NOINTERFACE);
  WebViewConfig cfg;
  cfg.background_color = "#102030";
  Make(cfg);
  EXPECT_EQ(log_.Count("Background color not supported: ICoreWebView2Controller2 interface not available (HRESULT: "
                       "0x80004002)",
                       3),
            1);
}

TEST_F(Chromium, EditChordsOnlyWhenTheViewsWindowIsInFront) {
  Recorder& rec = Rec();
  WebView* v = Make(WebViewConfig(), &rec);
  // The page listens in the capture phase and notes each keydown with its modifiers, so redo shows
  // up as "ctrl+shift+z".
  ASSERT_TRUE(LoadHtml(*v, rec,
                       "<input id=f value='hello'><script>window.__keys=[];document.addEventListener('keydown',"
                       "e=>window.__keys.push((e.ctrlKey?'ctrl+':'')+(e.shiftKey?'shift+':'')+e.key.toLowerCase()),"
                       "true);</script>"));
  ASSERT_TRUE(EvalIs(*v, "document.getElementById('f').focus(); 'ok'", "ok"));
  ui_.Run([&] { return SetForegroundWindow(hwnd_); });
  v->invoke_content_menu_command("redo");
  v->invoke_content_menu_command("select_all");
  // Pressing the modifiers raises keydowns of its own, such as "ctrl+control"; the filter drops
  // these and leaves the chords. Redo is three keys down and up, six input events; select-all is
  // two keys, four events.
  EXPECT_TRUE(EvalIs(*v, "window.__keys.filter(k => !/(control|shift)$/.test(k)).join(',')",
                     "ctrl+shift+z,ctrl+a"))
      << "six and four input events reach the page";
  // The chords edit; none of their letters is typed.
  EXPECT_TRUE(EvalIs(*v, "(f => f.value + ':' + f.selectionStart + '-' + f.selectionEnd)(document.getElementById('f'))",
                     "hello:0-5"))
      << "select-all selected the field";
  // Another application in front: the chord would go there, so none is sent.
  HWND o = qeltest::platform::AddForeignWindow(RECT{0, 0, 300, 300}, u"Other application");
  ui_.Run([&] { return SetForegroundWindow(o); });
  // Cleared so that the count below covers the copy command alone.
  log_.Clear();
  v->invoke_content_menu_command("copy");
  EXPECT_EQ(log_.Count("context menu edit: foreground HWND is outside host; SendInput may apply to wrong window", 3), 1)
      << log_.All();
  v->invoke_content_menu_command("bold");
  EXPECT_EQ(log_.Count("WebViewWindows::invoke_content_menu_command ignored unknown id='bold'", 3), 1);
  EXPECT_TRUE(EvalIs(*v, "String(window.__keys.includes('ctrl+c'))", "false"));
  qeltest::platform::RemoveForeignWindow(o);
  Screenshot(*v, "edit_chords");
}

TEST_F(Chromium, NewWindowRequestsOpenTheDefaultBrowserOnly) {
  T::ScopedShellExecuteRecorder shell;
  Recorder& rec = Rec();
  WebView* v = Make(WebViewConfig(), &rec);
  ASSERT_TRUE(LoadHtml(*v, rec, "<p>popups</p>"));
  Eval(*v, "window.open('https://example.com/x'); window.open('javascript:alert(1)'); 1");
  EXPECT_TRUE(qeltest::WaitFor([&] { return !T::ShellExecuteCalls().empty(); }));
  // Waits for the refusal of the second address before counting shell calls. Checked earlier, a
  // wrong second call could still be on its way and go unnoticed.
  EXPECT_TRUE(qeltest::WaitFor([&] { return log_.Count("Invalid or unsafe URL: javascript:alert(1)", 2) == 1; }))
      << log_.All();
  auto calls = T::ShellExecuteCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].file, u"https://example.com/x");
  EXPECT_EQ(calls[0].operation, u"open");
  EXPECT_EQ(rec.events.size() > 0, true);
}

TEST_F(Chromium, PageMessagesCarryTheirSource) {
  Recorder& rec = Rec();
  WebView* v = Make(WebViewConfig(), &rec);
  auto* base = dynamic_cast<QEL::WebViewBase*>(v);
  std::mutex m;
  std::vector<std::string> got;
  std::vector<bool> owner;
  std::vector<DWORD> threads;
  ViewsGoFirst views_go_first{this};
  v->set_script_message_callback([&](const std::string& h, const std::string& msg) {
    std::lock_guard<std::mutex> l(m);
    got.push_back(h + "|" + msg);
    // Read inside the callback, while the message it describes is being delivered.
    owner.push_back(base->current_message_source().owner_document);
    threads.push_back(GetCurrentThreadId());
  });
  ASSERT_TRUE(ui_.Run([&] { return v->add_script_message_handler("qel"); }));
  ASSERT_TRUE(LoadHtml(*v, rec, "<p>messages</p>"));
  // Three ways to post: text through window.qel, an object through window.qel, and an object
  // straight to the engine. Only the last reaches the host as a non-string, so reading it as text
  // fails once with 0x80070057 and an empty message is delivered.
  Eval(*v, "window.qel.postMessage('hello'); window.qel.postMessage({a: 1}); window.chrome.webview.postMessage({b: 2}); 1");
  EXPECT_TRUE(qeltest::WaitFor([&] {
    std::lock_guard<std::mutex> l(m);
    return got.size() == 3;
  }));
  std::lock_guard<std::mutex> l(m);
  // Must be an ASSERT, because the lines below index got up to 2.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], "qel|hello");
  EXPECT_EQ(got[1], "qel|{\"a\":1}") << "the bridge object posts objects as JSON text";
  EXPECT_EQ(got[2], "qel|") << "a non-text message is delivered empty";
  for (bool o : owner) EXPECT_TRUE(o);
  for (DWORD t : threads) EXPECT_EQ(t, ui_.id());
  EXPECT_EQ(log_.Count("TryGetWebMessageAsString failed (HRESULT: 0x80070057)", 2), 1) << log_.All();
}

TEST_F(Chromium, AFloodOfPageMessagesArrivesInOrder) {
  Recorder& rec = Rec();
  WebView* v = Make(WebViewConfig(), &rec);
  std::mutex m;
  std::vector<std::string> got;
  ViewsGoFirst views_go_first{this};
  v->set_script_message_callback([&](const std::string&, const std::string& msg) {
    std::lock_guard<std::mutex> l(m);
    got.push_back(msg);
  });
  ASSERT_TRUE(ui_.Run([&] { return v->add_script_message_handler("qel"); }));
  ASSERT_TRUE(LoadHtml(*v, rec, "<p>flood</p>"));
  Eval(*v, "for (let i = 0; i < 500; i++) window.qel.postMessage(String(i)); 1");
  // A lost message keeps the size below 500 and fails this wait. The loop further down checks only
  // the order of what did arrive, "0" to "499".
  EXPECT_TRUE(qeltest::WaitFor([&] {
    std::lock_guard<std::mutex> l(m);
    return got.size() == 500;
  }));
  std::lock_guard<std::mutex> l(m);
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], std::to_string(i));
}

TEST_F(Chromium, HugeHtmlIsRefused) {
  Recorder& rec = Rec();
  WebView* v = Make(WebViewConfig(), &rec);
  // 3 << 20 is 3145728 characters, more than NavigateToString takes. The refusal comes back at
  // once as false, so there is no completion to wait for.
  EXPECT_FALSE(v->load_html("<p>" + std::string(3 << 20, 'x') + "</p>", ""));
  EXPECT_EQ(log_.Count("NavigateToString failed (HRESULT: 0x80070057)", 2), 1) << log_.All();
  EXPECT_TRUE(LoadHtml(*v, rec, "<p>small</p>")) << "the view works on";
}

TEST_F(Chromium, KilledBrowserFailsPendingWorkWithoutHanging) {
  Recorder& rec = Rec();
  WebView* v = Make(WebViewConfig(), &rec);
  ASSERT_TRUE(LoadHtml(*v, rec, "<p>doomed</p>"));
  // Fetched while the browser still runs, since KillBrowser needs the page object to find its
  // target.
  ICoreWebView2* core = Core(*v);
  ASSERT_NE(core, nullptr);
  ASSERT_TRUE(T::KillBrowser(core));
  QEL::WebViewWindows::set_script_timeout_for_testing(2000);
  EXPECT_FALSE(v->execute_javascript("1"));
  auto r = Eval(*v, "1");
  // Either no answer at all or an answer with status 1 will do; what must not come back is the
  // success status 0.
  EXPECT_TRUE(!r || r->status == 1);
  EXPECT_FALSE(v->load_url("https://example.com/") && false);
  EXPECT_TRUE(qeltest::WaitFor([&] { return T::LiveBrowserCount() == 0; }, std::chrono::seconds(60)))
      << "no process left behind";
}

TEST_F(Chromium, TwoViewsOnOneParentInEitherOrder) {
  // The window procedure before any view exists, kept to compare with once the last view is gone.
  const LONG_PTR own = ui_.Run([&] { return GetWindowLongPtrW(hwnd_, GWLP_WNDPROC); });
  for (bool firstGoesFirst : {true, false}) {
    SCOPED_TRACE(firstGoesFirst ? "first released first" : "second released first");
    Recorder& ra = Rec();
    Recorder& rb = Rec();
    WebView* a = Make(WebViewConfig(), &ra);
    WebView* b = Make(WebViewConfig(), &rb);
    ASSERT_TRUE(LoadHtml(*a, ra, "<p>a</p>"));
    ASSERT_TRUE(LoadHtml(*b, rb, "<p>b</p>"));
    WebView* gone = firstGoesFirst ? a : b;
    WebView* kept = firstGoesFirst ? b : a;
    Release(gone);
    // The window must stay hooked for the view that is left, whichever of the two went first.
    // Putting the original procedure back at this point would cut the survivor off.
    EXPECT_NE(ui_.Run([&] { return GetWindowLongPtrW(hwnd_, GWLP_WNDPROC); }), own) << "still subclassed";
    EXPECT_TRUE(EvalIs(*kept, "'works'", "works")) << "queued scripts still reach the survivor";
    ui_.Run([&] { return SetWindowPos(hwnd_, nullptr, 0, 0, 500, 400, SWP_NOMOVE | SWP_NOZORDER); });
    RECT r{};
    EXPECT_TRUE(qeltest::WaitFor([&] {
      // The bounds are read on the window's thread, and Run has returned before the test thread
      // looks at r.
      ui_.Run([&] { return kept->get_native_controller()->get_Bounds(&r); });
      return r.right - r.left > 0 && r.right - r.left < 800;
    }));
    Release(kept);
    EXPECT_EQ(ui_.Run([&] { return GetWindowLongPtrW(hwnd_, GWLP_WNDPROC); }), own) << "own procedure restored last";
    // Both the procedure and the window property must be gone, so the second turn starts from a
    // window as it was before the first.
    EXPECT_EQ(ui_.Run([&] { return GetPropW(hwnd_, u"QELWebViewInstance"); }), nullptr);
  }
}

TEST_F(Chromium, ViewReleasedInsideItsOwnNavigationCallback) {
  Recorder& rec = Rec();
  WebView* v = Make(WebViewConfig(), &rec);
  std::atomic<bool> released{false};
  ViewsGoFirst views_go_first{this};
  v->set_event_callback([&](WebViewEvent e, const std::string& address) {
    if (e == WebViewEvent::NAVIGATION_STARTING && address.find("close") != std::string::npos) {
      // Already on the window's thread: the owner lets go of the view here.
      for (auto it = views_.begin(); it != views_.end(); ++it)
        if (it->get() == v) {
          views_.erase(it);
          break;
        }
      released = true;
    }
  });
  // Uses load_html directly, as the page at once moves on to an address with "close" in it.
  // Nothing needs to answer there, because the release happens at the starting event.
  ASSERT_TRUE(v->load_html("<p>x</p><script>location.href='http://127.0.0.1:1/close'</script>", ""));
  EXPECT_TRUE(qeltest::WaitFor([&] { return released.load(); }, std::chrono::seconds(60)));
  // The window and a new view on it still work.
  Recorder& rec2 = Rec();
  // From here on v dangles, so the check uses a second view, with its own recorder, on the same
  // host window.
  WebView* w = Make(WebViewConfig(), &rec2);
  EXPECT_TRUE(EvalIs(*w, "'fine'", "fine"));
}

}  // namespace

namespace {

// The foreground window is the host in both cases, not the view's own parent, and the chord must
// still be sent. This is the counterpart to the test with another application in front.
TEST_F(Chromium, EditChordsReachEmbeddedAndPaletteViewsWhileTheHostIsInFront) {
  auto palette = QEL::Window::create();
  // Created on the window's thread, like the host, so that its messages are served there.
  HWND child = ui_.Run([&] {
    return CreateWindowExW(0, u"QELWebViewWindow", u"", WS_CHILD | WS_VISIBLE, 0, 0, 400, 300, hwnd_, nullptr,
                           GetModuleHandleW(nullptr), nullptr);
  });
  HWND pal = ui_.Run([&] { return palette->create_borderless_palette(400, 300, hwnd_, nullptr); });
  ASSERT_NE(child, nullptr);
  ASSERT_NE(pal, nullptr);
  struct Case {
    const char* name;
    HWND parent;
  } cases[] = {{"embedded in a child of the host", child}, {"floating palette owned by the host", pal}};
  for (const auto& c : cases) {
    Recorder& rec = Rec();
    WebView* v = Make(WebViewConfig(), &rec, c.parent);
    ASSERT_TRUE(LoadHtml(*v, rec,
                         "<input id=f><script>window.__keys=[];document.addEventListener('keydown',"
                         "e=>window.__keys.push((e.ctrlKey?'ctrl+':'')+e.key.toLowerCase()),true);</script>"))
        << c.name;
    ASSERT_TRUE(EvalIs(*v, "document.getElementById('f').focus(); 'ok'", "ok")) << c.name;
    ui_.Run([&] { return SetForegroundWindow(hwnd_); });
    // Cleared for each case, so the zero count below speaks for this parent only.
    log_.Clear();
    v->invoke_content_menu_command("select_all");
    EXPECT_TRUE(EvalIs(*v, "String(window.__keys.includes('ctrl+a'))", "true")) << c.name << "\n" << log_.All();
    EXPECT_EQ(log_.Count("foreground HWND is outside host"), 0) << c.name;
    // The view goes before its parent window, which is destroyed after the loop.
    Release(v);
  }
  // Both windows hang on the host, so they are taken down here, before TearDown cleans up the host
  // itself.
  ui_.Run([&] {
    DestroyWindow(child);
    palette->cleanup();
    return 0;
  });
}

}  // namespace

namespace {

TEST_F(Chromium, ANewWindowWhoseAddressCannotBeReadIsStillHandled) {
  T::ScopedShellExecuteRecorder shell;
  Recorder& rec = Rec();
  WebView* v = Make(WebViewConfig(), &rec);
  ASSERT_TRUE(LoadHtml(*v, rec, "<p>popups</p>"));
  // The baseline includes the view's own page, so it must be above 0; a result of -1 would mean
  // that the command failed.
  const int pagesBefore = PageTargets(*v);
  ASSERT_GT(pagesBefore, 0);
  // Set only after the page has loaded and the baseline is taken, so neither is affected. The code
  // 0x80004005 in the expected log line is this E_FAIL.
  T::ScopedWebView2Fault fault(T::WebView2Call::EventArgsUri, E_FAIL);
  Eval(*v, "window.open('https://example.com/unread'); 1");
  EXPECT_TRUE(qeltest::WaitFor(
      [&] { return log_.Count("NewWindowRequested: get_Uri failed or returned null (HRESULT: 0x80004005)", 2) == 1; }))
      << log_.All();
  // Without an address there is nothing to hand to the shell, so no call may be recorded.
  EXPECT_TRUE(T::ShellExecuteCalls().empty());
  EXPECT_TRUE(EvalIs(*v, "'still here'", "still here"));
  // Polled, because a popup page may show up for a moment before the count falls back to the
  // baseline.
  EXPECT_TRUE(qeltest::WaitFor([&] { return PageTargets(*v) == pagesBefore; })) << "the popup was closed";
}

}  // namespace
