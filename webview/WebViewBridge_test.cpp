/*
 * Drives the bridge through a recording view: Post delivers a page message, and Started lists the
 * scripts the bridge sent back. Expected scripts are compared as whole strings, so key order and
 * spacing count. A test connects the bridge first and lets the owner navigate, because messages
 * from other documents are refused. The fixture's log_ collects lines across all cases of a test,
 * so counts add up unless a case clears it.
 */
#include "webview/WebViewBridge.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/testsupport_Common.h"
#include "webview/PageScripts.h"
#include "webview/testsupport_RecordingWebView.h"

namespace {

using qeltest::RecordingWebView;
using Strings = std::vector<std::string>;

// The host ends in .invalid, a reserved name that never resolves. Cases that need the same origin
// reuse this host with another path.
constexpr const char* kPage = "https://app.example.invalid/panel/index.html";

// A panel's bridge: answers every request with the configured code and
// response, and remembers what it was asked.
class ScriptedBridge : public QEL::WebViewBridge {
 public:
  using WebViewBridge::WebViewBridge;
  // 0 answers at once, 1 leaves the reply to sendResponse, and -1 means not handled.
  int code = 0;
  std::string response;
  std::function<void()> during;  // runs inside the handler
  struct Call {
    std::string name, args, requestId, target;
  };
  std::vector<Call> calls;
  std::vector<std::pair<QEL::LogLevel, std::string>> jsLines;

  int handleMessageFromUI(const std::string& name, const std::string& args, std::string& out) override {
    // Recorded before during runs, so a callback already finds the current call in calls. The id
    // and target are read here because they are set only while a request is handled.
    calls.push_back({name, args, GetCurrentRequestId(), GetCurrentTarget()});
    if (during) during();
    out = response;
    return code;
  }
  void logFromJS(QEL::LogLevel level, const std::string& text) override {
    // Keeps the level and text as the bridge passed them; the base call below masks the text and
    // writes the "[JS] " line to the log.
    jsLines.emplace_back(level, text);
    WebViewBridge::logFromJS(level, text);
  }
};

class WebViewBridgeTest : public qeltest::WebViewFixture {
 protected:

  // A connected bridge on a view that shows the owner's page.
  void Connect(RecordingWebView& view, QEL::WebViewBridge& bridge) {
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_TRUE(bridge.setCommunicationForWebview(&view));
    // Makes the shown document the owner's; without it the bridge would refuse what the tests
    // post.
    view.OwnerNavigates(kPage);
    // Drops what setup and navigation recorded, so Started holds only what the test itself causes.
    view.ClearRecords();
  }
};

TEST_F(WebViewBridgeTest, ConnectingRegistersTheHandlerAndTheHostObject) {
  RecordingWebView view;
  QEL::WebViewBridge bridge(&view);
  ASSERT_TRUE(bridge.setCommunicationForWebview(&view));
  // The bridge injects only the second script itself. The first comes from the view when the
  // handler is added, so the order also shows that the handler was registered before the host
  // script went in.
  EXPECT_EQ(view.Injected(), (Strings{QEL::PageScripts::bridge_object_script("qel"), QEL::PageScripts::qel_host_script()}));
  // The second argument of Count is the level the line must have: 4 for these INFO lines, 2 for
  // ERROR and 3 for WARN in the tests below.
  for (const char* line : {"WebViewBridge: Added 'qel' script message handler", "WebViewBridge: Script message callback configured",
                           "WebViewBridge: Injected embedded QelHost.js at DOCUMENT_START",
                           "WebViewBridge: Communication bridge setup completed successfully - ready to receive messages"})
    EXPECT_EQ(log_.Count(line, 4), 1) << line << "\n" << log_.All();
}

TEST_F(WebViewBridgeTest, ConnectingFailsWithoutAViewOrWhenTheViewRefuses) {
  {
    // A bridge may be built without a view; only connecting reports it.
    QEL::WebViewBridge bridge(nullptr);
    EXPECT_FALSE(bridge.setCommunicationForWebview(nullptr));
    EXPECT_EQ(log_.Count("WebViewBridge::setCommunicationForWebview - WebView is null", 2), 1);
  }
  {
    RecordingWebView view;
    // Adding the handler still succeeds, so the failure comes from the last step, the host script.
    view.refuse_injection = true;
    QEL::WebViewBridge bridge(&view);
    EXPECT_FALSE(bridge.setCommunicationForWebview(&view));
    EXPECT_EQ(log_.Count("WebViewBridge::setCommunicationForWebview - Failed to inject QelHost.js", 2), 1);
  }
}

// One page message, the handler's answer, and the exact scripts that go
// back into the page.
TEST_F(WebViewBridgeTest, RequestsAndTheirReplies) {
  struct Case {
    const char* name;
    std::string message;
    int code;
    std::string response;
    Strings handled;  // name and args handed to the handler; empty: not called
    Strings scripts;
  };
  // Some cases traced: the args {"a": 1} of r1 reach the handler as {"a":1}, because they are
  // parsed and written again. Its empty response leaves returnValue out, while "{nope" for r7
  // gives null. The message [1,2] has no keys, so the handler is called with two empty strings and
  // nothing is sent back for want of an id.
  const std::vector<Case> cases = {
      {"reply without value", R"({"target":"QELHost.submit","args":{"a": 1},"requestId":"r1"})", 0, "",
       {"submit", R"({"a":1})"},
       {R"(window.postMessage({"requestId":"r1","target":"QELHost.submit.return.r1"}, '*');)"}},
      {"reply with value in the handler's key order", R"({"target":"QELHost.get","args":{},"requestId":"r2"})", 0,
       R"({"z":1,"a":[true,null]})", {"get", "{}"},
       {R"(window.postMessage({"requestId":"r2","returnValue":{"z":1,"a":[true,null]},"target":"QELHost.get.return.r2"}, '*');)"}},
      {"target without the prefix keeps its spelling", R"({"target":"submit","args":[1],"requestId":"r3"})", 0, "7",
       {"submit", "[1]"}, {R"(window.postMessage({"requestId":"r3","returnValue":7,"target":"submit.return.r3"}, '*');)"}},
      {"no request id: handled, never answered", R"({"target":"QELHost.submit","args":{}})", 0, "{}", {"submit", "{}"}, {}},
      {"empty request id", R"({"target":"QELHost.submit","requestId":""})", 0, "{}", {"submit", ""}, {}},
      {"request id not a string", R"({"target":"QELHost.submit","requestId":5})", 0, "{}", {"submit", ""}, {}},
      {"absent args are empty text", R"({"target":"QELHost.ping","requestId":"r4"})", 0, "", {"ping", ""},
       {R"(window.postMessage({"requestId":"r4","target":"QELHost.ping.return.r4"}, '*');)"}},
      {"reply later sends nothing now", R"({"target":"QELHost.slow","requestId":"r5"})", 1, "{}", {"slow", ""}, {}},
      {"not handled is still answered", R"({"target":"QELHost.odd","requestId":"r6"})", -1, R"({"error":"x"})",
       {"odd", ""}, {R"(window.postMessage({"requestId":"r6","returnValue":{"error":"x"},"target":"QELHost.odd.return.r6"}, '*');)"}},
      {"a response that is not JSON gives null", R"({"target":"QELHost.bad","requestId":"r7"})", 0, "{nope",
       {"bad", ""}, {R"(window.postMessage({"requestId":"r7","returnValue":null,"target":"QELHost.bad.return.r7"}, '*');)"}},
      {"no target reaches the handler by the empty name", R"({"requestId":"r8"})", 0, "", {"", ""},
       {R"(window.postMessage({"requestId":"r8","target":".return.r8"}, '*');)"}},
      {"not an object", R"([1,2])", 0, "", {"", ""}, {}},
      {"not JSON", "hello", 0, "", {}, {}},
      {"too deep", std::string(QEL::WebViewBridge::kMaxMessageDepth + 1, '[') +
                       std::string(QEL::WebViewBridge::kMaxMessageDepth + 1, ']'),
       0, "", {}, {}},
      {"log line", R"({"target":"QELHost.log","logLevel":3,"logMessage":"hi","requestId":"r9"})", 0, "", {}, {}},
      {"huge args arrive whole", R"({"target":"QELHost.big","args":[")" + std::string(4 << 20, 'x') + R"("]})", 0, "",
       {"big", "[\"" + std::string(4 << 20, 'x') + "\"]"}, {}},
      {"deep but allowed args", R"({"target":"QELHost.deep","args":)" + std::string(900, '[') + std::string(900, ']') + "}",
       0, "", {"deep", std::string(900, '[') + std::string(900, ']')}, {}},
  };
  for (const Case& c : cases) {
    // A new view and bridge for each case keep calls and scripts apart, while log_ runs on for the
    // total checked after the loop.
    RecordingWebView view;
    ScriptedBridge bridge(&view);
    Connect(view, bridge);
    bridge.code = c.code;
    bridge.response = c.response;
    view.Post(c.message, kPage);
    // An empty list means the handler must not run: the message was not readable or was a log
    // line.
    if (c.handled.empty()) {
      EXPECT_TRUE(bridge.calls.empty()) << c.name;
    } else {
      // An EXPECT lets the remaining cases run after a failure, so the size is tested again before
      // calls[0] is read.
      EXPECT_EQ(bridge.calls.size(), 1u) << c.name;
    }
    if (!c.handled.empty() && bridge.calls.size() == 1) {
      EXPECT_EQ(bridge.calls[0].name, c.handled[0]) << c.name;
      EXPECT_EQ(bridge.calls[0].args, c.handled[1]) << c.name;
    }
    EXPECT_EQ(view.Started(), c.scripts) << c.name;
    // The current request is put back to empty once the dispatch is over, also for messages that
    // never reached the handler.
    EXPECT_TRUE(bridge.GetCurrentRequestId().empty() && bridge.GetCurrentTarget().empty()) << c.name;
  }
  // Two cases fail to parse: "hello", and the array of 1001 levels, one more than allowed. The 900
  // levels of args lie within the message object, 901 in all, and pass.
  EXPECT_EQ(log_.Count("WebViewBridge: JSON parse error: ", 2), 2) << log_.All();
}

TEST_F(WebViewBridgeTest, TheHandlerSeesTheRequestBeingHandled) {
  RecordingWebView view;
  ScriptedBridge bridge(&view);
  Connect(view, bridge);
  view.Post(R"({"target":"QELHost.submit","requestId":"abc"})", kPage);
  ASSERT_EQ(bridge.calls.size(), 1u);
  EXPECT_EQ(bridge.calls[0].requestId, "abc");
  // The target keeps its prefix here, although the handler gets the name without it, so that it
  // can be handed to sendResponse unchanged.
  EXPECT_EQ(bridge.calls[0].target, "QELHost.submit");
}

TEST_F(WebViewBridgeTest, ARequestHandledInsideAnotherKeepsTheOuterOne) {
  RecordingWebView view;
  ScriptedBridge bridge(&view);
  Connect(view, bridge);
  std::string after;
  bridge.during = [&] {
    // Only the first call posts the inner request. During the inner one calls has size 2, which
    // ends the recursion.
    if (bridge.calls.size() != 1) return;
    view.Post(R"({"target":"QELHost.inner","requestId":"in"})", kPage);
    // Read after the inner dispatch has returned, so it shows whether the outer id and target were
    // put back.
    after = bridge.GetCurrentRequestId() + " " + bridge.GetCurrentTarget();
  };
  view.Post(R"({"target":"QELHost.outer","requestId":"out"})", kPage);
  EXPECT_EQ(after, "out QELHost.outer");
  EXPECT_TRUE(bridge.GetCurrentRequestId().empty());
  // One reply for the inner request, sent first, and one for the outer.
  EXPECT_EQ(view.Started().size(), 2u);
}

TEST_F(WebViewBridgeTest, TheBaseAnswersUnhandledMessages) {
  RecordingWebView view;
  // The base class itself, with no override, as for a name no derived bridge knows.
  QEL::WebViewBridge bridge(&view);
  Connect(view, bridge);
  view.Post(R"({"target":"QELHost.nothing","requestId":"u1"})", kPage);
  // The base returns -1, yet the page gets the error text because the request has an id.
  EXPECT_EQ(view.Started(), (Strings{R"(window.postMessage({"requestId":"u1","returnValue":{"error":"Unhandled message: nothing"},"target":"QELHost.nothing.return.u1"}, '*');)"}));
  EXPECT_EQ(log_.Count("WebViewBridge::handleMessageFromUI - Unhandled message: nothing", 3), 1);
}

TEST_F(WebViewBridgeTest, PageLogLinesReachTheLogWithTheirLevel) {
  struct Case {
    const char* message;
    int level;  // -1: nothing logged
  };
  // Level 9 and the text "2" both fall back to 4. A missing logMessage or a number in its place
  // logs nothing, whatever the level.
  const std::vector<Case> cases = {
      {R"({"target":"QELHost.log","logLevel":2,"logMessage":"m"})", 2},
      {R"({"target":"QELHost.log","logLevel":3,"logMessage":"m"})", 3},
      {R"({"target":"QELHost.log","logLevel":5,"logMessage":"m"})", 5},
      {R"({"target":"QELHost.log","logLevel":9,"logMessage":"m"})", 4},
      {R"({"target":"QELHost.log","logLevel":"2","logMessage":"m"})", 4},
      {R"({"target":"log","logMessage":"m"})", 4},
      {R"({"target":"QELHost.log","logLevel":2})", -1},
      {R"({"target":"QELHost.log","logLevel":2,"logMessage":7})", -1},
  };
  for (const Case& c : cases) {
    RecordingWebView view;
    ScriptedBridge bridge(&view);
    Connect(view, bridge);
    // Cleared after connecting because several cases log "[JS] m" at level 4, and each expects to
    // find exactly one.
    log_.Clear();
    view.Post(c.message, kPage);
    EXPECT_TRUE(bridge.calls.empty()) << c.message;
    // A log line is not answered.
    EXPECT_TRUE(view.Started().empty()) << c.message;
    if (c.level < 0) {
      EXPECT_TRUE(bridge.jsLines.empty()) << c.message;
    } else {
      // Stops the test on a wrong size, since the next lines read jsLines[0].
      ASSERT_EQ(bridge.jsLines.size(), 1u) << c.message;
      EXPECT_EQ(static_cast<int>(bridge.jsLines[0].first), c.level) << c.message;
      EXPECT_EQ(log_.Count("[JS] m", c.level), 1) << c.message << "\n" << log_.All();
    }
  }
}

TEST_F(WebViewBridgeTest, PageLogLinesAndReplyLinesNeverCarryTokens) {
  RecordingWebView view;
  ScriptedBridge bridge(&view);
  Connect(view, bridge);
  // The first answer is an object with a token in a field; further down the same request gets the
  // bare token as its whole answer.
  bridge.response = R"({"access_token":"tok-SECRET-1","user":"u"})";
  view.Post(R"({"target":"QELHost.accesstoken","requestId":"t1"})", kPage);
  // Here the token sits in JSON quoted inside ordinary text, which takes the masking of logFromJS
  // and not that of replies.
  view.Post(R"({"target":"QELHost.log","logLevel":4,"logMessage":"got {\"access_token\":\"tok-SECRET-2\"}"})", kPage);
  ASSERT_EQ(view.Started().size(), 1u);
  // Masking applies to the log only; the script that carries the reply must hold the real value.
  EXPECT_NE(view.Started()[0].find("tok-SECRET-1"), std::string::npos) << "the page itself gets its token";
  // Counts one although two messages were posted, because the log line has no response.
  EXPECT_EQ(log_.Count("WebViewBridge: responseJson = "), 1);
  EXPECT_EQ(log_.Count("WebViewBridge: Response payload: "), 1);
  EXPECT_EQ(log_.Count("[JS] got "), 1);
  // A token handed back bare, for a request named after it.
  bridge.response = R"("tok-SECRET-3")";
  view.Post(R"({"target":"QELHost.accesstoken","requestId":"t2"})", kPage);
  // Both answers count. The request's name alone decides, so the first one, an object, was left
  // out as a whole too.
  EXPECT_EQ(log_.Count("WebViewBridge: responseJson = <redacted>"), 2);
  // The three tokens share this beginning, so one search over the whole log covers them.
  EXPECT_EQ(log_.All().find("tok-SECRET"), std::string::npos) << log_.All();
}

TEST_F(WebViewBridgeTest, ContextMenuActions) {
  struct Case {
    const char* name;
    bool devtools;
    std::string message;
    Strings commands;
    std::string reply;  // "" for none
  };
  // The successful cases that carry a request id all use "m", so they share this reply.
  const std::string ok = R"(window.postMessage({"requestId":"m","returnValue":{"ok":true},"target":"QELHost.contextMenuAction.return.m"}, '*');)";
  // The id 3 is not a string and is read as empty, so it gets the same "unknown id" answer as
  // "bold". The last case shows that the command runs without a request id and only the reply is
  // missing.
  const std::vector<Case> cases = {
      {"copy", false, R"({"target":"QELHost.contextMenuAction","args":{"id":"copy"},"requestId":"m"})", {"copy"}, ok},
      {"reload", false, R"({"target":"QELHost.contextMenuAction","args":{"id":"reload"},"requestId":"m"})", {"reload"}, ok},
      {"inspect with dev tools", true, R"({"target":"QELHost.contextMenuAction","args":{"id":"inspect"},"requestId":"m"})",
       {"inspect"}, ok},
      {"inspect without dev tools", false,
       R"({"target":"QELHost.contextMenuAction","args":{"id":"inspect"},"requestId":"m"})", {},
       R"(window.postMessage({"requestId":"m","returnValue":{"ok":false,"error":"devtools disabled"},"target":"QELHost.contextMenuAction.return.m"}, '*');)"},
      {"unknown id", false, R"({"target":"QELHost.contextMenuAction","args":{"id":"bold"},"requestId":"m"})", {},
       R"(window.postMessage({"requestId":"m","returnValue":{"ok":false,"error":"unknown id"},"target":"QELHost.contextMenuAction.return.m"}, '*');)"},
      {"id not a string", false, R"({"target":"QELHost.contextMenuAction","args":{"id":3},"requestId":"m"})", {},
       R"(window.postMessage({"requestId":"m","returnValue":{"ok":false,"error":"unknown id"},"target":"QELHost.contextMenuAction.return.m"}, '*');)"},
      {"without request id", false, R"({"target":"QELHost.contextMenuAction","args":{"id":"paste"}})", {"paste"}, ""},
  };
  for (const Case& c : cases) {
    QEL::WebViewConfig config;
    // Set before the view is built, because the view takes its configuration in the constructor.
    config.devtools = c.devtools;
    RecordingWebView view(config);
    ScriptedBridge bridge(&view);
    Connect(view, bridge);
    view.Post(c.message, kPage);
    // Menu commands are served by the bridge and do not reach the override, whether carried out or
    // refused.
    EXPECT_TRUE(bridge.calls.empty()) << c.name;
    EXPECT_EQ(view.MenuCommands(), c.commands) << c.name;
    EXPECT_EQ(view.Started(), c.reply.empty() ? Strings{} : Strings{c.reply}) << c.name;
  }
}

// Privileged requests are answered only for the documents the owner opened.
TEST_F(WebViewBridgeTest, OnlyTheOwnersDocumentsReachTheHandler) {
  struct Case {
    const char* name;
    // Brings the view to the document from which the case then posts.
    std::function<void(RecordingWebView&)> navigate;
    // The address given with the message. An empty one is refused even in the main frame of the
    // owner's page.
    std::string source;
    bool mainFrame;
    bool handled;
  };
  // A data: address has no host to compare. The cases expect the HTML the owner loaded to be
  // accepted and other HTML to be refused.
  const std::string html = "data:text/html;charset=utf-8,%3Cp%3Ehi";
  const std::vector<Case> cases = {
      {"owner's page", [](RecordingWebView& v) { v.OwnerNavigates(kPage); }, kPage, true, true},
      {"same origin after a page navigation",
       [](RecordingWebView& v) {
         v.OwnerNavigates(kPage);
         v.PageNavigates("https://app.example.invalid/other");
       },
       "https://app.example.invalid/other", true, true},
      {"a frame of the owner's page", [](RecordingWebView& v) { v.OwnerNavigates(kPage); }, kPage, false, false},
      {"another origin after a link",
       [](RecordingWebView& v) {
         v.OwnerNavigates(kPage);
         v.PageNavigates("https://evil.example.invalid/");
       },
       "https://evil.example.invalid/", true, false},
      {"back on the owner's origin after leaving it",
       [](RecordingWebView& v) {
         v.OwnerNavigates(kPage);
         v.PageNavigates("https://evil.example.invalid/");
         // The address is again the one the owner opened, but the page went there by itself after
         // showing another origin, so the request stays refused.
         v.PageNavigates(kPage);
       },
       kPage, true, false},
      {"a redirect to another origin",
       [](RecordingWebView& v) {
         v.OwnerNavigates(kPage);
         v.PageNavigates("https://cdn.example.invalid/landing");
       },
       "https://cdn.example.invalid/landing", true, false},
      {"HTML the owner loaded", [html](RecordingWebView& v) { v.OwnerNavigates(html); }, html, true, true},
      {"other HTML than the owner loaded",
       [html](RecordingWebView& v) {
         v.OwnerNavigates(html);
         v.PageNavigates("data:text/html,evil");
       },
       "data:text/html,evil", true, false},
      {"a page nobody asked for", [](RecordingWebView& v) { v.PageNavigates(kPage); }, kPage, true, false},
      {"no source", [](RecordingWebView& v) { v.OwnerNavigates(kPage); }, "", true, false},
  };
  for (const Case& c : cases) {
    RecordingWebView view;
    ScriptedBridge bridge(&view);
    // Connect is not used here, because it would open kPage as the owner and spoil the case in
    // which nobody asked for the page.
    ASSERT_TRUE(bridge.setCommunicationForWebview(&view));
    c.navigate(view);
    view.ClearRecords();
    log_.Clear();
    // Holds a token, so an answer that wrongly came from the override would show up in the script
    // sent to the page.
    bridge.response = R"({"access_token":"t"})";
    view.Post(R"({"target":"QELHost.accesstoken","requestId":"q"})", c.source, c.mainFrame);
    view.Post(R"({"target":"QELHost.contextMenuAction","args":{"id":"paste"},"requestId":"p"})", c.source, c.mainFrame);
    // At most one call for the two messages, since the menu command does not go through the
    // override.
    EXPECT_EQ(bridge.calls.size(), c.handled ? 1u : 0u) << c.name;
    EXPECT_EQ(view.MenuCommands().size(), c.handled ? 1u : 0u) << c.name;
    Strings started = view.Started();
    // A refused message is answered as well, so there are two scripts in both outcomes.
    ASSERT_EQ(started.size(), 2u) << c.name;
    if (c.handled) continue;
    EXPECT_EQ(started[0], R"(window.postMessage({"requestId":"q","returnValue":{"error":"Unhandled message: accesstoken"},"target":"QELHost.accesstoken.return.q"}, '*');)")
        << c.name;
    EXPECT_EQ(started[0].find("access_token"), std::string::npos) << c.name;
    // Two lines for two posts: the request and the menu command are refused separately.
    EXPECT_EQ(log_.Count("from a document its owner did not open", 3), 2) << c.name << "\n" << log_.All();
  }
}

TEST_F(WebViewBridgeTest, DeferredRepliesFromAnotherThread) {
  RecordingWebView view;
  ScriptedBridge bridge(&view);
  Connect(view, bridge);
  // With code 1 the handler's return sends nothing, and the request stays in the table.
  bridge.code = 1;
  view.Post(R"({"target":"QELHost.sessionid","requestId":"d1"})", kPage);
  ASSERT_TRUE(view.Started().empty());
  std::thread worker([&] { bridge.sendResponse("QELHost.sessionid", "d1", R"({"session_id":"s"})"); });
  // The join makes sure the reply has been recorded before it is compared.
  worker.join();
  EXPECT_EQ(view.Started(), (Strings{R"(window.postMessage({"requestId":"d1","returnValue":{"session_id":"s"},"target":"QELHost.sessionid.return.d1"}, '*');)"}));
  // Answered once: a second reply has no request left.
  bridge.sendResponse("QELHost.sessionid", "d1", "{}");
  EXPECT_EQ(view.Started().size(), 1u);
  EXPECT_EQ(log_.Count("WebViewBridge::sendResponse - No request 'd1' is waiting", 3), 1) << log_.All();
}

TEST_F(WebViewBridgeTest, ADeferredReplyGoesOnlyToTheDocumentThatAsked) {
  struct Case {
    const char* name;
    std::function<void(RecordingWebView&)> meanwhile;
  };
  // In the second case the address is the same as before. The reply is still dropped, so what
  // counts is the loaded document and not its address.
  const std::vector<Case> cases = {
      {"the page moved to another origin", [](RecordingWebView& v) { v.PageNavigates("https://evil.example.invalid/"); }},
      {"the page reloaded itself", [](RecordingWebView& v) { v.PageNavigates(kPage); }},
      {"the owner opened another page", [](RecordingWebView& v) { v.OwnerNavigates("https://app.example.invalid/b"); }},
  };
  for (const Case& c : cases) {
    RecordingWebView view;
    ScriptedBridge bridge(&view);
    Connect(view, bridge);
    bridge.code = 1;
    view.Post(R"({"target":"QELHost.accesstoken","requestId":"d"})", kPage);
    c.meanwhile(view);
    // Drops the lines of the request and the navigation, so the count covers the late reply alone.
    log_.Clear();
    bridge.sendResponse("QELHost.accesstoken", "d", R"({"access_token":"t"})");
    EXPECT_TRUE(view.Started().empty()) << c.name;
    // This line and not "No request" shows that the request was still in the table and was stopped
    // by the change of document.
    EXPECT_EQ(log_.Count("WebViewBridge::sendResponse - The page that asked is gone", 3), 1) << c.name;
  }
}

TEST_F(WebViewBridgeTest, ARepeatedRequestIdIsAnsweredAsOftenAsAsked) {
  RecordingWebView view;
  ScriptedBridge bridge(&view);
  Connect(view, bridge);
  bridge.code = 1;
  view.Post(R"({"target":"QELHost.a","requestId":"same"})", kPage);
  view.Post(R"({"target":"QELHost.a","requestId":"same"})", kPage);
  bridge.sendResponse("QELHost.a", "same", "1");
  bridge.sendResponse("QELHost.a", "same", "2");
  // The two requests gave the id a count of 2. The first reply makes it 1, the second removes the
  // entry, and this third one finds nothing and is dropped.
  bridge.sendResponse("QELHost.a", "same", "3");
  EXPECT_EQ(view.Started().size(), 2u);
}

TEST_F(WebViewBridgeTest, AReplySentInsideTheHandlerIsNotSentTwice) {
  RecordingWebView view;
  ScriptedBridge bridge(&view);
  Connect(view, bridge);
  // Takes the request out of the table while the handler runs. The override then returns 0 with an
  // empty response, which would be a second reply if the dispatch did not look for the entry
  // first.
  bridge.during = [&] { bridge.sendResponse(bridge.GetCurrentTarget(), bridge.GetCurrentRequestId(), "\"early\""); };
  view.Post(R"({"target":"QELHost.a","requestId":"x"})", kPage);
  EXPECT_EQ(view.Started(), (Strings{R"(window.postMessage({"requestId":"x","returnValue":"early","target":"QELHost.a.return.x"}, '*');)"}));
}

TEST_F(WebViewBridgeTest, Pushes) {
  struct Case {
    const char* name;
    std::string message, payload;
    int result;
    Strings scripts;
  };
  // The spaces in the second payload come out unchanged because the payload is checked and not
  // rewritten. The name in the third is written as JSON, so its quote and line break arrive
  // escaped.
  const std::vector<Case> cases = {
      {"empty payload is null", "update", "", 0, {R"(QEL.sendMessageToUI("update", null);)"}},
      {"payload unchanged", "userconsent", R"({ "a" : [1, 2] })", 0, {R"(QEL.sendMessageToUI("userconsent", { "a" : [1, 2] });)"}},
      {"name is a JSON string", "we\"ird\n", "1", 0, {R"(QEL.sendMessageToUI("we\"ird\n", 1);)"}},
      {"invalid payload", "update", "{oops", -1, {}},
  };
  for (const Case& c : cases) {
    RecordingWebView view;
    QEL::WebViewBridge bridge(&view);
    Connect(view, bridge);
    EXPECT_EQ(bridge.sendMessageToUI(c.message, c.payload), c.result) << c.name;
    EXPECT_EQ(view.Started(), c.scripts) << c.name;
  }
  // Only the last of the cases has a payload that does not parse; the empty one is not parsed at
  // all.
  EXPECT_EQ(log_.Count("WebViewBridge::sendMessageToUI - Invalid JSON payload: ", 2), 1);
}

TEST_F(WebViewBridgeTest, FailedScriptsAreLogged) {
  RecordingWebView view;
  view.fail_scripts = true;
  ScriptedBridge bridge(&view);
  Connect(view, bridge);
  // Still 0, because the result tells that the script was handed over and not how it ended.
  EXPECT_EQ(bridge.sendMessageToUI("update", "{}"), 0);
  view.Post(R"({"target":"QELHost.a","requestId":"x"})", kPage);
  EXPECT_EQ(log_.Count("WebViewBridge: sendMessageToUI failed for 'update': Script execution failed", 2), 1);
  EXPECT_EQ(log_.Count("WebViewBridge: Response failed: Script execution failed", 2), 1);
}

TEST_F(WebViewBridgeTest, AfterClearingNothingReachesTheViewOrTheBridge) {
  RecordingWebView view;
  ScriptedBridge bridge(&view);
  Connect(view, bridge);
  bridge.clearCommunicationForWebview();
  // The view has no callback any more, so the message does not get as far as the bridge.
  view.Post(R"({"target":"QELHost.a","requestId":"x"})", kPage);
  EXPECT_TRUE(bridge.calls.empty());
  EXPECT_EQ(bridge.sendMessageToUI("update", ""), -1);
  EXPECT_EQ(log_.Count("WebViewBridge::sendMessageToUI - WebView is null", 2), 1);
  // The table was emptied, so this ends at the missing request before the view is looked at.
  bridge.sendResponse("QELHost.a", "x", "");
  EXPECT_FALSE(bridge.handleAutomationMessage("{}"));
  EXPECT_TRUE(view.Started().empty());
}

// A panel that closes itself on a page request.
class SelfClosingBridge : public QEL::WebViewBridge {
 public:
  using WebViewBridge::WebViewBridge;
  int handleMessageFromUI(const std::string&, const std::string&, std::string& response) override {
    // Written before the delete. The string belongs to the dispatch that called the handler, so it
    // outlives the bridge.
    response = "{}";
    // Requires a bridge made with new. Nothing after this line may use a member.
    delete this;
    return 0;
  }
};

TEST_F(WebViewBridgeTest, ABridgeDestroyedInsideItsHandlerIsNotTouched) {
  RecordingWebView view;
  // Not deleted in the test, because the handler does that itself.
  auto* bridge = new SelfClosingBridge(&view);
  Connect(view, *bridge);
  view.Post(R"({"target":"QELHost.close","requestId":"c"})", kPage);
  // The handler returned 0 for a request with an id, which normally brings a reply. None is sent,
  // because the dispatch stops at the cleared flag.
  EXPECT_TRUE(view.Started().empty());
}

TEST_F(WebViewBridgeTest, AutomationMessagesGoUnparsedToTheView) {
  RecordingWebView view;
  ScriptedBridge bridge(&view);
  Connect(view, bridge);
  // The last argument names the handler the message comes from, which alone sends it to the view's
  // automation side.
  view.Post("not json at all", kPage, true, "QELAutomation");
  EXPECT_EQ(view.AutomationMessages(), (Strings{"not json at all"}));
  EXPECT_TRUE(bridge.calls.empty());
  // Shows that the text was not even tried as JSON, which would have logged an error here.
  EXPECT_EQ(log_.Count("WebViewBridge: JSON parse error"), 0);
}

}  // namespace
