/*
 * Shows a web page in a native dialog window and carries messages between that page and the host.
 * A panel's Show copies the shared dialog data, builds the window and then the web view, whose
 * ready callback connects the bridge and loads the page. Page messages either act on the dialog
 * directly or become host tasks, whose answers return through a table keyed by panel id. Page and
 * window close requests meet in RequestClose, and Cleanup then releases the bridge, the view and
 * the window in that order. Modeless panels are owned by a registry, which drops each one when it
 * reports itself closed.
 */
#include "panels/QelWebPanel.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <utility>

#include "core/analytics/TessaronAssistantAnalytics.h"
#include "core/host/QelSDKUIMessageHandler.h"
#include "core/host/QelUITaskHandler.h"
#include "core/runtime/ConfigurationManager.h"
#include "core/runtime/Logger.h"
#include "panels/BridgeLog.h"
#include "core/runtime/ModuleGlobals.h"
#include "core/runtime/Redact.h"
#include "core/runtime/StringUtils.h"
#include "panels/QELDialogData.h"
#include "platform/win32/gdi.h"
#include "webview/AutomationHook.h"
#include "webview/WebViewGlobals.h"
#include "webview/WindowMarshal.h"

namespace Tessaron::QELDesktopSDK {

namespace {

constexpr int kNotShown = 7;
// Returned to the page when a title bar drag is not allowed or cannot start.
constexpr int kNotReady = 10;
// Largest side accepted before scaling. ScaledSide caps the scaled result at eight times this,
// 262136.
constexpr int kMaxSide = 32767;
// Must stay lower case, because OnNavigationStarting searches a lower-cased address for it.
constexpr const char* kCloseMarker = "tessaron.lumaris.window.close";

// Maps panel ids to reply targets. The pointers are weak, so an entry never keeps the target of a
// destroyed panel alive. Only ReplyTarget objects are stored, which is what makes the cast back
// from void in OnAsyncResult valid.
struct ReplyTargets {
  std::mutex lock;
  std::map<std::uint64_t, std::weak_ptr<void>> targets;  // guarded by lock
  // Counts up and is not reused, so a late answer for a closed dialog cannot reach a newer one.
  std::uint64_t next = 1;                                // guarded by lock
};
ReplyTargets& g_replyTargets = ModuleGlobal(new ReplyTargets());  // outlives finalisation at exit

// A null value becomes empty text here, so a task without a result still produces an answer.
std::string ReplyText(const JsonValue& value) {
  if (value.IsNull()) return "";
  QELString text;
  value.ToString(text, true);
  return text.c_str();
}

// The lambda takes unsigned char because std::tolower is undefined for negative values, which
// bytes of UTF-8 text can be where char is signed.
std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

}  // namespace

// ------------------------------------------------------------------ bridge

QelWebPanelBridge::QelWebPanelBridge(QEL::WebView* view, QelWebPanel* panel) : WebViewBridge(view), panel_(panel) {}

void QelWebPanelBridge::logFromJS(QEL::LogLevel level, const std::string& text) {
  LogPageLine(level, "QelWebPanel JS: ", text);
}

void QelWebPanelBridge::log(QEL::LogLevel level, const std::string& text) { LogWebViewLine(level, "", text); }

// Returns 1 once the task is handed over, with the answer left to OnAsyncResult, and -1 when there
// is no task handler.
int QelWebPanelBridge::QueueTask(const std::string& target, const std::string& args) {
  JsonValue task;
  // The answer goes to the target as the page sent it ("QELHost.x"), which its reply listener waits on.
  task["target"] = GetCurrentTarget().empty() ? target : GetCurrentTarget();
  // OnAsyncResult drops a result whose task lacks either requestId or target, so both are set on
  // every task.
  task["requestId"] = GetCurrentRequestId();
  task["_replyToWebPanel"] = true;
  if (!args.empty()) {
    JsonValue parsed;
    // Arguments that do not parse are left out; the task is still queued without an "args" member.
    if (parsed.Parse(args)) task["args"] = std::move(parsed);
  }
  QelUITaskHandler* tasks = QelUITaskHandler::GetInstance(kGetOrCreate);
  if (!tasks) return -1;
  // The dialog that asked travels beside the task: the host sees the task as the page sent it.
  TaskRoute route;
  // The id, not the panel pointer, goes with the task, since the dialog may be gone before the
  // host answers.
  route.webDialogId = panel_->Id();
  tasks->AddTask(target.c_str(), std::move(task), std::move(route));
  return 1;
}

// The action may arrive as a bare JSON string, "QEL_close", or inside an object, {"args":
// "QEL_close"}. Anything else, including text that does not parse, matches none of the actions
// below and goes to the host with its arguments unchanged.
int QelWebPanelBridge::UserAction(const std::string& args) {
  JsonValue parsed;
  std::string action;
  if (!args.empty() && parsed.Parse(args)) {
    if (parsed.IsString())
      action = parsed.AsStdString();
    else if (parsed.Get("args").IsString())
      action = parsed.Get("args").AsStdString();
  }
  const bool movable = panel_->movable_;
  if (action == "QEL_close") {
    QEL_LOG_DEBUG("QelWebPanel::webcontaineruseraction: QEL_close");
    panel_->RequestClose();
    return 0;
  }
  if (action == "QEL_titlebar_mouse_down") {
    if (!movable) {
      QEL_LOG_DEBUG("QelWebPanel::webcontaineruseraction: QEL_titlebar_mouse_down ignored (movable=false)");
      return kNotReady;
    }
    QEL_LOG_DEBUG("QelWebPanel::webcontaineruseraction: QEL_titlebar_mouse_down -> start_drag_operation");
    return panel_->window_ && panel_->window_->start_drag_operation() ? 0 : kNotReady;
  }
  // Nothing is left to do on release; the answer only tells the page whether the dialog is
  // movable.
  if (action == "QEL_titlebar_mouse_up") {
    if (!movable) {
      QEL_LOG_DEBUG("QelWebPanel::webcontaineruseraction: QEL_titlebar_mouse_up ignored (movable=false)");
      return kNotReady;
    }
    QEL_LOG_DEBUG("QelWebPanel::webcontaineruseraction: QEL_titlebar_mouse_up");
    return 0;
  }
  return QueueTask("webcontaineruseraction", args);
}

// Returns 0 when handled here, 1 when queued for the host, kNotReady for a refused title bar
// action and -1 on failure. Exceptions are turned into -1, so none reaches the caller.
int QelWebPanelBridge::handleMessageFromUI(const std::string& target, const std::string& args, std::string& reply) {
  try {
    QEL_LOG_DEBUG("QelWebPanel: message=%s", target.c_str());
    if (target == "submit") {
      QEL_LOG_INFO("QelWebPanel: Submit requested via QELHost message");
      // A submit with a request id gets its own arguments back as the answer, or empty text if
      // they are missing or do not parse. Without an id the reply is left untouched.
      if (!GetCurrentRequestId().empty()) {
        JsonValue parsed;
        reply = (!args.empty() && parsed.Parse(args)) ? ReplyText(parsed) : "";
      }
      panel_->RequestClose();
      return 0;
    }
    if (target == "close" || target == "dismiss") {
      reply = "";
      panel_->RequestClose();
      return 0;
    }
    if (target == "webcontaineruseraction") return UserAction(args);
    return QueueTask(target, args);
  } catch (...) {
    QEL_LOG_ERROR("QelWebPanel: handling %s failed", target.c_str());
    return -1;
  }
}

// ------------------------------------------------------------------- panel

QelWebPanel::QelWebPanel() : replyTarget_(std::make_shared<ReplyTarget>()) {
  // Registers the reply target before the panel can send a task, so each id that travels with a
  // task has been in the table.
  std::lock_guard<std::mutex> lock(g_replyTargets.lock);
  id_ = g_replyTargets.next++;
  g_replyTargets.targets[id_] = replyTarget_;
}

QelWebPanel::~QelWebPanel() {
  // Clears the host's pointer only if it still names this panel; a dialog that became current
  // later keeps its place.
  if (QelSDKUIMessageHandler* host = QelSDKUIMessageHandler::GetInstance(kGetOnly))
    if (host->GetCurrentWebPanel() == this) host->SetCurrentWebPanel(nullptr);
  onClosed_ = nullptr;  // nothing may destroy this panel from inside its own destructor
  // Does nothing if the dialog was already cleaned up. Otherwise it releases the view and window
  // while the members it needs still exist.
  Cleanup();
  std::lock_guard<std::mutex> lock(g_replyTargets.lock);
  g_replyTargets.targets.erase(id_);
}

// Modal wins over the other two inputs: a modal dialog of type "palette" is still Modal. A
// modeless dialog without a title bar becomes a Palette whatever its type.
WebDialogWindowKind QelWebPanel::SelectWindowKind(bool modal, const std::string& type, bool noTitle) {
  if (modal) return WebDialogWindowKind::Modal;
  if (type == "palette" || noTitle) return WebDialogWindowKind::Palette;
  return WebDialogWindowKind::Framed;
}

// 96 dpi is scale 1, so 144 gives 1.5. Zero or a negative value falls back to 1.
double QelWebPanel::ScaleForDpi(int dpi) {
  const double scale = dpi / 96.0;
  return scale > 0 ? scale : 1.0;
}

// A side below 1 takes the fallback, and a larger one is limited before scaling: 1200 at 1.5 gives
// 1800, and 40000 at 1.0 gives 32767. The upper cap is tested while the value is still a double,
// because converting one that does not fit in an int is undefined.
int QelWebPanel::ScaledSide(int side, int fallback, double scale) {
  const int clamped = side < 1 ? fallback : std::min(side, kMaxSide);
  const double scaled = clamped * scale;
  return scaled >= kMaxSide * 8.0 ? kMaxSide * 8 : static_cast<int>(scaled);
}

// Tries three rules in order: the given position, relative to the parent if there is one; centred
// on the parent; centred on the work area. With a parent at x=100 and 1000 wide, a 600 wide dialog
// at scale 1.5 takes 900, so x is 100 + (1000 - 900) / 2 = 150. A given position is not scaled. On
// false, x and y are left unchanged.
bool QelWebPanel::ComputePosition(bool positionGiven, int posX, int posY, int width, int height, double scale,
                                  const QEL::WebViewRect* parent, const RECT* workArea, int& x, int& y) {
  if (positionGiven) {
    // 64-bit sums so that a far-off position cannot wrap.
    const long long px = static_cast<long long>(posX) + (parent ? parent->x : 0);
    const long long py = static_cast<long long>(posY) + (parent ? parent->y : 0);
    // Half the int range leaves room to add a scaled width or height to the result without
    // overflow.
    x = static_cast<int>(std::clamp<long long>(px, INT32_MIN / 2, INT32_MAX / 2));
    y = static_cast<int>(std::clamp<long long>(py, INT32_MIN / 2, INT32_MAX / 2));
    return true;
  }
  const int w = ScaledSide(width, 1200, scale);
  const int h = ScaledSide(height, 800, scale);
  if (parent) {
    x = parent->x + (parent->width - w) / 2;
    y = parent->y + (parent->height - h) / 2;
    return true;
  }
  if (!workArea) return false;
  const int areaWidth = workArea->right - workArea->left;
  const int areaHeight = workArea->bottom - workArea->top;
  if (areaWidth <= 0 || areaHeight <= 0) return false;
  x = workArea->left + (areaWidth - w) / 2;
  y = workArea->top + (areaHeight - h) / 2;
  return true;
}

// Copies the shared dialog data into the panel, so the rest of Show works from its own values. The
// resizable flag is the exception: CreateNativeWindow reads it from the shared data again. Without
// dialog data the members keep what they had.
void QelWebPanel::ReadParameters() {
  QELDialogData* data = QELDialogData::GetInstance(kGetOrCreate);
  if (!data) return;
  parentWindow_ = data->GetParentWindow();
  modal_ = data->IsModal();
  movable_ = data->HasWindowFlags(kDialogMovable);
  noTitle_ = !data->HasWindowFlags(kDialogHasTitleBar);
  dialogType_ = data->GetDialogType();
  width_ = data->GetWidth() < 1 ? 1200 : std::min(data->GetWidth(), kMaxSide);
  height_ = data->GetHeight() < 1 ? 800 : std::min(data->GetHeight(), kMaxSide);
  posX_ = data->GetPosX();
  posY_ = data->GetPosY();
  // A -1 in either coordinate means no position, so (-1, 50) is centred, while (-5, 50) is used as
  // given.
  positionGiven_ = posX_ != -1 && posY_ != -1;
  title_ = data->GetTitle();
  loadUrl_ = data->GetLoadUrl();
  requestStopwatch_ = data->GetRequestStopwatch();
  analyticsData_ = data->GetLumarisAnalyticsData();
  // Starts from an empty object so nothing from an earlier Show remains. SendDialogStateEvent
  // copies it and adds the parts that differ per event.
  analyticsContext_ = JsonValue();
  analyticsContext_.SetEmptyObject();
  analyticsContext_["url"] = data->GetAnalyticsUrl();
  analyticsContext_["dialog_display_at"] = data->GetDialogDisplayAt();
  analyticsContext_["dialog_type"] = dialogType_.empty() ? std::string("nonModal") : dialogType_;
  analyticsContext_["no_title"] = std::string(noTitle_ ? "true" : "false");
  analyticsContext_["lumaris_analytics_data"] = analyticsData_;
}

// Takes the horizontal dpi of the whole screen, not of the parent's monitor. The device context
// must be released, and if none is available the scale stays 1.
void QelWebPanel::ComputeScale() {
  HDC dc = GetDC(nullptr);
  double computed = 1.0;
  if (dc) {
    computed = GetDeviceCaps(dc, LOGPIXELSX) / 96.0;
    ReleaseDC(nullptr, dc);
  }
  scale_ = computed > 0 ? computed : 1.0;
  QEL_LOG_DEBUG("QelWebPanel: scale factor - actual=%f, computed=%f", scale_, computed);
}

// On success window_, both handles and the close callback are set; on failure window_ is null and
// Show cleans up. For a modal dialog the handles read here are provisional, since Show reads them
// again when the window reports ready.
bool QelWebPanel::CreateNativeWindow() {
  if (!parentWindow_) QEL_LOG_WARN("QelWebPanel::CreateNativeWindow: Parent window not provided; creating unparented window");
  window_ = QEL::Window::create();
  if (!window_) {
    QEL_LOG_ERROR("QelWebPanel::CreateNativeWindow: Failed to create platform window");
    return false;
  }
  const int scaledWidth = ScaledSide(width_, 1200, scale_);
  const int scaledHeight = ScaledSide(height_, 800, scale_);
  QEL_LOG_DEBUG("QelWebPanel::CreateNativeWindow: configured=%dx%d, scaled=%dx%d (dpi=%.2f)", width_, height_,
                scaledWidth, scaledHeight, scale_ * 96.0);
  HWND created = nullptr;
  switch (SelectWindowKind(modal_, dialogType_, noTitle_)) {
    case WebDialogWindowKind::Modal: {
      QEL::WindowConfig config;
      QELDialogData* data = QELDialogData::GetInstance(kGetOrCreate);
      config.resizable = data && data->HasWindowFlags(kDialogResizable);
      config.movable = movable_;
      config.closable = closable_;
      created = window_->create_borderless_modal_dialog(scaledWidth, scaledHeight, config, parentWindow_);
      break;
    }
    case WebDialogWindowKind::Palette:
      created = window_->create_borderless_palette(scaledWidth, scaledHeight, parentWindow_, nullptr);
      break;
    case WebDialogWindowKind::Framed:
      created = window_->create_window(scaledWidth, scaledHeight, title_, parentWindow_);
      break;
  }
  if (!created) {
    QEL_LOG_ERROR("QelWebPanel::CreateNativeWindow: Failed to create native window");
    window_.reset();
    return false;
  }
  windowHandle_ = static_cast<HWND>(window_->get_native_handle());
  viewHandle_ = static_cast<HWND>(window_->get_view_handle());
  if (!viewHandle_) {
    // The window object's result is the real window handle (never the object itself).
    viewHandle_ = created;
    QEL_LOG_DEBUG("QelWebPanel::CreateNativeWindow: get_view_handle() returned null, using nativeHandle as fallback");
  } else {
    QEL_LOG_DEBUG("QelWebPanel::CreateNativeWindow: Using view_handle (vbox) for WebView embedding");
  }
  const QEL::WebViewRect client = QEL::Window::get_client_rect_from_handle(TargetHandle());
  // An empty client area would erase the size held so far, so it is ignored.
  if (client.width > 0 && client.height > 0) rect_ = client;
  // The callback holds a bare pointer to the panel, which is why Cleanup removes it before the
  // window is taken down.
  window_->set_close_callback([this] {
    QEL_LOG_INFO("QelWebPanel: native window close callback triggered");
    RequestClose();
  });
  return true;
}

void QelWebPanel::SetTitle() {
  HWND target = TargetHandle();
  if (!target) return;
  const std::u16string wide = Utf8ToWideString(title_);
  // The cast relies on wchar_t being 16 bits wide on Windows, the same as char16_t.
  SetWindowTextW(target, reinterpret_cast<LPCWSTR>(wide.c_str()));
}

void QelWebPanel::ApplyPosition() {
  if (!window_) return;
  QEL::WebViewRect parent;
  const bool haveParent = parentWindow_ && QEL::Window::get_window_rect_from_handle(parentWindow_, parent);
  RECT area{};
  bool haveArea = false;
  if (!haveParent && !positionGiven_) {
    // Needed only when there is neither a given position nor a readable parent rectangle. A parent
    // whose rectangle could not be read still selects the monitor.
    HMONITOR monitor = MonitorFromWindow(parentWindow_ ? parentWindow_ : GetDesktopWindow(), MONITOR_DEFAULTTONEAREST);
    MONITORINFO info{};
    // GetMonitorInfoW fails unless the structure size is filled in first.
    info.cbSize = sizeof(info);
    if (monitor && GetMonitorInfoW(monitor, &info)) {
      area = info.rcWork;
      haveArea = true;
    }
  }
  int x = 0, y = 0;
  if (ComputePosition(positionGiven_, posX_, posY_, width_, height_, scale_, haveParent ? &parent : nullptr,
                      haveArea ? &area : nullptr, x, y))
    window_->set_position(x, y);
}

// Show calls this before a web view exists, so then only the window changes size. SWP_NOMOVE keeps
// the place set by ApplyPosition.
void QelWebPanel::Resize(int width, int height) {
  rect_.width = width;
  rect_.height = height;
  if (webView_) webView_->resize(rect_);
  if (HWND target = TargetHandle()) SetWindowPos(target, nullptr, 0, 0, width, height, SWP_NOMOVE | SWP_NOZORDER);
}

// Leaves webView_ null if creation or initialisation fails, which is how Show detects failure for
// a modeless dialog. The page itself is loaded later, from OnWebViewReady.
void QelWebPanel::CreateWebViewDialog() {
  const QEL::WebViewRect client = QEL::Window::get_client_rect_from_handle(TargetHandle());
  QEL_LOG_DEBUG("QelWebPanel::CreateWebViewDialog: mWindowHandle=%p, mParentWindow=%p", static_cast<void*>(windowHandle_),
                static_cast<void*>(viewHandle_));
  QEL_LOG_DEBUG("QelWebPanel::CreateWebViewDialog: clientRect={%d,%d,%d,%d}", client.x, client.y, client.width,
                client.height);
  rect_.x = 0;
  rect_.y = 0;
  // A window that has no client area yet gets the configured size instead: 1200x800 at scale 1.5
  // becomes 1800x1200.
  if (client.width < 1 || client.height < 1) {
    rect_.width = ScaledSide(width_, 1200, scale_);
    rect_.height = ScaledSide(height_, 800, scale_);
  } else {
    rect_.width = client.width;
    rect_.height = client.height;
  }
  QEL_LOG_DEBUG("QelWebPanel::CreateWebViewDialog: Final mRect={%d,%d,%d,%d}", rect_.x, rect_.y, rect_.width,
                rect_.height);
  QEL::WebViewConfig config;
  bool devTools = false;
  if (ConfigurationManager* settings = ConfigurationManager::GetInstance())
    devTools = settings->GetInt("EnableDevTools", ConfigScope::Global, false, 0) != 0;
  config.devtools = devTools;
  config.context_menu = devTools;
  QEL_LOG_DEBUG("bEnableDevTools is set to %s", devTools ? "true" : "false");
  config.shortcuts_mode = static_cast<std::uint32_t>(QEL::KeyboardShortcutsMode::BLOCK_LIST);
  config.shortcuts = "[\"alt+f4\", \"ctrl+w\", \"ctrl+n\", \"ctrl+t\"]";
  QEL::ApplyUIAutomationConfigToWebView(config);
  // This logger is global and may outlive the panel, so the lambda captures nothing.
  QEL::set_global_webview_logger(
      [](QEL::LogLevel level, const std::string& text) { LogWebViewLine(level, "WebView: ", text); });
  webView_ = QEL::WebView::create(config);
  if (!webView_) {
    QEL_LOG_ERROR("Failed to create QEL WebView!");
    return;
  }
  QEL_LOG_DEBUG("QelWebPanel::CreateWebViewDialog: Initializing WebView with parent=%p", static_cast<void*>(viewHandle_));
  // Set before initialize, so a view that becomes ready during that call is not missed.
  webView_->set_ready_callback([this] { OnWebViewReady(); });
  if (!webView_->initialize(viewHandle_)) {
    QEL_LOG_ERROR("QelWebPanel::CreateWebViewDialog: WebView initialization failed!");
    webView_.reset();
  }
}

// The order matters: the callbacks and the bridge are in place before load_url, so the first
// navigation is observed and the page's first message finds a receiver.
void QelWebPanel::OnWebViewReady() {
  webView_->set_event_callback([this](QEL::WebViewEvent event, const std::string& text) {
    if (event == QEL::WebViewEvent::NAVIGATION_STARTING) OnNavigationStarting(text);
  });
  webView_->set_load_callback([this](bool ok, const std::string& error) {
    if (ok) {
      // The check covers a load that finishes after the view has been released.
      if (webView_) webView_->set_visible(true);
    } else {
      QEL_LOG_ERROR("QelWebPanel::CreateWebViewDialog: Load failed with error: %s", error.c_str());
    }
  });
  bridge_ = std::make_unique<QelWebPanelBridge>(webView_.get(), this);
  if (!bridge_->setCommunicationForWebview(webView_.get())) QEL_LOG_ERROR("QelWebPanel: Failed to set up communication bridge");
  {
    // From here on OnAsyncResult can deliver answers. It uses the same lock, because it may run
    // while the dialog is opening or closing.
    std::lock_guard<std::mutex> lock(replyTarget_->lock);
    replyTarget_->bridge = bridge_.get();
  }
  if (QelSDKUIMessageHandler* host = QelSDKUIMessageHandler::GetInstance(kGetOnly)) host->SetCurrentWebPanel(this);
  // Reads the view handle again, falling back to the stored one, so the view is fitted to the
  // window's present client area.
  HWND view = window_ ? static_cast<HWND>(window_->get_view_handle()) : viewHandle_;
  if (!view) view = viewHandle_;
  const QEL::WebViewRect client = QEL::Window::get_client_rect_from_handle(view);
  if (client.width > 0 && client.height > 0) rect_ = QEL::WebViewRect{0, 0, client.width, client.height};
  QEL_LOG_DEBUG("QelWebPanel::CreateWebViewDialog: Resizing WebView to {%d,%d,%d,%d}", rect_.x, rect_.y, rect_.width,
                rect_.height);
  webView_->resize(rect_);
  webView_->set_visible(true);
  if (loadUrl_.empty()) {
    QEL_LOG_ERROR("QelWebPanel: URL is empty. Product must provide web content URL.");
    return;
  }
  // Addresses pass through RedactUrlCredentials before they are logged; load_url gets the full
  // one.
  QEL_LOG_DEBUG("QelWebPanel::CreateWebViewDialog: Loading URL: %s", RedactUrlCredentials(loadUrl_).c_str());
  if (!webView_->load_url(loadUrl_))
    QEL_LOG_ERROR("QelWebPanel: load_url() failed for URL: %s", RedactUrlCredentials(loadUrl_).c_str());
  else
    QEL_LOG_DEBUG("QelWebPanel::CreateWebViewDialog: load_url() succeeded");
}

// The page can close its dialog by navigating to an address that contains the marker anywhere, in
// upper or lower case. Other navigations go ahead untouched.
void QelWebPanel::OnNavigationStarting(const std::string& address) {
  if (Lower(address).find(kCloseMarker) == std::string::npos) return;
  QEL_LOG_INFO("QelWebPanel: Close URL detected, closing dialog");
  // Inside the view's own callback: RequestClose defers the release.
  if (webView_) webView_->stop();
  RequestClose();
}

// May be called repeatedly and from inside callbacks. It first cuts the panel off from the host
// and from late answers, then asks for the actual close; a modeless panel posts that only once.
void QelWebPanel::RequestClose() {
  if (QelSDKUIMessageHandler* host = QelSDKUIMessageHandler::GetInstance(kGetOnly))
    if (host->GetCurrentWebPanel() == this) host->SetCurrentWebPanel(nullptr);
  {
    // No late reply reaches a dialog that is closing.
    std::lock_guard<std::mutex> lock(replyTarget_->lock);
    replyTarget_->bridge = nullptr;
  }
  if (modal_) {
    // No release here: Show is still inside run_modal and cleans up after it returns.
    if (window_) window_->request_close();
    return;
  }
  if (cleanedUp_ || closePosted_) return;
  // The request may come from a callback of the view, the bridge or the
  // window: the release runs once it has returned.
  closePosted_ = true;
  // The panel may be destroyed before the posted call runs. The weak pointer has then expired, and
  // the lambda returns without touching the panel.
  std::weak_ptr<bool> alive = life_;
  HWND window = windowHandle_ ? windowHandle_ : viewHandle_;
  if (!QEL::post_to_window_thread(
          [this, alive] {
            if (!alive.expired()) Cleanup();
          },
          window)) {
    QEL_LOG_WARN("QelWebPanel::RequestClose: could not defer the close; closing now");
    Cleanup();
  }
}

// Measures on a copy, which leaves the member unchanged in this const method, and never reports a
// negative time.
std::int64_t QelWebPanel::ElapsedMs() const {
  Deadline watch = requestStopwatch_;
  return std::max<std::int64_t>(0, watch.ElapsedMs());
}

// Must run before Cleanup clears windowHandle_ if the event is to carry the real window rectangle.
// Otherwise it reports the configured, unscaled size, with negative coordinates as 0, so an unset
// position of -1 is sent as 0.
void QelWebPanel::SendDialogStateEvent(const char* state, std::int64_t durationMs) {
  JsonValue location;
  QEL::WebViewRect rect;
  if (windowHandle_ && QEL::Window::get_window_rect_from_handle(windowHandle_, rect)) {
    location["left"] = rect.x;
    location["top"] = rect.y;
    location["width"] = rect.width;
    location["height"] = rect.height;
  } else {
    location["left"] = posX_ < 0 ? 0 : posX_;
    location["top"] = posY_ < 0 ? 0 : posY_;
    location["width"] = width_;
    location["height"] = height_;
  }
  JsonValue event = analyticsContext_;
  event["state"] = std::string(state);
  event["duration"] = durationMs;
  event["location"] = std::move(location);
  if (TessaronAssistantAnalytics* analytics = TessaronAssistantAnalytics::GetInstance(kGetOrCreate))
    analytics->GenerateQelWebDialogStateEvent(event);
}

// Runs once per Show, which resets cleanedUp_. The close event comes first because it reads the
// window rectangle, and the bridge goes before the view because it was built on a bare pointer to
// it.
void QelWebPanel::Cleanup() {
  if (cleanedUp_) return;
  cleanedUp_ = true;
  // Show sends this event itself for modal dialogs, and opened_ is false for a dialog that never
  // got as far as opening.
  if (!modal_ && opened_) {
    SendDialogStateEvent("close", ElapsedMs());
    opened_ = false;
  }
  {
    // Waits for an answer that OnAsyncResult is sending at this moment, so the bridge is not
    // destroyed during the call.
    std::lock_guard<std::mutex> lock(replyTarget_->lock);
    replyTarget_->bridge = nullptr;
  }
  if (window_) window_->set_close_callback(nullptr);
  if (bridge_) bridge_->clearCommunicationForWebview();
  bridge_.reset();
  webView_.reset();
  if (window_) {
    window_->cleanup();
    window_.reset();
  }
  viewHandle_ = windowHandle_ = parentWindow_ = nullptr;
  if (onClosed_) {
    // Moved to a local first, because the callback may delete the panel and with it the onClosed_
    // member while the function is still running.
    auto callback = std::move(onClosed_);
    onClosed_ = nullptr;
    callback(this);  // may destroy this panel
  }
}

// Works from the id alone, so it does not matter whether the panel still exists. An answer is
// dropped if the task has no request id or target, the panel is gone, or the dialog has begun to
// close.
void QelWebPanel::OnAsyncResult(std::uint64_t id, const JsonValue& task, const JsonValue& result) {
  QEL_LOG_INFO("QelWebPanel::OnAsyncResult called");
  if (!task.HasMember("requestId") || !task.HasMember("target")) return;
  std::shared_ptr<ReplyTarget> target;
  {
    std::lock_guard<std::mutex> lock(g_replyTargets.lock);
    auto it = g_replyTargets.targets.find(id);
    // Taking a shared pointer keeps the target alive after the table lock is released, so the two
    // locks are never held together.
    if (it != g_replyTargets.targets.end()) target = std::static_pointer_cast<ReplyTarget>(it->second.lock());
  }
  if (!target) {
    QEL_LOG_DEBUG("QelWebPanel::OnAsyncResult: dialog %llu is gone; reply dropped", static_cast<unsigned long long>(id));
    return;
  }
  JsonValue copy = result;
  // Removed from a copy, so the caller's result keeps its return code while the page does not
  // receive it.
  if (copy.IsObject()) copy.RemoveMember("_returnCode");
  const std::string text = ReplyText(copy);
  // Held through sendResponse, which makes RequestClose and Cleanup wait before they detach the
  // bridge.
  std::lock_guard<std::mutex> lock(target->lock);
  if (target->bridge)
    target->bridge->sendResponse(task.Get("target").AsStdString(), task.Get("requestId").AsStdString(), text);
}

// Returns 0 on success and kNotShown on failure. For a modal dialog the call blocks until it has
// closed; for a modeless one it returns while the dialog is open.
int QelWebPanel::Show() {
  try {
    QEL_LOG_INFO("QelWebPanel::Show: Preparing to display web dialog");
    // Reset before anything can fail, because Cleanup returns at once while cleanedUp_ is still
    // true from an earlier Show.
    cleanedUp_ = false;
    opened_ = false;
    closePosted_ = false;
    ReadParameters();
    ComputeScale();
    if (!CreateNativeWindow()) {
      Cleanup();
      return kNotShown;
    }
    if (!noTitle_) SetTitle();
    ApplyPosition();
    Resize(ScaledSide(width_, 1200, scale_), ScaledSide(height_, 800, scale_));
    if (modal_) {
      // The web view waits until the modal window is ready, and the handles are read again then
      // because the view is embedded in them.
      window_->set_ready_callback([this] {
        windowHandle_ = static_cast<HWND>(window_->get_native_handle());
        viewHandle_ = static_cast<HWND>(window_->get_view_handle());
        if (!viewHandle_) viewHandle_ = windowHandle_;
        CreateWebViewDialog();
      });
      // Sent before run_modal, which does not return until the dialog ends.
      SendDialogStateEvent("open", 0);
      opened_ = true;
      QEL_LOG_INFO("QelWebPanel::Show: Running modal event loop for web dialog");
      const INT_PTR result = window_ ? window_->run_modal() : 0;
      QEL_LOG_INFO("QelWebPanel::Show: Modal event loop exited with result: %d", static_cast<int>(result));
      SendDialogStateEvent("close", ElapsedMs());
      opened_ = false;
      Cleanup();
      return 0;
    }
    window_->show_window(true);
    CreateWebViewDialog();
    if (webView_) {
      QEL_LOG_INFO("QelWebPanel::Show: Modeless web dialog shown");
      SendDialogStateEvent("open", 0);
      // Set only after the view exists, so a modeless dialog that failed to open sends no close
      // event from Cleanup.
      opened_ = true;
      return 0;
    }
    Cleanup();
    return kNotShown;
  } catch (...) {
    QEL_LOG_ERROR("QelWebPanel::Show: failed");
    Cleanup();
    return kNotShown;
  }
}

// ---------------------------------------------------------------- registry

QelWebPanelModelessRegistry* QelWebPanelModelessRegistry::GetInstance(int mode) {
  return GetSingleton<QelWebPanelModelessRegistry>(mode, "QelWebPanelModelessRegistry", 120);
}

// The lock is taken only after Show, so other registry calls are not held up while the window is
// built. A panel that fails to show is destroyed on return and never enters the list.
int QelWebPanelModelessRegistry::ShowModelessDialog() {
  auto panel = std::make_unique<QelWebPanel>();
  const int result = panel->Show();
  if (result != 0) return result;
  panel->SetOnClosed([this](QelWebPanel* closed) { Remove(closed); });
  std::lock_guard<std::mutex> lock(lock_);
  panels_.push_back(std::move(panel));
  return result;
}

// Called at the end of the panel's own Cleanup. The panel is moved out under the lock but
// destroyed after it is released, so its destructor does not run with the registry locked. A panel
// not in the list is ignored.
void QelWebPanelModelessRegistry::Remove(QelWebPanel* panel) {
  std::unique_ptr<QelWebPanel> owned;
  {
    std::lock_guard<std::mutex> lock(lock_);
    auto it = std::find_if(panels_.begin(), panels_.end(), [&](const auto& p) { return p.get() == panel; });
    if (it == panels_.end()) return;
    owned = std::move(*it);
    panels_.erase(it);
  }
  owned.reset();
}

size_t QelWebPanelModelessRegistry::Count() {
  std::lock_guard<std::mutex> lock(lock_);
  return panels_.size();
}

bool QelWebPanelModelessRegistry::OwnsWindow(HWND window) {
  // A cleaned-up panel has a null window handle, which a null argument would otherwise match.
  if (!window) return false;
  std::lock_guard<std::mutex> lock(lock_);
  return std::any_of(panels_.begin(), panels_.end(), [&](const auto& p) { return p->WindowHandle() == window; });
}

// The registry keeps ownership; the pointer is valid only until that panel is removed. An index
// past the end gives null.
QelWebPanel* QelWebPanelModelessRegistry::At(size_t index) {
  std::lock_guard<std::mutex> lock(lock_);
  return index < panels_.size() ? panels_[index].get() : nullptr;
}

// Empties the list under the lock and then works on the local one, so a window thread that needs
// the registry is not blocked while this waits for it. Each panel gets up to closeTimeoutMs_ to be
// destroyed on its own thread.
void QelWebPanelModelessRegistry::Shutdown() {
  std::vector<std::unique_ptr<QelWebPanel>> open;
  {
    std::lock_guard<std::mutex> lock(lock_);
    open.swap(panels_);
  }
  for (auto& panel : open) {
    HWND window = panel->WindowHandle();
    QelWebPanel* raw = panel.get();
    // The panel is now owned by the local list, so its Cleanup must not report back to the
    // registry.
    raw->SetOnClosed(nullptr);
    // The window and the view belong to the dialog's thread: end them there.
    if (QEL::run_on_window_thread_for([&panel] { panel.reset(); }, window, closeTimeoutMs_)) continue;
    QEL_LOG_WARN("QelWebPanelModelessRegistry::Shutdown: the thread of a web dialog did not answer; left open");
    panel.release();  // its thread is gone or stuck: destroying it here would touch another thread's window
  }
}

// Gives Show's result, or kNotShown when the registry is unavailable.
int ShowModelessWebDialog() {
  QelWebPanelModelessRegistry* registry = QelWebPanelModelessRegistry::GetInstance(kGetOrCreate);
  return registry ? registry->ShowModelessDialog() : kNotShown;
}

}  // namespace Tessaron::QELDesktopSDK
