// The assistant panel in Chromium (through the WebView2 stand-in): embedded
// in a host window on a product UI thread and standalone in its frame, with
// a small assistant page of our own served on loopback, and the offline page
// when the page's port refuses connections.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/host/Exports.h"
#include "core/host/QelSDKUIMessageHandler.h"
#include "core/net/testsupport_LocalServers.h"
#include "panels/QELPanel.h"
#include "panels/QELPanelManager.h"
#include "panels/QELPanelView.h"
#include "panels/testsupport_PanelFixture.h"
#include "platform/webview2/testsupport_webview2.h"
#include "platform/win32/testsupport_user.h"
#include "tests/support/testsupport_LogCapture.h"
#include "webview/testsupport_PageServer.h"

namespace Tessaron::QELDesktopSDK {
namespace {

using qeltest::panels::Code;
using qeltest::panels::Send;

const char* kAssistantPage = R"(<!DOCTYPE html><html><head><title>Assistant</title></head>
<body style="margin:0;background:#1A2233;color:#fff;font-family:Arial,sans-serif">
<div id="bar" style="height:32px;background:#3D3D3D;padding:6px 12px">Assistant</div>
<p id="status" style="margin:16px 12px">loading</p>
<script>
  document.getElementById('bar').addEventListener('mousedown', function () {
    QELHost.handleMessageFromUI('QEL_titlebar_mouse_down', {});
  });
  window.__pushes = [];
  window.QEL = window.QEL || {};
  window.QEL.sendMessageToUI = function (name, payload) { window.__pushes.push([name, payload]); };
  window.addEventListener('load', function () {
    document.getElementById('status').textContent = 'ready';
    QELHost.handleMessageFromUI('sessionid', {}).then(function (r) { window.__session = JSON.stringify(r); });
  });
</script></body></html>)";

class PanelChromiumTest : public qeltest::panels::ChromiumPanelFixture {
 protected:
  QELPanel* PanelObject() {
    auto* host = QelSDKUIMessageHandler::GetInstance(kGetOnly);
    return host ? static_cast<QELPanel*>(host->GetPanel()) : nullptr;
  }
  bool Click(const std::string& id) {
    int x = 0, y = 0;
    const std::string v = Eval("(function(){var r=document.getElementById('" + id +
                               "').getBoundingClientRect();return Math.round(r.left+r.width/2)+','+"
                               "Math.round(r.top+r.height/2);})()");
    return std::sscanf(v.c_str(), "%d,%d", &x, &y) == 2 && qeltest::platform::ClickView(Core(), x, y);
  }
  // A loopback address whose port refuses connections until OpenRefusedPort.
  std::string RefusedAddress() { return "http://127.0.0.1:" + std::to_string(refusedPort_) + "/assistant"; }
  // The refused port starts serving the assistant page.
  std::unique_ptr<qeltest::PageServer> OpenRefusedPort() {
    deadPort_.reset();
    auto server = std::make_unique<qeltest::PageServer>(refusedPort_);
    server->Add("/assistant", kAssistantPage);
    return server;
  }
  std::unique_ptr<qeltest::net::DeadLoopbackPort> deadPort_ = std::make_unique<qeltest::net::DeadLoopbackPort>();
  int refusedPort_ = deadPort_->port();
  // What the offline page shows: its text once initialised, "" before.
  bool WaitForOfflinePage(const std::string& text, std::string* last) {
    return WaitForValue("location.href.indexOf('data:text/html') === 0 && document.getElementById('offlineText') ? "
                        "document.getElementById('offlineText').textContent : ''",
                        text, last);
  }
  std::string RetryMessage() {
    return Eval("(function(){var m=document.getElementById('retryFailureMessage');"
                "return m ? (m.classList.contains('shown') ? 'shown:' : 'fading:') + m.textContent : 'absent';})()");
  }
  JsonValue Panel(const std::string& data) { return ui_.Run([&] { return Send("Panel", data); }); }
  // An embedded assistant on `window` whose page has loaded.
  ::testing::AssertionResult OpenEmbeddedAssistant(std::int64_t window) {
    const int code =
        Code(Panel(R"({"_action": "CreateAssistant", "embedded": true, "mainWindow": )" + std::to_string(window) + "}"));
    if (code != 0) return ::testing::AssertionFailure() << "CreateAssistant answered " << code;
    std::string last;
    if (!WaitForValue("document.getElementById('status').textContent", "ready", &last))
      return ::testing::AssertionFailure() << "the page shows " << last;
    return ::testing::AssertionSuccess();
  }
  // The assistant address setting names our page on `pages`.
  bool ServeAssistantPage(qeltest::PageServer& pages) {
    pages.Add("/assistant", kAssistantPage);
    WriteSettings("{\"LogLevel\": 5, \"assistantURL\": \"" + pages.Url("/assistant") + "\"}");
    return pages.ok();
  }
};

TEST_F(PanelChromiumTest, EmbeddedAssistantTalksToItsPageAndTakesPushesFromTheWorker) {
  qeltest::LogCapture log;
  qeltest::PageServer pages;
  ASSERT_TRUE(ServeAssistantPage(pages));
  const std::int64_t window = HostWindow();
  ASSERT_TRUE(OpenEmbeddedAssistant(window)) << log.Text();
  std::string last;
  // A page request went to the worker and came back with the core library's session.
  EXPECT_TRUE(WaitForValue("String(window.__session || '').indexOf('S-42') >= 0", "true", &last)) << log.Text();

  // Pushes from another thread (as the worker sends them).
  int pushed = -1;
  std::thread worker([&] {
    JsonValue payload;
    payload["available"] = true;
    payload["_private"] = 1;
    pushed = PanelObject()->SendMessageToAssistant("lumaris", payload);
  });
  worker.join();
  EXPECT_EQ(pushed, 0);
  EXPECT_TRUE(WaitForValue("JSON.stringify(window.__pushes)", R"([["lumaris",{"available":true}]])", &last)) << last;
  EXPECT_EQ(Code(Panel(R"({"_action": "IsVisible", "panel_id": "assistant"})")), 0);
  ASSERT_TRUE(Screenshot("panel-embedded-assistant"));
  EXPECT_EQ(Code(Panel(R"({"_action": "Destroy", "panel_id": "assistant"})")), 0);
}


// A product that answers the page's close by destroying the panel at once,
// inside the call that asked it: the same thread, deep in the panel's own
// dispatch of the page's request.
std::atomic<int> g_closeRequests{0};
char* DestroyOnClose(const char* method, const char* data) {
  if (std::string(method) == "HandleMessageFromUI" && std::string(data ? data : "").find("QEL_close") != std::string::npos) {
    ++g_closeRequests;
    FreeMessage_QelSDKUI(ProcessMessage_QelSDKUI("Panel", R"({"_action": "Destroy", "panel_id": "assistant"})"));
  }
  return strdup(R"({"_returnCode": 0})");
}
void FreeHostReply(char* reply) { std::free(reply); }

TEST_F(PanelChromiumTest, AProductMayDestroyThePanelInsideThePagesCloseRequest) {
  qeltest::LogCapture log;
  qeltest::PageServer pages;
  ASSERT_TRUE(ServeAssistantPage(pages));
  std::ostringstream process, free;
  process << reinterpret_cast<void*>(&DestroyOnClose);
  free << reinterpret_cast<void*>(&FreeHostReply);
  JsonValue registration;
  registration["callback"] = "host";
  registration["ProcessMessage"] = process.str();
  registration["FreeMessage"] = free.str();
  ASSERT_EQ(Code(ui_.Run([&] { return Send("CallbackRegister", registration.ToStdString()); })), 0);
  const std::int64_t window = HostWindow();
  ASSERT_TRUE(OpenEmbeddedAssistant(window)) << log.Text();
  g_closeRequests = 0;
  // Later than the script's own answer, so that nothing of the test holds the view.
  Eval("setTimeout(function () { QELHost.handleMessageFromUI('webcontaineruseraction', 'QEL_close'); }, 100); 1");
  ASSERT_TRUE(qeltest::WaitFor([&] {
    return log.Text().find("QELPanelManager::Destroy: Panel assistant destroyed and removed") != std::string::npos;
  })) << log.Text();
  EXPECT_EQ(g_closeRequests.load(), 1);
  // The library goes on: a new assistant can be made.
  ASSERT_TRUE(OpenEmbeddedAssistant(window)) << log.Text();
  EXPECT_EQ(Code(Panel(R"({"_action": "Destroy", "panel_id": "assistant"})")), 0);
}


// The offline page inside the panel: a refused port shows it with the
// panel's theme and texts, a refresh that fails again shows the retry
// message, a reload the panel cannot start is answered to the page (which
// handles the answer itself), and after a successful reload a later failure
// is a first one again.
TEST_F(PanelChromiumTest, OfflinePageInTheEmbeddedPanelReloadsAndRetries) {
  qeltest::LogCapture log;
  WriteSettings("{\"LogLevel\": 5, \"assistantURL\": \"" + RefusedAddress() + "\"}");
  const std::int64_t window = HostWindow();
  ASSERT_EQ(Code(Panel(R"({"_action": "CreateAssistant", "embedded": true, "notitle": true, "color": "dark-gray",
      "_offlineText": "You are offline", "_retryText": "Still no connection", "mainWindow": )" +
                       std::to_string(window) + "}")),
            0)
      << log.Text();
  std::string last;
  ASSERT_TRUE(WaitForOfflinePage("You are offline", &last)) << last << log.Text();
  EXPECT_EQ(Eval("document.title + '|' + document.documentElement.lang"), "Offline|en");
  EXPECT_EQ(Eval("String(document.body.classList.contains('dark'))"), "true");
  EXPECT_EQ(Eval("getComputedStyle(document.body).backgroundColor"), "rgb(26, 34, 51)");
  EXPECT_EQ(Eval("getComputedStyle(document.body).color"), "rgb(255, 255, 255)");
  EXPECT_EQ(Eval("getComputedStyle(document.getElementById('titleBar')).display"), "none") << "notitle";
  const int font = std::atoi(Eval("getComputedStyle(document.getElementById('offlineText')).fontSize").c_str());
  EXPECT_GE(font, 13);
  EXPECT_LE(font, 20);
  EXPECT_EQ(RetryMessage(), "absent") << "no retry message on a first failure";
  ASSERT_TRUE(Screenshot("panel-offline-dark"));

  // Refresh: the reload fails again, the offline page comes back with the retry message.
  ASSERT_TRUE(Click("refreshBtn"));
  ASSERT_TRUE(WaitForValue("(function(){var m=document.getElementById('retryFailureMessage');"
                           "return m ? getComputedStyle(m).opacity + '|' + m.textContent : ''})()",
                           "1|Still no connection", &last))
      << last << log.Text();
  EXPECT_NE(log.Text().find("QELFallbackPage::ReloadOriginal: Attempting to reload original URL"), std::string::npos);
  EXPECT_EQ(log.Text().find("HandleMessageFromUI"), std::string::npos) << "the reload is not passed to the host";
  ASSERT_TRUE(Screenshot("panel-offline-retry-failed"));
  ASSERT_TRUE(WaitForValue("String(!document.getElementById('retryFailureMessage'))", "true", &last))
      << "the message goes by itself";

  // A reload the panel cannot start: its code goes back to the page, which
  // stops its spinner and shows the retry message on its own.
  {
    qeltest::platform::ScopedWebView2Fault refuse(qeltest::platform::WebView2Call::Navigate);
    ASSERT_TRUE(Click("refreshBtn"));
    ASSERT_TRUE(WaitForValue("getComputedStyle(document.getElementById('spinner')).display + '|' + "
                             "(document.getElementById('retryFailureMessage') || {}).textContent",
                             "none|Still no connection", &last))
        << last;
  }
  EXPECT_NE(log.Text().find("QELFallbackPage::ReloadOriginal: Failed to load URL synchronously"), std::string::npos);

  // The port starts answering: the refresh brings the assistant page.
  auto server = OpenRefusedPort();
  ASSERT_TRUE(server->ok());
  ASSERT_TRUE(WaitForValue("String(!document.getElementById('retryFailureMessage'))", "true", &last));
  ASSERT_TRUE(Click("refreshBtn"));
  ASSERT_TRUE(WaitForValue("document.getElementById('status') ? document.getElementById('status').textContent : ''",
                           "ready", &last))
      << last << log.Text();

  // A later, unrelated failure shows the offline page without the retry message.
  qeltest::net::DeadLoopbackPort elsewhere;
  Eval("location.href = 'http://127.0.0.1:" + std::to_string(elsewhere.port()) + "/next'; 1");
  ASSERT_TRUE(WaitForOfflinePage("You are offline", &last)) << last;
  EXPECT_EQ(RetryMessage(), "absent");
  EXPECT_EQ(Code(Panel(R"({"_action": "Destroy", "panel_id": "assistant"})")), 0);
}

// The light theme with its title bar, and what the page's buttons post.
TEST_F(PanelChromiumTest, OfflinePageInTheLightThemeWithItsTitleBar) {
  qeltest::LogCapture log;
  std::mutex m;
  std::vector<std::pair<std::string, std::string>> tasks;  // guarded by m
  QELPanelView::SetTaskSinkForTesting([&](const std::string& target, JsonValue& request, bool queued) {
    std::lock_guard l(m);
    tasks.emplace_back(target, request.ToStdString() + (queued ? " queued" : " now"));
    return 0;
  });
  struct Restore {
    ~Restore() { QELPanelView::SetTaskSinkForTesting(nullptr); }
  } restore;
  WriteSettings("{\"LogLevel\": 5, \"assistantURL\": \"" + RefusedAddress() + "\"}");
  const std::int64_t window = HostWindow();
  ASSERT_EQ(Code(Panel(R"({"_action": "CreateAssistant", "embedded": true, "color": "light-gray",
      "_offlineText": "Connect to the internet to use the assistant", "mainWindow": )" +
                       std::to_string(window) + "}")),
            0);
  std::string last;
  ASSERT_TRUE(WaitForOfflinePage("Connect to the internet to use the assistant", &last)) << last << log.Text();
  EXPECT_EQ(Eval("String(document.body.classList.contains('dark'))"), "false");
  EXPECT_EQ(Eval("getComputedStyle(document.body).backgroundColor"), "rgb(255, 255, 255)");
  EXPECT_EQ(Eval("getComputedStyle(document.getElementById('titleBar')).backgroundColor"), "rgb(235, 235, 235)");
  const int bar = std::atoi(Eval("String(document.getElementById('titleBar').offsetHeight)").c_str());
  EXPECT_GE(bar, 24);
  EXPECT_LE(bar, 40);
  ASSERT_TRUE(Screenshot("panel-offline-light"));

  // The title bar: the panel has no frame and the button is not down, so the
  // drag is refused and answered to the page; the close button is a user action.
  int x = 0, y = 0;
  ASSERT_EQ(std::sscanf(Eval("(function(){var r=document.getElementById('titleBar').getBoundingClientRect();"
                             "return Math.round(r.left+40)+','+Math.round(r.top+r.height/2)})()")
                            .c_str(),
                        "%d,%d", &x, &y),
            2);
  ASSERT_TRUE(qeltest::platform::ClickView(Core(), x, y));
  ASSERT_TRUE(Click("closeBtn"));
  ASSERT_TRUE(qeltest::WaitFor([&] {
    std::lock_guard l(m);
    return !tasks.empty();
  })) << log.Text();
  EXPECT_NE(log.Text().find("Message from JS: target=QEL_titlebar_mouse_down"), std::string::npos);
  {
    std::lock_guard l(m);
    ASSERT_EQ(tasks.size(), 1u) << "the refused drag ends with its answer to the page";
    EXPECT_EQ(tasks[0].first, "webcontaineruseraction");
    EXPECT_NE(tasks[0].second.find("\"args\":\"QEL_close\""), std::string::npos) << tasks[0].second;
    EXPECT_NE(tasks[0].second.find("\"panel_id\":\"assistant\""), std::string::npos) << tasks[0].second;
    EXPECT_NE(tasks[0].second.find(" now"), std::string::npos) << "runs at once on the page's thread";
  }

  // With the button held down on the host window, the same press starts the
  // host window's own move loop, which follows the mouse.
  const HWND host = reinterpret_cast<HWND>(static_cast<std::intptr_t>(window));
  RECT before{};
  ASSERT_TRUE(GetWindowRect(host, &before));
  qeltest::platform::ClearInput();
  ASSERT_TRUE(SetCursorPos(before.left + 100, before.top + 100));
  ASSERT_EQ(GetWindowThreadProcessId(WindowFromPoint(POINT{before.left + 100, before.top + 100}), nullptr),
            GetWindowThreadProcessId(host, nullptr))
      << "the press lands on the host's thread";
  qeltest::platform::SendMouse(MOUSEEVENTF_LEFTDOWN);
  ASSERT_TRUE(qeltest::WaitFor([&] { return ui_.Run([] { return GetKeyState(VK_LBUTTON) < 0; }); }));
  ASSERT_TRUE(qeltest::platform::ClickView(Core(), x, y));
  ASSERT_TRUE(qeltest::WaitFor([&] { return GetCapture() == host; })) << "no move loop\n" << log.Text();
  qeltest::platform::SendMouse(MOUSEEVENTF_MOVE, 30, 20);
  EXPECT_TRUE(qeltest::WaitFor([&] {
    RECT r{};
    GetWindowRect(host, &r);
    return r.left == before.left + 30 && r.top == before.top + 20 && r.right - r.left == before.right - before.left;
  }));
  qeltest::platform::SendMouse(MOUSEEVENTF_LEFTUP);
  ASSERT_TRUE(qeltest::WaitFor([&] { return GetCapture() == nullptr; }));
  qeltest::platform::ClearInput();
  {
    std::lock_guard l(m);
    EXPECT_EQ(tasks.size(), 1u) << "an accepted drag is not answered";
  }
  EXPECT_EQ(Code(Panel(R"({"_action": "Destroy", "panel_id": "assistant"})")), 0);
}

// A standalone assistant: its own borderless frame owned by the host
// window, placed where asked, dragged by its page's title bar, shown,
// hidden and destroyed with its frame.
TEST_F(PanelChromiumTest, StandaloneAssistantInItsFrame) {
  qeltest::LogCapture log;
  qeltest::PageServer pages;
  ASSERT_TRUE(ServeAssistantPage(pages));
  const std::int64_t window = HostWindow();
  ASSERT_EQ(Code(Panel(R"({"_action": "CreateAssistant", "density": "medium", "left": 120, "top": 80,
      "mainWindow": )" + std::to_string(window) + "}")),
            0)
      << log.Text();
  auto view = View();
  ASSERT_TRUE(view);
  ASSERT_NE(view->GetFrame(), nullptr) << "no embedding: a frame of its own";
  const HWND frame = view->GetFrame()->WindowHandle();
  ASSERT_NE(frame, nullptr);
  const HWND host = reinterpret_cast<HWND>(static_cast<std::intptr_t>(window));
  struct Placement {
    RECT rect;
    HWND owner;
    BOOL visible;
  };
  auto placement = [&] {
    return ui_.Run([&] {
      Placement p{};
      GetWindowRect(frame, &p.rect);
      p.owner = GetWindow(frame, GW_OWNER);
      p.visible = IsWindowVisible(frame);
      return p;
    });
  };
  Placement p = placement();
  EXPECT_EQ(p.owner, host);
  EXPECT_TRUE(p.visible);
  EXPECT_EQ(p.rect.left * 1000 + p.rect.top, 120080);
  EXPECT_EQ(p.rect.right - p.rect.left, 366);
  EXPECT_EQ(p.rect.bottom - p.rect.top, 772);
  EXPECT_EQ(view->ParentWindow(), frame) << "the web view lives in the frame";

  std::string last;
  ASSERT_TRUE(WaitForValue("document.getElementById('status').textContent", "ready", &last)) << last << log.Text();
  const RECT client = ui_.Run([&] {
    RECT r{};
    GetClientRect(frame, &r);
    return r;
  });
  EXPECT_EQ(Eval("window.innerWidth + 'x' + window.innerHeight"),
            std::to_string(client.right) + "x" + std::to_string(client.bottom))
      << "the page fills the frame's client area";
  EXPECT_EQ(Code(Panel(R"({"_action": "IsVisible", "panel_id": "assistant"})")), 0);
  ASSERT_TRUE(Screenshot("panel-standalone-assistant"));

  // Dragged by the page's title bar: with the button held, the frame's move
  // loop follows the mouse until the button is released.
  qeltest::platform::ClearInput();
  ASSERT_TRUE(SetCursorPos(120 + 60, 80 + 10));
  qeltest::platform::SendMouse(MOUSEEVENTF_LEFTDOWN);
  ASSERT_TRUE(qeltest::platform::ClickView(Core(), 60, 10));
  ASSERT_TRUE(qeltest::WaitFor([&] { return GetCapture() == frame; })) << "no move loop\n" << log.Text();
  EXPECT_NE(log.Text().find("Message from JS: target=QEL_titlebar_mouse_down"), std::string::npos);
  auto frameAt = [&](LONG x, LONG y) {
    return qeltest::WaitFor([&] {
      RECT r{};
      GetWindowRect(frame, &r);
      return r.left == x && r.top == y && r.right - r.left == 366 && r.bottom - r.top == 772;
    });
  };
  qeltest::platform::SendMouse(MOUSEEVENTF_MOVE, 180, 120);
  EXPECT_TRUE(frameAt(300, 200));
  qeltest::platform::SendMouse(MOUSEEVENTF_LEFTUP);
  ASSERT_TRUE(qeltest::WaitFor([&] { return GetCapture() == nullptr; }));
  qeltest::platform::SendMouse(MOUSEEVENTF_MOVE, 50, 50);
  ASSERT_TRUE(qeltest::platform::DrainPostedMessages(GetWindowThreadProcessId(frame, nullptr)));
  EXPECT_TRUE(frameAt(300, 200)) << "the release ended the drag";
  qeltest::platform::ClearInput();
  p = placement();
  EXPECT_EQ(p.rect.left * 1000 + p.rect.top, 300200);

  // Hide and show move the frame, not the web view inside it.
  EXPECT_EQ(Code(Panel(R"({"_action": "Hide", "panel_id": "assistant"})")), 0);
  EXPECT_FALSE(placement().visible);
  EXPECT_EQ(Code(Panel(R"({"_action": "IsVisible", "panel_id": "assistant"})")), 500);
  EXPECT_EQ(Code(Panel(R"({"_action": "Show", "panel_id": "assistant"})")), 0);
  EXPECT_TRUE(placement().visible);

  view.reset();
  EXPECT_EQ(Code(Panel(R"({"_action": "Destroy", "panel_id": "assistant"})")), 0);
  EXPECT_FALSE(ui_.Run([&] { return IsWindow(frame) != FALSE; })) << "the frame went with its panel";
}

}  // namespace
}  // namespace Tessaron::QELDesktopSDK
