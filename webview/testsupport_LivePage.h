#pragma once

// Test-only: a real web view (Chromium through the WebView2 stand-in) in a
// native window on a UI thread of its own, with a bridge connected in the
// ready callback, as the panels do it. The test thread drives it through
// the view's own thread-safe operations and the stand-in's input events.
//
// Threads: the window, the view and the bridge are made and destroyed on
// ui_; loads_ and ready_ are written there and read by the test thread.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "platform/webview2/testsupport_webview2.h"
#include "platform/win32/testsupport_ui_thread.h"
#include "tests/support/testsupport_Common.h"
#include "webview/WebView.h"
#include "webview/WebViewBridge.h"
#include "webview/Window.h"

namespace qeltest {

class LivePage {
 public:
  using BridgeFactory = std::function<std::unique_ptr<QEL::WebViewBridge>(QEL::WebView*)>;

  // `before` runs on the view before initialize (scripts stored for creation).
  explicit LivePage(const QEL::WebViewConfig& config, BridgeFactory make = nullptr,
                    std::function<void(QEL::WebView&)> before = nullptr) {
    ui_.Run([&] {
      window_ = QEL::Window::create();
      parent_ = window_->create_window(800, 600, "page test", nullptr);
      view_ = QEL::WebView::create(config);
      if (before) before(*view_);
      bridge_ = make ? make(view_.get()) : std::make_unique<QEL::WebViewBridge>(view_.get());
      view_->set_load_callback([this](bool ok, const std::string&) { (ok ? loads_ : failures_)++; });
      view_->set_ready_callback([this] {
        connected_ = bridge_->setCommunicationForWebview(view_.get());
        view_->resize(QEL::WebViewRect{0, 0, 800, 600});
        ready_ = true;
      });
      started_ = parent_ && view_->initialize(parent_);
    });
  }
  ~LivePage() {
    ui_.Run([&] {
      if (bridge_) bridge_->clearCommunicationForWebview();
      bridge_.reset();
      view_.reset();
      window_.reset();
    });
    ui_.Stop();
  }
  LivePage(const LivePage&) = delete;
  LivePage& operator=(const LivePage&) = delete;

  // initialize started creating the browser (false: no browser engine here).
  bool Started() const { return started_; }
  // The browser exists and the bridge is connected.
  bool Ready() { return ReadyUnconnected() && connected_; }
  // The browser exists (the bridge may have refused to connect).
  bool ReadyUnconnected() { return started_ && WaitFor([&] { return ready_.load(); }, std::chrono::seconds(30)); }

  QEL::WebView& view() { return *view_; }
  QEL::WebViewBridge& bridge() { return *bridge_; }
  template <typename B>
  B& bridgeAs() { return static_cast<B&>(*bridge_); }

  // Shows HTML text (as the owner) and waits for its completed navigation.
  bool LoadHtml(const std::string& html) { return Navigated([&] { return view_->load_html(html, ""); }); }
  bool LoadUrl(const std::string& address) { return Navigated([&] { return view_->load_url(address); }); }
  bool Reload() { return Navigated([&] { return view_->reload(); }); }
  // Waits for a navigation the page itself started.
  bool WaitForLoads(int count) { return WaitFor([&] { return loads_.load() >= count; }, std::chrono::seconds(60)); }
  int Loads() const { return loads_.load(); }

  // The script's value as text (JSON.stringify what is not a string); "<failed>"
  // when it did not run.
  std::string Eval(const std::string& script) {
    auto done = std::make_shared<std::promise<std::string>>();
    auto result = done->get_future();
    if (!view_->execute_javascript_async(script, [done](const QEL::JSResult& r) {
          done->set_value(r.status == 0 ? r.value : "<failed>");
        }))
      return "<failed>";
    if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return "<timeout>";
    return result.get();
  }
  // Waits until the script's value is `expected`.
  bool WaitForValue(const std::string& script, const std::string& expected) {
    std::string last;
    bool ok = WaitFor([&] { return (last = Eval(script)) == expected; }, std::chrono::seconds(10));
    if (!ok) last_value_ = last;
    return ok;
  }
  const std::string& LastValue() const { return last_value_; }

  // The engine's view, read on the window's thread (engine objects belong
  // to it); the input helpers may use it from any thread.
  ICoreWebView2* Core() {
    return ui_.Run([&]() -> ICoreWebView2* {
      ICoreWebView2Controller* controller = view_->get_native_controller();
      ICoreWebView2* core = nullptr;
      if (controller && controller->get_CoreWebView2(&core) >= 0 && core) core->Release();  // the view keeps its own
      return core;
    });
  }

  // The centre of the element with `id`, in page pixels.
  bool CentreOf(const std::string& id, int& x, int& y) {
    std::string v = Eval("(function(){var r=document.getElementById('" + id +
                         "').getBoundingClientRect();return Math.round(r.left+r.width/2)+','+Math.round(r.top+r.height/2);})()");
    return std::sscanf(v.c_str(), "%d,%d", &x, &y) == 2;
  }
  bool Click(const std::string& id) {
    int x = 0, y = 0;
    return CentreOf(id, x, y) && qeltest::platform::ClickView(Core(), x, y);
  }
  bool RightClick(const std::string& id) {
    int x = 0, y = 0;
    if (!CentreOf(id, x, y)) return false;
    for (const char* type : {"mousePressed", "mouseReleased"}) {
      std::string params = std::string("{\"type\":\"") + type + "\",\"x\":" + std::to_string(x) + ",\"y\":" +
                           std::to_string(y) + ",\"button\":\"right\",\"buttons\":2,\"clickCount\":1}";
      if (!qeltest::platform::SendDevToolsCommand(Core(), "Input.dispatchMouseEvent", params)) return false;
    }
    return true;
  }
  bool Key(const std::string& key, int modifiers = 0) {
    return qeltest::platform::PressKeyInView(Core(), key, modifiers);
  }
  bool Type(const std::string& text) { return qeltest::platform::TypeText(Core(), text); }

  // A PNG of what the page shows, as <build>/screens/<name>.png.
  bool Screenshot(const std::string& name) {
    return qeltest::platform::CaptureViewPng(Core(), std::string(QEL_SCREENS_DIR) + "/" + name + ".png");
  }

 private:
  bool Navigated(const std::function<bool()>& go) {
    const int before = loads_.load();
    return go() && WaitFor([&] { return loads_.load() > before; }, std::chrono::seconds(60));
  }

  qeltest::platform::UiThread ui_;
  std::unique_ptr<QEL::Window> window_;
  HWND parent_ = nullptr;
  std::unique_ptr<QEL::WebView> view_;
  std::unique_ptr<QEL::WebViewBridge> bridge_;
  std::atomic<int> loads_{0};
  std::atomic<int> failures_{0};
  std::atomic<bool> ready_{false};
  std::atomic<bool> connected_{false};
  bool started_ = false;
  std::string last_value_;
};

}  // namespace qeltest
