#pragma once

// Lock rules: lock_ guards every member. The logger is copied under the lock
// and called outside it, so a logger may log or install another logger.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include "webview/WebView.h"

namespace QEL {

using WebViewLogger = std::function<void(LogLevel, const std::string&)>;

// One per process: numbers the web views, remembers each view's browser
// cache folder and holds the web view logger. Any thread.
class WebViewGlobals {
 public:
  static WebViewGlobals& instance();

  // Takes the next id, creates its folder "cache_<id>", remembers it ("" when
  // the folder could not be made) and starts the stale-folder cleanup.
  std::int32_t init_cache();
  // The folder of a view; "" for an unknown id.
  std::string get_cache_directory(std::int32_t id);

  void set_logger(WebViewLogger logger);
  void clear_logger();
  bool has_logger();
  // Calls a copy of the logger; its exceptions are dropped. Without a logger
  // the line is lost.
  void log(LogLevel level, const std::string& text);

  ~WebViewGlobals();

 private:
  WebViewGlobals() = default;
  std::mutex lock_;
  std::unordered_map<std::int32_t, std::string> cache_folders_;  // guarded by lock_
  std::int32_t next_id_ = 1;                                      // guarded by lock_
  WebViewLogger logger_;                                          // guarded by lock_
  bool has_logger_ = false;                                       // guarded by lock_
};

// Installs the logger every web view line goes through. Any thread.
void set_global_webview_logger(WebViewLogger logger);
void clear_global_webview_logger();

void log_debug(const std::string& text);
void log_info(const std::string& text);
void log_warn(const std::string& text);
void log_error(const std::string& text);

// "0x" and eight upper-case hexadecimal digits.
std::string format_hresult(std::int32_t hr);
// The text when at most 100 characters, else its first 100 and "...".
std::string truncate_for_log(const std::string& text);
// A script for a log line: cut as above, with secret values masked.
std::string script_for_log(const std::string& script);

// "QEL::WebViewWindows::load_url" from the compiler's decorated name of the
// logging function ("...::load_url(...)::<lambda()>" keeps the lambda part).
std::string qualified_function_name(const char* decorated);

}  // namespace QEL

// A web view layer line: qualified function name, " - ", the message.
#define QEL_WV_LOG(level, text)                                                                  \
  do {                                                                                           \
    if (::QEL::WebViewGlobals::instance().has_logger())                                          \
      ::QEL::WebViewGlobals::instance().log((level), ::QEL::qualified_function_name(__PRETTY_FUNCTION__) + \
                                                         " - " + (text));                        \
  } while (0)
#define QEL_WV_DEBUG(text) QEL_WV_LOG(::QEL::LogLevel::DEBUG, text)
#define QEL_WV_INFO(text) QEL_WV_LOG(::QEL::LogLevel::INFO, text)
#define QEL_WV_WARN(text) QEL_WV_LOG(::QEL::LogLevel::WARN, text)
#define QEL_WV_ERROR(text) QEL_WV_LOG(::QEL::LogLevel::ERROR, text)
