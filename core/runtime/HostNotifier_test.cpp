/*
 * Checks that scoped notifiers stack: calls made through HostNotifier() reach the innermost one
 * installed, and the end of a scope brings back the one before it. A recording double logs the
 * calls it receives as tagged strings, so the test can tell which notifier got which call.
 */
#include "core/runtime/HostNotifier.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Tessaron::QELDesktopSDK {
namespace {

struct RecordingNotifier : IHostNotifier {
  std::vector<std::string> seen;
  std::string session;
  void PostTask(const std::string& command) override { seen.push_back("task:" + command); }
  void DeliverHostMessage(const std::string& name, const std::string& data) override {
    seen.push_back("message:" + name + ":" + data);
  }
  std::string SessionId() override { return session; }
};

TEST(HostNotifier, ScopedNotifiersNestAndPutThePreviousBack) {
  IHostNotifier* before = SetHostNotifier(nullptr);
  HostNotifier().PostTask("dropped");  // none installed: nothing happens
  EXPECT_EQ(HostNotifier().SessionId(), "");
  RecordingNotifier outer, inner;
  outer.session = "S-outer";
  {
    ScopedHostNotifier a(&outer);
    HostNotifier().PostTask("noop");
    {
      ScopedHostNotifier b(&inner);
      HostNotifier().DeliverHostMessage("OnUserUpdated", "{}");
      EXPECT_EQ(HostNotifier().SessionId(), "");
    }
    EXPECT_EQ(HostNotifier().SessionId(), "S-outer");
  }
  EXPECT_EQ(outer.seen, (std::vector<std::string>{"task:noop"}));
  EXPECT_EQ(inner.seen, (std::vector<std::string>{"message:OnUserUpdated:{}"}));
  // Installing returns the notifier being replaced, so the null here shows that the outer scope
  // restored the empty state, and the same call puts back what was there before the test.
  EXPECT_EQ(SetHostNotifier(before), nullptr);
}

}  // namespace
}  // namespace Tessaron::QELDesktopSDK
