/*
 * Implements the WebView2 COM interfaces on top of a headless browser driven by DevTools commands,
 * with the controls that tests use on it. CreateCoreWebView2EnvironmentWithOptions gets a browser
 * and hands out an environment, whose controller call makes a PageImpl that is controller and view
 * in one. Calls become DevTools commands; answers and events arrive on the reader thread, are
 * posted to the owner thread's queue and become handler calls there. Start has to create and
 * attach the page target before other page commands make sense, and a navigation's completion
 * waits for the history, with later events held back meanwhile.
 */
#include "platform/webview2/webview2.h"

#include <openssl/evp.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/webview2/devtools_browser.h"
#include "platform/webview2/testsupport_webview2.h"
#include "platform/webview2/thread_queue.h"
#include "platform/webview2/wrl.h"
#include "platform/win32/files.h"
#include "platform/win32/text.h"

// Threads: every object below is used on the thread that created its
// environment; the DevTools reader thread only posts closures to that
// thread's queue. Lock rules: g_faultMutex guards the fault table;
// PageImpl::urlMutex_ guards urlCopy_ (read by the test header from other
// threads). Nothing else is shared between threads.

using Microsoft::WRL::ComPtr;
using qeltest::platform::WebView2Call;
using qel_wv2::DevToolsBrowser;
using qel_wv2::Json;
using qel_wv2::ThreadQueue;

// A size of 0 asks for one byte, so a null result means that memory ran out and nothing else.
LPVOID CoTaskMemAlloc(SIZE_T size) { return std::malloc(size ? size : 1); }
void CoTaskMemFree(LPVOID p) { std::free(p); }

namespace {

// ---- faults ---------------------------------------------------------------

struct Fault {
  HRESULT hr;
  // Calls still to be let through; it counts down to 0, and from then on the call fails until the
  // table is cleared or the entry is replaced.
  int succeedFirst;
};
std::mutex g_faultMutex;
// The map is not freed, so a call made during static destruction still finds it.
auto* g_faults = new std::map<WebView2Call, Fault>();  // guarded by g_faultMutex

// True when `call` is to fail now; *hr is what it fails with.
bool Faulted(WebView2Call call, HRESULT* hr) {
  // With succeedFirst 2, the first two calls take the count to 1 and 0 and pass, and the third and
  // later ones fail. *hr is written just when true is returned, which is why callers may pass an
  // uninitialised HRESULT but must not read it after false.
  std::lock_guard<std::mutex> lock(g_faultMutex);
  auto it = g_faults->find(call);
  if (it == g_faults->end()) return false;
  if (it->second.succeedFirst > 0) {
    --it->second.succeedFirst;
    return false;
  }
  *hr = it->second.hr;
  return true;
}

// ---- text -----------------------------------------------------------------

std::string Utf8(LPCWSTR s) {
  // The length -1 makes the conversion count the terminating zero: "ab" gives n = 3, and the last
  // resize cuts the string to 2. Null and empty input both give an empty string, so a caller that
  // must tell them apart checks the pointer first.
  if (!s || !*s) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, s, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s, -1, out.data(), n, nullptr, nullptr);
  out.resize(static_cast<size_t>(n - 1));
  return out;
}

std::u16string Utf16(const std::string& s) {
  if (s.empty()) return {};
  // The size is passed explicitly, so no terminator is counted and zero characters inside the text
  // survive. Input that cannot be converted (n of 0) gives an empty string.
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::u16string out(static_cast<size_t>(n > 0 ? n : 0), u'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

// Text for an out parameter, freed by the caller with CoTaskMemFree.
HRESULT OutText(const std::u16string& s, LPWSTR* out) {
  // *out is written on success alone; a caller that promises null on failure has to clear it
  // before coming here.
  if (!out) return E_POINTER;
  auto* p = static_cast<LPWSTR>(CoTaskMemAlloc((s.size() + 1) * sizeof(WCHAR)));
  if (!p) return E_OUTOFMEMORY;
  std::copy(s.begin(), s.end(), p);
  p[s.size()] = 0;
  *out = p;
  return S_OK;
}

std::string Base64(const std::string& data) {
  // Every started group of 3 bytes becomes 4 characters, so 4 bytes give 4 * ((4 + 2) / 3) = 8.
  // The extra byte is for the terminating zero that EVP_EncodeBlock writes; the resize removes it
  // again.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string Unbase64(const std::string& text) {
  std::string out(3 * (text.size() / 4) + 3, '\0');
  // EVP_DecodeBlock counts 3 bytes for each 4 characters, padding included, and returns a negative
  // number for malformed text, which becomes an empty string here.
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return {};
  // The padding stands for bytes that are not data: "QQ==" decodes to n = 3 with pad 2, which
  // leaves the single byte "A". The min keeps the subtraction from wrapping around when the text
  // holds more "=" than decoded bytes.
  size_t pad = 0;
  for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) ++pad;
  out.resize(static_cast<size_t>(n) - std::min(pad, static_cast<size_t>(n)));
  return out;
}

// An absolute address: a scheme, then ":".
bool HasScheme(const std::string& url) {
  // The part before the first colon must start with a letter and go on with letters, digits, "+",
  // "-" or ".". So "about:blank" passes, while "example.com/a" (no colon), ":x" and "1a:b" are
  // refused.
  size_t colon = url.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  if (!std::isalpha(static_cast<unsigned char>(url[0]))) return false;
  for (size_t i = 1; i < colon; ++i) {
    char c = url[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  // Raw white space anywhere refuses the whole address, even after a valid scheme: "data:,a b" is
  // not accepted.
  for (char c : url)
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') return false;
  return true;
}

COREWEBVIEW2_WEB_ERROR_STATUS StatusFromNetError(const std::string& e) {
  static const std::map<std::string, COREWEBVIEW2_WEB_ERROR_STATUS> table = {
      {"net::ERR_CONNECTION_REFUSED", COREWEBVIEW2_WEB_ERROR_STATUS_CANNOT_CONNECT},
      {"net::ERR_CONNECTION_FAILED", COREWEBVIEW2_WEB_ERROR_STATUS_CANNOT_CONNECT},
      {"net::ERR_UNSAFE_PORT", COREWEBVIEW2_WEB_ERROR_STATUS_CANNOT_CONNECT},
      {"net::ERR_ADDRESS_UNREACHABLE", COREWEBVIEW2_WEB_ERROR_STATUS_SERVER_UNREACHABLE},
      {"net::ERR_NAME_NOT_RESOLVED", COREWEBVIEW2_WEB_ERROR_STATUS_HOST_NAME_NOT_RESOLVED},
      {"net::ERR_TIMED_OUT", COREWEBVIEW2_WEB_ERROR_STATUS_TIMEOUT},
      {"net::ERR_CONNECTION_TIMED_OUT", COREWEBVIEW2_WEB_ERROR_STATUS_TIMEOUT},
      {"net::ERR_CONNECTION_RESET", COREWEBVIEW2_WEB_ERROR_STATUS_CONNECTION_RESET},
      {"net::ERR_CONNECTION_CLOSED", COREWEBVIEW2_WEB_ERROR_STATUS_CONNECTION_ABORTED},
      {"net::ERR_CONNECTION_ABORTED", COREWEBVIEW2_WEB_ERROR_STATUS_CONNECTION_ABORTED},
      {"net::ERR_EMPTY_RESPONSE", COREWEBVIEW2_WEB_ERROR_STATUS_ERROR_HTTP_INVALID_SERVER_RESPONSE},
      {"net::ERR_INVALID_HTTP_RESPONSE", COREWEBVIEW2_WEB_ERROR_STATUS_ERROR_HTTP_INVALID_SERVER_RESPONSE},
      {"net::ERR_INTERNET_DISCONNECTED", COREWEBVIEW2_WEB_ERROR_STATUS_DISCONNECTED},
      {"net::ERR_ABORTED", COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED},
      {"net::ERR_TOO_MANY_REDIRECTS", COREWEBVIEW2_WEB_ERROR_STATUS_REDIRECT_FAILED},
      {"net::ERR_CERT_COMMON_NAME_INVALID", COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_COMMON_NAME_IS_INCORRECT},
      {"net::ERR_CERT_DATE_INVALID", COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_EXPIRED},
      {"net::ERR_CERT_REVOKED", COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_REVOKED},
  };
  auto it = table.find(e);
  if (it != table.end()) return it->second;
  // Certificate errors without an entry of their own share one status. The test comes after the
  // table lookup, so that an expired or revoked certificate keeps its more exact status.
  if (e.rfind("net::ERR_CERT_", 0) == 0) return COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_IS_INVALID;
  return COREWEBVIEW2_WEB_ERROR_STATUS_UNEXPECTED_ERROR;
}

// An answer of the DevTools pipe as an HRESULT.
HRESULT AnswerResult(const Json& answer) {
  // The error text is compared with the one an ended browser answers with, so callers can tell a
  // lost browser (QEL_E_WEBVIEW_CLOSED) from a command that was refused (E_FAIL).
  if (!answer.contains("error")) return S_OK;
  const Json& e = answer["error"];
  if (e.is_object() && e.value("message", "") == "browser closed") return QEL_E_WEBVIEW_CLOSED;
  return E_FAIL;
}

// The script's value as the JSON text WebView2 hands out.
std::string ScriptResultJson(const Json& answer) {
  // The answer nests two results: the outer one belongs to the command, the inner one describes
  // the script's value. A thrown exception, a function, a symbol, undefined and numbers JSON
  // cannot hold, such as NaN, all come out as "null"; -0 becomes "0", as JSON.stringify gives it.
  // Invalid UTF-8 in a value is replaced rather than making dump throw.
  const Json& r = answer.contains("result") ? answer["result"] : Json::object();
  if (r.contains("exceptionDetails")) return "null";
  const Json& v = r.contains("result") ? r["result"] : Json::object();
  const std::string type = v.value("type", "");
  if (type == "function" || type == "symbol") return "null";
  if (v.contains("value")) return v["value"].dump(-1, ' ', false, Json::error_handler_t::replace);
  if (v.contains("unserializableValue") && v["unserializableValue"] == "-0") return "0";
  return "null";
}

// Reference counting for the small COM objects below. The count starts at 1, so a new object
// already belongs to its creator: it is taken with ComPtr::Attach or handed out through an out
// parameter, without another AddRef.
#define QEL_COM_REFCOUNT                                       \
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; } \
  ULONG STDMETHODCALLTYPE Release() override {                  \
    ULONG n = --refs_;                                          \
    if (n == 0) delete this;                                    \
    return n;                                                   \
  }                                                             \
  std::atomic<ULONG> refs_{1};

// QueryInterface for an object with a single interface. Asking for IUnknown gives the same pointer
// as asking for I, as COM identity requires, and the caller receives a counted reference.
template <typename I>
HRESULT QuerySingle(I* self, REFIID riid, void** object) {
  if (!object) return E_POINTER;
  if (riid == IidOf<IUnknown>() || riid == IidOf<I>()) {
    *object = self;
    self->AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

// ---- event arguments ------------------------------------------------------

// get_Uri of event arguments, with its fault switch.
HRESULT ArgsUri(const std::u16string& uri, LPWSTR* out) {
  // The fault path writes null before returning, so a fault with a success code gives the caller
  // "succeeded, but no address".
  if (!out) return E_POINTER;
  HRESULT hr;
  if (Faulted(WebView2Call::EventArgsUri, &hr)) {
    *out = nullptr;
    return hr;
  }
  return OutText(uri, out);
}

// Handed to the NavigationStarting handlers one after another, so a later handler sees a cancel
// set by an earlier one and may take it back. RaiseStarting reads the flag once all of them have
// run; a put_Cancel made after that has no effect.
class NavigationStartingArgs final : public ICoreWebView2NavigationStartingEventArgs {
 public:
  NavigationStartingArgs(std::u16string uri, bool user, bool redirected, UINT64 id)
      : uri_(std::move(uri)), user_(user), redirected_(redirected), id_(id) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** o) override { return QuerySingle<ICoreWebView2NavigationStartingEventArgs>(this, riid, o); }
  QEL_COM_REFCOUNT
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return ArgsUri(uri_, uri); }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* v) override { return v ? (*v = user_, S_OK) : E_POINTER; }
  HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL* v) override { return v ? (*v = redirected_, S_OK) : E_POINTER; }
  HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* v) override { return v ? (*v = cancel_, S_OK) : E_POINTER; }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL v) override {
    cancel_ = v ? TRUE : FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* v) override { return v ? (*v = id_, S_OK) : E_POINTER; }
  bool cancelled() const { return cancel_; }

 private:
  // Private, so that the object cannot live on the stack or be deleted directly: a handler may
  // have kept a reference, and the last Release has to end it.
  ~NavigationStartingArgs() = default;
  std::u16string uri_;
  BOOL user_, redirected_;
  UINT64 id_;
  BOOL cancel_ = FALSE;
};

class NavigationCompletedArgs final : public ICoreWebView2NavigationCompletedEventArgs {
 public:
  NavigationCompletedArgs(bool ok, COREWEBVIEW2_WEB_ERROR_STATUS status, UINT64 id)
      : ok_(ok), status_(status), id_(id) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** o) override { return QuerySingle<ICoreWebView2NavigationCompletedEventArgs>(this, riid, o); }
  QEL_COM_REFCOUNT
  HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL* v) override {
    if (!v) return E_POINTER;
    HRESULT hr;
    // On a fault *v stays as the caller left it, so a handler that ignores the result reads its
    // own initial value.
    if (Faulted(WebView2Call::EventArgsIsSuccess, &hr)) return hr;
    *v = ok_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_WebErrorStatus(COREWEBVIEW2_WEB_ERROR_STATUS* v) override {
    return v ? (*v = status_, S_OK) : E_POINTER;
  }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* v) override { return v ? (*v = id_, S_OK) : E_POINTER; }

 private:
  ~NavigationCompletedArgs() = default;
  BOOL ok_;
  COREWEBVIEW2_WEB_ERROR_STATUS status_;
  UINT64 id_;
};

class NewWindowRequestedArgs final : public ICoreWebView2NewWindowRequestedEventArgs {
 public:
  NewWindowRequestedArgs(std::u16string uri, bool user) : uri_(std::move(uri)), user_(user) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** o) override { return QuerySingle<ICoreWebView2NewWindowRequestedEventArgs>(this, riid, o); }
  QEL_COM_REFCOUNT
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return ArgsUri(uri_, uri); }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL v) override {
    handled_ = v ? TRUE : FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* v) override { return v ? (*v = handled_, S_OK) : E_POINTER; }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* v) override { return v ? (*v = user_, S_OK) : E_POINTER; }
  // Read by OnWindowOpen after the handlers have run, to decide whether the popup's target is
  // closed.
  bool handled() const { return handled_; }

 private:
  ~NewWindowRequestedArgs() = default;
  std::u16string uri_;
  BOOL user_;
  BOOL handled_ = FALSE;
};

// Holds both forms of one message. json_ is set for every message, while text_ is set just for
// messages that were posted as a string.
class WebMessageArgs final : public ICoreWebView2WebMessageReceivedEventArgs {
 public:
  WebMessageArgs(std::u16string source, std::u16string json, std::optional<std::u16string> text)
      : source_(std::move(source)), json_(std::move(json)), text_(std::move(text)) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** o) override { return QuerySingle<ICoreWebView2WebMessageReceivedEventArgs>(this, riid, o); }
  QEL_COM_REFCOUNT
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* v) override { return OutText(source_, v); }
  HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* v) override { return OutText(json_, v); }
  HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* v) override {
    if (!v) return E_POINTER;
    *v = nullptr;
    HRESULT hr;
    if (Faulted(WebView2Call::TryGetWebMessageAsString, &hr)) return hr;
    // No text means that the page posted something other than a string; the caller is expected to
    // fall back on get_WebMessageAsJson.
    if (!text_) return E_INVALIDARG;
    return OutText(*text_, v);
  }

 private:
  ~WebMessageArgs() = default;
  std::u16string source_, json_;
  std::optional<std::u16string> text_;
};

// ---- settings -------------------------------------------------------------

struct SettingsState {
  BOOL devTools = TRUE;
  BOOL contextMenus = TRUE;
  BOOL errorPage = TRUE;
};

// A view onto the page's SettingsState. get_Settings makes a new object per call, yet they share
// one state, so a change through one shows in the others, and the object stays usable after the
// page has gone.
class Settings final : public ICoreWebView2Settings {
 public:
  explicit Settings(std::shared_ptr<SettingsState> s) : s_(std::move(s)) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** o) override { return QuerySingle<ICoreWebView2Settings>(this, riid, o); }
  QEL_COM_REFCOUNT
  HRESULT STDMETHODCALLTYPE get_AreDevToolsEnabled(BOOL* v) override { return Get(s_->devTools, v); }
  HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL v) override { return Put(s_->devTools, v); }
  HRESULT STDMETHODCALLTYPE get_AreDefaultContextMenusEnabled(BOOL* v) override { return Get(s_->contextMenus, v); }
  HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL v) override { return Put(s_->contextMenus, v); }
  HRESULT STDMETHODCALLTYPE get_IsBuiltInErrorPageEnabled(BOOL* v) override { return Get(s_->errorPage, v); }
  HRESULT STDMETHODCALLTYPE put_IsBuiltInErrorPageEnabled(BOOL v) override { return Put(s_->errorPage, v); }

 private:
  ~Settings() = default;
  static HRESULT Get(BOOL s, BOOL* v) { return v ? (*v = s, S_OK) : E_POINTER; }
  // A fault leaves the stored value unchanged. Any non-zero v is stored as TRUE, so that getters
  // give back 0 or 1.
  static HRESULT Put(BOOL& s, BOOL v) {
    HRESULT hr;
    if (Faulted(WebView2Call::PutSetting, &hr)) return hr;
    s = v ? TRUE : FALSE;
    return S_OK;
  }
  std::shared_ptr<SettingsState> s_;
};

}  // namespace

namespace {

// The same name is spelled out again inside kShim. The two have to agree, or the script finds no
// function under its name and messages are silently dropped.
constexpr const char* kBinding = "__qelWebView2Post";
// Compared with the size in UTF-16 bytes: 1,048,576 characters of two bytes each still fit, one
// more does not.
constexpr size_t kMaxHtmlBytes = 2 * 1024 * 1024;
constexpr const char16_t* kHostClass = u"QelWebView2Host";
// Window property holding a heap-allocated shared_ptr to the page's link. The constructor sets it,
// and HostWindowProc deletes it on WM_NCDESTROY.
constexpr const char16_t* kHostProp = u"QelWebView2Page";

// First document-start script of every page: window.chrome.webview in the
// top document; strings and other values reach the binding told apart.
constexpr const char* kShim = R"JS((() => {
  if (window !== window.top) return;
  const name = "__qelWebView2Post";
  const post = (p) => { const b = globalThis[name]; if (typeof b === "function") b(p); };
  const webview = Object.freeze({
    postMessage(message) {
      if (typeof message === "string") { post("s" + message); return; }
      const json = JSON.stringify(message);
      post("j" + (json === undefined ? "null" : json));
    },
    addEventListener() {},
    removeEventListener() {},
  });
  if (!window.chrome) Object.defineProperty(window, "chrome", { value: {}, configurable: true, writable: true });
  Object.defineProperty(window.chrome, "webview", { value: webview, enumerable: true });
})();)JS";

class EnvImpl;
class PageImpl;

// The page a closure posted from the reader thread is for; null once the
// page is closed or gone.
struct PageLink {
  // Closures hold the link by shared_ptr and not the page, so a waiting closure does not keep a
  // page alive. The pointer is read and cleared on the owner thread, which is why it needs no
  // lock.
  PageImpl* page = nullptr;
};

// Ordered by token. Tokens grow with each registration, so walking the map is walking the handlers
// in the order they were added.
template <typename H>
using HandlerMap = std::map<INT64, ComPtr<H>>;

template <typename H>
HRESULT AddHandler(HandlerMap<H>& map, INT64& next, H* handler, EventRegistrationToken* token) {
  // The counter belongs to the page and is shared by its four events. A token is therefore unique
  // within the page, and passing it to the remove call of another event erases nothing.
  if (!handler || !token) return E_POINTER;
  token->value = next++;
  map[token->value] = handler;
  return S_OK;
}

// Ties one browser to the thread that asked for the environment. Pages copy both pointers and also
// hold the environment, so a page can go on after the caller has released the environment.
class EnvImpl final : public ICoreWebView2Environment {
 public:
  EnvImpl(std::shared_ptr<DevToolsBrowser> b, std::shared_ptr<ThreadQueue> q, std::string version)
      : browser(std::move(b)), queue(std::move(q)), version(std::move(version)) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** o) override { return QuerySingle<ICoreWebView2Environment>(this, riid, o); }
  QEL_COM_REFCOUNT
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parentWindow, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override;
  HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR* v) override { return OutText(Utf16(version), v); }

  std::shared_ptr<DevToolsBrowser> browser;
  std::shared_ptr<ThreadQueue> queue;
  std::string version;

 private:
  ~EnvImpl() = default;
};

// Controller and view are one object with one reference count, so holding either interface keeps
// both. Its life runs from construction through Start to Teardown, which comes from Close, from a
// failed creation or from the last Release. When the browser ends first, the page becomes dead but
// keeps its window and handlers until Teardown.
class PageImpl final : public ICoreWebView2Controller2, public ICoreWebView2 {
 public:
  PageImpl(EnvImpl* env, HWND parent);

  // IUnknown
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override;
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }

  // ICoreWebView2Controller(2)
  HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* v) override;
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL v) override;
  HRESULT STDMETHODCALLTYPE get_Bounds(RECT* r) override;
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT r) override;
  HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON reason) override;
  HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* h) override;
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override { return Usable(); }
  HRESULT STDMETHODCALLTYPE Close() override;
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** v) override;
  HRESULT STDMETHODCALLTYPE get_DefaultBackgroundColor(COREWEBVIEW2_COLOR* c) override;
  HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(COREWEBVIEW2_COLOR c) override;
  void ApplyBackground();

  // ICoreWebView2
  HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** s) override;
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) override;
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override;
  HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR html) override;
  HRESULT STDMETHODCALLTYPE add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* h,
                                                   EventRegistrationToken* t) override {
    // Adding a handler needs a usable page, while the remove calls below do no such check, so a
    // host can still take back its tokens after the view has closed.
    HRESULT hr = Usable();
    return FAILED(hr) ? hr : AddHandler(starting_, nextToken_, h, t);
  }
  HRESULT STDMETHODCALLTYPE remove_NavigationStarting(EventRegistrationToken t) override {
    starting_.erase(t.value);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_NavigationCompleted(ICoreWebView2NavigationCompletedEventHandler* h,
                                                    EventRegistrationToken* t) override {
    HRESULT hr = Usable();
    return FAILED(hr) ? hr : AddHandler(completed_, nextToken_, h, t);
  }
  HRESULT STDMETHODCALLTYPE remove_NavigationCompleted(EventRegistrationToken t) override {
    completed_.erase(t.value);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* h,
                                                   EventRegistrationToken* t) override {
    HRESULT hr = Usable();
    return FAILED(hr) ? hr : AddHandler(newWindow_, nextToken_, h, t);
  }
  HRESULT STDMETHODCALLTYPE remove_NewWindowRequested(EventRegistrationToken t) override {
    newWindow_.erase(t.value);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* h,
                                                   EventRegistrationToken* t) override {
    // Unlike the other three add calls, this one has a fault switch, hence Check instead of
    // Usable.
    HRESULT hr = Check(WebView2Call::AddWebMessageReceived);
    return FAILED(hr) ? hr : AddHandler(messages_, nextToken_, h, t);
  }
  HRESULT STDMETHODCALLTYPE remove_WebMessageReceived(EventRegistrationToken t) override {
    messages_.erase(t.value);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR js, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) override;
  HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(LPCWSTR id) override;
  HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR js, ICoreWebView2ExecuteScriptCompletedHandler* handler) override;
  HRESULT STDMETHODCALLTYPE Reload() override;
  HRESULT STDMETHODCALLTYPE Stop() override;
  HRESULT STDMETHODCALLTYPE get_CanGoBack(BOOL* v) override;
  HRESULT STDMETHODCALLTYPE get_CanGoForward(BOOL* v) override;
  HRESULT STDMETHODCALLTYPE GoBack() override { return GoBy(-1, WebView2Call::GoBack); }
  HRESULT STDMETHODCALLTYPE GoForward() override { return GoBy(1, WebView2Call::GoForward); }
  HRESULT STDMETHODCALLTYPE get_DocumentTitle(LPWSTR* title) override;
  HRESULT STDMETHODCALLTYPE OpenDevToolsWindow() override {
    return Check(WebView2Call::OpenDevToolsWindow);
  }

  // Creation: the page target, its session and its set-up; the handler
  // hears the outcome later on this thread.
  void Start(ComPtr<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler> handler);

  // Host window messages (keys, focus).
  LRESULT HostMessage(HWND h, UINT msg, WPARAM w, LPARAM l);

  // For the test header (any thread).
  std::shared_ptr<DevToolsBrowser> browser() const { return browser_; }
  const std::string& sessionId() const { return sessionId_; }
  // Returns a copy made under the lock, because SetUrl may change the string on the owner thread
  // at any moment.
  std::string UrlCopy() {
    std::lock_guard<std::mutex> lock(urlMutex_);
    return urlCopy_;
  }

 private:
  // The main-frame navigation in progress. It exists from its start event until
  // CompleteNavigation, so an empty nav_ means that late events about it have nothing left to
  // complete.
  struct Navigation {
    UINT64 id = 0;
    // For a document load DevTools uses the loader id as the request id as well, which is how
    // network events are matched to this navigation.
    std::string loaderId;
    std::string url;
    // Set once the new document has replaced the old one. A load event that comes before that
    // belongs to the previous document.
    bool committed = false;
    // Stays 0 when no response was seen, as with data: addresses; 0 is below 400 and so counts as
    // success.
    int httpStatus = 0;
    bool failed = false;
    COREWEBVIEW2_WEB_ERROR_STATUS status = COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN;
  };

  ~PageImpl();
  HRESULT Usable() const;
  // Usable, then the call's fault switch.
  HRESULT Check(WebView2Call call) const {
    // The order matters: a wrong thread or a closed view is reported first and does not use up one
    // of the fault's succeedFirst calls. A fault whose code is not negative leaves the result a
    // success, and the caller then carries on as usual.
    HRESULT hr = Usable();
    if (SUCCEEDED(hr) && Faulted(call, &hr)) return hr;
    return hr;
  }
  // Invokes every handler of an event in registration order; false when a
  // handler closed the view.
  template <typename H, typename A>
  bool Raise(const HandlerMap<H>& map, A* args) {
    HRESULT ignored;
    // Asked once per event and not once per handler, so all handlers of one event get the same
    // kind of arguments.
    const bool nullArgs = Faulted(WebView2Call::NullEventArgs, &ignored);
    // The handlers are copied first, because one may add or remove handlers, or close the view and
    // so empty the map, while the loop runs. A handler removed by an earlier one in the same round
    // is still called. After a false return the caller has to leave the page's state alone.
    std::vector<ComPtr<H>> hs;
    for (auto& [t, h] : map) hs.push_back(h);
    for (auto& h : hs) {
      h->Invoke(static_cast<ICoreWebView2*>(this), nullArgs ? nullptr : args);
      if (closed_) return false;
    }
    return true;
  }
  bool SendOnSession(const std::string& method, const Json& params,
                     std::function<void(PageImpl*, const Json&)> onAnswer = nullptr);
  void FailCreation(HRESULT hr);
  void Teardown();
  HRESULT GoBy(int delta, WebView2Call call);

  void OnEvent(const std::string& method, const Json& params);
  void HandleEvent(const std::string& method, const Json& params);
  void OnBrowserEvent(const std::string& method, const Json& params);
  void OnBrowserDied();
  void OnStartedNavigating(const Json& params);
  void RaiseStarting(const std::string& url, bool redirected);
  void FailNavigation(COREWEBVIEW2_WEB_ERROR_STATUS status);
  void CompleteNavigation(bool ok, COREWEBVIEW2_WEB_ERROR_STATUS status);
  void RaiseCompleted(bool ok, COREWEBVIEW2_WEB_ERROR_STATUS status, UINT64 id);
  void OnWindowOpen(const Json& params);
  void OnPopupTarget(const std::string& targetId);
  void OnBinding(const Json& params);
  void SetUrl(const std::string& url);
  void SendKey(const char* type, WPARAM vk, const std::string& text);

  std::atomic<ULONG> refs_{1};
  ComPtr<EnvImpl> env_;
  std::shared_ptr<DevToolsBrowser> browser_;
  std::shared_ptr<ThreadQueue> queue_;
  // Shared with the host window's property and with posted closures; Teardown clears the pointer
  // in it for all of them at once.
  std::shared_ptr<PageLink> link_;
  HWND parent_ = nullptr;
  HWND host_ = nullptr;
  RECT bounds_{};
  BOOL visible_ = TRUE;
  COREWEBVIEW2_COLOR background_{255, 255, 255, 255};
  bool backgroundSet_ = false;  // the override goes again with each new document
  std::shared_ptr<SettingsState> settings_ = std::make_shared<SettingsState>();
  // Both are empty until Start has heard the answers. The target id also serves as the main
  // frame's id in the event handling below.
  std::string targetId_, sessionId_;
  // closed_ is set by Teardown and is final. dead_ means that the browser or the session ended
  // first; calls are refused, but Teardown still has to follow to destroy the window and remove
  // the listeners.
  bool created_ = false, closed_ = false, dead_ = false;

  INT64 nextToken_ = 1;
  HandlerMap<ICoreWebView2NavigationStartingEventHandler> starting_;
  HandlerMap<ICoreWebView2NavigationCompletedEventHandler> completed_;
  HandlerMap<ICoreWebView2NewWindowRequestedEventHandler> newWindow_;
  HandlerMap<ICoreWebView2WebMessageReceivedEventHandler> messages_;
  // One counter for both maps of waiting completions. An entry is erased before its handler is
  // called by an answer, so a completion is not delivered twice.
  long long nextCall_ = 1;
  std::map<long long, ComPtr<ICoreWebView2ExecuteScriptCompletedHandler>> scripts_;
  std::map<long long, ComPtr<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>> addScripts_;

  std::optional<Navigation> nav_;
  // The last id given out; the first navigation gets 1. Redirects keep the id of their navigation.
  UINT64 navIds_ = 0;
  // Events wait while a completion waits for the history it reports.
  bool gate_ = false;
  // Events that came while gate_ was up, in order of arrival. The history answer that lowers the
  // gate replays them.
  std::deque<std::pair<std::string, Json>> held_;
  std::string mainUrl_, title_;
  // errorPage_ says that the browser shows its own error document. ownReload_ marks a reload asked
  // for through Reload, to tell it from one the browser starts by itself on such a page.
  bool errorPage_ = false, ownReload_ = false;
  // Pairs of entry id and address as of the last history answer. Going back or forward is decided
  // from this copy without asking the browser; the index is -1 until a first answer has come.
  std::vector<std::pair<int, std::string>> history_;
  int historyIndex_ = -1;
  std::map<int, std::string> contexts_;  // execution context id -> frame id
  // A popup is announced twice, by the window-open event and by its new target, in either order.
  // These counters hold decisions whose target has not come yet; unclaimedPopups_ holds targets
  // whose decision has not come yet.
  int popupsToClose_ = 0, popupsToKeep_ = 0;
  std::deque<std::string> unclaimedPopups_;
  // Held modifier keys as DevTools counts them: 1 Alt, 2 Ctrl, 8 Shift. Ctrl with Shift is 10.
  int modifiers_ = 0;

  std::mutex urlMutex_;
  std::string urlCopy_;  // guarded by urlMutex_
};

// Passes messages on to the page for as long as the link points to one. The property is set after
// CreateWindowExW returns, so messages sent during creation find no link and get the default
// handling.
LRESULT HostWindowProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
  auto* link = static_cast<std::shared_ptr<PageLink>*>(GetPropW(h, kHostProp));
  if (msg == WM_NCDESTROY && link) {
    RemovePropW(h, kHostProp);
    delete link;
    return DefWindowProcW(h, msg, w, l);
  }
  if (link && (*link)->page) {
    // A message may lead to host code that closes and releases the view; the reference keeps the
    // object alive until HostMessage has returned.
    ComPtr<PageImpl> keep((*link)->page);
    return keep->HostMessage(h, msg, w, l);
  }
  return DefWindowProcW(h, msg, w, l);
}

// The pages alive, oldest first, for CaptureNewestViewPng. g_livePagesMutex
// guards g_livePages; a capture holds it, so a page ends only after it.
std::mutex g_livePagesMutex;
std::vector<PageImpl*>& g_livePages = *new std::vector<PageImpl*>();  // outlives finalisation at exit

PageImpl::PageImpl(EnvImpl* env, HWND parent)
    : env_(env), browser_(env->browser), queue_(env->queue), link_(std::make_shared<PageLink>()), parent_(parent) {
  // The pointer takes no reference, so the page does not keep itself alive; Teardown and the
  // destructor clear it.
  link_->page = this;
  {
    std::lock_guard<std::mutex> lock(g_livePagesMutex);
    g_livePages.push_back(this);
  }
  // The view starts out filling the parent's client area, until put_Bounds says otherwise.
  RECT rc{};
  GetClientRect(parent, &rc);
  bounds_ = rc;
  static std::once_flag registered;
  std::call_once(registered, [] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = HostWindowProc;
    wc.lpszClassName = kHostClass;
    RegisterClassExW(&wc);
  });
  host_ = CreateWindowExW(0, kHostClass, u"", WS_CHILD | WS_VISIBLE, rc.left, rc.top, rc.right - rc.left,
                          rc.bottom - rc.top, parent, nullptr, nullptr, nullptr);
  // The window owns this copy of the link. If the window could not be made, host_ stays null, and
  // the code that uses it tests for that.
  if (host_) SetPropW(host_, kHostProp, new std::shared_ptr<PageLink>(link_));
}

PageImpl::~PageImpl() {
  {
    // Waits here while CaptureNewestViewPng holds the mutex, before any member is torn down, so
    // the capture does not work on a half-destroyed page.
    std::lock_guard<std::mutex> lock(g_livePagesMutex);
    g_livePages.erase(std::remove(g_livePages.begin(), g_livePages.end(), this), g_livePages.end());
  }
  link_->page = nullptr;
  // Reached when the last reference is released without a Close; listeners are keyed by this
  // pointer and must not stay registered beyond it.
  if (!closed_) Teardown();
}

HRESULT PageImpl::QueryInterface(REFIID riid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  // The class inherits IUnknown twice, through the controller and through the view. Both questions
  // are answered through the controller base, so that a caller comparing IUnknown pointers sees
  // one object.
  if (riid == IidOf<IUnknown>() || riid == IidOf<ICoreWebView2Controller>()) {
    *object = static_cast<ICoreWebView2Controller*>(this);
  } else if (riid == IidOf<ICoreWebView2Controller2>()) {
    HRESULT hr;
    if (Faulted(WebView2Call::QueryController2, &hr)) return hr;
    *object = static_cast<ICoreWebView2Controller2*>(this);
  } else if (riid == IidOf<ICoreWebView2>()) {
    *object = static_cast<ICoreWebView2*>(this);
  } else {
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

HRESULT PageImpl::Usable() const {
  // The thread is tested first, since closed_ and dead_ are plain members that belong to the owner
  // thread. alive() covers the gap between the browser's end and the moment the posted death
  // closure sets dead_.
  if (!queue_->OnThread()) return RPC_E_WRONG_THREAD;
  if (closed_ || dead_ || !browser_->alive()) return QEL_E_WEBVIEW_CLOSED;
  return S_OK;
}

bool PageImpl::SendOnSession(const std::string& method, const Json& params,
                             std::function<void(PageImpl*, const Json&)> onAnswer) {
  // Sends a command on the page's session and brings the answer home. The inner closure copies the
  // answer, because the reference ends with the callback on the reader thread, and it looks the
  // page up when it runs: after Teardown the answer is dropped. Without onAnswer an empty function
  // is passed on. False means that the browser has ended and no answer will come.
  qel_wv2::AnswerFn fn;
  if (onAnswer) {
    fn = [q = queue_, link = link_, onAnswer = std::move(onAnswer)](const Json& answer) {
      q->Post([link, onAnswer, answer] {
        if (PageImpl* p = link->page) {
          ComPtr<PageImpl> keep(p);
          onAnswer(p, answer);
        }
      });
    };
  }
  return browser_->Send(method, params, sessionId_, std::move(fn));
}

void PageImpl::Start(ComPtr<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler> handler) {
  // Each step's answer arrives on this thread; the page stays alive through
  // the chain because every step holds a reference.
  ComPtr<PageImpl> self(this);
  // The common way out of a failed creation: the page is torn down first, so the handler already
  // finds it closed, and then the handler gets the code and no controller.
  auto fail = [handler](PageImpl* p, HRESULT hr) {
    p->FailCreation(hr);
    handler->Invoke(hr, nullptr);
  };
  // Second half of creation, once the target has a session. Listeners are registered before the
  // enable commands below are sent, because those commands start the flow of events.
  auto onAttached = [self, handler, fail](PageImpl* p, const Json& answer) {
    if (p->closed_) return fail(p, QEL_E_WEBVIEW_CLOSED);
    if (FAILED(AnswerResult(answer)) || !answer["result"].contains("sessionId"))
      return fail(p, FAILED(AnswerResult(answer)) ? AnswerResult(answer) : E_FAIL);
    p->sessionId_ = answer["result"]["sessionId"];
    auto q = p->queue_;
    auto link = p->link_;
    p->browser_->SetSessionListener(p->sessionId_, [q, link](const std::string& method, const Json& params) {
      // Resource traffic other than documents is of no interest here.
      if ((method == "Network.requestWillBeSent" || method == "Network.responseReceived" ||
           method == "Network.loadingFailed") &&
          params.value("type", "") != "Document")
        return;
      // Method and parameters are copied into the closure, since the references end when the
      // listener returns to the reader thread.
      q->Post([link, method, params] {
        if (PageImpl* page = link->page) {
          ComPtr<PageImpl> keep(page);
          page->OnEvent(method, params);
        }
      });
    });
    const std::string target = p->targetId_, session = p->sessionId_;
    // Browser events concern every target, so each page picks its own: targets it opened, changes
    // to its own target, and the loss of its own session. Sorting them here keeps other pages'
    // events out of this thread's queue.
    p->browser_->AddBrowserListener(p, [q, link, target, session](const std::string& method, const Json& params) {
      const Json& info = params.contains("targetInfo") ? params["targetInfo"] : Json::object();
      bool mine = (method == "Target.targetCreated" && info.value("openerId", "") == target) ||
                  (method == "Target.targetInfoChanged" && info.value("targetId", "") == target) ||
                  (method == "Target.detachedFromTarget" && params.value("sessionId", "") == session);
      if (!mine) return;
      q->Post([link, method, params] {
        if (PageImpl* page = link->page) {
          ComPtr<PageImpl> keep(page);
          page->OnBrowserEvent(method, params);
        }
      });
    });
    p->browser_->AddDeathListener(p, [q, link] {
      q->Post([link] {
        if (PageImpl* page = link->page) {
          ComPtr<PageImpl> keep(page);
          page->OnBrowserDied();
        }
      });
    });
    // Collects the first failure among the set-up commands. It needs no lock, because note runs
    // through SendOnSession and therefore on the owner thread.
    auto failed = std::make_shared<HRESULT>(S_OK);
    auto note = [failed](PageImpl*, const Json& a) {
      if (FAILED(AnswerResult(a)) && SUCCEEDED(*failed)) *failed = AnswerResult(a);
    };
    const RECT& b = p->bounds_;
    // The commands are sent without waiting for one another; the answer to the last, trivial
    // evaluation is taken as the sign that the earlier ones have been answered. The && chain stops
    // at the first command the browser refuses to take. The shim and the binding are in place
    // before the handler can navigate, so the first real document already has them.
    bool sent = p->SendOnSession("Page.enable", Json::object(), note) &&
                p->SendOnSession("Runtime.enable", Json::object(), note) &&
                p->SendOnSession("Network.enable", Json::object(), note) &&
                p->SendOnSession("Page.addScriptToEvaluateOnNewDocument", {{"source", kShim}}, note) &&
                p->SendOnSession("Runtime.addBinding", {{"name", kBinding}}, note) &&
                p->SendOnSession("Emulation.setDeviceMetricsOverride",
                                 {{"width", std::max<LONG>(1, b.right - b.left)},
                                  {"height", std::max<LONG>(1, b.bottom - b.top)},
                                  {"deviceScaleFactor", 1},
                                  {"mobile", false}},
                                 note) &&
                p->SendOnSession("Runtime.evaluate", {{"expression", "0"}},
                                 [self, handler, fail, failed](PageImpl* p, const Json& a) {
                                   // An earlier set-up failure outranks the result of the
                                   // evaluation, which may well have succeeded.
                                   HRESULT hr = FAILED(*failed) ? *failed : AnswerResult(a);
                                   if (p->closed_) hr = QEL_E_WEBVIEW_CLOSED;
                                   // A fault with a failing code goes through fail like a real
                                   // error. One with a success code also tears the page down, but
                                   // the handler gets that code with a null controller.
                                   if (SUCCEEDED(hr) && Faulted(WebView2Call::ControllerCompleted, &hr)) {
                                     if (SUCCEEDED(hr)) {
                                       p->FailCreation(E_FAIL);
                                       handler->Invoke(hr, nullptr);
                                       return;
                                     }
                                   }
                                   if (FAILED(hr)) return fail(p, hr);
                                   p->created_ = true;
                                   p->SetUrl("about:blank");
                                   handler->Invoke(S_OK, static_cast<ICoreWebView2Controller*>(p));
                                 });
    // fail clears the link in Teardown, so answers to commands that did go out find no page and
    // cannot call the handler a second time.
    if (!sent) fail(p, QEL_E_WEBVIEW_CLOSED);
  };
  // Creation takes three rounds: make the target, attach to it, set the session up. The first two
  // go to the browser itself, with an empty session id. Their closures hold self instead of
  // looking at the link, so the page lives until the handler has been told, even though the caller
  // keeps no reference yet.
  bool sent = browser_->Send("Target.createTarget", {{"url", "about:blank"}}, "",
                             [q = queue_, link = link_, self, handler, fail, onAttached](const Json& answer) {
                               q->Post([link, self, handler, fail, onAttached, answer] {
                                 PageImpl* p = self.Get();
                                 if (p->closed_) return fail(p, QEL_E_WEBVIEW_CLOSED);
                                 if (FAILED(AnswerResult(answer))) return fail(p, AnswerResult(answer));
                                 p->targetId_ = answer["result"].value("targetId", "");
                                 bool ok = p->browser_->Send(
                                     "Target.attachToTarget", {{"targetId", p->targetId_}, {"flatten", true}}, "",
                                     [q2 = p->queue_, self, onAttached](const Json& a) {
                                       q2->Post([self, onAttached, a] { onAttached(self.Get(), a); });
                                     });
                                 // The attach command was not taken, so onAttached will not run
                                 // and the failure has to be reported from here.
                                 if (!ok) fail(p, QEL_E_WEBVIEW_CLOSED);
                               });
                             });
  if (!sent) {
    // Reported later, never inside the call that started creation.
    queue_->Post([self, fail] { fail(self.Get(), QEL_E_WEBVIEW_CLOSED); });
  }
}

void PageImpl::FailCreation(HRESULT) {
  if (!closed_) Teardown();
}

void PageImpl::Teardown() {
  closed_ = true;
  // Cleared before the window is destroyed: messages sent by DestroyWindow then get the default
  // handling, and waiting closures that go through the link do nothing.
  link_->page = nullptr;
  browser_->RemoveBrowserListener(this);
  browser_->RemoveDeathListener(this);
  // Creation may have failed before there was a session or a target, so each is undone only if it
  // was reached.
  if (!sessionId_.empty()) browser_->SetSessionListener(sessionId_, nullptr);
  if (!targetId_.empty()) browser_->Send("Target.closeTarget", {{"targetId", targetId_}}, "", nullptr);
  // A window can be destroyed only by the thread that made it, and the parent may already have
  // taken this child down with it. In either case the pointer is just forgotten.
  if (host_ && queue_->OnThread() && IsWindow(host_)) DestroyWindow(host_);
  host_ = nullptr;
  // Pending completions are dropped: whoever closed the view may be gone
  // before they could run.
  scripts_.clear();
  addScripts_.clear();
  starting_.clear();
  completed_.clear();
  newWindow_.clear();
  messages_.clear();
  held_.clear();
}

HRESULT PageImpl::Close() {
  if (!queue_->OnThread()) return RPC_E_WRONG_THREAD;
  if (closed_) return S_OK;
  // Clearing the handler maps may release the host's last reference to this view; the extra one
  // keeps the object alive until Close returns. Closing again is a success and does nothing.
  ComPtr<PageImpl> keep(this);
  Teardown();
  return S_OK;
}

HRESULT PageImpl::get_CoreWebView2(ICoreWebView2** v) {
  if (!v) return E_POINTER;
  *v = nullptr;
  HRESULT hr = Usable();
  if (FAILED(hr)) return hr;
  // *v is already null here, so a fault with a success code gives the caller a success without a
  // view.
  if (Faulted(WebView2Call::GetCoreWebView2, &hr)) return hr;
  *v = static_cast<ICoreWebView2*>(this);
  AddRef();
  return S_OK;
}

HRESULT PageImpl::get_IsVisible(BOOL* v) {
  if (!v) return E_POINTER;
  *v = visible_;
  return S_OK;
}

HRESULT PageImpl::put_IsVisible(BOOL v) {
  HRESULT hr = Check(WebView2Call::PutIsVisible);
  if (FAILED(hr)) return hr;
  visible_ = v ? TRUE : FALSE;
  // SW_SHOWNA shows the window without activating it, so making a view visible does not take the
  // focus.
  if (host_) ShowWindow(host_, visible_ ? SW_SHOWNA : SW_HIDE);
  return S_OK;
}

HRESULT PageImpl::get_Bounds(RECT* r) {
  if (!r) return E_POINTER;
  *r = bounds_;
  return S_OK;
}

HRESULT PageImpl::put_Bounds(RECT r) {
  HRESULT hr = Check(WebView2Call::PutBounds);
  if (FAILED(hr)) return hr;
  bounds_ = r;
  // An inverted rectangle counts as empty: left 10 and right 4 give a width of 0 and not -6.
  const LONG w = std::max<LONG>(0, r.right - r.left), h = std::max<LONG>(0, r.bottom - r.top);
  if (host_) MoveWindow(host_, r.left, r.top, w, h, FALSE);
  // A zero size would switch the override off; the page keeps one pixel.
  SendOnSession("Emulation.setDeviceMetricsOverride", {{"width", std::max<LONG>(1, w)},
                                                       {"height", std::max<LONG>(1, h)},
                                                       {"deviceScaleFactor", 1},
                                                       {"mobile", false}});
  return S_OK;
}

HRESULT PageImpl::MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON) {
  HRESULT hr = Check(WebView2Call::MoveFocus);
  if (FAILED(hr)) return hr;
  // SetFocus makes the host window receive WM_SETFOCUS, and HostMessage then tells the page that
  // it has the focus.
  if (host_) SetFocus(host_);
  return S_OK;
}

HRESULT PageImpl::get_ParentWindow(HWND* h) {
  if (!h) return E_POINTER;
  *h = parent_;
  return S_OK;
}

HRESULT PageImpl::get_DefaultBackgroundColor(COREWEBVIEW2_COLOR* c) {
  if (!c) return E_POINTER;
  *c = background_;
  return S_OK;
}

HRESULT PageImpl::put_DefaultBackgroundColor(COREWEBVIEW2_COLOR c) {
  HRESULT hr = Check(WebView2Call::PutDefaultBackgroundColor);
  if (FAILED(hr)) return hr;
  // WebView2 takes only opaque or fully transparent colours.
  if (c.A != 0 && c.A != 255) return E_INVALIDARG;
  background_ = c;
  backgroundSet_ = true;
  ApplyBackground();
  return S_OK;
}

void PageImpl::ApplyBackground() {
  const COREWEBVIEW2_COLOR c = background_;
  // DevTools takes alpha from 0 to 1, so 255 becomes 1.0 and 0 stays 0. The answer is not awaited;
  // HandleEvent calls this again after each new main document once a colour has been set.
  SendOnSession("Emulation.setDefaultBackgroundColorOverride",
                {{"color", {{"r", c.R}, {"g", c.G}, {"b", c.B}, {"a", c.A / 255.0}}}});
}

HRESULT PageImpl::get_Settings(ICoreWebView2Settings** s) {
  if (!s) return E_POINTER;
  *s = nullptr;
  HRESULT hr = Usable();
  if (FAILED(hr)) return hr;
  if (Faulted(WebView2Call::GetSettings, &hr)) return hr;
  *s = new Settings(settings_);
  return S_OK;
}

HRESULT PageImpl::get_Source(LPWSTR* uri) {
  if (!uri) return E_POINTER;
  return OutText(Utf16(mainUrl_), uri);
}

HRESULT PageImpl::get_DocumentTitle(LPWSTR* title) {
  if (!title) return E_POINTER;
  return OutText(Utf16(title_), title);
}

HRESULT PageImpl::Navigate(LPCWSTR uri) {
  HRESULT hr = Check(WebView2Call::Navigate);
  if (FAILED(hr)) return hr;
  const std::string url = Utf8(uri);
  // Checked before anything is sent, so a relative or empty address fails at once and raises no
  // navigation events.
  if (!HasScheme(url)) return E_INVALIDARG;
  // S_OK means that the command was accepted; the outcome comes through the events. The answer
  // matters when the load failed at once, and then only if its loader is still the current
  // navigation. If a network event has already completed it, nav_ is empty or newer and the answer
  // is ignored.
  SendOnSession("Page.navigate", {{"url", url}}, [](PageImpl* p, const Json& a) {
    const Json& r = a.contains("result") ? a["result"] : Json::object();
    if (!p->nav_ || r.value("loaderId", "") != p->nav_->loaderId) return;
    if (r.contains("errorText")) p->FailNavigation(StatusFromNetError(r.value("errorText", "")));
  });
  return S_OK;
}

HRESULT PageImpl::NavigateToString(LPCWSTR html) {
  HRESULT hr = Check(WebView2Call::NavigateToString);
  if (FAILED(hr)) return hr;
  if (!html) return E_INVALIDARG;
  // The length is measured before conversion and encoding, so the limit does not depend on how
  // many bytes the text takes as UTF-8.
  if (std::char_traits<char16_t>::length(html) * sizeof(WCHAR) > kMaxHtmlBytes) return E_INVALIDARG;
  // The text travels as a data: address. Base64 keeps characters such as "#" and "%" from being
  // read as parts of the address, and the charset matches the UTF-8 conversion.
  const std::string url = "data:text/html;charset=utf-8;base64," + Base64(Utf8(html));
  SendOnSession("Page.navigate", {{"url", url}});
  return S_OK;
}

HRESULT PageImpl::Reload() {
  HRESULT hr = Check(WebView2Call::Reload);
  if (FAILED(hr)) return hr;
  // Set before the command goes out, so that OnStartedNavigating lets the reload through even when
  // an error page is showing.
  ownReload_ = true;
  SendOnSession("Page.reload", Json::object());
  return S_OK;
}

HRESULT PageImpl::Stop() {
  HRESULT hr = Check(WebView2Call::Stop);
  if (FAILED(hr)) return hr;
  SendOnSession("Page.stopLoading", Json::object());
  // Completed here without waiting for the browser. The abort events that follow find nav_ empty,
  // so the host hears of one completion.
  if (nav_) FailNavigation(COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED);
  return S_OK;
}

HRESULT PageImpl::get_CanGoBack(BOOL* v) {
  if (!v) return E_POINTER;
  HRESULT hr = Check(WebView2Call::GetCanGoBack);
  if (FAILED(hr)) return hr;
  *v = historyIndex_ > 0;
  return S_OK;
}

HRESULT PageImpl::get_CanGoForward(BOOL* v) {
  if (!v) return E_POINTER;
  HRESULT hr = Check(WebView2Call::GetCanGoBack);
  if (FAILED(hr)) return hr;
  *v = historyIndex_ >= 0 && historyIndex_ + 1 < static_cast<int>(history_.size());
  return S_OK;
}

HRESULT PageImpl::GoBy(int delta, WebView2Call call) {
  HRESULT hr = Check(call);
  if (FAILED(hr)) return hr;
  // With 3 entries and index 2, going forward gives 3, which is outside the list: the call
  // succeeds and does nothing. The same holds before the history is known.
  const int to = historyIndex_ + delta;
  if (historyIndex_ < 0 || to < 0 || to >= static_cast<int>(history_.size())) return S_OK;
  SendOnSession("Page.navigateToHistoryEntry", {{"entryId", history_[static_cast<size_t>(to)].first}});
  return S_OK;
}

HRESULT PageImpl::ExecuteScript(LPCWSTR js, ICoreWebView2ExecuteScriptCompletedHandler* handler) {
  HRESULT hr = Check(WebView2Call::ExecuteScript);
  if (FAILED(hr)) return hr;
  if (!js) return E_INVALIDARG;
  // The handler waits in scripts_ under this number until the answer comes. A null handler is
  // stored as well; the script then runs and its result is dropped.
  const long long call = nextCall_++;
  scripts_[call] = handler;
  bool sent = SendOnSession("Runtime.evaluate", {{"expression", Utf8(js)}, {"returnByValue", true}},
                            [call](PageImpl* p, const Json& a) {
                              // The entry is missing when OnBrowserDied has already reported the
                              // failure. It is erased before Invoke, because the handler may call
                              // ExecuteScript again or close the view, and both change the map.
                              auto it = p->scripts_.find(call);
                              if (it == p->scripts_.end()) return;
                              ComPtr<ICoreWebView2ExecuteScriptCompletedHandler> h = it->second;
                              p->scripts_.erase(it);
                              if (!h) return;
                              HRESULT r = AnswerResult(a);
                              // Here the script did run. A success code from the fault gives the
                              // handler a success with no result text.
                              if (SUCCEEDED(r) && Faulted(WebView2Call::ExecuteScriptCompleted, &r)) {
                                h->Invoke(r, nullptr);
                                return;
                              }
                              if (FAILED(r)) {
                                h->Invoke(r, nullptr);
                                return;
                              }
                              std::u16string text = Utf16(ScriptResultJson(a));
                              // The text is valid during the call; a handler that needs it later
                              // has to copy it.
                              h->Invoke(S_OK, text.c_str());
                            });
  if (!sent) {
    // The error goes back to the caller directly, so the entry is removed to keep the handler from
    // being called as well.
    scripts_.erase(call);
    return QEL_E_WEBVIEW_CLOSED;
  }
  return S_OK;
}

HRESULT PageImpl::AddScriptToExecuteOnDocumentCreated(
    LPCWSTR js, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) {
  HRESULT hr = Check(WebView2Call::AddScript);
  if (FAILED(hr)) return hr;
  if (!js) return E_INVALIDARG;
  // Works like ExecuteScript, with its own map. The script takes effect from the next document on,
  // and the completion hands out the identifier that RemoveScriptToExecuteOnDocumentCreated
  // expects.
  const long long call = nextCall_++;
  addScripts_[call] = handler;
  bool sent = SendOnSession("Page.addScriptToEvaluateOnNewDocument", {{"source", Utf8(js)}},
                            [call](PageImpl* p, const Json& a) {
                              auto it = p->addScripts_.find(call);
                              if (it == p->addScripts_.end()) return;
                              auto h = it->second;
                              p->addScripts_.erase(it);
                              if (!h) return;
                              HRESULT r = AnswerResult(a);
                              if (SUCCEEDED(r) && Faulted(WebView2Call::AddScriptCompleted, &r)) {
                                h->Invoke(r, nullptr);
                                return;
                              }
                              if (FAILED(r)) {
                                h->Invoke(r, nullptr);
                                return;
                              }
                              std::u16string id = Utf16(a["result"].value("identifier", ""));
                              h->Invoke(S_OK, id.c_str());
                            });
  if (!sent) {
    addScripts_.erase(call);
    return QEL_E_WEBVIEW_CLOSED;
  }
  return S_OK;
}

HRESULT PageImpl::RemoveScriptToExecuteOnDocumentCreated(LPCWSTR id) {
  HRESULT hr = Usable();
  if (FAILED(hr)) return hr;
  if (!id) return E_INVALIDARG;
  SendOnSession("Page.removeScriptToEvaluateOnNewDocument", {{"identifier", Utf8(id)}});
  return S_OK;
}

// ---- events ---------------------------------------------------------------

void PageImpl::OnEvent(const std::string& method, const Json& params) {
  if (closed_) return;
  // Keeps events in order behind a completion that has not been raised yet. Without it the host
  // could hear of the next navigation's start before the end of the previous one.
  if (gate_) {
    held_.emplace_back(method, params);
    return;
  }
  HandleEvent(method, params);
}

void PageImpl::HandleEvent(const std::string& method, const Json& params) {
  if (method == "Page.frameStartedNavigating") {
    OnStartedNavigating(params);
  } else if (method == "Page.frameNavigated") {
    const Json& f = params.contains("frame") ? params["frame"] : Json::object();
    // Frames inside the page have a parent; they do not change the page's address or its
    // navigation.
    if (f.contains("parentId") || f.value("id", "") != targetId_) return;
    const std::string url = f.value("url", "");
    // A failed load commits a document whose own address starts with chrome-error:, while
    // unreachableUrl keeps the address that was asked for.
    errorPage_ = url.rfind("chrome-error:", 0) == 0;
    // A new document may come with a new renderer, which starts white.
    if (backgroundSet_) ApplyBackground();
    // Without the built-in error page a failed navigation leaves an empty page.
    if (errorPage_ && !settings_->errorPage)
      SendOnSession("Page.setDocumentContent", {{"frameId", targetId_}, {"html", "<html><body></body></html>"}});
    // The host is shown the address it asked for, not that of the browser's internal error page.
    SetUrl(f.contains("unreachableUrl") ? f.value("unreachableUrl", "") : url);
    if (nav_) nav_->committed = true;
  } else if (method == "Page.navigatedWithinDocument") {
    if (params.value("frameId", "") == targetId_) SetUrl(params.value("url", ""));
    // Fragment changes and history.pushState alter the history without a completed navigation, so
    // the copy is refreshed here. This is done for inner frames too, since their steps are entries
    // of the same history.
    SendOnSession("Page.getNavigationHistory", Json::object(), [](PageImpl* p, const Json& a) {
      if (!a.contains("result")) return;
      p->history_.clear();
      for (auto& e : a["result"].value("entries", Json::array())) p->history_.emplace_back(e.value("id", 0), e.value("url", ""));
      p->historyIndex_ = a["result"].value("currentIndex", -1);
    });
  } else if (method == "Page.loadEventFired") {
    // Until the commit a load event is that of the document being left. A status below 400 is a
    // success; 404 completes as failed with UNKNOWN, 401 and 407 with a status of their own.
    if (nav_ && nav_->committed) {
      const int s = nav_->httpStatus;
      COREWEBVIEW2_WEB_ERROR_STATUS st = s == 401   ? COREWEBVIEW2_WEB_ERROR_STATUS_VALID_AUTHENTICATION_CREDENTIALS_REQUIRED
                                         : s == 407 ? COREWEBVIEW2_WEB_ERROR_STATUS_VALID_PROXY_AUTHENTICATION_REQUIRED
                                                    : COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN;
      if (nav_->failed) CompleteNavigation(false, nav_->status);
      else CompleteNavigation(s < 400, st);
    }
  } else if (method == "Page.frameStoppedLoading") {
    // A navigation that ends without a load event (no document, a
    // download): it still completes, once.
    if (nav_ && params.value("frameId", "") == targetId_) {
      if (nav_->committed && !nav_->failed) CompleteNavigation(nav_->httpStatus < 400, COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN);
      else CompleteNavigation(false, nav_->failed ? nav_->status : COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED);
    }
  } else if (method == "Network.requestWillBeSent") {
    // The first request of a navigation has no redirectResponse and was already announced by
    // OnStartedNavigating. Going from A over B to C raises three starting events with one id, the
    // last two marked as redirected, and a handler can cancel at each step.
    if (nav_ && params.value("requestId", "") == nav_->loaderId && params.contains("redirectResponse")) {
      const std::string url = params["request"].value("url", "");
      nav_->url = url;
      RaiseStarting(url, true);
    }
  } else if (method == "Network.responseReceived") {
    if (nav_ && params.value("requestId", "") == nav_->loaderId)
      nav_->httpStatus = params["response"].value("status", 0);
  } else if (method == "Network.loadingFailed") {
    // The answer to Page.navigate can report the same failure. Whichever comes first completes the
    // navigation and the other finds it gone.
    if (nav_ && params.value("requestId", "") == nav_->loaderId)
      FailNavigation(StatusFromNetError(params.value("errorText", "")));
  } else if (method == "Page.windowOpen") {
    OnWindowOpen(params);
  } else if (method == "Runtime.executionContextCreated") {
    const Json& c = params["context"];
    // A context without a frame is stored with an empty frame id, which OnBinding does not accept
    // as the top document.
    contexts_[c.value("id", 0)] = c.contains("auxData") ? c["auxData"].value("frameId", "") : std::string();
  } else if (method == "Runtime.executionContextDestroyed") {
    contexts_.erase(params.value("executionContextId", 0));
  } else if (method == "Runtime.executionContextsCleared") {
    contexts_.clear();
  } else if (method == "Runtime.bindingCalled") {
    OnBinding(params);
  } else if (method == "Inspector.targetCrashed") {
    if (nav_) FailNavigation(COREWEBVIEW2_WEB_ERROR_STATUS_UNEXPECTED_ERROR);
  }
}

void PageImpl::OnStartedNavigating(const Json& params) {
  if (params.value("frameId", "") != targetId_) return;
  const std::string type = params.value("navigationType", "");
  // Moves within one document load nothing and have no completion; Page.navigatedWithinDocument
  // deals with their address.
  if (type == "sameDocument" || type == "historySameDocument") return;
  if (nav_) {
    // A new navigation ends the one in progress; it starts once that one's
    // completion has been raised.
    CompleteNavigation(false, COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED);
    // The gate is now up unless the browser refused the history request. The event goes to the
    // front because this may be a replay with later events still waiting in held_. When it comes
    // round again nav_ is empty, so the second pass goes straight on to start the navigation.
    if (gate_) {
      held_.emplace_front("Page.frameStartedNavigating", params);
      return;
    }
  }
  const std::string url = params.value("url", "");
  // The browser's own retry of a failed page is no navigation of ours.
  if (type == "reload" && errorPage_ && !ownReload_) return;
  if (type == "reload") ownReload_ = false;
  Navigation n;
  // nav_ is filled in before the handlers run, so that a Stop or a cancel from inside a handler
  // has a navigation to end.
  n.id = ++navIds_;
  n.loaderId = params.value("loaderId", "");
  n.url = url;
  nav_ = n;
  RaiseStarting(url, false);
}

void PageImpl::RaiseStarting(const std::string& url, bool redirected) {
  if (!nav_) return;
  // Remembered because a handler may end this navigation, or let another start in a nested message
  // loop. A cancel applies just to the navigation the handlers were asked about.
  const UINT64 id = nav_->id;
  ComPtr<NavigationStartingArgs> args;
  args.Attach(new NavigationStartingArgs(Utf16(url), false, redirected, id));
  if (!Raise(starting_, args.Get())) return;
  const bool cancelled = args->cancelled();
  if (cancelled && nav_ && nav_->id == id) {
    SendOnSession("Page.stopLoading", Json::object());
    // Completes the navigation as cancelled straight away; the events that stopLoading causes then
    // find nothing to complete.
    FailNavigation(COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED);
  }
}

void PageImpl::FailNavigation(COREWEBVIEW2_WEB_ERROR_STATUS status) {
  if (!nav_) return;
  nav_->failed = true;
  nav_->status = status;
  CompleteNavigation(false, status);
}

void PageImpl::CompleteNavigation(bool ok, COREWEBVIEW2_WEB_ERROR_STATUS status) {
  if (!nav_) return;
  // nav_ is emptied at once, so whichever of the possible endings comes first (load event, network
  // error, stop, crash) is the one that counts. Id and outcome travel on in the closure.
  const UINT64 id = nav_->id;
  nav_.reset();
  // The history the handlers may ask about is fetched first; events that
  // come meanwhile wait.
  gate_ = true;
  // Handlers often ask for CanGoBack when a navigation completes, and that is answered from the
  // stored history. If the history answer is an error the old copy stays, but the completion is
  // raised all the same.
  bool sent = SendOnSession("Page.getNavigationHistory", Json::object(), [ok, status, id](PageImpl* p, const Json& a) {
    if (a.contains("result")) {
      p->history_.clear();
      for (auto& e : a["result"].value("entries", Json::array()))
        p->history_.emplace_back(e.value("id", 0), e.value("url", ""));
      p->historyIndex_ = a["result"].value("currentIndex", -1);
    }
    p->gate_ = false;
    p->RaiseCompleted(ok, status, id);
    // A replayed event may complete another navigation and raise the gate again. The loop then
    // stops, and the answer to that history request goes on with the rest. A handler may also have
    // closed the view, which ends the loop.
    while (!p->gate_ && !p->held_.empty() && !p->closed_) {
      auto [m, params] = std::move(p->held_.front());
      p->held_.pop_front();
      p->HandleEvent(m, params);
    }
  });
  // The browser has ended, so no answer will lower the gate. The completion is posted rather than
  // raised here, because the caller may be a host call such as Stop.
  if (!sent) {
    gate_ = false;
    ComPtr<PageImpl> self(this);
    queue_->Post([self, ok, status, id] { self->RaiseCompleted(ok, status, id); });
  }
}

void PageImpl::RaiseCompleted(bool ok, COREWEBVIEW2_WEB_ERROR_STATUS status, UINT64 id) {
  if (closed_) return;
  ComPtr<NavigationCompletedArgs> args;
  args.Attach(new NavigationCompletedArgs(ok, status, id));
  Raise(completed_, args.Get());
}

void PageImpl::OnWindowOpen(const Json& params) {
  ComPtr<NewWindowRequestedArgs> args;
  args.Attach(new NewWindowRequestedArgs(Utf16(params.value("url", "")), params.value("userGesture", false)));
  if (!Raise(newWindow_, args.Get())) return;
  const bool handled = args->handled();
  // The popup's target was announced before this event: the oldest waiting one is taken, and
  // closed if a handler dealt with the request. Otherwise the decision is counted for the target
  // that is still to come.
  if (!unclaimedPopups_.empty()) {
    std::string t = unclaimedPopups_.front();
    unclaimedPopups_.pop_front();
    if (handled) browser_->Send("Target.closeTarget", {{"targetId", t}}, "", nullptr);
  } else if (handled) {
    ++popupsToClose_;
  } else {
    ++popupsToKeep_;
  }
}

void PageImpl::OnPopupTarget(const std::string& targetId) {
  // The other half of OnWindowOpen. Example: a handled request comes first and sets popupsToClose_
  // to 1; the target then takes it back to 0 and is closed. If the target comes first, it waits in
  // unclaimedPopups_.
  if (popupsToClose_ > 0) {
    --popupsToClose_;
    browser_->Send("Target.closeTarget", {{"targetId", targetId}}, "", nullptr);
  } else if (popupsToKeep_ > 0) {
    --popupsToKeep_;
  } else {
    unclaimedPopups_.push_back(targetId);
  }
}

void PageImpl::OnBrowserEvent(const std::string& method, const Json& params) {
  if (closed_) return;
  const Json& info = params.contains("targetInfo") ? params["targetInfo"] : Json::object();
  if (method == "Target.targetCreated") {
    OnPopupTarget(info.value("targetId", ""));
  } else if (method == "Target.targetInfoChanged") {
    title_ = info.value("title", "");
  } else if (method == "Target.detachedFromTarget") {
    // The page's session ended although the browser may still run. For the host this is the same
    // loss, since no further command can reach the page.
    OnBrowserDied();
  }
}

void PageImpl::OnBrowserDied() {
  // Both the lost session and the end of the browser lead here; dead_ makes the second report do
  // nothing.
  if (closed_ || dead_) return;
  dead_ = true;
  // The page is gone: whoever waits hears of it as a failed navigation.
  const UINT64 id = nav_ ? nav_->id : ++navIds_;
  // Events still held back are dropped along with the gate, since the navigations they speak of
  // can no longer go on.
  nav_.reset();
  gate_ = false;
  held_.clear();
  RaiseCompleted(false, COREWEBVIEW2_WEB_ERROR_STATUS_DISCONNECTED, id);
  for (auto& [c, h] : scripts_)
    if (h) h->Invoke(QEL_E_WEBVIEW_CLOSED, nullptr);
  scripts_.clear();
  for (auto& [c, h] : addScripts_)
    if (h) h->Invoke(QEL_E_WEBVIEW_CLOSED, nullptr);
  addScripts_.clear();
}

void PageImpl::OnBinding(const Json& params) {
  if (params.value("name", "") != kBinding) return;
  // Only the top document speaks to the host, as in WebView2.
  auto ctx = contexts_.find(params.value("executionContextId", 0));
  if (ctx == contexts_.end() || ctx->second != targetId_) return;
  // The first character tells how the value was posted. postMessage("hi") sends "shi", giving the
  // text hi and the JSON "hi" with its quotes. postMessage({a: 1}) sends j followed by the JSON,
  // and text stays unset. The mark keeps the string "1" apart from the number 1.
  const std::string payload = params.value("payload", "");
  if (payload.empty()) return;
  std::u16string json;
  std::optional<std::u16string> text;
  if (payload[0] == 's') {
    text = Utf16(payload.substr(1));
    json = Utf16(Json(payload.substr(1)).dump(-1, ' ', false, Json::error_handler_t::replace));
  } else if (payload[0] == 'j') {
    // Parsed without exceptions, since a page could call the binding directly with text that is
    // not JSON; such a message is dropped.
    Json v = Json::parse(payload.substr(1), nullptr, false);
    if (v.is_discarded()) return;
    json = Utf16(v.dump(-1, ' ', false, Json::error_handler_t::replace));
  } else {
    return;
  }
  ComPtr<WebMessageArgs> args;
  args.Attach(new WebMessageArgs(Utf16(mainUrl_), json, text));
  Raise(messages_, args.Get());
}

void PageImpl::SetUrl(const std::string& url) {
  // The owner thread reads mainUrl_ without a lock, while other threads get at the address through
  // the guarded copy. Changes have to come through here so that the two stay equal.
  mainUrl_ = url;
  std::lock_guard<std::mutex> lock(urlMutex_);
  urlCopy_ = url;
}

// ---- host window: keys and focus -----------------------------------------

struct KeyName {
  const char* key;
  const char* code;
};

// The pointers in the result refer to the caller's letter and to thread-local text, so they hold
// until letter changes or the next call on this thread. For the C key the result is "c" and
// "KeyC", or "C" and "KeyC" with shift. Other keys come from fixed literals.
KeyName KeyFor(WPARAM vk, bool shift, std::string& letter) {
  if (vk >= 'A' && vk <= 'Z') {
    letter = std::string(1, static_cast<char>(shift ? vk : vk - 'A' + 'a'));
    static thread_local std::string code;
    code = std::string("Key") + static_cast<char>(vk);
    return {letter.c_str(), code.c_str()};
  }
  if (vk >= '0' && vk <= '9') {
    letter = std::string(1, static_cast<char>(vk));
    static thread_local std::string code;
    code = std::string("Digit") + static_cast<char>(vk);
    return {letter.c_str(), code.c_str()};
  }
  switch (vk) {
    case VK_RETURN: return {"Enter", "Enter"};
    case VK_ESCAPE: return {"Escape", "Escape"};
    case VK_TAB: return {"Tab", "Tab"};
    case VK_BACK: return {"Backspace", "Backspace"};
    case VK_SPACE: return {" ", "Space"};
    case VK_SHIFT: return {"Shift", "ShiftLeft"};
    case VK_CONTROL: return {"Control", "ControlLeft"};
    case VK_MENU: return {"Alt", "AltLeft"};
    default: return {"Unidentified", ""};
  }
}

void PageImpl::SendKey(const char* type, WPARAM vk, const std::string& text) {
  // Turns one host key message into a DevTools key event with the modifiers held now. text is
  // filled in for "char" events; a "rawKeyDown" carries none, so a character is not typed twice
  // when WM_KEYDOWN and WM_CHAR both arrive.
  const bool shift = modifiers_ & 8, ctrl = modifiers_ & 2;
  std::string letter;
  KeyName k = KeyFor(vk, shift, letter);
  Json p{{"type", type},
         {"modifiers", modifiers_},
         {"windowsVirtualKeyCode", static_cast<int>(vk)},
         {"key", k.key},
         {"code", k.code}};
  if (!text.empty()) p["text"] = text;
  // Editing chords run the page's editing commands, as the desktop does.
  if (ctrl && std::string(type) == "rawKeyDown") {
    static const std::map<WPARAM, const char*> commands = {
        {'A', "selectAll"}, {'C', "copy"}, {'X', "cut"}, {'V', "paste"}, {'Z', "undo"}, {'Y', "redo"}};
    auto it = commands.find(vk);
    if (it != commands.end()) p["commands"] = Json::array({(vk == 'Z' && shift) ? "redo" : it->second});
  }
  SendOnSession("Input.dispatchKeyEvent", p);
}

LRESULT PageImpl::HostMessage(HWND h, UINT msg, WPARAM w, LPARAM l) {
  if (closed_ || dead_) return DefWindowProcW(h, msg, w, l);
  auto bit = [](WPARAM vk) { return vk == VK_MENU ? 1 : vk == VK_CONTROL ? 2 : vk == VK_SHIFT ? 8 : 0; };
  switch (msg) {
    case WM_SETFOCUS:
      SendOnSession("Emulation.setFocusEmulationEnabled", {{"enabled", true}});
      return 0;
    case WM_KILLFOCUS:
      SendOnSession("Emulation.setFocusEmulationEnabled", {{"enabled", false}});
      return 0;
    case WM_KEYDOWN:
    case WM_SYSKEYDOWN:
      // The bit is set before the event is sent, so pressing Ctrl already reports Ctrl as held; on
      // release the event goes out first and the bit is cleared afterwards.
      modifiers_ |= bit(w);
      SendKey("rawKeyDown", w, "");
      return 0;
    case WM_KEYUP:
    case WM_SYSKEYUP:
      SendKey("keyUp", w, "");
      modifiers_ &= ~bit(w);
      return 0;
    case WM_CHAR:
      // While Ctrl is held printable characters are not typed, as the chord was already sent with
      // the key press. Of the control characters below 0x20 only Enter is passed on, as a carriage
      // return.
      if (!(modifiers_ & 2) && w >= 0x20) {
        std::u16string c(1, static_cast<char16_t>(w));
        SendKey("char", 0, Utf8(c.c_str()));
      } else if (w == VK_RETURN) {
        SendKey("char", VK_RETURN, "\r");
      }
      return 0;
    default:
      return DefWindowProcW(h, msg, w, l);
  }
}

HRESULT EnvImpl::CreateCoreWebView2Controller(HWND parentWindow,
                                              ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) {
  // Problems that can be seen now are returned directly and the handler is not called; once Start
  // has begun, the outcome goes to the handler alone.
  if (!queue->OnThread()) return RPC_E_WRONG_THREAD;
  if (!handler) return E_POINTER;
  HRESULT hr;
  if (Faulted(WebView2Call::CreateController, &hr)) return hr;
  if (!parentWindow || !IsWindow(parentWindow)) return E_INVALIDARG;
  if (!browser->alive()) return QEL_E_WEBVIEW_CLOSED;
  ComPtr<PageImpl> page;
  // Attach takes over the reference the page was born with. This one ends on return, and the
  // closures of Start keep the page alive. After that the host has to hold the controller it was
  // handed, or the page is torn down with the last closure.
  page.Attach(new PageImpl(this, parentWindow));
  page->Start(ComPtr<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(handler));
  return S_OK;
}

std::string DefaultUserDataFolder() {
  // The process id gives each process a folder of its own. With TMPDIR unset, process 1234 uses
  // /tmp/qel-webview2-1234.
  const char* tmp = std::getenv("TMPDIR");
  std::string base = tmp && *tmp ? tmp : "/tmp";
  return base + "/qel-webview2-" + std::to_string(::getpid());
}

// The dynamic_cast gives null for a view that is not a PageImpl, and the test controls treat that
// like no view at all.
PageImpl* AsPage(ICoreWebView2* view) { return view ? dynamic_cast<PageImpl*>(view) : nullptr; }

}  // namespace

HRESULT CreateCoreWebView2EnvironmentWithOptions(PCWSTR browserExecutableFolder, PCWSTR userDataFolder,
                                                 ICoreWebView2EnvironmentOptions*,
                                                 ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  if (!handler) return E_POINTER;
  HRESULT hr;
  if (Faulted(WebView2Call::CreateEnvironment, &hr)) return hr;
  std::string exe = browserExecutableFolder && *browserExecutableFolder
                        ? Utf8(browserExecutableFolder) + "/chromium"
                        : DevToolsBrowser::FindExecutable();
  // A missing executable is reported by the call itself, before the folder or the browser is
  // touched; later failures reach the handler through finish.
  if (exe.empty() || ::access(exe.c_str(), X_OK) != 0) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  auto queue = ThreadQueue::ForCurrentThread();
  if (!queue) return E_FAIL;
  ComPtr<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler> h(handler);
  // Posts the outcome to the calling thread, so the handler does not run inside this call, nor on
  // the reader thread. The environment is created there, after the fault switch has been asked; a
  // fault with a success code hands out a null environment.
  auto finish = [queue, h](HRESULT r, std::shared_ptr<DevToolsBrowser> b, std::string version) {
    queue->Post([queue, h, r, b, version] {
      HRESULT res = r;
      if (SUCCEEDED(res) && Faulted(WebView2Call::EnvironmentCompleted, &res)) {
        h->Invoke(res, nullptr);
        return;
      }
      if (FAILED(res)) {
        h->Invoke(res, nullptr);
        return;
      }
      ComPtr<EnvImpl> env;
      env.Attach(new EnvImpl(b, queue, version));
      h->Invoke(S_OK, env.Get());
    });
  };
  std::string folder = userDataFolder && *userDataFolder ? Utf8(userDataFolder) : DefaultUserDataFolder();
  std::u16string wfolder = Utf16(folder);
  int made = SHCreateDirectoryExW(nullptr, wfolder.c_str(), nullptr);
  // A folder that is already there is fine, since the same user data is meant to be used again.
  if (made != ERROR_SUCCESS && made != ERROR_ALREADY_EXISTS && made != ERROR_FILE_EXISTS) {
    finish(HRESULT_FROM_WIN32(made), nullptr, "");
    return S_OK;
  }
  auto browser = DevToolsBrowser::ForFolder(exe, folder);
  if (!browser) {
    finish(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), nullptr, "");
    return S_OK;
  }
  // Asks the browser to announce targets. Without it the pages would not hear of popups, nor of
  // title changes.
  browser->Send("Target.setDiscoverTargets", {{"discover", true}}, "", nullptr);
  bool sent = browser->Send("Browser.getVersion", Json::object(), "", [finish, browser](const Json& a) {
    HRESULT r = AnswerResult(a);
    std::string product = a.contains("result") ? a["result"].value("product", "") : "";
    // The product is a name and a version joined by a slash: "Name/1.2" becomes "1.2". Text
    // without a slash is kept whole.
    if (auto slash = product.find('/'); slash != std::string::npos) product = product.substr(slash + 1);
    finish(SUCCEEDED(r) ? S_OK : E_FAIL, SUCCEEDED(r) ? browser : nullptr, product);
  });
  if (!sent) finish(E_FAIL, nullptr, "");
  return S_OK;
}

HRESULT GetAvailableCoreWebView2BrowserVersionString(PCWSTR browserExecutableFolder, LPWSTR* versionInfo) {
  // The pointer is cleared before the search for the executable, so a caller that gets an error
  // also gets a null string.
  if (!versionInfo) return E_POINTER;
  *versionInfo = nullptr;
  std::string exe = browserExecutableFolder && *browserExecutableFolder
                        ? Utf8(browserExecutableFolder) + "/chromium"
                        : DevToolsBrowser::FindExecutable();
  if (exe.empty() || ::access(exe.c_str(), X_OK) != 0) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  // Known without starting it: the version is asked of a running browser.
  return OutText(u"", versionInfo);
}

// ---- test controls ----------------------------------------------------------

namespace qeltest::platform {

void FailWebView2Call(WebView2Call call, HRESULT hr, int succeedFirst) {
  // A second fault for the same call replaces the first, count included. Faults for different
  // calls stand side by side until they are all cleared together.
  std::lock_guard<std::mutex> lock(g_faultMutex);
  (*g_faults)[call] = Fault{hr, succeedFirst};
}

void ClearWebView2Faults() {
  std::lock_guard<std::mutex> lock(g_faultMutex);
  g_faults->clear();
}

namespace {

std::optional<Json> PageCall(ICoreWebView2* view, const std::string& method, const Json& params, uint32_t timeoutMs) {
  // Blocks the calling thread until the browser answers or the time runs out. An empty session id
  // means that creation has not got that far. An answer that reports an error is still an answer,
  // so callers who care have to look inside it.
  PageImpl* p = AsPage(view);
  if (!p || p->sessionId().empty()) return std::nullopt;
  return p->browser()->Call(method, params, p->sessionId(), timeoutMs);
}

}  // namespace

std::optional<std::string> SendDevToolsCommand(ICoreWebView2* view, const std::string& method,
                                               const std::string& paramsJson, uint32_t timeoutMs) {
  // Parsed without exceptions: malformed text gives nullopt and nothing is sent.
  Json params = Json::parse(paramsJson, nullptr, false);
  if (params.is_discarded()) return std::nullopt;
  auto a = PageCall(view, method, params, timeoutMs);
  if (!a) return std::nullopt;
  return (*a).contains("result") ? (*a)["result"].dump() : std::string("{}");
}

bool ClickView(ICoreWebView2* view, int x, int y, uint32_t timeoutMs) {
  // A click is a move, a press and a release at the same point. The move comes first so that the
  // page sees the pointer arrive, and it carries no button. Each event waits by itself, so the
  // whole can take up to three times timeoutMs.
  for (const char* type : {"mouseMoved", "mousePressed", "mouseReleased"}) {
    Json p{{"type", type}, {"x", x}, {"y", y}, {"button", std::string(type) == "mouseMoved" ? "none" : "left"},
           {"clickCount", std::string(type) == "mouseMoved" ? 0 : 1}};
    if (!PageCall(view, "Input.dispatchMouseEvent", p, timeoutMs)) return false;
  }
  return true;
}

bool TypeText(ICoreWebView2* view, const std::string& utf8, uint32_t timeoutMs) {
  return PageCall(view, "Input.insertText", {{"text", utf8}}, timeoutMs).has_value();
}

bool PressKeyInView(ICoreWebView2* view, const std::string& key, int modifiers, uint32_t timeoutMs) {
  // "a" gives the text "a", the code "KeyA" and the key code 65. Other single characters carry key
  // and text alone, and names not listed here carry just the name.
  Json down{{"type", "keyDown"}, {"key", key}, {"modifiers", modifiers}};
  if (key == "Enter") {
    down["code"] = "Enter";
    down["windowsVirtualKeyCode"] = 13;
    down["text"] = "\r";
  } else if (key.size() == 1) {
    down["text"] = key;
    const char c = key[0];
    if (std::isalpha(static_cast<unsigned char>(c))) {
      down["code"] = std::string("Key") + static_cast<char>(std::toupper(c));
      down["windowsVirtualKeyCode"] = std::toupper(c);
    }
  } else if (key == "Escape") {
    down["code"] = "Escape";
    down["windowsVirtualKeyCode"] = 27;
  }
  // With Ctrl held the key is a chord and must not type its letter into the page.
  if (modifiers & 2) down.erase("text");
  Json up = down;
  up["type"] = "keyUp";
  up.erase("text");
  // The release is sent only if the press was answered.
  return PageCall(view, "Input.dispatchKeyEvent", down, timeoutMs) &&
         PageCall(view, "Input.dispatchKeyEvent", up, timeoutMs);
}

bool CaptureNewestViewPng(const std::string& path, uint32_t timeoutMs) {
  // Held for the whole capture, so the pages in the list cannot be destroyed under it; creating or
  // ending a page on another thread waits. timeoutMs applies to each page tried, from the newest
  // back to the oldest.
  std::lock_guard<std::mutex> lock(g_livePagesMutex);
  for (auto it = g_livePages.rbegin(); it != g_livePages.rend(); ++it)
    if (CaptureViewPng(static_cast<ICoreWebView2*>(*it), path, timeoutMs)) return true;
  return false;
}

bool CaptureViewPng(ICoreWebView2* view, const std::string& path, uint32_t timeoutMs) {
  auto a = PageCall(view, "Page.captureScreenshot", {{"format", "png"}}, timeoutMs);
  if (!a || !(*a).contains("result")) return false;
  std::string png = Unbase64((*a)["result"].value("data", ""));
  // An error answer, missing data and text that cannot be decoded all end before the file is
  // opened, so an older file at this path is not emptied.
  if (png.empty()) return false;
  std::error_code ec;
  std::filesystem::path target(path);
  // The error code is not looked at: if the folder could not be made, opening the file fails and
  // the stream's state says so.
  if (target.has_parent_path()) std::filesystem::create_directories(target.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(png.data(), static_cast<std::streamsize>(png.size()));
  return static_cast<bool>(out);
}

std::string ViewUrl(ICoreWebView2* view) {
  PageImpl* p = AsPage(view);
  return p ? p->UrlCopy() : std::string();
}

int BrowserProcessId(ICoreWebView2* view) {
  PageImpl* p = AsPage(view);
  // The alive test keeps a process id from being given out after the browser has ended, when the
  // system may have given the number to another process.
  return p && p->browser() && p->browser()->alive() ? static_cast<int>(p->browser()->pid()) : 0;
}

int BrowserProcessId(ICoreWebView2Environment* env) {
  auto* e = env ? dynamic_cast<EnvImpl*>(env) : nullptr;
  return e && e->browser && e->browser->alive() ? static_cast<int>(e->browser->pid()) : 0;
}

bool KillBrowser(ICoreWebView2* view) {
  PageImpl* p = AsPage(view);
  // Returns false when there was no living browser to kill. The page learns of the end later,
  // through its death listener and a posted OnBrowserDied.
  if (!p || !p->browser() || !p->browser()->alive()) return false;
  p->browser()->Kill();
  return true;
}

struct RawDevToolsBrowser::Impl {
  std::shared_ptr<DevToolsBrowser> browser;
  std::mutex mutex;
  std::condition_variable cv;
  // Holds events of the browser and of the sessions in one sequence, without the session they came
  // from.
  std::deque<std::pair<std::string, Json>> events;  // guarded by mutex
};

std::unique_ptr<RawDevToolsBrowser> RawDevToolsBrowser::Launch(const std::string& userDataFolder) {
  auto b = DevToolsBrowser::Launch(DevToolsBrowser::FindExecutable(), userDataFolder);
  if (!b) return nullptr;
  auto impl = std::make_unique<Impl>();
  impl->browser = b;
  return std::unique_ptr<RawDevToolsBrowser>(new RawDevToolsBrowser(std::move(impl)));
}

RawDevToolsBrowser::RawDevToolsBrowser(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
  // The sink captures the address of the Impl and not of this object; the Impl sits on the heap
  // and keeps its place. The same address is the key under which the listener is removed.
  Impl* i = impl_.get();
  auto sink = [i](const std::string& method, const Json& params) {
    std::lock_guard<std::mutex> lock(i->mutex);
    i->events.emplace_back(method, params);
    i->cv.notify_all();
  };
  i->browser->AddBrowserListener(i, sink);
}

RawDevToolsBrowser::~RawDevToolsBrowser() {
  if (!impl_) return;
  impl_->browser->RemoveBrowserListener(impl_.get());
  impl_->browser->Kill();
  impl_->browser.reset();
}

std::optional<std::string> RawDevToolsBrowser::Call(const std::string& method, const std::string& paramsJson,
                                                    const std::string& sessionId, uint32_t timeoutMs) {
  Json params = Json::parse(paramsJson, nullptr, false);
  if (params.is_discarded()) return std::nullopt;
  if (!sessionId.empty()) {
    Impl* i = impl_.get();
    // Registered before the command is sent, so that events the command causes are queued even if
    // they come before its answer. Repeating it for the same session just replaces an equal
    // listener.
    i->browser->SetSessionListener(sessionId, [i](const std::string& m, const Json& p) {
      std::lock_guard<std::mutex> lock(i->mutex);
      i->events.emplace_back(m, p);
      i->cv.notify_all();
    });
  }
  auto a = impl_->browser->Call(method, params, sessionId, timeoutMs);
  if (!a) return std::nullopt;
  return (*a).contains("result") ? (*a)["result"].dump() : std::string("{}");
}

std::optional<std::string> RawDevToolsBrowser::WaitEvent(const std::string& method, uint32_t timeoutMs) {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  std::optional<std::string> found;
  // The predicate is tested before the first wait, so an event that is already queued is found at
  // once. A match also discards everything queued before it: with A, B, C waiting, asking for B
  // leaves C, and a later wait for A needs a new A. After a time-out the queue is unchanged.
  impl_->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    for (auto it = impl_->events.begin(); it != impl_->events.end(); ++it) {
      if (it->first == method) {
        found = it->second.dump();
        impl_->events.erase(impl_->events.begin(), it + 1);
        return true;
      }
    }
    return false;
  });
  return found;
}

}  // namespace qeltest::platform
