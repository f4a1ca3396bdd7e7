// Many host threads at once: every reply and every callback arrives exactly once.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <random>
#include <string_view>
#include <thread>

#include "core/host/Exports.h"
#include "core/host/QelSDKUIMessageHandler.h"
#include "core/host/QelUITaskHandler.h"
#include "core/host/testsupport_HostFakes.h"
#include "tests/support/testsupport_Common.h"

using namespace Tessaron::QELDesktopSDK;
using qeltest::HostCallback;
using qeltest::ReplyCode;
using qeltest::Send;

namespace {

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
// Sanitizers slow every call, so only the count per thread shrinks; the thread count, and with it
// the contention, stays the same.
constexpr int kThreads = 64;
constexpr int kPerThread = 100;
#else
constexpr int kThreads = 64;
// Must be a multiple of 4: the checks below expect each of the four message kinds exactly a
// quarter of the time.
constexpr int kPerThread = 2000;
#endif

// Each thread cycles through four kinds of message and checks its direct replies; once all have
// joined, the callbacks the host received are counted per request id, which exposes a lost,
// doubled or misrouted one.
TEST(HostConcurrency, MixedMessagesFromManyThreads) {
  // The fakes come before the objects that install them, so they are uninstalled before they are
  // destroyed.
  qeltest::FakeServices services;
  qeltest::FakeEntryPoints ui;
  qeltest::ScopedHostFakes useServices(services);
  qeltest::ScopedFakeEntryPoints useUi(&ui);
  HostCallback::Get().Reset();
  ASSERT_EQ(Initialize_QelSDKUI(), 0);
  // The long limit keeps a sync request from timing out merely because it queues behind the other
  // threads' work.
  QelSDKUIMessageHandler::GetInstance(kGetOnly)->SetSyncWaitTimeoutMs(120000);
  ASSERT_EQ(ReplyCode(Send("CallbackRegister", HostCallback::RegisterData("host"))), 0);
  // The host answers with the request id it saw, as a compact reply.
  HostCallback::Get().reply = [](const std::string& msg, const JsonValue& data) {
    JsonValue r;
    r["_returnCode"] = JsonValue(0);
    if (msg == "HandleMessageFromUI") r["for"] = data.Get("_arg").Get("id");
    return r.ToStdString();
  };

  std::atomic<int> badReplies{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Unique over the whole run: with 2000 per thread, thread 3 at i = 5 sends id 6005. The
        // check below turns it back into its kind: 6005 % 2000 = 5 and 5 % 4 = 1.
        const int id = t * kPerThread + i;
        const std::string ids = std::to_string(id);
        JsonValue reply;
        switch (i % 4) {
          case 0:
            reply = Send("OnOptInChange", "{}");
            if (ReplyCode(reply) != 0) ++badReplies;
            break;
          case 1:
            reply = Send("NoSuchMessage", "{}");
            if (ReplyCode(reply) != 2) ++badReplies;
            break;
          case 2:
            reply = Send("ExecuteMessageFromUI", R"({"method": "async", "id": )" + ids + "}");
            if (ReplyCode(reply) != 0) ++badReplies;
            break;
          default:
            reply = Send("ExecuteMessageFromUI", R"({"method": "sync", "_reply": true, "id": )" + ids + "}");
            if (ReplyCode(reply) != 0 || reply.Get("id").AsInt() != id || reply.Get("result").Get("for").AsInt() != id)
              ++badReplies;
            break;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(badReplies.load(), 0);

  const int total = kThreads * kPerThread;
  // For 64 * 2000 = 128000 messages this is 32000 * 3 = 96000 callbacks; the other two kinds cause
  // none.
  const size_t expected = static_cast<size_t>(total / 4) * 3;  // async: request and reply; sync: request
  // Joining the threads is not enough, since an async request can return before the worker has
  // called the host.
  ASSERT_TRUE(qeltest::WaitFor([&] { return HostCallback::Get().Count() >= expected; }, std::chrono::seconds(120)));
  ASSERT_TRUE(qeltest::WaitFor([] { return QelUITaskHandler::GetInstance(kGetOnly)->IsIdle(); }));
  std::map<int, int> requests, replies;
  for (const auto& m : HostCallback::Get().Messages()) {
    if (m.msg == "HandleMessageFromUI")
      ++requests[m.data.Get("_arg").Get("id").AsInt()];
    else if (m.msg == "ExecuteMessageFromUIReply")
      ++replies[m.data.Get("id").AsInt()];
  }
  int wrong = 0;
  for (int id = 0; id < total; ++id) {
    const int kind = (id % kPerThread) % 4;
    if (kind < 2) continue;
    if (requests[id] != 1) ++wrong;
    // An async request gets its reply as a callback, while a sync one has it as the return value
    // and must cause none.
    if (replies[id] != (kind == 2 ? 1 : 0)) ++wrong;
  }
  EXPECT_EQ(wrong, 0);
  // The wait above accepts the expected number or more; equality after the worker is idle rules
  // out extra callbacks.
  EXPECT_EQ(HostCallback::Get().Count(), expected);
  EXPECT_EQ(QelUITaskHandler::GetInstance(kGetOnly)->StoredSyncResults(), 0u);

  Finalize_QelSDKUI();
  HostCallback::Get().Reset();
}

// Replies of racing calls: each is a JSON object with a return code.
bool IsReply(char* r) {
  if (!r) return false;
  JsonValue v;
  const bool ok = v.Parse(std::string_view(r)) && v.Get("_returnCode").IsNumber();
  // The reply belongs to the caller, so it is freed here whether or not it parsed.
  FreeMessage_QelSDKUI(r);
  return ok;
}

class ExportRaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    services.ints["1:CommunicationTimeOut"] = 2;
    HostCallback::Get().Reset();
  }
  void TearDown() override {
    // Stops the library while the fakes are still installed, as the members are destroyed only
    // after TearDown.
    Finalize_QelSDKUI();
    HostCallback::Get().Reset();
  }
  static void Pause() { std::this_thread::sleep_for(std::chrono::microseconds(200)); }  // pacing, not a wait

  qeltest::FakeServices services;
  qeltest::FakeEntryPoints ui;
  qeltest::ScopedHostFakes useServices{services};
  qeltest::ScopedFakeEntryPoints useUi{&ui};
};

// One thread keeps sending while another finalises every 200 microseconds:
// each message completes against the old services or a fresh start.
TEST_F(ExportRaceTest, FinalizeEvery200MicrosecondsWhileAnotherThreadSends) {
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, sent{0};
  std::thread sender([&] {
    const char* messages[][2] = {
        {"NoSuchMessage", "{}"},
        {"CallbackRegister", nullptr},
        {"ExecuteMessageFromUI", R"({"method": "m", "id": 1})"},
        {"ExecuteMessageFromUI", R"({"method": "m", "id": 2, "_reply": true})"},
        {"OnOptInChange", "{}"},
    };
    const std::string registration = HostCallback::RegisterData("host");
    for (int i = 0; !stop.load(); ++i) {
      auto& m = messages[i % 5];
      // A null entry selects the registration text. It is sent anew in each round, since a
      // finalisation can destroy the handler that held the earlier one. Any numeric code passes
      // here, as a call may land on a library that has just started afresh.
      if (!IsReply(ProcessMessage_QelSDKUI(m[0], m[1] ? m[1] : registration.c_str()))) ++bad;
      ++sent;
    }
  });
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  int finalized = 0;
  while (std::chrono::steady_clock::now() < end) {
    EXPECT_EQ(Finalize_QelSDKUI(), 0);
    ++finalized;
    Pause();
  }
  stop = true;
  sender.join();
  EXPECT_EQ(bad.load(), 0) << sent.load() << " sent, " << finalized << " finalisations";
  // Without this the run would pass even if the sender never got a turn.
  EXPECT_GT(sent.load(), 0);
}

// Sixteen threads call the four exports in random order for a while.
TEST_F(ExportRaceTest, SixteenThreadsMixAllFourExports) {
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  const std::string registration = HostCallback::RegisterData("host");
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      // Fixed seeds give each thread the same sequence of choices in every run; only the
      // interleaving varies.
      std::mt19937 random(static_cast<unsigned>(t) * 7919u + 1u);
      while (!stop.load()) {
        switch (random() % 8) {
          case 0:
            if (Initialize_QelSDKUI() != 0) ++bad;
            break;
          case 1:
            if (Finalize_QelSDKUI() != 0) ++bad;
            break;
          case 2:
            if (!IsReply(ProcessMessage_QelSDKUI("CallbackRegister", registration.c_str()))) ++bad;
            break;
          case 3:
            if (!IsReply(ProcessMessage_QelSDKUI("ExecuteMessageFromUI", R"({"method": "m", "id": 3, "_reply": 1})")))
              ++bad;
            break;
          case 4:
            if (!IsReply(ProcessMessage_QelSDKUI("ExecuteMessageFromUI", R"({"method": "m", "id": 4})"))) ++bad;
            break;
          case 5:
            // A null message has no reply at all, not even an error object, and freeing null is
            // allowed.
            if (ProcessMessage_QelSDKUI(nullptr, "{}") != nullptr) ++bad;
            FreeMessage_QelSDKUI(nullptr);
            break;
          default:
            if (!IsReply(ProcessMessage_QelSDKUI("NoSuchMessage", "{\"a\": [1, 2]}"))) ++bad;
            break;
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the length of the run
  stop = true;
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
