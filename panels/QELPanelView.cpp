/*
 * Puts a web page into a native window and carries messages between that page and the host.
 * Constructing a view registers the built-in handlers and creates the web view; the ready callback
 * then connects the bridge and loads the address, and the load callback brings up the offline page
 * on failure. A page request runs from the bridge into DispatchFromUI, which tries the handler map
 * and otherwise hands it on as a task. The answer is the request object itself, rewritten in
 * place, or comes later through ReplyToUI. The size and colour helpers turn panel arguments into
 * window settings.
 */
#include "panels/QELPanelView.h"

#include <atomic>

#include "core/host/QelUITaskHandler.h"
#include "core/runtime/ConfigurationManager.h"
#include "core/runtime/Logger.h"
#include "core/runtime/ModuleGlobals.h"
#include "core/runtime/Redact.h"
#include "panels/AssistantPanelSink.h"
#include "panels/BridgeLog.h"
#include "webview/AutomationHook.h"
#include "webview/WebViewGlobals.h"

namespace Tessaron::QELDesktopSDK {

namespace {

constexpr UINT kNcLButtonDown = 0xA1;
constexpr UINT kNcLButtonUp = 0xA2;
constexpr int kVkLButton = 0x01;
// A page action may name another action once; deeper chains end here.
constexpr int kMaxActionDepth = 1;

// Null means real web views. The pointer is borrowed, so a factory must outlive the
// ScopedPanelWebViewFactory that installs it.
std::atomic<IPanelWebViewFactory*> g_factory{nullptr};

std::mutex& TaskSinkLock() {
  static auto* m = &ModuleGlobal(new std::mutex());
  return *m;
}
QELPanelView::TaskSink& TaskSinkSlot() {  // guarded by TaskSinkLock()
  static auto* s = &ModuleGlobal(new QELPanelView::TaskSink());
  return *s;
}

// The sink is copied under the lock and called after it, so a sink may dispatch again or be
// replaced without blocking on this non-recursive mutex. The request is passed twice to
// HandleMessage: what is written into it is what the bridge reads as the answer.
int RunTask(const std::string& target, JsonValue& request, bool queued) {
  QELPanelView::TaskSink sink;
  {
    std::lock_guard l(TaskSinkLock());
    sink = TaskSinkSlot();
  }
  if (sink) return sink(target, request, queued);
  QelUITaskHandler* tasks = QelUITaskHandler::GetInstance(kGetOrCreate);
  if (tasks == nullptr) return -1;
  return tasks->HandleMessage(target.c_str(), request, request, queued);
}

// Replies and pushes carry content only: control keys stay with us.
JsonValue WithoutControlKeys(const JsonValue& value) {
  // Only top-level names are looked at: {"_a": 1, "b": {"_c": 2}} becomes {"b": {"_c": 2}}. A
  // value that is not an object comes back unchanged.
  JsonValue copy = value;
  if (copy.IsObject())
    for (const std::string& name : copy.MemberNames())
      if (!name.empty() && name[0] == '_') copy.RemoveMember(name);
  return copy;
}


}  // namespace

// ---- tables ----

const std::map<int, QELPanelSizeRow>& GetQELPanelDensityConstraintsTable() {
  // Keyed by the codes of QELPanelDensityFromName. QELPanelGetSizeConstraints reads it with at(),
  // which throws for an absent key, so a new density code needs a row here as well.
  static const std::map<int, QELPanelSizeRow> table = {{0, {366, 220, 366, 772, 32767, 32767}},
                                                       {1, {366, 220, 366, 772, 32767, 32767}},
                                                       {2, {366, 220, 366, 772, 32767, 32767}}};
  return table;
}

int QELPanelDensityFromName(const std::string& name) {
  if (name == "low") return 0;
  if (name == "medium") return 1;
  if (name == "high") return 2;
  return -1;
}

bool QELPanelGetSizeConstraints(const JsonValue& args, int& minWidth, int& minHeight, int& width, int& height,
                                int& maxWidth, int& maxHeight) {
  const std::string name = args.Get("density").AsStdString();
  const int density = QELPanelDensityFromName(name);
  if (density < 0) {
    QEL_LOG_ERROR("QELPanelGetSizeConstraints: invalid density '%s'. Must be 'low', 'medium', or 'high'",
                  name.c_str());
    return false;
  }
  const QELPanelSizeRow& row = GetQELPanelDensityConstraintsTable().at(density);
  // A missing key reads as 0, which is below 1 and so selects the row's value in the lines that
  // follow.
  auto num = [&](const char* key) { return args.HasMember(key) ? args.Get(key).AsInt() : 0; };
  width = num("width") < 1 ? row.width : num("width");
  height = num("height") < 1 ? row.height : num("height");
  minWidth = num("minWidth") < 1 ? row.minWidth : num("minWidth");
  minHeight = num("minHeight") < 1 ? row.minHeight : num("minHeight");
  // Compared with the minimum settled above, so the minimums must come first. With minWidth 366, a
  // maxWidth of 300 or none at all gives the row's 32767, while 900 is kept.
  maxWidth = num("maxWidth") < minWidth ? row.maxWidth : num("maxWidth");
  maxHeight = num("maxHeight") < minHeight ? row.maxHeight : num("maxHeight");
  return true;
}

// The parameter order differs from QELPanelGetSizeConstraints: here the size comes first, there
// the minimum. All are int references, so a swapped call still compiles.
bool QELPanelComputeWindowSize(const JsonValue& args, int& width, int& height, int& minWidth, int& minHeight,
                               int& maxWidth, int& maxHeight) {
  if (!QELPanelGetSizeConstraints(args, minWidth, minHeight, width, height, maxWidth, maxHeight)) {
    QEL_LOG_ERROR("QELPanelComputeWindowSize: Failed to get size constraints");
    return false;
  }
  QEL_LOG_DEBUG("QELPanelComputeWindowSize: density=%s, computed=(%d,%d), constraints=min(%d,%d) max(%d,%d)",
                args.Get("density").AsStdString().c_str(), width, height, minWidth, minHeight, maxWidth, maxHeight);
  return true;
}

// A hex colour is recognised by its leading '#' and length of 7: "#123456" passes through,
// "#12345" ends as "". Colour names are matched case-sensitively.
std::string ResolvePanelBackgroundColor(const std::string& color) {
  if (color.empty()) return "";
  if (color.size() == 7 && color[0] == '#') return color;
  if (color == "dark-blue" || color == "dark-gray") return "#1A2233";
  if (color == "light-gray") return "#F0F0F0";
  return "";
}

// The exchange remembers the factory that was active, so scopes can nest as long as they end in
// reverse order.
ScopedPanelWebViewFactory::ScopedPanelWebViewFactory(IPanelWebViewFactory* factory)
    : previous_(g_factory.exchange(factory)) {}
ScopedPanelWebViewFactory::~ScopedPanelWebViewFactory() { g_factory.store(previous_); }

// An empty sink restores the normal route, because RunTask tests the sink before calling it.
void QELPanelView::SetTaskSinkForTesting(TaskSink sink) {
  std::lock_guard l(TaskSinkLock());
  TaskSinkSlot() = std::move(sink);
}

// ---- bridge ----

int QELPanelBridge::handleMessageFromUI(const std::string& target, const std::string& args, std::string& reply) {
  // Whatever parsing or dispatch throws is caught here, logged and turned into 1, so the caller
  // sees a request without an immediate answer.
  try {
    QEL_LOG_DEBUG("Message from JS: target=%s", target.c_str());
    JsonValue request;
    // ReplyToUI drops an answer whose task lacks "target" or "requestId", so both are stored
    // before the request can become a task.
    request["target"] = GetCurrentTarget();
    request["requestId"] = GetCurrentRequestId();
    if (!args.empty()) {
      JsonValue parsed;
      // Arguments that do not parse are left out; the request is dispatched all the same.
      if (parsed.Parse(args)) request["args"] = parsed;
    }
    request["_replyToUI"] = true;
    bool handled = false;
    panel_->DispatchFromUI(target, request, handled);
    // A user action gives 1 whatever its outcome. An unhandled request has gone to the task queue
    // and is answered through ReplyToUI, if at all.
    if (target == "webcontaineruseraction" || !handled) return 1;
    // The handler has written its answer over the request. A refused reload, for example, leaves
    // {"code": 7}, and that is what the page gets.
    const JsonValue answer = WithoutControlKeys(request);
    if (!answer.IsNull()) reply = answer.ToStdString(true);
    return 0;
  } catch (...) {
    QEL_LOG_ERROR("QELPanelBridge::handleMessageFromUI: %s failed", target.c_str());
    return 1;
  }
}

void QELPanelBridge::logFromJS(QEL::LogLevel level, const std::string& text) {
  LogPageLine(level, "Message from JS: ", text);
}

void QELPanelBridge::log(QEL::LogLevel level, const std::string& text) { LogWebViewLine(level, "", text); }

// ---- frame ----

QELPanelFrame::QELPanelFrame(const JsonValue& args) : owner_(args.Get("mainWindow").AsInt64()) {
  // A constructor has no result to return, so a failure shows as a null WindowHandle and as false
  // from the calls below.
  if (!CreateNativeWindow(args)) QEL_LOG_ERROR("QELPanelFrame::CreateNativeWindow failed!!!");
}

QELPanelFrame::~QELPanelFrame() {
  if (object_) object_->cleanup();
  object_.reset();
}

bool QELPanelFrame::CreateNativeWindow(const JsonValue& args) {
  object_ = QEL::Window::create();
  if (!object_) {
    QEL_LOG_ERROR("QELPanelFrame::CreateNativeWindow: Failed to create cross-platform window");
    return false;
  }
  int width = 0, height = 0, minW = 0, minH = 0, maxW = 0, maxH = 0;
  if (!QELPanelComputeWindowSize(args, width, height, minW, minH, maxW, maxH)) {
    QEL_LOG_ERROR("QELPanelFrame::CreateNativeWindow: Failed to compute window size");
    // Dropping the object on each failure path is what makes StartDrag, SetVisible and IsVisible
    // report false for a frame without a window.
    object_.reset();
    return false;
  }
  QEL_LOG_DEBUG("QELPanelFrame::CreateNativeWindow: Final window dimensions: %dx%d", width, height);
  QEL::WindowConfig config;
  if (args.HasMember("color")) config.background_color = ResolvePanelBackgroundColor(args.Get("color").AsStdString());
  window_ = object_->create_borderless_palette(width, height, reinterpret_cast<HWND>(owner_), &config);
  if (window_ == nullptr) {
    QEL_LOG_ERROR("QELPanelFrame::CreateNativeWindow: Failed to create native window");
    object_.reset();
    return false;
  }
  // Dragging and size limits are optional: when either fails it is logged and the window is kept.
  if (!object_->enable_dragging(true)) QEL_LOG_DEBUG("QELPanelFrame::CreateNativeWindow: Failed to enable dragging");
  if (object_->set_size_constraints(minW, minH, maxW, maxH))
    QEL_LOG_DEBUG("QELPanelFrame::CreateNativeWindow: Size constraints set: min(%dx%d) max(%dx%d)", minW, minH, maxW,
                  maxH);
  else
    QEL_LOG_DEBUG("QELPanelFrame::CreateNativeWindow: Failed to set size constraints");
  // One coordinate alone is ignored. SWP_NOSIZE and SWP_NOZORDER make Windows disregard the zero
  // size and the null insert-after handle, so this only moves the window.
  if (args.HasMember("left") && args.HasMember("top")) {
    const int x = args.Get("left").AsInt(), y = args.Get("top").AsInt();
    QEL_LOG_DEBUG("QELPanelFrame::CreateNativeWindow: Positioning window at (%d, %d)", x, y);
    SetWindowPos(window_, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
  }
  return true;
}

bool QELPanelFrame::StartDrag() { return object_ && object_->start_drag_operation(); }
bool QELPanelFrame::SetVisible(bool visible) { return object_ && object_->show_window(visible); }
bool QELPanelFrame::IsVisible() { return object_ && object_->is_visible(); }

// ---- view ----

QELPanelView::QELPanelView(HWND parent, const JsonValue& args) : parent_(parent) {
  panelId_ = args.Get("panel_id").AsStdString();
  const bool noTitle = args.Get("notitle").AsBool();
  // With "notitle" these targets have no handler, so such requests go on to the task handler like
  // any unknown target.
  if (!noTitle) {
    AddExternalHandler("webcontaineruseraction",
                       CallbackRecord::Bind<&QELPanelView::OnWebContainerUserAction>(this));
    AddExternalHandler("QEL_titlebar_mouse_down", CallbackRecord::Bind<&QELPanelView::OnTitlebarMouseDown>(this));
    AddExternalHandler("QEL_titlebar_mouse_up", CallbackRecord::Bind<&QELPanelView::OnTitlebarMouseUp>(this));
  }
  offline_.SetHideTitleBar(noTitle);
  AddExternalHandler("FallbackReloadPage", CallbackRecord::Bind<&QELPanelView::FallbackReloadPage>(this));
  // Last, so that the handlers and offline settings are in place before the page can send its
  // first request.
  CreateWebView(args);
}

QELPanelView::~QELPanelView() {
  // The web view goes before the frame, since the frame's window may be the parent it lives in.
  CloseBridgeAndWebView();
  frame_.reset();
}

void QELPanelView::CreateWebView(const JsonValue& args) {
  const std::string address = args.Get("url").AsStdString();
  // Stored before the steps that can fail; the offline page's reload needs this address.
  offline_.SetOriginalUrl(address);
  if (parent_ == nullptr) {
    QEL_LOG_ERROR("QELPanelView::CreateWebView: No valid parent window handle found!");
    return;
  }
  QEL::WebViewConfig config;
  config.shortcuts_mode = static_cast<std::uint32_t>(QEL::KeyboardShortcutsMode::BLOCK_LIST);
  config.shortcuts = "[\"alt+f4\", \"ctrl+w\", \"ctrl+n\", \"ctrl+t\"]";
  config.builtin_error_page = false;
  if (ConfigurationManager* settings = ConfigurationManager::GetInstance())
    config.devtools = settings->GetInt("EnableDevTools", ConfigScope::Global, false, 0) != 0;
  const JsonValue& menu = args.Get("contextmenu");
  // Only the text "false" turns the context menu off; a missing or different value leaves it on.
  config.context_menu = !(menu.IsString() && menu.AsStdString() == "false");
  QEL::ApplyUIAutomationConfigToWebView(config);
  if (args.HasMember("color")) {
    const std::string color = args.Get("color").AsStdString();
    offline_.SetThemeColor(color);
    config.background_color = ResolvePanelBackgroundColor(color);
    QEL_LOG_DEBUG("QELPanelView::CreateWebView: Setting background color: %s", config.background_color.c_str());
  }
  if (args.HasMember("_retryText")) offline_.SetRetryText(args.Get("_retryText").AsStdString());
  if (args.HasMember("_offlineText")) offline_.SetOfflineText(args.Get("_offlineText").AsStdString());
  // The logger is shared by all web views and may outlast this one, so the lambda captures
  // nothing.
  QEL::set_global_webview_logger(
      [](QEL::LogLevel level, const std::string& text) { LogWebViewLine(level, "WebView: ", text); });
  IPanelWebViewFactory* factory = g_factory.load();
  std::unique_ptr<QEL::WebView> view = factory ? factory->Create(config) : QEL::WebView::create(config);
  if (!view) {
    QEL_LOG_ERROR("QELPanelView::CreateWebView: Failed to create QEL WebView!");
    return;
  }
  QEL::WebView* raw = view.get();
  {
    std::lock_guard l(lock_);
    webView_ = std::move(view);
  }
  // Set before initialize, which may lead to the ready call. The address is captured by value
  // because the creation arguments may be gone by then.
  raw->set_ready_callback([this, address] { OnReady(address); });
  if (!raw->initialize(parent_)) {
    QEL_LOG_ERROR("QELPanelView::CreateWebView: WebView initialization failed!");
    // Declared before the lock guard and therefore destroyed after it: the failed web view is
    // released with lock_ already free.
    std::unique_ptr<QEL::WebView> dropped;
    std::lock_guard l(lock_);
    dropped = std::move(webView_);
  }
}

void QELPanelView::OnReady(const std::string& address) {
  QEL::WebView* view = webView_.get();
  if (view == nullptr) return;
  view->set_load_callback([this](bool ok, const std::string& error) { OnLoad(ok, error); });
  view->set_event_callback([](QEL::WebViewEvent event, const std::string& text) {
    // A prefix test, so the offline page's data address is not logged as a navigation.
    if (event == QEL::WebViewEvent::NAVIGATION_STARTING && text.rfind("http", 0) == 0)
      QEL_LOG_DEBUG("QELPanelView::OnNewWindow: Opening new window %s", RedactUrlCredentials(text).c_str());
    else if (event == QEL::WebViewEvent::NAVIGATION_FAILED)
      QEL_LOG_ERROR("QELPanelView::OnError: %s", text.c_str());
  });
  // The bridge is connected first and published under the lock afterwards; from then on
  // SendMessageToUIInt no longer answers 10. Loading comes last so the page's first request finds
  // the bridge.
  auto bridge = std::make_unique<QELPanelBridge>(view, this);
  if (!bridge->setCommunicationForWebview(view))
    QEL_LOG_ERROR("QELPanelView::CreateWebView: Failed to set up communication bridge");
  const QEL::WebViewRect rect = QEL::Window::get_client_rect_from_handle(parent_);
  {
    std::lock_guard l(lock_);
    bridge_ = std::move(bridge);
    rect_ = rect;
  }
  view->resize(rect);
  if (!view->load_url(address))
    QEL_LOG_ERROR("QELPanelView::CreateWebView: Failed to load URL: %s", RedactUrlCredentials(address).c_str());
}

// Called for the remote page and the offline page alike; IsShowing tells them apart. The offline
// page gets its scripts only once it has loaded, and a remote success resets the retry state.
void QELPanelView::OnLoad(bool ok, const std::string& error) {
  QEL::WebView* view = webView_.get();
  if (view == nullptr) return;
  if (!ok) {
    QEL_LOG_ERROR("QELPanelView::CreateWebView: Load failed with error: %s", error.c_str());
    QEL_LOG_ERROR("QELPanelView::OnError: %s", error.c_str());
    // The offline page itself failing must not start it again and again.
    if (!offline_.IsShowing(view)) offline_.ShowOnWebView(view);
    return;
  }
  view->set_visible(true);
  if (offline_.IsShowing(view)) {
    QEL_LOG_DEBUG("QELPanelView::CreateWebView: Start scripts after loading fallback page");
    offline_.InitializeOnWebView(view);
  } else {
    offline_.OnRemotePageLoaded();
  }
}

bool QELPanelView::SetVisible(bool visible) {
  QEL::WebView* view = webView_.get();
  if (view == nullptr) return false;
  const bool done = view->set_visible(visible);
  // SetRect only stores the rectangle. A position set earlier reaches the web view here, when it
  // is shown.
  if (visible) view->resize(GetRect());
  return done;
}

bool QELPanelView::Close() {
  CloseBridgeAndWebView();
  return true;
}

void QELPanelView::CloseBridgeAndWebView() {
  // Locals are destroyed in reverse order, so the bridge object goes after the lock is released.
  std::unique_ptr<QELPanelBridge> bridge;
  std::unique_ptr<QEL::WebView> view;
  std::lock_guard l(lock_);
  handlers_.clear();
  if (bridge_) bridge_->clearCommunicationForWebview();
  // Moved out before it is destroyed, so a callback that re-enters on this thread finds webView_
  // null and returns. The bridge still exists at that moment. A second call finds nothing left to
  // do.
  view = std::move(webView_);
  view.reset();
  bridge = std::move(bridge_);
}

QEL::WebViewRect QELPanelView::GetRect() {
  std::lock_guard l(lock_);
  return rect_;
}

void QELPanelView::SetRect(const QEL::WebViewRect& rect) {
  std::lock_guard l(lock_);
  rect_ = rect;
}

bool QELPanelView::HasHandler(const std::string& name) {
  std::lock_guard l(lock_);
  return handlers_.count(name) != 0;
}

void QELPanelView::AddExternalHandler(const std::string& name, const CallbackRecord& handler) {
  {
    std::lock_guard l(lock_);
    if (handler.IsSet())
      handlers_[name] = handler;
    else
      handlers_.erase(name);
  }
  QEL_LOG_DEBUG("QELPanelView::AddExternalHandler: %s %s", name.c_str(), handler.IsSet() ? "added" : "removed");
}

int QELPanelView::SendMessageToUIInt(const std::string& name, const JsonValue& payload) {
  // Held through the push, so CloseBridgeAndWebView on another thread waits and cannot free the
  // bridge midway.
  std::lock_guard l(lock_);
  if (!bridge_) {
    QEL_LOG_ERROR("Bridge not initialized");
    return 10;
  }
  // A payload that reads as false is pushed as the text null.
  const std::string text = payload.AsBool() ? WithoutControlKeys(payload).ToStdString(true) : "null";
  // A push named for a secret may carry it bare: its whole payload stays out.
  QEL_LOG_INFO("QELPanelView::SendMessageToUIInt: %s %s", name.c_str(),
               IsSecretKey(name) ? kRedacted : RedactJsonText(text).c_str());
  return bridge_->sendMessageToUI(name, text) != 0 ? 7 : 0;
}

// The record is copied under the lock and invoked outside it, so a handler may add or remove
// handlers, even itself. A throw becomes -1, which DispatchFromUI treats like any failure and
// passes on as a task.
int QELPanelView::RunHandler(const std::string& name, JsonValue& request, bool& found) {
  CallbackRecord handler;
  {
    std::lock_guard l(lock_);
    auto it = handlers_.find(name);
    found = it != handlers_.end();
    if (found) handler = it->second;
  }
  if (!found) return 2;
  try {
    return handler.Invoke(&request);
  } catch (...) {
    QEL_LOG_ERROR("QELPanelView::DispatchFromUI: handler %s failed", name.c_str());
    return -1;
  }
}

int QELPanelView::DispatchFromUI(const std::string& target, JsonValue& request, bool& handled) {
  bool found = false;
  int code = RunHandler(target, request, found);
  // A handler marks the request "_sameThread" to say it is dealt with now. Without the mark, a
  // request with no handler is queued: "sessionid" gives found false, handled false, queued true.
  if (!handled) handled = request.Get("_sameThread").AsBool();
  if (!found || code != 0) {
    request["panel_id"] = panelId_;
    code = RunTask(target, request, !handled);
    // A task run at once may have closed this panel; handled then turns false and the bridge gives
    // no reply.
    if (handled) handled = AssistantPanelExists(panelId_);
  }
  request.RemoveMember("_sameThread");
  return code;
}

void QELPanelView::ReplyToUI(const JsonValue& task, const JsonValue& result) {
  if (!task.HasMember("requestId") || !task.HasMember("target")) return;
  const JsonValue copy = WithoutControlKeys(result);
  // A null result is sent as an empty text, not as "null".
  const std::string text = copy.IsNull() ? "" : copy.ToStdString(true);
  std::lock_guard l(lock_);
  if (bridge_) bridge_->sendResponse(task.Get("target").AsStdString(), task.Get("requestId").AsStdString(), text);
}

// The offline page's own requests are answered to it ({"code": n}); it runs
// without the page scripts and handles the answer itself.
static void AnswerPage(JsonValue& request, int code) {
  // Starting from an empty value keeps the page's own target, id and arguments out of the answer.
  request = JsonValue();
  request["code"] = code;
  request["_sameThread"] = true;  // answered now, on the page's thread
}

// Returns 0 even when the reload fails, which ends the request here; the outcome travels in
// "code", 10 without a web view.
int QELPanelView::FallbackReloadPage(JsonValue* request) {
  QEL::WebView* view = webView_.get();
  int code = 10;
  if (view == nullptr)
    QEL_LOG_ERROR("QELPanelView::FallbackReloadPage: WebView is null");
  else
    code = offline_.ReloadOriginal(view);
  AnswerPage(*request, code);
  return 0;
}

int QELPanelView::OnWebContainerUserAction(JsonValue* request) {
  (*request)["_sameThread"] = true;
  const std::string action = request->Get("args").AsStdString();
  // The first call enters at depth 0 and raises it to 1. An action naming this target again meets
  // 1 and returns 2, which travels out and sends the request to the task handler once. RunHandler
  // catches what a handler throws, so the depth is lowered again.
  if (actionDepth_ >= kMaxActionDepth) return 2;
  ++actionDepth_;
  bool found = false;
  const int code = RunHandler(action, *request, found);
  --actionDepth_;
  return code;
}

int QELPanelView::OnTitlebarMouseDown(JsonValue* request) {
  int code = 0;
  if (frame_) {
    code = frame_->StartDrag() ? 0 : 10;
  } else if ((GetKeyState(kVkLButton) & 0x8000) == 0) {
    // The page's message arrives after the press, so the button may be up again by now. The high
    // bit of GetKeyState means down; without it no drag is started.
    code = 10;
  } else if (parent_ != nullptr) {
    // A press on HTCAPTION makes Windows move the window as if its real title bar were held.
    // Posting lets this request finish before the move starts.
    PostMessageW(parent_, kNcLButtonDown, HTCAPTION, 0);
  }
  if (code != 0) AnswerPage(*request, code);  // a failed drag is told to the page
  return 0;
}

int QELPanelView::OnTitlebarMouseUp(JsonValue*) {
  if (parent_ != nullptr) PostMessageW(parent_, kNcLButtonUp, HTCAPTION, 0);
  return 0;
}

}  // namespace Tessaron::QELDesktopSDK
