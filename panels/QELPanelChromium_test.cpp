// The assistant panel in Chromium (through the WebView2 stand-in): embedded
// in a host window on a product UI thread and standalone in its frame, with
// a small assistant page of our own served on loopback, and the offline page
// when the page's port refuses connections.

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <thread>

#include "core/host/QelSDKUIMessageHandler.h"
#include "panels/QELPanel.h"
#include "panels/QELPanelManager.h"
#include "panels/QELPanelView.h"
#include "panels/testsupport_PanelFixture.h"
#include "platform/webview2/testsupport_webview2.h"
#include "tests/support/testsupport_LogCapture.h"
#include "webview/testsupport_PageServer.h"

namespace Tessaron::QELDesktopSDK {
namespace {

using qeltest::panels::Code;
using qeltest::panels::Send;

const char* kAssistantPage = R"(<!DOCTYPE html><html><head><title>Assistant</title></head>
<body style="margin:0;background:#1A2233;color:#fff;font-family:Arial,sans-serif">
<div id="bar" style="height:32px;background:#3D3D3D;padding:6px">Assistant</div>
<p id="status">loading</p>
<script>
  window.__pushes = [];
  window.QEL = window.QEL || {};
  window.QEL.sendMessageToUI = function (name, payload) { window.__pushes.push([name, payload]); };
  window.addEventListener('load', function () {
    document.getElementById('status').textContent = 'ready';
    QELHost.handleMessageFromUI('sessionid', {}).then(function (r) { window.__session = JSON.stringify(r); });
  });
</script></body></html>)";

class PanelChromiumTest : public qeltest::panels::PanelFixture {
 protected:
  void SetUp() override {
    if (qeltest::platform::ChromiumPath().empty()) GTEST_SKIP() << "no browser engine";
    PanelFixture::SetUp();
  }
  QELPanel* PanelObject() {
    auto* host = QelSDKUIMessageHandler::GetInstance(kGetOnly);
    return host ? static_cast<QELPanel*>(host->GetPanel()) : nullptr;
  }
  std::shared_ptr<QELPanelView> View() {
    auto manager = PanelObject() ? PanelObject()->Manager() : nullptr;
    return manager ? manager->GetPanel("assistant") : nullptr;
  }
  std::string Eval(const std::string& script) {
    auto view = View();
    if (!view || !view->GetWebView()) return "<no view>";
    auto done = std::make_shared<std::promise<std::string>>();
    auto result = done->get_future();
    if (!view->GetWebView()->execute_javascript_async(
            script, [done](const QEL::JSResult& r) { done->set_value(r.status == 0 ? r.value : "<failed>"); }))
      return "<failed>";
    if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return "<timeout>";
    return result.get();
  }
  bool WaitForValue(const std::string& script, const std::string& expected, std::string* last = nullptr) {
    std::string seen;
    const bool ok = qeltest::WaitFor([&] { return (seen = Eval(script)) == expected; }, std::chrono::seconds(30));
    if (last) *last = seen;
    return ok;
  }
  ICoreWebView2* Core() {
    auto view = View();
    return ui_.Run([&]() -> ICoreWebView2* {
      ICoreWebView2Controller* controller = view ? view->GetWebView()->get_native_controller() : nullptr;
      ICoreWebView2* core = nullptr;
      if (controller && controller->get_CoreWebView2(&core) >= 0 && core) core->Release();
      return core;
    });
  }
  bool Screenshot(const std::string& name) {
    return qeltest::platform::CaptureViewPng(Core(), std::string(QEL_SCREENS_DIR) + "/" + name + ".png");
  }
  JsonValue Panel(const std::string& data) { return ui_.Run([&] { return Send("Panel", data); }); }
};

TEST_F(PanelChromiumTest, EmbeddedAssistantTalksToItsPageAndTakesPushesFromTheWorker) {
  qeltest::LogCapture log;
  qeltest::PageServer pages;
  ASSERT_TRUE(pages.ok());
  pages.Add("/assistant", kAssistantPage);
  WriteSettings("{\"LogLevel\": 5, \"assistantURL\": \"" + pages.Url("/assistant") + "\"}");
  const std::int64_t window = HostWindow();
  ASSERT_EQ(Code(Panel(R"({"_action": "CreateAssistant", "embedded": true, "mainWindow": )" + std::to_string(window) +
                       "}")),
            0)
      << log.Text();
  std::string last;
  ASSERT_TRUE(WaitForValue("document.getElementById('status').textContent", "ready", &last)) << last << log.Text();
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

}  // namespace
}  // namespace Tessaron::QELDesktopSDK
