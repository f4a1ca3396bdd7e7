/*
 * These tests drive a WebView2-style API against a running browser, from the creation of a view to
 * its close or the death of the browser. The test thread never waits inside a UI call: it starts
 * work with ui.Run, the handlers later run on the UI thread, and the test polls until their effect
 * shows. View turns browser events into text lines, so most checks compare strings or count lines
 * with a given prefix. Pages come from NavigateToString or from a small HTTP server on the
 * loopback interface. A count taken before an action marks where its own events begin, so that
 * order of calls matters throughout.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <functional>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/webview2/testsupport_webview2.h"
#include "platform/webview2/webview2.h"
#include "platform/webview2/wrl.h"
#include "platform/win32/testsupport_ui_thread.h"
#include "platform/win32/testsupport_user.h"
#include "platform/win32/text.h"
#include "tests/support/testsupport_Png.h"
#include "tests/support/testsupport_Common.h"

using Microsoft::WRL::Callback;
using Microsoft::WRL::ComPtr;
namespace T = qeltest::platform;

namespace {

// Null becomes "<null>", so a test can tell a null result from an empty string. With length -1 the
// API counts the terminator too: for "ab" n is 3 and the string gets 2 characters, with the final
// zero landing on the string's own terminator. An empty string gives n = 1 and skips the second
// call.
std::string Utf8(LPCWSTR s) {
  if (!s) return "<null>";
  int n = WideCharToMultiByte(CP_UTF8, 0, s, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n - 1 : 0), '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, s, -1, out.data(), n, nullptr, nullptr);
  return out;
}

// The length is passed explicitly, so n counts no terminator and is exactly the size of the
// result.
std::u16string Utf16(const std::string& s) {
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::u16string out(static_cast<size_t>(n), u'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

// Takes ownership of a string that a getter allocated: it is copied first and then freed, so the
// pointer must not be used afterwards. A getter that left its null in place yields "<null>", and
// freeing null does nothing.
std::string TakeText(LPWSTR s) {
  std::string out = Utf8(s);
  CoTaskMemFree(s);
  return out;
}

// A loopback server with the pages the navigation tests need.
class PageServer {
 public:
  // Routes are set up before the thread starts. There is no route for "/cancel": the starting
  // handler in View cancels such an address.
  PageServer() {
    server_.Get("/ok", [](const httplib::Request&, httplib::Response& r) {
      r.set_content("<html><body><h1>ok</h1></body></html>", "text/html");
    });
    server_.Get("/other", [](const httplib::Request&, httplib::Response& r) {
      r.set_content("<html><body>other</body></html>", "text/html");
    });
    // A page with a body but an error status; the navigation test expects it to complete as
    // failed, although the server answered.
    server_.Get("/missing", [](const httplib::Request&, httplib::Response& r) {
      r.status = 404;
      r.set_content("<html><body>not here</body></html>", "text/html");
    });
    server_.Get("/redirect", [](const httplib::Request&, httplib::Response& r) { r.set_redirect("/ok"); });
    // One request per connection, so stopping never waits on an idle one.
    server_.set_keep_alive_max_count(1);
    // The browser opens connections ahead of need; idle ones end quickly.
    // An idle one holds a worker in the keep-alive wait, which does not see
    // stop(): bound it, and let the browser go first (declare the server
    // before the view) so its sockets close before the server stops.
    server_.set_read_timeout(0, 300000);
    server_.set_keep_alive_timeout(1);
    // Binding happens here and not on the thread, so port_ is known before the constructor returns
    // and Url() can be used at once.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  // stop() makes the listening call return, and only then can the join end. The join must come
  // before server_ is destroyed, because the thread is still running inside it.
  ~PageServer() {
    server_.stop();
    thread_.join();
  }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// A loopback port that nothing listens on: bound once, then closed.
int ClosedLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address leaves the port at 0, which asks the system to pick a free one; getsockname
  // then reads back which one it chose.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  // The port is stored in network byte order and has to be swapped before it goes into a URL as a
  // number.
  return ntohs(a.sin_port);
}

LRESULT ParentProc(HWND h, UINT m, WPARAM w, LPARAM l) { return DefWindowProcW(h, m, w, l); }

// One browser view in a parent window of a UI thread that pumps messages.
// Everything the handlers see is recorded as text lines, with the thread
// they ran on checked.
class View {
 public:
  // Starts creation on the UI thread, then blocks the test thread until the chain OnEnvironment,
  // OnController, Subscribe has ended or 30 seconds have passed. Tests must check ok() before they
  // touch the view.
  explicit View(const std::string& folder) {
    ok_ = ui.Run([&] {
      WNDCLASSEXW wc{};
      wc.cbSize = sizeof(wc);
      wc.lpfnWndProc = ParentProc;
      wc.lpszClassName = u"WebView2TestParent";
      // Each View registers the same class name. The result is ignored, since the window only
      // needs the class to exist, whoever registered it first.
      RegisterClassExW(&wc);
      parent = CreateWindowExW(0, u"WebView2TestParent", u"test", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 640, 480,
                               nullptr, nullptr, nullptr, nullptr);
      std::u16string f = Utf16(folder);
      HRESULT hr = CreateCoreWebView2EnvironmentWithOptions(
          nullptr, f.c_str(), nullptr,
          Callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
              [this](HRESULT r, ICoreWebView2Environment* e) { return OnEnvironment(r, e); })
              .Get());
      // Read before the lambda gives the thread back to its message loop. A true value here means
      // that the completion ran inside the creating call instead of later.
      createdInsideCall_ = created_.load();
      return SUCCEEDED(hr);
    });
    // created_ is also set when a step fails, which ends the wait early; the extra test of view is
    // what separates success from failure.
    ok_ = ok_ && qeltest::WaitFor([&] { return created_.load(); }, std::chrono::seconds(30)) && view;
  }
  // Everything is taken down on the thread that made it. The controller is closed first, so the
  // browser side lets go before the interfaces are released and the parent window is destroyed.
  ~View() {
    ui.Run([&] {
      if (controller) controller->Close();
      view.Reset();
      controller.Reset();
      env.Reset();
      if (parent) DestroyWindow(parent);
      return 0;
    });
  }

  bool ok() const { return ok_; }
  bool createdInsideCall() const { return createdInsideCall_; }
  int wrongThread() const { return wrongThread_.load(); }

  // Called from handlers. A call on a wrong thread is counted, not reported on the spot, and tests
  // check wrongThread() at their end. The lock is needed because the test thread reads the lines
  // while the UI thread adds to them.
  void Record(const std::string& line) {
    if (GetCurrentThreadId() != ui.id()) ++wrongThread_;
    std::lock_guard<std::mutex> lock(m_);
    lines_.push_back(line);
  }
  // Returns a copy, so the caller can walk it while handlers go on recording.
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(m_);
    return lines_;
  }
  // Counts are taken from the lines, so this also sets Count() back to zero. A count remembered
  // from before the call is useless afterwards.
  void ClearLines() {
    std::lock_guard<std::mutex> lock(m_);
    lines_.clear();
  }
  // rfind with position 0 can match only at the start, so this counts lines that begin with the
  // prefix: "done:" matches "done:5:ok:0:noback" but not "start:5:".
  int Count(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(m_);
    int n = 0;
    for (auto& l : lines_) n += l.rfind(prefix, 0) == 0;
    return n;
  }
  // n is a total since the last ClearLines, not a number of new lines. To wait for one more, take
  // Count() before the action and pass that value plus one.
  bool WaitCount(const std::string& prefix, int n, int seconds = 60) {
    return qeltest::WaitFor([&] { return Count(prefix) >= n; }, std::chrono::seconds(seconds));
  }

  // Runs a script; the completion's HRESULT and text.
  std::pair<HRESULT, std::string> Eval(const std::string& js) {
    // The flag and the result are shared with the handler, so a completion that arrives after the
    // timeout below still writes to live memory.
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto result = std::make_shared<std::pair<HRESULT, std::string>>(E_PENDING_TEST, "");
    HRESULT started = ui.Run([&] {
      std::u16string s = Utf16(js);
      return view->ExecuteScript(
          s.c_str(), Callback<ICoreWebView2ExecuteScriptCompletedHandler>([this, done, result](HRESULT hr, LPCWSTR r) {
                       if (GetCurrentThreadId() != ui.id()) ++wrongThread_;
                       *result = {hr, Utf8(r)};
                       // Set after the result is written. The waiting thread reads the result only
                       // once it has seen this flag, so it never sees half of a pair.
                       done->store(true);
                       return S_OK;
                     }).Get());
    });
    // When the call itself fails no completion is awaited. The text "<not started>" tells this
    // case from a completion that failed, which carries the handler's own text.
    if (FAILED(started)) return {started, "<not started>"};
    if (!qeltest::WaitFor([&] { return done->load(); }, std::chrono::seconds(60))) return {E_PENDING_TEST, "<timeout>"};
    return *result;
  }

  // Navigates and waits for the completion that follows.
  bool NavigateAndWait(const std::string& url) {
    // Counted before the call, so a completion that arrives quickly is not missed. A failed
    // navigation also records a "done:" line, so true means that it ended, not that the page
    // loaded; tests read the line to find out which.
    int before = Count("done:");
    HRESULT hr = ui.Run([&] {
      std::u16string u = Utf16(url);
      return view->Navigate(u.c_str());
    });
    return SUCCEEDED(hr) && WaitCount("done:", before + 1);
  }
  // Waits in the same way as NavigateAndWait, for a document given as text.
  bool ShowHtml(const std::string& html) {
    int before = Count("done:");
    HRESULT hr = ui.Run([&] {
      std::u16string h = Utf16(html);
      return view->NavigateToString(h.c_str());
    });
    return SUCCEEDED(hr) && WaitCount("done:", before + 1);
  }

  // A failure code that Eval returns when no completion came within its 60 seconds.
  static constexpr HRESULT E_PENDING_TEST = static_cast<HRESULT>(0x8000000AL);
  // Declared first, so it is built before the other members and destroyed after them; the
  // interface pointers below never outlive their thread.
  qeltest::platform::UiThread ui;
  HWND parent = nullptr;
  ComPtr<ICoreWebView2Environment> env;
  ComPtr<ICoreWebView2Controller> controller;
  ComPtr<ICoreWebView2> view;
  // Read by the popup handler for each request. A test changes it before it opens the next window.
  bool handlePopups = true;

 private:
  // Second step of creation, on the UI thread. On failure it still sets created_, so the
  // constructor stops waiting and ok() becomes false because view is null.
  HRESULT OnEnvironment(HRESULT r, ICoreWebView2Environment* e) {
    if (FAILED(r) || !e) {
      Record("env-failed");
      created_ = true;
      return S_OK;
    }
    env = e;
    return env->CreateCoreWebView2Controller(
        parent, Callback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
                    [this](HRESULT hr, ICoreWebView2Controller* c) { return OnController(hr, c); })
                    .Get());
  }

  // Last step of creation. The handlers are subscribed before created_ is set, so a test cannot
  // start a navigation whose events would go unrecorded.
  HRESULT OnController(HRESULT r, ICoreWebView2Controller* c) {
    if (SUCCEEDED(r) && c) {
      controller = c;
      controller->get_CoreWebView2(&view);
    }
    if (view) Subscribe();
    created_ = true;
    return S_OK;
  }

  void Subscribe() {
    // One token is reused for all four subscriptions, since none of them is removed again by hand.
    EventRegistrationToken t{};
    view->add_NavigationStarting(
        Callback<ICoreWebView2NavigationStartingEventHandler>([this](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* a) {
          LPWSTR uri = nullptr;
          BOOL redirected = FALSE;
          UINT64 id = 0;
          a->get_Uri(&uri);
          a->get_IsRedirected(&redirected);
          a->get_NavigationId(&id);
          std::string u = TakeText(uri);
          // Cancelling happens inside the starting handler, while the navigation still waits for
          // the answer. The start line is recorded all the same.
          if (u.find("/cancel") != std::string::npos) a->put_Cancel(TRUE);
          // Gives "start:5:" plus the address, or "start:5:redirected:" plus the address when a
          // redirect led here.
          Record("start:" + std::to_string(id) + (redirected ? ":redirected:" : ":") + u);
          return S_OK;
        }).Get(),
        &t);
    view->add_NavigationCompleted(
        Callback<ICoreWebView2NavigationCompletedEventHandler>([this](ICoreWebView2* s, ICoreWebView2NavigationCompletedEventArgs* a) {
          BOOL ok = FALSE, back = FALSE;
          COREWEBVIEW2_WEB_ERROR_STATUS st{};
          UINT64 id = 0;
          a->get_IsSuccess(&ok);
          a->get_WebErrorStatus(&st);
          a->get_NavigationId(&id);
          // Asked inside the handler on purpose: it records whether the history already includes
          // this navigation when the completion is delivered.
          s->get_CanGoBack(&back);
          // Gives for example "done:5:ok:0:noback": the navigation id, the outcome, the numeric
          // error status, and whether the view can go back.
          Record("done:" + std::to_string(id) + (ok ? ":ok:" : ":failed:") + std::to_string(st) +
                 (back ? ":back" : ":noback"));
          return S_OK;
        }).Get(),
        &t);
    view->add_NewWindowRequested(
        Callback<ICoreWebView2NewWindowRequestedEventHandler>([this](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* a) {
          LPWSTR uri = nullptr;
          a->get_Uri(&uri);
          Record("popup:" + TakeText(uri));
          if (handlePopups) a->put_Handled(TRUE);
          return S_OK;
        }).Get(),
        &t);
    view->add_WebMessageReceived(
        Callback<ICoreWebView2WebMessageReceivedEventHandler>([this](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* a) {
          LPWSTR text = nullptr, json = nullptr, source = nullptr;
          HRESULT hr = a->TryGetWebMessageAsString(&text);
          a->get_WebMessageAsJson(&json);
          a->get_Source(&source);
          // Only a message posted as a string can be fetched as text; any other value is refused
          // with E_INVALIDARG and marked. Posting 7 gives "msg:<not a string>|7|" and the source,
          // while 'hello' gives "msg:hello|" followed by the quoted JSON form. The text is taken
          // only on success; the JSON and the source are taken and freed each time.
          Record("msg:" + (SUCCEEDED(hr) ? TakeText(text) : std::string(hr == E_INVALIDARG ? "<not a string>" : "<error>")) +
                 "|" + TakeText(json) + "|" + TakeText(source));
          return S_OK;
        }).Get(),
        &t);
  }

  std::mutex m_;
  std::vector<std::string> lines_;  // guarded by m_
  // Means that creation has ended, well or badly. It is set on the UI thread after view is filled
  // in, and the constructor polls it from the test thread.
  std::atomic<bool> created_{false};
  bool createdInsideCall_ = false;
  std::atomic<int> wrongThread_{0};
  bool ok_ = false;
};

// Each test gets its own temporary folder, so browser profiles are not shared between tests. The
// folder belongs to the fixture and outlives the views made in the test body.
class WebView2Test : public ::testing::Test {
 protected:
  qeltest::TempDir dir;
};

std::string ScreensDir() { return QEL_SCREENS_DIR; }

}  // namespace

// Creation has to be asynchronous: the creating call returns first and the handlers run later from
// the message loop, on the same thread.
TEST_F(WebView2Test, CreationCompletesLaterOnTheCreatingThread) {
  View v(dir.str() + "/profile");
  ASSERT_TRUE(v.ok());
  EXPECT_FALSE(v.createdInsideCall());
  EXPECT_EQ(v.wrongThread(), 0);
  EXPECT_GT(T::BrowserProcessId(v.view.Get()), 0);
  ComPtr<ICoreWebView2Controller2> c2;
  EXPECT_EQ(v.ui.Run([&] { return v.controller.As(&c2); }), S_OK);
  // Calls from another thread are refused, as WebView2 refuses them.
  EXPECT_EQ(v.view->Reload(), RPC_E_WRONG_THREAD);
}

TEST_F(WebView2Test, MissingBrowserFailsEnvironmentCreation) {
  T::ScopedChromiumPath none(dir.str() + "/no-such-chromium");
  // A bare UI thread is used here because View would wait its full 30 seconds for a handler that
  // must not come.
  qeltest::platform::UiThread ui;
  std::atomic<bool> called{false};
  HRESULT hr = ui.Run([&] {
    return CreateCoreWebView2EnvironmentWithOptions(
        nullptr, nullptr, nullptr,
        Callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>([&](HRESULT, ICoreWebView2Environment*) {
          called = true;
          return S_OK;
        }).Get());
  });
  // The failure comes back from the call itself, not through the handler.
  EXPECT_EQ(hr, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  // Messages already queued are handled before the flag is read. Without this, a handler that was
  // posted but had not run yet would go unnoticed.
  EXPECT_TRUE(qeltest::platform::DrainPostedMessages(ui.id()));
  EXPECT_FALSE(called.load());
}

TEST_F(WebView2Test, ScriptResultsAreJsonTextAsWebView2GivesThem) {
  View v(dir.str() + "/profile");
  ASSERT_TRUE(v.ok());
  // Results come back as JSON text: a string keeps its quotes and escapes, so a"b is returned as
  // "a\"b". Values without a JSON form, such as undefined, NaN or a function, become null, and so
  // does a script that throws, still with S_OK.
  struct Case {
    const char* name;
    const char* script;
    const char* json;
  };
  const Case cases[] = {
      {"number", "1 + 1", "2"},
      {"fraction", "0.5", "0.5"},
      {"undefined", "undefined", "null"},
      {"statement without value", "var x = 1;", "null"},
      {"thrown exception", "throw new Error('boom')", "null"},
      {"string with quote", "'a\"b'", "\"a\\\"b\""},
      {"non-ASCII string", "'\u00e9\u4e2d'", "\"\u00e9\u4e2d\""},
      {"object", "({a: [1, true, null]})", "{\"a\":[1,true,null]}"},
      {"NaN", "NaN", "null"},
      {"function", "(function f() {})", "null"},
      {"last expression of statements", "let y = 3; y * 2", "6"},
  };
  for (const Case& c : cases) {
    auto [hr, text] = v.Eval(c.script);
    EXPECT_EQ(hr, S_OK) << c.name;
    EXPECT_EQ(text, c.json) << c.name;
  }
  auto [hr, huge] = v.Eval("'x'.repeat(3000000)");
  EXPECT_EQ(hr, S_OK);
  // Three million letters plus the two quotes of the JSON string: 3,000,000 + 2. This shows that a
  // large result arrives uncut.
  EXPECT_EQ(huge.size(), 3000002u);
  EXPECT_EQ(v.wrongThread(), 0);
}

TEST_F(WebView2Test, PageMessagesTellStringsFromObjectsAndCarryTheirSource) {
  PageServer server;
  View v(dir.str() + "/profile");
  ASSERT_TRUE(v.ok());
  ASSERT_TRUE(v.NavigateAndWait(server.Url("/ok")));
  // Drops the lines of the navigation, so the first recorded line is the first message.
  v.ClearLines();
  v.Eval("chrome.webview.postMessage('hello'); chrome.webview.postMessage({a: 1}); chrome.webview.postMessage(7);"
         "const f = document.createElement('iframe'); f.srcdoc = '<script>parent.chrome.webview && 0;"
         "window.__qelWebView2Post && window.__qelWebView2Post(\"sforged\")</script>'; document.body.appendChild(f);"
         "chrome.webview.postMessage('last')");
  ASSERT_TRUE(v.WaitCount("msg:", 4));
  const std::string src = server.Url("/ok");
  std::vector<std::string> lines = v.Lines();
  // Only the first four lines are compared; the count further down catches a fifth message.
  lines.resize(4);
  EXPECT_EQ(lines, (std::vector<std::string>{"msg:hello|\"hello\"|" + src, "msg:<not a string>|{\"a\":1}|" + src,
                                              "msg:<not a string>|7|" + src, "msg:last|\"last\"|" + src}));
  // A frame inside the page never reaches the host.
  v.Eval("0");
  // A message from the frame would make this 5.
  EXPECT_EQ(v.Count("msg:"), 4);
  EXPECT_EQ(v.wrongThread(), 0);
}

TEST_F(WebView2Test, DocumentStartScriptsRunInRegistrationOrderAfterTheBridge) {
  View v(dir.str() + "/profile");
  ASSERT_TRUE(v.ok());
  std::atomic<int> registered{0};
  std::vector<std::string> ids(2);
  v.ui.Run([&] {
    // The first script creates the array and the second appends to it, so the wrong order would
    // lose the first entry or throw. The recorded readyState "loading" shows that they run before
    // the document is parsed.
    const char16_t* scripts[] = {
        u"window.__order = [typeof window.chrome.webview.postMessage + ':first'];",
        u"window.__order.push('second:' + document.readyState);"};
    for (int i = 0; i < 2; ++i)
      v.view->AddScriptToExecuteOnDocumentCreated(
          scripts[i], Callback<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>([&, i](HRESULT hr, LPCWSTR id) {
                        // i is captured by value because the loop has moved on when the handler
                        // runs. The slot is filled before the counter rises, so the waiting test
                        // sees both ids complete.
                        if (SUCCEEDED(hr)) ids[static_cast<size_t>(i)] = Utf8(id);
                        ++registered;
                        return S_OK;
                      }).Get());
    return 0;
  });
  ASSERT_TRUE(qeltest::WaitFor([&] { return registered.load() == 2; }));
  EXPECT_FALSE(ids[0].empty());
  EXPECT_NE(ids[0], ids[1]);
  // Not run in the document already shown.
  EXPECT_EQ(v.Eval("typeof window.__order").second, "\"undefined\"");
  ASSERT_TRUE(v.ShowHtml("<html><body>order</body></html>"));
  EXPECT_EQ(v.Eval("window.__order").second, "[\"function:first\",\"second:loading\"]");
}

TEST_F(WebView2Test, EveryNavigationStartIsFollowedByExactlyOneCompletion) {
  PageServer server;
  View v(dir.str() + "/profile");
  ASSERT_TRUE(v.ok());
  // Taken while the page server holds its own port, so the two cannot be the same.
  const int closedPort = ClosedLoopbackPort();
  struct Case {
    std::string name;
    std::string url;
    std::vector<std::string> expect;  // lines, navigation ids left out
  };
  const std::string ok = server.Url("/ok");
  // The number at the end of a completion is the web error status. A 404 fails with status 0, a
  // closed port gives 12, and both the unknown scheme and the cancelled navigation give 14.
  const std::vector<Case> cases = {
      {"page", ok, {"start:" + ok, "done:ok:0"}},
      {"HTTP 404", server.Url("/missing"), {"start:" + server.Url("/missing"), "done:failed:0"}},
      {"redirect", server.Url("/redirect"),
       {"start:" + server.Url("/redirect"), "start:redirected:" + ok, "done:ok:0"}},
      {"closed port", "http://127.0.0.1:" + std::to_string(closedPort) + "/",
       {"start:http://127.0.0.1:" + std::to_string(closedPort) + "/", "done:failed:12"}},
      {"unknown scheme", "qelnosuchscheme://x", {"start:qelnosuchscheme://x", "done:failed:14"}},
      {"cancelled by the handler", server.Url("/cancel"), {"start:" + server.Url("/cancel"), "done:failed:14"}},
  };
  for (const Case& c : cases) {
    v.ClearLines();
    ASSERT_TRUE(v.NavigateAndWait(c.url)) << c.name << ": " << testing::PrintToString(v.Lines());
    // A second navigation shows that nothing more followed the first.
    ASSERT_TRUE(v.ShowHtml("<p>next</p>")) << c.name;
    std::vector<std::string> lines;
    std::string firstId;
    // Keeps the lines of the first navigation and takes out what varies between runs.
    // "start:5:redirected:" plus an address loses "5:", and "done:5:ok:0:noback" becomes
    // "done:ok:0".
    for (std::string l : v.Lines()) {
      size_t a = l.find(':'), b = l.find(':', a + 1);
      std::string id = l.substr(a + 1, b - a - 1);
      if (firstId.empty()) firstId = id;
      // Lines of the second navigation carry another id and are skipped. A redirected start keeps
      // the id of the navigation it belongs to, so both starts of the redirect case remain.
      if (id != firstId) continue;
      l.erase(a + 1, b - a);
      size_t tail = l.find(":noback");
      if (tail == std::string::npos) tail = l.find(":back");
      if (tail != std::string::npos) l.erase(tail);
      lines.push_back(l);
    }
    EXPECT_EQ(lines, c.expect) << c.name;
    // A redirect adds a start but no completion of its own. In the redirect case there are 3
    // starts, 1 of them redirected, and 2 completions: 3 - 1 = 2.
    int redirects = 0;
    for (auto& l : v.Lines()) redirects += l.find(":redirected:") != std::string::npos;
    EXPECT_EQ(v.Count("start:") - redirects, v.Count("done:")) << c.name;
  }
  EXPECT_EQ(v.wrongThread(), 0);
}

TEST_F(WebView2Test, BadAddressesAndOversizedHtmlAreRefused) {
  View v(dir.str() + "/profile");
  ASSERT_TRUE(v.ok());
  struct Case {
    const char* name;
    std::u16string url;
  };
  // These addresses are refused by the call itself, so no events have to be awaited.
  const Case cases[] = {{"empty", u""}, {"no scheme", u"just words"}, {"leading colon", u":x"}};
  for (const Case& c : cases) EXPECT_EQ(v.ui.Run([&] { return v.view->Navigate(c.url.c_str()); }), E_INVALIDARG) << c.name;
  EXPECT_EQ(v.ui.Run([&] { return v.view->Navigate(nullptr); }), E_INVALIDARG);
  // The limit counts bytes, and each character here takes two: 1,048,577 characters are 2,097,154
  // bytes, 2 more than 2 MB.
  std::u16string big(1024 * 1024 + 1, u'x');  // just over 2 MB of text
  EXPECT_EQ(v.ui.Run([&] { return v.view->NavigateToString(big.c_str()); }), E_INVALIDARG);
  // 1,048,512 characters are 2,097,024 bytes, 128 below 2 MB. The script at the end checks that
  // all of them reached the page.
  std::u16string fits(1024 * 1024 - 64, u'y');
  int before = v.Count("done:");
  EXPECT_EQ(v.ui.Run([&] { return v.view->NavigateToString(fits.c_str()); }), S_OK);
  EXPECT_TRUE(v.WaitCount("done:", before + 1));
  EXPECT_EQ(v.Eval("document.body.textContent.length").second, std::to_string(fits.size()));
}

TEST_F(WebView2Test, HistoryGettersFollowTheNavigations) {
  PageServer server;
  View v(dir.str() + "/profile");
  ASSERT_TRUE(v.ok());
  ASSERT_TRUE(v.NavigateAndWait(server.Url("/ok")));
  ASSERT_TRUE(v.NavigateAndWait(server.Url("/other")));
  // The leading colon matters: ":back" does not occur in ":noback", so the search cannot match the
  // opposite answer.
  EXPECT_NE(v.Lines().back().find(":back"), std::string::npos) << "the completion handler already sees the history";
  // Reads both getters in one visit to the UI thread, so the pair describes a single moment.
  auto getters = [&] {
    return v.ui.Run([&] {
      BOOL back = FALSE, forward = FALSE;
      v.view->get_CanGoBack(&back);
      v.view->get_CanGoForward(&forward);
      return std::make_pair(back != FALSE, forward != FALSE);
    });
  };
  EXPECT_EQ(getters(), std::make_pair(true, false));
  int before = v.Count("done:");
  ASSERT_EQ(v.ui.Run([&] { return v.view->GoBack(); }), S_OK);
  ASSERT_TRUE(v.WaitCount("done:", before + 1));
  EXPECT_EQ(T::ViewUrl(v.view.Get()), server.Url("/ok")) << testing::PrintToString(v.Lines());
  // After going back to the first page both directions are open: an earlier history entry still
  // lies before that page, and the second page lies ahead.
  EXPECT_EQ(getters(), std::make_pair(true, true));
  ASSERT_EQ(v.ui.Run([&] { return v.view->GoForward(); }), S_OK);
  // before was taken ahead of GoBack, so its completion is the first and the one for GoForward the
  // second.
  ASSERT_TRUE(v.WaitCount("done:", before + 2));
  EXPECT_EQ(T::ViewUrl(v.view.Get()), server.Url("/other")) << testing::PrintToString(v.Lines());
}

TEST_F(WebView2Test, HandledPopupsAreClosedAndReported) {
  PageServer server;
  View v(dir.str() + "/profile");
  ASSERT_TRUE(v.ok());
  ASSERT_TRUE(v.NavigateAndWait(server.Url("/ok")));
  // Counts the pages the browser itself knows, so a popup left open shows up even when the view
  // reports nothing. A failed command gives -1, which no real count equals.
  auto pages = [&] {
    auto r = T::SendDevToolsCommand(v.view.Get(), "Target.getTargets");
    if (!r) return -1;
    auto j = nlohmann::json::parse(*r);
    int n = 0;
    for (auto& t : j["targetInfos"]) n += t["type"] == "page";
    return n;
  };
  const int before = pages();
  v.Eval("window.open('" + server.Url("/other") + "')");
  ASSERT_TRUE(v.WaitCount("popup:", 1));
  EXPECT_EQ(v.Lines().back(), "popup:" + server.Url("/other"));
  // The popup is reported before its page is gone, so the count is polled until it falls back.
  EXPECT_TRUE(qeltest::WaitFor([&] { return pages() == before; })) << "the handled popup is closed";
  v.handlePopups = false;
  v.Eval("window.open('" + server.Url("/other") + "')");
  ASSERT_TRUE(v.WaitCount("popup:", 2));
  EXPECT_TRUE(qeltest::WaitFor([&] { return pages() == before + 1; })) << "an unhandled popup stays";
}

TEST_F(WebView2Test, KeysSentToTheViewWindowReachThePageAndItShowsWhatItDraws) {
  View v(dir.str() + "/profile");
  ASSERT_TRUE(v.ok());
  ASSERT_TRUE(v.ShowHtml("<html><body style='background:#2a6'><h1 style='color:white'>Stand-in page</h1>"
                         "<input id=i autofocus></body></html>"));
  ComPtr<ICoreWebView2Controller2> c2;
  // The bounds set the page size that innerWidth and innerHeight report further down. Focus goes
  // to the view first and then, by script, to the input; keys pressed without both would not end
  // up in the field.
  ASSERT_EQ(v.ui.Run([&] {
    v.controller.As(&c2);
    v.controller->put_Bounds(RECT{0, 0, 400, 300});
    return v.controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
  }), S_OK);
  v.Eval("document.getElementById('i').focus()");
  qeltest::platform::PressKey('Q');
  qeltest::platform::PressKey('W');
  // Key presses travel to the page asynchronously, so the value is polled. No shift key is held,
  // which is why the letters come out small.
  EXPECT_TRUE(qeltest::WaitFor([&] { return v.Eval("document.getElementById('i').value").second == "\"qw\""; }));
  EXPECT_EQ(v.Eval("document.hasFocus()").second, "true");
  EXPECT_EQ(v.Eval("innerWidth + 'x' + innerHeight").second, "\"400x300\"");
  ASSERT_TRUE(T::TypeText(v.view.Get(), "!"));
  EXPECT_EQ(v.Eval("document.getElementById('i').value").second, "\"qw!\"");
  const std::string png = ScreensDir() + "/webview2_standin_page.png";
  ASSERT_TRUE(T::CaptureViewPng(v.view.Get(), png));
  // Only shows that a picture of some size was written; what it looks like is not checked.
  EXPECT_GT(std::filesystem::file_size(png), 100u);
}

TEST_F(WebView2Test, DefaultBackgroundColourShowsBehindAnEmptyPage) {
  PageServer server;
  View v(dir.str() + "/profile");
  ASSERT_TRUE(v.ok());
  ComPtr<ICoreWebView2Controller2> c2;
  ASSERT_EQ(v.ui.Run([&] { return v.controller.As(&c2); }), S_OK);
  // The fields are alpha, red, green, blue. An alpha of 128 lies between transparent and opaque
  // and is refused.
  EXPECT_EQ(v.ui.Run([&] { return c2->put_DefaultBackgroundColor({128, 10, 20, 30}); }), E_INVALIDARG)
      << "only opaque or transparent colours";
  ASSERT_EQ(v.ui.Run([&] { return c2->put_DefaultBackgroundColor({255, 0, 255, 128}); }), S_OK);
  // The colour stays for later documents too, also from another origin
  // (which may come with another renderer).
  struct Case {
    const char* name;
    std::function<bool()> show;
  } cases[] = {
      {"first document", [&] { return v.ShowHtml("<html><body></body></html>"); }},
      {"second document", [&] { return v.ShowHtml("<html><body>two</body></html>"); }},
      {"page of a server", [&] { return v.NavigateAndWait(server.Url("/other")); }},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.show()) << c.name;
    const std::string png = ScreensDir() + "/webview2_background_00ff80.png";
    ASSERT_TRUE(T::CaptureViewPng(v.view.Get(), png)) << c.name;
    auto px = qeltest::PngPixel(png, 40, 60);
    ASSERT_TRUE(px.has_value()) << c.name;
    // The picture is read as red, green, blue, alpha, so the colour {255, 0, 255, 128} set above
    // appears as 00 FF 80 FF.
    const std::array<uint8_t, 4> want{0x00, 0xFF, 0x80, 0xFF};
    EXPECT_EQ(*px, want) << c.name << ": rgba " << int((*px)[0]) << "," << int((*px)[1]) << "," << int((*px)[2]);
  }
}

TEST_F(WebView2Test, AKilledBrowserFailsWhatIsPendingAndLaterCalls) {
  const int liveBefore = T::LiveBrowserCount();
  View v(dir.str() + "/profile");
  ASSERT_TRUE(v.ok());
  ASSERT_TRUE(v.ShowHtml("<p>before</p>"));
  v.ClearLines();
  // S_FALSE marks "not called yet". It is a success code, so it cannot be mistaken for the failure
  // the handler must deliver.
  auto done = std::make_shared<std::atomic<HRESULT>>(S_FALSE);
  // The script loops forever, so its completion can come only from the death of the browser.
  ASSERT_EQ(v.ui.Run([&] {
    return v.view->ExecuteScript(u"new Promise(() => {}); while (true) {}",
                                 Callback<ICoreWebView2ExecuteScriptCompletedHandler>([done](HRESULT hr, LPCWSTR) {
                                   done->store(hr);
                                   return S_OK;
                                 }).Get());
  }), S_OK);
  // Asked while the browser still runs; the id is needed after it has been killed.
  const int pid = T::BrowserProcessId(v.view.Get());
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(T::KillBrowser(v.view.Get()));
  EXPECT_TRUE(qeltest::WaitFor([&] { return done->load() != S_FALSE; }));
  EXPECT_TRUE(FAILED(done->load()));
  // No navigation is under way after ClearLines, so this line comes from the death of the browser,
  // which is reported as a failed completion.
  EXPECT_TRUE(v.WaitCount("done:", 1));
  EXPECT_NE(v.Lines().back().find(":failed:"), std::string::npos);
  EXPECT_TRUE(FAILED(v.ui.Run([&] { return v.view->Navigate(u"about:blank"); })));
  EXPECT_TRUE(FAILED(v.Eval("1").first));
  // Reaped, not a zombie: the process id is gone.
  EXPECT_TRUE(qeltest::WaitFor([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; }));
  // The comparison is "at most", because browsers counted at the start may have ended in the
  // meantime.
  EXPECT_TRUE(qeltest::WaitFor([&] { return T::LiveBrowserCount() <= liveBefore; }));
  EXPECT_EQ(v.wrongThread(), 0);
}

// Each fault lives in a block of its own and is lifted at the closing brace, so the cases do not
// mix. The last script runs without a fault and shows that the view still works.
TEST_F(WebView2Test, FaultSwitchesReachEachFailingBranch) {
  View v(dir.str() + "/profile");
  ASSERT_TRUE(v.ok());
  {
    T::ScopedWebView2Fault f(T::WebView2Call::ExecuteScript, E_FAIL);
    EXPECT_EQ(v.Eval("1").first, E_FAIL);
  }
  {
    T::ScopedWebView2Fault f(T::WebView2Call::ExecuteScriptCompleted, E_ABORT);
    // Here the call succeeds and the completion carries the error, with a null text that Utf8
    // turns into "<null>". In the block before, the call itself failed.
    EXPECT_EQ(v.Eval("1"), std::make_pair(E_ABORT, std::string("<null>")));
  }
  {
    T::ScopedWebView2Fault f(T::WebView2Call::QueryController2, E_NOINTERFACE);
    ComPtr<ICoreWebView2Controller2> c2;
    EXPECT_EQ(v.ui.Run([&] { return v.controller.As(&c2); }), E_NOINTERFACE);
    EXPECT_FALSE(c2);
  }
  {
    T::ScopedWebView2Fault f(T::WebView2Call::GetCoreWebView2, S_OK);
    ComPtr<ICoreWebView2> core;
    EXPECT_EQ(v.ui.Run([&] { return v.controller->get_CoreWebView2(&core); }), S_OK);
    EXPECT_FALSE(core) << "succeeded but null";
  }
  EXPECT_EQ(v.Eval("2").second, "2");
}

// Each case makes one step of creation fail and checks the trail left by the handlers. "env:0:set
// ctl:80004005:null" reads: the environment arrived with result 0, then the controller completion
// failed with a null controller.
TEST_F(WebView2Test, FailedCreationStepsReachTheirHandlers) {
  struct Case {
    const char* name;
    T::WebView2Call call;
    HRESULT hr;
    const char* expect;
  };
  const Case cases[] = {
      {"environment call", T::WebView2Call::CreateEnvironment, E_FAIL, "call:80004005"},
      {"environment completion", T::WebView2Call::EnvironmentCompleted, E_ACCESSDENIED, "env:80070005:null"},
      {"controller call", T::WebView2Call::CreateController, E_FAIL, "env:0:set ctl-call:80004005"},
      {"controller completion", T::WebView2Call::ControllerCompleted, E_FAIL, "env:0:set ctl:80004005:null"},
      {"controller completion, null", T::WebView2Call::ControllerCompleted, S_OK, "env:0:set ctl:0:null"},
  };
  qeltest::platform::UiThread ui;
  HWND parent = ui.Run([] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = ParentProc;
    wc.lpszClassName = u"WebView2TestParent";
    RegisterClassExW(&wc);
    return CreateWindowExW(0, u"WebView2TestParent", u"p", WS_OVERLAPPEDWINDOW, 0, 0, 300, 200, nullptr, nullptr,
                           nullptr, nullptr);
  });
  for (const Case& c : cases) {
    T::ScopedWebView2Fault f(c.call, c.hr);
    // The handlers hold the log and the flag by value through shared pointers, so both stay alive
    // for a handler that runs after this pass of the loop.
    auto log = std::make_shared<std::string>();
    auto finished = std::make_shared<std::atomic<bool>>(false);
    auto hex = [](HRESULT h) {
      char b[16];
      snprintf(b, sizeof b, "%x", static_cast<unsigned>(h));
      return std::string(b);
    };
    ui.Run([&] {
      // A folder per case: the browser of the case before may still hold its profile while it exits.
      std::u16string folder = Utf16(dir.str() + "/faults-" + std::to_string(&c - cases));
      HRESULT hr = CreateCoreWebView2EnvironmentWithOptions(
          nullptr, folder.c_str(), nullptr,
          Callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>([=](HRESULT r, ICoreWebView2Environment* e) {
            *log += "env:" + hex(r) + (e ? ":set" : ":null");
            // Without an environment there is no next step, so the chain ends here.
            if (!e) {
              finished->store(true);
              return S_OK;
            }
            HRESULT cr = e->CreateCoreWebView2Controller(
                parent, Callback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>([=](HRESULT r2, ICoreWebView2Controller* ctl) {
                          *log += " ctl:" + hex(r2) + (ctl ? ":set" : ":null");
                          // A controller that was created is closed at once, so its browser does
                          // not stay alive for the cases that follow.
                          if (ctl) ctl->Close();
                          finished->store(true);
                          return S_OK;
                        }).Get());
            // When the call fails no controller completion is awaited, so the flag is set here;
            // otherwise the test would wait until its timeout.
            if (FAILED(cr)) {
              *log += " ctl-call:" + hex(cr);
              finished->store(true);
            }
            return S_OK;
          }).Get());
      // A failure of the outer call replaces the log, since no handler has anything to add to it.
      if (FAILED(hr)) {
        *log = "call:" + hex(hr);
        finished->store(true);
      }
      return 0;
    });
    ASSERT_TRUE(qeltest::WaitFor([&] { return finished->load(); }, std::chrono::seconds(30))) << c.name;
    // The log is read on the UI thread, the same one that writes it, so it needs no lock.
    EXPECT_EQ(ui.Run([&] { return *log; }), c.expect) << c.name;
  }
  // A window can be destroyed only by the thread that created it.
  ui.Run([&] { return DestroyWindow(parent); });
}

TEST_F(WebView2Test, CompletionsRunInsideANestedMessageLoopAndNeverInsideTheCall) {
  View v(dir.str() + "/profile");
  ASSERT_TRUE(v.ok());
  // What a synchronous script on the window's thread does: start, then
  // pump the thread's messages until the completion has run.
  auto r = v.ui.Run([&] {
    // Plain variables are enough, because the handler runs on this same thread, from within the
    // loop below.
    bool done = false, insideCall = false;
    std::string text;
    HRESULT hr = v.view->ExecuteScript(
        u"[1, 2].length", Callback<ICoreWebView2ExecuteScriptCompletedHandler>([&](HRESULT, LPCWSTR res) {
                            done = true;
                            text = Utf8(res);
                            return S_OK;
                          }).Get());
    // Copied before any message is pumped, so true would mean that the handler ran inside
    // ExecuteScript.
    insideCall = done;
    const DWORD start = GetTickCount();
    MSG msg;
    // Gives up after 10 seconds. The unsigned difference stays right even when the tick counter
    // wraps around to zero.
    while (SUCCEEDED(hr) && !done && GetTickCount() - start < 10000) {
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      }
      // Sleeps until a message arrives, for at most 50 ms, so the loop does not spin and still
      // checks its time limit when nothing comes.
      MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
    }
    return std::make_tuple(hr, insideCall, done, text);
  });
  EXPECT_EQ(std::get<0>(r), S_OK);
  EXPECT_FALSE(std::get<1>(r)) << "the handler ran inside ExecuteScript";
  EXPECT_TRUE(std::get<2>(r));
  EXPECT_EQ(std::get<3>(r), "2");
}

// Views with the same folder must end up in one browser process, a view with another folder in a
// second one. Pages and events stay apart even inside the shared process.
TEST_F(WebView2Test, TwoViewsOfOneFolderShareOneBrowser) {
  View a(dir.str() + "/shared");
  View b(dir.str() + "/shared");
  View c(dir.str() + "/other");
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  EXPECT_EQ(T::BrowserProcessId(a.view.Get()), T::BrowserProcessId(b.view.Get()));
  EXPECT_NE(T::BrowserProcessId(a.view.Get()), T::BrowserProcessId(c.view.Get()));
  ASSERT_TRUE(a.ShowHtml("<p>a</p>"));
  ASSERT_TRUE(b.ShowHtml("<p>b</p>"));
  EXPECT_EQ(a.Eval("document.body.textContent").second, "\"a\"");
  EXPECT_EQ(b.Eval("document.body.textContent").second, "\"b\"");
  EXPECT_EQ(a.Count("done:"), 1) << "events stay with their own view";
}

TEST_F(WebView2Test, RawBrowserAnswersCommandsAndEventsOverItsPipe) {
  // Taken before the launch. The inner block ends the life of the raw browser, and the count must
  // then fall back.
  const int liveBefore = T::LiveBrowserCount();
  {
    auto raw = T::RawDevToolsBrowser::Launch(dir.str() + "/raw");
    ASSERT_TRUE(raw);
    auto target = raw->Call("Target.createTarget", R"({"url":"about:blank"})");
    ASSERT_TRUE(target);
    // A new page is addressed in two steps: creating it gives a target id, and attaching to that
    // gives the session id that the later commands carry.
    const std::string id = nlohmann::json::parse(*target)["targetId"];
    auto attached = raw->Call("Target.attachToTarget", nlohmann::json{{"targetId", id}, {"flatten", true}}.dump());
    ASSERT_TRUE(attached);
    const std::string session = nlohmann::json::parse(*attached)["sessionId"];
    // The binding is added before the script runs, as ping does not exist in the page until then.
    ASSERT_TRUE(raw->Call("Runtime.addBinding", R"({"name":"ping"})", session));
    // The raw string uses the delimiter j because the text itself contains a closing parenthesis
    // followed by a quote, which would end a plain raw string too early.
    ASSERT_TRUE(raw->Call("Runtime.evaluate", R"j({"expression":"ping('x')"})j", session));
    auto called = raw->WaitEvent("Runtime.bindingCalled");
    ASSERT_TRUE(called);
    EXPECT_EQ(nlohmann::json::parse(*called)["payload"], "x");
    EXPECT_FALSE(raw->Call("No.suchMethod", "{}", session)) << "an error answer";
    // Parameters that are not JSON give an empty answer as well, just like an unknown method.
    EXPECT_FALSE(raw->Call("Runtime.evaluate", "not json", session));
  }
  EXPECT_TRUE(qeltest::WaitFor([&] { return T::LiveBrowserCount() <= liveBefore; }));
}

TEST_F(WebView2Test, NothingIsCalledBackAfterClose) {
  View v(dir.str() + "/profile");
  ASSERT_TRUE(v.ok());
  auto called = std::make_shared<std::atomic<int>>(0);
  // The endless script is still pending when Close runs in the same visit to the UI thread, so its
  // handler is what a late callback would reach.
  ASSERT_EQ(v.ui.Run([&] {
    v.view->ExecuteScript(u"while (true) {}", Callback<ICoreWebView2ExecuteScriptCompletedHandler>([called](HRESULT, LPCWSTR) {
                                               ++*called;
                                               return S_OK;
                                             }).Get());
    return v.controller->Close();
  }), S_OK);
  EXPECT_EQ(v.ui.Run([&] { return v.view->Navigate(u"about:blank"); }), QEL_E_WEBVIEW_CLOSED);
  // Handles what is still queued for the thread before the counter is read, so a callback already
  // posted would be noticed.
  EXPECT_TRUE(qeltest::platform::DrainPostedMessages(v.ui.id()));
  EXPECT_EQ(called->load(), 0);
}

TEST_F(WebView2Test, AFloodOfPageMessagesArrivesCompleteAndInOrder) {
  View v(dir.str() + "/profile");
  ASSERT_TRUE(v.ok());
  ASSERT_TRUE(v.ShowHtml("<p>flood</p>"));
  v.ClearLines();
  v.Eval("for (let i = 0; i < 2000; ++i) chrome.webview.postMessage(String(i)); chrome.webview.postMessage({end: true})");
  // 2000 strings and the closing object.
  ASSERT_TRUE(v.WaitCount("msg:", 2001));
  std::vector<std::string> lines = v.Lines();
  for (int i = 0; i < 2000; ++i) {
    // Cuts at the first bar, leaving the text part: the message "17" gives "msg:17". Comparing
    // with the index checks both order and completeness.
    ASSERT_EQ(lines[static_cast<size_t>(i)].substr(0, lines[static_cast<size_t>(i)].find('|')), "msg:" + std::to_string(i));
  }
  // Cuts at the last bar, which removes only the source and keeps the JSON form of the object.
  EXPECT_EQ(lines[2000].substr(0, lines[2000].rfind('|')), "msg:<not a string>|{\"end\":true}");
  EXPECT_EQ(v.wrongThread(), 0);
}

TEST_F(WebView2Test, WithoutTheBuiltInErrorPageAFailedNavigationShowsAnEmptyPage) {
  View v(dir.str() + "/profile");
  ASSERT_TRUE(v.ok());
  const std::string url = "http://127.0.0.1:" + std::to_string(ClosedLoopbackPort()) + "/";
  // Returns true although the navigation fails, since a failed completion also ends the wait.
  ASSERT_TRUE(v.NavigateAndWait(url));
  // Written with its outer quotes, because script results arrive as JSON text.
  const std::string emptyPage = "\"<html><head></head><body></body></html>\"";
  const std::string errorPage = v.Eval("document.documentElement.outerHTML").second;
  EXPECT_NE(errorPage, emptyPage) << "the browser's error page";
  ASSERT_EQ(v.ui.Run([&] {
    ComPtr<ICoreWebView2Settings> s;
    v.view->get_Settings(&s);
    return s->put_IsBuiltInErrorPageEnabled(FALSE);
  }), S_OK);
  ASSERT_TRUE(v.NavigateAndWait(url));
  // The content is polled, so the check does not depend on the empty page being in place at the
  // moment the completion arrives.
  EXPECT_TRUE(qeltest::WaitFor([&] { return v.Eval("document.documentElement.outerHTML").second == emptyPage; }));
  // The view keeps the address that failed, even though the page shown is empty.
  EXPECT_EQ(T::ViewUrl(v.view.Get()), url);
}
