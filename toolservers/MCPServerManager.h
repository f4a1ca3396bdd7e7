#pragma once

// Lock rules: registryLock_ guards the registry's structure (which records
// exist) and a record while it is launched or stopped. The UI worker is the
// only thread that adds, replaces, removes, launches or stops records (the
// idle check runs on it too; finalisation stops them once the worker ended),
// and it takes registryLock_ exclusively for that; it reads the registry
// without the lock. A cancel delivery on the page's thread holds
// registryLock_ shared for as long as it uses a record, so a record is never
// destroyed under it. The delivery reads no record field the worker writes
// during a request: it only hands its notification to MCPServer::SendRequest,
// which writes stdio under the server's own write guard and sends HTTP on the
// delivery's own client. cancelRequested_, cancelTarget_, executeInProgress_
// and executeSequence_ are atomics shared by the worker and the page's thread.
// Everything else is used by the UI worker only.

#include <atomic>
#include <cstdint>
#include <functional>
#include <shared_mutex>
#include <string>

#include "core/runtime/CallbackRecord.h"
#include "core/runtime/JsonValue.h"
#include "core/runtime/Singleton.h"
#include "toolservers/MCPServerRegistry.h"

namespace Tessaron::QELDesktopSDK {

// The assistant panel as the broker uses it. The default goes to the live
// panel through the panel subsystem's entry points; tests install their own.
// Any thread.
class IAssistantSeam {
 public:
  virtual ~IAssistantSeam() = default;
  // False when the panel refused (or there is none).
  virtual bool AddExternalHandler(const std::string& panelId, const std::string& name,
                                  const CallbackRecord& handler);
  // The panel's code; 2 when there is no panel.
  virtual int SendMessageToAssistant(const char* kind, const JsonValue& message);
};

IAssistantSeam& GetAssistantSeam();
// Installs `seam` (not owned; null puts the default back) and returns the
// one installed before.
IAssistantSeam* InstallAssistantSeam(IAssistantSeam* seam);

// The tool-server broker's entry point ("MCPServerManager", order 40): the
// registry, routing of JSON-RPC requests to servers (launching on demand),
// custom servers through the host, cancellation and idle shutdown. Every
// operation runs on the UI worker unless its declaration says otherwise;
// none throws. Replies are JsonValue objects; codes as declared.
class MCPServerManager : public Singleton {
 public:
  // Get or create (mode as for every singleton); null for kGetOnly when none.
  static MCPServerManager* GetInstance(int mode = kGetOrCreate);

  MCPServerManager();
  ~MCPServerManager() override;

  // Idle timer removed, every server shut down (bounded waits of
  // MCPServer::Shutdown). Finalisation, on the thread that finalises.
  void Shutdown() override;

  virtual const MCPServer* GetServer(const std::string& name) const;
  virtual MCPServer* GetServer(const std::string& name);
  virtual const MCPServerInfo* GetServerInfo(const std::string& name) const;
  virtual void ForEachServer(const std::function<void(const std::string&, MCPServer*)>& visit);
  virtual bool IsServerCompliantForLaunch(const std::string& name);

  // Task "mcpServers": the complete list in `reply`; the refresh's code.
  int MCPServers(JsonValue& reply);
  // Task "mcpExecute" (options null) and a cancel delivery (options with
  // cancelDelivery, any thread). 0, or 3 for invalid params.
  int MCPExecute(const JsonValue& args, JsonValue& reply, const MCPSendOptions* options);
  // Task "mcpCancel", and a page cancellation on the page's thread. 0.
  int MCPCancel(const JsonValue& args, JsonValue& reply);
  // Task "mcpToken": 0, 3 no url, 10 no token provider, else the provider's code.
  static int MCPToken(const JsonValue& args, JsonValue& reply);
  // Task "UpdateMCPServer": 0, or 2 for a message that is no server list.
  int PushDiscoveryFromProduct(const JsonValue& message, JsonValue& reply);
  // Task "OnUserUpdated": 0.
  static int OnUserUpdated();
  // After a panel was created (the panel's creating thread): 0, or 2 when
  // the assistant panel refused the handler.
  static int OnPanelCreated(const JsonValue& params);
  // The assistant page's "mcpExecute" before it is queued (the page's
  // thread): 0 handled here (a cancellation), 2 not handled.
  static int OnMCPExecute(JsonValue& message);

  int RefreshServers(JsonValue& reply);
  // 0 success; 3, 10, 1001 broker errors; else the server's or host's code.
  int RouteRequestToServer(const std::string& name, const JsonValue& request, JsonValue& result,
                           const std::string& panelId, const MCPSendOptions* options);
  bool LaunchServer(const std::string& name);
  bool ShutdownServer(const std::string& name);
  void ShutdownAllServers();

  void SetProductInfo(const std::string& line, const std::string& release);
  const std::string& GetProductLineName() const { return productLineName; }
  const std::string& GetProductReleaseId() const { return productReleaseId; }

  void StartPeriodicIdleCheck();
  void StopPeriodicIdleCheck();
  static int IdleCheckTimerCallback(void* timerItem, void* unused);
  void TriggerIdleCheck();
  void CheckAndShutdownIdleServers();

  // The registry; structural changes only on the UI worker (see lock rules).
  MCPServerRegistry& GetRegistry() { return registry; }

  // Injectable clock of the request times and the idle check (ms since the
  // epoch); empty restores the system clock. Set before use, UI worker.
  void SetClock(std::function<std::int64_t()> nowMs) { clock_ = std::move(nowMs); }
  // How long a cancel waits for an execute to be seen (10 ms) and for it to
  // end after the delivery (100 ms).
  void SetCancelWaitsMs(std::int64_t seenMs, std::int64_t endMs) {
    cancelSeenWaitMs_ = seenMs;
    cancelEndWaitMs_ = endMs;
  }
  bool IsCancelRequested() const { return cancelRequested_.load(); }
  bool IsExecuteInProgress() const { return executeInProgress_.load(); }

 private:
  void RegisterProductMessageHandler(const JsonValue& list);
  int RouteRequestToCustomServer(MCPServer& server, const std::string& name, const JsonValue& request,
                                 JsonValue& result, const std::string& panelId);
  // A cancel delivery: never launches; only the notification is handed on.
  int DeliverCancel(const std::string& name, const JsonValue& request, JsonValue& result,
                    const MCPSendOptions* options);
  void HandleServerNotFound(const std::string& name, const JsonValue& request, JsonValue& result);
  static void MakeErrorResponse(JsonValue& result, const JsonValue& request, int code, const std::string& message,
                                const JsonValue& data);
  void WaitForHttpPort(MCPServer& server, const std::string& name);
  std::int64_t Now() const;

  MCPServerRegistry registry;
  std::string productLineName;
  std::string productReleaseId;
  std::atomic<bool> cancelRequested_{false};
  std::atomic<bool> executeInProgress_{false};
  std::atomic<bool> shutDown_{false};
  bool customServerListenerRegistered = false;
  // Which own execute a cancel belongs to: its sequence number (0 none);
  // set by a delivered cancel, cleared when that execute ends, so the
  // execute's remaining servers are skipped and no later execute is hit.
  std::atomic<std::uint64_t> executeSequence_{0};
  std::atomic<std::uint64_t> cancelTarget_{0};
  mutable std::shared_mutex registryLock_;
  std::function<std::int64_t()> clock_;
  std::int64_t cancelSeenWaitMs_ = 10;
  std::int64_t cancelEndWaitMs_ = 100;
};

}  // namespace Tessaron::QELDesktopSDK
