#pragma once

#include <memory>
#include <string>

#include "core/runtime/JsonValue.h"
#include "core/runtime/LibraryMessageHandler.h"

namespace Tessaron::QELDesktopSDK {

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

// The assistant panels as the host handler makes them. The library's default
// makes a panel whose every call answers -1 with an ERROR line. Any thread.
class IAssistantPanels {
 public:
  virtual ~IAssistantPanels() = default;
  // Whether the panel subsystem is present: commands whose own answer
  // ignores the panel's code answer -1 while it is not.
  virtual bool HasPanels() const = 0;
  // Never null.
  virtual std::unique_ptr<IAssistantPanel> CreatePanel() = 0;
};

IAssistantPanels& GetAssistantPanels();
// The panels' own, from their static initialiser (not owned).
void RegisterAssistantPanels(IAssistantPanels* panels);
// Not owned; null puts the registered or default one back. Returns the one
// installed before.
IAssistantPanels* InstallAssistantPanels(IAssistantPanels* panels);

}  // namespace Tessaron::QELDesktopSDK
