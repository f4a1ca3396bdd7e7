/*
 * Checks that nested scoped listeners restore each other in reverse order, and that the entry
 * points refuse when no sink is registered.
 */
#include "panels/AssistantSeams.h"

#include <gtest/gtest.h>

namespace Tessaron::QELDesktopSDK {
namespace {

struct CountingListener : IAssistantPanelListener {
  int calls = 0;
  int OnPanelCreated(const JsonValue&) override { return ++calls; }
};

TEST(AssistantSeams, ScopedListenerRestoresThePreviousOne) {
  CountingListener outer, inner;
  ScopedAssistantPanelListener a(&outer);
  {
    ScopedAssistantPanelListener b(&inner);
    EXPECT_EQ(GetAssistantPanelListener(), &inner);
  }
  EXPECT_EQ(GetAssistantPanelListener(), &outer);
}

// Relies on no sink being registered in the test process; 2 is the code for a missing panel
// command object, not for a missing panel.
TEST(AssistantSeams, EntryPointsWithoutAPanelObjectRefuse) {
  EXPECT_FALSE(AddAssistantExternalHandler("assistant", "x", CallbackRecord()));
  EXPECT_EQ(SendMessageToAssistant("mcpServers", JsonValue()), 2);
}

}  // namespace
}  // namespace Tessaron::QELDesktopSDK
