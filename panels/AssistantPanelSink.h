#pragma once

// Where the entry points of AssistantSeams.h find the live panel command
// object, which registers a sink while it lives.
//
// Lock rules: one mutex guards the registered sink; the entry points hold it
// only while they copy their share of the sink, never while they call it, so
// a push that waits on the UI thread cannot block the UI thread's teardown.

#include <memory>
#include <string>

#include "core/runtime/CallbackRecord.h"
#include "core/runtime/JsonValue.h"

namespace Tessaron::QELDesktopSDK {

class IAssistantPanelSink {
 public:
  virtual ~IAssistantPanelSink() = default;
  virtual bool AddExternalHandler(const std::string& panelId, const std::string& name,
                                  const CallbackRecord& handler) = 0;
  virtual int SendMessageToAssistant(const std::string& message, const JsonValue& payload) = 0;
  virtual bool HasPanel(const std::string& panelId) = 0;
};

// Registers `sink`; unregistering clears it only while `expected` is still the
// registered one. Any thread.
void RegisterAssistantPanelSink(std::shared_ptr<IAssistantPanelSink> sink);
void UnregisterAssistantPanelSink(const IAssistantPanelSink* expected);

// Whether the live panel command object knows the panel. Any thread.
bool AssistantPanelExists(const std::string& panelId);

}  // namespace Tessaron::QELDesktopSDK
