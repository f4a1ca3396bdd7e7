// The broker behind the real assistant panel (recorded web views): the
// handler it installs when the panel is created, the page's cancellation
// answered on the page's thread, and the product's pushes reaching the page.
#include <gtest/gtest.h>

#include "panels/QELPanelView.h"
#include "panels/testsupport_PanelFixture.h"
#include "toolservers/MCPServerManager.h"

namespace Tessaron::QELDesktopSDK {
namespace {

using qeltest::panels::Code;
using qeltest::panels::Send;

class BrokerPanelTest : public qeltest::panels::PanelFixture {
 protected:
  void SetUp() override {
    PanelFixture::SetUp();
    QELPanelView::SetTaskSinkForTesting([this](const std::string& target, JsonValue& request, bool queued) {
      std::lock_guard l(m_);
      queued_.push_back(target + (queued ? " queued" : " now"));
      return 0;
    });
    const std::string window = "\"mainWindow\": " + std::to_string(HostWindow());
    ASSERT_EQ(Code(ui_.Run([&] { return Send("Panel", PanelArgs("CreateAssistant", window + R"(, "embedded": true)")); })),
              0);
    view_ = views_.Last();
    ASSERT_NE(view_, nullptr);
    ui_.Run([&] {
      view_->BecomeReady();
      view_->Loaded(true);
      return 0;
    });
  }
  void TearDown() override {
    QELPanelView::SetTaskSinkForTesting(nullptr);
    MCPServerManager::GetInstance(kDestroy);
    PanelFixture::TearDown();
  }
  void Post(const std::string& message) {
    ui_.Run([&] {
      view_->Post(message, view_->get_current_url());
      return 0;
    });
  }
  bool ScriptHas(const std::string& text) {
    for (const auto& s : view_->Started())
      if (s.find(text) != std::string::npos) return true;
    return false;
  }
  std::vector<std::string> Queued() {
    std::lock_guard l(m_);
    return queued_;
  }

  qeltest::panels::FakeViews views_;
  ScopedPanelWebViewFactory factory_{&views_};
  qeltest::panels::ReadyView* view_ = nullptr;
  std::mutex m_;
  std::vector<std::string> queued_;  // guarded by m_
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
