#pragma once

// The assistant panel's meeting points with the tool-server subsystem, which
// sits above panels and so cannot be called from here directly.
//
// Lock rules: the listener slot is an atomic pointer; it is read once per
// notification and never held across a call. The entry points reach the
// current panel command object under its own rules (see QELPanel).

#include <string>

#include "core/runtime/CallbackRecord.h"
#include "core/runtime/JsonValue.h"

namespace Tessaron::QELDesktopSDK {

// Told when the assistant panel has just been created (not when an existing
// one was merely shown again).
class IAssistantPanelListener {
 public:
  virtual ~IAssistantPanelListener() = default;
  // Called on the thread that ran "CreateAssistant", with the command's input
  // merged with its reply ("panel_id", "url", ...). The result is not used;
  // it must not throw.
  virtual int OnPanelCreated(const JsonValue& panelArgs) = 0;
};

// Installs the listener (not owned; null removes it). Without one the
// notification does nothing. Any thread.
void SetAssistantPanelListener(IAssistantPanelListener* listener);
IAssistantPanelListener* GetAssistantPanelListener();

// Installs a listener for the current scope and puts the previous one back.
class ScopedAssistantPanelListener {
 public:
  explicit ScopedAssistantPanelListener(IAssistantPanelListener* listener)
      : previous_(GetAssistantPanelListener()) {
    SetAssistantPanelListener(listener);
  }
  ~ScopedAssistantPanelListener() { SetAssistantPanelListener(previous_); }
  ScopedAssistantPanelListener(const ScopedAssistantPanelListener&) = delete;
  ScopedAssistantPanelListener& operator=(const ScopedAssistantPanelListener&) = delete;

 private:
  IAssistantPanelListener* previous_;
};

// Adds (or, with an empty record, removes) the page-message handler `name` of
// panel `panelId`. The record is called with a `JsonValue*` page request it
// may change and returns an int: 0 ends the request (the request object is the
// answer), anything else passes it on to the UI task handler. Returns false
// when there is no such panel or no panel command object. Any thread.
bool AddAssistantExternalHandler(const std::string& panelId, const std::string& name, const CallbackRecord& handler);

// Pushes `message` with `payload` to the panel "assistant". Returns the push's
// code (0, 7, 10), 3 when there is no assistant, 2 without a panel command
// object. Any thread (usually the UI worker).
int SendMessageToAssistant(const std::string& message, const JsonValue& payload);

}  // namespace Tessaron::QELDesktopSDK
