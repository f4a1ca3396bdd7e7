/*
 * Drives the tool-server manager from the product's side, the page's side and the task queue, and
 * checks the replies, the analytics lines and the child processes that result. The fixture puts
 * doubles in place of the product, the token provider and the page, then creates the manager;
 * tests push server lists and call MCPExecute, or post a page message through the handler
 * installed by OnPanelCreated. Some tests launch real stdio or HTTP servers and follow them by
 * pid. Cancellation tests run one execute on a worker and cancel it from the test thread, so the
 * doubles' records sit behind mutexes. Teardown destroys the manager while the doubles are still
 * installed.
 */
#include "toolservers/MCPServerManager.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/analytics/testsupport_analytics.h"
#include "core/host/Exports.h"
#include "core/host/SiblingMessages.h"
#include "core/host/QelUITaskHandler.h"
#include "core/host/ToolServerBroker.h"
#include "core/host/testsupport_HostFakes.h"
#include "core/runtime/ConfigurationManager.h"
#include "core/runtime/TimerManager.h"
#include "tests/support/testsupport_LogCapture.h"
#include "tests/support/testsupport_Common.h"
#include "toolservers/DependencyContainer.h"
#include "toolservers/NetworkUtil.h"
#include "toolservers/testsupport_ClientOverrides.h"
#include "toolservers/testsupport_McpPeers.h"
#include "toolservers/testsupport_PortRange.h"
#include "toolservers/testsupport_toolservers.h"

namespace Tessaron::QELDesktopSDK {
namespace {

using nlohmann::json;
using qeltest::ParseJson;
using qeltest::analytics::CoreLibraryLog;
using qeltest::toolservers::ScopedSetting;

// The host as the broker sees it: custom-server requests answered by a
// scripted callback, everything else as the real client services do it.
class HostCallback : public MCPClientUtil {
 public:
  // Neither code nor answer is guarded by m_, although SendMessageToProduct reads both, possibly
  // on a worker thread. Set them before the call that should see them starts.
  int code = 0;
  JsonValue answer;
  // A non-zero code still comes with answer copied into reply, so a test can choose a failure with
  // or without an error body. A message that does not contain "tools/call", such as a
  // cancellation, passes straight through even while calls are held.
  int SendMessageToProduct(const std::string& method, JsonValue& data, JsonValue& reply) override {
    std::unique_lock<std::mutex> lock(m_);
    methods_.push_back(method);
    // Recording comes before the hold, so Messages() already shows a call that is still blocked.
    // The wait below gives up m_, which lets other threads record and read in the meantime.
    messages_.push_back(data);
    // Held tool calls wait (bounded) for Release, as a slow product would.
    if (held_ && data.ToStdString().find("tools/call") != std::string::npos) {
      // Counts calls that have been held so far and is not lowered on release, so WaitUntilHeld
      // stays true once the first call has arrived.
      ++waiting_;
      cv_.notify_all();
      cv_.wait_for(lock, std::chrono::seconds(20), [&] { return !held_; });
    }
    reply = answer;
    return code;
  }
  // Affects calls that arrive from now on; call it before the execute that should block.
  void Hold() {
    std::lock_guard<std::mutex> lock(m_);
    held_ = true;
  }
  // Wakes the held calls, which then answer normally. With nothing held it has no effect, so
  // teardown can call it in any state.
  void Release() {
    std::lock_guard<std::mutex> lock(m_);
    held_ = false;
    cv_.notify_all();
  }
  // Returns false if no tool call reaches the hold within 10 s, so a broken route fails the test
  // instead of hanging it.
  bool WaitUntilHeld() {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return waiting_ > 0; });
  }
  std::vector<JsonValue> Messages() {
    std::lock_guard<std::mutex> lock(m_);
    return messages_;
  }
  std::vector<std::string> Methods() {
    std::lock_guard<std::mutex> lock(m_);
    return methods_;
  }
  // The installer service is absent: discovery rests on the product.
  int InitializeWEXO(const std::string&, const std::string&) override { return 1; }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool held_ = false;  // guarded by m_
  int waiting_ = 0;    // guarded by m_
  std::vector<std::string> methods_;  // guarded by m_
  std::vector<JsonValue> messages_;   // guarded by m_
};

// Replies to other product sessions, as the companion library would carry
// them; messages to the sibling libraries go where they always go.
class SessionReplies : public ISiblingMessages {
 public:
  // Forwards to the sender found at construction, because only replies to sessions are to be
  // intercepted.
  int SendSiblingMessage(const std::string& prefix, const std::string& name, JsonValue& data) override {
    return own_.SendSiblingMessage(prefix, name, data);
  }
  // Keeps "<session id> <message>" as one string and reports success without delivering anything,
  // so a test can compare addressee and payload in one step.
  int SendProductMessageToSession(const std::string& sessionId, const JsonValue& message) override {
    std::lock_guard<std::mutex> lock(m_);
    sent_.push_back(sessionId + " " + message.ToStdString());
    return 0;
  }
  std::vector<std::string> Sent() {
    std::lock_guard<std::mutex> lock(m_);
    return sent_;
  }

 private:
  // Looked up while this object is being built, which is before the test installs it. A lookup at
  // call time could return this very object and make SendSiblingMessage call itself.
  ISiblingMessages& own_ = GetSiblingMessages();
  std::mutex m_;
  std::vector<std::string> sent_;  // guarded by m_
};

class FixedTokens : public IMcpTokenProvider {
 public:
  // Any value but 0 makes GetToken fail with that value and leave its outputs untouched.
  std::atomic<int> code{0};
  std::atomic<int> clears{0};
  bool IsCachedTokenFresh(const McpTokenRequest&) override { return true; }
  int GetToken(const McpTokenRequest& request, std::int64_t, std::string& access, std::string* id) override {
    if (code != 0) return code;
    access = "tok-for-" + request.resourceId;
    // The id token is optional: a null pointer means the caller does not want it.
    if (id) *id = "idt";
    return 0;
  }
  void ClearAll() override { ++clears; }
  void Invalidate(const McpTokenRequest&) override {}
};

// The page side of the assistant panel: what the broker pushes and the
// handler it installs.
class FakeAssistant : public IAssistantSeam {
 public:
  // What AddExternalHandler returns. The handler is recorded even when this is false, so
  // Handlers() counts attempts rather than acceptances.
  bool accept = true;
  // One handler is kept: a later installation replaces the earlier one, and Post uses the latest.
  bool AddExternalHandler(const std::string& panelId, const std::string& name, const CallbackRecord& handler) override {
    std::lock_guard<std::mutex> lock(m_);
    handlers_.push_back(panelId + "/" + name);
    handler_ = handler;
    return accept;
  }
  // Stored as "<kind> <json>", in the order of arrival, so the last element is the newest state
  // the page was told about.
  int SendMessageToAssistant(const char* kind, const JsonValue& message) override {
    std::lock_guard<std::mutex> lock(m_);
    pushes_.push_back(std::string(kind) + " " + message.ToStdString());
    return 0;
  }
  std::vector<std::string> Pushes() {
    std::lock_guard<std::mutex> lock(m_);
    return pushes_;
  }
  std::vector<std::string> Handlers() {
    std::lock_guard<std::mutex> lock(m_);
    return handlers_;
  }
  // The page posts an "mcpExecute" message through the installed handler.
  int Post(JsonValue& message) {
    // The handler is copied under the lock and invoked after it is released. It runs broker code,
    // which could push to the page and so take m_ again in SendMessageToAssistant; std::mutex must
    // not be locked twice by one thread.
    CallbackRecord h;
    {
      std::lock_guard<std::mutex> lock(m_);
      h = handler_;
    }
    // The message goes in by pointer and doubles as the output: for a cancellation the handler
    // writes "_sameThread" and "results" into it. OnPanelCreated must have installed a handler
    // beforehand.
    return h.Invoke(&message);
  }

 private:
  std::mutex m_;
  std::vector<std::string> pushes_, handlers_;
  CallbackRecord handler_;
};

// Builds a tools/call request for the "echo" tool. A null id leaves the "id" member out entirely,
// which is how a test gets the id the broker itself puts on an error.
JsonValue Echo(const JsonValue& id, const std::string& text = "hi") {
  JsonValue r = ParseJson(R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"echo","arguments":{}}})");
  if (!id.IsNull()) r["id"] = id;
  r["params"]["arguments"]["message"] = text;
  return r;
}

// Digs out result.content[0].text of a tool reply; for the default request the everything server
// gives "Echo: hi".
std::string EchoText(const JsonValue& result) { return result.Get("result").Get("content").At(0).Get("text").AsStdString(); }

// The map hands over the servers in name order, and the cancellation tests lean on it: "long"
// comes before "never", and "long-http" before "more", so the second one is still waiting when the
// first is cancelled. An empty map leaves "mcpServers" out altogether.
JsonValue Execute(const std::map<std::string, JsonValue>& requests) {
  JsonValue args;
  for (const auto& [name, request] : requests) args["mcpServers"][name] = request;
  return args;
}

// The analytics the core-library double received, one line each.
std::vector<std::string> Events(const CoreLibraryLog& log) {
  std::vector<json> sent;
  for (auto& m : log.Messages()) sent.push_back(m.data);
  return qeltest::toolservers::AnalyticsLines(sent);
}

// Compares whole lines, so spacing counts: "metric mcpExecute  invalid_params" has two spaces and
// "api MCP.UpdateMCPServer.add " ends in one.
bool Contains(const std::vector<std::string>& v, const std::string& item) {
  return std::find(v.begin(), v.end(), item) != v.end();
}

// Gives each test a manager of its own between SetUp and TearDown. The members are destroyed in
// reverse order after TearDown, so every override ends before the double it points to; keep each
// double declared ahead of its override.
class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the manager exists, so that it is in force from the start. Tests that need a
    // shorter limit put another ScopedSetting on top within their own body.
    timeout_ = std::make_unique<ScopedSetting>("MCPHTTPRequestTimeout", JsonValue(10));
    manager_ = MCPServerManager::GetInstance();
    ASSERT_NE(manager_, nullptr);
  }
  void TearDown() override {
    // The manager goes first, while the setting and the doubles it may still use are in place.
    // Some tests have already destroyed it by now, so this call also has to work with no manager
    // left.
    MCPServerManager::GetInstance(kDestroy);
    timeout_.reset();
  }

  // The product pushes servers ("add" unless told).
  void Push(const std::string& entries, const char* action = "add") {
    // The entries are spliced in as raw text, so the caller passes a complete JSON object, braces
    // included.
    JsonValue message = ParseJson(R"({"mcpServers":)" + entries + "}");
    message["_action"] = action;
    JsonValue reply;
    // A failing ASSERT leaves only this helper; the test body goes on after the call.
    ASSERT_EQ(manager_->PushDiscoveryFromProduct(message, reply), 0);
  }
  // The everything server over streamable HTTP on `port` (a free one picked at launch by default).
  static JsonValue HttpEntry(const std::string& port = "$RUNTIME_PORT",
                             const std::string& url = "http://localhost:8000/mcp") {
    // The url must name the port the server will use only when a fixed one is passed. With the
    // defaults the url says 8000 while the port is chosen at launch, and the calls still have to
    // arrive; the test with an occupied port passes the same number in both places.
    JsonValue e;
    e["command"] = "/bin/sh";
    e["args"][0] = qeltest::PortWrapper();
    e["args"][1] = port;
    e["args"][2] = "streamableHttp";
    e["url"] = url;
    return e;
  }
  // Returned as text, unlike HttpEntry, because callers paste it straight into the string for
  // Push. The entry has a command and no url, which makes it a stdio server.
  static std::string StdioEntry() {
    JsonValue e;
    e["command"] = qeltest::NodeExe();
    e["args"][0] = qeltest::EverythingServer();
    e["args"][1] = "stdio";
    return e.ToStdString();
  }

  CoreLibraryLog analytics_;
  HostCallback host_;
  qeltest::toolservers::ScopedClientUtilOverride hostOverride_{&host_};
  FixedTokens tokens_;
  qeltest::toolservers::ScopedTokenProviderOverride tokenOverride_{&tokens_};
  FakeAssistant assistant_;
  qeltest::ScopedOverride<IAssistantSeam, &InstallAssistantSeam> seam_{&assistant_};
  // Held by pointer so that TearDown can end the setting at a chosen moment, after the manager is
  // gone, rather than at member destruction.
  std::unique_ptr<ScopedSetting> timeout_;
  // Not owned. A test that destroys the manager itself sets this to nullptr so that nothing uses
  // the old pointer.
  MCPServerManager* manager_ = nullptr;
};

// ---------------------------------------------------------------- broker errors

TEST_F(ManagerTest, InvalidExecuteRequestsGetTheTopLevelError) {
  // One row per malformed request. A list such as [1] is reported exactly like an empty object,
  // and the keys received are listed in sorted order: {"b":1,"a":2} gives ["a","b"].
  struct Case {
    const char* name;
    const char* args;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"empty server object", R"({"mcpServers":{}})",
       R"({"code":-32602,"data":{"expected":"object with at least one server entry","received":"empty object"},)"
       R"("message":"Invalid params: 'mcpServers' must contain at least one server entry"})"},
      {"server list not an object", R"({"mcpServers":[1]})",
       R"({"code":-32602,"data":{"expected":"object with at least one server entry","received":"empty object"},)"
       R"("message":"Invalid params: 'mcpServers' must contain at least one server entry"})"},
      {"missing key", R"({"b":1,"a":2})",
       R"({"code":-32602,"data":{"expected":"mcpServers key","received_keys":["a","b"]},)"
       R"("message":"Invalid params: mcpServers key is missing"})"},
      {"nothing at all", R"({})",
       R"({"code":-32602,"data":{"expected":"mcpServers key","received_keys":[]},)"
       R"("message":"Invalid params: mcpServers key is missing"})"},
  };
  for (const Case& c : cases) {
    JsonValue reply;
    // A request that is wrong as a whole returns 3 with "error" at the top level and no "results".
    // Failures of a single server look different: the call returns 0 and the error sits in that
    // server's entry, as the tests below expect.
    EXPECT_EQ(manager_->MCPExecute(ParseJson(c.args), reply, nullptr), 3) << c.name;
    EXPECT_EQ(reply.Get("error"), ParseJson(c.error)) << c.name << ": " << reply.ToStdString();
    EXPECT_FALSE(reply.HasMember("results")) << c.name;
  }
  const auto events = Events(analytics_);
  EXPECT_TRUE(Contains(events, "metric mcpExecute  invalid_params")) << ::testing::PrintToString(events);
}

TEST_F(ManagerTest, UnknownServerBesideACustomOneAndTheIdsOfBrokerErrors) {
  Push(R"({"product-tools":{}})");
  // "_returnCode" is meant for the broker and not for the caller, so it must be gone from the
  // result checked below.
  host_.answer = ParseJson(R"({"_returnCode":0,"jsonrpc":"2.0","id":5,"result":{"ok":true}})");
  // The ghost request has no id, so its error must carry the broker's own "route-request"; the
  // other request keeps its 5.
  JsonValue args = Execute({{"ghost", Echo(JsonValue())}, {"product-tools", Echo(JsonValue(5))}});
  args["panel_id"] = "assistant";
  JsonValue reply;
  ASSERT_EQ(manager_->MCPExecute(args, reply, nullptr), 0);
  const JsonValue& results = reply.Get("results");
  EXPECT_EQ(results.Get("ghost"),
            ParseJson(R"({"jsonrpc":"2.0","id":"route-request","error":{"code":-32601,
                "message":"MCP server not found: ghost",
                "data":{"server_name":"ghost","error_type":"server_not_found","available_servers":["product-tools"]}}})"))
      << reply.ToStdString();
  // The custom server's request went to the host, and its answer came back
  // without the control key.
  EXPECT_EQ(results.Get("product-tools"), ParseJson(R"({"jsonrpc":"2.0","id":5,"result":{"ok":true}})"));
  // Exactly one message: the unknown server was answered by the broker without asking the product.
  ASSERT_EQ(host_.Messages().size(), 1u);
  EXPECT_EQ(host_.Methods()[0], "HandleMessageFromUI");
  EXPECT_EQ(host_.Messages()[0],
            ParseJson(R"({"_msg":"mcpExecute","_arg":{"args":{"mcpServers":{"product-tools":
                {"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"echo","arguments":{"message":"hi"}}}}},
                "panel_id":"assistant"}})"));

  // The host fails without an error of its own: the broker writes one; a
  // numeric id is copied as a number.
  host_.code = 8;
  // A null answer leaves the broker nothing to pass on, which forces it to write the error itself.
  host_.answer = JsonValue();
  // Reuses reply, so the results reference taken above must not be read after this call; the check
  // below fetches it anew.
  ASSERT_EQ(manager_->MCPExecute(Execute({{"product-tools", Echo(JsonValue(9))}}), reply, nullptr), 0);
  EXPECT_EQ(reply.Get("results").Get("product-tools"),
            ParseJson(R"({"jsonrpc":"2.0","id":9,"error":{"code":-32603,
                "message":"Custom server routing failed: product-tools",
                "data":{"server_name":"product-tools","error_type":"product_callback_failed",
                        "hint":"Custom server routing to product failed"}}})"))
      << reply.ToStdString();
  const auto events = Events(analytics_);
  EXPECT_TRUE(Contains(events, "api tools.call ghost")) << ::testing::PrintToString(events);
  EXPECT_TRUE(Contains(events, "api tools.call product-tools")) << ::testing::PrintToString(events);
}

TEST_F(ManagerTest, LaunchFailuresAreRememberedAsLaunchFailed) {
  Push(R"({"broken":{"command":"/nonexistent/tool-server"}})");
  // The second pass meets a server already marked unavailable and must give the same error, not a
  // "not found" or some other text. Only the answer and the status are compared, not the number of
  // launch attempts.
  for (int attempt = 0; attempt < 2; ++attempt) {
    JsonValue reply;
    ASSERT_EQ(manager_->MCPExecute(Execute({{"broken", Echo(JsonValue(1))}}), reply, nullptr), 0);
    EXPECT_EQ(reply.Get("results").Get("broken"),
              ParseJson(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"MCP server launch failed: broken",
                  "data":{"server_name":"broken","error_type":"launch_failed","hint":"Server process failed to start"}}})"))
        << attempt << ": " << reply.ToStdString();
    EXPECT_EQ(manager_->GetServer("broken")->GetStatus(), kMCPStatusUnavailable) << attempt;
  }
  const auto events = Events(analytics_);
  EXPECT_TRUE(Contains(events, "metric MCP.ServerLaunch broken failure_count")) << ::testing::PrintToString(events);
}

// ---------------------------------------------------------------- product pushes, tokens, panels

TEST_F(ManagerTest, ProductPushesAddRemoveAndReplaceAndReachThePage) {
  Push(R"({"a":{},"b":{}})", "");
  Push(R"({"c":{}})", "add");
  Push(R"({"a":{}})", "remove");
  JsonValue list;
  manager_->GetRegistry().GetCompleteServerList(list);
  // Traced through: a and b, then c added gives a, b, c, and removing a leaves b and c.
  EXPECT_EQ(list.Get("mcpServers").MemberNames(), (std::vector<std::string>{"b", "c"})) << list.ToStdString();
  Push(R"({"d":{}})", "replace");
  manager_->GetRegistry().GetCompleteServerList(list);
  // A replace drops b and c although the message names neither of them.
  EXPECT_EQ(list.Get("mcpServers").MemberNames(), (std::vector<std::string>{"d"})) << list.ToStdString();

  // Not a server list: code 2, nothing changes, nothing is pushed.
  const size_t pushed = assistant_.Pushes().size();
  // Taken before the bad message, so that the comparison shows it caused no push to the page.
  JsonValue reply;
  EXPECT_EQ(manager_->PushDiscoveryFromProduct(ParseJson(R"({"_action":"add"})"), reply), 2);
  EXPECT_EQ(assistant_.Pushes().size(), pushed);
  // Four successful pushes from the product gave four messages to the page, one for each.
  ASSERT_EQ(pushed, 4u);
  // The page receives the complete list as it stands after the change, not the change itself. An
  // entry pushed as {} arrives as null.
  EXPECT_EQ(assistant_.Pushes().back(), R"(mcpServers {"mcpServers":{"d":null}})");

  // The rejected message is reported too, with no server name: once as an "api" line and once as a
  // metric with invalid_params.
  const auto events = Events(analytics_);
  for (const char* e : {"api MCP.UpdateMCPServer.replace a", "api MCP.UpdateMCPServer.replace b",
                        "api MCP.UpdateMCPServer.add c", "api MCP.UpdateMCPServer.remove a",
                        "api MCP.UpdateMCPServer.add ", "metric MCP.UpdateMCPServer.add  invalid_params"})
    EXPECT_TRUE(Contains(events, e)) << e << " in " << ::testing::PrintToString(events);
}

// The product double answers with null and InitializeWEXO fails, so neither source supplies a name
// or release and the manager falls back to its built-in values. The pushed server must be listed
// all the same.
TEST_F(ManagerTest, ServerListUsesTheProductInfoDefaultsWithoutAHost) {
  Push(R"({"p":{}})");
  JsonValue reply;
  EXPECT_EQ(manager_->MCPServers(reply), 0);
  EXPECT_EQ(manager_->GetProductLineName(), "QEL-SDK");
  EXPECT_EQ(manager_->GetProductReleaseId(), "2026");
  EXPECT_FALSE(reply.HasMember("_returnCode"));
  EXPECT_TRUE(reply.Get("mcpServers").HasMember("p")) << reply.ToStdString();
}

// MCPToken reports through its return code and puts a plain string in the reply: the token, an
// error text or an empty string.
TEST_F(ManagerTest, TokenRequests) {
  struct Case {
    const char* name;
    const char* args;
    int providerCode;
    int code;
    JsonValue reply;
  };
  // Without a url the request fails with 3 even though the provider would succeed, so it is turned
  // down before a token is fetched. A provider failure comes back unchanged as 11, with an empty
  // string and no token.
  const std::vector<Case> cases = {
      {"no url", R"({"scope":"x"})", 0, 3, JsonValue("Missing serverName in request")},
      {"a url", R"({"url":"http://127.0.0.1:9/mcp"})", 0, 0, JsonValue("tok-for-http://127.0.0.1:9/mcp")},
      {"provider fails", R"({"url":"http://127.0.0.1:9/mcp"})", 11, 11, JsonValue("")},
  };
  for (const Case& c : cases) {
    qeltest::LogCapture log;
    tokens_.code = c.providerCode;
    JsonValue reply;
    EXPECT_EQ(MCPServerManager::MCPToken(ParseJson(c.args), reply), c.code) << c.name;
    EXPECT_EQ(reply, c.reply) << c.name;
    // The row that succeeds gives this check its force, since a token really was handed out while
    // the log was captured.
    EXPECT_EQ(log.Text().find("tok-for"), std::string::npos) << c.name << ": a token reached the log";
  }
}

TEST_F(ManagerTest, TheAssistantPanelGetsTheCancelHandlerAndClearsTokens) {
  // Another panel is no error: the result is 0, but no handler is installed and the cached tokens
  // stay.
  EXPECT_EQ(MCPServerManager::OnPanelCreated(ParseJson(R"({"panel_id":"other"})")), 0);
  EXPECT_TRUE(assistant_.Handlers().empty());
  EXPECT_EQ(tokens_.clears.load(), 0);
  EXPECT_EQ(MCPServerManager::OnPanelCreated(ParseJson(R"({"panel_id":"assistant"})")), 0);
  EXPECT_EQ(assistant_.Handlers(), (std::vector<std::string>{"assistant/mcpExecute"}));
  EXPECT_EQ(tokens_.clears.load(), 1);
  // An ordinary execute is left to the queue.
  JsonValue message = ParseJson(R"({"target":"mcpExecute","args":{"mcpServers":{"a":{"method":"tools/list"}}}})");
  // 2 means the handler declined the message, while a cancellation gives 0. The missing
  // "_sameThread" shows that nothing was answered on this thread.
  EXPECT_EQ(assistant_.Post(message), 2);
  EXPECT_FALSE(message.HasMember("_sameThread"));
  // When the panel refuses the handler, OnPanelCreated must pass the failure on as 2.
  assistant_.accept = false;
  EXPECT_EQ(MCPServerManager::OnPanelCreated(ParseJson(R"({"panel_id":"assistant"})")), 2);
}

// ---------------------------------------------------------------- real servers

TEST_F(ManagerTest, StdioAndHttpServersAtOnceWithTheirEvents) {
  QEL_REQUIRE_MCP_PEERS();
  qeltest::PortRangeLock ports;
  const JsonValue http = HttpEntry();
  Push("{\"stdio-srv\":" + StdioEntry() + ",\"http-srv\":" + http.ToStdString() + "}");
  JsonValue reply;
  // The HTTP server's first call waits for its port: no retry is needed.
  ASSERT_EQ(manager_->MCPExecute(Execute({{"stdio-srv", Echo(JsonValue(1), "over stdio")},
                                          {"http-srv", ParseJson(R"({"jsonrpc":"2.0","id":"L","method":"tools/list"})")}}),
                                 reply, nullptr),
            0);
  const JsonValue& results = reply.Get("results");
  EXPECT_EQ(EchoText(results.Get("stdio-srv")), "Echo: over stdio") << reply.ToStdString();
  EXPECT_GT(results.Get("http-srv").Get("result").Get("tools").Size(), 3u) << reply.ToStdString();
  ASSERT_EQ(manager_->MCPExecute(Execute({{"http-srv", Echo(JsonValue(2), "over http")}}), reply, nullptr), 0);
  EXPECT_EQ(EchoText(reply.Get("results").Get("http-srv")), "Echo: over http") << reply.ToStdString();
  EXPECT_GT(manager_->GetServerInfo("http-srv")->lastSuccessTime, 0);

  // A second call does not launch again.
  const std::int64_t pid = manager_->GetServerInfo("stdio-srv")->pid;
  ASSERT_EQ(manager_->MCPExecute(Execute({{"stdio-srv", Echo(JsonValue(3))}}), reply, nullptr), 0);
  EXPECT_EQ(manager_->GetServerInfo("stdio-srv")->pid, pid);

  const auto events = Events(analytics_);
  for (const char* e : {"api MCP.ServerLaunch stdio-srv", "api MCP.ServerLaunch http-srv", "api tools.call stdio-srv",
                        "api tools.list http-srv", "api tools.call http-srv", "api MCP.AccessToken http-srv"})
    EXPECT_TRUE(Contains(events, e)) << e << " in " << ::testing::PrintToString(events);
  EXPECT_EQ(std::count(events.begin(), events.end(), "api MCP.ServerLaunch stdio-srv"), 1);
  // The HTTP request's own event carries the server as an attribute.
  bool execute = false;
  for (auto& m : analytics_.Messages())
    if (m.data.dump().find("MCP.Execute") != std::string::npos && m.data.dump().find("http-srv") != std::string::npos)
      execute = true;
  EXPECT_TRUE(execute);
}

TEST_F(ManagerTest, IdleServersStopAndTheNextCallRelaunches) {
  QEL_REQUIRE_MCP_PEERS();
  // Starts at the real time: the launch stamps the record with it.
  std::atomic<std::int64_t> now{std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count() +
                                1000};
  // Idle time is now measured on a clock the test moves by hand, so five minutes pass without
  // waiting.
  manager_->SetClock([&] { return now.load(); });
  ScopedSetting threshold("MCPIdleThresholdMin", JsonValue(5));
  Push("{\"idle\":" + StdioEntry() + "}");
  JsonValue reply;
  ASSERT_EQ(manager_->MCPExecute(Execute({{"idle", Echo(JsonValue(1))}}), reply, nullptr), 0);
  const std::int64_t first = manager_->GetServerInfo("idle")->pid;
  ASSERT_GT(first, 0);
  EXPECT_TRUE(TimerManager::GetInstance()->HasTimer("MCPIdleCheck"));

  // The threshold is 5 * 60000 = 300000 ms. The clock now stands 299000 ms past its value during
  // the call, so the server must keep running; the next step of 1000 reaches exactly 300000, which
  // already counts as idle.
  now += 5 * 60000 - 1000;  // not yet
  manager_->TriggerIdleCheck();
  EXPECT_EQ(manager_->GetServer("idle")->GetStatus(), kMCPStatusRunning);
  now += 1000;
  manager_->TriggerIdleCheck();
  EXPECT_EQ(manager_->GetServer("idle")->GetStatus(), kMCPStatusStopped);
  // The status is only the manager's record; this asks the system whether the process has really
  // ended.
  EXPECT_FALSE(DependencyContainer::GetInstance()->GetClientUtil().IsProcessRunning(first));

  ASSERT_EQ(manager_->MCPExecute(Execute({{"idle", Echo(JsonValue(2), "back")}}), reply, nullptr), 0);
  EXPECT_EQ(EchoText(reply.Get("results").Get("idle")), "Echo: back") << reply.ToStdString();
  EXPECT_NE(manager_->GetServerInfo("idle")->pid, first);
}

TEST_F(ManagerTest, FinalisingWithRunningServersLeavesNoChild) {
  QEL_REQUIRE_MCP_PEERS();
  Push("{\"one\":" + StdioEntry() + ",\"two\":" + StdioEntry() + "}");
  JsonValue reply;
  ASSERT_EQ(manager_->MCPExecute(Execute({{"one", Echo(JsonValue(1))}, {"two", Echo(JsonValue(2))}}), reply, nullptr),
            0);
  // Read now, because the records holding the pids go away with the manager.
  const std::int64_t one = manager_->GetServerInfo("one")->pid, two = manager_->GetServerInfo("two")->pid;
  ASSERT_GT(one, 0);
  ASSERT_GT(two, 0);
  MCPServerManager::GetInstance(kDestroy);
  manager_ = nullptr;
  // Fetched after the manager is destroyed; the pids can still be checked because the client
  // services outlive it.
  MCPClientUtil& util = DependencyContainer::GetInstance()->GetClientUtil();
  EXPECT_FALSE(util.IsProcessRunning(one));
  EXPECT_FALSE(util.IsProcessRunning(two));
  EXPECT_FALSE(TimerManager::GetInstance()->HasTimer("MCPIdleCheck"));
}

// Through the host's own export: the servers stop before the services they
// use go, and an exception in some other call never stops them.
TEST_F(ManagerTest, FinalizeThroughTheExportStopsRunningServers) {
  QEL_REQUIRE_MCP_PEERS();
  Push("{\"one\":" + StdioEntry() + "}");
  JsonValue reply;
  ASSERT_EQ(manager_->MCPExecute(Execute({{"one", Echo(JsonValue(1))}}), reply, nullptr), 0);
  const std::int64_t pid = manager_->GetServerInfo("one")->pid;
  ASSERT_GT(pid, 0);
  MCPClientUtil& util = DependencyContainer::GetInstance()->GetClientUtil();
  ASSERT_TRUE(util.IsProcessRunning(pid));
  EXPECT_EQ(Finalize_QelSDKUI(), 0);
  manager_ = nullptr;
  // Looked up again rather than through util, since a reference taken before finalisation need not
  // be valid after it.
  EXPECT_FALSE(DependencyContainer::GetInstance()->GetClientUtil().IsProcessRunning(pid));
}

TEST_F(ManagerTest, AServerThatCrashesMidCallGivesAnErrorWithinTheTimeout) {
  QEL_REQUIRE_MCP_PEERS();
  // Lowers the fixture's 10 s to 5 s, so the 7 s limit below allows the full time-out plus 2 s for
  // launch and teardown.
  ScopedSetting read("MCPHTTPRequestTimeout", JsonValue(5));
  JsonValue entry;
  entry["command"] = qeltest::NodeExe();
  entry["args"][0] = qeltest::ScriptedPeer();
  entry["args"][1] = "crash";
  Push("{\"crashing\":" + entry.ToStdString() + "}");
  JsonValue reply;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(manager_->MCPExecute(Execute({{"crashing", Echo(JsonValue(1))}}), reply, nullptr), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(7));
  const JsonValue& error = reply.Get("results").Get("crashing").Get("error");
  EXPECT_TRUE(error.IsObject()) << reply.ToStdString();
  // A failed call must clear the in-progress state as well, or later cancellations would believe
  // an execute is still running.
  EXPECT_FALSE(manager_->IsExecuteInProgress());
}

// ---------------------------------------------------------------- cancellation

TEST_F(ManagerTest, ACancelWithNothingRunningIsSkippedAndStillReported) {
  manager_->SetCancelWaitsMs(10, 100);
  JsonValue reply;
  EXPECT_EQ(manager_->MCPCancel(ParseJson(R"({"mcpServers":{"s":{"method":"notifications/cancelled"}}})"), reply), 0);
  // A request left standing here would cancel the next execute, which has nothing to do with this
  // one.
  EXPECT_FALSE(manager_->IsCancelRequested());
  EXPECT_TRUE(Contains(Events(analytics_), "api MCP.Cancel s")) << ::testing::PrintToString(Events(analytics_));
}

TEST_F(ManagerTest, APageCancellationEndsALongRunningCallWithoutLaunchingAnything) {
  QEL_REQUIRE_MCP_PEERS();
  // The tool call would take 60 s by itself, so a worker that ends within the 15 s limit was not
  // waiting for the tool to finish.
  ScopedSetting shortRead("MCPHTTPRequestTimeout", JsonValue(4));
  Push("{\"long\":" + StdioEntry() + ",\"never\":" + StdioEntry() + "}");
  JsonValue reply;
  // Launches "long" ahead of time, so that the later call starts at once, and leaves "never"
  // without a process.
  ASSERT_EQ(manager_->MCPExecute(Execute({{"long", Echo(JsonValue(1))}}), reply, nullptr), 0);
  ASSERT_EQ(MCPServerManager::OnPanelCreated(ParseJson(R"({"panel_id":"assistant"})")), 0);

  // Starts after the first call, so a progress line found in it belongs to the long-running one.
  qeltest::LogCapture log;
  // The progress token asks the server to send progress notifications, which the test uses as its
  // sign that the call has begun. The id 77 is what the cancellation refers to.
  JsonValue longCall = ParseJson(R"({"jsonrpc":"2.0","id":77,"method":"tools/call","params":{
      "name":"trigger-long-running-operation","arguments":{"duration":60,"steps":60},"_meta":{"progressToken":"p"}}})");
  JsonValue workerReply;
  std::atomic<bool> done{false};
  const auto started = std::chrono::steady_clock::now();
  std::thread worker([&] {
    manager_->MCPExecute(Execute({{"long", longCall}, {"never", Echo(JsonValue(2))}}), workerReply, nullptr);
    done = true;
  });
  // The call is under way once the server reports progress on it.
  ASSERT_TRUE(qeltest::WaitFor([&] { return log.Text().find("notifications/progress") != std::string::npos; }));

  JsonValue page = ParseJson(R"({"target":"mcpExecute","requestId":"r1","args":{"mcpServers":{
      "long":{"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":77,"reason":"user"}}}}})");
  const auto cancelStart = std::chrono::steady_clock::now();
  EXPECT_EQ(assistant_.Post(page), 0);
  // Answered at once on this thread, well before the worker's read ends.
  EXPECT_LT(std::chrono::steady_clock::now() - cancelStart, std::chrono::seconds(2));
  EXPECT_TRUE(page.Get("_sameThread").AsBool());
  EXPECT_TRUE(page.HasMember("results")) << page.ToStdString();

  ASSERT_TRUE(qeltest::WaitFor([&] { return done.load(); }, std::chrono::seconds(15)));
  // The worker writes workerReply without a lock; joining first makes it readable here.
  worker.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
  // The long call never completed; the server after it was cancelled and
  // never launched.
  const JsonValue& results = workerReply.Get("results");
  EXPECT_TRUE(results.Get("long").HasMember("error")) << workerReply.ToStdString();
  EXPECT_EQ(results.Get("never"), ParseJson(R"({"error":{"return_code":1002,"message":"Request cancelled"}})"))
      << workerReply.ToStdString();
  // -1 is the pid of a server that has no process.
  EXPECT_EQ(manager_->GetServerInfo("never")->pid, -1);
  EXPECT_FALSE(manager_->IsCancelRequested());
  EXPECT_FALSE(manager_->IsExecuteInProgress());

  // The cancel belonged to that execute: the next one runs normally.
  ASSERT_EQ(manager_->MCPExecute(Execute({{"long", Echo(JsonValue(3), "after")}, {"never", Echo(JsonValue(4))}}), reply,
                                 nullptr),
            0);
  EXPECT_EQ(EchoText(reply.Get("results").Get("long")), "Echo: after") << reply.ToStdString();
  EXPECT_EQ(EchoText(reply.Get("results").Get("never")), "Echo: hi") << reply.ToStdString();
}

// A loopback port that takes connections and never answers on them.
class MuteServer {
 public:
  // The port is left at 0, so the system picks a free one and getsockname reads it back. If any
  // step fails port_ stays 0, which is why the tests check Port() first. Since the socket listens,
  // the kernel completes connections by itself, and the client then waits for an answer that does
  // not come.
  MuteServer() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof(a);
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 && ::listen(fd_, 16) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) == 0)
      port_ = ntohs(a.sin_port);
  }
  ~MuteServer() {
    if (fd_ >= 0) ::close(fd_);
  }
  int Port() const { return port_; }
  // Whether a connection is waiting to be taken.
  bool WasConnected() {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
  }

 private:
  int fd_;
  int port_ = 0;
};

TEST_F(ManagerTest, AnHttpCancelGoesOutOnItsOwnClientAndIsAnsweredAtOnce) {
  QEL_REQUIRE_MCP_PEERS();
  qeltest::PortRangeLock ports;
  ScopedSetting read("MCPHTTPRequestTimeout", JsonValue(8));
  // Kept far below the 8 s request time-out, so the time the cancellation takes shows which of the
  // two limits it obeyed.
  ScopedSetting cancelTimeout("MCPCancelTimeout", JsonValue(1));
  MuteServer mute;
  ASSERT_GT(mute.Port(), 0);
  const JsonValue http = HttpEntry();
  // Three cases for one cancellation: a server that is running the call, a stdio server not yet
  // launched, and one with only a url, which the manager has no command to launch.
  Push("{\"long-http\":" + http.ToStdString() + ",\"cold\":" + StdioEntry() + R"(,"mute":{"url":"http://127.0.0.1:)" +
       std::to_string(mute.Port()) + R"(/mcp"}})");
  JsonValue reply;
  // Launched, with its protocol session open.
  ASSERT_EQ(manager_->MCPExecute(Execute({{"long-http", Echo(JsonValue(1))}}), reply, nullptr), 0);
  ASSERT_EQ(EchoText(reply.Get("results").Get("long-http")), "Echo: hi") << reply.ToStdString();
  ASSERT_EQ(MCPServerManager::OnPanelCreated(ParseJson(R"({"panel_id":"assistant"})")), 0);
  // Counts the token lines of this server. The first call has already left some, so the test waits
  // for the count to rise above stepsBefore rather than for a line to exist.
  auto tokenSteps = [&] {
    const auto events = Events(analytics_);
    return std::count(events.begin(), events.end(), "api MCP.AccessToken long-http");
  };
  const auto stepsBefore = tokenSteps();

  JsonValue longCall = ParseJson(R"({"jsonrpc":"2.0","id":77,"method":"tools/call","params":{
      "name":"trigger-long-running-operation","arguments":{"duration":60,"steps":60},"_meta":{"progressToken":"p"}}})");
  JsonValue workerReply;
  std::atomic<bool> done{false};
  std::thread worker([&] {
    // "more" was not pushed by the product, yet it must end as "Request cancelled" and not as
    // "server not found": the cancellation is noticed before the name is looked up.
    manager_->MCPExecute(Execute({{"long-http", longCall}, {"more", Echo(JsonValue(2))}}), workerReply, nullptr);
    done = true;
  });
  // The worker's request is past its token step, on its way to the server.
  ASSERT_TRUE(qeltest::WaitFor([&] { return tokenSteps() > stepsBefore; }));

  // The page's cancellation, on this thread: the server that runs the call,
  // a server that never answers and one that is not running.
  JsonValue page = ParseJson(R"({"target":"mcpExecute","requestId":"r1","args":{"mcpServers":{
      "long-http":{"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":77,"reason":"user"}},
      "mute":{"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":77}},
      "cold":{"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":77}}}}})");
  const auto cancelStart = std::chrono::steady_clock::now();
  EXPECT_EQ(assistant_.Post(page), 0);
  const auto cancelTook = std::chrono::steady_clock::now() - cancelStart;
  // Sampled straight after the post, before any check can take time, to show that the answer did
  // not wait for the worker.
  const bool workerStillWaiting = !done.load();
  // The silent server held the cancel for its short time-out (session and
  // notification, 1 s each), never for the request time-out of 8 s.
  EXPECT_LT(cancelTook, std::chrono::seconds(5));
  EXPECT_TRUE(workerStillWaiting);
  EXPECT_TRUE(page.Get("_sameThread").AsBool());
  const JsonValue& delivered = page.Get("results");
  // Each server has its own outcome: delivery to the running one succeeds, while the silent and
  // the stopped one carry an error without spoiling the rest.
  EXPECT_FALSE(delivered.Get("long-http").HasMember("error")) << page.ToStdString();
  EXPECT_TRUE(delivered.Get("mute").HasMember("error")) << page.ToStdString();
  EXPECT_TRUE(delivered.Get("cold").HasMember("error")) << page.ToStdString();
  EXPECT_EQ(manager_->GetServerInfo("cold")->pid, -1);

  // Leaves room for the worker's own 8 s time-out, because the cancellation does not cut its read
  // short.
  ASSERT_TRUE(qeltest::WaitFor([&] { return done.load(); }, std::chrono::seconds(20)));
  worker.join();
  // The worker's own request ended on its own time-out; the rest of its
  // execute was cancelled.
  const JsonValue& results = workerReply.Get("results");
  EXPECT_TRUE(results.Get("long-http").HasMember("error")) << workerReply.ToStdString();
  EXPECT_EQ(results.Get("more"), ParseJson(R"({"error":{"return_code":1002,"message":"Request cancelled"}})"))
      << workerReply.ToStdString();
  EXPECT_FALSE(manager_->IsCancelRequested());
  EXPECT_FALSE(manager_->IsExecuteInProgress());
  // The server's session survived: the next call is served as usual.
  ASSERT_EQ(manager_->MCPExecute(Execute({{"long-http", Echo(JsonValue(3), "after")}}), reply, nullptr), 0);
  EXPECT_EQ(EchoText(reply.Get("results").Get("long-http")), "Echo: after") << reply.ToStdString();
  EXPECT_TRUE(Contains(Events(analytics_), "api MCP.Cancel cold")) << ::testing::PrintToString(Events(analytics_));
}

TEST_F(ManagerTest, ACancelDeliveryNeverLaunchesAServerNorReachesItsRegisteredPort) {
  QEL_REQUIRE_MCP_PEERS();
  // Another program holds the port the HTTP server was registered with.
  MuteServer squatter;
  ASSERT_GT(squatter.Port(), 0);
  const JsonValue http =
      HttpEntry(std::to_string(squatter.Port()), "http://127.0.0.1:" + std::to_string(squatter.Port()) + "/mcp");
  Push("{\"cold\":" + StdioEntry() + ",\"cold-http\":" + http.ToStdString() + "}");
  JsonValue reply;
  MCPSendOptions options;
  // Marks the execute as the delivery of a cancellation, the case in which a stopped server must
  // be left alone instead of launched.
  options.cancelDelivery = true;
  ASSERT_EQ(manager_->MCPExecute(ParseJson(R"({"mcpServers":{
                "cold":{"jsonrpc":"2.0","method":"notifications/cancelled"},
                "cold-http":{"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}}}})"),
                                 reply, &options),
            0);
  for (const char* name : {"cold", "cold-http"}) {
    EXPECT_EQ(manager_->GetServerInfo(name)->pid, -1) << name;
    // Any status other than running will do; what matters is that no launch took place.
    EXPECT_NE(manager_->GetServer(name)->GetStatus(), kMCPStatusRunning) << name;
    EXPECT_EQ(reply.Get("results").Get(name).Get("error").Get("data").Get("error_type").AsStdString(),
              "server_not_running")
        << name << ": " << reply.ToStdString();
  }
  // Nothing (no notification, no token) went to the port's holder.
  EXPECT_FALSE(squatter.WasConnected());
}

// ---------------------------------------------------------------- through the task handler

class TaskPathTest : public ManagerTest {
 protected:
  // Release comes first so that a worker held in the product double can return. The task handler
  // goes next, since its tasks use the manager, and the manager goes last.
  void TearDown() override {
    host_.Release();
    QelUITaskHandler::GetInstance(kDestroy);
    ManagerTest::TearDown();
  }
  // A synchronous "mcpExecute" whose result is stored under `key`.
  static int Queue(QelUITaskHandler* tasks, const std::string& key, const JsonValue& args) {
    // "_syncReply" asks for the result to be kept instead of sent to a page, and the route's key
    // is the one to pass to WaitForSyncResult later.
    JsonValue task;
    task["args"] = args;
    task["_syncReply"] = true;
    return tasks->AddTask("mcpExecute", std::move(task), TaskRoute{key});
  }
};

TEST_F(TaskPathTest, APageCancelAnswersEveryQueuedExecuteAsCancelled) {
  Push(R"({"slow":{},"other":{}})");
  host_.answer = ParseJson(R"({"jsonrpc":"2.0","id":1,"result":{}})");
  host_.Hold();
  QelUITaskHandler* tasks = QelUITaskHandler::GetInstance();
  ASSERT_EQ(Queue(tasks, "running", Execute({{"slow", Echo(JsonValue(1))}})), 0);
  // Makes sure the worker is inside the first call; otherwise q1 could start running instead of
  // waiting in the queue.
  ASSERT_TRUE(host_.WaitUntilHeld());
  ASSERT_EQ(Queue(tasks, "q1", Execute({{"slow", Echo(JsonValue(2))}})), 0);
  ASSERT_EQ(Queue(tasks, "q2", Execute({{"slow", Echo(JsonValue(3))}, {"other", Echo(JsonValue(4))}})), 0);

  // The page's cancellation, on this thread while the worker is busy.
  JsonValue page = ParseJson(R"({"target":"mcpExecute","requestId":"c","args":{"mcpServers":{
      "slow":{"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}}}}})");
  // Calls the handler directly instead of through a panel. Its message to the product double does
  // not contain "tools/call", so it is not held and this thread does not block.
  EXPECT_EQ(MCPServerManager::OnMCPExecute(page), 0);
  EXPECT_TRUE(page.Get("_sameThread").AsBool());
  const std::string cancelled = R"({"error":{"message":"Request cancelled","return_code":1002}})";
  JsonValue result;
  // Both queued results arrive while the worker is still held, so they come from the cancellation
  // and not from running the tasks.
  ASSERT_EQ(tasks->WaitForSyncResult("q1", "mcpExecute", result, 5000), 0);
  EXPECT_EQ(result.Get("results"), ParseJson(R"({"slow":)" + cancelled + "}")) << result.ToStdString();
  ASSERT_EQ(tasks->WaitForSyncResult("q2", "mcpExecute", result, 5000), 0);
  EXPECT_EQ(result.Get("results"), ParseJson(R"({"slow":)" + cancelled + R"(,"other":)" + cancelled + "}"))
      << result.ToStdString();
  // The custom server heard the cancellation through the host as well.
  bool forwarded = false;
  for (const JsonValue& m : host_.Messages())
    if (m.ToStdString().find("notifications/cancelled") != std::string::npos) forwarded = true;
  EXPECT_TRUE(forwarded);

  host_.Release();
  ASSERT_EQ(tasks->WaitForSyncResult("running", "mcpExecute", result, 5000), 0);
  // The call already with the product keeps its real answer; the cancellation does not overwrite
  // it.
  EXPECT_EQ(result.Get("results").Get("slow"), host_.answer) << result.ToStdString();
  // Polled, because the result can be available slightly before the worker clears its in-progress
  // state.
  EXPECT_TRUE(qeltest::WaitFor([&] { return !manager_->IsExecuteInProgress(); }));
}

TEST_F(TaskPathTest, AnotherProductSessionCallsThroughTheProductMessage) {
  // Declared ahead of the override so that it outlives it.
  SessionReplies sessions;
  qeltest::ScopedSiblingMessages useSessions(&sessions);
  Push(R"({"product-tools":{}})");
  host_.answer = ParseJson(R"({"jsonrpc":"2.0","id":4,"result":{"from":"product"}})");
  JsonValue message = ParseJson(R"({"method":"mcpExecute","id":"m1","src_session_id":"second",
      "params":{"args":{"mcpServers":{"product-tools":{"jsonrpc":"2.0","id":4,"method":"tools/list"}}}}})");
  JsonValue out;
  // The reply is checked on the next line, so the request has to run to its end within this call
  // and not in the queue.
  QelUITaskHandler::GetInstance()->HandleMessage("HandleProductMessage", message, out, false);
  ASSERT_EQ(sessions.Sent().size(), 1u);
  // The source session becomes the addressee. "m1" identifies the message between the sessions,
  // while 4 is the id of the tool request inside it; the two must not be mixed up. The comparison
  // is on text, so the order of the keys matters here.
  EXPECT_EQ(sessions.Sent()[0],
            R"(second {"id":"m1","result":{"results":{"product-tools":{"id":4,"jsonrpc":"2.0","result":{"from":"product"}}}}})");
}

}  // namespace
}  // namespace Tessaron::QELDesktopSDK
