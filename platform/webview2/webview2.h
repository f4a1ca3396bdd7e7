#pragma once

// WebView2-shaped stand-in: the environment, controller, core web view,
// settings, events and completion handlers the library uses, with WebView2's
// names, HRESULTs and reference counting. Behind it runs headless Chromium
// over its DevTools pipe (one browser per user-data folder, one page per
// controller).
//
// Threads: every object belongs to the thread that created its environment.
// Calls from another thread fail with RPC_E_WRONG_THREAD. Completions and
// events are delivered on that thread from its message queue (while it runs
// GetMessageW / PeekMessageW and DispatchMessageW), never inside the call
// that started them.
//
// Interface ids are this stand-in's own values.

#include <cstdint>
#include <type_traits>

#include "platform/win32/types.h"
#include "platform/win32/user.h"

#define STDMETHODCALLTYPE
#define COM_NO_VTABLE

#ifndef ERROR_INVALID_STATE
#define ERROR_INVALID_STATE 5023L
#endif
#ifndef RPC_E_WRONG_THREAD
#define RPC_E_WRONG_THREAD ((HRESULT)0x8001010EL)
#endif
// Returned by calls on a controller that was closed or whose browser ended.
#define QEL_E_WEBVIEW_CLOSED HRESULT_FROM_WIN32(ERROR_INVALID_STATE)

using IID = GUID;
using REFIID = const IID&;
using PCWSTR = const WCHAR*;
using UINT32 = std::uint32_t;
using UINT64 = std::uint64_t;
using INT64 = std::int64_t;

struct EventRegistrationToken {
  INT64 value;
};

// Text handed out by the stand-in (get_Uri, TryGetWebMessageAsString, ...)
// is allocated with CoTaskMemAlloc; the caller frees it with CoTaskMemFree.
LPVOID CoTaskMemAlloc(SIZE_T size);
void CoTaskMemFree(LPVOID p);

// Reference counting as in COM: AddRef / Release, Release deletes at zero;
// QueryInterface hands out a counted reference or E_NOINTERFACE.
struct COM_NO_VTABLE IUnknown {
  virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) = 0;
  virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
  virtual ULONG STDMETHODCALLTYPE Release() = 0;

 protected:
  ~IUnknown() = default;
};

// The id of an interface type: IidOf<ICoreWebView2Controller2>().
template <typename T>
const IID& IidOf();
#define QEL_DECLARE_IID(T, a, b, c, d0, d1, d2, d3, d4, d5, d6, d7) \
  struct T;                                                         \
  inline constexpr IID IID_##T{a, b, c, {d0, d1, d2, d3, d4, d5, d6, d7}}; \
  template <>                                                       \
  inline const IID& IidOf<T>() {                                    \
    return IID_##T;                                                 \
  }
template <typename T>
void** QelPpvArg(T** pp) {
  return reinterpret_cast<void**>(pp);
}
#define IID_PPV_ARGS(pp) IidOf<std::remove_pointer_t<std::remove_reference_t<decltype(*(pp))>>>(), QelPpvArg(pp)

QEL_DECLARE_IID(IUnknown, 0x00000000, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46)
QEL_DECLARE_IID(ICoreWebView2Environment, 0x51e0e001, 0x57e5, 0x4b0b, 0x9a, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01)
QEL_DECLARE_IID(ICoreWebView2EnvironmentOptions, 0x51e0e001, 0x57e5, 0x4b0b, 0x9a, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02)
QEL_DECLARE_IID(ICoreWebView2Controller, 0x51e0e001, 0x57e5, 0x4b0b, 0x9a, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03)
QEL_DECLARE_IID(ICoreWebView2Controller2, 0x51e0e001, 0x57e5, 0x4b0b, 0x9a, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04)
QEL_DECLARE_IID(ICoreWebView2, 0x51e0e001, 0x57e5, 0x4b0b, 0x9a, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05)
QEL_DECLARE_IID(ICoreWebView2Settings, 0x51e0e001, 0x57e5, 0x4b0b, 0x9a, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x06)
QEL_DECLARE_IID(ICoreWebView2NavigationStartingEventArgs, 0x51e0e001, 0x57e5, 0x4b0b, 0x9a, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07)
QEL_DECLARE_IID(ICoreWebView2NavigationCompletedEventArgs, 0x51e0e001, 0x57e5, 0x4b0b, 0x9a, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08)
QEL_DECLARE_IID(ICoreWebView2NewWindowRequestedEventArgs, 0x51e0e001, 0x57e5, 0x4b0b, 0x9a, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x09)
QEL_DECLARE_IID(ICoreWebView2WebMessageReceivedEventArgs, 0x51e0e001, 0x57e5, 0x4b0b, 0x9a, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0a)
QEL_DECLARE_IID(ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, 0x51e0e001, 0x57e5, 0x4b0b, 0x9a, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0b)
QEL_DECLARE_IID(ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, 0x51e0e001, 0x57e5, 0x4b0b, 0x9a, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0c)
QEL_DECLARE_IID(ICoreWebView2ExecuteScriptCompletedHandler, 0x51e0e001, 0x57e5, 0x4b0b, 0x9a, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0d)
QEL_DECLARE_IID(ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, 0x51e0e001, 0x57e5, 0x4b0b, 0x9a, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0e)
QEL_DECLARE_IID(ICoreWebView2NavigationStartingEventHandler, 0x51e0e001, 0x57e5, 0x4b0b, 0x9a, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0f)
QEL_DECLARE_IID(ICoreWebView2NavigationCompletedEventHandler, 0x51e0e001, 0x57e5, 0x4b0b, 0x9a, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10)
QEL_DECLARE_IID(ICoreWebView2NewWindowRequestedEventHandler, 0x51e0e001, 0x57e5, 0x4b0b, 0x9a, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x11)
QEL_DECLARE_IID(ICoreWebView2WebMessageReceivedEventHandler, 0x51e0e001, 0x57e5, 0x4b0b, 0x9a, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x12)

// Enumerations (values as in WebView2).
enum COREWEBVIEW2_MOVE_FOCUS_REASON {
  COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC = 0,
  COREWEBVIEW2_MOVE_FOCUS_REASON_NEXT = 1,
  COREWEBVIEW2_MOVE_FOCUS_REASON_PREVIOUS = 2,
};

enum COREWEBVIEW2_WEB_ERROR_STATUS {
  COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN = 0,
  COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_COMMON_NAME_IS_INCORRECT = 1,
  COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_EXPIRED = 2,
  COREWEBVIEW2_WEB_ERROR_STATUS_CLIENT_CERTIFICATE_CONTAINS_ERRORS = 3,
  COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_REVOKED = 4,
  COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_IS_INVALID = 5,
  COREWEBVIEW2_WEB_ERROR_STATUS_SERVER_UNREACHABLE = 6,
  COREWEBVIEW2_WEB_ERROR_STATUS_TIMEOUT = 7,
  COREWEBVIEW2_WEB_ERROR_STATUS_ERROR_HTTP_INVALID_SERVER_RESPONSE = 8,
  COREWEBVIEW2_WEB_ERROR_STATUS_CONNECTION_ABORTED = 9,
  COREWEBVIEW2_WEB_ERROR_STATUS_CONNECTION_RESET = 10,
  COREWEBVIEW2_WEB_ERROR_STATUS_DISCONNECTED = 11,
  COREWEBVIEW2_WEB_ERROR_STATUS_CANNOT_CONNECT = 12,
  COREWEBVIEW2_WEB_ERROR_STATUS_HOST_NAME_NOT_RESOLVED = 13,
  COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED = 14,
  COREWEBVIEW2_WEB_ERROR_STATUS_REDIRECT_FAILED = 15,
  COREWEBVIEW2_WEB_ERROR_STATUS_UNEXPECTED_ERROR = 16,
  COREWEBVIEW2_WEB_ERROR_STATUS_VALID_AUTHENTICATION_CREDENTIALS_REQUIRED = 17,
  COREWEBVIEW2_WEB_ERROR_STATUS_VALID_PROXY_AUTHENTICATION_REQUIRED = 18,
};

struct COREWEBVIEW2_COLOR {
  BYTE A;
  BYTE R;
  BYTE G;
  BYTE B;
};

struct ICoreWebView2;
struct ICoreWebView2Controller;
struct ICoreWebView2Environment;

// Completion handlers and event handlers: the caller implements Invoke.
struct COM_NO_VTABLE ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT errorCode, ICoreWebView2Environment* createdEnvironment) = 0;
};
struct COM_NO_VTABLE ICoreWebView2CreateCoreWebView2ControllerCompletedHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT errorCode, ICoreWebView2Controller* createdController) = 0;
};
// resultObjectAsJson: the script's completion value as JSON text ("null"
// for undefined and for a script that threw); null when errorCode fails.
struct COM_NO_VTABLE ICoreWebView2ExecuteScriptCompletedHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT errorCode, LPCWSTR resultObjectAsJson) = 0;
};
struct COM_NO_VTABLE ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT errorCode, LPCWSTR id) = 0;
};

// Event arguments.
struct COM_NO_VTABLE ICoreWebView2NavigationStartingEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* isUserInitiated) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL* isRedirected) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* cancel) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* navigationId) = 0;
};
struct COM_NO_VTABLE ICoreWebView2NavigationCompletedEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL* isSuccess) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_WebErrorStatus(COREWEBVIEW2_WEB_ERROR_STATUS* webErrorStatus) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* navigationId) = 0;
};
// Handled TRUE: no new window opens (the stand-in closes the popup page).
struct COM_NO_VTABLE ICoreWebView2NewWindowRequestedEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Handled(BOOL* handled) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* isUserInitiated) = 0;
};
// get_Source: the address of the document that posted the message.
// TryGetWebMessageAsString fails with E_INVALIDARG when the page posted
// anything but a string; get_WebMessageAsJson always works.
struct COM_NO_VTABLE ICoreWebView2WebMessageReceivedEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* source) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* webMessageAsJson) = 0;
  virtual HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* webMessageAsString) = 0;
};

struct COM_NO_VTABLE ICoreWebView2NavigationStartingEventHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, ICoreWebView2NavigationStartingEventArgs* args) = 0;
};
struct COM_NO_VTABLE ICoreWebView2NavigationCompletedEventHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, ICoreWebView2NavigationCompletedEventArgs* args) = 0;
};
struct COM_NO_VTABLE ICoreWebView2NewWindowRequestedEventHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, ICoreWebView2NewWindowRequestedEventArgs* args) = 0;
};
struct COM_NO_VTABLE ICoreWebView2WebMessageReceivedEventHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, ICoreWebView2WebMessageReceivedEventArgs* args) = 0;
};

// Settings: kept per view. Dev tools and the context menu have no visible
// effect in a headless browser; a disabled built-in error page shows an
// empty page in place of the browser's error page.
struct COM_NO_VTABLE ICoreWebView2Settings : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_AreDevToolsEnabled(BOOL* enabled) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL enabled) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AreDefaultContextMenusEnabled(BOOL* enabled) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL enabled) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsBuiltInErrorPageEnabled(BOOL* enabled) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsBuiltInErrorPageEnabled(BOOL enabled) = 0;
};

// The page. Navigate fails with E_INVALIDARG for an empty or unparsable
// address; NavigateToString with E_INVALIDARG above 2 MB of text. Each
// NavigationStarting is followed by exactly one NavigationCompleted (a
// redirect raises NavigationStarting again for the same navigation id).
struct COM_NO_VTABLE ICoreWebView2 : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) = 0;
  virtual HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) = 0;
  virtual HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR htmlContent) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* eventHandler,
                                                           EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_NavigationStarting(EventRegistrationToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_NavigationCompleted(ICoreWebView2NavigationCompletedEventHandler* eventHandler,
                                                            EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_NavigationCompleted(EventRegistrationToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* eventHandler,
                                                           EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_NewWindowRequested(EventRegistrationToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* handler,
                                                           EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_WebMessageReceived(EventRegistrationToken token) = 0;
  // Scripts run at the start of every later document, in registration order.
  virtual HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR javaScript, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) = 0;
  virtual HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(LPCWSTR id) = 0;
  // handler may be null.
  virtual HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR javaScript,
                                                  ICoreWebView2ExecuteScriptCompletedHandler* handler) = 0;
  virtual HRESULT STDMETHODCALLTYPE Reload() = 0;
  virtual HRESULT STDMETHODCALLTYPE Stop() = 0;
  // Answered from what the navigation events showed, without a round trip.
  virtual HRESULT STDMETHODCALLTYPE get_CanGoBack(BOOL* canGoBack) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CanGoForward(BOOL* canGoForward) = 0;
  virtual HRESULT STDMETHODCALLTYPE GoBack() = 0;
  virtual HRESULT STDMETHODCALLTYPE GoForward() = 0;
  virtual HRESULT STDMETHODCALLTYPE get_DocumentTitle(LPWSTR* title) = 0;
  // No window can open here: succeeds and does nothing.
  virtual HRESULT STDMETHODCALLTYPE OpenDevToolsWindow() = 0;
};

// The browser's place in its parent window: a child window of the virtual
// desktop (class "QelWebView2Host") that keeps the bounds, visibility and
// focus and maps them onto the page (viewport size, focus emulation). Keys
// sent to that window (SendInput while it has the focus) reach the page.
struct COM_NO_VTABLE ICoreWebView2Controller : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* isVisible) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL isVisible) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Bounds(RECT* bounds) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) = 0;
  virtual HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON reason) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* parentWindow) = 0;
  virtual HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() = 0;
  // Closes the page: no handler is called afterwards (pending completions
  // are dropped), later calls fail with QEL_E_WEBVIEW_CLOSED. The browser
  // ends when its last environment and page are released. A browser that
  // dies instead fails pending completions with QEL_E_WEBVIEW_CLOSED and
  // raises one failed NavigationCompleted (status DISCONNECTED).
  virtual HRESULT STDMETHODCALLTYPE Close() = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** coreWebView2) = 0;
};
// Reached through QueryInterface on a controller.
struct COM_NO_VTABLE ICoreWebView2Controller2 : ICoreWebView2Controller {
  virtual HRESULT STDMETHODCALLTYPE get_DefaultBackgroundColor(COREWEBVIEW2_COLOR* backgroundColor) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(COREWEBVIEW2_COLOR backgroundColor) = 0;
};

struct COM_NO_VTABLE ICoreWebView2Environment : IUnknown {
  // parentWindow must be a window; the controller's child window is made
  // on the calling (the environment's) thread.
  virtual HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parentWindow, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR* versionInfo) = 0;
};

// Accepted and not read: the stand-in has no environment options.
struct COM_NO_VTABLE ICoreWebView2EnvironmentOptions : IUnknown {};

// Starts (or joins) the browser for userDataFolder; null or empty means a
// folder of the stand-in's own per process. browserExecutableFolder, when
// given, is the folder holding the "chromium" executable. Returns
// E_POINTER for a null handler, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)
// when no browser is installed; otherwise S_OK, and the handler is invoked
// later on this thread with the outcome (an error HRESULT when the browser
// could not start).
HRESULT CreateCoreWebView2EnvironmentWithOptions(PCWSTR browserExecutableFolder, PCWSTR userDataFolder,
                                                 ICoreWebView2EnvironmentOptions* environmentOptions,
                                                 ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);
// S_OK when a browser is installed (the text is then empty: the version is
// known once an environment runs, get_BrowserVersionString), else
// HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND).
HRESULT GetAvailableCoreWebView2BrowserVersionString(PCWSTR browserExecutableFolder, LPWSTR* versionInfo);
