/*
 * Answers tool-server calls with a logged failure while no broker is in place, and routes the
 * three free functions to one shared slot. Callers go through GetToolServerBroker, which yields a
 * broker put in with Register or Install, or else the default here. The slot is
 * constant-initialised, so a static initialiser in another file can register before this file's
 * dynamic initialisation.
 */
#include "core/host/ToolServerBroker.h"

#include "core/host/ServiceSlot.h"

namespace Tessaron::QELDesktopSDK {

namespace {

class UnavailableBroker;
// Where the host folder finds the concern.
constinit ServiceSlot<IToolServerBroker, UnavailableBroker> g_slot;

class UnavailableBroker : public IToolServerBroker {
 public:
  // Overrides the interface's true, so callers that ignore a call's code can still tell that
  // nothing is behind it.
  bool HasToolServers() const override { return false; }
  int MCPServers(JsonValue&) override { return SubsystemNotAvailable("MCPServerManager::MCPServers"); }
  int MCPExecute(const JsonValue&, JsonValue&) override { return SubsystemNotAvailable("MCPServerManager::MCPExecute"); }
  int MCPCancel(const JsonValue&, JsonValue&) override { return SubsystemNotAvailable("MCPServerManager::MCPCancel"); }
  int MCPToken(const JsonValue&, JsonValue&) override { return SubsystemNotAvailable("MCPServerManager::MCPToken"); }
  int PushDiscoveryFromProduct(const JsonValue&, JsonValue&) override {
    return SubsystemNotAvailable("MCPServerManager::PushDiscoveryFromProduct");
  }
  int OnUserUpdated() override { return SubsystemNotAvailable("MCPServerManager::OnUserUpdated"); }
};

}  // namespace

IToolServerBroker& GetToolServerBroker() { return g_slot.Get(); }
void RegisterToolServerBroker(IToolServerBroker* broker) { g_slot.Register(broker); }
IToolServerBroker* InstallToolServerBroker(IToolServerBroker* broker) { return g_slot.Install(broker); }

}  // namespace Tessaron::QELDesktopSDK
