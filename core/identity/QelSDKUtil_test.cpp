/*
 * Tests how QelSDKUtil runs an external helper program for identity calls and what it does with
 * the answers. The HelperTest fixture writes a JSON script that tells the helper how to behave,
 * and reads back a record of each run with its arguments and input. Clock, timers, task queue and
 * user file time are replaced through QelSDKUtilServices, so token expiry and refresh are driven
 * by the test without waiting. The last test leaves the services empty and checks the library's
 * real timers, settings and folders instead.
 */
#include "core/identity/QelSDKUtil.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/identity/AccessTokenManager.h"
#include "core/runtime/ConfigurationManager.h"
#include "core/runtime/HostNotifier.h"
#include "core/runtime/Logger.h"
#include "core/runtime/SdkFolders.h"
#include "core/runtime/TimerManager.h"
#include "core/runtime/StringUtils.h"
#include "platform/win32/testsupport_files.h"
#include "tests/support/testsupport_LogCapture.h"
#include "tests/support/testsupport_Common.h"

namespace Tessaron::QELDesktopSDK {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using CaptureLog = qeltest::LogCapture;

// Timers as the timer manager keeps them: by name, fired by the test.
struct FakeTimers {
  // Guards `armed`. It is not recursive, so no callback may run while it is held.
  std::mutex m;
  // Timer name to period and callback. A negative period marks a one-shot timer, which Fire
  // removes; others stay armed after firing.
  std::map<std::string, std::pair<std::int64_t, CallbackRecord>> armed;
  // An unset callback disarms the timer, and the result then tells whether there was one to
  // remove. Setting a name again replaces its period and callback.
  bool Set(const std::string& name, std::int64_t period, const CallbackRecord& cb) {
    std::lock_guard<std::mutex> lock(m);
    if (!cb.IsSet()) return armed.erase(name) > 0;
    armed[name] = {period, cb};
    return true;
  }
  bool Has(const std::string& name, std::int64_t* period = nullptr) {
    std::lock_guard<std::mutex> lock(m);
    auto it = armed.find(name);
    if (it == armed.end()) return false;
    if (period) *period = it->second.first;
    return true;
  }
  // Runs a timer's callback on the calling thread. A name that is not armed fails the test and
  // invokes nothing.
  void Fire(const std::string& name) {
    CallbackRecord cb;
    {
      // The record is copied out under the lock and invoked after it is released. A refresh
      // callback arms its own timer again through Set, which would deadlock if the lock were still
      // held.
      std::lock_guard<std::mutex> lock(m);
      auto it = armed.find(name);
      ASSERT_NE(it, armed.end()) << name;
      cb = it->second.second;
      // Erased before the callback runs, so that a timer which the callback arms under the same
      // name is kept.
      if (it->second.first < 0) armed.erase(it);  // one-shot
    }
    cb.Invoke(nullptr);
  }
};

// Gives each test its own temporary folder, helper script and record file, and a QelSDKUtil whose
// services read the members below. A test changes those members to move time, switch the user or
// disable identity calls in the middle of a run.
class HelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scriptPath_ = (dir_.path() / "script.json").string();
    recordPath_ = (dir_.path() / "record.jsonl").string();
    temp_ = dir_.path() / "tmp";
    fs::create_directories(temp_);
    // The call files go through the library's own file services.
    qeltest::platform::SetKnownFolder("Temp", temp_.string());
    ::setenv("QEL_HELPER_SCRIPT", scriptPath_.c_str(), 1);
    // An empty script still names the record file, so even a test without steps of its own has a
    // valid script in place.
    Script(json::object());
    QelSDKUtilServices s;
    // The lambdas read the members at call time rather than copying them, so a later `now_ = ...`
    // is seen by a QelSDKUtil that already exists.
    s.nowSeconds = [this] { return now_.load(); };
    s.userFileTime = [this] { return userFileTime_.load(); };
    s.identityDisabled = [this] { return idDisabled_.load(); };
    s.morvelEnv = [this](std::string& v) {
      v = morvelEnv_;
      return !v.empty();
    };
    s.setTimer = [this](const std::string& n, std::int64_t p, const CallbackRecord& cb) { return timers_.Set(n, p, cb); };
    // Tasks are only noted by name and never run, which lets a test check what was queued and in
    // which order.
    s.postTask = [this](const std::string& t) {
      std::lock_guard<std::mutex> lock(m_);
      tasks_.push_back(t);
    };
    // Tests that change `helper_` also destroy the instance, so that the next one looks the path
    // up afresh.
    s.findHelper = [this] { return Utf8ToWideString(helper_); };
    QelSDKUtil::SetServices(s);
  }
  void TearDown() override {
    // The instance goes first, while the fixture that its services point into is still alive. The
    // services that captured `this` are then replaced, so nothing reaches a destroyed fixture from
    // the next test.
    QelSDKUtil::GetInstance(kDestroy);
    QelSDKUtil::SetServices(QelSDKUtilServices());
    ::unsetenv("QEL_HELPER_SCRIPT");
    qeltest::platform::SetKnownFolder("Temp", "");
  }

  // Replaces the whole script. `steps` is taken by value because the path of the record file is
  // added to it.
  void Script(json steps) {
    steps["record"] = recordPath_;
    qeltest::WriteFile(scriptPath_, steps.dump());
  }
  // Returns one JSON object for each helper run so far, oldest first. When no helper has run there
  // is no file to open, and the result is empty; tests use that to prove that nothing was started.
  std::vector<json> Records() {
    std::vector<json> out;
    std::ifstream f(recordPath_);
    std::string line;
    while (std::getline(f, line)) out.push_back(json::parse(line));
    return out;
  }
  bool TempIsEmpty() { return fs::is_empty(temp_); }
  QelSDKUtil* Util() { return QelSDKUtil::GetInstance(); }

  qeltest::TempDir dir_;
  fs::path temp_;
  std::string scriptPath_, recordPath_;
  std::string helper_ = QEL_HELPER_EXE;
  std::atomic<std::int64_t> now_{1700000000};
  // Stands for the time stamp of the user file. Only a difference from the value at caching time
  // matters, not its size.
  std::atomic<std::uint64_t> userFileTime_{11};
  std::atomic<bool> idDisabled_{false};
  std::string morvelEnv_;
  FakeTimers timers_;
  // Guards `tasks_`.
  std::mutex m_;
  std::vector<std::string> tasks_;
};

// Zero and negative limits both mean "not given" and become 30000 ms for identity calls, while
// 1200 is kept. For the other methods even an explicit 5 is ignored, since a dialog or login waits
// for a person.
TEST(HelperWaits, IdentityCallsDefaultTo30SecondsOthersWaitWithoutLimit) {
  EXPECT_EQ(QelSDKUtil::GetTimeoutForMethod("GetUserID", 0), 30000u);
  EXPECT_EQ(QelSDKUtil::GetTimeoutForMethod("GetMCPClientToken", -5), 30000u);
  EXPECT_EQ(QelSDKUtil::GetTimeoutForMethod("GetUserID", 1200), 1200u);
  EXPECT_EQ(QelSDKUtil::GetTimeoutForMethod("DisplayDADialog", 5), INFINITE);
  EXPECT_EQ(QelSDKUtil::GetTimeoutForMethod("Login", 0), INFINITE);
}

TEST_F(HelperTest, CommandLineAndFilesOfACall) {
  // The helper exits with 1 but writes "_returnCode" 0. The call must return 0, so the code in the
  // answer outranks the exit code.
  Script({{"GetUserID", {{"reply", {{"_returnCode", 0}, {"user_id", "u"}}}, {"exit", 1}}}});
  // Files another account could have left under the old shared names.
  const std::string name = "qel_GetUserID_" + std::to_string(getpid()) + "_" + std::to_string(GetCurrentThreadId());
  const std::string shared = temp_.string() + "/" + name;
  // The planted files use the same file name as the real call, built from method, process id and
  // thread id. Only the folder tells them apart.
  qeltest::WriteFile(shared + ".in", "{}");
  qeltest::WriteFile(shared + ".out", R"({"_returnCode": 0, "user_id": "planted"})");

  JsonValue args, out;
  args["logId"] = "x\" y";
  args["k"] = 1;
  EXPECT_EQ(Util()->CallMethod("GetUserID", args, out, 10000), 0);
  // "_returnCode" is taken out of the answer before the caller sees it.
  EXPECT_EQ(out.ToStdString(), R"({"user_id":"u"})");
  auto records = Records();
  ASSERT_EQ(records.size(), 1u);
  const json& argv = records[0]["argv"];
  ASSERT_EQ(argv.size(), 4u);
  EXPECT_EQ(argv[0], "command=GetUserID");
  // Both files sit in a folder of the call's own under the temporary folder.
  const std::string in = argv[1].get<std::string>().substr(3);
  const fs::path folder = fs::path(in).parent_path();
  EXPECT_EQ(folder.parent_path(), temp_);
  EXPECT_EQ(fs::path(in).filename(), name + ".in");
  EXPECT_EQ(argv[2], "out=" + (folder / (name + ".out")).string());
  EXPECT_EQ(argv[3], "logId=x\" y");  // one argument, nothing injected
  EXPECT_EQ(records[0]["input"]["k"], 1);
  // Folder and files are open to their owner alone, as the helper itself saw them when it started.
  EXPECT_EQ(records[0]["dirMode"], "700");
  EXPECT_EQ(records[0]["inMode"], "600");
  EXPECT_EQ(records[0]["outMode"], "600");
  // The output file exists and is empty before the helper writes, so the helper fills a file that
  // the call created.
  EXPECT_EQ(records[0]["outSize"], 0);
  // The call's folder is gone; what others left is neither read nor touched.
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(qeltest::ReadFile(shared + ".out"), R"({"_returnCode": 0, "user_id": "planted"})");
  // The planted files were left alone by the call, so the test removes them before it can expect
  // an empty folder.
  fs::remove(shared + ".in");
  fs::remove(shared + ".out");
  EXPECT_TRUE(TempIsEmpty());

  // An empty "logId" drops the argument altogether: three arguments are left instead of four.
  args["logId"] = "";
  EXPECT_EQ(Util()->CallMethod("GetUserID", args, out, 10000), 0);
  ASSERT_EQ(Records().size(), 2u);
  EXPECT_EQ(Records()[1]["argv"].size(), 3u);
  // Each call has a folder of its own.
  EXPECT_NE(Records()[1]["argv"][1], records[0]["argv"][1]);
}

// The answer counts only from the output file this call made, and no helper
// runs when a call file cannot be made fresh.
TEST_F(HelperTest, CallFilesThatCannotBeMadeFreshRunNoHelper) {
  // The script would give a good answer, so a result of -1 can only come from the failure to make
  // the call's files.
  Script({{"GetUserID", {{"reply", {{"_returnCode", 0}, {"user_id", "u"}}}}}});
  const QelSDKUtilServices defaults = QelSDKUtil::DefaultServices();
  struct Case {
    const char* name;
    std::function<void(QelSDKUtilServices&)> breakIt;
  } cases[] = {
      {"no private folder", [](QelSDKUtilServices& s) {
         s.makePrivateFolder = [](const std::u16string&, std::u16string&) { return false; };
       }},
      {"input file not written", [&](QelSDKUtilServices& s) {
         // Fails for names ending in ".in" only. The output file is still written by the default
         // service, so this case isolates the input file.
         s.writePrivateFile = [&](const std::u16string& p, const std::string& d) {
           return p.size() > 3 && p.substr(p.size() - 3) == u".in" ? false : defaults.writePrivateFile(p, d);
         };
       }},
      // Someone got an answer into the folder before the call made its file.
      {"output file already there", [&](QelSDKUtilServices& s) {
         // The planted answer is written first, then the default service is asked to make the same
         // file again. It must refuse a file that exists; if it overwrote or accepted it, the call
         // would go on and return something other than -1.
         s.writePrivateFile = [&](const std::u16string& p, const std::string& d) {
           if (p.size() > 4 && p.substr(p.size() - 4) == u".out")
             defaults.writePrivateFile(p, R"({"_returnCode": 0, "user_id": "planted"})");
           return defaults.writePrivateFile(p, d);
         };
       }},
  };
  for (const auto& c : cases) {
    // Built anew for each case so that one broken service does not leak into the next. Services
    // left unset fall back to the library's defaults.
    QelSDKUtilServices s;
    s.findHelper = [this] { return Utf8ToWideString(helper_); };
    s.identityDisabled = [] { return false; };
    c.breakIt(s);
    QelSDKUtil::SetServices(s);
    // Drops the instance made with the earlier services; the next Util() creates one under the
    // broken set.
    QelSDKUtil::GetInstance(kDestroy);
    CaptureLog log;
    JsonValue args, out;
    EXPECT_EQ(Util()->CallMethod("GetUserID", args, out, 10000), -1) << c.name;
    EXPECT_TRUE(out.IsNull()) << c.name;
    EXPECT_TRUE(Records().empty()) << c.name;
    EXPECT_NE(log.Text().find("QelSDKUtil::CallMethod '"), std::string::npos) << c.name;
    // Whatever was created before the failure must be cleaned up as well, for instance the private
    // folder when only the input file failed.
    EXPECT_TRUE(TempIsEmpty()) << c.name;
  }
}

// With no output file content the exit code 4 becomes the result of the dialog. The flag travels
// as "an" in the input file, not on the command line.
TEST_F(HelperTest, ConsentDialogInTheHelperSendsLocaleAndFlag) {
  Script({{"DisplayDADialog", {{"exit", 4}, {"noOutput", true}}}});
  EXPECT_EQ(Util()->DisplayDADialogInHelper("de-DE", true), 4);
  auto records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["argv"][0], "command=DisplayDADialog");
  EXPECT_EQ(records[0]["input"], (json{{"locale", "de-DE"}, {"an", true}}));
}

// Shows how exit code and output combine. A "_returnCode" in readable output decides; otherwise
// the exit code does. Exit code 8 therefore gives 0 when the answer says 0, but stays 8 without
// one.
TEST_F(HelperTest, ReturnCodesOfTheHelper) {
  struct Case {
    const char* name;
    json step;
    int code;
    const char* reply;
  } cases[] = {
      {"exit code without output", {{"noOutput", true}, {"exit", 3}}, 3, ""},
      {"exit 8 with an answer", {{"reply", {{"_returnCode", 0}, {"a", 1}}}, {"exit", 8}}, 0, R"({"a":1})"},
      {"exit 8 without output", {{"noOutput", true}, {"exit", 8}}, 8, ""},
      {"output code wins", {{"reply", {{"_returnCode", 7}, {"a", 1}}}, {"exit", 0}}, 7, R"({"a":1})"},
      {"crash", {{"crash", true}}, 3, ""},
      {"not JSON", {{"replyText", "<html>oops"}, {"exit", 0}}, 0, ""},
      {"huge output", {{"hugeBytes", QelSDKUtil::kMaxOutputBytes + 10}}, 0, ""},
  };
  for (const auto& c : cases) {
    Script({{"GetMCPClientToken", c.step}});
    JsonValue args, out;
    EXPECT_EQ(Util()->CallMethod("GetMCPClientToken", args, out, 10000), c.code) << c.name;
    EXPECT_EQ(out.ToStdString(), c.reply) << c.name;
    EXPECT_TRUE(TempIsEmpty()) << c.name;
  }
}

// Three ways in which no helper runs: the program is missing, it may not be executed, or identity
// calls are disabled. The first two give -1, the last gives 8.
TEST_F(HelperTest, AHelperThatCannotRunGivesMinusOne) {
  CaptureLog log;
  JsonValue args, out;
  helper_ = (dir_.path() / "missing" / "QelSDKUtil").string();
  QelSDKUtil::GetInstance(kDestroy);
  EXPECT_EQ(Util()->CallMethod("GetUserID", args, out, 10000), -1);
  // Error 2 is the Windows code for a file that was not found.
  EXPECT_NE(log.Text().find("failed for GetUserID Error code: 2 (0x2)"), std::string::npos);

  helper_ = (dir_.path() / "QelSDKUtil").string();
  // A valid shell script, so that only the missing execute permission set below can make the start
  // fail.
  qeltest::WriteFile(helper_, "#!/bin/sh\nexit 0\n");
  ::chmod(helper_.c_str(), 0644);
  QelSDKUtil::GetInstance(kDestroy);
  EXPECT_EQ(Util()->CallMethod("GetUserID", args, out, 10000), -1);
  EXPECT_TRUE(TempIsEmpty());

  // Disabled identity calls start nothing.
  helper_ = QEL_HELPER_EXE;
  QelSDKUtil::GetInstance(kDestroy);
  idDisabled_ = true;
  EXPECT_EQ(Util()->GetUserID(args, 10000, false), 8);
  // The record is still empty after all three calls, so this also covers the two failed starts
  // above.
  EXPECT_TRUE(Records().empty());
  EXPECT_NE(log.Text().find("QelSDKUtil::CallMethod GetUserID - Identity call is disabled, skipping process launch"),
            std::string::npos);
  EXPECT_TRUE(TempIsEmpty());
}

// The helper would sleep for 60 s but is given 200 ms. The bound of 20 s leaves room for a slow
// machine and still proves that the call did not wait for the helper to finish.
TEST_F(HelperTest, AHelperPastItsTimeOutIsKilled) {
  Script({{"GetUserID", {{"delayMs", 60000}, {"exit", 0}}}});
  JsonValue args, out;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Util()->CallMethod("GetUserID", args, out, 200), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_TRUE(out.IsNull());
  EXPECT_TRUE(TempIsEmpty());

  // One that answered but does not exit: its answer counts, it is ended.
  Script({{"GetUserID", {{"reply", {{"_returnCode", 0}, {"user_id", "u"}}}, {"hangAfterOutput", true}}}});
  // The wait of 300 ms runs out here too, yet the result is 0 because a complete answer is already
  // in the output file.
  EXPECT_EQ(Util()->CallMethod("GetUserID", args, out, 300), 0);
  EXPECT_EQ(out.Get("user_id").AsStdString(), "u");
  EXPECT_TRUE(TempIsEmpty());
}

// A token is valid while more than five seconds remain. GetUserID runs the helper when there is no
// such token, while GetUserIDInt only looks into the cache.
TEST_F(HelperTest, TokenIsCachedUntilFiveSecondsBeforeItExpires) {
  const std::int64_t t0 = now_;
  Script({{"GetUserID", {{"reply", {{"_returnCode", 0}, {"user_id", "u"}}}, {"tokenExp", t0 + 100}}}});
  JsonValue args;
  EXPECT_EQ(Util()->GetUserID(args, 0, false), 0);
  ASSERT_EQ(Records().size(), 1u);
  EXPECT_EQ(Records()[0]["input"]["access_token"], true);
  // The limit of 0 has already been turned into the default of 30000 ms when it is passed on to
  // the helper.
  EXPECT_EQ(Records()[0]["input"]["_timeout"], 30000);
  JsonValue cached;
  ASSERT_TRUE(Util()->GetUserIDInt(cached));
  EXPECT_EQ(cached.Get("expireTime").AsInt64(), t0 + 100);
  EXPECT_FALSE(timers_.Has("RefreshAccessToken"));  // no refresh callback registered

  JsonValue again;
  now_ = t0 + 94;  // expires in 6 s: still valid
  EXPECT_EQ(Util()->GetUserID(again, 0, false), 0);
  // Still one record: the second call was answered from the cache.
  EXPECT_EQ(Records().size(), 1u);
  EXPECT_EQ(again.Get("user_id").AsStdString(), "u");
  now_ = t0 + 95;  // expires in 5 s: stale
  EXPECT_FALSE(Util()->GetUserIDInt(again));
  // Turning the clock back makes the same token valid again, so finding it stale does not remove
  // it from the cache.
  now_ = t0;
  EXPECT_TRUE(Util()->GetUserIDInt(again));
  // Another signed-in user rewrote "ui.json".
  userFileTime_ = 12;
  EXPECT_FALSE(Util()->GetUserIDInt(again));
  // Back to the time stamp under which the token was cached, so that the forced call below does
  // not run merely because of another user.
  userFileTime_ = 11;
  // Forced: the helper runs even with a valid token.
  EXPECT_EQ(Util()->GetUserID(again, 0, true), 0);
  // Exactly one more run than before, which also shows that the GetUserIDInt calls in between
  // started no helper.
  EXPECT_EQ(Records().size(), 2u);
  Util()->ClearCachedAccessToken();
  EXPECT_FALSE(Util()->GetUserIDInt(again));
}

// A token counts only if its expiry can be read from its payload and lies in the future. Each case
// breaks one step of that reading, from splitting the parts to decoding the number.
TEST_F(HelperTest, TokensWithoutAReadableFutureExpiryAreNotCached) {
  // Without a registered callback no refresh timer is armed at all, and the timer check below
  // would pass for the wrong reason.
  Util()->MarkRefreshCallbackSet();
  struct Case {
    const char* name;
    json step;
  } cases[] = {
      {"expired", {{"tokenExp", 1700000000}}},
      {"payload not base64url", {{"tokenPayload", "!!not*base64!!"}}},
      {"payload without exp", {{"tokenPayload", "eyJzdWIiOiJ1In0"}}},  // {"sub":"u"}
      {"exp not a number", {{"tokenPayload", "eyJleHAiOiJzb29uIn0"}}},  // {"exp":"soon"}
      {"one part only", {{"reply", {{"access_token", "opaque-token"}}}}},
      {"no token", {{"reply", {{"user_id", "u"}}}}},
  };
  for (const auto& c : cases) {
    Script({{"GetUserID", c.step}});
    JsonValue args, cached;
    Util()->GetUserID(args, 0, false);
    EXPECT_FALSE(Util()->GetUserIDInt(cached)) << c.name;
    EXPECT_FALSE(timers_.Has("RefreshAccessToken")) << c.name;
  }
}

TEST_F(HelperTest, RefreshTimerReFetchesAndNotifies) {
  // Static because the callback is built from a plain function, and a lambda with captures does
  // not convert to one.
  static std::atomic<int> calls{0};
  static std::string seenUser;
  // Reset so that a repeated run in the same process starts from zero.
  calls = 0;
  Util()->MarkRefreshCallbackSet();
  Util()->SetRefreshCallback(CallbackRecord::FromFunction([](void* reply, void*) {
    seenUser = static_cast<JsonValue*>(reply)->Get("user_id").AsStdString();
    ++calls;
    return 0;
  }));
  const std::int64_t t0 = now_;
  // With an array the first run gets the first step and the second run the next, so the two
  // answers can be told apart.
  Script({{"GetUserID",
           json::array({{{"reply", {{"user_id", "first"}}}, {"tokenExp", t0 + 65}},
                        {{"reply", {{"user_id", "second"}}}, {"tokenExp", t0 + 3}}})}});
  JsonValue args;
  EXPECT_EQ(Util()->GetUserID(args, 0, false), 0);
  std::int64_t period = 0;
  ASSERT_TRUE(timers_.Has("RefreshAccessToken", &period));
  // The refresh is due five seconds before expiry: 65 - 5 = 60. The minus sign makes the timer a
  // one-shot.
  EXPECT_EQ(period, -60);

  // Runs the whole refresh on this thread: the helper is called again, its token cached, the next
  // timer armed and the callback given the new reply.
  timers_.Fire("RefreshAccessToken");
  EXPECT_EQ(Records().size(), 2u);
  EXPECT_EQ(Records()[1]["input"]["nubra"], true);
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(seenUser, "second");
  // The new token is due within 5 s: the refresh fires at the next tick.
  ASSERT_TRUE(timers_.Has("RefreshAccessToken", &period));
  // 3 - 5 would be -2 seconds, so the delay is raised to one second, the shortest used here.
  EXPECT_EQ(period, -1);

  // The timer is still armed at this point and has to be removed without firing.
  Util()->Shutdown();
  EXPECT_FALSE(timers_.Has("RefreshAccessToken"));
}

// Follows AccessTokenManager from a request down to the helper's input: default scopes,
// environment, and a time limit of 10000 ms instead of the identity default. The first request
// also registers the refresh callback, which is why a timer is armed afterwards.
TEST_F(HelperTest, AccessTokenRequestsCarryScopesAndPreFetchRunsOnTheWorker) {
  const std::int64_t t0 = now_;
  Script({{"GetUserID", {{"tokenExp", t0 + 600}, {"tokenSig", "sig1"}}}});
  morvelEnv_ = "stage";
  std::string token;
  AccessTokenManager::GetAccessTokenJson(token);
  EXPECT_NE(token.find(".sig1"), std::string::npos);
  auto records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["input"]["scope"], AccessTokenManager::kDefaultScopes);
  EXPECT_EQ(records[0]["input"]["morvel_env"], "stage");
  EXPECT_EQ(records[0]["input"]["nubra"], true);
  EXPECT_EQ(records[0]["input"]["_timeout"], 10000);
  EXPECT_TRUE(QelSDKUtil::IsRefreshCallbackSet());
  EXPECT_TRUE(timers_.Has("RefreshAccessToken"));

  JsonValue args;
  // The scope is nested under "args" in the request but reaches the helper at the top level of its
  // input.
  args["args"]["scope"] = "openid";
  // Otherwise the cached token would answer and there would be no second record to look at.
  Util()->ClearCachedAccessToken();
  AccessTokenManager::GetAccessToken(token, args);
  EXPECT_EQ(Records()[1]["input"]["scope"], "openid");

  AccessTokenManager::SchedulePreFetchAccessToken();
  std::int64_t period = 0;
  ASSERT_TRUE(timers_.Has("PreFetchAccessToken", &period));
  EXPECT_EQ(period, -1);
  // Firing the timer fetches nothing itself. It queues two tasks, "noop" before "accesstoken", and
  // the fetch is left to the worker.
  timers_.Fire("PreFetchAccessToken");
  std::lock_guard<std::mutex> lock(m_);
  EXPECT_EQ(tasks_, (std::vector<std::string>{"noop", "accesstoken"}));
}

// A refresh tells the host side through its notifier, as the host's own
// "OnUserUpdated" would.
TEST(AccessTokenRefresh, TheHostHearsOnUserUpdated) {
  // Notes tasks and messages in one list, so the comparison below also proves that no task was
  // posted.
  struct Recorder : IHostNotifier {
    std::vector<std::string> seen;
    void PostTask(const std::string& c) override { seen.push_back("task:" + c); }
    void DeliverHostMessage(const std::string& n, const std::string& d) override { seen.push_back(n + " " + d); }
    std::string SessionId() override { return std::string(); }
  } host;
  ScopedHostNotifier scoped(&host);
  EXPECT_EQ(AccessTokenManager::OnAccessTokenRefreshed(nullptr, nullptr), 0);
  EXPECT_EQ(host.seen, (std::vector<std::string>{R"(OnUserUpdated {"_access_token_already_refreshed":true})"}));
}

// Drives the token through fetching, refresh, caching from the host and the client token call,
// then searches everything logged for its signature.
TEST_F(HelperTest, NoTokenValueReachesTheLog) {
  CaptureLog log;
  const std::int64_t t0 = now_;
  const std::string sig = "S3cr3tSignatureValue";
  // Three seconds to live makes the refresh timer due at once, so the refresh path can be fired
  // below.
  Script({{"GetUserID", {{"reply", {{"user_id", "u"}, {"_returnCode", 0}}}, {"tokenExp", t0 + 3}, {"tokenSig", sig}}}});
  std::string token;
  AccessTokenManager::GetAccessTokenJson(token);
  // The token handed to the caller does contain the signature; without this check its absence from
  // the log would prove nothing.
  ASSERT_NE(token.find(sig), std::string::npos);
  timers_.Fire("RefreshAccessToken");
  JsonValue host;
  host["access_token"] = token;
  Util()->ClearCachedAccessToken();
  Util()->SetCachedAccessToken(host);
  Util()->SetCachedAccessToken(host);
  JsonValue mcp;
  Script({{"GetMCPClientToken", {{"tokenExp", t0 + 600}, {"tokenSig", sig}}}});
  Util()->GetMcpClientToken(mcp, 10000);
  // A valid cached token is reported without its value.
  Script({{"GetUserID", {{"tokenExp", t0 + 600}, {"tokenSig", sig}}}});
  JsonValue fresh, cached;
  Util()->GetUserID(fresh, 0, true);
  EXPECT_TRUE(Util()->GetUserIDInt(cached));
  const std::string text = log.Text();
  // These three messages show that the code paths which report on tokens really ran and logged
  // something.
  EXPECT_NE(text.find("QelSDKUtil::GetUserIDInt: Access token"), std::string::npos);
  EXPECT_NE(text.find("QelSDKUtil::CacheAccessToken: exipry: after:"), std::string::npos);
  EXPECT_NE(text.find("QelSDKUtil::CallRefreshAccessTokenCallbackFuntion: calling callback function with"),
            std::string::npos);
  EXPECT_EQ(text.find(sig), std::string::npos);
  // Looks for the beginning of the token as well: everything up to the first dot, the dot and nine
  // characters after it.
  EXPECT_EQ(text.find(token.substr(0, token.find('.') + 10)), std::string::npos);
}

}  // namespace
}  // namespace Tessaron::QELDesktopSDK

namespace Tessaron::QELDesktopSDK {
namespace {

// The library's own timers, settings and data folder behind the defaults.
TEST(HelperServices, TimersSettingsAndTheUserFileComeFromTheLibrary) {
  qeltest::TempDir root;
  qeltest::platform::ScopedFolderRoot folders(root.str());
  // Makes the data folder be looked up again under the new root; the reset at the end does the
  // same for later tests.
  ResetSdkDataFolderCache();
  std::string script = root.str() + "/script.json";
  // The default services use the real clock, so the expiry has to be built from the present time
  // rather than the fixture's fixed one.
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  qeltest::WriteFile(script, json{{"GetUserID", {{"tokenExp", now + 600}}}}.dump());
  ::setenv("QEL_HELPER_SCRIPT", script.c_str(), 1);
  // The helper is found in the kit's common binary folder.
  std::u16string common;
  ASSERT_TRUE(GetCommonSdkBinFolder(common));
  const std::string installed = WideToUtf8String(common) + "/QelSDKUtil";
  fs::create_directories(WideToUtf8String(common));
  fs::copy_file(QEL_HELPER_EXE, installed);
  // Empty services select the library's own implementations for everything.
  QelSDKUtil::SetServices(QelSDKUtilServices());

  QelSDKUtil* util = QelSDKUtil::GetInstance();
  EXPECT_EQ(fs::path(WideToUtf8String(util->GetHelperPath())), fs::path(installed));
  util->MarkRefreshCallbackSet();
  JsonValue args, cached;
  EXPECT_EQ(util->GetUserID(args, 0, false), 0);
  EXPECT_TRUE(TimerManager::GetInstance()->HasTimer("RefreshAccessToken"));
  EXPECT_TRUE(util->GetUserIDInt(cached));
  EXPECT_TRUE(fs::is_empty(root.str() + "/Temp"));

  // Another user signs in: "ui.json" in the data folder changes.
  std::u16string data;
  ASSERT_TRUE(GetSdkDataFolder(data));
  // Writing the file changes its time stamp, and the token cached under the earlier one no longer
  // counts although it has minutes left.
  qeltest::WriteFile(WideToUtf8String(data) + "/ui.json", "{}");
  EXPECT_FALSE(util->GetUserIDInt(cached));

  ConfigurationManager::GetInstance()->SetIdDisabled(true);
  // The call is forced, and being disabled still wins: 8 comes back and no helper is started.
  EXPECT_EQ(util->GetUserID(args, 0, true), 8);
  ConfigurationManager::GetInstance()->SetIdDisabled(false);

  util->Shutdown();
  EXPECT_FALSE(TimerManager::GetInstance()->HasTimer("RefreshAccessToken"));
  // The settings are shared by the whole process, so instance, services, environment and folder
  // cache are all put back for the tests that follow.
  QelSDKUtil::GetInstance(kDestroy);
  QelSDKUtil::SetServices(QelSDKUtilServices());
  ::unsetenv("QEL_HELPER_SCRIPT");
  ResetSdkDataFolderCache();
}

}  // namespace
}  // namespace Tessaron::QELDesktopSDK
