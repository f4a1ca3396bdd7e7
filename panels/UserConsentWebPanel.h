#pragma once

// Lock rules: the panel's own members are used on the dialog's thread (the
// one that calls ShowModal). What other threads reach (the loader's
// SetConsentDataReady, the watchdog, the helper fallback) lives in a
// ConsentPanelState shared by ownership, so it outlives the panel:
// - ConsentPanelState::lock guards window, closePending and ended;
//   request_close is called with it held, which only posts.
// - dismissed and result are atomics; locale_ is guarded by localeLock_.
// - The watchdog reaches the panel only by a closure run on the dialog's
//   thread while the modal window lives.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/host/CallbackRecord.h"
#include "core/runtime/JsonValue.h"
#include "core/runtime/StdEvent.h"
#include "core/runtime/StdThread.h"
#include "platform/win32/win32.h"
#include "webview/WebView.h"
#include "webview/WebViewBridge.h"
#include "webview/Window.h"

namespace Tessaron::QELDesktopSDK {

class UserConsentWebPanel;

// The consent page's bridge: every page request goes to the panel.
class UserConsentBridge : public QEL::WebViewBridge {
 public:
  UserConsentBridge(QEL::WebView* view, UserConsentWebPanel* panel);
  ~UserConsentBridge() override;
  // 1 (no reply) unless the panel answers now; then the panel's code and
  // its reply as JSON text. Dialog thread.
  int handleMessageFromUI(const std::string& name, const std::string& args, std::string& response) override;
  void logFromJS(QEL::LogLevel level, const std::string& text) override;
  void log(QEL::LogLevel level, const std::string& text) override;

 private:
  UserConsentWebPanel* panel_;  // not owned; outlives the bridge
};

// What the dialog's other threads share with the panel.
struct ConsentPanelState {
  std::mutex lock;
  QEL::Window* window = nullptr;  // guarded by lock; set while the modal window lives
  bool closePending = false;      // guarded by lock: a dismissal before the window existed
  bool ended = false;             // guarded by lock: ShowModal has left its loop
  std::atomic<bool> dismissed{false};
  std::atomic<int> result{0};
  StdEvent pageDone;              // the page completed, or the dialog ended
  explicit ConsentPanelState(DWORD watchdogMs) : pageDone(watchdogMs) {}
};

// Test-only: sees each consent panel's web view once its page has loaded
// and before the view is released (dialog thread).
class ConsentPanelObserver {
 public:
  virtual ~ConsentPanelObserver() = default;
  virtual void OnPageLoaded(QEL::WebView& view) = 0;
  virtual void OnClosing(QEL::WebView& view) = 0;
};
class ScopedConsentPanelObserver {
 public:
  explicit ScopedConsentPanelObserver(ConsentPanelObserver* observer);
  ~ScopedConsentPanelObserver();
  ScopedConsentPanelObserver(const ScopedConsentPanelObserver&) = delete;
  ScopedConsentPanelObserver& operator=(const ScopedConsentPanelObserver&) = delete;

 private:
  ConsentPanelObserver* previous_;
};

// How long the page may take from the modal window to its completed
// navigation before the dialog ends in the time-out path (20000 ms).
DWORD ConsentPanelWatchdogMs();
class ScopedConsentPanelWatchdog {
 public:
  explicit ScopedConsentPanelWatchdog(DWORD ms);
  ~ScopedConsentPanelWatchdog();
  ScopedConsentPanelWatchdog(const ScopedConsentPanelWatchdog&) = delete;
  ScopedConsentPanelWatchdog& operator=(const ScopedConsentPanelWatchdog&) = delete;

 private:
  DWORD previous_;
};

// The privacy-settings dialog: a borderless modal window of 800 x 550
// (scaled by DPI) with the built-in consent page. Made, shown and deleted
// by the consent flow on its thread; nothing throws out of it.
class UserConsentWebPanel {
 public:
  static constexpr int kBaseWidth = 800;
  static constexpr int kBaseHeight = 550;

  explicit UserConsentWebPanel(HWND parent);
  virtual ~UserConsentWebPanel();
  UserConsentWebPanel(const UserConsentWebPanel&) = delete;
  UserConsentWebPanel& operator=(const UserConsentWebPanel&) = delete;

  // Runs the dialog until it is dismissed: the result member (1 after any
  // dismissal), 0 when skipped or when the window or view could not be
  // made. Dialog thread.
  int ShowModal();
  // The consent data is in the dialog data: dismisses for current consent
  // at launch or opens the profile page. Any thread.
  void SetConsentDataReady();
  // Ends the modal loop (remembered when the window is not made yet). Any thread.
  void DismissConsentDialog();
  // Page message dispatch; `request` is replaced by the reply. Dialog thread.
  int HandleMessageFromUI(const std::string& message, JsonValue& request, bool& replyNow);
  // The consent list for the page (copy with "optIn" from the stored
  // preferences); null for a copy without "copies".
  static JsonValue GetUserConsentStatusToShow(const JsonValue& copy, const JsonValue& stored);
  // Keeps the submitted {"consentId", "optIn"} list and closes.
  bool HandleConsentSubmit(const JsonValue& preferences);
  int QEL_titlebar_mouse_down(JsonValue* request);
  int QEL_titlebar_mouse_up(JsonValue* request);
  // 1 when the dialog stays, 0 when it was dismissed.
  int CheckDismissOrRedirect();
  void HandleNavigationTimeout(const std::string& data);
  void OnWebViewEvent(QEL::WebViewEvent event, const std::string& data);

  static bool IsRunningInSdkUtil();
  static bool RedirectToURL();
  static double ComputeDpiScale();

  bool IsDismissed() const { return state_->dismissed.load(); }
  int GetResult() const { return state_->result.load(); }
  std::string GetLocale() const;
  double GetDpiScale() const { return dpiScale_; }

 private:
  void OnWindowReady();
  void OnWebViewReady();
  void SetupWebViewCallbacks();
  bool LoadConsentHTML();
  void OnLoad(bool ok, const std::string& error);
  void StartWatchdog();
  void SetLocale(const std::string& locale);
  int ForwardToTaskHandler(const std::string& message, JsonValue& request, bool& replyNow);
  static void DismissOnState(ConsentPanelState& state);

  std::shared_ptr<ConsentPanelState> state_;
  mutable std::mutex localeLock_;
  std::string locale_ = "en";  // guarded by localeLock_
  double dpiScale_ = 1.0;
  std::unique_ptr<UserConsentBridge> bridge_;
  std::unique_ptr<QEL::WebView> webView_;
  HWND parent_ = nullptr;
  std::unique_ptr<QEL::Window> window_;
  std::map<std::string, CallbackRecord> handlers_;
  StdThread fallback_;  // the helper's own dialog; left to finish on its own
  StdThread watchdog_;
  bool pageLoadedSeen_ = false;  // dialog thread
  bool timeoutHandled_ = false;  // dialog thread
};

}  // namespace Tessaron::QELDesktopSDK
