#pragma once

// Lock rules:
// - lock_ (recursive) guards view_, connected_ and pending_. It serialises
//   setup, clearing and every use of the view pointer, and is never held
//   while handleMessageFromUI runs.
// - current_request_id_ and current_target_ are written and read only on
//   the thread that dispatches page messages (the view's parent window
//   thread), inside handleMessageFromUI.
// - alive_ is shared with queued completions and running dispatches; they
//   do nothing further once it is false.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "webview/WebView.h"

namespace QEL {

// The page-to-native bridge of one web view: registers the page handler
// "qel", injects the page host object, parses page messages, serves the
// built-in ones (page log lines, web-menu commands, automation messages) and
// hands every other message to handleMessageFromUI. No operation throws.
//
// Pages are answered only for what their owner opened: a message that would
// reach handleMessageFromUI or carry out a web-menu command gets the base's
// unhandled answer unless it came from the main frame of a document the
// view's owner navigated to. A reply goes only to the document that asked.
class WebViewBridge {
 public:
  explicit WebViewBridge(WebView* view);
  virtual ~WebViewBridge();

  WebViewBridge(const WebViewBridge&) = delete;
  WebViewBridge& operator=(const WebViewBridge&) = delete;

  // A page request by name (without "QELHost."), its args as compact JSON
  // text ("" when absent). Returns 0 (response is the reply), 1 (the reply
  // follows through sendResponse) or -1 (not handled; still answered when
  // the request has an id). Runs on the parent window's thread.
  virtual int handleMessageFromUI(const std::string& name, const std::string& args, std::string& response);
  // A page's log line: "[JS] " and the text (secrets masked) at the level.
  virtual void logFromJS(LogLevel level, const std::string& text);
  // The bridge's own lines, through the web view logger.
  virtual void log(LogLevel level, const std::string& text);
  // The view's automation library gets the message; false without a view.
  virtual bool handleAutomationMessage(const std::string& message);

  // Connects to the view given to the constructor (the argument is not
  // used). false, with an ERROR line, without a view or when the view
  // refuses the handler or the host object. Parent window's thread.
  bool setCommunicationForWebview(WebView* view);
  // The view no longer calls the bridge. Any thread; call it before the
  // view is destroyed (the destructor calls it too).
  void clearCommunicationForWebview();

  // Runs QEL.sendMessageToUI(name, payload) in the page. 0 sent; -1 when the
  // payload is not JSON or there is no view. Any thread.
  int sendMessageToUI(const std::string& name, const std::string& payload);
  // Answers the request `request_id` (target as the page sent it). Dropped
  // with a WARN line when the request is unknown or the view shows another
  // document than the one that asked. Any thread.
  void sendResponse(const std::string& target, const std::string& request_id, const std::string& response);

  // The receiver of the view's page messages. Parent window's thread.
  void onScriptMessage(const std::string& handler, const std::string& message);

  // The request being handled, as the page sent it; empty outside
  // handleMessageFromUI. Dispatching thread only.
  const std::string& GetCurrentRequestId() const { return current_request_id_; }
  const std::string& GetCurrentTarget() const { return current_target_; }

  // Deepest nesting a page message may have; deeper ones are parse errors.
  static constexpr int kMaxMessageDepth = 1000;

 private:
  using AliveFlag = std::shared_ptr<std::atomic<bool>>;

  void dispatchRequest(const std::string& target, const std::string& sent_target, const std::string& request_id,
                       const std::string& args, std::uint64_t document, bool trusted);
  void handleContextMenuAction(const std::string& sent_target, const std::string& request_id,
                               const std::string& args_id, std::uint64_t document, bool trusted);
  // Sends a reply for a request of `document` (0: not tracked).
  void sendReply(const std::string& target, const std::string& request_id, const std::string& response,
                 std::uint64_t document);
  // Records one pending request; forgets it (true and its document) when answered.
  void rememberRequest(const std::string& request_id, std::uint64_t document);
  bool takeRequest(const std::string& request_id, std::uint64_t& document);

  struct Pending {
    std::uint64_t document = 0;
    int count = 0;  // a page may repeat an id
  };

  WebView* view_;                     // guarded by lock_; not owned
  bool connected_ = false;            // guarded by lock_
  std::string current_request_id_;    // dispatching thread only
  std::string current_target_;        // dispatching thread only
  AliveFlag alive_;
  std::unordered_map<std::string, Pending> pending_;  // guarded by lock_
  mutable std::recursive_mutex lock_;
};

}  // namespace QEL
