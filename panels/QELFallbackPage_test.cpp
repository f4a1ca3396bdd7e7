// The offline page in Chromium on its own, with the page's clock under the
// test's control: a document-start script stands in for the window's timers
// (the page takes every delay from them), so the retry message, the spinner
// and the initialisation script's retries are checked step by step, without
// waiting. The page talks to a recording bridge.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "panels/QELFallbackPage.h"
#include "tests/support/testsupport_Common.h"
#include "webview/testsupport_LivePage.h"
#include "webview/testsupport_RecordingWebView.h"

namespace Tessaron::QELDesktopSDK {
namespace {

// Timers that run only when the test moves the clock: window.__clock.tick(ms)
// runs, in time order, every timer due within ms. console.error lines are kept.
constexpr const char* kTestClock = R"JS((() => {
  let now = 0, next = 1;
  const timers = new Map();
  const add = (fn, ms, every) => {
    const delay = Math.max(0, Number(ms) || 0), id = next++;
    timers.set(id, {fn, at: now + delay, every: every ? Math.max(1, delay) : 0});
    return id;
  };
  window.setTimeout = (fn, ms) => add(fn, ms, false);
  window.setInterval = (fn, ms) => add(fn, ms, true);
  window.clearTimeout = window.clearInterval = (id) => { timers.delete(id); };
  const errors = [];
  const error = console.error.bind(console);
  console.error = (...a) => { errors.push(a.join(' ')); error(...a); };
  window.__clock = {
    tick(ms) {
      const end = now + ms;
      for (;;) {
        let id = null, due = null;
        for (const [k, t] of timers) if (t.at <= end && (due === null || t.at < due.at)) { id = k; due = t; }
        if (id === null) break;
        now = due.at;
        if (due.every) due.at += due.every; else timers.delete(id);
        due.fn();
      }
      now = end;
      return timers.size;
    },
    pending() { return timers.size; },
    errors,
  };
})();)JS";

// Records the page's requests; "FallbackReloadPage" gets the reply the test set.
class RecordingBridge : public QEL::WebViewBridge {
 public:
  using WebViewBridge::WebViewBridge;
  struct Request {
    std::string name, args, id;
  };
  int handleMessageFromUI(const std::string& name, const std::string& args, std::string& response) override {
    std::lock_guard l(m_);
    requests_.push_back({name, args, GetCurrentRequestId()});
    if (name != "FallbackReloadPage") return 1;
    response = reloadReply_;
    return 0;
  }
  std::vector<Request> Requests() {
    std::lock_guard l(m_);
    return requests_;
  }
  void SetReloadReply(const std::string& reply) {
    std::lock_guard l(m_);
    reloadReply_ = reply;
  }

 private:
  std::mutex m_;
  std::vector<Request> requests_;         // guarded by m_
  std::string reloadReply_ = "{\"code\": 0}";  // guarded by m_
};

class OfflinePageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    page_ = std::make_unique<qeltest::LivePage>(
        QEL::WebViewConfig{}, [](QEL::WebView* v) { return std::make_unique<RecordingBridge>(v); },
        [](QEL::WebView& v) { v.inject_javascript(kTestClock, QEL::InjectAt::DOCUMENT_START); });
    if (!page_->Started()) GTEST_SKIP() << "no browser engine";
    ASSERT_TRUE(page_->Ready());
    ASSERT_TRUE(offline_.IsLoaded());
    offline_.SetThemeColor("dark-blue");
    offline_.SetOfflineText("No connection");
    offline_.SetRetryText("Still offline");
  }
  void TearDown() override { page_.reset(); }

  bool Open() { return page_->LoadUrl(offline_.DataAddress()) && V("typeof window.__clock") == "object"; }
  // The script the panel runs after a failed reload.
  std::string ScriptAfterFailedRetry() {
    qeltest::RecordingWebView stand;
    offline_.SetOriginalUrl("http://127.0.0.1:9/assistant");
    offline_.ReloadOriginal(&stand);
    return offline_.BuildInitScript();
  }
  std::string V(const std::string& script) { return page_->Eval(script); }
  std::string Tick(int ms) { return V("String(window.__clock.tick(" + std::to_string(ms) + "))"); }
  // "absent", "shown" or "fading".
  std::string Message() {
    return V("(function(){var m=document.getElementById('retryFailureMessage');"
             "return m ? (m.classList.contains('shown') ? 'shown' : 'fading') : 'absent';})()");
  }
  RecordingBridge& bridge() { return page_->bridgeAs<RecordingBridge>(); }

  QELFallbackPage offline_;
  std::unique_ptr<qeltest::LivePage> page_;
};

TEST_F(OfflinePageTest, RetryMessageShowsForItsTimeThenFadesAndGoes) {
  ASSERT_TRUE(Open());
  ASSERT_EQ(V(ScriptAfterFailedRetry() + ";'ran'"), "ran");
  EXPECT_FALSE(offline_.RetryFailed()) << "building the script with the message clears the flag";
  EXPECT_EQ(Message(), "shown");
  EXPECT_EQ(V("document.getElementById('retryFailureMessage').textContent"), "Still offline");
  EXPECT_EQ(V("getComputedStyle(document.getElementById('retryFailureMessage')).transitionDuration"), "0.4s");
  EXPECT_EQ(V("getComputedStyle(document.getElementById('retryFailureMessage')).backgroundColor"), "rgb(211, 47, 47)");
  EXPECT_EQ(V("getComputedStyle(document.getElementById('retryFailureMessage')).color"), "rgb(255, 255, 255)");
  EXPECT_EQ(V("document.body.classList.contains('dark') + '|' + document.getElementById('offlineText').textContent"),
            "true|No connection");

  struct Step {
    int ms;
    const char* state;
  };
  const Step steps[] = {{1499, "shown"}, {1, "fading"}, {499, "fading"}, {1, "absent"}};
  int at = 0;
  for (const Step& s : steps) {
    Tick(s.ms);
    at += s.ms;
    EXPECT_EQ(Message(), s.state) << "at " << at << " ms";
  }
  EXPECT_EQ(V("String(window.__clock.pending())"), "0") << "no timer is left behind";
}

TEST_F(OfflinePageTest, RetryMessageShownAgainRestartsItsTime) {
  ASSERT_TRUE(Open());
  V("showRetryFailureMessage('first'), 1");
  Tick(1000);
  V("showRetryFailureMessage('second'), 1");
  Tick(1000);
  EXPECT_EQ(Message(), "shown") << "1500 ms count from the second call";
  EXPECT_EQ(V("document.querySelectorAll('#retryFailureMessage').length + document.getElementById('retryFailureMessage').textContent"),
            "1second");
  Tick(500);
  EXPECT_EQ(Message(), "fading");
  // Shown again while it fades: it stays, and its removal is called off.
  V("showRetryFailureMessage('third'), 1");
  Tick(1499);
  EXPECT_EQ(Message(), "shown");
  Tick(1);
  EXPECT_EQ(Message(), "fading");
  Tick(500);
  EXPECT_EQ(Message(), "absent");
}

TEST_F(OfflinePageTest, InitialisationRetriesEveryFiftyMillisecondsThenGivesUp) {
  // A document without the page's functions: the script keeps trying.
  ASSERT_TRUE(page_->LoadHtml("<!DOCTYPE html><p>bare</p>"));
  ASSERT_EQ(V("typeof window.__clock"), "object");
  V(offline_.BuildInitScript() + ";1");
  EXPECT_EQ(Tick(2999), "1") << "the 60th retry is still to come";
  EXPECT_EQ(V("String(window.__clock.errors.length)"), "0");
  EXPECT_EQ(Tick(1), "0") << "no further retry after the 60th";
  EXPECT_EQ(V("window.__clock.errors.join('|')"), "QELFallbackPage: Initialization incomplete after retries");

  // Functions that appear while it retries end it at the next attempt.
  ASSERT_TRUE(page_->LoadHtml("<!DOCTYPE html><p>late</p>"));
  V(offline_.BuildInitScript() + ";1");
  Tick(100);
  V("window.seen=[];window.applyTheme=function(t){seen.push(t)};window.setOfflineText=function(t){seen.push(t)};1");
  EXPECT_EQ(Tick(49), "1");
  EXPECT_EQ(V("seen.join('|')"), "");
  EXPECT_EQ(Tick(1), "0");
  EXPECT_EQ(V("seen.join('|')"), "dark-blue|No connection");
  EXPECT_EQ(V("String(window.__clock.errors.length)"), "0");
}

TEST_F(OfflinePageTest, RefreshSpinsUntilAFailedReplyThenShowsTheRetryMessage) {
  ASSERT_TRUE(Open());
  V(offline_.BuildInitScript() + ";1");
  const std::string lit =
      "Array.prototype.map.call(document.querySelectorAll('#spinnerRing rect'),function(r,i){"
      "return r.getAttribute('class')==='lit'?i:-1}).filter(function(i){return i>=0}).join(',')";

  // A reload that started: the page keeps spinning until the remote page replaces it.
  ASSERT_TRUE(page_->Click("refreshBtn"));
  ASSERT_TRUE(qeltest::WaitFor([&] { return bridge().Requests().size() == 1; }));
  EXPECT_EQ(V("getComputedStyle(document.getElementById('spinner')).display"), "flex");
  EXPECT_EQ(V("getComputedStyle(document.getElementById('content')).visibility"), "hidden");
  EXPECT_EQ(V("String(document.querySelectorAll('#spinnerRing rect').length)"), "10");
  EXPECT_EQ(V(lit), "0,1");
  Tick(149);
  EXPECT_EQ(V(lit), "0,1");
  Tick(1);
  EXPECT_EQ(V(lit), "1,2");
  Tick(150 * 9);
  EXPECT_EQ(V(lit), "0,1") << "ten steps make one turn";
  EXPECT_EQ(V("getComputedStyle(document.querySelector('#spinnerRing rect.lit')).fill"), "rgb(140, 102, 195)");
  EXPECT_EQ(Message(), "absent");
  ASSERT_TRUE(page_->Screenshot("offline-spinner"));

  // A reload the panel could not start (on a fresh copy of the page, as the
  // spinner covers the button): the page's own answer handling stops the
  // spinner and shows the retry text the panel handed over.
  bridge().SetReloadReply("{\"code\": 7}");
  ASSERT_TRUE(Open());
  V(offline_.BuildInitScript() + ";1");
  ASSERT_TRUE(page_->Click("refreshBtn"));
  ASSERT_TRUE(page_->WaitForValue("getComputedStyle(document.getElementById('spinner')).display", "none"))
      << page_->LastValue();
  EXPECT_EQ(V("getComputedStyle(document.getElementById('content')).visibility"), "visible");
  EXPECT_EQ(Message(), "shown");
  EXPECT_EQ(V("document.getElementById('retryFailureMessage').textContent"), "Still offline");
  Tick(150 * 20);
  EXPECT_EQ(V("String(window.__clock.pending())"), "0") << "the spinner's timer stopped";

  const auto requests = bridge().Requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.name, "FallbackReloadPage");
    EXPECT_EQ(r.args, "{}");
    EXPECT_EQ(r.id.size(), 36u) << r.id;
    EXPECT_EQ(r.id[14], '4') << "a version-4 identifier: " << r.id;
  }
  EXPECT_NE(requests[0].id, requests[1].id);
}

TEST_F(OfflinePageTest, TitleBarAndCloseButtonPostTheirRequests) {
  ASSERT_TRUE(Open());
  int x = 0, y = 0;
  ASSERT_TRUE(page_->CentreOf("titleBar", x, y));
  EXPECT_GE(y * 2, 24);
  EXPECT_LE(y * 2, 40) << "the bar's height follows the viewport within its limits";
  ASSERT_TRUE(qeltest::platform::ClickView(page_->Core(), 40, y));  // on the bar, away from the button
  ASSERT_TRUE(page_->Click("closeBtn"));
  ASSERT_TRUE(qeltest::WaitFor([&] { return bridge().Requests().size() >= 2; }));
  const auto requests = bridge().Requests();
  ASSERT_EQ(requests.size(), 2u) << "pressing the close button does not drag";
  EXPECT_EQ(requests[0].name, "QEL_titlebar_mouse_down");
  EXPECT_EQ(requests[0].args, "{}");
  EXPECT_EQ(requests[1].name, "webcontaineruseraction");
  EXPECT_EQ(requests[1].args, "\"QEL_close\"");
  EXPECT_EQ(V("document.getElementById('closeBtn').title"), "Close");

  V("hideTitleBar(), 1");
  EXPECT_EQ(V("getComputedStyle(document.getElementById('titleBar')).display"), "none");
}

}  // namespace
}  // namespace Tessaron::QELDesktopSDK
