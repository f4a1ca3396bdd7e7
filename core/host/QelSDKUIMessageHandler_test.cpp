#include "core/host/QelSDKUIMessageHandler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <set>
#include <stdexcept>
#include <thread>

#include "core/host/Exports.h"
#include "core/host/QelUITaskHandler.h"
#include "core/host/testsupport_HostFakes.h"
#include "core/identity/AccessTokenManager.h"
#include "core/runtime/TimerManager.h"
#include "tests/support/testsupport_Common.h"

using namespace Tessaron::QELDesktopSDK;
using qeltest::HostCallback;
using qeltest::ReplyCode;
using qeltest::Send;

namespace {

class HostHandlerTest : public qeltest::HostSession {
 protected:
  void SetUp() override {
    HostSession::SetUp();
    // Only looks the singleton up, so a null here means the base set-up did not start the library.
    handler = QelSDKUIMessageHandler::GetInstance(kGetOnly);
    ASSERT_NE(handler, nullptr);
    // Replaces the negative default, which would take the wait from the "CommunicationTimeOut"
    // setting; tests that need another bound set their own.
    handler->SetSyncWaitTimeoutMs(5000);
  }
  QelUITaskHandler* Tasks() { return QelUITaskHandler::GetInstance(kGetOnly); }
  // False when the wait runs out. It also counts a task handler that does not exist yet as not
  // idle, so a task should have been queued before this is called.
  bool WaitIdle() {
    return qeltest::WaitFor([&] { return Tasks() && Tasks()->IsIdle(); });
  }
  // Returns what has arrived once there are at least n messages, which may be more. Running out of
  // time records a failure but still returns the shorter list, so callers assert the size before
  // they index.
  std::vector<HostCallback::Message> WaitForCallbacks(size_t n) {
    EXPECT_TRUE(qeltest::WaitFor([&] { return HostCallback::Get().Count() >= n; }));
    return HostCallback::Get().Messages();
  }

  // Not owned and looked up once per test; after a finalisation the singleton is gone, and such
  // tests ask GetInstance again.
  QelSDKUIMessageHandler* handler = nullptr;
};

TEST_F(HostHandlerTest, ConstructorRunsItsStepsInOrderAndRegistersTheThirteenMessages) {
  std::vector<std::string> calls = services.Calls();
  // The index of a call's first occurrence, or the size of the list when it was never made.
  auto pos = [&](const std::string& c) { return std::find(calls.begin(), calls.end(), c) - calls.begin(); };
  EXPECT_LT(pos("CreateLogFileTarget"), pos("SetTimerManualMode"));
  EXPECT_LT(pos("SetTimerManualMode"), pos("GetInt:LogLevel"));
  EXPECT_EQ(ui.Calls().front(), "CreatePanel");
  EXPECT_TRUE(log.HasLine("INFO", "| SDK Version: 6.4.14.18"));
  EXPECT_EQ(Logger::GetInstance(kGetOnly)->GetLevel(), 6);
  for (const char* name : {"DisplayDADialog", "DisplayWebDialog", "CallbackRegister", "Panel", "OnOptInChange",
                           "OnUserUpdated", "OnUnInitialize", "OnLumarisAvailable", "OnGroupInfoUpdated",
                           "UpdateMCPServer", "ExecuteMessageFromUI", "InternalMessage", "HandleProductMessage"})
    EXPECT_TRUE(handler->HasHandler(name)) << name;
  EXPECT_EQ(handler->ProductMessageMethods(), (std::set<std::string>{"mcpServers", "mcpExecute", "mcpCancel"}));
}

// Without "_reply" the sender gets 0 as soon as the command is queued. The host is then called
// twice: once with the command, and once with its own answer wrapped together with the id and
// method of the request.
TEST_F(HostHandlerTest, AsyncUnknownCommandGoesToTheHostAndItsReplyComesBackAsCallback) {
  RegisterHost();
  JsonValue reply = Send("ExecuteMessageFromUI", R"({"method": "openThing", "id": 7, "x": 1})");
  EXPECT_EQ(ReplyCode(reply), 0);
  auto msgs = WaitForCallbacks(2);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].msg, "HandleMessageFromUI");
  EXPECT_EQ(msgs[0].data.Get("_callback").AsStdString(), "host");
  EXPECT_EQ(msgs[0].data.Get("_msg").AsStdString(), "openThing");
  EXPECT_EQ(msgs[0].data.Get("_arg").Get("x").AsInt(), 1);
  // The routing mark travels with the task; it is what sends the answer to the callback instead of
  // to a waiting caller.
  EXPECT_TRUE(msgs[0].data.Get("_arg").HasMember("_replyToCallback"));
  EXPECT_EQ(msgs[1].msg, "ExecuteMessageFromUIReply");
  EXPECT_EQ(msgs[1].data.Get("id").AsInt(), 7);
  EXPECT_EQ(msgs[1].data.Get("method").AsStdString(), "openThing");
  EXPECT_EQ(msgs[1].data.Get("result").Get("_returnCode").AsInt(), 0);
  // Each reply string goes back through the host's free function after the callback returned, so
  // the second release can come later than the second message and has to be polled for.
  EXPECT_TRUE(qeltest::WaitFor([] { return HostCallback::Get().freed.load() == 2; }));
}

TEST_F(HostHandlerTest, UnboundOrUnreadableCallbackAnswersNotReachable) {
  for (const char* data : {R"({"callback": ""})", R"({"callback": null})", "{}",
                           R"({"callback": "host", "ProcessMessage": "not a pointer", "FreeMessage": "zz"})"}) {
    // Binds a working host again before each case, so the failure that follows comes from the
    // unusable registration replacing it. That registration itself still answers 0; only the next
    // command shows 8.
    RegisterHost();
    ASSERT_EQ(ReplyCode(Send("CallbackRegister", data)), 0);
    JsonValue reply = Send("ExecuteMessageFromUI", R"({"method": "m", "id": "a", "_reply": true})");
    EXPECT_EQ(ReplyCode(reply), 8) << data;
    EXPECT_EQ(reply.Get("error").Get("code").AsInt(), 8) << data;
    EXPECT_EQ(reply.Get("error").Get("message").AsStdString(), "Handler failed: m") << data;
  }
  EXPECT_EQ(HostCallback::Get().Count(), 0u);
}

TEST_F(HostHandlerTest, SyncCallsWithNumericIdsEachGetTheirOwnAnswer) {
  RegisterHost();
  // The host answers with the id it was asked about, after a short queue of others.
  HostCallback::Get().reply = [](const std::string&, const JsonValue& data) {
    JsonValue r;
    r["_returnCode"] = JsonValue(0);
    // Echoes the id inside the result, so an answer handed to the wrong caller shows even when the
    // envelope around it carries the right id.
    r["for"] = data.Get("_arg").Get("id");
    return r.ToStdString();
  };
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        // Unique over all threads because i stays below 100: thread 0 uses 0 to 19 and thread 7
        // uses 700 to 719. That makes 8 * 20 = 160 calls in all.
        const int id = t * 100 + i;
        JsonValue reply =
            Send("ExecuteMessageFromUI", R"({"method": "q", "_reply": 1, "id": )" + std::to_string(id) + "}");
        if (ReplyCode(reply) == 0 && reply.Get("id").AsInt() == id && reply.Get("result").Get("for").AsInt() == id)
          ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 160);
  // Each waiter took its result out of the store, so none is left once all callers have returned.
  EXPECT_EQ(Tasks()->StoredSyncResults(), 0u);
}

TEST_F(HostHandlerTest, SyncTimeOutAnswersTenAndTheLateResultIsDropped) {
  RegisterHost();
  std::atomic<bool> release{false};
  HostCallback::Get().reply = [&](const std::string&, const JsonValue& data) {
    // Holds only the request marked slow, so the second request can pass through the same function
    // without waiting.
    if (data.Get("_arg").Get("slow").AsBool()) qeltest::WaitFor([&] { return release.load(); });
    JsonValue r;
    r["_returnCode"] = JsonValue(0);
    r["slow"] = data.Get("_arg").Get("slow");
    return r.ToStdString();
  };
  // The host is held until release is set, which happens only after the reply was checked, so this
  // short wait runs out before an answer exists.
  handler->SetSyncWaitTimeoutMs(50);
  JsonValue reply = Send("ExecuteMessageFromUI", R"({"method": "late", "id": 5, "_reply": true, "slow": true})");
  EXPECT_EQ(ReplyCode(reply), 10);
  EXPECT_EQ(reply.Get("id").AsInt(), 5);
  EXPECT_EQ(reply.Get("method").AsStdString(), "late");
  EXPECT_EQ(reply.Get("error").Get("code").AsInt(), 10);
  EXPECT_EQ(reply.Get("error").Get("message").AsStdString(), "Failed: late");
  EXPECT_TRUE(log.Contains("QelUITaskHandler::WaitForSyncResult: Timeout id="));
  release = true;
  // The late result is handed in by the worker when the held task ends, so the store can be judged
  // only after the worker is idle.
  ASSERT_TRUE(WaitIdle());
  EXPECT_EQ(Tasks()->StoredSyncResults(), 0u);
  // A later call with the same id gets its own answer, not the stale one.
  handler->SetSyncWaitTimeoutMs(5000);
  reply = Send("ExecuteMessageFromUI", R"({"method": "late", "id": 5, "_reply": true, "slow": false})");
  EXPECT_EQ(ReplyCode(reply), 0);
  // The dropped answer carried slow = true; false shows that this result belongs to the second
  // request although both use id 5.
  EXPECT_FALSE(reply.Get("result").Get("slow").AsBool());
}

TEST_F(HostHandlerTest, SyncWaitEndedByShutdownIsNotReady) {
  RegisterHost();
  std::atomic<bool> entered{false}, release{false};
  HostCallback::Get().reply = [&](const std::string&, const JsonValue&) {
    // Tells the test that the worker is now inside the host's function, so the session is ended
    // while the synchronous caller has no answer yet.
    entered = true;
    qeltest::WaitFor([&] { return release.load(); });
    return std::string(R"({"_returnCode": 0})");
  };
  std::thread caller([&] {
    JsonValue reply = Send("ExecuteMessageFromUI", R"({"method": "m", "id": 1, "_reply": true})");
    EXPECT_EQ(ReplyCode(reply), 10);
    EXPECT_FALSE(reply.HasMember("result"));
  });
  ASSERT_TRUE(qeltest::WaitFor([&] { return entered.load(); }));
  // The worker cannot leave the host's function before release is set, so the join is kept short
  // and ending the session does not wait long for it.
  Tasks()->SetJoinTimeoutMs(10);
  EXPECT_EQ(ReplyCode(Send("OnUnInitialize", R"({"last_session": true})")), 0);
  // Joined before the release: the caller comes back without the host's answer, and so with 10 and
  // no "result" member.
  caller.join();
  // Must come before finalisation, because the held function refers to this test's local flags and
  // has to leave them first.
  release = true;
  Finalize_QelSDKUI();  // the worker is done with this test's state
}

// The inner request is sent on the worker itself while it runs the outer one. If it were queued,
// it would wait for the very thread that is waiting for it, so it has to run in place.
TEST_F(HostHandlerTest, SyncRequestFromInsideACallbackRunsAtOnce) {
  RegisterHost();
  services.sibling["GetSessionId"] = [](JsonValue& d) {
    d["session_id"] = "S";
    return 0;
  };
  // The host answers the outer command by asking the library synchronously.
  HostCallback::Get().reply = [](const std::string&, const JsonValue& data) {
    // Only the outer command asks back, which keeps the nesting at one level.
    if (data.Get("_msg").AsStdString() != "outer") return std::string(R"({"_returnCode": 0})");
    JsonValue inner = Send("ExecuteMessageFromUI", R"({"method": "sessionid", "id": "in", "_reply": true})");
    JsonValue r;
    r["_returnCode"] = JsonValue(0);
    r["inner"] = inner;
    return r.ToStdString();
  };
  // Long enough that a nested request stuck in the queue could not pass for a slow answer; the
  // missing time-out line in the log is the matching check.
  handler->SetSyncWaitTimeoutMs(60000);
  JsonValue reply = Send("ExecuteMessageFromUI", R"({"method": "outer", "id": "out", "_reply": true})");
  EXPECT_EQ(ReplyCode(reply), 0);
  const JsonValue& inner = reply.Get("result").Get("inner");
  EXPECT_EQ(ReplyCode(inner), 0);
  EXPECT_EQ(inner.Get("id").AsStdString(), "in");
  EXPECT_EQ(inner.Get("result").AsStdString(), "S");
  EXPECT_FALSE(log.Contains("Timeout id="));
}

// One refused request: the raw request text, the expected return code and the error line the log
// must hold.
struct WebDialogCase {
  const char* data;
  int code;
  const char* line;
};

TEST_F(HostHandlerTest, DisplayWebDialogChecksItsArguments) {
  // The checks run in the order URL, presence of both sizes, then their values. A request with url
  // and width but no height stops at the second check, while a zero or a text as width counts as
  // present and stops at the third. "null" and an array have no members, so they fail at the URL.
  const WebDialogCase cases[] = {
      {R"({"width": 10, "height": 10})", 3, "DisplayWebDialog: URL missing!"},
      {R"({"url": "u", "width": 10})", 3, "DisplayWebDialog: dialog width and height are required!"},
      {R"({"url": "u", "width": 0, "height": 10})", 3, "DisplayWebDialog: dialog width or height is invalid!"},
      {R"({"url": "u", "width": "wide", "height": 10})", 3, "DisplayWebDialog: dialog width or height is invalid!"},
      {"null", 3, "DisplayWebDialog: URL missing!"},
      {"[1,2]", 3, "DisplayWebDialog: URL missing!"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReplyCode(Send("DisplayWebDialog", c.data)), c.code) << c.data;
    EXPECT_TRUE(log.HasLine("ERROR", c.line)) << c.data;
  }
  EXPECT_TRUE(ui.dialogs.empty());
}

// With "_skip" an empty url is accepted, product_meta is copied into the reply and no window is
// made. A full request is then followed through its three ways to be shown: on the caller's
// thread, refused by the UI thread, and run on it.
TEST_F(HostHandlerTest, DisplayWebDialogSkipCopiesProductMetaAndAShownDialogGetsItsFlags) {
  JsonValue reply = Send("DisplayWebDialog",
                         R"({"url": "", "width": 5, "height": 6, "_skip": true, "product_meta": {"a": 1}})");
  EXPECT_EQ(ReplyCode(reply), 0);
  EXPECT_EQ(reply.Get("product_meta").Get("a").AsInt(), 1);
  EXPECT_TRUE(ui.dialogs.empty());

  reply = Send("DisplayWebDialog", R"({"url": "https://x", "width": 640, "height": 480, "type": "modal",
                                        "title": "T", "posX": 3, "parentWindow": 99, "session_id": "s1",
                                        "accesstoken": "tok"})");
  EXPECT_EQ(ReplyCode(reply), 0);
  EXPECT_TRUE(log.Contains("DisplayWebDialog: no product UI thread id; showing on caller thread"));
  ASSERT_EQ(ui.dialogs.size(), 1u);
  const WebDialogRequest& r = ui.dialogs[0];
  EXPECT_EQ(r.url, "https://x");
  EXPECT_EQ(r.width, 640);
  EXPECT_EQ(r.height, 480);
  EXPECT_EQ(r.type, "modal");
  EXPECT_EQ(r.windowFlags, 11u);
  EXPECT_EQ(r.posX, 3);
  // A position the request leaves out is passed on as -1, while posX keeps the 3 it was given.
  EXPECT_EQ(r.posY, -1);
  EXPECT_TRUE(r.hasParentWindow);
  EXPECT_EQ(r.parentWindow, 99);
  // Showing a dialog also stores the session id and the access token it carries, for later calls.
  EXPECT_EQ(handler->GetSessionId(), "s1");
  EXPECT_EQ(services.cachedToken.Get("access_token").AsStdString(), "tok");

  // A known UI thread that cannot take the request: 7, nothing shown.
  services.hasUiThread = true;
  EXPECT_EQ(ReplyCode(Send("DisplayWebDialog", R"({"url": "u", "width": 5, "height": 6})")), 7);
  // The skip is decided before the UI thread is asked, so it answers 0 even while that thread
  // refuses requests.
  EXPECT_EQ(ReplyCode(Send("DisplayWebDialog", R"({"url": "u", "width": 5, "height": 6, "_skip": true})")), 0);
  EXPECT_EQ(ui.dialogs.size(), 1u);
  // One that takes it runs the dialog there.
  services.uiThreadTakesRequests = true;
  EXPECT_EQ(ReplyCode(Send("DisplayWebDialog", R"({"url": "there", "width": 5, "height": 6})")), 0);
  ASSERT_EQ(ui.dialogs.size(), 2u);
  EXPECT_EQ(ui.dialogs[1].url, "there");
}

TEST_F(HostHandlerTest, ProductInfoOfTheSessionIsCachedFromTheDialogRequest) {
  qeltest::ScopedProductInfoBuilder realProduct(nullptr);  // the library's own facet
  // The core library answers 10 for any session, so a 0 below can only come from the handler's
  // cache.
  services.sibling["GetProductInfo"] = [](JsonValue&) { return 10; };
  // All four product fields are present, which makes the record complete; they are joined with "&"
  // into "L&R&M&B". "_skip" does not stop the caching, so no dialog is needed.
  const char* request = R"({"url": "u", "width": 1, "height": 1, "_skip": true, "session_id": "s7",
      "product_line_name": "L", "product_release_id": "R", "product_master_id": "M", "product_build_id": "B"})";
  EXPECT_EQ(ReplyCode(Send("DisplayWebDialog", request)), 0);
  JsonValue info;
  EXPECT_EQ(handler->GetProductInfo("s7", info), 0);
  EXPECT_EQ(info.Get("product_id").AsStdString(), "L&R&M&B");
  // Another session is asked of the core library, which has nothing here.
  JsonValue other;
  EXPECT_EQ(handler->GetProductInfo("s8", other), 10);
  // An incomplete record is not cached.
  handler->ClearProductInfo();
  EXPECT_EQ(ReplyCode(Send("DisplayWebDialog", R"({"url": "u", "width": 1, "height": 1, "_skip": true,
      "session_id": "s9", "product_line_name": "L"})")), 0);
  // s9 is now the handler's session, yet its record had only the line name, so the question goes
  // on to the core library and gets its 10.
  EXPECT_EQ(handler->GetProductInfo("s9", info), 10);
}

// Without a dialogueConfig the type decides: 15 for nonModal, and 11 for modal, which is 15
// without the 4. Once a dialogueConfig is present, even an empty one, modal starts from 15 as
// well. hideTitleBar takes 1 away (11 to 10, 15 to 14), and resizable and closable set to false
// together take 6 away (15 to 9).
TEST(WindowFlags, FromTypeAndDialogueConfig) {
  struct Case {
    const char* params;
    const char* type;
    std::uint64_t flags;
  } cases[] = {
      {"{}", "modal", 11},
      {"{}", "nonModal", 15},
      {R"({"hideTitleBar": true})", "modal", 10},
      {R"({"dialogueConfig": {"resizable": false, "closable": false}})", "nonModal", 9},
      {R"({"dialogueConfig": {"hideTitleBar": true}})", "modal", 14},
      {R"({"dialogueConfig": {}})", "modal", 15},
  };
  for (const auto& c : cases) {
    JsonValue p;
    p.Parse(std::string_view(c.params));
    EXPECT_EQ(QelSDKUIMessageHandler::ComputeDialogWindowFlags(p, c.type), c.flags) << c.params << " " << c.type;
  }
}

TEST_F(HostHandlerTest, ProductMessagesFromPeersCannotChooseTheirRouting) {
  RegisterHost();
  // "other" is not among the product message methods, so it is refused with 8 and nothing is
  // queued for it.
  EXPECT_EQ(ReplyCode(Send("HandleProductMessage", R"({"method": "other", "id": 1})")), 8);
  // The keys with a leading underscore name every other way an answer could take: the host
  // callback, a panel, a page or a waiting caller. The checks below look for an answer in those
  // places and expect none.
  JsonValue reply = Send("HandleProductMessage", R"({"method": "mcpServers", "id": 2, "src_session_id": "peer",
      "_waitToFinish": 100000, "_syncReply": true, "_replyToCallback": true, "_replyToUI": true,
      "_replyToWebPanel": true, "params": {}})");
  EXPECT_EQ(ReplyCode(reply), 0);
  ASSERT_TRUE(WaitIdle());
  // Answered to the peer only: no host callback, no panel reply.
  EXPECT_EQ(HostCallback::Get().Count(), 0u);
  auto calls = ui.Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "ReplyToUI"), 0);
  // The single answer goes to the src_session_id of the request and repeats its id, which is how
  // the peer can match it.
  ASSERT_EQ(services.productSent.size(), 1u);
  EXPECT_EQ(services.productSent[0].first, "peer");
  JsonValue sent;
  sent.Parse(std::string_view(services.productSent[0].second));
  EXPECT_EQ(sent.Get("id").AsInt(), 2);
  EXPECT_EQ(sent.Get("result").Get("servers").AsInt(), 1);
  EXPECT_EQ(Tasks()->StoredSyncResults(), 0u);
}

TEST_F(HostHandlerTest, UnInitializeEndsOnlyItsOwnSession) {
  Send("DisplayWebDialog", R"({"url": "u", "width": 1, "height": 1, "_skip": true, "session_id": "mine"})");
  ASSERT_EQ(handler->GetSessionId(), "mine");
  // Another session's id is answered with 0 but changes nothing: the session id stays and the
  // shutdown is not even logged as started.
  EXPECT_EQ(ReplyCode(Send("OnUnInitialize", R"({"session_id": "other"})")), 0);
  EXPECT_EQ(handler->GetSessionId(), "mine");
  EXPECT_FALSE(log.Contains("Uninitialize started"));

  // Gives the task handler a worker and a finished task, so ending the session has something to
  // stop and Tasks() is not null below.
  Send("ExecuteMessageFromUI", R"({"method": "noop"})");
  ASSERT_TRUE(WaitIdle());
  EXPECT_EQ(ReplyCode(Send("OnUnInitialize", R"({"session_id": "mine"})")), 0);
  EXPECT_TRUE(log.Contains("QelSDKUIMessageHandler::OnUnInitialize: Uninitialize completed"));
  EXPECT_TRUE(Tasks()->IsQuitRequested());
  int removes = 0;
  // Counts the removal requests sent to the sibling library; there is one for each of the four
  // session events.
  for (auto& [name, data] : services.siblingSent)
    if (name == "EventListener" && data.find("\"remove\":true") != std::string::npos) ++removes;
  EXPECT_EQ(removes, 4);
  auto calls = ui.Calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "Destroy"), calls.end());
  // A new session gets a new worker.
  RegisterHost();
  // The old worker was told to quit, so the command and its reply can arrive as two callbacks only
  // if a worker runs again.
  Send("ExecuteMessageFromUI", R"({"method": "again", "id": 1})");
  WaitForCallbacks(2);
}

// ui.json names the user, and the consent is read from that user's file in the UserConsent folder.
// Names with a folder part, a drive or a NUL are refused with 10, the same code as for a user who
// has no file.
TEST_F(HostHandlerTest, ConsentFileStaysInsideItsFolder) {
  qeltest::TempDir dir;
  services.dataFolder = dir.str();
  qeltest::WriteFile(dir.path() / "UserConsent" / "alice.json", R"({"consent": true})");
  // Lies one folder above the consent files, so "../secret" would find it if the name were joined
  // to the path unchecked.
  qeltest::WriteFile(dir.path() / "secret.json", R"({"consent": "leaked"})");
  qeltest::WriteFile(dir.path() / "UserConsent" / "en.json", R"({"title": "a locale copy"})");
  // The user text is pasted into JSON, so its escapes are undone when ui.json is read: the NUL
  // case becomes "alice", a zero byte and "x". Cut at the zero it would open alice.json, which
  // exists. "en" has a readable file without a consent member and still answers 10.
  struct Case {
    std::string user;
    int code;
  } cases[] = {{"alice", 0}, {"../secret", 10}, {"..", 10}, {"a/b", 10}, {"a\\\\b", 10},
               {"C:secret", 10}, {std::string("alice\\u0000x"), 10}, {"bob", 10}, {"en", 10}};
  for (const auto& c : cases) {
    qeltest::WriteFile(dir.path() / "ui.json", R"({"user_id": ")" + c.user + R"("})");
    JsonValue out;
    EXPECT_EQ(QelSDKUIMessageHandler::ReadUserConsent(out), c.code) << c.user;
    // The output is filled exactly when the call succeeds, so callers never see part of a refused
    // file.
    EXPECT_EQ(out.Size() > 0, c.code == 0) << c.user;
  }
}

// Only the value 1 turns the setting on; 2, a missing key and "null" all give 0. The values run 1,
// 0, 0, 1, 0 from a start of 0, so four of the five messages are changes and four warnings are
// expected.
TEST_F(HostHandlerTest, InternalMessageSetsTheBypassAndLogsEachChange) {
  const struct {
    const char* data;
    int value;
  } cases[] = {{R"({"SetMcpAuthBypass": 1})", 1}, {R"({"SetMcpAuthBypass": 2})", 0}, {"{}", 0},
               {R"({"SetMcpAuthBypass": 1, "other": 5})", 1}, {"null", 0}};
  int warnings = 0;
  int previous = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(ReplyCode(Send("InternalMessage", c.data)), 0);
    // The setting is written by the worker, after the message was already answered.
    ASSERT_TRUE(WaitIdle());
    // The default of -1 keeps a setting that was never written apart from one written as 0.
    EXPECT_EQ(services.GetInt("disableAuthForMcpExecute", kScopeRuntime, -1), c.value) << c.data;
    if (c.value != previous) ++warnings;
    previous = c.value;
  }
  EXPECT_EQ(log.Count("WARN", "QelUITaskHandler: SetMcpAuthBypass"), warnings);
}

// A refreshed token reaches the pages and the tool servers the way a host's
// "OnUserUpdated" does.
TEST_F(HostHandlerTest, ARefreshedTokenTakesTheOnUserUpdatedPath) {
  // The refresh timer fires on the worker, so the task handler is there.
  ASSERT_NE(QelUITaskHandler::GetInstance(kGetOrCreate), nullptr);
  EXPECT_EQ(AccessTokenManager::OnAccessTokenRefreshed(nullptr, nullptr), 0);
  // Asks for the recorded calls anew on each poll, because the worker makes them after the refresh
  // callback has returned.
  auto has = [&](const std::string& call) {
    auto calls = ui.Calls();
    return std::find(calls.begin(), calls.end(), call) != calls.end();
  };
  EXPECT_TRUE(qeltest::WaitFor([&] { return has("BroadcastAccessToken") && has("MCPOnUserUpdated"); }));
}

TEST_F(HostHandlerTest, KitEventsAnswerZeroWithOrWithoutPanels) {
  for (bool panels : {true, false}) {
    ui.panels = panels;
    // The result of the broadcast is not passed on: the kit's event is answered with 0 even when
    // the panels report 7.
    ui.broadcastResult = 7;  // nobody there to hear it
    for (const char* name : {"OnOptInChange", "OnGroupInfoUpdated"}) {
      EXPECT_EQ(ReplyCode(Send(name, "{}")), 0) << name << (panels ? " with panels" : " without panels");
    }
  }
  ui.broadcastResult = 0;
  ui.panels = true;
}

TEST_F(HostHandlerTest, EveryMessageSurvivesBadArguments) {
  // 262144 characters, to put very long text into the values of a message.
  const std::string huge(1 << 18, 'x');
  // Two thousand nested arrays, to test how the parser and the handlers cope with depth.
  const std::string deep = std::string(2000, '[') + std::string(2000, ']');
  const std::vector<std::string> inputs = {"", "null", "[]", "\"text\"", "42", "{\"method\": 5, \"id\": []}",
                                           "{not json", "{\"callback\": \"" + huge + "\"}", deep,
                                           "{\"url\": \"" + huge + "\", \"width\": 1e300, \"height\": -1e300}"};
  const char* names[] = {"DisplayDADialog", "DisplayWebDialog", "CallbackRegister", "Panel", "OnOptInChange",
                         "OnUserUpdated", "OnUnInitialize", "OnLumarisAvailable", "OnGroupInfoUpdated",
                         "UpdateMCPServer", "ExecuteMessageFromUI", "InternalMessage", "HandleProductMessage"};
  for (const char* name : names) {
    for (const std::string& in : inputs) {
      JsonValue reply = Send(name, in);
      ASSERT_TRUE(reply.HasMember("_returnCode")) << name;
      // All ten inputs fail the dialog's checks: nine carry no url, and the last has one but sizes
      // of 1e300 and -1e300, which are no usable width and height.
      if (std::string(name) == "DisplayWebDialog") EXPECT_EQ(ReplyCode(reply), 3) << in.substr(0, 40);
      // None of the inputs names a product method as text, since the only "method" member among
      // them is the number 5.
      if (std::string(name) == "HandleProductMessage") EXPECT_EQ(ReplyCode(reply), 8) << in.substr(0, 40);
    }
  }
}

// The session's stand-ins cover the consent dialog's steps: its token
// pre-fetch and UI-thread probe reach them, not the helper's timer.
TEST_F(HostHandlerTest, ConsentDialogStepsStayWithTheStandIns) {
  // Even text that cannot be parsed gets as far as the token pre-fetch and the UI-thread probe.
  Send("DisplayDADialog", "{not json");
  const std::vector<std::string> calls = services.Calls();
  auto pos = [&](const std::string& c) { return std::find(calls.begin(), calls.end(), c) - calls.begin(); };
  ASSERT_LT(pos("SchedulePreFetchAccessToken"), static_cast<long>(calls.size()));
  EXPECT_LT(pos("SchedulePreFetchAccessToken"), pos("CallAfterHostUIThreadProbe"));
  TimerManager* timers = TimerManager::GetInstance(kGetOnly);
  // No timer manager at all also means that no pre-fetch timer was set.
  EXPECT_FALSE(timers && timers->HasTimer("PreFetchAccessToken"));
}

TEST_F(HostHandlerTest, UnregisteredCallbackIsNotCalledAfterRegisterReturns) {
  RegisterHost();
  std::atomic<bool> unregistered{false};
  std::atomic<int> lateCalls{0};
  HostCallback::Get().reply = [&](const std::string&, const JsonValue&) {
    // Read on entry to the host's function, so it counts calls that begin after the registration
    // was taken back.
    if (unregistered.load()) ++lateCalls;
    std::this_thread::yield();
    return std::string(R"({"_returnCode": 0})");
  };
  // Fills the queue faster than the host is waited for, so that commands can still be pending or
  // running when the callback is taken back.
  for (int i = 0; i < 200; ++i) Send("ExecuteMessageFromUI", R"({"method": "m", "id": )" + std::to_string(i) + "}");
  ASSERT_TRUE(qeltest::WaitFor([] { return HostCallback::Get().Count() > 0; }));
  EXPECT_EQ(ReplyCode(Send("CallbackRegister", R"({"callback": ""})")), 0);
  // Set only after the message returned, because until then a call that had already begun may
  // still be running.
  unregistered = true;
  // Lets the rest of the queue run out first; a late call could still come from any task left in
  // it.
  ASSERT_TRUE(WaitIdle());
  EXPECT_EQ(lateCalls.load(), 0);
}

// A task that outlives the bounded join does not hold finalisation up: its
// services stay alive under it, and no reply goes out once finalisation began.
TEST_F(HostHandlerTest, FinalizeGivesUpOnAStuckTaskAndLeavesItsServicesAlive) {
  RegisterHost();
  std::atomic<bool> entered{false}, release{false};
  HostCallback::Get().reply = [&](const std::string&, const JsonValue&) {
    entered = true;
    // Longer than the five seconds finalisation is given below, so the task stays stuck for that
    // whole time unless it is released.
    qeltest::WaitFor([&] { return release.load(); }, std::chrono::seconds(30));
    return std::string(R"({"_returnCode": 0})");
  };
  Send("ExecuteMessageFromUI", R"({"method": "slow", "id": 1})");
  ASSERT_TRUE(qeltest::WaitFor([&] { return entered.load(); }));
  // Taken before finalisation, since the singleton is null afterwards. The pointer stays usable
  // because a handler whose worker is still busy is kept alive for it.
  QelUITaskHandler* tasks = Tasks();
  tasks->SetJoinTimeoutMs(10);
  std::atomic<bool> finalized{false};
  // Runs on its own thread so that a finalisation that waits for the task shows as a failed check
  // rather than blocking the test.
  std::thread finalizer([&] {
    Finalize_QelSDKUI();
    finalized = true;
  });
  const bool returned = qeltest::WaitFor([&] { return finalized.load(); }, std::chrono::seconds(5));
  // Comes before the join, which would otherwise last as long as the stuck task if finalisation
  // were waiting for it.
  release = true;
  finalizer.join();
  EXPECT_TRUE(returned) << "Finalize waited for the stuck task";
  EXPECT_EQ(QelSDKUIMessageHandler::GetInstance(kGetOnly), nullptr);
  EXPECT_EQ(QelUITaskHandler::GetInstance(kGetOnly), nullptr);
  // The worker returns into its (kept) handler and leaves.
  ASSERT_TRUE(qeltest::WaitFor([&] { return !tasks->WorkersRunning(); }));
  EXPECT_TRUE(log.HasLine("ERROR", "still runs a task"));
  // The one call is the command itself. Its answer would have been the second, but it is held back
  // because finalisation had begun.
  EXPECT_EQ(HostCallback::Get().Count(), 1u);  // no reply callback after finalisation began
  // A new message starts the library again.
  EXPECT_EQ(ReplyCode(Send("NoSuchMessage", "{}")), 2);
}

// Finalize from inside the host callback, on the worker: the worker returns
// into what it stands on, and the library starts again afterwards.
TEST_F(HostHandlerTest, FinalizeFromInsideTheHostCallbackIsSafe) {
  RegisterHost();
  QelUITaskHandler* tasks = QelUITaskHandler::GetInstance(kGetOrCreate);
  // -5 marks that finalisation has not returned yet; the wait below polls for the change.
  std::atomic<int> finalizeResult{-5};
  HostCallback::Get().reply = [&](const std::string& msg, const JsonValue&) {
    // Only the command finalises; an answer sent back through the same function must not start it
    // again.
    if (msg == "HandleMessageFromUI") finalizeResult = Finalize_QelSDKUI();
    return std::string(R"({"_returnCode": 0})");
  };
  Send("ExecuteMessageFromUI", R"({"method": "closeAll", "id": 1})");
  // Both conditions are needed: the result is set while the worker is still inside the callback,
  // and the worker must also leave before the library is used again.
  ASSERT_TRUE(qeltest::WaitFor([&] { return finalizeResult.load() != -5 && !tasks->WorkersRunning(); }));
  EXPECT_EQ(finalizeResult.load(), 0);
  EXPECT_EQ(QelSDKUIMessageHandler::GetInstance(kGetOnly), nullptr);
  HostCallback::Get().reply = nullptr;
  // The first round starts after a finalisation on the worker, the second after an ordinary one
  // from outside.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(ReplyCode(Send("NoSuchMessage", "{}")), 2) << round;
    RegisterHost();
    EXPECT_EQ(ReplyCode(Send("ExecuteMessageFromUI", R"({"method": "again", "id": 2, "_reply": true})")), 0) << round;
    EXPECT_EQ(Finalize_QelSDKUI(), 0) << round;
  }
}

// Unregistering waits for running callbacks only so long, and never from
// inside a callback: a host that unregisters on its UI thread while a
// callback waits for that thread does not deadlock.
TEST(CallbackSender, UnbindWaitIsBoundedAndSkippedInsideACallback) {
  // The state is static because the host's functions are plain function pointers and cannot
  // capture locals. The flags are set again below, since statics keep their values when the test
  // is repeated in one process.
  static std::atomic<bool> release{false}, inside{false};
  static QelSDKUIMessageHandler::QelSDKUICallbackMessageSender* sender = nullptr;
  static std::atomic<bool> nestedBound{false};
  release = false;
  inside = false;
  struct Host {
    // Any message but "nested" stays here until release is set, which gives the sender a running
    // call for the cases to bind against.
    static char* Blocking(const char* msg, const char*) {
      if (std::string(msg) == "nested") {
        // Re-registers from inside a callback while another one still runs.
        sender->Bind("other", &Blocking, &Free);
        nestedBound = true;
      } else {
        inside = true;
        qeltest::WaitFor([] { return release.load(); }, std::chrono::seconds(30));
      }
      return nullptr;
    }
    static void Free(char*) {}
  };
  QelSDKUIMessageHandler::QelSDKUICallbackMessageSender s;
  sender = &s;
  // Far below the five seconds each case may take, so a bounded wait passes with room to spare on
  // a slow machine.
  s.SetUnbindWaitMs(50);
  s.Bind("host", &Host::Blocking, &Host::Free);
  std::thread running([&] {
    std::string reply;
    s.CallProcessMessage("block", "{}", reply);
  });
  // The blocking call must have begun before the first case, or Bind would find no running call to
  // wait for.
  ASSERT_TRUE(qeltest::WaitFor([] { return inside.load(); }));

  struct Case {
    const char* label;
    std::function<void()> call;
    std::function<bool()> done;
  } cases[] = {
      {"unregister from another thread returns after the bound",
       [&] { s.Bind("", nullptr, nullptr); }, [] { return true; }},
      {"re-register from inside a callback does not wait",
       [&] {
         // This Bind comes from an ordinary thread and may use up its bound, as the first call is
         // still held. The "nested" call then binds again from inside the callback.
         s.Bind("host", &Host::Blocking, &Host::Free);
         std::string reply;
         s.CallProcessMessage("nested", "{}", reply);
       },
       [] { return nestedBound.load(); }},
  };
  for (auto& c : cases) {
    std::atomic<bool> returned{false};
    std::thread caller([&] {
      c.call();
      returned = true;
    });
    const bool inTime = qeltest::WaitFor([&] { return returned.load(); }, std::chrono::seconds(5));
    EXPECT_TRUE(inTime) << c.label;
    // Lets a case that overran come to its end, so the join below does not hang.
    if (!inTime) release = true;
    caller.join();
    EXPECT_TRUE(c.done()) << c.label;
  }
  release = true;
  // The call has to end before the sender, a local object, goes away.
  running.join();
  sender = nullptr;
}

}  // namespace

#include "core/analytics/TessaronAssistantAnalytics.h"

namespace {

// Assistant analytics report under the session the handler knows; clearing
// the product info makes the handler ask the core library again.
TEST_F(HostHandlerTest, AssistantAnalyticsUseTheHandlersSessionId) {
  int asked = 0;
  services.sibling["GetSessionId"] = [&](JsonValue& data) {
    ++asked;
    // The first question gets S-1 and each later one S-2, so the value shows whether the core
    // library was asked again or the kept id was used.
    data["session_id"] = JsonValue(asked == 1 ? "S-1" : "S-2");
    return 0;
  };
  TessaronAssistantAnalytics* analytics = TessaronAssistantAnalytics::GetInstance();
  ASSERT_NE(analytics, nullptr);
  EXPECT_EQ(analytics->GetSessionId().ToStdString(), "S-1");
  EXPECT_EQ(analytics->GetSessionId().ToStdString(), "S-1");
  // Drops the kept session id together with the product record, so the next question goes to the
  // core library and brings S-2.
  QelSDKUIMessageHandler::ClearProductInfoOfInstance();
  EXPECT_EQ(analytics->GetSessionId().ToStdString(), "S-2");
}

}  // namespace

namespace {

// A command that throws still answers whoever asked, at once and with -1.
TEST_F(HostHandlerTest, ThrowingCommandAnswersItsCallerAtOnce) {
  RegisterHost();
  ui.mcpExecute = [](const JsonValue&, JsonValue&) -> int { throw std::runtime_error("tool failed"); };
  // A lost answer would take these 60 seconds and give 10, so -1 in under 30 seconds shows that
  // the exception itself was turned into the answer.
  handler->SetSyncWaitTimeoutMs(60000);

  // Synchronous: -1 with the handler's error, not the time-out's 10.
  const auto start = std::chrono::steady_clock::now();
  JsonValue sync = Send("ExecuteMessageFromUI", R"({"method": "mcpExecute", "id": "s1", "_reply": true})");
  EXPECT_EQ(ReplyCode(sync), -1);
  EXPECT_EQ(sync.Get("error").Get("code").AsInt(), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));

  // Asynchronous: the reply callback carries the error.
  EXPECT_EQ(ReplyCode(Send("ExecuteMessageFromUI", R"({"method": "mcpExecute", "id": "a1"})")), 0);
  // One callback, not two: mcpExecute is run by the library, so the host sees only the reply.
  auto msgs = WaitForCallbacks(1);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].msg, "ExecuteMessageFromUIReply");
  EXPECT_EQ(msgs[0].data.Get("id").AsStdString(), "a1");
  EXPECT_EQ(msgs[0].data.Get("error").Get("code").AsInt(), -1);
  EXPECT_EQ(msgs[0].data.Get("error").Get("message").AsStdString(), "Handler failed: mcpExecute");

  // A page request: the panel is answered.
  JsonValue page;
  page["_replyToUI"] = true;
  page["requestId"] = "p1";
  // Queued directly with "_replyToUI", the mark that sends the answer, here the error, to the
  // panel.
  Tasks()->AddTask("mcpExecute", JsonValue(page));
  EXPECT_TRUE(qeltest::WaitFor([&] {
    auto calls = ui.Calls();
    return std::find(calls.begin(), calls.end(), "ReplyToUI") != calls.end();
  }));
}

// The library's own routing of a synchronous call stays beside the task:
// the host sees only the keys it sent and the task's own routing keys.
TEST_F(HostHandlerTest, SyncRoutingNeverReachesTheHost) {
  RegisterHost();
  JsonValue reply = Send("ExecuteMessageFromUI", R"({"method": "hostThing", "id": 3, "_reply": true, "k": 1})");
  EXPECT_EQ(ReplyCode(reply), 0);
  // A synchronous command calls the host once, because the answer goes to the waiting caller and
  // not into a reply callback.
  auto msgs = WaitForCallbacks(1);
  ASSERT_EQ(msgs.size(), 1u);
  const JsonValue& arg = msgs[0].data.Get("_arg");
  std::set<std::string> control;
  for (const std::string& name : arg.MemberNames())
    if (!name.empty() && name[0] == '_') control.insert(name);
  // "_reply" came from the host, and the other two were added for the task. Any further key with a
  // leading underscore would be internal routing showing through and fails this comparison.
  EXPECT_EQ(control, (std::set<std::string>{"_command", "_reply", "_syncReply"}));
  EXPECT_EQ(reply.Get("result").Get("echo").Get("_arg").Get("k").AsInt(), 1);
}

}  // namespace
