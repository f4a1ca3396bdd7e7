#include "tests/doubles/QelAutomation/QelAutomation.h"

#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "webview/WebView.h"

// What a driver does is read from the automation configuration file it is
// given, beside the keys the web view reads:
//   "driver": "fail" (no driver) or "throw" (CreateAutomationDriver throws)
//   "scripts": [texts]  registered at document start by LoadAllScripts
//   "scripts_result": n  LoadAllScripts answers n instead of the count
//   "handler": true      LoadAllScripts registers the page handler "QELAutomation"

namespace {

struct Driver {
  // Borrowed from the caller, so it must outlive the calls made on this driver.
  QEL::WebView* view = nullptr;
  nlohmann::json config;
  std::string lastError;
};

std::mutex g_lock;
std::string g_calls;                 // guarded by g_lock
QEL::WebView* g_view = nullptr;      // guarded by g_lock
// Drivers live as long as the library, which the view never unloads.
std::vector<std::unique_ptr<Driver>> g_drivers;  // guarded by g_lock

// Takes g_lock itself, so a caller must not already hold it.
void Record(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_calls += line + "\n";
}

nlohmann::json ReadConfig(const char* path) {
  std::ifstream in(path ? path : "");
  std::stringstream text;
  text << in.rdbuf();
  return nlohmann::json::parse(text.str(), nullptr, false);
}

}  // namespace

extern "C" {

void* CreateAutomationDriver(QEL::WebView* view, const char* config_path, void* reserved) {
  // Logged before the mode is looked at, so refused and throwing creations show up too; those two
  // leave g_view and g_drivers untouched.
  Record(std::string("create ") + (config_path ? config_path : "(null)") + " reserved=" + (reserved ? "1" : "0"));
  auto driver = std::make_unique<Driver>(Driver{view, ReadConfig(config_path), {}});
  const std::string mode = driver->config.is_object() ? driver->config.value("driver", "") : "";
  if (mode == "fail") return nullptr;
  if (mode == "throw") throw std::runtime_error("driver exploded");
  std::lock_guard<std::mutex> lock(g_lock);
  g_view = view;
  g_drivers.push_back(std::move(driver));
  // The vector holds pointers, so this address stays valid when later drivers make it grow.
  return g_drivers.back().get();
}

#ifndef QEL_AUTOMATION_WITHOUT_SCRIPTS
int LoadAllScripts(void* handle) {
  Record("load");
  auto* driver = static_cast<Driver*>(handle);
  const nlohmann::json& config = driver->config;
  int loaded = 0;
  if (config.is_object() && config.contains("scripts") && config["scripts"].is_array()) {
    for (const auto& script : config["scripts"]) {
      if (script.is_string() && driver->view->inject_javascript(script.get<std::string>(), QEL::InjectAt::DOCUMENT_START))
        ++loaded;
    }
  }
  if (config.is_object() && config.value("handler", false)) driver->view->add_script_message_handler("QELAutomation");
  // The override comes after the injection. With two scripts and "scripts_result": -1, both are
  // still registered, the answer is -1 and an error text is set.
  if (config.is_object() && config.contains("scripts_result")) {
    driver->lastError = "scripts refused";
    return config["scripts_result"].get<int>();
  }
  return loaded;
}
#endif

#ifndef QEL_AUTOMATION_WITHOUT_ERROR_TEXT
const char* GetDriverLastError(void* handle) {
  Record("error");
  auto* driver = static_cast<Driver*>(handle);
  // The pointer refers to the driver's own string and holds until that text changes.
  return driver->lastError.empty() ? nullptr : driver->lastError.c_str();
}
#endif

#ifndef QEL_AUTOMATION_WITHOUT_MESSAGES
bool HandleAutomationMessage(void* handle, const char* message) {
  Record(std::string("message ") + (message ? message : "(null)"));
  auto* driver = static_cast<Driver*>(handle);
  nlohmann::json m = nlohmann::json::parse(message ? message : "", nullptr, false);
  // Text that does not parse is not an object either, so it is logged above and then answered with
  // false.
  if (!m.is_object() || !m.contains("cmd") || !m["cmd"].is_string()) return false;
  const std::string cmd = m["cmd"].get<std::string>();
  if (cmd == "navigate") {
    bool ok = driver->view->load_url(m.value("url", ""));
    Record(std::string("load_url ") + (ok ? "1" : "0"));
    return ok;
  }
  if (cmd == "eval") {
    bool ok = driver->view->execute_javascript(m.value("script", ""));
    Record(std::string("execute_javascript ") + (ok ? "1" : "0"));
    return ok;
  }
  // "record" succeeds by being logged alone; unknown commands answer false.
  return cmd == "record";
}
#endif

const char* qelAutomationTestCalls() {
  std::lock_guard<std::mutex> lock(g_lock);
  // The static copy keeps the returned pointer valid after the lock is released, but the next call
  // overwrites it.
  static std::string copy;
  copy = g_calls;
  return copy.c_str();
}

QEL::WebView* qelAutomationTestView() {
  std::lock_guard<std::mutex> lock(g_lock);
  return g_view;
}

bool qelAutomationTestLoadUrl(const char* address) {
  // The accessor releases g_lock before the load starts, so a driver call made meanwhile can still
  // write to the log.
  QEL::WebView* view = qelAutomationTestView();
  return view && view->load_url(address ? address : "");
}

void qelAutomationTestReset() {
  std::lock_guard<std::mutex> lock(g_lock);
  // Drivers are kept, so handles given out earlier still work after a reset.
  g_calls.clear();
  g_view = nullptr;
}
}
