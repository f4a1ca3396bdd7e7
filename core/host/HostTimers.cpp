/*
 * Drives the runtime's timers through TimerManager::SetTimer, with the name as the command:
 * "_ManualTrigger" turns manual mode on and the empty name runs a tick. Both pass an empty
 * callback, since no timer is being added.
 */
#include "core/host/HostTimers.h"

#include "core/host/ServiceSlot.h"
#include "core/runtime/TimerManager.h"

namespace Tessaron::QELDesktopSDK {

namespace {

class RuntimeTimers : public IHostTimers {
 public:
  void SetTimerManualMode() override { TimerManager::SetTimer("_ManualTrigger", 0, CallbackRecord()); }
  void TickTimers() override { TimerManager::SetTimer("", 0, CallbackRecord()); }
};

constinit ServiceSlot<IHostTimers, RuntimeTimers> g_slot;  // its own made on first use

}  // namespace

IHostTimers& GetHostTimers() { return g_slot.Get(); }
IHostTimers* InstallHostTimers(IHostTimers* timers) { return g_slot.Install(timers); }

}  // namespace Tessaron::QELDesktopSDK
