/*
 * Hosts the WebView2 engine in a parent window owned by someone else. Creation is a chain of
 * asynchronous steps: initialize asks for the environment, OnEnvironment for the controller, and
 * OnController configures it, hooks the parent's window procedure and reports ready. Calls from
 * the owner travel through Marshal to the parent's thread, while creation and event handlers of
 * the engine come back through Enter, which drops them once the view is gone. Owner callbacks may
 * destroy the view, so code after one touches no member before checking the shared liveness
 * object.
 */
#include "webview/WebViewWindows.h"

// Lock rules of this file: Chains().m guards the subclass chains of parent
// windows; it is never held while a view or a window procedure runs.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <type_traits>
#include <vector>

#include "webview/WebViewGlobals.h"
#include "webview/WebViewUtils.h"
#include "webview/WindowMarshal.h"

namespace QEL {

namespace {

// Holds the newest view on the parent. ParentProc only tests whether the property is there; the
// views it serves come from the chain table.
constexpr char16_t kInstanceProp[] = u"QELWebViewInstance";
// Read once at the start of each wait in execute_javascript, so a new value applies to later calls
// and not to a wait in progress.
std::atomic<DWORD> g_script_timeout_ms{5000};

// An engine handler made from a function; counted like any engine object.
template <class I, class Sig>
class Handler;
// The specialisation splits the signature so that Invoke can be declared with the exact parameters
// of the interface. The function is held by value and lives as long as the engine keeps a
// reference, which may be longer than the view; that is why the view's handlers carry a weak
// liveness pointer beside this.
template <class I, class... A>
class Handler<I, HRESULT(A...)> final : public I {
 public:
  explicit Handler(std::function<HRESULT(A...)> f) : f_(std::move(f)) {}
  HRESULT STDMETHODCALLTYPE Invoke(A... a) override {
    try {
      return f_ ? f_(a...) : S_OK;
    } catch (...) {
      return S_OK;  // nothing crosses into the engine
    }
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (riid == IID_IUnknown) {
      *out = static_cast<IUnknown*>(this);
      AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The count is copied first, because refs_ no longer exists after the delete.
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }

 private:
  std::function<HRESULT(A...)> f_;
  // Starts at zero: the ComRef made in MakeHandler takes the first reference. A raw handler that
  // nobody references would never be freed.
  std::atomic<ULONG> refs_{0};
};

// The argument types are deduced from the interface's own Invoke. type_identity_t keeps the second
// parameter out of deduction, which lets a lambda convert to std::function; deducing from the
// lambda itself would fail to compile.
template <class I, class... A>
ComRef<I> MakeHandler(HRESULT (STDMETHODCALLTYPE I::*)(A...), std::type_identity_t<std::function<HRESULT(A...)>> f) {
  return ComRef<I>(new Handler<I, HRESULT(A...)>(std::move(f)));
}
// Variadic because the preprocessor splits at commas outside parentheses, as in the capture list
// [this, alive]; __VA_ARGS__ puts the lambda back together.
#define QEL_HANDLER(Interface, ...) MakeHandler<Interface>(&Interface::Invoke, __VA_ARGS__)

// Engine text to UTF-8; the engine's buffer is freed.
std::string TakeText(LPWSTR p) {
  // A null pointer gives "". The caller gives up the buffer here and must neither read nor free it
  // afterwards.
  std::string s = WebViewUtils::wide_to_utf8(p);
  if (p) CoTaskMemFree(p);
  return s;
}

// Puts a system error into the Win32 facility, for example 5 becomes 0x80070005 and 1400 (0x578)
// becomes 0x80070578. Zero and values with the top bit set, which already are HRESULTs, pass
// unchanged.
HRESULT Win32ErrorAsHresult(DWORD e) {
  if (static_cast<LONG>(e) <= 0) return static_cast<HRESULT>(e);
  return static_cast<HRESULT>(0x80070000u | (e & 0xFFFFu));
}

}  // namespace

// The views on one parent window, oldest first, and the parent's own
// procedure, restored when the last view leaves.
struct WebViewWindows::SubclassLink {
  HWND parent = nullptr;
  WebViewWindows* view = nullptr;
};

namespace {

struct Chain {
  // The procedure found when the first view arrived. Later views on the same window do not swap
  // again, otherwise ParentProc would be saved as its own predecessor and call itself without end.
  WNDPROC original = nullptr;
  std::vector<WebViewWindows*> views;  // oldest first
};
struct ChainTable {
  std::mutex m;
  std::map<HWND, Chain> chains;  // guarded by m
};
ChainTable& Chains() {
  static ChainTable* t = new ChainTable;  // window procedures may run during exit
  return *t;
}

}  // namespace

WebViewWindows::WebViewWindows(const WebViewConfig& config) : WebViewBase(config) {}

std::unique_ptr<WebView> WebView::create(const WebViewConfig& config) {
  return std::make_unique<WebViewWindows>(config);
}

void WebViewWindows::set_script_timeout_for_testing(DWORD ms) { g_script_timeout_ms = ms; }

// Callers capture locals by reference and read the result right after, so the work must be
// finished when this returns true. On false the destructor does the work itself, and the other
// callers return their result still at false.
bool WebViewWindows::Marshal(const std::function<void()>& work) const {
  return run_on_window_thread(work, parent_);
}

WebViewWindows::~WebViewWindows() {
  // Held by a local pointer, so it outlasts the members. Clearing the flag comes first: a handler
  // that arrives from here on returns from Enter without touching the view.
  auto live = liveness();
  live->alive.store(false);
  // Engine objects belong to the parent's thread and are released there.
  // Inside one of the engine's own handlers (the owner released the view
  // from a callback) the controller is closed once that handler returns.
  auto release = [this, live] {
    // The parent must stop sending messages to this view before its engine objects go.
    Unsubclass();
    {
      std::lock_guard<std::mutex> l(main_queue_lock_);
      main_queue_.clear();  // queued callbacks are never called
    }
    // The objects move into locals so that the closing step depends on nothing in this view. It
    // may run after the destructor has finished, when the members no longer exist.
    ComRef<ICoreWebView2Controller> controller = controller_;
    ComRef<ICoreWebView2> webview = webview_;
    ComRef<ICoreWebView2Environment> environment = environment_;
    controller_.reset();
    webview_.reset();
    environment_.reset();
    auto close = [controller, webview, environment]() mutable {
      if (controller) controller->Close();
      controller.reset();
      webview.reset();
      environment.reset();
    };
    // A depth above zero means an Enter call is still on the stack. Closing the controller now
    // would tear the engine down beneath its own handler, so the step is left for the outermost
    // Enter to run.
    if (live->depth > 0)
      live->after_last = close;
    else
      close();
  };
  // Without a parent, or when its thread cannot be reached, the release still happens, on the
  // calling thread.
  if (!parent_ || !Marshal(release)) release();
}

// The frame around the engine's handlers. A handler captures this, but the pointer is used only
// inside work, after the weak pointer has shown that the view exists. As work may destroy the
// view, the lines after it use only live.
template <class F>
HRESULT WebViewWindows::Enter(const std::weak_ptr<Liveness>& weak, F work) {
  auto live = weak.lock();
  if (!live || !live->alive.load()) return S_OK;
  ++live->depth;
  HRESULT hr = work();
  // Handlers can nest when one of them pumps messages. If the view dies at depth 2, the inner
  // return brings the depth to 1 and does nothing; the outer one reaches 0 and closes the
  // controller.
  if (--live->depth == 0 && live->after_last) {
    // Taken out and cleared before it runs, so a handler raised by the closing itself cannot run
    // it a second time.
    auto after = std::move(live->after_last);
    live->after_last = nullptr;
    after();
  }
  return hr;
}

// True means only that creation was requested; a later failure is reported through CreationFailed.
// Failures inside this call after the parent check raise the same event and also return false,
// while a null parent just returns false, as there is no window to report for.
bool WebViewWindows::initialize(void* parent) {
  QEL_WV_INFO("Initializing Windows WebView");
  parent_ = static_cast<HWND>(parent);
  if (!parent_) {
    QEL_WV_ERROR("Invalid parent window handle provided");
    return false;
  }
  RECT rc{};
  if (!GetClientRect(parent_, &rc)) {
    QEL_WV_ERROR("GetClientRect failed (GetLastError: " + std::to_string(GetLastError()) + ")");
    CreationFailed();
    return false;
  }
  bounds_ = {0, 0, rc.right - rc.left, rc.bottom - rc.top};
  // An empty folder name is passed on as null, which leaves the choice of the data folder to the
  // engine.
  std::u16string folder = WebViewUtils::utf8_to_wide(get_cache_directory());
  std::weak_ptr<Liveness> alive = liveness();
  auto handler = QEL_HANDLER(ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                             [this, alive](HRESULT hr, ICoreWebView2Environment* env) -> HRESULT {
                               return Enter(alive, [&] {
                                 // The result is kept in a local because CreationFailed calls the
                                 // owner, who may release the view before the return.
                                 HRESULT r = OnEnvironment(hr, env);
                                 if (FAILED(r)) CreationFailed();
                                 return r;
                               });
                             });
  HRESULT hr = CreateCoreWebView2EnvironmentWithOptions(nullptr, folder.empty() ? nullptr : folder.c_str(), nullptr,
                                                        handler.get());
  if (FAILED(hr)) {
    QEL_WV_ERROR("Failed to create WebView2 environment (HRESULT: " + format_hresult(hr) + ")");
    CreationFailed();
    return false;
  }
  QEL_WV_INFO("Windows WebView initialization started (async). Use set_ready_callback() to know when ready.");
  return true;
}

void WebViewWindows::CreationFailed() {
  // Nothing retries; the owner hears of it instead of waiting for ready.
  trigger_event_callback(WebViewEvent::NAVIGATION_FAILED, "", parent_);
}

HRESULT WebViewWindows::OnEnvironment(HRESULT hr, ICoreWebView2Environment* env) {
  if (FAILED(hr)) {
    QEL_WV_ERROR("CreateWebView2Environment failed (HRESULT: " + format_hresult(hr) + ")");
    return hr;
  }
  if (!env) {
    QEL_WV_ERROR("CreateWebView2Environment succeeded but env is null (HRESULT: " + format_hresult(hr) + ")");
    return E_FAIL;
  }
  environment_ = ComRef<ICoreWebView2Environment>(env);
  if (!environment_) {
    QEL_WV_ERROR("InitializeWebView2 called with null webview_env_");
    return E_FAIL;
  }
  std::weak_ptr<Liveness> alive = liveness();
  auto handler = QEL_HANDLER(ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                             [this, alive](HRESULT hr2, ICoreWebView2Controller* c) -> HRESULT {
                               return Enter(alive, [&] {
                                 HRESULT r = OnController(hr2, c);
                                 if (FAILED(r)) CreationFailed();
                                 return r;
                               });
                             });
  // Only the request is judged here. If it is refused, the handler in initialize reports the
  // failure; once accepted, the outcome arrives in OnController.
  return environment_->CreateCoreWebView2Controller(parent_, handler.get());
}

HRESULT WebViewWindows::OnController(HRESULT hr, ICoreWebView2Controller* controller) {
  if (FAILED(hr)) {
    QEL_WV_ERROR("CreateCoreWebView2Controller failed (HRESULT: " + format_hresult(hr) + ")");
    return hr;
  }
  if (!controller) {
    QEL_WV_ERROR("CreateCoreWebView2Controller succeeded but controller is null (HRESULT: " + format_hresult(hr) + ")");
    return E_FAIL;
  }
  ComRef<ICoreWebView2> core;
  HRESULT g = controller->get_CoreWebView2(core.put());
  if (FAILED(g) || !core) {
    QEL_WV_ERROR("get_CoreWebView2 failed or returned null (HRESULT: " + format_hresult(g) + ")");
    return FAILED(g) ? g : E_FAIL;
  }
  // Both members are set only after the controller has delivered its web view, so an early failure
  // leaves neither behind and the public calls keep refusing.
  controller_ = ComRef<ICoreWebView2Controller>(controller);
  webview_ = core;
  // Uses the stored rectangle instead of asking the window again, because resize may have changed
  // it while creation was running. The engine wants edges, not sizes: x 10, y 20, 300 by 200
  // becomes 10, 20, 310, 220.
  RECT r{bounds_.x, bounds_.y, bounds_.x + bounds_.width, bounds_.y + bounds_.height};
  HRESULT b = controller_->put_Bounds(r);
  if (FAILED(b)) QEL_WV_ERROR("put_Bounds during init failed (HRESULT: " + format_hresult(b) + ")");
  ApplyBackgroundColor();
  ApplySettings();
  Subscribe();
  // These scripts were collected while no web view existed. They are registered before ready is
  // reported, so they are requested ahead of the first page the owner can load.
  for (const std::string& s : creation_scripts()) {
    webview_->AddScriptToExecuteOnDocumentCreated(
        WebViewUtils::utf8_to_wide(s).c_str(),
        QEL_HANDLER(ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
                    [](HRESULT h, LPCWSTR) -> HRESULT {
                      if (FAILED(h))
                        QEL_WV_ERROR("AddScriptToExecuteOnDocumentCreated callback failed (HRESULT: " +
                                     format_hresult(h) + ")");
                      return S_OK;
                    })
            .get());
  }
  inject_context_menu_handler();
  initialize_automation_if_needed();
  if (!Subclass()) {
    // Read at once, since closing the controller can overwrite the thread's last error.
    DWORD e = GetLastError();
    controller_->Close();
    controller_.reset();
    webview_.reset();
    return Win32ErrorAsHresult(e);
  }
  // Ready is set before the callback so that the owner can already call load_url from inside it.
  // The callback comes last because it may release the view.
  set_ready();
  trigger_ready_callback();
  return S_OK;
}

// Joins the chain of the parent, replacing its window procedure only for the first view. On
// failure it undoes its own swap and leaves the cause in GetLastError, which OnController reads.
bool WebViewWindows::Subclass() {
  ChainTable& t = Chains();
  bool first;
  {
    std::lock_guard<std::mutex> l(t.m);
    first = t.chains.find(parent_) == t.chains.end();
  }
  WNDPROC original = nullptr;
  if (first) {
    // SetWindowLongPtrW returns the previous value, and zero can be a value or a failure. Clearing
    // the last error first makes the two distinguishable.
    SetLastError(0);
    LONG_PTR prev = SetWindowLongPtrW(parent_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&WebViewWindows::ParentProc));
    if (prev == 0 && GetLastError() != 0) {
      QEL_WV_ERROR("SetWindowLongPtr failed (GetLastError: " + std::to_string(GetLastError()) + ")");
      return false;
    }
    original = reinterpret_cast<WNDPROC>(prev);
  }
  // A later view overwrites the property of the one before; Unsubclass hands it back.
  if (!SetPropW(parent_, kInstanceProp, reinterpret_cast<HANDLE>(this))) {
    DWORD e = GetLastError();
    QEL_WV_ERROR("SetPropW failed (GetLastError: " + std::to_string(e) + ")");
    if (first) SetWindowLongPtrW(parent_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(original));
    // Restoring the procedure may have changed the last error, so the saved one is put back for
    // the caller.
    SetLastError(e);
    return false;
  }
  std::lock_guard<std::mutex> l(t.m);
  Chain& c = t.chains[parent_];
  if (first) c.original = original;
  c.views.push_back(this);
  link_ = new SubclassLink{parent_, this};
  return true;
}

void WebViewWindows::Unsubclass() {
  // A null link means this view never joined a chain or has already left it, so a failed creation
  // can be destroyed without special treatment.
  if (!link_) return;
  ChainTable& t = Chains();
  WNDPROC restore = nullptr;
  WebViewWindows* newest = nullptr;
  bool last = false;
  {
    // The chain is changed under the lock, but the window calls wait until it is released, as they
    // can run a window procedure that takes the same lock. With views A and B, B's leaving passes
    // the property to A, and A's leaving restores the original procedure.
    std::lock_guard<std::mutex> l(t.m);
    auto it = t.chains.find(link_->parent);
    if (it != t.chains.end()) {
      auto& v = it->second.views;
      v.erase(std::remove(v.begin(), v.end(), this), v.end());
      if (v.empty()) {
        last = true;
        restore = it->second.original;
        t.chains.erase(it);
      } else {
        newest = v.back();
      }
    }
  }
  // The parent may be destroyed before its views. Then only the table entry is dropped.
  if (IsWindow(link_->parent)) {
    if (last) {
      SetWindowLongPtrW(link_->parent, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(restore));
      RemovePropW(link_->parent, kInstanceProp);
    } else {
      SetPropW(link_->parent, kInstanceProp, reinterpret_cast<HANDLE>(newest));
    }
  }
  delete link_;
  link_ = nullptr;
}

LRESULT CALLBACK WebViewWindows::ParentProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  std::vector<WebViewWindows*> views;
  WNDPROC original = nullptr;
  {
    // The list and the original procedure are copied, so the lock is free while views run. The
    // copy also keeps the original callable at the end if the last view leaves during this
    // message.
    std::lock_guard<std::mutex> l(Chains().m);
    auto it = Chains().chains.find(h);
    if (it != Chains().chains.end()) {
      views = it->second.views;
      original = it->second.original;
    }
  }
  if (views.empty() && !GetPropW(h, kInstanceProp)) return DefWindowProcW(h, msg, wp, lp);
  // Handled before any view is looked at: the message carries the id of a call waiting in the
  // marshalling code, and that call belongs to no particular view in the chain.
  if (msg == kMsgRunWindowThreadCall) {
    handle_window_thread_call(static_cast<std::uint64_t>(lp));
    return 0;
  }
  // Views may be released by what runs here; each is looked up again first.
  auto still_there = [h](WebViewWindows* v) {
    std::lock_guard<std::mutex> l(Chains().m);
    auto it = Chains().chains.find(h);
    return it != Chains().chains.end() &&
           std::find(it->second.views.begin(), it->second.views.end(), v) != it->second.views.end();
  };
  // The message does not say which view posted it, so each view on the parent drains its queue; an
  // empty queue costs nothing.
  if (msg == kMsgRunMainThreadScripts) {
    for (WebViewWindows* v : views)
      if (still_there(v)) v->RunMainThreadQueue();
    return 0;
  }
  // Not consumed: the parent's own procedure must still see its size change.
  if (msg == WM_SIZE) {
    for (WebViewWindows* v : views)
      if (still_there(v)) v->ResizeToParent();
  }
  return original ? CallWindowProcW(original, h, msg, wp, lp) : DefWindowProcW(h, msg, wp, lp);
}

void WebViewWindows::ResizeToParent() {
  if (!controller_ || !parent_) return;
  RECT rc{};
  if (!GetClientRect(parent_, &rc)) {
    QEL_WV_ERROR("GetClientRect failed in handle_parent_resize (GetLastError: " + std::to_string(GetLastError()) + ")");
    return;
  }
  // Fills the whole client area, so a rectangle the owner set through resize lasts only until the
  // parent next changes size.
  resize({0, 0, rc.right - rc.left, rc.bottom - rc.top});
}

void WebViewWindows::ApplySettings() {
  if (!webview_) {
    QEL_WV_ERROR("Cannot configure WebView2 settings: webview_ is null");
    return;
  }
  ComRef<ICoreWebView2Settings> settings;
  HRESULT hr = webview_->get_Settings(settings.put());
  if (FAILED(hr)) {
    QEL_WV_ERROR("Failed to get WebView2 settings interface (HRESULT: " + format_hresult(hr) + ")");
    return;
  }
  if (!settings) {
    QEL_WV_ERROR("get_Settings succeeded but settings is null (HRESULT: " + format_hresult(hr) + ")");
    return;
  }
  // The three switches are independent. One that fails is logged and keeps the engine's value, and
  // the next is still applied.
  const WebViewConfig& c = config();
  hr = settings->put_AreDevToolsEnabled(c.devtools ? TRUE : FALSE);
  if (FAILED(hr))
    QEL_WV_ERROR("Failed to set AreDevToolsEnabled (HRESULT: " + format_hresult(hr) + ")");
  else
    QEL_WV_INFO(std::string("WebView2 dev tools ") + (c.devtools ? "enabled" : "disabled"));
  hr = settings->put_AreDefaultContextMenusEnabled(c.context_menu ? TRUE : FALSE);
  if (FAILED(hr))
    QEL_WV_ERROR("Failed to set AreDefaultContextMenusEnabled (HRESULT: " + format_hresult(hr) + ")");
  else
    QEL_WV_INFO(std::string("WebView2 context menu ") + (c.context_menu ? "enabled" : "disabled"));
  hr = settings->put_IsBuiltInErrorPageEnabled(c.builtin_error_page ? TRUE : FALSE);
  if (FAILED(hr))
    QEL_WV_ERROR("Failed to set IsBuiltInErrorPageEnabled (HRESULT: " + format_hresult(hr) + ")");
  else
    QEL_WV_INFO(std::string("WebView2 built-in error page ") + (c.builtin_error_page ? "enabled" : "disabled"));
}

COREWEBVIEW2_COLOR WebViewWindows::parse_color(const std::string& text) {
  COREWEBVIEW2_COLOR white{255, 255, 255, 255};
  // Only "#" followed by six characters goes on to be parsed; short forms such as "#fff" fall back
  // to white.
  if (text.empty() || text[0] != '#' || text.size() != 7) {
    QEL_WV_WARN("Invalid hex color format: " + text + ", using white as fallback");
    return white;
  }
  std::string digits = text.substr(1);
  char* end = nullptr;
  unsigned long v = std::strtoul(digits.c_str(), &end, 16);
  // strtoul accepts a leading sign and would wrap a negative number into a huge one. The
  // comparison is true when the first sign is also the first character that is not blank, so
  // "#-12345" is refused.
  if (end == digits.c_str() || digits.find_first_of("+-") == digits.find_first_not_of(" \t")) {
    QEL_WV_ERROR("Failed to parse hex color " + text + ": invalid stoul argument, using white as fallback");
    return white;
  }
  // The fields are in the order A, R, G, B, with alpha always opaque. "#336699" gives 0x336699, so
  // R is 0x33 = 51, G is 0x66 = 102 and B is 0x99 = 153.
  COREWEBVIEW2_COLOR c{255, static_cast<BYTE>((v >> 16) & 0xFF), static_cast<BYTE>((v >> 8) & 0xFF),
                       static_cast<BYTE>(v & 0xFF)};
  QEL_WV_DEBUG("Parsed color " + text + " to RGB(" + std::to_string(c.R) + "," + std::to_string(c.G) + "," +
               std::to_string(c.B) + ")");
  return c;
}

void WebViewWindows::ApplyBackgroundColor() {
  if (!controller_) {
    QEL_WV_ERROR("Cannot set background color: webview_controller_ is null");
    return;
  }
  const std::string& text = config().background_color;
  if (text.empty()) {
    QEL_WV_DEBUG("No background color specified, using default");
    return;
  }
  // The colour lives on a later interface that the installed runtime may not offer. That is only a
  // warning, and the view works on with the default background.
  ICoreWebView2Controller2* raw = nullptr;
  HRESULT hr = controller_->QueryInterface(IID_ICoreWebView2Controller2, reinterpret_cast<void**>(&raw));
  if (FAILED(hr)) {
    QEL_WV_WARN("Background color not supported: ICoreWebView2Controller2 interface not available (HRESULT: " +
                format_hresult(hr) + ")");
    return;
  }
  if (!raw) {
    QEL_WV_ERROR("As(ICoreWebView2Controller2) succeeded but controller2 is null (HRESULT: " + format_hresult(hr) + ")");
    return;
  }
  ComRef<ICoreWebView2Controller2> c2(raw);
  raw->Release();  // the query's own reference
  hr = c2->put_DefaultBackgroundColor(parse_color(text));
  if (FAILED(hr))
    QEL_WV_ERROR("Failed to set background color (HRESULT: " + format_hresult(hr) + ")");
  else
    QEL_WV_INFO("Background color set to: " + text);
}

void WebViewWindows::Subscribe() {
  std::weak_ptr<Liveness> alive = liveness();
  // One token is reused and its values are dropped, because these handlers are never removed one
  // by one. After the view's destruction they may still be called, and Enter turns such calls into
  // nothing.
  EventRegistrationToken token;
  webview_->add_NavigationStarting(
      QEL_HANDLER(ICoreWebView2NavigationStartingEventHandler,
                  [this, alive](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* a) -> HRESULT {
                    return Enter(alive, [&] { return OnNavigationStarting(a); });
                  })
          .get(),
      &token);
  webview_->add_NavigationCompleted(
      QEL_HANDLER(ICoreWebView2NavigationCompletedEventHandler,
                  [this, alive](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs* a) -> HRESULT {
                    return Enter(alive, [&] { return OnNavigationCompleted(a); });
                  })
          .get(),
      &token);
  webview_->add_NewWindowRequested(
      QEL_HANDLER(ICoreWebView2NewWindowRequestedEventHandler,
                  [this, alive](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* a) -> HRESULT {
                    return Enter(alive, [&] { return OnNewWindow(a); });
                  })
          .get(),
      &token);
}

HRESULT WebViewWindows::OnNavigationStarting(ICoreWebView2NavigationStartingEventArgs* args) {
  if (!args) {
    QEL_WV_ERROR("NavigationStarting: args is null");
    return S_OK;
  }
  LPWSTR uri = nullptr;
  HRESULT hr = args->get_Uri(&uri);
  if (FAILED(hr) || !uri) {
    if (uri) CoTaskMemFree(uri);
    QEL_WV_ERROR("NavigationStarting: get_Uri failed or returned null (HRESULT: " + format_hresult(hr) + ")");
    return S_OK;
  }
  std::string address = TakeText(uri);
  // The address is stored before the owner is told, so a callback that asks for the current
  // address gets the new one. Nothing here cancels the navigation, whatever the callbacks do.
  set_current_url(address);
  note_navigation_starting(address);
  // Set before the callbacks: one of them may release this view.
  navigating_ = true;
  // A local reference to the liveness object: if the first callback releases the view, it is the
  // one thing that may still be read.
  auto alive = liveness();
  trigger_navigation_callback(address);
  if (!alive->alive.load()) return S_OK;
  trigger_event_callback(WebViewEvent::NAVIGATION_STARTING, address, parent_);
  return S_OK;
}

HRESULT WebViewWindows::OnNavigationCompleted(ICoreWebView2NavigationCompletedEventArgs* args) {
  // Starts as FALSE, so missing arguments or an unreadable status count as a failed navigation and
  // the owner still gets an answer.
  BOOL ok = FALSE;
  if (args) {
    HRESULT hr = args->get_IsSuccess(&ok);
    if (FAILED(hr)) {
      QEL_WV_ERROR("NavigationCompleted: get_IsSuccess failed (HRESULT: " + format_hresult(hr) + ")");
      ok = FALSE;
    }
  }
  navigating_ = false;
  auto alive = liveness();
  if (ok) {
    trigger_event_callback(WebViewEvent::NAVIGATION_COMPLETED, "", parent_);
    if (!alive->alive.load()) return S_OK;
    trigger_load_callback(true, "");
    if (!alive->alive.load()) return S_OK;
    // Registered once: the script applies to every later document.
    if (!keyboard_policy_registered_) {
      keyboard_policy_registered_ = true;
      inject_keyboard_shortcuts_handler();
    }
  } else {
    trigger_event_callback(WebViewEvent::NAVIGATION_FAILED, "", parent_);
    if (!alive->alive.load()) return S_OK;
    trigger_load_callback(false, "Navigation failed");
  }
  return S_OK;
}

// Each path that has arguments marks the request as handled, so the engine opens no window of its
// own. The address goes to the default browser only if launch_default_browser accepts it; an
// "http" link, for instance, is refused and just logged.
HRESULT WebViewWindows::OnNewWindow(ICoreWebView2NewWindowRequestedEventArgs* args) {
  if (!args) {
    QEL_WV_ERROR("NewWindowRequested: args is null");
    return S_OK;
  }
  LPWSTR uri = nullptr;
  HRESULT hr = args->get_Uri(&uri);
  if (FAILED(hr) || !uri) {
    if (uri) CoTaskMemFree(uri);
    QEL_WV_ERROR("NewWindowRequested: get_Uri failed or returned null (HRESULT: " + format_hresult(hr) + ")");
    args->put_Handled(TRUE);  // no second browser window either way
    return S_OK;
  }
  std::string address = TakeText(uri);
  if (!WebViewUtils::launch_default_browser(address))
    QEL_WV_ERROR("Failed to launch default browser for URL: " + address);
  args->put_Handled(TRUE);
  return S_OK;
}

HRESULT WebViewWindows::OnWebMessage(const std::string& name, ICoreWebView2WebMessageReceivedEventArgs* args) {
  if (!args) {
    QEL_WV_ERROR("WebMessageReceived: args is null");
    return S_OK;
  }
  LPWSTR text = nullptr;
  HRESULT hr = args->TryGetWebMessageAsString(&text);
  // Fails when the page posted something other than a string. The owner's callback is still
  // called, with an empty message.
  if (FAILED(hr)) QEL_WV_ERROR("TryGetWebMessageAsString failed (HRESULT: " + format_hresult(hr) + ")");
  std::string message = TakeText(text);
  LPWSTR src = nullptr;
  std::string source = SUCCEEDED(args->get_Source(&src)) ? TakeText(src) : std::string();
  if (src && source.empty()) src = nullptr;
  // The core web view's messages come from its top-level document.
  trigger_script_message_callback(name, message, source, true);
  return S_OK;
}

bool WebViewWindows::load_url(const std::string& address) {
  if (!is_ready() || !webview_) {
    QEL_WV_ERROR("Cannot load URL - WebView not ready or not initialized");
    return false;
  }
  QEL_WV_INFO("Loading URL: " + truncate_for_log(address));
  bool ok = false;
  // A reference of its own keeps the web view alive until the work is done, even if the member is
  // reset meanwhile.
  ComRef<ICoreWebView2> w = webview_;
  Marshal([&, w] {
    // Noted before Navigate, so it is in place when the engine raises NavigationStarting for this
    // address. A true result means the engine accepted the request, not that the page has loaded.
    note_owner_navigation();
    HRESULT hr = w->Navigate(WebViewUtils::utf8_to_wide(address).c_str());
    if (FAILED(hr))
      QEL_WV_ERROR("Failed to navigate to URL: " + truncate_for_log(address) + " (HRESULT: " + format_hresult(hr) + ")");
    else
      ok = true;
  });
  return ok;
}

// The second argument is not used: NavigateToString takes nothing but the text.
bool WebViewWindows::load_html(const std::string& html, const std::string&) {
  if (!is_ready() || !webview_) return false;
  bool ok = false;
  ComRef<ICoreWebView2> w = webview_;
  Marshal([&, w] {
    note_owner_navigation();
    HRESULT hr = w->NavigateToString(WebViewUtils::utf8_to_wide(html).c_str());
    if (FAILED(hr))
      QEL_WV_ERROR("NavigateToString failed (HRESULT: " + format_hresult(hr) + ")");
    else
      ok = true;
  });
  return ok;
}

// Builds one method for each plain engine call. It returns false when the object does not exist
// yet or the call fails; otherwise the call runs on the parent's thread on a copied reference. The
// variables r, ok and hr belong to the macro, so the call text must not use names that clash with
// them.
#define QEL_WV_SIMPLE(op, ref, call, text)                                         \
  bool WebViewWindows::op() {                                                      \
    if (!ref) return false;                                                        \
    bool ok = false;                                                               \
    auto r = ref;                                                                  \
    Marshal([&, r] {                                                               \
      HRESULT hr = r->call;                                                        \
      if (FAILED(hr))                                                              \
        QEL_WV_ERROR(std::string(text " failed (HRESULT: ") + format_hresult(hr) + ")"); \
      else                                                                         \
        ok = true;                                                                 \
    });                                                                            \
    return ok;                                                                     \
  }
QEL_WV_SIMPLE(reload, webview_, Reload(), "Reload")
QEL_WV_SIMPLE(go_back, webview_, GoBack(), "GoBack")
QEL_WV_SIMPLE(go_forward, webview_, GoForward(), "GoForward")
QEL_WV_SIMPLE(stop, webview_, Stop(), "Stop")
QEL_WV_SIMPLE(set_focus, controller_, MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC), "MoveFocus")
#undef QEL_WV_SIMPLE

bool WebViewWindows::resize(const WebViewRect& rect) {
  // Stored even when there is no controller yet: the result is false, but OnController applies the
  // rectangle once the controller exists.
  bounds_ = rect;
  if (!controller_) return false;
  bool ok = false;
  auto c = controller_;
  Marshal([&, c] {
    RECT r{rect.x, rect.y, rect.x + rect.width, rect.y + rect.height};
    HRESULT hr = c->put_Bounds(r);
    if (FAILED(hr))
      QEL_WV_ERROR("put_Bounds failed (HRESULT: " + format_hresult(hr) + ")");
    else
      ok = true;
  });
  return ok;
}

bool WebViewWindows::set_visible(bool visible) {
  // Unlike the bounds, visibility asked for this early is not remembered and has to be set again
  // after ready.
  if (!controller_) return false;
  bool ok = false;
  auto c = controller_;
  Marshal([&, c] {
    HRESULT hr = c->put_IsVisible(visible ? TRUE : FALSE);
    if (FAILED(hr))
      QEL_WV_ERROR("put_IsVisible failed (HRESULT: " + format_hresult(hr) + ")");
    else
      ok = true;
  });
  return ok;
}

bool WebViewWindows::can_go_back() const {
  if (!webview_) return false;
  bool ok = false;
  auto w = webview_;
  Marshal([&, w] {
    BOOL v = FALSE;
    HRESULT hr = w->get_CanGoBack(&v);
    if (FAILED(hr))
      QEL_WV_ERROR("get_CanGoBack failed (HRESULT: " + format_hresult(hr) + ")");
    else
      ok = v == TRUE;
  });
  return ok;
}

bool WebViewWindows::can_go_forward() const {
  if (!webview_) return false;
  bool ok = false;
  auto w = webview_;
  Marshal([&, w] {
    BOOL v = FALSE;
    HRESULT hr = w->get_CanGoForward(&v);
    if (FAILED(hr))
      QEL_WV_ERROR("get_CanGoForward failed (HRESULT: " + format_hresult(hr) + ")");
    else
      ok = v == TRUE;
  });
  return ok;
}

// A document start script runs in documents created later, not in the one on display. At other
// times it runs at once in the current page, waiting for its completion. Before the web view
// exists both kinds are stored and registered during creation, so both then run at document start.
bool WebViewWindows::inject_javascript(const std::string& script, InjectAt at) {
  if (at != InjectAt::DOCUMENT_START) {
    if (webview_) return execute_javascript(script);
    add_creation_script(script);
    return true;
  }
  if (!webview_) {
    QEL_WV_DEBUG("WebView not ready - storing script for later injection");
    add_creation_script(script);
    return true;
  }
  bool ok = false;
  auto w = webview_;
  Marshal([&, w] {
    HRESULT hr = w->AddScriptToExecuteOnDocumentCreated(
        WebViewUtils::utf8_to_wide(script).c_str(),
        QEL_HANDLER(ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
                    [](HRESULT, LPCWSTR) -> HRESULT { return S_OK; })
            .get());
    ok = SUCCEEDED(hr);
  });
  return ok;
}

bool WebViewWindows::add_script_message_handler(const std::string& name) {
  if (!webview_) return false;
  // The base class decides first. If it refuses the name, no engine handler is added.
  if (!WebViewBase::add_script_message_handler(name)) return false;
  bool ok = false;
  auto w = webview_;
  std::weak_ptr<Liveness> alive = liveness();
  Marshal([&, w] {
    EventRegistrationToken token;
    HRESULT hr = w->add_WebMessageReceived(
        QEL_HANDLER(ICoreWebView2WebMessageReceivedEventHandler,
                    [this, alive, name](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* a) -> HRESULT {
                      return Enter(alive, [&] { return OnWebMessage(name, a); });
                    })
            .get(),
        &token);
    if (FAILED(hr))
      QEL_WV_ERROR("add_WebMessageReceived failed (HRESULT: " + format_hresult(hr) + ")");
    else
      ok = true;
  });
  return ok;
}

// Makes an asynchronous engine call look synchronous. The completion arrives through the message
// queue of this very thread, so a plain wait would block what it waits for; instead messages are
// dispatched until the handler has run or the limit has passed. Any handler, timer or owner code
// can therefore run inside this call, and it may even release the view.
bool WebViewWindows::execute_javascript(const std::string& script) {
  if (!webview_) {
    QEL_WV_ERROR("Cannot execute JavaScript - WebView not initialized");
    return false;
  }
  QEL_WV_DEBUG("Executing JavaScript: " + script_for_log(script));
  bool result = false;
  auto w = webview_;
  Marshal([&, w] {
    // Shared with the handler rather than kept on the stack, because after a timeout the script
    // can still finish and the handler then writes here although this call has returned.
    struct State {
      std::mutex m;
      bool completed = false;
      bool succeeded = false;
      HRESULT hr = S_OK;
    };
    auto state = std::make_shared<State>();
    HRESULT hr = w->ExecuteScript(WebViewUtils::utf8_to_wide(script).c_str(),
                                  QEL_HANDLER(ICoreWebView2ExecuteScriptCompletedHandler,
                                              [state](HRESULT h, LPCWSTR) -> HRESULT {
                                                std::lock_guard<std::mutex> l(state->m);
                                                state->hr = h;
                                                state->succeeded = SUCCEEDED(h);
                                                state->completed = true;
                                                return S_OK;
                                              })
                                      .get());
    if (FAILED(hr)) {
      QEL_WV_ERROR("Failed to initiate JavaScript execution (HRESULT: " + format_hresult(hr) + ")");
      return;
    }
    const auto start = std::chrono::steady_clock::now();
    const auto limit = std::chrono::milliseconds(g_script_timeout_ms.load());
    auto done = [&] {
      std::lock_guard<std::mutex> l(state->m);
      return state->completed;
    };
    while (!done()) {
      if (std::chrono::steady_clock::now() - start >= limit) {
        QEL_WV_WARN("JavaScript execution timeout after 5 seconds");
        break;
      }
      MSG msg;
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      }
      // Asked again after dispatching, as that is when the handler usually has run; without it a
      // finished script would still cost a wait of up to 10 ms.
      if (done()) break;
      // Wakes as soon as a message arrives; the bound keeps the deadline checked.
      MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    }
    // A late or failed script both give false; completed tells them apart for the log.
    std::lock_guard<std::mutex> l(state->m);
    result = state->completed && state->succeeded;
    if (!result) {
      if (state->completed)
        QEL_WV_ERROR("JavaScript execution completed but failed (HRESULT: " + format_hresult(state->hr) + ")");
      else
        QEL_WV_ERROR("JavaScript execution did not complete within timeout");
    }
  });
  return result;
}

bool WebViewWindows::execute_javascript_async(const std::string& script, JSCallback callback) {
  if (!is_ready() || !webview_) {
    // Kept until the browser is ready, as the interface promises.
    queue_javascript_until_ready(script, std::move(callback));
    return true;
  }
  bool ok = false;
  auto w = webview_;
  // Moved to shared storage because the handler outlives this call. It captures only the callback
  // and not the view, so it needs no pass through Enter.
  auto cb = std::make_shared<JSCallback>(std::move(callback));
  Marshal([&, w, cb] {
    HRESULT hr = w->ExecuteScript(WebViewUtils::utf8_to_wide(script).c_str(),
                                  QEL_HANDLER(ICoreWebView2ExecuteScriptCompletedHandler,
                                              [cb](HRESULT h, LPCWSTR json) -> HRESULT {
                                                JSResult r;
                                                if (FAILED(h)) {
                                                  QEL_WV_ERROR("ExecuteScript callback failed (HRESULT: " +
                                                               format_hresult(h) + ")");
                                                  r.status = 1;
                                                  r.error = "Script execution failed";
                                                } else {
                                                  // The engine delivers JSON text: "abc" in quotes
                                                  // arrives as plain abc, null as an empty string, and
                                                  // 42.5 stays as it is.
                                                  r.value = WebViewUtils::decode_js_result(
                                                      json ? WebViewUtils::wide_to_utf8(json) : std::string());
                                                }
                                                if (*cb) (*cb)(r);
                                                return S_OK;
                                              })
                                      .get());
    // When the call cannot be started, the caller learns it from the false result.
    if (FAILED(hr))
      QEL_WV_ERROR("ExecuteScript (async) failed to initiate (HRESULT: " + format_hresult(hr) + ")");
    else
      ok = true;
  });
  return ok;
}

bool WebViewWindows::execute_javascript_async_on_main_thread(const std::string& script, JSCallback callback) {
  if (!is_ready() || !webview_) {
    queue_javascript_until_ready(script, std::move(callback));
    return true;
  }
  if (parent_ && GetWindowThreadProcessId(parent_, nullptr) == GetCurrentThreadId()) {
    QEL_WV_DEBUG("Already on main thread, executing JavaScript directly");
    return execute_javascript_async(script, std::move(callback));
  }
  QEL_WV_DEBUG("Queueing JavaScript execution for main thread");
  if (!parent_) {
    QEL_WV_ERROR("No parent window handle for main thread execution");
    return true;
  }
  {
    // The item is stored before the message is posted, so the window procedure is sure to find it.
    // Posting rather than marshalling lets the calling thread continue without waiting for the
    // script.
    std::lock_guard<std::mutex> l(main_queue_lock_);
    main_queue_.push_back(std::make_unique<MainThreadScript>(MainThreadScript{script, std::move(callback)}));
  }
  PostMessageW(parent_, kMsgRunMainThreadScripts, 0, 0);
  return true;
}

void WebViewWindows::RunMainThreadQueue() {
  std::deque<std::unique_ptr<MainThreadScript>> items;
  {
    std::lock_guard<std::mutex> l(main_queue_lock_);
    // Takes the whole queue in one step, so callbacks can add scripts without meeting the lock;
    // those wait for their own message. After three quick posts the first message may run all
    // three scripts, and the other two then find the queue empty.
    items.swap(main_queue_);
  }
  auto alive = liveness();
  for (auto& item : items) {
    // Scripts left over at this point are destroyed with the local queue, and their callbacks are
    // not called.
    if (!alive->alive.load()) return;  // released by an earlier script's callback
    if (item->script.empty()) continue;
    QEL_WV_DEBUG("Executing queued JavaScript on main thread: " + script_for_log(item->script));
    execute_javascript_async(item->script, std::move(item->callback));
  }
}

// Covers three arrangements: the front window contains the parent, it is the root owner of the
// parent, for example when the view sits in an owned dialog, or it is itself a child or owned
// popup of the parent. GetParent returns the owner for a popup, which makes the last walk cover
// both.
bool WebViewWindows::ForegroundBelongsToView() const {
  HWND fg = GetForegroundWindow();
  if (!fg || !parent_) return false;
  for (HWND a = parent_; a; a = GetAncestor(a, GA_PARENT))
    if (a == fg) return true;
  if (GetAncestor(parent_, GA_ROOTOWNER) == fg) return true;
  for (HWND c = GetParent(fg); c; c = GetParent(c))  // a child of the view's window
    if (c == parent_) return true;
  return false;
}

// Types the chord as real key events. Copy gives four: Ctrl down, C down, C up, Ctrl up. Redo adds
// Shift inside Ctrl and gives six. Releasing in reverse order leaves no modifier pressed, and
// sending them in one call keeps other input from falling between them.
void WebViewWindows::SendEditAccelerator(WORD key, bool shift) {
  std::vector<INPUT> in;
  auto add = [&](WORD vk, DWORD flags) {
    INPUT i{};
    i.type = INPUT_KEYBOARD;
    i.ki.wVk = vk;
    i.ki.dwFlags = flags;
    in.push_back(i);
  };
  add(VK_CONTROL, 0);
  if (shift) add(VK_SHIFT, 0);
  add(key, 0);
  add(key, KEYEVENTF_KEYUP);
  if (shift) add(VK_SHIFT, KEYEVENTF_KEYUP);
  add(VK_CONTROL, KEYEVENTF_KEYUP);
  UINT sent = SendInput(static_cast<UINT>(in.size()), in.data(), sizeof(INPUT));
  if (sent < in.size())
    QEL_WV_WARN("SendInput incomplete for edit accelerator (sent " + std::to_string(sent) + ", expected " +
                std::to_string(in.size()) + ", GetLastError=" + std::to_string(GetLastError()) + ")");
}

void WebViewWindows::invoke_content_menu_command(const std::string& id) {
  // The references are taken before the switch of thread and may be null; the work checks them
  // itself, so the log can name the missing one.
  auto w = webview_;
  auto c = controller_;
  Marshal([this, w, c, id] {
    if (!w || !c) {
      QEL_WV_ERROR("WebViewWindows::invoke_content_menu_command aborted id='" + id + "' controller=" +
                   (c ? "set" : "null") + " webview=" + (w ? "set" : "null"));
      return;
    }
    // Judged before the focus move, which may bring this window forward.
    const bool in_front = ForegroundBelongsToView();
    HRESULT hr = c->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
    if (FAILED(hr)) QEL_WV_WARN("MoveFocus before context menu action failed (HRESULT: " + format_hresult(hr) + ")");
    // Reload and the developer tools are engine calls that need no key events, so they work even
    // when another window is in front.
    if (id == "reload") {
      hr = w->Reload();
      if (FAILED(hr)) QEL_WV_ERROR("Reload failed (HRESULT: " + format_hresult(hr) + ")");
      return;
    }
    if (id == "inspect") {
      hr = w->OpenDevToolsWindow();
      if (FAILED(hr)) QEL_WV_ERROR("OpenDevToolsWindow failed (HRESULT: " + format_hresult(hr) + ")");
      return;
    }
    // The letters serve directly as virtual key codes, which equal the capital letters' character
    // codes. The flag adds Shift: redo is Ctrl+Shift+Z, undo the same key without Shift.
    static const std::map<std::string, std::pair<WORD, bool>> chords = {
        {"cut", {'X', false}},  {"copy", {'C', false}}, {"paste", {'V', false}},
        {"undo", {'Z', false}}, {"redo", {'Z', true}},  {"select_all", {'A', false}}};
    auto it = chords.find(id);
    if (it == chords.end()) {
      QEL_WV_WARN("WebViewWindows::invoke_content_menu_command ignored unknown id='" + id + "'");
      return;
    }
    // Keys go to whatever window is in front: only when that is this view's.
    if (!in_front) {
      QEL_WV_WARN("context menu edit: foreground HWND is outside host; SendInput may apply to wrong window");
      return;
    }
    SendEditAccelerator(it->second.first, it->second.second);
  });
}

}  // namespace QEL
