/*
 * Connects a web view to an optional automation library named in a small configuration file. The
 * settings supply that file's path; try_load reads it, loads the library and keeps its handle;
 * initialize_if_needed creates a driver for the view; handle_message then forwards messages to
 * that driver. The steps are linked by library_ and driver_: a later step does nothing until the
 * earlier one has set its pointer. Failed loads and exceptions from the library are logged and not
 * passed on, so the view goes on without automation.
 */
#include "webview/AutomationHook.h"

#include <exception>

#include "core/runtime/ConfigurationManager.h"
#include "core/runtime/FileUtils.h"
#include "core/runtime/Logger.h"
#include "core/runtime/StringUtils.h"
#include "webview/WebView.h"
#include "webview/WebViewGlobals.h"

namespace QEL {

namespace {

namespace sdk = Tessaron::QELDesktopSDK;

// The library's exports (plain C functions).
using CreateAutomationDriverFn = void* (*)(WebView*, const char*, void*);
using LoadAllScriptsFn = std::int32_t (*)(void*);
using GetDriverLastErrorFn = const char* (*)(void*);
using HandleAutomationMessageFn = bool (*)(void*, const char*);

// The hook's lines carry the names of the web view operations they belong to.
constexpr const char* kLoadPrefix = "QEL::WebViewBase::try_load_automation_dll - ";
constexpr const char* kInitPrefix = "QEL::WebViewBase::initialize_automation_if_needed - ";
constexpr const char* kMessagePrefix = "QEL::WebViewBase::handle_automation_message - ";

// Drops the line when no logger is installed.
void Log(LogLevel level, const char* prefix, const std::string& text) {
  WebViewGlobals& globals = WebViewGlobals::instance();
  if (globals.has_logger()) globals.log(level, prefix + text);
}

// Gives null when the export is missing. The cast is unchecked, so Fn has to match the signature
// the library was built with.
template <typename Fn>
Fn Export(HMODULE library, const char* name) {
  return reinterpret_cast<Fn>(GetProcAddress(library, name));
}

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// "C:\x.dll", "/x" and "\x" count as absolute. "C:x.dll" does not, because no separator follows
// the colon, and it is treated as a relative name.
bool IsAbsolute(const std::string& path) {
  if (path.empty()) return false;
  if (IsSeparator(path[0])) return true;
  return path.size() >= 3 && path[1] == ':' && IsSeparator(path[2]);  // "C:\..."
}

// Where the ":" after `"key"` stands; npos when absent.
size_t ValueStart(const std::string& text, const char* key) {
  // A plain text search: the first place where the quoted key appears counts, at whatever depth it
  // stands.
  size_t k = text.find(std::string("\"") + key + "\"");
  if (k == std::string::npos) return k;
  return text.find(':', k);
}

}  // namespace

// Picks out two values without a JSON parser. From {"enabled": true, "dll_path": "./a.dll"} it
// takes the path "./a.dll" and enabled = true. A key that is absent leaves the default of
// AutomationConfig. Escapes are not decoded, so a doubled backslash stays doubled in dll_path.
AutomationConfig parse_automation_config(const std::string& text) {
  AutomationConfig config;
  size_t colon = ValueStart(text, "dll_path");
  if (colon != std::string::npos) {
    size_t open = text.find('"', colon + 1);
    if (open != std::string::npos) {
      size_t close = text.find('"', open + 1);
      if (close != std::string::npos) config.dll_path = text.substr(open + 1, close - open - 1);
    }
  }
  colon = ValueStart(text, "enabled");
  if (colon != std::string::npos) {
    size_t value = text.find_first_not_of(" \t\n\r", colon + 1);
    // Only the bare word counts: in "enabled": "true" the comparison starts at the quotation mark
    // and gives false. Text that ends early compares as unequal.
    if (value != std::string::npos) config.enabled = text.compare(value, 4, "true") == 0;
  }
  return config;
}

// Relative library names are taken from the configuration file's folder, not from the current one.
// With "/etc/ui/a.json" and "./lib/x.dll" the result is "/etc/ui/lib/x.dll"; with "a.json" and
// "x.dll" it is "./x.dll". Absolute and empty names come back unchanged.
std::string resolve_automation_library_path(const std::string& config_path, const std::string& dll_path) {
  if (dll_path.empty() || IsAbsolute(dll_path)) return dll_path;
  std::string relative = dll_path;
  while (relative.size() >= 2 && relative[0] == '.' && IsSeparator(relative[1])) relative.erase(0, 2);
  size_t sep = config_path.find_last_of("/\\");
  // A configuration file named without a folder lies in the current one;
  // "./" keeps the library's name from being looked up on the search path.
  std::string folder = sep == std::string::npos ? std::string(".") : config_path.substr(0, sep);
  // For a configuration file directly under the root, such as "/a.json", folder is empty and the
  // slash added here restores the root: "/x.dll".
  return folder + "/" + relative;
}

void ApplyUIAutomationConfigToWebView(WebViewConfig& config) {
  sdk::QELString path;
  sdk::ConfigurationManager::GetInstance()->GetString(path, "uiAutomationConfig", sdk::ConfigScope::Global, true, "");
  std::string text = path.ToStdString();
  // An unset setting leaves a path already present in config as it was.
  if (text.empty()) return;
  config.automation_config_path = text;
  QEL_LOG_DEBUG("ApplyUIAutomationConfigToWebView: Automation config path set: %s", text.c_str());
}

void AutomationHook::try_load(const std::string& config_path) {
  std::string text;
  if (!sdk::ReadTextFileUtf8(sdk::Utf8ToWideString(config_path), text)) {
    Log(LogLevel::INFO, kLoadPrefix, "[INFO] Automation config not found: " + config_path);
    return;
  }
  AutomationConfig config;
  try {
    config = parse_automation_config(text);
  } catch (...) {
    Log(LogLevel::ERROR, kLoadPrefix, "[ERROR] Failed to parse automation config");
    return;
  }
  // Checked before dll_path, so a disabled configuration without a path is reported as disabled
  // and not as an error.
  if (!config.enabled) {
    Log(LogLevel::INFO, kLoadPrefix, "[INFO] Automation is disabled in config");
    return;
  }
  if (config.dll_path.empty()) {
    Log(LogLevel::ERROR, kLoadPrefix, "[ERROR] No dll_path specified in automation config");
    return;
  }
  std::u16string full;
  sdk::CanonicalizePath(sdk::Utf8ToWideString(resolve_automation_library_path(config_path, config.dll_path)), full);
  const std::string library_path = sdk::WideToUtf8String(full);
  // Outside code is about to run in the process: say so where it shows.
  Log(LogLevel::WARN, kLoadPrefix, "Loading automation DLL from: " + library_path);
  // A path that is still relative counts as a failed load, because LoadLibraryW would look for it
  // along the system's search order and might pick up a different file of that name.
  HMODULE library = sdk::IsRelativePath(full) ? nullptr : LoadLibraryW(full.c_str());
  if (!library) {
    Log(LogLevel::ERROR, kLoadPrefix, "[ERROR] Failed to load automation DLL: " + library_path);
    return;
  }
  // Only these two exports are required; the error text and message exports are looked up when
  // they are used. library_ is set after both were found, so a library lacking either is freed and
  // the later steps stay inactive.
  if (Export<CreateAutomationDriverFn>(library, "CreateAutomationDriver") &&
      Export<LoadAllScriptsFn>(library, "LoadAllScripts")) {
    library_ = library;
    Log(LogLevel::INFO, kLoadPrefix, "[OK] Automation DLL loaded successfully");
  } else {
    Log(LogLevel::ERROR, kLoadPrefix, "[ERROR] Automation DLL missing required functions");
    FreeLibrary(library);
  }
}

void AutomationHook::initialize_if_needed(WebView* view, const std::string& config_path) {
  // Makes repeated calls harmless: one driver is created and then kept.
  if (!library_ || driver_) return;
  auto create = Export<CreateAutomationDriverFn>(library_, "CreateAutomationDriver");
  auto load_scripts = Export<LoadAllScriptsFn>(library_, "LoadAllScripts");
  auto last_error = Export<GetDriverLastErrorFn>(library_, "GetDriverLastError");
  if (!create || !load_scripts) {
    Log(LogLevel::ERROR, kInitPrefix, "[ERROR] Failed to find automation functions in DLL");
    return;
  }
  Log(LogLevel::INFO, kInitPrefix, "Initializing automation...");
  try {
    void* driver = create(view, config_path.c_str(), nullptr);
    // driver_ is still null here, so a later call tries to create the driver again.
    if (!driver) {
      Log(LogLevel::ERROR, kInitPrefix, "[ERROR] Failed to create automation driver");
      return;
    }
    // Stored before the scripts are loaded, so the driver stays in use even if that fails:
    // messages still reach it, and a later call neither creates a second one nor loads the scripts
    // again.
    driver_ = driver;
    // Negative means failure, 0 means there was nothing to load, and a positive result is the
    // count: 3 is logged as "loaded 3 script(s)".
    std::int32_t n = load_scripts(driver);
    if (n < 0) {
      // The export is optional and may itself return null; both cases end in "Unknown error".
      const char* why = last_error ? last_error(driver) : nullptr;
      Log(LogLevel::ERROR, kInitPrefix,
          std::string("[ERROR] Failed to load automation scripts: ") + (why ? why : "Unknown error"));
    } else if (n == 0) {
      Log(LogLevel::INFO, kInitPrefix, "[INFO] No automation scripts loaded");
    } else {
      Log(LogLevel::INFO, kInitPrefix,
          "[OK] Automation initialized successfully - loaded " + std::to_string(n) + " script(s)");
    }
  } catch (const std::exception& e) {
    Log(LogLevel::ERROR, kInitPrefix, std::string("[ERROR] Automation initialization failed: ") + e.what());
  } catch (...) {
    Log(LogLevel::ERROR, kInitPrefix, "[ERROR] Automation initialization failed with unknown error");
  }
}

// Returns the library's own answer. False also stands for no library, no driver, a missing export
// or an exception, so a caller cannot tell these apart from a message the library declined.
bool AutomationHook::handle_message(const std::string& message) {
  if (!library_ || !driver_) return false;
  auto handle = Export<HandleAutomationMessageFn>(library_, "HandleAutomationMessage");
  if (!handle) {
    Log(LogLevel::ERROR, kMessagePrefix, "Failed to find HandleAutomationMessage function in automation DLL");
    return false;
  }
  try {
    // Passed as a C string, so the library sees the message only up to its first null character.
    return handle(driver_, message.c_str());
  } catch (...) {
    // The library's failure stays on this side of the view.
    Log(LogLevel::ERROR, kMessagePrefix, "HandleAutomationMessage threw");
    return false;
  }
}

}  // namespace QEL
