#pragma once

// Lock rules:
// - main_queue_lock_ guards main_queue_; it is emptied only on the parent
//   window's thread.
// - Engine references, bounds, navigating_ and the subclass record are
//   written and used on the parent window's thread; other threads only test
//   them for null before marshalling.

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>

#include "platform/webview2/webview2.h"
#include "webview/WebViewBase.h"

namespace QEL {

// A counted reference to an engine object.
template <class T>
class ComRef {
 public:
  ComRef() = default;
  ComRef(T* p) : p_(p) {  // takes a new reference
    if (p_) p_->AddRef();
  }
  ComRef(const ComRef& o) : ComRef(o.p_) {}
  ComRef& operator=(const ComRef& o) {
    ComRef(o).swap(*this);
    return *this;
  }
  ~ComRef() {
    if (p_) p_->Release();
  }
  void swap(ComRef& o) { std::swap(p_, o.p_); }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  void reset() { ComRef().swap(*this); }
  // For out-parameters that hand over a reference.
  T** put() {
    reset();
    return &p_;
  }

 private:
  T* p_ = nullptr;
};

// QEL::WebView over WebView2, hosted in a native parent window.
class WebViewWindows : public WebViewBase {
 public:
  explicit WebViewWindows(const WebViewConfig& config);
  ~WebViewWindows() override;

  bool initialize(void* parent) override;
  bool load_url(const std::string& address) override;
  bool load_html(const std::string& html, const std::string& ignored) override;
  bool reload() override;
  bool go_back() override;
  bool go_forward() override;
  bool stop() override;
  bool execute_javascript(const std::string& script) override;
  bool execute_javascript_async(const std::string& script, JSCallback callback) override;
  bool execute_javascript_async_on_main_thread(const std::string& script, JSCallback callback) override;
  bool inject_javascript(const std::string& script, InjectAt at) override;
  bool add_script_message_handler(const std::string& name) override;
  bool resize(const WebViewRect& rect) override;
  bool set_visible(bool visible) override;
  bool set_focus() override;
  bool can_go_back() const override;
  bool can_go_forward() const override;
  bool is_navigating() override { return navigating_.load(); }
  void invoke_content_menu_command(const std::string& id) override;
  ICoreWebView2Controller* get_native_controller() override { return controller_.get(); }

  // The synchronous script wait; 5000 ms unless a test shortens it. Any thread.
  static void set_script_timeout_for_testing(DWORD ms);

  // Colour text "#RRGGBB" to the engine's colour; white for anything else.
  static COREWEBVIEW2_COLOR parse_color(const std::string& text);

 private:
  struct MainThreadScript {
    std::string script;
    JSCallback callback;
  };
  struct SubclassLink;

  bool Marshal(const std::function<void()>& work) const;
  HRESULT OnEnvironment(HRESULT hr, ICoreWebView2Environment* env);
  HRESULT OnController(HRESULT hr, ICoreWebView2Controller* controller);
  void CreationFailed();
  void ApplySettings();
  void ApplyBackgroundColor();
  void Subscribe();
  bool Subclass();
  void Unsubclass();
  void RunMainThreadQueue();
  void ResizeToParent();
  void SendEditAccelerator(WORD key, bool shift);
  bool ForegroundBelongsToView() const;
  HRESULT OnNavigationStarting(ICoreWebView2NavigationStartingEventArgs* args);
  HRESULT OnNavigationCompleted(ICoreWebView2NavigationCompletedEventArgs* args);
  HRESULT OnNewWindow(ICoreWebView2NewWindowRequestedEventArgs* args);
  HRESULT OnWebMessage(const std::string& name, ICoreWebView2WebMessageReceivedEventArgs* args);
  // Runs an engine handler's work while the view lives; counts the depth so
  // that a release inside it is finished once the outermost handler returns.
  template <class F>
  static HRESULT Enter(const std::weak_ptr<Liveness>& weak, F work);
  static LRESULT CALLBACK ParentProc(HWND h, UINT msg, WPARAM wp, LPARAM lp);

  HWND parent_ = nullptr;
  ComRef<ICoreWebView2Environment> environment_;
  ComRef<ICoreWebView2> webview_;
  ComRef<ICoreWebView2Controller> controller_;
  WebViewRect bounds_;
  std::atomic<bool> navigating_{false};
  std::mutex main_queue_lock_;
  std::deque<std::unique_ptr<MainThreadScript>> main_queue_;  // guarded by main_queue_lock_
  SubclassLink* link_ = nullptr;  // this view's record in the parent's chain
  bool keyboard_policy_registered_ = false;
};

}  // namespace QEL
