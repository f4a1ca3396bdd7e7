#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

struct ICoreWebView2Controller;

namespace QEL {

// A rectangle in physical pixels. For a web view, its placement inside the
// parent window's client area; the static window queries return it too.
struct WebViewRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 800;
  std::int32_t height = 600;
};

// Keyboard-shortcut policy of a web view (WebViewConfig::shortcuts_mode).
enum class KeyboardShortcutsMode : std::uint32_t {
  ALLOW_ALL = 0,   // nothing is blocked
  ALLOW_LIST = 1,  // every shortcut not in the list is blocked
  BLOCK_LIST = 2,  // the listed shortcuts are blocked
  BLOCK_ALL = 3,   // every key press is blocked
};

// Name of a mode in log lines ("ALLOW_LIST"); "" for an unknown value.
const char* shortcuts_mode_log_name(std::uint32_t mode);
// Name of a mode handed to the page policy script ("allowlist"); "" for an
// unknown value, which blocks nothing.
const char* shortcuts_mode_page_name(std::uint32_t mode);

// Creation record of one web view. The view keeps its own copy.
struct WebViewConfig {
  bool devtools = false;          // developer tools allowed; the web menu adds reload and inspect
  bool context_menu = false;      // true: default menus and the web menu; false: the blocker
  std::uint32_t shortcuts_mode = static_cast<std::uint32_t>(KeyboardShortcutsMode::BLOCK_ALL);
  std::string shortcuts;          // JSON array text of shortcut names; empty means "[]"
  bool builtin_error_page = true; // the browser's own error page for failed navigations
  std::string background_color;   // "#RRGGBB"; empty keeps the browser default
  double reserved_double = 3.0;   // no reader
  std::string automation_config_path;  // non-empty turns the automation hook on
  std::uint8_t reserved_byte = 0; // no reader
  std::int32_t webview_id = -1;   // set by the view at construction
};

// Outcome of an asynchronous script.
struct JSResult {
  std::int32_t status = 0;  // 0 success, 1 failure
  std::string value;        // the script's result as plain text; empty on failure
  std::string error;        // "Script execution failed" on failure, else empty
};

// Log levels of the web view layer; the same numbers as the core logger's.
enum class LogLevel : std::int32_t {
  ERROR = 2,
  WARN = 3,
  INFO = 4,
  DEBUG = 5,
};

// Events passed to the event callback with a text argument.
enum class WebViewEvent : std::int32_t {
  NAVIGATION_STARTING = 0,   // text: the address being navigated to
  NAVIGATION_COMPLETED = 1,  // text: ""
  NAVIGATION_TIMEOUT = 2,    // never raised by the WebView2 view
  DOCUMENT_READY = 3,        // never raised by the WebView2 view
  NAVIGATION_FAILED = 4,     // text: ""; also raised when the browser cannot be created
};

// When an injected script runs. DOCUMENT_START: at the start of every later
// document, before the page's own scripts. Any other value: once, now.
enum class InjectAt : std::int32_t {
  DOCUMENT_START = 0,
  IMMEDIATE = 1,
};

using JSCallback = std::function<void(const JSResult&)>;
using ScriptMessageCallback = std::function<void(const std::string& handler, const std::string& message)>;
using NavigationCallback = std::function<void(const std::string& address)>;
using LoadCallback = std::function<void(bool success, const std::string& error)>;
using EventCallback = std::function<void(WebViewEvent event, const std::string& text)>;
using ReadyCallback = std::function<void()>;

// A hosted web page. The order of the virtual operations is part of the
// library's outside contract (the automation library calls through it).
//
// Threads: initialize on the thread that owns the parent window; callbacks
// are set before initialize. The other operations may be called from any
// thread: those that touch the browser run on the parent window's thread
// and block the caller until done. Every event and callback is delivered on
// the parent window's thread. No operation throws.
class WebView {
 public:
  // Releases the browser, the parent's subclassing and all queued work
  // (queued callbacks are never called).
  virtual ~WebView() = default;
  // Attaches to the parent window and starts creating the browser; true when
  // creation has started. A creation that fails later raises
  // NAVIGATION_FAILED through the event callback.
  virtual bool initialize(void* parent) = 0;
  // false before ready.
  virtual bool load_url(const std::string& address) = 0;
  // Shows the HTML text as the document; the second text is ignored. false before ready.
  virtual bool load_html(const std::string& html, const std::string& ignored) = 0;
  virtual bool reload() = 0;
  virtual bool go_back() = 0;
  virtual bool go_forward() = 0;
  virtual bool stop() = 0;
  // Runs a script and waits for it (at most 5 seconds, dispatching the
  // thread's messages meanwhile); the value is not returned. false on
  // failure, time-out, or before the browser exists.
  virtual bool execute_javascript(const std::string& script) = 0;
  // Runs a script; the callback gets the result later on the parent's
  // thread. Before ready the pair is queued until ready (true). false when
  // the script could not be started (the callback is then never called).
  virtual bool execute_javascript_async(const std::string& script, JSCallback callback) = 0;
  // As execute_javascript_async, always started on the parent's thread;
  // callable from any thread. Before ready: queued, true.
  virtual bool execute_javascript_async_on_main_thread(const std::string& script, JSCallback callback) = 0;
  // DOCUMENT_START registers the script for every later document (stored
  // until creation before the browser exists, true); other values run it now.
  virtual bool inject_javascript(const std::string& script, InjectAt at) = 0;
  // Lets pages post messages under this handler name. false before the browser exists.
  virtual bool add_script_message_handler(const std::string& name) = 0;
  // Forgets a name; false when it was not registered. Messages still arrive.
  virtual bool remove_script_message_handler(const std::string& name) = 0;
  // The single receiver of all page messages.
  virtual void set_script_message_callback(ScriptMessageCallback callback) = 0;
  // Hands a page message to the automation library; false without one.
  virtual bool handle_automation_message(const std::string& message) = 0;
  // Places the browser in the parent's client area; before creation only
  // records the rectangle (false).
  virtual bool resize(const WebViewRect& rect) = 0;
  virtual bool set_visible(bool visible) = 0;
  virtual bool set_focus() = 0;
  // Address of the last navigation that started.
  virtual std::string get_current_url() = 0;
  // Always "".
  virtual std::string get_title() = 0;
  // This view's browser user-data folder; "" when it could not be made.
  virtual std::string get_cache_directory() = 0;
  virtual bool can_go_back() const = 0;
  virtual bool can_go_forward() const = 0;
  virtual bool is_navigating() = 0;
  virtual void set_navigation_callback(NavigationCallback callback) = 0;
  virtual void set_load_callback(LoadCallback callback) = 0;
  virtual void set_event_callback(EventCallback callback) = 0;
  // Called once when ready; at once, on the calling thread, when already ready.
  virtual void set_ready_callback(ReadyCallback callback) = 0;
  virtual bool is_ready() = 0;
  // Web-menu command: "cut", "copy", "paste", "undo", "redo", "select_all",
  // "reload", "inspect". Runs on the parent's thread.
  virtual void invoke_content_menu_command(const std::string& id) {}
  // The engine's controller, not owned; null before creation.
  virtual ICoreWebView2Controller* get_native_controller() = 0;

  // The only way web views are made; the creator owns the result. Never null.
  static std::unique_ptr<WebView> create(const WebViewConfig& config);
};

}  // namespace QEL
