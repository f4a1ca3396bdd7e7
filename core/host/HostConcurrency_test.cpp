// Many host threads at once: every reply and every callback arrives exactly once.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "core/host/Exports.h"
#include "core/host/QelSDKUIMessageHandler.h"
#include "core/host/QelUITaskHandler.h"
#include "core/host/testsupport_HostFakes.h"
#include "tests/support/TestSupport.h"

using namespace Tessaron::QELDesktopSDK;
using qeltest::HostCallback;
using qeltest::ReplyCode;
using qeltest::Send;

namespace {

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int kThreads = 64;
constexpr int kPerThread = 100;
#else
constexpr int kThreads = 64;
constexpr int kPerThread = 2000;
#endif

TEST(HostConcurrency, MixedMessagesFromManyThreads) {
  qeltest::FakeServices services;
  qeltest::FakeEntryPoints ui;
  SetHostServices(&services);
  SetUiEntryPoints(&ui);
  HostCallback::Get().Reset();
  ASSERT_EQ(Initialize_QelSDKUI(), 0);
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
  const size_t expected = static_cast<size_t>(total / 4) * 3;  // async: request and reply; sync: request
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
    if (replies[id] != (kind == 2 ? 1 : 0)) ++wrong;
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(HostCallback::Get().Count(), expected);
  EXPECT_EQ(QelUITaskHandler::GetInstance(kGetOnly)->StoredSyncResults(), 0u);

  Finalize_QelSDKUI();
  SetHostServices(nullptr);
  SetUiEntryPoints(nullptr);
  HostCallback::Get().Reset();
}

}  // namespace
