/*
 * Drives MCPServer over the stdio transport against real child processes: an everything server, a
 * filesystem server and a scripted peer whose mode argument picks its behaviour. The tests launch
 * an entry, send JSON-RPC through SendRequest and check the return code, the parsed answer, the
 * server's info and often the captured log. Launch only starts the process; the first request also
 * opens the session, so a refused initialize shows up as that request's failure. Several tests
 * therefore send a tools/list first, to have the session open before the step they measure.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/runtime/ConfigurationManager.h"
#include "core/runtime/ProcessLauncher.h"
#include "core/runtime/testsupport_RuntimeFolders.h"
#include "platform/win32/testsupport_process.h"
#include "tests/support/testsupport_LogCapture.h"
#include "toolservers/MCPServer.h"
#include "toolservers/testsupport_McpPeers.h"

namespace Tessaron::QELDesktopSDK {
namespace {

using qeltest::ParseJson;

// The message is pasted into the JSON text unescaped, so it must hold no quotes, backslashes or
// control characters. The id becomes a JSON number.
JsonValue Call(int id, const std::string& message = "hi") {
  return ParseJson(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                   R"(,"method":"tools/call","params":{"name":"echo","arguments":{"message":")" + message + R"("}}})");
}

// Takes the first content item only: {"result":{"content":[{"text":"Echo: hi"}]}} gives "Echo:
// hi".
std::string Text(const JsonValue& answer) {
  return answer.Get("result").Get("content").At(0).Get("text").AsStdString();
}

class StdioTest : public qeltest::RuntimeFolders {
 protected:
  // The order matters: the servers are destroyed while the configuration singleton and the base
  // fixture's folders still exist, and the base class cleans up last.
  void TearDown() override {
    servers_.clear();
    ConfigurationManager::GetInstance(kDestroy);
    qeltest::platform::ResetSecurity();
    RuntimeFolders::TearDown();
  }
  // Launches node with the given arguments. A failed launch is recorded but doesn't end the test,
  // which goes on with the returned server. A time-out of 0 selects the server's own long default.
  MCPServer& Server(const std::string& name, std::vector<std::string> args, std::int64_t readTimeoutMs = 0) {
    JsonValue entry;
    entry["command"] = qeltest::NodeExe();
    for (size_t i = 0; i < args.size(); ++i) entry["args"][static_cast<int>(i)] = args[i];
    servers_.push_back(std::make_unique<MCPServer>(kMCPTransportStdio, name, entry));
    // The reference is to the heap object, not to the vector's slot, so it stays valid when a
    // later call in the same test makes servers_ grow.
    MCPServer& s = *servers_.back();
    s.SetReadTimeoutMs(readTimeoutMs);
    EXPECT_TRUE(s.Launch()) << name;
    return s;
  }
  // The mode serves as script argument and as server name, which is why the expected log lines
  // name servers such as "notify" or "late".
  MCPServer& Scripted(const std::string& mode, std::int64_t readTimeoutMs = 0) {
    return Server(mode, {qeltest::ScriptedPeer(), mode}, readTimeoutMs);
  }

  std::vector<std::unique_ptr<MCPServer>> servers_;
};

TEST_F(StdioTest, EverythingServerAnswersEchoAfterItsNotification) {
  QEL_REQUIRE_MCP_PEERS();
  qeltest::LogCapture log;
  MCPServer& s = Server("everything", {qeltest::EverythingServer(), "stdio"});
  JsonValue answer;
  ASSERT_EQ(s.SendRequest(Call(7, "ping me"), answer, nullptr), 0) << log.Text();
  EXPECT_EQ(answer.Get("id").AsInt(), 7);
  EXPECT_EQ(Text(answer), "Echo: ping me");
  EXPECT_TRUE(s.GetInfo().sessionInitialized);
  // The server announces its tools before it answers initialize.
  EXPECT_NE(log.Text().find("Setting aside notification from server everything"), std::string::npos);
  // A text id has to come back as text: answers are matched by id without assuming that ids are
  // numbers.
  JsonValue list;
  ASSERT_EQ(s.SendRequest(ParseJson(R"({"jsonrpc":"2.0","id":"L","method":"tools/list"})"), list, nullptr), 0);
  EXPECT_EQ(list.Get("id").AsStdString(), "L");
  EXPECT_GT(list.Get("result").Get("tools").Size(), 3u);
  EXPECT_TRUE(s.Shutdown());
  EXPECT_EQ(s.GetStatus(), kMCPStatusStopped);
}

TEST_F(StdioTest, FilesystemServerReadsAFile) {
  QEL_REQUIRE_MCP_PEERS();
  const std::string folder = Root() + "/shared";
  // The folder must exist before the launch, because the server gets it on its command line as the
  // folder it may serve.
  std::filesystem::create_directories(folder);
  qeltest::WriteFile(folder + "/note.txt", "hello from the file");
  MCPServer& s = Server("filesystem", {qeltest::FilesystemServer(), folder});
  JsonValue request = ParseJson(R"({"jsonrpc":"2.0","id":3,"method":"tools/call",
      "params":{"name":"read_text_file","arguments":{}}})");
  // Set on the parsed value instead of being pasted into the text, so the path needs no JSON
  // escaping by hand.
  request["params"]["arguments"]["path"] = folder + "/note.txt";
  JsonValue answer;
  ASSERT_EQ(s.SendRequest(request, answer, nullptr), 0);
  EXPECT_EQ(Text(answer), "hello from the file") << answer.ToStdString();
}

// Each mode puts something different around the answer: a line that is no JSON, a notification,
// output on stderr, or a request of the peer's own. The call must still end with the answer to id
// 5. The "ping" and "ask" peers return the client's reply to their request as result.clientReply,
// so both directions can be checked.
TEST_F(StdioTest, ScriptedPeersAreAnsweredAndMatchedById) {
  QEL_REQUIRE_MCP_PEERS();
  struct Case {
    const char* mode;
    const char* expectedText;  // of the answer to the tools/call
    const char* logged;        // a line the exchange must log, or null
  } cases[] = {
      {"plain", "Echo: hi", nullptr},
      {"banner", "Echo: hi", "Skipping line: server log: not json"},
      {"notify", "Echo: hi", "Setting aside notification from server notify"},
      {"stderr", "Echo: hi", "MCPServer [stderr] stderr: note on stderr"},
      {"ping", "after ping", "Answering server request ping of server ping"},
      {"ask", "after ask", "Answering server request sampling/createMessage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    qeltest::LogCapture log;
    MCPServer& s = Scripted(c.mode);
    JsonValue answer;
    ASSERT_EQ(s.SendRequest(Call(5), answer, nullptr), 0) << log.Text();
    EXPECT_EQ(answer.Get("id").AsInt(), 5);
    EXPECT_EQ(Text(answer), c.expectedText) << answer.ToStdString();
    if (c.logged) EXPECT_NE(log.Text().find(c.logged), std::string::npos) << log.Text();
    if (std::string(c.mode) == "ping") {
      // Compares the serialized text as a whole, so it relies on compact output with the keys in
      // this order. The id 1000 is the peer's own and must be echoed unchanged.
      EXPECT_EQ(answer.Get("result").Get("clientReply").ToStdString(), R"({"id":1000,"jsonrpc":"2.0","result":{}})");
    }
    if (std::string(c.mode) == "ask") {
      // In JSON-RPC -32601 means "method not found": the client refuses a request it doesn't
      // support but still replies, so the peer isn't left waiting.
      EXPECT_EQ(answer.Get("result").Get("clientReply").Get("error").Get("code").AsInt(), -32601);
    }
  }
}

TEST_F(StdioTest, LongAnswersArriveWhole) {
  QEL_REQUIRE_MCP_PEERS();
  MCPServer& s = Scripted("plain", 120000);
  // 600 * 1024 is 614,400 characters, far more than a pipe usually buffers, so request and answer
  // both cross in many pieces and must be joined again before parsing.
  const std::string big(600 * 1024, 'x');
  JsonValue answer;
  ASSERT_EQ(s.SendRequest(Call(8, big), answer, nullptr), 0);
  EXPECT_EQ(Text(answer), "Echo: " + big);
}

TEST_F(StdioTest, InitializeErrorIsRetriedByTheNextRequest) {
  QEL_REQUIRE_MCP_PEERS();
  qeltest::LogCapture log;
  MCPServer& s = Scripted("initerror");
  JsonValue answer;
  // The peer refuses its first initialize, so this call fails with 1000. The session stays
  // unopened, which makes the next request try initialize again on the same child.
  EXPECT_EQ(s.SendRequest(Call(2), answer, nullptr), 1000);
  EXPECT_FALSE(s.GetInfo().sessionInitialized);
  EXPECT_NE(log.Text().find("Server returned error: not ready yet"), std::string::npos);
  ASSERT_EQ(s.SendRequest(Call(3), answer, nullptr), 0);
  EXPECT_EQ(Text(answer), "Echo: hi");
  EXPECT_TRUE(s.GetInfo().sessionInitialized);
}

TEST_F(StdioTest, SilenceTimesOutAndALateAnswerIsNeverTakenForTheNext) {
  QEL_REQUIRE_MCP_PEERS();
  {
    qeltest::LogCapture log;
    MCPServer& s = Scripted("silent");
    JsonValue answer;
    ASSERT_EQ(s.SendRequest(ParseJson(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"), answer, nullptr), 0);
    // Shortened only after the session is open, so the 300 ms cover the unanswered call and not
    // the start of node.
    s.SetReadTimeoutMs(300);
    // Still holds the tools/list answer; emptied so that the null check below proves a timed-out
    // request delivers nothing.
    answer = JsonValue();
    EXPECT_EQ(s.SendRequest(Call(2), answer, nullptr), 1000);
    EXPECT_TRUE(answer.IsNull());
    EXPECT_NE(log.Text().find("Timeout reading from server silent"), std::string::npos);
  }
  {
    qeltest::LogCapture log;
    MCPServer& s = Scripted("late");
    JsonValue first, second;
    // The session opens with the long time-out, however slowly node starts.
    ASSERT_EQ(s.SendRequest(ParseJson(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"), first, nullptr), 0);
    s.SetReadTimeoutMs(300);
    // Giving up on id 10 doesn't stop the peer, whose answer to it is still to come when id 11 is
    // sent.
    EXPECT_EQ(s.SendRequest(Call(10, "first"), first, nullptr), 1000);
    s.SetReadTimeoutMs(0);
    // The answer to 10 comes just before the answer to 11.
    ASSERT_EQ(s.SendRequest(Call(11, "second"), second, nullptr), 0);
    // Taking the first answer to arrive would give id 10 and "Echo: first" here. The stale answer
    // is skipped by its id, and reading goes on until 11 comes.
    EXPECT_EQ(second.Get("id").AsInt(), 11);
    EXPECT_EQ(Text(second), "Echo: second");
    EXPECT_NE(log.Text().find("Skipping stale answer from server late"), std::string::npos) << log.Text();
  }
}

TEST_F(StdioTest, CrashMidCallFailsWithoutWaitingForTheTimeOut) {
  QEL_REQUIRE_MCP_PEERS();
  qeltest::LogCapture log;
  MCPServer& s = Scripted("crash", 600000);  // a wait for the time-out would outlast the test
  JsonValue answer;
  // The end of the child's output has to end the wait, since the ten-minute time-out set above
  // wouldn't do so in useful time.
  EXPECT_EQ(s.SendRequest(Call(4), answer, nullptr), 1000);
  EXPECT_NE(log.Text().find("Server crash ended before it answered"), std::string::npos) << log.Text();
  EXPECT_EQ(s.SendRequest(Call(5), answer, nullptr), 1000);  // writing to the ended child fails
  // Brings the stored status in line with the ended process before it is checked. Shutdown then
  // still reports success, though the child is already gone.
  s.RefreshServerStatus();
  EXPECT_EQ(s.GetStatus(), kMCPStatusStopped);
  EXPECT_TRUE(s.Shutdown());
}

TEST_F(StdioTest, CancellationIsWrittenWhileTheWorkerWaits) {
  QEL_REQUIRE_MCP_PEERS();
  qeltest::LogCapture log;
  MCPServer& s = Scripted("cancel", 30000);
  // Opens the session on this thread first, so that the worker's call consists of the tools/call
  // alone.
  JsonValue warm;
  ASSERT_EQ(s.SendRequest(ParseJson(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"), warm, nullptr), 0);
  // Neither 0 nor 1000, so a result that was never stored can't pass for a real one.
  std::atomic<int> code{-1};
  JsonValue answer;
  std::thread worker([&] { code = s.SendRequest(Call(9), answer, nullptr); });
  // Waits until the request with id 9 shows up in the log; otherwise the cancellation could
  // overtake the call it is meant to cancel.
  ASSERT_TRUE(qeltest::WaitFor([&] { return log.Text().find(R"("id":9)") != std::string::npos; }));
  JsonValue none;
  MCPSendOptions cancel;
  // Lets this thread write while the worker is still waiting for its answer on the same server.
  // The message is a notification without an id, so no answer is read for it and `none` stays
  // null.
  cancel.cancelDelivery = true;
  EXPECT_EQ(s.SendRequest(ParseJson(R"({"jsonrpc":"2.0","method":"notifications/cancelled",
                                        "params":{"requestId":9}})"),
                          none, &cancel),
            0);
  // The worker fills `answer` by reference, so it may be read only after the join.
  worker.join();
  EXPECT_EQ(code.load(), 0);
  EXPECT_EQ(answer.Get("id").AsInt(), 9);
  EXPECT_TRUE(answer.Get("result").Get("cancelled").AsBool()) << answer.ToStdString();
  EXPECT_TRUE(none.IsNull());
}

TEST_F(StdioTest, ARelaunchedServerStartsANewSession) {
  QEL_REQUIRE_MCP_PEERS();
  MCPServer& s = Scripted("initerror");
  JsonValue answer;
  // The refusal happens once per process, which makes a 1000 from a first request the mark of a
  // fresh child throughout this test.
  ASSERT_EQ(s.SendRequest(Call(1), answer, nullptr), 1000);  // first initialize refused
  ASSERT_EQ(s.SendRequest(Call(2), answer, nullptr), 0);
  const std::int64_t firstPid = s.GetInfo().pid;
  // A launch that finds the child running keeps its session.
  EXPECT_TRUE(s.Launch());
  EXPECT_TRUE(s.GetInfo().sessionInitialized);
  EXPECT_EQ(s.GetInfo().pid, firstPid);
  EXPECT_TRUE(s.Shutdown());
  // Shutdown must forget the session together with the process, or the next child would get
  // requests without having been initialized.
  EXPECT_FALSE(s.GetInfo().sessionInitialized);
  ASSERT_TRUE(s.Launch());
  EXPECT_NE(s.GetInfo().pid, firstPid);
  // The new child refuses its first initialize too: proof that it was asked.
  EXPECT_EQ(s.SendRequest(Call(3), answer, nullptr), 1000);
  EXPECT_EQ(s.SendRequest(Call(4), answer, nullptr), 0);
  // The count is the new child's own: the refused Call(3) didn't reach it as a tool call, and
  // Call(2) went to the old child.
  EXPECT_EQ(answer.Get("result").Get("calls").AsInt(), 1);
}

TEST_F(StdioTest, AGrandchildEndsWithTheServer) {
  QEL_REQUIRE_MCP_PEERS();
  MCPServer& s = Scripted("grandchild");
  JsonValue answer;
  ASSERT_EQ(s.SendRequest(Call(1), answer, nullptr), 0);
  const std::int64_t grandchild = answer.Get("result").Get("grandchild").AsInt64();
  ASSERT_GT(grandchild, 0);
  // The server itself exits; what it started keeps running.
  ASSERT_TRUE(qeltest::WaitFor([&] { return !s.IsProcessRunning(); }));
  // With a zero wait, WaitForProcess serves as a probe that is true while the process still runs.
  EXPECT_TRUE(WaitForProcess(grandchild, nullptr, 0));
  s.RefreshServerStatus();
  EXPECT_EQ(s.GetStatus(), kMCPStatusStopped);
  // The server has already exited and its status is stopped, yet Shutdown must still end the
  // processes it left behind.
  EXPECT_TRUE(s.Shutdown());
  EXPECT_TRUE(qeltest::WaitFor([&] { return !WaitForProcess(grandchild, nullptr, 0); }));
}

TEST_F(StdioTest, ForcedStopEndsTheWholeGroup) {
  QEL_REQUIRE_MCP_PEERS();
  // A wrapper shell that keeps the server as its child.
  JsonValue entry;
  entry["command"] = "/bin/sh";
  entry["args"][0] = "-c";
  // The trailing "exit 0" gives the shell something to do after node, so it can't simply replace
  // itself with node. The paths are quoted in case they hold spaces.
  entry["args"][1] = "\"" + qeltest::NodeExe() + "\" \"" + qeltest::ScriptedPeer() + "\" plain; exit 0";
  MCPServer s(kMCPTransportStdio, "wrapped", entry);
  ASSERT_TRUE(s.Launch());
  JsonValue answer;
  ASSERT_EQ(s.SendRequest(Call(1), answer, nullptr), 0);
  const std::int64_t server = answer.Get("result").Get("pid").AsInt64();
  ASSERT_GT(server, 0);
  ASSERT_NE(server, s.GetInfo().pid);  // node runs below the shell
  EXPECT_TRUE(s.Stop());
  // Ending only the launched shell would leave node running, so it is node's pid, as the peer
  // reported it, that is watched.
  EXPECT_TRUE(qeltest::WaitFor([&] { return !WaitForProcess(server, nullptr, 0); }));
  EXPECT_EQ(s.GetStatus(), kMCPStatusStopped);
  EXPECT_EQ(s.GetInfo().pid, -1);
  EXPECT_FALSE(s.GetInfo().sessionInitialized);
  // A request after Stop fails and doesn't start the server again.
  EXPECT_EQ(s.SendRequest(Call(2), answer, nullptr), 1000);
}

TEST_F(StdioTest, InsideAServiceAccountTheServerRunsAsTheActiveUser) {
  QEL_REQUIRE_MCP_PEERS();
  ::setenv("QEL_ENV_PROBE", "from-host", 1);
  struct Case {
    const char* name;
    qeltest::platform::ServiceIdentity identity;
    bool hostEnvironment;  // the child got this process's environment
  } cases[] = {
      {"desktop process", qeltest::platform::ServiceIdentity::None, true},
      {"service account", qeltest::platform::ServiceIdentity::LocalSystem, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Has to come before the launch, because a process gets its environment when it starts.
    qeltest::platform::SetServiceIdentity(c.identity);
    MCPServer& s = Scripted("plain");
    JsonValue answer;
    ASSERT_EQ(s.SendRequest(Call(1), answer, nullptr), 0);
    // The peer reports the probe variable as result.env. In the desktop row it must be present, so
    // IsNull() is false; in the service row the child didn't inherit this process's environment,
    // so it is null.
    EXPECT_EQ(answer.Get("result").Get("env").IsNull(), !c.hostEnvironment) << answer.ToStdString();
    EXPECT_TRUE(s.Shutdown());
  }
  qeltest::platform::SetServiceIdentity(qeltest::platform::ServiceIdentity::None);
  ::unsetenv("QEL_ENV_PROBE");
}

TEST_F(StdioTest, TokensInRequestsAndAnswersNeverReachTheLog) {
  QEL_REQUIRE_MCP_PEERS();
  qeltest::LogCapture log;
  MCPServer& s = Scripted("plain");
  JsonValue request = Call(1, "x");
  request["params"]["arguments"]["access_token"] = "tok-SECRET-123";
  JsonValue answer;
  ASSERT_EQ(s.SendRequest(request, answer, nullptr), 0);
  // Shows that the request was logged at all; without this, the token's absence would also hold
  // for an empty log.
  EXPECT_NE(log.Text().find("Sent: "), std::string::npos);
  EXPECT_EQ(log.Text().find("tok-SECRET-123"), std::string::npos) << log.Text();
}

// Needs no peers, as the command can't be started. The failed launch leaves a usable object that
// records the error and answers requests with 1000.
TEST_F(StdioTest, NoChildNoRequest) {
  JsonValue entry;
  entry["command"] = "/nonexistent/server";
  MCPServer s(kMCPTransportStdio, "missing", entry);
  qeltest::LogCapture log;
  EXPECT_FALSE(s.Launch());
  EXPECT_EQ(s.GetStatus(), kMCPStatusUnavailable);
  EXPECT_EQ(s.GetInfo().lastError, "Failed to launch Stdio server process");
  EXPECT_FALSE(s.IsLaunchedBySDK());
  JsonValue answer;
  EXPECT_EQ(s.SendRequest(Call(1), answer, nullptr), 1000);
  EXPECT_NE(log.Text().find("No stdio process for server missing"), std::string::npos);
  EXPECT_FALSE(s.Shutdown());  // never started here
}

}  // namespace
}  // namespace Tessaron::QELDesktopSDK
