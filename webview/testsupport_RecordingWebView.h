#pragma once

// Test-only: a web view whose engine half is recorded instead of run, for
// what sits on top of a view (the bridge, the automation hook). Page
// messages and navigations are played in by the test.
//
// Lock rules: m_ guards every recorded list; scripts may be started from
// any thread (replies sent later come from worker threads).

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/win32/testsupport_files.h"
#include "tests/support/testsupport_Common.h"
#include "webview/WebViewBase.h"
#include "webview/WebViewUtils.h"
#include "webview/testsupport_WebViewLog.h"

namespace qeltest {

// Known folders under a fresh root (views make their cache folders there)
// and the web view log collected; cleanup threads are joined at the end.
class WebViewFixture : public ::testing::Test {
 protected:
  TempDir root_;
  qeltest::platform::ScopedFolderRoot folders_{root_.str()};
  WebViewLogCapture log_;
  void TearDown() override { QEL::WebViewUtils::join_cache_cleanup_threads(10000); }
};

class RecordingWebView : public QEL::WebViewBase {
 public:
  explicit RecordingWebView(const QEL::WebViewConfig& config = QEL::WebViewConfig()) : WebViewBase(config) {}

  // Switches for the failing paths of what is built on the view.
  bool refuse_injection = false;
  bool fail_scripts = false;  // started scripts complete with status 1

  // Scripts handed to the main-thread path, in order.
  std::vector<std::string> Started() {
    std::lock_guard<std::mutex> l(m_);
    return started_;
  }
  std::vector<std::string> Injected() {
    std::lock_guard<std::mutex> l(m_);
    return injected_;
  }
  std::vector<std::string> MenuCommands() {
    std::lock_guard<std::mutex> l(m_);
    return menu_;
  }
  std::vector<std::string> AutomationMessages() {
    std::lock_guard<std::mutex> l(m_);
    return automation_;
  }
  // load_url and execute_javascript calls, as "load_url <address>".
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> l(m_);
    return calls_;
  }
  void ClearRecords() {
    std::lock_guard<std::mutex> l(m_);
    started_.clear();
    injected_.clear();
    menu_.clear();
  }

  // The owner navigates to `address` (its page, a built-in page, HTML it loaded).
  void OwnerNavigates(const std::string& address) {
    note_owner_navigation();
    note_navigation_starting(address);
  }
  // The page itself, a link or a redirect moves the main frame.
  void PageNavigates(const std::string& address) { note_navigation_starting(address); }
  // A page message under `handler`, from `source` (main frame or not).
  void Post(const std::string& message, const std::string& source, bool main_frame = true,
            const std::string& handler = "qel") {
    trigger_script_message_callback(handler, message, source, main_frame);
  }

  bool initialize(void*) override { return false; }
  bool load_url(const std::string& address) override {
    std::lock_guard<std::mutex> l(m_);
    calls_.push_back("load_url " + address);
    return true;
  }
  bool load_html(const std::string&, const std::string&) override { return false; }
  bool reload() override { return false; }
  bool go_back() override { return false; }
  bool go_forward() override { return false; }
  bool stop() override { return false; }
  bool execute_javascript(const std::string& script) override {
    std::lock_guard<std::mutex> l(m_);
    calls_.push_back("execute_javascript " + script);
    return true;
  }
  bool execute_javascript_async(const std::string& script, QEL::JSCallback callback) override {
    return execute_javascript_async_on_main_thread(script, std::move(callback));
  }
  bool execute_javascript_async_on_main_thread(const std::string& script, QEL::JSCallback callback) override {
    {
      std::lock_guard<std::mutex> l(m_);
      started_.push_back(script);
    }
    if (callback) callback(fail_scripts ? QEL::JSResult{1, "", "Script execution failed"} : QEL::JSResult{0, "", ""});
    return true;
  }
  bool inject_javascript(const std::string& script, QEL::InjectAt) override {
    if (refuse_injection) return false;
    std::lock_guard<std::mutex> l(m_);
    injected_.push_back(script);
    return true;
  }
  bool handle_automation_message(const std::string& message) override {
    {
      std::lock_guard<std::mutex> l(m_);
      automation_.push_back(message);
    }
    return WebViewBase::handle_automation_message(message);
  }
  bool resize(const QEL::WebViewRect&) override { return false; }
  bool set_visible(bool) override { return false; }
  bool set_focus() override { return false; }
  bool can_go_back() const override { return false; }
  bool can_go_forward() const override { return false; }
  bool is_navigating() override { return false; }
  void invoke_content_menu_command(const std::string& id) override {
    std::lock_guard<std::mutex> l(m_);
    menu_.push_back(id);
  }
  ICoreWebView2Controller* get_native_controller() override { return nullptr; }

  using WebViewBase::initialize_automation_if_needed;

 private:
  std::mutex m_;
  std::vector<std::string> started_;
  std::vector<std::string> injected_;
  std::vector<std::string> menu_;
  std::vector<std::string> automation_;
  std::vector<std::string> calls_;
};

}  // namespace qeltest
