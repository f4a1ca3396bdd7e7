/*
 * Hands out web view ids with their cache folders and passes log text to one replaceable callback.
 * The free log functions and the install and clear calls go through the single instance, so they
 * share one logger. Creating a cache relies on the web view utilities for the folder and the
 * cleanup thread. The remaining functions are pure text work for log lines: error codes, shortened
 * scripts and function names.
 */
#include "webview/WebViewGlobals.h"

#include <cstdio>

#include "core/runtime/Redact.h"
#include "webview/WebViewUtils.h"

namespace QEL {

// Built on first use; the language guarantees one construction even when several threads arrive
// together.
WebViewGlobals& WebViewGlobals::instance() {
  static WebViewGlobals globals;
  return globals;
}

WebViewGlobals::~WebViewGlobals() {
  std::lock_guard<std::mutex> l(lock_);
  logger_ = nullptr;
  has_logger_ = false;
  cache_folders_.clear();
}

std::int32_t WebViewGlobals::init_cache() {
  std::int32_t id;
  {
    std::lock_guard<std::mutex> l(lock_);
    // Reading and raising the counter in one locked step gives concurrent callers different ids.
    // An id is used up even when its folder then fails.
    id = next_id_++;
  }
  // The folder is made outside the lock: it touches the file system.
  std::string folder = WebViewUtils::create_cache_directory("cache_" + std::to_string(id));
  {
    std::lock_guard<std::mutex> l(lock_);
    cache_folders_[id] = folder;
  }
  // log takes lock_ itself and std::mutex is not recursive, so the locked blocks above must have
  // ended by here.
  log(LogLevel::DEBUG, "Initialized cache with webview_id: " + std::to_string(id));
  WebViewUtils::start_cache_cleanup_thread();
  return id;
}

std::string WebViewGlobals::get_cache_directory(std::int32_t id) {
  std::lock_guard<std::mutex> l(lock_);
  auto it = cache_folders_.find(id);
  return it == cache_folders_.end() ? std::string() : it->second;
}

void WebViewGlobals::set_logger(WebViewLogger logger) {
  std::lock_guard<std::mutex> l(lock_);
  logger_ = std::move(logger);
  has_logger_ = true;
}

// A log call that has already made its copy can still run the old logger after this returns, so
// whatever the logger captured must live until then.
void WebViewGlobals::clear_logger() {
  std::lock_guard<std::mutex> l(lock_);
  logger_ = nullptr;
  has_logger_ = false;
}

bool WebViewGlobals::has_logger() {
  std::lock_guard<std::mutex> l(lock_);
  // An empty function can be installed with the flag set, hence both tests.
  return has_logger_ && logger_;
}

void WebViewGlobals::log(LogLevel level, const std::string& text) {
  WebViewLogger copy;
  {
    std::lock_guard<std::mutex> l(lock_);
    if (!has_logger_) return;
    copy = logger_;
  }
  if (!copy) return;
  try {
    copy(level, text);
  } catch (...) {
  }
}

void set_global_webview_logger(WebViewLogger logger) {
  WebViewGlobals::instance().set_logger(std::move(logger));
  WebViewGlobals::instance().log(LogLevel::INFO, "Global logger set for all WebView instances");
}

void clear_global_webview_logger() { WebViewGlobals::instance().clear_logger(); }

void log_debug(const std::string& text) { WebViewGlobals::instance().log(LogLevel::DEBUG, text); }
void log_info(const std::string& text) { WebViewGlobals::instance().log(LogLevel::INFO, text); }
void log_warn(const std::string& text) { WebViewGlobals::instance().log(LogLevel::WARN, text); }
void log_error(const std::string& text) { WebViewGlobals::instance().log(LogLevel::ERROR, text); }

std::string format_hresult(std::int32_t hr) {
  char buf[16];
  // The cast prints a negative value as its bit pattern: -1 gives 0xFFFFFFFF. Ten characters and
  // the terminator fit in the buffer.
  std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(hr));
  return buf;
}

std::string truncate_for_log(const std::string& text) {
  return text.size() <= 100 ? text : text.substr(0, 100) + "...";
}

std::string script_for_log(const std::string& script) {
  // Masked before it is cut, so a secret cut in half cannot slip past.
  return truncate_for_log(Tessaron::QELDesktopSDK::RedactText(script));
}

std::string qualified_function_name(const char* decorated) {
  if (!decorated) return {};
  std::string s(decorated);
  // The name ends at the first '(' outside template brackets.
  int angle = 0;
  size_t open = std::string::npos;
  for (size_t i = 0; i < s.size(); ++i) {
    // The test below is "<= 0" because the '>' of a name such as "operator->" takes the count to
    // -1, and its parameter list must still be found.
    if (s[i] == '<') ++angle;
    else if (s[i] == '>') --angle;
    else if (s[i] == '(' && angle <= 0) {
      // "operator()" keeps its own parentheses.
      if (i >= 8 && s.compare(i - 8, 8, "operator") == 0 && s.compare(i, 2, "()") == 0) {
        // Steps over the "()" of the name, so in "A::operator()(int)" the second '(' is the one
        // that ends it.
        i += 1;
        continue;
      }
      open = i;
      break;
    }
  }
  if (open == std::string::npos) return s;
  std::string head = s.substr(0, open);
  // Drop the return type and specifiers: the name is the last word.
  int depth = 0;
  size_t start = 0;
  // Spaces inside template brackets do not count: "std::vector<A<char> > B::f" leaves "B::f".
  for (size_t i = 0; i < head.size(); ++i) {
    if (head[i] == '<') ++depth;
    else if (head[i] == '>') --depth;
    else if (head[i] == ' ' && depth == 0) start = i + 1;
  }
  std::string name = head.substr(start);
  while (!name.empty() && (name[0] == '*' || name[0] == '&')) name.erase(0, 1);
  // Skip the parameter list; a lambda's part ("::<lambda()>") follows it.
  int paren = 0;
  size_t i = open;
  for (; i < s.size(); ++i) {
    if (s[i] == '(') ++paren;
    else if (s[i] == ')' && --paren == 0) break;
  }
  if (i + 1 < s.size()) {
    std::string rest = s.substr(i + 1);
    size_t with = rest.find(" [with");
    if (with != std::string::npos) rest.erase(with);
    // A trailing " const" does not start with "::" and is dropped, while "::<lambda()>" is
    // appended.
    if (rest.rfind("::", 0) == 0) name += rest;
  }
  return name;
}

}  // namespace QEL
