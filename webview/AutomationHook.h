#pragma once

#include <string>

#include "platform/win32/win32.h"

namespace QEL {

class WebView;
struct WebViewConfig;

// Threads: the library is loaded on the constructing thread; the driver is
// created and messages are forwarded on the parent window's thread. Never
// unloaded: it may keep pointers into the process.

// The automation configuration file's two keys, found by text search (the
// file need not be valid JSON). A missing "enabled" leaves it enabled.
struct AutomationConfig {
  std::string dll_path;
  bool enabled = true;
};
AutomationConfig parse_automation_config(const std::string& text);

// The library's path for a "dll_path": an absolute path as it stands; any
// other (a bare name too) inside the configuration file's folder, a leading
// "./" dropped. Never a search-path name.
std::string resolve_automation_library_path(const std::string& config_path, const std::string& dll_path);

// Copies the setting "uiAutomationConfig" (re-read on every call) into the
// record when it is not empty. Any thread.
void ApplyUIAutomationConfigToWebView(WebViewConfig& config);

// The optional outside automation library of one web view. Every failure is
// one log line; the view works on without automation.
class AutomationHook {
 public:
  // Reads the configuration file and loads the library it names.
  void try_load(const std::string& config_path);
  // Creates the driver once and loads its scripts.
  void initialize_if_needed(WebView* view, const std::string& config_path);
  // false without a library or driver, or when the library lacks
  // HandleAutomationMessage or throws.
  bool handle_message(const std::string& message);

  bool loaded() const { return library_ != nullptr; }
  bool has_driver() const { return driver_ != nullptr; }

 private:
  HMODULE library_ = nullptr;
  void* driver_ = nullptr;
};

}  // namespace QEL
