/*
 * Holds two process-wide slots, the panel listener and the panel sink, and forwards the entry
 * points to whichever sink is registered. Each entry point takes its own reference to the sink
 * under the lock and calls it after the lock is released. Without a sink they return false, or 2
 * for a message.
 */
#include "panels/AssistantSeams.h"

#include <atomic>
#include <mutex>

#include "core/runtime/ModuleGlobals.h"
#include "panels/AssistantPanelSink.h"

namespace Tessaron::QELDesktopSDK {

namespace {

std::atomic<IAssistantPanelListener*> g_listener{nullptr};

std::mutex& SinkLock() {
  static auto* m = &ModuleGlobal(new std::mutex());  // outlives static destruction
  return *m;
}
std::shared_ptr<IAssistantPanelSink>& Sink() {  // guarded by SinkLock()
  static auto* sink = &ModuleGlobal(new std::shared_ptr<IAssistantPanelSink>());
  return *sink;
}

// The returned copy keeps the sink alive through the caller's call, even if it is unregistered
// meanwhile.
std::shared_ptr<IAssistantPanelSink> CurrentSink() {
  std::lock_guard lock(SinkLock());
  return Sink();
}

}  // namespace

void SetAssistantPanelListener(IAssistantPanelListener* listener) { g_listener.store(listener); }
IAssistantPanelListener* GetAssistantPanelListener() { return g_listener.load(); }

void RegisterAssistantPanelSink(std::shared_ptr<IAssistantPanelSink> sink) {
  std::lock_guard lock(SinkLock());
  Sink() = std::move(sink);
}

void UnregisterAssistantPanelSink(const IAssistantPanelSink* expected) {
  // Declared before the guard and so destroyed after it: a sink whose last reference this is runs
  // its destructor with the mutex free.
  std::shared_ptr<IAssistantPanelSink> dropped;  // released outside the lock
  std::lock_guard lock(SinkLock());
  // A late unregistration by an old sink leaves its successor in place.
  if (Sink().get() == expected) dropped = std::move(Sink());
}

bool AddAssistantExternalHandler(const std::string& panelId, const std::string& name, const CallbackRecord& handler) {
  auto sink = CurrentSink();
  return sink != nullptr && sink->AddExternalHandler(panelId, name, handler);
}

bool AssistantPanelExists(const std::string& panelId) {
  auto sink = CurrentSink();
  return sink != nullptr && sink->HasPanel(panelId);
}

int SendMessageToAssistant(const std::string& message, const JsonValue& payload) {
  auto sink = CurrentSink();
  return sink != nullptr ? sink->SendMessageToAssistant(message, payload) : 2;
}

}  // namespace Tessaron::QELDesktopSDK
