#pragma once

namespace Tessaron::QELDesktopSDK {

// The runtime's timers as the host side drives them: in manual mode (no
// timer thread), ticked by the task worker while it is idle. Any thread.
class IHostTimers {
 public:
  virtual ~IHostTimers() = default;
  virtual void SetTimerManualMode() = 0;
  // Runs the timers that are due, on the calling thread.
  virtual void TickTimers() = 0;
};

IHostTimers& GetHostTimers();
// Not owned; null puts the library's own back. Returns the one installed before.
IHostTimers* InstallHostTimers(IHostTimers* timers);

}  // namespace Tessaron::QELDesktopSDK
