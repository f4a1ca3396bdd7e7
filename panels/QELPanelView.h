#pragma once

// A panel of the "Panel" host message: one web view in a parent window (a
// host window, or the panel's own borderless frame), its page bridge, its
// page-message handlers and its offline page.
//
// Lock rules:
// - lock_ guards bridge_ and webView_ against release while a deferred reply,
//   a push or a page request from another thread uses them, and guards
//   handlers_. It is released before a handler or the task handler runs.
// - The offline page and the remembered rectangle are used on the parent
//   window's thread and the thread that drives the panel (the same thread in
//   practice: the product's UI thread); rect_ is guarded by lock_ as well so
//   GetPosition from the panel thread never tears.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/runtime/CallbackRecord.h"
#include "core/runtime/JsonValue.h"
#include "panels/QELFallbackPage.h"
#include "platform/win32/win32.h"
#include "webview/WebView.h"
#include "webview/WebViewBridge.h"
#include "webview/Window.h"

namespace Tessaron::QELDesktopSDK {

class QELPanelView;

// Density rows: {minWidth, minHeight, width, height, maxWidth, maxHeight}.
struct QELPanelSizeRow {
  int minWidth, minHeight, width, height, maxWidth, maxHeight;
};
const std::map<int, QELPanelSizeRow>& GetQELPanelDensityConstraintsTable();
// "low" 0, "medium" 1, "high" 2; -1 otherwise.
int QELPanelDensityFromName(const std::string& name);
// The frame's size and limits from the panel arguments; false for an invalid density.
bool QELPanelGetSizeConstraints(const JsonValue& args, int& minWidth, int& minHeight, int& width, int& height,
                                int& maxWidth, int& maxHeight);
bool QELPanelComputeWindowSize(const JsonValue& args, int& width, int& height, int& minWidth, int& minHeight,
                               int& maxWidth, int& maxHeight);
// A colour name or "#RRGGBB" as a background; "" for the system colour.
std::string ResolvePanelBackgroundColor(const std::string& color);

// How panels make their web views; tests put in their own for a scope.
class IPanelWebViewFactory {
 public:
  virtual ~IPanelWebViewFactory() = default;
  virtual std::unique_ptr<QEL::WebView> Create(const QEL::WebViewConfig& config) = 0;
};
class ScopedPanelWebViewFactory {
 public:
  explicit ScopedPanelWebViewFactory(IPanelWebViewFactory* factory);
  ~ScopedPanelWebViewFactory();
  ScopedPanelWebViewFactory(const ScopedPanelWebViewFactory&) = delete;
  ScopedPanelWebViewFactory& operator=(const ScopedPanelWebViewFactory&) = delete;

 private:
  IPanelWebViewFactory* previous_;
};

// The page bridge of a panel.
class QELPanelBridge : public QEL::WebViewBridge {
 public:
  QELPanelBridge(QEL::WebView* view, QELPanelView* panel) : WebViewBridge(view), panel_(panel) {}
  // Parent window's thread. 1: answered later (or never), 0: reply holds the answer.
  int handleMessageFromUI(const std::string& target, const std::string& args, std::string& reply) override;
  void logFromJS(QEL::LogLevel level, const std::string& text) override;
  void log(QEL::LogLevel level, const std::string& text) override;

 private:
  QELPanelView* panel_;
};

// The borderless palette window of a standalone panel.
class QELPanelFrame {
 public:
  explicit QELPanelFrame(const JsonValue& args);
  ~QELPanelFrame();
  QELPanelFrame(const QELPanelFrame&) = delete;
  QELPanelFrame& operator=(const QELPanelFrame&) = delete;

  bool CreateNativeWindow(const JsonValue& args);
  // Each false without a window. Thread of the panel.
  bool StartDrag();
  bool SetVisible(bool visible);
  bool IsVisible();
  HWND WindowHandle() const { return window_; }
  QEL::Window* GetWindow() const { return object_.get(); }

 private:
  std::int64_t owner_ = 0;
  HWND window_ = nullptr;
  std::unique_ptr<QEL::Window> object_;
};

class QELPanelView {
 public:
  // Page-message handler: gets the request and may change it; 0 ends it.
  using Handler = CallbackRecord;

  QELPanelView(HWND parent, const JsonValue& args);
  virtual ~QELPanelView();
  QELPanelView(const QELPanelView&) = delete;
  QELPanelView& operator=(const QELPanelView&) = delete;

  // false without a web view. Panel thread.
  virtual bool SetVisible(bool visible);
  virtual bool Close();

  // 0 pushed, 7 the push failed, 10 no bridge yet. Any thread.
  int SendMessageToUIInt(const std::string& name, const JsonValue& payload);
  // Page-message dispatch: handlers first, then the UI task handler. Parent
  // window's thread. Returns the handler's or the task handler's code.
  int DispatchFromUI(const std::string& target, JsonValue& request, bool& handled);
  // Answers a finished task's page request; dropped without "requestId" and
  // "target" or without a bridge. Any thread (the worker).
  void ReplyToUI(const JsonValue& task, const JsonValue& result);
  // A set record adds or replaces, an empty one removes. Any thread.
  void AddExternalHandler(const std::string& name, const CallbackRecord& handler);

  // Built-in handlers (request in, code out).
  int FallbackReloadPage(JsonValue* request);
  int OnWebContainerUserAction(JsonValue* request);
  int OnTitlebarMouseDown(JsonValue* request);
  int OnTitlebarMouseUp(JsonValue* request);

  QEL::WebView* GetWebView() const { return webView_.get(); }
  QELPanelFrame* GetFrame() const { return frame_.get(); }
  void SetFrame(std::unique_ptr<QELPanelFrame> frame) { frame_ = std::move(frame); }
  QEL::WebViewRect GetRect();
  void SetRect(const QEL::WebViewRect& rect);
  const std::string& PanelId() const { return panelId_; }
  HWND ParentWindow() const { return parent_; }
  QELFallbackPage& OfflinePage() { return offline_; }
  bool HasHandler(const std::string& name);

  // How page requests that no handler ends reach the task handler (tests
  // record them instead). Called outside the lock.
  using TaskSink = std::function<int(const std::string& target, JsonValue& request, bool queued)>;
  static void SetTaskSinkForTesting(TaskSink sink);

 private:
  void CreateWebView(const JsonValue& args);
  void OnReady(const std::string& address);
  void OnLoad(bool ok, const std::string& error);
  void CloseBridgeAndWebView();
  // Runs the handler `name` with the request; 2 when there is none.
  int RunHandler(const std::string& name, JsonValue& request, bool& found);

  QELFallbackPage offline_;
  HWND parent_ = nullptr;
  std::unique_ptr<QELPanelBridge> bridge_;  // guarded by lock_
  std::unique_ptr<QEL::WebView> webView_;   // guarded by lock_ (release)
  std::string panelId_;
  QEL::WebViewRect rect_{0, 0, 800, 600};  // guarded by lock_
  std::unique_ptr<QELPanelFrame> frame_;
  std::map<std::string, CallbackRecord> handlers_;  // guarded by lock_
  std::recursive_mutex lock_;
  int actionDepth_ = 0;  // parent window's thread only
};

}  // namespace Tessaron::QELDesktopSDK
