/*
 * Turns text posted by a page into native calls and sends the answers back as scripts.
 * onScriptMessage parses a message, serves log lines and menu commands itself, and passes the rest
 * through dispatchRequest to the virtual handleMessageFromUI. A request with an id is entered in
 * pending_ with the document it came from; dispatchRequest or a later sendResponse takes that
 * entry out before sendReply posts the answer, so one request yields at most one reply.
 * setCommunicationForWebview must come before the traffic, and clearCommunicationForWebview ends
 * it by dropping the view pointer and the table.
 */
#include "webview/WebViewBridge.h"

#include <set>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "core/runtime/Redact.h"
#include "webview/PageScripts.h"
#include "webview/WebViewBase.h"
#include "webview/WebViewGlobals.h"

namespace QEL {

namespace {

using json = nlohmann::ordered_json;
namespace sdk = Tessaron::QELDesktopSDK;

// Used for registration at setup. onScriptMessage does not compare against it: what arrives under
// a name other than kAutomationHandler is parsed as a page message.
constexpr const char* kHandlerName = "qel";
constexpr const char* kAutomationHandler = "QELAutomation";
// Cut off to get the name a handler sees, but kept in the reply: "QELHost.submit" is handled as
// "submit" and answered as "QELHost.submit.return.r1".
constexpr const char* kHostPrefix = "QELHost.";
// Requests answered later that a handler never answered are forgotten
// beyond this many, so a page cannot grow the table without bound.
constexpr size_t kMaxPending = 4096;

// Derives from std::runtime_error so that the catch blocks for the parser's own errors also take
// this one.
struct TooDeep : std::runtime_error {
  TooDeep() : std::runtime_error("nesting deeper than " + std::to_string(WebViewBridge::kMaxMessageDepth)) {}
};

// Writing a tree is recursive: a page must not choose how deep.
json ParseLimited(const std::string& text) {
  // The parser reports the depth outside the bracket being opened, so the outermost one comes with
  // 0. With a limit of 1000, the 1000th level arrives as 999 and passes, and the 1001st arrives as
  // 1000 and throws.
  json::parser_callback_t limit = [](int depth, json::parse_event_t event, json&) {
    if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
        depth >= WebViewBridge::kMaxMessageDepth)
      throw TooDeep();
    // Returning false would drop the value from the tree; true keeps it.
    return true;
  };
  return json::parse(text, limit);
}

// Writes one line without added spaces. The replace handler swaps invalid UTF-8 for the
// replacement character, where the default would throw.
std::string Dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// Ids are matched exactly, case included. A new menu command has to be added here before a page
// can ask for it.
const std::set<std::string>& AllowedMenuIds() {
  static const std::set<std::string> ids = {"cut", "copy", "paste", "undo", "redo", "select_all", "reload", "inspect"};
  return ids;
}

LogLevel MapLevel(LogLevel level) {
  switch (level) {
    case LogLevel::ERROR:
    case LogLevel::WARN:
    case LogLevel::INFO:
    case LogLevel::DEBUG:
      return level;
  }
  return LogLevel::INFO;
}

// Scheme and authority of an address, for log lines (paths and queries may
// carry personal data or tokens).
std::string OriginForLog(const std::string& address) {
  if (address.empty()) return "(unknown)";
  size_t scheme = address.find("://");
  // Without "://" only the part up to the colon is kept: "data:text/html,x" gives "data:". With no
  // colon either, npos + 1 wraps to 0 and the result is empty.
  if (scheme == std::string::npos) return address.substr(0, address.find(':') + 1);
  size_t end = address.find_first_of("/?#", scheme + 3);
  return address.substr(0, end);
}

// Gives null for a null view and for a view of another class, so callers test the result before
// they use it.
WebViewBase* AsBase(WebView* view) { return dynamic_cast<WebViewBase*>(view); }

// A reply for a log line: a request named for a token ("accesstoken") may
// be answered with the bare token, so its whole answer is left out.
std::string ReplyForLog(const std::string& target, const std::string& text) {
  // Takes both spellings, because dispatchRequest passes the name without the prefix and sendReply
  // passes it as the page sent it.
  std::string name = target.rfind(kHostPrefix, 0) == 0 ? target.substr(std::char_traits<char>::length(kHostPrefix)) : target;
  return sdk::IsSecretKey(name) ? std::string(sdk::kRedacted) : sdk::RedactJsonText(text);
}

}  // namespace

WebViewBridge::WebViewBridge(WebView* view) : view_(view), alive_(std::make_shared<std::atomic<bool>>(true)) {}

WebViewBridge::~WebViewBridge() {
  // The flag drops before the view is let go, so a completion that looks at it from here on does
  // nothing.
  alive_->store(false);
  clearCommunicationForWebview();
}

// Fills response although it returns -1, because dispatchRequest sends the text for any code but
// 1.
int WebViewBridge::handleMessageFromUI(const std::string& name, const std::string& args, std::string& response) {
  log(LogLevel::WARN, "WebViewBridge::handleMessageFromUI - Unhandled message: " + name);
  response = "{\"error\":\"Unhandled message: " + name + "\"}";
  return -1;
}

void WebViewBridge::logFromJS(LogLevel level, const std::string& text) {
  // Pages log what their calls return, tokens included.
  WebViewGlobals::instance().log(MapLevel(level), "[JS] " + sdk::RedactText(text));
}

void WebViewBridge::log(LogLevel level, const std::string& text) { WebViewGlobals::instance().log(MapLevel(level), text); }

bool WebViewBridge::handleAutomationMessage(const std::string& message) {
  // Held across the view's call, so a clear on another thread waits until the view has returned.
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return view_ ? view_->handle_automation_message(message) : false;
}

bool WebViewBridge::setCommunicationForWebview(WebView*) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (!view_) {
    log(LogLevel::ERROR, "WebViewBridge::setCommunicationForWebview - WebView is null");
    return false;
  }
  if (!view_->add_script_message_handler(kHandlerName)) {
    log(LogLevel::ERROR, "WebViewBridge::setCommunicationForWebview - Failed to add 'qel' script message handler");
    return false;
  }
  log(LogLevel::INFO, "WebViewBridge: Added 'qel' script message handler");
  // The callback holds a bare this, which is why it has to be removed before the bridge goes away.
  // It is set before the host script goes in, so a page that gets the script already has a
  // receiver.
  view_->set_script_message_callback(
      [this](const std::string& handler, const std::string& message) { onScriptMessage(handler, message); });
  log(LogLevel::INFO, "WebViewBridge: Script message callback configured");
  if (!view_->inject_javascript(PageScripts::qel_host_script(), InjectAt::DOCUMENT_START)) {
    log(LogLevel::ERROR, "WebViewBridge::setCommunicationForWebview - Failed to inject QelHost.js");
    return false;
  }
  log(LogLevel::INFO, "WebViewBridge: Injected embedded QelHost.js at DOCUMENT_START");
  connected_ = true;
  log(LogLevel::INFO, "WebViewBridge: Communication bridge setup completed successfully - ready to receive messages");
  return true;
}

void WebViewBridge::clearCommunicationForWebview() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  connected_ = false;
  // The callback is removed while the pointer is still there to reach the view. A second call
  // finds null and skips this, so the destructor may follow an explicit clear.
  if (view_) view_->set_script_message_callback(nullptr);
  view_ = nullptr;
  pending_.clear();
}

void WebViewBridge::onScriptMessage(const std::string& handler, const std::string& message) {
  log(LogLevel::DEBUG, "WebViewBridge::onScriptMessage received from handler: " + handler);
  // Tested before parsing, because automation text need not be JSON.
  if (handler == kAutomationHandler) {
    log(LogLevel::DEBUG, "WebViewBridge: Forwarding QELAutomation message to automation handler");
    handleAutomationMessage(message);
    return;
  }
  json parsed;
  try {
    parsed = ParseLimited(message);
  } catch (const std::exception& e) {
    // Without a parsed message there is no request id to answer, so the page gets no reply.
    log(LogLevel::ERROR, std::string("WebViewBridge: JSON parse error: ") + e.what());
    return;
  }
  const bool isObject = parsed.is_object();
  // A missing key and a value of another type both give "", so a requestId of 5 counts as no id.
  auto stringAt = [&](const char* key) -> std::string {
    if (!isObject) return {};
    auto it = parsed.find(key);
    return it != parsed.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string sentTarget = stringAt("target");
  std::string target = sentTarget;
  if (target.rfind(kHostPrefix, 0) == 0) target.erase(0, std::char_traits<char>::length(kHostPrefix));

  // Log lines end here and are not answered, even with a request id. One without a text in
  // logMessage is dropped silently.
  if (target == "log") {
    auto text = isObject ? parsed.find("logMessage") : parsed.end();
    if (!isObject || text == parsed.end() || !text->is_string()) return;
    // Stays 4 when the level is absent or sent as text such as "2"; 4 is not among the values cast
    // below and so ends as INFO.
    int level = 4;
    auto lv = parsed.find("logLevel");
    if (lv != parsed.end() && lv->is_number_integer()) level = lv->get<int>();
    // A level that is absent, not a whole number or unknown is INFO.
    LogLevel mapped = (level == 2 || level == 3 || level == 5) ? static_cast<LogLevel>(level) : LogLevel::INFO;
    logFromJS(mapped, text->get<std::string>());
    return;
  }

  const std::string requestId = stringAt("requestId");
  // Stays empty when the page sent no args; args sent as null become the text "null".
  std::string args;
  if (isObject) {
    auto a = parsed.find("args");
    if (a != parsed.end()) args = Dump(*a);
  }

  // Where the message came from: only the main frame of a document the
  // owner opened may reach the host.
  std::uint64_t document = 0;
  bool trusted = false;
  std::string source;
  {
    // The values are copied out under the lock, which is released before the handler runs. Without
    // a WebViewBase nothing is known of the source, and the message counts as refused.
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (WebViewBase* base = AsBase(view_)) {
      const WebViewBase::MessageSource& from = base->current_message_source();
      document = from.document;
      trusted = from.owner_document && from.main_frame;
      source = from.source;
    }
  }
  // Only logs. The message goes on with trusted false, so the page still gets an answer.
  if (!trusted)
    log(LogLevel::WARN, "WebViewBridge: Refused '" + truncate_for_log(target) + "' from a document its owner did not open (" +
                            (source.empty() ? std::string("(unknown)") : OriginForLog(source)) + ")");

  if (target == "contextMenuAction") {
    // Stays empty when args is not an object or its id is not a string; the empty id is not in the
    // allowed set and is answered as unknown.
    std::string id;
    if (isObject) {
      auto a = parsed.find("args");
      if (a != parsed.end() && a->is_object()) {
        auto i = a->find("id");
        if (i != a->end() && i->is_string()) id = i->get<std::string>();
      }
    }
    handleContextMenuAction(sentTarget, requestId, id, document, trusted);
    return;
  }
  dispatchRequest(target, sentTarget, requestId, args, document, trusted);
}

void WebViewBridge::handleContextMenuAction(const std::string& sentTarget, const std::string& requestId,
                                            const std::string& id, std::uint64_t document, bool trusted) {
  if (!trusted) {
    // Takes the path of an ordinary request, so the answer is the one for any unhandled name.
    dispatchRequest("contextMenuAction", sentTarget, requestId, "", document, false);
    return;
  }
  std::string response;
  if (!AllowedMenuIds().count(id)) {
    log(LogLevel::WARN, "WebViewBridge: contextMenuAction rejected unknown id: " + id);
    response = "{\"ok\":false,\"error\":\"unknown id\"}";
  } else {
    AliveFlag alive = alive_;
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // Null for a view that is not a WebViewBase. Its devtools setting cannot be read then, and
    // "inspect" is refused.
    WebViewBase* base = AsBase(view_);
    if (!view_) {
      response = "{\"ok\":false,\"error\":\"no webview\"}";
      log(LogLevel::WARN, "WebViewBridge: contextMenuAction skipped id='" + id + "' (webview null)");
    } else if (id == "inspect" && !(base && base->config().devtools)) {
      // The menu offers "inspect" only with developer tools on; a page
      // must not open them by asking directly.
      response = "{\"ok\":false,\"error\":\"devtools disabled\"}";
      log(LogLevel::WARN, "WebViewBridge: contextMenuAction refused 'inspect' (developer tools are off)");
    } else {
      view_->invoke_content_menu_command(id);
      response = "{\"ok\":true}";
    }
    if (!alive->load()) return;
  }
  // Menu replies are not entered in pending_. The document is the one noted on arrival, so if
  // "reload" has already replaced it, sendReply drops the answer.
  if (!requestId.empty()) sendReply(sentTarget, requestId, response, document);
}

void WebViewBridge::dispatchRequest(const std::string& target, const std::string& sentTarget,
                                    const std::string& requestId, const std::string& args, std::uint64_t document,
                                    bool trusted) {
  log(LogLevel::DEBUG, "WebViewBridge: Calling handleMessageFromUI for: " + target);
  // A copy on the stack keeps the flag readable after a handler has deleted the bridge.
  AliveFlag alive = alive_;
  // Entered before the handler runs, so that a sendResponse from inside it or from another thread
  // finds the request.
  if (!requestId.empty()) rememberRequest(requestId, document);
  // A handler that waits on a script dispatches messages meanwhile, so a
  // second request may be handled inside the first: keep the outer one.
  std::string outerId = std::move(current_request_id_), outerTarget = std::move(current_target_);
  current_request_id_ = requestId;
  current_target_ = sentTarget;
  std::string response;
  int code = -1;
  try {
    // The call by class name skips the override, so a derived bridge does not see a refused
    // request.
    code = trusted ? handleMessageFromUI(target, args, response)
                   : WebViewBridge::handleMessageFromUI(target, args, response);
  } catch (const std::exception& e) {
    // A derived bridge's failure stays on this side of the page.
    log(LogLevel::ERROR, std::string("WebViewBridge: handleMessageFromUI threw: ") + e.what());
    // The request is still answered after an exception, with whatever the handler had put in
    // response by then.
    code = -1;
  } catch (...) {
    log(LogLevel::ERROR, "WebViewBridge: handleMessageFromUI threw");
    code = -1;
  }
  // Comes before the first use of a member, since the lines below write to the bridge.
  if (!alive->load()) return;  // the bridge went away inside the handler
  current_request_id_ = std::move(outerId);
  current_target_ = std::move(outerTarget);
  log(LogLevel::DEBUG, "WebViewBridge: handleMessageFromUI returned: " + std::to_string(code));
  log(LogLevel::DEBUG,
      "WebViewBridge: responseJson = " + (response.empty() ? std::string("(empty)") : ReplyForLog(target, response)));
  // Code 1 leaves the entry in pending_ for sendResponse.
  if (requestId.empty() || code == 1) return;
  std::uint64_t asked = document;
  if (!takeRequest(requestId, asked)) return;  // answered already inside the handler
  sendReply(sentTarget, requestId, response, asked);
}

void WebViewBridge::rememberRequest(const std::string& requestId, std::uint64_t document) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (pending_.size() >= kMaxPending) {
    // Requests of documents no longer shown can never be answered.
    WebViewBase* base = AsBase(view_);
    // Falls to 0 without a WebViewBase, the number onScriptMessage passes for such a view, so its
    // entries outlast this pass.
    const std::uint64_t now = base ? base->document_id() : 0;
    for (auto it = pending_.begin(); it != pending_.end();) it = it->second.document != now ? pending_.erase(it) : ++it;
    if (pending_.size() >= kMaxPending) {
      log(LogLevel::WARN, "WebViewBridge: too many unanswered requests; forgetting them");
      // A late reply for a forgotten request finds no entry and is dropped by sendResponse with a
      // WARN line.
      pending_.clear();
    }
  }
  // A new id is created with count 0 and becomes 1; the same id again makes it 2, which lets two
  // replies through.
  Pending& p = pending_[requestId];
  p.document = document;
  ++p.count;
}

// Finding and counting down happen under one lock, so two threads cannot both take the last reply.
// A count of 2 becomes 1 and the entry stays; 1 becomes 0 and it is erased. document is written
// only on success.
bool WebViewBridge::takeRequest(const std::string& requestId, std::uint64_t& document) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  auto it = pending_.find(requestId);
  if (it == pending_.end()) return false;
  document = it->second.document;
  if (--it->second.count <= 0) pending_.erase(it);
  return true;
}

void WebViewBridge::sendResponse(const std::string& target, const std::string& requestId, const std::string& response) {
  std::uint64_t document = 0;
  if (!takeRequest(requestId, document)) {
    log(LogLevel::WARN, "WebViewBridge::sendResponse - No request '" + truncate_for_log(requestId) +
                            "' is waiting; reply for " + truncate_for_log(target) + " dropped");
    return;
  }
  sendReply(target, requestId, response, document);
}

void WebViewBridge::sendReply(const std::string& target, const std::string& requestId, const std::string& response,
                              std::uint64_t document) {
  json reply = json::object();
  reply["requestId"] = requestId;
  // An empty response leaves returnValue out altogether, while text that is not JSON gives null.
  // The keys keep the order in which they are set.
  if (!response.empty()) {
    try {
      reply["returnValue"] = ParseLimited(response);
    } catch (const std::exception& e) {
      log(LogLevel::ERROR, std::string("WebViewBridge::sendResponse - Invalid JSON response: ") + e.what());
      reply["returnValue"] = nullptr;
    }
  }
  reply["target"] = target + ".return." + requestId;
  const std::string text = Dump(reply);
  const std::string script = "window.postMessage(" + text + ", '*');";
  log(LogLevel::DEBUG, "WebViewBridge: Sending response for: " + target);
  log(LogLevel::DEBUG, "WebViewBridge: Response payload: " + ReplyForLog(target, text));

  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (!view_) {
    log(LogLevel::ERROR, "WebViewBridge::sendResponse - WebView is null");
    return;
  }
  // Compared under the same lock as the send. A request from document 4 is dropped once the view
  // shows document 5.
  if (WebViewBase* base = AsBase(view_); base && document != base->document_id()) {
    log(LogLevel::WARN,
        "WebViewBridge::sendResponse - The page that asked is gone; reply for " + truncate_for_log(target) + " dropped");
    return;
  }
  AliveFlag alive = alive_;
  // Holds the flag and not the bridge, and logs through the globals, so it can run after the
  // bridge is gone.
  view_->execute_javascript_async_on_main_thread(script, [alive](const JSResult& result) {
    if (!alive->load() || result.status == 0) return;
    WebViewGlobals::instance().log(LogLevel::ERROR, "WebViewBridge: Response failed: " + result.error);
  });
}

int WebViewBridge::sendMessageToUI(const std::string& name, const std::string& payload) {
  std::string payloadText = "null";
  if (!payload.empty()) {
    try {
      // Parsed only as a check; the text goes out as it came, spaces included.
      const json checked = json::parse(payload);
      (void)checked;
    } catch (const std::exception& e) {
      log(LogLevel::ERROR, std::string("WebViewBridge::sendMessageToUI - Invalid JSON payload: ") + e.what());
      return -1;
    }
    payloadText = payload;
  }
  // Writing the name as a JSON string adds the quotes and escapes quotes and line breaks inside
  // it.
  const std::string script = "QEL.sendMessageToUI(" + Dump(json(name)) + ", " + payloadText + ");";
  log(LogLevel::DEBUG, "WebViewBridge::sendMessageToUI: " + name);
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (!view_) {
    log(LogLevel::ERROR, "WebViewBridge::sendMessageToUI - WebView is null");
    return -1;
  }
  AliveFlag alive = alive_;
  view_->execute_javascript_async_on_main_thread(script, [alive, name](const JSResult& result) {
    if (!alive->load() || result.status == 0) return;
    WebViewGlobals::instance().log(LogLevel::ERROR,
                                   "WebViewBridge: sendMessageToUI failed for '" + name + "': " + result.error);
  });
  // Means the script was handed over. If it fails later, that shows only in the log.
  return 0;
}

}  // namespace QEL
