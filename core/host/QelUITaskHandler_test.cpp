/*
 * Drives the task queue and its worker thread against a fake host, checking waiting, cancelling,
 * the routing of replies, the ageing of stored results and a shutdown started on the worker
 * itself. Commands without an entry in the handler's table end up in the fake host callback, which
 * lets a test watch the worker or hold it still. Queued work finishes on another thread, so the
 * tests poll or block in a waiting call before they check its effects. HandleMessage, in contrast,
 * runs a command directly on the test's own thread.
 */
#include "core/host/QelUITaskHandler.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/host/Exports.h"
#include "core/host/testsupport_HostFakes.h"
#include "tests/support/testsupport_Common.h"

using namespace Tessaron::QELDesktopSDK;
using qeltest::HostCallback;
using qeltest::ReplyCode;
using qeltest::Send;

namespace {

class TaskHandlerTest : public qeltest::HostSession {
 protected:
  // The host is registered before the handler is fetched, because a handler is made with the host
  // callback that exists at that moment.
  void SetUp() override {
    HostSession::SetUp();
    RegisterHost();
    tasks = QelUITaskHandler::GetInstance(kGetOrCreate);
  }
  bool WaitIdle() {
    return qeltest::WaitFor([&] { return tasks->IsIdle(); });
  }
  // Holds the worker in a host callback until released.
  void BlockWorker() {
    // This reply runs on the worker thread, so staying in it keeps the worker busy and leaves
    // every later task in the queue.
    HostCallback::Get().reply = [this](const std::string&, const JsonValue& data) {
      if (data.Get("_msg").AsStdString() == "block") {
        blocked = true;
        qeltest::WaitFor([this] { return release.load(); });
      }
      return std::string(R"({"_returnCode": 0})");
    };
    tasks->PostTask("block");
    // Waiting until the callback has been entered means "block" has already left the queue, so a
    // later QueueSize counts only what the test adds.
    ASSERT_TRUE(qeltest::WaitFor([this] { return blocked.load(); }));
  }

  QelUITaskHandler* tasks = nullptr;
  // Atomic because the worker sets blocked and polls release while the test thread does the
  // opposite.
  std::atomic<bool> blocked{false}, release{false};
};

TEST_F(TaskHandlerTest, NullCommandIsRejected) {
  EXPECT_EQ(tasks->AddTask(nullptr, JsonValue()), 3);
  EXPECT_EQ(tasks->QueueSize(), 0u);
}

TEST_F(TaskHandlerTest, WaitToFinishBehindALongTaskTimesOutAndTheTaskStillRuns) {
  BlockWorker();
  JsonValue params;
  params["_waitToFinish"] = 30;
  // With the worker held, the wait of 30 runs out and gives 10. Timing out does not withdraw the
  // task, so one entry is still queued.
  EXPECT_EQ(tasks->AddTask("later", params), 10);
  EXPECT_EQ(tasks->QueueSize(), 1u);
  release = true;
  ASSERT_TRUE(qeltest::WaitFor([] {
    for (auto& m : HostCallback::Get().Messages())
      if (m.data.Get("_msg").AsStdString() == "later") return true;
    return false;
  }));
  params["_waitToFinish"] = 5000;
  EXPECT_EQ(tasks->AddTask("noop", params), 0);
}

TEST_F(TaskHandlerTest, CancelDropsQueuedExecutes) {
  BlockWorker();
  // Three executes and one noop queue up behind the held task; the cancel takes out the three and
  // leaves 1.
  for (int i = 0; i < 3; ++i) tasks->PostTask("mcpExecute");
  tasks->PostTask("noop");
  JsonValue cancel, out;
  // Called directly, since a queued cancel would sit behind the held worker and could not overtake
  // the executes.
  EXPECT_EQ(tasks->HandleMessage("mcpCancel", cancel, out, false), 0);
  EXPECT_EQ(tasks->QueueSize(), 1u);
  release = true;
  ASSERT_TRUE(WaitIdle());
  auto calls = ui.Calls();
  // Recorded calls carry their arguments after the name, as in "MCPExecute:{...}", so this matches
  // the prefix.
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](auto& c) { return c.rfind("MCPExecute", 0) == 0; }), 0);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "MCPCancel"), 1);
}

TEST_F(TaskHandlerTest, FailingCommandRepliesWithItsErrorToTheHost) {
  ui.toolServers = true;
  JsonValue params;
  params["_replyToCallback"] = true;
  params["id"] = "r1";
  params["method"] = "groupinfo";
  tasks->AddTask("groupinfo", params);  // no core library: 8
  ASSERT_TRUE(qeltest::WaitFor([] { return HostCallback::Get().Count() >= 1; }));
  auto m = HostCallback::Get().Messages().back();
  EXPECT_EQ(m.msg, "ExecuteMessageFromUIReply");
  EXPECT_EQ(m.data.Get("id").AsStdString(), "r1");
  // The command leaves no error of its own, so the reply is built from its return code and a
  // generic message. A reply holds either "error" or "result", not both.
  EXPECT_EQ(m.data.Get("error").Get("code").AsInt(), 8);
  EXPECT_EQ(m.data.Get("error").Get("message").AsStdString(), "Handler failed: groupinfo");
  EXPECT_FALSE(m.data.HasMember("result"));
}

TEST_F(TaskHandlerTest, UnknownCommandWithSyncReplyStoresTheHostReplyUnderItsId) {
  JsonValue params;
  params["_syncReply"] = true;
  params["id"] = 42;
  tasks->AddTask("hostThing", params);
  JsonValue result;
  // The id 42 is a number, so its key is its JSON text "42"; a text id would be used as it is.
  EXPECT_EQ(tasks->WaitForSyncResult(QelUITaskHandler::SyncKeyOf(JsonValue(42)), "hostThing", result, 5000), 0);
  EXPECT_EQ(result.Get("_returnCode").AsInt(), 0);
  EXPECT_EQ(result.Get("echo").Get("_msg").AsStdString(), "hostThing");
  EXPECT_TRUE(result.HasMember("_time"));
  EXPECT_EQ(QelUITaskHandler::SyncKeyOf(JsonValue(42)), "42");
  EXPECT_NE(QelUITaskHandler::SyncKeyOf(JsonValue(42)), QelUITaskHandler::SyncKeyOf(JsonValue()));
}

// A task handler made between sessions (a page asked for it after the
// library was finalised) sends to the host of the session that follows.
TEST_F(TaskHandlerTest, AHandlerMadeBeforeTheSessionReachesItsHost) {
  Finalize_QelSDKUI();
  HostCallback::Get().Reset();
  // No message handler exists at this point, so the new handler has no host to send to and answers
  // 8. That answer is stored too, so the waiting call gets it instead of timing out.
  tasks = QelUITaskHandler::GetInstance(kGetOrCreate);
  ASSERT_NE(tasks, nullptr);
  JsonValue params;
  params["_syncReply"] = true;
  params["id"] = "early";
  tasks->AddTask("hostThing", params);
  JsonValue result;
  EXPECT_EQ(tasks->WaitForSyncResult("early", "hostThing", result, 5000), 8) << result.ToStdString();

  ASSERT_EQ(Initialize_QelSDKUI(), 0);
  // Getting the same pointer proves that the later success comes from the early handler finding
  // the new host, not from a replacement.
  ASSERT_EQ(QelUITaskHandler::GetInstance(kGetOnly), tasks);
  RegisterHost();
  params["id"] = "late";
  tasks->AddTask("hostThing", params);
  EXPECT_EQ(tasks->WaitForSyncResult("late", "hostThing", result, 5000), 0) << result.ToStdString();
  EXPECT_EQ(result.Get("echo").Get("_msg").AsStdString(), "hostThing");
}

TEST_F(TaskHandlerTest, StoredResultsAreReplacedAndPurgedOnlyByALaterStore) {
  std::atomic<std::int64_t> now{1000LL * 1000000000LL};
  tasks->SetClock([&] { return now.load(); });
  // With this setting at 30, "x" is stale at an age of 31 s. Staleness is acted on only while
  // storing, so "x" stays readable until "y" goes in.
  services.ints["1:CommunicationTimeOut"] = 30;
  JsonValue a, b;
  a["v"] = 1;
  b["v"] = 2;
  tasks->StoreSyncResult("x", a);
  tasks->StoreSyncResult("x", b);
  EXPECT_EQ(tasks->StoredSyncResults(), 1u);
  now += 31LL * 1000000000LL;
  EXPECT_TRUE(tasks->HasSyncResult("x"));  // old, but nothing was stored since
  tasks->StoreSyncResult("y", a);
  EXPECT_FALSE(tasks->HasSyncResult("x"));
  JsonValue got;
  // A timeout of 0 is enough because the result is already stored.
  EXPECT_EQ(tasks->WaitForSyncResult("y", "m", got, 0), 0);
  EXPECT_EQ(got.Get("v").AsInt(), 1);
  EXPECT_TRUE(log.Contains("Purging stale result id=x, age=31s"));
}

TEST_F(TaskHandlerTest, ProductRequestWithUnknownMethodIsAnsweredWithAnError) {
  JsonValue task;
  task.Parse(std::string_view(R"({"method": "nope", "id": 9, "src_session_id": "peer", "params": {}})"));
  tasks->AddTask("HandleProductMessage", task);
  ASSERT_TRUE(WaitIdle());
  // The answer to a product request leaves through the product service, not the host callback, and
  // carries the request's id 9.
  ASSERT_EQ(services.productSent.size(), 1u);
  JsonValue sent;
  sent.Parse(std::string_view(services.productSent[0].second));
  EXPECT_EQ(sent.Get("id").AsInt(), 9);
  EXPECT_EQ(sent.Get("error").Get("code").AsInt(), 2);
  EXPECT_EQ(sent.Get("error").Get("message").AsStdString(), "Failed to message: nope");
  EXPECT_TRUE(sent.Get("error").HasMember("data"));
}

TEST_F(TaskHandlerTest, CommandsReachTheirFlows) {
  services.accessToken = "T0K";
  services.sibling["GetSessionId"] = [](JsonValue& d) {
    d["session_id"] = "S";
    return 0;
  };
  // Outputs are compared as JSON text, so a string keeps its quotes, and an empty text means the
  // command wrote nothing. For SetMcpAuthBypass, 2 comes back as 0 while 1 stays 1.
  struct Case {
    const char* command;
    const char* params;
    int code;
    const char* out;
  } cases[] = {
      {"sessionid", "{}", 0, R"("S")"},
      {"accesstoken", "{}", 0, R"("T0K")"},
      {"mcpServers", "{}", 0, R"({"servers":1})"},
      {"mcpExecute", R"({"args": {"a": 1}, "panel_id": "p"})", 0, R"({"done":true})"},
      {"SetMcpAuthBypass", R"({"SetMcpAuthBypass": 2})", 0, R"({"SetMcpAuthBypass":0,"status":"ok"})"},
      {"SetMcpAuthBypass", R"({"SetMcpAuthBypass": 1})", 0, R"({"SetMcpAuthBypass":1,"status":"ok"})"},
      {"noop", "{}", 0, ""},
      {"userconsent", "{}", 10, ""},
  };
  for (const auto& c : cases) {
    JsonValue params, out;
    params.Parse(std::string_view(c.params));
    EXPECT_EQ(tasks->HandleMessage(c.command, params, out, false), c.code) << c.command;
    EXPECT_EQ(out.ToStdString(), c.out) << c.command;
  }
  auto calls = ui.Calls();
  // The panel id is merged into the arguments: {"a":1} and "p" arrive as one object.
  EXPECT_NE(std::find(calls.begin(), calls.end(), R"(MCPExecute:{"a":1,"panel_id":"p"})"), calls.end());
}

TEST_F(TaskHandlerTest, MissingSubsystemsDoNotClaimSuccess) {
  qeltest::ScopedAssistantPanels noPanels(nullptr);
  qeltest::ScopedToolServerBroker noToolServers(nullptr);
  // Which failure code they give is theirs to say; success it is not.
  for (const char* command : {"mcpServers", "mcpExecute", "mcpCancel", "OnUserUpdated", "PostMessageToMainThread"}) {
    JsonValue params, out;
    EXPECT_NE(tasks->HandleMessage(command, params, out, false), 0) << command;
  }
  EXPECT_TRUE(log.HasLine("ERROR", "not available"));
}

TEST_F(TaskHandlerTest, ShutdownFromTheWorkerItselfDoesNotJoin) {
  HostCallback::Get().reply = [this](const std::string&, const JsonValue&) {
    // A thread cannot join itself, so a shutdown from inside a task must only flag the worker and
    // let its loop end. The missing "Waiting for thread" line shows that no join was tried.
    tasks->ShutdownWorker();
    return std::string(R"({"_returnCode": 0})");
  };
  tasks->PostTask("stopFromInside");
  ASSERT_TRUE(qeltest::WaitFor([this] { return log.Contains("QELUIWorker: Stopped"); }));
  EXPECT_TRUE(tasks->IsQuitRequested());
  EXPECT_FALSE(log.Contains("Waiting for thread"));
  HostCallback::Get().reply = nullptr;
  // The next task starts a fresh worker.
  JsonValue params;
  params["_waitToFinish"] = 5000;
  EXPECT_EQ(tasks->AddTask("noop", params), 0);
  EXPECT_FALSE(tasks->IsQuitRequested());
}

}  // namespace
