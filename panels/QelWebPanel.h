#pragma once

// Lock rules:
// - A panel's own members are used only on the product's UI thread (the
//   thread of its window), except through its ReplyTarget.
// - ReplyTarget::lock guards ReplyTarget::bridge: a worker answering a page
//   request holds it while it sends, and teardown clears the pointer under
//   it before the bridge goes, so the two never overlap.
// - g_replyTargets' lock (in the source) guards the map from dialog id to
//   reply target; it is never held while a reply is sent.
// - QelWebPanelModelessRegistry::lock_ guards panels_; it is never held
//   while a panel runs, shows or is destroyed.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/host/WebDialogs.h"
#include "core/runtime/JsonValue.h"
#include "core/runtime/Singleton.h"
#include "core/runtime/SystemUtils.h"
#include "platform/win32/win32.h"
#include "webview/WebView.h"
#include "webview/WebViewBridge.h"
#include "webview/Window.h"

namespace Tessaron::QELDesktopSDK {

class QelWebPanel;

// The page bridge of a web dialog.
class QelWebPanelBridge : public QEL::WebViewBridge {
 public:
  QelWebPanelBridge(QEL::WebView* view, QelWebPanel* panel);
  int handleMessageFromUI(const std::string& target, const std::string& args, std::string& reply) override;
  void logFromJS(QEL::LogLevel level, const std::string& text) override;
  void log(QEL::LogLevel level, const std::string& text) override;

 private:
  int QueueTask(const std::string& target, const std::string& args);
  int UserAction(const std::string& args);
  QelWebPanel* panel_;
};

// The kinds of window a web dialog can have.
enum class WebDialogWindowKind { Modal, Palette, Framed };

// A web dialog window (modal, palette or framed) showing the product's page.
class QelWebPanel {
 public:
  QelWebPanel();
  ~QelWebPanel();
  QelWebPanel(const QelWebPanel&) = delete;
  QelWebPanel& operator=(const QelWebPanel&) = delete;

  // Shows the dialog described by the dialog data: 0 shown (modal: shown
  // and closed again), 7 not shown. Product UI thread.
  int Show();
  // Closes the dialog (modeless: once the current callback has returned).
  // UI thread.
  void RequestClose();
  void SetOnClosed(std::function<void(QelWebPanel*)> callback) { onClosed_ = std::move(callback); }

  // Answers the page request of a finished task to the dialog `dialogId`;
  // dropped when that dialog is gone or the task lacks "requestId" or
  // "target". Any thread (the worker).
  static void OnAsyncResult(std::uint64_t dialogId, const JsonValue& task, const JsonValue& result);

  // Dialog id queued beside this panel's tasks (never in their JSON).
  std::uint64_t Id() const { return id_; }
  HWND WindowHandle() const { return windowHandle_; }
  QEL::Window* GetWindow() const { return window_.get(); }
  QEL::WebView* GetWebView() const { return webView_.get(); }
  bool IsMovable() const { return movable_; }
  bool IsModal() const { return modal_; }

  // Geometry and kind, pure functions of their inputs.
  static WebDialogWindowKind SelectWindowKind(bool modal, const std::string& type, bool noTitle);
  static double ScaleForDpi(int dpi);
  // Where the window goes: relative to the parent when a position is given,
  // else centred on the parent or, without one, on the work area. False when
  // there is nowhere to centre it.
  static bool ComputePosition(bool positionGiven, int posX, int posY, int width, int height, double scale,
                              const QEL::WebViewRect* parent, const RECT* workArea, int& x, int& y);
  // A requested side clamped to 1..32767 (below 1: `fallback`), then scaled.
  static int ScaledSide(int side, int fallback, double scale);

 private:
  friend class QelWebPanelBridge;
  struct ReplyTarget {
    std::mutex lock;
    QelWebPanelBridge* bridge = nullptr;  // guarded by lock
  };

  void ReadParameters();
  void ComputeScale();
  bool CreateNativeWindow();
  void SetTitle();
  void ApplyPosition();
  void Resize(int width, int height);
  void CreateWebViewDialog();
  void OnWebViewReady();
  void OnNavigationStarting(const std::string& address);
  void Cleanup();
  void SendDialogStateEvent(const char* state, std::int64_t durationMs);
  std::int64_t ElapsedMs() const;
  HWND TargetHandle() const { return windowHandle_ ? windowHandle_ : viewHandle_; }

  std::unique_ptr<QEL::WebView> webView_;
  std::unique_ptr<QelWebPanelBridge> bridge_;
  std::unique_ptr<QEL::Window> window_;
  HWND viewHandle_ = nullptr;
  HWND windowHandle_ = nullptr;
  HWND parentWindow_ = nullptr;
  double scale_ = 1.0;
  QEL::WebViewRect rect_{0, 0, 1200, 800};
  bool modal_ = true;
  bool movable_ = true;
  bool closable_ = true;
  bool noTitle_ = false;
  bool cleanedUp_ = false;
  bool positionGiven_ = false;
  bool closePosted_ = false;
  std::int32_t width_ = 1200;
  std::int32_t height_ = 800;
  std::int32_t posX_ = -1;
  std::int32_t posY_ = -1;
  std::string title_;
  std::string loadUrl_;
  std::string dialogType_;
  std::function<void(QelWebPanel*)> onClosed_;
  JsonValue analyticsData_;
  JsonValue analyticsContext_;
  Deadline requestStopwatch_{0};
  bool opened_ = false;
  std::uint64_t id_ = 0;
  std::shared_ptr<ReplyTarget> replyTarget_;
  std::shared_ptr<bool> life_ = std::make_shared<bool>(true);  // only the panel owns it: a posted close checks it
};

// The modeless dialogs still open. Every use but Shutdown runs on the
// product's UI thread; Shutdown (finalisation) closes each dialog on its
// own window's thread. ("QelWebPanelModelessRegistry", order 120: before
// the services the dialogs' close events use.)
class QelWebPanelModelessRegistry : public Singleton {
 public:
  static QelWebPanelModelessRegistry* GetInstance(int mode = kGetOrCreate);
  // Shows a new modeless dialog from the dialog data; Show's result.
  int ShowModelessDialog();
  void Remove(QelWebPanel* panel);
  size_t Count();
  // Whether `window` is the window of an open dialog. Any thread.
  bool OwnsWindow(HWND window);
  // The open dialog at `index` in order of opening, null past the end. UI thread.
  QelWebPanel* At(size_t index);
  void Shutdown() override;
  // Bound of the wait for a dialog's thread at finalisation.
  void SetCloseTimeoutMs(DWORD ms) { closeTimeoutMs_ = ms; }

 private:
  std::mutex lock_;
  std::vector<std::unique_ptr<QelWebPanel>> panels_;  // guarded by lock_
  DWORD closeTimeoutMs_ = 5000;
};

// ShowModelessDialog on the process-wide registry. UI thread.
int ShowModelessWebDialog();

}  // namespace Tessaron::QELDesktopSDK
