#pragma once

#include <string>

#include "platform/win32/win32.h"

namespace QEL {

class WebView;

// The optional outside automation library of one web view. Loaded on the
// constructing thread, driver created and messages forwarded on the parent
// window's thread. Never unloaded: it may keep pointers into the process.
class AutomationHook {
 public:
  // Reads the configuration file and loads the library it names.
  void try_load(const std::string& config_path);
  // Creates the driver once and loads its scripts.
  void initialize_if_needed(WebView* view, const std::string& config_path);
  // false without a library or driver.
  bool handle_message(const std::string& message);

  bool loaded() const { return library_ != nullptr; }

 private:
  HMODULE library_ = nullptr;
  void* driver_ = nullptr;
};

}  // namespace QEL
