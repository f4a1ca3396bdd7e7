/*
 * Sends JSON-RPC requests through MCPServer over HTTP to server processes on loopback and checks
 * both ends: the return code and answer the caller gets, and the requests the peer recorded. The
 * HttpTest fixture swaps the token provider for a counting fake, sets a request timeout, and
 * starts each scripted peer with Peer(), which returns after polling the peer's "/log". A test
 * then calls SendRequest, which opens the session on first use, and reads the peer's log back.
 * Fetching "/log" leaves no entry in it, so whole request sequences can be compared. The last test
 * runs another server, waits for its listening socket, and judges by answers and captured log
 * text.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>
#include <thread>

#include "core/analytics/testsupport_analytics.h"
#include "core/net/CurlHttpClient.h"
#include "core/runtime/ConfigurationManager.h"
#include "core/runtime/StringUtils.h"
#include "core/runtime/testsupport_RuntimeFolders.h"
#include "platform/win32/testsupport_process.h"
#include "tests/support/testsupport_LogCapture.h"
#include "tests/support/testsupport_Sockets.h"
#include "toolservers/DependencyContainer.h"
#include "toolservers/MCPServer.h"
#include "toolservers/NetworkUtil.h"
#include "toolservers/testsupport_ClientOverrides.h"
#include "toolservers/testsupport_McpPeers.h"
#include "toolservers/testsupport_PortRange.h"
#include "toolservers/testsupport_toolservers.h"

namespace Tessaron::QELDesktopSDK {
namespace {

using nlohmann::json;
using qeltest::ParseJson;
using qeltest::toolservers::ScopedSetting;

// Tokens without the helper executable: "tok-<n>", n counting the
// invalidations, and the identity token "idt".
class FakeTokens : public IMcpTokenProvider {
 public:
  bool IsCachedTokenFresh(const McpTokenRequest&) override { return true; }
  // Counts the call and stores the resource before looking at code_, so a failing call is counted
  // too; on failure access and id stay untouched. With 0 invalidations the token is "tok-1", after
  // one it is "tok-2".
  int GetToken(const McpTokenRequest& request, std::int64_t, std::string& access, std::string* id) override {
    std::lock_guard<std::mutex> lock(m_);
    ++gets_;
    resource_ = request.resourceId;
    if (code_ != 0) return code_;
    access = "tok-" + std::to_string(invalidations_ + 1);
    if (id) *id = "idt";
    return 0;
  }
  void ClearAll() override {}
  // Nothing is cached, so raising the counter is enough: the next GetToken returns a different
  // string, and a test can tell a retried request from the first by its Authorization header.
  void Invalidate(const McpTokenRequest&) override {
    std::lock_guard<std::mutex> lock(m_);
    ++invalidations_;
  }
  int Gets() {
    std::lock_guard<std::mutex> lock(m_);
    return gets_;
  }
  int Invalidations() {
    std::lock_guard<std::mutex> lock(m_);
    return invalidations_;
  }
  // A nonzero code makes every later GetToken fail with it, until 0 is set again.
  void SetCode(int code) {
    std::lock_guard<std::mutex> lock(m_);
    code_ = code;
  }
  std::string Resource() {
    std::lock_guard<std::mutex> lock(m_);
    return resource_;
  }

 private:
  // Guards the fields below. One test sends from a worker thread and from its own thread at the
  // same time, and both sends may ask for a token.
  std::mutex m_;
  int gets_ = 0;
  int invalidations_ = 0;
  int code_ = 0;
  // The resourceId of the latest GetToken call; the session test expects it to be the server's
  // url.
  std::string resource_;
};

// The message is pasted into the JSON text without escaping, so it must not contain quotes,
// backslashes or control characters. Call(9, "html") asks the echo tool for "html" under id 9.
JsonValue Call(int id, const std::string& message = "hi") {
  return ParseJson(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                   R"(,"method":"tools/call","params":{"name":"echo","arguments":{"message":")" + message + R"("}}})");
}

// Reads result.content[0].text. Tests call it once SendRequest has returned 0, when a result is
// there to read.
std::string Text(const JsonValue& answer) {
  return answer.Get("result").Get("content").At(0).Get("text").AsStdString();
}

// A loopback port nobody listens on now (outside the launch range).
int EphemeralPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The braces zero the struct, so sin_port stays 0 and bind lets the kernel pick a free port.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  // getsockname takes the buffer size from n and fills in the port the kernel chose. The socket
  // never listened or connected, so after close the port can be bound again at once.
  socklen_t n = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

// What a peer received: one entry per request, {method, headers, body}.
json PeerLog(const std::string& base) {
  // A client of its own keeps these fetches away from the shared client, whose last status code
  // one test checks.
  CurlHttpClient client;
  client.SetTimeout(5000);
  HttpResponse r;
  // A failed fetch gives a null value, which is not an array; WaitUntilAnswering relies on that to
  // keep polling.
  if (!client.Get(base + "/log", r)) return json();
  // With exceptions off, unreadable text gives a discarded value instead of a throw, and that is
  // no array either.
  return json::parse(r.body, nullptr, false);
}

// The JSON-RPC methods a peer received, in order.
std::vector<std::string> Methods(const json& log) {
  std::vector<std::string> out;
  for (const json& entry : log) {
    // The body is logged as a string holding JSON, so it needs a second parse. One that cannot be
    // read becomes "?" rather than being dropped, which keeps the positions here equal to the
    // positions in the log.
    json body = json::parse(entry.value("body", ""), nullptr, false);
    out.push_back(body.is_object() ? body.value("method", "?") : "?");
  }
  return out;
}

// The named headers of one request, in the order sent ("" when absent).
std::vector<std::string> Headers(const json& entry, const std::vector<std::string>& names) {
  // The outer loop walks the headers as sent, so the result has the wire order and not the order
  // of names. Names must match in upper and lower case too, which pins their spelling; a header
  // sent twice appears twice.
  std::vector<std::string> out;
  for (const json& pair : entry["headers"])
    for (const std::string& name : names)
      if (pair[0].get<std::string>() == name) out.push_back(name + ": " + pair[1].get<std::string>());
  return out;
}

// Ignores case and returns the first match. A missing header and an empty one both give "", so
// comparing with "" accepts either.
std::string Header(const json& entry, const std::string& name) {
  for (const json& pair : entry["headers"])
    if (ToLower(pair[0].get<std::string>()) == ToLower(name)) return pair[1].get<std::string>();
  return std::string();
}

// Filter for the exact comparisons: headers that the HTTP library adds itself, such as Host, are
// left out. The order of this list does not matter.
constexpr const char* kOurHeaders[] = {"Content-Type",   "Accept",        "MCP-Protocol-Version",
                                       "Mcp-Session-Id", "Authorization", "x-zim-id-token"};

// Owns everything a test starts. Servers are kept by pointer and stopped in TearDown, so a test
// may return early from a failed ASSERT without leaving a process behind.
class HttpTest : public qeltest::RuntimeFolders {
 protected:
  void SetUp() override {
    RuntimeFolders::SetUp();
    // Made here and not as a plain member so that the setting is applied after the base class has
    // set up, and can be undone at a chosen point in TearDown.
    timeout_ = std::make_unique<ScopedSetting>("MCPHTTPRequestTimeout", JsonValue(10));
  }
  // The order matters: processes are stopped first, then their records go, then the timeout
  // setting is undone while the ConfigurationManager still exists, and the base class comes last.
  void TearDown() override {
    for (auto& s : servers_)
      if (s->IsAlive()) s->Stop();
    servers_.clear();
    timeout_.reset();
    ConfigurationManager::GetInstance(kDestroy);
    qeltest::platform::ResetSecurity();
    RuntimeFolders::TearDown();
  }

  // A scripted peer started through the record's launch, once it answers.
  // With runtimePort the port is the launch's "$RUNTIME_PORT" (hold the
  // PortRangeLock), else a free one outside that range.
  MCPServer& Peer(const std::string& mode, const std::string& host = "127.0.0.1", bool needIdToken = false,
                  bool runtimePort = false) {
    // Picked in either case, but unused with runtimePort, where Launch supplies the port.
    const int port = EphemeralPort();
    JsonValue entry;
    entry["command"] = qeltest::NodeExe();
    entry["args"][0] = qeltest::PeersDir() + "/peers/http-scripted.js";
    entry["args"][1] = mode;
    entry["args"][2] = runtimePort ? std::string("$RUNTIME_PORT") : std::to_string(port);
    entry["args"][3] = host;
    // This url has no port: Launch writes the real address into the record, which is why Base()
    // reads the url from GetInfo() and not from this entry.
    entry["url"] = runtimePort ? std::string("http://localhost/mcp")
                               : "http://" + host + ":" + std::to_string(port) + "/mcp";
    entry["need_id_token"] = needIdToken;
    // The vector holds pointers, so the returned reference stays valid when a later Peer() call
    // makes the vector grow; several tests use two peers at once.
    servers_.push_back(std::make_unique<MCPServer>(kMCPTransportHttp, mode, entry));
    MCPServer& s = *servers_.back();
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function returns a
    // reference.
    EXPECT_TRUE(s.Launch()) << mode;
    EXPECT_TRUE(WaitUntilAnswering(s)) << mode;
    return s;
  }
  static std::string Base(const MCPServer& s) {
    const std::string& url = s.GetInfo().url;
    return url.substr(0, url.rfind("/mcp"));
  }
  // A launched process may not be listening yet. An empty array already counts as an answer, since
  // no MCP request has been sent at that point.
  static bool WaitUntilAnswering(const MCPServer& s) {
    return qeltest::WaitFor([&] { return PeerLog(Base(s)).is_array(); });
  }
  static json Log(const MCPServer& s) { return PeerLog(Base(s)); }

  // Must stay declared before tokenOverride_, which holds its address: members are destroyed in
  // reverse order, so the override ends before the fake goes away.
  FakeTokens tokens_;
  qeltest::toolservers::ScopedTokenProviderOverride tokenOverride_{&tokens_};
  std::unique_ptr<ScopedSetting> timeout_;
  std::vector<std::unique_ptr<MCPServer>> servers_;
};

TEST_F(HttpTest, OpensTheSessionWithTheExactHeadersAndBodies) {
  QEL_REQUIRE_MCP_PEERS();
  // The last argument sets need_id_token, which is what brings the x-zim-id-token header into the
  // lists below.
  MCPServer& s = Peer("sdk", "127.0.0.1", true);
  JsonValue answer;
  // One call makes three HTTP requests: initialize, the initialized notification, and then the
  // tools/call itself.
  ASSERT_EQ(s.SendRequest(Call(5), answer, nullptr), 0) << answer.ToStdString();
  EXPECT_EQ(answer.Get("id").AsInt(), 5);
  EXPECT_EQ(Text(answer), "Echo: hi");
  EXPECT_FALSE(answer.Get("result").Get("isError").AsBool());
  EXPECT_TRUE(answer.Get("result").HasMember("isError"));
  const std::string session = s.GetInfo().sessionId;
  EXPECT_FALSE(session.empty());
  EXPECT_EQ(tokens_.Resource(), s.GetInfo().url);

  const json log = Log(s);
  ASSERT_EQ(Methods(log), (std::vector<std::string>{"initialize", "notifications/initialized", "tools/call"}));
  const std::vector<std::string> names(std::begin(kOurHeaders), std::end(kOurHeaders));
  // The initialize request carries no Mcp-Session-Id, because the server hands the id out in its
  // answer to this request.
  EXPECT_EQ(Headers(log[0], names),
            (std::vector<std::string>{"Content-Type: application/json", "Accept: application/json, text/event-stream",
                                      "MCP-Protocol-Version: 2025-06-18", "Authorization: Bearer tok-1",
                                      "x-zim-id-token: idt"}));
  // Index 3 is the place right after Content-Type, Accept and MCP-Protocol-Version, so this checks
  // the position of the session header as well as its value.
  EXPECT_EQ(Headers(log[1], names)[3], "Mcp-Session-Id: " + session);
  EXPECT_EQ(Headers(log[2], names),
            (std::vector<std::string>{"Content-Type: application/json", "Accept: application/json, text/event-stream",
                                      "MCP-Protocol-Version: 2025-06-18", "Mcp-Session-Id: " + session,
                                      "Authorization: Bearer tok-1", "x-zim-id-token: idt"}));
  // Bodies are compared byte for byte with the indented form that ToStdString(true) gives; the
  // next check pins that form to four spaces.
  EXPECT_EQ(log[0]["body"].get<std::string>(), MCPServer::MakeInitializeMessage().ToStdString(true));
  EXPECT_NE(log[0]["body"].get<std::string>().find("\n    \"id\": 1"), std::string::npos);
  EXPECT_EQ(log[1]["body"].get<std::string>(), MCPServer::MakeInitializedNotification().ToStdString(true));
  EXPECT_EQ(log[2]["body"].get<std::string>(), Call(5).ToStdString(true));

  // The cancelled notification is acknowledged with 202: a success.
  JsonValue ack;
  EXPECT_EQ(s.SendRequest(ParseJson(R"({"jsonrpc":"2.0","method":"notifications/cancelled",
                                        "params":{"requestId":5}})"),
                          ack, nullptr),
            0)
      << ack.ToStdString();
  EXPECT_TRUE(ack.Get("result").IsObject());
  EXPECT_FALSE(ack.HasMember("error"));
}

TEST_F(HttpTest, PeerShapesGiveTheirCodesAndTheNextRequestStillWorks) {
  QEL_REQUIRE_MCP_PEERS();
  // code is what SendRequest returns and errorCode is what the answer carries, and the two can
  // differ: "auth403" returns 1000 with error code 403. A curlCode of -1 means that any nonzero
  // value will do.
  struct Case {
    const char* mode;
    int code;
    int errorCode;           // "error"."code" of a failure
    const char* errorType;   // "details"."error_type", or null
    int curlCode;            // "details"."curl_code", or 0
  } cases[] = {
      {"sdk", 0, 0, nullptr, 0},
      {"stateless", 0, 0, nullptr, 0},
      {"json", 0, 0, nullptr, 0},
      {"ctparams", 0, 0, nullptr, 0},
      {"multiline", 0, 0, nullptr, 0},
      {"progress", 0, 0, nullptr, 0},
      {"auth401", 0, 0, nullptr, 0},
      {"badsession", 0, 0, nullptr, 0},
      {"init404", 0, 0, nullptr, 0},
      {"auth403", 1000, 403, "http_error", 0},
      {"err500", 1000, 500, "http_error", 0},
      {"redirect", 1000, 307, "http_error", 0},
      {"html", 2, 2, nullptr, 0},
      {"huge", 1000, 1000, "network_error", 23},
      {"reset", 1000, 1000, "network_error", -1},
      {"hugeheaders", 1000, 1000, "network_error", -1},
  };
  // Started once and asked again after each case, to show that a failure at one server does not
  // spoil requests to another.
  MCPServer& healthy = Peer("json");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // Starts before the peer is launched, so the log checks below cover the launch and the session
    // opening too.
    qeltest::LogCapture capture;
    MCPServer& s = Peer(c.mode);
    // Moving 16 MB may take long on a loaded machine: the cap must end it.
    std::unique_ptr<ScopedSetting> patient;
    // With the fixture's value of 10 a slow transfer could end as a timeout, curl code 28, instead
    // of the expected 23, libcurl's write error for a receiver that takes no more data.
    if (std::string(c.mode) == "huge") patient = std::make_unique<ScopedSetting>("MCPHTTPRequestTimeout", JsonValue(60));
    JsonValue answer;
    ASSERT_EQ(s.SendRequest(Call(9, c.mode), answer, nullptr), c.code) << answer.ToStdString();
    if (c.code == 0) {
      EXPECT_EQ(answer.Get("id").AsInt(), 9);
      EXPECT_EQ(Text(answer), std::string("Echo: ") + c.mode);
      EXPECT_FALSE(answer.Get("result").Get("isError").AsBool());
    } else {
      const JsonValue& error = answer.Get("error");
      EXPECT_EQ(error.Get("code").AsInt(), c.errorCode);
      EXPECT_TRUE(answer.Get("result").Get("isError").AsBool());
      if (c.errorType != nullptr) {
        EXPECT_EQ(error.Get("details").Get("error_type").AsStdString(), c.errorType);
        EXPECT_EQ(error.Get("details").Get("url").AsStdString(), s.GetInfo().url);
      }
      if (c.curlCode > 0) {
        EXPECT_EQ(error.Get("details").Get("curl_code").AsInt(), c.curlCode);
      } else if (c.curlCode < 0) {
        EXPECT_NE(error.Get("details").Get("curl_code").AsInt(), 0);
      }
    }
    // Secrets of an answer reach neither the error nor the log.
    EXPECT_EQ(answer.ToStdString().find("sekrit"), std::string::npos);
    EXPECT_EQ(capture.Text().find("sekrit"), std::string::npos);
    // Each access token of FakeTokens begins with "tok-", so this covers the bearer tokens sent by
    // our side, including those of a retry.
    EXPECT_EQ(capture.Text().find("tok-"), std::string::npos);
    // Bounds what is copied from a response into the answer; the body of "huge" must not come back
    // whole.
    EXPECT_LT(answer.ToStdString().size(), 20000u);
    JsonValue next;
    EXPECT_EQ(healthy.SendRequest(Call(10), next, nullptr), 0) << next.ToStdString();
  }
}

TEST_F(HttpTest, FailureDetailsOfEachShape) {
  QEL_REQUIRE_MCP_PEERS();
  {
    SCOPED_TRACE("500 with a JSON body");
    MCPServer& s = Peer("err500");
    JsonValue answer;
    ASSERT_EQ(s.SendRequest(Call(1), answer, nullptr), 1000);
    const JsonValue& details = answer.Get("error").Get("details");
    EXPECT_EQ(answer.Get("error").Get("message").AsStdString(), "HTTP 500 error from " + s.GetInfo().url);
    EXPECT_EQ(details.Get("http_status").AsInt(), 500);
    // The body appears twice: parsed under server_error, and as text under response_body.
    EXPECT_EQ(details.Get("server_error").Get("error").AsStdString(), "boom");
    EXPECT_NE(details.Get("response_body").AsStdString().find("boom"), std::string::npos);
  }
  {
    SCOPED_TRACE("an HTML page: unreadable, nothing counts as answered");
    MCPServer& s = Peer("html");
    JsonValue answer;
    // The code is 2 and not 1000 because a response did arrive but could not be parsed; its text
    // is kept in "data".
    ASSERT_EQ(s.SendRequest(Call(1), answer, nullptr), 2);
    EXPECT_EQ(answer.Get("error").Get("message").AsStdString(), "Failed to parse response as JSON");
    EXPECT_NE(answer.Get("error").Get("data").AsStdString().find("Gateway says hello"), std::string::npos);
  }
  {
    SCOPED_TRACE("403 twice: one retry with a new token");
    MCPServer& s = Peer("auth403");
    // The counter runs on through the whole test, so the checks are relative. With before at 0,
    // the first attempt carries "tok-1" and the retry "tok-2".
    const int before = tokens_.Invalidations();
    JsonValue answer;
    ASSERT_EQ(s.SendRequest(Call(1), answer, nullptr), 1000);
    EXPECT_EQ(tokens_.Invalidations(), before + 1);
    const json log = Log(s);
    ASSERT_EQ(Methods(log), (std::vector<std::string>{"initialize", "notifications/initialized", "tools/call",
                                                      "tools/call"}));
    EXPECT_EQ(Header(log[2], "Authorization"), "Bearer tok-" + std::to_string(before + 1));
    EXPECT_EQ(Header(log[3], "Authorization"), "Bearer tok-" + std::to_string(before + 2));
  }
  {
    SCOPED_TRACE("a redirect is not followed");
    MCPServer& s = Peer("redirect");
    JsonValue answer;
    ASSERT_EQ(s.SendRequest(Call(1), answer, nullptr), 1000);
    // The three are initialize, the initialized notification and one tools/call. Sending the call
    // to this peer again would make a fourth.
    EXPECT_EQ(Methods(Log(s)).size(), 3u);
  }
  {
    SCOPED_TRACE("a session id with a control character is refused");
    MCPServer& s = Peer("badsession");
    JsonValue answer;
    ASSERT_EQ(s.SendRequest(Call(1), answer, nullptr), 0);
    // The call itself succeeds: the id is dropped, and the session goes on without the header.
    EXPECT_EQ(s.GetInfo().sessionId, "");
    for (const json& entry : Log(s)) EXPECT_EQ(Header(entry, "Mcp-Session-Id"), "");
  }
  {
    SCOPED_TRACE("initialize answered 404 is never asked again");
    MCPServer& s = Peer("init404");
    JsonValue answer;
    ASSERT_EQ(s.SendRequest(Call(1), answer, nullptr), 0);
    ASSERT_EQ(s.SendRequest(Call(2), answer, nullptr), 0);
    const json log = Log(s);
    // No initialized notification follows the 404, and the second SendRequest adds just its own
    // tools/call.
    EXPECT_EQ(Methods(log), (std::vector<std::string>{"initialize", "tools/call", "tools/call"}));
    for (const json& entry : log) EXPECT_EQ(Header(entry, "Mcp-Session-Id"), "");
  }
}

TEST_F(HttpTest, NotificationsAreAcknowledgedWithoutAnAnswer) {
  QEL_REQUIRE_MCP_PEERS();
  const JsonValue cancelled = ParseJson(R"({"jsonrpc":"2.0","method":"notifications/cancelled",
                                            "params":{"requestId":1}})");
  for (const char* mode : {"sdk", "json", "stateless", "empty200", "multiline"}) {
    SCOPED_TRACE(mode);
    MCPServer& s = Peer(mode);
    JsonValue ack;
    // The notification is the first send on this record, so the session is opened on its behalf.
    ASSERT_EQ(s.SendRequest(cancelled, ack, nullptr), 0) << ack.ToStdString();
    EXPECT_TRUE(ack.Get("result").IsObject());
    EXPECT_FALSE(ack.Get("result").Get("isError").AsBool());
    EXPECT_FALSE(ack.HasMember("error"));
    // A request still needs its answer: the session stays usable.
    JsonValue answer;
    ASSERT_EQ(s.SendRequest(Call(2), answer, nullptr), 0) << answer.ToStdString();
  }
}

TEST_F(HttpTest, ASlowAnswerEndsAtTheRequestTimeout) {
  QEL_REQUIRE_MCP_PEERS();
  // Overrides the fixture's value of 10 for this test, so that the peer's delay outlasts the
  // limit.
  ScopedSetting shortTimeout("MCPHTTPRequestTimeout", JsonValue(1));
  MCPServer& s = Peer("slow");
  JsonValue answer;
  ASSERT_EQ(s.SendRequest(Call(1), answer, nullptr), 1000);
  // 28 is libcurl's code for a timed out operation.
  EXPECT_EQ(answer.Get("error").Get("details").Get("curl_code").AsInt(), 28);
  EXPECT_EQ(answer.Get("error").Get("details").Get("error_type").AsStdString(), "network_error");
}

TEST_F(HttpTest, AnUnreachablePortIsANetworkError) {
  JsonValue entry;
  // No process is launched here, so the test needs no scripted peers and the record can live on
  // the stack.
  entry["url"] = "http://127.0.0.1:" + std::to_string(EphemeralPort()) + "/mcp";
  MCPServer s(kMCPTransportHttp, "gone", entry);
  JsonValue answer;
  ASSERT_EQ(s.SendRequest(Call(1), answer, nullptr), 1000);
  const JsonValue& error = answer.Get("error");
  EXPECT_EQ(error.Get("code").AsInt(), 1000);
  EXPECT_EQ(error.Get("details").Get("error_type").AsStdString(), "network_error");
  // 7 is libcurl's code for a failed connection.
  EXPECT_EQ(error.Get("details").Get("curl_code").AsInt(), 7);
  // rfind with position 0 can match only at the start, so 0 means "begins with". The text after
  // the url is left open.
  EXPECT_EQ(error.Get("message").AsStdString().rfind("HTTP request failed to " + entry.Get("url").AsStdString() + ". ",
                                                     0),
            0u);
  // Nothing reached the server: the session is opened by the next request.
  EXPECT_FALSE(s.GetInfo().sessionInitialized);
}

TEST_F(HttpTest, NoTokenMeansNothingIsSent) {
  QEL_REQUIRE_MCP_PEERS();
  MCPServer& s = Peer("json");
  // Set once the peer is up. The provider's own code 10 is not passed on: SendRequest reports
  // 1003.
  tokens_.SetCode(10);
  JsonValue answer;
  ASSERT_EQ(s.SendRequest(Call(1), answer, nullptr), 1003);
  EXPECT_EQ(answer.Get("error").Get("message").AsStdString(), "No MCP client authorization token found");
  EXPECT_EQ(answer.Get("error").Get("code").AsInt(), 1003);
  // Not even initialize was sent, so the token is obtained before the session is opened.
  EXPECT_TRUE(Log(s).empty());
}

TEST_F(HttpTest, TheBypassSendsNoTokenOnAnyPath) {
  QEL_REQUIRE_MCP_PEERS();
  ScopedSetting bypass("disableAuthForMcpExecute", JsonValue(1), ConfigScope::Runtime);
  // An id token is requested in the record, yet the bypass must leave that header out as well.
  MCPServer& s = Peer("auth401", "127.0.0.1", true);
  JsonValue answer;
  // 401 with the bypass: no token to renew, so no retry.
  ASSERT_EQ(s.SendRequest(Call(1), answer, nullptr), 1000);
  EXPECT_EQ(answer.Get("error").Get("code").AsInt(), 401);
  // The peer refuses one tools/call and accepts the next, so this succeeds without any token.
  ASSERT_EQ(s.SendRequest(Call(2), answer, nullptr), 0);
  for (const json& entry : Log(s)) {
    EXPECT_EQ(Header(entry, "Authorization"), "");
    EXPECT_EQ(Header(entry, "x-zim-id-token"), "");
  }
  EXPECT_TRUE(s.Shutdown());
  // Checked after Shutdown, so that the closing path is covered by the count too.
  EXPECT_EQ(tokens_.Gets(), 0);
}

TEST_F(HttpTest, ARemoteServerIsSentNoTokens) {
  QEL_REQUIRE_MCP_PEERS();
  MCPServer& s = Peer("sdk", "127.0.0.2", true);
  ASSERT_TRUE(s.IsRemote());
  JsonValue answer;
  ASSERT_EQ(s.SendRequest(Call(1), answer, nullptr), 0) << answer.ToStdString();
  EXPECT_EQ(tokens_.Gets(), 0);
  for (const json& entry : Log(s)) {
    EXPECT_EQ(Header(entry, "Authorization"), "");
    EXPECT_EQ(Header(entry, "x-zim-id-token"), "");
  }
}

TEST_F(HttpTest, A401IsRetriedOnceWithANewToken) {
  QEL_REQUIRE_MCP_PEERS();
  MCPServer& s = Peer("auth401");
  JsonValue answer;
  ASSERT_EQ(s.SendRequest(Call(1), answer, nullptr), 0) << answer.ToStdString();
  EXPECT_EQ(tokens_.Invalidations(), 1);
  const json log = Log(s);
  // The four are initialize, the initialized notification, the refused call at index 2 and its
  // retry at index 3.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(Header(log[2], "Authorization"), "Bearer tok-1");
  EXPECT_EQ(Header(log[3], "Authorization"), "Bearer tok-2");
}

TEST_F(HttpTest, ACancelDeliveryUsesItsOwnClientAndIsNotRetried) {
  QEL_REQUIRE_MCP_PEERS();
  MCPServer& other = Peer("json");
  MCPServer& s = Peer("auth401");
  JsonValue answer;
  // Leaves status 200 on the shared client as a marker: had the delivery below used that client,
  // its 401 would have replaced it.
  ASSERT_EQ(other.SendRequest(Call(1), answer, nullptr), 0);
  IHttpClient& shared = DependencyContainer::GetInstance()->GetHttpClient();
  ASSERT_EQ(shared.GetStatusCode(), 200);

  CurlHttpClient own;
  MCPSendOptions options{true, &own, 2000};
  // The same 401 that an ordinary send answers with a new token and a retry; here it is returned
  // as it is, and no token is invalidated.
  ASSERT_EQ(s.SendRequest(Call(2), answer, &options), 1000);
  EXPECT_EQ(answer.Get("error").Get("code").AsInt(), 401);
  EXPECT_EQ(answer.Get("error").Get("details").Get("error_type").AsStdString(), "http_error");
  EXPECT_EQ(tokens_.Invalidations(), 0);
  // The session was opened on the delivery's client; the shared one is as
  // the worker's request left it.
  EXPECT_EQ(own.GetStatusCode(), 401);
  EXPECT_EQ(shared.GetStatusCode(), 200);
  // The id belongs to the server record and not to the client that fetched it, so later sends can
  // use it whatever client they go through.
  EXPECT_EQ(s.GetInfo().sessionId, "raw-session-1");

  // Without a client of its own, a delivery gets one.
  MCPSendOptions bare{true, nullptr, 2000};
  ASSERT_EQ(other.SendRequest(ParseJson(R"({"jsonrpc":"2.0","method":"notifications/cancelled",
                                          "params":{"requestId":1}})"),
                              answer, &bare),
            0);
  EXPECT_EQ(shared.GetStatusCode(), 200);
}

TEST_F(HttpTest, ACancelDeliveredWhileTheRequestRunsIsAcknowledgedAtOnce) {
  QEL_REQUIRE_MCP_PEERS();
  MCPServer& s = Peer("slow");
  JsonValue opened;
  // Opens the session beforehand, so that neither thread has to. It also fixes the log order:
  // initialize, initialized, tools/list, tools/call, and the cancel at index 4.
  ASSERT_EQ(s.SendRequest(ParseJson(R"({"jsonrpc":"2.0","id":"L","method":"tools/list"})"), opened, nullptr), 0);
  // -1 means that the worker's SendRequest has not returned yet. It is atomic because this thread
  // reads it while the worker may write; workerAnswer is read only after the join.
  std::atomic<int> workerCode{-1};
  JsonValue workerAnswer;
  std::thread worker([&] { workerCode = s.SendRequest(Call(7, "slow"), workerAnswer, nullptr); });
  // The cancel must go out while the call is running, so this waits until the peer has logged the
  // call as its latest request.
  const bool arrived = qeltest::WaitFor([&] {
    const std::vector<std::string> methods = Methods(Log(s));
    return !methods.empty() && methods.back() == "tools/call";
  });
  CurlHttpClient own;
  MCPSendOptions options{true, &own, 2000};
  JsonValue ack;
  const int cancelCode = s.SendRequest(ParseJson(R"({"jsonrpc":"2.0","method":"notifications/cancelled",
                                                   "params":{"requestId":7}})"),
                                       ack, &options);
  // Has to be read before the join, since afterwards the worker has finished in any case.
  const bool workerStillWaiting = workerCode == -1;
  worker.join();
  // The asserts wait until after the join: a failed ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the whole program.
  ASSERT_TRUE(arrived);
  EXPECT_EQ(cancelCode, 0) << ack.ToStdString();
  EXPECT_TRUE(workerStillWaiting);
  EXPECT_EQ(workerCode.load(), 0) << workerAnswer.ToStdString();
  // The cancel was acknowledged, yet the running call still completes with its normal answer.
  EXPECT_EQ(Text(workerAnswer), "Echo: slow");
  const json log = Log(s);
  ASSERT_GE(log.size(), 5u);
  EXPECT_EQ(Header(log[4], "Mcp-Session-Id"), "raw-session-1");
}

TEST_F(HttpTest, ARestartedServerIsReachedWithANewSession) {
  QEL_REQUIRE_MCP_PEERS();
  // Held across both launches, as Peer() asks of callers that use the runtime port.
  qeltest::PortRangeLock ports;
  MCPServer& s = Peer("sdk", "127.0.0.1", false, true);
  JsonValue answer;
  ASSERT_EQ(s.SendRequest(Call(1), answer, nullptr), 0);
  const std::string first = s.GetInfo().sessionId;
  // The second launch is a new process with an empty log, which is why the log below begins with
  // the tools/call carrying the old session id.
  ASSERT_TRUE(s.Stop());
  ASSERT_TRUE(s.Launch());
  ASSERT_TRUE(WaitUntilAnswering(s));
  s.GetInfo().sessionId = first;  // as after a restart the record did not see

  // The caller sees one success, although four requests were needed: the refused call, the two
  // that open a session, and the repeated call.
  ASSERT_EQ(s.SendRequest(Call(2, "again"), answer, nullptr), 0) << answer.ToStdString();
  EXPECT_EQ(Text(answer), "Echo: again");
  EXPECT_FALSE(s.GetInfo().sessionId.empty());
  EXPECT_NE(s.GetInfo().sessionId, first);
  const json log = Log(s);
  ASSERT_EQ(Methods(log), (std::vector<std::string>{"tools/call", "initialize", "notifications/initialized",
                                                    "tools/call"}));
  EXPECT_EQ(Header(log[0], "Mcp-Session-Id"), first);  // answered 404 "Session not found"
  EXPECT_EQ(Header(log[1], "Mcp-Session-Id"), "");     // no stale header
  EXPECT_EQ(Header(log[3], "Mcp-Session-Id"), s.GetInfo().sessionId);
}

TEST_F(HttpTest, ThePeerThatAcceptsCloseExitsGracefully) {
  QEL_REQUIRE_MCP_PEERS();
  qeltest::LogCapture capture;
  MCPServer& s = Peer("close");
  JsonValue answer;
  ASSERT_EQ(s.SendRequest(Call(1), answer, nullptr), 0);
  ASSERT_TRUE(s.Shutdown());
  EXPECT_EQ(s.GetStatus(), kMCPStatusStopped);
  const std::string text = capture.Text();
  // The status is "stopped" after a forced stop as well, so only the log text can tell a
  // cooperative exit from a kill.
  EXPECT_NE(text.find("acknowledged close request successfully"), std::string::npos) << text;
  EXPECT_NE(text.find("exited cooperatively"), std::string::npos) << text;
  EXPECT_EQ(text.find("force kill"), std::string::npos) << text;
}

TEST_F(HttpTest, AnalyticsOfTheTokenStepTheRequestAndTheRefusedToken) {
  QEL_REQUIRE_MCP_PEERS();
  MCPServer& s = Peer("auth401");
  // Created after the launch, so that only messages of the request are collected.
  qeltest::analytics::CoreLibraryLog core;
  JsonValue answer;
  ASSERT_EQ(s.SendRequest(Call(1), answer, nullptr), 0) << answer.ToStdString();
  std::vector<std::string> sent;
  // Flattens each message into one line of text, so that kinds, fields and order can be compared
  // in a single check. Messages of other kinds are skipped.
  for (const auto& m : core.Messages()) {
    const json& d = m.data;
    const std::string kind = d.value("_msg", "");
    if (kind == "TrackAPI") sent.push_back("api " + d.value("_api_name", "") + " " + d.value("_module_name", ""));
    if (kind == "AddMetricValue")
      sent.push_back("metric " + d.value("_event_name", "") + " " + d.value("_metric_name", ""));
    if (kind == "TrackEvent")
      sent.push_back("waypoint " + d.value("component_name", "") + " " + d.value("http_method", "") + " " +
                     d.value("http_url", "") + " " + d.value("http_response_code", "") + " " +
                     d["component_attributes"].dump());
  }
  // Only the refused attempt leaves a waypoint, with its 401. The token step appears once,
  // although the retry fetches a second token, and the requests that open the session leave no
  // entry.
  EXPECT_EQ(sent, (std::vector<std::string>{
                      "api MCP.AccessToken auth401",
                      "waypoint MCP.Execute POST " + s.GetInfo().url + R"( 401 {"server_name":"auth401"})",
                      "api MCP.AuthFailed auth401",
                      "metric MCP.AuthFailed retry_count",
                      "api MCP.Execute server_name:auth401",
                  }));

  // No token: the token step's failure, and nothing else.
  tokens_.SetCode(10);
  // A second log, so that the messages of the successful call above do not count here.
  qeltest::analytics::CoreLibraryLog again;
  ASSERT_EQ(s.SendRequest(Call(2), answer, nullptr), 1003);
  std::vector<std::string> names;
  for (const auto& m : again.Messages())
    names.push_back(m.data.value("_msg", "") + " " + m.data.value("_api_name", m.data.value("_metric_name", "")));
  EXPECT_EQ(names, (std::vector<std::string>{"TrackAPI MCP.AccessToken", "AddMetricValue failure_count"}));
}

// The reference server, started on a "$RUNTIME_PORT" port.
class EverythingHttpTest : public HttpTest {};

// Other programs launch servers on the same range: what counts is a socket
// that the server's own process tree listens on, not who has the port.
bool ServerListens(MCPServer& s, int port) {
  // The pid is read afresh on each poll, and the function serves both launches of the test below.
  return qeltest::WaitFor([&] { return !qeltest::TreeListeningSockets(static_cast<int>(s.GetInfo().pid), port).empty(); },
                          std::chrono::seconds(30));
}

TEST_F(EverythingHttpTest, EchoRestartAndClose) {
  QEL_REQUIRE_MCP_PEERS();
  qeltest::PortRangeLock ports;
  JsonValue entry;
  // The shell runs the wrapper script, which gets the port as its first argument and the transport
  // name as its second.
  entry["command"] = "/bin/sh";
  entry["args"][0] = qeltest::PortWrapper();
  entry["args"][1] = "$RUNTIME_PORT";
  entry["args"][2] = "streamableHttp";
  entry["url"] = "http://localhost/mcp";
  // Kept in servers_ like the scripted peers, so that TearDown stops it if an ASSERT ends the test
  // early.
  servers_.push_back(std::make_unique<MCPServer>(kMCPTransportHttp, "everything", entry));
  MCPServer& s = *servers_.back();
  ASSERT_TRUE(s.Launch());
  // Launch has replaced both the host and the missing port in the url, so the chosen port is read
  // back from the record.
  const int port = NetworkUtil::GetPortFromUrl(s.GetInfo().url);
  EXPECT_EQ(s.GetInfo().url, "http://127.0.0.1:" + std::to_string(port) + "/mcp");
  ASSERT_TRUE(ServerListens(s, port));
  JsonValue answer;
  ASSERT_EQ(s.SendRequest(Call(3, "ping me"), answer, nullptr), 0) << answer.ToStdString();
  EXPECT_EQ(answer.Get("id").AsInt(), 3);
  EXPECT_EQ(Text(answer), "Echo: ping me");
  const std::string first = s.GetInfo().sessionId;
  EXPECT_FALSE(first.empty());
  JsonValue ack;
  EXPECT_EQ(s.SendRequest(ParseJson(R"({"jsonrpc":"2.0","method":"notifications/cancelled",
                                        "params":{"requestId":3}})"),
                          ack, nullptr),
            0)
      << ack.ToStdString();

  // Killed and started again: the old session id is refused with 400
  // "No valid session ID provided", and a new session opens.
  ASSERT_TRUE(s.Stop());
  ASSERT_TRUE(s.Launch());
  // Read again, because the second launch may have been given another port.
  const int again = NetworkUtil::GetPortFromUrl(s.GetInfo().url);
  ASSERT_TRUE(ServerListens(s, again));
  s.GetInfo().sessionId = first;  // as after a restart the record did not see
  // Begins after the restart, so the texts found below come from this request and the shutdown,
  // not from the first session.
  qeltest::LogCapture capture;
  ASSERT_EQ(s.SendRequest(Call(4, "again"), answer, nullptr), 0) << answer.ToStdString() << capture.Text();
  EXPECT_EQ(Text(answer), "Echo: again");
  EXPECT_NE(s.GetInfo().sessionId, first);
  // Here the lost session shows as a 400, where the scripted peer answers 404; both lead to a new
  // session and a repeated call.
  EXPECT_NE(capture.Text().find("HTTP 400: session of server everything is gone"), std::string::npos);

  // "close" is no protocol method: refused, then the forced stop.
  ASSERT_TRUE(s.Shutdown());
  // Shutdown still returns true and the record ends as stopped, even though the polite way failed
  // and the process was killed.
  EXPECT_EQ(s.GetStatus(), kMCPStatusStopped);
  EXPECT_NE(capture.Text().find("graceful shutdown failed, attempting force kill"), std::string::npos);
}

}  // namespace
}  // namespace Tessaron::QELDesktopSDK
