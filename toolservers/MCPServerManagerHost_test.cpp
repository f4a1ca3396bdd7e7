// The broker behind the exported entry points, with the kit's companion
// library double: product-managed servers make it listen for other product
// sessions, whose requests reach the broker and are answered to them.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/host/Exports.h"
#include "core/net/CoreLibraryMessages.h"
#include "core/net/LibraryMessageSenderQELSDKWrapper.h"
#include "panels/testsupport_PanelFixture.h"
#include "tests/support/testsupport_LogCapture.h"
#include "toolservers/testsupport_McpPeers.h"

namespace Tessaron::QELDesktopSDK {
namespace {

using nlohmann::json;
using qeltest::panels::Code;
using qeltest::panels::Send;

class BrokerHostTest : public qeltest::panels::PanelFixture {
 protected:
  // The subscriptions to "HandleProductMessage" the companion library got,
  // as "add" or "remove".
  std::vector<std::string> Subscriptions() {
    std::vector<std::string> out;
    for (const json& m : lumaris_.Messages("EventListener")) {
      const json& d = m["data"];
      if (d.value("eventName", "") == "HandleProductMessage")
        out.push_back(std::string(d.value("remove", false) ? "remove " : "add ") + d.value("callback", ""));
    }
    return out;
  }
  // The companion library raises the event of another session; how many
  // listeners it reached.
  int FireProductMessage(const json& message) {
    JsonValue fire;
    fire["eventName"] = "HandleProductMessage";
    JsonValue data;
    data.Parse(message.dump());
    fire["data"] = data;
    JsonValue reply;
    if (GetLumarisLibrarySender()->Send("FireEvent", fire, reply) != 0) return -1;
    return reply.Get("called").AsInt();
  }
  // The product pushes servers; the task is done when a synchronous
  // request queued after it is answered.
  void Push(const json& message) {
    ASSERT_EQ(Code(ui_.Run([&] { return Send("UpdateMCPServer", message.dump()); })), 0);
    ASSERT_EQ(Code(Send("ExecuteMessageFromUI", R"({"method": "sessionid", "id": 1, "_reply": true})")), 0);
  }
};

TEST_F(BrokerHostTest, ProductServersMakeTheBrokerListenAndAnotherSessionIsAnswered) {
  QEL_REQUIRE_MCP_PEERS();
  // The double reaches this program's exports, as it would the library's.
  static void* volatile keep[] = {reinterpret_cast<void*>(&ProcessMessage_QelSDKUI),
                                  reinterpret_cast<void*>(&FreeMessage_QelSDKUI)};
  ASSERT_NE(keep[0], nullptr);
  qeltest::LogCapture log;
  WriteSettings("{\"LogLevel\": 6}");
  ASSERT_EQ(Initialize_QelSDKUI(), 0);

  // Only servers of no transport of their own (the product runs them) need the listener.
  Push({{"_action", "add"},
        {"mcpServers", {{"everything", {{"command", qeltest::NodeExe()}, {"args", {qeltest::EverythingServer(), "stdio"}}}}}}});
  EXPECT_TRUE(Subscriptions().empty()) << ::testing::PrintToString(Subscriptions());
  Push({{"_action", "add"}, {"mcpServers", {{"product-tools", json::object()}}}});
  EXPECT_EQ(Subscriptions(), (std::vector<std::string>{"add QelSDKUI.HandleProductMessage"}));

  // A second session asks for a tool list; the answer goes back to it.
  const json request = {{"method", "mcpExecute"},
                        {"id", "m1"},
                        {"src_session_id", "S-2"},
                        {"params",
                         {{"args", {{"mcpServers", {{"everything", {{"jsonrpc", "2.0"}, {"id", 5}, {"method", "tools/list"}}}}}}}}}};
  EXPECT_EQ(FireProductMessage(request), 1);
  ASSERT_TRUE(qeltest::WaitFor([&] { return !lumaris_.Messages("SendProductMessage").empty(); },
                               std::chrono::seconds(30)))
      << log.Text();
  const json answer = lumaris_.Messages("SendProductMessage").at(0)["data"];
  EXPECT_EQ(answer["dst_session_id"], "S-2") << answer.dump();
  EXPECT_EQ(answer["id"], "m1") << answer.dump();
  EXPECT_GT(answer["result"]["results"]["everything"]["result"]["tools"].size(), 3u) << answer.dump();

  // A method outside the broker's list is not taken from another session.
  EXPECT_EQ(FireProductMessage({{"method", "mcpToken"}, {"id", "m2"}, {"src_session_id", "S-2"},
                                {"params", {{"args", {{"url", "http://127.0.0.1:9/mcp"}}}}}}),
            1);
  auto callbacks = lumaris_.Entries("callback");
  ASSERT_FALSE(callbacks.empty());
  EXPECT_NE(Code(qeltest::panels::Json(callbacks.back()["reply"].dump())), 0) << callbacks.back().dump();

  // Without product-managed servers the listener goes away.
  Push({{"_action", "remove"}, {"mcpServers", {{"product-tools", json::object()}}}});
  EXPECT_EQ(Subscriptions(), (std::vector<std::string>{"add QelSDKUI.HandleProductMessage",
                                                       "remove QelSDKUI.HandleProductMessage"}));
  EXPECT_EQ(FireProductMessage(request), 0);
  EXPECT_EQ(lumaris_.Messages("SendProductMessage").size(), 1u);
}

}  // namespace
}  // namespace Tessaron::QELDesktopSDK
