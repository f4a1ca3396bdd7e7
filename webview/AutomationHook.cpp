#include "webview/AutomationHook.h"

#include <exception>

#include "core/runtime/FileUtils.h"
#include "core/runtime/StringUtils.h"
#include "webview/WebViewGlobals.h"

namespace QEL {

namespace {

using CreateDriverFn = void* (*)(WebView*, const char*, void*);
using LoadScriptsFn = int (*)(void*);
using LastErrorFn = const char* (*)(void*);
using HandleMessageFn = bool (*)(void*, const char*);

// The value after "key": read by text search, not as JSON.
bool FindValueStart(const std::string& text, const char* key, size_t& pos) {
  size_t k = text.find(std::string("\"") + key + "\"");
  if (k == std::string::npos) return false;
  size_t colon = text.find(':', k);
  if (colon == std::string::npos) return false;
  pos = colon + 1;
  return true;
}

}  // namespace

void AutomationHook::try_load(const std::string& config_path) {
  std::string text;
  if (!Tessaron::QELDesktopSDK::ReadTextFileUtf8(Tessaron::QELDesktopSDK::Utf8ToWideString(config_path), text)) {
    QEL_WV_INFO("[INFO] Automation config not found: " + config_path);
    return;
  }
  std::string dll;
  bool enabled = true;
  try {
    size_t p;
    if (FindValueStart(text, "dll_path", p)) {
      size_t q = text.find('"', p);
      if (q != std::string::npos) {
        size_t e = text.find('"', q + 1);
        if (e != std::string::npos) dll = text.substr(q + 1, e - q - 1);
      }
    }
    if (FindValueStart(text, "enabled", p)) {
      size_t v = text.find_first_not_of(" \t\n\r", p);
      if (v != std::string::npos) enabled = text.compare(v, 4, "true") == 0;
    }
  } catch (...) {
    QEL_WV_ERROR("[ERROR] Failed to parse automation config");
    return;
  }
  if (!enabled) {
    QEL_WV_INFO("[INFO] Automation is disabled in config");
    return;
  }
  if (dll.empty()) {
    QEL_WV_ERROR("[ERROR] No dll_path specified in automation config");
    return;
  }
  if (dll[0] == '.') {
    size_t sep = config_path.find_last_of("/\\");
    if (sep != std::string::npos) dll = config_path.substr(0, sep) + "/" + (dll.size() > 2 ? dll.substr(2) : "");
  }
  QEL_WV_INFO("Loading automation DLL from: " + dll);
  HMODULE m = LoadLibraryW(Tessaron::QELDesktopSDK::Utf8ToWideString(dll).c_str());
  if (!m) {
    QEL_WV_ERROR("[ERROR] Failed to load automation DLL: " + dll);
    return;
  }
  if (GetProcAddress(m, "CreateAutomationDriver") && GetProcAddress(m, "LoadAllScripts")) {
    library_ = m;
    QEL_WV_INFO("[OK] Automation DLL loaded successfully");
  } else {
    QEL_WV_ERROR("[ERROR] Automation DLL missing required functions");
    FreeLibrary(m);
  }
}

void AutomationHook::initialize_if_needed(WebView* view, const std::string& config_path) {
  if (!library_ || driver_) return;
  auto create = reinterpret_cast<CreateDriverFn>(GetProcAddress(library_, "CreateAutomationDriver"));
  auto load = reinterpret_cast<LoadScriptsFn>(GetProcAddress(library_, "LoadAllScripts"));
  auto last = reinterpret_cast<LastErrorFn>(GetProcAddress(library_, "GetDriverLastError"));
  if (!create || !load) {
    QEL_WV_ERROR("[ERROR] Failed to find automation functions in DLL");
    return;
  }
  QEL_WV_INFO("Initializing automation...");
  try {
    void* d = create(view, config_path.c_str(), nullptr);
    if (!d) {
      QEL_WV_ERROR("[ERROR] Failed to create automation driver");
      return;
    }
    driver_ = d;
    int n = load(d);
    if (n < 0) {
      const char* e = last ? last(d) : nullptr;
      QEL_WV_ERROR(std::string("[ERROR] Failed to load automation scripts: ") + (e ? e : "Unknown error"));
    } else if (n == 0) {
      QEL_WV_INFO("[INFO] No automation scripts loaded");
    } else {
      QEL_WV_INFO("[OK] Automation initialized successfully - loaded " + std::to_string(n) + " script(s)");
    }
  } catch (const std::exception& e) {
    QEL_WV_ERROR(std::string("[ERROR] Automation initialization failed: ") + e.what());
  } catch (...) {
    QEL_WV_ERROR("[ERROR] Automation initialization failed with unknown error");
  }
}

bool AutomationHook::handle_message(const std::string& message) {
  if (!library_ || !driver_) return false;
  auto fn = reinterpret_cast<HandleMessageFn>(GetProcAddress(library_, "HandleAutomationMessage"));
  if (!fn) {
    QEL_WV_ERROR("Failed to find HandleAutomationMessage function in automation DLL");
    return false;
  }
  return fn(driver_, message.c_str());
}

}  // namespace QEL
