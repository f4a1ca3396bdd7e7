#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/runtime/LibraryMessageHandler.h"
#include "core/runtime/JsonValue.h"

namespace Tessaron::QELDesktopSDK {

class QelWebPanel;

// A web dialog as the host asked for it, ready for the request flow.
struct WebDialogRequest {
  std::string url;
  bool hasParentWindow = false;
  std::int64_t parentWindow = 0;
  std::string title;
  std::string type;
  int width = 0;
  int height = 0;
  int posX = -1;
  int posY = -1;
  std::uint64_t windowFlags = 0;
};

// The assistant-panel command object the handler owns (QELPanel).
class IAssistantPanel {
 public:
  virtual ~IAssistantPanel() = default;
  // Runs the panel sub-command `name`; 2 when there is none.
  virtual int CallHandler(const std::string& name, InOutArg& arg) = 0;
  virtual int BroadcastUserConsent() = 0;
  virtual int BroadcastGroupInfo(const JsonValue& info) = 0;
  virtual int BroadcastAccessToken(const JsonValue& task) = 0;
  virtual int SendMessageToAssistant(const char* kind, const JsonValue& message) = 0;
  virtual int ReplyToUI(const JsonValue& task, const JsonValue& out) = 0;
  // Destroys every panel; refused on a thread other than the one that made them.
  virtual int Destroy() = 0;
};

// The tool-server broker, installed by its subsystem when the library holds
// it (a slot set by a static initialiser; nothing runs until a task asks).
// Calls as for the UiEntryPoints below.
class IToolServerBroker {
 public:
  virtual ~IToolServerBroker() = default;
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

// Null when the library holds no broker.
IToolServerBroker* GetToolServerBroker();
void SetToolServerBroker(IToolServerBroker* broker);

// The flows of the dialog, panel and tool-server subsystems that the host
// handler and the task worker hand work to. Each call of the default set
// answers -1 with an ERROR line until its subsystem provides it.
class UiEntryPoints {
 public:
  virtual ~UiEntryPoints() = default;

  // Whether the panel and tool-server subsystems are present: commands whose
  // own answer ignores the flow's code answer -1 while they are not.
  virtual bool HasPanels() const { return false; }
  virtual bool HasToolServers() const { return GetToolServerBroker() != nullptr; }

  virtual std::unique_ptr<IAssistantPanel> CreatePanel();

  // Finalisation, after the worker ended and before the services go: waits
  // up to `timeoutMs` for the threads the subsystems started on their own
  // (the consent loader); false when one still runs then.
  virtual bool WaitForBackgroundWork(std::int64_t timeoutMs) { return true; }

  // Web dialogs: the request flow and the shared dialog record.
  virtual int DisplayWebDialog(const WebDialogRequest& request);
  virtual void SetDialogAnalyticsContext(const JsonValue& params);
  virtual void SetDialogueConfig(const JsonValue& params);
  virtual int ReplyToWebPanel(QelWebPanel* panel, const JsonValue& task, const JsonValue& out);
  // The answer to a page request of the web dialog `dialogId` (dropped when
  // it has closed). Any thread.
  virtual int ReplyToWebDialog(std::uint64_t dialogId, const JsonValue& task, const JsonValue& out);

  // The consent dialog flow.
  virtual int DisplayConsentDialog(bool isActiveNotification, std::int64_t mainWindow, const std::string& locale);

  // Tool-server manager.
  virtual int MCPServers(JsonValue& out);
  virtual int MCPExecute(const JsonValue& args, JsonValue& out);
  virtual int MCPCancel(const JsonValue& args, JsonValue& out);
  virtual int MCPToken(const JsonValue& args, JsonValue& out);
  virtual int MCPOnUserUpdated();
  virtual int PushDiscoveryFromProduct(const JsonValue& task, JsonValue& out);
};

// The consent dialog flow, registered by the panels when the library loads;
// the default set's DisplayConsentDialog runs it (-1 while none is).
using ConsentDialogFlow = int (*)(bool isActiveNotification, std::int64_t mainWindow, const std::string& locale);
void SetConsentDialogFlow(ConsentDialogFlow flow);

// The process-wide set; tests and later subsystems install their own
// (the pointer is not owned; null restores the default set). Returns the
// set installed before (null: none).
UiEntryPoints& GetUiEntryPoints();
UiEntryPoints* SetUiEntryPoints(UiEntryPoints* entryPoints);
// The set the higher folders provide, used while no set is installed (a
// static initialiser of theirs; the pointer is not owned).
void RegisterSubsystemEntryPoints(UiEntryPoints* entryPoints);

}  // namespace Tessaron::QELDesktopSDK
