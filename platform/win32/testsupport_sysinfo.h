#pragma once

// Test-only control of the clock stand-ins. With the virtual clock on,
// GetTickCount64/GetTickCount return the virtual time and Sleep advances it
// by the requested amount instead of waiting, so time-outs run instantly.
#include "platform/win32/types.h"

namespace qeltest::platform {

void UseVirtualClock(ULONGLONG startMs);
void AdvanceVirtualClock(ULONGLONG ms);
void UseRealClock();
// The number of Sleep calls made while the virtual clock was on.
ULONGLONG VirtualSleepCount();
// Overrides IsDebuggerPresent: 1 attached, 0 not, -1 ask the system.
void SetDebuggerPresent(int state);

// Installs the virtual clock for the life of the object.
class ScopedVirtualClock {
 public:
  explicit ScopedVirtualClock(ULONGLONG startMs = 1000000) { UseVirtualClock(startMs); }
  ~ScopedVirtualClock() { UseRealClock(); }
  ScopedVirtualClock(const ScopedVirtualClock&) = delete;
  ScopedVirtualClock& operator=(const ScopedVirtualClock&) = delete;
};

}  // namespace qeltest::platform
