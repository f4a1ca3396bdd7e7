#include "panels/testsupport_ConsentPanelDriver.h"

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>

#include "platform/webview2/testsupport_webview2.h"
#include "tests/support/testsupport_Common.h"

namespace qeltest::panels {

void ConsentPanelDriver::OnPageLoaded(QEL::WebView& view) {
  ICoreWebView2* core = nullptr;
  if (ICoreWebView2Controller* controller = view.get_native_controller())
    if (controller->get_CoreWebView2(&core) >= 0 && core) core->Release();  // the view keeps its own
  std::lock_guard<std::mutex> lock(lock_);
  view_ = &view;
  core_ = core;
  ++pages_;
}

void ConsentPanelDriver::OnClosing(QEL::WebView&) {
  std::lock_guard<std::mutex> lock(lock_);
  view_ = nullptr;
  core_ = nullptr;
}

bool ConsentPanelDriver::Open() {
  std::lock_guard<std::mutex> lock(lock_);
  return view_ != nullptr;
}

int ConsentPanelDriver::PagesSeen() {
  std::lock_guard<std::mutex> lock(lock_);
  return pages_;
}

bool ConsentPanelDriver::WaitForFilledPage() {
  if (!qeltest::WaitFor([&] { return Open(); }, std::chrono::seconds(30))) return false;
  return qeltest::WaitFor([&] { return Eval("String(document.getElementById('content-container').hidden)") == "false"; },
                          std::chrono::seconds(20));
}

std::string ConsentPanelDriver::Eval(const std::string& script) {
  auto done = std::make_shared<std::promise<std::string>>();
  auto result = done->get_future();
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (!view_) return "<failed>";
    if (!view_->execute_javascript_async(script, [done](const QEL::JSResult& r) {
          done->set_value(r.status == 0 ? r.value : "<failed>");
        }))
      return "<failed>";
  }
  if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return "<timeout>";
  return result.get();
}

bool ConsentPanelDriver::Click(const std::string& id) {
  const std::string v = Eval("(function(){var r=document.getElementById('" + id +
                             "').getBoundingClientRect();return Math.round(r.left+r.width/2)+','+Math.round(r.top+r.height/2);})()");
  int x = 0, y = 0;
  if (std::sscanf(v.c_str(), "%d,%d", &x, &y) != 2) return false;
  ICoreWebView2* core = nullptr;
  {
    std::lock_guard<std::mutex> lock(lock_);
    core = core_;
  }
  return core && qeltest::platform::ClickView(core, x, y);
}

bool ConsentPanelDriver::Screenshot(const std::string& name) {
  ICoreWebView2* core = nullptr;
  {
    std::lock_guard<std::mutex> lock(lock_);
    core = core_;
  }
  return core && qeltest::platform::CaptureViewPng(core, std::string(QEL_SCREENS_DIR) + "/" + name + ".png");
}

}  // namespace qeltest::panels
