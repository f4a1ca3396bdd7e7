#pragma once

// The automation library's C interface as the web view calls it, plus the
// test-only controls of this double.

namespace QEL {
class WebView;
}

extern "C" {

void* CreateAutomationDriver(QEL::WebView* view, const char* config_path, void* reserved);
int LoadAllScripts(void* driver);
const char* GetDriverLastError(void* driver);
// Messages are JSON objects with "cmd": "navigate" ("url"), "eval"
// ("script"), "record" (kept only). Anything else is recorded and refused.
bool HandleAutomationMessage(void* driver, const char* message);

// Test controls. Every call above is recorded as one line:
//   "create <config path> reserved=<0|1>", "load", "error",
//   "message <text>", and "load_url <ok>", "execute_javascript <ok>" for
//   what a command did to the view.
const char* qelAutomationTestCalls();
// The view the last driver was made for (null before).
QEL::WebView* qelAutomationTestView();
// Navigates that view from the calling thread, through its interface.
bool qelAutomationTestLoadUrl(const char* address);
void qelAutomationTestReset();
}
