/*
 * Registers a global logger callback that stores each line under a mutex; the readers lock the
 * same mutex, so logging threads can overlap with a test's checks.
 */
#pragma once

// Test-only: collects the web view layer's log lines for a scope.

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "webview/WebViewGlobals.h"

namespace qeltest {

class WebViewLogCapture {
 public:
  WebViewLogCapture() {
    QEL::set_global_webview_logger([this](QEL::LogLevel level, const std::string& text) {
      std::lock_guard<std::mutex> l(m_);
      lines_.emplace_back(level, text);
    });
  }
  ~WebViewLogCapture() { QEL::clear_global_webview_logger(); }
  // The callback captures `this`, so the object must stay at one address; deleting the copies also
  // rules out moves.
  WebViewLogCapture(const WebViewLogCapture&) = delete;
  WebViewLogCapture& operator=(const WebViewLogCapture&) = delete;

  // Returns a copy, which stays valid after the lock is released.
  std::vector<std::pair<QEL::LogLevel, std::string>> Lines() {
    std::lock_guard<std::mutex> l(m_);
    return lines_;
  }
  // Lines containing `part`, at `level` when given.
  int Count(const std::string& part, int level = -1) {
    // A line containing `part` twice counts once, and an empty `part` matches every line.
    std::lock_guard<std::mutex> l(m_);
    int n = 0;
    for (auto& [lv, t] : lines_)
      if (t.find(part) != std::string::npos && (level < 0 || static_cast<int>(lv) == level)) ++n;
    return n;
  }
  std::string All() {
    std::lock_guard<std::mutex> l(m_);
    std::string s;
    // Level 2 with text "x" becomes "2 x" plus a newline.
    for (auto& [lv, t] : lines_) s += std::to_string(static_cast<int>(lv)) + " " + t + "\n";
    return s;
  }
  void Clear() {
    std::lock_guard<std::mutex> l(m_);
    lines_.clear();
  }

 private:
  std::mutex m_;
  std::vector<std::pair<QEL::LogLevel, std::string>> lines_;
};

}  // namespace qeltest
