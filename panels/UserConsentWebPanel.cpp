/*
 * Shows the consent page in a borderless modal window and keeps the submitted choices in the
 * shared dialog data. ShowModal creates the window and the web view; the window's ready callback
 * starts the browser, whose ready callback attaches the bridge and loads the page, and the page's
 * messages then come back through the bridge. Closing goes through a shared state object that
 * guards the window pointer with a mutex, so the watchdog and the helper thread can hold it
 * without owning the panel. Once the modal loop runs, start-up failures meet in one handler that
 * closes the dialog or hands it to a helper.
 */
#include "panels/UserConsentWebPanel.h"

#include <exception>
#include <vector>

#include "core/host/QelUITaskHandler.h"
#include "core/identity/QelSDKUtil.h"
#include "core/runtime/ConfigurationManager.h"
#include "core/runtime/Logger.h"
#include "panels/BridgeLog.h"
#include "core/runtime/Redact.h"
#include "core/runtime/ResourceLoader.h"
#include "core/runtime/SystemUtils.h"
#include "panels/ConsentHtml.h"
#include "panels/ProfileRedirection.h"
#include "panels/QELDialogData.h"
#include "platform/win32/user.h"
#include "webview/AutomationHook.h"
#include "webview/WebViewGlobals.h"
#include "webview/WebViewUtils.h"
#include "webview/WindowMarshal.h"

namespace Tessaron::QELDesktopSDK {

namespace {

constexpr const char* kConsentPageResource = "23,107";
constexpr DWORD kDefaultWatchdogMs = 20000;
// Bound on handing the watchdog's time-out to the dialog's thread.
constexpr DWORD kWatchdogHandOverMs = 5000;

// Borrowed, not owned: an observer must outlive the scope object that installed it.
std::atomic<ConsentPanelObserver*> g_observer{nullptr};
// Read when a panel is constructed, so a changed value reaches only panels created afterwards.
std::atomic<DWORD> g_watchdogMs{kDefaultWatchdogMs};

// The start script: the page's own start function, once the host object
// the bridge injects has had time to appear.
constexpr const char* kStartScript = R"JS(
setTimeout(function () {
  if (typeof window.qel === 'undefined') {
    console.error('WebView: window.qel object is not defined! Message sending will fail.');
  } else if (typeof window.QELHost === 'undefined') {
    console.error('WebView: window.QELHost object is not defined! QELHost script may not be loaded.');
  } else if (typeof window.initializeConsentModal !== 'function') {
    console.error('WebView: initializeConsentModal function not found');
  } else {
    window.initializeConsentModal();
  }
}, 100);
)JS";

// Commands the page has no business reaching: tokens and tool servers stay
// with the panels that need them.
bool ReservedForOtherPanels(const std::string& command) {
  // ForwardToTaskHandler asks this before it fetches the task handler, and answers a listed name
  // exactly like an unknown command: code 2 and no content.
  static const char* const kReserved[] = {"accesstoken",   "mcpServers",           "mcpExecute",      "mcpCancel",
                                          "mcpToken",      "UpdateMCPServer",      "HandleProductMessage",
                                          "SetMcpAuthBypass", "OnUserUpdated",      "PostMessageToMainThread"};
  for (const char* c : kReserved)
    if (command == c) return true;
  return false;
}

}  // namespace

// ------------------------------------------------------------------ bridge

UserConsentBridge::UserConsentBridge(QEL::WebView* view, UserConsentWebPanel* panel)
    : QEL::WebViewBridge(view), panel_(panel) {}

UserConsentBridge::~UserConsentBridge() = default;

// Wraps the page's call into one JSON object, which the panel reads as the request and overwrites
// with the answer. A result of 1 means that no answer is given now; otherwise the panel's code is
// returned and `response` holds the text, if there is one.
int UserConsentBridge::handleMessageFromUI(const std::string& name, const std::string& args, std::string& response) {
  JsonValue request;
  request["target"] = GetCurrentTarget();
  request["requestId"] = GetCurrentRequestId();
  if (!args.empty()) {
    JsonValue parsed;
    // Arguments that do not parse are dropped, so the handlers see a request without "args" and
    // not a broken one.
    if (parsed.Parse(args)) request["args"] = std::move(parsed);
  }
  request["_replyToUI"] = true;
  bool replyNow = false;
  // Stands when the handler throws, so a failed command looks to the page like an unknown one.
  int code = 2;
  try {
    code = panel_->HandleMessageFromUI(name, request, replyNow);
  } catch (const std::exception& e) {
    QEL_LOG_ERROR("UserConsentBridge::handleMessageFromUI: %s failed: %s", name.c_str(), e.what());
    request = JsonValue();
    replyNow = true;
  }
  // The handler's own code is lost on this path: a drag that answers 10 still becomes 1 here.
  if (!replyNow) return 1;
  // "locale" and "theme" replace the request with a bare string, which has no members to look up.
  // In an object the "_returnCode" member is taken out before the text goes to the page.
  if (!request.IsString() && request.HasMember("_returnCode")) request.RemoveMember("_returnCode");
  if (!request.IsNull()) response = request.ToStdString(true);
  return code;
}

void UserConsentBridge::logFromJS(QEL::LogLevel level, const std::string& text) {
  LogPageLine(level, "Message from JS: ", text);
}

void UserConsentBridge::log(QEL::LogLevel level, const std::string& text) {
  LogWebViewLine(level, "KIRN WebView: ", text);
}

// ------------------------------------------------------------ test hooks

ScopedConsentPanelObserver::ScopedConsentPanelObserver(ConsentPanelObserver* observer)
    : previous_(g_observer.exchange(observer)) {}
// Puts back what was installed before, so nested scopes must end in reverse order. The watchdog
// scope below works the same way.
ScopedConsentPanelObserver::~ScopedConsentPanelObserver() { g_observer.store(previous_); }

DWORD ConsentPanelWatchdogMs() { return g_watchdogMs.load(); }
ScopedConsentPanelWatchdog::ScopedConsentPanelWatchdog(DWORD ms) : previous_(g_watchdogMs.exchange(ms)) {}
ScopedConsentPanelWatchdog::~ScopedConsentPanelWatchdog() { g_watchdogMs.store(previous_); }

// ------------------------------------------------------------------ panel

UserConsentWebPanel::UserConsentWebPanel(HWND parent)
    : state_(std::make_shared<ConsentPanelState>(ConsentPanelWatchdogMs())), parent_(parent) {
  dpiScale_ = ComputeDpiScale();
  // These two names are looked up before the built-in messages in HandleMessageFromUI, so a name
  // added to this table takes precedence over a built-in one. The entries point at this panel and
  // are valid only during its life.
  handlers_["QEL_titlebar_mouse_down"] = CallbackRecord::Bind<&UserConsentWebPanel::QEL_titlebar_mouse_down>(this);
  handlers_["QEL_titlebar_mouse_up"] = CallbackRecord::Bind<&UserConsentWebPanel::QEL_titlebar_mouse_up>(this);
}

// Ends the shared state first, then takes down the bridge's connection, the web view, the bridge
// and the window in that order. After a finished ShowModal these pointers are already empty and
// the steps do nothing.
UserConsentWebPanel::~UserConsentWebPanel() {
  {
    // DismissOnState holds the same lock while it asks the window to close. Once the pointer is
    // cleared under it, no other thread can still be using the window when it is destroyed.
    std::lock_guard<std::mutex> lock(state_->lock);
    state_->ended = true;
    state_->window = nullptr;
  }
  // Wakes a watchdog that is still waiting; it then returns without touching the panel.
  state_->pageDone.Signal();
  if (bridge_) bridge_->clearCommunicationForWebview();
  webView_.reset();
  bridge_.reset();
  if (window_) window_->cleanup();
  window_.reset();
}

double UserConsentWebPanel::ComputeDpiScale() {
  const UINT dpi = GetDpiForSystem();
  // 96 dots per inch count as 100 percent: 144 gives 1.5 and 120 gives 1.25. A reported 0 gives
  // 1.0, so the window cannot end up with no size.
  double scale = dpi > 0 ? dpi / 96.0 : 1.0;
  if (!(scale > 0)) scale = 1.0;
  QEL_LOG_DEBUG("UserConsentWebPanel: DPI scale factor - actual=%.2f, computed=%.2f", dpi / 96.0, scale);
  return scale;
}

std::string UserConsentWebPanel::GetLocale() const {
  // The copy is made under the lock, so the caller's string is not affected by a later SetLocale.
  std::lock_guard<std::mutex> lock(localeLock_);
  return locale_;
}

void UserConsentWebPanel::SetLocale(const std::string& locale) {
  std::lock_guard<std::mutex> lock(localeLock_);
  locale_ = locale;
}

// Keeps the helper from starting a further helper when the page fails to start there as well.
bool UserConsentWebPanel::IsRunningInSdkUtil() { return QEL::WebViewUtils::get_executable_name() == "QelSDKUtil"; }

// False when there is no profile URL or the browser could not be launched. CheckDismissOrRedirect
// then leaves the dialog in place, so the user is not left with neither.
bool UserConsentWebPanel::RedirectToURL() {
  std::string url;
  if (!ProfileRedirection::GetProfileURL(url)) return false;
  QEL_LOG_INFO("UserConsentWebPanel: Redirecting to URL %s", RedactText(url).c_str());
  return QEL::WebViewUtils::launch_default_browser(url);
}

// Needs the shared state and not the panel, so threads that may outlive the panel can call it. It
// takes the state's lock, so a caller must not hold that lock already.
void UserConsentWebPanel::DismissOnState(ConsentPanelState& state) {
  // Stored before the close request, because ShowModal reads it as soon as its loop has ended.
  state.result.store(1);
  std::lock_guard<std::mutex> lock(state.lock);
  if (state.window) {
    QEL_LOG_DEBUG("UserConsentWebPanel::DismissConsentDialog: Requesting modal close (thread-safe)");
    state.window->request_close();
  } else {
    // Applied once the window exists.
    state.closePending = true;
  }
}

void UserConsentWebPanel::DismissConsentDialog() { DismissOnState(*state_); }

// Gives 0 when the dialog is not needed and 1 when it should be shown, which is also the answer
// without dialog data. The outcome is kept in `dismissed`: ShowModal then returns 0 without
// creating a window, and "consentdata" requests get an empty answer.
int UserConsentWebPanel::CheckDismissOrRedirect() {
  QELDialogData* data = QELDialogData::GetInstance(kGetOnly);
  bool dismissed = false;
  if (data && data->IsActiveNotificationWithCurrentConsent()) {
    DismissConsentDialog();
    dismissed = true;
  } else if (data && data->IsProfileRedirect()) {
    if (RedirectToURL()) {
      DismissConsentDialog();
      dismissed = true;
    }
  }
  state_->dismissed.store(dismissed);
  return dismissed ? 0 : 1;
}

// Nothing is pushed to the page from here. A page that asked too early got code 10 and receives
// the data with a later "consentdata" request.
void UserConsentWebPanel::SetConsentDataReady() {
  if (CheckDismissOrRedirect() == 1)
    QEL_LOG_INFO("UserConsentWebPanel::SetConsentDataReady: Data is ready");
  else
    QEL_LOG_INFO("UserConsentWebPanel::SetConsentDataReady: Profile redirection triggered, dismissing dialog");
}

// Blocks until the dialog is closed. The result is 0 when the dialog was skipped or could not be
// created; otherwise it is the shared state's result, which a dismissal sets to 1.
int UserConsentWebPanel::ShowModal() {
  if (state_->dismissed.load()) {
    QEL_LOG_INFO("UserConsentWebPanel::ShowModal: Skipping dialog show due to profile redirection");
    return 0;
  }
  if (!parent_) QEL_LOG_WARN("UserConsentWebPanel::ShowModal: No parent window provided!");
  window_ = QEL::Window::create();
  if (!window_) {
    QEL_LOG_ERROR("UserConsentWebPanel::ShowModal: Failed to create platform window");
    return 0;
  }
  QEL::WindowConfig windowConfig;
  windowConfig.resizable = false;
  windowConfig.movable = true;
  windowConfig.closable = false;
  // The cast drops the fraction: at a scale of 1.25 a base of 501 would give 626, not 626.25.
  const int width = static_cast<int>(kBaseWidth * dpiScale_);
  const int height = static_cast<int>(kBaseHeight * dpiScale_);
  QEL_LOG_DEBUG("UserConsentWebPanel::ShowModal: DPI scale factor=%.2f, dimensions=%dx%d (scaled from %dx%d)",
                dpiScale_, width, height, kBaseWidth, kBaseHeight);
  if (!window_->create_borderless_modal_dialog(width, height, windowConfig, parent_)) {
    QEL_LOG_ERROR("UserConsentWebPanel::ShowModal: Failed to create modal dialog");
    // The window has not been published in the shared state yet, so no other thread knows it and
    // it can be dropped without the lock.
    window_->cleanup();
    window_.reset();
    return 0;
  }
  // The logger is global and may be called after this panel is gone, so the lambda captures
  // nothing.
  QEL::set_global_webview_logger(
      [](QEL::LogLevel level, const std::string& text) { LogWebViewLine(level, "KIRN WebView: ", text); });

  QEL::WebViewConfig viewConfig;
  // One setting controls both the developer tools and the context menu; without it both are off.
  viewConfig.devtools = viewConfig.context_menu = SettingInt("EnableDevTools", ConfigScope::Global, 0) != 0;
  viewConfig.shortcuts_mode = static_cast<std::uint32_t>(QEL::KeyboardShortcutsMode::BLOCK_ALL);
  viewConfig.reserved_double = 2.0;
  QEL::ApplyUIAutomationConfigToWebView(viewConfig);
  webView_ = QEL::WebView::create(viewConfig);
  if (!webView_) {
    QEL_LOG_ERROR("UserConsentWebPanel::ShowModal: Failed to create WebView");
    window_->cleanup();
    window_.reset();
    return 0;
  }
  {
    // Publishing the window and checking for an earlier dismissal happen under one lock. A
    // dismissal on another thread therefore either finds the window or has already set
    // closePending, and cannot get lost in between.
    std::lock_guard<std::mutex> lock(state_->lock);
    state_->window = window_.get();
    if (state_->closePending) window_->request_close();
  }
  window_->set_ready_callback([this] { OnWindowReady(); });
  // Started after the window is published, since a watchdog that times out and finds no window
  // gives up without closing anything.
  StartWatchdog();

  QEL_LOG_INFO("UserConsentWebPanel::ShowModal: Running modal event loop...");
  INT_PTR loop = 0;
  // An exception must not skip the teardown below, which takes the window away from the other
  // threads. The loop's own value is only logged; the result comes from the shared state.
  try {
    loop = window_->run_modal();
  } catch (const std::exception& e) {
    QEL_LOG_ERROR("UserConsentWebPanel::ShowModal: Exception in modal event loop: %s", e.what());
    loop = 0;
  } catch (...) {
    QEL_LOG_ERROR("UserConsentWebPanel::ShowModal: Unknown exception in modal event loop");
    loop = 0;
  }
  QEL_LOG_INFO("UserConsentWebPanel::ShowModal: Modal event loop exited with result: %d", static_cast<int>(loop));
  {
    // From here on a late dismissal or time-out finds no window and leaves it alone, so the
    // objects can be taken down.
    std::lock_guard<std::mutex> lock(state_->lock);
    state_->ended = true;
    state_->window = nullptr;
  }
  state_->pageDone.Signal();

  // The bridge lets go of the web view while both still exist, and the window goes last because
  // the web view was initialised on its handle.
  if (bridge_) bridge_->clearCommunicationForWebview();
  QEL_LOG_DEBUG("UserConsentWebPanel::ShowModal: Cleaning up WebView");
  if (webView_)
    if (ConsentPanelObserver* observer = g_observer.load()) observer->OnClosing(*webView_);
  webView_.reset();
  bridge_.reset();
  QEL_LOG_DEBUG("UserConsentWebPanel::ShowModal: Cleaning up modal window");
  window_->cleanup();
  window_.reset();
  const int result = state_->result.load();
  QEL_LOG_INFO("UserConsentWebPanel::ShowModal: Cleanup complete, returning: %d", result);
  return result;
}

// Waits on its own thread for the page to complete and otherwise raises a time-out on the dialog's
// thread. The shared state is captured by ownership and the panel as a plain pointer, so the
// pointer is used only inside the call that runs on the window's thread.
void UserConsentWebPanel::StartWatchdog() {
  std::shared_ptr<ConsentPanelState> state = state_;
  UserConsentWebPanel* self = this;
  watchdog_.Start(MakeFunctionCallback([state, self](void*&) -> int {
    SetThreadName("QelDADialogWatch");
    // True means that the page completed or the dialog ended in time; the code below runs only
    // when the wait ran out.
    if (state->pageDone.Wait()) return 0;
    HWND dialog = nullptr;
    {
      // The inner block releases the lock before DismissOnState below, which takes the same
      // non-recursive mutex.
      std::lock_guard<std::mutex> lock(state->lock);
      if (state->ended || !state->window) return 0;
      dialog = static_cast<HWND>(state->window->get_native_handle());
    }
    if (!dialog) {
      // No dialog to hand the time-out to: end it from here.
      DismissOnState(*state);
      return 0;
    }
    // The panel lives as long as its modal window runs calls like this one.
    QEL::run_on_window_thread_for(
        [state, self] {
          {
            // The loop can end between the first check and this call, so the state is checked
            // again on the dialog's thread. The lock is released before the event is raised,
            // because handling it can lead to DismissOnState and would deadlock otherwise.
            std::lock_guard<std::mutex> lock(state->lock);
            if (state->ended) return;
          }
          self->OnWebViewEvent(QEL::WebViewEvent::NAVIGATION_TIMEOUT, "the page did not complete in time");
        },
        dialog, kWatchdogHandOverMs);
    return 0;
  }));
}

void UserConsentWebPanel::OnWindowReady() {
  // Set before initialize, so a browser that fails to start still reaches them.
  SetupWebViewCallbacks();
  webView_->set_ready_callback([this] { OnWebViewReady(); });
  // Without a browser no page would ever load and the dialog would stay invisible, so the failure
  // is handled at once and not left to the watchdog.
  if (!webView_->initialize(window_->get_native_handle())) {
    QEL_LOG_ERROR("UserConsentWebPanel: Failed to initialize WebView");
    HandleNavigationTimeout("the web view did not start");
  }
}

void UserConsentWebPanel::OnWebViewReady() {
  const QEL::WebViewRect rect = QEL::Window::get_client_rect_from_handle(window_->get_native_handle());
  QEL_LOG_DEBUG("UserConsentWebPanel: WebView ready, resizing to %dx%d", rect.width, rect.height);
  webView_->resize(rect);
  // The bridge has to be attached before the page is loaded, so that its first messages find a
  // receiver.
  bridge_ = std::make_unique<UserConsentBridge>(webView_.get(), this);
  if (!bridge_->setCommunicationForWebview(webView_.get())) {
    QEL_LOG_ERROR("UserConsentWebPanel: Failed to set up communication bridge");
    HandleNavigationTimeout("the page bridge could not be set up");
    return;
  }
  if (!LoadConsentHTML()) {
    QEL_LOG_ERROR("UserConsentWebPanel: Failed to load HTML content after WebView ready");
    HandleNavigationTimeout("the page could not be loaded");
  }
}

void UserConsentWebPanel::SetupWebViewCallbacks() {
  if (!webView_) {
    QEL_LOG_ERROR("UserConsentWebPanel::SetupWebViewCallbacks: WebView is null!");
    return;
  }
  webView_->set_event_callback([this](QEL::WebViewEvent event, const std::string& data) { OnWebViewEvent(event, data); });
  webView_->set_load_callback([this](bool ok, const std::string& error) { OnLoad(ok, error); });
}

// True means only that loading has begun; the outcome arrives later in OnLoad and OnWebViewEvent.
bool UserConsentWebPanel::LoadConsentHTML() {
  if (!webView_) {
    QEL_LOG_ERROR("UserConsentWebPanel::LoadConsentHTML: WebView is null!");
    return false;
  }
  std::vector<std::uint8_t> bytes;
  LoadModuleResource(bytes, "", kConsentPageResource);
  const std::string html(bytes.begin(), bytes.end());
  // An absent resource shows up as no bytes, so the empty text stands for both an absent and an
  // empty page.
  if (html.empty()) {
    QEL_LOG_ERROR("UserConsentWebPanel::LoadConsentHTML: Failed to load HTML content from resources");
    return false;
  }
  QEL_LOG_INFO("UserConsentWebPanel::LoadConsentHTML: HTML content loaded from resources, size: %zu bytes", html.size());
  QEL_LOG_INFO("UserConsentWebPanel::LoadConsentHTML: Initiating webView->load_html()...");
  if (!webView_->load_html(html, "")) {
    QEL_LOG_ERROR("UserConsentWebPanel::LoadConsentHTML: webView->load_html() call failed");
    return false;
  }
  return true;
}

void UserConsentWebPanel::OnLoad(bool ok, const std::string& error) {
  // A failed load is only logged here. Closing the dialog is left to the NAVIGATION_FAILED event
  // or, failing that, to the watchdog, which has not been signalled yet.
  if (!ok) {
    QEL_LOG_ERROR("UserConsentWebPanel: Failed to load HTML - %s", error.c_str());
    return;
  }
  QEL_LOG_INFO("UserConsentWebPanel: HTML loaded successfully");
  // The script only sets a timer, so an error reported here concerns running the script itself. A
  // missing page function is found 100 ms later and goes to the page's console.
  webView_->execute_javascript_async_on_main_thread(kStartScript, [](const QEL::JSResult& result) {
    if (result.status != 0) QEL_LOG_ERROR("Failed to execute delayed initialization: %s", result.error.c_str());
  });
  QEL_LOG_INFO("UserConsentWebPanel: HTML loaded, data will be provided when requested");
}

void UserConsentWebPanel::OnWebViewEvent(QEL::WebViewEvent event, const std::string& data) {
  switch (event) {
    case QEL::WebViewEvent::NAVIGATION_STARTING:
      QEL_LOG_INFO("UserConsentWebPanel: [SUCCESS] Navigation started - %s", RedactText(data).c_str());
      break;
    case QEL::WebViewEvent::NAVIGATION_COMPLETED:
      QEL_LOG_INFO("UserConsentWebPanel: [SUCCESS] Navigation completed");
      if (window_) window_->show_window(true);
      // The watchdog and the observer want the first completed page only; a later navigation shows
      // the window again but signals nothing.
      if (!pageLoadedSeen_) {
        pageLoadedSeen_ = true;
        state_->pageDone.Signal();
        if (ConsentPanelObserver* observer = g_observer.load(); observer && webView_) observer->OnPageLoaded(*webView_);
      }
      break;
    case QEL::WebViewEvent::NAVIGATION_TIMEOUT:
      // The watchdog's time-out arrives here too, already on the dialog's thread.
      QEL_LOG_ERROR("UserConsentWebPanel: [TIMEOUT] Navigation did not start within 2 seconds - %s", data.c_str());
      HandleNavigationTimeout(data);
      break;
    case QEL::WebViewEvent::DOCUMENT_READY:
      QEL_LOG_INFO("UserConsentWebPanel: [SUCCESS] Document ready - content loaded");
      break;
    case QEL::WebViewEvent::NAVIGATION_FAILED:
      QEL_LOG_ERROR("UserConsentWebPanel: [ERROR] Load error - %s", data.c_str());
      // Before the page has shown, a failure leaves an invisible dialog.
      if (!pageLoadedSeen_) HandleNavigationTimeout(data.empty() ? std::string("navigation failed") : data);
      break;
    default:
      QEL_LOG_INFO("UserConsentWebPanel: Event %d with data: %s", static_cast<int>(event), data.c_str());
  }
}

// With "EnableUtilFallback" off, which is the default, the dialog is simply closed. With it on, a
// helper shows the dialog on a second thread while this modal loop keeps running, and the loop is
// closed when the helper returns. If the helper cannot be used or started, the dialog is closed as
// well.
void UserConsentWebPanel::HandleNavigationTimeout(const std::string& data) {
  QEL_LOG_ERROR("UserConsentWebPanel::HandleNavigationTimeout: WebView failed to start navigation - %s", data.c_str());
  // A failed start raises more than one of these; the first decides, so a
  // later one cannot cut the helper's dialog short.
  if (timeoutHandled_) return;
  timeoutHandled_ = true;
  if (SettingInt("EnableUtilFallback", ConfigScope::Global, 0) == 0) {
    QEL_LOG_INFO("UserConsentWebPanel::HandleNavigationTimeout: Navigation timeout on non-macOS platform, dismissing dialog");
    DismissConsentDialog();
    return;
  }
  QEL_LOG_INFO("UserConsentWebPanel::HandleNavigationTimeout: Using util binary fallback");
  if (!fallback_.IsRunning() && fallback_.GetExitCode() == -2 && !IsRunningInSdkUtil()) {
    QEL_LOG_INFO("UserConsentWebPanel: Running dialog with QelSdkUtil thread");
    // Used when there is no dialog data; the values are copied here so that the thread does not
    // have to reach back for them.
    std::string locale = "en";
    bool launch = false;
    if (QELDialogData* data = QELDialogData::GetInstance(kGetOnly)) {
      locale = data->GetLocale();
      launch = data->IsActiveNotification();
    }
    // Holds only copies and the shared state: the panel may be gone first.
    std::shared_ptr<ConsentPanelState> state = state_;
    if (fallback_.Start(MakeFunctionCallback([state, locale, launch](void*&) -> int {
          SetThreadName("QelDADialog");
          QEL_LOG_INFO("UserConsentWebPanel: Running dialog with QelSdkUtil thread");
          int rc = -1;
          if (QelSDKUtil* util = QelSDKUtil::GetInstance()) rc = util->DisplayDADialogInHelper(locale, launch);
          // Logged first: once the dialog is handed back, the library may be finalised.
          QEL_LOG_INFO("UserConsentWebPanel: Dialog with QelSdkUtil thread completed with result %d", rc);
          DismissOnState(*state);
          return rc;
        })) != 0)
      return;
    QEL_LOG_ERROR("UserConsentWebPanel::HandleNavigationTimeout: could not start the fallback thread");
  }
  DismissConsentDialog();
}

int UserConsentWebPanel::QEL_titlebar_mouse_down(JsonValue*) {
  QEL_LOG_DEBUG("UserConsentWebPanel::QEL_titlebar_mouse_down: Starting drag operation");
  // The answer is 10 when there is no window or it refuses the drag.
  return window_ && window_->start_drag_operation() ? 0 : 10;
}

int UserConsentWebPanel::QEL_titlebar_mouse_up(JsonValue*) {
  QEL_LOG_DEBUG("UserConsentWebPanel::QEL_titlebar_mouse_up: Ending drag operation");
  return 0;
}

// Returns the locale's copy with "optIn" filled in for the page, or null when the copy has no
// "copies". Without stored choices "prechecked" decides: true gives an "optIn" of true, a missing
// one false. With stored choices only decided entries are applied, so for a stored null the entry
// stays as the copy has it and "prechecked" is not consulted.
JsonValue UserConsentWebPanel::GetUserConsentStatusToShow(const JsonValue& copy, const JsonValue& stored) {
  QEL_LOG_INFO("UserConsentWebPanel::GetUserConsentStatusToShow: Starting validation process");
  if (!copy.IsObject() || !copy.HasMember("copies")) {
    QEL_LOG_ERROR("UserConsentWebPanel::GetUserConsentStatusToShow: Invalid locale data");
    return JsonValue();
  }
  JsonValue result(copy);
  // Accepts a whole record as well as the bare preferences array.
  const JsonValue& list = stored.IsObject() && stored.HasMember("preferences") ? stored.Get("preferences") : stored;
  JsonValue& copies = result["copies"];
  const size_t count = copies.IsArray() ? copies.Size() : 0;
  // One stored entry is enough to leave this branch, for the copies it does not mention as well.
  if (stored.IsNull() || list.IsNull() || list.Size() == 0) {
    if (stored.IsNull())
      QEL_LOG_INFO("UserConsentWebPanel::GetUserConsentStatusToShow: No user data, using default locale settings");
    else
      QEL_LOG_INFO("UserConsentWebPanel::GetUserConsentStatusToShow: No user preferences, using default locale settings");
    for (size_t i = 0; i < count; ++i) {
      JsonValue& entry = copies[static_cast<int>(i)];
      if (entry.IsObject()) entry["optIn"] = entry.Get("prechecked").AsBool();
    }
    return result;
  }
  QEL_LOG_INFO("UserConsentWebPanel::GetUserConsentStatusToShow: Applying user preferences");
  for (size_t i = 0; i < count; ++i) {
    JsonValue& entry = copies[static_cast<int>(i)];
    if (!entry.IsObject() || !entry.HasMember("consentId")) continue;
    const std::string id = entry.Get("consentId").AsStdString();
    for (size_t p = 0; list.IsArray() && p < list.Size(); ++p) {
      const JsonValue& pref = list.At(static_cast<int>(p));
      // Ids are compared as strings and the first match ends the search, even when its "optIn" is
      // null; a second entry with the same id has no effect.
      if (!pref.Get("consentId").IsString() || pref.Get("consentId").TextRef() != id) continue;
      if (pref.HasMember("optIn") && !pref.Get("optIn").IsNull()) {
        const bool optIn = pref.Get("optIn").AsBool();
        entry["optIn"] = optIn;
        QEL_LOG_INFO("UserConsentWebPanel::GetUserConsentStatusToShow: Applied user preference for '%s': optIn=%s",
                     id.c_str(), optIn ? "true" : "false");
      }
      break;
    }
  }
  return result;
}

// Hands the choices to the shared dialog data and closes the dialog, in that order, so they are in
// place when ShowModal returns. Without dialog data the dialog still closes.
bool UserConsentWebPanel::HandleConsentSubmit(const JsonValue& preferences) {
  QEL_LOG_INFO("UserConsentWebPanel::HandleConsentSubmit: Processing consent submission from native UI");
  if (QELDialogData* data = QELDialogData::GetInstance(kGetOnly)) {
    // A repeated submit while the dialog closes must not replace the kept choices.
    if (!data->IsConsentSaved()) {
      data->SetUserPreferences(preferences);
      // An empty list does not count as saved, so a later submit can still replace it.
      data->SetConsentSaved(preferences.Size() > 0);
    } else {
      QEL_LOG_INFO("UserConsentWebPanel::HandleConsentSubmit: choices already kept, repeated submit ignored");
    }
  }
  SleepMs(100);
  DismissConsentDialog();
  QEL_LOG_INFO("UserConsentWebPanel::HandleNativeConsentSubmit: Consent saved successfully");
  return true;
}

// Passes on what the panel does not answer itself. Any code other than 0 is turned into 2 with a
// null request, so the page cannot tell a failed command from an unknown one.
int UserConsentWebPanel::ForwardToTaskHandler(const std::string& message, JsonValue& request, bool& replyNow) {
  QelUITaskHandler* tasks = ReservedForOtherPanels(message) ? nullptr : QelUITaskHandler::GetInstance();
  int rc = 2;
  if (tasks) {
    request["panel_id"] = "userconsent";
    // The handler reads from this copy while it writes its answer into the request.
    JsonValue params(request);
    rc = tasks->HandleMessage(message.c_str(), params, request, false);
  }
  if (rc != 0) {
    QEL_LOG_WARN("UserConsentWebPanel::HandleMessageFromUI - Unknown message type: '%s'", message.c_str());
    request = JsonValue();
    return 2;
  }
  // The handler decides through this member whether the answer goes out now; without it the
  // caller's replyNow stays. It is removed so that it does not reach the page.
  if (request.IsObject() && request.HasMember("_sameThread")) {
    replyNow = request.Get("_sameThread").AsBool();
    request.RemoveMember("_sameThread");
  }
  return 0;
}

// The request carries the input and is replaced by the answer. Drag commands come first, then the
// four built-in names, then the task handler. replyNow tells the bridge whether to pass the answer
// and the code on.
int UserConsentWebPanel::HandleMessageFromUI(const std::string& message, JsonValue& request, bool& replyNow) {
  QEL_LOG_INFO("UserConsentWebPanel::HandleMessageFromUI called with message: %s, data: %s", message.c_str(),
               RedactJson(request).ToStdString().c_str());
  if (auto it = handlers_.find(message); it != handlers_.end()) {
    replyNow = false;
    return it->second.Invoke(&request);
  }
  replyNow = true;
  if (message == "locale") {
    QEL_LOG_INFO("UserConsentWebPanel::HandleMessageFromUI - handling locale request");
    request = JsonValue(GetLocale());
    return 0;
  }
  if (message == "theme") {
    QEL_LOG_INFO("UserConsentWebPanel::HandleMessageFromUI - handling theme request");
    request = JsonValue(QEL::Window::is_system_dark_mode() ? "dark-gray" : "light-gray");
    return 0;
  }
  if (message == "consentdata") {
    QEL_LOG_INFO("UserConsentWebPanel::HandleMessageFromUI - handling consentdata request");
    if (state_->dismissed.load()) {
      QEL_LOG_INFO("UserConsentWebPanel::HandleMessageFromUI - no need to show dialog");
      request = JsonValue();
      // The dialog is not needed but its page is already running, so the request itself is used to
      // close it.
      DismissConsentDialog();
      return 0;
    }
    // Refers into the request, so it must be read before the request is overwritten with the
    // answer.
    const JsonValue& args = request.Get("args");
    if (args.Get("locale").IsString()) SetLocale(args.Get("locale").AsStdString());
    QELDialogData* data = QELDialogData::GetInstance(kGetOnly);
    const bool ready = data && data->HasConsentData();
    QEL_LOG_INFO("UserConsentWebPanel::HandleMessageFromUI - consentdata: requested locale='%s', data ready=%s",
                 GetLocale().c_str(), ready ? "true" : "false");
    if (!ready) {
      QEL_LOG_INFO("UserConsentWebPanel: Data not ready yet, waiting for background data loading to complete");
      request = JsonValue();
      // Answered at once with no content; the code tells the page that the data is not there yet.
      return 10;
    }
    // The merge works on a copy, so neither the kept texts nor the stored choices change.
    JsonValue list = GetUserConsentStatusToShow(data->GetConsentCopy(), data->GetUserPreferences());
    // Has to come before the hand-over below, as the page receives this list as it stands.
    SanitizeConsentCopyHtml(list);
    QEL_LOG_INFO("UserConsentWebPanel: Data being sent to JavaScript: %s", list.ToStdString().c_str());
    request = std::move(list);
    return 0;
  }
  if (message == "submit") {
    QEL_LOG_INFO("UserConsentWebPanel::HandleMessageFromUI - handling submit request");
    JsonValue list;
    // Makes the list an array from the start, so a submit without consents passes an empty array
    // and not null.
    list.Parse("[]");
    const JsonValue& consents = request.Get("args").Get("consents");
    for (size_t i = 0; consents.IsArray() && i < consents.Size(); ++i) {
      const JsonValue& c = consents.At(static_cast<int>(i));
      JsonValue entry;
      entry["consentId"] = c.Get("consentId");
      // The page's "selected" becomes the store's "optIn": {"consentId": "a", "selected": true}
      // turns into {"consentId": "a", "optIn": true}.
      entry["optIn"] = c.Get("selected");
      list.Insert(entry);
    }
    HandleConsentSubmit(list);
    // The dialog is already closing, so the page gets no answer and the bridge returns 1.
    replyNow = false;
    return 0;
  }
  return ForwardToTaskHandler(message, request, replyNow);
}

}  // namespace Tessaron::QELDesktopSDK
