// The broker end to end from the assistant page in Chromium: the page of our
// own, served on loopback, calls the tool servers through the script bridge
// as the real assistant page does, the host pushes the servers through the
// exported entry points, and the core-library double receives the events.

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "core/host/QelSDKUIMessageHandler.h"
#include "panels/QELPanel.h"
#include "panels/QELPanelManager.h"
#include "panels/QELPanelView.h"
#include "panels/testsupport_PanelFixture.h"
#include "platform/webview2/testsupport_webview2.h"
#include "tests/support/testsupport_LogCapture.h"
#include "toolservers/MCPServerManager.h"
#include "toolservers/testsupport_ClientOverrides.h"
#include "toolservers/testsupport_McpPeers.h"
#include "toolservers/testsupport_PortRange.h"
#include "toolservers/testsupport_toolservers.h"
#include "webview/testsupport_PageServer.h"

namespace Tessaron::QELDesktopSDK {
namespace {

using nlohmann::json;
using qeltest::panels::Code;
using qeltest::panels::Send;

// Calls go out through the page's bridge object; each answer is kept under
// its key and shown in a row of the table.
const char* kAssistantPage = R"(<!DOCTYPE html><html><head><title>Assistant</title></head>
<body style="margin:0;background:#1A2233;color:#fff;font-family:Arial,sans-serif;font-size:13px">
<div style="height:32px;background:#3D3D3D;padding:6px;font-size:16px">Assistant tool servers</div>
<p id="status" style="padding:0 8px">loading</p>
<p style="padding:0 8px">Servers: <span id="servers">none</span></p>
<table id="calls" style="margin:0 8px;border-collapse:collapse"></table>
<script>
  window.__r = {};
  window.QEL = window.QEL || {};
  window.QEL.sendMessageToUI = function (name, payload) {
    if (name !== 'mcpServers') return;
    window.__servers = payload;
    document.getElementById('servers').textContent = Object.keys((payload && payload.mcpServers) || {}).join(', ');
  };
  function row(key, text) {
    var id = 'row-' + key, tr = document.getElementById(id);
    if (!tr) {
      tr = document.createElement('tr');
      tr.id = id;
      tr.innerHTML = '<td style="padding:2px 8px;color:#9CF"></td><td style="padding:2px 8px"></td>';
      document.getElementById('calls').appendChild(tr);
    }
    tr.children[0].textContent = key;
    tr.children[1].textContent = text.length > 110 ? text.slice(0, 110) + '...' : text;
  }
  function summary(r) {
    if (r && r.error) return 'error ' + r.error.code + ': ' + r.error.message;
    if (r && r.mcpServers) return 'listed: ' + Object.keys(r.mcpServers).join(', ');
    if (r && r.results) {
      return Object.keys(r.results).map(function (name) {
        var x = r.results[name] || {};
        if (x.error) return name + ': error ' + (x.error.message || x.error.code || x.error.return_code);
        if (x.result && x.result.tools) return name + ': ' + x.result.tools.length + ' tools';
        if (x.result && x.result.content) return name + ': ' + x.result.content[0].text;
        return name + ': ' + JSON.stringify(x);
      }).join(' | ');
    }
    return typeof r === 'string' ? 'token ' + r.slice(0, 12) + '...' : JSON.stringify(r);
  }
  window.call = function (key, target, args) {
    row(key, 'pending');
    QELHost.handleMessageFromUI(target, args).then(function (r) {
      window.__r[key] = r === undefined ? '<none>' : r;
      row(key, summary(r));
    });
    return 'sent';
  };
  window.addEventListener('load', function () { document.getElementById('status').textContent = 'ready'; });
</script></body></html>)";

// Another origin, reached by a link of the page.
const char* kForeignPage = R"(<!DOCTYPE html><html><body><p id="status">foreign</p><script>
  window.__r = {};
  window.call = function (key, target, args) {
    QELHost.handleMessageFromUI(target, args).then(function (r) { window.__r[key] = r === undefined ? '<none>' : r; });
    return 'sent';
  };
</script></body></html>)";

// Token provider whose answer can be worked out from the request: the token is "tok-for-" plus the
// resourceId. A test can therefore tell from the token which resource was asked for, and Asked()
// shows how often the provider was reached. A mutex guards the record, as the broker and the test
// body may run on different threads.
class FixedTokens : public IMcpTokenProvider {
 public:
  bool IsCachedTokenFresh(const McpTokenRequest&) override { return true; }
  // Records the resource before answering, repeats included, so the length of asked_ is the number
  // of calls. The time argument is ignored, `id` may be null, and 0 is the success code.
  int GetToken(const McpTokenRequest& request, std::int64_t, std::string& access, std::string* id) override {
    std::lock_guard<std::mutex> lock(m_);
    asked_.push_back(request.resourceId);
    access = "tok-for-" + request.resourceId;
    if (id) *id = "idt";
    return 0;
  }
  void ClearAll() override {}
  void Invalidate(const McpTokenRequest&) override {}
  // Returns a copy made under the lock, so the caller can keep it or compare its size while
  // further requests come in.
  std::vector<std::string> Asked() {
    std::lock_guard<std::mutex> lock(m_);
    return asked_;
  }

 private:
  std::mutex m_;
  std::vector<std::string> asked_;  // guarded by m_
};

// Call() starts a request in the page and returns without its answer; Answer() polls for that
// answer under the same key. The split lets a test start a second request while the first still
// runs, which the cancellation needs. Use a new key per request on a page: an old answer stays in
// window.__r and would be returned at once.
class BrokerChromiumTest : public qeltest::panels::ChromiumPanelFixture {
 protected:
  // The page calls `target` with `args` (JSON text) and keeps the answer under `key`.
  void Call(const std::string& key, const std::string& target, const std::string& args) {
    // `args` is pasted into the script unquoted, so a JavaScript object literal with bare keys
    // works as well as strict JSON. `key` and `target` sit in single quotes and must not contain
    // one. "sent" proves that the page's call() ran, not that the broker answered. A failed ASSERT
    // here leaves this helper, not the test.
    ASSERT_EQ(Eval("call('" + key + "', '" + target + "', " + args + ")"), "sent") << key;
  }
  // The page's answer under `key`, waited for; null when none came.
  json Answer(const std::string& key, std::chrono::milliseconds bound = std::chrono::seconds(30)) {
    // Empty text stands for "no answer yet". An answer is stringified, so even a plain string such
    // as a token arrives in quotes and parses as JSON.
    const std::string script = "window.__r['" + key + "'] === undefined ? '' : JSON.stringify(window.__r['" + key + "'])";
    std::string seen;
    if (!qeltest::WaitFor([&] { return !(seen = Eval(script)).empty() && seen[0] != '<'; }, bound)) return json();
    // With exceptions switched off, malformed text gives a discarded value instead of throwing out
    // of the test.
    return json::parse(seen, nullptr, false);
  }
  std::vector<std::string> Analytics() {
    std::vector<json> sent;
    for (const json& m : core_.Messages("SendSDKAnalytics")) sent.push_back(m.value("data", json()));
    return qeltest::toolservers::AnalyticsLines(sent);
  }
  // Polls because an event may reach the core double after the page has its answer. The whole line
  // has to match, blanks included.
  bool HasEvent(const std::string& line) {
    return qeltest::WaitFor([&] {
      const auto lines = Analytics();
      return std::find(lines.begin(), lines.end(), line) != lines.end();
    });
  }

  FixedTokens tokens_;
  qeltest::toolservers::ScopedTokenProviderOverride tokenOverride_{&tokens_};
};

// The steps build on each other: the servers pushed first serve the later calls, the long call
// must be running before it is cancelled, and the analytics are checked once all the broker calls
// are answered. Leaving for the other origin comes last because it discards the assistant page and
// the answers kept in it.
TEST_F(BrokerChromiumTest, ThePageListsCallsCancelsAndAsksForTokensThroughTheBridge) {
  QEL_REQUIRE_MCP_PEERS();
  qeltest::PortRangeLock ports;
  qeltest::LogCapture log;
  // Two servers rather than two paths on one, because a path does not change a page's origin.
  qeltest::PageServer pages, foreign;
  ASSERT_TRUE(pages.ok());
  ASSERT_TRUE(foreign.ok());
  pages.Add("/assistant", kAssistantPage);
  foreign.Add("/elsewhere", kForeignPage);
  // A short read, so the cancelled call's own wait ends soon.
  WriteSettings("{\"LogLevel\": 6, \"assistantURL\": \"" + pages.Url("/assistant") +
                "\", \"MCPHTTPRequestTimeout\": 5, \"MCPCancelTimeout\": 1}");
  const std::int64_t window = HostWindow();
  // The page and the settings have to be in place before this, as the panel is created to load
  // assistantURL.
  ASSERT_EQ(Code(ui_.Run([&] {
              return Send("Panel", R"({"_action": "CreateAssistant", "embedded": true, "mainWindow": )" +
                                       std::to_string(window) + "}");
            })),
            0)
      << log.Text();
  std::string last;
  // The page writes "ready" in its load handler, after its inline script has defined call() and
  // sendMessageToUI, so the push below finds its receiver.
  ASSERT_TRUE(WaitForValue("document.getElementById('status').textContent", "ready", &last)) << last << log.Text();

  // The host pushes its servers; the page hears the complete list.
  json push = {{"_action", "add"},
               {"mcpServers",
                {{"everything-stdio", {{"command", qeltest::NodeExe()}, {"args", {qeltest::EverythingServer(), "stdio"}}}},
                 {"everything-http",
                  {{"command", "/bin/sh"},
                   {"args", {qeltest::PortWrapper(), "$RUNTIME_PORT", "streamableHttp"}},
                   {"url", "http://localhost:8000/mcp"}}}}}};
  ASSERT_EQ(Code(ui_.Run([&] { return Send("UpdateMCPServer", push.dump()); })), 0);
  // The names are expected in sorted order although stdio is written first above: nlohmann::json
  // keeps object keys sorted.
  EXPECT_TRUE(WaitForValue("document.getElementById('servers').textContent", "everything-http, everything-stdio", &last))
      << last;

  Call("servers", "mcpServers", "{}");
  json servers = Answer("servers");
  ASSERT_TRUE(servers.contains("mcpServers")) << servers.dump();
  EXPECT_TRUE(servers["mcpServers"].contains("everything-stdio")) << servers.dump();
  EXPECT_TRUE(servers["mcpServers"].contains("everything-http")) << servers.dump();

  // One server over each transport, then both at once.
  Call("list-stdio", "mcpExecute",
       R"({mcpServers: {"everything-stdio": {jsonrpc: "2.0", id: 1, method: "tools/list"}}})");
  // If no answer came this is a null value; indexing it creates empty members, so the check below
  // fails with size 0 instead of throwing.
  json listed = Answer("list-stdio");
  EXPECT_GT(listed["results"]["everything-stdio"]["result"]["tools"].size(), 3u) << listed.dump();
  Call("echo-http", "mcpExecute",
       R"({mcpServers: {"everything-http": {jsonrpc: "2.0", id: 2, method: "tools/call",
           params: {name: "echo", arguments: {message: "over http"}}}}})");
  json echoed = Answer("echo-http");
  EXPECT_EQ(echoed["results"]["everything-http"]["result"]["content"][0]["text"], "Echo: over http") << echoed.dump();
  Call("both", "mcpExecute",
       R"({mcpServers: {"everything-stdio": {jsonrpc: "2.0", id: 3, method: "tools/call",
                          params: {name: "echo", arguments: {message: "over stdio"}}},
                        "everything-http": {jsonrpc: "2.0", id: 4, method: "tools/list"}}})");
  // One request naming two servers gives one reply, with the results keyed by server name.
  json both = Answer("both");
  EXPECT_EQ(both["results"]["everything-stdio"]["result"]["content"][0]["text"], "Echo: over stdio") << both.dump();
  EXPECT_GT(both["results"]["everything-http"]["result"]["tools"].size(), 3u) << both.dump();

  // A request the broker refuses as a whole.
  Call("invalid", "mcpExecute", "{mcpServers: {}}");
  json invalid = Answer("invalid");
  // -32602 is JSON-RPC's code for invalid params. It stands at the top of the reply, not under a
  // server, as no server was named.
  EXPECT_EQ(invalid["error"]["code"], -32602) << invalid.dump();
  EXPECT_FALSE(invalid.contains("results")) << invalid.dump();

  Call("token", "mcpToken", R"({url: "http://127.0.0.1:8123/mcp", scope: ""})");
  EXPECT_EQ(Answer("token"), json("tok-for-http://127.0.0.1:8123/mcp"));

  // A long call on the worker, cancelled by the page while it runs.
  Call("long", "mcpExecute",
       R"({mcpServers: {"everything-stdio": {jsonrpc: "2.0", id: 77, method: "tools/call",
           params: {name: "trigger-long-running-operation", arguments: {duration: 60, steps: 60},
                    _meta: {progressToken: "p"}}}}})");
  // A progress notification shows that the server is already working on request 77; without this
  // wait the cancel could arrive before there is anything to cancel. The progressToken in the call
  // is what asks for these notifications.
  ASSERT_TRUE(qeltest::WaitFor([&] { return log.Text().find("notifications/progress") != std::string::npos; }))
      << log.Text();
  const auto cancelStart = std::chrono::steady_clock::now();
  Call("cancel", "mcpExecute",
       R"({mcpServers: {"everything-stdio": {jsonrpc: "2.0", method: "notifications/cancelled",
           params: {requestId: 77, reason: "user"}}}})");
  json cancelled = Answer("cancel", std::chrono::seconds(3));
  // The operation is asked to last 60 seconds, so an answer within 3 shows that the cancel did not
  // queue behind it on the worker.
  EXPECT_LT(std::chrono::steady_clock::now() - cancelStart, std::chrono::seconds(3));
  ASSERT_TRUE(cancelled.contains("results")) << cancelled.dump() << log.Text();
  EXPECT_TRUE(cancelled["results"].contains("everything-stdio")) << cancelled.dump();
  EXPECT_EQ(Eval("window.__r['long'] === undefined ? 'waiting' : 'answered'"), "waiting");
  // 15 seconds is well short of the 60 the operation would take, so an answer here means the call
  // was cut off; it has to be an error under the server's name.
  json longCall = Answer("long", std::chrono::seconds(15));
  EXPECT_TRUE(longCall["results"]["everything-stdio"].contains("error")) << longCall.dump();
  EXPECT_NE(log.Text().find("MCPServerManager::MCPCancel - End"), std::string::npos);

  ASSERT_TRUE(Screenshot("broker-assistant-page"));

  // The analytics of every step, as the core library received them.
  MCPServerManager* manager = MCPServerManager::GetInstance(kGetOnly);
  // kGetOnly gives null when there is no manager, so the test cannot pass on a fresh one with an
  // empty registry.
  ASSERT_NE(manager, nullptr);
  // Read from the registry, not copied from the push: that url names port 8000, while the server
  // is started with $RUNTIME_PORT.
  const std::string httpUrl = manager->GetServerInfo("everything-http")->url;
  // HasEvent compares whole lines, so the two blanks in the invalid_params metric matter; the
  // other metric has a server name in that place.
  for (const std::string& line :
       {std::string("api MCP.UpdateMCPServer.add everything-http"), std::string("api MCP.UpdateMCPServer.add everything-stdio"),
        std::string("api MCP.ServerLaunch everything-stdio"), std::string("api MCP.ServerLaunch everything-http"),
        std::string("api tools.list everything-stdio"), std::string("api tools.call everything-http"),
        std::string("api tools.call everything-stdio"), std::string("api tools.list everything-http"),
        std::string("api MCP.AccessToken everything-http"), std::string("api MCP.Execute server_name:everything-http"),
        "waypoint MCP.Execute POST " + httpUrl + R"( 200 {"server_name":"everything-http"})",
        std::string("api notifications.cancelled everything-stdio"), std::string("api MCP.Cancel everything-stdio"),
        std::string("metric mcpExecute  invalid_params"),
        // The cancelled call ended on its read time-out without an error of the server's.
        std::string("metric tools.call everything-stdio failure_count")})
    EXPECT_TRUE(HasEvent(line)) << line << " in " << ::testing::PrintToString(Analytics());
  const auto lines = Analytics();
  // Four requests went to this server (list, both, long, cancel), yet it was launched once: later
  // ones reuse the running process. Counting after the loop above lets late events arrive first.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "api MCP.ServerLaunch everything-stdio"), 1);

  // The page follows a link to another origin: its privileged request is
  // refused there and reaches no token provider.
  const size_t asked = tokens_.Asked().size();
  // The trailing 'sent' gives Eval a plain value to return while the navigation begins.
  ASSERT_EQ(Eval("location.href = '" + foreign.Url("/elsewhere") + "'; 'sent'"), "sent");
  // The element may be missing while one document replaces the other, hence the test for null. The
  // old page's status reads "ready", so it cannot be taken for the new one.
  ASSERT_TRUE(WaitForValue("document.getElementById('status') ? document.getElementById('status').textContent : ''",
                           "foreign", &last))
      << last;
  Call("foreign-token", "mcpToken", R"({url: "http://127.0.0.1:8123/mcp"})");
  EXPECT_EQ(Answer("foreign-token"), (json{{"error", "Unhandled message: mcpToken"}}));
  // Compared with the count taken just before leaving, since earlier steps have already asked for
  // tokens.
  EXPECT_EQ(tokens_.Asked().size(), asked);
  EXPECT_NE(log.Text().find("Refused 'mcpToken'"), std::string::npos) << log.Text();

  // The panel goes while the page servers and the log capture, locals of this test, still exist.
  EXPECT_EQ(Code(ui_.Run([&] { return Send("Panel", R"({"_action": "Destroy", "panel_id": "assistant"})"); })), 0);
}

}  // namespace
}  // namespace Tessaron::QELDesktopSDK
