#pragma once

#include "core/runtime/JsonValue.h"

namespace Tessaron::QELDesktopSDK {

// The tool-server broker, registered by its subsystem when the library holds
// it (a static initialiser; nothing runs until a task asks). Each call of
// the library's default answers -1 with an ERROR line. Any thread.
class IToolServerBroker {
 public:
  virtual ~IToolServerBroker() = default;
  // Whether the tool-server subsystem is present: commands whose own answer
  // ignores the broker's code answer -1 while it is not.
  virtual bool HasToolServers() const { return true; }
  virtual int MCPServers(JsonValue& out) = 0;
  virtual int MCPExecute(const JsonValue& args, JsonValue& out) = 0;
  virtual int MCPCancel(const JsonValue& args, JsonValue& out) = 0;
  virtual int MCPToken(const JsonValue& args, JsonValue& out) = 0;
  virtual int OnUserUpdated() = 0;
  virtual int PushDiscoveryFromProduct(const JsonValue& task, JsonValue& out) = 0;
  // Finalisation, after the worker ended and before the services go:
  // stops every server the broker started (bounded waits).
  virtual void Shutdown() {}
};

IToolServerBroker& GetToolServerBroker();
// The tool servers' own, from their static initialiser (not owned).
void RegisterToolServerBroker(IToolServerBroker* broker);
// Not owned; null puts the registered or default one back. Returns the one
// installed before.
IToolServerBroker* InstallToolServerBroker(IToolServerBroker* broker);

}  // namespace Tessaron::QELDesktopSDK
