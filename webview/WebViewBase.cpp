/*
 * Carries the engine-independent work of a web view: scripts that wait for the browser, page
 * messages passed to the owner, and the record of whose document is on screen. Scripts requested
 * early sit in a queue; once the derived view has called set_ready, trigger_ready_callback starts
 * them in order and then tells the owner. Each navigation start updates the document record, and
 * message dispatch reads that record to judge the sender. Owner callbacks run from local copies
 * with no lock held, because they may call back into the view, replace themselves or release it.
 */
#include "webview/WebViewBase.h"

#include "core/runtime/Redact.h"
#include "webview/PageScripts.h"
#include "webview/WebViewGlobals.h"
#include "webview/WindowMarshal.h"

namespace QEL {

namespace {

// "scheme://host[:port]" of an address; "" for opaque ones (data:, about:).
std::string OriginOf(const std::string& address) {
  size_t sep = address.find("://");
  if (sep == std::string::npos) return {};
  size_t end = address.find_first_of("/?#", sep + 3);
  return address.substr(0, end);
}

}  // namespace

const char* shortcuts_mode_log_name(std::uint32_t mode) {
  switch (mode) {
    case 0: return "ALLOW_ALL";
    case 1: return "ALLOW_LIST";
    case 2: return "BLOCK_LIST";
    case 3: return "BLOCK_ALL";
    // An unknown mode yields an empty string, not null, because callers append the result to a
    // std::string or build one from it, and null would be undefined behaviour there.
    default: return "";
  }
}

// Page scripts get these spellings, which are not just the log names in lower case: mode 1 is
// "allowlist" here but "ALLOW_LIST" in the log.
const char* shortcuts_mode_page_name(std::uint32_t mode) {
  switch (mode) {
    case 0: return "allow_all";
    case 1: return "allowlist";
    case 2: return "blocklist";
    case 3: return "block_all";
    default: return "";
  }
}

WebViewBase::WebViewBase(const WebViewConfig& config) : config_(config) {
  // The id goes into the view's own copy, so the caller's record keeps its value and can be used
  // for further views.
  config_.webview_id = WebViewGlobals::instance().init_cache();
  QEL_WV_INFO(std::string("Creating WebView with configuration - devtools: ") + (config_.devtools ? "enabled" : "disabled") +
              ", context_menu: " + (config_.context_menu ? "enabled" : "disabled") +
              ", shortcuts_mode: " + shortcuts_mode_log_name(config_.shortcuts_mode) +
              ", webview_id: " + std::to_string(config_.webview_id));
  block_context_menu_ = !config_.context_menu;
  if (!config_.automation_config_path.empty()) try_load_automation_dll();
}

WebViewBase::~WebViewBase() {
  // Code still on the stack from a callback holds its own reference to this block and reads the
  // flag after the view's members are gone.
  liveness_->alive.store(false);
  QEL_WV_INFO("Destroying WebView with webview_id: " + std::to_string(config_.webview_id));
}

bool WebViewBase::add_script_message_handler(const std::string& name) {
  QEL_WV_INFO("Adding script message handler: " + name);
  // A repeated name overwrites its entry, so one removal is enough, yet the bridge script is
  // injected again. Dispatch does not look in this map: it calls script_message_callback_ whatever
  // the handler name.
  handler_names_[name] = script_message_callback_;
  std::string script = PageScripts::bridge_object_script(name);
  if (!script.empty()) inject_javascript(script, InjectAt::DOCUMENT_START);
  return true;
}

bool WebViewBase::remove_script_message_handler(const std::string& name) { return handler_names_.erase(name) > 0; }

void WebViewBase::set_script_message_callback(ScriptMessageCallback callback) {
  script_message_callback_ = std::move(callback);
}

bool WebViewBase::handle_automation_message(const std::string& message) { return automation_.handle_message(message); }

std::string WebViewBase::get_current_url() {
  std::lock_guard<std::mutex> l(state_lock_);
  return current_url_;
}

std::string WebViewBase::get_title() {
  std::lock_guard<std::mutex> l(state_lock_);
  return title_;
}

std::string WebViewBase::get_cache_directory() {
  return WebViewGlobals::instance().get_cache_directory(config_.webview_id);
}

void WebViewBase::set_navigation_callback(NavigationCallback callback) { navigation_callback_ = std::move(callback); }
void WebViewBase::set_load_callback(LoadCallback callback) { load_callback_ = std::move(callback); }
void WebViewBase::set_event_callback(EventCallback callback) { event_callback_ = std::move(callback); }

void WebViewBase::set_ready_callback(ReadyCallback callback) {
  ready_callback_ = std::move(callback);
  // A callback set after readiness would otherwise miss the event, since trigger_ready_callback
  // has already run. is_ready() has released state_lock_ by the time the copy runs, so the
  // callback may query the view.
  if (ready_callback_ && is_ready()) {
    ReadyCallback copy = ready_callback_;
    copy();
  }
}

bool WebViewBase::is_ready() {
  std::lock_guard<std::mutex> l(state_lock_);
  return ready_;
}

std::uint64_t WebViewBase::document_id() const {
  std::lock_guard<std::mutex> l(state_lock_);
  return document_;
}

void WebViewBase::set_current_url(const std::string& address) {
  std::lock_guard<std::mutex> l(state_lock_);
  current_url_ = address;
}

void WebViewBase::set_ready() {
  std::lock_guard<std::mutex> l(state_lock_);
  ready_ = true;
}

void WebViewBase::trigger_navigation_callback(const std::string& address) {
  if (navigation_callback_) {
    NavigationCallback copy = navigation_callback_;
    copy(address);
  }
}

void WebViewBase::trigger_load_callback(bool success, const std::string& error) {
  if (success)
    QEL_WV_INFO("Page loaded successfully");
  else
    QEL_WV_ERROR("Page load failed: " + error);
  if (load_callback_) {
    LoadCallback copy = load_callback_;
    copy(success, error);
  }
}

void WebViewBase::trigger_ready_callback() {
  QEL_WV_INFO("WebView is ready for operation");
  // Flushing can run script callbacks, and one of them may release the view. This local reference
  // outlives it, so the check below can return before ready_callback_ is read.
  auto live = liveness_;
  flush_pending_scripts();
  if (!live->alive.load()) return;
  if (ready_callback_) {
    ReadyCallback copy = ready_callback_;
    copy();
  }
}

void WebViewBase::trigger_event_callback(WebViewEvent event, const std::string& text, HWND window) {
  if (!event_callback_) return;
  EventCallback copy = event_callback_;
  // The lambda captures the function, event and text by value and not the view, so running it does
  // not depend on the view still existing.
  run_on_window_thread([copy, event, text] { copy(event, text); }, window);
}

void WebViewBase::trigger_script_message_callback(const std::string& handler, const std::string& message,
                                                  const std::string& source, bool main_frame) {
  // Masking has a cost on every page message, so it is skipped when nobody listens. Cutting first
  // could split a secret so that the masking no longer recognises it.
  if (WebViewGlobals::instance().has_logger()) {
    std::string shown = Tessaron::QELDesktopSDK::RedactText(message);  // masked before it is cut
    QEL_WV_DEBUG("Script message received from handler '" + handler + "': " +
                 (shown.size() > 200 ? shown.substr(0, 200) + "..." : shown));
  }
  if (!script_message_callback_) return;
  // The callback may itself cause another message to be dispatched, so the outer record is kept on
  // this stack frame. At the outermost level it is the default record with an empty source.
  MessageSource saved = dispatch_;
  {
    // The scope ends before the callback starts: a receiver that calls document_id() or
    // get_current_url() takes state_lock_ again, and std::mutex is not recursive.
    std::lock_guard<std::mutex> l(state_lock_);
    dispatch_.source = source;
    dispatch_.main_frame = main_frame;
    dispatch_.document = document_;
    // Opaque documents (loaded HTML) have no origin to compare: the sender
    // must be the very document the owner opened.
    dispatch_.owner_document = main_frame && owner_document_ && !source.empty() &&
                               (owner_origin_.empty() ? source == document_url_ : OriginOf(source) == owner_origin_);
  }
  ScriptMessageCallback copy = script_message_callback_;
  auto live = liveness_;
  copy(handler, message);
  if (!live->alive.load()) return;  // released by the receiver
  dispatch_ = saved;  // a nested dispatch inside the callback restores the outer one
}

void WebViewBase::note_owner_navigation() {
  std::lock_guard<std::mutex> l(state_lock_);
  // Marks the next navigation start as the owner's. It has to be set before the engine is told to
  // navigate, or that start would be treated as the page's own.
  owner_navigation_pending_ = true;
}

void WebViewBase::note_navigation_starting(const std::string& address) {
  std::lock_guard<std::mutex> l(state_lock_);
  // Counts each reported start, including one to the same address, so a reply prepared for the
  // earlier document can be told apart.
  ++document_;
  std::string origin = OriginOf(address);
  if (owner_navigation_pending_) {
    owner_navigation_pending_ = false;
    owner_document_ = true;
    owner_origin_ = origin;
  } else if (owner_document_ && (origin.empty() || origin != owner_origin_)) {
    // A redirect or a page navigation to another origin: no longer the owner's.
    owner_document_ = false;
  }
  document_url_ = address;
}

void WebViewBase::queue_javascript_until_ready(const std::string& script, JSCallback callback) {
  {
    std::unique_lock<std::mutex> l(pending_lock_);
    // Checked while pending_lock_ is held, so a flush cannot empty the queue between the check and
    // the push and leave this script behind.
    if (!is_ready()) {
      ready_queue_.push_back({script, std::move(callback)});
      QEL_WV_DEBUG("WebView not ready, queued JavaScript execution (total queued: " +
                   std::to_string(ready_queue_.size()) + ")");
      return;
    }
  }
  // Reached with the lock released, because the script's callback may run at once and ask for
  // another script, which could take pending_lock_ again.
  execute_javascript_async_on_main_thread(script, std::move(callback));
}

// Call after set_ready: an implementation that queues while not ready would put each script
// straight back.
void WebViewBase::flush_pending_scripts() {
  std::vector<QueuedScript> items;
  {
    std::lock_guard<std::mutex> l(pending_lock_);
    if (ready_queue_.empty()) {
      QEL_WV_DEBUG("No pending scripts to flush");
      return;
    }
    QEL_WV_INFO("Flushing " + std::to_string(ready_queue_.size()) + " pending scripts");
    // Takes the whole batch out under the lock and runs it outside. Scripts added meanwhile land
    // in the emptied member queue and do not disturb the loop below.
    items.swap(ready_queue_);
  }
  for (auto& item : items) execute_javascript_async_on_main_thread(item.script, std::move(item.callback));
}

void WebViewBase::inject_keyboard_shortcuts_handler() {
  std::string mode = shortcuts_mode_page_name(config_.shortcuts_mode);
  // The list is placed in a script, where an empty string would leave a gap; "[]" stands for no
  // shortcuts.
  std::string list = config_.shortcuts.empty() ? "[]" : config_.shortcuts;
  QEL_WV_INFO("Keyboard shortcuts mode: " + mode + ", shortcuts: " + list);
  inject_javascript(PageScripts::keyboard_shortcuts_script(mode, list), InjectAt::DOCUMENT_START);
  QEL_WV_DEBUG("Keyboard shortcuts handler injected");
}

void WebViewBase::inject_context_menu_handler() {
  // block_context_menu_ is the negation of this setting, so one of the two scripts is injected.
  // The dev tools flag precedes the menu code in the same script, so it is set before that code
  // runs, and it has no effect here when the menu is off.
  if (config_.context_menu) {
    inject_javascript(std::string("window._qel_enable_dev_tools = ") + (config_.devtools ? "true" : "false") + ";\n" +
                          PageScripts::web_menu_script(),
                      InjectAt::DOCUMENT_START);
  } else if (block_context_menu_) {
    inject_javascript(PageScripts::context_menu_blocker_script(), InjectAt::DOCUMENT_START);
  }
}

void WebViewBase::add_creation_script(const std::string& script) {
  std::lock_guard<std::mutex> l(pending_lock_);
  creation_scripts_.push_back(script);
}

std::vector<std::string> WebViewBase::creation_scripts() const {
  std::lock_guard<std::mutex> l(pending_lock_);
  // Returns a copy, so the caller can walk the list while others add to it.
  return creation_scripts_;
}

void WebViewBase::try_load_automation_dll() { automation_.try_load(config_.automation_config_path); }

// Hands out this view, so it is kept apart from the loading step that the constructor performs,
// when the derived part does not exist yet.
void WebViewBase::initialize_automation_if_needed() {
  automation_.initialize_if_needed(this, config_.automation_config_path);
}

}  // namespace QEL
