#pragma once

// Test-only: the panel subsystem over the kit's core-library double, with the
// host message handler behind the exports, and web views that are either
// recorded (FakeViews) or real (Chromium through the stand-in).

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/host/testsupport_SiblingDoubles.h"
#include "core/runtime/JsonValue.h"
#include "panels/QELPanelView.h"
#include "platform/webview2/testsupport_webview2.h"
#include "platform/win32/testsupport_files.h"
#include "platform/win32/testsupport_ui_thread.h"
#include "tests/support/testsupport_Common.h"
#include "tests/support/testsupport_Exports.h"
#include "webview/Window.h"
#include "webview/testsupport_RecordingWebView.h"

namespace qeltest::panels {

using Tessaron::QELDesktopSDK::JsonValue;

JsonValue Json(const std::string& text);
// "Panel" (or another host message) through the export; the parsed reply.
using qeltest::Send;
inline int Code(const JsonValue& reply) { return ReplyCode(reply); }

// A recorded view that starts (initialize answers true) and that the test
// makes ready and loaded.
class ReadyView : public qeltest::RecordingWebView {
 public:
  using RecordingWebView::RecordingWebView;
  bool initialize(void* parent) override {
    parent_ = parent;
    return true;
  }
  std::atomic<bool> refuse_loads{false};
  bool load_url(const std::string& address) override {
    RecordingWebView::load_url(address);
    if (refuse_loads) return false;
    OwnerNavigates(address);
    set_current_url(address);
    return true;
  }
  bool set_visible(bool visible) override {
    visible_ = visible;
    if (on_set_visible) on_set_visible(visible);
    return true;
  }
  // Runs inside set_visible (the thread that drives the panel).
  std::function<void(bool visible)> on_set_visible;
  void BecomeReady() { trigger_ready_callback(); }
  void Loaded(bool ok, const std::string& error = "") { trigger_load_callback(ok, error); }
  const QEL::WebViewConfig& Config() const { return config(); }
  void* parent_ = nullptr;
  std::atomic<bool> visible_{false};
};

class FakeViews : public Tessaron::QELDesktopSDK::IPanelWebViewFactory {
 public:
  bool refuse = false;
  // Runs inside Create, while the manager makes the panel.
  std::function<void()> on_create;
  std::unique_ptr<QEL::WebView> Create(const QEL::WebViewConfig& config) override {
    if (on_create) on_create();
    if (refuse) return nullptr;
    auto view = std::make_unique<ReadyView>(config);
    std::lock_guard l(m_);
    views_.push_back(view.get());
    return view;
  }
  ReadyView* Last() {
    std::lock_guard l(m_);
    return views_.empty() ? nullptr : views_.back();
  }
  size_t Count() {
    std::lock_guard l(m_);
    return views_.size();
  }

 private:
  std::mutex m_;
  std::vector<ReadyView*> views_;
};

// Known folders under a fresh root, "slp.json" naming the doubles, the
// settings file, and the library's singletons made again per test.
class PanelFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  void WriteSettings(const std::string& json);
  void SetLumaris(bool enabled);
  // A host window made on the UI thread; its handle as the number the host sends.
  std::int64_t HostWindow();
  std::string PanelArgs(const std::string& action, const std::string& extra = "");

  qeltest::TempDir dir_;
  qeltest::TempDir root_;
  qeltest::platform::ScopedFolderRoot folders_{root_.str()};
  qeltest::DoubleScript core_{"QelSDKCore", dir_};
  qeltest::DoubleScript lumaris_{"LumarisCore", dir_};
  nlohmann::json replies_;
  qeltest::platform::UiThread ui_;
  std::vector<std::unique_ptr<QEL::Window>> windows_;
};

// The fixture with recorded web views. On request it makes an embedded
// assistant, ready and loaded, whose page requests for the task handler are
// kept instead of run.
class RecordedPanelFixture : public PanelFixture {
 protected:
  struct Task {
    std::string target;
    std::string request;
    bool queued;
  };
  void TearDown() override;
  // On a new host window; `extra` adds arguments. Null (and a failure) when
  // it was refused.
  ReadyView* CreateReadyAssistant(const std::string& extra = "");
  // `message` from the page of that assistant, on the UI thread.
  void Post(const std::string& message);
  // Whether a script started in that page holds `text`.
  bool ScriptHas(const std::string& text);
  // The requests kept for the task handler, in order.
  std::vector<Task> Tasks();

  FakeViews views_;
  Tessaron::QELDesktopSDK::ScopedPanelWebViewFactory factory_{&views_};
  ReadyView* view_ = nullptr;

 private:
  std::mutex m_;
  std::vector<Task> tasks_;  // guarded by m_
};

// The fixture with the browser engine (skipped without one): the assistant
// panel's live view, scripts run in its page and screenshots of it.
class ChromiumPanelFixture : public PanelFixture {
 protected:
  void SetUp() override;
  void TearDown() override;
  // The assistant panel's view; null when there is none.
  std::shared_ptr<Tessaron::QELDesktopSDK::QELPanelView> View();
  // The script's value as text; "<no view>", "<failed>" or "<timeout>" when
  // it did not run.
  std::string Eval(const std::string& script);
  // Waits (bounded) until the script's value is `expected`; the last value seen in `last`.
  bool WaitForValue(const std::string& script, const std::string& expected, std::string* last = nullptr);
  // The engine's view, read on the UI thread.
  ICoreWebView2* Core();
  // A PNG of what the page shows, as <build>/screens/<name>.png.
  bool Screenshot(const std::string& name);
};

}  // namespace qeltest::panels
