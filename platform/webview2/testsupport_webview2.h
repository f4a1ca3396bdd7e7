#pragma once

// Test-only controls of the WebView2 stand-in: where the browser is, calls
// made to fail, acting on a page as a user would, page screenshots, killing
// a browser, and raw DevTools access. The library never includes this.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/webview2/webview2.h"

namespace qeltest::platform {

// The browser executable. Empty: "chromium" (then "chromium-browser",
// "google-chrome") searched on PATH. A path that does not exist makes
// environment creation fail as with no browser installed.
void SetChromiumPath(const std::string& path);
std::string ChromiumPath();  // the one that would be used now ("" = none)

class ScopedChromiumPath {
 public:
  explicit ScopedChromiumPath(const std::string& path) : old_(ChromiumPathSetting()) { SetChromiumPath(path); }
  ~ScopedChromiumPath() { SetChromiumPath(old_); }
  ScopedChromiumPath(const ScopedChromiumPath&) = delete;
  ScopedChromiumPath& operator=(const ScopedChromiumPath&) = delete;
  static std::string ChromiumPathSetting();

 private:
  std::string old_;
};

// Calls that can be made to fail. A call failing with an HRESULT that is
// not negative succeeds but hands out null (the "succeeded but null"
// branches); for event arguments any value makes the handler get null args.
enum class WebView2Call {
  CreateEnvironment,           // CreateCoreWebView2EnvironmentWithOptions returns hr
  EnvironmentCompleted,        // its completion gets hr (and no environment)
  CreateController,            // CreateCoreWebView2Controller returns hr
  ControllerCompleted,         // its completion gets hr (and no controller)
  GetCoreWebView2,             // get_CoreWebView2
  QueryController2,            // QueryInterface for ICoreWebView2Controller2
  PutDefaultBackgroundColor,
  GetSettings,
  PutSetting,                  // any of the three put_ settings
  PutBounds,
  PutIsVisible,
  MoveFocus,
  Navigate,
  NavigateToString,
  Reload,
  Stop,
  GoBack,
  GoForward,
  GetCanGoBack,                // get_CanGoBack and get_CanGoForward
  ExecuteScript,               // ExecuteScript returns hr, the handler is never called
  ExecuteScriptCompleted,      // the script runs, its completion gets hr and no result
  AddScript,                   // AddScriptToExecuteOnDocumentCreated returns hr
  AddScriptCompleted,          // registered, the completion gets hr
  AddWebMessageReceived,
  OpenDevToolsWindow,
  EventArgsUri,                // get_Uri of navigation-starting and new-window args
  EventArgsIsSuccess,          // get_IsSuccess of navigation-completed args
  TryGetWebMessageAsString,
  NullEventArgs,               // every event handler is invoked with null args
};
// The call fails with hr after succeeding `succeedFirst` times.
void FailWebView2Call(WebView2Call call, HRESULT hr = E_FAIL, int succeedFirst = 0);
void ClearWebView2Faults();

class ScopedWebView2Fault {
 public:
  ScopedWebView2Fault(WebView2Call call, HRESULT hr = E_FAIL, int succeedFirst = 0) {
    FailWebView2Call(call, hr, succeedFirst);
  }
  ~ScopedWebView2Fault() { ClearWebView2Faults(); }
  ScopedWebView2Fault(const ScopedWebView2Fault&) = delete;
  ScopedWebView2Fault& operator=(const ScopedWebView2Fault&) = delete;
};

// Acting on a page (DevTools input events on the view's page). Each waits
// until the browser has taken the event; false when the view is closed or
// the browser did not answer within timeoutMs. Callable from any thread.
bool ClickView(ICoreWebView2* view, int x, int y, uint32_t timeoutMs = 10000);
// Characters typed into the focused element.
bool TypeText(ICoreWebView2* view, const std::string& utf8, uint32_t timeoutMs = 10000);
// A key by its DOM key name ("Enter", "a", "Escape"), with modifiers
// (1 Alt, 2 Ctrl, 4 Meta, 8 Shift), pressed and released.
bool PressKeyInView(ICoreWebView2* view, const std::string& key, int modifiers = 0, uint32_t timeoutMs = 10000);

// A PNG of what the page shows now, written to `path` (folders created).
bool CaptureViewPng(ICoreWebView2* view, const std::string& path, uint32_t timeoutMs = 10000);
// The same for the newest page still alive in this process that can be
// captured (hosts without the view pointer, such as an example host).
bool CaptureNewestViewPng(const std::string& path, uint32_t timeoutMs = 10000);

// The address the page's main frame shows, from the navigation events.
std::string ViewUrl(ICoreWebView2* view);

// The browser process behind a view or an environment (0 when none), and
// killing it (SIGKILL) as a crash would. Pending completions then fail,
// a navigation in progress completes as failed, later calls fail.
int BrowserProcessId(ICoreWebView2* view);
int BrowserProcessId(ICoreWebView2Environment* env);
bool KillBrowser(ICoreWebView2* view);
// Browser processes the stand-in has started and not yet reaped.
int LiveBrowserCount();

// One DevTools command on the view's page session: the "result" object as
// JSON text, or nullopt on an error answer, a closed view or a time-out.
// Callable from any thread; never runs a handler.
std::optional<std::string> SendDevToolsCommand(ICoreWebView2* view, const std::string& method,
                                               const std::string& paramsJson = "{}", uint32_t timeoutMs = 10000);

// A browser launched the way the stand-in launches it, driven directly over
// its pipe: the floor the stand-in's own costs are measured against.
class RawDevToolsBrowser {
 public:
  // Launches the browser with userDataFolder; null when it cannot start.
  static std::unique_ptr<RawDevToolsBrowser> Launch(const std::string& userDataFolder);
  ~RawDevToolsBrowser();  // closes the pipe, kills and reaps the browser
  // Sends a command (on a page session when sessionId is set) and waits for
  // its answer: the "result" JSON text, nullopt on error or time-out.
  std::optional<std::string> Call(const std::string& method, const std::string& paramsJson = "{}",
                                  const std::string& sessionId = "", uint32_t timeoutMs = 10000);
  // Waits for the next event named `method` (received after the last
  // call to WaitEvent for it): its "params" JSON text, or nullopt.
  std::optional<std::string> WaitEvent(const std::string& method, uint32_t timeoutMs = 10000);

  struct Impl;

 private:
  explicit RawDevToolsBrowser(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qeltest::platform
