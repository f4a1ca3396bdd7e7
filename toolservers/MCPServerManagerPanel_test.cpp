// The broker behind the real assistant panel (recorded web views): the
// handler it installs when the panel is created, the page's cancellation
// answered on the page's thread, and the product's pushes reaching the page.
#include <gtest/gtest.h>

#include "panels/QELPanelView.h"
#include "panels/testsupport_PanelFixture.h"
#include "toolservers/MCPServerManager.h"

namespace Tessaron::QELDesktopSDK {
namespace {

class BrokerPanelTest : public qeltest::panels::RecordedPanelFixture {
 protected:
  void SetUp() override {
    RecordedPanelFixture::SetUp();
    ASSERT_TRUE(CreateReadyAssistant());
  }
  void TearDown() override {
    MCPServerManager::GetInstance(kDestroy);
    RecordedPanelFixture::TearDown();
  }
  // The kept requests as "<target> queued" or "<target> now".
  std::vector<std::string> Queued() {
    std::vector<std::string> out;
    for (const auto& t : Tasks()) out.push_back(t.target + (t.queued ? " queued" : " now"));
    return out;
  }
};

TEST_F(BrokerPanelTest, ThePagesCancellationIsAnsweredOnItsThreadAndOrdinaryCallsAreQueued) {
  Post(R"({"target": "QELHost.mcpExecute", "requestId": "c1", "args": {"mcpServers": {"s":
        {"jsonrpc": "2.0", "method": "notifications/cancelled", "params": {"requestId": 1}}}}})");
  EXPECT_TRUE(ScriptHas("c1")) << "answered at once";
  EXPECT_TRUE(Queued().empty()) << ::testing::PrintToString(Queued());

  Post(R"({"target": "QELHost.mcpExecute", "requestId": "e1", "args": {"mcpServers": {"s":
        {"jsonrpc": "2.0", "id": 1, "method": "tools/list"}}}})");
  EXPECT_EQ(Queued(), (std::vector<std::string>{"mcpExecute queued"}));
}

TEST_F(BrokerPanelTest, TheProductsPushReachesThePage) {
  MCPServerManager* manager = MCPServerManager::GetInstance();
  JsonValue reply;
  ASSERT_EQ(manager->PushDiscoveryFromProduct(qeltest::panels::Json(R"({"mcpServers": {"product-tools": {}}})"), reply), 0);
  EXPECT_TRUE(ScriptHas("product-tools"));
}

}  // namespace
}  // namespace Tessaron::QELDesktopSDK
