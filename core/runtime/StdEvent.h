#pragma once

#include "core/runtime/StdMutex.h"
#include "platform/win32/kernel.h"

namespace Tessaron::QELDesktopSDK {

// An auto-reset event whose wait gives up after one slice (one second by
// default): callers that need longer waits loop. At most one signal is
// remembered while nobody waits.
class StdEvent {
 public:
  static constexpr DWORD kDefaultWaitMs = 1000;

  explicit StdEvent(DWORD waitMs = kDefaultWaitMs);
  ~StdEvent();
  StdEvent(const StdEvent&) = delete;
  StdEvent& operator=(const StdEvent&) = delete;

  void Signal();
  bool Wait();

 private:
  HANDLE wake_ = nullptr;  // wakes one sleeping waiter
  StdMutex lock_;          // guards the two counters
  unsigned pending_ = 0;
  unsigned waiters_ = 0;
  DWORD waitMs_;
};

}  // namespace Tessaron::QELDesktopSDK
